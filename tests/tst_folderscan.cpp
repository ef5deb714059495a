#include "cli.h"
#include "deeptree.h"
#include "fileselector.h"
#include "folderscan.h"
#include "pathcodec.h"
#include "rulefiles.h"
#include "uniquefd.h"
#include "verdict.h"
#include "yarascanner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

    // Another writer truncates each file and grows it back while the threads
    // read them: a file mapped into memory would fault (SIGBUS) and end the
    // whole process. Read into a buffer, every file keeps its first bytes,
    // which hold the marker, so every judgement is the same.
    void survivesFilesShrinkingWhileScanned_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("four threads") << 4;
        QTest::newRow("eight threads") << 8;
    }

    void survivesFilesShrinkingWhileScanned()
    {
        QFETCH(int, threads);
        constexpr int Files = 8;
        constexpr qint64 FullSize = 4 * 1024 * 1024; // above the sniff threshold
        constexpr int Kept = 300; // text enough for the sniff, and the marker
        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        const QString tree = temp.path() + "/tree";
        QByteArray head = m_marker + ' ';
        head += QByteArray(Kept - int(head.size()), 'a');
        std::vector<UniqueFd> files;
        for (int i = 0; i < Files; ++i) {
            const QString path = tree + "/f" + QString::number(i);
            QVERIFY(writeFile(path, head));
            files.emplace_back(::open(encodePath(path).constData(), O_WRONLY | O_CLOEXEC));
            QVERIFY(files.back() && ::ftruncate(files.back().get(), FullSize) == 0);
        }
        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(tree, &listing));
        QCOMPARE(listing.paths.size(), Files);

        std::atomic<bool> stop { false };
        std::thread shrinker([&files, &stop] {
            while (!stop.load()) {
                for (const UniqueFd &fd : files) {
                    (void)::ftruncate(fd.get(), Kept);
                    (void)::ftruncate(fd.get(), FullSize);
                }
            }
        });
        const auto joinShrinker = qScopeGuard([&] {
            stop.store(true);
            shrinker.join();
        });
        for (int run = 0; run < 20; ++run) {
            FolderScan scan(scanner.rules(), threads);
            const Delivered delivered = runScan(scan, listing);
            QCOMPARE(delivered.judgements.size(), Files);
            for (const FileJudgement &judgement : delivered.judgements)
                QCOMPARE(ruleNames(judgement.matches), QStringList { "Marker" });
        }
    }

    // A listed file the rules could not read is never judged clean, nor
    // remembered as read.
    void reportsAFileItCouldNotReadAsUnreadable_data()
    {
        QTest::addColumn<QString>("change");
        // Whether a scan of the path alone, without the listing, tells too.
        QTest::addColumn<bool>("byPathAlone");
        QTest::addColumn<QString>("reason"); // what the judgement says of it
        QTest::newRow("removed after listing")
            << "remove" << true << QString::fromLocal8Bit(std::strerror(ENOENT));
        QTest::newRow("read denied")
            << "deny" << true << QString::fromLocal8Bit(std::strerror(EACCES));
        QTest::newRow("libyara error") << "error" << true << "the rule engine failed on it";
        QTest::newRow("swapped for a FIFO")
            << "fifo" << false << "no longer a regular file (a FIFO)";
        QTest::newRow("swapped for a link to a device")
            << "device" << false << "no longer a regular file (a character device)";
        QTest::newRow("grown past the listing's limit")
            << "grow" << false << "grew beyond 50 MiB since it was listed";
    }

    void reportsAFileItCouldNotReadAsUnreadable()
    {
        QFETCH(QString, change);
        QFETCH(bool, byPathAlone);
        QFETCH(QString, reason);
        // Outside /tmp, where the path alone would make every file suspicious.
        QTemporaryDir temp(QStringLiteral(HALVANE_BUILD_DIR "/tst_folderscan-XXXXXX"));
        if (!temp.isValid())
            QSKIP("the build folder is not writable");
        const QString tree = temp.path() + "/tree";
        const QString target = tree + "/plain.txt";
        if (classifyVerdict(target, QString()) != VerdictClean)
            QSKIP("the build folder itself is not judged clean by its path");
        // A rule whose regular expression needs more than libyara's fibers
        // on the target's content: the scan ends in an error.
        const QByteArray fibers = uniqueMarker("fibers");
        QVERIFY(writeFile(temp.path() + "/rules/fibers.yar",
            "rule Fibers { strings: $f = /" + fibers + "(a{1,30}){1,30}b/ condition: $f }\n"));
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        QVERIFY(writeFile(target, change == "error" ? fibers + QByteArray(100, 'a') : "nothing"));
        QVERIFY(writeFile(tree + "/other.txt", "nothing"));
        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(tree, &listing));
        QCOMPARE(listing.paths.size(), 2);
        const QByteArray native = encodePath(target);
        if (change == "remove") {
            QVERIFY(QFile::remove(target));
        } else if (change == "deny") {
            QCOMPARE(::chmod(native.constData(), 0), 0);
        } else if (change == "fifo") {
            QCOMPARE(::unlink(native.constData()), 0);
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (change == "device") {
            QCOMPARE(::unlink(native.constData()), 0);
            QCOMPARE(::symlink("/dev/null", native.constData()), 0);
        } else if (change == "grow") {
            QCOMPARE(::truncate(native.constData(), FileSelector::MaxCandidateFileSize + 1), 0);
        }

        // Root is held to the file's mode too, here and on the scan's threads,
        // which start from this one.
        const FileModesBindThisThread modesBind;
        FolderScan scan(scanner.rules(), 2);
        const Delivered delivered = runScan(scan, listing);
        QCOMPARE(delivered.judgements.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const bool isTarget = listing.paths.at(i) == target;
            QCOMPARE(delivered.judgements.at(i).status,
                isTarget ? QString(StatusUnreadable) : QString(VerdictClean));
            QCOMPARE(delivered.judgements.at(i).reason, isTarget ? reason : QString());
        }
        // Asked twice: a failed read leaves nothing in the cache to answer
        // "clean" with.
        for (int look = 0; look < 2; ++look) {
            bool unreadable = false;
            QVERIFY(scanner.scanFile(target, &unreadable).isEmpty());
            QCOMPARE(unreadable, byPathAlone);
        }
        bool unreadable = false;
        QVERIFY(scanner.scanFile(tree + "/other.txt", &unreadable).isEmpty());
        QVERIFY(!unreadable);
    }

    // No length of path and no depth hides a file: from the walk, the
    // threads, the serial scanner and both commands.
    void findsMarkersBeyondPathLimits_data()
    {
        QTest::addColumn<int>("pathLength"); // 0: 1,500 levels of one-letter folders
        QTest::addColumn<int>("softLimit"); // on open descriptors; 0: unchanged
        QTest::newRow("listed path of 4,097 bytes") << 4097 << 0;
        QTest::newRow("path of 6,000 bytes") << 6000 << 0;
        QTest::newRow("1,500 levels under a soft limit of 1,024") << 0 << 1024;
        // Fewer folders held, reopened from the root: a low limit leaves nothing out.
        QTest::newRow("1,500 levels under a soft limit of 72") << 0 << 72;
        QTest::newRow("1,500 levels under a soft limit of 40") << 0 << 40;
    }

    void findsMarkersBeyondPathLimits()
    {
        QFETCH(int, pathLength);
        QFETCH(int, softLimit);
        QTemporaryDir temp;
        const QString root = temp.path() + "/tree";
        QVERIFY(QDir().mkpath(root));
        const auto removeTree
            = qScopeGuard([&root] { QVERIFY2(removeNestedTree(root), qPrintable(root)); });
        QByteArray fileName = "marker.bin";
        const QList<QByteArray> names = pathLength > 0
            ? namesForPathLength(root, pathLength, &fileName)
            : QList<QByteArray>(1500, QByteArray("d"));
        // Deep folders hold more files on the way: the walk comes back to
        // folders whose descriptors it let go.
        const int sideEvery = pathLength > 0 ? 0 : 100;
        const QString file = makeNestedFile(root, names, fileName, "<" + m_marker + ">", sideEvery);
        QVERIFY(!file.isEmpty());
        if (pathLength > 0)
            QCOMPARE(encodePath(file).size(), pathLength);
        const QString rules = temp.path() + "/rules";
        QVERIFY(writeFile(rules + "/marker.yar", markerRule("Marker", m_marker)));

        std::optional<SoftDescriptorLimit> limit;
        if (softLimit > 0) {
            limit.emplace(rlim_t(softLimit));
            QVERIFY(limit->isValid());
        }
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(rules));
        FileSelector::Listing listing;
        QVERIFY(FileSelector::listFiles(root, &listing));
        const int sideFiles = sideEvery > 0 ? 2 * ((int(names.size()) - 1) / sideEvery) : 0;
        QCOMPARE(listing.paths.size(), 1 + sideFiles);
        const int at = int(listing.paths.indexOf(file));
        QVERIFY(at >= 0);
        FolderScan scan(scanner.rules(), 4);
        const Delivered delivered = runScan(scan, listing);
        for (int i = 0; i < delivered.judgements.size(); ++i) {
            QCOMPARE(ruleNames(delivered.judgements.at(i).matches),
                i == at ? QStringList { "Marker" } : QStringList {});
        }
        QCOMPARE(ruleNames(scanner.scanFile(file)), QStringList { "Marker" });

        // The commands inherit the limit.
        const QStringList env { "HALVANE_RULES=" + rules };
        const CliResult dir = runScanctl({ "scan-dir", root }, temp.path(), env);
        QVERIFY(dir.finished);
        QCOMPARE(dir.exitCode, 1);
        const QString dirText = QString::fromUtf8(dir.err);
        // The side files lie in /tmp: the path alone flags them too.
        QVERIFY2(dirText.contains("  " + file + " | status=malicious  [yara: Marker]\n")
                && dirText.contains(
                    QStringLiteral("Summary: %1 files checked, %1 flagged\n").arg(1 + sideFiles)),
            qPrintable(dirText.right(400)));
        const CliResult one = runScanctl({ "scan-file", file }, temp.path(), env);
        QVERIFY(one.finished);
        QCOMPARE(one.exitCode, 1);
        QVERIFY2(
            one.err.startsWith(fileName + " | status=malicious | sha256="), one.err.constData());
        QVERIFY(one.err.endsWith("  [yara: Marker]\n"));
    }
};

QTEST_GUILESS_MAIN(TestFolderScan)
#include "tst_folderscan.moc"
