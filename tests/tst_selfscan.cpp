// The project's own tree scanned with the shipped rules: no source, test,
// script, benchmark, tool, packaging file or document may hold text the rules
// flag, or `make run` in a fresh checkout reports the checkout itself. Such
// text is built at run time instead (see eicarSample, the edr tests).
#include "pathcodec.h"
#include "rulefiles.h"
#include "yarascanner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace halvane::test;

namespace {

const QString SourceDir = QStringLiteral(HALVANE_SOURCE_DIR);

// What the walk found: files to scan, and what it could not look at.
struct Tree
{
    QStringList files;
    QStringList problems;
};

// Build folders (this build's, and any other one configured in the checkout)
// hold compiled copies of the tests, not sources.
bool isBuildFolder(const QString &dir)
{
    static const QString buildDir = canonicalPath(QStringLiteral(HALVANE_BUILD_DIR));
    return canonicalPath(dir) == buildDir
        || QFileInfo::exists(joinPath(dir, QStringLiteral("CMakeCache.txt")));
}

void walk(const QString &dir, Tree *tree)
{
    // The rule files themselves, version control and editor caches at the top.
    static const QStringList skippedAtTop { QStringLiteral(".git"), QStringLiteral(".cache"),
        QStringLiteral("rules") };
    const QStringList names = directoryEntries(dir);
    if (names.isEmpty() && !QDir(dir).exists())
        tree->problems << dir + QStringLiteral(": cannot be listed");
    for (const QString &name : names) {
        if (dir == SourceDir && skippedAtTop.contains(name))
            continue;
        const QString path = joinPath(dir, name);
        struct stat st = {};
        if (!lstatPath(path, &st)) {
            tree->problems << path + QStringLiteral(": cannot be examined");
        } else if (S_ISDIR(st.st_mode)) {
            if (!isBuildFolder(path))
                walk(path, tree);
        } else if (S_ISREG(st.st_mode)) {
            tree->files << path;
        }
    }
}

// The shipped rules, compiled from a private copy: a checkout owned by
// another user would otherwise be refused under root.
bool compileShippedRules(const QTemporaryDir &copy, YaraScanner *scanner, QString *why)
{
    const QStringList ruleFiles
        = QDir(SourceDir + QStringLiteral("/rules")).entryList({ QStringLiteral("*.yar") });
    if (ruleFiles.isEmpty()) {
        *why = QStringLiteral("no rules/*.yar in ") + SourceDir;
        return false;
    }
    for (const QString &name : ruleFiles) {
        QFile source(SourceDir + QStringLiteral("/rules/") + name);
        if (!source.open(QIODevice::ReadOnly)
            || !writeFile(copy.filePath(name), source.readAll())) {
            *why = QStringLiteral("cannot copy rules/") + name;
            return false;
        }
    }
    if (!scanner->addRuleDirectory(copy.path()) || !scanner->hasRules()) {
        *why = scanner->lastError();
        return false;
    }
    return true;
}

} // namespace

class TestSelfScan : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_rules;
    YaraScanner m_scanner;

private slots:
    void initTestCase()
    {
        QVERIFY(m_rules.isValid());
        QVERIFY(m_scanner.isReady());
        QString why;
        QVERIFY2(compileShippedRules(m_rules, &m_scanner, &why), qPrintable(why));
    }

    // The rules as compiled here do catch what they are for, so a clean
    // tree below means something.
    void shippedRulesFlagRuntimeSamples_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("rule");
        QTest::newRow("EICAR") << eicarSample() << "EICAR_Test_File";
        QTest::newRow("bash reverse shell")
            << QByteArray("bash -i >& /dev/") + "tcp/127.0.0.1/4444 0>&1\n"
            << "Linux_Reverse_Shell_Dev_Tcp";
    }

    void shippedRulesFlagRuntimeSamples()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, rule);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString sample = dir.filePath(QStringLiteral("sample"));
        QVERIFY(writeFile(sample, content));
        QCOMPARE(ruleNames(m_scanner.scanFile(sample)), QStringList(rule));
    }

    void treeHoldsNothingTheShippedRulesFlag()
    {
        Tree tree;
        walk(SourceDir, &tree);
        QVERIFY2(
            tree.files.contains(SourceDir + QStringLiteral("/README.md")), qPrintable(SourceDir));
        QVERIFY2(tree.files.contains(SourceDir + QStringLiteral("/tests/tst_selfscan.cpp")),
            qPrintable(SourceDir));

        QStringList flagged = tree.problems;
        for (const QString &file : std::as_const(tree.files)) {
            const QString shown = QDir(SourceDir).relativeFilePath(file);
            struct stat st = {};
            if (lstatPath(file, &st) && st.st_size > YaraScanner::MaxFileSize) {
                flagged << shown + QStringLiteral(": too large for the rules to be run on it");
                continue;
            }
            bool unreadable = false;
            const QStringList rules = ruleNames(m_scanner.scanFile(file, &unreadable));
            if (unreadable)
                flagged << shown + QStringLiteral(": cannot be read");
            else if (!rules.isEmpty())
                flagged << shown + QStringLiteral(": ") + rules.join(QStringLiteral(", "));
        }
        QVERIFY2(flagged.isEmpty(),
            qPrintable(QStringLiteral("build such text at run time instead:\n  ")
                + flagged.join(QStringLiteral("\n  "))));
    }
};

QTEST_GUILESS_MAIN(TestSelfScan)
#include "tst_selfscan.moc"
