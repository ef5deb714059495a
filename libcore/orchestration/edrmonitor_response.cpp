// EdrMonitor's response side: event ingestion, the YARA check of dropped
// files and quarantine; kill decisions go to the mitigation policy.
#include "edrmonitor.h"

#include "behavioralscoringengine.h"
#include "executablelike.h"
#include "mitigationpolicy.h"
#include "pathcodec.h"
#include "procfs.h"
#include "quarantinemanager.h"
#include "scoringengine.h"
#include "yarascanner.h"

#include <QCoreApplication>
#include <QDateTime>

#include <sys/stat.h>

namespace {

// Start times have clock-tick resolution (rounded down) and event time
// stamps come from other clocks; allow for both.
constexpr qint64 StartTimeSlackMs = 50;

bool isScannedCategory(EventCategory category)
{
    return category == EventCategory::FileDrop || category == EventCategory::FileModify
        || category == EventCategory::PersistenceInstall;
}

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

// A log, cache or lock file created or appended to in a temporary folder:
// every service does that, so it is no drop of an attack. What YARA flags
// never gets here, and a later write that makes the file executable-like is
// judged by its own event.
bool isInertTempWrite(const BehaviorEvent &event)
{
    return event.category == EventCategory::FileDrop && isTempPath(event.path)
        && !isExecutableLike(event.path);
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
    // The output streams are compared by identity, with no read of the file
    // when neither of them is one.
    if (outputFiles.isEmpty())
        return false;
    struct stat file = {};
    if (!statPath(canonicalPath, &file))
        return false;
    for (const auto &[device, inode] : outputFiles) {
        if (file.st_dev == device && file.st_ino == inode)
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
    const QString canonical
        = event.path.isEmpty() || pathIsMemfdName(event) ? QString() : canonicalPath(event.path);
    if (isOwnArtifact(canonical))
        return;
    if (!canonical.isEmpty() && excludedPaths.contains(canonical))
        return;
    if (event.category == EventCategory::ProcessCreate)
        scanExecutedFile(event);
    if (scanDroppedFile(event))
        return;
    if (isInertTempWrite(event)) {
        emit eventIngested(event);
        return;
    }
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
    policy->forgetReapedKill(event.pid);
    const quint64 start = processStartOfEvent(event, processStart);
    const MitigationPolicy::ScoringScope scope(*policy, event.pid, start);
    behavioral->ingest(event, start);
    if (heuristicEngineToo)
        scoring->ingest(event, start);
}

bool EdrMonitor::scanDroppedFile(const BehaviorEvent &event)
{
    if (!yara || !yara->isReady() || event.path.isEmpty() || !isScannedCategory(event.category))
        return false;
    // The scanner judges regular files only, from one descriptor it opens.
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

void EdrMonitor::scanFoundFile(const QString &path, EventCategory category, int pid, bool fresh)
{
    const QString canonical = canonicalPath(path);
    if (canonical.isEmpty() || isOwnArtifact(canonical) || excludedPaths.contains(canonical))
        return;
    // A look off this thread saw content this scanner may hold a clean
    // answer for under the same stamp.
    if (fresh && yara)
        yara->forgetFile(path);
    BehaviorEvent found;
    found.category = category;
    found.severity = EventSeverity::High;
    found.timestampMs = QDateTime::currentMSecsSinceEpoch();
    found.pid = pid;
    found.path = path;
    found.detail = QStringLiteral("new file under %1").arg(folderOf(path));
    (void)scanDroppedFile(found);
}

void EdrMonitor::scanExecutedFile(const BehaviorEvent &event)
{
    // The program as the exec record names it; scanned again only when its
    // stamp changed since its last scan (the scanner's cache).
    const QString &image = event.image;
    if (!image.startsWith(QLatin1Char('/')))
        return;
    for (const WatchSpec &root : std::as_const(watchRoots)) {
        if (image.size() > root.path.size() && image.startsWith(root.path)
            && image.at(root.path.size()) == QLatin1Char('/')) {
            scanFoundFile(image, root.category, event.pid, false);
            return;
        }
    }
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

void EdrMonitor::mitigateProcess(int pid, const QString &image, const QString &reason)
{
    policy->mitigate(pid, image, reason);
}
