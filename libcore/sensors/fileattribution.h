#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QObject;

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
    // Requests waiting behind a running walk; beyond this they are answered
    // at once with what is known.
    static constexpr int WaitingBound = 65536;

    using Answer = std::function<void(int pid)>;

    // Empty functions mean the monotonic clock and findPidHoldingFile.
    explicit FileAttribution(Clock clock = {}, Walk walk = {});
    ~FileAttribution();

    // pid above 0, or -1 when no process is known. path is the event path as
    // the sensor built it and is the cache key as is. Walks on the caller's
    // thread.
    int attributePid(const QString &path);

    // The same answer, given to answer on the constructing thread's event
    // loop. A walk runs on a pool thread, so the caller never waits for
    // /proc; until it ends, later requests wait behind it and every answer
    // comes in request order. The throttle counts from a walk's end.
    void attributePid(const QString &path, Answer answer);

private:
    // The answer that needs no walk, if there is one; at now.
    std::optional<int> answerWithoutWalk(const QString &path, qint64 now) const;
    void store(const QString &path, int pid, qint64 now);
    // Answers at once or starts a walk; true when a walk started.
    bool resolve(const QString &path, const Answer &answer);
    void resolveWaiting();

    struct PidCacheEntry
    {
        int pid = -1;
        qint64 atMs = 0;
    };

    QHash<QString, PidCacheEntry> pidCache;
    std::optional<qint64> lastProcScanMs; // unset until the first walk
    Clock clock;
    Walk walk;

    struct Request
    {
        QString path;
        Answer answer;
    };
    std::deque<Request> waiting;
    bool walking = false;
    // Receives the walks' results on the constructing thread; destroyed
    // with this, which drops a result still on its way.
    std::unique_ptr<QObject> context;
};
