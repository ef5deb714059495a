// The monitor and the daemon under an event storm, run as the init of private
// pid and mount namespaces (re-executed under unshare, as root):
//   1. `edr watch --report-only` while a generator execs, mprotects memory
//      executable and drops files: events handled per second, resident memory
//      sampled every second (a growing backlog shows as growing memory), and
//      how long the monitor still prints after the storm ended;
//   2. the daemon's resident memory when idle;
//   3. the daemon's answer time to "ping" during the same storm.
// The generator paces each operation but cannot go faster than the machine
// lets it: it prints the rates it reached and how long the storm really took,
// and the storm figures below are per second of that real duration.
// Usage: bench_edr [storm seconds, default 30] [rate scale, default 1]
// Generator mode (internal): bench_edr --generate SECONDS DIR SCALE
#include "benchsupport.h"
#include "uniquefd.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Each spawned /bin/true receives this process's environment unchanged through posix_spawn.
extern char **environ;

namespace {

// Operations per second of each generator thread, times the scale argument.
constexpr int ExecsPerSecond = 200;
constexpr int MprotectsPerSecond = 1000;
constexpr int DropsPerSecond = 200;
int scale = 1;

// Operation n is due at start + n/perSecond seconds. Because each due time is absolute, a slow
// operation does not push later ones back; the loop runs late and then does the overdue ones back
// to back. The count depends only on the schedule, never on elapsed time. For example, 200/s for
// 30 s always makes 6000 calls (n*5000 µs < 30 s). That is why the real duration can exceed
// seconds. perSecond must not be zero.
void paced(
    int perSecond, int seconds, const std::function<void(int)> &operation, std::atomic<long> &count)
{
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (long n = 0;; ++n) {
        const auto due = start + std::chrono::microseconds(n * 1000000 / perSecond);
        if (due >= end)
            break;
        std::this_thread::sleep_until(due);
        operation(int(n));
        ++count;
    }
}

// The three paced threads run side by side. Each thread always finishes its whole count, so the
// slowest one sets how long generate takes. The rates printed are per second of that measured
// time.
int generate(int seconds, const QString &dir)
{
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long> execs { 0 }, mprotects { 0 }, drops { 0 };
    std::thread execThread([&] {
        paced(
            ExecsPerSecond * scale, seconds,
            [](int) {
                char *args[] = { const_cast<char *>("/bin/true"), nullptr };
                pid_t pid;
                // No file actions or attributes are passed. Waiting for each child keeps one
                // /bin/true alive per thread, so a spawn slower than 1/rate makes this thread fall
                // behind.
                if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) == 0)
                    waitpid(pid, nullptr, 0);
            },
            execs);
    });
    std::thread memoryThread([&] {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        paced(
            MprotectsPerSecond * scale, seconds,
            [page](int) {
                void *m = mmap(
                    nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (m == MAP_FAILED)
                    return;
                // mprotect's result is ignored. Each operation maps a fresh page and unmaps it at
                // once, so memory does not accumulate.
                mprotect(m, page, PROT_READ | PROT_EXEC);
                munmap(m, page);
            },
            mprotects);
    });
    const QByteArray base = QFile::encodeName(dir);
    std::thread dropThread([&] {
        paced(
            DropsPerSecond * scale, seconds,
            [&base](int n) {
                // n % 64 cycles over 64 names, so later drops truncate and rewrite earlier files;
                // for example, n=130 writes drop-2.bin. The directory never holds more than 64
                // drops.
                const QByteArray path = base + "/drop-" + QByteArray::number(n % 64) + ".bin";
                UniqueFd fd(
                    ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                if (fd)
                    (void)!::write(fd.get(), "storm payload\n", 14);
            },
            drops);
    });
    execThread.join();
    memoryThread.join();
    dropThread.join();
    const double took
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The warning appears only when the run took more than 5% longer than asked, for example over
    // 31.5 s for a 30 s storm.
    std::printf("generated execs=%ld mprotects=%ld drops=%ld in %.1f s (asked %d s): "
                "%.0f exec/s, %.0f mprotect/s, %.0f drop/s%s\n",
        execs.load(), mprotects.load(), drops.load(), took, seconds, execs / took, mprotects / took,
        drops / took, took > seconds * 1.05 ? " -- the generator fell behind the asked rates" : "");
    return 0;
}

// Inherited HALVANE_, XDG_ and NOTIFY_SOCKET variables are removed first. HOME, the XDG data paths
// and the rules path are then pointed into the scratch dir, so the child only sees settings made
// here. The loop walks a copy of the key list, so removing entries while iterating is fine.
QProcessEnvironment scanctlEnvironment(const QString &dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys()) {
        if (name.startsWith(QLatin1String("HALVANE_")) || name.startsWith(QLatin1String("XDG_"))
            || name == QLatin1String("NOTIFY_SOCKET"))
            env.remove(name);
    }
    env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dir + QStringLiteral("/xdg-dirs"));
    // One rule that never matches, so every drop costs a real scan.
    env.insert(QStringLiteral("HALVANE_RULES"), dir + QStringLiteral("/rules"));
    return env;
}

// Writing N to ns_last_pid makes the next pid allocated in this pid namespace N+1. If the file
// cannot be opened, nothing happens and pids keep their normal sequence.
void setNextPid(int last)
{
    QFile file(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::number(last));
}

// Re-runs this binary in --generate mode with the current scale. Its forwarded channels put the
// generator's rate line straight onto this process's output. The caller owns the returned QProcess
// and must delete it. The result of waitForStarted is not checked.
QProcess *startGenerator(int seconds, const QString &dropDir)
{
    auto *generator = new QProcess;
    generator->setProcessChannelMode(QProcess::ForwardedChannels);
    generator->start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--generate"), QString::number(seconds), dropDir,
            QString::number(scale) });
    generator->waitForStarted();
    return generator;
}

// The generator is started only after the watch prints its telemetry status line, whether
// telemetry loaded or not. The loop reads standard error in 100 ms slices until the watch exits at
// the end of its window.
void watchUnderStorm(const QString &dir, int seconds)
{
    // Generator pids above 1000: its events are scored like any process's.
    setNextPid(5000);
    QProcess watch;
    watch.setProcessEnvironment(scanctlEnvironment(dir));
    watch.setWorkingDirectory(dir);
    // Thirty seconds beyond the asked storm leave time for a backlog to drain and for a generator
    // that ran late.
    const int window = seconds + 30;
    watch.start(QStringLiteral(SCANCTL_PATH),
        { QStringLiteral("edr"), QStringLiteral("watch"), QStringLiteral("--report-only"),
            QStringLiteral("--seconds"), QString::number(window) });
    watch.waitForStarted();
    watch.setReadChannel(QProcess::StandardError);
    QByteArray pending;
    long eventLines = 0;
    long reportLines = 0;
    QElapsedTimer clock;
    clock.start();
    // -1 stands for "not happened yet" in stormStart, stormEnd and lastEventAt.
    qint64 stormStart = -1;
    qint64 stormEnd = -1;
    qint64 lastEventAt = -1;
    qint64 nextSample = 0;
    QList<qint64> rssKb;
    qint64 peakKb = 0;
    long eventsAtStormEnd = 0;
    QProcess *generator = nullptr;

    while (watch.state() != QProcess::NotRunning) {
        watch.waitForReadyRead(100);
        pending += watch.readAllStandardError();
        int newline;
        // Only complete lines are handled; a partial trailing line stays in pending until the next
        // read completes it.
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            if (line.startsWith("EDR | ")) {
                ++eventLines;
                // Every EDR line counts towards eventLines. Only lines naming the generator, its
                // drops or /bin/true move lastEventAt, which measures how long the backlog lasted.
                if (line.contains("bench_edr") || line.contains("/drops/")
                    || line.contains("image=/bin/true") || line.contains("image=/usr/bin/true"))
                    lastEventAt = clock.elapsed();
            } else if (line.startsWith("REPORT-ONLY | ")) {
                ++reportLines;
            } else if (stormStart < 0
                && (line.contains("eBPF kernel telemetry")
                    || line.contains("eBPF not available"))) {
                stormStart = clock.elapsed();
                generator = startGenerator(seconds, dir + QStringLiteral("/drops"));
            }
        }
        // Without an event loop, a QProcess learns of its child's end only here.
        if (generator && stormEnd < 0 && generator->waitForFinished(0)) {
            stormEnd = clock.elapsed();
            eventsAtStormEnd = eventLines;
        }
        // nextSample advances in 1000 ms steps, so after a long wait the missed samples are taken
        // one per loop pass. RSS samples are kept only between storm start and end, while the
        // VmHWM peak covers the whole run.
        if (clock.elapsed() >= nextSample) {
            nextSample += 1000;
            const qint64 rss = statusKb(watch.processId(), "VmRSS");
            if (rss > 0 && stormStart >= 0 && stormEnd < 0)
                rssKb << rss;
            peakKb = std::max(peakKb, statusKb(watch.processId(), "VmHWM"));
        }
    }
    // This covers a watch that exits before the generator does. waitForFinished uses Qt's default
    // timeout here.
    if (generator)
        generator->waitForFinished();
    delete generator;

    // The divisor is the generator's real run, from its start to when its end was noticed. For
    // example, 6000 events over 32.0 s print as 188/s.
    const double stormSeconds = (stormEnd - stormStart) / 1000.0;
    std::printf("\n[edr watch --report-only, %d s storm asked at %d exec/s, %d mprotect/s, "
                "%d drop/s; it took %.1f s]\n",
        seconds, ExecsPerSecond * scale, MprotectsPerSecond * scale, DropsPerSecond * scale,
        stormSeconds);
    std::printf("events printed during storm: %ld (%.0f/s), after it: %ld\n", eventsAtStormEnd,
        eventsAtStormEnd / stormSeconds, eventLines - eventsAtStormEnd);
    std::printf("REPORT-ONLY decisions: %ld\n", reportLines);
    std::printf("last storm event printed %.1f s after the storm ended\n",
        (lastEventAt - stormEnd) / 1000.0);
    if (!rssKb.isEmpty()) {
        // The middle sample is the one at index size/2.
        std::printf("RSS during storm: first %lld kB, middle %lld kB, last %lld kB\n",
            rssKb.first(), rssKb.at(rssKb.size() / 2), rssKb.last());
    }
    std::printf("peak RSS (VmHWM): %lld kB\n", peakKb);
}

// Each ping opens a new connection, so the time includes connecting. It reads until a newline
// arrives and returns -1 on a connect or read timeout, or on any reply other than exactly
// "pong\n".
double pingMs(const QString &socketPath)
{
    QElapsedTimer timer;
    timer.start();
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("ping");
    QByteArray reply;
    while (!reply.endsWith('\n') && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    return reply == "pong\n" ? timer.nsecsElapsed() / 1e6 : -1;
}

// Waits until the daemon's output mentions eBPF, or for 30 s without output, then idles 10 s and
// takes 50 pings. After that it pings back to back for as long as the generator runs.
void daemonIdleAndUnderStorm(const QString &dir, int seconds)
{
    // Generator pids up to 1000 are protected: the enforcing daemon scores
    // nothing of the storm and kills nothing, yet filters and scans every event.
    setNextPid(300);
    const QString socketPath = dir + QStringLiteral("/control.sock");
    QProcess daemon;
    daemon.setProcessEnvironment(scanctlEnvironment(dir));
    daemon.setWorkingDirectory(dir);
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(QStringLiteral(SCANCTL_PATH),
        { QStringLiteral("edr"), QStringLiteral("daemon"), QStringLiteral("--socket-path"),
            socketPath });
    daemon.waitForStarted();
    QByteArray output;
    while (!output.contains("eBPF") && daemon.waitForReadyRead(30000))
        output += daemon.readAll();
    QThread::sleep(10);
    std::printf("\n[edr daemon]\n");
    std::printf("idle RSS after 10 s: %lld kB (peak %lld kB)\n",
        statusKb(daemon.processId(), "VmRSS"), statusKb(daemon.processId(), "VmHWM"));
    std::vector<double> idle;
    for (int i = 0; i < 50; ++i)
        idle.push_back(pingMs(socketPath));

    QProcess *generator = startGenerator(seconds, dir + QStringLiteral("/drops"));
    std::vector<double> storm;
    long failures = 0;
    while (generator->state() != QProcess::NotRunning) {
        const double ms = pingMs(socketPath);
        if (ms < 0)
            ++failures;
        else
            storm.push_back(ms);
        // Discarding the merged output each round keeps the daemon's pipe from filling up.
        daemon.readAll();
        // Returns after at most 100 ms, which paces the pings and lets the loop notice the
        // generator's exit.
        generator->waitForFinished(100);
    }
    delete generator;
    const auto report = [](const char *label, std::vector<double> values) {
        if (values.empty())
            return;
        std::sort(values.begin(), values.end());
        // The value is taken at index floor(q*(n-1)). For 50 pings, p95 is index 46 (0.95*49 =
        // 46.55) and the median is index 24.
        const auto at = [&values](double q) { return values[size_t(q * (values.size() - 1))]; };
        std::printf("ping %s: n=%zu median %.2f ms, p95 %.2f ms, max %.2f ms\n", label,
            values.size(), at(0.5), at(0.95), values.back());
    };
    report("idle", idle);
    report("during storm", storm);
    std::printf("ping failures during storm: %ld\n", failures);
    std::printf("RSS after storm: %lld kB (peak %lld kB)\n", statusKb(daemon.processId(), "VmRSS"),
        statusKb(daemon.processId(), "VmHWM"));
    // The daemon does not stop by itself, so it is killed once the figures are printed.
    daemon.kill();
    daemon.waitForFinished();
}

} // namespace

int main(int argc, char **argv)
{
    // Generator mode is handled before the root check and the re-exec, so the child only
    // generates.
    if (argc >= 2 && QByteArray(argv[1]) == "--generate") {
        // Never fall through into the benchmark itself: that would recurse.
        if (argc < 5)
            return 2;
        // atoi returns 0 on a non-number, and the max turns that into 1.
        scale = std::max(1, atoi(argv[4]));
        return generate(atoi(argv[2]), QFile::decodeName(argv[3]));
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_edr runs the enforcing daemon: run it as root\n");
        return 1;
    }
    // If the marker variable is not set, the exit status comes from reexecIsolated. The benchmark
    // body runs only in the process where the marker is set.
    if (!qEnvironmentVariableIsSet(IsolatedMarker))
        return reexecIsolated(argv);

    QCoreApplication app(argc, argv);
    // A storm shorter than 5 s is raised to 5 s.
    const int seconds = argc > 1 ? std::max(5, atoi(argv[1])) : 30;
    scale = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    if (!mountScratchFolders())
        return 1;
    // QTemporaryDir removes the directory and its contents when it goes out of scope at the end of
    // main.
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + QStringLiteral("/drops"));
    QDir().mkpath(dir.path() + QStringLiteral("/home"));
    QDir().mkpath(dir.path() + QStringLiteral("/rules"));
    QFile rule(dir.path() + QStringLiteral("/rules/bench.yar"));
    rule.open(QIODevice::WriteOnly);
    // The drops only contain "storm payload", so this string never matches them.
    rule.write("rule bench_never { strings: $m = \"halvane-bench-never-present-7f3a\" "
               "condition: $m }\n");
    rule.close();

    watchUnderStorm(dir.path(), seconds);
    daemonIdleAndUnderStorm(dir.path(), seconds);
    return 0;
}
