/*
 * Drives ScanManager only through its public slots, then checks what it reports through its
 * properties, its signals and the records in scanResults. Scans finish asynchronously, so each
 * test starts one and then spins the event loop in waitIdle until isScanning turns false.
 * StatusLog records every emitted currentStatus text in order, which lets whole status sequences
 * be compared. resultFor finds one record by its filePath. Sizes in the limit tests are in bytes,
 * compared against limits counted at 1048576 bytes per MB.
 */
#include "filehash.h"
#include "scanmanager.h"

#include <QDir>
#include <QFile>
#include <QMetaClassInfo>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Upper bound for every wait on a scan or on its result signal, in milliseconds.
constexpr int kScanTimeoutMs = 60000;

// Returns false if the file cannot be opened or the write is short, so a QVERIFY around it stops
// the test at setup.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Gives the file its length by resize without writing any bytes, so a 60 MiB input costs almost
// nothing to create.
bool writeSparse(const QString &path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

// Every status text the manager shows, in order.
class StatusLog : public QObject
{
public:
    // The connection uses this object as its context, so it ends when the log is destroyed. The
    // text is read at emission time, so an emission that repeats the same text is logged twice.
    explicit StatusLog(ScanManager *manager)
    {
        connect(manager, &ScanManager::currentStatusChanged, this,
            [this, manager] { texts << manager->currentStatus(); });
    }
    QStringList texts;
};

// Linear search for an exact filePath match. Returns an empty map when there is none, which tests
// use to check that no record exists.
QVariantMap resultFor(const ScanManager &manager, const QString &path)
{
    for (const QVariant &v : manager.scanResults()) {
        const QVariantMap record = v.toMap();
        if (record.value("filePath").toString() == path)
            return record;
    }
    return {};
}

// qWaitFor processes events while it polls, so completions queued from worker threads reach the
// manager; false means the timeout ran out.
bool waitIdle(ScanManager &manager)
{
    return QTest::qWaitFor([&] { return !manager.isScanning(); }, kScanTimeoutMs);
}

} // namespace

class TestScanManager : public QObject
{
    Q_OBJECT

private slots:
    // The QML.Element and QML.Singleton class infos are what the QML registration macros produce.
    void isAQmlSingletonWithItsInterfaceInOrder()
    {
        const QMetaObject &mo = ScanManager::staticMetaObject;
        QCOMPARE(QByteArray(mo.classInfo(mo.indexOfClassInfo("QML.Element")).value()),
            QByteArray("auto"));
        QCOMPARE(QByteArray(mo.classInfo(mo.indexOfClassInfo("QML.Singleton")).value()),
            QByteArray("true"));

        // Own signals, then invokables, in declaration order; any reordering or insertion here
        // breaks the index-by-index check below.
        const QByteArrayList methods = {
            "isScanningChanged()",
            "currentStatusChanged()",
            "scanResultsChanged()",
            "fileDetectedForApproval(QString,QString)",
            "scanRejected(QString)",
            "maxScanSizeMbChanged()",
            "startSingleScan(QString)",
            "startLocalScan(QString)",
            "startDeepScan(QString)",
            "toggleWatchDog(QString,bool)",
            "isDirectory(QString)",
        };
        // methodOffset skips the methods inherited from QObject, so index 0 is the first one
        // ScanManager declares.
        for (int i = 0; i < methods.size(); ++i)
            QCOMPARE(mo.method(mo.methodOffset() + i).methodSignature(), methods.at(i));

        const QByteArrayList properties
            = { "isScanning", "currentStatus", "scanResults", "maxScanSizeMb" };
        // propertyOffset skips inherited properties in the same way.
        for (int i = 0; i < properties.size(); ++i)
            QCOMPARE(QByteArray(mo.property(mo.propertyOffset() + i).name()), properties.at(i));
    }

    void scansASingleFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sample.bin");
        // The content is 14 characters long, which is the fileSize expected below.
        QVERIFY(writeFile(path, "halvane sample"));
        ScanManager manager;
        StatusLog log(&manager);
        QSignalSpy results(&manager, &ScanManager::scanResultsChanged);

        manager.startSingleScan(path);
        QVERIFY(manager.isScanning());
        // A single scan while another runs is dropped; the spy count of 1 below confirms that only
        // one result arrives.
        manager.startSingleScan(dir.filePath("ignored")); // busy: no effect
        QVERIFY(waitIdle(manager));

        QCOMPARE(results.size(), 1);
        const QVariantMap record = resultFor(manager, path);
        QCOMPARE(record.value("fileName").toString(), QStringLiteral("sample.bin"));
        QCOMPARE(record.value("sha256").toString(), sha256OfFile(path));
        QCOMPARE(record.value("fileSize").toLongLong(), qint64(14));
        QCOMPARE(record.value("status").toString(), QStringLiteral("suspicious")); // under /tmp
        QCOMPARE(record.value("detections").toInt(), 0);
        // One engine reporting and no detections, yet the status is still suspicious.
        QCOMPARE(record.value("totalEngines").toInt(), 1);
        QCOMPARE(log.texts,
            QStringList({ "Analyzing file...", "Hashing: sample.bin",
                "Completed: sample.bin (suspicious)", "Idle" }));
    }

    // A path that does not exist still gets a record, with an empty hash and size 0.
    void recordsAMissingFileByItsPathAlone()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("gone.bin");
        ScanManager manager;
        manager.startSingleScan(path);
        QVERIFY(waitIdle(manager));
        const QVariantMap record = resultFor(manager, path);
        QCOMPARE(record.value("sha256").toString(), QString());
        QCOMPARE(record.value("fileSize").toLongLong(), qint64(0));
        QCOMPARE(record.value("status").toString(), QStringLiteral("suspicious"));
    }

    void scansAFolder()
    {
        QTemporaryDir dir;
        for (const char *name : { "a.txt", "b.txt", "sub/c.txt" }) {
            // For a top-level name this makes the temp folder itself, which already exists, and
            // mkpath returns true for it.
            QVERIFY(QDir(dir.path()).mkpath(QFileInfo(dir.filePath(name)).path()));
            QVERIFY(writeFile(dir.filePath(name), name));
        }
        ScanManager manager;
        StatusLog log(&manager);
        manager.startDeepScan(dir.path());
        QVERIFY(waitIdle(manager));

        // sub/c.txt is counted, so the folder walk goes into subfolders.
        QCOMPARE(manager.scanResults().size(), 3);
        // Only the first three texts are fixed; the per-file texts that follow are not compared,
        // and the final status is checked on its own.
        QCOMPARE(log.texts.mid(0, 3),
            QStringList({ "Scanning folder...", "Scanning folder... 3 files found",
                "Analyzing 3 files..." }));
        QCOMPARE(manager.currentStatus(), QStringLiteral("Idle"));
    }

    void emptyFolderKeepsItsStatus()
    {
        QTemporaryDir dir;
        ScanManager manager;
        StatusLog log(&manager);
        manager.startDeepScan(dir.path());
        QVERIFY(waitIdle(manager));
        // The same text is emitted twice, and the end of the scan does not change it to Idle.
        QCOMPARE(log.texts,
            QStringList({ "Scanning folder...", "Scanning folder... 0 files found",
                "No files to scan", "No files to scan" }));
    }

    void appliesTheSizeLimit_data()
    {
        QTest::addColumn<int>("limitMb");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("deep");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<QString>("rejection");

        // With limit 0, only an empty file passes: 0 bytes is not above 0 MB.
        QTest::newRow("limit 0, empty file") << 0 << qint64(0) << false << true << QString();
        QTest::newRow("limit 0, one byte")
            << 0 << qint64(1) << false << false << "File exceeds the current limit of 0 MB.";
        // 1 MB allows exactly 1048576 bytes; 1048577 is the first size rejected.
        QTest::newRow("exactly the limit") << 1 << qint64(1048576) << false << true << QString();
        QTest::newRow("one byte above")
            << 1 << qint64(1048577) << false << false << "File exceeds the current limit of 1 MB.";
        QTest::newRow("60 MiB single scan under 100")
            << 100 << qint64(60) * 1048576 << false << true << QString();
        // The folder walk leaves out a 60 MiB file even under a 100 MB limit, and without a
        // rejection signal, so it applies a cutoff of its own.
        QTest::newRow("60 MiB never listed by the walk")
            << 100 << qint64(60) * 1048576 << true << false << QString();
        // A 20 MiB file is listed by the walk and then rejected by the 10 MB limit.
        QTest::newRow("20 MiB listed, rejected at 10")
            << 10 << qint64(20) * 1048576 << true << false
            << "File exceeds the current limit of 10 MB.";
    }

    void appliesTheSizeLimit()
    {
        QFETCH(int, limitMb);
        QFETCH(qint64, size);
        QFETCH(bool, deep);
        QFETCH(bool, recorded);
        QFETCH(QString, rejection);

        QTemporaryDir dir;
        const QString path = dir.filePath("big.bin");
        QVERIFY(writeSparse(path, size));
        ScanManager manager;
        QSignalSpy maxChanged(&manager, &ScanManager::maxScanSizeMbChanged);
        manager.setMaxScanSizeMb(limitMb);
        // The second call sets the same value, so it must not emit again. The expected count
        // implies that the manager starts at 50: setting 50 emits nothing.
        manager.setMaxScanSizeMb(limitMb);
        QCOMPARE(maxChanged.size(), limitMb == 50 ? 0 : 1);
        QSignalSpy rejected(&manager, &ScanManager::scanRejected);

        // The temp folder holds only big.bin, so the deep scan sees only that file.
        if (deep)
            manager.startDeepScan(dir.path());
        else
            manager.startSingleScan(path);
        QVERIFY(waitIdle(manager));

        // A rejected file leaves no record.
        QCOMPARE(manager.scanResults().size(), recorded ? 1 : 0);
        if (rejection.isEmpty()) {
            QCOMPARE(rejected.size(), 0);
        } else {
            QCOMPARE(rejected.size(), 1);
            // First argument of the first emission: the rejection message.
            QCOMPARE(rejected.at(0).at(0).toString(), rejection);
        }
    }

    // A single scan waits for a running one; a local scan always starts.
    void startsALocalScanWhileBusy_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<int>("recorded");
        // The second single scan is dropped, so only first.bin is recorded.
        QTest::newRow("single scan while busy") << false << 1;
        // The local scan runs alongside the first one, giving two records.
        QTest::newRow("local scan while busy") << true << 2;
    }

    void startsALocalScanWhileBusy()
    {
        QFETCH(bool, local);
        QFETCH(int, recorded);
        QTemporaryDir dir;
        const QString first = dir.filePath("first.bin");
        const QString second = dir.filePath("second.bin");
        QVERIFY(writeFile(first, "one") && writeFile(second, "two"));
        ScanManager manager;
        QSignalSpy results(&manager, &ScanManager::scanResultsChanged);
        manager.startSingleScan(first);
        QVERIFY(manager.isScanning());
        if (local)
            manager.startLocalScan(second);
        else
            manager.startSingleScan(second);
        // Waits for the expected number of result changes; the short wait after idle then gives a
        // late, unexpected result time to show up.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), recorded, kScanTimeoutMs);
        QVERIFY(waitIdle(manager));
        QTest::qWait(200); // nothing else comes
        QCOMPARE(manager.scanResults().size(), recorded);
        // second.bin has a record only when it was started as a local scan.
        QCOMPARE(resultFor(manager, second).isEmpty(), !local);
    }

    // The end of a scan turns a "Watching: ..." status into "Idle"; "Watch
    // stopped" stays. Here the front end switches the watch while it is told
    // about a rejected file, just before the scan ends.
    void endsAScanIdleOnlyFromAWatchingStatus_data()
    {
        QTest::addColumn<bool>("watch");
        QTest::addColumn<QString>("status");
        QTest::newRow("watch switched on") << true << "Idle";
        QTest::newRow("watch switched off") << false << "Watch stopped";
    }

    void endsAScanIdleOnlyFromAWatchingStatus()
    {
        QFETCH(bool, watch);
        QFETCH(QString, status);
        QTemporaryDir dir;
        const QString path = dir.filePath("big.bin");
        // One byte over the 1 MB limit set below, so the scan ends in a rejection.
        QVERIFY(writeSparse(path, 1048577));
        ScanManager manager;
        manager.setMaxScanSizeMb(1);
        // The handler runs during the scanRejected emission, before the scan reports its end.
        connect(&manager, &ScanManager::scanRejected, &manager,
            [&] { manager.toggleWatchDog(dir.path(), watch); });
        StatusLog log(&manager);
        manager.startSingleScan(path);
        QVERIFY(waitIdle(manager));
        // The second status is the one set by toggleWatchDog, so the rejection comes before any
        // other status change.
        QCOMPARE(log.texts.mid(0, 2),
            QStringList({ "Analyzing file...",
                watch ? QStringLiteral("Watching: %1").arg(dir.path()) : status }));
        QCOMPARE(manager.currentStatus(), status);
        // Switches the watch off before the temporary folder is removed.
        manager.toggleWatchDog(dir.path(), false);
    }

    void watchAnnouncesNewFilesForApproval()
    {
        QTemporaryDir dir;
        ScanManager manager;
        QSignalSpy approvals(&manager, &ScanManager::fileDetectedForApproval);
        // The watch status is set at once, before any file event.
        manager.toggleWatchDog(dir.path(), true);
        QCOMPARE(manager.currentStatus(), QStringLiteral("Watching: %1").arg(dir.path()));
        QVERIFY(writeFile(dir.filePath("incoming.pdf"), "x"));
        // The watcher has up to 15 s to notice the new file.
        QTRY_COMPARE_WITH_TIMEOUT(approvals.size(), 1, 15000);
        // The second signal argument is the file name alone.
        QCOMPARE(approvals.at(0).at(1).toString(), QStringLiteral("incoming.pdf"));
        QVERIFY(manager.scanResults().isEmpty()); // the front end decides

        manager.toggleWatchDog(dir.path(), false);
        QCOMPARE(manager.currentStatus(), QStringLiteral("Watch stopped"));
        // A folder that does not exist still gets a Watching status.
        manager.toggleWatchDog(dir.filePath("missing"), true);
        QCOMPARE(
            manager.currentStatus(), QStringLiteral("Watching: %1").arg(dir.filePath("missing")));
        QVERIFY(manager.isDirectory(dir.path()));
        QVERIFY(!manager.isDirectory(dir.filePath("missing")));
    }

    void destroyedWhileScansRunDropsTheirResults()
    {
        QTemporaryDir dir;
        // 300 files of 256 KiB each keep the deep scan busy long enough for it to be deleted in
        // the middle.
        const QByteArray block(256 * 1024, 'h');
        for (int i = 0; i < 300; ++i)
            QVERIFY(writeFile(dir.filePath(QStringLiteral("f%1.bin").arg(i)), block));

        for (int round = 0; round < 5; ++round) {
            auto *manager = new ScanManager;
            manager->startDeepScan(dir.path());
            // Waits until the per-file phase has begun, so that work is queued on the pool when
            // the manager is deleted.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return manager->currentStatus().startsWith(QLatin1String("Analyzing"))
                        || manager->currentStatus().startsWith(QLatin1String("Hashing"));
                },
                kScanTimeoutMs));
            delete manager;
            // Tasks still running on the pool finish into nothing.
            QThreadPool::globalInstance()->waitForDone(kScanTimeoutMs);
            // Delivers whatever the finished tasks posted before the next round creates a new
            // manager.
            QCoreApplication::processEvents();
        }
    }
};

QTEST_GUILESS_MAIN(TestScanManager)
#include "tst_scanmanager.moc"
