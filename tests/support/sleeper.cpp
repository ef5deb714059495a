#include "sleeper.h"

namespace halvane::test {

namespace {
constexpr int kHighestSystemPid = 1000;
constexpr int kAttempts = 200;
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
        if (!process.waitForStarted(30000))
            return false;
        if (process.processId() > kHighestSystemPid)
            return true;
        process.kill();
        process.waitForFinished(30000);
    }
    return false;
}

} // namespace halvane::test
