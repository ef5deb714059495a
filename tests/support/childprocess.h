#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace halvane::test {

// A child started with posix_spawn and reaped with waitpid, so a test can see
// exactly how it ended (QProcess hides the signal). Killed and reaped when the
// object goes, if still running.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool start(const QString &program, const QStringList &arguments);
    pid_t pid() const { return m_pid; }
    bool isRunning();
    // Waits for the end; false when it has not ended within timeoutMs.
    bool waitForExit(int timeoutMs);
    // The signal that ended the child, 0 when it exited normally or runs.
    int terminationSignal() const { return m_signal; }

private:
    bool reap(bool block);

    pid_t m_pid = -1;
    bool m_ended = false;
    int m_signal = 0;
};

// Whether pid runs program (the file it names) within 10 s: a process may be
// judged by its program only once it runs it.
bool runsSoon(pid_t pid, const QString &program);

// Starts program and waits until the child runs it.
bool startRunning(ChildProcess &child, const QString &program, const QStringList &arguments);

// Starts a copy of /bin/sleep for a minute at program, inside a mount
// namespace of the child's own where a tmpfs covers program's folder: here
// the same path names another file, or none. True once the child runs it.
bool startSleepHiddenAt(ChildProcess &child, const QString &program);

// Inside a private pid namespace, every pid up to 1000 is a protected system
// pid: move the namespace's next pid above floor so children are ordinary.
bool raiseNextPidAbove(int floor);

// Inside private pid and mount namespaces: an empty tmpfs over the quarantine
// store, /run and every folder the monitor watches, a HOME (and XDG folders)
// of the namespace's own, and children with pids above the guard's protected
// range, so a monitor can be run enforcing against the test's own processes
// only, without a mark, a drop or a move reaching the machine's folders.
bool prepareMonitorSandbox();

} // namespace halvane::test
