#pragma once

#include <QString>

// Current UTC time as ISO 8601 with milliseconds, e.g. "2026-12-17T03:21:57.123Z".
QString currentUtcTimestamp();
