#include "fileselector.h"
#include "folderscan.h"
#include "rulefiles.h"
#include "verdict.h"
#include "yarascanner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace halvane::test;

namespace {

struct Delivered
{
    QList<int> order;
    QList<FileJudgement> judgements;
};

Delivered runScan(FolderScan &scan, const FileSelector::Listing &listing)
{
    Delivered delivered;
    scan.run(listing, [&delivered](int index, const FileJudgement &judgement) {
        delivered.order << index;
        delivered.judgements << judgement;
    });
    return delivered;
}

} // namespace

class TestFolderScan : public QObject
{
    Q_OBJECT

private:
    QByteArray m_marker = uniqueMarker("folder");

    // A scanner holding rule "Marker", which matches m_marker.
    bool loadMarkerRule(YaraScanner &scanner, const QString &dir)
    {
        return writeFile(dir + "/marker.yar", markerRule("Marker", m_marker))
            && scanner.addRuleDirectory(dir);
    }

private slots:
    void deliversInListingOrderWhateverTheThreads_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("files");
        QTest::newRow("one thread") << 1 << 300;
        QTest::newRow("eight threads") << 8 << 300;
        // More files than the window holds: slots are used again.
        QTest::newRow("eight threads, past the window") << 8 << FolderScan::Window + 500;
    }

    void deliversInListingOrderWhateverTheThreads()
    {
        QFETCH(int, threads);
        QFETCH(int, files);
        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        // Sizes vary so that files take unequal times and finish out of order.
        QRandomGenerator rng(7);
        for (int i = 0; i < files; ++i) {
            QByteArray content(int(rng.bounded(1, 8 * 1024)), 'x');
            if (i % 7 == 3)
                content += m_marker;
            QVERIFY(writeFile(
                temp.path() + "/tree/" + QString::number(i % 13) + "/f" + QString::number(i),
                content));
        }
        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(temp.path() + "/tree", &listing));
        QCOMPARE(listing.paths.size(), files);

        FolderScan scan(scanner.rules(), threads);
        const Delivered delivered = runScan(scan, listing);
        QCOMPARE(delivered.order.size(), files);
        for (int i = 0; i < files; ++i) {
            QCOMPARE(delivered.order.at(i), i);
            const QString &path = listing.paths.at(i);
            // What the serial scanner says of the same file.
            const QStringList expected = ruleNames(scanner.scanFile(path));
            QCOMPARE(ruleNames(delivered.judgements.at(i).matches), expected);
            QCOMPARE(delivered.judgements.at(i).status,
                expected.isEmpty() ? classifyVerdict(path, QString())
                                   : QStringLiteral("malicious"));
        }
        QCOMPARE(scan.engineScanCount(), files);
    }

    void readsAFileUnderSeveralNamesOnce_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("four threads") << 4;
    }

    void readsAFileUnderSeveralNamesOnce()
    {
        QFETCH(int, threads);
        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        const QString tree = temp.path() + "/tree";
        QVERIFY(writeFile(tree + "/hit", "<" + m_marker + ">"));
        QVERIFY(writeFile(tree + "/miss", "nothing"));
        QVERIFY(QDir().mkpath(tree + "/sub"));
        QVERIFY(QFile::link("hit", tree + "/link-to-hit"));
        QVERIFY(QFile::link(tree + "/miss", tree + "/sub/link-to-miss"));
        QCOMPARE(::link(QFile::encodeName(tree + "/hit").constData(),
                     QFile::encodeName(tree + "/sub/hard-hit").constData()),
            0);

        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(tree, &listing));
        QCOMPARE(listing.paths.size(), 5);
        FolderScan scan(scanner.rules(), threads);
        const Delivered delivered = runScan(scan, listing);

        // Every name is listed with the verdict of its file; each file was read once.
        QCOMPARE(delivered.judgements.size(), 5);
        for (int i = 0; i < 5; ++i) {
            const bool hit = listing.paths.at(i).contains("hit");
            QCOMPARE(ruleNames(delivered.judgements.at(i).matches),
                hit ? QStringList { "Marker" } : QStringList {});
        }
        QCOMPARE(scan.engineScanCount(), 2);
    }

    void readsAgainANameWhoseFileChangedMeanwhile()
    {
        // Listed as one file, but the second name reaches another file by the
        // time it is judged: it is read on its own.
        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        const QString tree = temp.path() + "/tree";
        QVERIFY(writeFile(tree + "/a", "nothing"));
        QVERIFY(QFile::link("a", tree + "/b"));
        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(tree, &listing));
        QCOMPARE(listing.paths.size(), 2);
        const int linkIndex = listing.paths.indexOf(tree + "/b");
        QVERIFY(QFile::remove(tree + "/b"));
        QVERIFY(writeFile(tree + "/b", m_marker));

        FolderScan scan(scanner.rules(), 2);
        const Delivered delivered = runScan(scan, listing);
        QCOMPARE(ruleNames(delivered.judgements.at(linkIndex).matches), QStringList { "Marker" });
        QCOMPARE(ruleNames(delivered.judgements.at(1 - linkIndex).matches), QStringList {});
        QCOMPARE(scan.engineScanCount(), 2);
    }

    void judgesByPathAloneWithoutRules()
    {
        QTemporaryDir temp;
        QVERIFY(writeFile(temp.path() + "/tree/payload.bin", m_marker));
        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(temp.path() + "/tree", &listing));
        FolderScan scan(nullptr, 4);
        const Delivered delivered = runScan(scan, listing);
        QCOMPARE(delivered.judgements.size(), 1);
        QCOMPARE(
            delivered.judgements.first().status, classifyVerdict(listing.paths.first(), QString()));
        QVERIFY(delivered.judgements.first().matches.isEmpty());
        QCOMPARE(scan.engineScanCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFolderScan)
#include "tst_folderscan.moc"
