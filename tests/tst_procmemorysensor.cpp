/*
 * Tests ProcInspector, which reads processes' memory maps and reports suspicious executable
 * mappings as BehaviorEvent signals. findSuspiciousMappings is checked against hand-made maps
 * lines. The inspector itself is run against helper programs that set up a chosen kind of mapping.
 * The tests check that each finding is reported once per process and that processes older than
 * twenty minutes are skipped without being remembered. They also check that the inspector skips
 * memory findings on itself but reports a tracer on every scan, and that timed, repeated and
 * background scans share one memory of what was reported. HOME is redirected to a build-tree
 * folder for the whole run.
 */
#include "helperprocess.h"
#include "procfs.h"
#include "procmemorysensor.h"
#include "systempath.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

using halvane::test::HelperProcess;

namespace {

// scanAll looks at every process on the machine, so events are filtered to one pid before they are
// counted.
QList<BehaviorEvent> eventsFor(const QSignalSpy &spy, int pid)
{
    QList<BehaviorEvent> events;
    for (const QList<QVariant> &args : spy) {
        const auto ev = args.at(0).value<BehaviorEvent>();
        if (ev.pid == pid)
            events.append(ev);
    }
    return events;
}

// Start in ms since the epoch, the base the age test builds its injected clocks on.
qint64 startTimeMs(int pid)
{
    return procfs::startTimeMsSinceEpoch(pid);
}

// The canonical path, the form in which event images are compared. It comes out empty when the
// helper file does not exist.
QString helperPath(const char *name)
{
    return QFileInfo(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/") + QLatin1String(name))
        .canonicalFilePath();
}

// A page of bytes a helper can map executable.
bool writePage(const QString &path)
{
    QFile file(path);
    // True only when the file opens and all 4096 bytes are written.
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(4096, '\xc3')) == 4096;
}

} // namespace

class TestProcInspector : public QObject
{
    Q_OBJECT

private:
    // The inspector flags code mapped from under HOME, and a checkout may lie
    // under the caller's home: the helpers must not. This home is in the build
    // tree (so it does not look temporary) beside the helpers, not above them.
    QTemporaryDir m_home { QStringLiteral(HALVANE_BUILD_DIR "/home-XXXXXX") };
    // HOME as it was before initTestCase, restored by cleanupTestCase.
    QByteArray m_savedHome;

private slots:
    void initTestCase()
    {
        // Registered first so that QSignalSpy can hold BehaviorEvent in its QVariant arguments and
        // value<BehaviorEvent>() can read them back.
        registerBehaviorEventMetaTypes();
        QVERIFY(m_home.isValid());
        m_savedHome = qgetenv("HOME");
        // The canonical form, so that files placed under this home match the canonical paths the
        // tests expect.
        qputenv("HOME", QFile::encodeName(QFileInfo(m_home.path()).canonicalFilePath()));
    }

    void cleanupTestCase() { qputenv("HOME", m_savedHome); }

    void recognisesSystemPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("system");
        QTest::newRow("usr") << "/usr/lib/x.so" << true;
        // The rows show that the prefix test ignores case, accepts /lib64 and rejects /usrlocal.
        QTest::newRow("upper-case usr") << "/USR/local/z" << true;
        QTest::newRow("bin") << "/bin/sh" << true;
        QTest::newRow("sbin") << "/sbin/init" << true;
        QTest::newRow("lib64 (prefix without slash)") << "/lib64/y.so" << true;
        QTest::newRow("libexec") << "/libexec/helper" << true;
        QTest::newRow("snap") << "/snap/core/1/x" << true;
        QTest::newRow("proc") << "/proc/1/exe" << true;
        QTest::newRow("sys") << "/sys/kernel/x" << true;
        QTest::newRow("usr without slash") << "/usrlocal/x" << false;
        QTest::newRow("opt") << "/opt/tool" << false;
        QTest::newRow("tmp") << "/tmp/x" << false;
        QTest::newRow("relative") << "usr/lib/x" << false;
    }

    void recognisesSystemPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, system);
        QCOMPARE(isSystemPath(path), system);
    }

    void classifiesMapsLines_data()
    {
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<QString>("home");
        QTest::addColumn<bool>("rwx");
        QTest::addColumn<QString>("memfd");
        QTest::addColumn<QString>("exec");

        // Each line carries device 00:00, inode 0 and a run of blanks before the path, in the
        // layout of a maps line.
        const QByteArray head = "7f0000000000-7f0000001000 ";
        const auto line = [&](const char *perms, const char *path) {
            return head + perms + " 00000000 00:00 0          " + path;
        };
        const QString home = QStringLiteral("/home/ana");
        // Only an rwx mapping with no path counts as anonymous. A pseudo name such as [heap] or a
        // file path makes it something else.
        QTest::newRow("anonymous rwx")
            << QByteArrayList { line("rwxp", "") } << home << true << QString() << QString();
        QTest::newRow("rwx heap is not anonymous")
            << QByteArrayList { line("rwxp", "[heap]") } << home << false << QString() << QString();
        QTest::newRow("rwx file is not anonymous")
            << QByteArrayList { line("rwxp", "/tmp/x") } << home << false << QString() << QString();
        QTest::newRow("anonymous r-x is nothing")
            << QByteArrayList { line("r-xp", "") } << home << false << QString() << QString();
        QTest::newRow("deleted memfd")
            << QByteArrayList { line("r-xp", "/memfd:payload (deleted)") } << home << false
            << "/memfd:payload" << QString();
        // A memfd name is recognised with or without a leading slash, and only in an executable
        // mapping.
        QTest::newRow("memfd without slash") << QByteArrayList { line("r-xp", "memfd:x") } << home
                                             << false << "memfd:x" << QString();
        // With home "/", every absolute path lies under home, so the memfd path is also taken as
        // the exec path.
        QTest::newRow("memfd also passes the path test with home /")
            << QByteArrayList { line("r-xp", "/memfd:p (deleted)") } << "/" << false << "/memfd:p"
            << "/memfd:p";
        QTest::newRow("rw memfd is nothing")
            << QByteArrayList { line("rw-s", "/memfd:p (deleted)") } << home << false << QString()
            << QString();
        QTest::newRow("tmp") << QByteArrayList { line("r-xp", "/tmp/x.so") } << home << false
                             << QString() << "/tmp/x.so";
        QTest::newRow("dev shm") << QByteArrayList { line("r-xp", "/dev/shm/y") } << home << false
                                 << QString() << "/dev/shm/y";
        QTest::newRow("var tmp") << QByteArrayList { line("r-xp", "/var/tmp/z") } << home << false
                                 << QString() << "/var/tmp/z";
        QTest::newRow("under home") << QByteArrayList { line("r-xp", "/home/ana/bin/t") } << home
                                    << false << QString() << "/home/ana/bin/t";
        QTest::newRow("opt outside home") << QByteArrayList { line("r-xp", "/opt/tool") } << home
                                          << false << QString() << QString();
        QTest::newRow("opt with home /") << QByteArrayList { line("r-xp", "/opt/tool") } << "/"
                                         << false << QString() << "/opt/tool";
        // System paths never give an exec finding, whatever home is. [vdso] below has no slash and
        // so lies under no home.
        QTest::newRow("system paths never, even with home /") << QByteArrayList {
            line("r-xp", "/usr/lib/x.so"), line("r-xp", "/lib64/y.so"), line("r-xp", "/USR/local/z")
        } << "/" << false << QString() << QString();
        QTest::newRow("vdso") << QByteArrayList { line("r-xp", "[vdso]") } << "/" << false
                              << QString() << QString();
        // Each later match overwrites the exec path, while a system path in between leaves it
        // alone.
        QTest::newRow("last match wins") << QByteArrayList { line("r-xp", "/tmp/a"),
            line("r-xp", "/usr/lib/b"), line("r-xp", "/tmp/c") }
                                         << home << false << QString() << "/tmp/c";
        // This classifier keeps the path only up to its first blank.
        QTest::newRow("path cut at its first blank")
            << QByteArrayList { line("r-xp", "/tmp/my tool.so") } << home << false << QString()
            << "/tmp/my";
        // A flag set by an earlier line stays set. A later harmless line does not clear it.
        QTest::newRow("flags stay set across lines")
            << QByteArrayList { line("rwxp", ""), line("r--p", "/usr/lib/libc.so.6") } << home
            << true << QString() << QString();
        // The empty and address-only lines add nothing. "x rwxp" has rwx permissions and no path,
        // so it alone sets anonymousRwx.
        QTest::newRow("short and empty lines") << QByteArrayList { "", "7f00-7f01", "x rwxp" }
                                               << home << true << QString() << QString();
    }

    void classifiesMapsLines()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(QString, home);
        QFETCH(bool, rwx);
        QFETCH(QString, memfd);
        QFETCH(QString, exec);
        const MapsFindings findings = findSuspiciousMappings(lines, home);
        QCOMPARE(findings.anonymousRwx, rwx);
        QCOMPARE(findings.memfdPath, memfd);
        QCOMPARE(findings.execPath, exec);
    }

    void reportsEachFindingOncePerProcess_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("where"); // "", "tmp" or "home": folder of the mapped file
        QTest::addColumn<EventCategory>("category");
        QTest::addColumn<QString>("detail"); // %1: the path

        QTest::newRow("anonymous rwx")
            << "rwx"
            << "" << EventCategory::MemoryAllocate
            << "anonymous RWX mapping (possible shellcode/reflective SO)";
        QTest::newRow("memfd") << "memfd"
                               << "" << EventCategory::ScriptPayload
                               << "executable mapping from anonymous memfd (%1) — fileless code";
        QTest::newRow("temporary file")
            << "file"
            << "tmp" << EventCategory::ImageLoad << "executable mapping from %1";
        QTest::newRow("file under home")
            << "file"
            << "home" << EventCategory::ImageLoad << "executable mapping from %1";
    }

    void reportsEachFindingOncePerProcess()
    {
        QFETCH(QString, mode);
        QFETCH(QString, where);
        QFETCH(EventCategory, category);
        QFETCH(QString, detail);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());

        // The path the event must carry. It stays empty for the rwx mode, which maps no file.
        QString path;
        QStringList args { mode };
        if (mode == QLatin1String("memfd")) {
            args << QStringLiteral("payload");
            path = QStringLiteral("/memfd:payload");
        } else if (mode == QLatin1String("file")) {
            // The home folder is the one HOME points to since initTestCase, so the mapped file
            // lies under home for the inspector.
            const QString folder = where == QLatin1String("home") ? m_home.path() : tmp.path();
            QVERIFY(writePage(folder + QStringLiteral("/stage.bin")));
            // Canonical, because the event path is compared with it exactly.
            path = QFileInfo(folder + QStringLiteral("/stage.bin")).canonicalFilePath();
            args << path;
        }
        HelperProcess helper(QStringLiteral("sensor_map_memory"), args);
        // Waiting for ready means the helper's mapping exists before any scan. On failure, the
        // helper's error output is shown.
        QVERIFY2(helper.waitReady(), qPrintable(helper.errorOutput()));

        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        inspector.scanAll();
        const QList<BehaviorEvent> first = eventsFor(spy, helper.pid());
        QCOMPARE(first.size(), 1);
        const BehaviorEvent &ev = first.first();
        QCOMPARE(ev.category, category);
        QCOMPARE(ev.severity, EventSeverity::High);
        QCOMPARE(ev.path, path);
        // Only the file and memfd details name the path, which fills %1.
        QCOMPARE(ev.detail, detail.contains(QLatin1String("%1")) ? detail.arg(path) : detail);
        QCOMPARE(ev.targetPid, -1);
        QCOMPARE(ev.image, helperPath("sensor_map_memory"));
        // A loose bound of ten minutes either way, so the timestamp must come from a clock near
        // now.
        QVERIFY(qAbs(ev.timestampMs - QDateTime::currentMSecsSinceEpoch()) < 600000);

        // Other processes on the machine may hold RWX memory too.
        QVariantMap entry;
        // suspiciousProcesses is expected to list the helper only for the anonymous RWX category.
        const QVariantList suspicious = inspector.suspiciousProcesses();
        for (const QVariant &item : suspicious) {
            if (item.toMap().value(QStringLiteral("pid")).toInt() == helper.pid())
                entry = item.toMap();
        }
        QCOMPARE(entry.isEmpty(), category != EventCategory::MemoryAllocate);
        if (!entry.isEmpty())
            QCOMPARE(
                entry.value(QStringLiteral("image")).toString(), helperPath("sensor_map_memory"));

        // A second full scan reports nothing new for the helper, because its finding is
        // remembered.
        spy.clear();
        inspector.scanAll();
        QVERIFY(eventsFor(spy, helper.pid()).isEmpty());
    }

    void ignoresProcessesWithNothingSuspicious()
    {
        // The "none" mode maps nothing suspicious, so even a direct inspection of the pid emits no
        // event.
        HelperProcess helper(QStringLiteral("sensor_map_memory"), { QStringLiteral("none") });
        QVERIFY(helper.waitReady());
        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        inspector.inspectProcess(helper.pid());
        QCOMPARE(spy.size(), 0);
    }

    void skipsProcessesOlderThanTwentyMinutes_data()
    {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<bool>("reported");
        QTest::newRow("5 minutes") << qint64(5 * 60 * 1000) << true;
        // The limit is inclusive: an age of exactly 1,200,000 ms is still reported, and one
        // millisecond more is not.
        QTest::newRow("exactly 20 minutes") << qint64(20 * 60 * 1000) << true;
        QTest::newRow("20 minutes and 1 ms") << qint64(20 * 60 * 1000 + 1) << false;
        QTest::newRow("25 minutes") << qint64(25 * 60 * 1000) << false;
    }

    void skipsProcessesOlderThanTwentyMinutes()
    {
        QFETCH(qint64, ageMs);
        QFETCH(bool, reported);
        HelperProcess helper(QStringLiteral("sensor_map_memory"), { QStringLiteral("rwx") });
        QVERIFY(helper.waitReady());
        // The injected clocks below are set relative to this start, so started + ageMs gives an
        // age of exactly ageMs.
        const qint64 started = startTimeMs(helper.pid());

        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        inspector.setClock([&] { return started + ageMs; });
        inspector.inspectProcess(helper.pid());
        QCOMPARE(spy.size(), reported ? 1 : 0);
        QCOMPARE(inspector.suspiciousProcesses().size(), reported ? 1 : 0);
        if (reported)
            QCOMPARE(spy.first().at(0).value<BehaviorEvent>().timestampMs, started + ageMs);

        // An old process leaves nothing remembered: once young again it is reported.
        inspector.setClock([&] { return started + 1000; });
        inspector.inspectProcess(helper.pid());
        QCOMPARE(spy.size(), 1);
    }

    void neverInspectsItself()
    {
        // Gives this test process an anonymous RWX page of its own, which the guard unmaps at the
        // end.
        void *rwx = ::mmap(
            nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(rwx != MAP_FAILED);
        const auto unmap = qScopeGuard([&] { ::munmap(rwx, 4096); });
        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        inspector.scanAll();
        // Only tracer findings may name the inspector's own process. The loop also passes when
        // there are none.
        for (const BehaviorEvent &ev : eventsFor(spy, ::getpid()))
            QCOMPARE(ev.category, EventCategory::AntiDebug);
    }

    void reportsTracerOnEveryScan()
    {
        // An existing tracer, such as a debugger, would make the first empty check fail.
        if (procfs::statusValue(::getpid(), "TracerPid") != "0")
            QSKIP("this test process is already traced");
        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        inspector.scanAll();
        QVERIFY(eventsFor(spy, ::getpid()).isEmpty());

        {
            // The helper attaches to this test process with ptrace and keeps the attachment while
            // it lives.
            HelperProcess tracer(
                QStringLiteral("sensor_ptrace_seize"), { QString::number(::getpid()) });
            QVERIFY2(tracer.waitReady(), qPrintable(tracer.errorOutput()));
            inspector.scanAll();
            inspector.scanAll();
            const QList<BehaviorEvent> events = eventsFor(spy, ::getpid());
            // Unlike memory findings, a tracer is reported again on each scan: two scans give two
            // events.
            QCOMPARE(events.size(), 2);
            for (const BehaviorEvent &ev : events) {
                QCOMPARE(ev.category, EventCategory::AntiDebug);
                QCOMPARE(ev.severity, EventSeverity::Medium);
                QCOMPARE(ev.detail, QStringLiteral("process is being traced (ptrace attached)"));
                QCOMPARE(ev.targetPid, -1);
                QVERIFY(ev.image.isEmpty() && ev.path.isEmpty());
            }
        }
        // The tracer has exited, which detaches it.
        QTRY_COMPARE_WITH_TIMEOUT(
            procfs::statusValue(::getpid(), "TracerPid"), QByteArray("0"), 30000);
        spy.clear();
        inspector.scanAll();
        QVERIFY(eventsFor(spy, ::getpid()).isEmpty());
    }

    void startScansAtOnceAndASecondStartKeepsMemories()
    {
        HelperProcess helper(QStringLiteral("sensor_map_memory"), { QStringLiteral("rwx") });
        QVERIFY(helper.waitReady());
        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        // With an hour between timed scans, an event within 30 s can only come from the scan that
        // start runs at once.
        inspector.start(3600000);
        QTRY_COMPARE_WITH_TIMEOUT(eventsFor(spy, helper.pid()).size(), 1, 30000);

        inspector.start(3600000);
        // Runs pending events before the manual scan, so whatever the second start queued has had
        // its turn. Still only the one event may exist.
        QCoreApplication::processEvents();
        inspector.scanAll();
        QCOMPARE(eventsFor(spy, helper.pid()).size(), 1);
    }

    void scansInTheBackgroundWithTheSameMemories()
    {
        HelperProcess helper(QStringLiteral("sensor_map_memory"), { QStringLiteral("rwx") });
        QVERIFY(helper.waitReady());
        ProcInspector inspector;
        QSignalSpy spy(&inspector, &ProcInspector::event);
        inspector.scanInBackground();
        // The reading runs elsewhere; findings arrive through the event loop.
        QVERIFY(eventsFor(spy, helper.pid()).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(eventsFor(spy, helper.pid()).size(), 1, 30000);
        const BehaviorEvent ev = eventsFor(spy, helper.pid()).first();
        QCOMPARE(ev.category, EventCategory::MemoryAllocate);
        QCOMPARE(ev.image, helperPath("sensor_map_memory"));

        // A foreground scan shares the background scan's memory, so it adds nothing for the
        // helper.
        inspector.scanAll();
        inspector.scanInBackground();
        inspector.scanInBackground(); // ignored while the first runs
        // Waits for the background scan to finish before counting. The count must still be one.
        QTRY_VERIFY_WITH_TIMEOUT(!inspector.isScanning(), 30000);
        QCOMPARE(eventsFor(spy, helper.pid()).size(), 1);
    }

    void resolvesExecutablesOfLiveProcessesOnly()
    {
        // For this process, the result is the canonical path of the test binary.
        QCOMPARE(procExePath(::getpid()),
            QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QCOMPARE(procExePath(2), QString()); // kthreadd: a kernel thread has no executable
        int gone = 0;
        {
            HelperProcess helper(QStringLiteral("sensor_map_memory"), { QStringLiteral("none") });
            QVERIFY(helper.waitReady());
            gone = helper.pid();
            // The helper's executable resolves to the same canonical path that helperPath gives.
            QCOMPARE(procExePath(gone), helperPath("sensor_map_memory"));
        }
        // Once the helper object is gone, its pid is expected to resolve to nothing.
        QCOMPARE(procExePath(gone), QString());
    }
};

QTEST_GUILESS_MAIN(TestProcInspector)
#include "tst_procmemorysensor.moc"
