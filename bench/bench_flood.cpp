// `edr watch --report-only` under a telemetry flood, run as the init of
// private pid and mount namespaces (re-executed under unshare, as root): one
// process makes N mprotect(PROT_READ|PROT_EXEC) calls as fast as it can,
// either on one page (every record the same) or cycling over 4,096 pages
// (records that differ). Measured: peak and sampled resident memory, how long
// a file that matches a YARA rule, dropped while the flood runs, takes to be
// reported, whether the flooder itself is still scored, and resident memory
// a few seconds after the flood against the idle figure before it.
// Usage: bench_flood [calls, default 2000000] [same|distinct, default both]
// Flooder mode (internal): bench_flood --flood CALLS same|distinct
#include "benchsupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// This is the drop's payload. The rule is built from the same bytes with one character escaped.
const QByteArray Marker = "halvane-flood-bench-marker-5d1c0e";

// Maps one page, or 4096 pages, writable once, then keeps setting page i % pages to read+exec; for
// example, call 4097 of a distinct flood hits page 1. After the first call on each page its
// protection no longer changes, yet every call is still a real syscall. Returns 1 if the mapping
// fails.
int flood(long calls, bool distinct)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = distinct ? 4096 : 1;
    auto *base = static_cast<char *>(
        mmap(nullptr, page * pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED)
        return 1;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
        mprotect(base + page * size_t(i % long(pages)), page, PROT_READ | PROT_EXEC);
    const double took
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("flooder pid %d: %ld mprotect calls in %.2f s (%.0f/s)\n", int(getpid()), calls,
        took, calls / took);
    return 0;
}

// If ns_last_pid cannot be opened, nothing happens and pids follow the normal sequence.
void setNextPid(int last)
{
    QFile file(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::number(last));
}

// Reads the watch's standard error line by line while waiting.
struct Watch
{
    QProcess process;
    QByteArray pending;
    QList<QByteArray> lines;

    // Waits up to ms for output, then moves every complete line into lines. lines only grows, so a
    // saved index still points at the same line later.
    void pump(int ms)
    {
        process.waitForReadyRead(ms);
        pending += process.readAllStandardError();
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            lines << pending.left(newline);
            pending.remove(0, newline + 1);
        }
    }
    // Searches forward from the given index and returns -1 if no line matches.
    int find(const QByteArray &needle, int from = 0) const
    {
        for (int i = from; i < lines.size(); ++i) {
            if (lines.at(i).contains(needle))
                return i;
        }
        return -1;
    }
};

void runFlood(const QString &dir, long calls, bool distinct)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys()) {
        if (name.startsWith(QLatin1String("HALVANE_")) || name.startsWith(QLatin1String("XDG_")))
            env.remove(name);
    }
    env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dir + QStringLiteral("/xdg-dirs"));
    env.insert(QStringLiteral("HALVANE_RULES"), dir + QStringLiteral("/rules"));

    Watch watch;
    watch.process.setProcessEnvironment(env);
    watch.process.setWorkingDirectory(dir);
    watch.process.start(QStringLiteral(SCANCTL_PATH),
        { QStringLiteral("edr"), QStringLiteral("watch"), QStringLiteral("--report-only"),
            QStringLiteral("--seconds"), QStringLiteral("120") });
    watch.process.waitForStarted();
    const qint64 watchPid = watch.process.processId();
    QElapsedTimer clock;
    clock.start();
    // "eBPF" matches both the loaded and the not-available status lines. The wait is capped at 30
    // s.
    while (watch.find("eBPF") < 0 && clock.elapsed() < 30000)
        watch.pump(100);
    if (watch.find("eBPF not available") >= 0)
        std::printf("eBPF telemetry did not load; the flood reaches nothing\n");
    // settle starts out invalid and is started on the first pass. The loop keeps pumping for 4 s
    // so that the idle RSS is read after startup.
    for (QElapsedTimer settle; !settle.isValid() || settle.elapsed() < 4000;) {
        if (!settle.isValid())
            settle.start();
        watch.pump(100);
    }
    const qint64 idleKb = statusKb(watchPid, "VmRSS");

    setNextPid(5000); // the flooder is scored like any process
    QProcess flooder;
    flooder.setProcessChannelMode(QProcess::ForwardedChannels);
    flooder.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--flood"), QString::number(calls),
            distinct ? QStringLiteral("distinct") : QStringLiteral("same") });
    flooder.waitForStarted();
    // The pid as text, used to match "pid=N " in the watch's lines.
    const QByteArray flooderPid = QByteArray::number(flooder.processId());
    const int linesBefore = int(watch.lines.size());

    // A drop half a second into the flood.
    const QString drop = QStringLiteral("/tmp/flood-drop.bin");
    bool dropped = false;
    qint64 droppedAt = -1;
    qint64 handledAt = -1;
    qint64 maxRssKb = 0;
    qint64 floodEnd = -1;
    // Each pass searches only the lines added since the last pass, so no line is scanned twice.
    int searchedUpTo = linesBefore;
    const qint64 floodStart = clock.elapsed();
    // Runs until the flooder has finished and either a YARA match has appeared or 30 s have passed
    // since the drop.
    while (floodEnd < 0 || (handledAt < 0 && clock.elapsed() - droppedAt < 30000)) {
        watch.pump(20);
        maxRssKb = std::max(maxRssKb, statusKb(watchPid, "VmRSS"));
        // The drop is written only once, at least 500 ms after the flooder was started.
        if (!dropped && clock.elapsed() - floodStart >= 500) {
            QFile file(drop);
            file.open(QIODevice::WriteOnly);
            file.write("payload " + Marker + "\n");
            file.close();
            dropped = true;
            droppedAt = clock.elapsed();
        }
        if (handledAt < 0 && dropped) {
            // Any "YARA matched" line seen after the drop counts as the drop being handled.
            if (watch.find("YARA matched", searchedUpTo) >= 0)
                handledAt = clock.elapsed();
            searchedUpTo = int(watch.lines.size());
        }
        if (floodEnd < 0 && flooder.waitForFinished(0))
            floodEnd = clock.elapsed();
    }
    // Five more seconds of pumping before the after-flood RSS is read.
    for (QElapsedTimer after; !after.isValid() || after.elapsed() < 5000;) {
        if (!after.isValid())
            after.start();
        watch.pump(100);
    }
    const qint64 afterKb = statusKb(watchPid, "VmRSS");
    const qint64 peakKb = statusKb(watchPid, "VmHWM");

    long flooderEvents = 0;
    long flooderDecisions = 0;
    long summaries = 0;
    for (int i = linesBefore; i < watch.lines.size(); ++i) {
        const QByteArray &line = watch.lines.at(i);
        // The trailing space stops pid=5001 from also matching pid=50012.
        if (line.startsWith("EDR | ") && line.contains("pid=" + flooderPid + " "))
            ++flooderEvents;
        if (line.startsWith("REPORT-ONLY | pid=" + flooderPid + " "))
            ++flooderDecisions;
        if (line.contains("EdrMonitor: flood from"))
            ++summaries;
    }
    std::printf("[%ld mprotect calls, %s records]\n", calls,
        distinct ? "distinct (4,096 pages)" : "identical (one page)");
    std::printf("flood lasted %.2f s\n", (floodEnd - floodStart) / 1000.0);
    std::printf("idle RSS before %lld kB; max sampled %lld kB; peak (VmHWM) %lld kB = %.1f MiB; "
                "5 s after the flood %lld kB (%+lld kB against idle)\n",
        idleKb, maxRssKb, peakKb, peakKb / 1024.0, afterKb, afterKb - idleKb);
    if (handledAt >= 0)
        std::printf("YARA-matching drop reported %.2f s after it was written\n",
            (handledAt - droppedAt) / 1000.0);
    else
        std::printf("YARA-matching drop NOT reported within 30 s\n");
    // Every printed event of the flooder went through both scoring engines.
    std::printf("flooder: %ld events scored and printed, %ld REPORT-ONLY decisions; flood "
                "summary lines %ld\n",
        flooderEvents, flooderDecisions, summaries);
    // Prints at most the first two flood summary lines as examples.
    for (int i = linesBefore, shown = 0; i < watch.lines.size() && shown < 2; ++i) {
        if (watch.lines.at(i).contains("EdrMonitor: flood from")) {
            std::printf("  e.g. %s\n", watch.lines.at(i).constData());
            ++shown;
        }
    }
    QFile::remove(drop);
    watch.process.kill();
    watch.process.waitForFinished();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && QByteArray(argv[1]) == "--flood") {
        if (argc < 4)
            return 2;
        // Flooder mode is handled before the root check and re-exec. Any mode word other than
        // "distinct" means the single-page flood.
        return flood(atol(argv[2]), QByteArray(argv[3]) == "distinct");
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_flood runs the monitor's eBPF sensor: run it as root\n");
        return 1;
    }
    if (!qEnvironmentVariableIsSet(IsolatedMarker))
        return reexecIsolated(argv);

    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Fewer than 1000 calls are raised to 1000.
    const long calls = argc > 1 ? std::max(1000L, atol(argv[1])) : 2000000L;
    const QByteArray which = argc > 2 ? QByteArray(argv[2]) : QByteArray("both");
    if (!mountScratchFolders())
        return 1;
    // The scratch dir is created under /var/lib/halvane from this template, while the drop itself
    // goes to /tmp.
    QTemporaryDir dir(QStringLiteral("/var/lib/halvane/bench-XXXXXX"));
    for (const char *sub : { "home", "rules" })
        QDir().mkpath(dir.path() + QLatin1Char('/') + QLatin1String(sub));
    QFile rule(dir.path() + QStringLiteral("/rules/flood.yar"));
    rule.open(QIODevice::WriteOnly);
    // The dash as an escape: the rule file's own bytes never match.
    rule.write("rule flood_marker { strings: $m = \"" + Marker.left(7) + "\\x2d" + Marker.mid(8)
        + "\" condition: $m }\n");
    rule.close();
    std::printf("machine: %s\n", machineLine().constData());
    // "same" runs only the identical-records flood and "distinct" only the distinct one. Any other
    // value runs both, identical first.
    if (which != "distinct")
        runFlood(dir.path(), calls, false);
    if (which != "same")
        runFlood(dir.path(), calls, true);
    return 0;
}
