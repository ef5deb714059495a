#pragma once

#include "behaviorevent.h"

namespace halvane::test {

// A file event as the file sensors make it, stamped now.
BehaviorEvent fileEvent(EventCategory category, const QString &path, int pid = -1);

} // namespace halvane::test
