// DroppedFileRuns with real files and processes: a file run by its writer or
// a descendant of it is a drop its writer ran, by device and inode, in
// either order of arrival; a file another process wrote is not.
#include "childprocess.h"
#include "droppedfileruns.h"
#include "pathcodec.h"
#include "procfs.h"
#include "rulefiles.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace halvane::test;
using Process = DroppedFileRuns::Process;

namespace {

// Pairs the pid with its start time in clock ticks from /proc, so a later process that reuses the
// pid compares unequal.
Process processAt(qint64 pid)
{
    return { int(pid), procfs::startTimeTicks(pid) };
}

// The first child of parent that /proc lists; -1 when none shows in time.
qint64 childOf(qint64 parent)
{
    // Polls for up to ten seconds, scanning every listed pid and waiting 20 ms between passes,
    // because the shell's child may not exist yet when this is first called.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        for (const qint64 pid : procfs::listPids()) {
            // A process can exit between listing and reading its stat, so an empty result is
            // skipped rather than treated as an error.
            const auto stat = procfs::readStat(pid);
            if (stat && stat->ppid == parent)
                return pid;
        }
        QTest::qWait(20);
    }
    return -1;
}

} // namespace

class TestDroppedFileRuns : public QObject
{
    Q_OBJECT

private slots:
    // Each of the eight cases is added once per arrival order, giving sixteen rows named like "a
    // sibling, write first".
    void matchesAFileRunByItsWriterOrADescendant_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QString>("written"); // how the written name reaches the run file
        QTest::addColumn<bool>("runFirst");
        QTest::addColumn<bool>("matched");
        for (const bool runFirst : { false, true }) {
            const auto row = [runFirst](const char *name, const char *writer, const char *written,
                                 bool matched) {
                QTest::addRow("%s, %s", name, runFirst ? "run handled first" : "write first")
                    << QString::fromLatin1(writer) << QString::fromLatin1(written) << runFirst
                    << matched;
            };
            // "same" means the write names the program's own path, the one the runner executes.
            row("the runner itself", "runner", "same", true);
            row("its parent", "parent", "same", true);
            row("its grandparent", "grandparent", "same", true);
            // A hard link shares device and inode with the program, so a write through it is
            // expected to match the run.
            row("its parent through a hard link", "parent", "hardlink", true);
            row("a sibling", "sibling", "same", false);
            // The copy gets its own inode even though its bytes equal the program's, so it is
            // expected not to match.
            row("a copy of the file", "parent", "copy", false);
            row("a link written beside it", "parent", "symlink", false);
            row("another process at the parent's pid", "parent-reused", "same", false);
        }
    }

    void matchesAFileRunByItsWriterOrADescendant()
    {
        QFETCH(QString, writer);
        QFETCH(QString, written);
        QFETCH(bool, runFirst);
        QFETCH(bool, matched);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString program = temp.path() + QStringLiteral("/upd");
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QString writtenPath = program;
        if (written == QLatin1String("hardlink")) {
            writtenPath = temp.path() + QStringLiteral("/upd-link");
            QCOMPARE(
                ::link(encodePath(program).constData(), encodePath(writtenPath).constData()), 0);
        } else if (written == QLatin1String("copy")) {
            writtenPath = temp.path() + QStringLiteral("/upd-copy");
            QVERIFY(QFile::copy(program, writtenPath));
        } else if (written == QLatin1String("symlink")) {
            writtenPath = temp.path() + QStringLiteral("/upd-symlink");
            QVERIFY(QFile::link(program, writtenPath));
        }

        // The runner runs the file; with a grandparent writer it is the child
        // of a shell this test started.
        ChildProcess shell;
        ChildProcess direct;
        qint64 runnerPid = -1;
        qint64 parentPid = procfs::selfPid();
        if (writer == QLatin1String("grandparent")) {
            // The program path is passed as $0; the trailing ":" means the program is not the
            // shell's last command, so it runs as the shell's child and childOf can find it.
            QVERIFY(shell.start(QStringLiteral("/bin/sh"),
                { QStringLiteral("-c"), QStringLiteral("\"$0\" 60; :"), program }));
            parentPid = shell.pid();
            runnerPid = childOf(shell.pid());
        } else {
            QVERIFY(direct.start(program, { QStringLiteral("60") }));
            runnerPid = direct.pid();
        }
        QVERIFY(runnerPid > 0);
        // The shell's child would outlive the shell, and hold the output open.
        const auto stopRunner = qScopeGuard([&] {
            // Only a runner found under the shell is killed here; a directly started runner stays
            // with its ChildProcess.
            if (runnerPid != direct.pid())
                ::kill(pid_t(runnerPid), SIGKILL);
        });
        // Waits until the runner has actually executed the program before reading its start time,
        // so the Process built next describes the running program.
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(runnerPid), program, 10000);
        const Process runner = processAt(runnerPid);

        ChildProcess sibling;
        Process writing;
        if (writer == QLatin1String("runner")) {
            writing = runner;
        } else if (writer == QLatin1String("parent")) {
            writing = processAt(parentPid);
        } else if (writer == QLatin1String("grandparent")) {
            // The test process started the shell, which started the runner, making it the runner's
            // grandparent.
            writing = processAt(procfs::selfPid());
        } else if (writer == QLatin1String("sibling")) {
            QVERIFY(sibling.start(QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));
            writing = processAt(sibling.pid());
        } else {
            writing = processAt(parentPid);
            ++writing.start;
        }
        // A start time of 0 would mean it could not be read, which would make the identity checks
        // meaningless.
        QVERIFY(writing.start != 0);

        DroppedFileRuns runs;
        QList<Process> found;
        // Whichever of the two calls comes first must report nothing; only the second can complete
        // a match.
        if (runFirst) {
            QVERIFY(runs.noteRun(program, runner).isEmpty());
            found = runs.noteWrite(writtenPath, writing);
        } else {
            QVERIFY(runs.noteWrite(writtenPath, writing).isEmpty());
            found = runs.noteRun(program, runner);
        }
        QList<Process> expected;
        // A match reports the writer and the runner, but only once when the runner wrote the file
        // itself.
        if (matched) {
            expected << writing;
            if (!(writing == runner))
                expected << runner;
        }
        // Comparing the size and then checking membership accepts the processes in any order.
        QCOMPARE(found.size(), expected.size());
        for (const Process &process : expected)
            QVERIFY(found.contains(process));
    }

    // A script is judged by the script file, not the interpreter its process
    // runs.
    void judgesAScriptByItsOwnFile()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString script = temp.path() + QStringLiteral("/stage.sh");
        QVERIFY(writeFile(script, "#!/bin/sh\nexec sleep 60\n"));
        ChildProcess child;
        // The child's executable is /bin/sh, while the run is noted under the script's path.
        QVERIFY(child.start(QStringLiteral("/bin/sh"), { script }));
        const Process parent = processAt(procfs::selfPid());

        DroppedFileRuns runs;
        QVERIFY(runs.noteWrite(script, parent).isEmpty());
        const QList<Process> found = runs.noteRun(script, processAt(child.pid()));
        // Two processes: the test process that wrote the script and the child that ran it.
        QCOMPARE(found.size(), 2);
        QVERIFY(found.contains(parent));
    }

    // A write and a run more than ten minutes apart are not put together.
    void forgetsAfterTenMinutes_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<bool>("matched");
        // A gap of exactly SpanMs still matches, and one millisecond more does not, so the limit
        // is inclusive.
        QTest::newRow("ten minutes") << DroppedFileRuns::SpanMs << true;
        QTest::newRow("a moment more") << DroppedFileRuns::SpanMs + 1 << false;
    }

    void forgetsAfterTenMinutes()
    {
        QFETCH(qint64, gapMs);
        QFETCH(bool, matched);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString program = temp.path() + QStringLiteral("/upd");
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        ChildProcess child;
        QVERIFY(child.start(program, { QStringLiteral("60") }));
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(child.pid()), program, 10000);

        // A fixed starting value for the injected clock; the run is seen exactly gapMs after the
        // write.
        qint64 now = 1'700'000'000'000;
        DroppedFileRuns runs;
        runs.setClock([&now] { return now; });
        QVERIFY(runs.noteWrite(program, processAt(procfs::selfPid())).isEmpty());
        now += gapMs;
        QCOMPARE(runs.noteRun(program, processAt(child.pid())).isEmpty(), !matched);
    }

    // However many files are written, what is kept stays bounded.
    void keepsABoundedNumberOfFiles()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        DroppedFileRuns runs;
        const Process self = processAt(procfs::selfPid());
        // Writes 100 more distinct files than MaxFiles, so pruning has to occur at least once.
        for (int i = 0; i < DroppedFileRuns::MaxFiles + 100; ++i) {
            const QString path = temp.path() + QStringLiteral("/f%1").arg(i);
            QVERIFY(writeFile(path, "x"));
            (void)runs.noteWrite(path, self);
        }
        // The count never exceeds MaxFiles, yet after pruning more than half of the limit is still
        // kept.
        QVERIFY(runs.writtenFiles() <= DroppedFileRuns::MaxFiles);
        QVERIFY(runs.writtenFiles() > DroppedFileRuns::MaxFiles / 2);
    }
};

QTEST_GUILESS_MAIN(TestDroppedFileRuns)
#include "tst_droppedfileruns.moc"
