/*
 * Checks the forensic report writers against a fixed set of entries whose texts carry markup,
 * entities, quotes and %-placeholders. The JSON tests parse the written file back and compare
 * every field. The HTML tests search the page for exact rows, cards and escapes. The remaining
 * tests pin down how a report reaches disk: failures return a "Cannot open … for writing" or
 * "Cannot write …" message, links and non-file nodes are refused, and an old report is either
 * replaced whole or left untouched. They also check that a new file's mode never exceeds what the
 * umask and any old file allow. Every file goes into one QTemporaryDir shared by all the tests.
 */
#include "forensicreport.h"
#include "isolation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// A hash-shaped value of 64 hex characters; the page shows only its first 16, followed by an
// ellipsis.
const QString kHash
    = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Fills every field the reports write except note, which stays at its default. vector is
// ProcessInspection only for the Process type and Crontab for every other type. The timestamp is
// fixed, so the JSON round trip can compare exact text.
PersistenceEntry makeEntry(const QString &locationType, const QString &name,
    const QString &filePath, const QString &command, const QString &status, const QString &sha256,
    int pid)
{
    PersistenceEntry e;
    e.locationType = locationType;
    e.name = name;
    e.filePath = filePath;
    e.command = command;
    e.vector = locationType == QLatin1String("Process") ? QStringLiteral("ProcessInspection")
                                                        : QStringLiteral("Crontab");
    e.sha256 = sha256;
    e.status = status;
    e.timestamp = QStringLiteral("2026-03-04T05:06:07.089Z");
    e.pid = pid;
    return e;
}

// Names and commands an attacker controls: markup, entities, quotes, placeholders.
QList<PersistenceEntry> hostileEntries()
{
    // The seven entries cover each styling the page uses: malicious (bad), suspicious twice
    // (warn), and missing, checking, clean and an unknown marked-up status (all ok). Placeholders
    // such as %1 and %5 must come out verbatim.
    return {
        makeEntry("Crontab", "<script>alert(1)</script> %1", "/opt/a&b/\"run\".sh",
            "/opt/a&b/\"run\".sh --x '%2' < in", "malicious", kHash, -1),
        makeEntry("Process", "sleep %5", "/tmp/sleep", "/tmp/sleep", "suspicious", "", 812),
        makeEntry("Autostart", "x.desktop", "/usr/bin/x", "x %1%2", "missing", "", -1),
        makeEntry("Shell Profile", "y", "/usr/bin/y", "y &", "checking", "", -1),
        makeEntry("Crontab", "z", "/usr/bin/z", "z", "clean", "abc", -1),
        // A second suspicious entry: the cards count unequal totals.
        makeEntry("Cron<tab> & \"co\"", "w", "/usr/bin/w", "w", "suspicious", "", -1),
        makeEntry("Crontab", "v", "/usr/bin/v", "v", "<b>new</b>", "", -1),
    };
}

// An empty array stands for a file that could not be opened, so a missing report compares the same
// as an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True for an ISO 8601 time with milliseconds, in UTC (a trailing Z), within an hour either side
// of now. This accepts any real export time without pinning the exact instant.
bool isExportTime(const QString &text)
{
    const QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    return at.isValid() && text.endsWith(QLatin1Char('Z'))
        && qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 3600;
}

} // namespace

class TestForensicReport : public QObject
{
    Q_OBJECT

private:
    // Shared by every test. refusesUnwritablePaths and reportModeNeverGrantsMore run several rows
    // against the same names.
    QTemporaryDir dir;

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void jsonRoundTripsEveryField()
    {
        const QList<PersistenceEntry> entries = hostileEntries();
        const QString path = dir.filePath("report.json");
        QCOMPARE(writeJsonReport(entries, path), QString());

        const QByteArray bytes = readAll(path);
        QVERIFY(bytes.endsWith("}\n"));
        QVERIFY(bytes.contains("\n    \"entries\": [\n")); // indented form
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonObject root = doc.object();
        // QJsonObject returns its keys sorted, so this checks the exact set of five top-level
        // keys, not their order in the file.
        QCOMPARE(root.keys(),
            QStringList({ "entries", "entryCount", "generatedAt", "tool", "version" }));
        QCOMPARE(root.value("tool").toString(), QStringLiteral("Halvane"));
        QCOMPARE(root.value("version").toString(), QStringLiteral("1.0.0"));
        QVERIFY2(isExportTime(root.value("generatedAt").toString()),
            qPrintable(root.value("generatedAt").toString()));
        // entryCount must be a JSON number, not a string.
        QVERIFY(root.value("entryCount").isDouble());
        QCOMPARE(root.value("entryCount").toInteger(), qint64(entries.size()));

        const QJsonArray array = root.value("entries").toArray();
        QCOMPARE(array.size(), entries.size());
        for (int i = 0; i < entries.size(); ++i) {
            const QJsonObject o = array.at(i).toObject();
            const PersistenceEntry &e = entries.at(i);
            // Exactly ten fields per entry, so an extra or missing key cannot slip past the checks
            // on each field.
            QCOMPARE(o.size(), 10);
            QCOMPARE(o.value("locationType").toString(), e.locationType);
            QCOMPARE(o.value("name").toString(), e.name);
            QCOMPARE(o.value("filePath").toString(), e.filePath);
            QCOMPARE(o.value("command").toString(), e.command);
            QCOMPARE(o.value("vector").toString(), e.vector);
            // sha256 is written as a string even when it is empty.
            QVERIFY(o.value("sha256").isString());
            QCOMPARE(o.value("sha256").toString(), e.sha256);
            QCOMPARE(o.value("status").toString(), e.status);
            QCOMPARE(o.value("timestamp").toString(), e.timestamp);
            // pid is a number, and -1 survives the round trip.
            QVERIFY(o.value("pid").isDouble());
            QCOMPARE(o.value("pid").toInteger(), qint64(e.pid));
            QCOMPARE(o.value("note").toString(), e.note);
        }
    }

    void emptyListGivesEmptyReports()
    {
        const QJsonObject root = QJsonDocument::fromJson(buildJsonReport({})).object();
        // toInteger(-1) makes a missing entryCount fail, instead of reading as 0.
        QCOMPARE(root.value("entryCount").toInteger(-1), qint64(0));
        QVERIFY(root.value("entries").isArray());
        QVERIFY(root.value("entries").toArray().isEmpty());

        const QString path = dir.filePath("empty.html");
        QCOMPARE(writeHtmlReport({}, path), QString());
        const QString page = QString::fromUtf8(readAll(path));
        // The page begins with a newline before the doctype and ends with a single newline after
        // </html>.
        QVERIFY(page.startsWith(QStringLiteral("\n<!DOCTYPE html>\n")));
        QVERIFY(page.endsWith(QStringLiteral("</body>\n</html>\n")));
        QVERIFY(page.contains(QStringLiteral("<title>Halvane — Forensic Report</title>")));
        const QRegularExpression sub(
            QStringLiteral("<div class=\"sub\">Generated (\\S+) · 0 persistence entries</div>\n"));
        const QRegularExpressionMatch match = sub.match(page);
        QVERIFY(match.hasMatch());
        QVERIFY(isExportTime(match.captured(1)));
        QVERIFY(page.contains(
            QStringLiteral("<div class=\"n\">0</div><div class=\"l\">Total entries</div>")));
        QVERIFY(page.contains(
            QStringLiteral("<div class=\"n bad\">0</div><div class=\"l\">Malicious</div>")));
        QVERIFY(page.contains(
            QStringLiteral("<div class=\"n warn\">0</div><div class=\"l\">Suspicious</div>")));
        // With no entries, the table body is empty on a single line.
        QVERIFY(page.contains(QStringLiteral("\n  <tbody></tbody>\n")));
    }

    void htmlEscapesEveryEntryText()
    {
        const QString path = dir.filePath("report.html");
        QCOMPARE(writeHtmlReport(hostileEntries(), path), QString());
        const QString page = QString::fromUtf8(readAll(path));

        // The only <script> text is inside an entry name, so its absence shows that names are
        // escaped.
        QVERIFY(!page.contains(QStringLiteral("<script>")));
        // Angle brackets, ampersands and double quotes are escaped, while single quotes and %2
        // stay as written; the 64-character hash is cut to 16 characters plus an ellipsis.
        QVERIFY(page.contains(QStringLiteral(
            "<tr><td><span class=\"pill bad\">malicious</span></td><td>Crontab</td>"
            "<td>&lt;script&gt;alert(1)&lt;/script&gt; %1</td>"
            "<td class=\"mono\">/opt/a&amp;b/&quot;run&quot;.sh</td>"
            "<td class=\"mono\">/opt/a&amp;b/&quot;run&quot;.sh --x '%2' &lt; in</td>"
            "<td>-1</td><td>0123456789abcdef…</td></tr>")));
        // An empty hash shows as an em dash, and the pid 812 appears as given.
        QVERIFY(page.contains(QStringLiteral(
            "<tr><td><span class=\"pill warn\">suspicious</span></td><td>Process</td>"
            "<td>sleep %5</td><td class=\"mono\">/tmp/sleep</td>"
            "<td class=\"mono\">/tmp/sleep</td><td>812</td><td>—</td></tr>")));
        // Statuses other than malicious and suspicious get the ok pill.
        QVERIFY(page.contains(QStringLiteral("<span class=\"pill ok\">missing</span>")));
        QVERIFY(page.contains(QStringLiteral("<td class=\"mono\">x %1%2</td>")));
        QVERIFY(page.contains(QStringLiteral("<span class=\"pill ok\">checking</span>")));
        // Even a hash shorter than 16 characters gets the ellipsis.
        QVERIFY(page.contains(QStringLiteral("<td>abc…</td>")));
        // The location type is escaped like any other text.
        QVERIFY(page.contains(
            QStringLiteral("<tr><td><span class=\"pill warn\">suspicious</span></td>"
                           "<td>Cron&lt;tab&gt; &amp; &quot;co&quot;</td><td>w</td>")));
        // An unknown status is escaped inside its pill.
        QVERIFY(page.contains(QStringLiteral(
            "<tr><td><span class=\"pill ok\">&lt;b&gt;new&lt;/b&gt;</span></td><td>Crontab</td>")));

        // Totals count every entry; only exact statuses count as flagged.
        QVERIFY(page.contains(QStringLiteral(" · 7 persistence entries</div>")));
        // Seven in total, 1 malicious and 2 suspicious; the <b>new</b> status counts toward the
        // total only.
        QVERIFY(page.contains(
            QStringLiteral("<div class=\"n\">7</div><div class=\"l\">Total entries</div>")));
        QVERIFY(page.contains(
            QStringLiteral("<div class=\"n bad\">1</div><div class=\"l\">Malicious</div>")));
        QVERIFY(page.contains(
            QStringLiteral("<div class=\"n warn\">2</div><div class=\"l\">Suspicious</div>")));
    }

    // A program the sweep did not hash says why, in both reports: the note
    // takes the hash's place in the page, escaped like every text.
    void showsWhyAnEntryWasNotHashed()
    {
        PersistenceEntry entry
            = makeEntry("Crontab", "u", "/tmp/u\n", "/tmp/u", "suspicious", QString(), -1);
        // The note's trailing newline comes back from the JSON as a backslash followed by n, two
        // visible characters, and the page shows the same pair.
        entry.note = QStringLiteral("not hashed: <larger> than 1024 MiB\n");
        const QString json = dir.filePath("note.json");
        QCOMPARE(writeJsonReport({ entry }, json), QString());
        const QJsonObject o = QJsonDocument::fromJson(readAll(json))
                                  .object()
                                  .value("entries")
                                  .toArray()
                                  .at(0)
                                  .toObject();
        QCOMPARE(
            o.value("note").toString(), QStringLiteral("not hashed: <larger> than 1024 MiB\\n"));
        const QString html = dir.filePath("note.html");
        QCOMPARE(writeHtmlReport({ entry }, html), QString());
        // With the hash empty, the note takes the last cell, after the pid of -1, with its angle
        // brackets escaped.
        QVERIFY(QString::fromUtf8(readAll(html))
                    .contains("<td>-1</td><td>not hashed: &lt;larger&gt; than 1024 MiB\\n</td>"));
    }

    void refusesUnwritablePaths_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("html");
        // A missing parent folder and a folder standing at the path both fail at opening.
        QTest::newRow("json, missing folder") << "missing/report.json" << false;
        QTest::newRow("html, missing folder") << "missing/report.html" << true;
        QTest::newRow("json, a folder at the path") << "folder" << false;
    }

    void refusesUnwritablePaths()
    {
        QFETCH(QString, relative);
        QFETCH(bool, html);
        QVERIFY(QDir(dir.path()).mkpath("folder"));
        const QString path = dir.filePath(relative);
        const QString error = html ? writeHtmlReport(hostileEntries(), path)
                                   : writeJsonReport(hostileEntries(), path);
        QCOMPARE(error, QStringLiteral("Cannot open %1 for writing").arg(path));
        // Nothing is left behind: no file at the path and nothing inside folder.
        QVERIFY(!QFileInfo(path).isFile());
        QCOMPARE(QDir(dir.filePath("folder")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList());
    }

    void emptyPathIsRefused()
    {
        // An empty path gives the usual message, with nothing between the two spaces.
        QCOMPARE(writeJsonReport({}, QString()), QStringLiteral("Cannot open  for writing"));
    }

    void neverWritesThroughALink()
    {
        const QString target = dir.filePath("victim");
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("precious\n");
        victim.close();
        const QString link = dir.filePath("planted.html");
        QVERIFY(QFile::link(target, link));
        const QString dangling = dir.filePath("dangling.json");
        QVERIFY(QFile::link(dir.filePath("nowhere"), dangling));

        // Both a link to a real file and a dangling link are refused.
        QCOMPARE(writeHtmlReport(hostileEntries(), link),
            QStringLiteral("Cannot open %1 for writing").arg(link));
        QCOMPARE(writeJsonReport(hostileEntries(), dangling),
            QStringLiteral("Cannot open %1 for writing").arg(dangling));
        // The target keeps its bytes, the link stays a link, and the dangling link's target is
        // never created.
        QCOMPARE(readAll(target), QByteArray("precious\n"));
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));
    }

    void replacesAnExistingReportWhole()
    {
        const QString path = dir.filePath("replace.json");
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // 100000 bytes of x, far longer than an empty report, so any leftover tail would show.
        old.write(QByteArray(100000, 'x'));
        old.close();
        QCOMPARE(writeJsonReport({}, path), QString());
        const QByteArray bytes = readAll(path);
        QVERIFY(!bytes.contains('x'));
        QVERIFY(!QJsonDocument::fromJson(bytes).isNull());
        // No temporary file is left beside it.
        QCOMPARE(QDir(dir.path()).entryList({ "replace.json*" }, QDir::Files | QDir::Hidden),
            QStringList { "replace.json" });
    }

    void newReportHonoursTheUmask()
    {
        // The umask is process-wide, so it is restored before any QCOMPARE can end the test.
        const mode_t old = ::umask(022);
        const QString path = dir.filePath("mode.json");
        const QString error = writeJsonReport({}, path);
        ::umask(old);
        QCOMPARE(error, QString());
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // 0644 under umask 022. The umask-0 row below also expects 0644, so permissions start from
        // 0644, not 0666.
        QCOMPARE(st.st_mode & 0777, mode_t(0644));
    }

    void reportModeNeverGrantsMore_data()
    {
        QTest::addColumn<int>("umaskBits");
        QTest::addColumn<int>("oldMode"); // -1: no file before
        QTest::addColumn<int>("mode");
        // Every row equals 0644 masked by the umask and, when a file already existed, by its old
        // permission bits, and setuid, setgid and sticky never carry over. For example, 04755
        // under 022 gives 0644 & 0755 & ~022 = 0644, and 0644 under 077 gives 0600.
        QTest::newRow("setuid file replaced") << 022 << 04755 << 0644;
        QTest::newRow("world-writable file replaced") << 022 << 0666 << 0644;
        QTest::newRow("private file stays private") << 022 << 0600 << 0600;
        QTest::newRow("sticky setgid file replaced") << 022 << 03644 << 0644;
        QTest::newRow("umask 0, new file") << 0 << -1 << 0644;
        QTest::newRow("umask 077, new file") << 077 << -1 << 0600;
        QTest::newRow("umask 077, old file") << 077 << 0644 << 0600;
    }

    void reportModeNeverGrantsMore()
    {
        QFETCH(int, umaskBits);
        QFETCH(int, oldMode);
        QFETCH(int, mode);
        const QString path = dir.filePath("mode-table.json");
        // The rows share one path, so each starts either from no file or from its own old file.
        QFile::remove(path);
        if (oldMode >= 0) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.close();
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(oldMode)), 0);
        }
        const mode_t saved = ::umask(mode_t(umaskBits));
        const QString error = writeJsonReport({}, path);
        ::umask(saved);
        QCOMPARE(error, QString());
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The 07777 mask includes the special bits, so a setuid, setgid or sticky bit that was
        // kept would fail the row.
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    void neverReplacesANodeThatIsNoFile()
    {
        const QString fifo = dir.filePath("pipe.json");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // A FIFO at the path is refused and, according to lstat, is still a FIFO afterwards, so it
        // was not replaced either.
        QCOMPARE(writeJsonReport({}, fifo), QStringLiteral("Cannot open %1 for writing").arg(fifo));
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
    }

    void fullDiskFailsAndKeepsTheOldReport()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for a small tmpfs");
        // The mount point is made here: a missing one would be made inside a
        // private overlay of the whole temporary folder, which then outlives the test.
        const QString small = dir.filePath("small");
        QVERIFY(QDir().mkpath(small));
        // An 8 KiB tmpfs, far smaller than 1,400 escaped rows, so the write runs out of space.
        QVERIFY(halvane::test::mountTmpfs(small, QStringLiteral("size=8k,mode=0755")));
        // Unmounted before the temporary folder goes, or its removal stops here.
        const auto unmount
            = qScopeGuard([&] { ::umount2(QFile::encodeName(small).constData(), MNT_DETACH); });
        const QString path = small + QStringLiteral("/report.html");
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old report\n");
        old.close();

        QList<PersistenceEntry> many;
        for (int i = 0; i < 200; ++i)
            many += hostileEntries();
        const QString error = writeHtmlReport(many, path);
        // Running out of space gives "Cannot write" rather than "Cannot open"; the old report
        // keeps its bytes, and no partial or temporary file remains beside it.
        QCOMPARE(error, QStringLiteral("Cannot write %1").arg(path));
        QCOMPARE(readAll(path), QByteArray("old report\n"));
        QCOMPARE(QDir(small).entryList(QDir::Files | QDir::Hidden), QStringList { "report.html" });
    }
};

// Requests mount-namespace isolation; fullDiskFailsAndKeepsTheOldReport checks isIsolated and
// skips without it.
HALVANE_TEST_MAIN_ISOLATED(TestForensicReport, halvane::test::Isolation::MountNamespace)
#include "tst_forensicreport.moc"
