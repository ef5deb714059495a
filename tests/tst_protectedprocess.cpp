#include "descriptorlimit.h"
#include "isolation.h"
#include "pathcodec.h"
#include "procfs.h"
#include "protectedprocess.h"
#include "protectedprocesscache.h"
#include "sleeper.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using halvane::test::Sleeper;

// /srv as a tmpfs of this test's own mount namespace, with a bin folder:
// outside home and temporary folders, so a listed name protects there.
// False with a reason to skip, or with none when preparing it failed.
bool mountScratchSrv(QString &skipReason)
{
    if (!halvane::test::isIsolated()) {
        skipReason = QStringLiteral("needs root for tmpfs mounts in a private mount namespace");
        return false;
    }
    if (!QFileInfo(QStringLiteral("/srv")).isDir()) {
        skipReason = QStringLiteral("/srv does not exist here");
        return false;
    }
    return halvane::test::mountTmpfs(QStringLiteral("/srv"))
        && QDir().mkpath(QStringLiteral("/srv/bin"));
}

QString reason(const char *text)
{
    return QString::fromUtf8(text);
}

// Runs program (a shell) until flag exists, then the shell command afterwards.
bool startWaiter(
    QProcess &process, const QString &program, const QString &flag, const QString &afterwards)
{
    // The exe link changes early in an exec and the kernel's exec notice
    // comes at its end: a command the script ran shows the exec is over, so
    // no notice of it can reach a cache made afterwards.
    const QString ready = flag + QStringLiteral(".ready");
    const QString script = QStringLiteral(": > '%1'; while [ ! -e '%2' ]; do sleep 0.02; done; %3")
                               .arg(ready, flag, afterwards);
    process.start(program, { QStringLiteral("-c"), script });
    if (!process.waitForStarted(30000))
        return false;
    QDeadlineTimer deadline(30000);
    while (!QFile::exists(ready)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Forks of this test that only wait, at least `ordinary` of them above the
// system range; killed and reaped when the object goes.
struct PausedChildren
{
    std::vector<pid_t> pids;
    ~PausedChildren()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool start(int ordinary)
    {
        while (ordinary > 0) {
            const pid_t pid = ::fork();
            if (pid < 0)
                return false;
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    ::pause();
            }
            pids.push_back(pid);
            ordinary -= pid > MaxSystemPid ? 1 : 0;
        }
        return true;
    }
};

// Has the cache judge every child, each in a round of its own.
void judgeAll(ProtectedProcessCache &cache, const PausedChildren &children)
{
    for (pid_t pid : children.pids) {
        cache.beginRound();
        (void)cache.judge(int(pid), QStringLiteral("paused"));
    }
}

} // namespace

class TestProtectedProcess : public QObject
{
    Q_OBJECT

private slots:
    void listHoldsNoDuplicates()
    {
        QCOMPARE(ProtectedExecutables.size(), 44);
        QCOMPARE(
            QSet<QString>(ProtectedExecutables.begin(), ProtectedExecutables.end()).size(), 44);
    }

    void judgesPidsByRange_data()
    {
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("expected");

        const QString system = reason("system pid (≤ 1000)");
        QTest::newRow("0") << 0 << QString() << QString();
        QTest::newRow("-1") << -1 << QString() << QString();
        QTest::newRow("-1 with a listed image") << -1 << "/usr/bin/Xorg" << QString();
        QTest::newRow("1") << 1 << QString() << system;
        QTest::newRow("1000") << 1000 << QString() << system;
        QTest::newRow("1000 with an unlisted image") << 1000 << "/tmp/x" << system;
        // 1001 is past the system range, so only the program it runs can
        // decide: a listed image alone protects nothing.
        QTest::newRow("1001 with a listed image it does not run")
            << 1001 << "/usr/bin/Xorg" << QString();
    }

    void judgesPidsByRange()
    {
        QFETCH(int, pid);
        QFETCH(QString, image);
        QFETCH(QString, expected);
        QCOMPARE(protectionReason(pid, image), expected);
        QCOMPARE(isProtectedProcess(pid, image), !expected.isEmpty());
    }

    void protectsOwnProcessAndParent()
    {
        const int self = int(::getpid());
        const int parent = int(::getppid());
        if (self <= MaxSystemPid)
            QSKIP("the test's own pid lies in the system range");

        QVERIFY(sessionAncestors().contains(self));
        QVERIFY(buildSessionAncestors().contains(self));
        QVERIFY(!sessionAncestors().contains(1));
        QCOMPARE(protectionReason(self, QString()),
            QStringLiteral("EDR session ancestor (pid %1)").arg(self));
        if (parent > MaxSystemPid) {
            QVERIFY(isSessionAncestor(parent));
            QCOMPARE(protectionReason(parent, QStringLiteral("/tmp/anything")),
                QStringLiteral("EDR session ancestor (pid %1)").arg(parent));
        }
    }

    void laterChildIsNotAnAncestor()
    {
        QVERIFY(!sessionAncestors().isEmpty());
        Sleeper child;
        QVERIFY(child.start(QStringLiteral("/bin/sleep")));
        QVERIFY(!sessionAncestors().contains(child.pid()));
        QVERIFY(!isSessionAncestor(child.pid()));
        if (child.pid() > MaxSystemPid)
            QCOMPARE(protectionReason(child.pid(), QString()), QString());
    }

    // A process that reuses an ancestor's pid after the ancestor ended is not
    // protected: the ancestor set remembers start times. Runs in a pid
    // namespace of its own, where steering pid allocation harms nobody.
    void pidReusedAfterAncestorEndsIsNotProtected()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a private pid namespace");
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare(1) is not installed");

        QProcess helper;
        helper.start(unshare,
            { QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                QStringLiteral(HALVANE_TEST_HELPERS_DIR "/ancestorpidreuse") });
        QVERIFY(helper.waitForFinished(60000));
        const QByteArray out = helper.readAllStandardOutput();
        QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0,
            out + helper.readAllStandardError());
        const QList<QByteArray> lines = out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].trimmed(), QByteArray("alive: EDR session ancestor (pid 5000)"));
        // Ended but not yet reused: still held, nothing else can be hit.
        QCOMPARE(lines[1].trimmed(), QByteArray("ended: EDR session ancestor (pid 5000)"));
        QCOMPARE(lines[2].trimmed(), QByteArray("reused:"));
    }

    void judgesRunningProgramsByPathAndName_data()
    {
        QTest::addColumn<QString>("location"); // where the program's folder lies
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("launchedAs"); // a link to the program, or empty
        // "-" means the kernel's process name; "~" the path it was launched
        // by, reached through a link to its folder named by a byte that is
        // not UTF-8.
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("expected");

        QTest::newRow("path ends with a listed path")
            << "system"
            << "opt/x/usr/bin/Xorg" << QString() << QString()
            << reason("protected executable /usr/bin/Xorg");
        QTest::newRow("name equals a listed name")
            << "system"
            << "bin/systemd" << QString() << QString() << reason("protected process name systemd");
        QTest::newRow("process name as image: the program decides")
            << "system"
            << "bin/pipewire-pulse" << QString() << "-"
            << reason("protected process name pipewire-pulse");
        // The kernel keeps 15 characters of a process name.
        QTest::newRow("name cut to 15 characters")
            << "system"
            << "bin/systemd-user-session" << QString() << QString() << QString();
        QTest::newRow("gdm-session-worker cut too")
            << "system"
            << "bin/gdm-session-worker" << QString() << QString() << QString();
        QTest::newRow("unlisted") << "system"
                                  << "bin/sleep" << QString() << QString() << QString();
        // A 15-character image names no file: the real executable is listed.
        QTest::newRow("cut name as image, listed executable")
            << "libexec"
            << "gdm-session-worker" << QString() << "-"
            << reason("protected executable /usr/libexec/gdm-session-worker");
        // Protection that could be borrowed by copying a program somewhere.
        QTest::newRow("listed name in a home folder")
            << "home"
            << "user/pipewire" << QString() << QString() << QString();
        QTest::newRow("listed name in a temporary folder")
            << "temp"
            << "bin/pipewire" << QString() << "-" << QString();
        QTest::newRow("path ending like a listed one in a home folder")
            << "home"
            << "user/x/usr/bin/Xorg" << QString() << QString() << QString();
        QTest::newRow("path ending like a listed one in a temporary folder")
            << "temp"
            << ".x/lib/systemd/systemd" << QString() << QString() << QString();
        // Whether a folder lends protection is read from the file system:
        // any folder above the program that someone other than root may
        // write to, or owns, does not. /run/lock is sticky and world-writable.
        QTest::newRow("listed name under /run/lock")
            << "runlock"
            << ".x/pipewire" << QString() << "-" << QString();
        QTest::newRow("path ending like a listed one under /run/lock")
            << "runlock"
            << "usr/bin/pipewire" << QString() << QString() << QString();
        QTest::newRow("listed name in a group-writable folder")
            << "srv:mode=0775"
            << "bin/pipewire" << QString() << QString() << QString();
        QTest::newRow("path ending like a listed one in a user's folder")
            << "srv:mode=0755,uid=4321"
            << "x/usr/bin/Xorg" << QString() << QString() << QString();
        QTest::newRow("listed name, the file writable by others")
            << "srv:writable-file"
            << "bin/pipewire" << QString() << QString() << QString();
        QTest::newRow("listed name in a root folder nobody else may write")
            << "srv:mode=0755"
            << "bin/pipewire" << QString() << QString()
            << reason("protected process name pipewire");
        QTest::newRow("listed name given by a link to another program")
            << "system"
            << "bin/sleeper"
            << "bin/pipewire" << QString() << QString();
        QTest::newRow("listed name given by a link, reached by a name not in UTF-8")
            << "srv:mode=0755"
            << "bin/sleeper"
            << "bin/pipewire"
            << "~" << QString();
    }

    void judgesRunningProgramsByPathAndName()
    {
        QFETCH(QString, location);
        QFETCH(QString, relativePath);
        QFETCH(QString, launchedAs);
        QFETCH(QString, image);
        QFETCH(QString, expected);

        // Folders outside home and temporary folders exist only as tmpfs
        // mounts of this test's private mount namespace.
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QString base = temp.path();
        if (location != QLatin1String("temp")) {
            if (!halvane::test::isIsolated())
                QSKIP("needs root for tmpfs mounts in a private mount namespace");
            const QString mountPoint = location == QLatin1String("home") ? QStringLiteral("/home")
                : location == QLatin1String("libexec") ? QStringLiteral("/usr/libexec")
                : location == QLatin1String("runlock") ? QStringLiteral("/run/lock")
                                                       : QStringLiteral("/srv");
            if (!QFileInfo(mountPoint).isDir())
                QSKIP("the mount point does not exist here");
            QString options = QStringLiteral("mode=0755");
            if (location == QLatin1String("runlock"))
                options = QStringLiteral("mode=1777");
            else if (location.startsWith(QLatin1String("srv:mode=")))
                options = location.mid(4);
            QVERIFY(halvane::test::mountTmpfs(mountPoint, options));
            base = mountPoint;
        }
        const QString program = base + QLatin1Char('/') + relativePath;
        QVERIFY(QDir().mkpath(QFileInfo(program).path()));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        const mode_t programMode = location == QLatin1String("srv:writable-file") ? 0777 : 0755;
        QCOMPARE(::chmod(QFile::encodeName(program).constData(), programMode), 0);
        QString launched = program;
        if (!launchedAs.isEmpty()) {
            launched = base + QLatin1Char('/') + launchedAs;
            QVERIFY(QFile::link(program, launched));
        }
        Sleeper child;
        QVERIFY(child.start(launched));
        if (child.pid() <= MaxSystemPid)
            QSKIP("child pid lies in the system range");
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(child.pid()), program, 10000);

        if (image == QLatin1String("-")) {
            image = commOfPid(child.pid());
        } else if (image == QLatin1String("~")) {
            const QByteArray folderLink = encodePath(base) + "/\xff";
            QCOMPARE(
                ::symlink(encodePath(folderOf(launchedAs)).constData(), folderLink.constData()), 0);
            image = decodePath(folderLink + '/' + encodePath(fileNameOf(launched)));
        }
        QCOMPARE(protectionReason(child.pid(), image), expected);
        QCOMPARE(isProtectedProcess(child.pid(), image), !expected.isEmpty());
        QCOMPARE(protectionReason(child.pid(), image), expected);
        // The cache holding the process gives the guard's answer.
        ProtectedProcessCache cache;
        QCOMPARE(cache.judge(child.pid(), image).isProtected, !expected.isEmpty());
        QCOMPARE(cache.judge(child.pid(), image).isProtected, !expected.isEmpty());
    }

    // The cache answers only while the process it judged still runs the
    // program it judged: a process that executes another program, or has
    // ended, is judged afresh, asked with the very same image. So is one
    // that was let go to make room for others in the meantime. One that only
    // renamed itself keeps the answer made for its program, let go or not.
    void cacheAnswersForTheJudgedProgramOnly_data()
    {
        QTest::addColumn<QString>("startsAs"); // a shell copy under /srv
        QTest::addColumn<QString>("then"); // "exec PROGRAM", "rename NAME", "end" or nothing
        QTest::addColumn<bool>("letGo"); // others take its place meanwhile
        QTest::addColumn<bool>("protectedBefore");
        QTest::addColumn<bool>("protectedAfter");
        QTest::addColumn<bool>("heldAfter");
        QTest::addColumn<bool>("kernelNotices"); // else the link is read each round

        const auto addRow = [](const char *name, const char *startsAs, const QString &then,
                                bool letGo, bool before, bool after, bool held) {
            for (const bool notices : { true, false }) {
                QTest::addRow("%s%s", name, notices ? ", kernel notices" : ", links read")
                    << QString::fromLatin1(startsAs) << then << letGo << before << after << held
                    << notices;
            }
        };
        addRow("nothing changes", "pipewire", QString(), false, true, true, true);
        addRow("executes an unlisted program after being judged protected", "pipewire",
            QStringLiteral("exec /bin/sleep"), false, true, false, true);
        addRow("executes a listed program after being judged unprotected", "waiter",
            QStringLiteral("exec /srv/bin/pipewire"), false, false, true, true);
        addRow("ends after being judged protected", "pipewire", QStringLiteral("end"), false, true,
            false, false);
        addRow("let go for room, nothing changes", "pipewire", QString(), true, true, true, true);
        addRow("let go for room, executes an unlisted program", "pipewire",
            QStringLiteral("exec /bin/sleep"), true, true, false, true);
        addRow("renames itself after being judged protected", "pipewire",
            QStringLiteral("rename waiter"), false, true, true, true);
        addRow("let go for room, renames itself", "pipewire", QStringLiteral("rename waiter"), true,
            true, true, true);
    }

    void cacheAnswersForTheJudgedProgramOnly()
    {
        QFETCH(QString, startsAs);
        QFETCH(QString, then);
        QFETCH(bool, letGo);
        QFETCH(bool, protectedBefore);
        QFETCH(bool, protectedAfter);
        QFETCH(bool, heldAfter);
        QFETCH(bool, kernelNotices);
        QString skip;
        if (!mountScratchSrv(skip)) {
            if (!skip.isEmpty())
                QSKIP(qPrintable(skip));
            QFAIL("/srv could not be mounted and prepared");
        }
        const QString program = QStringLiteral("/srv/") + startsAs;
        QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), program));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), QStringLiteral("/srv/bin/pipewire")));
        const QString flag = QStringLiteral("/srv/go");
        const QString next
            = then.startsWith(QLatin1String("exec ")) ? then.mid(5) : QStringLiteral("/bin/sleep");

        QProcess child;
        // A renamed shell stays the same program: it waits in a loop, since
        // a last command alone would be executed in its place.
        const QString afterwards = then.startsWith(QLatin1String("rename "))
            ? QStringLiteral("printf %s '%1' > /proc/self/comm; while :; do sleep 1; done")
                  .arg(then.mid(7))
            : QStringLiteral("exec '%1' 300").arg(next);
        QVERIFY(startWaiter(child, program, flag, afterwards));
        const int pid = int(child.processId());
        if (pid <= MaxSystemPid)
            QSKIP("child pid lies in the system range");
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(pid), program, 10000);
        // The kernel's process name, as its records give it, each time.
        const QString image = commOfPid(pid);
        QCOMPARE(image, startsAs);

        // One process fits, so judging another lets this one go.
        ProtectedProcessCache cache(letGo ? 1 : 0,
            kernelNotices ? ProtectedProcessCache::ChangeNotices::FromKernel
                          : ProtectedProcessCache::ChangeNotices::None);
        if (cache.readsChangeNotices() != kernelNotices)
            QSKIP("the kernel's exec and exit notices need root in the initial pid namespace");
        cache.beginRound();
        const ProtectedProcessCache::Answer first = cache.judge(pid, image);
        QCOMPARE(first.isProtected, protectedBefore);
        QCOMPARE(isProtectedProcess(pid, image), protectedBefore);
        QVERIFY(first.startTimeTicks != 0);
        QCOMPARE(cache.size(), 1);
        PausedChildren others;
        if (letGo) {
            QVERIFY(others.start(cache.capacity()));
            judgeAll(cache, others);
            QCOMPARE(cache.size(), cache.capacity());
        }

        if (!then.isEmpty() && then != QLatin1String("end")) {
            QFile go(flag);
            QVERIFY(go.open(QIODevice::WriteOnly));
            go.close();
        }
        if (then.startsWith(QLatin1String("exec "))) {
            const QString target = QFileInfo(next).canonicalFilePath();
            QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(pid), target, 10000);
        } else if (then.startsWith(QLatin1String("rename "))) {
            QTRY_COMPARE_WITH_TIMEOUT(commOfPid(pid), then.mid(7), 10000);
            QCOMPARE(procfs::exeLink(pid), program);
        } else if (then == QLatin1String("end")) {
            child.kill();
            QVERIFY(child.waitForFinished(30000));
        }

        cache.beginRound();
        // A busy machine can overflow the notices' queue while this waits;
        // every answer is dropped then, and a renamed process is judged by
        // its new name.
        if (then.startsWith(QLatin1String("rename ")) && cache.roundsWithLostNotices() > 0)
            QSKIP("exec and exit notices were lost meanwhile, so no answer was kept");
        const ProtectedProcessCache::Answer second = cache.judge(pid, image);
        QCOMPARE(second.isProtected, protectedAfter);
        // Asked afresh, a renamed process is judged by its new name.
        if (!then.startsWith(QLatin1String("rename ")))
            QCOMPARE(second.isProtected, isProtectedProcess(pid, image));
        else
            QVERIFY(!isProtectedProcess(pid, image));
        // Held again in place of one of the others.
        const int othersHeld = letGo ? cache.capacity() - 1 : 0;
        QCOMPARE(cache.size(), othersHeld + (heldAfter ? 1 : 0));
        // An exec keeps the process and so its start time.
        if (heldAfter)
            QCOMPARE(second.startTimeTicks, first.startTimeTicks);
        child.kill();
        child.waitForFinished(30000);
    }

    // What the cache learns of a program's folders serves the processes of
    // one round only: a folder opened to other writers since then takes the
    // protection from a process of that program judged afterwards.
    void programFolderChangesCountFromTheNextRound()
    {
        QString skip;
        if (!mountScratchSrv(skip)) {
            if (!skip.isEmpty())
                QSKIP(qPrintable(skip));
            QFAIL("/srv could not be mounted and prepared");
        }
        const QString program = QStringLiteral("/srv/bin/pipewire");
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        Sleeper first;
        Sleeper second;
        QVERIFY(first.start(program));
        QVERIFY(second.start(program));
        if (first.pid() <= MaxSystemPid || second.pid() <= MaxSystemPid)
            QSKIP("child pid lies in the system range");
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(first.pid()), program, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(second.pid()), program, 10000);

        ProtectedProcessCache cache;
        cache.beginRound();
        QVERIFY(cache.judge(first.pid(), QString()).isProtected);
        QCOMPARE(::chmod("/srv/bin", 0775), 0);
        cache.beginRound();
        QVERIFY(!cache.judge(second.pid(), QString()).isProtected);
        QVERIFY(!isProtectedProcess(second.pid(), QString()));
    }

    // Processes held at once: half the descriptor limit, which leaves the
    // monitor room for its other descriptors.
    void cacheHoldsABoundedNumberOfProcesses()
    {
        rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        if (old.rlim_max < 400)
            QSKIP("the descriptor hard limit is below 400 here");
        rlimit tight = old;
        tight.rlim_cur = 256;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        auto restore = qScopeGuard([&old] { ::setrlimit(RLIMIT_NOFILE, &old); });
        ProtectedProcessCache cache;
        QCOMPARE(cache.capacity(), 128);
        // The monitor raises the limit; it never lowers it.
        QCOMPARE(raiseDescriptorLimit(128), quint64(256));
        QCOMPARE(raiseDescriptorLimit(400), quint64(400));
        rlimit now {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &now), 0);
        QCOMPARE(now.rlim_cur, rlim_t(400));
        QCOMPARE(ProtectedProcessCache().capacity(), 200);
        restore.dismiss();
        ::setrlimit(RLIMIT_NOFILE, &old);

        PausedChildren children;
        QVERIFY(children.start(cache.capacity() + 8));
        judgeAll(cache, children);
        QCOMPARE(cache.size(), cache.capacity());
    }

    // Past the pid tests a process is protected only when it runs the file
    // that a listed path names here, compared by device and inode. A mount
    // namespace of the process's own can put any file at a listed path: its
    // executable link then reads that path while here the path names
    // another file. The listed file stays protected however it was started
    // or seen. Each row asks with the three images the sensors give: the
    // listed path, the kernel's process name, and none (the link decides).
    void protectsOnlyTheListedFileItself_data()
    {
        QTest::addColumn<QString>("runs");
        QTest::addColumn<bool>("isProtected");
        QTest::newRow("the listed file") << "listed" << true;
        QTest::newRow("the listed file, started through a link") << "link" << true;
        QTest::newRow("the listed file, from a mount namespace of its own")
            << "listed in own namespace" << true;
        QTest::newRow("a copy at the listed path in a mount namespace of its own")
            << "copy in own namespace" << false;
        QTest::newRow("the listed file, since replaced by another one") << "replaced" << false;
    }

    void protectsOnlyTheListedFileItself()
    {
        QFETCH(QString, runs);
        QFETCH(bool, isProtected);
        if (!halvane::test::isIsolated())
            QSKIP("needs root for tmpfs mounts in private mount namespaces");
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare(1) is not installed");
        // The listed file, as this test's mount namespace sees it: a copy of
        // a harmless program in a root-owned folder nobody else may write.
        const QString listed = QStringLiteral("/usr/libexec/packagekitd");
        QVERIFY(ProtectedExecutables.contains(listed));
        QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/usr/libexec")));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), listed));
        QCOMPARE(::chmod(QFile::encodeName(listed).constData(), 0755), 0);
        QTemporaryDir links;
        QVERIFY(links.isValid());

        QProcess child;
        if (runs == QLatin1String("link")) {
            const QString link = links.filePath(QStringLiteral("innocent"));
            QVERIFY(QFile::link(listed, link));
            child.start(link, { QStringLiteral("300") });
        } else if (runs == QLatin1String("listed in own namespace")) {
            child.start(unshare,
                { QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), listed, QStringLiteral("300") });
        } else if (runs == QLatin1String("copy in own namespace")) {
            // What a local user can do with `unshare -Urm`: here the path
            // still names the listed file.
            child.start(unshare,
                { QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                    QStringLiteral("mount -t tmpfs none /usr/libexec && cp /bin/sleep \"$1\" && "
                                   "exec \"$1\" 300"),
                    QStringLiteral("sh"), listed });
        } else {
            child.start(listed, { QStringLiteral("300") });
        }
        QVERIFY(child.waitForStarted(30000));
        const auto stop = qScopeGuard([&child] {
            child.kill();
            child.waitForFinished(30000);
        });
        const int pid = int(child.processId());
        if (pid <= MaxSystemPid)
            QSKIP("child pid lies in the system range");
        QTRY_COMPARE_WITH_TIMEOUT(procfs::exeLink(pid), listed, 10000);
        const QString processName = commOfPid(pid);
        QCOMPARE(processName,
            runs == QLatin1String("link") ? QStringLiteral("innocent")
                                          : QStringLiteral("packagekitd"));
        if (runs == QLatin1String("replaced")) {
            // As a package update does: a new file under the old name.
            QVERIFY(QFile::remove(listed));
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), listed));
            QTRY_COMPARE_WITH_TIMEOUT(
                procfs::exeLink(pid), listed + QStringLiteral(" (deleted)"), 10000);
        }

        const QString expected
            = isProtected ? QStringLiteral("protected executable %1").arg(listed) : QString();
        ProtectedProcessCache withNotices;
        ProtectedProcessCache linksRead(0, ProtectedProcessCache::ChangeNotices::None);
        for (const QString &image : { listed, processName, QString() }) {
            QCOMPARE(protectionReason(pid, image), expected);
            QCOMPARE(isProtectedProcess(pid, image), isProtected);
            for (ProtectedProcessCache *cache : { &withNotices, &linksRead }) {
                cache->beginRound();
                QCOMPARE(cache->judge(pid, image).isProtected, isProtected);
                // Held, and asked again in a later round.
                cache->beginRound();
                QCOMPARE(cache->judge(pid, image).isProtected, isProtected);
            }
        }
    }

    // A link to a listed executable does not lend its protection to a
    // process that runs another program.
    void linkToListedExecutableProtectsNoOtherProgram()
    {
        QString target;
        QString canonical;
        for (const QString &entry : ProtectedExecutables) {
            canonical = QFileInfo(entry).canonicalFilePath();
            if (ProtectedExecutables.contains(canonical)) {
                target = entry;
                break;
            }
        }
        if (target.isEmpty())
            QSKIP("no listed executable is installed here");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("innocent"));
        QVERIFY(QFile::link(target, link));
        // A pid past the system range that is no ancestor, running sleep.
        Sleeper child;
        QVERIFY(child.start(QStringLiteral("/bin/sleep")));
        if (child.pid() <= MaxSystemPid)
            QSKIP("child pid lies in the system range");
        QCOMPARE(protectionReason(child.pid(), link), QString());
        QCOMPARE(protectionReason(child.pid(), target), QString());
    }

    // Nothing can be compared with the file of a process that has ended.
    void endedProcessIsNotProtectedByItsImage()
    {
        int pid = 0;
        {
            Sleeper child;
            QVERIFY(child.start(QStringLiteral("/bin/sleep")));
            pid = child.pid();
        }
        if (pid <= MaxSystemPid)
            QSKIP("child pid lies in the system range");
        QCOMPARE(procfs::exeLink(pid), QString());
        QCOMPARE(commOfPid(pid), QString());
        QCOMPARE(protectionReason(pid, QString()), QString());
        QCOMPARE(protectionReason(pid, QStringLiteral("/usr/sbin/sddm")), QString());
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestProtectedProcess, halvane::test::Isolation::MountNamespace)
#include "tst_protectedprocess.moc"
