#pragma once

#include "linewatcher.h"

#include <QProcess>
#include <QStringList>

#include <functional>

namespace halvane::test {

// scanctl running in the background (edr watch, edr daemon) with the tests'
// environment (scanctlEnvironment); its lines are read as they come. Killed
// and reaped when the object goes.
class RunningScanctl
{
public:
    RunningScanctl(const QStringList &arguments, const QString &dir, const QStringList &env = {},
        const std::function<void()> &childSetup = nullptr);
    ~RunningScanctl();
    RunningScanctl(const RunningScanctl &) = delete;
    RunningScanctl &operator=(const RunningScanctl &) = delete;

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    LineWatcher &lines() { return m_lines; }
    // Exit code once it ended by itself within timeoutMs; -1 otherwise.
    int waitForExit(int timeoutMs);
    void kill();

private:
    QProcess m_process;
    LineWatcher m_lines;
};

} // namespace halvane::test
