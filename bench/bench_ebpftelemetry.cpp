// eBPF telemetry costs: the per-syscall overhead of the generic sys_enter and
// sys_exit programs, an exec storm, and how many records per second pass
// through ring buffer, decoding and queued emission without loss.
// Needs root and the built objects; run: build/bench/bench_ebpftelemetry
#include "../bpf/edr_event.h"
#include "ebpfeventdecoder.h"
#include "ebpfmonitor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <bpf/bpf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double nsPerGetppid(long iterations)
{
    const auto start = Clock::now();
    for (long i = 0; i < iterations; ++i)
        ::syscall(SYS_getppid);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

double execStormSeconds(int count)
{
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/true", "true", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Other loaded programs named like ours (a concurrent test run) would also
// weigh on the unattached baseline; the count is printed with the results.
int loadedTelemetryPrograms()
{
    int count = 0;
    __u32 id = 0;
    while (bpf_prog_get_next_id(id, &id) == 0) {
        const int fd = bpf_prog_get_fd_by_id(id);
        if (fd < 0)
            continue;
        bpf_prog_info info {};
        __u32 length = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0
            && (std::strncmp(info.name, "edr_sys_enter", sizeof info.name) == 0
                || std::strncmp(info.name, "edr_sys_exit", sizeof info.name) == 0))
            ++count;
        ::close(fd);
    }
    return count;
}

template<typename F> double minOf(int rounds, F measure)
{
    double best = 1e300;
    for (int i = 0; i < rounds; ++i)
        best = std::min(best, measure());
    return best;
}

void benchSyscallOverhead()
{
    const long iterations = 2'000'000;
    std::printf("getppid loop, %ld calls, best of 5 rounds, other syscall telemetry "
                "programs already loaded: %d\n",
        iterations, loadedTelemetryPrograms());
    const double before = minOf(5, [&] { return nsPerGetppid(iterations); });
    double attached = 0;
    {
        EbpfMonitor monitor;
        if (!monitor.isLoaded()) {
            std::printf("  telemetry not loaded: %s\n", qPrintable(monitor.lastError()));
            return;
        }
        monitor.start();
        attached = minOf(5, [&] { return nsPerGetppid(iterations); });
    }
    const double after = minOf(5, [&] { return nsPerGetppid(iterations); });
    const double baseline = std::min(before, after);
    std::printf(
        "  not attached: %.1f ns/call (before %.1f, after %.1f)\n", baseline, before, after);
    std::printf("  attached:     %.1f ns/call  => %.1f ns added per unrelated syscall\n", attached,
        attached - baseline);
}

void benchExecStorm()
{
    const int count = 3000;
    std::printf("exec storm: %d x fork+exec /bin/true, best of 3 rounds\n", count);
    const double before = minOf(3, [&] { return execStormSeconds(count); });
    double attached = 0;
    {
        EbpfMonitor monitor;
        if (!monitor.isLoaded())
            return;
        monitor.start();
        attached = minOf(3, [&] { return execStormSeconds(count); });
    }
    const double after = minOf(3, [&] { return execStormSeconds(count); });
    const double baseline = std::min(before, after);
    std::printf("  not attached: %.3f s (%.1f us/exec)\n", baseline, baseline * 1e6 / count);
    std::printf("  attached:     %.3f s (%.1f us/exec)  => %+.1f%%\n", attached,
        attached * 1e6 / count, (attached / baseline - 1.0) * 100.0);
}

void benchDecoding()
{
    EbpfEventRecord record {};
    record.type = EDR_EVENT_EXECVE;
    record.pid = 1234;
    std::strcpy(record.comm, "bash");
    std::strcpy(record.filename, "/usr/bin/python3");
    std::strcpy(record.argv, "python3 -c import this");
    const int n = 1'000'000;
    const quint64 mono = monotonicNowNs();
    const qint64 wall = QDateTime::currentMSecsSinceEpoch();
    qint64 sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        sink += decodeEbpfEvent(&record, sizeof record, mono, wall)->detail.size();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    std::printf("decoding alone: %.0f ns/record (%d records, checksum %lld)\n", ns, n,
        static_cast<long long>(sink));
}

// Generates memfd_create records at a fixed rate (0: as fast as possible) and
// counts the events of this process that arrive on the main thread.
void benchThroughput(QCoreApplication &app, int ratePerSecond, double seconds)
{
    const QByteArray marker
        = QByteArrayLiteral("halvane-bench-") + QByteArray::number(ratePerSecond);
    EbpfMonitor monitor;
    if (!monitor.isLoaded())
        return;
    const qint32 self = ::getpid();
    long received = 0;
    QObject receiver;
    QObject::connect(
        &monitor, &EbpfMonitor::event, &receiver,
        [&](const BehaviorEvent &ev) {
            if (ev.pid == self && ev.path.size() == marker.size()
                && ev.path == QLatin1String(marker))
                ++received;
        },
        Qt::QueuedConnection);
    monitor.start();

    std::atomic<long> generated { 0 };
    std::atomic<bool> done { false };
    double generatorSeconds = 0;
    std::thread generator([&] {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        long made = 0;
        for (;;) {
            const auto now = Clock::now();
            if (now >= end)
                break;
            if (ratePerSecond > 0) {
                const long due = static_cast<long>(
                    std::chrono::duration<double>(now - start).count() * ratePerSecond);
                if (made >= due)
                    continue;
            }
            const int fd = ::memfd_create(marker.constData(), MFD_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            ++made;
        }
        generatorSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        generated = made;
        done = true;
    });

    // Drain until the count stops moving for a second after generation ended.
    QElapsedTimer sinceChange;
    sinceChange.start();
    long lastSeen = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (received != lastSeen) {
            lastSeen = received;
            sinceChange.restart();
        }
        if (done && sinceChange.elapsed() > 1000)
            app.quit();
    });
    QElapsedTimer wall;
    wall.start();
    poll.start(50);
    app.exec();
    generator.join();
    const double drained = wall.elapsed() / 1000.0;
    std::printf("  %s: generated %ld in %.2f s (%.0f/s), received %ld, lost %ld, "
                "all delivered within %.2f s\n",
        ratePerSecond > 0 ? qPrintable(QStringLiteral("paced %1/s").arg(ratePerSecond)) : "unpaced",
        generated.load(), generatorSeconds, generated.load() / generatorSeconds, received,
        generated.load() - received, drained - 1.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerBehaviorEventMetaTypes();
    if (::geteuid() != 0) {
        std::printf("needs root to load eBPF programs\n");
        return 1;
    }
    {
        EbpfMonitor probe;
        if (!probe.isLoaded()) {
            std::printf("telemetry not loaded: %s\n", qPrintable(probe.lastError()));
            return 1;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchSyscallOverhead();
    benchExecStorm();
    benchDecoding();
    std::printf("records through ring buffer, decoding and queued emission:\n");
    benchThroughput(app, 100'000, 3.0);
    benchThroughput(app, 200'000, 3.0);
    benchThroughput(app, 0, 3.0);
    return 0;
}
