#include "folderscan.h"

#include "filehash.h"
#include "verdict.h"
#include "yararuleset.h"

#include <QHash>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

namespace {

// What the first name of a file listed under several names found, for the
// others to take instead of reading the file again.
struct SharedResult
{
    bool done = false;
    std::optional<FileStamp> stamp; // empty when the file could not be read
    QList<YaraMatch> matches;
};

// A file the rules could not read is never reported clean; a verdict the
// path alone earned stays, and the reason is kept either way. reason: empty
// when the file was read.
FileJudgement withUnreadable(FileJudgement judgement, const QString &reason)
{
    if (reason.isEmpty() || !judgement.matches.isEmpty())
        return judgement;
    judgement.reason = reason;
    if (judgement.status == VerdictClean)
        judgement.status = StatusUnreadable;
    return judgement;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

struct FolderScan::Run
{
    const FileSelector::Listing &listing;
    int count = 0;
    // Read-only once the threads run: index of a later name -> index of the
    // first name, and index of a first name that has later ones -> its result.
    QHash<int, int> firstNameOf;
    QHash<int, int> sharedSlot;
    std::vector<SharedResult> shared; // written under the mutex

    std::mutex mutex;
    std::condition_variable filled; // a slot became ready (the delivering thread waits)
    std::condition_variable freed; // the window moved on (claiming threads wait)
    std::condition_variable sharedDone; // a first name's result was published
    int next = 0; // next index to claim
    int delivered = 0; // indices below were handed over
    // Who sleeps, so that a thread is woken only when its wait is over: a
    // wake-up per file costs two context switches.
    int awaited = -1; // the index the delivering thread waits for
    int claimersWaiting = 0; // threads waiting for the window to move on
    std::vector<std::optional<FileJudgement>> ready; // judged, not yet delivered; index % Window

    explicit Run(const FileSelector::Listing &files)
        : listing(files), count(int(files.paths.size()))
    {
    }
};

FolderScan::FolderScan(std::shared_ptr<const YaraRuleSet> rules, int threads)
    : m_rules(std::move(rules)), m_threads(std::max(1, threads))
{
}

void FolderScan::run(const FileSelector::Listing &listing,
    const std::function<void(int, const FileJudgement &)> &deliver)
{
    Run run(listing);
    if (run.count == 0)
        return;
    run.ready.resize(size_t(std::min(run.count, Window)));

    // Names of one file found by sorting on identity; only files with
    // several names are remembered.
    if (m_rules && listing.identities.size() == size_t(run.count)) {
        std::vector<int> order(size_t(run.count));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&listing](int a, int b) {
            return listing.identities[size_t(a)] < listing.identities[size_t(b)];
        });
        for (size_t i = 1; i < order.size(); ++i) {
            const int first = run.firstNameOf.value(order[i - 1], order[i - 1]);
            if (listing.identities[size_t(order[i])] != listing.identities[size_t(first)])
                continue;
            run.firstNameOf.insert(order[i], first);
            if (!run.sharedSlot.contains(first))
                run.sharedSlot.insert(first, int(run.sharedSlot.size()));
        }
        run.shared.resize(size_t(run.sharedSlot.size()));
    }

    QThreadPool pool;
    const int threads = std::min(m_threads, run.count);
    pool.setMaxThreadCount(threads);
    for (int i = 0; i < threads; ++i)
        pool.start([this, &run] { work(run); });

    const size_t window = run.ready.size();
    for (int index = 0; index < run.count; ++index) {
        std::optional<FileJudgement> judgement;
        bool wakeClaimers = false;
        {
            std::unique_lock<std::mutex> lock(run.mutex);
            std::optional<FileJudgement> &slot = run.ready[size_t(index) % window];
            if (!slot) {
                run.awaited = index;
                run.filled.wait(lock, [&slot] { return slot.has_value(); });
                run.awaited = -1;
            }
            judgement.swap(slot);
            run.delivered = index + 1;
            wakeClaimers = run.claimersWaiting > 0;
        }
        if (wakeClaimers)
            run.freed.notify_all();
        deliver(index, *judgement);
    }
    pool.waitForDone();
}

void FolderScan::work(Run &run)
{
    std::unique_ptr<YaraEngine> engine;
    if (m_rules) {
        engine = std::make_unique<YaraEngine>(m_rules);
        if (!engine->isValid())
            engine.reset();
    }
    const int window = int(run.ready.size());
    for (;;) {
        int index = 0;
        {
            std::unique_lock<std::mutex> lock(run.mutex);
            while (run.next < run.count && run.next >= run.delivered + window) {
                ++run.claimersWaiting;
                run.freed.wait(lock);
                --run.claimersWaiting;
            }
            if (run.next >= run.count)
                return;
            index = run.next++;
        }
        FileJudgement judgement = judge(run, index, engine.get());
        bool wakeDeliverer = false;
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.ready[size_t(index % window)] = std::move(judgement);
            wakeDeliverer = run.awaited == index;
        }
        if (wakeDeliverer)
            run.filled.notify_one();
    }
}

FileJudgement FolderScan::judge(Run &run, int index, YaraEngine *engine)
{
    const QString &path = run.listing.paths.at(index);
    FileJudgement judgement;
    judgement.status = classifyVerdict(path, QString());

    // A thread without an engine still publishes for a shared file's later
    // names (with no stamp, so they read it themselves): they wait for it.
    YaraEngine::Target target;
    const YaraEngine::Probe probe
        = engine ? YaraEngine::probe(path, &target) : YaraEngine::Probe::NotScanned;
    const bool probed = probe == YaraEngine::Probe::Ready;
    // The listing found a regular file within its size limit: one that is
    // no longer either was not read, whatever took its place.
    QString unreadable;
    if (probe == YaraEngine::Probe::Unreadable)
        unreadable = systemError(errno);
    else if (probe == YaraEngine::Probe::NotScanned && engine && !S_ISREG(target.st.st_mode))
        unreadable
            = QStringLiteral("no longer a regular file (%1)").arg(fileKindName(target.st.st_mode));
    else if (probe == YaraEngine::Probe::NotScanned && engine
        && target.st.st_size > FileSelector::MaxCandidateFileSize)
        unreadable = QStringLiteral("grew beyond %1 MiB since it was listed")
                         .arg(FileSelector::MaxCandidateFileSize >> 20);
    const auto firstName = run.firstNameOf.constFind(index);
    if (firstName != run.firstNameOf.constEnd()) {
        // The first name was claimed before this one, so its result comes.
        std::unique_lock<std::mutex> lock(run.mutex);
        const SharedResult &first = run.shared[size_t(run.sharedSlot.value(*firstName))];
        run.sharedDone.wait(lock, [&first] { return first.done; });
        if (!probed)
            return withUnreadable(std::move(judgement), unreadable);
        // Still the file the first name read, unchanged: judged already.
        if (first.stamp && *first.stamp == target.stamp) {
            judgement.matches = first.matches;
            if (!judgement.matches.isEmpty())
                judgement.status = VerdictMalicious;
            return judgement;
        }
    }

    std::optional<FileStamp> readStamp;
    if (probed) {
        switch (engine->scan(target, &judgement.matches)) {
        case YaraEngine::Outcome::Failed:
            ++m_engineScans;
            unreadable = QStringLiteral("the rule engine failed on it");
            break;
        case YaraEngine::Outcome::Unopened:
            unreadable = systemError(errno);
            break;
        case YaraEngine::Outcome::Scanned:
            ++m_engineScans;
            readStamp = target.stamp;
            break;
        case YaraEngine::Outcome::Skipped:
            readStamp = target.stamp;
            break;
        }
    }
    const auto slot = run.sharedSlot.constFind(index);
    if (slot != run.sharedSlot.constEnd()) {
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            SharedResult &result = run.shared[size_t(*slot)];
            result.stamp = readStamp;
            result.matches = judgement.matches;
            result.done = true;
        }
        run.sharedDone.notify_all();
    }
    if (!judgement.matches.isEmpty())
        judgement.status = VerdictMalicious;
    return withUnreadable(std::move(judgement), unreadable);
}
