#include "edrmonitor.h"

#include "behavioralscoringengine.h"
#include "descriptorlimit.h"
#include "dropscanner.h"
#include "eventpump.h"
#include "executablelike.h"
#include "mitigationpolicy.h"
#include "ownfilefilter.h"
#include "pathcodec.h"
#include "procfs.h"
#include "protectedprocesscache.h"
#include "quarantinemanager.h"
#include "rulesearch.h"
#include "scoringengine.h"
#include "selfdefenseengine.h"
#include "sensorset.h"
#include "temppath.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <unistd.h>

namespace {

// Start times have clock-tick resolution (rounded down) and event time
// stamps come from other clocks; allow for both.
constexpr qint64 StartTimeSlackMs = 50;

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

EdrMonitor::EdrMonitor(QObject *parent)
    : QObject(parent), guardAnswers(std::make_unique<ProtectedProcessCache>()),
      ownFiles(std::make_unique<OwnFileFilter>())
{
    // Room for the guard's process descriptors besides the sensors' own.
    raiseDescriptorLimit(quint64(ProtectedProcessCache::MaxCapacity)
        * ProtectedProcessCache::DescriptorsPerHeldProcess);
    behavioral = new BehavioralScoringEngine(this);
    scoring = new ScoringEngine(this);
    quarantine = std::make_unique<QuarantineManager>();

    registerBehaviorEventMetaTypes();
    qRegisterMetaType<EdrMonitor::MitigationMode>("EdrMonitor::MitigationMode");

    selfDefense = new SelfDefenseEngine(this);

    policy = std::make_unique<MitigationPolicy>(*quarantine);
    connect(policy.get(), &MitigationPolicy::mitigated, this, &EdrMonitor::mitigated);
    connect(policy.get(), &MitigationPolicy::reportedOnly, this, &EdrMonitor::reportedOnly);
    connect(policy.get(), &MitigationPolicy::quarantined, this, &EdrMonitor::quarantined);
    connect(policy.get(), &MitigationPolicy::killedProcessReaped, this, [this](int pid) {
        behavioral->forgetProcess(pid);
        scoring->forgetProcess(pid);
    });

    // Scoring state belongs to a process; a state whose process has ended is
    // dropped by the engines' prune.
    const auto processStart = [](int pid) { return procfs::startTimeTicks(pid); };
    behavioral->setProcessStart(processStart);
    scoring->setProcessStart(processStart);

    connect(behavioral, &BehavioralScoringEngine::mitigationRequested, this,
        &EdrMonitor::mitigateProcess);
    connect(behavioral, &BehavioralScoringEngine::chainDetected, this,
        [this](int pid, const QString &image, const QStringList &, double) {
            mitigateProcess(pid, image, QStringLiteral("Behavioral kill-chain detected"));
        });
    connect(scoring, &ScoringEngine::mitigationRequested, this, &EdrMonitor::mitigateProcess);

    pump = std::make_unique<EventPump>(
        [this](const QList<BehaviorEvent> &batch) { handleBatch(batch); });
    sensors
        = std::make_unique<SensorSet>([pump = pump.get()](EventQueue::Lane lane,
                                          const BehaviorEvent &event) { pump->push(lane, event); });

    drops = std::make_unique<DropScanner>(*ownFiles, *quarantine);
    connect(drops.get(), &DropScanner::quarantined, this, &EdrMonitor::quarantined);
    connect(drops.get(), &DropScanner::found, this, &EdrMonitor::handleDrop);
    ownFiles->addRuleFiles(drops->ruleFilePaths());
}

EdrMonitor::~EdrMonitor()
{
    if (running) {
        running = false;
        stopSensors();
        emit stopped();
    }
}

void EdrMonitor::addExcludedPath(const QString &path)
{
    ownFiles->exclude(path);
}

void EdrMonitor::start()
{
    if (running)
        return;
    running = true;

    if (selfDefense) {
        selfDefense->setProtectedPid(int(::getpid()));
        if (protectedPaths.isEmpty()) {
            const QString exe = procfs::selfExeLink();
            if (!exe.isEmpty())
                selfDefense->addProtectedPath(exe);
            selfDefense->addProtectedPath(
                QCoreApplication::applicationDirPath() + QStringLiteral("/rules/edr.yar"));
            const QStringList dataDirs
                = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
            QStringList ruleFiles;
            for (const QString &dir : dataDirs)
                ruleFiles << dir + QStringLiteral("/halvane/rules/edr.yar");
            // The install's own, beside the binary, whatever its prefix.
            const QString installed = installedRuleDirectory() + QStringLiteral("/edr.yar");
            if (!ruleFiles.contains(installed))
                ruleFiles << installed;
            for (const QString &file : std::as_const(ruleFiles))
                selfDefense->addProtectedPath(file);
        }
        if (selfDefense->start()) {
            qInfo(
                "EdrMonitor: \u25b8 SELF-DEFENSE ACTIVE (kernel tamper-protection: kill/ptrace to "
                "our pid, unlink/rename of binary+rules blocked)");
        } else {
            qWarning("EdrMonitor: \u26a0 self-defense eBPF unavailable (%s); user-space re-seal "
                     "fallback engaged",
                qPrintable(selfDefense->lastError()));
        }
    }

    startSensors();
    emit started();
}

void EdrMonitor::stop()
{
    if (!running)
        return;
    running = false;
    stopSensors();
    emit stopped();
}

void EdrMonitor::startSensors()
{
    drops->startLooking();
    pump->setRescanner(drops->rescanner());
    sensors->start(drops->rescanner(), drops->roots(), mode == MitigationMode::AutoKill);
}

void EdrMonitor::stopSensors()
{
    sensors->stop();
    pump->setRescanner(nullptr);
    drops->stopLooking();
}

void EdrMonitor::enqueueEvent(EventQueue::Lane lane, const BehaviorEvent &event)
{
    pump->push(lane, event);
}

void EdrMonitor::ingestEvent(const BehaviorEvent &event)
{
    guardAnswers->beginRound();
    ownFiles->beginRound();
    handleEvent(event);
}

void EdrMonitor::handleBatch(const QList<BehaviorEvent> &batch)
{
    // Every event of the batch happened before it was taken.
    guardAnswers->beginRound();
    ownFiles->beginRound();
    for (const BehaviorEvent &event : batch)
        handleEvent(event);
}

void EdrMonitor::handleEvent(const BehaviorEvent &event)
{
    if (ownFiles->ignoresEvent(event))
        return;
    if (event.category == EventCategory::ProcessCreate) {
        if (const std::optional<BehaviorEvent> critical = drops->scanExecuted(event))
            handleDrop(*critical);
    }
    if (const std::optional<BehaviorEvent> critical = drops->scanDrop(event)) {
        handleDrop(*critical);
        return;
    }
    if (isInertTempWrite(event)) {
        emit eventIngested(event);
        return;
    }
    if (event.pid > 0) {
        const ProtectedProcessCache::Answer guard = guardAnswers->judge(event.pid, event.image);
        if (!guard.isProtected)
            score(event, true, guard.startTimeTicks);
    }
    emit eventIngested(event);
}

void EdrMonitor::handleDrop(const BehaviorEvent &critical)
{
    if (critical.pid > 0)
        score(critical, false, procfs::startTimeTicks(critical.pid));
    emit eventIngested(critical);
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

QString EdrMonitor::quarantineFile(const QString &path)
{
    return drops->quarantineFile(path);
}

void EdrMonitor::mitigateProcess(int pid, const QString &image, const QString &reason)
{
    policy->mitigate(pid, image, reason);
}

void EdrMonitor::protectPath(const QString &path)
{
    if (path.isEmpty())
        return;
    const QString absolute = absolutePath(path);
    if (!protectedPaths.contains(absolute))
        protectedPaths.append(absolute);
    if (selfDefense) {
        selfDefense->addProtectedPath(absolute);
        if (selfDefense->isActive())
            (void)selfDefense->start();
    }
}

int EdrMonitor::selfDefenseIntegrityCheck()
{
    return selfDefense ? selfDefense->resealProtectedPaths() : 0;
}

bool EdrMonitor::selfDefenseAvailable() const
{
    return selfDefense && selfDefense->isActive();
}

void EdrMonitor::setMitigationMode(EdrMonitor::MitigationMode newMode)
{
    mode = newMode;
    policy->setAutoKill(newMode != MitigationMode::ReportOnly);
}

EdrMonitor::MitigationMode EdrMonitor::mitigationMode() const
{
    return mode;
}

QString EdrMonitor::quarantineDirPath() const
{
    return quarantine ? quarantine->ensureStore() : QString();
}

QVariantList EdrMonitor::recentEvents() const
{
    return QVariantList();
}
