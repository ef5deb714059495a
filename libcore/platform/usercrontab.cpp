/*
 * Runs "crontab -l" through QProcess and streams its standard output, in pieces of up to 64 KiB,
 * to a caller's function under one shared deadline. The run is marked started, timed out, stopped
 * or crashed. listUserCrontab collects the pieces up to PersistenceFileMaxBytes and gives the
 * table only when the run completed.
 */
#include "usercrontab.h"

#include "persistenceentry.h"

#include <QDeadlineTimer>
#include <QProcess>

CrontabRun runCrontabList(const std::function<bool(QByteArrayView piece)> &take)
{
    CrontabRun run;
    // One deadline covers both starting the program and every wait for output.
    const QDeadlineTimer deadline(CrontabWaitMs);
    QProcess crontab;
    // What it says on stderr ("no crontab for ...") is no part of the table,
    // and a flood there must not fill a buffer.
    crontab.setStandardErrorFile(QProcess::nullDevice());
    crontab.start(QStringLiteral("crontab"), { QStringLiteral("-l") });
    if (!crontab.waitForStarted(int(deadline.remainingTime())))
        return run;
    run.started = true;
    // Closing standard input means crontab never waits for input.
    crontab.closeWriteChannel();
    const auto end = [&crontab] {
        crontab.kill();
        crontab.waitForFinished(1000);
    };
    for (;;) {
        if (crontab.bytesAvailable() == 0) {
            if (crontab.state() == QProcess::NotRunning)
                break;
            // A failed wait with the program already exited is not a timeout: the loop goes round,
            // reads what is left and then ends.
            if (!crontab.waitForReadyRead(int(deadline.remainingTime()))
                && crontab.state() != QProcess::NotRunning && deadline.hasExpired()) {
                run.timedOut = true;
                end();
                return run;
            }
            continue;
        }
        const QByteArray piece = crontab.read(64 * 1024);
        if (!take(piece)) {
            run.stopped = true;
            end();
            return run;
        }
    }
    // An exit code such as 1 for "no crontab" is still a normal exit.
    run.crashed = crontab.exitStatus() != QProcess::NormalExit;
    return run;
}

std::optional<QByteArray> listUserCrontab()
{
    QByteArray table;
    bool tooLarge = false;
    const CrontabRun run = runCrontabList([&table, &tooLarge](QByteArrayView piece) {
        tooLarge = table.size() + piece.size() > PersistenceFileMaxBytes;
        if (!tooLarge)
            table.append(piece);
        return !tooLarge;
    });
    if (!run.complete())
        return std::nullopt;
    return table;
}
