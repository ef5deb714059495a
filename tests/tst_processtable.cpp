/*
 * Exercises ProcessTable<State>, which keeps one state per pid tagged with that process's start
 * time. stateOf(pid, start, predicate) returns the stored state when the starts match and the
 * predicate accepts it; otherwise it replaces that state with a default one carrying the new
 * start. prune(callback) reads an injected clock, and an optional start lookup decides whether
 * each pid still runs the same process; it drops states of ended processes and those the callback
 * calls expired.
 */
#include "processtable.h"

#include <QtTest>

namespace {

constexpr qint64 kNow = 1'700'000'000'000;

// Minimal payload: the table fills processStart with the start passed to stateOf, and value shows
// whether an earlier state survived.
struct State
{
    quint64 processStart = 0;
    int value = 0;
};

} // namespace

class TestProcessTable : public QObject
{
    Q_OBJECT

private slots:
    // A state belongs to one process: the same start time finds it again,
    // any other (or a state its owner calls stale) gets a fresh one.
    void keysStatesByPidAndStart_data()
    {
        QTest::addColumn<quint64>("firstStart");
        QTest::addColumn<quint64>("secondStart");
        QTest::addColumn<bool>("current");
        QTest::addColumn<bool>("fresh");
        QTest::newRow("same process goes on") << quint64(500) << quint64(500) << true << false;
        // A start of 0 counts as unknown. Two unknowns match, but 0 against a known start, either
        // way round, does not.
        QTest::newRow("unknown start both times") << quint64(0) << quint64(0) << true << false;
        QTest::newRow("new process at the pid") << quint64(500) << quint64(900) << true << true;
        QTest::newRow("start learnt later") << quint64(0) << quint64(900) << true << true;
        QTest::newRow("start no longer known") << quint64(500) << quint64(0) << true << true;
        QTest::newRow("owner calls it stale") << quint64(500) << quint64(500) << false << true;
    }

    void keysStatesByPidAndStart()
    {
        QFETCH(quint64, firstStart);
        QFETCH(quint64, secondStart);
        QFETCH(bool, current);
        QFETCH(bool, fresh);
        ProcessTable<State> table;
        table.stateOf(42, firstStart).value = 7;
        // Pid 43 is a bystander: replacing 42's state must leave it, and the table's size,
        // untouched.
        table.stateOf(43, firstStart).value = 8;

        // The predicate sees the stored state. Returning false forces a fresh state even when the
        // starts agree.
        const State &state
            = table.stateOf(42, secondStart, [current](const State &) { return current; });
        QCOMPARE(state.value, fresh ? 0 : 7);
        QCOMPARE(state.processStart, secondStart);
        QCOMPARE(table.size(), qsizetype(2));
        QCOMPARE(table.find(43)->value, 8);
    }

    // A prune drops a state whose process ended or whose owner calls it
    // expired, and nothing else; without a start lookup no process ends.
    void prunesOnlyEndedOrExpired_data()
    {
        QTest::addColumn<bool>("lookup");
        QTest::addColumn<quint64>("storedStart");
        QTest::addColumn<quint64>("runningStart"); // 0: no process at the pid
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("kept");
        QTest::newRow("live process") << true << quint64(500) << quint64(500) << false << true;
        QTest::newRow("process ended") << true << quint64(500) << quint64(0) << false << false;
        QTest::newRow("pid reused") << true << quint64(500) << quint64(900) << false << false;
        // A stored start of 0 is not judged ended, even though the lookup finds no process at the
        // pid.
        QTest::newRow("never known, no process")
            << true << quint64(0) << quint64(0) << false << true;
        QTest::newRow("live but expired") << true << quint64(500) << quint64(500) << true << false;
        QTest::newRow("no lookup") << false << quint64(500) << quint64(0) << false << true;
        QTest::newRow("no lookup, expired") << false << quint64(500) << quint64(0) << true << false;
    }

    void prunesOnlyEndedOrExpired()
    {
        QFETCH(bool, lookup);
        QFETCH(quint64, storedStart);
        QFETCH(quint64, runningStart);
        QFETCH(bool, expired);
        QFETCH(bool, kept);
        ProcessTable<State> table;
        table.setClock([] { return kNow; });
        const QHash<int, quint64> running { { 42, runningStart }, { 43, 300 } };
        if (lookup)
            table.setProcessStart([&running](int pid) { return running.value(pid); });
        table.stateOf(42, storedStart).value = 1;
        // With a lookup, 43 is stored with the start the lookup reports (300), so only the
        // callback could drop it, and the callback returns false for its value of 0.
        table.stateOf(43, lookup ? 300 : 0);

        qint64 seenNow = 0;
        table.prune([&](const State &state, qint64 now) {
            seenNow = now;
            return expired && state.value == 1;
        });
        QCOMPARE(table.contains(42), kept);
        QVERIFY(table.contains(43));
        // Shows that prune hands the callback the injected clock's time.
        QCOMPARE(seenNow, kNow);
    }
};

QTEST_GUILESS_MAIN(TestProcessTable)
#include "tst_processtable.moc"
