#include "fileattribution.h"

#include "pathcodec.h"
#include "procfs.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <climits>
#include <ctime>

namespace {

qint64 monotonicMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int findPidHoldingFile(const QString &canonicalPath)
{
    if (canonicalPath.isEmpty())
        return -1;
    const QByteArray wanted = encodePath(canonicalPath);
    for (const qint64 pid : procfs::listPids()) {
        if (pid > INT_MAX)
            continue;
        // The kernel writes fd link targets as absolute paths without links or
        // dot elements, so a byte comparison with the canonical path suffices;
        // sockets, pipes and deleted files never compare equal.
        const QList<QByteArray> targets = procfs::fdLinkTargets(pid);
        for (const QByteArray &target : targets) {
            if (target == wanted)
                return static_cast<int>(pid);
        }
        // The mapped file's own path, whole: a mapping whose path merely
        // contains the file's (/tmp/s in /tmp/svc/region) is another file.
        const QList<QByteArray> maps = procfs::mapsLines(pid);
        for (const QByteArray &line : maps) {
            if (procfs::mapsLinePath(line) == wanted)
                return static_cast<int>(pid);
        }
    }
    return -1;
}

FileAttribution::FileAttribution(Clock clockFn, Walk walkFn)
    : clock(clockFn ? std::move(clockFn) : Clock(monotonicMs)),
      walk(walkFn ? std::move(walkFn) : Walk(findPidHoldingFile)),
      context(std::make_unique<QObject>())
{
}

FileAttribution::~FileAttribution() = default;

std::optional<int> FileAttribution::answerWithoutWalk(const QString &path, qint64 now) const
{
    const bool throttled = lastProcScanMs && now - *lastProcScanMs < WalkThrottleMs;

    const auto cached = pidCache.constFind(path);
    if (cached != pidCache.cend()) {
        const qint64 lifetime = cached->pid > 0 ? PositiveLifetimeMs : NegativeLifetimeMs;
        if (now - cached->atMs < lifetime)
            return cached->pid;
    }
    // Between walks nothing is known about this file: the pid another walk
    // found, or an expired entry, would be a guess, and a guess must never
    // be scored or killed.
    if (throttled)
        return -1;
    return std::nullopt;
}

void FileAttribution::store(const QString &path, int pid, qint64 now)
{
    pidCache.insert(path, PidCacheEntry { pid, now });
    if (pidCache.size() > CacheBound)
        pidCache.clear();
}

int FileAttribution::attributePid(const QString &path)
{
    const qint64 now = clock();
    if (const std::optional<int> known = answerWithoutWalk(path, now))
        return *known;

    lastProcScanMs = now;
    const QString canonical = canonicalPath(path);
    const int pid = canonical.isEmpty() ? -1 : walk(canonical);
    store(path, pid, now);
    return pid;
}

void FileAttribution::attributePid(const QString &path, Answer answer)
{
    if (walking || !waiting.empty()) {
        if (int(waiting.size()) < WaitingBound) {
            waiting.push_back(Request { path, std::move(answer) });
            return;
        }
        // Out of order, but memory stays bounded whatever the file churn.
        const qint64 now = clock();
        answer(answerWithoutWalk(path, now).value_or(-1));
        return;
    }
    (void)resolve(path, answer);
}

bool FileAttribution::resolve(const QString &path, const Answer &answer)
{
    const qint64 now = clock();
    if (const std::optional<int> known = answerWithoutWalk(path, now)) {
        answer(*known);
        return false;
    }
    walking = true;
    lastProcScanMs = now;
    QtConcurrent::run([path, walkFn = walk] {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? -1 : walkFn(canonical);
    }).then(context.get(), [this, path, answer](int pid) {
        // Counted from the walk's end: with thousands of processes a walk
        // takes longer than the throttle, and one would start after another.
        const qint64 end = clock();
        lastProcScanMs = end;
        store(path, pid, end);
        walking = false;
        answer(pid);
        resolveWaiting();
    });
    return true;
}

void FileAttribution::resolveWaiting()
{
    while (!walking && !waiting.empty()) {
        const Request next = std::move(waiting.front());
        waiting.pop_front();
        if (resolve(next.path, next.answer))
            return;
    }
}
