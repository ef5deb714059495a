#pragma once

#include "pooljobs.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include "fileidentity.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Lists the candidate files of a folder tree on the global thread pool.
// Skips files above MaxCandidateFileSize and with an excluded suffix ("tmp",
// "dump", any case). Signals come from a pool thread (queued for receivers on
// other threads). Destruction cancels and waits for every running walk.
class FileSelector : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxCandidateFileSize = 50 * 1024 * 1024;

    explicit FileSelector(QObject *parent = nullptr);
    ~FileSelector() override;

    // Starts one walk and returns at once; several may run in parallel and
    // each ends with its own scanFinished unless cancelled.
    Q_INVOKABLE void scanFolderAsync(const QString &path);
    // Stops every unfinished walk of this object before its next entry; a
    // cancelled walk emits nothing more.
    Q_INVOKABLE void cancelScan();

    // A folder whose files the walk could not list, or not all of them.
    struct NotEntered
    {
        QString path; // as the listed paths are spelled, without a trailing '/'
        QString reason; // the system's reason, or what changed under the walk
    };
    struct Listing
    {
        QStringList paths;
        std::vector<FileIdentity> identities; // of each path's file, a link followed
        QList<NotEntered> notEntered; // the root too, when it could not be read
    };
    // One walk on the calling thread: the same files in the same order as
    // scanFinished gives, and progress(count) when scanProgress would come.
    // False, with a partial listing, once cancel is set. The walk holds no
    // more folder descriptors than the process's limit leaves room for, and
    // reopens a folder from the root when it has to.
    static bool listFiles(const QString &path, Listing *listing,
        const std::atomic<int> *cancel = nullptr, const std::function<void(int)> &progress = {});

signals:
    // Accepted files so far: every 100th, then once more with the final count.
    void scanProgress(int count);
    // The whole list of one walk; empty for a missing or unreadable folder
    // (listFiles names the folders it could not enter).
    void scanFinished(const QStringList &validFiles);
    // Declared for receivers; the walk reports no errors.
    void scanError(const QString &message);

private:
    void walk(const QString &path);

    std::atomic<int> cancelRequested { 0 };
    PoolJobs walks;
};
