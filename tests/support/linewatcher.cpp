/*
 * Splits one output channel of a borrowed QProcess into lines as they arrive and searches them.
 * collect appends the channel's bytes to a partial buffer and moves out each complete line.
 * waitForLine alternates collect with short waits until a line matches, the deadline passes or the
 * process ends. The process must outlive the watcher.
 */
#include "linewatcher.h"

#include <QDeadlineTimer>

namespace halvane::test {

LineWatcher::LineWatcher(QProcess &process, QProcess::ProcessChannel channel)
    : m_process(process), m_channel(channel)
{
}

void LineWatcher::collect()
{
    m_partial += m_channel == QProcess::StandardError ? m_process.readAllStandardError()
                                                      : m_process.readAllStandardOutput();
    int newline;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        // Each line is decoded as UTF-8 without its line feed: for "a\nb" this yields "a" and
        // keeps "b" in m_partial.
        m_lines << QString::fromUtf8(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
    }
    // An unterminated last line is held back only while the process runs; once it has ended,
    // nothing more can complete it.
    if (m_process.state() == QProcess::NotRunning && !m_partial.isEmpty()) {
        m_lines << QString::fromUtf8(m_partial);
        m_partial.clear();
    }
}

int LineWatcher::waitForLine(
    const std::function<bool(const QString &)> &match, int timeoutMs, int from)
{
    QDeadlineTimer deadline(timeoutMs);
    int checked = from;
    for (;;) {
        collect();
        for (; checked < m_lines.size(); ++checked) {
            if (match(m_lines.at(checked)))
                return checked;
        }
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return -1;
        m_process.setReadChannel(m_channel);
        // Waits at most 200 ms at a time, so the deadline and the process state are checked again.
        // setReadChannel comes first because waitForReadyRead waits on the current read channel.
        // When the wait fails because the process has ended, one last collect picks up the
        // remaining bytes.
        if (!m_process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 200)))
            && m_process.state() == QProcess::NotRunning) {
            collect();
            for (; checked < m_lines.size(); ++checked) {
                if (match(m_lines.at(checked)))
                    return checked;
            }
            return -1;
        }
    }
}

int LineWatcher::waitForLineContaining(const QString &text, int timeoutMs, int from)
{
    return waitForLine(
        [&text](const QString &line) { return line.contains(text); }, timeoutMs, from);
}

} // namespace halvane::test
