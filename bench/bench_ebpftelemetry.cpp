// eBPF telemetry costs: the per-syscall overhead of the one syscall-exit
// program (tp_btf/sys_exit), an exec storm, and how many records per second
// pass through ring buffer, decoding and queued emission without loss.
// Needs root and the built objects; run: build/bench/bench_ebpftelemetry
#include "../bpf/edr_event.h"
#include "ebpfeventdecoder.h"
#include "ebpfmonitor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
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

double runExecStorm(int count)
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

// The storm runs in a process forked before any monitor existed: forking the
// monitoring process itself would also copy the page tables of its mapped
// ring buffer, a cost that other processes' executions never pay.
struct StormWorker
{
    int request = -1;
    int reply = -1;
    pid_t pid = -1;

    bool start()
    {
        int toWorker[2], fromWorker[2];
        if (::pipe(toWorker) != 0 || ::pipe(fromWorker) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(toWorker[1]);
            ::close(fromWorker[0]);
            int count = 0;
            while (::read(toWorker[0], &count, sizeof count) == sizeof count) {
                const double seconds = runExecStorm(count);
                if (::write(fromWorker[1], &seconds, sizeof seconds) != sizeof seconds)
                    break;
            }
            ::_exit(0);
        }
        ::close(toWorker[0]);
        ::close(fromWorker[1]);
        request = toWorker[1];
        reply = fromWorker[0];
        return pid > 0;
    }
    double storm(int count) const
    {
        double seconds = -1;
        if (::write(request, &count, sizeof count) != sizeof count
            || ::read(reply, &seconds, sizeof seconds) != sizeof seconds)
            return -1;
        return seconds;
    }
    ~StormWorker()
    {
        if (pid > 0) {
            ::close(request);
            ::close(reply);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Other loaded programs named like ours (a concurrent test run) would also
// weigh on the unattached baseline; the count is printed with the results. It
// is taken before this process loads anything: a program it closed may still
// be listed for a moment while the kernel frees it.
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

// Runs of this process's own programs that the kernel skipped because the
// same program was already active on that CPU (a preempted run).
quint64 ownRecursionMisses()
{
    quint64 misses = 0;
    const QStringList entries
        = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files);
    for (const QString &entry : entries) {
        bpf_prog_info info {};
        __u32 length = sizeof info;
        if (bpf_obj_get_info_by_fd(entry.toInt(), &info, &length) == 0 && info.type != 0
            && length >= offsetof(bpf_prog_info, recursion_misses) + sizeof info.recursion_misses)
            misses += info.recursion_misses;
    }
    return misses;
}

template<typename F> double minOf(int rounds, F measure)
{
    double best = 1e300;
    for (int i = 0; i < rounds; ++i)
        best = std::min(best, measure());
    return best;
}

void benchSyscallOverhead(int othersLoaded)
{
    const long iterations = 2'000'000;
    std::printf("getppid loop, %ld calls, best of 5 rounds, other syscall telemetry "
                "programs already loaded: %d\n",
        iterations, othersLoaded);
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds alternate between the states so that a change in the machine's load
// weighs on all of them alike; each state reports its median round.
void benchExecStorm(const StormWorker &worker)
{
    const int count = 1000;
    const int rounds = 7;
    std::printf("exec storm: %d x fork+exec /bin/true per round, median of %d alternating "
                "rounds\n",
        count, rounds);
    std::vector<double> detached, attachedIdle, attachedRead;
    for (int round = 0; round < rounds; ++round) {
        detached.push_back(worker.storm(count));
        {
            EbpfMonitor monitor; // attached, nobody drains the ring
            if (!monitor.isLoaded())
                return;
            attachedIdle.push_back(worker.storm(count));
        }
        {
            EbpfMonitor monitor;
            monitor.start();
            attachedRead.push_back(worker.storm(count));
        }
    }
    const double base = median(detached);
    const auto line = [&](const char *label, double seconds) {
        std::printf("  %-34s %.1f us/exec  (%+.1f%%)\n", label, seconds * 1e6 / count,
            (seconds / base - 1.0) * 100.0);
    };
    line("not attached:", base);
    line("attached, ring not drained:", median(attachedIdle));
    line("attached, poll thread decoding:", median(attachedRead));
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
    const quint64 skipped = ownRecursionMisses();
    std::printf("  %s: generated %ld in %.2f s (%.0f/s), received %ld, lost %ld, "
                "all delivered within %.2f s, program runs skipped by the kernel %llu\n",
        ratePerSecond > 0 ? qPrintable(QStringLiteral("paced %1/s").arg(ratePerSecond)) : "unpaced",
        generated.load(), generatorSeconds, generated.load() / generatorSeconds, received,
        generated.load() - received, drained - 1.0, static_cast<unsigned long long>(skipped));
}

} // namespace

int main(int argc, char **argv)
{
    StormWorker worker; // before Qt starts any thread and before any monitor
    if (!worker.start()) {
        std::printf("cannot start the exec storm worker\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    registerBehaviorEventMetaTypes();
    if (::geteuid() != 0) {
        std::printf("needs root to load eBPF programs\n");
        return 1;
    }
    const int othersLoaded = loadedTelemetryPrograms();
    {
        EbpfMonitor probe;
        if (!probe.isLoaded()) {
            std::printf("telemetry not loaded: %s\n", qPrintable(probe.lastError()));
            return 1;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchSyscallOverhead(othersLoaded);
    benchExecStorm(worker);
    benchDecoding();
    std::printf("records through ring buffer, decoding and queued emission:\n");
    benchThroughput(app, 100'000, 3.0);
    benchThroughput(app, 200'000, 3.0);
    benchThroughput(app, 0, 3.0);
    return 0;
}
