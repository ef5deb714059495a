#pragma once

#include <QProcess>
#include <QStringList>

#include <functional>

namespace halvane::test {

// Collects the lines a running child writes on one channel (scanctl writes
// every line to standard error) and waits for the one a test needs.
class LineWatcher
{
public:
    explicit LineWatcher(
        QProcess &process, QProcess::ProcessChannel channel = QProcess::StandardError);

    // Index of the first line at or after from that satisfies match, reading
    // more as it arrives; -1 when none came within timeoutMs or the child ended.
    int waitForLine(const std::function<bool(const QString &)> &match, int timeoutMs, int from = 0);
    int waitForLineContaining(const QString &text, int timeoutMs, int from = 0);

    // Reads whatever is available now (and, after the child ended, the rest).
    void collect();
    const QStringList &lines() const { return m_lines; }
    QString text() const { return m_lines.join(QLatin1Char('\n')); }

private:
    QProcess &m_process;
    QProcess::ProcessChannel m_channel;
    QByteArray m_partial;
    QStringList m_lines;
};

} // namespace halvane::test
