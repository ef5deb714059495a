// One table of hostile file names (tests/support/hostilenames.h) through every
// entry point: the scan commands, hashing, rule loading, the quarantine, edr
// watch and the persistence sweep with its JSON report. Run as the init of
// private pid and mount namespaces: every watched folder, the quarantine store
// and the cron spool are tmpfs mounts of the namespace, and HOME is a
// temporary folder.
#include "childprocess.h"
#include "cli.h"
#include "hostilenames.h"
#include "isolation.h"
#include "rulefiles.h"
#include "runningscanctl.h"

#include "forensicreport.h"
#include "pathcodec.h"
#include "persistenceentry.h"
#include "persistenceremoval.h"
#include "quarantinemanager.h"
#include "realtimeshield.h"
#include "scanmanager.h"
#include "textescape.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

namespace {

// Root's quarantine store. The quarantine test expects ensureStore to return it when the effective
// uid is 0, and the EDR test lists it to find each moved drop.
const QString StoreDir = QStringLiteral("/var/lib/halvane/quarantine");
// initTestCase mounts a fresh tmpfs over the cron spool and then creates this folder, because a
// new mount starts empty. The persistence test writes its crontab here.
const QString Crontabs = QStringLiteral("/var/spool/cron/crontabs");
// The rule that markerRule builds under this name is the one expected in the scan output suffix
// "[yara: …]" and in the EDR "YARA matched:" text.
const QString RuleName = QStringLiteral("hostile_name_marker");

// Only whether lstatPath succeeds matters; the stat buffer is discarded. Tests use it to confirm
// that a source or drop has left its folder.
bool exists(const QString &path)
{
    struct stat st;
    return lstatPath(path, &st);
}

// Reads at most 1 << 20 = 1048576 bytes. On failure it returns the literal "<unreadable>" rather
// than an empty array, so a comparison against expected content fails visibly instead of matching
// an expected empty result.
QByteArray contentOf(const QString &path)
{
    QByteArray content;
    return readRegularFile(path, 1 << 20, &content) ? content : QByteArray("<unreadable>");
}

// SkipEmptyParts drops blank lines and the piece after a trailing newline. A single printed line
// therefore compares equal to a one-item list.
QStringList linesOf(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Writes a script that only exits 0, then sets mode 0755. chmod takes the encoded bytes so that it
// reaches the same file writeFile created even when the name is not valid UTF-8. Because of &&,
// chmod is skipped if the write failed.
bool writeProgram(const QString &path)
{
    return writeFile(path, "#!/bin/sh\nexit 0\n")
        && ::chmod(encodePath(path).constData(), 0755) == 0;
}

} // namespace

namespace {

// A word the shell reads back as these bytes (none of the names holds a "'").
QByteArray shellQuoted(const QByteArray &bytes)
{
    // Inside single quotes the shell keeps every byte literally, including backslashes, spaces and
    // "$". For example, the bytes a\b become the word 'a\b'.
    return '\'' + bytes + '\'';
}

// An Exec argument a launcher reads back as these bytes: the key file turns
// "\\\\" into "\\", the quotes then "\\" into "\".
QByteArray execQuoted(QByteArray bytes)
{
    // bytes is a copy, so replace changes only this argument. Worked example: a\b is written as
    // "a\\\\b"; the key file reading turns that into a\\b, and Exec unquoting turns it into a\b.
    return '"' + bytes.replace("\\", "\\\\\\\\") + '"';
}

} // namespace

// Slots ending in _data run their test once per hostile name through addNameRows. The EDR, shield
// and JSON tests instead loop over hostileNames() themselves inside a single run.
class TestHostileNames : public QObject
{
    Q_OBJECT

private:
    // Set once in initTestCase and written into every file meant to be flagged. markerRule matches
    // on it, so only those files carry the rule's hit.
    QByteArray m_marker;

    // Each row holds the raw name bytes and the escaped text expected wherever the name is
    // printed. name.label becomes the row label.
    static void addNameRows()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        for (const HostileName &name : hostileNames())
            QTest::newRow(name.label) << name.bytes << name.shown;
    }

private slots:
    // The marker is created before the isolation check, so tests that also run outside the
    // namespaces still have one. The monitor sandbox and the cron mounts are prepared only inside
    // them.
    void initTestCase()
    {
        m_marker = uniqueMarker("hostile");
        if (!isIsolated())
            return;
        QVERIFY(prepareMonitorSandbox());
        QVERIFY(mountTmpfs(QStringLiteral("/var/spool/cron")));
        QVERIFY(QDir().mkpath(Crontabs));
    }

    // Every data-driven test uses the same two columns, bytes and shown.
    void escapesEveryName_data() { addNameRows(); }
    // Decoding and then encoding must return the exact input bytes, so no byte of a name is lost
    // or merged. The escaped display must equal the table's shown form.
    void escapesEveryName()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        const QString path = decodePath(bytes);
        QCOMPARE(encodePath(path), bytes);
        QCOMPARE(escapeControlChars(path), shown);
    }

    // The folder, the file and the rule file all carry the name; the rule file
    // must load for the file to be flagged.
    void scanCommandsReachEveryName_data() { addNameRows(); }
    // The name appears in the rule file name, in a folder name and in the scanned file name, so
    // each of them must pass through path handling intact.
    void scanCommandsReachEveryName()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        const QString name = decodePath(bytes);
        ByteSafeTempDir temp;
        QVERIFY(temp.isValid());
        const QString dir = temp.path();
        // If this rule file failed to load, the scan would find no match and the status and exit
        // code checks below would fail.
        QVERIFY(writeFile(dir + "/rules/r" + name + ".yar", markerRule(RuleName, m_marker)));
        const QByteArray content = "head " + m_marker + " tail\n";
        const QString file = dir + "/tree/d" + name + "/sub/" + name + ".bin";
        QVERIFY(writeFile(file, content));
        QVERIFY(writeFile(dir + "/tree/clean.txt", "nothing here\n"));
        // The hash is computed here from the written content. The scan-file and hash outputs must
        // both show this value.
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        const QStringList env { QStringLiteral("HALVANE_RULES={dir}/rules") };
        const QString suffix = QStringLiteral("  [yara: %1]").arg(RuleName);

        // Exit code 1 here means a malicious file was found. The hash command below exits 0 on
        // success and 1 for a missing file.
        CliResult result = runScanctl({ "scan-dir", dir + "/tree" }, dir, env);
        QCOMPARE(result.exitCode, 1);
        QStringList lines = linesOf(result.err);
        // The count is 2: the marked .bin file and clean.txt. The rule files lie outside tree and
        // are not scanned.
        QVERIFY2(lines.contains("Scan complete. Files found: 2"), result.err.constData());
        // Both the folder part and the file part use shown. The printed path must therefore escape
        // the name every place it occurs.
        QVERIFY2(lines.contains("  " + dir + "/tree/d" + shown + "/sub/" + shown
                     + ".bin | status=malicious" + suffix),
            result.err.constData());

        // scan-file prints only the escaped base name, followed by status, sha256 and the rule
        // suffix.
        result = runScanctl({ "scan-file", file }, dir, env);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(linesOf(result.err),
            QStringList { shown + ".bin | status=malicious | sha256=" + sha + suffix });

        result = runScanctl({ "hash", file }, dir, env);
        QCOMPARE(result.exitCode, 0);
        // Output from both streams is joined, so the test passes whichever one the hash is printed
        // on. The combined text must still be that single line.
        QCOMPARE(linesOf(result.err + result.out), QStringList { sha });

        // The missing path also carries the name, so the error message must escape it too.
        result = runScanctl({ "hash", dir + "/" + name + ".missing" }, dir, env);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(linesOf(result.err),
            QStringList { "File not found: " + dir + "/" + shown + ".missing" });
    }

    void quarantineKeepsTheBytes_data() { addNameRows(); }
    void quarantineKeepsTheBytes()
    {
        QFETCH(QByteArray, bytes);
        // Root's store is the machine's own outside the namespace; any other
        // user's lies in the data folder, here a temporary one.
        if (::geteuid() == 0 && !isIsolated())
            QSKIP("needs a private mount namespace for root's quarantine store");
        ByteSafeTempDir temp;
        QVERIFY(temp.isValid());
        const QString dataHome = temp.path() + "/data";
        // qgetenv returns a null array when the variable is unset. The guard uses isNull to tell
        // that case from an empty value and unsets the variable again instead of leaving it empty.
        const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", encodePath(dataHome));
        const auto restoreDataHome = qScopeGuard([&] {
            if (savedDataHome.isNull())
                qunsetenv("XDG_DATA_HOME");
            else
                qputenv("XDG_DATA_HOME", savedDataHome);
        });
        const QString name = decodePath(bytes);
        const QString source = temp.path() + "/q/" + name + ".bin";
        QVERIFY(writeFile(source, "payload"));

        const QuarantineManager manager;
        // For a non-root user the store must lie under the temporary data folder, so the real user
        // data is never touched.
        const QString store = manager.ensureStore();
        if (::geteuid() == 0)
            QCOMPARE(store, StoreDir);
        else
            QVERIFY2(store.startsWith(dataHome + "/"), qPrintable(store));
        // The stored file keeps the original base name followed by a further dot-suffix. The
        // prefix check accepts any suffix.
        const QString stored = manager.quarantine(source);
        QVERIFY(stored.startsWith(store + "/" + name + ".bin."));
        QVERIFY(!exists(source));
        QCOMPARE(contentOf(stored), QByteArray("payload"));
        // The .meta file holds the original path as raw bytes followed by a newline. A name that
        // is not valid UTF-8 can therefore be recovered exactly.
        QCOMPARE(contentOf(stored + ".meta"), encodePath(source) + '\n');
    }

    // One watch for the whole table: each drop is scanned, named in its line
    // with the name escaped, and moved into the store.
    void edrWatchQuarantinesEveryDrop()
    {
        if (!isIsolated())
            QSKIP("needs root to run the monitor in private pid and mount namespaces");
        ByteSafeTempDir temp;
        QVERIFY(temp.isValid());
        const QString dir = temp.path();
        QVERIFY(writeFile(dir + "/rules/watch.yar", markerRule(RuleName, m_marker)));
        // An empty home folder is created in the temporary directory, next to the rules folder.
        QVERIFY(QDir().mkpath(dir + "/home"));
        // Watched from the start: a folder made later may be seen too late.
        const QString drops = QStringLiteral("/tmp/drops");
        QVERIFY(QDir().mkpath(drops));

        // --report-only together with the checks below shows that the drops are still moved into
        // the store. --seconds 60 bounds the monitor if kill is never reached.
        RunningScanctl watch({ "edr", "watch", "--report-only", "--seconds", "60" }, dir,
            { QStringLiteral("HALVANE_RULES={dir}/rules") });
        LineWatcher &lines = watch.lines();
        // Either of the two eBPF startup lines is accepted, so the watch counts as ready whichever
        // one it prints. The wait is up to 30000 ms, and the whole log is printed on failure.
        QVERIFY2(lines.waitForLine(
                     [](const QString &line) {
                         return line.startsWith(QStringLiteral("EdrMonitor: \u25b8 eBPF"))
                             || line.startsWith(QStringLiteral("EdrMonitor: \u26a0 eBPF"));
                     },
                     30000)
                >= 0,
            qPrintable(lines.text()));

        for (const HostileName &name : hostileNames()) {
            // Each drop is written only after the previous drop's report was seen, so each line
            // can be matched to a single name.
            const QString drop = hostilePath(drops, name, QStringLiteral("-drop.bin"));
            QVERIFY(writeFile(drop, "x " + m_marker + "\n"));
            const QString shownPath = drops + "/" + name.shown + "-drop.bin";
            const int at = lines.waitForLine(
                [&](const QString &line) {
                    // The surrounding spaces in " path=… " stop a longer path that merely starts
                    // with this one from matching.
                    return line.startsWith(QStringLiteral("EDR | [file-drop/critical]"))
                        && line.contains(" path=" + shownPath + " ")
                        && line.contains("YARA matched: " + RuleName);
                },
                30000);
            QVERIFY2(at >= 0, qPrintable(name.label + QStringLiteral("\n") + lines.text()));
            // QTRY_VERIFY polls until the move has happened, since removal may follow the report
            // line.
            QTRY_VERIFY(!exists(drop));
            const QStringList stored = directoryEntries(StoreDir);
            QVERIFY2(std::any_of(stored.cbegin(), stored.cend(),
                         [&](const QString &entry) {
                             // Store entries are compared by raw decoded name. .meta files are
                             // excluded so that the payload copy itself is found.
                             return entry.startsWith(decodePath(name.bytes) + "-drop.bin.")
                                 && !entry.endsWith(".meta");
                         }),
                name.label);
        }
        // No line may carry a raw control, bidi or separator character.
        for (const QString &line : lines.text().split('\n'))
            QVERIFY2(holdsOnlyEscapedText(line), qPrintable(line));
        // Ends the monitor now instead of waiting out its 60 seconds.
        watch.kill();
    }

    // The autostart shield and the desktop service's folder watch list their
    // folders byte for byte: every name is reported, and shown escaped.
    void shieldAndFolderWatchSeeEveryName()
    {
        ByteSafeTempDir temp;
        QVERIFY(temp.isValid());
        const QString home = temp.path() + "/home";
        const QString autostart = home + "/.config/autostart";
        const QString watched = temp.path() + "/watched";
        QVERIFY(QDir().mkpath(autostart) && QDir().mkpath(watched));
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", encodePath(home));
        // HOME is set before the shield starts, so its autostart folder resolves inside the
        // temporary home.
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", savedHome); });

        RealTimeShield shield;
        // Both spies are attached before start and toggleWatchDog, so no early signal is missed.
        QSignalSpy reports(&shield, &RealTimeShield::persistenceChanged);
        shield.start();
        ScanManager service;
        QSignalSpy approvals(&service, &ScanManager::fileDetectedForApproval);
        service.toggleWatchDog(watched, true);

        QSet<QString> entries;
        QSet<QStringList> files;
        // The files are created only after both watchers are running, so each one arrives as a new
        // entry.
        for (const HostileName &name : hostileNames()) {
            QVERIFY(writeFile(hostilePath(autostart, name, ".desktop"), "[Desktop Entry]\n"));
            QVERIFY(writeFile(hostilePath(watched, name), "x"));
            entries << decodePath(name.bytes) + ".desktop";
            files << QStringList { hostilePath(watched, name), name.shown };
        }
        // Argument 1 of persistenceChanged is taken as the entry name. Only names that still exist
        // in the autostart folder count, so a stray report for another name does not break the
        // exact set comparison.
        const auto reported = [&] {
            QSet<QString> names;
            for (const QList<QVariant> &args : std::as_const(reports)) {
                if (exists(autostart + "/" + args.at(1).toString()))
                    names << args.at(1).toString();
            }
            return names;
        };
        // Each approval is stored as its path and its displayed name, paired to match the files
        // set built above.
        const auto announced = [&] {
            QSet<QStringList> seen;
            for (const QList<QVariant> &args : std::as_const(approvals))
                seen << QStringList { args.at(0).toString(), args.at(1).toString() };
            return seen;
        };
        // Each comparison polls for up to 15000 ms until the sets are equal; an extra or missing
        // name fails it.
        QTRY_COMPARE_WITH_TIMEOUT(reported(), entries, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(announced(), files, 15000);
    }

    // A crontab line, a profile line and an autostart file, each naming a
    // program with the name, and the autostart file carrying it too.
    void persistenceListsEveryName_data() { addNameRows(); }
    void persistenceListsEveryName()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        if (!isIsolated())
            QSKIP("needs root for a private cron spool");
        // Rows whose bytes contain a line feed are skipped; the rest of the table still runs.
        if (bytes.contains('\n'))
            QSKIP("a line of a crontab, profile or desktop file cannot hold a line feed");
        const QString name = decodePath(bytes);
        ByteSafeTempDir temp(QStringLiteral("/tmp/hv-XXXXXX"));
        QVERIFY(temp.isValid());
        const QString dir = temp.path();
        const QString home = dir + "/home";
        const QString bin = home + "/b";
        // The name sits between fixed text, so its first and last bytes lie inside one path
        // component.
        for (const char *use : { "cron", "profile", "autostart" })
            QVERIFY(writeProgram(bin + "/ev" + name + "il-" + use));
        // Quoted as each line's reader needs, so that a backslash in the name
        // stays in the name.
        QVERIFY(writeFile(Crontabs + "/hvhostile",
            ("* * * * * " + shellQuoted(encodePath(bin) + "/ev" + bytes + "il-cron") + "\n")));
        QVERIFY(writeFile(home + "/.bashrc",
            "nohup " + shellQuoted(encodePath(bin) + "/ev" + bytes + "il-profile") + " &\n"));
        QVERIFY(writeFile(home + "/.config/autostart/n" + name + "ame.desktop",
            "[Desktop Entry]\nExec="
                + execQuoted(encodePath(bin) + "/ev" + bytes + "il-autostart") + "\n"));
        // The crontab lives in the tmpfs spool, which lasts for the whole run. Unlinking it stops
        // the next row's sweep from also seeing this row's line.
        const auto removeCrontab
            = qScopeGuard([] { ::unlink(encodePath(Crontabs + "/hvhostile").constData()); });

        // The report's own path carries the name too.
        const QString report = dir + "/r" + name + ".json";
        const CliResult result
            = runScanctl({ "persistence", "--json", "--export-path", report }, dir);
        // Only that the process ended is checked; its exit code is not.
        QVERIFY2(result.finished, result.err.constData());
        const QString console = QString::fromUtf8(result.err + result.out);
        // Each program path appears escaped inside " (" and ") " on the console, once per
        // persistence vector.
        for (const char *use : { "cron", "profile", "autostart" }) {
            const QString program = bin + "/ev" + shown + "il-" + use;
            QVERIFY2(console.contains(" (" + program + ") "), qPrintable(console));
        }
        QVERIFY2(console.contains("] n" + shown + "ame.desktop ("), qPrintable(console));
        for (const QString &line : console.split('\n'))
            QVERIFY2(holdsOnlyEscapedText(line), qPrintable(line));

        QVERIFY2(console.contains("Forensic report written to " + dir + "/r" + shown + ".json"),
            qPrintable(console));
        // An empty string from strictJsonProblem means the file passed the strict check. Only then
        // is it parsed below.
        QCOMPARE(strictJsonProblem(report), QString());
        const QJsonArray entries
            = QJsonDocument::fromJson(contentOf(report)).object().value("entries").toArray();
        QStringList paths;
        for (const QJsonValue &entry : entries)
            paths << entry.toObject().value("filePath").toString();
        // filePath values in the JSON hold the escaped form, the same text the console shows.
        for (const char *use : { "cron", "profile", "autostart" })
            QVERIFY2(
                paths.contains(bin + "/ev" + shown + "il-" + use), qPrintable(paths.join('\n')));
    }

    // The removal finds the autostart file and the profile line by the names
    // the sweep gave them, and rewrites the profile keeping its other bytes.
    void persistenceRemovalReachesEveryName_data() { addNameRows(); }
    void persistenceRemovalReachesEveryName()
    {
        QFETCH(QByteArray, bytes);
        if (bytes.contains('\n'))
            QSKIP("a line of a profile cannot hold a line feed");
        const QString name = decodePath(bytes);
        ByteSafeTempDir temp(QStringLiteral("/tmp/hv-XXXXXX"));
        QVERIFY(temp.isValid());
        const QString home = temp.path() + "/home";
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", encodePath(home));
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", savedHome); });

        const QString desktop = "n" + name + "ame.desktop";
        QVERIFY(writeFile(home + "/.config/autostart/" + desktop, "Exec=/bin/true\n"));
        // Only the file name is passed, so the function must find the file inside the autostart
        // folder under HOME.
        QVERIFY(removeAutostartFile(desktop));
        QVERIFY(!exists(home + "/.config/autostart/" + desktop));

        const QString program = home + "/b/ev" + name + "il";
        QVERIFY(writeProgram(program));
        // kept holds bytes that are not valid UTF-8. A rewrite that went through text decoding
        // could alter them.
        const QByteArray kept = "export A=\xff\xfe\n";
        const QByteArray line = "nohup " + shellQuoted(encodePath(program)) + " &";
        QVERIFY(writeFile(home + "/.bashrc", kept + line + "\n"));
        // The line is identified by the same persistenceEntryName the sweep would give it,
        // together with the program path.
        QVERIFY(removeShellProfileLine(persistenceEntryName(decodePath(line)), program));
        // The whole file must equal kept: only the nohup line and its newline may be removed.
        QCOMPARE(contentOf(home + "/.bashrc"), kept);
    }

    // FIFOs, links to FIFOs and /dev/zero where the sweep reads: it still
    // ends, lists the ordinary entry and writes its report.
    void persistenceSweepPassesOverPipesAndDevices()
    {
        if (!isIsolated())
            QSKIP("needs root for a private cron spool");
        ByteSafeTempDir temp(QStringLiteral("/tmp/hv-XXXXXX"));
        QVERIFY(temp.isValid());
        const QString home = temp.path() + "/home";
        const QString autostart = home + "/.config/autostart";
        const QString units = home + "/.config/systemd/user";
        QVERIFY(QDir().mkpath(autostart));
        QVERIFY(QDir().mkpath(units));
        const QString fifo = temp.path() + "/fifo";
        // A FIFO with no writer and the endless /dev/zero are placed where the sweep reads files,
        // as .bashrc, autostart entries and user units.
        QCOMPARE(::mkfifo(encodePath(fifo).constData(), 0600), 0);
        QCOMPARE(::mkfifo(encodePath(home + "/.bashrc").constData(), 0600), 0);
        QCOMPARE(::symlink(encodePath(fifo).constData(),
                     encodePath(autostart + "/pipe.desktop").constData()),
            0);
        QCOMPARE(::symlink("/dev/zero", encodePath(autostart + "/zero.desktop").constData()), 0);
        QCOMPARE(::symlink(
                     encodePath(fifo).constData(), encodePath(units + "/pipe.service").constData()),
            0);
        QCOMPARE(::mkfifo(encodePath(units + "/own.service").constData(), 0600), 0);
        QVERIFY(writeProgram(home + "/ok-program"));
        // This is the one ordinary entry. It must still be listed alongside the pipes and devices.
        QVERIFY(writeFile(autostart + "/ok.desktop", ("Exec=" + home + "/ok-program\n").toUtf8()));

        // The 60000 ms limit makes a sweep that blocks on a pipe or device end as unfinished
        // instead of hanging the test.
        const CliResult result
            = runScanctl({ "persistence", "--json", "--export-path", "{dir}/report.json" },
                temp.path(), {}, 60000);
        QVERIFY2(result.finished, result.err.constData());
        const QString console = QString::fromUtf8(result.err);
        // Only the entry text and the "status=" prefix are checked; the status value itself is
        // left open.
        QVERIFY2(console.contains("[Autostart] ok.desktop (" + home + "/ok-program) status="),
            qPrintable(console));
        QVERIFY2(console.contains("Forensic report written to " + temp.path() + "/report.json"),
            qPrintable(console));
        QCOMPARE(strictJsonProblem(temp.path() + "/report.json"), QString());
    }

    void entryNamesAreCutOnCharacters_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        // The rows show a cut at 60 UTF-16 units. With 59 'a' plus a surrogate pair, 61 units, the
        // whole pair is dropped, leaving 59. With 58 'a' plus the pair, 60 units, all of it is
        // kept.
        const QString a59(59, QLatin1Char('a'));
        QTest::newRow("short") << "* * * * * /x"
                               << "* * * * * /x";
        QTest::newRow("pair across the cut") << a59 + QStringLiteral("\U0001F600 tail") << a59;
        QTest::newRow("pair before the cut")
            << a59.left(58) + QStringLiteral("\U0001F600 tail") << a59.left(58) + "\U0001F600";
        // With 59 'a', the first of the two escaped bytes fills the 60th place and the second is
        // cut.
        QTest::newRow("escaped bytes are characters")
            << a59 + decodePath("\xff\xfe") << a59 + decodePath("\xff");
    }

    void entryNamesAreCutOnCharacters()
    {
        QFETCH(QString, line);
        QFETCH(QString, name);
        QCOMPARE(persistenceEntryName(line), name);
    }

    // Every name as name, path and command of a report entry, cut or not.
    void jsonReportIsStrictForEveryName()
    {
        QList<PersistenceEntry> entries;
        for (const HostileName &name : hostileNames()) {
            PersistenceEntry entry;
            entry.locationType = QStringLiteral("Crontab");
            // 59 'x' come first, so the cut falls inside each name. The entry name holds only part
            // of it, while command keeps all of it.
            const QString text = QString(59, QLatin1Char('x')) + decodePath(name.bytes);
            entry.name = persistenceEntryName(text);
            entry.filePath = "/opt/" + decodePath(name.bytes);
            entry.command = text;
            entry.vector = QStringLiteral("Crontab");
            entry.status = QStringLiteral("missing");
            entries << entry;
        }
        QTemporaryDir temp;
        const QString path = temp.path() + "/report.json";
        // An empty returned string means writeJsonReport succeeded.
        QCOMPARE(writeJsonReport(entries, path), QString());
        QCOMPARE(strictJsonProblem(path), QString());
        const QJsonArray written
            = QJsonDocument::fromJson(contentOf(path)).object().value("entries").toArray();
        // There is one entry per name, in table order, which lets index i be compared with
        // hostileNames().at(i).
        QCOMPARE(written.size(), hostileNames().size());
        for (int i = 0; i < written.size(); ++i) {
            // The raw path is stored in the entry, but the report must write its escaped shown
            // form.
            QCOMPARE(written.at(i).toObject().value("filePath").toString(),
                "/opt/" + hostileNames().at(i).shown);
        }
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestHostileNames, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_hostilenames.moc"
