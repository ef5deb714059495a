#include "usercrontab.h"

#include <QProcess>

namespace {

constexpr int kCrontabWaitMs = 3000;

} // namespace

std::optional<QByteArray> listUserCrontab()
{
    QProcess crontab;
    crontab.start(QStringLiteral("crontab"), { QStringLiteral("-l") });
    crontab.closeWriteChannel();
    // A crontab -l still running is killed by QProcess's destructor.
    if (!crontab.waitForFinished(kCrontabWaitMs) || crontab.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return crontab.readAllStandardOutput();
}
