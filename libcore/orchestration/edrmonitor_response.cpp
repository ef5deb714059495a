// EdrMonitor's response side: event ingestion, the YARA check of dropped
// files, quarantine and the mitigation policy.
#include "edrmonitor.h"

#include "behavioralscoringengine.h"
#include "pathcodec.h"
#include "pinnedprocess.h"
#include "procfs.h"
#include "protectedprocess.h"
#include "quarantinemanager.h"
#include "scoringengine.h"
#include "systempath.h"
#include "textescape.h"
#include "yarascanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <vector>

namespace {

// Start times have clock-tick resolution (rounded down) and event time
// stamps come from other clocks; allow for both.
constexpr qint64 StartTimeSlackMs = 50;

QByteArray printable(const QString &text)
{
    return escapeControlChars(text).toLocal8Bit();
}

bool isScannedCategory(EventCategory category)
{
    return category == EventCategory::FileDrop || category == EventCategory::FileModify
        || category == EventCategory::PersistenceInstall;
}

// Marks which process is being scored, so a decision taken inside the engines
// is carried out against that process only.
class ScoringScope
{
public:
    ScoringScope(qint32 &pid, quint64 &start, qint32 eventPid, quint64 eventStart)
        : m_pid(pid), m_start(start)
    {
        m_pid = eventPid;
        m_start = eventStart;
    }
    ~ScoringScope()
    {
        m_pid = -1;
        m_start = 0;
    }
    ScoringScope(const ScoringScope &) = delete;
    ScoringScope &operator=(const ScoringScope &) = delete;

private:
    qint32 &m_pid;
    quint64 &m_start;
};

// A memfd's name is free text chosen by its creator, never a path: resolved,
// it could name the monitor's own executable (relative names against the
// working directory) and have the event dropped as an own artifact.
bool pathIsMemfdName(const BehaviorEvent &event)
{
    if (event.path.startsWith(QLatin1String("memfd:"))
        || event.path.startsWith(QLatin1String("/memfd:")))
        return true;
    return event.category == EventCategory::ScriptPayload
        && event.detail.startsWith(QLatin1String("memfd_create "));
}

} // namespace

void EdrMonitor::rememberRuleFiles()
{
    for (const QString &path : yara->ruleFilePaths()) {
        const QString canonical = canonicalPath(path);
        if (!canonical.isEmpty())
            ruleFiles.insert(canonical);
    }
}

bool EdrMonitor::isOwnArtifact(const QString &canonicalPath) const
{
    if (canonicalPath.isEmpty())
        return false;
    if (!ownExecutable) {
        const QString self = QCoreApplication::applicationFilePath();
        ownExecutable = self.isEmpty() ? QString() : ::canonicalPath(self);
    }
    if (!ownExecutable->isEmpty() && *ownExecutable == canonicalPath)
        return true;
    if (ruleFiles.contains(canonicalPath))
        return true;
    // The output streams are compared by identity: a stat and two fstat calls
    // cost far less than resolving both links on every event.
    struct stat file = {};
    if (!statPath(canonicalPath, &file))
        return false;
    for (int n = 1; n <= 2; ++n) {
        // A pipe or socket is not a file and never matches.
        struct stat stream = {};
        if (::fstat(n, &stream) == 0 && S_ISREG(stream.st_mode) && stream.st_dev == file.st_dev
            && stream.st_ino == file.st_ino)
            return true;
    }
    return false;
}

void EdrMonitor::ingestEvent(const BehaviorEvent &event)
{
    guardAnswers.beginRound();
    handleEvent(event);
}

void EdrMonitor::handleEvent(const BehaviorEvent &event)
{
    const QString canonical = event.path.isEmpty() || pathIsMemfdName(event)
        ? QString()
        : canonicalPath(event.path);
    if (isOwnArtifact(canonical))
        return;
    if (!canonical.isEmpty() && excludedPaths.contains(canonical))
        return;
    if (scanDroppedFile(event))
        return;
    if (event.pid > 0) {
        const ProtectedProcessCache::Answer guard = guardAnswers.judge(event.pid, event.image);
        if (!guard.isProtected)
            score(event, true, guard.startTimeTicks);
    }
    emit eventIngested(event);
}

quint64 EdrMonitor::processStartOfEvent(const BehaviorEvent &event, quint64 start)
{
    // A process that started after the event cannot have caused it: the pid
    // changed owner while the event waited in the queue. Its owner is gone.
    if (start == 0
        || (event.timestampMs > 0
            && procfs::ticksToMsSinceEpoch(start) > event.timestampMs + StartTimeSlackMs))
        return 0;
    return start;
}

// processStart: the start time of the process holding the event's pid, read
// after the event happened (0 when it is gone).
void EdrMonitor::score(const BehaviorEvent &event, bool heuristicEngineToo, quint64 processStart)
{
    forgetReapedKill(event.pid);
    const quint64 start = processStartOfEvent(event, processStart);
    const ScoringScope scope(scoringPid, scoringStart, event.pid, start);
    behavioral->ingest(event, start);
    if (heuristicEngineToo)
        scoring->ingest(event, start);
}

bool EdrMonitor::scanDroppedFile(const BehaviorEvent &event)
{
    struct stat st;
    if (!yara || !yara->isReady() || event.path.isEmpty() || !isScannedCategory(event.category)
        || !statPath(event.path, &st) || !S_ISREG(st.st_mode))
        return false;
    const QList<YaraMatch> matches = yara->scanFile(event.path);
    if (matches.isEmpty())
        return false;

    QStringList rules;
    for (const YaraMatch &match : matches)
        rules << match.rule;
    (void)quarantineFile(event.path);

    BehaviorEvent critical = event;
    critical.category = EventCategory::FileDrop;
    critical.severity = EventSeverity::Critical;
    critical.detail = QStringLiteral("YARA matched: %1").arg(rules.join(QLatin1Char(',')));
    if (critical.pid > 0)
        score(critical, false, procfs::startTimeTicks(critical.pid));
    emit eventIngested(critical);
    return true;
}

QString EdrMonitor::quarantineFile(const QString &path)
{
    if (!quarantine)
        return QString();
    const QString stored = quarantine->quarantine(path);
    if (!stored.isEmpty())
        emit quarantined(stored);
    return stored;
}

bool EdrMonitor::isScoredProcess(const PinnedProcess &process) const
{
    // While the engines run, only the process whose event is being scored
    // earned the decision; start time 0 means that process is gone.
    if (process.pid() == scoringPid)
        return scoringStart != 0 && process.startTimeTicks() == scoringStart;
    return process.startTimeTicks() != 0;
}

void EdrMonitor::rememberKilled(PinnedProcess process)
{
    // Reaped processes can go; their pids may belong to others by now.
    if (killedProcesses.size() >= 256) {
        std::vector<int> reaped;
        for (const auto &[pid, killed] : killedProcesses) {
            if (!killed.isAlive())
                reaped.push_back(pid);
        }
        for (int pid : reaped)
            forgetReapedKill(pid);
    }
    killedProcesses.insert_or_assign(process.pid(), std::move(process));
}

void EdrMonitor::forgetReapedKill(int pid)
{
    // Whatever holds the pid after the killed process was reaped starts with
    // a clean slate in both engines, even when it started within the same
    // clock tick and so looks like the same process by start time.
    const auto killed = killedProcesses.find(pid);
    if (killed == killedProcesses.end() || killed->second.isAlive())
        return;
    killedProcesses.erase(killed);
    behavioral->forgetProcess(pid);
    scoring->forgetProcess(pid);
}

QString EdrMonitor::storableExecutable(int pid) const
{
    const QString exe = procfs::exeLink(pid);
    if (exe.isEmpty() || exe.startsWith(QLatin1String("/memfd"))
        || exe.startsWith(QLatin1String("/proc/")) || isSystemPath(exe))
        return QString();

    // The link text is a path in the process's own mount namespace; here it
    // may name another file. Only the very file the process runs is stored.
    struct stat running = {};
    struct stat named = {};
    const QByteArray procExe = "/proc/" + QByteArray::number(pid) + "/exe";
    if (::stat(procExe.constData(), &running) != 0 || !lstatPath(exe, &named))
        return QString();
    if (!S_ISREG(named.st_mode) || named.st_dev != running.st_dev
        || named.st_ino != running.st_ino) {
        qWarning("EdrMonitor: not quarantining %s: it is not the file pid=%d runs",
            printable(exe).constData(), pid);
        return QString();
    }
    return exe;
}

void EdrMonitor::mitigateProcess(int pid, const QString &image, const QString &reason)
{
    if (mode == MitigationMode::ReportOnly) {
        qWarning("EdrMonitor: REPORT-ONLY \u2014 would have killed pid=%d (%s) \u2014 %s", pid,
            printable(image).constData(), printable(reason).constData());
        emit reportedOnly(pid, image, reason);
        return;
    }
    if (pid < 1) {
        qWarning("EdrMonitor: BLOCKED mitigation of invalid pid=%d (%s)", pid,
            printable(reason).constData());
        emit mitigated(pid, image, reason, false);
        return;
    }
    if (isProtectedProcess(pid, image)) {
        qWarning("EdrMonitor: BLOCKED mitigation of protected process pid=%d (%s) \u2014 %s", pid,
            printable(image).constData(), printable(protectionReason(pid, image)).constData());
        emit mitigated(pid, image, reason, false);
        return;
    }

    // The other engine's decision about a process already killed: dying, a
    // zombie, or reaped during this scoring pass (one reaped earlier was
    // dropped before the pass began). It was killed and reported once.
    const auto killedBefore = killedProcesses.find(pid);
    if (killedBefore != killedProcesses.end()) {
        if (killedBefore->second.isAlive() || pid == scoringPid)
            return;
        forgetReapedKill(pid);
    }
    PinnedProcess process(pid);
    bool killed = false;
    if (process.isPinned()) {
        const bool same = isScoredProcess(process);
        const QString executable = same ? storableExecutable(pid) : QString();
        // Still alive after the /proc reads, so those reads were about it
        // (a live process keeps its pid); gone, there is nothing to do.
        const bool alive = process.isAlive();
        if (alive && !same) {
            qWarning("EdrMonitor: pid=%d (%s) is no longer the process that was scored; not "
                     "killed",
                pid, printable(image).constData());
        } else if (alive) {
            if (!executable.isEmpty())
                (void)quarantineFile(executable);
            killed = process.kill();
            if (killed)
                rememberKilled(std::move(process));
        }
    }
    if (killed)
        qInfo("EdrMonitor: ENFORCED \u2014 SIGKILL pid=%d (%s)", pid, printable(image).constData());
    emit mitigated(pid, image, reason, killed);
}
