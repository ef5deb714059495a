// EventQueue: the bounded hand-over from the sensors to the monitor's thread.
#include "eventqueue.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

using Lane = EventQueue::Lane;

// Every record of a process built here is High-severity MemoryAllocate, so two records differ only
// in the fields a test changes. atMs defaults to 1 so a test can tell which record's timestamp
// survives a coalesce.
BehaviorEvent record(int pid, const QString &detail, qint64 atMs = 1)
{
    BehaviorEvent event;
    event.category = EventCategory::MemoryAllocate;
    event.severity = EventSeverity::High;
    event.timestampMs = atMs;
    event.pid = pid;
    event.image = QStringLiteral("flooder");
    event.detail = detail;
    return event;
}

// Up to max records of processes, then up to max files.
QList<BehaviorEvent> takeAll(EventQueue &queue, int max)
{
    EventQueue::Taken taken = queue.take(max, max);
    return taken.processes + taken.files;
}

// Reduces records to their detail strings so that take order can be compared as plain lists.
QStringList detailsOf(const QList<BehaviorEvent> &events)
{
    QStringList details;
    for (const BehaviorEvent &event : events)
        details << event.detail;
    return details;
}

} // namespace

class TestEventQueue : public QObject
{
    Q_OBJECT

private slots:
    // Each row copies the first record and changes one field. Only the row that changes just the
    // timestamp counts as identical, so the time is not part of what makes a repeat.
    void coalescesOnlyIdenticalRecordsOfOneProcess_data()
    {
        QTest::addColumn<BehaviorEvent>("second");
        QTest::addColumn<bool>("coalesced");

        const BehaviorEvent first = record(4000, QStringLiteral("mprotect start=0x1000"));
        BehaviorEvent later = first;
        later.timestampMs = 99;
        BehaviorEvent otherPid = first;
        otherPid.pid = 4001;
        BehaviorEvent otherDetail = first;
        otherDetail.detail = QStringLiteral("mprotect start=0x2000");
        BehaviorEvent otherCategory = first;
        otherCategory.category = EventCategory::MemoryWrite;
        BehaviorEvent otherPath = first;
        otherPath.path = QStringLiteral("/tmp/x");
        BehaviorEvent otherTarget = first;
        otherTarget.targetPid = 12;

        QTest::newRow("same content, later time") << later << true;
        QTest::newRow("another process") << otherPid << false;
        QTest::newRow("another detail") << otherDetail << false;
        QTest::newRow("another category") << otherCategory << false;
        QTest::newRow("another path") << otherPath << false;
        QTest::newRow("another target") << otherTarget << false;
    }

    void coalescesOnlyIdenticalRecordsOfOneProcess()
    {
        QFETCH(BehaviorEvent, second);
        QFETCH(bool, coalesced);
        EventQueue queue;
        QVERIFY(queue.push(Lane::Kernel, record(4000, QStringLiteral("mprotect start=0x1000"))));
        // Whether the record coalesced or was queued, the second push reports no wake-up because
        // the queue was not empty.
        QVERIFY(!queue.push(Lane::Kernel, second)); // a wake-up is already pending
        QCOMPARE(queue.size(), coalesced ? 1 : 2);
        const auto held = queue.takeHeldBack();
        // takeHeldBack is keyed by pid. A separately queued record adds nothing to coalesced, and
        // neither case counts as dropped.
        QCOMPARE(held.value(4000).coalesced, coalesced ? 1 : 0);
        QCOMPARE(held.value(4000).dropped, 0);
        // The first record is the one handed on, with its own time and the
        // count of what it stands for.
        const BehaviorEvent first = takeAll(queue, 10).first();
        QCOMPARE(first.timestampMs, 1);
        // For the coalesced row, two pushes give one record with count 2 while keeping timestamp 1
        // instead of the repeat's 99.
        QCOMPARE(first.count, coalesced ? 2u : 1u);
    }

    // Coalescing only matches records still waiting. Once the first has been taken, an identical
    // record is queued afresh.
    void queuesARepeatAgainOnceTheFirstWasTaken()
    {
        EventQueue queue;
        const BehaviorEvent event = record(4000, QStringLiteral("same"));
        QVERIFY(queue.push(Lane::Kernel, event));
        QCOMPARE(takeAll(queue, 10).size(), 1);
        QVERIFY(queue.push(Lane::Kernel, event)); // empty again: wakes again
        QCOMPARE(queue.size(), 1);
        // Nothing was coalesced, because the repeat found no waiting twin, so there is no
        // held-back entry for the pid.
        QVERIFY(queue.takeHeldBack().isEmpty());
    }

    // The bound is per process and kind: a flood of one kind merges into its
    // own newest record (the counts add up) and never keeps out another kind;
    // file records, whose paths must each be seen, are refused instead.
    void boundsEachKindOfAProcess_data()
    {
        QTest::addColumn<int>("lane");
        QTest::addColumn<int>("flood");
        QTest::addColumn<bool>("merges");
        // One hundred distinct kernel records past the bound are merged into the newest queued
        // one.
        QTest::newRow("kernel, over the bound")
            << int(Lane::Kernel) << EventQueue::PerKindBound + 100 << true;
        // Exactly at the bound nothing overflows, so over is 0 and merged must be 0 too.
        QTest::newRow("kernel, at the bound")
            << int(Lane::Kernel) << EventQueue::PerKindBound << true;
        // The processes lane merges like the kernel lane.
        QTest::newRow("processes") << int(Lane::Processes) << EventQueue::PerKindBound + 7 << true;
        // The files lane refuses the overflow, so those records are counted as dropped, not
        // merged.
        QTest::newRow("files") << int(Lane::Files) << EventQueue::PerKindBound + 100 << false;
    }

    void boundsEachKindOfAProcess()
    {
        QFETCH(int, lane);
        QFETCH(int, flood);
        QFETCH(bool, merges);
        EventQueue queue;
        // Distinct details keep these from coalescing, so every record past the bound is overflow.
        for (int i = 0; i < flood; ++i)
            (void)queue.push(Lane(lane), record(4000, QString::number(i)));
        const int over = flood - EventQueue::PerKindBound;
        // In every row the lane holds exactly the bound: merging and refusing both keep the count
        // there.
        QCOMPARE(queue.size(), EventQueue::PerKindBound);
        // The same process's records of other kinds still get in.
        BehaviorEvent connect = record(4000, QStringLiteral("connect"));
        connect.category = EventCategory::NetworkConnect;
        BehaviorEvent poke = record(4000, QStringLiteral("poke"));
        poke.category = EventCategory::MemoryWrite;
        BehaviorEvent milder = record(4000, QStringLiteral("mprotect"));
        milder.severity = EventSeverity::Medium;
        // A NetworkConnect, a MemoryWrite and a Medium-severity MemoryAllocate are each a kind of
        // their own, so category and severity both separate kinds.
        for (const BehaviorEvent &other : { connect, poke, milder })
            (void)queue.push(Lane(lane), other);
        QCOMPARE(queue.size(), EventQueue::PerKindBound + 3);

        const auto held = queue.takeHeldBack().value(4000);
        QCOMPARE(held.merged, merges ? over : 0);
        QCOMPARE(held.dropped, merges ? 0 : over);

        const QList<BehaviorEvent> taken = takeAll(queue, 100000);
        QCOMPARE(taken.size(), EventQueue::PerKindBound + 3);
        qint64 records = 0;
        for (const BehaviorEvent &event : taken)
            records += event.count;
        // Summing counts checks that merged records are not lost. For example, the over-by-100
        // kernel row gives flood + 3, while files give only the bound plus 3 because the 100 were
        // refused.
        QCOMPARE(records, qint64(merges ? flood + 3 : EventQueue::PerKindBound + 3));
        // The newest record of the flood carries the rest.
        QCOMPARE(taken.at(EventQueue::PerKindBound - 1).count, quint32(merges ? over + 1 : 1));
    }

    // Connects and executions the heuristic engine scores by content are
    // kept apart by their bonus: a flood of harmless connects never absorbs
    // the one to a reserved address.
    void keepsRecordsOfAnotherBonusApart_data()
    {
        // Each row names the category, which field carries the content, a pattern for the harmless
        // values and the one value the engine scores.
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("harmless");
        QTest::addColumn<QString>("scored");
        // Harmless connects differ in port, which would otherwise keep them from coalescing, so
        // the lane has to merge them.
        QTest::newRow("connect") << int(EventCategory::NetworkConnect) << "address"
                                 << "127.0.0.1:%1"
                                 << "203.0.113.9:443";
        // Harmless executions differ by the number in the image path, and the scored one is a
        // script under /tmp.
        QTest::newRow("execution") << int(EventCategory::ProcessCreate) << "image"
                                   << "/usr/bin/tool%1"
                                   << "/tmp/run.sh";
    }

    void keepsRecordsOfAnotherBonusApart()
    {
        QFETCH(int, category);
        QFETCH(QString, field);
        QFETCH(QString, harmless);
        QFETCH(QString, scored);
        EventQueue queue;
        BehaviorEvent event = record(4000, QString());
        event.category = EventCategory(category);
        event.severity = EventSeverity::Low;
        // A reference into the one event, so each write below changes the field that the next push
        // copies.
        QString &text = field == QLatin1String("address") ? event.address : event.image;
        // Ten more than the bound, so the harmless records overflow and 10 of them merge into the
        // newest harmless one.
        for (int i = 0; i < EventQueue::PerKindBound + 10; ++i) {
            text = harmless.arg(i);
            (void)queue.push(Lane::Kernel, event);
        }
        text = scored;
        (void)queue.push(Lane::Kernel, event);
        const QList<BehaviorEvent> taken = takeAll(queue, 100000);
        // The scored record adds one entry beyond the bound instead of merging into the harmless
        // flood, even though the flood is at its bound.
        QCOMPARE(taken.size(), EventQueue::PerKindBound + 1);
        QCOMPARE(
            field == QLatin1String("address") ? taken.last().address : taken.last().image, scored);
        // A count of 1 shows it absorbed nothing and was not absorbed.
        QCOMPARE(taken.last().count, 1u);
    }

    // Checks the lane's bound: once the lane holds LaneBound records, each further process gets
    // just its first record in and the rest of its kind are merged.
    void boundsALaneOnlyForKindsAlreadyWaiting()
    {
        EventQueue many;
        // Ten processes more than it takes to fill the lane when each pushes exactly its per-kind
        // bound.
        const int pids = EventQueue::LaneBound / EventQueue::PerKindBound + 10;
        for (int pid = 1; pid <= pids; ++pid) {
            for (int i = 0; i < EventQueue::PerKindBound; ++i)
                (void)many.push(Lane::Kernel, record(pid, QString::number(i)));
        }
        // Every process past the lane's bound still has its first record in.
        const int pastBound = pids - EventQueue::LaneBound / EventQueue::PerKindBound;
        // If q = LaneBound / PerKindBound, the first q processes fill the lane, and each of the 10
        // past them adds one record, so the size is LaneBound + 10.
        QCOMPARE(many.size(), EventQueue::LaneBound + pastBound);
        qint64 merged = 0;
        const auto held = many.takeHeldBack();
        for (const EventQueue::HeldBack &entry : held) {
            merged += entry.merged;
            QCOMPARE(entry.dropped, 0);
        }
        // Every pushed record that is not a queued entry was merged: all pushes minus the queue's
        // size.
        QCOMPARE(merged, qint64(pids) * EventQueue::PerKindBound - many.size());
        // A new kind of a process whose flood filled the lane gets in too.
        BehaviorEvent poke = record(1, QStringLiteral("poke"));
        poke.category = EventCategory::MemoryWrite;
        (void)many.push(Lane::Kernel, poke);
        QCOMPARE(many.size(), EventQueue::LaneBound + pastBound + 1);
        qint64 records = 0;
        for (const BehaviorEvent &event : takeAll(many, 1 << 20))
            records += event.count;
        // Summing counts recovers every pushed record plus the poke, so merging lost nothing.
        QCOMPARE(records, qint64(pids) * EventQueue::PerKindBound + 1);
    }

    // New processes (a fork loop) or new folders (unattributed drops) are
    // each a kind of their own; at the ceiling a lane takes no new kind, and
    // what it turns away is merged, refused to the hook or counted, never lost.
    void holdsALaneAtItsCeiling_data()
    {
        QTest::addColumn<int>("lane");
        QTest::addColumn<bool>("unattributed"); // the filling records have pid -1
        QTest::addColumn<int>("pid"); // of the record past the ceiling
        QTest::addColumn<int>("category");
        QTest::addColumn<qint64>("merged");
        QTest::addColumn<qint64>("dropped");
        QTest::addColumn<bool>("refused");

        const int memory = int(EventCategory::MemoryAllocate);
        // A pid none of the filling records used, since they run from 1 to LaneCeiling + 50.
        const int newPid = EventQueue::LaneCeiling + 1;
        QTest::newRow("kernel, a new process")
            << int(Lane::Kernel) << false << newPid << memory << 0ll << 1ll << false;
        QTest::newRow("processes, a new process")
            << int(Lane::Processes) << false << newPid << memory << 0ll << 1ll << false;
        // Pid 1's MemoryAllocate kind is waiting, so the new record merges into it even though
        // that kind holds a single record.
        QTest::newRow("kernel, its kind waiting: merged")
            << int(Lane::Kernel) << false << 1 << memory << 1ll << 0ll << false;
        // The same waiting process, but a new kind, is turned away and counted as dropped.
        QTest::newRow("kernel, another kind of a waiting process")
            << int(Lane::Kernel) << false << 1 << int(EventCategory::MemoryWrite) << 0ll << 1ll
            << false;
        // Unattributed file records are told apart by folder, and /tmp/new is a folder none of the
        // filling records used.
        QTest::newRow("files, a new folder")
            << int(Lane::Files) << true << -1 << memory << 0ll << 1ll << true;
        QTest::newRow("files, a new process")
            << int(Lane::Files) << false << newPid << memory << 0ll << 1ll << true;
    }

    void holdsALaneAtItsCeiling()
    {
        QFETCH(int, lane);
        QFETCH(bool, unattributed);
        QFETCH(int, pid);
        QFETCH(int, category);
        QFETCH(qint64, merged);
        QFETCH(qint64, dropped);
        QFETCH(bool, refused);
        EventQueue queue;
        QStringList handedOver;
        queue.setRefusedFileEvent(
            [&handedOver](const BehaviorEvent &event) { handedOver << event.path; });
        // Each filling record is a new kind, with its own pid or, when unattributed, its own
        // folder /tmp/d<i>, so 50 of them go past the ceiling.
        for (int i = 0; i < EventQueue::LaneCeiling + 50; ++i) {
            BehaviorEvent event = record(unattributed ? -1 : 1 + i, QStringLiteral("fill"));
            event.path = QStringLiteral("/tmp/d%1/f").arg(i);
            (void)queue.push(Lane(lane), event);
        }
        QCOMPARE(queue.size(), EventQueue::LaneCeiling);
        // Only the files lane passes its 50 turned-away records to the hook.
        QCOMPARE(handedOver.size(), lane == int(Lane::Files) ? 50 : 0);
        (void)queue.takeHeldBack();
        handedOver.clear();

        BehaviorEvent past = record(pid, QStringLiteral("past the ceiling"));
        past.category = EventCategory(category);
        past.path = QStringLiteral("/tmp/new/f");
        (void)queue.push(Lane(lane), past);
        QCOMPARE(queue.size(), EventQueue::LaneCeiling);
        const EventQueue::HeldBack held = queue.takeHeldBack().value(pid);
        QCOMPARE(held.merged, merged);
        QCOMPARE(held.dropped, dropped);
        QCOMPARE(handedOver, refused ? QStringList { past.path } : QStringList());
        if (merged > 0)
            QCOMPARE(takeAll(queue, 1).first().count, 2u);
    }

    // A burst of unattributed file events fills its folder's budget only;
    // every file event refused is handed to the hook, nothing else is.
    void budgetsUnattributedFileEventsPerFolder_data()
    {
        QTest::addColumn<int>("lane");
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("otherPath");
        QTest::addColumn<bool>("otherQueued");
        QTest::addColumn<int>("refused");

        const int files = int(Lane::Files);
        // /var/tmp is a different folder from /tmp, so its record is queued while the 100
        // over-budget /tmp records go to the hook.
        QTest::newRow("pid -1, another folder")
            << files << -1 << QStringLiteral("/var/tmp/drop") << true << 100;
        // A subfolder gets its own budget, not the parent's.
        QTest::newRow("pid -1, a subfolder")
            << files << -1 << QStringLiteral("/tmp/sub/drop") << true << 100;
        // The same folder is already at its budget, so this record is refused as well: 100 + 1
        // handed over.
        QTest::newRow("pid -1, the same folder")
            << files << -1 << QStringLiteral("/tmp/drop") << false << 101;
        // An attributed process is bounded per process, so another folder does not help it.
        QTest::newRow("one process, another folder")
            << files << 4000 << QStringLiteral("/var/tmp/drop") << false << 101;
        // The kernel lane never calls the hook, even for records that carry a path.
        QTest::newRow("kernel lane: never handed to the hook")
            << int(Lane::Kernel) << -1 << QStringLiteral("/var/tmp/drop") << false << 0;
    }

    void budgetsUnattributedFileEventsPerFolder()
    {
        QFETCH(int, lane);
        QFETCH(int, pid);
        QFETCH(QString, otherPath);
        QFETCH(bool, otherQueued);
        QFETCH(int, refused);
        EventQueue queue;
        QStringList handedOver;
        queue.setRefusedFileEvent(
            [&handedOver](const BehaviorEvent &event) { handedOver << event.path; });
        // The burst all lands in /tmp and overshoots the budget by 100 records.
        const int burst = EventQueue::PerKindBound + 100;
        for (int i = 0; i < burst; ++i) {
            BehaviorEvent event = record(pid, QStringLiteral("new file"));
            event.path = QStringLiteral("/tmp/f%1").arg(i);
            (void)queue.push(Lane(lane), event);
        }
        QCOMPARE(queue.size(), EventQueue::PerKindBound);
        BehaviorEvent other = record(pid, QStringLiteral("new file"));
        other.path = otherPath;
        (void)queue.push(Lane(lane), other);
        QCOMPARE(queue.size(), EventQueue::PerKindBound + (otherQueued ? 1 : 0));
        QCOMPARE(handedOver.size(), refused);
        if (refused > 0)
            QCOMPARE(handedOver.first(), QStringLiteral("/tmp/f%1").arg(EventQueue::PerKindBound));
        // The extra record reaches the hook only when it was refused, never when it was queued or,
        // on the kernel lane, merged.
        QCOMPARE(handedOver.contains(otherPath), !otherQueued && refused > 0);

        // Taking gives the budget back.
        (void)takeAll(queue, EventQueue::PerKindBound + 1);
        QCOMPARE(queue.size(), 0);
        // Push returns true because the queue is empty again, and the record is queued, which
        // shows the folder's or process's budget was restored by the take.
        QVERIFY(queue.push(Lane(lane), other));
        QCOMPARE(queue.size(), 1);
    }

    // Records of processes never wait behind files (the kernel lane first,
    // then the two in turn), and files still move whatever else waits.
    void takesRecordsOfProcessesBeforeFiles()
    {
        EventQueue queue;
        for (int i = 0; i < 2; ++i)
            (void)queue.push(Lane::Files, record(-1, QStringLiteral("f%1").arg(i)));
        for (int i = 0; i < 5; ++i)
            (void)queue.push(Lane::Kernel, record(4000, QStringLiteral("k%1").arg(i)));
        (void)queue.push(Lane::Processes, record(77, QStringLiteral("p0")));

        // Three process records taken: the kernel lane first, then the two lanes in turn, giving
        // k0, p0, k1. The single file slot takes f0.
        EventQueue::Taken taken = queue.take(3, 1);
        QCOMPARE(detailsOf(taken.processes),
            QStringList({ QStringLiteral("k0"), QStringLiteral("p0"), QStringLiteral("k1") }));
        QCOMPARE(detailsOf(taken.files), QStringList { QStringLiteral("f0") });
        // more reports that records were left behind after the take.
        QVERIFY(taken.more);
        taken = queue.take(100, 100);
        QCOMPARE(detailsOf(taken.processes),
            QStringList({ QStringLiteral("k2"), QStringLiteral("k3"), QStringLiteral("k4") }));
        QCOMPARE(detailsOf(taken.files), QStringList { QStringLiteral("f1") });
        QVERIFY(!taken.more);
        // Both takes have emptied the queue, so the next push wakes the consumer again.
        QVERIFY(queue.push(Lane::Files, record(-1, QStringLiteral("f2")))); // wakes again
    }

    // Four threads push at once while nothing takes. Only the push that found the queue empty may
    // return true, however the threads interleave.
    void wakesOncePerEmptyingAcrossThreads()
    {
        EventQueue queue;
        std::atomic<int> wakes { 0 };
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t) {
            // Each thread uses its own pid and distinct details, so no record coalesces with
            // another thread's.
            producers.emplace_back([&queue, &wakes, t] {
                for (int i = 0; i < 200; ++i) {
                    if (queue.push(Lane::Kernel, record(5000 + t, QString::number(i))))
                        ++wakes;
                }
            });
        }
        for (std::thread &producer : producers)
            producer.join();
        QCOMPARE(wakes.load(), 1);
        // All 800 records come out as separate entries, so the concurrent pushes lost none of
        // them.
        QCOMPARE(takeAll(queue, 10000).size(), 800);
    }
};

// Runs the tests under a core application without a GUI.
QTEST_GUILESS_MAIN(TestEventQueue)
#include "tst_eventqueue.moc"
