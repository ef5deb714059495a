#include "fileattribution.h"

#include "descriptorlimit.h"
#include "pathcodec.h"
#include "procfs.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QMutexLocker>
#include <QObject>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

qint64 monotonicMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The file one maps line maps, whole: a mapping whose path merely contains
// another file's (/tmp/s in /tmp/svc/region) is not that file, and a deleted
// mapping is not the file now at its old path. Empty for anonymous ones.
QByteArray mappedFileOf(const QByteArray &line)
{
    if (line.endsWith(" (deleted)"))
        return QByteArray();
    return procfs::parseMapsLine(line).path.toByteArray();
}

// A path as the maps file writes it: a newline in a name, which would end
// the line, comes out as "\012".
QByteArray asMapsName(const QByteArray &path)
{
    if (!path.contains('\n'))
        return path;
    QByteArray escaped = path;
    return escaped.replace("\n", "\\012");
}

bool mapsNameFile(const QList<QByteArray> &lines, const QByteArray &wanted)
{
    const QByteArray name = asMapsName(wanted);
    for (const QByteArray &line : lines) {
        if (mappedFileOf(line) == name)
            return true;
    }
    return false;
}

// The kernel writes fd link targets as absolute paths without links or dot
// elements, so a byte comparison with the canonical path suffices; sockets,
// pipes and deleted files never compare equal.
bool processHoldsFile(qint64 pid, const QByteArray &wanted)
{
    return procfs::fdLinkTargets(pid).contains(wanted)
        || mapsNameFile(procfs::mapsLines(pid), wanted);
}

// What a file no process held at an earlier look is matched with instead of
// a holder: see ProcessFileIndex::holders.
struct RunnerTest
{
    FileIdentity file;
    quint64 size = 0;
    quint64 startedBy = 0;
};

// The start time is read last: a pid taken over by another process after an
// earlier read shows a start after the event.
bool runsWhatItWrote(qint64 pid, const RunnerTest &test)
{
    const std::optional<FileIdentity> program = procfs::exeFile(pid);
    if (!program || *program != test.file)
        return false;
    const std::optional<quint64> written = procfs::writtenBytes(pid);
    if (!written || *written < test.size)
        return false;
    const quint64 start = procfs::startTimeTicks(pid);
    return start != 0 && start <= test.startedBy;
}

} // namespace

int findPidHoldingFile(const QString &canonicalPath)
{
    if (canonicalPath.isEmpty())
        return -1;
    const QByteArray wanted = encodePath(canonicalPath);
    for (const qint64 pid : procfs::listPids()) {
        if (pid > INT_MAX)
            continue;
        if (processHoldsFile(pid, wanted))
            return static_cast<int>(pid);
    }
    return -1;
}

QByteArray ProcessFileIndex::activityOf(qint64 pid, int threads, const UniqueFd &schedstat) const
{
    // The main thread's run time in nanoseconds leads "/proc/<pid>/schedstat".
    QByteArray activity;
    if (schedstat) {
        char buffer[128];
        const ssize_t n = ::pread(schedstat.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return QByteArray(); // gone: read afresh, as a new process
        const char *end = static_cast<const char *>(std::memchr(buffer, ' ', size_t(n)));
        activity = QByteArray(buffer, end ? end - buffer : n);
    } else {
        activity = procfs::readSmallPidFile(pid, "schedstat");
        const int end = activity.indexOf(' ');
        if (end > 0)
            activity.truncate(end);
    }
    // The other threads' runs show in the process's read and write counts.
    if (threads != 1 && !activity.isEmpty())
        activity += '/' + procfs::readSmallPidFile(pid, "io");
    return activity;
}

ProcessFiles ProcessFileIndex::readFiles(qint64 pid)
{
    ProcessFiles files;
    files.descriptors = procfs::fdLinkTargets(pid);
    const QList<QByteArray> lines = procfs::mapsLines(pid);
    for (const QByteArray &line : lines) {
        const QByteArray path = mappedFileOf(line);
        if (path.isEmpty() || (!files.mapped.isEmpty() && files.mapped.last() == path))
            continue;
        auto shared = mappedPaths.constFind(path);
        if (shared == mappedPaths.cend())
            shared = mappedPaths.insert(path);
        files.mapped.append(*shared);
    }
    return files;
}

void ProcessFileIndex::readRecord(qint64 pid, Record &record)
{
    // A descriptor held for a process gone since reads nothing, whoever has
    // its pid now.
    if (record.schedstat && activityOf(pid, 1, record.schedstat).isEmpty()) {
        record.schedstat.reset();
        --heldDescriptors;
    }
    if (!record.schedstat && heldDescriptors < descriptorBudget) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%lld/schedstat", static_cast<long long>(pid));
        record.schedstat = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
        heldDescriptors += record.schedstat ? 1 : 0;
    }
    struct stat task = {};
    record.threads
        = procfs::statPidFile(pid, "task", &task) && task.st_nlink > 2 ? int(task.st_nlink - 2) : 0;
    // Taken before the files: a change after it shows at the next look.
    record.activity = activityOf(pid, record.threads, record.schedstat);
    record.files = readFiles(pid);
    record.filesRead = true;
    record.lastReadLook = looks;
    ++lastLookReads;
}

QList<int> ProcessFileIndex::holders(const QStringList &givenPaths,
    const std::function<QStringList()> &latePaths, int readBudget,
    const QList<quint64> &runnersStartedBy)
{
    const QList<qint64> pids = procfs::listPids();
    descriptorBudget = int(std::min<quint64>(descriptorLimit() / 3, INT_MAX));
    const quint64 look = ++looks;
    lastLookReads = 0;
    if (records.empty())
        records.reserve(size_t(pids.size()));
    // Not this process: it holds a descriptor per process here, and the
    // files it opens itself (to scan them) are not its doing.
    const qint64 self = procfs::selfPid();
    // Processes that ran since they were read, and those never read.
    QList<qint64> ranSince;
    QList<qint64> neverRead;
    for (const qint64 pid : pids) {
        if (pid > INT_MAX || pid == self)
            continue;
        auto [it, isNew] = records.try_emplace(pid);
        Record &record = it->second;
        record.look = look;
        if (isNew)
            record.firstLook = look;
        if (!isNew && record.filesRead) {
            const QByteArray activity = activityOf(pid, record.threads, record.schedstat);
            if (!activity.isEmpty() && record.activity == activity)
                continue;
            record.filesRead = false;
        }
        (record.lastReadLook != 0 ? ranSince : neverRead).append(pid);
    }
    // Processes not found in this look are gone.
    for (auto it = records.begin(); it != records.end();) {
        if (it->second.look == look) {
            ++it;
            continue;
        }
        heldDescriptors -= it->second.schedstat ? 1 : 0;
        it = records.erase(it);
    }

    QStringList canonicalPaths = givenPaths;
    if (latePaths)
        canonicalPaths += latePaths();
    const qsizetype count = canonicalPaths.size();
    QList<int> found(count, -1);
    if (count == 0) {
        for (const QList<qint64> *list : { &ranSince, &neverRead }) {
            for (const qint64 pid : *list)
                readRecord(pid, records[pid]);
        }
        return found;
    }

    QList<QByteArray> wanted;
    // The path as the maps file names it, and the same only where some
    // process read before maps it: others are looked for among descriptors.
    QList<QByteArray> mapsName(count);
    QList<QByteArray> mappedAs(count);
    QList<std::optional<RunnerTest>> runnerOnly(count);
    qsizetype unanswered = 0;
    for (qsizetype i = 0; i < count; ++i) {
        wanted.append(encodePath(canonicalPaths.at(i)));
        if (i < runnersStartedBy.size() && runnersStartedBy.at(i) > 0 && !wanted.last().isEmpty()) {
            struct stat file = {};
            if (::stat(wanted.last().constData(), &file) == 0 && S_ISREG(file.st_mode))
                runnerOnly[i] = RunnerTest { FileIdentity::of(file), quint64(file.st_size),
                    runnersStartedBy.at(i) };
            else
                wanted.last().clear(); // gone: no process runs it
        }
        if (wanted.last().isEmpty())
            continue;
        ++unanswered;
        mapsName[i] = asMapsName(wanted.last());
        if (mappedPaths.contains(mapsName.at(i)))
            mappedAs[i] = mapsName.at(i);
    }
    const auto match = [&](qint64 pid, const Record &record, const QList<QByteArray> &names) {
        for (qsizetype i = 0; i < count; ++i) {
            if (found.at(i) != -1 || wanted.at(i).isEmpty())
                continue;
            const bool named = record.files.descriptors.contains(wanted.at(i))
                || (!names.at(i).isEmpty() && record.files.mapped.contains(names.at(i)));
            // Checked afresh: what was read may be out of date when the change
            // went unseen.
            if (named
                && (runnerOnly.at(i) ? runsWhatItWrote(pid, *runnerOnly.at(i))
                                     : processHoldsFile(pid, wanted.at(i)))) {
                found[i] = int(pid);
                --unanswered;
            }
        }
    };
    // What is known costs no read of /proc; the rest is read while needed.
    for (const qint64 pid : pids) {
        if (unanswered == 0)
            break;
        const auto entry = records.find(pid);
        if (entry != records.end() && entry->second.filesRead)
            match(pid, entry->second, mappedAs);
    }
    // The rest in order of need, one of each kind in turn: a writer known
    // already is likelier than one of a storm of new processes, and one that
    // started just after such a storm or just before it likelier than one in
    // its midst. Those that ran go least lately read first and new ones by
    // age, newest and oldest in turn, so that a look cut short by the budget
    // leaves to the next look the ones it did not reach.
    QList<qint64> unread;
    if (unanswered > 0) {
        std::stable_sort(ranSince.begin(), ranSince.end(), [this](qint64 a, qint64 b) {
            return records.at(a).lastReadLook < records.at(b).lastReadLook;
        });
        // First seen in a later look is newer; within one look (where pids
        // seldom wrap) the higher pid.
        std::sort(neverRead.begin(), neverRead.end(), [this](qint64 a, qint64 b) {
            const quint64 lookA = records.at(a).firstLook;
            const quint64 lookB = records.at(b).firstLook;
            return lookA != lookB ? lookA > lookB : a > b;
        });
        unread.reserve(ranSince.size() + neverRead.size());
        qsizetype known = 0;
        qsizetype newer = 0;
        qsizetype older = neverRead.size() - 1;
        while (known < ranSince.size() || newer <= older) {
            if (known < ranSince.size())
                unread.append(ranSince.at(known++));
            if (newer <= older)
                unread.append(neverRead.at(newer++));
            if (newer <= older)
                unread.append(neverRead.at(older--));
        }
    }
    qsizetype next = 0;
    for (; next < unread.size() && unanswered > 0; ++next) {
        if (readBudget >= 0 && next >= qMax(readBudget, 1))
            break;
        const qint64 pid = unread.at(next);
        Record &record = records[pid];
        readRecord(pid, record);
        match(pid, record, mapsName);
    }
    // Processes were left unread: what was not found is not known yet.
    if (next < unread.size()) {
        for (qsizetype i = 0; i < count; ++i) {
            if (found.at(i) == -1 && !wanted.at(i).isEmpty())
                found[i] = 0;
        }
    }

    // Paths no process maps any more are let go now and then.
    if (mappedPaths.size() > 4096 && size_t(mappedPaths.size()) > 4 * records.size()) {
        QSet<QByteArray> kept;
        for (const auto &[pid, record] : records) {
            for (const QByteArray &path : record.files.mapped)
                kept.insert(path);
        }
        mappedPaths = std::move(kept);
    }
    return found;
}

FileAttribution::FileAttribution(Clock clockFn, Walk walkFn, Search searchFn)
    : clock(clockFn ? std::move(clockFn) : Clock(monotonicMs)),
      walk(walkFn ? std::move(walkFn) : Walk(findPidHoldingFile)), search(std::move(searchFn)),
      context(std::make_unique<QObject>()), deadlineTimer(std::make_unique<QTimer>()),
      secondLookTimer(std::make_unique<QTimer>())
{
    if (!search) {
        // Shared with the searches still running when this is destroyed.
        auto index = std::make_shared<ProcessFileIndex>();
        search
            = [index](const QStringList &paths, const QList<quint64> &runners, const Late &late) {
                  return index->holders(paths, late, SearchReadBudget, runners);
              };
    }
    deadlineTimer->setSingleShot(true);
    QObject::connect(
        deadlineTimer.get(), &QTimer::timeout, context.get(), [this] { answerExpired(); });
    secondLookTimer->setSingleShot(true);
    QObject::connect(
        secondLookTimer.get(), &QTimer::timeout, context.get(), [this] { secondLookDue(); });
}

FileAttribution::~FileAttribution() = default;

std::optional<int> FileAttribution::answerWithoutWalk(const QString &path, qint64 now) const
{
    const bool throttled = lastProcScanMs && now - *lastProcScanMs < WalkThrottleMs;

    const auto cached = pidCache.constFind(path);
    if (cached != pidCache.cend()) {
        const qint64 lifetime = cached->pid > 0 ? PositiveLifetimeMs : NegativeLifetimeMs;
        if (now - cached->atMs < lifetime)
            return cached->pid;
    }
    // Between walks nothing is known about this file: the pid another walk
    // found, or an expired entry, would be a guess, and a guess must never
    // be scored or killed.
    if (throttled)
        return -1;
    return std::nullopt;
}

void FileAttribution::store(const QString &path, int pid, qint64 now)
{
    pidCache.insert(path, PidCacheEntry { pid, now });
    if (pidCache.size() > CacheBound)
        pidCache.clear();
}

int FileAttribution::attributePid(const QString &path)
{
    const qint64 now = clock();
    if (const std::optional<int> known = answerWithoutWalk(path, now))
        return *known;

    lastProcScanMs = now;
    const QString canonical = canonicalPath(path);
    const int pid = canonical.isEmpty() ? -1 : walk(canonical);
    store(path, pid, now);
    return pid;
}

void FileAttribution::attributePid(const QString &path, Answer answer, Answer lateAnswer)
{
    const qint64 now = clock();
    if (int(waiting.size()) >= WaitingBound) {
        // Memory stays bounded whatever the file churn; the oldest request
        // is answered as if its time were up.
        waiting.front().pid = waiting.front().pid.value_or(-1);
        deliver();
        if (int(waiting.size()) >= WaitingBound) {
            answer(-1);
            return;
        }
    }
    Request request { path, std::move(answer), std::move(lateAnswer), now + AnswerDeadlineMs, 0,
        false, 0, {}, false, {}, false, procfs::ticksSinceBoot() };
    if (searching && latePaths) {
        const QMutexLocker lock(&latePaths->mutex);
        if (!latePaths->taken) {
            request.slot = latePaths->given + latePaths->paths.size();
            latePaths->paths.append(path);
            request.generation = generation;
            request.late = true;
        }
    }
    waiting.push_back(std::move(request));
    if (!searching)
        startSearch();
    if (!deadlineTimer->isActive())
        deadlineTimer->start(AnswerDeadlineMs);
}

void FileAttribution::prime()
{
    // The first look reads every process (about 0.7 s at 5,000): done on
    // the caller's thread while it starts, so no event ever waits on it.
    if (!searching && waiting.empty())
        (void)search({}, {}, {});
}

bool FileAttribution::isUnasked(const Request &request, qint64 now) const
{
    // Not answered yet, answered at its deadline and still to be searched,
    // or due for its second look.
    if (request.generation != 0)
        return false;
    if (request.secondLookAt)
        return request.secondLook && *request.secondLookAt <= now;
    return !request.pid || request.overdue;
}

void FileAttribution::startSearch()
{
    // Every request not answered yet joins: it came before this search
    // began, so its writer has opened the file by the time the search looks.
    // So do the second looks that are due, all in this one look.
    const quint64 current = ++generation;
    const qint64 now = clock();
    QStringList paths;
    QList<quint64> runners;
    for (std::deque<Request> *queue : { &secondLooks, &overdue, &waiting }) {
        for (Request &request : *queue) {
            if (!isUnasked(request, now))
                continue;
            request.generation = current;
            request.slot = paths.size();
            paths.append(request.path);
            runners.append(request.secondLook ? request.startedBy : 0);
        }
    }
    secondLookTimer->stop();
    searching = true;
    latePaths = std::make_shared<LatePaths>();
    latePaths->given = paths.size();
    QtConcurrent::run([paths, runners, searchFn = search, inbox = latePaths] {
        const auto canonical = [](const QStringList &raw) {
            QStringList out;
            out.reserve(raw.size());
            for (const QString &path : raw)
                out.append(QFileInfo(path).canonicalFilePath());
            return out;
        };
        const Late late = [inbox, canonical] {
            const QMutexLocker lock(&inbox->mutex);
            inbox->taken = true;
            return canonical(inbox->paths);
        };
        return searchFn(canonical(paths), runners, late);
    }).then(context.get(), [this, current](const QList<int> &pids) { searchDone(current, pids); });
}

void FileAttribution::searchDone(quint64 done, const QList<int> &pids)
{
    searching = false;
    latePaths.reset();
    const qint64 now = clock();
    QList<std::pair<Answer, int>> credits;
    // What the search did for a request. A holder found settles it; so does
    // -1 from a search that began after it came, but a request with a late
    // answer then gets one more look, since its writer may have closed the
    // file and be about to run it. 0 (not known yet), and -1 for a request
    // that joined while the search ran, leave it to the next.
    enum class Outcome { Again, Settled, LookAgain };
    const auto settle = [&](Request &request) {
        const int pid = request.slot < pids.size() ? pids.at(request.slot) : -1;
        if (pid == 0 || (pid < 0 && request.late)) {
            request.generation = 0;
            request.late = false;
            return Outcome::Again;
        }
        if (pid < 0 && request.lateAnswer && !request.secondLookAt) {
            request.pid = -1;
            request.overdue = false;
            request.secondLookAt = now + SecondLookAfterMs;
            request.generation = 0;
            return Outcome::LookAgain;
        }
        if (!request.pid) {
            request.pid = pid;
        } else if (request.overdue || request.secondLook) {
            // Shown without a pid: a holder found now is credited late.
            if (pid > 0)
                credits.append({ std::move(request.lateAnswer), pid });
            request.overdue = false;
        }
        return Outcome::Settled;
    };
    // Requests still waiting leave for their second look once answered, so
    // that a late answer never comes before the first.
    for (Request &request : waiting) {
        if (request.generation == done)
            (void)settle(request);
    }
    for (auto it = secondLooks.begin(); it != secondLooks.end();) {
        if (it->generation == done && settle(*it) == Outcome::Settled)
            it = secondLooks.erase(it);
        else
            ++it;
    }
    for (auto it = overdue.begin(); it != overdue.end();) {
        const Outcome outcome = it->generation == done ? settle(*it) : Outcome::Again;
        if (outcome == Outcome::LookAgain)
            addSecondLook(std::move(*it));
        if (outcome == Outcome::Again)
            ++it;
        else
            it = overdue.erase(it);
    }
    deliver();
    for (const auto &[lateAnswer, pid] : std::as_const(credits))
        lateAnswer(pid);
    const auto unasked = [this, now](const Request &request) { return isUnasked(request, now); };
    if (std::any_of(overdue.cbegin(), overdue.cend(), unasked)
        || std::any_of(waiting.cbegin(), waiting.cend(), unasked)
        || std::any_of(secondLooks.cbegin(), secondLooks.cend(), unasked))
        startSearch();
    else
        scheduleSecondLook();
}

void FileAttribution::addSecondLook(Request &&request)
{
    request.secondLook = true;
    secondLooks.push_back(std::move(request));
    // The oldest gives way: it stays shown without a pid.
    if (int(secondLooks.size()) > SecondLookBound)
        secondLooks.pop_front();
}

void FileAttribution::scheduleSecondLook()
{
    // A running search takes the due ones when it ends.
    if (searching)
        return;
    std::optional<qint64> next;
    for (const Request &request : secondLooks) {
        if (request.generation == 0)
            next = std::min(next.value_or(*request.secondLookAt), *request.secondLookAt);
    }
    if (!next) {
        secondLookTimer->stop();
        return;
    }
    secondLookTimer->start(int(std::clamp<qint64>(*next - clock(), 0, SecondLookAfterMs)));
}

void FileAttribution::secondLookDue()
{
    if (searching)
        return;
    const qint64 now = clock();
    if (std::any_of(secondLooks.cbegin(), secondLooks.cend(),
            [this, now](const Request &request) { return isUnasked(request, now); }))
        startSearch();
    else
        scheduleSecondLook();
}

void FileAttribution::answerExpired()
{
    // -1 is sound: no process is named that was not found holding the file.
    const qint64 now = clock();
    for (Request &request : waiting) {
        if (request.deadline > now)
            break;
        if (!request.pid) {
            request.pid = -1;
            request.overdue = bool(request.lateAnswer);
        }
    }
    deliver();
}

void FileAttribution::deliver()
{
    bool addedSecondLook = false;
    while (!waiting.empty() && waiting.front().pid) {
        Request request = std::move(waiting.front());
        waiting.pop_front();
        request.answer(*request.pid);
        if (request.secondLookAt) {
            addSecondLook(std::move(request));
            addedSecondLook = true;
            continue;
        }
        if (!request.overdue)
            continue;
        overdue.push_back(std::move(request));
        // Bounded like the queue: the oldest goes without its late answer.
        if (int(overdue.size()) > WaitingBound)
            overdue.pop_front();
    }
    if (addedSecondLook)
        scheduleSecondLook();
    if (waiting.empty()) {
        deadlineTimer->stop();
        return;
    }
    const qint64 wait = waiting.front().deadline - clock();
    deadlineTimer->start(int(std::clamp<qint64>(wait, 0, AnswerDeadlineMs)));
}
