/*
 * Tests RealTimeShield by pointing HOME at a temporary folder, so the shield watches that folder's
 * .config/autostart alongside /etc/xdg/autostart. Each test builds a shield, records
 * persistenceChanged with a QSignalSpy and starts it. It then creates or removes files and either
 * waits for the watcher's notice or runs onPollTick at once through pollNow. namesReported reduces
 * the recorded signals to names inside the test's folder. HOME must be swapped in initTestCase
 * before any shield exists, and init empties the folder before every test.
 */
#include "pathcodec.h"
#include "realtimeshield.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Opening with WriteOnly truncates and rewrites an existing file, so touching a file that is
// already there still changes it. The result is true only when the open succeeds and both bytes
// are written.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x\n") == 2;
}

// Reports about the test's own folder. The machine's /etc/xdg/autostart is
// watched too and its reports carry the same location type, so a name counts
// only when the test's folder holds a file of that name.
QStringList namesReported(const QSignalSpy &spy, const QString &folder)
{
    QStringList names;
    // The spy keeps one argument list per emission, in order and with duplicates, so a name
    // reported twice appears twice; deletedFileCreatedAgainIsReportedAgain depends on this.
    for (const QList<QVariant> &args : spy) {
        const QString name = args.at(1).toString();
        struct stat st;
        if (args.at(0).toString() == QLatin1String("Startup Folder")
            && lstatPath(folder + QLatin1Char('/') + name, &st))
            names << name;
    }
    return names;
}

void pollNow(RealTimeShield &shield)
{
    // With a direct connection the slot runs by name on this thread before invokeMethod returns,
    // so a test needs no wait for the poll timer.
    QVERIFY(QMetaObject::invokeMethod(&shield, "onPollTick", Qt::DirectConnection));
}

} // namespace

class TestRealTimeShield : public QObject
{
    Q_OBJECT

private:
    // Lives for the whole test case, so the autostart path stays valid across tests.
    QTemporaryDir home;
    QByteArray savedHome;
    QString autostart;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        savedHome = qgetenv("HOME");
        // This must happen before watchedDirectories is called; the comparison below shows the
        // first entry is built from HOME.
        qputenv("HOME", QFile::encodeName(home.path()));
        autostart = home.path() + QStringLiteral("/.config/autostart");
        // QStringList equality depends on order, so this also checks that the home folder comes
        // first.
        QCOMPARE(RealTimeShield::watchedDirectories(),
            QStringList({ autostart, QStringLiteral("/etc/xdg/autostart") }));
    }

    void cleanupTestCase() { qputenv("HOME", savedHome); }

    // Every test starts with the folder missing, and tests that need a baseline create it
    // themselves.
    void init() { QDir(autostart).removeRecursively(); }

    void reportsOnlyFilesCreatedAfterStartOnce()
    {
        QVERIFY(QDir().mkpath(autostart));
        QVERIFY(touch(autostart + "/present.desktop"));
        RealTimeShield shield;
        QSignalSpy spy(&shield, &RealTimeShield::persistenceChanged);
        shield.start();

        QVERIFY(touch(autostart + "/new.desktop"));
        // The watcher reports asynchronously, so the check is retried for up to 10000 ms.
        // present.desktop existed before start, so it is part of the baseline and not reported.
        QTRY_COMPARE_WITH_TIMEOUT(
            namesReported(spy, autostart), QStringList { "new.desktop" }, 10000);

        // Neither a later change notice nor the poll reports it a second time.
        QVERIFY(touch(autostart + "/present.desktop"));
        pollNow(shield);
        // Gives any queued change notice time to arrive before the final check.
        QTest::qWait(300);
        QCOMPARE(namesReported(spy, autostart), QStringList { "new.desktop" });
    }

    void reportsHiddenFilesButNotSubfolders()
    {
        QVERIFY(QDir().mkpath(autostart));
        RealTimeShield shield;
        QSignalSpy spy(&shield, &RealTimeShield::persistenceChanged);
        shield.start();

        // The subfolder is made first, yet only the hidden file is expected, so a directory entry
        // is never reported.
        QVERIFY(QDir().mkpath(autostart + "/subfolder"));
        QVERIFY(touch(autostart + "/.hidden.desktop"));
        QTRY_COMPARE_WITH_TIMEOUT(
            namesReported(spy, autostart), QStringList { ".hidden.desktop" }, 10000);
        pollNow(shield);
        QCOMPARE(namesReported(spy, autostart), QStringList { ".hidden.desktop" });
    }

    // A fresh account gets its autostart folder together with the entry: a
    // folder missing at start has no baseline, so its first files count.
    void folderCreatedAfterStartReportsItsFirstFiles()
    {
        RealTimeShield shield;
        QSignalSpy spy(&shield, &RealTimeShield::persistenceChanged);
        shield.start();

        QVERIFY(QDir().mkpath(autostart));
        QVERIFY(touch(autostart + "/evil.desktop"));
        pollNow(shield);
        QCOMPARE(namesReported(spy, autostart), QStringList { "evil.desktop" });

        QVERIFY(touch(autostart + "/late.desktop"));
        QTRY_COMPARE_WITH_TIMEOUT(
            namesReported(spy, autostart), QStringList({ "evil.desktop", "late.desktop" }), 10000);
    }

    void deletedFileCreatedAgainIsReportedAgain()
    {
        QVERIFY(QDir().mkpath(autostart));
        RealTimeShield shield;
        QSignalSpy spy(&shield, &RealTimeShield::persistenceChanged);
        shield.start();

        QVERIFY(touch(autostart + "/again.desktop"));
        QTRY_COMPARE_WITH_TIMEOUT(namesReported(spy, autostart).size(), 1, 10000);
        QVERIFY(QFile::remove(autostart + "/again.desktop"));
        // The poll lets the shield see the name gone, so the second creation counts as new.
        pollNow(shield);
        QVERIFY(touch(autostart + "/again.desktop"));
        QTRY_COMPARE_WITH_TIMEOUT(namesReported(spy, autostart),
            QStringList({ "again.desktop", "again.desktop" }), 10000);
    }

    void restartTakesANewBaseline()
    {
        QVERIFY(QDir().mkpath(autostart));
        RealTimeShield shield;
        QSignalSpy spy(&shield, &RealTimeShield::persistenceChanged);
        shield.start();
        shield.stop();
        QVERIFY(touch(autostart + "/while-stopped.desktop"));
        QTest::qWait(300);
        // The second start snapshots the folder again, so while-stopped.desktop is part of the new
        // baseline.
        shield.start();
        pollNow(shield);
        QVERIFY(namesReported(spy, autostart).isEmpty());

        QVERIFY(touch(autostart + "/after-restart.desktop"));
        QTRY_COMPARE_WITH_TIMEOUT(
            namesReported(spy, autostart), QStringList { "after-restart.desktop" }, 10000);
    }

    void startAndStopEmitStateOnlyOnChange()
    {
        RealTimeShield shield;
        QSignalSpy state(&shield, &RealTimeShield::stateChanged);
        shield.stop();
        QCOMPARE(state.size(), 0);
        shield.start();
        // A repeated start emits nothing, so the count stays at one.
        shield.start();
        QCOMPARE(state.size(), 1);
        QCOMPARE(state.at(0).at(0).toBool(), true);
        QVERIFY(shield.isActive());
        shield.stop();
        shield.stop();
        QCOMPARE(state.size(), 2);
        QCOMPARE(state.at(1).at(0).toBool(), false);
    }

    void deletedFolderKeepsItsSnapshot()
    {
        QVERIFY(QDir().mkpath(autostart));
        QVERIFY(touch(autostart + "/kept.desktop"));
        RealTimeShield shield;
        QSignalSpy spy(&shield, &RealTimeShield::persistenceChanged);
        shield.start();

        QVERIFY(QDir(autostart).removeRecursively());
        // The poll runs while the folder is missing, and the snapshot taken at start must survive
        // it.
        pollNow(shield);
        QVERIFY(QDir().mkpath(autostart));
        QVERIFY(touch(autostart + "/kept.desktop"));
        QVERIFY(touch(autostart + "/returned.desktop"));
        // The watcher lost the folder with its deletion; the poll takes it back
        // and reports only what its old snapshot lacks.
        pollNow(shield);
        QTRY_COMPARE_WITH_TIMEOUT(
            namesReported(spy, autostart), QStringList { "returned.desktop" }, 10000);
        pollNow(shield);
        QCOMPARE(namesReported(spy, autostart), QStringList { "returned.desktop" });
    }
};

// The GUI-less main still runs an event loop, which the watcher's notices and qWait need. The moc
// include is required because this Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestRealTimeShield)
#include "tst_realtimeshield.moc"
