#include "backgroundmonitor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

bool isTemporaryFile(const QString &path)
{
    return QFileInfo(path).suffix().toLower() == QLatin1String("tmp");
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
    QDir dir(directory);
    if (!dir.exists())
        return;
    seenFiles.clear();
    const QFileInfoList entries = dir.entryInfoList(QDir::Files);
    for (const QFileInfo &entry : entries)
        seenFiles.insert(entry.absoluteFilePath());
    if (!watcher.directories().contains(directory))
        watcher.addPath(directory);
}

void BackgroundMonitor::stopWatching()
{
    const QStringList directories = watcher.directories();
    if (!directories.isEmpty())
        watcher.removePaths(directories);
    const QStringList files = watcher.files();
    if (!files.isEmpty())
        watcher.removePaths(files);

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
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files, QDir::Time);
    for (const QFileInfo &entry : entries) {
        const QString filePath = entry.absoluteFilePath();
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
    releasePending(filePath);
    releaseRetry(retryTimer);
}

bool BackgroundMonitor::isFileReady(const QString &filePath) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return false;
    file.close();
    return true;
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
    retryTimer->deleteLater();
}
