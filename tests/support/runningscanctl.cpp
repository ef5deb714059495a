/*
 * Runs the scanctl binary at SCANCTL_PATH in the background, with its environment and working
 * folder set from a test folder and its arguments expanded against it. Its standard error is read
 * as lines through a LineWatcher. waitForExit and kill each end with a collect, so lines written
 * just before the end are kept.
 */
#include "runningscanctl.h"

#include "cli.h"

namespace halvane::test {

RunningScanctl::RunningScanctl(const QStringList &arguments, const QString &dir,
    const QStringList &env, const std::function<void()> &childSetup)
    : m_lines(m_process)
{
    m_process.setProcessEnvironment(scanctlEnvironment(dir, env));
    m_process.setWorkingDirectory(dir);
    if (childSetup)
        m_process.setChildProcessModifier(childSetup);
    QStringList expanded;
    for (const QString &argument : arguments)
        expanded << expandDir(argument, dir);
    m_process.start(QStringLiteral(SCANCTL_PATH), expanded);
    // A failed start is not reported here; isRunning shows it.
    m_process.waitForStarted(10000);
}

RunningScanctl::~RunningScanctl()
{
    kill();
}

int RunningScanctl::waitForExit(int timeoutMs)
{
    if (!m_process.waitForFinished(timeoutMs))
        return -1;
    m_lines.collect();
    // A crash or a kill gives -1, the same as a timeout.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void RunningScanctl::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    m_lines.collect();
}

} // namespace halvane::test
