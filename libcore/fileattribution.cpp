#include "fileattribution.h"

#include "procfs.h"

#include <QFile>
#include <QFileInfo>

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
    const QByteArray wanted = QFile::encodeName(canonicalPath);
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
        if (procfs::readPidFile(pid, "maps").contains(wanted))
            return static_cast<int>(pid);
    }
    return -1;
}

FileAttribution::FileAttribution(Clock clockFn, Walk walkFn)
    : clock(clockFn ? std::move(clockFn) : Clock(monotonicMs)),
      walk(walkFn ? std::move(walkFn) : Walk(findPidHoldingFile))
{
}

int FileAttribution::attributePid(const QString &path)
{
    const qint64 now = clock();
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

    lastProcScanMs = now;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const int pid = canonical.isEmpty() ? -1 : walk(canonical);

    pidCache.insert(path, PidCacheEntry { pid, now });
    if (pidCache.size() > CacheBound)
        pidCache.clear();
    return pid;
}
