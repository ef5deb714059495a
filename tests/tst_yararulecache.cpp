/*
 * Checks the compiled-rule cache of YaraScanner. A scanner given a cache folder compiles the rule
 * folders and leaves one entry there. A later scanner with the same folder must report
 * rulesFromCache only when no rule file, include or folder set has changed. Each reused result is
 * compared with a scanner that has no cache. A cached load must repeat the warnings and the last
 * compile error. A cache folder or entry that others could write, or one reached through a link,
 * is passed over, and nothing is written beside it.
 */
#include "rulefiles.h"
#include "warningcapture.h"
#include "yarascanner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

namespace {

// Hidden and system entries are listed too, so any entry the scanner leaves in the cache folder
// counts.
QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

class TestYaraRuleCache : public QObject
{
    Q_OBJECT

private:
    // Every rule marker is this plus a letter, so a test's rules match only the target written
    // here.
    QByteArray m_marker = uniqueMarker("cache");

    // rules/a.yar (rule A, including parts/b.inc with rule B) and
    // rules/c.yar (rule C); target holds every marker.
    void writeRules(const QString &root)
    {
        // a.yar includes parts/b.inc, so rule B is compiled as part of a.yar.
        QVERIFY(writeFile(
            root + "/rules/a.yar", "include \"parts/b.inc\"\n" + markerRule("A", m_marker + "A")));
        QVERIFY(writeFile(root + "/rules/parts/b.inc", markerRule("B", m_marker + "B")));
        QVERIFY(writeFile(root + "/rules/c.yar", markerRule("C", m_marker + "C")));
        // The D marker matters only when the "more" folder with d.yar is added.
        QVERIFY(writeFile(root + "/target",
            m_marker + "A " + m_marker + "B " + m_marker + "C " + m_marker + "D"));
    }

private slots:
    void reusesCompiledRulesUntilASourceChanges_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("fromCache");
        // Only the unchanged row may load from the cache; every other row alters something the
        // compile read.
        QTest::newRow("nothing") << "nothing" << true;
        QTest::newRow("rule file rewritten") << "rewrite" << false;
        QTest::newRow("rule file added") << "add" << false;
        QTest::newRow("rule file removed") << "remove" << false;
        QTest::newRow("included file rewritten") << "include" << false;
        QTest::newRow("only the time of a rule file") << "touch" << false;
        QTest::newRow("another folder set") << "folders" << false;
    }

    void reusesCompiledRulesUntilASourceChanges()
    {
        QFETCH(QString, change);
        QFETCH(bool, fromCache);
        QTemporaryDir temp;
        const QString root = QFileInfo(temp.path()).canonicalFilePath();
        const QString cache = root + "/cache/rules";
        writeRules(root);
        QVERIFY(writeFile(root + "/more/d.yar", markerRule("D", m_marker + "D")));
        {
            YaraScanner first;
            first.setRuleCacheDirectory(cache);
            QVERIFY(first.addRuleDirectory(root + "/rules"));
            QVERIFY(!first.rulesFromCache());
        }
        // The first compile must leave exactly one entry, whichever row runs.
        QCOMPARE(entriesOf(cache).size(), 1);

        QStringList dirs { root + "/rules" };
        if (change == "rewrite")
            QVERIFY(writeFile(root + "/rules/c.yar", markerRule("C2", m_marker + "C")));
        else if (change == "add")
            QVERIFY(writeFile(root + "/rules/e.yar", markerRule("E", m_marker + "A")));
        else if (change == "remove")
            QVERIFY(QFile::remove(root + "/rules/c.yar"));
        else if (change == "include")
            QVERIFY(writeFile(root + "/rules/parts/b.inc", markerRule("B2", m_marker + "B")));
        else if (change == "touch") {
            // The access time is left alone and the modification time moves 60 seconds ahead. Only
            // the time of c.yar differs; its content stays the same.
            const struct timespec times[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) + 60, 0 } };
            QCOMPARE(::utimensat(
                         AT_FDCWD, QFile::encodeName(root + "/rules/c.yar").constData(), times, 0),
                0);
        } else if (change == "folders")
            dirs << root + "/more";

        YaraScanner again;
        again.setRuleCacheDirectory(cache);
        QVERIFY(again.addRuleDirectories(dirs));
        QCOMPARE(again.rulesFromCache(), fromCache);
        // The same rules as a compilation without any cache gives.
        YaraScanner reference;
        QVERIFY(reference.addRuleDirectories(dirs));
        QCOMPARE(ruleNames(again.scanFile(root + "/target")),
            ruleNames(reference.scanFile(root + "/target")));
        // The list of rule files must match too, not only what the target hits.
        QCOMPARE(again.ruleFilePaths(), reference.ruleFilePaths());
    }

    void repeatsWarningsAndErrorsWhenLoaded()
    {
        QTemporaryDir temp;
        const QString root = QFileInfo(temp.path()).canonicalFilePath();
        const QString cache = root + "/cache";
        QVERIFY(writeFile(
            root + "/rules/a.yar", "include \"gone.inc\"\n" + markerRule("A", m_marker + "A")));
        QVERIFY(writeFile(root + "/rules/b.yar", "rule Broken { condition: nonsense }\n"));
        QVERIFY(writeFile(root + "/target", m_marker + "A"));
        // The include names a file that does not exist, which gives this warning; b.yar does not
        // compile.
        const QString warning = QStringLiteral(
            "rule include not read: %1/rules/gone.inc (not a readable regular file)")
                                    .arg(root);

        QString compiledError;
        {
            // Scoped so that only warnings from the first compile are counted here.
            const WarningCapture warnings;
            YaraScanner first;
            first.setRuleCacheDirectory(cache);
            QVERIFY(first.addRuleDirectory(root + "/rules"));
            QCOMPARE(warnings.count(warning), 1);
            compiledError = first.lastError();
            QVERIFY(compiledError.startsWith("rule compile error in " + root + "/rules/b.yar"));
        }
        const WarningCapture warnings;
        YaraScanner again;
        again.setRuleCacheDirectory(cache);
        QVERIFY(again.addRuleDirectory(root + "/rules"));
        // The broken file and the missing include do not keep the result out of the cache.
        QVERIFY(again.rulesFromCache());
        // The cached load prints the warning again, exactly once.
        QCOMPARE(warnings.count(warning), 1);
        QCOMPARE(again.lastError(), compiledError);
        // Only a.yar counts as compiled; b.yar was left out both times.
        QCOMPARE(again.compiledFileCount(), 1);
        QCOMPARE(ruleNames(again.scanFile(root + "/target")), QStringList { "A" });
    }

    void usesNoCacheOthersCouldWrite_data()
    {
        QTest::addColumn<QString>("what"); // "dir", "entry" or "link"
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner"); // -1: unchanged
        // Each row leaves one thing open to others: the mode of the folder or entry, its owner, or
        // a link on the path.
        QTest::newRow("folder readable by others") << "dir" << 0755 << -1;
        QTest::newRow("folder writable by its group") << "dir" << 0770 << -1;
        QTest::newRow("folder of another user") << "dir" << 0700 << 65534;
        QTest::newRow("entry writable by its group") << "entry" << 0660 << -1;
        QTest::newRow("entry of another user") << "entry" << 0600 << 65534;
        QTest::newRow("folder reached through a link") << "link" << 0700 << -1;
    }

    void usesNoCacheOthersCouldWrite()
    {
        QFETCH(QString, what);
        QFETCH(int, mode);
        QFETCH(int, owner);
        // Changing the owner needs root, so those rows are skipped otherwise.
        if (owner >= 0 && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        QTemporaryDir temp;
        const QString root = QFileInfo(temp.path()).canonicalFilePath();
        writeRules(root);
        const QString real = root + "/cache";
        // In the link row, the second scanner gets the link while the first wrote through the real
        // path.
        const QString cache = what == "link" ? root + "/link" : real;
        {
            YaraScanner first;
            first.setRuleCacheDirectory(real);
            QVERIFY(first.addRuleDirectory(root + "/rules"));
        }
        QCOMPARE(entriesOf(real).size(), 1);
        // The "entry" rows change the mode and owner of the single cache entry; the other rows
        // change the folder.
        const QString target = what == "entry" ? real + '/' + entriesOf(real).first() : real;
        if (what == "link")
            QVERIFY(QFile::link(real, cache));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
        if (owner >= 0)
            QCOMPARE(::chown(QFile::encodeName(target).constData(), uid_t(owner), gid_t(owner)), 0);

        YaraScanner again;
        again.setRuleCacheDirectory(cache);
        QVERIFY(again.addRuleDirectory(root + "/rules"));
        // The rules are compiled anew and must still scan correctly.
        QVERIFY(!again.rulesFromCache());
        // B, from the include, comes before A, and C from c.yar comes last.
        QCOMPARE(ruleNames(again.scanFile(root + "/target")), (QStringList { "B", "A", "C" }));
        QCOMPARE(entriesOf(real).size(), 1); // nothing written beside it either
    }
};

QTEST_GUILESS_MAIN(TestYaraRuleCache)
#include "tst_yararulecache.moc"
