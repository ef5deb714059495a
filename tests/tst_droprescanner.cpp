// DropRescanner: the looks at folders whose file events were lost and the
// second judgement of recent files, on real folders with a marker rule.
#include "droprescanner.h"
#include "rulefiles.h"
#include "yarascanner.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

class TestDropRescanner : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_rulesDir;
    YaraScanner *m_scanner = nullptr;
    QByteArray m_marker;

    std::unique_ptr<DropRescanner> rescannerOver(
        const QString &root, const QString &store = QString())
    {
        return std::make_unique<DropRescanner>(m_scanner->rules(),
            QList<WatchSpec> { WatchSpec { root, EventCategory::FileDrop } }, store);
    }

    QStringList matchedPaths(const QSignalSpy &spy)
    {
        QStringList paths;
        for (const QList<QVariant> &args : spy)
            paths << args.at(0).toString();
        return paths;
    }

private slots:
    void initTestCase()
    {
        m_marker = uniqueMarker("rescan");
        QVERIFY(writeFile(m_rulesDir.path() + QStringLiteral("/r.yar"),
            markerRule(QStringLiteral("halvane_rescan"), m_marker)));
        m_scanner = new YaraScanner(this);
        QVERIFY(m_scanner->addRuleDirectory(m_rulesDir.path()));
    }

    void findsChangedFilesOfMarkedFolders_data()
    {
        QTest::addColumn<QString>("file"); // relative to the marked folder
        QTest::addColumn<bool>("tree");
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("looks"); // a folder past the depth gets a look of its own

        QTest::newRow("file in the folder") << "drop.bin" << false << false << true << 1;
        QTest::newRow("hidden file") << ".drop" << false << false << true << 1;
        QTest::newRow("subfolder, folder only") << "sub/drop.bin" << false << false << false << 1;
        QTest::newRow("subfolder, with subfolders") << "sub/drop.bin" << true << false << true << 1;
        QTest::newRow("sixteen levels down")
            << "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/drop.bin" << true << false << true << 1;
        QTest::newRow("seventeen levels down")
            << "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/drop.bin" << true << false << true << 2;
        QTest::newRow("link to a file outside") << "planted" << false << true << false << 1;
        QTest::newRow("link to a folder outside")
            << "linked/drop.bin" << true << true << false << 1;
    }

    void findsChangedFilesOfMarkedFolders()
    {
        QFETCH(QString, file);
        QFETCH(bool, tree);
        QFETCH(bool, throughLink);
        QFETCH(bool, found);
        QFETCH(int, looks);
        QTemporaryDir root;
        QTemporaryDir outside;
        auto rescanner = rescannerOver(root.path());
        QSignalSpy matched(rescanner.get(), &DropRescanner::matched);
        QSignalSpy looked(rescanner.get(), &DropRescanner::looked);

        const QString path = root.path() + QLatin1Char('/') + file;
        if (throughLink) {
            // The link is the first element of file; its target holds the rest.
            const QString first = file.section(QLatin1Char('/'), 0, 0);
            const QString rest = file.section(QLatin1Char('/'), 1);
            const QString target
                = rest.isEmpty() ? outside.path() + QStringLiteral("/t.bin") : outside.path();
            QVERIFY(writeFile(
                rest.isEmpty() ? target : target + QLatin1Char('/') + rest, "x " + m_marker));
            QVERIFY(QFile::link(target, root.path() + QLatin1Char('/') + first));
        } else {
            QVERIFY(writeFile(path, "x " + m_marker));
        }
        if (tree)
            rescanner->markTree(root.path(), EventCategory::FileDrop);
        else
            rescanner->markFolder(root.path(), EventCategory::FileDrop);
        QTRY_COMPARE_WITH_TIMEOUT(looked.count(), looks, 10000);
        QTest::qWait(50); // a match is posted before the look's end
        QCOMPARE(matchedPaths(matched), found ? QStringList { path } : QStringList());
        if (found)
            QCOMPARE(matched.at(0).at(1).value<EventCategory>(), EventCategory::FileDrop);
        const DropRescanner::Counts counts = rescanner->takeCounts();
        QCOMPARE(counts.folders, looks);
        QCOMPARE(counts.files, found ? 1 : 0);
    }

    // A folder that arrives is looked at once in full: a file whose change
    // time predates every look (a moved folder keeps its files' times) is
    // judged too, as deep as the look goes and past it by a look of its own.
    // Such looks are no loss of events and stay out of the counts.
    void looksAtAnArrivedFolderInFull_data()
    {
        QTest::addColumn<QString>("file"); // relative to the marked folder
        QTest::addColumn<bool>("arrived"); // else marked for lost events
        QTest::addColumn<bool>("found");

        QTest::newRow("in the folder") << "drop.bin" << true << true;
        QTest::newRow("hidden, twelve levels down")
            << ".1/2/3/4/5/6/7/8/9/10/11/12/x.sh" << true << true;
        QTest::newRow("seventeen levels down")
            << "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/drop.bin" << true << true;
        QTest::newRow("an old file in a folder looked at for lost events")
            << "drop.bin" << false << false;
    }

    void looksAtAnArrivedFolderInFull()
    {
        QFETCH(QString, file);
        QFETCH(bool, arrived);
        QFETCH(bool, found);
        QTemporaryDir root;
        QTemporaryDir other;
        const QString folder = root.path() + QStringLiteral("/moved");
        const QString path = folder + QLatin1Char('/') + file;
        QVERIFY(writeFile(path, "x " + m_marker));
        QTest::qWait(20); // past the kernel's coarse clock tick
        auto rescanner = rescannerOver(root.path());
        QSignalSpy matched(rescanner.get(), &DropRescanner::matched);

        if (arrived)
            rescanner->markArrived(folder, EventCategory::FileDrop);
        else
            rescanner->markTree(folder, EventCategory::FileDrop);
        rescanner->markFolder(other.path(), EventCategory::FileDrop); // counted, found empty
        const qint64 expectedFolders = arrived ? 1 : 2;
        DropRescanner::Counts counts;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            const DropRescanner::Counts more = rescanner->takeCounts();
            counts.folders += more.folders;
            counts.files += more.files;
            return counts.folders >= expectedFolders;
        }()),
            10000);
        if (found)
            QTRY_COMPARE_WITH_TIMEOUT(matched.count(), 1, 10000);
        QTest::qWait(50); // a match is posted before the look's end
        QCOMPARE(matchedPaths(matched), found ? QStringList { path } : QStringList());
        counts.folders += rescanner->takeCounts().folders;
        QCOMPARE(counts.folders, expectedFolders);
        QCOMPARE(counts.files, 0);
    }

    // One time stamp per folder: a file is scanned again only once it changed.
    void scansAFileAgainOnlyWhenItChanged()
    {
        QTemporaryDir root;
        auto rescanner = rescannerOver(root.path());
        QSignalSpy looked(rescanner.get(), &DropRescanner::looked);
        const QString path = root.path() + QStringLiteral("/notes.txt");
        QVERIFY(writeFile(path, "plain"));
        QVERIFY(writeFile(root.path() + QStringLiteral("/other.txt"), "plain"));

        const auto lookAndCount = [&] {
            const int before = looked.count();
            rescanner->markFolder(root.path(), EventCategory::FileDrop);
            if (!QTest::qWaitFor([&] { return looked.count() > before; }, 10000))
                return qint64(-1);
            return rescanner->takeCounts().files;
        };
        QCOMPARE(lookAndCount(), 2);
        QCOMPARE(lookAndCount(), 0);
        QTest::qWait(20); // past the kernel's coarse clock tick
        QVERIFY(writeFile(path, "changed"));
        QCOMPARE(lookAndCount(), 1);
    }

    // Content written through a shared mapping raises no inotify event: a
    // recent file is judged again once it settles, a closed one at once.
    void judgesARecentFileAgainWhenItSettlesOrCloses_data()
    {
        QTest::addColumn<bool>("closed");
        QTest::addColumn<int>("filesBefore"); // recent files noted before it
        QTest::newRow("settled") << false << 0;
        QTest::newRow("closed") << true << 0;
        QTest::newRow("settled, after more recent files than are kept")
            << false << DropRescanner::MaxRecentFiles + 100;
    }

    void judgesARecentFileAgainWhenItSettlesOrCloses()
    {
        QFETCH(bool, closed);
        QFETCH(int, filesBefore);
        QTemporaryDir root;
        auto rescanner = rescannerOver(root.path());
        QSignalSpy matched(rescanner.get(), &DropRescanner::matched);
        for (int i = 0; i < filesBefore; ++i) {
            const QString other = root.path() + QStringLiteral("/f%1").arg(i);
            QVERIFY(writeFile(other, QByteArray()));
            rescanner->noteFile(other, EventCategory::FileDrop, true);
        }
        const QString path = root.path() + QStringLiteral("/x.sh");
        const QByteArray content = "#!/bin/sh\n# " + m_marker + "\n";
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0755);
        QVERIFY(fd >= 0);
        QCOMPARE(::ftruncate(fd, content.size()), 0);
        rescanner->noteFile(path, EventCategory::FileDrop, false);
        // Settled and scanned while all zeros.
        QTest::qWait(int(DropRescanner::SettleMs + 3 * DropRescanner::TickMs));
        QVERIFY(matched.isEmpty());

        void *map = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        QVERIFY(map != MAP_FAILED);
        std::memcpy(map, content.constData(), content.size());
        ::munmap(map, content.size());
        ::close(fd);
        QElapsedTimer clock;
        clock.start();
        if (closed)
            rescanner->noteFile(path, EventCategory::FileDrop, true);
        QTRY_COMPARE_WITH_TIMEOUT(matched.count(), 1, 10000);
        QCOMPARE(matched.at(0).at(0).toString(), path);
        if (closed)
            QVERIFY2(clock.elapsed() < DropRescanner::SettleMs,
                qPrintable(QString::number(clock.elapsed())));
        QTest::qWait(int(DropRescanner::SettleMs + 2 * DropRescanner::TickMs));
        QCOMPARE(matched.count(), 1); // unchanged since: not again
    }

    // A writer closing a file over and over gets it judged at each tick, no
    // more often: ticks never come closer than TickMs, whatever the load.
    void judgesAFileClosedOverAndOverOncePerTick()
    {
        QTemporaryDir root;
        auto rescanner = rescannerOver(root.path());
        QSignalSpy matched(rescanner.get(), &DropRescanner::matched);
        const QString path = root.path() + QStringLiteral("/grows.txt");
        QVERIFY(writeFile(path, "x " + m_marker + "\n"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 4 * DropRescanner::TickMs) {
            QVERIFY(file.write("x\n") == 2 && file.flush());
            rescanner->noteFile(path, EventCategory::FileDrop, true);
            QCoreApplication::processEvents();
        }
        QTest::qWait(50); // matches are posted
        const qint64 ticks = clock.elapsed() / DropRescanner::TickMs + 1;
        QVERIFY(!matched.isEmpty());
        QVERIFY2(matched.count() <= ticks,
            qPrintable(QStringLiteral("%1 scans in %2 ticks").arg(matched.count()).arg(ticks)));
    }

    // The monitor's quarantine store holds files that match, by design: a
    // look never goes into it, however the folder is named, while only the
    // monitor's user may put files there. A drop beside it is still found.
    void neverLooksIntoItsQuarantineStore_data()
    {
        QTest::addColumn<QString>("look"); // "tree" of the root, the "store" itself, "recent" files
        QTest::addColumn<QString>("storeNamed"); // "store", or "link" to it
        QTest::addColumn<int>("storeMode");
        QTest::addColumn<bool>("storedFound");

        QTest::newRow("look at the folder holding the store") << "tree"
                                                              << "store" << 0700 << false;
        QTest::newRow("look at the store itself") << "store"
                                                  << "store" << 0700 << false;
        QTest::newRow("recent file in the store") << "recent"
                                                  << "store" << 0700 << false;
        QTest::newRow("store named through a link") << "tree"
                                                    << "link" << 0700 << false;
        QTest::newRow("store others may write") << "tree"
                                                << "store" << 0773 << true;
    }

    void neverLooksIntoItsQuarantineStore()
    {
        QFETCH(QString, look);
        QFETCH(QString, storeNamed);
        QFETCH(int, storeMode);
        QFETCH(bool, storedFound);
        QTemporaryDir root;
        QTemporaryDir elsewhere;
        const QString store = root.path() + QStringLiteral("/data/quarantine");
        const QString stored = store + QStringLiteral("/drop.bin.1.2");
        const QString drop = root.path() + QStringLiteral("/drop.bin");
        QVERIFY(QDir().mkpath(store));
        QCOMPARE(::chmod(QFile::encodeName(store).constData(), mode_t(storeMode)), 0);
        const QString link = elsewhere.path() + QStringLiteral("/store");
        QVERIFY(QFile::link(store, link));

        auto rescanner
            = rescannerOver(root.path(), storeNamed == QLatin1String("link") ? link : store);
        // Written once the rescanner runs: a first look takes only files
        // changed since its start.
        QVERIFY(writeFile(stored, "x " + m_marker));
        QVERIFY(writeFile(drop, "x " + m_marker));
        QSignalSpy matched(rescanner.get(), &DropRescanner::matched);
        QSignalSpy looked(rescanner.get(), &DropRescanner::looked);
        QStringList expected;
        if (look == QLatin1String("store")) {
            rescanner->markFolder(store, EventCategory::FileDrop);
            QTRY_COMPARE_WITH_TIMEOUT(looked.count(), 1, 10000);
            QTest::qWait(50); // a match is posted before the look's end
        } else {
            expected << drop;
            if (look == QLatin1String("tree")) {
                rescanner->markTree(root.path(), EventCategory::FileDrop);
                QTRY_COMPARE_WITH_TIMEOUT(looked.count(), 1, 10000);
                QTest::qWait(50);
            } else {
                rescanner->noteFile(stored, EventCategory::FileDrop, true);
                rescanner->noteFile(drop, EventCategory::FileDrop, true);
                QTRY_VERIFY_WITH_TIMEOUT(matchedPaths(matched).contains(drop), 10000);
                // Both are judged in the tick that found the drop.
                QTest::qWait(int(2 * DropRescanner::TickMs));
            }
        }
        if (storedFound)
            expected << stored;
        QStringList paths = matchedPaths(matched);
        paths.sort();
        expected.sort();
        QCOMPARE(paths, expected);
    }

    // Marks beyond the bound fall back to the root, with its subfolders.
    void marksTheRootWhenTooManyFoldersAreMarked()
    {
        QTemporaryDir root;
        auto rescanner = rescannerOver(root.path());
        QSignalSpy matched(rescanner.get(), &DropRescanner::matched);
        QSignalSpy looked(rescanner.get(), &DropRescanner::looked);
        const QString drop = root.path() + QStringLiteral("/deep/er/drop.bin");
        QVERIFY(writeFile(drop, "x " + m_marker));
        for (int i = 0; i <= DropRescanner::MaxMarkedFolders; ++i)
            rescanner->markFolder(
                root.path() + QStringLiteral("/gone%1").arg(i), EventCategory::FileDrop);
        QTRY_VERIFY_WITH_TIMEOUT(looked.count() >= 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(matchedPaths(matched), QStringList { drop }, 10000);
    }
};

QTEST_GUILESS_MAIN(TestDropRescanner)
#include "tst_droprescanner.moc"
