// scan-dir against the yara command-line tool: on a generated tree and the
// same rules, both must report the same rules for the same files.
#include "cli.h"
#include "rulefiles.h"

#include <QDir>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace halvane::test;

namespace {

using MatchMap = QMap<QString, QStringList>; // file -> sorted rule names

// Widens each byte to two by appending a zero byte, the UTF-16LE form that a yara wide string
// looks for; "ab" becomes 'a',0,'b',0.
QByteArray utf16le(const QByteArray &ascii)
{
    QByteArray out;
    for (char c : ascii)
        out.append(c).append('\0');
    return out;
}

QByteArray hexOf(const QByteArray &bytes, int wildcardAt)
{
    QByteArray out;
    for (int i = 0; i < bytes.size(); ++i)
        out += (i == wildcardAt ? QByteArray("??") : bytes.mid(i, 1).toHex()) + ' ';
    return out;
}

// Builds the rules and the recipes that plant (or nearly plant) their markers.
class Corpus
{
public:
    // The markers are drawn once and never change, so rules() and every plant() call agree on
    // them. The generator seeded here makes every later random choice, so one seed gives the same
    // sizes and plantings on each run.
    explicit Corpus(quint32 seed) : m_rng(seed)
    {
        for (int i = 0; i < 16; ++i)
            m_markers << uniqueMarker("oracle") + QByteArray::number(i);
    }

    // Builds one rule per marker slot, each testing a different yara feature, so a disagreement
    // points at one feature. ElfWithPlain reuses m[0] and adds a header check at offset 0. All
    // rules go into one .yar file.
    QByteArray rules() const
    {
        const auto &m = m_markers;
        QByteArray r;
        r += "rule Plain { strings: $a = \"" + m[0] + "\" condition: $a }\n";
        r += "rule NoCase { strings: $a = \"" + m[1] + "\" nocase condition: $a }\n";
        r += "rule Wide { strings: $a = \"" + m[2] + "\" wide condition: $a }\n";
        // The wildcard sits at index 5 because plant() case 3 overwrites that byte with a random
        // value, and every such planting must still match.
        r += "rule Hex { strings: $a = { " + hexOf(m[3], 5) + "} condition: $a }\n";
        // Exactly three digits must come between the marker and the x. plant() case 4 appends 5 to
        // 1999, so 123x matches while 42x and 1234x do not.
        r += "rule Regex { strings: $a = /" + m[4] + "[0-9]{3}x/ condition: $a }\n";
        // Needs the marker at offset 0. plant() case 5 puts it there only half the time, so the
        // other plantings are near misses.
        r += "rule AtStart { strings: $a = \"" + m[5] + "\" condition: $a at 0 }\n";
        r += "rule Both { strings: $a = \"" + m[6] + "\" $b = \"" + m[7]
            + "\" condition: all of them }\n";
        // Needs two distinct ones of m[8]..m[10]. Case 8 plants one per call, so a file matches
        // only after at least two such plantings with different picks.
        r += "rule TwoOfThree { strings: $x1 = \"" + m[8] + "\" $x2 = \"" + m[9] + "\" $x3 = \""
            + m[10] + "\" condition: 2 of ($x*) }\n";
        // Files that start below 4096 bytes can cross the bound once plantings add bytes, which
        // tests both sides of it.
        r += "rule SmallFile { strings: $a = \"" + m[11]
            + "\" condition: $a and filesize < 4096 }\n";
        // A file holding both m[12] and m[13] is a near miss for this rule.
        r += "rule Without { strings: $a = \"" + m[12] + "\" $b = \"" + m[13]
            + "\" condition: $a and not $b }\n";
        r += "rule Xored { strings: $a = \"" + m[14] + "\" xor(1-3) condition: $a }\n";
        // Counts only a match that starts in the first 1024 bytes. plant() case 13 overwrites at a
        // random offset anywhere in the file, so in large files most of these plantings land past
        // the bound.
        r += "rule Early { strings: $a = \"" + m[15] + "\" condition: $a in (0..1023) }\n";
        // Needs both a four-byte header at offset 0 and m[0]; plant()'s default case writes both.
        r += "rule ElfWithPlain { strings: $a = \"" + m[0]
            + "\" condition: uint32(0) == 0x464c457f and $a }\n";
        return r;
    }

    // Random bytes with zero to three plantings.
    QByteArray content(qint64 size)
    {
        // Every byte is overwritten just below, so uninitialized storage is enough.
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(m_rng.bounded(256));
        const int plantings = m_rng.bounded(4);
        for (int i = 0; i < plantings; ++i)
            plant(bytes);
        return bytes;
    }

    // Picks one of 15 cases: bounded(15) gives 0 to 14, and 14 falls to default. Most cases choose
    // a piece and end with the insertion at the bottom, which grows the file. Case 13 and half of
    // case 5 overwrite bytes in place and return early, leaving the size alone unless the file is
    // shorter than the marker.
    void plant(QByteArray &bytes)
    {
        const auto &m = m_markers;
        QByteArray piece;
        switch (m_rng.bounded(15)) {
        case 0:
            piece = m[0];
            break;
        case 1: {
            piece = m[1];
            for (char &c : piece)
                c = m_rng.bounded(2) ? char(QChar::toUpper(uchar(c))) : c;
            break;
        }
        case 2:
            // Half of these are the UTF-16LE form. The plain form is a near miss, since Wide has
            // no ascii modifier.
            piece = m_rng.bounded(2) ? utf16le(m[2]) : m[2];
            break;
        case 3: {
            piece = m[3];
            piece[5] = char(m_rng.bounded(256));
            break;
        }
        case 4:
            // bounded(5, 2000) yields 5 to 1999, so only 100 to 999 give the three digits Regex
            // needs.
            piece = m[4] + QByteArray::number(m_rng.bounded(5, 2000)) + 'x';
            break;
        case 5:
            if (m_rng.bounded(2)) {
                // Overwrites the start instead of inserting, so the marker begins at offset 0. A
                // file shorter than the marker becomes just the marker. A later insertion at
                // offset 0 can still push it off the start.
                bytes.replace(0, m[5].size(), m[5]);
                return;
            }
            piece = m[5];
            break;
        case 6:
            piece = m[6];
            break;
        case 7:
            piece = m[7];
            break;
        case 8:
            // bounded(3) picks m[8], m[9] or m[10].
            piece = m[8 + m_rng.bounded(3)];
            break;
        case 9:
            piece = m[11];
            break;
        case 10:
            piece = m[12];
            break;
        case 11:
            piece = m[13];
            break;
        case 12: {
            const char key = char(m_rng.bounded(5)); // 0 and 4 are outside the range
            piece = m[14];
            for (char &c : piece)
                c ^= key;
            break;
        }
        case 13: {
            // The bound keeps the marker inside the file: a 100-byte file with a 20-byte marker
            // gets offsets 0 to 79. qMax keeps the bound at least 1, and the check below then
            // skips files shorter than the marker.
            const qint64 at = m_rng.bounded(qMax<qint64>(1, bytes.size() - m[15].size()));
            if (at >= 0 && at + m[15].size() <= bytes.size())
                bytes.replace(at, m[15].size(), m[15]);
            return;
        }
        default:
            // On files of at least four bytes, the first four become the header that ElfWithPlain
            // checks. The insertion below, or a later one, can land at offset 0 and push that
            // header off the start.
            if (bytes.size() >= 4)
                bytes.replace(0, 4,
                    "\x7f"
                    "ELF");
            piece = m[0];
            break;
        }
        // The offset runs from 0 to size inclusive, so a piece can also go at the very start or
        // the very end.
        const qint64 at = m_rng.bounded(bytes.size() + 1);
        bytes.insert(at, piece);
    }

    // Lets the test add the large files with known markers.
    QByteArray marker(int i) const { return m_markers.at(i); }
    // The test draws folder, name and size choices from this same generator between content()
    // calls. Changing the order of those calls changes the whole corpus.
    QRandomGenerator &rng() { return m_rng; }

private:
    QRandomGenerator m_rng;
    // Holds m[0]..m[15], one per rule slot in rules().
    QList<QByteArray> m_markers;
};

} // namespace

class TestYaraOracle : public QObject
{
    Q_OBJECT

private slots:
    // Both tools scan the same tree with the same rule file and must report the same set of files,
    // each with the same sorted rule names. The test also checks the 16 MiB cut and that enough
    // files matched to mean something.
    void scanDirReportsWhatYaraReports()
    {
        const QString yara = QStandardPaths::findExecutable(QStringLiteral("yara"));
        // Without the tool there is nothing to compare against, so the test is skipped rather than
        // failed.
        if (yara.isEmpty())
            QSKIP("the yara command-line tool is not installed");

        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // The map keys are compared as text, so the canonical path gives both tools the same
        // spelling of every file.
        const QString dir = QFileInfo(temp.path()).canonicalFilePath();
        const QString tree = dir + "/tree";
        // A fixed seed gives the same corpus on each run, so a failure can be reproduced.
        Corpus corpus(20240611);
        // The rules sit beside the tree, not inside it, so neither tool scans the rule file
        // itself.
        QVERIFY(writeFile(dir + "/rules/oracle.yar", corpus.rules()));

        const QStringList folders
            = { "", "/a", "/a/b", "/a/b/c", "/.hidden", "/with space", "/\u00fcnicode" };
        int files = 0;
        for (int i = 0; i < 400; ++i) {
            const QString folder = folders.at(corpus.rng().bounded(folders.size()));
            // Every 17th name starts with a dot, so hidden files are compared too.
            const QString name
                = (i % 17 == 0 ? QStringLiteral(".f%1") : QStringLiteral("f%1.bin")).arg(i);
            // Every fifth file starts below 4096 bytes for SmallFile; the others go up to 200 KiB.
            // The upper bound is exclusive.
            const qint64 size = corpus.rng().bounded(0, i % 5 == 0 ? 4096 : 200 * 1024);
            QVERIFY(writeFile(tree + folder + '/' + name, corpus.content(size)));
            ++files;
        }
        // Above the sniff threshold only content that passes it is scanned;
        // these pass, so both tools must agree on them too.
        const qint64 mib = 1024 * 1024;
        QVERIFY(writeFile(tree + "/big/text.txt", QByteArray(2 * mib, 'a') + corpus.marker(0)));
        QVERIFY(writeFile(tree + "/big/elf",
            "\x7f"
            "ELF"
                + QByteArray(2 * mib, '\0') + corpus.marker(0)));
        QVERIFY(writeFile(tree + "/big/script",
            "#!/bin/sh\n" + QByteArray(2 * mib, '\0') + corpus.marker(6) + corpus.marker(7)));
        // The size is 2 + (16 MiB − 2 − L) + L for a marker of length L, which is exactly 16 MiB,
        // so this file must still be scanned.
        QVERIFY(writeFile(tree + "/big/at-limit",
            "#!" + QByteArray(16 * mib - 2 - corpus.marker(0).size(), 'a') + corpus.marker(0)));
        // One byte more, 16 MiB + 1, so neither tool may report it.
        QVERIFY(writeFile(tree + "/big/over-limit",
            "#!" + QByteArray(16 * mib - 1 - corpus.marker(0).size(), 'a') + corpus.marker(0)));
        // Counts the five large files for the summary check.
        files += 5;

        // The environment variable points scan-dir at the same rule folder; the timeout of 300000
        // ms allows for the whole tree.
        const CliResult ours
            = runScanctl({ "scan-dir", tree }, dir, { "HALVANE_RULES=" + dir + "/rules" }, 300000);
        QVERIFY2(ours.finished, "scan-dir did not finish");
        const QStringList lines = QString::fromUtf8(ours.err).split('\n');
        // arg fills both %1 places with the same count, so the summary must give that number both
        // as checked and as flagged. On failure, the last 2000 bytes of stderr are shown.
        QVERIFY2(lines.contains(QStringLiteral("Summary: %1 files checked, %1 flagged").arg(files)),
            ours.err.right(2000).constData());
        // Captures the path and, when present, the comma-separated rule list after "yara:". A line
        // without that bracket adds nothing to the map.
        const QRegularExpression line(
            QStringLiteral("^  (.*) \\| status=\\w+(?:  \\[yara: (.*)\\])?$"));
        MatchMap ourMatches;
        for (const QString &text : lines) {
            const QRegularExpressionMatch m = line.match(text);
            if (m.hasMatch() && !m.captured(2).isEmpty()) {
                QStringList rules = m.captured(2).split(QStringLiteral(", "));
                rules.sort();
                ourMatches.insert(m.captured(1), rules);
            }
        }

        // yara skips a file whose size equals its -z value, so one more than
        // our 16 MiB limit gives the same cut.
        QProcess tool;
        // -r makes yara descend into subfolders.
        tool.start(yara,
            { "-r", "-N", "-f", "-z", QString::number(16 * mib + 1), dir + "/rules/oracle.yar",
                tree });
        QVERIFY(tool.waitForFinished(300000));
        QCOMPARE(tool.exitCode(), 0);
        MatchMap yaraMatches;
        // yara prints one "rule path" line per match. Cutting at the first blank keeps paths with
        // spaces whole, since a rule name has none. Lines without an inner blank, such as the
        // empty last one, are dropped.
        for (const QString &text : QString::fromUtf8(tool.readAllStandardOutput()).split('\n')) {
            const int blank = text.indexOf(' ');
            if (blank > 0)
                yaraMatches[text.mid(blank + 1)] << text.left(blank);
        }
        // Sorting both sides makes the comparison ignore the order in which rules are reported.
        for (QStringList &rules : yaraMatches)
            rules.sort();

        // The per-rule counts are only printed, to show which features the corpus reached.
        QMap<QString, int> perRule;
        for (const QStringList &rules : qAsConst(ourMatches))
            for (const QString &rule : rules)
                ++perRule[rule];
        qInfo() << "files matched:" << ourMatches.size() << "per rule:" << perRule;
        QVERIFY2(ourMatches.size() > 50, "the corpus planted too few markers to prove much");
        // at-limit must be flagged and over-limit must not, whatever yara printed.
        QVERIFY(ourMatches.contains(tree + "/big/at-limit"));
        QVERIFY(!ourMatches.contains(tree + "/big/over-limit"));
        // This loop gives a readable message but covers only the files yara flagged. Files that
        // only scan-dir flagged are caught by the key comparison below.
        for (auto it = yaraMatches.cbegin(); it != yaraMatches.cend(); ++it)
            QVERIFY2(ourMatches.value(it.key()) == it.value(),
                qPrintable(QStringLiteral("%1: yara %2, scan-dir %3")
                               .arg(it.key(), it.value().join(','),
                                   ourMatches.value(it.key()).join(','))));
        QCOMPARE(ourMatches.keys(), yaraMatches.keys());
    }
};

// Runs the test with a core application object and no GUI.
QTEST_GUILESS_MAIN(TestYaraOracle)
#include "tst_yaraoracle.moc"
