/*
 * Builds the rows for scan-file and scan-dir, which hash files, give each a verdict (clean,
 * suspicious, malicious or unreadable) and name any matching YARA rules. Rows that expect a clean
 * verdict write their files under FixtureRoot through cleanFixture, run inside a before hook, and
 * the static FixtureCleanup removes that tree when the test program exits. Rows with their own
 * rules write .yar files under {dir}/rules and point HALVANE_RULES at them; the others are judged
 * by the rules shipped beside the binary. scan-file exits 1 only for a match, while scan-dir exits
 * 1 for any flagged file, suspicious ones included. Exit 2 means something was not read and
 * nothing was flagged.
 */
#include "cli.h"
#include "filehash.h"
#include "rulefiles.h"
#include "verdict.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using halvane::test::CliCase;
using halvane::test::eicarSample;
using halvane::test::markerRule;
using halvane::test::uniqueMarker;
using halvane::test::writeFile;

namespace {

// Everything under {dir} lies in /tmp, which the verdict always calls
// "suspicious"; rows that need a clean verdict use the build folder instead,
// or /run when the build itself lies in a temporary folder.
QString fixtureRoot()
{
    // The build folder is probed with an empty second argument, and only a clean verdict for a
    // path there makes it usable.
    const QString build = QStringLiteral(HALVANE_BUILD_DIR "/cli-fixtures/scan");
    if (classifyVerdict(build + QStringLiteral("/probe"), QString()) == QLatin1String("clean"))
        return build;
    // The fallback lies under /run and carries the test process's pid, so two test processes get
    // different folders.
    return QStringLiteral("/run/halvane-cli-fixtures-%1/scan")
        .arg(QCoreApplication::applicationPid());
}

// Computed once at static initialisation. The hooks, the run() operands, the expected text and the
// cleanup all read this one value, so they agree.
const QString FixtureRoot = fixtureRoot();

// The destructor of this static object runs at program exit, after every row has run.
struct FixtureCleanup
{
    ~FixtureCleanup()
    {
        QDir(FixtureRoot).removeRecursively();
        // QFileInfo::path gives the parent, for example …/cli-fixtures for …/cli-fixtures/scan.
        // QDir::rmdir fails without effect while that parent still holds anything.
        QDir().rmdir(QFileInfo(FixtureRoot).path()); // only when no other family uses it
    }
} fixtureCleanup;

// Returns a before hook that ignores {dir}. The hook wipes FixtureRoot/name and rewrites each
// listed file with "plain text\n", so every run starts from the same tree. Names may include a
// subfolder: the clean-folder row scans inner, which exists only through writing inner/plain.txt.
std::function<void(const QString &)> cleanFixture(const QString &name, const QStringList &files)
{
    return [name, files](const QString &) {
        QDir(FixtureRoot + '/' + name).removeRecursively();
        for (const QString &file : files)
            writeFile(FixtureRoot + '/' + name + '/' + file, "plain text\n");
    };
}

QString sha256(const QByteArray &bytes)
{
    // Returns the full lowercase hex digest, which is the form scan-file prints after sha256=.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

HALVANE_CLI_ROWS(scan)
{
    const QByteArray marker = uniqueMarker("cli");
    // Declared Zulu first: matches come in the rules' order, not sorted.
    const QByteArray twoRules = markerRule("Zulu", marker) + markerRule("Alpha", marker);
    // The sample holds the marker, so both Zulu and Alpha match it. noMatch holds no marker, so no
    // rule matches.
    const QByteArray sample = "sample " + marker + "\n";
    const QByteArray noMatch = "nothing to see\n";
    // Points the scanner at the rules each row writes under {dir}/rules instead of the shipped
    // ones.
    const QString rulesEnv = QStringLiteral("HALVANE_RULES={dir}/rules");

    QList<CliCase> rows;

    // A missing path gives one line and exit 1, with no verdict line.
    rows << CliCase("scan-file missing file")
                .run({ "scan-file", "{dir}/missing" })
                .exits(1)
                .errExactly({ "File not found: {dir}/missing" });
    // The file lies under FixtureRoot, so the verdict can be clean. No exit code is set, because a
    // clean result is a success.
    rows << CliCase("scan-file clean file without rule matches")
                .before(cleanFixture("clean-file", { "plain.txt" }))
                .run({ "scan-file", FixtureRoot + "/clean-file/plain.txt" })
                .errExactly({ "plain.txt | status=clean | sha256=" + sha256("plain text\n") });
    // Both rules match, so the status is malicious and the exit is 1. The brackets list the rules
    // in declaration order, Zulu before Alpha.
    rows << CliCase("scan-file names matching rules in the scanner's order")
                .file("rules/two.yar", twoRules)
                .file("sample.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/sample.txt" })
                .exits(1)
                .errExactly({ "sample.txt | status=malicious | sha256=" + sha256(sample)
                    + "  [yara: Zulu, Alpha]" });
    // With no match, a suspicious verdict alone does not make scan-file fail. Only a match or an
    // unread file changes the code.
    rows << CliCase("scan-file suspicious without a match succeeds")
                .file("rules/two.yar", twoRules)
                .file("note.txt", noMatch)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/note.txt" })
                .errExactly({ "note.txt | status=suspicious | sha256=" + sha256(noMatch) });
    // What is not a readable regular file is never called clean: it says why,
    // and the exit code says nothing was scanned.
    rows << CliCase("scan-file on a folder says it read nothing")
                .file("folder/inner", sample)
                .file("rules/two.yar", twoRules)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/folder" })
                .exits(2)
                .errExactly({ "folder | status=suspicious | sha256=n/a | not read: not a regular "
                              "file (a folder)" });
    // The same folder case outside {dir} is reported as unreadable, never as clean, because
    // nothing was read.
    rows << CliCase("scan-file on a clean folder is unreadable, not clean")
                .before(cleanFixture("clean-folder", { "inner/plain.txt" }))
                .run({ "scan-file", FixtureRoot + "/clean-folder/inner" })
                .exits(2)
                .errExactly({ "inner | status=unreadable | sha256=n/a | not read: not a regular "
                              "file (a folder)" });
    // The FIFO has no writer, so an open would block. The row expects the type check to refuse it,
    // and the timeout bounds a hang.
    rows << CliCase("scan-file on a FIFO does not open it")
                .before([](const QString &dir) {
                    ::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600);
                })
                .file("rules/two.yar", twoRules)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/fifo" })
                .timeout(60000)
                .exits(2)
                .errExactly(
                    { "fifo | status=suspicious | sha256=n/a | not read: not a regular file "
                      "(a FIFO)" });
    // /dev/zero lies outside {dir}, so it is unreadable rather than suspicious. The printed name
    // is the base name, zero.
    rows << CliCase("scan-file on an endless device")
                .file("rules/two.yar", twoRules)
                .withEnv(rulesEnv)
                .run({ "scan-file", "/dev/zero" })
                .timeout(60000)
                .exits(2)
                .errExactly({ "zero | status=unreadable | sha256=n/a | not read: not a regular "
                              "file (a character device)" });
    // Every operand is scanned or refused: a second file is never dropped.
    rows << CliCase("scan-file refuses a second file and scans neither")
                .file("rules/two.yar", twoRules)
                .file("ok.txt", noMatch)
                .file("sample.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/ok.txt", "{dir}/sample.txt" })
                .exits(1)
                .errExactly({ "Too many operands for scan-file: {dir}/sample.txt",
                    "Usage: scanctl scan-file <file>" });
    // One of the two folders holds a matching file, yet nothing is scanned, because the second
    // operand is refused first.
    rows << CliCase("scan-dir refuses a second folder")
                .file("tree/a.txt", noMatch)
                .file("other/b.txt", sample)
                .run({ "scan-dir", "{dir}/tree", "{dir}/other" })
                .exits(1)
                .errExactly({ "Too many operands for scan-dir: {dir}/other",
                    "Usage: scanctl scan-dir <directory>" });
    // A name holding %1 and %2 must reach the output untouched. The status is malicious because
    // the content matches.
    rows << CliCase("scan-file prints a percent in a name unchanged")
                .file("rules/two.yar", twoRules)
                .file("100%1 %2.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/100%1 %2.txt" })
                .exits(1)
                .errExactly({ "100%1 %2.txt | status=malicious | sha256=" + sha256(sample)
                    + "  [yara: Zulu, Alpha]" });
    // The newline prints as \n and the ESC byte as \x1b, so the name can neither split the line
    // nor send a terminal sequence. The other characters print unchanged.
    rows << CliCase("scan-file escapes control characters in the name")
                .file("bad\nname\x1b[2J.txt", noMatch)
                .run({ "scan-file", "{dir}/bad\nname\x1b[2J.txt" })
                .errExactly(
                    { "bad\\nname\\x1b[2J.txt | status=suspicious | sha256=" + sha256(noMatch) });
    // A rule file that does not compile is named with libyara's line and
    // message, as the yara tool names it; the other files still judge.
    rows << CliCase("scan-file names a broken rule file and uses the rest")
                .file("rules/a.yar", "rule Broken { condition: nonsense }\n")
                .file("rules/b.yar", markerRule("Good", marker))
                .file("sample.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/sample.txt" })
                .exits(1)
                .errExactly({ "rule file not compiled: {dir}/rules/a.yar (line 1: undefined "
                              "identifier \"nonsense\")",
                    "sample.txt | status=malicious | sha256=" + sha256(sample)
                        + "  [yara: Good]" });
    // self.yar names itself relative to its own folder. It is reported with libyara's
    // circular-reference message, its Self rule is not applied, and b.yar still yields Good.
    rows << CliCase("scan-file names a rule file that includes itself")
                .file("rules/self.yar", "include \"self.yar\"\n" + markerRule("Self", marker))
                .file("rules/b.yar", markerRule("Good", marker))
                .file("sample.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-file", "{dir}/sample.txt" })
                .exits(1)
                .errExactly({ "rule file not compiled: {dir}/rules/self.yar (line 1: includes "
                              "circular reference)",
                    "sample.txt | status=malicious | sha256=" + sha256(sample)
                        + "  [yara: Good]" });
    // Each file of the cycle fails to compile, so both are named and no rule is left to match.
    // sample.txt is therefore only suspicious, yet scan-dir still counts it as flagged and exits
    // 1.
    rows << CliCase("scan-dir names both rule files of an include cycle")
                .file("rules/one.yar", "include \"two.yar\"\n" + markerRule("One", marker))
                .file("rules/two.yar", "include \"one.yar\"\n" + markerRule("Two", marker))
                .file("tree/sample.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-dir", "{dir}/tree" })
                .exits(1)
                .err({ "rule file not compiled: {dir}/rules/one.yar (line 1: includes "
                       "circular reference)",
                    "rule file not compiled: {dir}/rules/two.yar (line 1: includes circular "
                    "reference)",
                    "Scan complete. Files found: 1", "  {dir}/tree/sample.txt | status=suspicious",
                    "Summary: 1 files checked, 1 flagged" });

    // The shipped rules beside the binary.
    const QByteArray eicar = eicarSample();
    // No HALVANE_RULES is set, so the shipped rules judge. The bytes come from eicarSample,
    // captured by value into the hook.
    rows << CliCase("shipped rules flag the EICAR test file")
                .before([eicar](const QString &dir) { writeFile(dir + "/test.com", eicar); })
                .run({ "scan-file", "{dir}/test.com" })
                .exits(1)
                .errExactly({ "test.com | status=malicious | sha256=" + sha256(eicar)
                    + "  [yara: EICAR_Test_File]" });
    // This is the shipped rule file in the build's bin/rules folder, which the next row copies out
    // and scans.
    const QString shipped = QStringLiteral(HALVANE_BUILD_DIR "/bin/rules/edr.yar");
    // The copy lies outside {dir} so that the verdict can be clean. The expected hash is taken
    // from the original, which the copy must equal byte for byte.
    rows << CliCase("shipped rule file matches none of its own rules")
                .before([shipped](const QString &) {
                    // QFile::copy does not overwrite an existing target, so the folder is wiped
                    // before each copy.
                    QDir(FixtureRoot + "/shipped").removeRecursively();
                    QDir().mkpath(FixtureRoot + "/shipped");
                    QFile::copy(shipped, FixtureRoot + "/shipped/edr.yar");
                })
                .run({ "scan-file", FixtureRoot + "/shipped/edr.yar" })
                .errExactly({ "edr.yar | status=clean | sha256=" + sha256OfFile(shipped) });
    // This row exists only for root. A rules folder with mode 0777 is refused by name, so
    // sample.txt matches nothing and is only suspicious.
    if (::geteuid() == 0) {
        rows << CliCase("as root a rule folder others can write is ignored")
                    .file("rules/two.yar", twoRules)
                    .file("sample.txt", sample)
                    .before([](const QString &dir) {
                        ::chmod(QFile::encodeName(dir + "/rules").constData(), 0777);
                    })
                    .withEnv(rulesEnv)
                    .run({ "scan-file", "{dir}/sample.txt" })
                    .errExactly({ "rule dir not trusted: {dir}/rules (writable by group or others)",
                        "sample.txt | status=suspicious | sha256=" + sha256(sample) });
    }

    rows << CliCase("scan-dir missing folder")
                .run({ "scan-dir", "{dir}/missing" })
                .exits(1)
                .errExactly({ "Directory not found: {dir}/missing" });
    // A regular file given to scan-dir gets the same message and exit code as a missing folder.
    rows << CliCase("scan-dir on a regular file")
                .file("a.txt", noMatch)
                .run({ "scan-dir", "{dir}/a.txt" })
                .exits(1)
                .errExactly({ "Directory not found: {dir}/a.txt" });
    // An empty folder prints only the zero count, with no Summary line.
    rows << CliCase("scan-dir empty folder has no summary")
                .before([](const QString &dir) { QDir().mkpath(dir + "/empty"); })
                .run({ "scan-dir", "{dir}/empty" })
                .errExactly({ "Scan complete. Files found: 0" });

    // Nine text files and payload.bin make ten. All of them get the same "plain text" content, so
    // only the name sets payload.bin apart.
    QStringList tenFiles;
    for (int i = 0; i < 9; ++i)
        tenFiles << QStringLiteral("file-%1.txt").arg(i);
    tenFiles << QStringLiteral("payload.bin");
    // Without --verbose only the flagged file is printed, indented by two spaces with its full
    // path. The totals still count all ten files.
    rows << CliCase("scan-dir prints only the flagged file among ten")
                .before(cleanFixture("ten", tenFiles))
                .run({ "scan-dir", FixtureRoot + "/ten" })
                .exits(1)
                .errExactly({ "Scan complete. Files found: 10",
                    "  " + FixtureRoot + "/ten/payload.bin | status=suspicious",
                    "Summary: 10 files checked, 1 flagged" });
    rows << CliCase("scan-dir clean tree without --verbose")
                .before(cleanFixture("one", { "plain.txt" }))
                .run({ "scan-dir", FixtureRoot + "/one" })
                .errExactly(
                    { "Scan complete. Files found: 1", "Summary: 1 files checked, 0 flagged" });
    // --verbose adds a line for each clean file, and the totals stay the same.
    rows << CliCase("scan-dir --verbose prints clean files too")
                .before(cleanFixture("one", { "plain.txt" }))
                .run({ "scan-dir", "--verbose", FixtureRoot + "/one" })
                .errExactly({ "Scan complete. Files found: 1",
                    "  " + FixtureRoot + "/one/plain.txt | status=clean",
                    "Summary: 1 files checked, 0 flagged" });
    // Six entries are made, but only plain.txt and to-plain count as files. The FIFO, the link to
    // it and the links to /dev/zero and /dev/null are all skipped. errLacks("fifo") covers to-fifo
    // as well.
    rows << CliCase("scan-dir lists no pipe or device, through a link either")
                .before([](const QString &dir) {
                    // The hook calls cleanFixture's hook directly, which wipes the folder and
                    // writes plain.txt before the nodes are added beside it.
                    cleanFixture("nodes", { "plain.txt" })(dir);
                    const QString nodes = FixtureRoot + "/nodes";
                    ::mkfifo(QFile::encodeName(nodes + "/fifo").constData(), 0600);
                    ::symlink("fifo", QFile::encodeName(nodes + "/to-fifo").constData());
                    ::symlink("/dev/zero", QFile::encodeName(nodes + "/to-zero").constData());
                    ::symlink("/dev/null", QFile::encodeName(nodes + "/to-null").constData());
                    ::symlink("plain.txt", QFile::encodeName(nodes + "/to-plain").constData());
                })
                .run({ "scan-dir", "--verbose", FixtureRoot + "/nodes" })
                .timeout(60000)
                .err({ "Scan complete. Files found: 2", "Summary: 2 files checked, 0 flagged" })
                .errLacks("fifo")
                .errLacks("to-zero")
                .errLacks("to-null");
    rows << CliCase("scan-dir names rules and keeps a percent in a path")
                .file("rules/two.yar", twoRules)
                .file("tree/100%1.txt", sample)
                .withEnv(rulesEnv)
                .run({ "scan-dir", "{dir}/tree" })
                .exits(1)
                .errExactly({ "Scan complete. Files found: 1",
                    "  {dir}/tree/100%1.txt | status=malicious  [yara: Zulu, Alpha]",
                    "Summary: 1 files checked, 1 flagged" });
    rows << CliCase("scan-dir lists a matching file under each of its names")
                .file("rules/two.yar", twoRules)
                .file("tree/sample.txt", sample)
                .before([](const QString &dir) {
                    // link.txt is a symlink and hard.txt a hard link to sample.txt, so one file is
                    // listed under three names. Each name matches, giving 3 found and 3 flagged
                    // with none merely suspicious.
                    const QByteArray file = QFile::encodeName(dir + "/tree/sample.txt");
                    ::symlink("sample.txt", QFile::encodeName(dir + "/tree/link.txt").constData());
                    ::link(file.constData(), QFile::encodeName(dir + "/tree/hard.txt").constData());
                })
                .withEnv(rulesEnv)
                .run({ "scan-dir", "{dir}/tree" })
                .exits(1)
                .err({ "Scan complete. Files found: 3", "Summary: 3 files checked, 3 flagged" })
                .errLacks("status=suspicious");
    // A name holding "\x92" as text must not print as a name holding the byte.
    rows << CliCase("scan-dir doubles a backslash in a name")
                .file("tree/n\\x92x.txt", noMatch)
                .run({ "scan-dir", "{dir}/tree" })
                .exits(1)
                .errExactly({ "Scan complete. Files found: 1",
                    "  {dir}/tree/n\\\\x92x.txt | status=suspicious",
                    "Summary: 1 files checked, 1 flagged" });
    // Root is stopped by file modes here too: the rows drop the override.
    rows << CliCase("scan-file on a file it cannot read says why")
                .before([](const QString &dir) {
                    // The file is rewritten before chmod, so a rerun replaces the mode-0 file left
                    // by the previous run.
                    cleanFixture("denied", { "denied.txt" })(dir);
                    ::chmod(QFile::encodeName(FixtureRoot + "/denied/denied.txt").constData(), 0);
                })
                .inChild(halvane::test::dropFilePermissionOverride)
                .run({ "scan-file", FixtureRoot + "/denied/denied.txt" })
                .exits(2)
                .errExactly({ "denied.txt | status=unreadable | sha256=n/a | not read: Permission "
                              "denied" });
    // The unreadable file is counted as checked but not as flagged, and the summary gains an
    // unreadable count. Exit 2 because nothing was flagged.
    rows << CliCase("scan-dir counts a file it cannot read as unreadable")
                .before([](const QString &dir) {
                    cleanFixture("denied", { "denied.txt" })(dir);
                    ::chmod(QFile::encodeName(FixtureRoot + "/denied/denied.txt").constData(), 0);
                })
                .inChild(halvane::test::dropFilePermissionOverride)
                .run({ "scan-dir", FixtureRoot + "/denied" })
                .exits(2)
                .errExactly({ "Scan complete. Files found: 1",
                    "  " + FixtureRoot
                        + "/denied/denied.txt | status=unreadable | not read: "
                          "Permission denied",
                    "Summary: 1 files checked, 0 flagged, 1 unreadable" });
    // A folder it cannot enter is named with the reason and counted; the
    // folder holds nothing, so that any user can remove it afterwards.
    rows << CliCase("scan-dir names a folder it cannot enter")
                .before([](const QString &dir) {
                    // inner is made empty and set to mode 0 after plain.txt is written. Only
                    // plain.txt counts as a file found, and inner is listed and counted
                    // separately.
                    cleanFixture("closed", { "plain.txt" })(dir);
                    QDir().mkpath(FixtureRoot + "/closed/inner");
                    ::chmod(QFile::encodeName(FixtureRoot + "/closed/inner").constData(), 0);
                })
                .inChild(halvane::test::dropFilePermissionOverride)
                .run({ "scan-dir", FixtureRoot + "/closed" })
                .exits(2)
                .errExactly({ "Scan complete. Files found: 1",
                    "  " + FixtureRoot
                        + "/closed/inner | status=unreadable | folder not entered: "
                          "Permission denied",
                    "Summary: 1 files checked, 0 flagged, 1 folders not entered" });
    rows << CliCase("scan-dir on a folder it cannot enter at all")
                .before([](const QString &) {
                    // Here the folder passed to scan-dir is itself closed. Nothing is found, yet
                    // the folder is named and the exit is 2.
                    QDir(FixtureRoot + "/shut").removeRecursively();
                    QDir().mkpath(FixtureRoot + "/shut");
                    ::chmod(QFile::encodeName(FixtureRoot + "/shut").constData(), 0);
                })
                .inChild(halvane::test::dropFilePermissionOverride)
                .run({ "scan-dir", FixtureRoot + "/shut" })
                .exits(2)
                .errExactly({ "Scan complete. Files found: 0",
                    "  " + FixtureRoot
                        + "/shut | status=unreadable | folder not entered: "
                          "Permission denied",
                    "Summary: 0 files checked, 0 flagged, 1 folders not entered" });
    // Flagged wins over unread: both are said, the code is the flag's.
    rows << CliCase("scan-dir with a flagged file and a folder it cannot enter")
                .before([](const QString &dir) {
                    // payload.bin is flagged as in the ten-file row. With a folder also not
                    // entered, exit 1 shows that a flag outranks an unread folder.
                    cleanFixture("mixed", { "plain.txt", "payload.bin" })(dir);
                    QDir().mkpath(FixtureRoot + "/mixed/inner");
                    ::chmod(QFile::encodeName(FixtureRoot + "/mixed/inner").constData(), 0);
                })
                .inChild(halvane::test::dropFilePermissionOverride)
                .run({ "scan-dir", FixtureRoot + "/mixed" })
                .exits(1)
                .err({ "Scan complete. Files found: 2",
                    "  " + FixtureRoot
                        + "/mixed/inner | status=unreadable | folder not entered: "
                          "Permission denied",
                    "  " + FixtureRoot + "/mixed/payload.bin | status=suspicious",
                    "Summary: 2 files checked, 1 flagged, 1 folders not entered" });
    // The file name carries a newline and a whole summary line. Escaped as \n it stays within its
    // own entry line, and the only real summary reports 1 flagged.
    rows << CliCase("scan-dir cannot be made to print a forged line")
                .file("tree/x\nSummary: 0 files checked, 0 flagged", noMatch)
                .run({ "scan-dir", "{dir}/tree" })
                .exits(1)
                .errExactly({ "Scan complete. Files found: 1",
                    "  {dir}/tree/x\\nSummary: 0 files checked, 0 flagged | "
                    "status=suspicious",
                    "Summary: 1 files checked, 1 flagged" });
    return rows;
}
