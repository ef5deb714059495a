/*
 * Tests YaraScanner against real rule folders built in temporary directories. It covers the order
 * in which folders are searched for rules, which folders and files are taken, and compiling past
 * broken files with one namespace per file. It also covers includes, ownership and mode checks on
 * rule sources, and which files get scanned at all. Most tests write rules with markerRule and a
 * target holding the markers, then compare ruleNames of scanFile. engineScanCount tells a real
 * libyara scan from an answer out of the per-file result cache, whose keys, invalidation and
 * least-recently-used eviction are tested too.
 */
#include "rulefiles.h"
#include "rulesearch.h"
#include "warningcapture.h"
#include "yarascanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

namespace {

// Sets the modification time of path back to what it was, as `touch -r` would.
bool restoreMtime(const QString &path, const struct timespec &mtime)
{
    // UTIME_OMIT leaves the access time as it is; only the second entry, the modification time, is
    // set.
    const struct timespec times[2] = { { 0, UTIME_OMIT }, mtime };
    // Returns false on failure so that callers can wrap the call in QVERIFY.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

struct timespec mtimeOf(const QString &path)
{
    // Zero-initialized, so a failed stat yields a zero time rather than leftover bytes.
    struct stat st
    {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtim;
}

} // namespace

class TestYaraScanner : public QObject
{
    Q_OBJECT

private:
    // Shared by every test of this object; tests that need a clean folder make their own.
    QTemporaryDir m_temp;
    // Rules built on this marker match only targets that this object wrote.
    QByteArray m_marker = uniqueMarker("scan");

    // A scanner holding one rule "Marker" that matches m_marker.
    bool loadMarkerRule(YaraScanner &scanner, const QString &dir)
    {
        // Short-circuits: if the rule file cannot be written, no folder is added.
        return writeFile(dir + "/marker.yar", markerRule("Marker", m_marker))
            && scanner.addRuleDirectory(dir);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_temp.isValid());
        // These names set the per-user rule folder under the data home that the search list
        // expects.
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvel"));
        QCoreApplication::setApplicationName(QStringLiteral("Halvane"));
    }

    void listsRuleDirectoriesInSearchOrder_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("installIsDataDir"); // the binary's share folder is in XDG_DATA_DIRS
        QTest::newRow("HALVANE_RULES first") << true << QStringLiteral("/srv/extra rules") << false;
        // A variable that is set but empty must be treated like an unset one.
        QTest::newRow("empty HALVANE_RULES left out") << true << QString() << false;
        QTest::newRow("unset HALVANE_RULES") << false << QString() << false;
        // Here the install's share folder is also the second data folder, so it must not appear
        // again at the end.
        QTest::newRow("install folder already a data folder") << false << QString() << true;
    }

    // The folders of today first, in their order; the install's folder beside
    // the binary last, and once.
    void listsRuleDirectoriesInSearchOrder()
    {
        QFETCH(bool, set);
        QFETCH(QString, value);
        QFETCH(bool, installIsDataDir);
        const QString base = m_temp.path() + "/search";
        const QString installShare
            = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share");
        const QString second = installIsDataDir ? installShare : base + "/two";
        qputenv("XDG_DATA_HOME", QFile::encodeName(base + "/home-data"));
        // Two data folders, separated by a colon and kept in this order.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(base + "/one:" + second));
        if (set)
            qputenv("HALVANE_RULES", value.toUtf8());
        else
            qunsetenv("HALVANE_RULES");

        QStringList expected;
        // An empty value adds no entry. In the first row the list runs: "/srv/extra rules", the
        // binary's rules folder, the working folder's, the two data-home folders,
        // one/halvane/rules, two/halvane/rules, and finally the install's share.
        if (!value.isEmpty())
            expected << value;
        expected << QCoreApplication::applicationDirPath() + "/rules"
                 << QDir::currentPath() + "/rules" << base + "/home-data/Quorvel/Halvane/rules"
                 << base + "/home-data/halvane/rules" << base + "/one/halvane/rules"
                 << second + "/halvane/rules";
        if (!installIsDataDir)
            expected << installShare + "/halvane/rules";
        QCOMPARE(ruleSearchDirectories(), expected);
        // The installed folder is the same in every row, whatever the environment holds.
        QCOMPARE(installedRuleDirectory(), installShare + "/halvane/rules");
        // Later tests must not see the variable.
        qunsetenv("HALVANE_RULES");
    }

    void rejectsMissingDirectory_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::newRow("missing") << m_temp.path() + "/no/such/dir";
        QTest::newRow("regular file") << m_temp.path() + "/plain-file";
        // An empty path must be refused with the same message.
        QTest::newRow("empty text") << QString();
    }

    void rejectsMissingDirectory()
    {
        QFETCH(QString, dir);
        // Written for every row; only the "regular file" row uses it.
        QVERIFY(writeFile(m_temp.path() + "/plain-file", "x"));
        YaraScanner scanner;
        // A scanner is ready before any rules are added.
        QVERIFY(scanner.isReady());
        QVERIFY(!scanner.addRuleDirectory(dir));
        // The message repeats the path as given, so for the empty row it ends with the colon and
        // space.
        QCOMPARE(scanner.lastError(), QStringLiteral("rule dir not found: %1").arg(dir));
        // A refused path is not recorded.
        QVERIFY(scanner.ruleDirectories().isEmpty());
    }

    void acceptsEachDirectoryOnce()
    {
        QTemporaryDir temp;
        // The canonical path is what ruleDirectories must report later.
        const QString dir = QFileInfo(temp.path()).canonicalFilePath() + "/rules";
        const QString target = temp.path() + "/target";
        QVERIFY(writeFile(target, "..." + m_marker + "..."));
        // The link is made before rules/ exists and resolves once loadMarkerRule writes into that
        // folder.
        QVERIFY(QFile::link(dir, temp.path() + "/alias"));

        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, dir));
        QCOMPARE(ruleNames(scanner.scanFile(target)), QStringList { "Marker" });
        // The first scan goes through libyara.
        QCOMPARE(scanner.engineScanCount(), 1);

        // A repeat, by any spelling, neither adds an entry nor recompiles
        // (which would empty the cache and scan again).
        QVERIFY(scanner.addRuleDirectory(dir + "/."));
        QVERIFY(scanner.addRuleDirectory(temp.path() + "/alias"));
        // There is still one entry, in the canonical spelling.
        QCOMPARE(scanner.ruleDirectories(), QStringList { dir });
        QCOMPARE(ruleNames(scanner.scanFile(target)), QStringList { "Marker" });
        // The count stays at 1, so the second scan came from the result cache, which a recompile
        // would have emptied.
        QCOMPARE(scanner.engineScanCount(), 1);
    }

    void keepsDirectoryWithoutRuleFiles()
    {
        QTemporaryDir temp;
        const QString dir = QFileInfo(temp.path()).canonicalFilePath();
        // The rule text is valid, but a file named .txt is never compiled.
        QVERIFY(writeFile(dir + "/notes.txt", markerRule("Marker", m_marker)));
        YaraScanner scanner;
        // Returns false with this error, yet the folder stays listed.
        QVERIFY(!scanner.addRuleDirectory(dir));
        QCOMPARE(
            scanner.lastError(), QStringLiteral("no .yar/.yara rules found in configured dirs"));
        QCOMPARE(scanner.ruleDirectories(), QStringList { dir });
        QVERIFY(!scanner.hasRules());
        // With no rules, a scan returns nothing.
        QVERIFY(scanner.scanFile(dir + "/notes.txt").isEmpty());
    }

    void selectsTopLevelRuleFilesByName()
    {
        QTemporaryDir temp;
        const QString dir = temp.path() + "/rules";
        const QString outside = temp.path() + "/elsewhere/linked.txt";
        const QByteArray content = uniqueMarker("sel");
        auto rule = [&](const char *name) { return markerRule(name, content + name); };
        QVERIFY(writeFile(dir + "/a.yar", rule("Lower")));
        QVERIFY(writeFile(dir + "/B.YARA", rule("Upper")));
        QVERIFY(writeFile(dir + "/c.Yar", rule("Mixed")));
        // Lies outside the folder and is reached only through the d.yar link.
        QVERIFY(writeFile(outside, rule("Linked")));
        QVERIFY(QFile::link(outside, dir + "/d.yar"));
        QVERIFY(writeFile(dir + "/.hidden.yar", rule("Hidden")));
        QVERIFY(writeFile(dir + "/sub/e.yar", rule("Nested")));
        QVERIFY(writeFile(dir + "/f.yar.txt", rule("OtherSuffix")));

        QByteArray all;
        for (const char *name :
            { "Lower", "Upper", "Mixed", "Linked", "Hidden", "Nested", "OtherSuffix" })
            all += content + name + '\n';
        QVERIFY(writeFile(temp.path() + "/target", all));

        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(dir));
        // Upper- and mixed-case suffixes count, and so does the link. The hidden file, the file in
        // a subfolder and the .yar.txt file do not.
        QCOMPARE(scanner.compiledFileCount(), 4);
        // Name order with case: "B.YARA" < "a.yar" < "c.Yar" < "d.yar".
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")),
            (QStringList { "Upper", "Lower", "Mixed", "Linked" }));
    }

    void compilesAroundBrokenFiles_data()
    {
        QTest::addColumn<QStringList>("files"); // "name=Rule" or "name=!broken"
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("compiled");
        QTest::addColumn<QString>("failedFile"); // named by lastError, empty for none
        QTest::addColumn<QStringList>("matches");

        // Each row gives its files as name=Rule, with "!" for a broken file. result is false only
        // when no file compiles. The error names the last broken file, so in "two broken" it is
        // c.yar.
        QTest::newRow("broken after good")
            << QStringList { "a.yar=A", "b.yar=!" } << true << 1 << "b.yar" << QStringList { "A" };
        QTest::newRow("broken before good")
            << QStringList { "a.yar=!", "b.yar=B" } << true << 1 << "a.yar" << QStringList { "B" };
        QTest::newRow("broken between good") << QStringList { "a.yar=A", "b.yar=!", "c.yar=C" }
                                             << true << 2 << "b.yar" << QStringList { "A", "C" };
        QTest::newRow("two broken") << QStringList { "a.yar=!", "b.yar=B", "c.yar=!" } << true << 1
                                    << "c.yar" << QStringList { "B" };
        QTest::newRow("only broken")
            << QStringList { "a.yar=!" } << false << 0 << "a.yar" << QStringList {};
        // x.yar and x.yara share a stem but are separate namespaces, so both compile even with the
        // same rule name, which is listed once.
        QTest::newRow("x.yar and x.yara have a namespace each") << QStringList { "x.yar=A",
            "x.yara=A" } << true << 2 << QString() << QStringList { "A" };
        QTest::newRow("a.b.yar and a.b.yara have a namespace each") << QStringList { "a.b.yar=A",
            "a.b.yara=A" } << true << 2 << QString() << QStringList { "A" };
        QTest::newRow("same rule in two namespaces") << QStringList { "x.yar=A", "y.yar=A" } << true
                                                     << 2 << QString() << QStringList { "A" };
    }

    void compilesAroundBrokenFiles()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, result);
        QFETCH(int, compiled);
        QFETCH(QString, failedFile);
        QFETCH(QStringList, matches);

        QTemporaryDir temp;
        const QString dir = QFileInfo(temp.path()).canonicalFilePath() + "/rules";
        QByteArray target;
        for (const QString &entry : files) {
            const QString name = entry.section('=', 0, 0);
            const QString rule = entry.section('=', 1);
            // Files differ even where their rules share a name: a copy of a
            // file would be compiled once.
            const QByteArray marker = m_marker + rule.toLatin1() + '_' + name.toLatin1();
            // The broken text also carries the file name, so two broken files differ from each
            // other as well.
            const QByteArray text = rule == "!"
                ? "rule Broken { condition: nonsense }\n// " + name.toLatin1() + '\n'
                : markerRule(rule, marker);
            QVERIFY(writeFile(dir + '/' + name, text));
            target += marker + '\n';
        }
        QVERIFY(writeFile(temp.path() + "/target", target));

        YaraScanner scanner;
        const WarningCapture warnings;
        // Each row expects true whenever at least one file compiled.
        QCOMPARE(scanner.addRuleDirectory(dir), result);
        QCOMPARE(scanner.compiledFileCount(), compiled);
        // Each broken file is named once, with libyara's line and message.
        for (const QString &entry : files) {
            if (entry.section('=', 1) != "!")
                continue;
            const QString warning = QStringLiteral(
                "rule file not compiled: %1/%2 (line 1: undefined identifier \"nonsense\")")
                                        .arg(dir, entry.section('=', 0, 0));
            QVERIFY2(warnings.count(warning) == 1, qPrintable(warnings.lines().join('\n')));
        }
        // Without a broken file, lastError stays empty.
        if (failedFile.isEmpty()) {
            QVERIFY(scanner.lastError().isEmpty());
        } else {
            const QString prefix
                = QStringLiteral("rule compile error in %1/%2: ").arg(dir, failedFile);
            QVERIFY2(scanner.lastError().startsWith(prefix), qPrintable(scanner.lastError()));
            // Something must follow the prefix: the message from libyara.
            QVERIFY(scanner.lastError().size() > prefix.size());
        }
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), matches);
    }

    // Whatever keeps a file from compiling, one warning names it with the
    // file, line and message libyara gave; the other files still load.
    void namesEachRuleFileThatDoesNotCompile_data()
    {
        QTest::addColumn<QStringList>("files"); // "name=text"
        QTest::addColumn<QStringList>("warnings"); // "{d}" is the rule folder

        QTest::newRow("syntax error on line 3")
            << QStringList { "a.yar=// note\n\nrule A { condition: }\n" }
            << QStringList { "rule file not compiled: {d}/a.yar (line 3: syntax error)" };
        QTest::newRow("a file that includes itself")
            << QStringList { "self.yar=include \"self.yar\"\n" }
            << QStringList { "rule file not compiled: {d}/self.yar (line 1: includes circular "
                             "reference)" };
        QTest::newRow("two files that include each other")
            << QStringList { "one.yar=include \"two.yar\"\n", "two.yar=include \"one.yar\"\n" }
            << QStringList { "rule file not compiled: {d}/one.yar (line 1: includes circular "
                             "reference)",
                   "rule file not compiled: {d}/two.yar (line 1: includes circular reference)" };
        // An error in an included file is reported against the file that includes it, naming the
        // included path and its line.
        QTest::newRow("an error inside an included file")
            << QStringList { "top.yar=// top\ninclude \"bad.inc\"\n",
                   "bad.inc=\nrule Bad { condition: nonsense }\n" }
            << QStringList { "rule file not compiled: {d}/top.yar ({d}/bad.inc, line 2: undefined "
                             "identifier \"nonsense\")" };
    }

    void namesEachRuleFileThatDoesNotCompile()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, warnings);
        QTemporaryDir temp;
        const QString dir = QFileInfo(temp.path()).canonicalFilePath() + "/rules";
        for (const QString &entry : files)
            QVERIFY(
                writeFile(dir + '/' + entry.section('=', 0, 0), entry.section('=', 1).toUtf8()));
        // good.yar must still compile and be the only file listed.
        QVERIFY(writeFile(dir + "/good.yar", markerRule("Good", m_marker)));
        QVERIFY(writeFile(temp.path() + "/target", m_marker));

        const WarningCapture captured;
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(dir));
        warnings.replaceInStrings("{d}", dir);
        // Exactly these warnings must appear, in this order, and no others.
        QCOMPARE(captured.lines(), warnings);
        QCOMPARE(scanner.ruleFilePaths(), QStringList { dir + "/good.yar" });
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), QStringList { "Good" });
    }

    void compilesSeveralDirectoriesAsIfAddedOneByOne_data()
    {
        // Folders: "good" (rule A), "more" (rule B), "broken" (a file that does
        // not compile), "empty" (no rule file), "missing" (absent).
        QTest::addColumn<QStringList>("dirs");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("error"); // lastError starts with it; {dir} is the folder
        QTest::addColumn<QStringList>("matches");
        QTest::newRow("all together")
            << QStringList { "good", "more" } << true << QString() << QStringList { "A", "B" };
        // A missing folder given last makes the whole call false, though A from the earlier folder
        // still loads.
        QTest::newRow("missing last") << QStringList { "good", "missing" } << false
                                      << "rule dir not found: {dir}/missing" << QStringList { "A" };
        // When the missing folder comes first, the call still succeeds through the later folder,
        // but lastError keeps the message.
        QTest::newRow("missing first")
            << QStringList { "missing", "good" } << true << "rule dir not found: {dir}/missing"
            << QStringList { "A" };
        // A broken file does not fail the call when another file compiles, but its error remains.
        QTest::newRow("broken before good")
            << QStringList { "broken", "good" } << true
            << "rule compile error in {dir}/broken/x.yar: " << QStringList { "A" };
        // Nothing compiles, and the error reported is the compile error of the later folder, not
        // the missing one.
        QTest::newRow("broken after missing")
            << QStringList { "missing", "broken" } << false
            << "rule compile error in {dir}/broken/x.yar: " << QStringList {};
        QTest::newRow("empty after good")
            << QStringList { "good", "empty" } << true << QString() << QStringList { "A" };
        // The no-rules error appears only when nothing at all is loaded.
        QTest::newRow("empty alone")
            << QStringList { "empty" } << false << "no .yar/.yara rules found in configured dirs"
            << QStringList {};
        // Repeating a folder changes nothing.
        QTest::newRow("repeat last") << QStringList { "good", "more", "good" } << true << QString()
                                     << QStringList { "A", "B" };
    }

    void compilesSeveralDirectoriesAsIfAddedOneByOne()
    {
        QFETCH(QStringList, dirs);
        QFETCH(bool, result);
        QFETCH(QString, error);
        QFETCH(QStringList, matches);

        QTemporaryDir temp;
        const QString root = QFileInfo(temp.path()).canonicalFilePath();
        QVERIFY(writeFile(root + "/good/a.yar", markerRule("A", m_marker + "A")));
        QVERIFY(writeFile(root + "/more/b.yar", markerRule("B", m_marker + "B")));
        QVERIFY(writeFile(root + "/broken/x.yar", "rule Broken { condition: nonsense }\n"));
        QVERIFY(writeFile(root + "/empty/notes.txt", "no rules\n"));
        QVERIFY(writeFile(root + "/target", m_marker + "A " + m_marker + "B"));
        QStringList paths;
        for (const QString &dir : dirs)
            paths << root + '/' + dir;
        // Rows write {dir} for the temporary root.
        error.replace("{dir}", root);

        YaraScanner together;
        QCOMPARE(together.addRuleDirectories(paths), result);
        YaraScanner oneByOne;
        // Only the result of the last one-by-one call is compared with the call that takes all
        // folders at once.
        bool last = false;
        for (const QString &path : paths)
            last = oneByOne.addRuleDirectory(path);
        QCOMPARE(last, result);

        for (YaraScanner *scanner : { &together, &oneByOne }) {
            QVERIFY2(error.isEmpty() ? scanner->lastError().isEmpty()
                                     : scanner->lastError().startsWith(error),
                qPrintable(scanner->lastError()));
            QCOMPARE(ruleNames(scanner->scanFile(root + "/target")), matches);
        }
        // Both ways must end with the same error, folder list and file list.
        QCOMPARE(together.lastError(), oneByOne.lastError());
        QCOMPARE(together.ruleDirectories(), oneByOne.ruleDirectories());
        QCOMPARE(together.ruleFilePaths(), oneByOne.ruleFilePaths());
    }

    void namesAnIgnoredIncludeOnceThoughReadAgain()
    {
        // The broken file makes the accepted ones compile a second time, and
        // the include is asked for again.
        QTemporaryDir temp;
        const QString dir = QFileInfo(temp.path()).canonicalFilePath() + "/rules";
        // a.yar and c.yar include the same missing file.
        QVERIFY(writeFile(dir + "/a.yar", "include \"gone.inc\"\n" + markerRule("A", m_marker)));
        QVERIFY(writeFile(dir + "/b.yar", "rule Broken { condition: nonsense }\n"));
        QVERIFY(writeFile(dir + "/c.yar", "include \"gone.inc\"\n" + markerRule("C", m_marker)));
        QVERIFY(writeFile(temp.path() + "/target", m_marker));

        const WarningCapture warnings;
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(dir));
        // The warning appears once, even though the include is asked for in both compiles.
        QCOMPARE(warnings.count(QStringLiteral("rule include not read: %1/gone.inc "
                                               "(not a readable regular file)")
                                    .arg(dir)),
            1);
        // a.yar and c.yar compile; b.yar is left out.
        QCOMPARE(scanner.compiledFileCount(), 2);
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), (QStringList { "A", "C" }));
    }

    void givesEveryFileItsOwnNamespace()
    {
        QTemporaryDir temp;
        const QString first = QFileInfo(temp.path()).canonicalFilePath() + "/one";
        const QString second = QFileInfo(temp.path()).canonicalFilePath() + "/two";
        // The same file name and rule name appear in two folders, each with a different marker.
        QVERIFY(writeFile(first + "/x.yar", markerRule("Shared", m_marker + "1")));
        QVERIFY(writeFile(second + "/x.yar", markerRule("Shared", m_marker + "2")));
        QVERIFY(writeFile(second + "/y.yar", markerRule("Other", m_marker + "3")));
        QVERIFY(
            writeFile(temp.path() + "/target", m_marker + "1 " + m_marker + "2 " + m_marker + "3"));

        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(first));
        QVERIFY(scanner.addRuleDirectory(second));
        QVERIFY2(scanner.lastError().isEmpty(), qPrintable(scanner.lastError()));
        // Three files give three namespaces, so the two Shared rules do not clash.
        QCOMPARE(scanner.compiledFileCount(), 3);
        // Both files' "Shared" matched; the list names it once.
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")),
            (QStringList { "Shared", "Other" }));
    }

    void globalRuleOfOneFileLeavesOthersAlone()
    {
        // A one-line edr.yar beside the shipped edr.yar, in another folder.
        QTemporaryDir temp;
        const QString shipped = QFileInfo(temp.path()).canonicalFilePath() + "/shipped";
        const QString planted = QFileInfo(temp.path()).canonicalFilePath() + "/planted";
        QVERIFY(writeFile(shipped + "/edr.yar", markerRule("Known", m_marker)));
        // This global rule is always false. It must act only within its own file, even though that
        // file has the same name as the shipped one.
        QVERIFY(writeFile(planted + "/edr.yar", "global rule off { condition: false }\n"));
        QVERIFY(writeFile(temp.path() + "/target", m_marker));

        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(shipped));
        QVERIFY(scanner.addRuleDirectory(planted));
        // Known still matches, so the planted rule did not switch it off.
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), QStringList { "Known" });
    }

    void reportsDescriptionMeta_data()
    {
        QTest::addColumn<QByteArray>("meta");
        QTest::addColumn<QString>("description");
        // Rows: the description is the first string entry named exactly "description", decoded as
        // UTF-8. Entries of other types and other names are passed over.
        QTest::newRow("string") << QByteArray("description = \"Drops a miner\"") << "Drops a miner";
        QTest::newRow("none") << QByteArray("author = \"someone\"") << QString();
        QTest::newRow("integer and boolean entries passed over")
            << QByteArray("description = 7 description = true description = \"third\"") << "third";
        QTest::newRow("first string wins")
            << QByteArray("description = \"first\" description = \"second\"") << "first";
        QTest::newRow("name is exact")
            << QByteArray("Description = \"no\" descriptions = \"no\"") << QString();
        QTest::newRow("UTF-8") << QByteArray("description = \"gr\xc3\xbc\xc3\x9f\"")
                               << QStringLiteral("gr\u00fc\u00df");
    }

    void reportsDescriptionMeta()
    {
        QFETCH(QByteArray, meta);
        QFETCH(QString, description);
        QTemporaryDir temp;
        // The meta text goes straight into the rule, so libyara parses each row's entries.
        QVERIFY(writeFile(temp.path() + "/rules/d.yar",
            "rule Described { meta: " + meta + " strings: $m = \"" + m_marker
                + "\" condition: $m }"));
        QVERIFY(writeFile(temp.path() + "/target", m_marker));
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(temp.path() + "/rules"));
        const QList<YaraMatch> matches = scanner.scanFile(temp.path() + "/target");
        QCOMPARE(matches.size(), 1);
        QCOMPARE(matches.first().rule, QStringLiteral("Described"));
        // An empty QString is expected where no entry applies.
        QCOMPARE(matches.first().description, description);
    }

    void boundsWhatItScans_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("scanned");

        const qint64 mib = 1024 * 1024;
        const QByteArray text(300, 'a');
        QByteArray binary(300, 'a');
        binary[100] = '\0';
        // The 16 MiB limit is inclusive: a file of exactly that size is scanned, and one byte more
        // is not.
        QTest::newRow("16 MiB is scanned") << QByteArray("#!/bin/sh\n") << 16 * mib << true;
        QTest::newRow("16 MiB + 1 is not") << QByteArray("#!/bin/sh\n") << 16 * mib + 1 << false;
        // A 1 MiB file is scanned without the content check, despite its zero byte. At 2 MiB the
        // same head fails the check.
        QTest::newRow("1 MiB binary is not sniffed") << binary << mib << true;
        QTest::newRow("2 MiB binary fails the sniff") << binary << 2 * mib << false;
        // 255 of the first 256 bytes are printable, so the 0xFF fails the check outright rather
        // than by the printable count.
        QTest::newRow("0xFF in the head fails") << QByteArray(10, 'a') + '\xff' << 2 * mib << false;
        // Only the first 256 bytes are looked at, so a zero at index 256 does not fail.
        QTest::newRow("zero after 256 bytes passes")
            << QByteArray(256, 'a') + '\0' << 2 * mib << true;
        QTest::newRow("2 MiB text passes") << text << 2 * mib << true;
        // An ELF header or "#!" at the start passes even when zero bytes follow.
        QTest::newRow("ELF passes") << QByteArray("\x7f"
                                                  "ELF\x02\x01\x01\0\0\0",
            10) << 2 * mib << true;
        QTest::newRow("#! passes") << QByteArray("#!\0\0\0\0", 6) << 2 * mib << true;
        // 230 of 256 inspected bytes printable is enough, 229 is not.
        QTest::newRow("230 printable of 256")
            << QByteArray(230, 'a') + QByteArray(26, '\x01') << 2 * mib << true;
        QTest::newRow("229 printable of 256")
            << QByteArray(229, 'a') + QByteArray(27, '\x01') << 2 * mib << false;
        QTest::newRow("tab, LF and CR count as printable")
            << QByteArray(100, '\t') + QByteArray(100, '\n') + QByteArray(56, '\r') << 2 * mib
            << true;
    }

    void boundsWhatItScans()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, size);
        QFETCH(bool, scanned);

        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        QByteArray content = head;
        // Pads the file to exactly size bytes with the marker at the very end. The 'a' padding is
        // printable, so only the head decides the check.
        content.append(QByteArray(size - head.size() - m_marker.size(), 'a'));
        content.append(m_marker);
        QCOMPARE(content.size(), size);
        const QString target = temp.path() + "/target";
        QVERIFY(writeFile(target, content));

        QCOMPARE(ruleNames(scanner.scanFile(target)),
            scanned ? QStringList { "Marker" } : QStringList {});
        // A file refused by size or content never reaches libyara.
        QCOMPARE(scanner.engineScanCount(), scanned ? 1 : 0);
        // The second look is answered without libyara either way.
        (void)scanner.scanFile(target);
        QCOMPARE(scanner.engineScanCount(), scanned ? 1 : 0);
    }

    void rescansOnlyChangedFiles()
    {
        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        const QString target = temp.path() + "/target";
        const QByteArray hit = "<" + m_marker + ">";
        // Same length as hit, so rewriting the file does not change its size.
        const QByteArray miss = "<" + QByteArray(m_marker.size(), 'x') + ">";
        QVERIFY(writeFile(target, hit));

        QCOMPARE(scanner.scanFile(target).size(), 1);
        // The repeat comes from the cache: one engine scan for two calls.
        QCOMPARE(scanner.scanFile(target).size(), 1);
        QCOMPARE(scanner.engineScanCount(), 1);

        // Same size and the old mtime put back: the inode change time still tells.
        const struct timespec before = mtimeOf(target);
        QVERIFY(writeFile(target, miss));
        QVERIFY(restoreMtime(target, before));
        // Size and mtime match the cached entry, yet the file is scanned again and now misses.
        QCOMPARE(scanner.scanFile(target).size(), 0);
        QCOMPARE(scanner.engineScanCount(), 2);

        // A different file renamed over it with the same size and mtime.
        QVERIFY(writeFile(temp.path() + "/other", hit));
        QVERIFY(restoreMtime(temp.path() + "/other", before));
        // The rename puts a different file at the path, with the same size and time.
        QVERIFY(::rename(QFile::encodeName(temp.path() + "/other").constData(),
                    QFile::encodeName(target).constData())
            == 0);
        // That new file is scanned again and hits.
        QCOMPARE(scanner.scanFile(target).size(), 1);
        QCOMPARE(scanner.engineScanCount(), 3);

        // Only the mtime changes.
        struct timespec later = before;
        later.tv_sec += 10;
        QVERIFY(restoreMtime(target, later));
        // The content is unchanged, but the new time alone forces a scan.
        QCOMPARE(scanner.scanFile(target).size(), 1);
        QCOMPARE(scanner.engineScanCount(), 4);

        // Another spelling of the same file has its own entry.
        QCOMPARE(scanner.scanFile(temp.path() + "/./target").size(), 1);
        QCOMPARE(scanner.engineScanCount(), 5);

        // A rule directory that compiles empties the cache.
        QVERIFY(writeFile(temp.path() + "/more/m.yar", markerRule("More", uniqueMarker("more"))));
        // Adding a folder recompiles the rules and empties the cache.
        QVERIFY(scanner.addRuleDirectory(temp.path() + "/more"));
        QCOMPARE(scanner.scanFile(target).size(), 1);
        // The unchanged target is scanned again after the recompile.
        QCOMPARE(scanner.engineScanCount(), 6);
    }

    void evictsLeastRecentlyUsedEntries()
    {
        QTemporaryDir temp;
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, temp.path() + "/rules"));
        // n files fill the cache exactly; one more, f<n>, forces an eviction.
        const int n = YaraScanner::MaxCacheEntries;
        auto path = [&](int i) { return temp.path() + "/f" + QString::number(i); };
        for (int i = 0; i <= n; ++i)
            QVERIFY(writeFile(path(i), QByteArray::number(i)));

        for (int i = 0; i < n; ++i)
            (void)scanner.scanFile(path(i));
        QCOMPARE(scanner.engineScanCount(), n);
        (void)scanner.scanFile(path(0)); // now the most recent
        (void)scanner.scanFile(path(n)); // pushes out f1, the least recent
        QCOMPARE(scanner.engineScanCount(), n + 1);
        (void)scanner.scanFile(path(0));
        (void)scanner.scanFile(path(2));
        QCOMPARE(scanner.engineScanCount(), n + 1);
        (void)scanner.scanFile(path(1));
        QCOMPARE(scanner.engineScanCount(), n + 2);
    }

    void neverOpensSpecialFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to a FIFO") << "fifo-link";
        QTest::newRow("link to a device") << "device-link";
        QTest::newRow("directory") << "folder";
        QTest::newRow("missing") << "missing";
        QTest::newRow("empty path") << QString();
    }

    void neverOpensSpecialFiles()
    {
        QFETCH(QString, name);
        QTemporaryDir temp;
        const QString dir = temp.path();
        YaraScanner scanner;
        QVERIFY(loadMarkerRule(scanner, dir + "/rules"));
        // A FIFO opened for reading blocks until a writer comes: a scan that
        // opened it would never return.
        QCOMPARE(::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600), 0);
        QVERIFY(QFile::link(dir + "/fifo", dir + "/fifo-link"));
        // /dev/null is a character device, reached here only through the link.
        QVERIFY(QFile::link("/dev/null", dir + "/device-link"));
        QVERIFY(QDir().mkpath(dir + "/folder"));

        // Every row expects an empty result.
        QVERIFY(scanner.scanFile(name.isEmpty() ? QString() : dir + '/' + name).isEmpty());
        // None of these paths is handed to libyara.
        QCOMPARE(scanner.engineScanCount(), 0);
    }

    void skipsFifoAmongRuleFiles()
    {
        QTemporaryDir temp;
        const QString dir = temp.path() + "/rules";
        QVERIFY(writeFile(dir + "/good.yar", markerRule("Marker", m_marker)));
        // A FIFO with a rule suffix among the rule files; opening it would block the compile.
        QCOMPARE(::mkfifo(QFile::encodeName(dir + "/pipe.yar").constData(), 0600), 0);
        QVERIFY(writeFile(temp.path() + "/target", m_marker));
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(dir));
        // The FIFO is passed over and good.yar still loads.
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), QStringList { "Marker" });
    }

    void skipsRuleSourcesOthersCouldWrite_data()
    {
        QTest::addColumn<QString>("what"); // "dir", "file" or "include"
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");
        QTest::addColumn<QString>("reason");
        // In each row, the mode or owner of one source lets others change it: the folder, a rule
        // file or an include. The sticky bit does not make a world-writable folder acceptable.
        QTest::newRow("world-writable dir") << "dir" << 0777 << 0 << "writable by group or others";
        QTest::newRow("sticky /tmp-like dir")
            << "dir" << 01777 << 0 << "writable by group or others";
        QTest::newRow("group-writable dir") << "dir" << 0775 << 0 << "writable by group or others";
        QTest::newRow("dir of another user") << "dir" << 0755 << 65534 << "owned by uid 65534";
        QTest::newRow("group-writable file")
            << "file" << 0664 << 0 << "writable by group or others";
        QTest::newRow("file of another user") << "file" << 0644 << 65534 << "owned by uid 65534";
        QTest::newRow("world-writable include")
            << "include" << 0666 << 0 << "writable by group or others";
        QTest::newRow("include of another user")
            << "include" << 0644 << 65534 << "owned by uid 65534";
    }

    void skipsRuleSourcesOthersCouldWrite()
    {
        // Every row calls chown, which needs root.
        if (::geteuid() != 0)
            QSKIP("only root refuses rule sources of other users");
        QFETCH(QString, what);
        QFETCH(int, mode);
        QFETCH(int, owner);
        QFETCH(QString, reason);

        QTemporaryDir temp;
        const QString trusted = QFileInfo(temp.path()).canonicalFilePath() + "/trusted";
        const QString planted = QFileInfo(temp.path()).canonicalFilePath() + "/planted";
        // Only the include row makes a.yar include b.inc.
        const QByteArray include = what == "include" ? "include \"b.inc\"\n" : "";
        QVERIFY(writeFile(trusted + "/a.yar", include + markerRule("Ours", m_marker)));
        // The dir row gives planted/b.yar, the file row trusted/b.yar beside a.yar, and the
        // include row trusted/b.inc.
        const QString plantedFile
            = (what == "dir" ? planted : trusted) + (what == "include" ? "/b.inc" : "/b.yar");
        QVERIFY(writeFile(plantedFile, markerRule("Planted", m_marker)));
        const QString target = what == "dir" ? planted : plantedFile;
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
        // Owner 0 leaves the file with root, since the test runs as root.
        QCOMPARE(::chown(QFile::encodeName(target).constData(), uid_t(owner), gid_t(owner)), 0);
        QVERIFY(writeFile(temp.path() + "/sample", m_marker));

        // One warning line per ignored source, naming it and the reason.
        const QString warning = what == "dir"
            ? QStringLiteral("rule dir not trusted: %1 (%2)").arg(planted, reason)
            : QStringLiteral("rule %1 not trusted: %2 (%3)").arg(what, plantedFile, reason);
        // QtTest fails the test if this warning is not printed, and keeps it out of the log.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(trusted));
        // An untrusted include is not a compile error: a.yar still compiles and lastError stays
        // empty.
        if (what == "include") {
            QVERIFY2(scanner.lastError().isEmpty(), qPrintable(scanner.lastError()));
            QCOMPARE(scanner.compiledFileCount(), 1);
        } else if (what == "dir") {
            // The planted folder is refused and not recorded.
            QVERIFY(!scanner.addRuleDirectory(planted));
            QCOMPARE(scanner.lastError(),
                QStringLiteral("rule dir not trusted: %1 (%2)").arg(planted, reason));
            QCOMPARE(scanner.ruleDirectories(), QStringList { trusted });
        } else {
            // The untrusted rule file leaves the call true but sets lastError.
            QCOMPARE(scanner.lastError(),
                QStringLiteral("rule file not trusted: %1 (%2)").arg(plantedFile, reason));
            QCOMPARE(scanner.compiledFileCount(), 1);
        }
        // Planted holds the same marker, so its absence shows that its source was never compiled.
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/sample")), QStringList { "Ours" });
    }

    // Each include is found beside the file that names it, however deep.
    void compilesIncludedFilesBesideTheIncluder_data()
    {
        // "file|include,include": a file below the rule folder and what it
        // includes; each holds a rule named after its path. a.yar is listed.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("expected");
        // Each include path is relative to the file that names it, so "sub/inc1.yar|inc2.yar"
        // means sub/inc2.yar.
        QTest::newRow("one level") << QStringList { "a.yar|parts/b.inc", "parts/b.inc|" }
                                   << QStringList { "R_parts_b_inc", "R_a_yar" };
        QTest::newRow("nested relative")
            << QStringList { "a.yar|sub/inc1.yar", "sub/inc1.yar|inc2.yar", "sub/inc2.yar|" }
            << QStringList { "R_sub_inc2_yar", "R_sub_inc1_yar", "R_a_yar" };
        QTest::newRow("nested up a folder") << QStringList {
            "a.yar|sub/inc1.yar", "sub/inc1.yar|../other/inc3.yar", "other/inc3.yar|"
        } << QStringList { "R_other_inc3_yar", "R_sub_inc1_yar", "R_a_yar" };
        QTest::newRow("three deep") << QStringList {
            "a.yar|x/1.yar", "x/1.yar|y/2.yar", "x/y/2.yar|z/3.yar", "x/y/z/3.yar|"
        } << QStringList { "R_x_y_z_3_yar", "R_x_y_2_yar", "R_x_1_yar", "R_a_yar" };
        QTest::newRow("sibling after a nested one") << QStringList {
            "a.yar|sub/inc1.yar,top.inc", "sub/inc1.yar|inc2.yar", "sub/inc2.yar|", "top.inc|"
        } << QStringList { "R_sub_inc2_yar", "R_sub_inc1_yar", "R_top_inc", "R_a_yar" };
    }

    void compilesIncludedFilesBesideTheIncluder()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        QTemporaryDir temp;
        const QString dir = QFileInfo(temp.path()).canonicalFilePath() + "/rules";
        for (const QString &entry : files) {
            const QString path = entry.section('|', 0, 0);
            QByteArray text;
            // SkipEmptyParts makes "file|" give no include line.
            for (const QString &include : entry.section('|', 1).split(',', Qt::SkipEmptyParts))
                text += "include \"" + include.toUtf8() + "\"\n";
            // The rule name is the path with every other character replaced by '_', so
            // sub/inc1.yar gives R_sub_inc1_yar.
            const QString rule
                = "R_" + QString(path).replace(QRegularExpression("[^A-Za-z0-9]"), "_");
            QVERIFY(writeFile(dir + '/' + path, text + markerRule(rule, m_marker)));
        }
        QVERIFY(writeFile(temp.path() + "/target", m_marker));
        WarningCapture warnings;
        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectory(dir));
        // The expected order puts included rules ahead of their includer, deepest first.
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), expected);
        // Every include resolves, so no warning is printed at all.
        QCOMPARE(warnings.lines(), QStringList {});
    }

    // A rule file reached twice through the search is compiled once; one
    // whose includes may differ beside each copy is not taken for the other.
    void loadsARuleFileReachedTwiceOnce_data()
    {
        QTest::addColumn<QString>("second"); // how the second folder holds x.yar
        QTest::addColumn<int>("compiled");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("a copy") << "copy" << 1 << QStringList { "Shared" };
        QTest::newRow("a link to the first") << "link" << 1 << QStringList { "Shared" };
        QTest::newRow("a hard link to the first") << "hard link" << 1 << QStringList { "Shared" };
        // The including copy compiles twice because inc.inc differs beside each copy. The result
        // is Inc1, then Shared once, then Inc2.
        QTest::newRow("a copy that includes")
            << "including copy" << 2 << QStringList { "Inc1", "Shared", "Inc2" };
        // Sharee has the same length as Shared, so the two files differ only in content.
        QTest::newRow("another file of the same size")
            << "same size" << 2 << QStringList { "Shared", "Sharee" };
        // Copies only when the whole content is equal, however long.
        QTest::newRow("same size and the same first 64 MiB")
            << "same beginning" << 2 << QStringList { "Shared", "Sharee" };
    }

    void loadsARuleFileReachedTwiceOnce()
    {
        QFETCH(QString, second);
        QFETCH(int, compiled);
        QFETCH(QStringList, expected);
        QTemporaryDir temp;
        const QString first = QFileInfo(temp.path()).canonicalFilePath() + "/one";
        const QString other = QFileInfo(temp.path()).canonicalFilePath() + "/two";
        QVERIFY(QDir().mkpath(other));
        const bool including = second == "including copy";
        // A comment as long as the old comparison read: what differs lies after it.
        const QByteArray padding
            = second == "same beginning" ? "/*" + QByteArray(64 << 20, ' ') + "*/\n" : QByteArray();
        const QByteArray rule = (including ? QByteArray("include \"inc.inc\"\n") : QByteArray())
            + padding + markerRule("Shared", m_marker);
        QVERIFY(writeFile(first + "/x.yar", rule));
        if (including) {
            QVERIFY(writeFile(first + "/inc.inc", markerRule("Inc1", m_marker)));
            QVERIFY(writeFile(other + "/inc.inc", markerRule("Inc2", m_marker)));
        }
        if (second == "link")
            QVERIFY(QFile::link(first + "/x.yar", other + "/x.yar"));
        else if (second == "hard link")
            QCOMPARE(::link(QFile::encodeName(first + "/x.yar").constData(),
                         QFile::encodeName(other + "/x.yar").constData()),
                0);
        else if (second == "same size" || second == "same beginning")
            QVERIFY(writeFile(other + "/x.yar", padding + markerRule("Sharee", m_marker)));
        else
            QVERIFY(writeFile(other + "/x.yar", rule));
        QVERIFY(writeFile(temp.path() + "/target", m_marker));

        YaraScanner scanner;
        QVERIFY(scanner.addRuleDirectories({ first, other }));
        QCOMPARE(scanner.compiledFileCount(), compiled);
        // The first folder's path is the one kept for the shared file.
        QCOMPARE(scanner.ruleFilePaths().first(), first + "/x.yar");
        QCOMPARE(ruleNames(scanner.scanFile(temp.path() + "/target")), expected);
    }

    void scansNothingWithoutRules()
    {
        QTemporaryDir temp;
        QVERIFY(writeFile(temp.path() + "/target", m_marker));
        YaraScanner scanner;
        QVERIFY(scanner.isReady());
        // With no folder added there are no rules, and scanFile returns an empty list.
        QVERIFY(!scanner.hasRules());
        QVERIFY(scanner.scanFile(temp.path() + "/target").isEmpty());
    }

    void keepsWorkingWhenAnotherScannerGoes()
    {
        QTemporaryDir temp;
        QVERIFY(writeFile(temp.path() + "/target", m_marker));
        YaraScanner kept;
        QVERIFY(loadMarkerRule(kept, temp.path() + "/rules"));
        {
            YaraScanner gone;
            QVERIFY(gone.addRuleDirectory(temp.path() + "/rules"));
        }
        // Destroying another scanner must not disturb the rules that kept has compiled.
        QCOMPARE(ruleNames(kept.scanFile(temp.path() + "/target")), QStringList { "Marker" });
    }
};

QTEST_GUILESS_MAIN(TestYaraScanner)
#include "tst_yarascanner.moc"
