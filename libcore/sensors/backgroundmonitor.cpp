/*
 * Watches a folder with QFileSystemWatcher and, for each visible file that was not there before,
 * waits out a debounce and then checks whether the file opens read-write, announcing it with
 * newFileReady when it does. startWatching records the files already present in seenFiles, so only
 * later arrivals are handled. Each path has one debounce timer in pendingTimers, restarted by
 * further changes. When the first check fails, a retry timer in retryTimers checks again every
 * RetryIntervalMs: with the defaults that makes ten checks in all, one after 500 ms and nine more
 * one second apart.
 */
#include "backgroundmonitor.h"

#include "pathcodec.h"

#include <QTimer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

bool isTemporaryFile(const QString &path)
{
    // The suffix is lowercased, so "x.TMP" counts as well.
    return suffixOf(path).toLower() == QLatin1String("tmp");
}

bool isFolder(const QString &path)
{
    struct stat st;
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}

struct ListedFile
{
    QString path;
    struct timespec modified;
};

// The folder's files that are not hidden (regular files, also through a
// link), by absolute path. Names are the kernel's bytes (pathcodec.h), so one
// that is not UTF-8 is listed like any other.
QList<ListedFile> visibleFiles(const QString &directory)
{
    const QString dir = absolutePath(directory);
    QList<ListedFile> files;
    for (const QString &name : directoryEntries(dir)) {
        // Hidden entries are skipped before any stat.
        if (name.startsWith(QLatin1Char('.')))
            continue;
        const QString path = joinPath(dir, name);
        struct stat st;
        // The modification time is kept for the newest-first sort in onDirectoryChanged.
        if (statPath(path, &st) && S_ISREG(st.st_mode))
            files.append({ path, st.st_mtim });
    }
    return files;
}

} // namespace

BackgroundMonitor::BackgroundMonitor(QObject *parent) : QObject(parent)
{
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this,
        &BackgroundMonitor::onDirectoryChanged);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &BackgroundMonitor::onFileChanged);
}

BackgroundMonitor::~BackgroundMonitor() = default;

void BackgroundMonitor::startWatching(const QString &directory)
{
    // A path that is not a folder changes nothing, and any earlier watch stays.
    if (!isFolder(directory))
        return;
    // Only files present now count as already seen; the set from an earlier folder is forgotten,
    // though that folder stays watched.
    seenFiles.clear();
    for (const ListedFile &file : visibleFiles(directory))
        seenFiles.insert(file.path);
    if (!watcher.directories().contains(directory))
        watcher.addPath(directory);
}

void BackgroundMonitor::stopWatching()
{
    const QStringList directories = watcher.directories();
    // Skipped when empty, because Qt warns on removing an empty list.
    if (!directories.isEmpty())
        watcher.removePaths(directories);
    const QStringList files = watcher.files();
    if (!files.isEmpty())
        watcher.removePaths(files);

    // Each timer is stopped before its deferred deletion, so none fires after the stop.
    for (QTimer *timer : std::as_const(pendingTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    for (QTimer *timer : std::as_const(retryTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    pendingTimers.clear();
    retryTimers.clear();
    seenFiles.clear();
}

void BackgroundMonitor::onDirectoryChanged(const QString &path)
{
    // Newest first.
    QList<ListedFile> entries = visibleFiles(path);
    // Ordered by seconds, then nanoseconds: (10 s, 5 ns) comes before (10 s, 3 ns), which comes
    // before (9 s, 900 ns).
    std::sort(entries.begin(), entries.end(), [](const ListedFile &a, const ListedFile &b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec > b.modified.tv_sec
                                                      : a.modified.tv_nsec > b.modified.tv_nsec;
    });
    for (const ListedFile &entry : std::as_const(entries)) {
        const QString &filePath = entry.path;
        // A file is marked seen before the .tmp test, so a .tmp name is never looked at again.
        // Renaming it gives a new path, which is handled.
        if (seenFiles.contains(filePath))
            continue;
        seenFiles.insert(filePath);
        if (!isTemporaryFile(filePath))
            scheduleReadyCheck(filePath);
    }
}

void BackgroundMonitor::onFileChanged(const QString &path)
{
    if (!isTemporaryFile(path))
        scheduleReadyCheck(path);
}

void BackgroundMonitor::scheduleReadyCheck(const QString &filePath)
{
    // A further change restarts the same debounce: changes at 0 and 300 ms lead to one check at
    // 800 ms.
    if (QTimer *pending = pendingTimers.value(filePath)) {
        pending->start(DebounceMs);
        return;
    }
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, filePath] { checkFileReady(filePath); });
    pendingTimers.insert(filePath, timer);
    timer->start(DebounceMs);
}

void BackgroundMonitor::checkFileReady(const QString &filePath)
{
    if (isFileReady(filePath)) {
        releasePending(filePath);
        emit newFileReady(filePath);
        return;
    }
    auto *retry = new QTimer(this);
    retry->setSingleShot(true);
    retryTimers.insert(retry);
    // attempts lives in the mutable lambda and is passed by reference, so the count carries over
    // from one timeout to the next.
    connect(retry, &QTimer::timeout, this, [this, filePath, retry, attempts = 1]() mutable {
        retryFileReady(filePath, attempts, retry);
    });
    retry->start(RetryIntervalMs);
}

void BackgroundMonitor::retryFileReady(const QString &filePath, int &attempts, QTimer *retryTimer)
{
    if (isFileReady(filePath)) {
        releasePending(filePath);
        releaseRetry(retryTimer);
        emit newFileReady(filePath);
        return;
    }
    ++attempts;
    if (attempts < ReadinessChecks) {
        retryTimer->start(RetryIntervalMs);
        return;
    }
    // After the last failed check the file is dropped without a signal; it stays in seenFiles, so
    // a later directory change does not retry it.
    releasePending(filePath);
    releaseRetry(retryTimer);
}

bool BackgroundMonitor::isFileReady(const QString &filePath) const
{
    // O_NONBLOCK: a FIFO swapped in under the name must not hang the probe.
    const UniqueFd fd
        = openNativePath(encodePath(filePath), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Ready means only that the open for reading and writing succeeds; the descriptor is closed
    // right away.
    return fd.isValid();
}

void BackgroundMonitor::releasePending(const QString &filePath)
{
    if (QTimer *timer = pendingTimers.take(filePath)) {
        timer->stop();
        timer->deleteLater();
    }
}

void BackgroundMonitor::releaseRetry(QTimer *retryTimer)
{
    retryTimers.remove(retryTimer);
    // Deferred deletion, because this runs inside the retry timer's own timeout.
    retryTimer->deleteLater();
}
