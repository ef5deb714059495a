/*
 * Carries each sensor event through to a verdict. Sensors push into the pump, and the pump hands
 * batches to handleBatch on the main thread. There each event passes the own-file filter and the
 * drop scanner, then is scored unless the guard protects its process. Engine decisions come back
 * through decide, which kills only when KillEvidence holds a strong signal and otherwise holds the
 * decision. scoredPid and scoredStart tell decide which process is being scored while the engines
 * ingest. score then carries out any held decisions that scoring released.
 */
#include "edrmonitor.h"

#include "behavioralscoringengine.h"
#include "descriptorlimit.h"
#include "droppedfileruns.h"
#include "dropscanner.h"
#include "eventpump.h"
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
#include "textescape.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QStandardPaths>

#include <unistd.h>

namespace {

// Start times have clock-tick resolution (rounded down) and event time
// stamps come from other clocks; allow for both.
constexpr qint64 StartTimeSlackMs = 50;

} // namespace

// Order matters here: quarantine exists before the filter's store and the policy bind to it, the
// pump exists before the sensors whose callback captures it, and drops is built after both
// ownFiles and quarantine.
EdrMonitor::EdrMonitor(QObject *parent)
    : QObject(parent), guardAnswers(std::make_unique<ProtectedProcessCache>()),
      dropRuns(std::make_unique<DroppedFileRuns>()), ownFiles(std::make_unique<OwnFileFilter>())
{
    // Room for the guard's process descriptors besides the sensors' own.
    raiseDescriptorLimit(quint64(ProtectedProcessCache::MaxCapacity)
        * ProtectedProcessCache::DescriptorsPerHeldProcess);
    // The engines are QObject children of the monitor, so Qt deletes them with it.
    behavioral = new BehavioralScoringEngine(this);
    scoring = new ScoringEngine(this);
    quarantine = std::make_unique<QuarantineManager>();
    // Its own moves into the store are no drops, wherever the store lies.
    ownFiles->setStore(quarantine->storeLocation());

    registerBehaviorEventMetaTypes();
    // Registered under its qualified name so the enum can pass through queued connections and
    // Q_INVOKABLE calls.
    qRegisterMetaType<EdrMonitor::MitigationMode>("EdrMonitor::MitigationMode");

    selfDefense = new SelfDefenseEngine(this);

    policy = std::make_unique<MitigationPolicy>(*quarantine);
    connect(policy.get(), &MitigationPolicy::mitigated, this, &EdrMonitor::mitigated);
    connect(policy.get(), &MitigationPolicy::reportedOnly, this, &EdrMonitor::reportedOnly);
    connect(policy.get(), &MitigationPolicy::quarantined, this, &EdrMonitor::quarantined);
    // Once a killed process is reaped, both engines drop its state, so a later owner of the pid
    // starts from nothing.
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
        [this](int pid, const QString &image, const QString &reason) {
            (void)decide(pid, image, reason);
        });
    // The chain's own detail list and score are not passed on; the decision carries a fixed
    // reason.
    connect(behavioral, &BehavioralScoringEngine::chainDetected, this,
        [this](int pid, const QString &image, const QStringList &, double) {
            (void)decide(pid, image, QStringLiteral("Behavioral kill-chain detected"));
        });
    connect(scoring, &ScoringEngine::mitigationRequested, this,
        [this](int pid, const QString &image, const QString &reason) {
            // Only the heuristic engine's decisions are announced with heuristicDecision, after
            // decide has named the program.
            const QString program = decide(pid, image, reason);
            emit heuristicDecision(pid, program, reason);
        });

    pump = std::make_unique<EventPump>(
        [this](const QList<BehaviorEvent> &batch) { handleBatch(batch); });
    // sensors is declared after pump, so it is destroyed first.
    sensors
        = std::make_unique<SensorSet>([pump = pump.get()](EventQueue::Lane lane,
                                          const BehaviorEvent &event) { pump->push(lane, event); });

    drops = std::make_unique<DropScanner>(*ownFiles, *quarantine);
    connect(drops.get(), &DropScanner::quarantined, this, &EdrMonitor::quarantined);
    connect(drops.get(), &DropScanner::found, this, &EdrMonitor::handleDrop);
    // The scanner's rule files join the filter's own files, so writes to them are not taken as
    // drops.
    ownFiles->addRuleFiles(drops->ruleFilePaths());
}

EdrMonitor::~EdrMonitor()
{
    // The same teardown as stop(), so observers still get stopped() when a running monitor is
    // destroyed.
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
        // The default binary and rule paths are protected only when protectPath has supplied none.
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
            // A rule file in one of the standard data locations is added only once.
            if (!ruleFiles.contains(installed))
                ruleFiles << installed;
            for (const QString &file : std::as_const(ruleFiles))
                selfDefense->addProtectedPath(file);
        }
        // A failure is only logged; the sensors start either way.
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
    // Auto-kill reaches the sensors only here, so a mode change takes effect on the sensors at the
    // next start.
    sensors->start(drops->rescanner(), drops->roots(), mode == MitigationMode::AutoKill);
}

void EdrMonitor::stopSensors()
{
    // Stopped in the reverse order of start: sensors, then the pump's rescanner (which clears the
    // queue's refused-file callback), then the drop scanner.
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
    // One round per event handed in directly, as handleBatch has one per batch.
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
        // A hit on the executed file is handled, but the creation itself still goes on to be
        // scored.
        if (const std::optional<BehaviorEvent> critical = drops->scanExecuted(event))
            handleDrop(*critical);
    }
    if (const std::optional<BehaviorEvent> critical = drops->scanDrop(event)) {
        // A drop the scanner caught is scored only through handleDrop; the guard is not asked
        // about it.
        handleDrop(*critical);
        return;
    }
    // Events without a pid are announced but never scored; a protected process's events are
    // announced too.
    if (event.pid > 0) {
        const ProtectedProcessCache::Answer guard = guardAnswers->judge(event.pid, event.image);
        if (!guard.isProtected)
            score(event, true, guard.startTimeTicks);
    }
    emit eventIngested(event);
}

void EdrMonitor::handleDrop(const BehaviorEvent &critical)
{
    // Its start time is read now rather than taken from the guard, and the heuristic engine does
    // not see the drop.
    if (critical.pid > 0)
        score(critical, false, procfs::startTimeTicks(critical.pid));
    emit eventIngested(critical);
}

// Example: an event stamped 1000 ms keeps a start that converts to 1040 ms (not above 1050), but a
// start of 1060 ms gives 0. A timestamp of 0 skips the check.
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
    {
        // Decisions the engines emit during ingest reach decide synchronously, and decide reads
        // scoredPid and scoredStart to tie them to this process.
        const MitigationPolicy::ScoringScope scope(*policy, event.pid, start);
        scoredPid = event.pid;
        scoredStart = start;
        // The reset runs on every exit from the block, so decisions drawn between events look up
        // the pid afresh.
        const auto scored = qScopeGuard([this] {
            scoredPid = -1;
            scoredStart = 0;
        });
        // Noted before the engines ingest, so a RanOwnDrop signal is already in the evidence when
        // they decide.
        noteDroppedRuns(event, start);
        behavioral->ingest(event, start);
        if (heuristicEngineToo)
            scoring->ingest(event, start);
    }
    // Each in a scope of its own process, which may not be this event's.
    carryOutReleasedDecisions();
}

void EdrMonitor::noteDroppedRuns(const BehaviorEvent &event, quint64 start)
{
    // A process that is gone or was replaced cannot be identified, so no run is recorded for it.
    if (start == 0)
        return;
    QList<DroppedFileRuns::Process> ran;
    // A temporary-folder write records the writer, and a run from there records the runner. Each
    // process returned then gets the RanOwnDrop strong signal.
    if (event.category == EventCategory::FileDrop && startsInTempFolder(event.path))
        ran = dropRuns->noteWrite(event.path, { event.pid, start });
    else if (event.category == EventCategory::ProcessCreate && startsInTempFolder(event.image))
        ran = dropRuns->noteRun(event.image, { event.pid, start });
    for (const DroppedFileRuns::Process &process : std::as_const(ran))
        behavioral->evidence().noteSignal(process.pid, process.start, StrongSignal::RanOwnDrop);
}

QString EdrMonitor::programName(int pid, quint64 start, const QString &image)
{
    KillEvidence &evidence = behavioral->evidence();
    QString program = evidence.programOf(pid, start);
    if (!program.isEmpty())
        return program;
    // Kernel records other than executions carry the 15-character process
    // name, which names no file.
    if (image.startsWith(QLatin1Char('/'))) {
        program = image;
    } else if (start != 0 && procfs::startTimeTicks(pid) == start) {
        program = procfs::exeLink(pid);
        if (procfs::startTimeTicks(pid) != start)
            program.clear();
    }
    // The fallback image is not remembered, so a later call may still find a better name.
    if (program.isEmpty())
        return image;
    // Remembered per pid and start, so every later line about the process names the same program.
    evidence.nameProgram(pid, start, program);
    return program;
}

QString EdrMonitor::decide(int pid, const QString &image, const QString &reason)
{
    // A decision drawn outside scoring (the test chain feeds the engine
    // itself) is about the process that holds the pid now.
    const quint64 start = pid == scoredPid ? scoredStart : procfs::startTimeTicks(pid);
    const QString program = programName(pid, start, image);
    KillEvidence &evidence = behavioral->evidence();
    if (evidence.signalOf(pid, start) != StrongSignal::None) {
        policy->mitigate(pid, program, reason);
        return program;
    }
    // A held decision comes back through takeReleased in carryOutReleasedDecisions.
    evidence.hold({ pid, start, program, reason });
    // Control characters are escaped, since image and reason come from the monitored process.
    qWarning("EdrMonitor: REPORT-ONLY \u2014 no strong signal, not killing pid=%d (%s) \u2014 %s",
        pid, escapeControlChars(program).toLocal8Bit().constData(),
        escapeControlChars(reason).toLocal8Bit().constData());
    emit withheld(pid, program, reason);
    return program;
}

void EdrMonitor::carryOutReleasedDecisions()
{
    const QList<KillEvidence::Decision> released = behavioral->evidence().takeReleased();
    // Each released decision runs under its own process's scoring scope, which may not be the
    // event just scored.
    for (const KillEvidence::Decision &decision : released) {
        const StrongSignal signal
            = behavioral->evidence().signalOf(decision.pid, decision.processStart);
        qInfo("EdrMonitor: strong signal for pid=%d (%s): %s \u2014 the decision held back "
              "stands",
            decision.pid, escapeControlChars(decision.image).toLocal8Bit().constData(),
            qPrintable(strongSignalText(signal)));
        const MitigationPolicy::ScoringScope scope(*policy, decision.pid, decision.processStart);
        policy->mitigate(decision.pid, decision.image, decision.reason);
    }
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
    // Stored in absolute form and without duplicates. Once the list is non-empty, start() no
    // longer adds the default paths.
    const QString absolute = absolutePath(path);
    if (!protectedPaths.contains(absolute))
        protectedPaths.append(absolute);
    if (selfDefense) {
        selfDefense->addProtectedPath(absolute);
        // A running engine is started again so the new path is covered at once; an inactive one
        // picks it up at its next start.
        if (selfDefense->isActive())
            (void)selfDefense->start();
    }
}

int EdrMonitor::selfDefenseIntegrityCheck()
{
    // Returns 0 when there is no self-defence engine.
    return selfDefense ? selfDefense->resealProtectedPaths() : 0;
}

bool EdrMonitor::selfDefenseAvailable() const
{
    return selfDefense && selfDefense->isActive();
}

void EdrMonitor::setMitigationMode(EdrMonitor::MitigationMode newMode)
{
    mode = newMode;
    // Any mode other than ReportOnly lets the policy kill; the sensors keep the mode they were
    // started with.
    policy->setAutoKill(newMode != MitigationMode::ReportOnly);
}

EdrMonitor::MitigationMode EdrMonitor::mitigationMode() const
{
    return mode;
}

QString EdrMonitor::quarantineDirPath() const
{
    // Returns an empty string when there is no quarantine manager.
    return quarantine ? quarantine->ensureStore() : QString();
}

QVariantList EdrMonitor::recentEvents() const
{
    return QVariantList();
}
