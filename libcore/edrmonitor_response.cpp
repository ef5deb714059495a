// EdrMonitor's response side: event ingestion, the YARA check of dropped
// files, quarantine and the mitigation policy.
#include "edrmonitor.h"

#include "behavioralscoringengine.h"
#include "procfs.h"
#include "protectedprocess.h"
#include "quarantinemanager.h"
#include "scoringengine.h"
#include "systempath.h"
#include "textescape.h"
#include "uniquefd.h"
#include "yarascanner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
// glibc 2.36 declares these without C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>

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

// Scoring state is keyed by pid; this marks which event is being scored so a
// decision taken inside the engines can be checked against that event's time.
class ScoringScope
{
public:
    ScoringScope(qint32 &pid, qint64 &timeMs, const BehaviorEvent &event)
        : m_pid(pid), m_timeMs(timeMs)
    {
        m_pid = event.pid;
        m_timeMs = event.timestampMs;
    }
    ~ScoringScope()
    {
        m_pid = -1;
        m_timeMs = 0;
    }
    ScoringScope(const ScoringScope &) = delete;
    ScoringScope &operator=(const ScoringScope &) = delete;

private:
    qint32 &m_pid;
    qint64 &m_timeMs;
};

} // namespace

void EdrMonitor::rememberRuleFiles()
{
    const QStringList filters { QStringLiteral("*.yar"), QStringLiteral("*.yara") };
    for (const QString &dir : yara->ruleDirectories()) {
        const QFileInfoList files = QDir(dir).entryInfoList(filters, QDir::Files, QDir::Name);
        for (const QFileInfo &file : files) {
            const QString canonical = file.canonicalFilePath();
            if (!canonical.isEmpty())
                ruleFiles.insert(canonical);
        }
    }
}

bool EdrMonitor::isOwnArtifact(const QString &canonicalPath) const
{
    if (canonicalPath.isEmpty())
        return false;
    if (!ownExecutable) {
        const QString self = QCoreApplication::applicationFilePath();
        ownExecutable = self.isEmpty() ? QString() : QFileInfo(self).canonicalFilePath();
    }
    if (!ownExecutable->isEmpty() && *ownExecutable == canonicalPath)
        return true;
    if (ruleFiles.contains(canonicalPath))
        return true;
    // The output streams are compared by identity: a stat and two fstat calls
    // cost far less than resolving both links on every event.
    struct stat file = {};
    if (::stat(QFile::encodeName(canonicalPath).constData(), &file) != 0)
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
    const QString canonical
        = event.path.isEmpty() ? QString() : QFileInfo(event.path).canonicalFilePath();
    if (isOwnArtifact(canonical))
        return;
    if (!canonical.isEmpty() && excludedPaths.contains(canonical))
        return;
    if (scanDroppedFile(event))
        return;
    if (event.pid > 0 && !isProtectedProcess(event.pid, event.image))
        score(event, true);
    emit eventIngested(event);
}

void EdrMonitor::score(const BehaviorEvent &event, bool heuristicEngineToo)
{
    const ScoringScope scope(scoringPid, scoringEventMs, event);
    behavioral->ingest(event);
    if (heuristicEngineToo)
        scoring->ingest(event);
}

bool EdrMonitor::scanDroppedFile(const BehaviorEvent &event)
{
    if (!yara || !yara->isReady() || event.path.isEmpty() || !isScannedCategory(event.category)
        || !QFileInfo(event.path).isFile())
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
        score(critical, false);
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

bool EdrMonitor::isProcessOfEvent(int pid) const
{
    // A process that started after the event cannot have caused it: the pid
    // was reused while the event waited in the queue.
    const qint64 eventMs = pid == scoringPid && scoringEventMs > 0
        ? scoringEventMs
        : QDateTime::currentMSecsSinceEpoch();
    const qint64 startedMs = procfs::startTimeMsSinceEpoch(pid);
    return startedMs > 0 && startedMs <= eventMs + StartTimeSlackMs;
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
    if (::stat(procExe.constData(), &running) != 0
        || ::lstat(QFile::encodeName(exe).constData(), &named) != 0)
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

    // The pidfd pins the process: a signal through it can only reach the
    // process it was opened for, never a later owner of the pid.
    bool killed = false;
    const UniqueFd process(::pidfd_open(pid, 0));
    if (process) {
        const bool same = isProcessOfEvent(pid);
        const QString executable = same ? storableExecutable(pid) : QString();
        // Still alive after the /proc reads, so those reads were about it
        // (a live process keeps its pid); gone, there is nothing to do.
        const bool alive = ::pidfd_send_signal(process.get(), 0, nullptr, 0) == 0;
        if (alive && !same) {
            qWarning("EdrMonitor: pid=%d (%s) is no longer the process that was scored; not "
                     "killed",
                pid, printable(image).constData());
        } else if (alive) {
            if (!executable.isEmpty())
                (void)quarantineFile(executable);
            killed = ::pidfd_send_signal(process.get(), SIGKILL, nullptr, 0) == 0;
        }
    }
    if (killed)
        qInfo("EdrMonitor: ENFORCED \u2014 SIGKILL pid=%d (%s)", pid, printable(image).constData());
    emit mitigated(pid, image, reason, killed);
}
