#include "ebpfmonitor.h"

#include "ebpfeventdecoder.h"
#include "edr_event.h"
#include "executedfile.h"

#include <QDateTime>
#include <QDeadlineTimer>

#include <bpf/bpf.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPollTimeoutMs = 100;
constexpr int kStopDeadlineMs = 2000;

// Returned by the sample callback to end a poll early once a stop was
// requested; a busy ring would otherwise keep one poll going indefinitely.
constexpr int kStopPolling = -ECANCELED;

// An execution's program as the file it is, read while the process most
// likely still runs: a path the record's field cut is completed from the
// process, and a name (a link, a script's name as its caller gave it) becomes
// the path of the file it reached, which the rating and the exec-time scan
// then judge. What cannot be settled stays as recorded; a cut path says so.
void settleExecutedProgram(BehaviorEvent &ev, bool pathCut)
{
    QString program = ev.image;
    if (pathCut) {
        program = completeExecutedPath(ev.pid, ev.image);
        if (program.isEmpty()) {
            ev.detail += QStringLiteral(" (program path cut at %1 bytes, not found whole)")
                             .arg(EDR_FILENAME_SIZE - 1);
            return;
        }
    }
    if (const std::optional<ExecutedFile> file = resolveExecutedFile(ev.pid, program))
        program = file->path;
    ev.image = program;
    ev.severity = rateExecution(program);
}

} // namespace

quint32 EbpfMonitor::ringBytesFor(int cpus, quint64 memoryBytes)
{
    constexpr quint64 MiB = 1024 * 1024;
    quint64 wanted = quint64(qMax(cpus, 1)) * (MiB / 4);
    wanted = qMin(wanted, 16 * MiB);
    if (memoryBytes > 0)
        wanted = qMin(wanted, memoryBytes / 64);
    wanted = qMax(wanted, 2 * MiB);
    quint64 size = 2 * MiB;
    while (size * 2 <= wanted)
        size *= 2;
    return quint32(size);
}

EbpfMonitor::EbpfMonitor(QObject *parent) : QThread(parent)
{
    BpfObjectFile file;
    const QStringList candidates = bpfObjectCandidates(
        QStringLiteral("edr_probes.bpf.o"), QStringLiteral("/tmp/edr_probes.bpf.o"));
    QStringList refusals;
    if (!findBpfObject(candidates, &file, &refusals)) {
        setLastError(missingBpfObjectText(QStringLiteral("edr_probes.bpf.o"), refusals,
            QStringLiteral("edr_probes.bpf.o not found (build without clang)")));
        return;
    }
    // The bytes the search checked are the bytes loaded; the file is not
    // opened a second time.
    loadAndAttachFile(file);
}

EbpfMonitor::~EbpfMonitor()
{
    requestInterruption();
    quit();
    if (!wait(QDeadlineTimer(kStopDeadlineMs, Qt::CoarseTimer)))
        wait(); // freeing the ring buffer under a running poll would be worse
    release();
}

bool EbpfMonitor::isLoaded() const
{
    return loaded.load();
}

bool EbpfMonitor::startSensing()
{
    start(QThread::InheritPriority);
    return isLoaded();
}

bool EbpfMonitor::stopAndDelete(QObject *owner, int waitMs)
{
    return stopSensorThread(this, owner, waitMs);
}

void EbpfMonitor::release()
{
    lostMapFd = -1;
    lostReported = 0;
    lossReport = LossReport();
    ringBuffer.reset();
    links.clear();
    object.reset();
}

bool EbpfMonitor::loadAndAttach(const QString &path)
{
    // The bytes are read once through a checked descriptor and loaded from
    // memory, so the file cannot be swapped between check and load.
    BpfObjectFile file;
    QString refused;
    if (!readTrustedBpfObject(path, &file, &refused)) {
        release();
        loaded = false;
        setLastError(QStringLiteral("bpf_object__open_file(%1): %2").arg(path, refused));
        return false;
    }
    return loadAndAttachFile(file);
}

bool EbpfMonitor::loadAndAttachFile(const BpfObjectFile &file)
{
    release();
    loaded = false;
    clearLibbpfLog();

    auto fail = [this](const QString &text) {
        setLastError(text);
        return false;
    };

    BpfLoadStep failedStep = BpfLoadStep::Open;
    object = loadBpfObject(file, &failedStep, [](bpf_object *opened) {
        // Many CPUs fill a ring faster than one reader empties a small one.
        if (bpf_map *events = bpf_object__find_map_by_name(opened, "events")) {
            const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
            const long pages = ::sysconf(_SC_PHYS_PAGES);
            const long pageSize = ::sysconf(_SC_PAGESIZE);
            const quint64 memory
                = pages > 0 && pageSize > 0 ? quint64(pages) * quint64(pageSize) : 0;
            (void)bpf_map__set_max_entries(events, ringBytesFor(int(cpus), memory));
        }
    });
    if (!object && failedStep == BpfLoadStep::Open)
        return fail(QStringLiteral("bpf_object__open_file(%1): %2").arg(file.path, libbpfLog()));
    if (!object)
        return fail(QStringLiteral("bpf_object__load: %1").arg(libbpfLog()));

    bpf_map *events = bpf_object__find_map_by_name(object.get(), "events");
    if (!events)
        return fail(QStringLiteral("map 'events' not found in object"));
    const int eventsFd = bpf_map__fd(events);
    if (eventsFd < 0)
        return fail(QStringLiteral("map fd for 'events' unavailable"));
    // Objects without the counter (older builds, test fixtures) still load.
    if (bpf_map *lost = bpf_object__find_map_by_name(object.get(), EDR_LOST_MAP))
        lostMapFd = bpf_map__fd(lost);
    ringBuffer.reset(ring_buffer__new(eventsFd, &EbpfMonitor::onRingBufferSample, this, nullptr));
    if (!ringBuffer)
        return fail(QStringLiteral("ring_buffer__new: %1").arg(libbpfLog()));

    QString failedProgram;
    if (!attachBpfPrograms(object.get(), BpfAttach::EveryProgram, &links, &failedProgram))
        return fail(QStringLiteral("attach %1: %2").arg(failedProgram, libbpfLog()));
    if (links.empty())
        return fail(QStringLiteral("no programs attached"));

    setLastError(QString());
    loaded = true;
    return true;
}

void EbpfMonitor::run()
{
    if (!loaded || !ringBuffer)
        return;
    while (!isInterruptionRequested()) {
        int result = ring_buffer__poll(ringBuffer.get(), kPollTimeoutMs);
        // The probes wake this thread only once a batch has gathered, and an
        // epoll time-out consumes nothing: take what is there either way.
        if (result >= 0 && !isInterruptionRequested())
            result = ring_buffer__consume(ringBuffer.get());
        reportLoss(false);
        // Any signal delivered to this thread interrupts the wait; that is no
        // reason to end the telemetry.
        if (result >= 0 || result == -EINTR || result == kStopPolling)
            continue;
        setLastError(QStringLiteral("ring_buffer__poll: %1").arg(-result));
        loaded = false;
        break;
    }
    reportLoss(true);
}

quint64 EbpfMonitor::lostRecords() const
{
    if (lostMapFd < 0)
        return 0;
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0)
        return 0;
    std::vector<quint64> perCpu(static_cast<std::size_t>(cpus), 0);
    const quint32 key = 0;
    if (bpf_map_lookup_elem(lostMapFd, &key, perCpu.data()) != 0)
        return 0;
    quint64 total = 0;
    for (const quint64 count : perCpu)
        total += count;
    return total;
}

void EbpfMonitor::reportLoss(bool final)
{
    const quint64 total = lostRecords();
    if (total > lostReported) {
        lossReport.add(total - lostReported);
        lostReported = total;
    }
    const quint64 count = final
        ? lossReport.takeAll()
        : lossReport.takeDue(static_cast<qint64>(monotonicNowNs() / 1000000));
    if (count > 0)
        qWarning("EbpfMonitor: %llu telemetry records lost: the ring buffer was full",
            static_cast<unsigned long long>(count));
}

int EbpfMonitor::onRingBufferSample(void *ctx, void *data, size_t size)
{
    auto *monitor = static_cast<EbpfMonitor *>(ctx);
    monitor->handleEvent(data, size);
    return monitor->isInterruptionRequested() ? kStopPolling : 0;
}

void EbpfMonitor::handleEvent(const void *data, size_t size)
{
    bool programPathCut = false;
    std::optional<BehaviorEvent> ev = decodeEbpfEvent(
        data, size, monotonicNowNs(), QDateTime::currentMSecsSinceEpoch(), &programPathCut);
    if (!ev)
        return;
    if (ev->category == EventCategory::ProcessCreate)
        settleExecutedProgram(*ev, programPathCut);
    emit event(*ev);
}
