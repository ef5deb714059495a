#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include "uniquefd.h"

#include <unordered_map>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QTimer;

// First process, in /proc listing order, that holds canonicalPath open (fd
// links) or mapped (its whole path in maps); -1 when none does. Walks all of
// /proc.
int findPidHoldingFile(const QString &canonicalPath);

// What one process holds: the targets of its descriptors and the files it
// maps, as the kernel names them.
struct ProcessFiles
{
    QList<QByteArray> descriptors;
    QList<QByteArray> mapped;
};

// The files every process holds, read again for a process only when it has
// run since it was last read (a process that has not run cannot have opened,
// closed or mapped anything), so that a look at all of /proc costs one small
// read per idle process instead of its descriptors and memory map. Whether a
// process ran: the run time of its main thread, and for a process with
// several threads also its read and write counts. A change that shows in
// neither (another thread opening a file without reading or writing) is
// missed until the next one: holders found here are checked afresh, so a
// miss can cost an attribution, never give a wrong one.
//
// A process new or run since its last read is read only when a path still
// needs an answer, and a look may stop after a budget of reads, so that a
// storm of new processes cannot hold back every answer; one left unread is
// read by a later look that needs it. One thread at a time.
class ProcessFileIndex
{
public:
    // Brings the index up to date with one look at every process, then gives
    // for each canonical path a process that holds it open or mapped now
    // (checked afresh), -1 when none does. Processes read before and idle
    // since are matched first, in /proc listing order; then those that ran
    // since they were read and those never read are read while a path is
    // unanswered, in order of need (see the source). With readBudget at 0 or
    // more, at most that many processes (one at least) are read, and a path
    // not found by then gets 0: not known yet. Without any path, every
    // process not read yet is read (the first look, made before any event
    // waits). latePaths, when given, is called once between the look and
    // the matching, for paths that came meanwhile; their answers follow. For
    // those the look may predate the file, so -1 only means "not known yet".
    // runnersStartedBy, when given, has a value for each of canonicalPaths:
    // above 0 for a path no process held at an earlier look, which only a
    // process that runs that very file (device and inode of its exe link),
    // started by then (clock ticks since boot) and has written at least as
    // many bytes as the file holds is answered with: a writer that closed its
    // file and ran it at once. One started later (a shell's child running
    // what another child wrote), one that wrote less (a program that ran
    // another's file) and one that merely holds the file are not.
    QList<int> holders(const QStringList &canonicalPaths,
        const std::function<QStringList()> &latePaths = {}, int readBudget = -1,
        const QList<quint64> &runnersStartedBy = {});
    // Processes in the index.
    int size() const { return int(records.size()); }
    // Processes whose descriptors and maps were read by the last look.
    int readInLastLook() const { return lastLookReads; }

private:
    struct Record
    {
        QByteArray activity; // what showed whether the process ran
        quint64 look = 0; // the last look that found the process
        int threads = 0;
        // "/proc/<pid>/schedstat" held open: a read through it skips the
        // path walk, and fails once the process is gone, whoever has the
        // pid next. Held for at most a third of the descriptor limit.
        UniqueFd schedstat;
        ProcessFiles files;
        // files are what the process held when activity was taken; false
        // for a new process and one that ran since it was read.
        bool filesRead = false;
        quint64 lastReadLook = 0; // 0: never read
        quint64 firstLook = 0; // the look that found the process first
    };
    QByteArray activityOf(qint64 pid, int threads, const UniqueFd &schedstat) const;
    ProcessFiles readFiles(qint64 pid);
    // Takes the process's activity, then its files.
    void readRecord(qint64 pid, Record &record);

    std::unordered_map<qint64, Record> records;
    quint64 looks = 0;
    int heldDescriptors = 0;
    int descriptorBudget = 0;
    int lastLookReads = 0;
    // One copy of each mapped path, shared by the processes that map it.
    QSet<QByteArray> mappedPaths;
};

// Names the process behind a file event. The walk of the synchronous call
// is costly, so its results are cached per path and walks are throttled.
// Only a walk that found the process holding the file names it (fresh from
// the cache or just now); an event between walks gets -1, never another
// file's pid. Intervals use a monotonic clock so a step of the wall clock
// neither freezes the cache nor pins every answer.
//
// The asynchronous call never waits on a full walk: one search over a
// ProcessFileIndex answers every event that came before it began, and an
// event whose answer is not ready AnswerDeadlineMs after it came gets -1;
// when that search (or, for one that came while a search ran, the next)
// finds the holder after all, it is given as a late answer.
class FileAttribution
{
public:
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;
    // Finds the pid for an existing file's canonical path, -1 when none.
    using Walk = std::function<int(const QString &canonicalPath)>;
    // Finds the pids for several canonical paths at once (an empty path for a
    // file that no longer exists), one each, 0 for one not known yet (asked
    // again in the next search); runs on a pool thread, one search at a time.
    // late and runnersStartedBy: as for ProcessFileIndex::holders.
    using Late = std::function<QStringList()>;
    using Search = std::function<QList<int>(const QStringList &canonicalPaths,
        const QList<quint64> &runnersStartedBy, const Late &late)>;

    static constexpr qint64 PositiveLifetimeMs = 2000;
    static constexpr qint64 NegativeLifetimeMs = 300;
    static constexpr qint64 WalkThrottleMs = 400;
    static constexpr int CacheBound = 512;
    // Requests waiting behind a running walk; beyond this they are answered
    // at once with what is known. As many answered at their deadline wait
    // for a late answer; beyond that the oldest gets none.
    static constexpr int WaitingBound = 65536;
    // Longest an event waits for its process: a later answer would hold
    // back the event's scan and its line.
    static constexpr int AnswerDeadlineMs = 75;
    // Processes that ran or are new a search over the index reads at most
    // (some 45 ms at 0.17 ms each) before it answers with what it found;
    // the rest is read by the next.
    static constexpr int SearchReadBudget = 256;
    // A file event no process was found holding the file for is looked at
    // once more this long after, for a writer that closed its file and ran
    // it at once (between the two no process holds the file): time for the
    // execution to finish on a loaded machine. Only the newest wait so.
    static constexpr qint64 SecondLookAfterMs = 100;
    static constexpr int SecondLookBound = 1024;

    using Answer = std::function<void(int pid)>;

    // Empty functions mean the monotonic clock, findPidHoldingFile and a
    // search over a ProcessFileIndex.
    explicit FileAttribution(Clock clock = {}, Walk walk = {}, Search search = {});
    ~FileAttribution();

    // pid above 0, or -1 when no process is known. path is the event path as
    // the sensor built it and is the cache key as is. Walks on the caller's
    // thread.
    int attributePid(const QString &path);

    // The pid for path, given to answer on the constructing thread's event
    // loop, always in request order. The search runs on a pool thread, so
    // the caller never waits for /proc; a request is answered by the first
    // search that begins after it (so the writer has opened the file by
    // then), or with -1 once AnswerDeadlineMs have passed. In that case, when
    // that search finds the holder after all, lateAnswer gets its pid
    // (checked live as any answer), outside the request order. A request
    // with a lateAnswer that a search answers with -1 is looked at once more
    // SecondLookAfterMs later, where only a process that runs the file it
    // wrote (see ProcessFileIndex::holders) is given to lateAnswer.
    void attributePid(const QString &path, Answer answer, Answer lateAnswer = {});
    // Searches for nothing on the caller's thread, so that the index is
    // built before the first event needs it.
    void prime();

private:
    // The answer that needs no walk, if there is one; at now.
    std::optional<int> answerWithoutWalk(const QString &path, qint64 now) const;
    void store(const QString &path, int pid, qint64 now);
    void startSearch();
    void searchDone(quint64 generation, const QList<int> &pids);
    void answerExpired();
    void deliver();
    // Sets the timer for the next second look to come due.
    void scheduleSecondLook();
    // Starts the search for the second looks that are due.
    void secondLookDue();

    struct PidCacheEntry
    {
        int pid = -1;
        qint64 atMs = 0;
    };

    QHash<QString, PidCacheEntry> pidCache;
    std::optional<qint64> lastProcScanMs; // unset until the first walk
    Clock clock;
    Walk walk;
    Search search;

    struct Request
    {
        QString path;
        Answer answer;
        Answer lateAnswer; // for a holder found after the deadline
        qint64 deadline = 0; // clock()
        quint64 generation = 0; // of the search that answers it; 0: none yet
        bool late = false; // joined that search while it ran
        // Where that search answers it: requests answered at their deadline
        // leave the queue while it runs, so a position in it would shift.
        qsizetype slot = 0;
        std::optional<int> pid;
        bool overdue = false; // answered -1 at the deadline, its search still to end
        // When a search found no process holding the file: looked at once
        // more then, once it has been answered, for its runner only.
        std::optional<qint64> secondLookAt; // clock()
        bool secondLook = false; // in secondLooks
        quint64 startedBy = 0; // the boot-time clock when it came, in clock ticks
    };
    // Paths of requests that came while a search runs, until it takes them.
    struct LatePaths
    {
        QMutex mutex;
        QStringList paths;
        bool taken = false;
        qsizetype given = 0; // paths the search began with; late answers follow
    };
    std::shared_ptr<LatePaths> latePaths;
    bool isUnasked(const Request &request, qint64 now) const;
    std::deque<Request> waiting;
    // Answered at their deadline, oldest first, until their search ends.
    std::deque<Request> overdue;
    // Answered -1 as no process held the file, until their second look ends.
    std::deque<Request> secondLooks;
    // Keeps request for its second look, within SecondLookBound.
    void addSecondLook(Request &&request);
    bool searching = false;
    quint64 generation = 0;
    // Receives the searches' results on the constructing thread; destroyed
    // with this, which drops a result still on its way.
    std::unique_ptr<QObject> context;
    std::unique_ptr<QTimer> deadlineTimer;
    std::unique_ptr<QTimer> secondLookTimer;
};
