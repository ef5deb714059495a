/*
 * Checks the file hashing helpers against the system sha256sum tool and probes their limits: sizes
 * around 1 MiB, /proc files that report size 0, paths that must never be opened (missing, folder,
 * FIFO, symlink to a FIFO, device), and size and time bounds on sparse files. For hashFile, the
 * tests expect the error, beyondBound and sha256 fields of FileHash to agree, so a non-empty error
 * comes with an empty digest. The same suite also checks the UTC timestamp format and the escaping
 * of control, bidi and undecodable characters in path text.
 */
#include "filehash.h"
#include "openwatch.h"
#include "pathcodec.h"
#include "textescape.h"
#include "timestamp.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Keeps the first space-separated field of sha256sum's output, which is the hex digest. On failure
// or after 60 s it returns a sentinel that no digest equals, so a failed hash cannot pass by
// matching an empty string.
QString sha256sum(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("sha256sum"), { path });
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("sha256sum failed");
    return QString::fromLatin1(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

} // namespace

class TestFileHash : public QObject
{
    Q_OBJECT

private slots:
    void matchesSha256sum_data()
    {
        QTest::addColumn<qint64>("size");
        // Sizes fall on both sides of 1 MiB, and 5 MiB + 17 leaves a ragged tail, so reads that
        // end exactly on a power of two and just past it are both covered.
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("one byte") << qint64(1);
        QTest::newRow("1 MiB") << qint64(1 << 20);
        QTest::newRow("1 MiB + 1") << qint64((1 << 20) + 1);
        QTest::newRow("several MiB") << qint64(5 * (1 << 20) + 17);
    }

    void matchesSha256sum()
    {
        QFETCH(qint64, size);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("data"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray bytes(size, Qt::Uninitialized);
        // Seeding with the size makes each row's bytes reproducible, so a failing row can be rerun
        // on the same content.
        QRandomGenerator rng(static_cast<quint32>(size));
        for (char &c : bytes)
            c = static_cast<char>(rng.generate());
        QCOMPARE(file.write(bytes), size);
        file.close();

        const QString digest = sha256OfFile(path);
        QCOMPARE(digest, sha256sum(path));
        // The digest must be 64 lowercase hex characters, the form sha256sum prints.
        QCOMPARE(digest, digest.toLower());
        QCOMPARE(digest.size(), 64);
    }

    void hashesPseudoFilesThatReportSizeZero()
    {
        // A stable /proc file: its size is 0 but its content is not empty.
        const QString path = QStringLiteral("/proc/sys/kernel/ostype");
        QCOMPARE(sha256OfFile(path), sha256sum(path));
        // /proc/cpuinfo can change between reads, so it is compared only against one fixed digest
        // and not against a second read by sha256sum.
        QVERIFY(sha256OfFile(QStringLiteral("/proc/cpuinfo"))
            != QLatin1String("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    }

    void unreadableGivesEmptyText()
    {
        QTemporaryDir dir;
        QCOMPARE(sha256OfFile(dir.filePath(QStringLiteral("missing"))), QString());
        QCOMPARE(sha256OfFile(dir.path()), QString());
        // Neither may block or run forever, and a FIFO is not even opened
        // (a device's open may act).
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // The symlink checks that a link to a FIFO is refused just like the FIFO itself.
        QVERIFY(QFile::link(fifo, dir.filePath(QStringLiteral("fifo-link"))));
        // Watching starts only after the FIFO and link are made, so creating them is not counted
        // as an open.
        halvane::test::OpenWatch watch(dir.path());
        QVERIFY(watch.isValid());
        QCOMPARE(sha256OfFile(fifo), QString());
        QCOMPARE(sha256OfFile(dir.filePath(QStringLiteral("fifo-link"))), QString());
        QVERIFY2(!watch.sawOpenOf("fifo"), "the FIFO was opened");
        // /dev/zero never reaches end of file, so it has to be refused rather than read.
        QCOMPARE(sha256OfFile(QStringLiteral("/dev/zero")), QString());
    }

    // What anyone may name costs no more than the bound: a sparse terabyte is
    // refused by its size unread, and a file read past the time bound is not
    // hashed; within both, a file is hashed whole.
    void boundsSizeAndTime_data()
    {
        QTest::addColumn<qint64>("size"); // of a sparse file
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<qint64>("deadlineMs"); // -1: none
        QTest::addColumn<QString>("error"); // "" when hashed

        // The expected texts give the bound as 1024 MiB for 1 << 30 and as 4096 bytes for 4096.
        QTest::newRow("1 TiB sparse, 1 GiB bound")
            << (qint64(1) << 40) << (qint64(1) << 30) << qint64(-1) << "larger than 1024 MiB";
        QTest::newRow("one byte beyond")
            << qint64(4097) << qint64(4096) << qint64(-1) << "larger than 4096 bytes";
        // The limit is inclusive: 4096 bytes with maxBytes 4096 are hashed, while 4097 are
        // refused.
        QTest::newRow("exactly the bound") << qint64(4096) << qint64(4096) << qint64(-1) << "";
        QTest::newRow("300 MiB within 1 GiB")
            << (qint64(300) << 20) << (qint64(1) << 30) << qint64(-1) << "";
        // A 0 ms deadline has already expired, so even 1 MiB is refused. A maxBytes of -1 sets no
        // size bound, as the last row shows.
        QTest::newRow("time spent")
            << qint64(1 << 20) << qint64(-1) << qint64(0) << "not read within the time allowed";
        QTest::newRow("no bound at all") << (qint64(3) << 20) << qint64(-1) << qint64(-1) << "";
    }

    void boundsSizeAndTime()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, maxBytes);
        QFETCH(qint64, deadlineMs);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("sparse"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A hole costs no disk; a file system without them cannot hold the row.
        if (!file.resize(size))
            QSKIP(qPrintable(QStringLiteral("%1 cannot hold a sparse file of %2 bytes: %3")
                                 .arg(dir.path())
                                 .arg(size)
                                 .arg(file.errorString())));
        file.close();

        // A negative deadlineMs maps to a deadline that never expires; 0 makes one that has
        // already expired.
        const QDeadlineTimer deadline
            = deadlineMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(deadlineMs);
        const FileHash hash = hashFile(path, maxBytes, deadline);
        QCOMPARE(hash.error, error);
        // In these rows beyondBound is set exactly when there is an error. namesWhyItDidNotHash
        // shows that errors which are not bounds leave it false.
        QCOMPARE(hash.beyondBound, !error.isEmpty());
        QCOMPARE(hash.sha256, error.isEmpty() ? sha256sum(path) : QString());
    }

    // The reason names what the file is, or what the system said.
    void namesWhyItDidNotHash()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const struct
        {
            QString path;
            QString error;
        } cases[] = {
            { dir.path(), QStringLiteral("not a regular file (a folder)") },
            { fifo, QStringLiteral("not a regular file (a FIFO)") },
            { QStringLiteral("/dev/zero"),
                QStringLiteral("not a regular file (a character device)") },
            { dir.filePath(QStringLiteral("missing")),
                QString::fromLocal8Bit(std::strerror(ENOENT)) },
        };
        for (const auto &c : cases) {
            // Only the size bound is given here, and 1 MiB is never reached, so each error comes
            // from the file type or from the system.
            const FileHash hash = hashFile(c.path, 1 << 20);
            QCOMPARE(hash.error, c.error);
            QVERIFY(!hash.beyondBound);
            QCOMPARE(hash.sha256, QString());
        }
    }

    void timestampIsUtcIsoWithMilliseconds()
    {
        // Requires a date, a T, a time with exactly three fractional digits, and a trailing Z for
        // UTC.
        const QRegularExpression form(
            QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$"));
        QVERIFY2(form.match(currentUtcTimestamp()).hasMatch(), qPrintable(currentUtcTimestamp()));
    }

    void escapesControlCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("ordinary") << "/tmp/a b%1c.ü"
                                  << "/tmp/a b%1c.ü";
        // Doubling the backslash keeps a literal backslash in a name apart from the backslash that
        // begins an escape.
        QTest::newRow("backslash") << "/tmp/a\\c"
                                   << "/tmp/a\\\\c";
        // Not the same line as the name holding the byte 0x92 below.
        QTest::newRow("backslash that reads as a byte") << "n\\x92x.txt"
                                                        << "n\\\\x92x.txt";
        // A raw line feed could forge a second log line such as one starting QUARANTINED; escaping
        // keeps it on one line.
        QTest::newRow("line feed") << "a\nQUARANTINED x"
                                   << "a\\nQUARANTINED x";
        QTest::newRow("escape sequence") << "\x1b[31mred"
                                         << "\\x1b[31mred";
        QTest::newRow("tab, cr, del") << "a\tb\rc\x7f"
                                      << "a\\tb\\rc\\x7f";
        QTest::newRow("C1 NEL and CSI")
            << QStringLiteral("a\u0085b\u009b31m") << QStringLiteral("a\\u0085b\\u009b31m");
        QTest::newRow("bidi override and isolate")
            << QStringLiteral("x\u202egnp.exe\u2066y\u2069") << "x\\u202egnp.exe\\u2066y\\u2069";
        QTest::newRow("line and paragraph separator")
            << QStringLiteral("a\u2028b\u2029") << "a\\u2028b\\u2029";
        // A byte that is not UTF-8, passed through decodePath, comes out as \x with its byte
        // value, unlike the doubled backslash in the text row.
        QTest::newRow("byte that is not UTF-8") << decodePath("evil\xff.com") << "evil\\xff.com";
        QTest::newRow("byte 0x92") << decodePath("n\x92x.txt") << "n\\x92x.txt";
        // A valid surrogate pair is kept as it is, but a lone high surrogate is escaped.
        QTest::newRow("surrogate pair stays")
            << QStringLiteral("\U0001F600") << QStringLiteral("\U0001F600");
        QTest::newRow("lone high surrogate") << QString(QChar(0xd83d)) << "\\ud83d";
    }

    void escapesControlCharacters()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(escapeControlChars(text), escaped);
    }
};

// Runs the slots in order without needing a display.
QTEST_GUILESS_MAIN(TestFileHash)
#include "tst_filehash.moc"
