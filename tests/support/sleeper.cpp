#include "sleeper.h"

namespace halvane::test {

namespace {
constexpr int kHighestSystemPid = 1000;
// After a wrap the kernel hands out pids upward from 300, so this many
// starts in a row always climb past the range on an otherwise quiet counter.
constexpr int kAttempts = 1000;
} // namespace

Sleeper::~Sleeper()
{
    process.kill();
    process.waitForFinished(30000);
}

bool Sleeper::start(const QString &program)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        process.start(program, { QStringLiteral("300") });
        if (!process.waitForStarted(30000)) {
            qWarning("%s did not start on attempt %d: %s", qPrintable(program), attempt + 1,
                qPrintable(process.errorString()));
            return false;
        }
        if (process.processId() > kHighestSystemPid || attempt + 1 == kAttempts)
            return true;
        process.kill();
        process.waitForFinished(30000);
    }
    return false;
}

} // namespace halvane::test
