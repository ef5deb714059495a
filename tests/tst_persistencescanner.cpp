#include "filehash.h"
#include "persistenceentry.h"
#include "persistencescanner.h"
#include "procfs.h"
#include "verdict.h"

#include "helperprocess.h"
#include "isolation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const QString kSpool = QStringLiteral("/var/spool/cron");
const QString kCrontabs = QStringLiteral("/var/spool/cron/crontabs");

struct SweepResult
{
    QList<PersistenceEntry> entries;
    int finished = 0;
};

// One field-by-field text per entry, for whole-list comparisons.
QString describe(const QString &locationType, const QString &name, const QString &filePath,
    const QString &command, const QString &vector)
{
    return QStringList { locationType, name, filePath, command, vector }.join(" | ");
}

QString describe(const PersistenceEntry &e)
{
    return describe(e.locationType, e.name, e.filePath, e.command, e.vector);
}

bool writeFile(const QString &path, const QByteArray &content,
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size() && file.setPermissions(permissions);
}

bool writeProgram(const QString &path)
{
    return writeFile(path, "#!/bin/sh\nexit 0\n",
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool isVerdictWord(const QString &status)
{
    return status == "clean" || status == "suspicious" || status == "malicious";
}

// A copied program started by the test; it dies with the test and is killed
// and reaped when it goes out of scope.
class Child : public QProcess
{
public:
    Child()
    {
        setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    ~Child() override
    {
        kill();
        waitForFinished(10000);
    }
};

} // namespace

// Runs the real sweep against fixtures in a temporary HOME, the real crontab
// binary behind a private tmpfs spool, and real child processes. The machine's
// own entries show up too, so every check filters to its own fixtures.
class TestPersistenceScanner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        savedHome = qgetenv("HOME");
        savedPath = qgetenv("PATH");
        if (!halvane::test::isIsolated())
            return;
        // crontab(1) is set-gid crontab and writes into a sticky 1730 folder.
        QVERIFY(halvane::test::mountTmpfs(kSpool, QStringLiteral("mode=0755")));
        QVERIFY(QDir().mkpath(kCrontabs));
        const group *crontabGroup = ::getgrnam("crontab");
        QVERIFY(crontabGroup);
        QCOMPARE(::chown(QFile::encodeName(kCrontabs).constData(), 0, crontabGroup->gr_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(kCrontabs).constData(), 01730), 0);
    }

    void init()
    {
        // Short roots keep crontab lines below the 60-character name limit.
        root = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/hv-XXXXXX");
        QVERIFY(root->isValid());
        QVERIFY(QDir(root->path()).mkdir("home"));
        qputenv("HOME", QFile::encodeName(root->filePath("home")));
    }

    void cleanup()
    {
        qputenv("HOME", savedHome);
        qputenv("PATH", savedPath);
        if (halvane::test::isIsolated()) {
            for (const QString &name : QDir(kCrontabs).entryList(QDir::Files))
                QFile::remove(QDir(kCrontabs).filePath(name));
        }
        root.reset();
    }

    void completesEntries_data()
    {
        QTest::addColumn<QString>("path"); // "@" is the temporary folder
        QTest::addColumn<int>("pid");
        QTest::addColumn<bool>("hashed");
        QTest::addColumn<QString>("status"); // "" for the verdict of path and command

        QTest::newRow("location, existing file") << "@/prog" << -1 << true << "";
        QTest::newRow("location, file gone") << "@/gone" << -1 << false << "missing";
        QTest::newRow("location, empty path") << "" << -1 << false << "missing";
        QTest::newRow("location, directory") << "@" << -1 << false << "";
        QTest::newRow("process, existing file") << "@/prog" << 4242 << false << "";
        QTest::newRow("process, file gone") << "@/gone" << 4242 << false << "";
        QTest::newRow("process, no path") << "" << 4242 << false << "";
    }

    void completesEntries()
    {
        QFETCH(QString, path);
        QFETCH(int, pid);
        QFETCH(bool, hashed);
        QFETCH(QString, status);
        QVERIFY(writeFile(root->filePath("prog"), "payload bytes\n"));
        path.replace('@', root->path());

        PersistenceEntry entry;
        entry.locationType = pid > 0 ? "Process" : "Autostart";
        entry.name = "n";
        entry.filePath = path;
        entry.command = path.isEmpty() ? "<anonymous rwx mapping>" : path + " --run";
        entry.vector = pid > 0 ? "MemoryInjection" : "XDGAutostart";
        entry.pid = pid;
        enrichEntry(entry);

        QVERIFY(QDateTime::fromString(entry.timestamp, Qt::ISODateWithMs).isValid());
        QCOMPARE(entry.sha256, hashed ? sha256OfFile(path) : QString());
        QVERIFY(!hashed || entry.sha256.size() == 64);
        QCOMPARE(entry.status, status.isEmpty() ? classifyVerdict(path, entry.command) : status);
        QCOMPARE(entry.pid, pid);
        QCOMPARE(entry.filePath, path);
    }

    void listsAutostartUnitAndProfileFixtures()
    {
        const QString b = root->path() + "/b";
        const QString home = root->filePath("home");
        for (const char *name :
            { "first", "second", "hidden", "shown", "quoted", "txt", "dotfile", "shared", "unit",
                "unit2", "conf", "timer", "profile", "bg", "fg", "exec-target", "shc" })
            QVERIFY(writeProgram(b + "/" + name));

        const QString autostart = home + "/.config/autostart/";
        QVERIFY(writeFile(autostart + "two-exec.desktop",
            "[Desktop Entry]\nExec=" + b.toUtf8() + "/first\nName=x\nExec=" + b.toUtf8()
                + "/second --flag\n"));
        QVERIFY(writeFile(
            autostart + "hidden.desktop", "Exec=" + b.toUtf8() + "/hidden\nHidden= true \n"));
        // A later Hidden= line wins, and only the exact word "true" hides.
        QVERIFY(writeFile(autostart + "shown.desktop",
            "Hidden=true\nExec=" + b.toUtf8() + "/shown\nHidden=True\n"));
        QVERIFY(writeFile(autostart + "quoted.desktop", "Exec=\"" + b.toUtf8() + "/quoted\"\n"));
        QVERIFY(writeFile(autostart + "notes.txt", "Exec=" + b.toUtf8() + "/txt\n"));
        QVERIFY(writeFile(autostart + ".dot.desktop", "Exec=" + b.toUtf8() + "/dotfile\n"));
        QVERIFY(writeFile(autostart + "shared.desktop", "Exec=" + b.toUtf8() + "/shared\n"));

        const QString units = home + "/.config/systemd/user/";
        QVERIFY(writeFile(units + "svc.service",
            "[Unit]\nDescription=x\n[Service]\n  ExecStart=" + b.toUtf8()
                + "/unit --arg\nExecStart=" + b.toUtf8() + "/unit2\n"));
        QVERIFY(writeFile(units + "shared.service", "ExecStart=" + b.toUtf8() + "/shared\n"));
        QVERIFY(writeFile(units + "plain.timer", "[Timer]\nOnCalendar=daily\n"));
        QVERIFY(writeFile(units + "notes.conf", "ExecStart=" + b.toUtf8() + "/conf\n"));
        QVERIFY(writeFile(home + "/.local/share/systemd/user/late.timer",
            "ExecStart=" + b.toUtf8() + "/timer\n"));

        const QString longLine = "nohup " + b + "/profile --daemon --verbose > /dev/null 2>&1 &";
        QVERIFY(longLine.size() > 60);
        QVERIFY(writeFile(home + "/.bashrc",
            QStringList {
                "# nohup " + b + "/profile &",
                "alias ll='ls -l'",
                "export X=1",
                "  " + longLine,
                "   " + b + "/bg &   ",
                b + "/fg",
                "cd " + b,
                "exec " + b + "/exec-target",
                b + "/shared &",
                "sh -c " + b + "/shc &",
                "nohup " + b + "/missing &",
            }
                .join('\n')
                .toUtf8()));

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;

        QStringList got;
        for (const PersistenceEntry &e : ownLocationEntries(sweep.entries)) {
            QCOMPARE(e.pid, -1);
            QCOMPARE(e.sha256, sha256OfFile(e.filePath));
            QVERIFY(isVerdictWord(e.status));
            got.append(describe(e));
        }
        QStringList want = {
            "Autostart | two-exec.desktop | @/second | @/second --flag | XDGAutostart",
            "Autostart | shown.desktop | @/shown | @/shown | XDGAutostart",
            "Autostart | quoted.desktop | @/quoted | \"@/quoted\" | XDGAutostart",
            "Autostart | shared.desktop | @/shared | @/shared | XDGAutostart",
            "Systemd User Unit | svc.service | @/unit | @/unit --arg | SystemdUser",
            "Systemd User Unit | svc.service | @/unit2 | @/unit2 | SystemdUser",
            "Systemd User Unit | late.timer | @/timer | @/timer | SystemdUser",
            "Shell Profile | " + longLine.left(60) + " | @/profile | " + longLine
                + " | ShellProfile",
            "Shell Profile | @/bg & | @/bg | @/bg & | ShellProfile",
            "Shell Profile | exec @/exec-target | @/exec-target | exec @/exec-target | "
            "ShellProfile",
        };
        want.replaceInStrings("@", b);
        // Folders are read in directory order, so only the families' order is fixed.
        QCOMPARE(familyRanks(got), familyRanks(want));
        got.sort();
        want.sort();
        QCOMPARE(got, want);
    }

    void listsCrontabLinesOnce()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for the crontab spool");
        const QString c = root->path() + "/c";
        for (const char *name : { "reboot", "job", "long", "autostarted", "spooled" })
            QVERIFY(writeProgram(c + "/" + name));

        const QString longLine
            = "0 3 * * * " + c + "/long --with --many --options --to --pass --the --limit";
        QVERIFY(longLine.size() > 60);
        const QString table = QStringList {
            "# m h dom mon dow command",
            "SHELL=/bin/sh",
            "@reboot " + c + "/reboot",
            "*/5 * * * * " + c + "/job --quiet",
            longLine,
            "1 1 * * * " + c + "/job",
            "2 2 * * * " + c + "/autostarted",
            "",
        }.join('\n');
        QProcess install;
        install.start("crontab", { "-" });
        QVERIFY(install.waitForStarted(10000));
        install.write(table.toUtf8());
        install.closeWriteChannel();
        QVERIFY(install.waitForFinished(10000));
        QCOMPARE(install.exitCode(), 0);
        // Another user's table is only in the spool folder.
        QVERIFY(writeFile(kCrontabs + "/hvother", ("0 0 * * * " + c + "/spooled\n").toUtf8()));
        QVERIFY(writeFile(root->filePath("home/.config/autostart/a.desktop"),
            ("Exec=" + c + "/autostarted\n").toUtf8()));

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;

        QStringList got;
        for (const PersistenceEntry &e : ownLocationEntries(sweep.entries))
            got.append(describe(e));
        QStringList want = {
            "Crontab | */5 * * * * @/job --quiet | @/job | @/job --quiet | Crontab",
            "Crontab | " + longLine.left(60) + " | @/long | " + longLine.section(' ', 5)
                + " | Crontab",
            "Crontab | 2 2 * * * @/autostarted | @/autostarted | @/autostarted | Crontab",
            "Crontab | 0 0 * * * @/spooled | @/spooled | @/spooled | Crontab",
        };
        want.replaceInStrings("@", c);
        // cron's "@" schedules stand for the five time fields.
        want.prepend(QString("Crontab | @reboot @/reboot | @/reboot | @/reboot | Crontab")
                         .replace("@/", c + "/"));
        QCOMPARE(got, want);
    }

    // Each padded or oddly written entry is read as the program that reads it
    // would; a file or line beyond the reading bound is listed itself. "{b}"
    // stands for the programs' folder, "{home}" for HOME; "crontab" is the
    // user's table, installed through crontab(1), "spool" another user's. The "{fill}" row's line
    // ends in "\r\n".
    void listsEntriesHiddenByPaddingOrSyntax_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("sparseSize"); // grown to this size with holes, 0: as is
        QTest::addColumn<QStringList>("want");

        const QByteArray comments = QByteArray("# keep this comment\n").repeated(56000);
        QVERIFY(comments.size() > (1 << 20));
        const QByteArray blanks(8192, ' ');
        const QString profileEvil
            = "Shell Profile | nohup {b}/evil & | {b}/evil | nohup {b}/evil & "
              "| ShellProfile";
        const QString desktopEvil2
            = "Autostart | pad.desktop | {b}/evil2 | {b}/evil2 | XDGAutostart";
        const QString unitEvil4
            = "Systemd User Unit | pad.service | {b}/evil4 | {b}/evil4 | SystemdUser";
        const QString bashrc = ".bashrc";
        const QString desktop = ".config/autostart/pad.desktop";
        const QString unit = ".config/systemd/user/pad.service";
        auto unitEntry = [](const QString &command, const QString &program) {
            return QStringList { "Systemd User Unit | pad.service | {b}/" + program + " | "
                + command + " | SystemdUser" };
        };
        auto add = [](const char *name, const QString &file, const QByteArray &content,
                       const QStringList &want, qint64 sparse = 0) {
            QTest::newRow(name) << file << content << sparse << want;
        };

        add("profile after 1 MiB of comments", bashrc, comments + "nohup {b}/evil &\n",
            { profileEvil });
        add("profile line after 8192 blanks", bashrc, blanks + "nohup {b}/evil &\n",
            { profileEvil });
        add("profile, unpadded", bashrc, "nohup {b}/evil &\n", { profileEvil });
        add("Exec= with 8192 blanks", desktop, "[Desktop Entry]\nExec=" + blanks + "{b}/evil2\n",
            { desktopEvil2 });
        add("Exec=, unpadded", desktop, "[Desktop Entry]\nExec={b}/evil2\n", { desktopEvil2 });
        add("unit after 1 MiB of comments", unit,
            "[Service]\n" + comments + "ExecStart={b}/evil4\n", { unitEvil4 });
        add("unit, unpadded", unit, "[Service]\nExecStart={b}/evil4\n", { unitEvil4 });

        add("crontab @reboot", "crontab", "@reboot {b}/evil\n",
            { "Crontab | @reboot {b}/evil | {b}/evil | {b}/evil | Crontab" });
        add("crontab @hourly with options", "crontab", "@hourly   {b}/evil --quiet\n",
            { "Crontab | @hourly   {b}/evil --quiet | {b}/evil | {b}/evil --quiet | Crontab" });
        // crontab(1) refuses to install this one; cron skips it.
        add("spooled table, unknown @ word", "spool", "@often {b}/evil\n", {});
        add("spooled table, @daily", "spool", "@daily {b}/evil\n",
            { "Crontab | @daily {b}/evil | {b}/evil | {b}/evil | Crontab" });
        add("crontab five fields, unchanged", "crontab", "0 * * * * {b}/evil\n",
            { "Crontab | 0 * * * * {b}/evil | {b}/evil | {b}/evil | Crontab" });

        for (const char *flags : { "-", "@", "+", "!", "!!", ":", "-@", "+!!:" }) {
            const QString command = QString::fromLatin1(flags) + "{b}/evil4";
            QTest::newRow(qPrintable(QString("ExecStart flags %1").arg(flags)))
                << unit << ("[Service]\nExecStart=" + command.toUtf8() + "\n") << qint64(0)
                << unitEntry(command, "evil4");
        }
        add("ExecStart @ names the program's argv[0]", unit,
            "[Service]\nExecStart=@sh shown-name {b}/evil4\n",
            unitEntry("@sh shown-name {b}/evil4", "evil4"));
        add("ExecStart blanks around =", unit, "[Service]\nExecStart = {b}/evil4\n",
            unitEntry("{b}/evil4", "evil4"));
        add("ExecStart in [Unit] is no decoy", unit,
            "[Unit]\nExecStart={b}/decoy\n[Service]\nExecStart={b}/evil4\n",
            unitEntry("{b}/evil4", "evil4"));
        add("empty ExecStart= clears the earlier one", unit,
            "[Service]\nExecStart={b}/decoy\nExecStart=\nExecStart={b}/evil4\n",
            unitEntry("{b}/evil4", "evil4"));

        add("Exec with blanks around =", desktop, "[Desktop Entry]\n  Exec = {b}/evil2\n",
            { desktopEvil2 });
        add("Exec in a later action is no decoy", desktop,
            "[Desktop Entry]\nExec={b}/evil2\n[Desktop Action decoy]\nExec={b}/decoy\n",
            { desktopEvil2 });
        add("Hidden in an action hides nothing", desktop,
            "[Desktop Entry]\nExec={b}/evil2\n[Desktop Action a]\nHidden=true\n", { desktopEvil2 });
        add("Hidden with blanks around = hides", desktop,
            "[Desktop Entry]\nExec={b}/evil2\nHidden = true\n", {});

        // Each line as the program that runs it reads it.
        add("profile, NUL inside the program", bashrc, QByteArray("nohup {b}/ev") + '\0' + "il &\n",
            { profileEvil });
        add("spooled table, NUL ends the line for cron", "spool",
            QByteArray("* * * * * {b}/ev") + '\0' + "il\n",
            { "Crontab | * * * * * {b}/ev | {b}/ev | {b}/ev | Crontab" });
        add("crontab, quoted program", "crontab", "* * * * * \"{b}/sp ace/evil\" -q\n",
            { "Crontab | * * * * * \"{b}/sp ace/evil\" -q | {b}/sp ace/evil | \"{b}/sp "
              "ace/evil\" -q | Crontab" });
        add("crontab, input after %", "crontab", "0 * * * * {b}/evil%input\n",
            { "Crontab | 0 * * * * {b}/evil%input | {b}/evil | {b}/evil%input | Crontab" });
        add("every ExecStart of a oneshot unit", unit,
            "[Service]\nType=oneshot\nExecStart={b}/evil\nExecStart={b}/evil4\n",
            unitEntry("{b}/evil", "evil") + unitEntry("{b}/evil4", "evil4"));
        add("ExecStart continued on the next line", unit,
            "[Service]\nExecStart=\\\n# between\n  {b}/evil4 --x\n",
            unitEntry("{b}/evil4 --x", "evil4"));
        add("ExecStart with a quoted program", unit, "[Service]\nExecStart=-\"{b}/sp ace/evil\"\n",
            { "Systemd User Unit | pad.service | {b}/sp ace/evil | -\"{b}/sp ace/evil\" | "
              "SystemdUser" });
        add("ExecStart with two commands", unit, "[Service]\nExecStart={b}/decoy ; {b}/evil4\n",
            { "Systemd User Unit | pad.service | {b}/decoy | {b}/decoy ; {b}/evil4 | SystemdUser",
                "Systemd User Unit | pad.service | {b}/evil4 | {b}/decoy ; {b}/evil4 | "
                "SystemdUser" });
        add("Exec with a quoted program and a field code", desktop,
            "[Desktop Entry]\nExec=\"{b}/sp ace/evil\" %u\n",
            { "Autostart | pad.desktop | {b}/sp ace/evil | \"{b}/sp ace/evil\" %u | "
              "XDGAutostart" });

        const QByteArray command = "nohup {b}/evil &";
        add("line of exactly the bound", bashrc, "{fill}" + command + "\r\n", { profileEvil });
        add("line beyond the bound", bashrc,
            QByteArray(PersistenceLineMaxBytes + 1, 'x') + "\n" + command + "\n",
            { profileEvil,
                "Shell Profile | .bashrc | {home}/.bashrc | <line longer than 1 MiB> | "
                "ShellProfile" });
        add("unterminated last line beyond the bound", desktop,
            "[Desktop Entry]\nExec={b}/evil2\n" + QByteArray(PersistenceLineMaxBytes + 1, ' '),
            { desktopEvil2,
                "Autostart | pad.desktop | {home}/" + desktop
                    + " | <line longer than 1 MiB> | XDGAutostart" });
        add("file beyond the bound", bashrc, command + "\n",
            { profileEvil,
                "Shell Profile | .bashrc | {home}/.bashrc | <file larger than 64 MiB> | "
                "ShellProfile" },
            PersistenceFileMaxBytes + 1);
    }

    void listsEntriesHiddenByPaddingOrSyntax()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(qint64, sparseSize);
        QFETCH(QStringList, want);
        const QString b = root->path() + "/b";
        const QString home = root->filePath("home");
        for (const char *name : { "evil", "evil2", "evil4", "decoy", "ev", "sp ace/evil" })
            QVERIFY(writeProgram(b + "/" + name));
        content.replace("{b}", b.toUtf8());
        // "{fill}": blanks that make its line exactly as long as the line bound.
        if (const qsizetype at = content.indexOf("{fill}"); at >= 0) {
            const qsizetype end = content.indexOf('\r', at);
            const QByteArray fill(PersistenceLineMaxBytes - (end - at - 6), ' ');
            content.replace(at, 6, fill);
        }
        want.replaceInStrings("{b}", b);
        want.replaceInStrings("{home}", home);

        if (file == "crontab" || file == "spool") {
            if (!halvane::test::isIsolated())
                QSKIP("needs a private mount namespace for the crontab spool");
            if (file == "crontab")
                installCrontab(content);
            else
                QVERIFY(writeFile(kCrontabs + "/hvother", content));
        } else {
            const QString path = home + "/" + file;
            QVERIFY(writeFile(path, content));
            if (sparseSize > 0)
                QVERIFY(growSparse(path, sparseSize));
        }

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;
        QStringList got;
        for (const PersistenceEntry &e : ownLocationEntries(sweep.entries)) {
            got.append(describe(e));
            // A file read only in part is suspicious in itself.
            const bool partial = e.command.startsWith('<');
            QCOMPARE(e.status,
                partial ? QString(VerdictSuspicious) : classifyVerdict(e.filePath, e.command));
            const bool hashed = !e.command.startsWith("<file larger");
            QCOMPARE(e.sha256, hashed ? sha256OfFile(e.filePath) : QString());
        }
        QCOMPARE(got, want);
    }

    // Anyone may name a file in an autostart line: one beyond the hash bound
    // (a sparse terabyte costs no disk) is listed unhashed and suspicious
    // with the reason, at once; a program of a few hundred MiB is hashed.
    void boundsTheHashOfAProgram_data()
    {
        QTest::addColumn<QString>("file"); // below HOME, or "spool" for another user's table
        QTest::addColumn<QByteArray>("content"); // "{p}" is the program
        QTest::addColumn<qint64>("size"); // of the program, sparse
        QTest::addColumn<QString>("name");

        const qint64 terabyte = qint64(1) << 40;
        QTest::newRow("profile names a sparse terabyte")
            << ".bashrc" << QByteArray("nohup {p} &\n") << terabyte << "nohup {p} &";
        QTest::newRow("autostart file names it")
            << ".config/autostart/big.desktop" << QByteArray("[Desktop Entry]\nExec={p}\n")
            << terabyte << "big.desktop";
        QTest::newRow("unit names it")
            << ".config/systemd/user/big.service" << QByteArray("[Service]\nExecStart={p}\n")
            << terabyte << "big.service";
        QTest::newRow("another user's crontab names it")
            << "spool" << QByteArray("* * * * * {p}\n") << terabyte << "* * * * * {p}";
        QTest::newRow("one byte beyond the bound") << ".bashrc" << QByteArray("nohup {p} &\n")
                                                   << PersistenceHashMaxBytes + 1 << "nohup {p} &";
        QTest::newRow("a program of 300 MiB is hashed")
            << ".bashrc" << QByteArray("nohup {p} &\n") << (qint64(300) << 20) << "nohup {p} &";
    }

    void boundsTheHashOfAProgram()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(qint64, size);
        QFETCH(QString, name);
        if (file == "spool" && !halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for the crontab spool");
        const QString program = root->filePath("big");
        QFile big(program);
        QVERIFY(big.open(QIODevice::WriteOnly));
        if (!big.resize(size))
            QSKIP(qPrintable(QString("%1 cannot hold a sparse file of %2 bytes: %3")
                                 .arg(root->path())
                                 .arg(size)
                                 .arg(big.errorString())));
        big.close();
        QVERIFY(big.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        content.replace("{p}", program.toUtf8());
        name.replace("{p}", program);
        QVERIFY(writeFile(
            file == "spool" ? kCrontabs + "/hvother" : root->filePath("home/" + file), content));

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;
        const QList<PersistenceEntry> own = ownLocationEntries(sweep.entries);
        QCOMPARE(own.size(), 1);
        const PersistenceEntry &e = own.first();
        QCOMPARE(e.name, name);
        QCOMPARE(e.filePath, program);
        if (size <= PersistenceHashMaxBytes) {
            QCOMPARE(e.sha256, sha256OfFile(program));
            QCOMPARE(e.note, QString());
            QCOMPARE(e.status, classifyVerdict(e.filePath, e.command));
        } else {
            QCOMPARE(e.sha256, QString());
            QCOMPARE(e.note, QString("not hashed: larger than 1024 MiB"));
            QCOMPARE(e.status, QString(VerdictSuspicious));
        }
    }

    // "crontab -l" is read as it prints, within the bounds of a file: a table
    // beyond them, a listing that never ends and one that crashes are each
    // listed as an entry, next to what was read before.
    void readsCrontabListingWithinBounds_data()
    {
        QTest::addColumn<QByteArray>("script"); // the crontab program; "{b}" the programs' folder
        QTest::addColumn<QString>("entry"); // the listing's own entry, "" for none

        QTest::newRow("table beyond 64 MiB, then silence") << QByteArray(
            "echo '@reboot {b}/evil'\nyes '# padding' | head -c 104857600\nexec "
            "sleep 30\n") << "Crontab | crontab -l |  | <file larger than 64 MiB> | Crontab";
        QTest::newRow("listing that never ends")
            << QByteArray("echo '@reboot {b}/evil'\nexec sleep 30\n")
            << "Crontab | crontab -l |  | <no answer within 3 s> | Crontab";
        QTest::newRow("listing that crashes")
            << QByteArray("echo '@reboot {b}/evil'\nkill -SEGV $$\n")
            << "Crontab | crontab -l |  | <crontab -l crashed> | Crontab";
        QTest::newRow("a whole listing") << QByteArray("echo '@reboot {b}/evil'\n") << "";
    }

    void readsCrontabListingWithinBounds()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, entry);
        const QString b = root->path() + "/b";
        QVERIFY(writeProgram(b + "/evil"));
        const QString bin = root->filePath("fakebin");
        QVERIFY(writeFile(bin + "/crontab", "#!/bin/sh\n" + script.replace("{b}", b.toUtf8()),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ":" + savedPath);

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;
        QStringList got;
        for (const PersistenceEntry &e : std::as_const(sweep.entries)) {
            if (e.filePath.startsWith(root->path() + "/") || e.name == "crontab -l") {
                got.append(describe(e));
                if (e.name == "crontab -l") {
                    QCOMPARE(e.status, QString(VerdictSuspicious));
                    QCOMPARE(e.note, "not read in full: " + e.command.mid(1, e.command.size() - 2));
                }
            }
        }
        QStringList want { "Crontab | @reboot {b}/evil | {b}/evil | {b}/evil | Crontab" };
        want.replaceInStrings("{b}", b);
        if (!entry.isEmpty())
            want.append(entry);
        QCOMPARE(got, want);
    }

    void listsProcessesRunFromTemporaryFolders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("deleteAfterStart");

        QTest::newRow("/tmp") << QDir::tempPath() << false;
        QTest::newRow("/dev/shm") << "/dev/shm" << false;
        QTest::newRow("/var/tmp") << "/var/tmp" << false;
        QTest::newRow("/tmp, deleted after start") << QDir::tempPath() << true;
        QTest::newRow("/dev/shm, deleted after start") << "/dev/shm" << true;
        QTest::newRow("upper-case TMP") << kSpool + "/TMP" << false;
    }

    void listsProcessesRunFromTemporaryFolders()
    {
        QFETCH(QString, folder);
        QFETCH(bool, deleteAfterStart);
        if (folder.startsWith(kSpool) && !halvane::test::isIsolated())
            QSKIP("needs the private tmpfs spool for a folder named TMP");
        QVERIFY(QDir().mkpath(folder));
        QTemporaryDir dir(folder + "/hv-XXXXXX");
        QVERIFY(dir.isValid());
        const QString copy = QFileInfo(dir.filePath("hv-sleep")).absoluteFilePath();
        QVERIFY(QFile::copy("/bin/sleep", copy));
        QVERIFY(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

        Child child;
        child.start(copy, { "600" });
        QVERIFY(child.waitForStarted(10000));
        if (deleteAfterStart) {
            QVERIFY(QFile::remove(copy));
            QVERIFY(procfs::exeLink(child.processId()).endsWith(" (deleted)"));
        }

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;
        const QList<PersistenceEntry> mine = entriesForPid(sweep.entries, child.processId());
        QCOMPARE(mine.size(), 1);
        const PersistenceEntry &e = mine.first();
        QCOMPARE(describe(e), describe("Process", "hv-sleep", copy, copy, "ProcessInspection"));
        QCOMPARE(e.sha256, QString());
        QVERIFY(isVerdictWord(e.status));
        QVERIFY(!e.timestamp.isEmpty());
    }

    void listsProcessesByTheirMappings_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("pathless");

        QTest::newRow("rwxp") << QStringList { "rwxp" } << true << false;
        QTest::newRow("rwxs") << QStringList { "rwxs" } << true << false;
        QTest::newRow("r-xp") << QStringList { "r-xp" } << false << false;
        QTest::newRow("rw-p") << QStringList { "rw-p" } << false << false;
        QTest::newRow("memfd with rwxp") << QStringList { "--memfd", "rwxp" } << true << true;
        QTest::newRow("memfd without rwx") << QStringList { "--memfd", "none" } << false << true;
    }

    void listsProcessesByTheirMappings()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, listed);
        QFETCH(bool, pathless);
        const QString helper = helperPath();
#if defined(__SANITIZE_ADDRESS__)
        if (!listed)
            QSKIP("the address sanitizer runtime maps rwx memory of its own");
#endif

        halvane::test::HelperProcess child("mapping_sleeper", args);
        QVERIFY2(child.waitReady(), qPrintable(child.errorOutput()));
        const qint32 pid = child.pid();
        if (pathless)
            QVERIFY(procfs::exeLink(pid).startsWith("/memfd:"));

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;
        const QList<PersistenceEntry> mine = entriesForPid(sweep.entries, pid);
        QCOMPARE(mine.size(), listed ? 1 : 0);
        if (!listed)
            return;
        const PersistenceEntry &e = mine.first();
        const QString want = pathless
            ? describe("Process", QString("pid %1").arg(pid), "", "<anonymous rwx mapping>",
                "MemoryInjection")
            : describe("Process", "mapping_sleeper", helper, helper, "MemoryInjection");
        QCOMPARE(describe(e), want);
        QCOMPARE(e.pid, pid);
        QCOMPARE(e.sha256, QString());
        QCOMPARE(e.status, classifyVerdict(e.filePath, e.command));
    }

    void deliversLocationsBeforeProcessesOnTheScannerThread()
    {
        const QString b = root->path() + "/b";
        QVERIFY(writeProgram(b + "/prog"));
        QVERIFY(writeFile(root->filePath("home/.config/autostart/x.desktop"),
            ("Exec=" + b + "/prog\n").toUtf8()));
        // At least one process entry, whatever else the machine runs.
        halvane::test::HelperProcess child("mapping_sleeper", { "rwxp" });
        QVERIFY2(child.waitReady(), qPrintable(child.errorOutput()));

        SweepResult sweep;
        runSweep(&sweep);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ownLocationEntries(sweep.entries).size(), 1);
        QCOMPARE(entriesForPid(sweep.entries, child.pid()).size(), 1);

        bool inProcesses = false;
        for (const PersistenceEntry &e : std::as_const(sweep.entries)) {
            const bool process = e.locationType == "Process";
            QVERIFY2(process || !inProcesses, qPrintable("location after process: " + describe(e)));
            inProcesses = inProcesses || process;
            if (process) {
                QVERIFY(e.pid > 0);
                QCOMPARE(e.sha256, QString());
                QVERIFY(!isKernelThread(e.pid));
            } else {
                QCOMPARE(e.pid, -1);
            }
            QVERIFY(!e.status.isEmpty());
            QVERIFY(!e.timestamp.isEmpty());
        }
    }

    void twoSweepsInARowFinishTwice()
    {
        const QString b = root->path() + "/b";
        QVERIFY(writeProgram(b + "/prog"));
        QVERIFY(writeFile(root->filePath("home/.config/autostart/x.desktop"),
            ("Exec=" + b + "/prog\n").toUtf8()));

        PersistenceScanner scanner;
        int finished = 0;
        int fixtureSeen = 0;
        bool entryAfterLastFinish = false;
        connect(&scanner, &PersistenceScanner::entryFound, this, [&](const PersistenceEntry &e) {
            if (finished == 2)
                entryAfterLastFinish = true;
            if (e.filePath == b + "/prog")
                ++fixtureSeen;
        });
        connect(&scanner, &PersistenceScanner::scanFinished, this, [&] { ++finished; });
        scanner.scanAsync();
        scanner.scanAsync();
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 120000);
        QTest::qWait(100);
        QCOMPARE(finished, 2);
        QVERIFY(!entryAfterLastFinish);
        // The later job's list is announced once; the earlier one's at most once.
        QVERIFY2(fixtureSeen == 1 || fixtureSeen == 2, qPrintable(QString::number(fixtureSeen)));
    }

    void destructorWaitsForARunningSweep()
    {
        const QString started = root->filePath("started");
        const QString done = root->filePath("done");
        installSlowCrontab(started, done);

        QObject receiver;
        int signals_ = 0;
        auto scanner = std::make_unique<PersistenceScanner>();
        connect(scanner.get(), &PersistenceScanner::entryFound, &receiver, [&] { ++signals_; });
        connect(scanner.get(), &PersistenceScanner::scanFinished, &receiver, [&] { ++signals_; });
        scanner->scanAsync();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 30000);
        scanner.reset();
        // The job waited for its crontab -l, so the destructor waited for the job.
        QVERIFY(QFile::exists(done));
        QTest::qWait(200);
        QCOMPARE(signals_, 0);
    }

    void destructorDropsASweepNotYetStarted()
    {
        const QString started = root->filePath("started");
        installSlowCrontab(started, root->filePath("done"));

        // Occupy every pool thread so that the sweep stays queued.
        QThreadPool *pool = QThreadPool::globalInstance();
        QSemaphore release;
        QSemaphore running;
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            pool->start([&] {
                running.release();
                release.acquire();
            });
        }
        QVERIFY(running.tryAcquire(threads, 30000));

        auto scanner = std::make_unique<PersistenceScanner>();
        scanner->scanAsync();
        scanner.reset();
        release.release(threads);
        QVERIFY(pool->waitForDone(30000));
        QVERIFY(!QFile::exists(started));
    }

private:
    static void runSweep(SweepResult *result)
    {
        PersistenceScanner scanner;
        QThread *const mainThread = QThread::currentThread();
        bool offThread = false;
        bool entryAfterFinish = false;
        connect(
            &scanner, &PersistenceScanner::entryFound, &scanner, [&](const PersistenceEntry &e) {
                offThread = offThread || QThread::currentThread() != mainThread;
                entryAfterFinish = entryAfterFinish || result->finished > 0;
                result->entries.append(e);
            });
        connect(&scanner, &PersistenceScanner::scanFinished, &scanner, [&] {
            offThread = offThread || QThread::currentThread() != mainThread;
            ++result->finished;
        });
        scanner.scanAsync();
        QVERIFY2(result->entries.isEmpty() && result->finished == 0,
            "signal emitted before scanAsync returned");
        QTRY_COMPARE_WITH_TIMEOUT(result->finished, 1, 120000);
        QVERIFY(!offThread);
        QVERIFY(!entryAfterFinish);
    }

    QList<PersistenceEntry> ownLocationEntries(const QList<PersistenceEntry> &entries) const
    {
        QList<PersistenceEntry> own;
        for (const PersistenceEntry &e : entries) {
            if (e.locationType != "Process" && e.filePath.startsWith(root->path() + "/"))
                own.append(e);
        }
        return own;
    }

    static QList<PersistenceEntry> entriesForPid(const QList<PersistenceEntry> &entries, qint64 pid)
    {
        QList<PersistenceEntry> own;
        for (const PersistenceEntry &e : entries) {
            if (e.pid == pid)
                own.append(e);
        }
        return own;
    }

    static QList<int> familyRanks(const QStringList &described)
    {
        const QStringList order = { "Crontab", "Autostart", "Systemd User Unit", "Shell Profile" };
        QList<int> ranks;
        for (const QString &line : described)
            ranks.append(order.indexOf(line.section(" | ", 0, 0)));
        return ranks;
    }

    static bool isKernelThread(qint64 pid)
    {
        const auto stat = procfs::readStat(pid);
        return pid == 2 || (stat && stat->ppid == 2);
    }

    static QString helperPath()
    {
        return QFileInfo(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/mapping_sleeper"))
            .canonicalFilePath();
    }

    void installCrontab(const QByteArray &table)
    {
        QProcess install;
        install.start("crontab", { "-" });
        QVERIFY(install.waitForStarted(10000));
        install.write(table);
        install.closeWriteChannel();
        QVERIFY(install.waitForFinished(10000));
        QCOMPARE(install.exitCode(), 0);
    }

    // Grows a file to size with holes and a newline every 512 KiB, so that
    // its lines stay within the line bound and its blocks are never written.
    static bool growSparse(const QString &path, qint64 size)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || !file.resize(size))
            return false;
        for (qint64 at = file.size() + (512 << 10); at < size; at += 512 << 10) {
            if (!file.seek(at) || file.write("\n", 1) != 1)
                return false;
        }
        return true;
    }

    // A crontab first in PATH that marks its start, takes a second, marks its end.
    void installSlowCrontab(const QString &started, const QString &done)
    {
        const QString bin = root->filePath("fakebin");
        QVERIFY(writeFile(bin + "/crontab",
            ("#!/bin/sh\ntouch '" + started + "'\nsleep 1\ntouch '" + done + "'\n").toUtf8(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ":" + savedPath);
    }

    std::unique_ptr<QTemporaryDir> root;
    QByteArray savedHome;
    QByteArray savedPath;
};

HALVANE_TEST_MAIN_ISOLATED(TestPersistenceScanner, halvane::test::Isolation::MountNamespace)
#include "tst_persistencescanner.moc"
