#include "isolation.h"
#include "persistenceremoval.h"
#include "persistencescanner.h"
#include "procfs.h"
#include "sleeper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions mode = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return false;
    file.close();
    return mode == QFile::Permissions() || file.setPermissions(mode);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool installCrontab(const QByteArray &content)
{
    QProcess crontab;
    crontab.start(QStringLiteral("crontab"), { QStringLiteral("-") });
    if (!crontab.waitForStarted(30000))
        return false;
    crontab.write(content);
    crontab.closeWriteChannel();
    return crontab.waitForFinished(30000) && crontab.exitCode() == 0;
}

QByteArray listCrontab()
{
    QProcess crontab;
    crontab.start(QStringLiteral("crontab"), { QStringLiteral("-l") });
    crontab.waitForFinished(30000);
    return crontab.readAllStandardOutput();
}

// Makes every SIGKILL the calling thread sends through a pidfd fail with
// EPERM, as a security module refusing it would; probes with signal 0 and
// every other thread are untouched. False where no such filter can be set.
bool refuseKillsOnThisThread()
{
#if defined(__x86_64__)
    const unsigned signalArgument = offsetof(struct seccomp_data, args) + sizeof(__u64);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, signalArgument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = { sizeof filter / sizeof filter[0], filter };
    // Without the thread-sync flag the filter binds this thread alone.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    return false;
#endif
}

const QByteArray kRecorder = "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$HALVANE_TEST_RECORD\"\n"
                             "exit \"${HALVANE_TEST_EXIT:-0}\"\n";

// A crontab that lists $HALVANE_TEST_CRONTAB and records the table it is given.
const QByteArray kCrontab = "#!/bin/sh\n"
                            "if [ \"$1\" = -l ]; then cat \"$HALVANE_TEST_CRONTAB\"; exit 0; fi\n"
                            "cat > \"$HALVANE_TEST_RECORD\"\n"
                            "exit \"${HALVANE_TEST_EXIT:-0}\"\n";

} // namespace

using halvane::test::Sleeper;

class TestPersistenceRemoval : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir temp;
    QString home;
    QString standIns; // recording stand-ins for systemctl and kill
    QString record;
    QByteArray savedHome;
    QByteArray savedPath;

    QString program(const QString &name)
    {
        const QString path = home + QStringLiteral("/bin/") + name;
        if (!QFileInfo::exists(path))
            writeFile(path, "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    void useStandIns(int exitCode)
    {
        qputenv("PATH", QFile::encodeName(standIns) + ':' + savedPath);
        qputenv("HALVANE_TEST_EXIT", QByteArray::number(exitCode));
        QFile::remove(record);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(temp.isValid());
        home = temp.path() + QStringLiteral("/home");
        standIns = temp.path() + QStringLiteral("/stand-ins");
        record = temp.path() + QStringLiteral("/record");
        QVERIFY(QDir().mkpath(home));
        const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        QVERIFY(writeFile(standIns + "/systemctl", kRecorder, exec));
        QVERIFY(writeFile(standIns + "/kill", kRecorder, exec));
        QVERIFY(writeFile(standIns + "/crontab", kCrontab, exec));
        savedHome = qgetenv("HOME");
        savedPath = qgetenv("PATH");
        qputenv("HOME", QFile::encodeName(home));
        qputenv("HALVANE_TEST_RECORD", QFile::encodeName(record));
        if (halvane::test::isIsolated()) {
            QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/var/spool/cron")));
            QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/etc/xdg/autostart")));
        }
    }

    void cleanup() { qputenv("PATH", savedPath); }

    void cleanupTestCase() { qputenv("HOME", savedHome); }

    void keysLinesByTheirFirstSixtyCharacters_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("key");
        const QString sixty = QString(60, QLatin1Char('a'));
        QTest::newRow("short, trimmed") << "  * * * * * x  "
                                        << "* * * * * x";
        QTest::newRow("long, cut") << sixty + "bbbb" << sixty;
        QTest::newRow("cut ends in a blank") << QString(59, 'a') + "  b" << QString(59, 'a');
    }

    void keysLinesByTheirFirstSixtyCharacters()
    {
        QFETCH(QString, line);
        QFETCH(QString, key);
        QCOMPARE(persistenceLineKey(line), key);
    }

    void deletesTheUsersAutostartFileButNotTheProgram()
    {
        const QString app = program("app");
        const QString desktop = home + "/.config/autostart/app.desktop";
        QVERIFY(writeFile(desktop, "[Desktop Entry]\nExec=" + app.toUtf8() + "\n"));

        PersistenceScanner scanner;
        QSignalSpy removed(&scanner, &PersistenceScanner::entryRemoved);
        QVERIFY(scanner.removeEntry("Autostart", app, "app.desktop"));
        QVERIFY(!QFileInfo::exists(desktop));
        QVERIFY(QFileInfo::exists(app));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(0).toString(), app);
        QCOMPARE(removed.at(0).at(1).toBool(), true);
    }

    void refusesAutostartNamesThatAreNoPlainFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("with a folder") << "sub/app.desktop";
        QTest::newRow("climbing out") << "../../.bashrc";
        QTest::newRow("not there") << "absent.desktop";
    }

    void refusesAutostartNamesThatAreNoPlainFile()
    {
        QFETCH(QString, name);
        QVERIFY(writeFile(home + "/.config/autostart/sub/app.desktop", "Exec=/bin/true\n"));
        QVERIFY(writeFile(home + "/.bashrc", "keep\n"));
        QVERIFY(!removeAutostartFile(name));
        QVERIFY(QFileInfo::exists(home + "/.config/autostart/sub/app.desktop"));
        QVERIFY(QFileInfo::exists(home + "/.bashrc"));
    }

    void leavesTheUsersHidingOverrideAndRemovesTheSystemFile()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for /etc/xdg/autostart");
        const QString user = home + "/.config/autostart/agent.desktop";
        const QString system = "/etc/xdg/autostart/agent.desktop";
        QVERIFY(writeFile(user, "[Desktop Entry]\nHidden= true \n"));
        QVERIFY(writeFile(system, "[Desktop Entry]\nExec=/bin/true\n"));

        QVERIFY(removeAutostartFile("agent.desktop"));
        QVERIFY(QFileInfo::exists(user));
        QVERIFY(!QFileInfo::exists(system));
        // Nothing left to remove: the override alone is not the listed entry.
        QVERIFY(!removeAutostartFile("agent.desktop"));
        QVERIFY(QFileInfo::exists(user));
    }

    // A user and a system autostart file of one name: the row names the
    // program, and only the file that starts it may go.
    void removesOnlyTheAutostartFileThatStartsTheProgram_data()
    {
        QTest::addColumn<QString>("listed"); // the row's program: "user", "system" or "other"
        QTest::addColumn<bool>("userRemoved");
        QTest::addColumn<bool>("systemRemoved");
        QTest::newRow("the system entry") << "system" << false << true;
        QTest::newRow("the user entry") << "user" << true << false;
        QTest::newRow("a program neither starts") << "other" << false << false;
    }

    void removesOnlyTheAutostartFileThatStartsTheProgram()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for /etc/xdg/autostart");
        QFETCH(QString, listed);
        QFETCH(bool, userRemoved);
        QFETCH(bool, systemRemoved);
        const QString userProgram = program("userprog");
        const QString systemProgram = program("sysprog");
        const QString user = home + "/.config/autostart/dup.desktop";
        const QString system = "/etc/xdg/autostart/dup.desktop";
        QVERIFY(writeFile(user, "[Desktop Entry]\nExec=" + userProgram.toUtf8() + "\n"));
        QVERIFY(writeFile(system, "[Desktop Entry]\nExec=" + systemProgram.toUtf8() + " --x\n"));

        const QString expected = listed == QLatin1String("user") ? userProgram
            : listed == QLatin1String("system")                  ? systemProgram
                                                                 : program("otherprog");
        PersistenceScanner scanner;
        QCOMPARE(scanner.removeEntry("Autostart", expected, "dup.desktop"),
            userRemoved || systemRemoved);
        QCOMPARE(!QFileInfo::exists(user), userRemoved);
        QCOMPARE(!QFileInfo::exists(system), systemRemoved);
        QVERIFY(QFileInfo::exists(userProgram) && QFileInfo::exists(systemProgram));
        QFile::remove(user);
        QFile::remove(system);
    }

    // The removal reads a line or file as the sweep lists it: cron's "@"
    // schedules, blanks around "=", and the desktop entry group's Exec only.
    void removesWhatTheSweepReadsItsWay_data()
    {
        QTest::addColumn<QString>("where"); // "crontab" or "autostart"
        QTest::addColumn<QByteArray>("content"); // "{p}" is the listed program
        QTest::addColumn<bool>("removed");
        QTest::newRow("@reboot line") << "crontab" << QByteArray("@reboot {p} --x\n") << true;
        QTest::newRow("Exec with blanks around =")
            << "autostart" << QByteArray("[Desktop Entry]\n  Exec = {p}\n") << true;
        QTest::newRow("Exec of an action starts nothing")
            << "autostart"
            << QByteArray("[Desktop Entry]\nExec=/bin/true\n[Desktop Action a]\nExec={p}\n")
            << false;
    }

    void removesWhatTheSweepReadsItsWay()
    {
        QFETCH(QString, where);
        QFETCH(QByteArray, content);
        QFETCH(bool, removed);
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for /var/spool/cron");
        const QString listed = program("listed");
        content.replace("{p}", listed.toUtf8());
        if (where == "crontab") {
            QVERIFY(installCrontab(content));
            const QString name = persistenceLineKey(QString::fromUtf8(content));
            QCOMPARE(removeCrontabLine(name, listed), removed);
            QCOMPARE(listCrontab(), removed ? QByteArray() : content);
        } else {
            const QString path = home + "/.config/autostart/listed.desktop";
            QVERIFY(writeFile(path, content));
            QCOMPARE(removeAutostartFile("listed.desktop", listed), removed);
            QCOMPARE(QFileInfo::exists(path), !removed);
            QFile::remove(path);
        }
    }

    void removesOneCrontabLineAndKeepsEveryOtherByte()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for /var/spool/cron");
        const QByteArray target = program("nightly").toUtf8();
        QByteArray longLine = "*/5 * * * * " + target + " --quiet --mode=full ";
        longLine += QByteArray(100 - longLine.size(), 'x');
        QCOMPARE(longLine.size(), 100);
        const QByteArray before = "# caf\xc3\xa9 \xff\xfe not UTF-8\n" + longLine
            + "\n0 1 * * * /bin/true \xe9t\xe9\n\n" + longLine + "\n";
        QVERIFY(installCrontab(before));
        QCOMPARE(listCrontab(), before);

        const QString name = QString::fromUtf8(longLine.left(60));
        QVERIFY(removeCrontabLine(name, QString::fromUtf8(target)));
        // Only the first of the two equal lines goes; the others keep their bytes
        // and the final newline.
        QCOMPARE(listCrontab(),
            "# caf\xc3\xa9 \xff\xfe not UTF-8\n0 1 * * * /bin/true \xe9t\xe9\n\n" + longLine
                + "\n");
    }

    void tellsApartCrontabLinesThatShareTheirKey()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for /var/spool/cron");
        // Both lines agree on their first 60 characters and start different programs.
        const QString folder = "long-" + QString(60, QLatin1Char('d'));
        const QString first = program(folder + "/first");
        const QString second = program(folder + "/second");
        const QByteArray a = "* * * * * " + first.toUtf8() + " --run\n";
        const QByteArray b = "* * * * * " + second.toUtf8() + " --run\n";
        QCOMPARE(a.left(60), b.left(60));
        QVERIFY(installCrontab(a + b));

        QVERIFY(removeCrontabLine(QString::fromUtf8(b.left(60)), second));
        QCOMPARE(listCrontab(), a);
        QVERIFY(!removeCrontabLine(QString::fromUtf8(a.left(60)), second));
        QCOMPARE(listCrontab(), a);
    }

    void leavesTheCrontabAloneWhenTheLineIsGone()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs a private mount namespace for /var/spool/cron");
        const QByteArray crontab = "0 2 * * * /bin/true keep\n";
        QVERIFY(installCrontab(crontab));
        struct stat before
        {
        };
        QCOMPARE(::stat("/var/spool/cron/crontabs/root", &before), 0);
        QVERIFY(!removeCrontabLine("0 3 * * * /bin/true gone"));
        struct stat after
        {
        };
        QCOMPARE(::stat("/var/spool/cron/crontabs/root", &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(listCrontab(), crontab);
    }

    // The line counts as removed only when crontab took the new table.
    void reportsWhetherCrontabTookTheNewTable_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("ok");
        QTest::newRow("crontab - exits 0") << 0 << true;
        QTest::newRow("crontab - exits 1") << 1 << false;
    }

    void reportsWhetherCrontabTookTheNewTable()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, ok);
        const QString listing = temp.path() + QStringLiteral("/crontab-listing");
        const QByteArray target = program("hourly").toUtf8();
        QVERIFY(writeFile(listing, "0 1 * * * /bin/true keep\n* * * * * " + target + " --run\n"));
        qputenv("HALVANE_TEST_CRONTAB", QFile::encodeName(listing));
        useStandIns(exitCode);
        // Never the machine's crontab: the stand-in must be the one found.
        QCOMPARE(QStandardPaths::findExecutable(QStringLiteral("crontab")),
            standIns + QStringLiteral("/crontab"));
        const QString line = QStringLiteral("* * * * * ") + QString::fromUtf8(target) + " --run";
        QCOMPARE(removeCrontabLine(persistenceLineKey(line), QString::fromUtf8(target)), ok);
        QCOMPARE(readFile(record), QByteArray("0 1 * * * /bin/true keep\n"));
    }

    void removesTheProfileLineFromTheFirstFileOnly()
    {
        const QByteArray runner = program("runner").toUtf8();
        const QByteArray line = "nohup " + runner + " --daemon >/dev/null 2>&1 &";
        const QString bashrc = home + "/.bashrc";
        const QString profile = home + "/.profile";
        QVERIFY(writeFile(bashrc, "alias ll='ls -l' \xff\n  " + line + "  \r\nexport A=1"));
        QVERIFY(writeFile(profile, line + "\n"));
        // Root editing a user's file: the owner and mode must survive.
        QCOMPARE(::chown(QFile::encodeName(bashrc).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(bashrc).constData(), 0640), 0);

        const QString name = persistenceLineKey(QString::fromUtf8(line));
        QVERIFY(removeShellProfileLine(name, QString::fromUtf8(runner)));
        QCOMPARE(readFile(bashrc), QByteArray("alias ll='ls -l' \xff\nexport A=1"));
        QCOMPARE(readFile(profile), line + "\n");
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(bashrc).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(st.st_uid, uid_t(65534));
        QCOMPARE(st.st_gid, gid_t(65534));
        QCOMPARE(QDir(home).entryList({ ".bashrc*" }, QDir::Files | QDir::Hidden),
            QStringList { ".bashrc" });

        // The next call finds it in .profile.
        QVERIFY(removeShellProfileLine(name, QString::fromUtf8(runner)));
        QCOMPARE(readFile(profile), QByteArray());
        QVERIFY(!removeShellProfileLine(name, QString::fromUtf8(runner)));
        QFile::remove(bashrc);
        QFile::remove(profile);
    }

    void keepsAProfileLineThatStartsAnotherProgram()
    {
        const QString folder = "p-" + QString(60, QLatin1Char('q'));
        const QByteArray mine = "nohup " + program(folder + "/mine").toUtf8() + " &";
        const QByteArray other = "nohup " + program(folder + "/other").toUtf8() + " &";
        const QString bashrc = home + "/.bashrc";
        QVERIFY(writeFile(bashrc, other + "\n" + mine + "\n"));
        QVERIFY(removeShellProfileLine(
            QString::fromUtf8(mine.left(60)), home + "/bin/" + folder + "/mine"));
        QCOMPARE(readFile(bashrc), other + "\n");
        QFile::remove(bashrc);
    }

    void systemctlFailureIsAFailure()
    {
        if (QStandardPaths::findExecutable("systemctl").isEmpty())
            QSKIP("systemctl is not installed");
        // No user bus here: systemctl --user exits with an error.
        PersistenceScanner scanner;
        QSignalSpy removed(&scanner, &PersistenceScanner::entryRemoved);
        QVERIFY(!scanner.removeEntry(
            "Systemd User Unit", "/usr/bin/true", "halvane-test-absent.service"));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(1).toBool(), false);
    }

    void disablesTheUnitWithItsExactArguments_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("ran");
        QTest::addColumn<bool>("ok");
        QTest::newRow("exits 0") << "agent.service" << 0 << true << true;
        QTest::newRow("exits 1") << "agent.service" << 1 << true << false;
        QTest::newRow("blank in the name") << "my agent.timer" << 0 << true << true;
        QTest::newRow("name read as an option") << "--global.service" << 0 << false << false;
        QTest::newRow("empty name") << QString() << 0 << false << false;
    }

    void disablesTheUnitWithItsExactArguments()
    {
        QFETCH(QString, unit);
        QFETCH(int, exitCode);
        QFETCH(bool, ran);
        QFETCH(bool, ok);
        useStandIns(exitCode);
        QCOMPARE(disableSystemdUserUnit(unit), ok);
        QCOMPARE(QFileInfo::exists(record), ran);
        if (ran)
            QCOMPARE(readFile(record), "--user\ndisable\n--now\n" + unit.toUtf8() + "\n");
    }

    void endsAListedSleepProcess()
    {
        Sleeper sleeper;
        QVERIFY(sleeper.start(QStringLiteral("/bin/sleep")));
        const QString exe = QFileInfo("/bin/sleep").canonicalFilePath();
        QCOMPARE(procfs::executablePath(sleeper.pid()), exe);
        // The signal goes through a pidfd, never through a kill found by PATH.
        useStandIns(1);
        QVERIFY(terminateProcess(sleeper.pid(), exe));
        QVERIFY(sleeper.process.waitForFinished(30000));
        QCOMPARE(sleeper.process.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFileInfo::exists(record));
    }

    // A kill the kernel refuses leaves the process running: that is a failure.
    void reportsARefusedKillAsAFailure()
    {
        Sleeper sleeper;
        QVERIFY(sleeper.start(QStringLiteral("/bin/sleep")));
        const QString exe = QFileInfo("/bin/sleep").canonicalFilePath();
        bool filtered = false;
        bool ended = true;
        std::thread refusing([&] {
            filtered = refuseKillsOnThisThread();
            if (filtered)
                ended = terminateProcess(sleeper.pid(), exe);
        });
        refusing.join();
        if (!filtered)
            QSKIP("cannot install a seccomp filter here");
        QVERIFY(!ended);
        QVERIFY(!sleeper.process.waitForFinished(500));
        QCOMPARE(sleeper.process.state(), QProcess::Running);
    }

    void endsAProcessWhoseProgramWasDeleted()
    {
        const QString copy = temp.path() + "/vanishing-sleep";
        QVERIFY(QFile::copy("/bin/sleep", copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
        Sleeper sleeper;
        QVERIFY(sleeper.start(copy));
        QVERIFY(QFile::remove(copy));
        QCOMPARE(procfs::executablePath(sleeper.pid()), copy);
        QVERIFY(terminateProcess(sleeper.pid(), copy));
        QVERIFY(sleeper.process.waitForFinished(30000));
    }

    void sparesAPidThatNowRunsAnotherProgram()
    {
        Sleeper sleeper;
        QVERIFY(sleeper.start(QStringLiteral("/bin/sleep")));
        useStandIns(0);
        QVERIFY(!terminateProcess(sleeper.pid(), "/tmp/dropper"));
        QVERIFY(!terminateProcess(sleeper.pid(), QString()));
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(sleeper.process.state(), QProcess::Running);
    }

    void refusesPidsWithoutRunningKill_data()
    {
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("exe");
        QTest::newRow("0") << 0 << QString();
        QTest::newRow("-1") << -1 << QString();
        QTest::newRow("init") << 1 << QFileInfo("/proc/1/exe").canonicalFilePath();
        QTest::newRow("this test")
            << int(::getpid()) << QFileInfo("/proc/self/exe").canonicalFilePath();
    }

    void refusesPidsWithoutRunningKill()
    {
        QFETCH(int, pid);
        QFETCH(QString, exe);
        useStandIns(0);
        QVERIFY(!terminateProcess(pid, exe));
        QVERIFY(!QFileInfo::exists(record));
    }

    void scannerLeavesProcessRowsToTheController()
    {
        PersistenceScanner scanner;
        QSignalSpy removed(&scanner, &PersistenceScanner::entryRemoved);
        useStandIns(0);
        QVERIFY(!scanner.removeEntry("Process", "/bin/sleep", "sleep"));
        QVERIFY(!scanner.removeEntry("autostart", "/bin/sleep", "x.desktop"));
        QCOMPARE(removed.size(), 2);
        QCOMPARE(removed.at(0).at(0).toString(), QStringLiteral("/bin/sleep"));
        QCOMPARE(removed.at(0).at(1).toBool(), false);
        QVERIFY(!QFileInfo::exists(record));
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestPersistenceRemoval, halvane::test::Isolation::MountNamespace)
#include "tst_persistenceremoval.moc"
