#include "childprocess.h"

#include "pathcodec.h"

#include "isolation.h"
#include "locations.h"
#include "procfs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QTest>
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

bool runsSoon(pid_t pid, const QString &program)
{
    const QString file = QFileInfo(program).canonicalFilePath();
    return QTest::qWaitFor([&] { return procfs::exeLink(pid) == file; }, 10000);
}

bool startRunning(ChildProcess &child, const QString &program, const QStringList &arguments)
{
    return child.start(program, arguments) && runsSoon(child.pid(), program);
}

bool startSleepHiddenAt(ChildProcess &child, const QString &program)
{
    if (!child.start(QStringLiteral("/usr/bin/unshare"),
            { QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                QStringLiteral("mount -t tmpfs none \"$1\" && cp /bin/sleep \"$2\" "
                               "&& exec \"$2\" 60"),
                QStringLiteral("sh"), QFileInfo(program).path(), program }))
        return false;
    // The link names the copy by its path, which here may reach no file.
    return QTest::qWaitFor([&] { return procfs::exeLink(child.pid()) == program; }, 10000);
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
    if (!isIsolated())
        return false;
    // Made by the monitor when missing, so made here (inside the namespace
    // only) and covered: the quarantine store.
    if (!mountTmpfs(QStringLiteral("/var/lib/halvane")))
        return false;
    // Every other folder the monitor or the daemon watches or writes: /run
    // and the watched roots outside the home (a home of the sandbox's own
    // follows), taken from the catalogue so a root added there is covered
    // here too. One the machine lacks is never watched nor created by them,
    // and stays missing. /run goes first: on some systems /dev/shm lies below it.
    const QString sticky = QStringLiteral("mode=1777");
    const QString plain = QStringLiteral("mode=0755");
    QStringList homeRoots = systemdUserUnitFolders();
    homeRoots << userAutostartFolder();
    QList<QPair<QString, QString>> folders { { QStringLiteral("/run"), plain } };
    for (const WatchSpec &root : watchedRoots()) {
        if (!homeRoots.contains(root.path))
            folders.append({ root.path, isTempFolder(root.path) ? sticky : plain });
    }
    for (const auto &[folder, options] : folders) {
        if (QFileInfo(folder).isDir() && !mountTmpfs(folder, options))
            return false;
    }
    // A HOME of the namespace's own, with the user folders the monitor
    // watches, and no data or config folder of the machine.
    const QString home = QStringLiteral("/tmp/sandbox-home");
    for (const char *sub : { "/.config/autostart", "/.config/systemd/user", "/.local/share" }) {
        if (!QDir().mkpath(home + QLatin1String(sub)))
            return false;
    }
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(home + QStringLiteral("/data-dirs")));
    return raiseNextPidAbove(5000);
}

} // namespace halvane::test
