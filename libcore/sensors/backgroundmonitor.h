#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QTimer;

// Watches folders and announces each file that newly shows up once it can be
// opened for reading and writing. Files present when the watch starts, hidden
// files and "*.tmp" files are never announced. Paths are the kernel's bytes
// (pathcodec.h), so a name that is not UTF-8 is announced like any other.
class BackgroundMonitor : public QObject
{
    Q_OBJECT

public:
    explicit BackgroundMonitor(QObject *parent = nullptr);
    ~BackgroundMonitor() override;

    static constexpr int DebounceMs = 500;
    static constexpr int RetryIntervalMs = 1000;
    static constexpr int ReadinessChecks = 10;

signals:
    void newFileReady(const QString &filePath);

private slots:
    void onDirectoryChanged(const QString &path);
    void onFileChanged(const QString &path);

public:
    Q_INVOKABLE void startWatching(const QString &directory);
    Q_INVOKABLE void stopWatching();

private:
    void scheduleReadyCheck(const QString &filePath);
    void checkFileReady(const QString &filePath);
    void retryFileReady(const QString &filePath, int &attempts, QTimer *retryTimer);
    bool isFileReady(const QString &filePath) const;
    void releasePending(const QString &filePath);
    void releaseRetry(QTimer *retryTimer);

    QFileSystemWatcher watcher;
    QHash<QString, QTimer *> pendingTimers;
    QSet<QString> seenFiles;
    // Running retry sequences, kept so that a stop can end them.
    QSet<QTimer *> retryTimers;
};
