/*
 * Tests two path helpers: folderOf, which returns the part of a path before its last slash, and
 * openRegularFile, which opens a path read-only only when it names a regular file and reports what
 * it found through a stat buffer. The second test builds a temporary directory holding a file, a
 * link to it and the entries from makeNonRegularEntries. It then watches opens in that directory
 * with OpenWatch, so a FIFO that gets opened shows up even when the call afterwards refuses it.
 */
#include "deeptree.h"
#include "openwatch.h"
#include "pathcodec.h"
#include "rulefiles.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

class TestPathCodec : public QObject
{
    Q_OBJECT

private slots:
    // Cutting "/a" at its last slash leaves an empty prefix, so the expected folder is "/"; "/"
    // itself also gives "/". A name with no slash and an empty path both expect an empty QString.
    void folderOfCutsAtTheLastSlash_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::newRow("nested") << "/a/b/c"
                                << "/a/b";
        QTest::newRow("in the root") << "/a"
                                     << "/";
        QTest::newRow("the root") << "/"
                                  << "/";
        QTest::newRow("relative") << "a/b"
                                  << "a";
        QTest::newRow("no slash") << "name" << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void folderOfCutsAtTheLastSlash()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QCOMPARE(folderOf(path), folder);
    }

    // Only a regular file is ever opened for reading: a FIFO or device under
    // the name (or behind a link) is refused without its open running.
    void openRegularFileOpensNothingElse_data()
    {
        QTest::addColumn<QString>("name"); // "long" for a file at a path of 5,000 bytes
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("reached"); // st names what was there
        // "opened" expects a valid descriptor. "reached" expects st_mode to be nonzero afterwards,
        // meaning stat data was written; only the missing name expects neither.
        QTest::newRow("regular file") << "file" << true << true;
        QTest::newRow("link to a regular file") << "file-link" << true << true;
        QTest::newRow("path of 5,000 bytes") << "long" << true << true;
        QTest::newRow("missing") << "missing" << false << false;
        QTest::newRow("folder") << "folder" << false << true;
        QTest::newRow("FIFO") << "fifo" << false << true;
        QTest::newRow("link to a FIFO") << "fifo-link" << false << true;
        QTest::newRow("link to a device") << "device-link" << false << true;
    }

    void openRegularFileOpensNothingElse()
    {
        QFETCH(QString, name);
        QFETCH(bool, opened);
        QFETCH(bool, reached);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString dir = temp.path();
        QVERIFY(writeFile(dir + "/file", "content"));
        // The link target "file" is relative, so it resolves inside dir; encodePath turns the
        // QString into the byte path that symlink takes.
        QCOMPARE(::symlink("file", encodePath(dir + "/file-link").constData()), 0);
        QVERIFY(makeNonRegularEntries(dir));
        QString path = dir + '/' + name;
        const QString deep = dir + "/deep";
        // The guard runs on every return, including the early return of a failed QCOMPARE, so the
        // deep tree is removed whatever happens.
        const auto removeDeep = qScopeGuard([&deep] { removeNestedTree(deep); });
        if (name == "long") {
            path = makeFileAtPathLength(deep, 5000, "content");
            // The encoded path must be exactly 5,000 bytes, longer than the 4,096-byte PATH_MAX
            // that Linux sets.
            QCOMPARE(encodePath(path).size(), 5000);
        }

        // Created only after every entry exists, so what it sees comes from the call under test.
        halvane::test::OpenWatch watch(dir);
        QVERIFY(watch.isValid());

        struct stat st;
        st.st_mode = S_IFSOCK; // must be overwritten either way
        const UniqueFd fd = openRegularFile(path, &st);
        QCOMPARE(bool(fd), opened);
        // S_IFSOCK is nonzero, so a nonzero mode shows the buffer was written; the missing case
        // expects zero, so openRegularFile must clear st_mode rather than leave the seeded value.
        QCOMPARE(st.st_mode != 0, reached);
        QVERIFY2(!watch.sawOpenOf("fifo"), "the FIFO was opened");
        if (opened) {
            QVERIFY(S_ISREG(st.st_mode));
            // O_ACCMODE keeps only the access bits, so this checks the descriptor is read-only and
            // not read-write.
            QCOMPARE(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
            char head[8] = {};
            // pread asks for 8 bytes at offset 0, but the file holds the 7 bytes of "content", so
            // exactly 7 must come back; head's zero fill keeps it terminated for QByteArray.
            QCOMPARE(::pread(fd.get(), head, sizeof head, 0), ssize_t(7));
            QCOMPARE(QByteArray(head), QByteArray("content"));
        } else if (reached) {
            // For a folder, FIFO or device, including those reached through a link, the stat data
            // must still describe that non-regular object.
            QVERIFY(!S_ISREG(st.st_mode));
        }
    }
};

QTEST_GUILESS_MAIN(TestPathCodec)
#include "tst_pathcodec.moc"
