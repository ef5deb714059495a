#include "lossreport.h"

quint64 LossReport::takeDue(qint64 nowMs)
{
    if (pendingCount == 0)
        return 0;
    // A clock stepped backwards counts as an interval gone by, not as a mute.
    if (reportedBefore && nowMs >= lastReportMs && nowMs - lastReportMs < intervalMs)
        return 0;
    reportedBefore = true;
    lastReportMs = nowMs;
    return takeAll();
}

quint64 LossReport::takeAll()
{
    const quint64 count = pendingCount;
    pendingCount = 0;
    return count;
}
