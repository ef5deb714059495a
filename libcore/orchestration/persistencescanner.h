#pragma once

#include "persistenceentry.h"
#include "pooljobs.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

// Sweeps the autostart locations and the running processes on the global
// thread pool and hands the collected entries back on its own thread: every
// entryFound, then one scanFinished, all while pendingMutex is held.
class PersistenceScanner : public QObject
{
    Q_OBJECT
public:
    explicit PersistenceScanner(QObject *parent = nullptr);
    // Waits for a running sweep job; its pending delivery is dropped.
    ~PersistenceScanner() override;

    // Starts one sweep job and returns at once.
    Q_INVOKABLE void scanAsync();
    // Removes a listed entry's autostart definition (never "Process" entries:
    // those are ended through terminateProcess), then emits entryRemoved.
    Q_INVOKABLE bool removeEntry(
        const QString &locationType, const QString &filePath, const QString &name);
    // Absolute path of the program a command line starts, or empty text.
    Q_INVOKABLE QString resolveToPath(const QString &command) const;

signals:
    void entryFound(const PersistenceEntry &entry);
    void scanFinished();
    // For the owner's status text; the sweep itself reports nothing as an error.
    void scanError(const QString &message);
    void entryRemoved(const QString &filePath, bool success);

private:
    void runScanJob();
    void deliverAllEntries();
    QList<PersistenceEntry> scanLinuxLocations() const;
    QList<PersistenceEntry> scanProcesses() const;
    QString resolveCommandPath(const QString &command) const;
    bool removeLinuxEntry(
        const QString &locationType, const QString &filePath, const QString &name);

    QMutex pendingMutex;
    QList<PersistenceEntry> pendingEntries;
    PoolJobs jobs;
};
