// DropScanner: which executed programs are judged as drops. Runs in private
// pid and mount namespaces: the quarantine store and the watched folders are tmpfs
// mounts that vanish with the test.
#include "childprocess.h"
#include "dropscanner.h"
#include "fileflags.h"
#include "isolation.h"
#include "ownfilefilter.h"
#include "quarantinemanager.h"
#include "rulefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <unistd.h>

using namespace halvane::test;
using halvane::test::setImmutable;

// Tests DropScanner against a marker rule found through HALVANE_RULES. Each test builds its own
// OwnFileFilter, QuarantineManager and DropScanner, then checks three things: what scanExecuted or
// scanDrop returns, how many quarantined signals arrive, and whether the judged file still exists
// afterwards.
class TestDropScanner : public QObject
{
    Q_OBJECT

private:
    // Owned here and deleted in cleanupTestCase; HOME and every XDG variable point below it, so
    // the autostart folder of the rows lies inside it.
    QTemporaryDir *m_home = nullptr; // under the unwatched /run
    // Being below /tmp, it lets the "rule" row check that a loaded rule file inside a watched
    // folder is still never judged.
    QTemporaryDir *m_rules = nullptr; // under the watched /tmp
    QByteArray m_marker;

private slots:
    void initTestCase()
    {
        // Without the private namespaces, the tmpfs mounts cannot be set up, so the whole case is
        // skipped rather than touching the real folders.
        if (!isIsolated())
            QSKIP("needs root to run in private pid and mount namespaces");
        QVERIFY(prepareMonitorSandbox());
        m_home = new QTemporaryDir(QStringLiteral("/run/dropscanner-home-XXXXXX"));
        QVERIFY(m_home->isValid());
        const QString home = m_home->path();
        // Set once, before any test builds a DropScanner, so every scanner sees the same home,
        // data folders and rule folder.
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(home + QStringLiteral("/data-dirs")));
        // The "autostart" row writes its program here, and the "beside" row uses a sibling whose
        // name only starts the same way.
        QVERIFY(QDir().mkpath(home + QStringLiteral("/.config/autostart")));
        m_marker = uniqueMarker("dropscanner");
        m_rules = new QTemporaryDir;
        QVERIFY(m_rules->isValid());
        QVERIFY(writeFile(m_rules->path() + QStringLiteral("/test.yar"),
            markerRule(QStringLiteral("halvane_drop"), m_marker)));
        // The folder whose test.yar holds the rule halvane_drop, matching any file that carries
        // m_marker.
        qputenv("HALVANE_RULES", QFile::encodeName(m_rules->path()));
    }

    void cleanupTestCase()
    {
        delete m_rules;
        delete m_home;
    }

    // The exec record's program is judged when it lies below a watched
    // root; the file holds the marker in every row.
    void judgesProgramsRunFromWatchedFolders_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("scanned");
        QTest::newRow("below the temporary folder") << "tmp" << true;
        QTest::newRow("below the user's autostart folder") << "autostart" << true;
        QTest::newRow("beside a watched folder whose name it begins with") << "beside" << false;
        QTest::newRow("named relative to the working folder") << "relative" << false;
        QTest::newRow("one of the loaded rule files") << "rule" << false;
        // The file the name reaches is judged, wherever the name lies.
        QTest::newRow("through a link outside the watched folders") << "link to tmp" << true;
        QTest::newRow("through a link in a watched folder to a file outside")
            << "link from tmp" << false;
    }

    void judgesProgramsRunFromWatchedFolders()
    {
        QFETCH(QString, where);
        QFETCH(bool, scanned);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString home = m_home->path();
        QString program;
        QString link;
        // These three rows share one program under the temporary folder; "relative" later passes
        // it without its leading slash, and "link to tmp" runs it through a link in the home
        // folder.
        if (where == QLatin1String("tmp") || where == QLatin1String("relative")
            || where == QLatin1String("link to tmp"))
            program = tmp.path() + QStringLiteral("/sub/payload");
        else if (where == QLatin1String("link from tmp"))
            program = home + QStringLiteral("/bin/payload");
        else if (where == QLatin1String("autostart"))
            program = home + QStringLiteral("/.config/autostart/payload");
        else if (where == QLatin1String("beside"))
            program = home + QStringLiteral("/.config/autostart-old/payload");
        else
            program = m_rules->path() + QStringLiteral("/test.yar");
        // The "rule" row runs the rule file itself, whose text holds the marker, so nothing is
        // written and cleanup must not remove it.
        const bool written = where != QLatin1String("rule");
        if (written)
            QVERIFY(writeFile(program, "payload " + m_marker + "\n"));
        if (where == QLatin1String("link to tmp"))
            link = home + QStringLiteral("/updater");
        else if (where == QLatin1String("link from tmp"))
            link = tmp.path() + QStringLiteral("/updater");
        if (!link.isEmpty())
            QVERIFY(QFile::link(program, link));
        // The guard removes the files even when a QVERIFY returns early, so no row leaves a marked
        // file behind.
        const auto cleanup = qScopeGuard([&] {
            if (written)
                QFile::remove(program);
            if (!link.isEmpty())
                QFile::remove(link);
        });

        OwnFileFilter filter;
        QuarantineManager store;
        DropScanner drops(filter, store);
        // The filter learns the scanner's rule files, which is what keeps the "rule" row from
        // being judged.
        filter.addRuleFiles(drops.ruleFilePaths());
        drops.startLooking();
        QSignalSpy quarantined(&drops, &DropScanner::quarantined);

        BehaviorEvent exec;
        exec.category = EventCategory::ProcessCreate;
        exec.severity = EventSeverity::High;
        exec.pid = 4000000;
        // With a link, the record names the link, yet a match must report the program itself as
        // its path, so the name is followed to its target.
        exec.image = link.isEmpty() ? program : link;
        // With the working folder at "/", program.mid(1) reaches the same file, yet a relative
        // name is never judged; the folder is restored before the check so a failure leaves it as
        // it was.
        if (where == QLatin1String("relative")) {
            const QString previous = QDir::currentPath();
            QVERIFY(QDir::setCurrent(QStringLiteral("/")));
            exec.image = program.mid(1);
            const std::optional<BehaviorEvent> critical = drops.scanExecuted(exec);
            QVERIFY(QDir::setCurrent(previous));
            QVERIFY(!critical);
        } else {
            const std::optional<BehaviorEvent> critical = drops.scanExecuted(exec);
            QCOMPARE(bool(critical), scanned);
            if (critical) {
                QCOMPARE(critical->category, EventCategory::FileDrop);
                QCOMPARE(critical->severity, EventSeverity::Critical);
                QCOMPARE(critical->pid, exec.pid);
                QCOMPARE(critical->path, program);
                QCOMPARE(critical->detail, QStringLiteral("YARA matched: halvane_drop"));
            }
        }
        // A match moves the program into the store, so it exists afterwards exactly when it was
        // not scanned.
        QCOMPARE(quarantined.count(), scanned ? 1 : 0);
        QCOMPARE(QFile::exists(program), !scanned);
        // Only the target is moved; the link itself stays a link.
        if (!link.isEmpty())
            QVERIFY(QFileInfo(link).isSymLink());
    }

    // A process in a mount namespace of its own runs a file that here lies
    // nowhere: the name its record gives reaches another file here, which
    // it never ran. That file is neither scanned for it nor moved.
    void leavesAFileThatIsNotTheOneTheProcessRan()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString dir = tmp.path() + QStringLiteral("/mnt");
        const QString decoy = dir + QStringLiteral("/prog");
        QVERIFY(writeFile(decoy, "payload " + m_marker + "\n"));
        ChildProcess child;
        // The child runs the decoy's path in a mount namespace of its own, so here that path
        // reaches this different file.
        QVERIFY(startSleepHiddenAt(child, decoy));

        OwnFileFilter filter;
        QuarantineManager store;
        DropScanner drops(filter, store);
        drops.startLooking();
        QSignalSpy quarantined(&drops, &DropScanner::quarantined);
        BehaviorEvent exec;
        exec.category = EventCategory::ProcessCreate;
        exec.severity = EventSeverity::High;
        exec.pid = child.pid();
        exec.image = decoy;
        // Nothing is returned although the decoy holds the marker, because it is not the file the
        // child ran.
        QVERIFY(!drops.scanExecuted(exec));
        QCOMPARE(quarantined.count(), 0);
        QVERIFY(QFile::exists(decoy));
    }

    // One payload written under one name into several watched folders at
    // once: every copy is quarantined, however close together (here in one
    // millisecond of the store's clock).
    void quarantinesEveryCopyOfOneNameDroppedAtOnce()
    {
        QList<std::shared_ptr<QTemporaryDir>> folders;
        // Three separate watched roots, each holding a copy under the same name.
        for (const char *root : { "/tmp", "/var/tmp", "/dev/shm" }) {
            folders << std::make_shared<QTemporaryDir>(
                QLatin1String(root) + QStringLiteral("/dropscanner-XXXXXX"));
            QVERIFY(folders.last()->isValid());
        }
        OwnFileFilter filter;
        QuarantineManager store;
        DropScanner drops(filter, store);
        QSignalSpy quarantined(&drops, &DropScanner::quarantined);
        // A fixed clock puts all three quarantines into one millisecond; the guard restores the
        // real clock even when a check fails.
        setQuarantineClockForTesting([] { return qint64(1700000000000); });
        const auto clock = qScopeGuard([] { setQuarantineClockForTesting(nullptr); });

        QStringList stored;
        for (const auto &folder : std::as_const(folders)) {
            BehaviorEvent drop;
            drop.category = EventCategory::FileDrop;
            drop.severity = EventSeverity::High;
            drop.pid = 4000000;
            drop.path = folder->filePath(QStringLiteral("payload.sh"));
            QVERIFY(writeFile(drop.path, "payload " + m_marker + "\n"));
            QVERIFY(drops.scanDrop(drop));
            QVERIFY2(!QFile::exists(drop.path), qPrintable(drop.path));
        }
        QCOMPARE(quarantined.count(), 3);
        for (const QList<QVariant> &args : std::as_const(quarantined))
            stored << QFileInfo(args.at(0).toString()).fileName();
        // A stored name is the file name, the pid and the clock value, for example
        // payload.sh.<pid>.1700000000000; the second and third copies then get -1 and -2 so none
        // overwrites another.
        const QString stamp = QStringLiteral("payload.sh.%1.1700000000000").arg(::getpid());
        QCOMPARE(stored,
            QStringList({ stamp, stamp + QStringLiteral("-1"), stamp + QStringLiteral("-2") }));
    }

    // A match that cannot be moved is still reported, and so is the failure.
    void reportsAQuarantineThatFails()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        BehaviorEvent drop;
        drop.category = EventCategory::FileDrop;
        drop.severity = EventSeverity::High;
        drop.pid = 4000000;
        // The newline in the name is expected back escaped as \n in the warning below.
        drop.path = folder.filePath(QStringLiteral("stuck\npayload.sh"));
        QVERIFY(writeFile(drop.path, "payload " + m_marker + "\n"));
        // An immutable file cannot be removed, so quarantine fails with EPERM.
        if (!setImmutable(drop.path, true))
            QSKIP("the file system here has no immutable flag");
        const auto unlock = qScopeGuard([&] { setImmutable(drop.path, false); });

        OwnFileFilter filter;
        QuarantineManager store;
        DropScanner drops(filter, store);
        QSignalSpy quarantined(&drops, &DropScanner::quarantined);
        // The warning must appear with exactly this text, or the test fails; it is also kept out
        // of the test output.
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("EdrMonitor: QUARANTINE FAILED %1/stuck\\npayload.sh: "
                                      "cannot remove it: %2")
                           .arg(folder.path(), QString::fromLocal8Bit(::strerror(EPERM)))));
        // The match is still reported as critical, but no quarantined signal arrives and the file
        // stays where it was.
        const std::optional<BehaviorEvent> critical = drops.scanDrop(drop);
        QVERIFY(critical);
        QCOMPARE(critical->severity, EventSeverity::Critical);
        QCOMPARE(quarantined.count(), 0);
        QVERIFY(QFile::exists(drop.path));
    }
};

// Runs the whole case inside private pid and mount namespaces, which initTestCase checks for
// before doing anything.
HALVANE_TEST_MAIN_ISOLATED(TestDropScanner, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_dropscanner.moc"
