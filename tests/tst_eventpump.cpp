// EventPump: the main thread's share of a flood, in slices, and the report
// of what the queue held back. Synthetic events, no sensor.
#include "eventpump.h"
#include "warningcapture.h"

#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtTest>

using namespace halvane::test;
using Lane = EventQueue::Lane;

namespace {

// Pids of the synthetic processes count up from here; the flood report rows expect process p of a
// data row under pid FirstPid + p.
constexpr int FirstPid = 5001;

// Builds one synthetic record for the given lane. File records differ only by the path built from
// variant, and the others only by the hex number in the detail, so a fixed variant gives identical
// records for the queue to coalesce, and distinct variants give records it can only merge or
// refuse.
BehaviorEvent record(Lane lane, int pid, int variant)
{
    BehaviorEvent event;
    event.severity = EventSeverity::Medium;
    event.timestampMs = 1;
    event.pid = pid;
    event.image = QStringLiteral("flooder");
    if (lane == Lane::Files) {
        event.category = EventCategory::FileDrop;
        event.path = QStringLiteral("/nonexistent-pump/drop-%1").arg(variant);
    } else {
        event.category = EventCategory::MemoryAllocate;
        event.detail = QStringLiteral("mprotect start=0x%1").arg(variant, 0, 16);
    }
    return event;
}

// Keeps only the captured warnings that are flood reports, so any other warning the pump logs does
// not upset the counts compared below.
QStringList floodLines(const QStringList &warnings)
{
    QStringList lines;
    for (const QString &line : warnings) {
        if (line.startsWith(QLatin1String("EdrMonitor: flood from ")))
            lines << line;
    }
    return lines;
}

} // namespace

// Drives EventPump from the test's own event loop. The handler passed in stands for the monitor's
// work, and its counters are read back once the pump has run.
class TestEventPump : public QObject
{
    Q_OBJECT

private slots:
    // A slow handler does not keep timers waiting until the queue is empty.
    void yieldsToTheEventLoopBetweenSlices()
    {
        // The handler adds up whole batches. With 8 batches of 6 ms each, a pump that drained
        // everything in one go would block the loop for about 48 ms.
        int handled = 0;
        EventPump pump([&](const QList<BehaviorEvent> &batch) {
            handled += int(batch.size());
            QThread::msleep(6); // two batches fill a slice
        });
        constexpr int Events = 8 * EventPump::Batch;
        for (int i = 0; i < Events; ++i)
            pump.push(Lane::Processes, record(Lane::Processes, FirstPid + i, 0));
        int handledWhenTimerFired = -1;
        // A zero-delay single shot only fires once control returns to the event loop, so the
        // handled count it records shows how far the pump got before it first yielded.
        QTimer::singleShot(0, this, [&] { handledWhenTimerFired = handled; });

        QTRY_COMPARE(handled, Events);
        // The count must be strictly between the bounds. Zero means the pump had not run a slice
        // before yielding, and Events means it drained the whole queue without yielding. The
        // initial -1 also fails the check if the timer never fired.
        QVERIFY2(handledWhenTimerFired > 0 && handledWhenTimerFired < Events,
            QByteArray::number(handledWhenTimerFired).constData());
    }

    // A kernel record never waits behind a backlog of file events: it goes
    // before the files queued ahead of it, and one that comes while files
    // are handled waits for few of them, fewer still when each takes long.
    void handlesKernelRecordsBeforeQueuedFiles_data()
    {
        QTest::addColumn<int>("fileWorkMs");
        QTest::addColumn<int>("pushedAfterFiles"); // -1: before the pump runs
        QTest::addColumn<int>("mostFilesFirst"); // handled after the push, before it
        // The kernel record is queued after all the files but before any handling, so no file may
        // be handled ahead of it.
        QTest::newRow("queued behind a backlog") << 0 << -1 << 0;
        // The kernel record is pushed from inside the handler after the first file, and at most a
        // quarter batch of further files may go before it.
        QTest::newRow("coming while quick files are handled") << 0 << 1 << EventPump::Batch / 4;
        // Each file takes 2 ms and the push happens after the 100th file, so at most 4 more files
        // may be handled while the kernel record waits.
        QTest::newRow("coming while slow files are handled") << 2 << 100 << 4;
    }

    void handlesKernelRecordsBeforeQueuedFiles()
    {
        QFETCH(int, fileWorkMs);
        QFETCH(int, pushedAfterFiles);
        QFETCH(int, mostFilesFirst);
        // Four full batches of files, so the pump needs several slices to get through them.
        constexpr int Files = 4 * EventPump::Batch;
        const BehaviorEvent kernel = record(Lane::Kernel, FirstPid + Files, 0);
        int files = 0;
        int filesAtPush = 0;
        int filesFirst = -1;
        // The handler needs the pump itself to push as a sensor would. It is set right after
        // construction and before any push, so the handler never sees it null.
        EventPump *self = nullptr;
        EventPump pump([&](const QList<BehaviorEvent> &batch) {
            for (const BehaviorEvent &event : batch) {
                if (event.category != EventCategory::FileDrop) {
                    // This counts the files handled between the kernel push and the kernel record
                    // itself. When the push came first, filesAtPush stays 0 and this is simply the
                    // number of files handled before it.
                    filesFirst = files - filesAtPush;
                    continue;
                }
                ++files;
                if (fileWorkMs > 0)
                    QThread::msleep(fileWorkMs); // the scan of a larger file
                // With pushedAfterFiles at -1 this never matches, because files is at least 1
                // here.
                if (files == pushedAfterFiles) {
                    filesAtPush = files;
                    self->push(Lane::Kernel, kernel); // as a sensor thread would
                }
            }
        });
        self = &pump;
        for (int i = 0; i < Files; ++i)
            pump.push(Lane::Files, record(Lane::Files, FirstPid + i, i));
        if (pushedAfterFiles < 0)
            pump.push(Lane::Kernel, kernel);

        // The generous timeout covers the slow row, where every file costs 2 ms of sleep.
        QTRY_VERIFY_WITH_TIMEOUT(filesFirst >= 0, 30000);
        QVERIFY2(filesFirst <= mostFilesFirst, QByteArray::number(filesFirst).constData());
    }

    void reportsWhatTheQueueHeldBack_data()
    {
        QTest::addColumn<int>("laneNumber");
        QTest::addColumn<bool>("identical");
        QTest::addColumn<QList<int>>("recordsPerProcess"); // pids from FirstPid on
        QTest::addColumn<QStringList>("expected"); // without the time span

        // Builds the expected start of a per-process report line. The time span that follows it is
        // checked separately with the regular expression below.
        const auto line = [](int pid, int coalesced, int merged, int dropped) {
            return QStringLiteral("EdrMonitor: flood from pid=%1 (flooder): %2 repeated records "
                                  "coalesced, %3 records over the queue bound merged by kind, %4 "
                                  "records over the queue bound not queued")
                .arg(pid)
                .arg(coalesced)
                .arg(merged)
                .arg(dropped);
        };
        const int over = 44;
        // This many distinct records from one process overshoot the per-kind bound by exactly 44.
        const int records = EventQueue::PerKindBound + over;

        // Five identical records: the first is queued and the other 4 are coalesced into it.
        QTest::newRow("one process repeating a record") << int(
            Lane::Kernel) << true << QList<int> { 5 } << QStringList { line(FirstPid, 4, 0, 0) };
        // Each process coalesces one less than it pushed: 20, 70, 10, 60, 30, 50, 40. The five
        // largest are reported in descending order (pids +1, +3, +5, +6, +4), and the remaining 20
        // + 10 are summed into one line for the 2 other processes.
        QTest::newRow("seven processes: the five largest, then the rest")
            << int(Lane::Kernel) << true << QList<int> { 21, 71, 11, 61, 31, 51, 41 }
            << QStringList { line(FirstPid + 1, 70, 0, 0), line(FirstPid + 3, 60, 0, 0),
                   line(FirstPid + 5, 50, 0, 0), line(FirstPid + 6, 40, 0, 0),
                   line(FirstPid + 4, 30, 0, 0),
                   QStringLiteral(
                       "EdrMonitor: flood from 2 more processes: 30 records coalesced or not "
                       "queued") };
        // Distinct kernel records past the bound are merged into the newest one, so the 44 appear
        // as merged.
        QTest::newRow("kernel records over the bound of their kind")
            << int(Lane::Kernel) << false << QList<int> { records }
            << QStringList { line(FirstPid, 0, over, 0) };
        // Distinct file records past the bound are not queued at all, so the 44 appear under the
        // last count.
        QTest::newRow("file records over the bound of their kind")
            << int(Lane::Files) << false << QList<int> { records }
            << QStringList { line(FirstPid, 0, 0, over) };
    }

    void reportsWhatTheQueueHeldBack()
    {
        QFETCH(int, laneNumber);
        const Lane lane = Lane(laneNumber);
        QFETCH(bool, identical);
        QFETCH(QList<int>, recordsPerProcess);
        QFETCH(QStringList, expected);

        WarningCapture warnings;
        qint64 handled = 0;
        // Summing count rather than batch size makes one merged or coalesced record stand for
        // every record it absorbed.
        EventPump pump([&handled](const QList<BehaviorEvent> &batch) {
            for (const BehaviorEvent &event : batch)
                handled += event.count;
        });
        qint64 pushed = 0;
        for (int p = 0; p < recordsPerProcess.size(); ++p) {
            for (int i = 0; i < recordsPerProcess.at(p); ++i)
                pump.push(lane, record(lane, FirstPid + p, identical ? 0 : i));
            pushed += recordsPerProcess.at(p);
        }

        // Waits for the first periodic report. The 5 s cap is only the test's patience, not the
        // pump's interval.
        QTRY_VERIFY_WITH_TIMEOUT(!floodLines(warnings.lines()).isEmpty(), 5000);
        const QStringList lines = floodLines(warnings.lines());
        QCOMPARE(lines.size(), expected.size());
        // Matches the tail after the expected prefix: a comma, then whole seconds with one
        // decimal.
        const QRegularExpression span(QStringLiteral("^, in the last \\d+\\.\\d s$"));
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(lines.at(i).startsWith(expected.at(i)), qPrintable(lines.at(i)));
            QVERIFY2(span.match(lines.at(i).mid(expected.at(i).size())).hasMatch(),
                qPrintable(lines.at(i)));
        }
        // Merged records reach the handler as counts; refused ones do not.
        QCOMPARE(handled, lane == Lane::Files && !identical ? EventQueue::PerKindBound : pushed);
        // Nothing more held back: the next interval reports nothing.
        QTest::qWait(EventPump::HeldBackReportMs + 300);
        // Warnings accumulate, so an unchanged count means the next interval emitted no flood
        // line, which shows the first report cleared what it had counted.
        QCOMPARE(floodLines(warnings.lines()).size(), expected.size());
    }
};

// Runs the tests under a core application without a GUI. Its event loop is what drives the pump's
// slices and the timers.
QTEST_GUILESS_MAIN(TestEventPump)
#include "tst_eventpump.moc"
