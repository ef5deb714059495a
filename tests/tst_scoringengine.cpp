/*
 * Tests ScoringEngine's per-process behavioral score. ingest adds an event's contribution to its
 * process's score and returns the total; contributionFor returns the contribution without storing
 * anything. The expected values show these rules: a stored score decays by e^-1 for every 90 s
 * between event timestamps, a memfd image adds 80, a script in a temp folder adds 20, and a
 * connection to a reserved destination adds 30. mitigationRequested goes out once per process, the
 * first time its score reaches 100. A process is keyed by its pid together with a start time,
 * which comes from the second ingest argument or from an injected lookup.
 */
#include "scoringengine.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>

namespace {

// A positive millisecond base, so that the zero and negative timestamps used later stand out as
// absent ones.
constexpr qint64 kStart = 1'700'000'000'000;

// Every event made here has severity High and, by default, pid 777, so separate calls land on the
// same process.
BehaviorEvent makeEvent(EventCategory category, qint64 timestampMs, int pid = 777)
{
    BehaviorEvent e;
    e.category = category;
    e.severity = EventSeverity::High;
    e.timestampMs = timestampMs;
    e.pid = pid;
    return e;
}

BehaviorEvent exec(const QString &image, qint64 timestampMs, int pid = 777)
{
    BehaviorEvent e = makeEvent(EventCategory::ProcessCreate, timestampMs, pid);
    e.image = image;
    return e;
}

BehaviorEvent connectTo(const QString &address, qint64 timestampMs, int pid = 777)
{
    BehaviorEvent e = makeEvent(EventCategory::NetworkConnect, timestampMs, pid);
    e.address = address;
    return e;
}

BehaviorEvent memfdReport(const QString &detail, qint64 timestampMs)
{
    BehaviorEvent e = makeEvent(EventCategory::ScriptPayload, timestampMs);
    e.detail = detail;
    return e;
}

} // namespace

class TestScoringEngine : public QObject
{
    Q_OBJECT

private slots:
    // A tight loop merged into one event of count n decides as n events, and
    // as the same loop run slowly does.
    void takesACountAsThatManyRecords_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("mitigated");
        // 30 events at 30 points each give 900, far past 100.
        QTest::newRow("30 to a documentation address")
            << QStringLiteral("203.0.113.9:443") << 30 << true;
        // 4 × 30 = 120 reaches 100, while 3 × 30 = 90 stays below it.
        QTest::newRow("4 to a documentation address")
            << QStringLiteral("203.0.113.9:443") << 4 << true;
        QTest::newRow("3 to a documentation address")
            << QStringLiteral("203.0.113.9:443") << 3 << false;
        // Loopback adds nothing, so no count leads to mitigation.
        QTest::newRow("30 to loopback") << QStringLiteral("127.0.0.1:3333") << 30 << false;
    }

    void takesACountAsThatManyRecords()
    {
        QFETCH(QString, address);
        QFETCH(int, count);
        QFETCH(bool, mitigated);

        ScoringEngine merged;
        QSignalSpy mergedSpy(&merged, &ScoringEngine::mitigationRequested);
        BehaviorEvent tight = connectTo(address, kStart);
        tight.count = quint32(count);
        // A count of n on one event must score the same as n single events at the same timestamp.
        const double mergedScore = merged.ingest(tight);

        ScoringEngine each;
        QSignalSpy eachSpy(&each, &ScoringEngine::mitigationRequested);
        double eachScore = 0.0;
        for (int i = 0; i < count; ++i)
            eachScore = each.ingest(connectTo(address, kStart));
        QVERIFY(qAbs(mergedScore - eachScore) < 1e-9);
        QCOMPARE(mergedSpy.count(), mitigated ? 1 : 0);
        QCOMPARE(eachSpy.count(), mergedSpy.count());

        // Six spaced 300 ms apart decide as the tight loop does.
        ScoringEngine spaced;
        QSignalSpy spacedSpy(&spaced, &ScoringEngine::mitigationRequested);
        // 300 ms gaps decay each score by only exp(-300/90000), so six events still sum to well
        // above 100.
        for (int i = 0; i < 6; ++i)
            (void)spaced.ingest(connectTo(address, kStart + 300 * i));
        // Only rows with at least six events are compared; with a count of 4 the tight loop is
        // mitigated but the comparison would mean nothing.
        if (count >= 6)
            QCOMPARE(spacedSpy.count(), mergedSpy.count());
    }

    void rewardsScriptsAndMemfdImages_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<double>("bonus");

        // The bonus needs the first path component to be exactly /tmp, /dev/shm or /var/tmp, in
        // lower case, and a lower-case script suffix.
        QTest::newRow("tmp shell script") << "/tmp/run.sh" << 20.0;
        QTest::newRow("shm bash script") << "/dev/shm/a.bash" << 20.0;
        QTest::newRow("var tmp perl") << "/var/tmp/x.pl" << 20.0;
        QTest::newRow("tmp ruby") << "/tmp/x.rb" << 20.0;
        QTest::newRow("tmp php") << "/tmp/x.php" << 20.0;
        QTest::newRow("prefix only, not a component") << "/tmpdata/run.py" << 0.0;
        QTest::newRow("the folder itself") << "/tmp" << 0.0;
        QTest::newRow("suffix case") << "/tmp/run.SH" << 0.0;
        QTest::newRow("prefix case") << "/TMP/run.sh" << 0.0;
        QTest::newRow("temp inside home") << "/home/user/tmp/run.sh" << 0.0;
        QTest::newRow("binary in tmp") << "/tmp/run" << 0.0;
        QTest::newRow("empty image") << "" << 0.0;
        // A memfd: component scores 80, and "memfd beats script" shows that it replaces the script
        // bonus instead of adding to it.
        QTest::newRow("memfd name") << "/memfd:stage (deleted)" << 80.0;
        QTest::newRow("memfd beats script") << "/tmp/memfd:x.sh" << 80.0;
        // An fd path alone scores nothing; it needs a recent memfd report, as the next tests show.
        QTest::newRow("fd path without memfd report") << "/proc/self/fd/3" << 0.0;
    }

    void rewardsScriptsAndMemfdImages()
    {
        QFETCH(QString, image);
        QFETCH(double, bonus);
        ScoringEngine engine;
        // On a fresh engine the stored score starts at 0, so ingest returns exactly the
        // contribution.
        QCOMPARE(engine.contributionFor(exec(image, kStart)), bonus);
        QCOMPARE(engine.ingest(exec(image, kStart)), bonus);
    }

    void rewardsReservedDestinations_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<double>("bonus");

        // 30 points for the three documentation /24 ranges and for 255/8 apart from the broadcast
        // address; a port is optional.
        QTest::newRow("TEST-NET-3 with port") << "203.0.113.9:443" << 30.0;
        QTest::newRow("TEST-NET-1 without port") << "192.0.2.1" << 30.0;
        QTest::newRow("TEST-NET-2") << "198.51.100.7:8080" << 30.0;
        QTest::newRow("reserved 255/8") << "255.1.2.3:80" << 30.0;
        QTest::newRow("reserved 255.0.0.0") << "255.0.0.0:1" << 30.0;
        QTest::newRow("public") << "8.8.8.8:53" << 0.0;
        QTest::newRow("private 10/8") << "10.0.0.1:22" << 0.0;
        QTest::newRow("private 172.16/12") << "172.16.5.4:22" << 0.0;
        QTest::newRow("private 192.168/16") << "192.168.1.1:22" << 0.0;
        QTest::newRow("neighbour of TEST-NET-1") << "192.0.3.1:80" << 0.0;
        QTest::newRow("loopback") << "127.0.0.1:80" << 0.0;
        QTest::newRow("link-local") << "169.254.1.1:80" << 0.0;
        QTest::newRow("multicast") << "224.0.0.1:80" << 0.0;
        QTest::newRow("broadcast") << "255.255.255.255:80" << 0.0;
        QTest::newRow("any") << "0.0.0.0:80" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("port only") << ":443" << 0.0;
        // IPv6 forms and host names never match, even inside a reserved prefix.
        QTest::newRow("IPv6 in brackets") << "[2001:db8::1]:443" << 0.0;
        QTest::newRow("IPv6 bare") << "2001:db8::1" << 0.0;
        QTest::newRow("not an address") << "example.invalid:80" << 0.0;
    }

    void rewardsReservedDestinations()
    {
        QFETCH(QString, address);
        QFETCH(double, bonus);
        ScoringEngine engine;
        QCOMPARE(engine.contributionFor(connectTo(address, kStart)), bonus);
        QCOMPARE(engine.ingest(connectTo(address, kStart)), bonus);
    }

    void tiesFdExecutionToRecentMemfd_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<double>("bonus");

        // The report itself scores 0; it only marks a time for fd-path executions of the same
        // process.
        const QString report = QStringLiteral("memfd_create(\"x\", MFD_CLOEXEC)");
        // Up to 15000 ms after the report, an fd-path execution scores 80; at 15001 ms it scores
        // nothing.
        QTest::newRow("15000 ms later") << report << qint64(15000) << 80.0;
        QTest::newRow("15001 ms later") << report << qint64(15001) << 0.0;
        // An execution stamped 60 s before the report still counts, so only executions too long
        // after the report are turned down.
        QTest::newRow("arrived out of order") << report << qint64(-60000) << 80.0;
        QTest::newRow("other script report") << "bash -c id" << qint64(10) << 0.0;
    }

    void tiesFdExecutionToRecentMemfd()
    {
        QFETCH(QString, detail);
        QFETCH(qint64, gapMs);
        QFETCH(double, bonus);
        ScoringEngine engine;
        QCOMPARE(engine.ingest(memfdReport(detail, kStart)), 0.0);
        const double score = engine.ingest(exec(QStringLiteral("/proc/self/fd/3"), kStart + gapMs));
        QCOMPARE(score, bonus);
    }

    void requestsMitigationOncePerPid()
    {
        ScoringEngine engine;
        QSignalSpy spy(&engine, &ScoringEngine::mitigationRequested);
        QCOMPARE(engine.ingest(exec(QStringLiteral("/memfd:stage (deleted)"), kStart)), 80.0);
        QCOMPARE(spy.count(), 0);

        const double score = engine.ingest(exec(QStringLiteral("/memfd:other"), kStart + 10));
        // 80 decayed over 10 ms is 80·exp(-10/90000) ≈ 79.991, plus the new 80, giving about
        // 159.991.
        QVERIFY(qAbs(score - (80.0 * std::exp(-10.0 / 90000.0) + 80.0)) < 1e-9);
        QVERIFY(score < 160.0);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 777);
        // The image reported is the one from the process's first event, not from the event that
        // crossed 100.
        QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("/memfd:stage (deleted)"));
        QCOMPARE(spy.at(0).at(2).toString(), QStringLiteral("behavioral score %1").arg(score));
        // QString::arg(double) uses 6 significant digits by default, so the reason reads 159.991.
        QCOMPARE(spy.at(0).at(2).toString(), QStringLiteral("behavioral score 159.991"));

        engine.ingest(exec(QStringLiteral("/memfd:third"), kStart + 20));
        // Even after 600 s the same process is never asked for again.
        engine.ingest(exec(QStringLiteral("/memfd:fourth"), kStart + 600000));
        engine.ingest(exec(QStringLiteral("/memfd:fifth"), kStart + 600001));
        QCOMPARE(spy.count(), 1);
    }

    // A process is its pid and its start time: a new process at the pid of a
    // mitigated one is judged afresh, and the mitigated one never twice.
    void requestsMitigationOncePerProcess()
    {
        ScoringEngine engine;
        QSignalSpy spy(&engine, &ScoringEngine::mitigationRequested);
        // The second ingest argument is the process start time; together with pid 777 it
        // identifies the process.
        const auto twoMemfdRuns = [&](quint64 start, qint64 at) {
            engine.ingest(exec(QStringLiteral("/memfd:a"), at), start);
            return engine.ingest(exec(QStringLiteral("/memfd:b"), at + 10), start);
        };
        twoMemfdRuns(111, kStart);
        QCOMPARE(spy.count(), 1);
        // The same pid and start time repeat, so the spent request is not issued again.
        twoMemfdRuns(111, kStart + 1000);
        QCOMPARE(spy.count(), 1);
        // The successor inherits neither the score nor the spent request.
        QCOMPARE(engine.ingest(exec(QStringLiteral("/memfd:c"), kStart + 2000), 222), 80.0);
        engine.ingest(exec(QStringLiteral("/memfd:d"), kStart + 2010), 222);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toInt(), 777);
        QCOMPARE(spy.at(1).at(1).toString(), QStringLiteral("/memfd:c"));
    }

    void dropsRecordsOfEndedProcesses()
    {
        ScoringEngine engine;
        qint64 now = kStart;
        // Both the clock and the start-time lookup are injected, so pruning can be tested without
        // real processes. An unknown pid yields start time 0.
        engine.setClock([&] { return now; });
        QHash<int, quint64> running;
        engine.setProcessStart([&](int pid) { return running.value(pid); });
        for (int pid = 2000; pid < 2100; ++pid) {
            running.insert(pid, quint64(pid) * 7);
            engine.ingest(connectTo(QStringLiteral("8.8.8.8:53"), kStart, pid));
        }
        // One without a known process, like a synthetic pid.
        engine.ingest(connectTo(QStringLiteral("8.8.8.8:53"), kStart, 31337));
        // records is keyed by pid: 100 live processes plus 31337 make 101.
        QCOMPARE(engine.records.size(), 101);

        for (int pid = 2000; pid < 2050; ++pid)
            running.remove(pid);
        // 2050 now reports a different start time from the one stored, so it counts as ended.
        running.insert(2050, 1); // pid reused by a newer process
        engine.pruneEnded();
        // 101 − 50 ended − 1 reused = 50; 31337 had no known process to begin with, so it is kept
        // for now.
        QCOMPARE(engine.records.size(), 50);
        QVERIFY(engine.records.contains(31337));

        // Live processes stay however idle; an unknown one goes when idle.
        now = kStart + 600001;
        engine.pruneEnded();
        QCOMPARE(engine.records.size(), 49);
        QVERIFY(!engine.records.contains(31337));
    }

    // At 100 the first request goes out; 80 and 20 one millisecond apart decay
    // to just below it.
    void requestsMitigationFromOneHundred_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<int>("requests");
        QTest::newRow("exactly 100") << qint64(0) << 1;
        QTest::newRow("just below 100") << qint64(1) << 0;
    }

    void requestsMitigationFromOneHundred()
    {
        QFETCH(qint64, gapMs);
        QFETCH(int, requests);
        ScoringEngine engine;
        QSignalSpy spy(&engine, &ScoringEngine::mitigationRequested);
        engine.ingest(exec(QStringLiteral("/memfd:stage"), kStart));
        // 80 + 20 with no gap is exactly 100 and triggers; with 1 ms between them,
        // 80·exp(-1/90000) + 20 falls just below 100.
        const double score = engine.ingest(exec(QStringLiteral("/tmp/run.sh"), kStart + gapMs));
        QCOMPARE(score == 100.0, gapMs == 0);
        QCOMPARE(spy.count(), requests);
    }

    // 30 falls below 0.001 after 90 s * ln(30000), about 927.9 s.
    void floorsDecayedScoreToZero_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<double>("score");
        // 30·e^-10 ≈ 0.00136, still above the floor.
        QTest::newRow("above the floor") << qint64(900000) << 30.0 * std::exp(-10.0);
        // 930000 ms is past about 927.9 s, so 30·e^-10.33 ≈ 0.00098 is floored to 0.
        QTest::newRow("below the floor") << qint64(930000) << 0.0;
    }

    void floorsDecayedScoreToZero()
    {
        QFETCH(qint64, gapMs);
        QFETCH(double, score);
        ScoringEngine engine;
        const QString reserved = QStringLiteral("203.0.113.9:443");
        QCOMPARE(engine.ingest(connectTo(reserved, kStart)), 30.0);
        // A FileDrop adds nothing, so the result is the decayed score alone.
        const double decayed = engine.ingest(makeEvent(EventCategory::FileDrop, kStart + gapMs));
        if (score == 0.0)
            QCOMPARE(decayed, 0.0);
        else
            QVERIFY(qAbs(decayed - score) < 1e-12);
    }

    void appliesNoDecayToEarlierTimestamp()
    {
        ScoringEngine engine;
        const QString reserved = QStringLiteral("203.0.113.9:443");
        QCOMPARE(engine.ingest(connectTo(reserved, kStart + 90000)), 30.0);
        // Earlier than the previous event: no decay, and the clock moves back.
        QCOMPARE(engine.ingest(connectTo(reserved, kStart)), 60.0);
        const double decayed = engine.ingest(makeEvent(EventCategory::FileDrop, kStart + 90000));
        // Decay now runs from kStart over 90000 ms: 60 × e^-1.
        QVERIFY(qAbs(decayed - 60.0 / M_E) < 1e-9);
    }

    void usesClockForEventsWithoutTimestamp()
    {
        ScoringEngine engine;
        engine.setClock([] { return kStart; });
        // Timestamp 0 is replaced by the clock's kStart, which puts the fd execution 15000 ms
        // later inside the memfd window.
        QCOMPARE(engine.ingest(memfdReport(QStringLiteral("memfd_create"), 0)), 0.0);
        QCOMPARE(engine.ingest(exec(QStringLiteral("/proc/self/fd/4"), kStart + 15000)), 80.0);

        engine.setClock([] { return kStart + 15000 + 90000; });
        // A negative timestamp also takes the clock, which is 90 s after the previous event: 80 ×
        // e^-1, with AntiDebug adding nothing.
        const double decayed = engine.ingest(makeEvent(EventCategory::AntiDebug, -5));
        QVERIFY(qAbs(decayed - 80.0 / M_E) < 1e-9);
    }

    void ignoresEventsWithoutProcess()
    {
        ScoringEngine engine;
        QSignalSpy spy(&engine, &ScoringEngine::mitigationRequested);
        for (int pid : { 0, -1 }) {
            // pid 0 and -1 return -1, store nothing and request nothing, even for a memfd image
            // repeated past 100.
            QCOMPARE(engine.ingest(exec(QStringLiteral("/memfd:x"), kStart, pid)), -1.0);
            QCOMPARE(engine.ingest(exec(QStringLiteral("/memfd:x"), kStart, pid)), -1.0);
        }
        QCOMPARE(spy.count(), 0);
        QCOMPARE(engine.contributionFor(makeEvent(EventCategory::FileDrop, kStart)), 0.0);
    }

    void contributionStoresNothing()
    {
        ScoringEngine engine;
        // contributionFor does not record the memfd report, so the fd execution afterwards finds
        // no report and scores 0.
        QCOMPARE(engine.contributionFor(memfdReport(QStringLiteral("memfd_create"), kStart)), 0.0);
        QCOMPARE(engine.contributionFor(exec(QStringLiteral("/proc/self/fd/3"), kStart + 1)), 0.0);
        QCOMPARE(engine.ingest(exec(QStringLiteral("/proc/self/fd/3"), kStart + 1)), 0.0);
    }

    void keepsScoreWhenReceiverFeedsOtherPids()
    {
        ScoringEngine engine;
        QObject::connect(&engine, &ScoringEngine::mitigationRequested, &engine, [&] {
            // Enough new pids to make the table grow and move its records.
            for (int pid = 1000; pid < 3000; ++pid)
                engine.ingest(exec(QStringLiteral("/bin/true"), kStart, pid));
        });
        engine.ingest(exec(QStringLiteral("/memfd:a"), kStart));
        const double score = engine.ingest(exec(QStringLiteral("/memfd:a"), kStart));
        // The returned 160 must hold even though the receiver adds 2000 processes to records while
        // the signal is being emitted.
        QCOMPARE(score, 160.0);
    }
};

QTEST_GUILESS_MAIN(TestScoringEngine)
#include "tst_scoringengine.moc"
