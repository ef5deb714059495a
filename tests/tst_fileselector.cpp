/*
 * Exercises FileSelector from the outside. Each test builds a small tree in a temporary folder and
 * calls scanFolderAsync, then lets QTRY_COMPARE spin the event loop until the queued scanFinished
 * arrives, and checks the listed paths and the scanProgress counts. The static listFiles is also
 * called directly, to read the Listing's paths and its notEntered folders with their reasons. The
 * tests cover which entries count as candidates, the size limit, how often progress is reported,
 * unusable and relative roots, parallel walks, cancelling, and a destructor that must wait for a
 * walk that is still emitting.
 */
#include "cli.h"
#include "fileselector.h"
#include "rulefiles.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

namespace {

// Receives a selector's signals queued on the test's thread, as real owners do.
class WalkRecorder : public QObject
{
public:
    // With this as context and no connection type given, signals emitted on another thread are
    // queued to the recorder's thread. The lists are therefore only touched there, while the test
    // spins the event loop.
    explicit WalkRecorder(FileSelector &selector)
    {
        connect(
            &selector, &FileSelector::scanProgress, this, [this](int count) { progress << count; });
        connect(&selector, &FileSelector::scanFinished, this,
            [this](const QStringList &files) { finished << files; });
    }
    // Each scanProgress count, in the order it arrived.
    QList<int> progress;
    // One entry per scanFinished; tests wait for its size to reach the number of walks they
    // started.
    QList<QStringList> finished;
};

// Takes the list by value and sorts the copy, because the tests do not rely on the order in which
// the walk lists files.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Creates files f0 to f(count-1), each holding one byte, and stops at the first failed write so
// the caller's QVERIFY fails; a count of zero creates nothing and succeeds.
bool makeFiles(const QString &dir, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!writeFile(dir + "/f" + QString::number(i), "x"))
            return false;
    }
    return true;
}

} // namespace

class TestFileSelector : public QObject
{
    Q_OBJECT

private slots:
    void listsCandidateFiles()
    {
        QTemporaryDir temp;
        const QString root = temp.path() + "/tree";
        const QString outside = temp.path() + "/outside";
        QVERIFY(writeFile(root + "/plain.txt", "a"));
        QVERIFY(writeFile(root + "/.hidden", "a"));
        QVERIFY(writeFile(root + "/.hidden-dir/inner", "a"));
        QVERIFY(writeFile(root + "/deep/er/file.bin", "a"));
        QVERIFY(writeFile(root + "/a.tmp.gz", "a"));
        QVERIFY(writeFile(root + "/name with spaces", "a"));
        // Case does not matter for the dropped suffixes: b.TMP and c.Dump go like a.tmp and
        // core.dump, while a.tmp.gz above stays because .tmp is not its last suffix.
        for (const char *skipped : { "a.tmp", "b.TMP", "core.dump", "c.Dump", "deep/x.tmp" })
            QVERIFY(writeFile(root + '/' + skipped, "a"));
        QVERIFY(writeFile(outside + "/reached-through-link", "a"));
        // dir-link points at a folder and is not followed, so reached-through-link is reached only
        // through file-link, which is a link to a file.
        QVERIFY(QFile::link(outside, root + "/dir-link"));
        QVERIFY(QFile::link(outside + "/reached-through-link", root + "/file-link"));
        // The dangling link, the FIFO and the empty folder add nothing to the expected list.
        QVERIFY(QFile::link(root + "/nowhere", root + "/dangling"));
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);
        QVERIFY(QDir().mkpath(root + "/empty-dir"));

        FileSelector selector;
        WalkRecorder walk(selector);
        selector.scanFolderAsync(root);
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 1, 60000);
        const QStringList expected = {
            root + "/.hidden",
            root + "/.hidden-dir/inner",
            root + "/a.tmp.gz",
            root + "/deep/er/file.bin",
            root + "/file-link",
            root + "/name with spaces",
            root + "/plain.txt",
        };
        QCOMPARE(sorted(walk.finished.first()), expected);
        // Seven files, fewer than a hundred, give a single report: the final count.
        QCOMPARE(walk.progress, QList<int> { 7 });
    }

    void reportsProgressEveryHundredFiles_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QList<int>>("progress");
        // The walk reports at every hundredth file and once more with the total at the end. So 200
        // files give 200 twice, 250 give 100, 200, 250, and an empty folder still gives one report
        // of 0.
        QTest::newRow("empty") << 0 << QList<int> { 0 };
        QTest::newRow("99") << 99 << QList<int> { 99 };
        QTest::newRow("200") << 200 << QList<int> { 100, 200, 200 };
        QTest::newRow("250") << 250 << QList<int> { 100, 200, 250 };
    }

    void reportsProgressEveryHundredFiles()
    {
        QFETCH(int, files);
        QFETCH(QList<int>, progress);
        QTemporaryDir temp;
        QVERIFY(makeFiles(temp.path(), files));
        FileSelector selector;
        WalkRecorder walk(selector);
        selector.scanFolderAsync(temp.path());
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 1, 60000);
        QCOMPARE(walk.finished.first().size(), files);
        QCOMPARE(walk.progress, progress);
    }

    void skipsFilesAboveFiftyMebibytes()
    {
        QTemporaryDir temp;
        QFile atLimit(temp.path() + "/at-limit");
        // A file exactly at MaxCandidateFileSize and one a byte over it bracket the limit from
        // both sides.
        QVERIFY(atLimit.open(QIODevice::WriteOnly)
            && atLimit.resize(FileSelector::MaxCandidateFileSize));
        QFile above(temp.path() + "/above");
        QVERIFY(above.open(QIODevice::WriteOnly)
            && above.resize(FileSelector::MaxCandidateFileSize + 1));
        QVERIFY(QFile::link(temp.path() + "/above", temp.path() + "/link-to-above"));

        FileSelector selector;
        WalkRecorder walk(selector);
        selector.scanFolderAsync(temp.path());
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 1, 60000);
        // Only the file at the limit is kept; the link to the larger file is dropped too, so the
        // size that counts is that of the file the link reaches.
        QCOMPARE(walk.finished.first(), QStringList { temp.path() + "/at-limit" });
    }

    void deliversEmptyListForUnusablePaths_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "missing";
        QTest::newRow("regular file") << "file";
        QTest::newRow("unreadable folder") << "locked";
    }

    void deliversEmptyListForUnusablePaths()
    {
        QFETCH(QString, name);
        QTemporaryDir temp;
        QVERIFY(writeFile(temp.path() + "/file", "a"));
        QVERIFY(writeFile(temp.path() + "/locked/inner", "a"));
        // The locked folder keeps only write permission, so it can be neither listed nor searched;
        // root ignores that, hence the skip.
        if (name == "locked") {
            if (::geteuid() == 0)
                QSKIP("root reads every folder");
            QVERIFY(QFile::setPermissions(temp.path() + "/locked", QFileDevice::WriteOwner));
        }
        FileSelector selector;
        WalkRecorder walk(selector);
        selector.scanFolderAsync(temp.path() + '/' + name);
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 1, 60000);
        // Every unusable root still finishes exactly once, with an empty list and one report of 0.
        QVERIFY(walk.finished.first().isEmpty());
        QCOMPARE(walk.progress, QList<int> { 0 });
        // Permissions are put back so the temporary folder can be removed.
        QFile::setPermissions(temp.path() + "/locked",
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Every folder the walk could not list is named with the reason, the
    // root too, and the rest of the tree is still listed. Root is stopped by
    // the modes here as well (the walk runs on this thread).
    void namesFoldersItCannotEnter_data()
    {
        QTest::addColumn<QString>("locked"); // below the tree, "" for the tree itself
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("listed"); // below the tree

        // Mode 0444 lets the names be read but not searched, yet inner/x.txt is still absent: a
        // folder that cannot be entered adds no paths.
        QTest::newRow("folder without any access")
            << "inner" << 0 << QStringList { "a/b/two.txt", "a/one.txt", "plain.txt" };
        QTest::newRow("folder that lists but cannot be searched")
            << "inner" << 0444 << QStringList { "a/b/two.txt", "a/one.txt", "plain.txt" };
        QTest::newRow("folder deeper down")
            << "a/b" << 0 << QStringList { "a/one.txt", "inner/x.txt", "plain.txt" };
        // Locking the tree itself leaves nothing listed, yet listFiles still returns true and
        // names the root as not entered.
        QTest::newRow("the tree itself") << "" << 0 << QStringList {};
    }

    void namesFoldersItCannotEnter()
    {
        QFETCH(QString, locked);
        QFETCH(int, mode);
        QFETCH(QStringList, listed);
        QTemporaryDir temp;
        const QString root = temp.path() + "/tree";
        for (const char *file : { "plain.txt", "a/one.txt", "a/b/two.txt", "inner/x.txt" })
            QVERIFY(writeFile(root + '/' + file, "a"));
        const QString folder = locked.isEmpty() ? root : root + '/' + locked;
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)), 0);
        // Runs on every exit from the test, including a failed QCOMPARE, so the temporary folder
        // can be removed.
        const auto restore
            = qScopeGuard([&folder] { ::chmod(QFile::encodeName(folder).constData(), 0700); });

        FileSelector::Listing listing;
        {
            const FileModesBindThisThread modesBind;
            QVERIFY(FileSelector::listFiles(root, &listing));
        }
        QStringList want;
        for (const QString &file : listed)
            want << root + '/' + file;
        QCOMPARE(sorted(listing.paths), want);
        // Exactly one folder is reported, the locked one, with the system's text for EACCES as its
        // reason.
        QCOMPARE(listing.notEntered.size(), 1);
        QCOMPARE(listing.notEntered.first().path, folder);
        QCOMPARE(listing.notEntered.first().reason, QString::fromLocal8Bit(std::strerror(EACCES)));
    }

    void keepsRelativePathsRelative()
    {
        QTemporaryDir temp;
        QVERIFY(writeFile(temp.path() + "/sub/file", "a"));
        // Put back before the temporary folder goes, after the selector's walks.
        struct RestoreCurrent
        {
            QString dir = QDir::currentPath();
            ~RestoreCurrent() { QDir::setCurrent(dir); }
        } restore;
        QVERIFY(QDir::setCurrent(temp.path()));
        FileSelector selector;
        WalkRecorder walk(selector);
        // A relative root yields relative paths, resolved against the current folder that was set
        // just above.
        selector.scanFolderAsync("sub");
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 1, 60000);
        QCOMPARE(walk.finished.first(), QStringList { "sub/file" });
    }

    void runsParallelWalksToTheirOwnEnd()
    {
        QTemporaryDir temp;
        QVERIFY(makeFiles(temp.path() + "/one", 3));
        QVERIFY(makeFiles(temp.path() + "/two", 5));
        FileSelector selector;
        WalkRecorder walk(selector);
        // Both walks run at once on one selector. Each finishes with its own list, and the sizes
        // are sorted because the order in which they finish is not fixed.
        selector.scanFolderAsync(temp.path() + "/one");
        selector.scanFolderAsync(temp.path() + "/two");
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 2, 60000);
        QList<int> sizes { int(walk.finished.at(0).size()), int(walk.finished.at(1).size()) };
        std::sort(sizes.begin(), sizes.end());
        QCOMPARE(sizes, (QList<int> { 3, 5 }));
    }

    void cancelSilencesTheWalk()
    {
        QTemporaryDir temp;
        QVERIFY(makeFiles(temp.path(), 350));
        FileSelector selector;
        // These are atomic because the direct-connected lambda runs on the walk's thread while the
        // test thread polls them.
        std::atomic<int> lastProgress { -1 };
        std::atomic<int> progressCalls { 0 };
        // Cancel from inside the walk at its first report, so nothing races.
        connect(
            &selector, &FileSelector::scanProgress, &selector,
            [&](int count) {
                lastProgress = count;
                ++progressCalls;
                // Called on the walk's own thread, in the middle of its report at 100.
                selector.cancelScan();
            },
            Qt::DirectConnection);
        WalkRecorder walk(selector);
        selector.scanFolderAsync(temp.path());
        QTRY_COMPARE_WITH_TIMEOUT(progressCalls.load(), 1, 60000);
        // Give a walk that ignored the flag ample time to go on.
        QTest::qWait(300);
        QCOMPARE(progressCalls.load(), 1);
        // Of the reports that 350 files would give (100, 200, 300, 350), only the first arrives,
        // and no scanFinished follows.
        QCOMPARE(lastProgress.load(), 100);
        QCOMPARE(walk.finished.size(), 0);

        // A new walk clears the cancel.
        selector.disconnect(&selector);
        // Disconnecting receiver selector removes only the cancelling lambda, and WalkRecorder
        // keeps its connections. The second walk then lists all 350 files.
        selector.scanFolderAsync(temp.path());
        QTRY_COMPARE_WITH_TIMEOUT(walk.finished.size(), 1, 60000);
        QCOMPARE(walk.finished.first().size(), 350);
    }

    void destructionWaitsForRunningWalks()
    {
        QTemporaryDir temp;
        QVERIFY(makeFiles(temp.path(), 250));
        // Made on the heap so it can be deleted while its walk is still inside a signal.
        auto *selector = new FileSelector;
        // Released from within the slot at count 100, telling the test thread that the walk is
        // inside the signal.
        QSemaphore inside;
        std::atomic<bool> slotReturned { false };
        std::atomic<int> signalsAfterDeletion { 0 };
        std::atomic<bool> deleted { false };
        connect(
            selector, &FileSelector::scanProgress, selector,
            [&](int count) {
                if (deleted)
                    ++signalsAfterDeletion;
                if (count == 100) {
                    inside.release();
                    // Keeps the walk inside the signal for 300 ms, long enough for the test thread
                    // to reach delete.
                    QThread::msleep(300);
                    slotReturned = true;
                }
            },
            Qt::DirectConnection);
        selector->scanFolderAsync(temp.path());
        QVERIFY(inside.tryAcquire(1, 60000));
        delete selector; // the walk is still inside its progress signal
        deleted = true;
        // delete returned only after the slot had finished, so the destructor waited for the walk.
        QVERIFY(slotReturned);
        // Drains the global pool, so any emission after the deletion would be counted before the
        // final check.
        QThreadPool::globalInstance()->waitForDone(60000);
        QCOMPARE(signalsAfterDeletion.load(), 0);
    }
};

// Runs the tests under a QCoreApplication, whose event loop delivers the queued signals.
QTEST_GUILESS_MAIN(TestFileSelector)
#include "tst_fileselector.moc"
