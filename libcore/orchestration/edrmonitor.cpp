#include "edrmonitor.h"

#include "behavioralscoringengine.h"
#include "descriptorlimit.h"
#include "droprescanner.h"
#include "ebpfmonitor.h"
#include "fanotifymonitor.h"
#include "inotifymonitor.h"
#include "locations.h"
#include "mitigationpolicy.h"
#include "pathcodec.h"
#include "procfs.h"
#include "procmemorysensor.h"
#include "quarantinemanager.h"
#include "rulesearch.h"
#include "scoringengine.h"
#include "selfdefenseengine.h"
#include "sensor.h"
#include "textescape.h"
#include "yarascanner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>

#include <algorithm>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int SensorStopWaitMs = 3000;
// The main thread handles queued events in slices of at most this long, so
// timers, sockets and the inotify reader get their turn during a flood.
constexpr qint64 DrainSliceMs = 10;
constexpr int DrainBatch = 256;
constexpr int HeldBackReportMs = 1000;
constexpr int HeldBackLinesPerReport = 5;
// After this many events, a quiet pause of TrimDelayMs returns free heap.
constexpr qint64 BurstEvents = 10000;
constexpr int TrimDelayMs = 2000;

} // namespace

EdrMonitor::EdrMonitor(QObject *parent) : QObject(parent)
{
    // Room for the guard's process descriptors besides the sensors' own.
    raiseDescriptorLimit(quint64(ProtectedProcessCache::MaxCapacity)
        * ProtectedProcessCache::DescriptorsPerHeldProcess);
    for (int n = 1; n <= 2; ++n) {
        // A pipe or socket is not a file and never matches.
        struct stat stream = {};
        if (::fstat(n, &stream) == 0 && S_ISREG(stream.st_mode))
            outputFiles.append({ stream.st_dev, stream.st_ino });
    }
    behavioral = new BehavioralScoringEngine(this);
    scoring = new ScoringEngine(this);
    yara = new YaraScanner(this);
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

    nextSlice.setSingleShot(true);
    nextSlice.setInterval(0);
    connect(&nextSlice, &QTimer::timeout, this, &EdrMonitor::drainEvents);
    heldBackReport.setInterval(HeldBackReportMs);
    connect(&heldBackReport, &QTimer::timeout, this, &EdrMonitor::reportHeldBack);
    trimAfterBurst.setSingleShot(true);
    trimAfterBurst.setInterval(TrimDelayMs);
    connect(&trimAfterBurst, &QTimer::timeout, this, [this] {
        handledSinceTrim = 0;
        ::malloc_trim(0);
    });

    // Without any rule file the scanner stays empty and drops are not scanned.
    QStringList ruleDirs = ruleSearchDirectories();
    ruleDirs.removeAll(QString());
    (void)yara->addRuleDirectories(ruleDirs);
    if (yara->compiledFileCount() == 0)
        qWarning().noquote() << noRulesWarning(ruleDirs);
    rememberRuleFiles();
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
    if (path.isEmpty())
        return;
    const QString canonical = canonicalPath(path);
    if (!canonical.isEmpty() && !excludedPaths.contains(canonical))
        excludedPaths.append(canonical);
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
            for (const QString &dir : dataDirs)
                selfDefense->addProtectedPath(dir + QStringLiteral("/halvane/rules/edr.yar"));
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

void EdrMonitor::startRescanner()
{
    watchRoots.clear();
    for (const WatchSpec &watch : watchedRoots()) {
        const QString canonical = canonicalPath(watch.path);
        if (!canonical.isEmpty())
            watchRoots.append(WatchSpec { canonical, watch.category });
    }
    rescanner = std::make_unique<DropRescanner>(
        yara && yara->isReady() ? yara->rules() : nullptr, watchRoots);
    connect(rescanner.get(), &DropRescanner::matched, this,
        [this](const QString &path, EventCategory category) {
            scanFoundFile(path, category, -1, true);
        });
    connect(rescanner.get(), &DropRescanner::looked, this, [this] {
        if (!heldBackReport.isActive()) {
            heldBackReport.start();
            sinceHeldBackReport.start();
        }
    });
    // A file event the queue cannot take has its folder looked at instead.
    queue->setRefusedFileEvent([inbox = rescanner->inbox()](const BehaviorEvent &event) {
        inbox->markFolder(folderOf(event.path), event.category, false);
    });
}

void EdrMonitor::startSensors()
{
    const QList<WatchSpec> specs = watchedRoots();
    startRescanner();

    auto *fanotify = new FanotifyMonitor(this);
    for (const WatchSpec &watch : specs)
        fanotify->addWatch(watch.path, watch.category);
    connectSensor(fanotify, EventQueue::Lane::Files);
    if (startSensor(fanotify)) {
        QString detail = fanotify->lastError();
        if (detail.isEmpty()) {
            detail = mode == MitigationMode::AutoKill
                ? QStringLiteral("block-on-drop + watch dirs engaged")
                : QStringLiteral("report-only (no block-on-drop) \u2014 watch dirs engaged");
        }
        qInfo("\nEdrMonitor: \u25b8 fanotify filesystem monitor ACTIVE\n  %s", qPrintable(detail));
    } else {
        qInfo("\nEdrMonitor: \u26a0 fanotify not available (%s) \u2014 switching to inotify",
            qPrintable(fanotify->lastError()));
        auto *inotify = new InotifyMonitor(this);
        DropRescanner *looks = rescanner.get();
        connect(inotify, &InotifyMonitor::eventsLost, looks, [this, looks] {
            for (const WatchSpec &root : std::as_const(watchRoots))
                looks->markTree(root.path, root.category);
        });
        connect(inotify, &InotifyMonitor::folderUnwatched, looks, &DropRescanner::markUnwatched);
        connect(inotify, &InotifyMonitor::fileWritten, looks, &DropRescanner::noteFile);
        QStringList watched;
        for (const WatchSpec &watch : specs) {
            inotify->addWatch(watch.path, watch.category);
            watched << watch.path;
        }
        connectSensor(inotify, EventQueue::Lane::Files);
        if (startSensor(inotify)) {
            qInfo("\nEdrMonitor: \u25b8 inotify filesystem fallback ACTIVE\n  watching: %s",
                qPrintable(watched.join(QStringLiteral(", "))));
        } else {
            qWarning(
                "\nEdrMonitor: \u2716 inotify fallback failed (%s)\n  no filesystem monitoring "
                "available \u2014 file-drop detection disabled",
                qPrintable(inotify->lastError()));
        }
    }

    auto *inspector = new ProcInspector(this);
    connectSensor(inspector, EventQueue::Lane::Processes);
    (void)startSensor(inspector);

    auto *ebpf = new EbpfMonitor(this);
    connectSensor(ebpf, EventQueue::Lane::Kernel);
    if (startSensor(ebpf)) {
        qInfo("\nEdrMonitor: \u25b8 eBPF kernel telemetry ACTIVE");
    } else {
        qInfo("\nEdrMonitor: \u26a0 eBPF not available (%s)\n  running user-space only: fs "
              "watchdog + /proc memory inspector",
            qPrintable(ebpf->lastError()));
    }
}

bool EdrMonitor::startSensor(Sensor *sensor)
{
    if (!sensor->startSensing())
        return false;
    sensors.append(sensor);
    return true;
}

template<typename SensorType>
void EdrMonitor::connectSensor(SensorType *sensor, EventQueue::Lane lane)
{
    // Direct: the event is queued on the sensor's own thread, where a flood
    // is coalesced and bounded before it costs the main thread anything.
    connect(
        sensor, qOverload<BehaviorEvent>(&SensorType::event), this,
        [this, lane](const BehaviorEvent &event) { enqueueEvent(lane, event); },
        Qt::DirectConnection);
}

void EdrMonitor::enqueueEvent(EventQueue::Lane lane, const BehaviorEvent &event)
{
    if (queue->push(lane, event))
        QMetaObject::invokeMethod(this, &EdrMonitor::drainEvents, Qt::QueuedConnection);
}

void EdrMonitor::drainEvents()
{
    if (!heldBackReport.isActive()) {
        heldBackReport.start();
        sinceHeldBackReport.start();
    }
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        const QList<BehaviorEvent> batch = queue->take(DrainBatch);
        // Every event of the batch happened before it was taken.
        guardAnswers.beginRound();
        for (const BehaviorEvent &event : batch)
            handleEvent(event);
        handledSinceTrim += batch.size();
        if (batch.size() < DrainBatch)
            break;
        if (slice.elapsed() >= DrainSliceMs) {
            // More is waiting and no wake-up will come for it. The next slice
            // comes from a timer, not a posted event: an endless chain of
            // posted events would keep the event loop from timers and sockets.
            nextSlice.start();
            return;
        }
    }
    if (handledSinceTrim >= BurstEvents)
        trimAfterBurst.start();
}

void EdrMonitor::reportHeldBack()
{
    const QHash<qint32, EventQueue::HeldBack> held = queue->takeHeldBack();
    const DropRescanner::Counts looks
        = rescanner ? rescanner->takeCounts() : DropRescanner::Counts();
    const qint64 spanMs = sinceHeldBackReport.isValid() ? sinceHeldBackReport.restart() : 0;
    if (held.isEmpty() && looks.folders == 0) {
        heldBackReport.stop();
        sinceHeldBackReport.invalidate();
        return;
    }
    // The first report after a quiet time covers one interval.
    const double seconds = (spanMs > 0 ? spanMs : HeldBackReportMs) / 1000.0;
    QList<qint32> pids = held.keys();
    const auto total = [&held](qint32 pid) {
        const EventQueue::HeldBack &entry = held[pid];
        return entry.coalesced + entry.merged + entry.dropped;
    };
    std::sort(
        pids.begin(), pids.end(), [&total](qint32 a, qint32 b) { return total(a) > total(b); });
    qint64 restRecords = 0;
    for (int i = 0; i < pids.size(); ++i) {
        const EventQueue::HeldBack &entry = held[pids[i]];
        if (i >= HeldBackLinesPerReport) {
            restRecords += entry.coalesced + entry.merged + entry.dropped;
            continue;
        }
        // Coalesced and merged records reach the engines as counts.
        qWarning("EdrMonitor: flood from pid=%d (%s): %lld repeated records coalesced, %lld "
                 "records over the queue bound merged by kind, %lld records over the queue bound "
                 "not queued, in the last %.1f s",
            pids[i], escapeControlChars(entry.image).toLocal8Bit().constData(), entry.coalesced,
            entry.merged, entry.dropped, seconds);
    }
    if (restRecords > 0) {
        qWarning("EdrMonitor: flood from %lld more processes: %lld records coalesced or not "
                 "queued, in the last %.1f s",
            qint64(pids.size() - HeldBackLinesPerReport), restRecords, seconds);
    }
    if (looks.folders > 0) {
        qWarning("EdrMonitor: file events lost: %lld folders rescanned, %lld changed files "
                 "found and scanned, in the last %.1f s",
            looks.folders, looks.files, seconds);
    }
}

void EdrMonitor::stopSensors()
{
    const QList<Sensor *> stopping = std::exchange(sensors, {});
    for (Sensor *sensor : stopping) {
        if (!sensor->stopAndDelete(this, SensorStopWaitMs)) {
            qWarning("EdrMonitor: sensor thread still running after %d ms; released when it "
                     "ends",
                SensorStopWaitMs);
        }
    }
    queue->setRefusedFileEvent({});
    rescanner.reset();
    watchRoots.clear();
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
