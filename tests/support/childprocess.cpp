#include "childprocess.h"

#include "pathcodec.h"

#include "isolation.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace halvane::test {

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
}

bool ChildProcess::start(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> words;
    words.push_back(encodePath(program)); // byte for byte, names need not be UTF-8
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    m_pid = pid;
    m_ended = false;
    m_signal = 0;
    return true;
}

bool ChildProcess::reap(bool block)
{
    if (m_pid <= 0 || m_ended)
        return m_ended;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == m_pid) {
        m_ended = true;
        m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return m_ended;
}

bool ChildProcess::isRunning()
{
    return m_pid > 0 && !reap(false);
}

bool ChildProcess::waitForExit(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!reap(false)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

bool raiseNextPidAbove(int floor)
{
    // Only as the init of a private pid namespace: elsewhere this file is the
    // machine's own counter.
    if (!isIsolated() || ::getpid() != 1)
        return false;
    QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    if (!lastPid.open(QIODevice::ReadWrite))
        return false;
    if (lastPid.readAll().trimmed().toInt() > floor)
        return true;
    lastPid.seek(0);
    return lastPid.write(QByteArray::number(floor)) > 0;
}

bool prepareMonitorSandbox()
{
    return mountTmpfs(QStringLiteral("/var/lib/halvane"))
            && mountTmpfs(QStringLiteral("/tmp"), QStringLiteral("mode=1777"))
            && raiseNextPidAbove(5000);
}

} // namespace halvane::test
