// Events per second through the monitor's ingestion on one core: the queue
// the sensors hand events to, the path and own-file checks, the protected-
// process guard and both scoring engines. The mix is what the kernel sensor
// sends (mprotect, mmap, connect, exec, memfd) plus a share of file events,
// for live ordinary processes (children of this program), in report-only mode
// with no YARA rule loaded (a drop scan is YARA's cost, measured elsewhere).
// The guard alone is timed on the same events, with its per-process cache
// checked for every event (as for events handed in one at a time) and without
// the cache, so its share is visible.
//
//   build/bench/bench_ingestion [events, default 1000000] [processes, default 1]
//
// With several processes the events go to each in turn. Beyond the processes
// the guard's cache holds (half the descriptor limit, at most 8,192),
// an event whose process was let go pins it anew.
//
// The program pins itself to one CPU. The monitor's sensors are not started.
#include "benchsupport.h"
#include "edrmonitor.h"
#include "protectedprocess.h"
#include "protectedprocesscache.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<BehaviorEvent> makeMix(
    int count, const std::vector<pid_t> &pids, const QString &fileDir)
{
    std::vector<BehaviorEvent> events;
    events.reserve(size_t(count));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        BehaviorEvent ev;
        ev.pid = int(pids[size_t(i) % pids.size()]);
        ev.timestampMs = now + i / 1000;
        ev.image = QStringLiteral("bench_ingestion");
        switch (i % 20) {
        case 0:
        case 1:
            ev.category = EventCategory::ProcessCreate;
            ev.severity = EventSeverity::Info;
            ev.image = QStringLiteral("/usr/bin/true");
            ev.path = QStringLiteral("/usr/bin/true");
            ev.commandLine = QStringLiteral("true");
            ev.detail = QStringLiteral("/usr/bin/true by bench_ingestion");
            break;
        case 2:
        case 3:
            ev.category = EventCategory::NetworkConnect;
            ev.severity = EventSeverity::Low;
            ev.address = QStringLiteral("127.0.0.1:%1").arg(1024 + i % 5000);
            ev.detail = QStringLiteral("outbound connect by bench_ingestion");
            break;
        case 4:
            ev.category = EventCategory::ScriptPayload;
            ev.severity = EventSeverity::High;
            ev.path = QStringLiteral("memfd:stage%1").arg(i % 7);
            ev.detail = QStringLiteral("memfd_create \"stage\" (fileless fd)");
            break;
        case 5:
            ev.category = EventCategory::FileModify;
            ev.severity = EventSeverity::Medium;
            ev.path = QStringLiteral("%1/file-%2").arg(fileDir).arg(i % 64);
            ev.detail = QStringLiteral("modified under %1").arg(fileDir);
            break;
        case 6:
            ev.category = EventCategory::MemoryAllocate;
            ev.severity = EventSeverity::High;
            ev.detail = QStringLiteral("anonymous executable mmap addr=0x%1 len=4096")
                            .arg(0x7f0000000000ULL + quint64(i) * 4096, 0, 16);
            break;
        default:
            ev.category = EventCategory::MemoryAllocate;
            ev.severity = EventSeverity::Medium;
            ev.detail = QStringLiteral("mprotect start=0x%1 len=4096 prot=R-X")
                            .arg(0x7f0000000000ULL + quint64(i % 4096) * 4096, 0, 16);
            break;
        }
        events.push_back(ev);
    }
    return events;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::max(1000, atoi(argv[1])) : 1000000;
    const int processes = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    // Ordinary live processes to attribute the events to: wrapping pids can
    // hand out one in the system range, which the guard answers by number.
    std::vector<pid_t> children;
    const auto endChildren = [&children] {
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    };
    while (int(children.size()) < processes) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                ::pause();
        }
        if (child < 0) {
            std::perror("fork");
            endChildren();
            return 1;
        }
        if (child > MaxSystemPid) {
            children.push_back(child);
            continue;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(home.path() + QStringLiteral("/data-dirs")));
    qunsetenv("HALVANE_RULES");
    QCoreApplication app(argc, argv);
    // Report-only decisions print a line each; they are not what is measured.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QString files = home.path() + QStringLiteral("/files");
    QDir().mkpath(files);
    for (int i = 0; i < 64; ++i)
        QFile(QStringLiteral("%1/file-%2").arg(files).arg(i)).open(QIODevice::WriteOnly);

    const std::vector<BehaviorEvent> events = makeMix(count, children, files);
    std::printf("machine: %s\n", machineLine().constData());
    std::printf("%d events for %d process(es) from pid %d on CPU %d\n", count, processes,
        int(children.front()), sched_getcpu());

    const auto run = [&](const char *label, auto &&handle) {
        EdrMonitor monitor;
        long handled = 0;
        QObject::connect(&monitor, &EdrMonitor::eventIngested, &monitor,
            [&handled](const BehaviorEvent &) { ++handled; });
        QElapsedTimer timer;
        timer.start();
        handle(monitor);
        const double seconds = timer.nsecsElapsed() / 1e9;
        std::printf("%-44s %8.0f events/s  %6.2f us/event  (%ld announced)\n", label,
            count / seconds, seconds * 1e6 / count, handled);
    };
    run("ingestEvent, one at a time", [&](EdrMonitor &monitor) {
        for (const BehaviorEvent &ev : events)
            monitor.ingestEvent(ev);
    });
    run("sensor queue and ingestion, in 256-event turns", [&](EdrMonitor &monitor) {
        for (size_t i = 0; i < events.size(); ++i) {
            monitor.enqueueEvent(EventQueue::Lane::Kernel, events[i]);
            if (i % 256 == 255)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    });

    // System pids are protected by number alone: the guard answers without
    // reading /proc and the engines are skipped, which leaves the queue, the
    // path checks and the announcement.
    std::vector<BehaviorEvent> systemEvents = events;
    for (BehaviorEvent &ev : systemEvents)
        ev.pid = 500;
    run("the same for a system pid (no guard reads)", [&](EdrMonitor &monitor) {
        for (size_t i = 0; i < systemEvents.size(); ++i) {
            monitor.enqueueEvent(EventQueue::Lane::Kernel, systemEvents[i]);
            if (i % 256 == 255)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    });

    const auto guard = [&](const char *label, auto &&isProtected) {
        QElapsedTimer timer;
        timer.start();
        long protectedCount = 0;
        for (const BehaviorEvent &ev : events)
            protectedCount += isProtected(ev) ? 1 : 0;
        const double seconds = timer.nsecsElapsed() / 1e9;
        std::printf("%-44s %8.0f calls/s   %6.2f us/call   (%ld protected)\n", label,
            count / seconds, seconds * 1e6 / count, protectedCount);
    };
    // The monitors above raised the descriptor limit the cache sizes itself by.
    ProtectedProcessCache cache;
    std::printf("the guard's cache holds up to %d processes\n", cache.capacity());
    guard("the guard's cache, checked for every event", [&cache](const BehaviorEvent &ev) {
        cache.beginRound();
        return cache.judge(ev.pid, ev.image).isProtected;
    });
    guard("the guard without it (isProtectedProcess)",
        [](const BehaviorEvent &ev) { return isProtectedProcess(ev.pid, ev.image); });

    endChildren();
    return 0;
}
