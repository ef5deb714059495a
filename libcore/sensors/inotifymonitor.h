#pragma once

#include "behaviorevent.h"
#include "fileattribution.h"
#include "lossreport.h"
#include "sensor.h"
#include "uniquefd.h"
#include "watchspec.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QSocketNotifier;
class QTimer;

// Filesystem sensor on inotify, working on the owner's thread through a
// socket notifier. Watches every root first, then their subdirectories (no
// links, depth 8, 4096 watches; hidden ones only below the temporary roots),
// follows directories as they are created and deleted, and emits one event
// per file creation, move-in, modification, attribute change or deletion,
// attributed to a process where one is found (once more, marked, when the
// process is found only after the event went out without it). A limit that leaves a root
// incomplete and a kernel queue overflow are reported on standard error, and
// signalled so that what was missed can be looked at again: the folders left
// unwatched, and every root after an overflow. A folder created or moved in is
// signalled once its watches are in place, since what it already holds (moved
// in with it, or written before its watch existed) made no event. A file
// created, moved in or closed after writing is signalled too, so it can be
// judged again once its content is complete.
class InotifyMonitor : public QObject, public SignalSensor<InotifyMonitor>
{
    Q_OBJECT

public:
    static constexpr int MaxWatches = 4096;
    static constexpr int MaxDepth = 8;
    // Reading more than this at once gives the event loop its turn first,
    // with what is left still waiting on the descriptor.
    static constexpr qint64 ReadSliceMs = 10;
    // Ends the detail of an event emitted again with the writer that was
    // found after the event had gone out without one.
    static constexpr const char *LateWriterMark = " (writer found late)";

    explicit InotifyMonitor(QObject *parent = nullptr);
    ~InotifyMonitor() override;

    // Appends a root; call before init().
    void addWatch(const QString &path, EventCategory category);
    // Opens the descriptor, records the exclusions and adds the watches.
    void init();
    bool isActive() const { return active; }
    // Starts reading from the event loop; only after a successful init().
    void armNotifier();

    QString name() const override { return QStringLiteral("inotify"); }
    // init(), then armNotifier() when active.
    bool startSensing() override;
    bool stopAndDelete(QObject *owner, int waitMs) override;

signals:
    void event(BehaviorEvent ev);
    // The kernel dropped events: any file under the roots may have changed.
    void eventsLost();
    // A limit (or the kernel) refused the watch of folder and its subfolders.
    void folderUnwatched(const QString &folder, EventCategory category);
    // folder (canonical) was created or moved in and is watched as far as the
    // limits allow; the files already in it and its subfolders made no event.
    void folderArrived(const QString &folder, EventCategory category);
    // A file was created or moved in (closed false), or closed after writing.
    void fileWritten(const QString &path, EventCategory category, bool closed);

private:
    void readEvents();
    void parseEvents(const char *buffer, qint64 length);
    void handleFileEvent(int wd, const QString &name, quint32 mask);
    void addWatchRecursive(const QString &path, EventCategory category, int depth);
    // Adds the watch of one folder; its canonical path, empty when it was
    // not added (missing, already watched or refused).
    QString addOneWatch(const QString &path, EventCategory category);
    void watchSubfolders(const QString &canonical, EventCategory category, int depth);
    // The watch root holding path (canonical), empty when none does.
    QString rootOf(const QString &path) const;
    void warnLimit(bool watchLimit, const QString &path);
    void noteOverflow();
    void reportOverflows();
    void removeWatch(int wd);
    void forgetWatch(int wd);
    bool isExcluded(const QString &path) const;

    UniqueFd fd;
    bool active = false;
    QSocketNotifier *notifier = nullptr;
    QList<WatchSpec> watchSpecs;
    QHash<int, QString> wdToPath;
    QHash<int, EventCategory> wdCategory;
    QHash<QString, int> pathToWd;
    QStringList excludedPaths;
    QStringList rootPaths; // canonical, in watch order
    QSet<QString> rootsOverWatchLimit;
    QSet<QString> rootsOverDepthLimit;
    LossReport overflowReport;
    QTimer *overflowTimer = nullptr;
    FileAttribution attribution;
};
