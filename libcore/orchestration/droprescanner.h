#pragma once

#include "behaviorevent.h"
#include "watchspec.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <thread>

class YaraRuleSet;

// Looks again, off the main thread, at files whose events the monitor may
// have missed or judged too early, and hands the ones that match the rules
// back to the main thread (matched), which treats them as live drops.
//
// Folders: a folder is marked when a file event in it was refused by a
// bound, when the kernel's queue overflowed (every root, with its
// subfolders), or when a limit left it unwatched (looked at again every
// PeriodMs, with its subfolders). A look streams the folder's listing and
// scans every regular file whose change time is not older than the start of
// the previous look at that folder, so an unchanged file is not scanned
// again and a folder costs one time stamp, however many files it holds.
// Links are never followed, neither to files nor to folders. The
// monitor's own quarantine store is never looked into, wherever it lies.
//
// Arrivals: a folder created or moved into a watched folder is looked at once
// with its subfolders in full, every regular file whatever its change time
// (moving a folder leaves its files' times as they were), so what it brought
// or got before its watch existed is judged too. A folder past the depth of
// that look gets a full look of its own. These looks are no loss of events:
// they are not counted.
//
// Files: a file created or closed after writing in a watched folder is
// scanned at the first tick (every TickMs) after its writer closes it, and
// once more when it has settled (no change of size or times for SettleMs),
// for RecentLifetimeMs after it appeared, so content written later (through
// a mapping, after a pause) is judged too.
class DropRescanner : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxMarkedFolders = 4096; // beyond: the watch root is marked
    static constexpr int MaxLookedFolders = 65536; // last-look stamps kept
    static constexpr int MaxRecentFiles = 4096; // beyond: the oldest goes, its folder is marked
    // Levels below a folder looked at with its subfolders: twice the watches'
    // depth, so a root looked at in place of folders past that depth reaches them.
    // A folder deeper still is marked as unwatched, for looks of its own.
    static constexpr int MaxDepth = 16;
    static constexpr qint64 MarkDelayMs = 200; // marks of a burst are gathered this long
    static constexpr qint64 PeriodMs = 5000;
    static constexpr qint64 SettleMs = 1000;
    static constexpr qint64 RecentLifetimeMs = 30000;
    static constexpr qint64 TickMs = 250;

    struct Counts
    {
        qint64 folders = 0; // looks at folders marked for lost events
        qint64 files = 0; // changed files those looks found and scanned
    };

    // Shared with the threads that mark: it may outlive the rescanner.
    class Inbox;

    // roots: the watch roots (canonical), whose category a mark beyond the
    // bound falls back to. store: the quarantine store's folder (it may be
    // made later), recognised by device and inode while it is private
    // (privateFolder). Without rules nothing is ever scanned.
    DropRescanner(std::shared_ptr<const YaraRuleSet> rules, const QList<WatchSpec> &roots,
        const QString &store = QString(), QObject *parent = nullptr);
    ~DropRescanner() override;

    // Any thread, through the inbox.
    std::shared_ptr<Inbox> inbox() const { return m_inbox; }
    void markFolder(const QString &folder, EventCategory category);
    void markTree(const QString &folder, EventCategory category);
    void markUnwatched(const QString &folder, EventCategory category);
    void markArrived(const QString &folder, EventCategory category);
    void noteFile(const QString &path, EventCategory category, bool closed);
    // What the looks at marked folders did since the last call.
    Counts takeCounts();

signals:
    // Main thread.
    void matched(const QString &path, EventCategory category);
    // A look at a marked folder ended (counts are waiting); main thread.
    void looked();

private:
    void run();

    std::shared_ptr<Inbox> m_inbox;
    std::shared_ptr<const YaraRuleSet> m_rules;
    QString m_store;
    qint64 m_startedNs; // files changed before are not looked for
    std::thread m_worker; // last: starts once the rest exists
};

class DropRescanner::Inbox
{
public:
    explicit Inbox(const QList<WatchSpec> &roots);
    Inbox(const Inbox &) = delete;
    Inbox &operator=(const Inbox &) = delete;

    void markFolder(const QString &folder, EventCategory category, bool tree);
    // full: the first look takes every file, whatever its change time.
    void markUnwatched(const QString &folder, EventCategory category, bool full = false);
    void markArrived(const QString &folder, EventCategory category);
    void noteFile(const QString &path, EventCategory category, bool closed);

private:
    friend class DropRescanner;
    struct State;
    std::unique_ptr<State> d;
};
