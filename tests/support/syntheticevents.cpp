/*
 * Builds a BehaviorEvent with the given category, path and pid, Medium severity and the current
 * time in milliseconds since the epoch; every other field keeps its default.
 */
#include "syntheticevents.h"

#include <QDateTime>

namespace halvane::test {

BehaviorEvent fileEvent(EventCategory category, const QString &path, int pid)
{
    BehaviorEvent event;
    event.category = category;
    event.severity = EventSeverity::Medium;
    event.timestampMs = QDateTime::currentMSecsSinceEpoch();
    event.pid = pid;
    event.path = path;
    return event;
}

} // namespace halvane::test
