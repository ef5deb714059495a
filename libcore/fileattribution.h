#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

// First process, in /proc listing order, that holds canonicalPath open (fd
// links) or mapped (maps substring); -1 when none does. Walks all of /proc.
int findPidHoldingFile(const QString &canonicalPath);

// Names the process behind a file event. A /proc walk is costly, so results
// are cached per path and walks are throttled. Only a walk that found the
// process holding the file names it (fresh from the cache or just now); an
// event between walks gets -1, never another file's pid. Intervals use a
// monotonic clock so a step of the wall clock neither freezes the cache nor
// pins every answer.
class FileAttribution
{
public:
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;
    // Finds the pid for an existing file's canonical path, -1 when none.
    using Walk = std::function<int(const QString &canonicalPath)>;

    static constexpr qint64 PositiveLifetimeMs = 2000;
    static constexpr qint64 NegativeLifetimeMs = 300;
    static constexpr qint64 WalkThrottleMs = 400;
    static constexpr int CacheBound = 512;

    // Empty functions mean the monotonic clock and findPidHoldingFile.
    explicit FileAttribution(Clock clock = {}, Walk walk = {});

    // pid above 0, or -1 when no process is known. path is the event path as
    // the sensor built it and is the cache key as is.
    int attributePid(const QString &path);

private:
    struct PidCacheEntry
    {
        int pid = -1;
        qint64 atMs = 0;
    };

    QHash<QString, PidCacheEntry> pidCache;
    std::optional<qint64> lastProcScanMs; // unset until the first walk
    Clock clock;
    Walk walk;
};
