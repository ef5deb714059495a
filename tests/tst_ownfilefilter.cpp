// OwnFileFilter: which events are about the monitor's own or excluded files,
// and how long a path's answer is kept (one round of events).
#include "ownfilefilter.h"
#include "syntheticevents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestOwnFileFilter : public QObject
{
    Q_OBJECT

private slots:
    // The events name a file beside the excluded one; a link among them
    // leads to the excluded file, then, re-pointed, to another one.
    void answersAPathOncePerRound_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ignoredFirst");
        QTest::addColumn<bool>("ignoredAfterRepointInRound");
        QTest::addColumn<bool>("ignoredNextRound");

        QTest::newRow("link to the excluded file, re-pointed") << "link" << true << true << false;
        QTest::newRow("the excluded file itself") << "excluded" << true << true << true;
        QTest::newRow("another file") << "other" << false << false << false;
    }

    void answersAPathOncePerRound()
    {
        QFETCH(QString, path);
        QFETCH(bool, ignoredFirst);
        QFETCH(bool, ignoredAfterRepointInRound);
        QFETCH(bool, ignoredNextRound);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString excluded = dir.filePath(QStringLiteral("excluded"));
        const QString other = dir.filePath(QStringLiteral("other"));
        const QString link = dir.filePath(QStringLiteral("link"));
        for (const QString &file : { excluded, other }) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(excluded, link));

        OwnFileFilter filter;
        filter.exclude(excluded);
        const BehaviorEvent event
            = halvane::test::fileEvent(EventCategory::FileModify, dir.filePath(path), 5001);
        filter.beginRound();
        QCOMPARE(filter.ignoresEvent(event), ignoredFirst);
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(other, link));
        // Every event of a round happened before it began: one answer.
        QCOMPARE(filter.ignoresEvent(event), ignoredAfterRepointInRound);
        filter.beginRound();
        QCOMPARE(filter.ignoresEvent(event), ignoredNextRound);
        // An exclusion counts at once, within the round too.
        filter.exclude(other);
        QVERIFY(filter.ignoresEvent(event));
    }

    // The monitor's own moves into its quarantine store, and the sidecars it
    // writes there, are no drops wherever the store lies: its files are
    // known by the folder they lie in (device and inode), however that
    // folder is named, while only the monitor's user may put files there.
    void ignoresTheFilesOfItsQuarantineStore_data()
    {
        QTest::addColumn<QString>("file"); // relative to the folder holding the store
        QTest::addColumn<QString>("store"); // how the filter is told of the store
        QTest::addColumn<int>("storeMode");
        QTest::addColumn<bool>("ignored");

        QTest::newRow("stored file") << "store/x.bin.1.2"
                                     << "store" << 0700 << true;
        QTest::newRow("sidecar") << "store/x.bin.1.2.meta"
                                 << "store" << 0700 << true;
        QTest::newRow("file moved out of the store since") << "store/gone"
                                                           << "store" << 0700 << true;
        QTest::newRow("store named through a link") << "store/x.bin.1.2"
                                                    << "link" << 0700 << true;
        QTest::newRow("event naming the store through a link") << "link/x.bin.1.2"
                                                               << "store" << 0700 << true;
        QTest::newRow("store readable by others") << "store/x.bin.1.2"
                                                  << "store" << 0755 << true;
        QTest::newRow("file beside the store") << "drop.bin"
                                               << "store" << 0700 << false;
        QTest::newRow("file in a folder below the store") << "store/sub/x.bin"
                                                          << "store" << 0700 << false;
        QTest::newRow("folder named like the store elsewhere") << "other/store/x.bin"
                                                               << "store" << 0700 << false;
        // Anyone could hide a drop there: judged like any other file.
        QTest::newRow("store others may write") << "store/x.bin.1.2"
                                                << "store" << 0773 << false;
    }

    void ignoresTheFilesOfItsQuarantineStore()
    {
        QFETCH(QString, file);
        QFETCH(QString, store);
        QFETCH(int, storeMode);
        QFETCH(bool, ignored);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("store"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("other/store"))));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(storeMode)), 0);
        QVERIFY(QFile::link(folder, dir.filePath(QStringLiteral("link"))));
        const QString path = dir.filePath(file);
        if (!file.endsWith(QLatin1String("gone"))) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        OwnFileFilter filter;
        filter.setStore(dir.filePath(store));
        filter.beginRound();
        const BehaviorEvent event = halvane::test::fileEvent(EventCategory::FileDrop, path, 5001);
        QCOMPARE(filter.ignoresEvent(event), ignored);
        QCOMPARE(filter.ignores(QFileInfo(path).canonicalFilePath()),
            ignored && QFileInfo::exists(path));
    }

    // The store is made when the first file is stored, after the monitor
    // started: its files count from the next round on.
    void knowsAStoreMadeAfterItWasTold()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString store = dir.filePath(QStringLiteral("store"));
        OwnFileFilter filter;
        filter.setStore(store);
        filter.beginRound();
        const BehaviorEvent first = halvane::test::fileEvent(
            EventCategory::FileDrop, store + QStringLiteral("/a.bin.1.2"), 5001);
        QVERIFY(!filter.ignoresEvent(first));
        QVERIFY(QDir().mkpath(store));
        QCOMPARE(::chmod(QFile::encodeName(store).constData(), 0700), 0);
        filter.beginRound();
        const BehaviorEvent second = halvane::test::fileEvent(
            EventCategory::FileDrop, store + QStringLiteral("/b.bin.1.2"), 5001);
        QVERIFY(filter.ignoresEvent(second));
    }
};

QTEST_GUILESS_MAIN(TestOwnFileFilter)
#include "tst_ownfilefilter.moc"
