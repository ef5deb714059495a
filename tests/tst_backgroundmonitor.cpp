/*
 * Exercises BackgroundMonitor, which watches one folder and emits newFileReady with a file's
 * absolute path once a file that appeared after the watch began can be opened. Each test writes
 * files into a temporary folder and counts emissions through a QSignalSpy. Because the monitor
 * works asynchronously, the tests wait with QTRY macros or fixed pauses. The immutable-flag tests
 * keep a file unopenable for a chosen time to drive the monitor's retry sequence, and they are
 * skipped where setImmutable cannot set the flag.
 */
#include "backgroundmonitor.h"
#include "fileflags.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using halvane::test::setImmutable;

namespace {

// Upper bound for one expected announcement. QTRY_COMPARE_WITH_TIMEOUT returns as soon as the
// count matches, so a generous value only slows a failing run.
constexpr int kAnnounceTimeoutMs = 15000;
// Long enough for a first check and its whole retry sequence to have run.
constexpr int kQuietMs = 12000;

bool writeFile(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    // True only when the file opened and every byte was written, so a short write fails the
    // QVERIFY around the call.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QStringList announced(const QSignalSpy &spy)
{
    QStringList paths;
    // Each spy entry holds the arguments of one emission, and the first of them is the announced
    // path.
    for (const QList<QVariant> &args : spy)
        paths << args.at(0).toString();
    return paths;
}

// A monitor watching its own empty temporary folder.
struct WatchedFolder
{
    // Members are built in declaration order, so the folder exists and the spy is connected before
    // this body starts the watch. Destruction runs in reverse, so the folder is removed last.
    WatchedFolder() { monitor.startWatching(dir.path()); }
    QString file(const char *name) const { return dir.filePath(QLatin1String(name)); }

    QTemporaryDir dir;
    BackgroundMonitor monitor;
    QSignalSpy spy { &monitor, &BackgroundMonitor::newFileReady };
};

} // namespace

class TestBackgroundMonitor : public QObject
{
    Q_OBJECT

private slots:
    void announcesOnlyNewSettledFiles()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("present.txt")));
        BackgroundMonitor monitor;
        QSignalSpy spy(&monitor, &BackgroundMonitor::newFileReady);
        monitor.startWatching(dir.path());

        // Only new.txt and x.tmp.txt are expected. The .tmp suffix is matched case-insensitively
        // and only at the end of the name, and the dot file is skipped. present.txt existed before
        // the watch began and is never announced.
        for (const char *name : { "new.txt", "download.TMP", "x.tmp", "x.tmp.txt", ".hidden" })
            QVERIFY(writeFile(dir.filePath(name)));

        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, kAnnounceTimeoutMs);
        // The extra pause lets a late, wrongly accepted file show up before the list is compared.
        QTest::qWait(2000);
        QStringList paths = announced(spy);
        paths.sort();
        QCOMPARE(paths,
            QStringList({ QDir(dir.path()).absoluteFilePath("new.txt"),
                QDir(dir.path()).absoluteFilePath("x.tmp.txt") }));
    }

    void neverAnnouncesARecreatedPathTwice()
    {
        WatchedFolder w;
        QVERIFY(writeFile(w.file("again.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(w.spy.size(), 1, kAnnounceTimeoutMs);

        QVERIFY(QFile::remove(w.file("again.txt")));
        QVERIFY(writeFile(w.file("again.txt")));
        // Three seconds covers the first check of the recreated file, so a second emission would
        // be caught here.
        QTest::qWait(3000);
        QCOMPARE(w.spy.size(), 1);
    }

    void missingFolderLeavesRunningWatch()
    {
        WatchedFolder w;
        // Pointing the running monitor at a missing folder must not stop it from watching the
        // first one.
        w.monitor.startWatching(w.file("missing"));
        QVERIFY(writeFile(w.file("after.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(w.spy.size(), 1, kAnnounceTimeoutMs);
    }

    void dropsAFileThatNeverSettles()
    {
        WatchedFolder w;
        const QString path = w.file("locked.bin");
        QVERIFY(writeFile(path));
        if (!setImmutable(path, true))
            QSKIP("cannot set the immutable flag here (needs root on ext4)");
        // kQuietMs outlasts the last probe at about 9.5 s, so the monitor has given up before the
        // flag is cleared.
        QTest::qWait(kQuietMs);
        QVERIFY(setImmutable(path, false));
        QCOMPARE(w.spy.size(), 0);

        // Given up and seen: it stays silent once it could be opened.
        QTest::qWait(2000);
        QCOMPARE(w.spy.size(), 0);
    }

    // A file still locked at the first check is probed again every second,
    // ten probes in all (about 0.5 s to 9.5 s after it appeared), and
    // announced by the first probe that finds it settled.
    void announcesAFileThatSettlesDuringTheRetries_data()
    {
        QTest::addColumn<int>("lockedMs");
        // Probes run at about 0.5, 1.5, 2.5 s and so on. After 2000 ms the probe at about 2.5 s is
        // the first to find the file openable; after 8000 ms it is the probe at about 8.5 s.
        QTest::newRow("settles after the second probe") << 2000;
        QTest::newRow("settles before the ninth probe") << 8000;
    }

    void announcesAFileThatSettlesDuringTheRetries()
    {
        QFETCH(int, lockedMs);
        WatchedFolder w;
        const QString path = w.file("arriving.bin");
        QVERIFY(writeFile(path));
        if (!setImmutable(path, true))
            QSKIP("cannot set the immutable flag here (needs root on ext4)");
        QTest::qWait(lockedMs);
        QVERIFY(setImmutable(path, false));
        QCOMPARE(w.spy.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(w.spy.size(), 1, kAnnounceTimeoutMs);
        QCOMPARE(
            announced(w.spy), QStringList { QDir(w.dir.path()).absoluteFilePath("arriving.bin") });
    }

    void stopEndsRunningRetries()
    {
        WatchedFolder w;
        const QString path = w.file("locked.bin");
        QVERIFY(writeFile(path));
        if (!setImmutable(path, true))
            QSKIP("cannot set the immutable flag here (needs root on ext4)");
        // By 2500 ms the first check at about 0.5 s has failed and probes are being scheduled, so
        // stopWatching has to cancel them.
        QTest::qWait(2500); // first check failed, retries running
        w.monitor.stopWatching();
        QVERIFY(setImmutable(path, false));
        QTest::qWait(3000);
        QCOMPARE(w.spy.size(), 0);

        // Nothing after the stop either for new files.
        QVERIFY(writeFile(w.file("later.txt")));
        QTest::qWait(2000);
        QCOMPARE(w.spy.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBackgroundMonitor)
#include "tst_backgroundmonitor.moc"
