/*
 * Runs one helper program as a line protocol: the constructor starts it, waitReady waits until its
 * first line is "ready", send writes a command and waitLine checks the next reply. Each wait has a
 * timeout, and the destructor kills and reaps a helper that is still running.
 */
#include "helperprocess.h"

#include <QDeadlineTimer>

namespace halvane::test {

HelperProcess::HelperProcess(const QString &name, const QStringList &arguments)
{
    process.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/") + name, arguments);
}

HelperProcess::~HelperProcess()
{
    kill();
}

bool HelperProcess::waitReady(int timeoutMs)
{
    return process.waitForStarted(timeoutMs) && waitLine("ready", timeoutMs);
}

bool HelperProcess::waitLine(const QByteArray &reply, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!process.canReadLine()) {
        if (process.state() != QProcess::Running || deadline.hasExpired())
            return false;
        // remainingTime() is 0 once the deadline has expired and -1 for a timer that never
        // expires; qMax turns both into a 1 ms wait, so the loop goes back to checking the state
        // and the deadline.
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return process.readLine().trimmed() == reply;
}

bool HelperProcess::send(const QByteArray &line)
{
    return process.write(line + '\n') == line.size() + 1 && process.waitForBytesWritten(30000);
}

QString HelperProcess::errorOutput()
{
    return QString::fromLocal8Bit(process.readAllStandardError());
}

void HelperProcess::kill()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(30000);
}

} // namespace halvane::test
