// EventQueue: the bounded hand-over from the sensors to the monitor's thread.
#include "eventqueue.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

using Lane = EventQueue::Lane;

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
        QVERIFY(!queue.push(Lane::Kernel, second)); // a wake-up is already pending
        QCOMPARE(queue.size(), coalesced ? 1 : 2);
        const auto held = queue.takeHeldBack();
        QCOMPARE(held.value(4000).coalesced, coalesced ? 1 : 0);
        QCOMPARE(held.value(4000).dropped, 0);
        // The first record is the one handed on, with its own time.
        QCOMPARE(queue.take(10).first().timestampMs, 1);
    }

    void queuesARepeatAgainOnceTheFirstWasTaken()
    {
        EventQueue queue;
        const BehaviorEvent event = record(4000, QStringLiteral("same"));
        QVERIFY(queue.push(Lane::Kernel, event));
        QCOMPARE(queue.take(10).size(), 1);
        QVERIFY(queue.push(Lane::Kernel, event)); // empty again: wakes again
        QCOMPARE(queue.size(), 1);
        QVERIFY(queue.takeHeldBack().isEmpty());
    }

    void boundsWhatOneProcessAndOneLaneHold()
    {
        EventQueue queue;
        const int flood = EventQueue::PerProcessBound + 100;
        for (int i = 0; i < flood; ++i)
            (void)queue.push(Lane::Kernel, record(4000, QString::number(i)));
        QCOMPARE(queue.size(), EventQueue::PerProcessBound);
        // Another process still gets its records in.
        QVERIFY(!queue.push(Lane::Kernel, record(4001, QStringLiteral("other"))));
        QCOMPARE(queue.size(), EventQueue::PerProcessBound + 1);
        QCOMPARE(queue.takeHeldBack().value(4000).dropped, 100);

        // Many processes together stop at the lane's bound.
        EventQueue many;
        const int pids = EventQueue::LaneBound / EventQueue::PerProcessBound + 10;
        for (int pid = 1; pid <= pids; ++pid) {
            for (int i = 0; i < EventQueue::PerProcessBound; ++i)
                (void)many.push(Lane::Kernel, record(pid, QString::number(i)));
        }
        QCOMPARE(many.size(), EventQueue::LaneBound);
        qint64 dropped = 0;
        const auto held = many.takeHeldBack();
        for (const EventQueue::HeldBack &entry : held)
            dropped += entry.dropped;
        QCOMPARE(dropped, qint64(pids) * EventQueue::PerProcessBound - EventQueue::LaneBound);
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
        QTest::newRow("pid -1, another folder")
            << files << -1 << QStringLiteral("/var/tmp/drop") << true << 100;
        QTest::newRow("pid -1, a subfolder")
            << files << -1 << QStringLiteral("/tmp/sub/drop") << true << 100;
        QTest::newRow("pid -1, the same folder")
            << files << -1 << QStringLiteral("/tmp/drop") << false << 101;
        QTest::newRow("one process, another folder")
            << files << 4000 << QStringLiteral("/var/tmp/drop") << false << 101;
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
        const int burst = EventQueue::PerProcessBound + 100;
        for (int i = 0; i < burst; ++i) {
            BehaviorEvent event = record(pid, QStringLiteral("new file"));
            event.path = QStringLiteral("/tmp/f%1").arg(i);
            (void)queue.push(Lane(lane), event);
        }
        QCOMPARE(queue.size(), EventQueue::PerProcessBound);
        BehaviorEvent other = record(pid, QStringLiteral("new file"));
        other.path = otherPath;
        (void)queue.push(Lane(lane), other);
        QCOMPARE(queue.size(), EventQueue::PerProcessBound + (otherQueued ? 1 : 0));
        QCOMPARE(handedOver.size(), refused);
        if (refused > 0)
            QCOMPARE(
                handedOver.first(), QStringLiteral("/tmp/f%1").arg(EventQueue::PerProcessBound));
        QCOMPARE(handedOver.contains(otherPath), !otherQueued && refused > 0);

        // Taking gives the budget back.
        (void)queue.take(EventQueue::PerProcessBound + 1);
        QCOMPARE(queue.size(), 0);
        QVERIFY(queue.push(Lane(lane), other));
        QCOMPARE(queue.size(), 1);
    }

    void takesFromTheLanesInTurn()
    {
        EventQueue queue;
        for (int i = 0; i < 5; ++i)
            (void)queue.push(Lane::Kernel, record(4000, QStringLiteral("k%1").arg(i)));
        (void)queue.push(Lane::Files, record(-1, QStringLiteral("f0")));
        (void)queue.push(Lane::Files, record(-1, QStringLiteral("f1")));
        (void)queue.push(Lane::Processes, record(77, QStringLiteral("p0")));

        QCOMPARE(detailsOf(queue.take(4)),
            QStringList({ QStringLiteral("f0"), QStringLiteral("p0"), QStringLiteral("k0"),
                QStringLiteral("f1") }));
        QCOMPARE(detailsOf(queue.take(100)),
            QStringList({ QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3"),
                QStringLiteral("k4") }));
        QVERIFY(queue.take(100).isEmpty());
    }

    void wakesOncePerEmptyingAcrossThreads()
    {
        EventQueue queue;
        std::atomic<int> wakes { 0 };
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t) {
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
        QCOMPARE(queue.take(10000).size(), 800);
    }
};

QTEST_GUILESS_MAIN(TestEventQueue)
#include "tst_eventqueue.moc"
