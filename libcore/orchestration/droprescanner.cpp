#include "droprescanner.h"

#include "ownfilefilter.h"
#include "pathcodec.h"
#include "uniquefd.h"
#include "yaraengine.h"
#include "yararuleset.h"

#include <QHash>
#include <QMetaObject>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

qint64 monotonicMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The clock the kernel stamps change times with: a change that happens
// after this reading gets a change time not below it.
qint64 coarseRealtimeNs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

struct DropRescanner::Inbox::State
{
    struct Mark
    {
        EventCategory category = EventCategory::FileDrop;
        bool tree = false;
        bool full = false; // every file, whatever its change time
        bool counted = true; // a look for lost events, in the counts
    };
    struct Recent
    {
        EventCategory category = EventCategory::FileDrop;
        FileStamp seen;
        FileStamp scanned;
        qint64 changedAtMs = 0;
        qint64 firstSeenMs = 0;
        quint64 order = 0; // position in recentOrder
        bool closePending = false;
    };

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    QList<WatchSpec> roots;
    QHash<QString, Mark> marks; // one look each
    qint64 firstMarkMs = 0;
    QHash<QString, EventCategory> unwatched; // looked at every period, with subfolders
    QHash<QString, Recent> recent;
    // Recent files oldest first, with their order numbers; entries already
    // gone from recent are skipped and dropped on the way.
    std::deque<std::pair<QString, quint64>> recentOrder;
    quint64 nextOrder = 0;
    DropRescanner::Counts counts;

    // The root holding folder; empty when none does.
    const WatchSpec *rootOf(const QString &folder) const
    {
        const WatchSpec *best = nullptr;
        for (const WatchSpec &root : roots) {
            if (isUnder(folder, root.path) && (!best || root.path.size() > best->path.size()))
                best = &root;
        }
        return best;
    }

    // Under the lock.
    void mark(const QString &folder, const Mark &wanted)
    {
        if (folder.isEmpty())
            return;
        if (marks.isEmpty())
            firstMarkMs = monotonicMs();
        QString key = folder;
        Mark added = wanted;
        if (!marks.contains(folder) && marks.size() >= MaxMarkedFolders) {
            // At worst the whole root is looked at: more work, nothing lost.
            if (const WatchSpec *root = rootOf(folder)) {
                key = root->path;
                added.category = root->category;
                added.tree = true;
            }
        }
        const auto known = marks.find(key);
        if (known == marks.end()) {
            marks.insert(key, added);
            return;
        }
        known->tree = known->tree || added.tree;
        known->full = known->full || added.full;
        known->counted = known->counted || added.counted;
    }
};

DropRescanner::Inbox::Inbox(const QList<WatchSpec> &roots) : d(std::make_unique<State>())
{
    d->roots = roots;
}

void DropRescanner::Inbox::markFolder(const QString &folder, EventCategory category, bool tree)
{
    bool first = false;
    {
        const std::lock_guard lock(d->mutex);
        first = d->marks.isEmpty();
        d->mark(folder, State::Mark { category, tree, false, true });
    }
    // Later marks of a burst are gathered by the wait the first one started.
    if (first)
        d->wake.notify_one();
}

void DropRescanner::Inbox::markUnwatched(const QString &folder, EventCategory category, bool full)
{
    if (folder.isEmpty())
        return;
    {
        const std::lock_guard lock(d->mutex);
        if (!d->unwatched.contains(folder) && d->unwatched.size() >= MaxMarkedFolders) {
            const WatchSpec *root = d->rootOf(folder);
            if (!root)
                return;
            d->unwatched.insert(root->path, root->category);
        } else {
            d->unwatched.insert(folder, category);
        }
        // The first look right away: a drop may already be inside. A full
        // one belongs to an arrival and is no loss of events.
        d->mark(folder, State::Mark { category, true, full, !full });
    }
    d->wake.notify_one();
}

void DropRescanner::Inbox::markArrived(const QString &folder, EventCategory category)
{
    bool first = false;
    {
        const std::lock_guard lock(d->mutex);
        first = d->marks.isEmpty();
        d->mark(folder, State::Mark { category, true, true, false });
    }
    if (first)
        d->wake.notify_one();
}

void DropRescanner::Inbox::noteFile(const QString &path, EventCategory category, bool closed)
{
    if (path.isEmpty())
        return;
    // A close makes the file due at the next tick, not a tick of its own: a
    // writer closing over and over must not keep this thread from its looks.
    bool wake = false;
    {
        const std::lock_guard lock(d->mutex);
        auto known = d->recent.find(path);
        if (known == d->recent.end()) {
            // The oldest gives way: the newest files are the likeliest drops.
            // The folder of the one let go is looked at, which judges it as
            // it is then.
            while (d->recent.size() >= MaxRecentFiles && !d->recentOrder.empty()) {
                const auto [oldest, order] = std::move(d->recentOrder.front());
                d->recentOrder.pop_front();
                const auto it = d->recent.find(oldest);
                if (it == d->recent.end() || it->order != order)
                    continue;
                wake = wake || d->marks.isEmpty();
                d->mark(folderOf(oldest), State::Mark { it->category, false, false, true });
                d->recent.erase(it);
            }
            wake = wake || d->recent.isEmpty();
            const qint64 now = monotonicMs();
            State::Recent entry;
            entry.category = category;
            entry.changedAtMs = now;
            entry.firstSeenMs = now;
            entry.order = d->nextOrder++;
            d->recentOrder.emplace_back(path, entry.order);
            known = d->recent.insert(path, entry);
        }
        known->closePending = known->closePending || closed;
    }
    // Otherwise the worker's next tick takes it.
    if (wake)
        d->wake.notify_one();
}

DropRescanner::DropRescanner(std::shared_ptr<const YaraRuleSet> rules,
    const QList<WatchSpec> &roots, const QString &store, QObject *parent)
    : QObject(parent), m_inbox(std::make_shared<Inbox>(roots)), m_rules(std::move(rules)),
      m_store(store), m_startedNs(coarseRealtimeNs()), m_worker([this] { run(); })
{
}

DropRescanner::~DropRescanner()
{
    {
        const std::lock_guard lock(m_inbox->d->mutex);
        m_inbox->d->stopping = true;
    }
    m_inbox->d->wake.notify_all();
    m_worker.join();
}

void DropRescanner::markFolder(const QString &folder, EventCategory category)
{
    m_inbox->markFolder(folder, category, false);
}

void DropRescanner::markTree(const QString &folder, EventCategory category)
{
    m_inbox->markFolder(folder, category, true);
}

void DropRescanner::markUnwatched(const QString &folder, EventCategory category)
{
    m_inbox->markUnwatched(folder, category);
}

void DropRescanner::markArrived(const QString &folder, EventCategory category)
{
    m_inbox->markArrived(folder, category);
}

void DropRescanner::noteFile(const QString &path, EventCategory category, bool closed)
{
    m_inbox->noteFile(path, category, closed);
}

DropRescanner::Counts DropRescanner::takeCounts()
{
    const std::lock_guard lock(m_inbox->d->mutex);
    return std::exchange(m_inbox->d->counts, {});
}

namespace {

// The worker's side: one engine, the last-look stamps, and the walks.
class Looker
{
public:
    using MarkDeep = std::function<void(const QString &folder, EventCategory category, bool full)>;

    Looker(DropRescanner *owner, std::shared_ptr<const YaraRuleSet> rules,
        const std::function<bool()> &stopping, MarkDeep markDeep, qint64 startedNs,
        const QString &storeFolder)
        : owner(owner), stopping(stopping), markDeep(std::move(markDeep)), started(startedNs),
          storeFolder(storeFolder)
    {
        if (rules)
            engine = std::make_unique<YaraEngine>(std::move(rules));
    }

    // The store may be made, or made private, at any time: looked up once
    // per pass.
    void findStore() { store = privateFolder(storeFolder); }

    // Scans the regular file name in dir (never through a link); true when it matched.
    bool judge(int dir, const QByteArray &name, const QString &path, EventCategory category)
    {
        if (!engine || !engine->isValid())
            return false;
        const UniqueFd file(::openat(dir, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st = {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        // Through the descriptor: the name may have been swapped for a link.
        YaraEngine::Target target;
        if (YaraEngine::probe(QStringLiteral("/proc/self/fd/%1").arg(file.get()), &target)
            != YaraEngine::Probe::Ready)
            return false;
        QList<YaraMatch> matches;
        const YaraEngine::Outcome outcome = engine->scan(target, &matches);
        // This thread lives as long as the monitor: keep no large file's pages.
        if (target.st.st_size > YaraEngine::SniffThreshold)
            engine->releaseReadPages();
        if (outcome != YaraEngine::Outcome::Scanned || matches.isEmpty())
            return false;
        QMetaObject::invokeMethod(
            owner, [o = owner, path, category] { emit o->matched(path, category); },
            Qt::QueuedConnection);
        return true;
    }

    bool judgePath(const QString &path, EventCategory category)
    {
        const UniqueFd dir = openFolderNoFollow(folderOf(path));
        if (!dir || isStore(dir.get()))
            return false;
        return judge(dir.get(), encodePath(fileNameOf(path)), path, category);
    }

    struct Walk
    {
        EventCategory category;
        qint64 since; // files changed before are passed over
        bool full;
    };

    // One look at folder; the number of changed files it scanned (with full,
    // of all its files).
    qint64 look(const QString &folder, EventCategory category, bool tree, bool full)
    {
        const QString key = (tree ? QLatin1Char('T') : QLatin1Char('F')) + folder;
        const qint64 since
            = full ? std::numeric_limits<qint64>::min() : lastLook.value(key, started);
        const qint64 passStart = coarseRealtimeNs();
        UniqueFd dir = openFolderNoFollow(folder);
        if (!dir)
            return -1;
        const Walk pass { category, since, full };
        const qint64 found = walk(std::move(dir), folder, pass, tree ? MaxDepth : -1);
        if (lastLook.size() >= DropRescanner::MaxLookedFolders && !lastLook.contains(key))
            lastLook.clear(); // looks again at more files, never at fewer
        lastLook.insert(key, passStart);
        return found;
    }

private:
    static constexpr int MaxDepth = DropRescanner::MaxDepth;

    struct DirCloser
    {
        void operator()(DIR *dir) const { ::closedir(dir); }
    };

    bool isStore(int dirFd) const
    {
        struct stat st = {};
        return store && ::fstat(dirFd, &st) == 0 && FileIdentity::of(st) == *store;
    }

    // depthLeft: levels of subfolders still walked; below 0 none.
    qint64 walk(UniqueFd fd, const QString &folder, const Walk &pass, int depthLeft)
    {
        if (isStore(fd.get()))
            return 0;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
        if (!dir)
            return 0;
        (void)fd.release(); // the stream owns it now
        const int dirFd = ::dirfd(dir.get());
        qint64 found = 0;
        // Streamed: a folder of any size costs one entry at a time.
        while (const dirent *entry = ::readdir(dir.get())) {
            if (stopping())
                break;
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            struct stat st = {};
            if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (depthLeft < 0)
                    continue;
                const QString childPath = joinPath(folder, decodePath(name));
                if (depthLeft == 0) {
                    // Past the depth a walk reaches: the folder gets looks of
                    // its own, which reach as deep again.
                    markDeep(childPath, pass.category, pass.full);
                    continue;
                }
                UniqueFd child(::openat(
                    dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child)
                    found += walk(std::move(child), childPath, pass, depthLeft - 1);
                continue;
            }
            if (!S_ISREG(st.st_mode) || FileStamp::of(st).ctimeNs < pass.since)
                continue;
            ++found;
            (void)judge(dirFd, name, joinPath(folder, decodePath(name)), pass.category);
        }
        return found;
    }

    DropRescanner *owner;
    std::function<bool()> stopping;
    MarkDeep markDeep;
    qint64 started;
    QString storeFolder;
    std::optional<FileIdentity> store;
    std::unique_ptr<YaraEngine> engine;
    QHash<QString, qint64> lastLook; // per folder (and whether with subfolders)
};

} // namespace

void DropRescanner::run()
{
    Inbox::State &s = *m_inbox->d;
    const auto stopping = [&s] {
        const std::lock_guard lock(s.mutex);
        return s.stopping;
    };
    // Marked as a folder inotify left unwatched, under the same bound; one
    // looked at every period already is not marked again by each look, unless
    // it came with an arrival, whose files need a full look.
    const auto markDeep
        = [&s, inbox = m_inbox](const QString &folder, EventCategory category, bool full) {
              if (!full) {
                  const std::lock_guard lock(s.mutex);
                  if (s.unwatched.contains(folder))
                      return;
              }
              inbox->markUnwatched(folder, category, full);
          };
    Looker looker(this, m_rules, stopping, markDeep, m_startedNs, m_store);
    qint64 nextPeriodMs = monotonicMs() + PeriodMs;
    qint64 nextTickMs = 0;

    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        const qint64 now = monotonicMs();
        qint64 waitMs = nextPeriodMs - now;
        if (!s.marks.isEmpty())
            waitMs = qMin(waitMs, s.firstMarkMs + MarkDelayMs - now);
        if (!s.recent.isEmpty())
            waitMs = qMin(waitMs, nextTickMs - now);
        if (waitMs > 0) {
            s.wake.wait_for(lock, std::chrono::milliseconds(waitMs));
            continue;
        }
        nextTickMs = now + TickMs;

        // Recent files: a stamp seen twice TickMs apart is no proof of a
        // settled file, one unchanged for SettleMs is. The stats run without
        // the lock, which the sensor's thread takes for every file it notes.
        struct Seen
        {
            QString path;
            bool closed = false;
            bool exists = false;
            FileStamp stamp;
        };
        std::vector<Seen> seen;
        seen.reserve(size_t(s.recent.size()));
        for (auto it = s.recent.cbegin(); it != s.recent.cend(); ++it)
            seen.push_back(Seen { it.key(), it->closePending, false, FileStamp() });
        lock.unlock();
        for (Seen &file : seen) {
            struct stat st = {};
            file.exists = lstatPath(file.path, &st) && S_ISREG(st.st_mode);
            file.stamp = FileStamp::of(st);
        }
        lock.lock();
        QList<std::pair<QString, EventCategory>> toJudge;
        for (const Seen &file : seen) {
            const auto it = s.recent.find(file.path);
            if (it == s.recent.end())
                continue;
            if (!file.exists) {
                s.recent.erase(it);
                continue;
            }
            if (!(file.stamp == it->seen)) {
                it->seen = file.stamp;
                it->changedAtMs = now;
            }
            const bool due = file.closed || now - it->changedAtMs >= SettleMs;
            if (due && !(file.stamp == it->scanned)) {
                it->scanned = file.stamp;
                toJudge.append({ file.path, it->category });
            }
            if (file.closed)
                it->closePending = false; // a close noted since waits for the next round
            if (now - it->firstSeenMs >= RecentLifetimeMs && file.stamp == it->scanned)
                s.recent.erase(it);
        }
        if (s.recentOrder.size() > size_t(2 * MaxRecentFiles)) {
            std::deque<std::pair<QString, quint64>> kept;
            for (auto &entry : s.recentOrder) {
                const auto it = s.recent.constFind(entry.first);
                if (it != s.recent.cend() && it->order == entry.second)
                    kept.push_back(std::move(entry));
            }
            s.recentOrder.swap(kept);
        }

        QHash<QString, Inbox::State::Mark> marks;
        if (!s.marks.isEmpty() && now - s.firstMarkMs >= MarkDelayMs)
            marks = std::exchange(s.marks, {});
        QHash<QString, EventCategory> periodic;
        if (now >= nextPeriodMs) {
            periodic = s.unwatched;
            nextPeriodMs = now + PeriodMs;
        }

        lock.unlock();
        if (!toJudge.isEmpty() || !marks.isEmpty() || !periodic.isEmpty())
            looker.findStore();
        for (const auto &[path, category] : std::as_const(toJudge))
            (void)looker.judgePath(path, category);
        Counts counts;
        for (auto it = marks.cbegin(); it != marks.cend() && !stopping(); ++it) {
            const qint64 found = looker.look(it.key(), it->category, it->tree, it->full);
            if (found >= 0 && it->counted) { // gone folders are not counted
                ++counts.folders;
                counts.files += found;
            }
        }
        QStringList gone;
        for (auto it = periodic.cbegin(); it != periodic.cend() && !stopping(); ++it) {
            if (marks.contains(it.key()))
                continue;
            const qint64 found = looker.look(it.key(), it.value(), true, false);
            if (found < 0) {
                gone << it.key();
            } else if (found > 0) {
                ++counts.folders;
                counts.files += found;
            }
        }
        lock.lock();
        for (const QString &folder : std::as_const(gone))
            s.unwatched.remove(folder);
        if (counts.folders > 0) {
            s.counts.folders += counts.folders;
            s.counts.files += counts.files;
            QMetaObject::invokeMethod(
                this, [this] { emit looked(); }, Qt::QueuedConnection);
        }
    }
}
