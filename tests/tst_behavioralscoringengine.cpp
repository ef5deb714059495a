/*
 * Pins down BehavioralScoringEngine's scores and decisions by feeding it BehaviorEvents on a
 * hand-set clock and reading the returned score, scoreFor and three signal spies. The expected
 * values trace one scoring model: a Medium weight per category scaled by severity, decay with a 90
 * s time constant and a floor, and damping of a category repeated within 30 s. The model also
 * keeps a 10-minute window per process and scores kill chains as 85 plus a tenth of the activity.
 * It escalates inside a score band or from the chain check, and mitigates from 100 only with a
 * pattern. Fixture::at moves the clock before each ingest, so an event's offset is its time.
 */
#include "behavioralscoringengine.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>

namespace {

// Base wall time for every fixture. Tests pass only offsets from it, so a gap is the difference of
// two offsets.
constexpr qint64 kStart = 1'700'000'000'000;

// Defaults to pid 4242, the pid most tests read back through scoreFor, and to an empty image.
BehaviorEvent makeEvent(EventCategory category, EventSeverity severity, int pid = 4242,
    const QString &image = QString())
{
    BehaviorEvent e;
    e.category = category;
    e.severity = severity;
    e.pid = pid;
    e.image = image;
    return e;
}

// An event fed at the fixture's clock offset offsetMs; the engine never reads
// timestampMs, so a table row carries the offset there.
BehaviorEvent at(qint64 offsetMs, EventCategory category, EventSeverity severity,
    const QString &path = QString())
{
    BehaviorEvent e = makeEvent(category, severity);
    e.timestampMs = offsetMs;
    e.path = path;
    return e;
}

// Signal payloads list category names in an order the tests do not rely on, so the lists are
// compared sorted.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// An engine on a hand-set clock with spies on all three signals.
struct Fixture
{
    BehavioralScoringEngine engine;
    // The engine reads its time from this field through the lambda set in the constructor. Tests
    // also set it directly before calling pruneStale.
    qint64 now = kStart;
    QSignalSpy escalated { &engine, &BehavioralScoringEngine::threatEscalated };
    QSignalSpy chains { &engine, &BehavioralScoringEngine::chainDetected };
    QSignalSpy mitigations { &engine, &BehavioralScoringEngine::mitigationRequested };

    Fixture()
    {
        engine.setClock([this] { return now; });
    }
    // Returns the score ingest reports once the event is applied, including any kill-chain
    // replacement.
    double at(qint64 offsetMs, const BehaviorEvent &event)
    {
        now = kStart + offsetMs;
        return engine.ingest(event);
    }
    // Uses each event's timestampMs as the clock offset, as set by the free at(), and returns the
    // last event's score; an empty list gives 0.
    double feed(const QList<BehaviorEvent> &events)
    {
        double score = 0.0;
        for (const BehaviorEvent &e : events)
            score = at(e.timestampMs, e);
        return score;
    }
};

} // namespace

using C = EventCategory;
using S = EventSeverity;

class TestBehavioralScoringEngine : public QObject
{
    Q_OBJECT

private slots:
    // A merged event of count n scores and decides as n events at one moment.
    void takesACountAsThatManyRecords_data()
    {
        QTest::addColumn<QList<BehaviorEvent>>("before");
        QTest::addColumn<BehaviorEvent>("repeated");
        QTest::addColumn<int>("count");

        const BehaviorEvent poke = makeEvent(C::MemoryWrite, S::High);
        const BehaviorEvent connect = makeEvent(C::NetworkConnect, S::Low);
        const BehaviorEvent mprotect = makeEvent(C::MemoryAllocate, S::High);
        // Without history, each record after the first repeats a category seen at the same
        // instant, so the damped weight applies. The rows also cover crossing the mitigation
        // threshold, completing a chain, and a category already seen before.
        QTest::newRow("200 pokes") << QList<BehaviorEvent>() << poke << 200;
        QTest::newRow("30 connects") << QList<BehaviorEvent>() << connect << 30;
        QTest::newRow("pokes after a drop: mitigation")
            << QList<BehaviorEvent> { makeEvent(C::FileDrop, S::Medium) } << poke << 5;
        QTest::newRow("connects completing a chain") << QList<BehaviorEvent> {
            makeEvent(C::FileDrop, S::Medium), makeEvent(C::PersistenceInstall, S::Medium)
        } << connect << 30;
        QTest::newRow("a repeat of a category already seen")
            << QList<BehaviorEvent> { mprotect } << mprotect << 40;
        QTest::newRow("count of one") << QList<BehaviorEvent>() << poke << 1;
    }

    void takesACountAsThatManyRecords()
    {
        QFETCH(QList<BehaviorEvent>, before);
        QFETCH(BehaviorEvent, repeated);
        QFETCH(int, count);

        // Two fresh fixtures get the same history. One then receives the event count times; the
        // other receives it once with count set.
        Fixture each;
        Fixture merged;
        for (const BehaviorEvent &e : before) {
            each.at(0, e);
            merged.at(0, e);
        }
        double eachScore = 0.0;
        for (int i = 0; i < count; ++i)
            eachScore = each.at(5, repeated);
        BehaviorEvent one = repeated;
        one.count = quint32(count);
        const double mergedScore = merged.at(5, one);

        // The comparison allows a difference of 1e-6 rather than exact equality, leaving room for
        // floating-point rounding between the two paths.
        QVERIFY2(qAbs(mergedScore - eachScore) < 1e-6,
            qPrintable(QStringLiteral("%1 vs %2").arg(mergedScore).arg(eachScore)));
        // The score that ingest returns is also the one stored for the process.
        QCOMPARE(merged.engine.scoreFor(4242), mergedScore);
        QCOMPARE(merged.mitigations.count(), each.mitigations.count());
        QCOMPARE(merged.chains.count(), each.chains.count());
        // Escalation is announced at most once per event, not per record.
        QVERIFY(merged.escalated.count() <= each.escalated.count());
    }

    // Weights of the four steps: FileDrop Medium 20, PersistenceInstall High 1.5 × 35 = 52.5,
    // NetworkConnect Medium 12 and RemoteThread High 1.5 × 45 = 67.5. The steps are one
    // millisecond apart, so decay stays far inside the 0.01 tolerance.
    void scoresTheWorkedAttackChain()
    {
        Fixture f;
        const QString image = QStringLiteral("/tmp/payload");
        const BehaviorEvent chain[] = {
            makeEvent(C::FileDrop, S::Medium, 4242, image),
            makeEvent(C::PersistenceInstall, S::High, 4242, image),
            makeEvent(C::NetworkConnect, S::Medium, 4242, image),
            makeEvent(C::RemoteThread, S::High, 4242, image),
        };

        QVERIFY(qAbs(f.at(0, chain[0]) - 20.0) < 0.01);
        QCOMPARE(f.escalated.count(), 0);

        // 20 + 52.5 = 72.5 lies below the escalation band. Two categories within 15 s and a score
        // of at least 60 make the chain check escalate.
        QVERIFY(qAbs(f.at(1, chain[1]) - 72.5) < 0.01);
        QCOMPARE(f.escalated.count(), 1); // from the kill-chain check
        QVERIFY(qAbs(f.escalated.at(0).at(2).toDouble() - 72.5) < 0.01);

        // The activity reaches 72.5 + 12 = 84.5, inside the band, so the band escalation reports
        // 84.5. Drop, persistence and network then form a chain that replaces the score with 85 +
        // 0.1 × 84.5 = 93.45, still below the mitigation threshold of 100.
        QVERIFY(qAbs(f.at(2, chain[2]) - 93.45) < 0.01);
        QCOMPARE(f.escalated.count(), 2); // band, at 84.5
        QVERIFY(qAbs(f.escalated.at(1).at(2).toDouble() - 84.5) < 0.01);
        QCOMPARE(f.chains.count(), 1);
        const QList<QVariant> chainArgs = f.chains.at(0);
        QCOMPARE(chainArgs.at(0).toInt(), 4242);
        QCOMPARE(chainArgs.at(1).toString(), image);
        QCOMPARE(sorted(chainArgs.at(2).toStringList()),
            QStringList({ "FileDrop", "NetworkConnect", "PersistenceInstall" }));
        QVERIFY(qAbs(chainArgs.at(3).toDouble() - 93.45) < 0.01);
        QCOMPARE(f.mitigations.count(), 0);

        // 93.45 + 67.5 = 160.95 crosses 100 with a mitigation pattern present. The reason text
        // gives the score and then the categories in brackets, separated by commas.
        QVERIFY(qAbs(f.at(3, chain[3]) - 160.95) < 0.01);
        QCOMPARE(f.mitigations.count(), 1);
        const QList<QVariant> mitigation = f.mitigations.at(0);
        QCOMPARE(mitigation.at(0).toInt(), 4242);
        QCOMPARE(mitigation.at(1).toString(), image);
        const QString reason = mitigation.at(2).toString();
        QVERIFY2(reason.startsWith(QStringLiteral("Behavioral score 160.9")), qPrintable(reason));
        const qsizetype open = reason.indexOf(QLatin1Char('('));
        QVERIFY(open > 0 && reason.endsWith(QLatin1Char(')')));
        QCOMPARE(sorted(reason.mid(open + 1, reason.size() - open - 2).split(QLatin1Char(','))),
            QStringList({ "FileDrop", "NetworkConnect", "PersistenceInstall", "RemoteThread" }));

        // A RemoteThread repeated within 30 s adds only 0.2 × 67.5 = 13.5, and no signal of any
        // kind follows.
        f.at(4, chain[3]);
        QCOMPARE(f.escalated.count(), 2);
        QCOMPARE(f.chains.count(), 1);
        QCOMPARE(f.mitigations.count(), 1);
        QVERIFY(qAbs(f.engine.scoreFor(4242) - (160.95 + 67.5 * 0.2)) < 0.01);
    }

    // The event that completes a kill chain is in the process's kill evidence
    // by the time the chain is reported: a receiver deciding on it sees it.
    void notesTheEvidenceBeforeDeciding()
    {
        Fixture f;
        StrongSignal seen = StrongSignal::None;
        // Reads the evidence inside the chainDetected receiver, so the check sees the state at
        // emission time rather than after ingest returns.
        connect(&f.engine, &BehavioralScoringEngine::chainDetected, this,
            [&](int pid) { seen = f.engine.evidence().signalOf(pid, 0); });
        f.at(0, makeEvent(C::FileDrop, S::Medium));
        f.at(1, makeEvent(C::NetworkConnect, S::Low));
        // Drop and network are only two stages, so no chain forms and no strong signal is noted.
        QCOMPARE(f.engine.evidence().signalOf(4242, 0), StrongSignal::None);
        f.at(2, makeEvent(C::PersistenceInstall, S::Medium));
        QCOMPARE(f.chains.count(), 1);
        QCOMPARE(seen, StrongSignal::PersistenceWrite);
        // Forgetting the process forgets its evidence too.
        f.engine.forgetProcess(4242);
        QCOMPARE(f.engine.evidence().signalOf(4242, 0), StrongSignal::None);
    }

    void ignoresEventsWithoutProcess()
    {
        Fixture f;
        for (int pid : { 0, -1 }) {
            // Events with pid 0 or a negative pid score 0 and create no state, which scoreFor
            // reports as -1.
            QCOMPARE(f.at(0, makeEvent(C::RemoteThread, S::Critical, pid)), 0.0);
            QCOMPARE(f.engine.scoreFor(pid), -1.0);
        }
        QCOMPARE(f.engine.scoreFor(4242), -1.0);
    }

    void weighsCategoryBySeverity_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("severity");
        QTest::addColumn<double>("score");

        // Medium weights indexed by category value. EventCategory(13) lies past the last entry and
        // weighs nothing.
        const double weights[] = { 10, 5, 8, 20, 15, 25, 12, 30, 40, 45, 22, 35, 18 };
        for (int c = 0; c < 13; ++c)
            QTest::addRow("%s", qPrintable(eventCategoryName(EventCategory(c))))
                << c << int(S::Medium) << weights[c];
        QTest::newRow("unknown category") << 13 << int(S::Critical) << 0.0;
        // FileDrop's 20 scaled by 0.3, 0.6, 1.5 and 2 gives 6, 12, 30 and 40. A severity value
        // outside the enum keeps the Medium factor of 1.
        QTest::newRow("info") << int(C::FileDrop) << int(S::Info) << 6.0;
        QTest::newRow("low") << int(C::FileDrop) << int(S::Low) << 12.0;
        QTest::newRow("high") << int(C::FileDrop) << int(S::High) << 30.0;
        QTest::newRow("critical") << int(C::FileDrop) << int(S::Critical) << 40.0;
        QTest::newRow("unknown severity") << int(C::FileDrop) << 5 << 20.0;
    }

    void weighsCategoryBySeverity()
    {
        QFETCH(int, category);
        QFETCH(int, severity);
        QFETCH(double, score);
        Fixture f;
        QVERIFY(qAbs(f.at(0, makeEvent(EventCategory(category), EventSeverity(severity))) - score)
            < 1e-9);
    }

    void dampsRepeatedCategory_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<double>("secondWeight");
        // A FileDrop Medium repeated less than 30 s later weighs 0.2 × 20 = 4. At exactly 30000 ms
        // it counts in full again.
        QTest::newRow("same instant") << qint64(0) << 4.0;
        QTest::newRow("29999 ms") << qint64(29999) << 4.0;
        QTest::newRow("30000 ms") << qint64(30000) << 20.0;
    }

    void dampsRepeatedCategory()
    {
        QFETCH(qint64, gapMs);
        QFETCH(double, secondWeight);
        Fixture f;
        f.at(0, makeEvent(C::FileDrop, S::Medium));
        // The first drop's 20 decays by e^(−gap / 90 s) before the second weight is added. At the
        // same instant the total is 20 + 4 = 24.
        const double expected = 20.0 * std::exp(-double(gapMs) / 90000.0) + secondWeight;
        QVERIFY(qAbs(f.at(gapMs, makeEvent(C::FileDrop, S::Medium)) - expected) < 1e-9);
    }

    void decaysAndFloorsScore_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("severity");
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<double>("decayed");

        // A weightless (unknown) category shows the decayed score alone.
        QTest::newRow("one time constant")
            << int(C::ProcessCreate) << int(S::Medium) << qint64(90000) << 10.0 / M_E;
        // ProcessExit Info weighs 0.3 × 5 = 1.5. After 90 s it is 1.5 / e ≈ 0.55, still above the
        // floor; after 180 s, 1.5 / e² ≈ 0.20 is floored to 0.
        QTest::newRow("just above floor")
            << int(C::ProcessExit) << int(S::Info) << qint64(90000) << 1.5 / M_E;
        QTest::newRow("below floor becomes 0")
            << int(C::ProcessExit) << int(S::Info) << qint64(180000) << 0.0;
    }

    void decaysAndFloorsScore()
    {
        QFETCH(int, category);
        QFETCH(int, severity);
        QFETCH(qint64, gapMs);
        QFETCH(double, decayed);
        Fixture f;
        f.at(0, makeEvent(EventCategory(category), EventSeverity(severity)));
        // Category value 200 has no weight, so the returned score is the decayed earlier score
        // alone.
        const double score = f.at(gapMs, makeEvent(EventCategory(200), S::Medium));
        if (decayed == 0.0)
            QCOMPARE(score, 0.0);
        else
            QVERIFY(qAbs(score - decayed) < 1e-9);
        QCOMPARE(f.engine.scoreFor(4242), score);
    }

    void startsNewWindowAfterTenMinutes_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<bool>("newWindow");
        // The window is still open exactly 600000 ms after it began and has ended at 600001 ms.
        QTest::newRow("600000 ms: same window") << qint64(600000) << false;
        QTest::newRow("600001 ms: new window") << qint64(600001) << true;
    }

    void startsNewWindowAfterTenMinutes()
    {
        QFETCH(qint64, gapMs);
        QFETCH(bool, newWindow);
        Fixture f;
        const QString image = QStringLiteral("/opt/implant");
        // PersistenceInstall Critical 70 plus RemoteThread Critical 90 makes 160 with a
        // persistence pattern. The first window is therefore mitigated once, and the image is
        // recorded.
        f.at(0, makeEvent(C::PersistenceInstall, S::Critical, 4242, image));
        f.at(0, makeEvent(C::RemoteThread, S::Critical));
        QCOMPARE(f.mitigations.count(), 1);

        // The old score has decayed below the floor either way; the window
        // shows in the image and the mitigation flag.
        QCOMPARE(f.at(gapMs, makeEvent(C::PersistenceInstall, S::Critical)), 70.0);
        // The new pair scores 70 + 90 = 160 again. A mitigation already requested in the window
        // blocks a second one, while a fresh window starts without that flag and without the old
        // image.
        QCOMPARE(f.at(gapMs, makeEvent(C::RemoteThread, S::Critical)), 160.0);
        QCOMPARE(f.mitigations.count(), newWindow ? 2 : 1);
        if (newWindow)
            QCOMPARE(f.mitigations.at(1).at(1).toString(), QString());
    }

    void prunesStatesWhoseWindowEnded()
    {
        Fixture f;
        f.at(0, makeEvent(C::FileDrop, S::Medium, 100));
        f.at(1, makeEvent(C::FileDrop, S::Medium, 101));
        // pruneStale reads the clock as well. Process 100 began at offset 0, so it survives at
        // 600000 and goes at 600001, while 101, begun 1 ms later, stays. scoreFor reports the
        // stored 20 without decay.
        f.now = kStart + 600000;
        f.engine.pruneStale();
        QCOMPARE(f.engine.scoreFor(100), 20.0);
        f.now = kStart + 600001;
        f.engine.pruneStale();
        QCOMPARE(f.engine.scoreFor(100), -1.0);
        QCOMPARE(f.engine.scoreFor(101), 20.0);
    }

    // The worked case of a reused pid: A scores 72.5 with a drop and a
    // persistence install; B at the same pid connects once.
    void startsANewProcessAtAnOldPidClean_data()
    {
        QTest::addColumn<quint64>("successorStart");
        QTest::addColumn<double>("score");
        QTest::addColumn<int>("chains");
        // With start 500 the connect continues process A: the activity reaches 84.5 and becomes
        // the chain score 93.45. With start 900 it belongs to a new process with empty state,
        // scoring just 12 and completing no chain.
        QTest::newRow("same process goes on") << quint64(500) << 93.45 << 1;
        QTest::newRow("new process at the pid") << quint64(900) << 12.0 << 0;
    }

    void startsANewProcessAtAnOldPidClean()
    {
        QFETCH(quint64, successorStart);
        QFETCH(double, score);
        QFETCH(int, chains);
        Fixture f;
        f.now = kStart;
        // The second ingest argument is the process start time, which ties the state to one
        // process at the pid.
        f.engine.ingest(makeEvent(C::FileDrop, S::Medium, 5000), 500);
        QVERIFY(qAbs(f.engine.ingest(makeEvent(C::PersistenceInstall, S::High, 5000), 500) - 72.5)
            < 0.01);
        const double after
            = f.engine.ingest(makeEvent(C::NetworkConnect, S::Medium, 5000), successorStart);
        QCOMPARE(f.chains.count(), chains);
        QVERIFY2(qAbs(after - score) < 0.01, qPrintable(QString::number(after)));
        QCOMPARE(f.mitigations.count(), 0);
    }

    void dropsStatesOfEndedProcesses()
    {
        Fixture f;
        QHash<int, quint64> running { { 100, 1 }, { 101, 2 }, { 31337, 0 } };
        // The start-time source reports 0 for any pid missing from the hash, as QHash::value does.
        f.engine.setProcessStart([&](int pid) { return running.value(pid); });
        for (int pid : { 100, 101, 31337 })
            f.at(0, makeEvent(C::FileDrop, S::Medium, pid));
        running.remove(100);
        // pid 100 has ended and 101 now has a different start, so both states are dropped. 31337
        // was recorded with start 0 and still reports 0, so it is kept.
        running.insert(101, 3); // reused
        f.engine.pruneStale();
        QCOMPARE(f.engine.scoreFor(100), -1.0);
        QCOMPARE(f.engine.scoreFor(101), -1.0);
        QCOMPARE(f.engine.scoreFor(31337), 20.0);
    }

    void escalatesInBand_data()
    {
        QTest::addColumn<QList<BehaviorEvent>>("events");
        QTest::addColumn<int>("escalations");
        // FileDrop/Critical (40) plus 35 or 45: both also escalate once from the
        // kill-chain check (two recent categories, no chain, score >= 60).
        QTest::newRow("exactly 75") << QList<BehaviorEvent> { at(0, C::FileDrop, S::Critical),
            at(0, C::PersistenceInstall, S::Medium) }
                                    << 2;
        // 40 + 45 = 85 gives only the chain-check escalation, so the band ends below 85, while the
        // previous row's 75 lies inside it.
        QTest::newRow("exactly 85") << QList<BehaviorEvent> { at(0, C::FileDrop, S::Critical),
            at(0, C::RemoteThread, S::Medium) }
                                    << 1;
        // 80 in the band, but one category is not a threat of its own.
        QTest::newRow("80 from one category")
            << QList<BehaviorEvent> { at(0, C::MemoryWrite, S::Critical) } << 0;
    }

    void escalatesInBand()
    {
        QFETCH(QList<BehaviorEvent>, events);
        QFETCH(int, escalations);
        Fixture f;
        // Every event except the last must not escalate, so the count checked next belongs to the
        // final event alone.
        f.feed(events.mid(0, events.size() - 1));
        QCOMPARE(f.escalated.count(), 0);
        f.feed(events.mid(events.size() - 1));
        QCOMPARE(f.escalated.count(), escalations);
        QCOMPARE(f.chains.count(), 0);
    }

    // Outside the band the kill-chain check escalates from 60 on, once two
    // categories were seen in the last 15 s.
    void escalatesFromChainCheckWithTwoRecentCategories_data()
    {
        QTest::addColumn<QList<BehaviorEvent>>("events");
        QTest::addColumn<int>("escalations");
        // PersistenceInstall Critical 70 plus ProcessExit Info 1.5 makes 71.5, outside the band,
        // with two categories seen at once, so only the chain check escalates.
        QTest::newRow("two recent, 71.5") << QList<BehaviorEvent> {
            at(0, C::PersistenceInstall, S::Critical), at(0, C::ProcessExit, S::Info)
        } << 1;
        QTest::newRow("one category, 70")
            << QList<BehaviorEvent> { at(0, C::PersistenceInstall, S::Critical) } << 0;
        // 90 lies above the band, and a single category never satisfies the chain check.
        QTest::newRow("one category, 90")
            << QList<BehaviorEvent> { at(0, C::RemoteThread, S::Critical) } << 0;
        // Two in the window, but the drop is 20 s old when the install comes.
        QTest::newRow("two, one of them recent") << QList<BehaviorEvent> {
            at(0, C::FileDrop, S::Critical), at(20000, C::PersistenceInstall, S::Critical)
        } << 0;
    }

    void escalatesFromChainCheckWithTwoRecentCategories()
    {
        QFETCH(QList<BehaviorEvent>, events);
        QFETCH(int, escalations);
        Fixture f;
        // Every row reaches at least 60, so a missing escalation comes from the category rule and
        // not from the score.
        QVERIFY(f.feed(events) >= 60.0);
        QCOMPARE(f.escalated.count(), escalations);
        QCOMPARE(f.chains.count(), 0);
    }

    // A score of 100 or more mitigates only with a pattern: injection plus a
    // drop or modification, a persistence install, or a temporary-location
    // image loaded in the last 15 s.
    void requestsMitigationOnAPattern_data()
    {
        QTest::addColumn<QList<BehaviorEvent>>("events");
        QTest::addColumn<double>("score");
        QTest::addColumn<bool>("mitigated");

        // 70 + MemoryAllocate Medium 30 = 100 mitigates, so the threshold is inclusive.
        QTest::newRow("persistence, exactly 100") << QList<BehaviorEvent> {
            at(0, C::PersistenceInstall, S::Critical), at(0, C::MemoryAllocate, S::Medium)
        } << 100.0 << true;
        // 70 + NetworkConnect Critical 24 = 94 has the persistence pattern but stays below 100.
        QTest::newRow("persistence, 94") << QList<BehaviorEvent> {
            at(0, C::PersistenceInstall, S::Critical), at(0, C::NetworkConnect, S::Critical)
        } << 94.0 << false;
        QTest::newRow("injection and drop, exactly 100") << QList<BehaviorEvent> {
            at(0, C::MemoryWrite, S::Critical), at(0, C::FileDrop, S::Medium)
        } << 100.0 << true;
        // MemoryWrite Critical 80 + AntiDebug Critical 36 = 116 has injection but neither a drop
        // nor a modification.
        QTest::newRow("injection without drop") << QList<BehaviorEvent> {
            at(0, C::MemoryWrite, S::Critical), at(0, C::AntiDebug, S::Critical)
        } << 116.0 << false;
        const auto loadThenActivity = [](const QString &library) {
            // Four Critical events summing to 120. The pattern holds only when the loaded
            // library's path is in a temporary location.
            return QList<BehaviorEvent> { at(0, C::ImageLoad, S::Critical, library),
                at(0, C::ScriptPayload, S::Critical), at(0, C::AntiDebug, S::Critical),
                at(0, C::NetworkConnect, S::Critical) };
        };
        QTest::newRow("temporary image")
            << loadThenActivity(QStringLiteral("/dev/shm/x.so")) << 120.0 << true;
        QTest::newRow("library outside temp")
            << loadThenActivity(QStringLiteral("/usr/lib/x86_64-linux-gnu/libz.so.1")) << 120.0
            << false;
    }

    void requestsMitigationOnAPattern()
    {
        QFETCH(QList<BehaviorEvent>, events);
        QFETCH(double, score);
        QFETCH(bool, mitigated);
        Fixture f;
        QVERIFY(qAbs(f.feed(events) - score) < 1e-9);
        QCOMPARE(f.chains.count(), 0);
        QCOMPARE(f.mitigations.count(), mitigated ? 1 : 0);
    }

    void detectsInjectionWithTempImage_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<bool>("chain");
        // The temporary-image load counts for an injection up to exactly 15000 ms later, and the
        // pair forms a two-category chain.
        QTest::newRow("15000 ms") << qint64(15000) << true;
        QTest::newRow("15001 ms") << qint64(15001) << false;
    }

    void detectsInjectionWithTempImage()
    {
        QFETCH(qint64, gapMs);
        QFETCH(bool, chain);
        Fixture f;
        BehaviorEvent load = makeEvent(C::ImageLoad, S::Medium);
        load.path = QStringLiteral("/dev/shm/x.so");
        f.at(0, load);
        f.at(gapMs, makeEvent(C::MemoryWrite, S::Medium));
        QCOMPARE(f.chains.count(), chain ? 1 : 0);
        if (chain) {
            QCOMPARE(sorted(f.chains.at(0).at(2).toStringList()),
                QStringList({ "ImageLoad", "MemoryWrite" }));
        }
    }

    void keepsLatestTempImageWhenClockStepsBack_data()
    {
        QTest::addColumn<qint64>("injectAtMs");
        QTest::addColumn<bool>("chain");
        // 65000 is exactly 15000 ms after b's load. Had a's earlier time of 100000 been kept as
        // the latest, both rows would chain.
        QTest::newRow("15000 ms after b") << qint64(65000) << true;
        QTest::newRow("15001 ms after b") << qint64(65001) << false;
    }

    void keepsLatestTempImageWhenClockStepsBack()
    {
        QFETCH(qint64, injectAtMs);
        QFETCH(bool, chain);
        Fixture f;
        BehaviorEvent a = makeEvent(C::ImageLoad, S::Medium);
        a.path = QStringLiteral("/tmp/a.so");
        BehaviorEvent b = a;
        b.path = QStringLiteral("/tmp/b.so");
        f.at(100000, a);
        f.at(50000, b); // the wall clock stepped back
        f.at(40000, a); // a's latest load is now at 40000, b's stays at 50000
        f.at(injectAtMs, makeEvent(C::MemoryWrite, S::Medium));
        QCOMPARE(f.chains.count(), chain ? 1 : 0);
    }

    void countsStagesSeenWithinFifteenSeconds_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<bool>("chain");
        // The drop and persistence at offset 0 still count as stages when the connect comes
        // exactly 15000 ms later.
        QTest::newRow("15000 ms") << qint64(15000) << true;
        QTest::newRow("15001 ms") << qint64(15001) << false;
    }

    void countsStagesSeenWithinFifteenSeconds()
    {
        QFETCH(qint64, gapMs);
        QFETCH(bool, chain);
        Fixture f;
        f.at(0, makeEvent(C::FileDrop, S::Low));
        f.at(0, makeEvent(C::PersistenceInstall, S::Low));
        f.at(gapMs, makeEvent(C::NetworkConnect, S::Low));
        QCOMPARE(f.chains.count(), chain ? 1 : 0);
        if (chain) {
            QCOMPARE(sorted(f.chains.at(0).at(2).toStringList()),
                QStringList({ "FileDrop", "NetworkConnect", "PersistenceInstall" }));
        }
    }

    // Three stages make a chain only with a drop or a persistence stage among them.
    void needsDropOrPersistenceForThreeStages_data()
    {
        QTest::addColumn<QList<BehaviorEvent>>("events");
        QTest::addColumn<bool>("chain");
        const QString library = QStringLiteral("/usr/lib/x86_64-linux-gnu/libz.so.1");
        // Network, injection and a library load make three stages, but without a drop or
        // persistence stage they form no chain.
        QTest::newRow("network, injection, library")
            << QList<BehaviorEvent> { at(0, C::NetworkConnect, S::Low),
                   at(0, C::MemoryAllocate, S::Low), at(0, C::ImageLoad, S::Low, library) }
            << false;
        QTest::newRow("drop, network, library")
            << QList<BehaviorEvent> { at(0, C::FileDrop, S::Low), at(0, C::NetworkConnect, S::Low),
                   at(0, C::ImageLoad, S::Low, library) }
            << true;
        // This row expects a chain, so RegistryModify has to count as a drop or persistence stage.
        QTest::newRow("registry, injection, library")
            << QList<BehaviorEvent> { at(0, C::RegistryModify, S::Low),
                   at(0, C::MemoryAllocate, S::Low), at(0, C::ImageLoad, S::Low, library) }
            << true;
    }

    void needsDropOrPersistenceForThreeStages()
    {
        QFETCH(QList<BehaviorEvent>, events);
        QFETCH(bool, chain);
        Fixture f;
        f.feed(events);
        QCOMPARE(f.chains.count(), chain ? 1 : 0);
    }

    void ignoresInjectionWithLibraryOutsideTemp()
    {
        Fixture f;
        BehaviorEvent load = makeEvent(C::ImageLoad, S::Medium);
        // Loading a library outside temporary locations before an injection forms no chain, unlike
        // a load from /dev/shm.
        load.path = QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6");
        f.at(0, load);
        f.at(0, makeEvent(C::MemoryWrite, S::Medium));
        QCOMPARE(f.chains.count(), 0);
    }

    void killChainReplacesHigherScore()
    {
        Fixture f;
        // Injection and network alone are two stages: no chain yet.
        f.at(0, makeEvent(C::MemoryWrite, S::Critical));
        f.at(0, makeEvent(C::RemoteThread, S::Critical));
        // MemoryWrite Critical 80 + RemoteThread Critical 90 + NetworkConnect Critical 24 = 194.
        // That is over 100, but no mitigation pattern is present.
        QCOMPARE(f.at(0, makeEvent(C::NetworkConnect, S::Critical)), 194.0);
        QCOMPARE(f.chains.count(), 0);
        QCOMPARE(f.mitigations.count(), 0); // no mitigation pattern yet

        // A modification adds the persist stage: 85 + 0.1 * 209.
        const double score = f.at(0, makeEvent(C::FileModify, S::Medium));
        // FileModify Medium 15 takes the activity to 209. The chain score 105.9 replaces it
        // although it is lower, and injection plus a modification then mitigates at 105.9.
        QVERIFY(qAbs(score - 105.9) < 1e-9);
        QCOMPARE(f.chains.count(), 1);
        QVERIFY(qAbs(f.chains.at(0).at(3).toDouble() - 105.9) < 1e-9);
        QCOMPARE(f.mitigations.count(), 1);
        QVERIFY2(f.mitigations.at(0).at(2).toString().startsWith("Behavioral score 105.9 ("),
            qPrintable(f.mitigations.at(0).at(2).toString()));
    }

    void killChainScoresFromUnflooredActivity()
    {
        Fixture f;
        f.at(0, makeEvent(C::ProcessExit, S::Info)); // 1.5
        // 180 s later the score is floored to 0, the activity keeps 1.5 / e^2.
        f.at(180000, makeEvent(C::FileDrop, S::Medium));
        f.at(180000, makeEvent(C::PersistenceInstall, S::Medium));
        const double score = f.at(180000, makeEvent(C::NetworkConnect, S::Medium));
        QCOMPARE(f.chains.count(), 1);
        // The chain score uses the activity 20 + 35 + 12 plus the old 1.5 decayed over 180 s,
        // although that old part was floored out of the reported score.
        QVERIFY(qAbs(score - (85.0 + 0.1 * (67.0 + 1.5 * std::exp(-2.0)))) < 1e-9);
    }

    void mitigationSuppressesLaterChain()
    {
        Fixture f;
        // 70 + AntiDebug Critical 36 = 106 with a persistence install, so mitigation is requested
        // at once.
        f.at(0, makeEvent(C::PersistenceInstall, S::Critical));
        f.at(0, makeEvent(C::AntiDebug, S::Critical));
        QCOMPARE(f.mitigations.count(), 1);

        f.at(0, makeEvent(C::FileDrop, S::Medium));
        const int escalations = f.escalated.count();
        // Drop, persist and network: a chain, but after the mitigation it has
        // no effect at all.
        const double score = f.at(0, makeEvent(C::NetworkConnect, S::Medium));
        QCOMPARE(f.chains.count(), 0);
        QCOMPARE(f.escalated.count(), escalations);
        // 70 + 36 + FileDrop 20 + NetworkConnect 12 = 138 is the plain activity sum.
        QCOMPARE(score, 70.0 + 36.0 + 20.0 + 12.0); // not replaced by a chain score
        QCOMPARE(f.mitigations.count(), 1);
    }

    void resetForgetsEveryProcess()
    {
        Fixture f;
        f.at(0, makeEvent(C::FileDrop, S::Medium, 10));
        f.at(0, makeEvent(C::FileDrop, S::Medium, 11));
        // reset drops the state of every process at once.
        f.engine.reset();
        QCOMPARE(f.engine.scoreFor(10), -1.0);
        QCOMPARE(f.engine.scoreFor(11), -1.0);
    }

    void survivesReceiverThatResetsTheEngine()
    {
        Fixture f;
        // Both receivers clear all state while ingest is still running, so ingest has to cope with
        // its process state vanishing.
        QObject::connect(&f.engine, &BehavioralScoringEngine::threatEscalated, &f.engine,
            [&] { f.engine.reset(); });
        QObject::connect(&f.engine, &BehavioralScoringEngine::chainDetected, &f.engine,
            [&] { f.engine.reset(); });
        f.at(0, makeEvent(C::FileDrop, S::Critical));
        // 75 in the band: the first receiver empties the table mid-ingest.
        QCOMPARE(f.at(0, makeEvent(C::PersistenceInstall, S::Medium)), 75.0);
        // Here the same 75 that gives two escalations in escalatesInBand gives only one, because
        // no chain-check escalation follows the band receiver's reset.
        QCOMPARE(f.escalated.count(), 1);
        QCOMPARE(f.engine.scoreFor(4242), -1.0);

        f.at(1, makeEvent(C::FileDrop, S::Medium));
        f.at(1, makeEvent(C::PersistenceInstall, S::Medium));
        f.at(1, makeEvent(C::NetworkConnect, S::Medium)); // chain
        // Drop, persistence and network form a chain, and the chain receiver's reset leaves the
        // pid without state afterwards.
        QCOMPARE(f.chains.count(), 1);
        QCOMPARE(f.engine.scoreFor(4242), -1.0);
        QCOMPARE(f.mitigations.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBehavioralScoringEngine)
#include "tst_behavioralscoringengine.moc"
