// Runs the real scanctl binary for every row registered under tests/cli/.
// A sandboxed row runs in this program started again, alone, as the init of
// private pid and mount namespaces with the monitor's sandbox.
#include "childprocess.h"
#include "cli.h"
#include "isolation.h"
#include "rulefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace halvane::test;

// CliCase is used as a Qt Test column type, which needs its metatype declared.
Q_DECLARE_METATYPE(CliCase)

namespace {

// Splits on line feeds and drops the one empty piece that a trailing newline leaves. "a\n" gives
// {"a"}, and empty input gives an empty list.
QStringList splitLines(const QByteArray &bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Whole-line match of expected in actual, in order; returns the first missing line.
QString firstMissingInOrder(const QStringList &actual, const QStringList &expected)
{
    // The index only moves forward, so expected lines must appear in the same order, though other
    // lines may sit between them. For actual {a,x,b}, expected {a,b} finds all and returns a null
    // string, while {b,a} stops at the end and returns "a".
    int at = 0;
    for (const QString &want : expected) {
        while (at < actual.size() && actual.at(at) != want)
            ++at;
        if (at == actual.size())
            return want;
        ++at;
    }
    return QString();
}

// Expected and forbidden texts may contain the {dir} placeholder, expanded against the row's
// folder. Exact mode needs the whole line list to match. Otherwise only in-order presence is
// needed. Forbidden texts are substring checks over the raw output, not whole-line checks.
void checkStream(const char *stream, const QByteArray &bytes, const QStringList &expected,
    bool exact, const QStringList &absent, const QString &dir)
{
    const QStringList actual = splitLines(bytes);
    QStringList want;
    for (const QString &line : expected)
        want << expandDir(line, dir);
    const QString context
        = QStringLiteral("%1 was:\n%2").arg(QLatin1String(stream), QString::fromUtf8(bytes));
    if (exact) {
        QVERIFY2(actual == want, qPrintable(context));
    } else {
        const QString missing = firstMissingInOrder(actual, want);
        QVERIFY2(missing.isNull(),
            qPrintable(QStringLiteral("missing line \"%1\" in %2").arg(missing, context)));
    }
    for (const QString &forbidden : absent) {
        const QString text = expandDir(forbidden, dir);
        QVERIFY2(!QString::fromUtf8(bytes).contains(text),
            qPrintable(QStringLiteral("unexpected \"%1\" in %2").arg(text, context)));
    }
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    // Only the re-run inside private namespaces prepares the monitor's sandbox.
    void initTestCase()
    {
        if (isIsolated())
            QVERIFY(prepareMonitorSandbox());
    }

    void runsCommand_data()
    {
        // Rows from every registered family are tagged "family/name". A sandboxed re-run selects
        // exactly one row by passing that tag after "runsCommand:".
        QTest::addColumn<CliCase>("row");
        for (const auto &[family, factory] : registeredCliRows()) {
            for (const CliCase &row : factory()) {
                const QString tag = family + QLatin1Char('/') + row.name;
                QTest::newRow(qPrintable(tag)) << row;
            }
        }
    }

    void runsCommand()
    {
        QFETCH(CliCase, row);
        // Outside isolation, a sandboxed row reruns this program in private pid and mount
        // namespaces for that one row and takes the child's result as its own. It is skipped when
        // isolation is unavailable. The extra 60 s covers the child's own start and setup on top
        // of the row's timeout.
        if (row.inSandbox && !isIsolated()) {
            const QString why = whyNotIsolatable();
            if (!why.isEmpty())
                QSKIP(qPrintable(why));
            const QString failure = failureWhenRunIsolated(Isolation::PidAndMountNamespace,
                { QStringLiteral("runsCommand:") + QString::fromUtf8(QTest::currentDataTag()) },
                row.timeoutMs + 60000);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            return;
        }
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // The canonical path has no symbolic links in it, so {dir} expands to the same text in
        // arguments, files and expected lines.
        const QString dir = QFileInfo(temp.path()).canonicalFilePath();

        // Row files are written below the folder, creating any parent folders first. Their
        // relative names may hold {dir} too, and each write must store every byte.
        for (const auto &[relative, content] : row.files) {
            const QString path = dir + QLatin1Char('/') + expandDir(relative, dir);
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile file(path);
            QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
            QCOMPARE(file.write(content), qint64(content.size()));
        }
        // The optional setup hook runs after the files exist and before scanctl starts, so it can
        // change what was just written.
        if (row.setup)
            row.setup(dir);

        // childSetup is handed on to the launch, together with the row's arguments, environment
        // and timeout.
        const CliResult result = runScanctl(row.args, dir, row.env, row.timeoutMs, row.childSetup);
        QVERIFY2(result.finished, "scanctl did not finish in time");
        const QString streams
            = QStringLiteral("stdout:\n%1\nstderr:\n%2")
                  .arg(QString::fromUtf8(result.out), QString::fromUtf8(result.err));
        // Both streams go into the failure text, so a wrong exit code shows what the program
        // printed.
        QVERIFY2(result.exitCode == row.exitCode,
            qPrintable(QStringLiteral("exit code %1, expected %2\n%3")
                           .arg(result.exitCode)
                           .arg(row.exitCode)
                           .arg(streams)));
        checkStream("stdout", result.out, row.stdoutLines, row.exactStdout, row.stdoutAbsent, dir);
        checkStream("stderr", result.err, row.stderrLines, row.exactStderr, row.stderrAbsent, dir);
        // Paths listed as written afterwards must exist, and those in noFilesAfter must not, both
        // resolved below the same folder.
        for (const QString &relative : row.filesAfter) {
            const QString path = dir + QLatin1Char('/') + expandDir(relative, dir);
            QVERIFY2(QFileInfo::exists(path), qPrintable(path + QStringLiteral(" is missing")));
        }
        for (const QString &relative : row.noFilesAfter) {
            const QString path = dir + QLatin1Char('/') + expandDir(relative, dir);
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path + QStringLiteral(" was written")));
        }
    }

    // An install whose rule folders hold no rule file says so once, naming
    // where it looked, and still judges by the path.
    void warnsOnceWhenNoRuleFileLoaded_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("verdict"); // how the judged line starts
        QTest::newRow("scan-file") << QStringList { "scan-file", "{dir}/payload.bin" }
                                   << "payload.bin | status=suspicious | sha256=";
        QTest::newRow("scan-dir") << QStringList { "scan-dir", "{dir}/tree" }
                                  << "  {dir}/tree/payload.bin | status=suspicious";
    }

    // Copying the binary into its own bin folder leaves no rule folder beside it. The environment
    // comes from scanctlEnvironment for this folder, and the process gets up to 60 s.
    void warnsOnceWhenNoRuleFileLoaded()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, verdict);
        QTemporaryDir temp;
        const QString dir = temp.path();
        // A copy of the program without the rule folder that lies beside it.
        const QString program = dir + "/bin/scanctl";
        QVERIFY(QDir().mkpath(dir + "/bin"));
        QVERIFY(QFile::copy(QStringLiteral(SCANCTL_PATH), program));
        QVERIFY(writeFile(dir + "/payload.bin", "nothing\n"));
        QVERIFY(writeFile(dir + "/tree/payload.bin", "nothing\n"));
        QProcess process;
        process.setProcessEnvironment(scanctlEnvironment(dir));
        process.setWorkingDirectory(dir);
        QStringList expanded;
        for (const QString &arg : args)
            expanded << expandDir(arg, dir);
        process.start(program, expanded);
        QVERIFY(process.waitForFinished(60000));
        const QStringList lines = splitLines(process.readAllStandardError());
        // Exactly one warning line is allowed, however many files the command judges. It must name
        // all three searched places: bin/rules beside the program, rules one level up, and the
        // rules folder under the xdg-dirs tree.
        const QStringList warnings
            = lines.filter(QRegularExpression("^no YARA rule file loaded \\(searched: "));
        QCOMPARE(warnings.size(), 1);
        for (const QString &searched :
            { dir + "/bin/rules", dir + "/rules", dir + "/xdg-dirs/halvane/rules" })
            QVERIFY2(warnings.first().contains(searched), qPrintable(warnings.first()));
        // The verdict is escaped and anchored at line start, so its "|" and "." match literally.
        // It is looked for among the same stderr lines as the warning.
        QVERIFY2(!lines
                      .filter(QRegularExpression(
                          "^" + QRegularExpression::escape(expandDir(verdict, dir))))
                      .isEmpty(),
            qPrintable(lines.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
