/*
 * Tests the procfs helpers in two ways: parsers fed fixed text, and readers pointed at a live
 * sleep child. parseMapsLine splits a maps line into fields, keeping blanks inside the path and
 * dropping a trailing " (deleted)". parseStat gives no value when a stat line is too short. The
 * live tests check that the fast start-time read agrees with the full stat parse and that readings
 * agree with clocks read around the child's start. They also check that every reader reports an
 * absent value once the child is killed and reaped.
 */
#include "procfs.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class TestProcfs : public QObject
{
    Q_OBJECT

private slots:
    void takesTheWholePathFieldOfAMapsLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("file") << QByteArray(
            "7f00-7f01 r-xp 00000000 08:01 1234       /usr/lib/x.so")
                              << QByteArray("/usr/lib/x.so");
        QTest::newRow("blanks in the name")
            << QByteArray("7f00-7f01 r--s 00000000 08:01 99   /tmp/a b/region")
            << QByteArray("/tmp/a b/region");
        // The " (deleted)" marker the kernel appends for an unlinked file is not kept as part of
        // the path.
        QTest::newRow("deleted") << QByteArray("7f00-7f01 rw-s 00000000 00:05 7 /memfd:x (deleted)")
                                 << QByteArray("/memfd:x");
        // An anonymous mapping ends after the inode and a blank, which gives an empty path.
        QTest::newRow("anonymous")
            << QByteArray("7f00-7f01 rw-p 00000000 00:00 0 ") << QByteArray();
        QTest::newRow("pseudo") << QByteArray("7ffc-7ffd rw-p 00000000 00:00 0   [stack]")
                                << QByteArray("[stack]");
    }

    void takesTheWholePathFieldOfAMapsLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, path);
        QCOMPARE(procfs::parseMapsLine(line).path.toByteArray(), path);
    }

    void splitsTheFieldsOfAMapsLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("perms");
        QTest::addColumn<QByteArray>("inode");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("file") << QByteArray("7f00-7f01 r-xp 00000000 08:01 1234   /usr/lib/x.so")
                              << QByteArray("r-xp") << QByteArray("1234")
                              << QByteArray("/usr/lib/x.so");
        QTest::newRow("deleted name with blanks")
            << QByteArray("7f00-7f01 rwxp 00000000 00:05 7 /tmp/a b (deleted)")
            << QByteArray("rwxp") << QByteArray("7") << QByteArray("/tmp/a b");
        QTest::newRow("anonymous") << QByteArray("7f00-7f01 rwxp 00000000 00:00 0 ")
                                   << QByteArray("rwxp") << QByteArray("0") << QByteArray();
        // Fields are separated by runs of blanks, not by single blanks.
        QTest::newRow("runs of blanks between fields")
            << QByteArray("7f00-7f01  r--p  0 08:01  55 /x") << QByteArray("r--p")
            << QByteArray("55") << QByteArray("/x");
        // A line cut short gives empty fields for whatever is missing rather than failing.
        QTest::newRow("two fields only")
            << QByteArray("x rwxp") << QByteArray("rwxp") << QByteArray() << QByteArray();
        QTest::newRow("address only")
            << QByteArray("7f00-7f01") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    }

    void splitsTheFieldsOfAMapsLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, perms);
        QFETCH(QByteArray, inode);
        QFETCH(QByteArray, path);
        const procfs::MapsLine parsed = procfs::parseMapsLine(line);
        QCOMPARE(parsed.perms.toByteArray(), perms);
        QCOMPARE(parsed.inode.toByteArray(), inode);
        QCOMPARE(parsed.path.toByteArray(), path);
    }

    void parsesStatLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("comm");
        QTest::addColumn<qint64>("ppid");
        QTest::addColumn<quint64>("start");

        // Seventeen zeros fill stat fields 5 to 21 after the ppid, so 4242 lands in field 22, the
        // start time in clock ticks. The last two numbers show that later fields are ignored.
        const QByteArray tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4242 1000 200\n";
        QTest::newRow("plain") << QByteArray("17 (sleep) S 9") + tail << true << QByteArray("sleep")
                               << qint64(9) << quint64(4242);
        // comm runs to the last ')' on the line, so a name holding ") (" stays whole, and the
        // state and ppid are read after it.
        QTest::newRow("comm with ') ('") << QByteArray("17 (a) (b c) R 3") + tail << true
                                         << QByteArray("a) (b c") << qint64(3) << quint64(4242);
        // Too few fields reach the start time, so parseStat returns no value. The remaining
        // columns are never checked for rows like this.
        QTest::newRow("truncated")
            << QByteArray("17 (x) S 1 2 3") << false << QByteArray() << qint64(-1) << quint64(0);
        QTest::newRow("empty") << QByteArray() << false << QByteArray() << qint64(-1) << quint64(0);
    }

    void parsesStatLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        const auto fields = procfs::parseStat(line);
        QCOMPARE(fields.has_value(), ok);
        if (!ok)
            return;
        QFETCH(QByteArray, comm);
        QFETCH(qint64, ppid);
        QFETCH(quint64, start);
        QCOMPARE(fields->comm, comm);
        QCOMPARE(fields->ppid, ppid);
        QCOMPARE(fields->startTimeTicks, start);
    }

    void readsALiveChild()
    {
        // Both clocks are read before the child starts, so its start must lie at or after them.
        const qint64 beforeStartMs = QDateTime::currentMSecsSinceEpoch();
        const quint64 beforeStartTicks = procfs::ticksSinceBoot();
        QProcess child;
        child.start(QStringLiteral("/bin/sleep"), { QStringLiteral("30") });
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();

        const auto stat = procfs::readStat(pid);
        QVERIFY(stat.has_value());
        // QProcess forks from this process, so the child's parent is this test.
        QCOMPARE(stat->ppid, qint64(::getpid()));
        QVERIFY(stat->startTimeTicks > 0);
        // The fast start-time read must equal the start time from the full stat parse.
        QCOMPARE(procfs::startTimeTicks(pid), stat->startTimeTicks);
        // Both round down, on the same clock.
        QVERIFY(stat->startTimeTicks >= beforeStartTicks);
        QVERIFY(stat->startTimeTicks <= procfs::ticksSinceBoot());
        // sleep writes nothing; this process's count grows by what it writes.
        QCOMPARE(procfs::writtenBytes(pid), std::optional<quint64>(0));
        const std::optional<quint64> written = procfs::writtenBytes(::getpid());
        QVERIFY(written.has_value());
        QFile sink(QStringLiteral("/dev/null"));
        // Unbuffered, so the bytes reach the kernel in this write call, before the count is read
        // again.
        QVERIFY(sink.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QCOMPARE(sink.write(QByteArray(5000, 'x')), qint64(5000));
        // value_or(0) makes a missing second reading fail the check.
        QVERIFY(procfs::writtenBytes(::getpid()).value_or(0) >= *written + 5000);
        QCOMPARE(procfs::comm(pid), QByteArray("sleep"));
        // Only the end of the link is compared, because the link gives the resolved file, which
        // may lie in another folder than /bin.
        QVERIFY(procfs::exeLink(pid).endsWith(QLatin1String("sleep")));
        QVERIFY(!procfs::mapsLines(pid).isEmpty());
        // statusValue returns only the value text of the named status line.
        QCOMPARE(procfs::statusValue(pid, "PPid"), QByteArray::number(::getpid()));
        QVERIFY(procfs::listPids().contains(pid));
        QVERIFY(procfs::bootTimeSeconds() > 0);
        // Wall-clock start, to a clock tick (rounded down) and a little slack.
        const qint64 startedMs = procfs::startTimeMsSinceEpoch(pid);
        // The window runs from just before the start to now, widened by 50 ms on each side. On
        // failure, the message shows the difference from beforeStartMs.
        QVERIFY2(startedMs >= beforeStartMs - 50
                && startedMs <= QDateTime::currentMSecsSinceEpoch() + 50,
            qPrintable(QString::number(startedMs - beforeStartMs)));

        // waitForFinished reaps the child, so its pid no longer names it. Each reader must then
        // report 0, an empty string or no value.
        child.kill();
        child.waitForFinished();
        QCOMPARE(procfs::startTimeTicks(pid), quint64(0));
        QCOMPARE(procfs::startTimeMsSinceEpoch(pid), qint64(0));
        QCOMPARE(procfs::exeLink(pid), QString());
        QCOMPARE(procfs::writtenBytes(pid), std::optional<quint64>());
    }

    // The start time is read on its own fast path; a name with ") " must
    // not shift its fields.
    void readsTheStartTimeBehindAnyName()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A name holding ") " and digits would shift every later field if a reader split the line
        // at the first ')'.
        const QString program = dir.filePath(QStringLiteral("a) 1 2 (b"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QProcess child;
        child.start(program, { QStringLiteral("30") });
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();
        // Retried because comm can still show the parent's name until the child's exec completes.
        QTRY_COMPARE_WITH_TIMEOUT(procfs::comm(pid), QByteArray("a) 1 2 (b"), 10000);
        const auto stat = procfs::readStat(pid);
        QVERIFY(stat.has_value());
        QCOMPARE(procfs::startTimeTicks(pid), stat->startTimeTicks);
        // Pids 0 and -1 name no process and read as a start of 0.
        QCOMPARE(procfs::startTimeTicks(0), quint64(0));
        QCOMPARE(procfs::startTimeTicks(-1), quint64(0));
        child.kill();
        child.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestProcfs)
#include "tst_procfs.moc"
