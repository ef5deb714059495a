#pragma once

#include <QtGlobal>

// Rate limit for "events were lost" lines: the first loss is reported at once,
// later ones are summed and reported at most once per interval, so a flood
// yields a few lines that still add up to everything lost.
class LossReport
{
public:
    static constexpr qint64 DefaultIntervalMs = 5000;

    explicit LossReport(qint64 intervalMs = DefaultIntervalMs) : intervalMs(intervalMs) { }

    void add(quint64 count) { pendingCount += count; }
    quint64 pending() const { return pendingCount; }

    // The count to report at nowMs and resets it; 0 when nothing is pending or
    // the last report is less than one interval old.
    [[nodiscard]] quint64 takeDue(qint64 nowMs);
    // Everything pending, whatever the time (for a final line on stop).
    [[nodiscard]] quint64 takeAll();

private:
    qint64 intervalMs;
    quint64 pendingCount = 0;
    bool reportedBefore = false;
    qint64 lastReportMs = 0;
};
