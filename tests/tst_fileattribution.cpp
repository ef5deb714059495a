#include "fileattribution.h"
#include "helperprocess.h"
#include "procfs.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

using halvane::test::HelperProcess;

// One call of attributePid in a timing script: at monotonic time `at` the
// event path `name` (a file in the test folder, "gone" for a missing one)
// is attributed; a walk, when one runs, finds `walkGives`.
struct Step
{
    qint64 at = 0;
    QString name;
    int expected = -1;
    bool walks = false;
    int walkGives = -1;
};
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(QList<Step>)

namespace {

Step walk(qint64 at, const char *name, int gives)
{
    return Step { at, QLatin1String(name), gives, true, gives };
}

Step answer(qint64 at, const char *name, int expected)
{
    return Step { at, QLatin1String(name), expected, false, -1 };
}

bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

class TestFileAttribution : public QObject
{
    Q_OBJECT

private slots:
    void answersFromCacheAndThrottleWithoutGuessing_data()
    {
        QTest::addColumn<QList<Step>>("steps");

        QTest::newRow("positive answer cached for 2000 ms") << QList<Step> { walk(0, "a", 1234),
            answer(1000, "a", 1234), answer(1999, "a", 1234), walk(2000, "a", 55) };
        QTest::newRow("negative answer cached for 300 ms") << QList<Step> { walk(0, "a", -1),
            answer(200, "a", -1), answer(299, "a", -1), walk(400, "a", 9) };
        // Between walks another file's pid or an expired entry would be a guess.
        QTest::newRow("stale negative during throttle never takes another file's pid")
            << QList<Step> { walk(0, "b", 77), walk(500, "a", -1), answer(850, "a", -1) };
        QTest::newRow("stale positive during throttle is not repeated")
            << QList<Step> { walk(0, "a", 1234), walk(2100, "b", -1), answer(2300, "a", -1) };
        QTest::newRow("new path during throttle gets -1, not the last pid")
            << QList<Step> { walk(0, "b", 77), answer(100, "a", -1) };
        QTest::newRow("no walk within 400 ms of the last one")
            << QList<Step> { walk(0, "a", -1), answer(399, "b", -1), walk(400, "b", 3) };
        QTest::newRow("throttled answers are not cached") << QList<Step> { walk(0, "b", 77),
            answer(100, "a", -1), walk(500, "a", 5), answer(600, "a", 5) };
        QTest::newRow("missing file: -1 without examining processes, cached 300 ms")
            << QList<Step> { answer(0, "gone", -1), answer(100, "a", -1), answer(299, "gone", -1),
                   walk(400, "a", 8) };
        QTest::newRow("missing file during throttle gets -1")
            << QList<Step> { walk(0, "b", 77), answer(100, "gone", -1) };
        QTest::newRow("first call walks at once")
            << QList<Step> { walk(0, "a", 4), answer(1, "a", 4) };
    }

    void answersFromCacheAndThrottleWithoutGuessing()
    {
        QFETCH(QList<Step>, steps);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char *name : { "a", "b", "c", "d" })
            QVERIFY(touch(dir.filePath(QLatin1String(name))));

        // The clock starts near zero on purpose: a monotonic clock may.
        qint64 now = 0;
        int walks = 0;
        int gives = -1;
        QString walkedPath;
        FileAttribution attribution([&] { return now; },
            [&](const QString &canonical) {
                ++walks;
                walkedPath = canonical;
                return gives;
            });
        for (int i = 0; i < steps.size(); ++i) {
            const Step &step = steps.at(i);
            now = step.at;
            gives = step.walkGives;
            const int walksBefore = walks;
            const QString path = dir.filePath(step.name);
            const int pid = attribution.attributePid(path);
            const QByteArray where = QByteArray::number(i) + ": " + step.name.toUtf8() + " at "
                + QByteArray::number(step.at);
            QVERIFY2(pid == step.expected,
                where + " answered " + QByteArray::number(pid) + ", expected "
                    + QByteArray::number(step.expected));
            QVERIFY2((walks > walksBefore) == step.walks,
                where + (step.walks ? " did not walk" : " walked"));
            if (step.walks)
                QCOMPARE(walkedPath, QFileInfo(path).canonicalFilePath());
        }
    }

    void emptiesTheCacheWhenItPassesItsBound()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int paths = FileAttribution::CacheBound + 1;
        for (int i = 0; i < paths; ++i)
            QVERIFY(touch(dir.filePath(QString::number(i))));

        qint64 now = 0;
        int walks = 0;
        FileAttribution attribution(
            [&] { return now; }, [&](const QString &) { return 1000 + ++walks; });
        const auto step = [&](int index) {
            now += FileAttribution::WalkThrottleMs;
            return attribution.attributePid(dir.filePath(QString::number(index)));
        };
        for (int i = 0; i < paths - 1; ++i)
            step(i);
        QCOMPARE(walks, paths - 1);
        // 512 entries: the newest is still a cache hit.
        QCOMPARE(step(paths - 2), 1000 + paths - 1);
        QCOMPARE(walks, paths - 1);

        step(paths - 1); // the 513th path is stored and the cache emptied
        QCOMPARE(walks, paths);
        step(paths - 2);
        QCOMPARE(walks, paths + 1);
    }

    // Events are answered in the order they came, by a search off the
    // caller's thread that began after them; one whose answer is late gets
    // -1 at its deadline, never a guess.
    void answersInOrderWithinTheDeadline()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char *name : { "a", "b" })
            QVERIFY(touch(dir.filePath(QLatin1String(name))));
        QMutex mutex;
        QList<QStringList> searches;
        std::atomic<bool> onCallersThread { false };
        QSemaphore release;
        // A failing check must not leave the pool thread blocked.
        const auto unblock = qScopeGuard([&release] { release.release(8); });
        QThread *const caller = QThread::currentThread();
        // The deadline counts on this clock, so a slow machine cannot pass it.
        std::atomic<qint64> now { 0 };
        FileAttribution attribution([&] { return now.load(); }, {},
            [&](const QStringList &paths, const QList<quint64> &, const FileAttribution::Late &) {
                onCallersThread = QThread::currentThread() == caller;
                {
                    const QMutexLocker lock(&mutex);
                    searches.append(paths);
                }
                release.acquire();
                QList<int> pids;
                for (const QString &path : paths)
                    pids.append(path.endsWith(QLatin1String("/a")) ? 101 : 102);
                return pids;
            });
        QList<QPair<QString, int>> answers;
        const auto ask = [&](const char *name) {
            attribution.attributePid(dir.filePath(QLatin1String(name)), [&answers, name](int pid) {
                answers.append({ QLatin1String(name), pid });
            });
        };
        const auto searchesSoFar = [&] {
            const QMutexLocker lock(&mutex);
            return searches;
        };

        ask("a"); // searches at once
        ask("b"); // came during that search: waits for the next
        QTRY_COMPARE(searchesSoFar().size(), 1);
        QVERIFY(answers.isEmpty());
        release.release();
        QTRY_COMPARE(searchesSoFar().size(), 2);
        release.release();
        QTRY_COMPARE(answers.size(), 2);
        QVERIFY(!onCallersThread);
        const QList<QPair<QString, int>> expected { { QStringLiteral("a"), 101 },
            { QStringLiteral("b"), 102 } };
        QCOMPARE(answers, expected);
        // Each path was searched once, the second in a search of its own.
        QCOMPARE(searchesSoFar().at(0).size(), 1);
        QCOMPARE(searchesSoFar().at(1).size(), 1);

        // A search that does not end in time: -1 at the deadline, then the
        // late answer is dropped.
        answers.clear();
        ask("a");
        ask("b");
        QTest::qWait(2 * FileAttribution::AnswerDeadlineMs);
        QVERIFY(answers.isEmpty());
        now = FileAttribution::AnswerDeadlineMs;
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 5000);
        const QList<QPair<QString, int>> late { { QStringLiteral("a"), -1 },
            { QStringLiteral("b"), -1 } };
        QCOMPARE(answers, late);
        release.release(2);
        QTest::qWait(50);
        QCOMPARE(answers, late);

        // Two requests in one search, only the first past its deadline when
        // it ends: the second still gets its own path's answer.
        release.tryAcquire(release.available()); // what the ended searches left
        answers.clear();
        searches.clear();
        now = 1000;
        ask("b"); // searches at once and holds
        QTRY_COMPARE(searchesSoFar().size(), 1);
        ask("a"); // both wait for the next search
        now = 1050;
        ask("b");
        release.release();
        QTRY_COMPARE(answers.size(), 1);
        QTRY_COMPARE(searchesSoFar().size(), 2);
        QCOMPARE(searchesSoFar().at(1).size(), 2);
        now = 1000 + FileAttribution::AnswerDeadlineMs;
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 5000);
        release.release();
        QTRY_COMPARE(answers.size(), 3);
        const QList<QPair<QString, int>> shifted { { QStringLiteral("b"), 102 },
            { QStringLiteral("a"), -1 }, { QStringLiteral("b"), 102 } };
        QCOMPARE(answers, shifted);
    }

    // An event shown without a pid at its deadline is not lost to its writer:
    // when the search it belonged to (or, for "not known yet", a later one)
    // finds the holder, the late answer names it. One that no search found a
    // holder for gets one more look, which asks for the file's runner only.
    void creditsAHolderFoundAfterTheDeadline_data()
    {
        QTest::addColumn<QList<int>>("searches"); // what each search finds, in turn
        QTest::addColumn<QList<bool>>("runnerOnly"); // whether each asked for the runner
        QTest::addColumn<bool>("pastDeadline"); // the first search ends after the deadline
        QTest::addColumn<int>("answer");
        QTest::addColumn<QList<int>>("late");

        const QList<bool> once { false };
        const QList<bool> twice { false, true };
        QTest::newRow("found in time")
            << QList<int> { 101 } << once << false << 101 << QList<int> {};
        QTest::newRow("found after the deadline")
            << QList<int> { 101 } << once << true << -1 << QList<int> { 101 };
        QTest::newRow("no one found in time, then its runner")
            << QList<int> { -1, 101 } << twice << false << -1 << QList<int> { 101 };
        QTest::newRow("no one found after the deadline, then its runner")
            << QList<int> { -1, 101 } << twice << true << -1 << QList<int> { 101 };
        QTest::newRow("no one found, nor its runner")
            << QList<int> { -1, -1 } << twice << false << -1 << QList<int> {};
        QTest::newRow("no one found after the deadline, nor its runner")
            << QList<int> { -1, -1 } << twice << true << -1 << QList<int> {};
        QTest::newRow("not known yet, then found in time")
            << QList<int> { 0, 101 } << once + once << false << 101 << QList<int> {};
        QTest::newRow("not known yet at the deadline, then found")
            << QList<int> { 0, 101 } << once + once << true << -1 << QList<int> { 101 };
        QTest::newRow("no one found, its runner not known yet, then found") << QList<int> { -1, 0,
            101 } << twice + QList<bool> { true } << false << -1 << QList<int> { 101 };
    }

    void creditsAHolderFoundAfterTheDeadline()
    {
        QFETCH(QList<int>, searches);
        QFETCH(QList<bool>, runnerOnly);
        QFETCH(bool, pastDeadline);
        QFETCH(int, answer);
        QFETCH(QList<int>, late);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("a"));
        QVERIFY(touch(path));
        QSemaphore release;
        const auto unblock = qScopeGuard([&release] { release.release(8); });
        std::atomic<int> searched { 0 };
        std::atomic<qint64> now { 0 };
        QMutex mutex;
        QList<quint64> runners; // what each search asked, in turn
        FileAttribution attribution([&] { return now.load(); }, {},
            [&](const QStringList &paths, const QList<quint64> &runnersBy,
                const FileAttribution::Late &) {
                const int turn = searched++;
                {
                    const QMutexLocker lock(&mutex);
                    runners << runnersBy.value(0);
                }
                if (turn == 0)
                    release.acquire(); // the first search ends when the test says
                return QList<int>(paths.size(), turn < searches.size() ? searches.at(turn) : -1);
            });
        QList<int> answers;
        QList<int> lateAnswers;
        const quint64 before = procfs::ticksSinceBoot();
        attribution.attributePid(
            path, [&answers](int pid) { answers << pid; },
            [&lateAnswers](int pid) { lateAnswers << pid; });
        const quint64 after = procfs::ticksSinceBoot();
        QTRY_COMPARE(searched.load(), 1);
        if (pastDeadline) {
            now = FileAttribution::AnswerDeadlineMs;
            QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 5000);
        }
        release.release();
        // Time runs on once the event is shown, so that a second look comes.
        const auto done = [&] {
            if (!answers.isEmpty())
                now += 50;
            return searched.load() == searches.size()
                && answers.size() + lateAnswers.size() == 1 + late.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(done(), 10000);
        QTest::qWait(50); // nothing more comes
        QCOMPARE(answers, QList<int> { answer });
        QCOMPARE(lateAnswers, late);
        QCOMPARE(searched.load(), int(searches.size()));
        const QMutexLocker lock(&mutex);
        for (int turn = 0; turn < runners.size(); ++turn) {
            QCOMPARE(runners.at(turn) > 0, runnerOnly.at(turn));
            // The runner must have started by the time the event came.
            if (runnerOnly.at(turn))
                QVERIFY(runners.at(turn) >= before && runners.at(turn) <= after);
        }
    }

    // Every event no one was found for gets its second look in one search;
    // beyond the bound the oldest go without one.
    void looksAgainOnceForTheNewestWithinTheBound()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        constexpr int Events = FileAttribution::SecondLookBound + 2;
        for (int i = 0; i < Events; ++i)
            QVERIFY(touch(dir.filePath(QString::number(i))));
        QSemaphore release;
        const auto unblock = qScopeGuard([&release] { release.release(8); });
        std::atomic<qint64> now { 0 };
        QMutex mutex;
        QList<QStringList> searches;
        QList<QList<quint64>> runners;
        FileAttribution attribution([&] { return now.load(); }, {},
            [&](const QStringList &paths, const QList<quint64> &runnersBy,
                const FileAttribution::Late &) {
                bool first = false;
                {
                    const QMutexLocker lock(&mutex);
                    searches << paths;
                    runners << runnersBy;
                    first = searches.size() == 1;
                }
                if (first)
                    release.acquire();
                const bool secondLook = !runnersBy.isEmpty() && runnersBy.first() > 0;
                return QList<int>(paths.size(), secondLook ? 101 : -1);
            });
        const auto searchesSoFar = [&] {
            const QMutexLocker lock(&mutex);
            return searches.size();
        };
        QList<int> answers;
        QStringList credited;
        for (int i = 0; i < Events; ++i) {
            const QString name = QString::number(i);
            attribution.attributePid(
                dir.filePath(name), [&answers](int pid) { answers << pid; },
                [&credited, name](int pid) {
                    if (pid == 101)
                        credited << name;
                });
        }
        QTRY_COMPARE(searchesSoFar(), 1);
        release.release();
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), Events, 10000);
        QCOMPARE(answers, QList<int>(Events, -1));
        QCOMPARE(searchesSoFar(), 2); // the first event's, then the others'
        now = FileAttribution::SecondLookAfterMs;
        QTRY_COMPARE_WITH_TIMEOUT(credited.size(), FileAttribution::SecondLookBound, 10000);
        QTest::qWait(50); // nothing more comes
        QCOMPARE(searchesSoFar(), 3);
        QStringList newest;
        for (int i = Events - FileAttribution::SecondLookBound; i < Events; ++i)
            newest << QString::number(i);
        QCOMPARE(credited, newest);
        const QMutexLocker lock(&mutex);
        QCOMPARE(searches.last().size(), FileAttribution::SecondLookBound);
        QVERIFY(std::all_of(runners.last().cbegin(), runners.last().cend(),
            [](quint64 startedBy) { return startedBy > 0; }));
    }

    // A writer that closes its file and runs it at once holds it neither
    // open nor as its program for a moment; a search in that moment finds no
    // one, and the second look credits the writer. It credits no process
    // that merely reads or maps the file, none started after the event, and
    // none that wrote less than the file holds, though it runs the file.
    void creditsTheWriterThatRunsItsDropOnly_data()
    {
        QTest::addColumn<QString>("action"); // what another process does; empty: the writer runs it
        QTest::addColumn<bool>("startsAfterEvent");
        QTest::addColumn<bool>("writesAsMuch"); // the other process wrote the file's size elsewhere
        QTest::addColumn<bool>("creditsWriter");

        QTest::newRow("writer runs its file") << QString() << false << true << true;
        QTest::newRow("reader holds it open") << QStringLiteral("open") << false << true << false;
        QTest::newRow("reader maps it executable")
            << QStringLiteral("map") << false << true << false;
        QTest::newRow("process started after the event runs it")
            << QStringLiteral("exec") << true << true << false;
        QTest::newRow("process that wrote less runs it")
            << QStringLiteral("exec") << false << false << false;
    }

    void creditsTheWriterThatRunsItsDropOnly()
    {
        QFETCH(QString, action);
        QFETCH(bool, startsAfterEvent);
        QFETCH(bool, writesAsMuch);
        QFETCH(bool, creditsWriter);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString drop = dir.filePath(QStringLiteral("drop"));
        const QString runner = QStringLiteral(HALVANE_TEST_HELPERS_DIR "/drop_runner");
        const QStringList otherArguments { action, drop,
            QString::number(writesAsMuch ? QFileInfo(runner).size() : 0) };

        ProcessFileIndex index;
        QMutex mutex;
        QList<QPair<bool, int>> searches; // asked for the runner only, what it found
        // The clock stands until the test lets the second look come.
        std::atomic<qint64> now { 0 };
        FileAttribution attribution([&] { return now.load(); }, {},
            [&](const QStringList &paths, const QList<quint64> &runnersBy,
                const FileAttribution::Late &late) {
                const QList<int> found = index.holders(paths, late, -1, runnersBy);
                const QMutexLocker lock(&mutex);
                if (!paths.isEmpty())
                    searches.append({ runnersBy.value(0) > 0, found.value(0) });
                return found;
            });
        attribution.prime();
        std::unique_ptr<HelperProcess> other;
        if (!action.isEmpty() && !startsAfterEvent) {
            other = std::make_unique<HelperProcess>(QStringLiteral("drop_runner"), otherArguments);
            QVERIFY2(other->waitReady(), qPrintable(other->errorOutput()));
        }
        HelperProcess writer(QStringLiteral("drop_runner"), { QStringLiteral("drop"), drop });
        QVERIFY2(writer.waitReady(), qPrintable(writer.errorOutput()));

        QList<int> answers;
        QList<int> lateAnswers;
        attribution.attributePid(
            drop, [&answers](int pid) { answers << pid; },
            [&lateAnswers](int pid) { lateAnswers << pid; });
        const quint64 asked = procfs::ticksSinceBoot();
        // The writer has closed the file and not run it yet.
        QTRY_COMPARE_WITH_TIMEOUT(answers, QList<int> { -1 }, 10000);
        if (startsAfterEvent) {
            // A clock tick later, so that its start time shows it.
            QTRY_VERIFY(procfs::ticksSinceBoot() > asked);
            other = std::make_unique<HelperProcess>(QStringLiteral("drop_runner"), otherArguments);
            QVERIFY2(other->waitReady(), qPrintable(other->errorOutput()));
        }
        HelperProcess &actor = other ? *other : writer;
        QVERIFY(actor.send("go"));
        QVERIFY2(actor.waitLine("done"), qPrintable(actor.errorOutput()));

        now = FileAttribution::SecondLookAfterMs;
        const auto secondLook = [&] {
            const QMutexLocker lock(&mutex);
            return searches.size() == 2 && searches.last().first ? searches.last().second : 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(secondLook() != 0, 10000);
        QCOMPARE(secondLook(), creditsWriter ? writer.pid() : -1);
        const QList<int> expected = creditsWriter ? QList<int> { writer.pid() } : QList<int> {};
        QTRY_COMPARE_WITH_TIMEOUT(lateAnswers, expected, 10000);
        QTest::qWait(50); // nothing more comes
        QCOMPARE(lateAnswers, expected);
        QCOMPARE(answers, QList<int> { -1 });
    }

    // A storm of new processes costs few reads while the writer is among the
    // processes known already, and reading stops once every path is answered.
    // A path no process holds has everything read, within a look's budget
    // of reads or over several looks.
    void indexReadsNewProcessesOnlyWhileAPathNeedsThem()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("written.txt"));
        QVERIFY(touch(file));
        const QString canonical = QFileInfo(file).canonicalFilePath();
        const QString unheld = QFileInfo(dir.path()).canonicalFilePath();
        QProcess writer;
        writer.start(QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"), QStringLiteral("read a; exec 3>>\"$0\"; echo opened; read b"),
                file });
        QVERIFY(writer.waitForStarted());
        const auto end = qScopeGuard([&writer] {
            writer.kill();
            writer.waitForFinished();
        });

        ProcessFileIndex index;
        QVERIFY(index.holders({}).isEmpty()); // reads every process
        constexpr int Children = 1000;
        QProcess storm;
        storm.start(
            QStringLiteral(HALVANE_TEST_HELPERS_DIR "/fork_storm"), { QString::number(Children) });
        const auto stopStorm = qScopeGuard([&storm] {
            storm.closeWriteChannel();
            if (!storm.waitForFinished(30000))
                storm.kill();
            storm.waitForFinished();
        });
        QVERIFY(storm.waitForStarted());
        QByteArray stormOutput;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (stormOutput += storm.readAllStandardOutput()).contains("started"),
            stormOutput + storm.readAllStandardError(), 60000);
        writer.write("\n");
        QVERIFY(writer.waitForReadyRead(10000));
        QCOMPARE(writer.readLine().trimmed(), QByteArray("opened"));

        QCOMPARE(index.holders({ canonical }), QList<int> { int(writer.processId()) });
        int reads = index.readInLastLook();
        QVERIFY2(reads < Children / 2, qPrintable(QString::number(reads)));
        // Within a budget of reads, nothing is known yet; the next look goes on.
        QCOMPARE(index.holders({ unheld }, {}, 100), QList<int> { 0 });
        QCOMPARE(index.readInLastLook(), 100);
        reads += 100;
        QCOMPARE(index.holders({ unheld }), QList<int> { -1 });
        reads += index.readInLastLook();
        QVERIFY2(reads >= Children, qPrintable(QString::number(reads)));
    }

    // The index looks again only at processes that ran since its last look.
    // A writer that keeps the file open is named however idle it is since; a
    // process that has closed it is never named.
    void indexNamesTheHolderAndNoOneElse_data()
    {
        QTest::addColumn<bool>("openBeforeIndex"); // the file was open before the first look
        QTest::addColumn<bool>("closeBeforeAsking");
        QTest::addColumn<bool>("expectHolder");

        QTest::newRow("opened after the first look, kept open") << false << false << true;
        QTest::newRow("held since before the first look") << true << false << true;
        QTest::newRow("opened after the first look, then closed") << false << true << false;
        QTest::newRow("held since before the first look, then closed") << true << true << false;
    }

    void indexNamesTheHolderAndNoOneElse()
    {
        QFETCH(bool, openBeforeIndex);
        QFETCH(bool, closeBeforeAsking);
        QFETCH(bool, expectHolder);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("written.txt"));
        QVERIFY(touch(file));
        const QString canonical = QFileInfo(file).canonicalFilePath();

        // A shell that opens the file for appending on its first input line
        // and closes it on the second, and otherwise waits.
        QProcess writer;
        writer.start(QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"),
                QStringLiteral("read a; exec 3>>\"$0\"; echo opened; read b; exec 3>&-; "
                               "echo closed; read c"),
                file });
        QVERIFY(writer.waitForStarted());
        const auto step = [&writer](const char *reply) {
            writer.write("\n");
            for (int i = 0; i < 100 && !writer.canReadLine(); ++i)
                writer.waitForReadyRead(100);
            return writer.readLine().trimmed() == reply;
        };
        const auto end = qScopeGuard([&writer] {
            writer.kill();
            writer.waitForFinished();
        });

        ProcessFileIndex index;
        if (openBeforeIndex)
            QVERIFY(step("opened"));
        QCOMPARE(index.holders({ canonical }),
            QList<int> { openBeforeIndex ? int(writer.processId()) : -1 });
        QVERIFY(index.size() > 1);
        if (!openBeforeIndex)
            QVERIFY(step("opened"));
        if (closeBeforeAsking) {
            // Seen open once more, so the index holds it as open.
            QCOMPARE(index.holders({ canonical }), QList<int> { int(writer.processId()) });
            QVERIFY(step("closed"));
        }
        const QList<int> found = index.holders({ canonical, QString() });
        QCOMPARE(found, (QList<int> { expectHolder ? int(writer.processId()) : -1, -1 }));
        QCOMPARE(found.first(), findPidHoldingFile(canonical));
    }

    void findsAProcessHoldingTheFile_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("open descriptor") << "open";
        QTest::newRow("mapping only") << "map";
    }

    void findsAProcessHoldingTheFile()
    {
        QFETCH(QString, mode);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("real")));
        const QString file = dir.filePath(QStringLiteral("real/held.bin"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(QByteArray(4096, 'x')) == 4096);
        out.close();
        const QString canonical = QFileInfo(file).canonicalFilePath();
        QCOMPARE(findPidHoldingFile(canonical), -1);

        HelperProcess holder(QStringLiteral("sensor_hold_file"), { mode, file });
        QVERIFY2(holder.waitReady(), qPrintable(holder.errorOutput()));
        QCOMPARE(findPidHoldingFile(canonical), holder.pid());

        // The event path need not be canonical; the cache keys it as given.
        QVERIFY(
            QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("via"))));
        FileAttribution attribution;
        QCOMPARE(
            attribution.attributePid(dir.filePath(QStringLiteral("via/held.bin"))), holder.pid());
    }

    // A mapping is matched by its whole path, never by a path that contains
    // the file's: a service mapping /tmp/svcdata_cache/region must not be
    // charged with /tmp/s or /tmp/svcdata_cach.
    void matchesOnlyTheMappedFilesWholePath_data()
    {
        QTest::addColumn<QString>("mapped");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("matches");
        const QString region = QStringLiteral("svcdata_cache/region");
        QTest::newRow("the mapped file") << region << region << true;
        QTest::newRow("a prefix of its folder") << region << QStringLiteral("s") << false;
        QTest::newRow("its folder less a letter")
            << region << QStringLiteral("svcdata_cach") << false;
        QTest::newRow("its name less a letter")
            << region << QStringLiteral("svcdata_cache/regio") << false;
        QTest::newRow("a blank in the name")
            << QStringLiteral("perf data/region") << QStringLiteral("perf data/region") << true;
        QTest::newRow("the part before the blank")
            << QStringLiteral("perf data/region") << QStringLiteral("perf") << false;
        QTest::newRow("a newline in the name")
            << QStringLiteral("perf\ndata/region") << QStringLiteral("perf\ndata/region") << true;
    }

    void matchesOnlyTheMappedFilesWholePath()
    {
        QFETCH(QString, mapped);
        QFETCH(QString, asked);
        QFETCH(bool, matches);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const QString &name : { mapped, asked }) {
            const QString path = dir.filePath(name);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(QByteArray(4096, 'x')) == 4096);
        }
        HelperProcess holder(
            QStringLiteral("sensor_hold_file"), { QStringLiteral("map"), dir.filePath(mapped) });
        QVERIFY2(holder.waitReady(), qPrintable(holder.errorOutput()));
        const int found = findPidHoldingFile(QFileInfo(dir.filePath(asked)).canonicalFilePath());
        if (matches)
            QCOMPARE(found, holder.pid());
        else
            QVERIFY2(found != holder.pid(), qPrintable(QString::number(found)));
    }

    void prefersTheFirstProcessInProcOrder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("shared.txt"));
        QVERIFY(touch(file));
        HelperProcess first(QStringLiteral("sensor_hold_file"), { QStringLiteral("open"), file });
        HelperProcess second(QStringLiteral("sensor_hold_file"), { QStringLiteral("open"), file });
        QVERIFY(first.waitReady() && second.waitReady());
        // /proc lists pids in ascending order, which wraps around pid_max.
        QCOMPARE(findPidHoldingFile(QFileInfo(file).canonicalFilePath()),
            qMin(first.pid(), second.pid()));
    }
};

QTEST_GUILESS_MAIN(TestFileAttribution)
#include "tst_fileattribution.moc"
