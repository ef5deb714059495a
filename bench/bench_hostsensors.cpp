// Cost of the host sensors' /proc walks as the process count grows, how long
// they hold the main thread at the largest level, and the cost of setting up
// the inotify sensor's full 4096 watches.
//
//   build/bench/bench_hostsensors [levels...]   (default: 100 1000 5000)
//
// Main-thread stall: for 12 s, a file event every 20 ms (a new file each time,
// so attribution walks whenever its throttle lets it) and the inspector on its
// 5 s timer, while a 5 ms timer records how late the event loop serves it.
// Once with both walks on the main thread, the way they ran before, and once
// the way the monitor runs them now (attribution walk and inspector reading
// on pool threads).
//
// Idle children are forked from this program before anything else runs;
// they die with it (parent-death signal) and are killed and reaped at the end.
#include "fileattribution.h"
#include "inotifymonitor.h"
#include "procfs.h"
#include "procmemorysensor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Runs = 7;

std::vector<pid_t> children;

bool spawnIdleChildren(int count)
{
    while (int(children.size()) < count) {
        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                ::pause();
        }
        children.push_back(pid);
    }
    return true;
}

void reapChildren()
{
    for (const pid_t pid : children)
        ::kill(pid, SIGKILL);
    for (const pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    children.clear();
}

struct Timing
{
    double medianMs = 0;
    double minMs = 0;
};

template<typename Fn> Timing measure(Fn &&fn)
{
    std::vector<double> samples;
    for (int i = 0; i < Runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        fn();
        samples.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    return Timing { samples[samples.size() / 2], samples.front() };
}

QString fmt(const Timing &t)
{
    return QStringLiteral("%1 (min %2)").arg(t.medianMs, 0, 'f', 1).arg(t.minMs, 0, 'f', 1);
}

// A root with 64 folders of 63 folders each: 4097 folders, one more than the cap.
bool makeTree(const QString &root)
{
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 63; ++j) {
            if (!QDir().mkpath(QStringLiteral("%1/d%2/d%3").arg(root).arg(i).arg(j)))
                return false;
        }
    }
    return true;
}

struct Stall
{
    double maxMs = 0;
    int over100 = 0;
    int fileEvents = 0;
    int answered = 0;
};

Stall measureStall(QCoreApplication &app, const QString &dir, bool offMainThread)
{
    constexpr int Seconds = 12;
    Stall stall;
    ProcInspector inspector;
    FileAttribution attribution;
    QTimer inspectorTimer;
    if (offMainThread) {
        inspector.start(5000);
    } else {
        QObject::connect(&inspectorTimer, &QTimer::timeout, [&] { inspector.scanAll(); });
        inspectorTimer.start(5000);
        QTimer::singleShot(0, [&] { inspector.scanAll(); });
    }
    QTimer files;
    QObject::connect(&files, &QTimer::timeout, [&] {
        const QString path = QStringLiteral("%1/event-%2-%3")
                                 .arg(dir)
                                 .arg(offMainThread ? 1 : 0)
                                 .arg(stall.fileEvents++);
        QFile(path).open(QIODevice::WriteOnly);
        if (offMainThread) {
            attribution.attributePid(path, [&stall](int) { ++stall.answered; });
        } else {
            attribution.attributePid(path);
            ++stall.answered;
        }
    });
    files.start(20);
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double gap = sinceTick.nsecsElapsed() / 1e6 - 5.0;
        sinceTick.restart();
        stall.maxMs = std::max(stall.maxMs, gap);
        if (gap > 100)
            ++stall.over100;
    });
    probe.start(5);
    QTimer::singleShot(Seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    return stall;
}

} // namespace

int main(int argc, char **argv)
{
    QList<int> levels;
    for (int i = 1; i < argc; ++i)
        levels.append(QByteArray(argv[i]).toInt());
    if (levels.isEmpty())
        levels = { 100, 1000, 5000 };
    std::sort(levels.begin(), levels.end());

    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString unheld = dir.filePath(QStringLiteral("unheld.txt"));
    QFile(unheld).open(QIODevice::WriteOnly);
    const QString canonical = QFileInfo(unheld).canonicalFilePath();

    out << "| idle children | processes in /proc | attribution walk, ms | inspector scan, ms |\n";
    out << "|---:|---:|---:|---:|\n";
    for (const int level : std::as_const(levels)) {
        if (!spawnIdleChildren(level)) {
            out << "fork failed at " << children.size() << " children\n";
            break;
        }
        // A file nobody holds: the walk visits every process.
        const Timing walk = measure([&] { findPidHoldingFile(canonical); });
        ProcInspector inspector;
        const Timing scan = measure([&] { inspector.scanAll(); });
        out << "| " << level << " | " << procfs::listPids().size() << " | " << fmt(walk) << " | "
            << fmt(scan) << " |\n";
        out.flush();
    }
    out << "\nmain-thread stall at " << procfs::listPids().size()
        << " processes, 12 s (late = beyond the 5 ms probe interval):\n";
    for (const bool offMainThread : { false, true }) {
        const Stall stall = measureStall(app, dir.path(), offMainThread);
        out << (offMainThread ? "  walks off the main thread: " : "  walks on the main thread:  ")
            << "longest stall " << QString::number(stall.maxMs, 'f', 1) << " ms, " << stall.over100
            << " stalls over 100 ms, " << stall.answered << " of " << stall.fileEvents
            << " file events attributed\n";
        out.flush();
    }
    reapChildren();

    const QString root = dir.filePath(QStringLiteral("tree"));
    if (!makeTree(root)) {
        out << "cannot build the folder tree\n";
        return 1;
    }
    const Timing setUp = measure([&] {
        InotifyMonitor monitor;
        monitor.addWatch(root, EventCategory::FileDrop);
        monitor.init();
    });
    out << "\ninotify set-up, 4097 folders (4096 watched): " << fmt(setUp) << " ms\n";
    return 0;
}
