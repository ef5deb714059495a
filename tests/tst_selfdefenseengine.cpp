/*
 * Tests SelfDefenseEngine, which loads an eBPF object, writes the protected pid into the
 * "selfdef_pid" map and the device and inode of each protected path into slots of
 * "selfdef_inodes". The tests read those maps by looking for this process's own descriptors that
 * name them, because the loaded object keeps them open. resealProtectedPaths is tested separately:
 * it restores the permission bits of protected paths and returns how many it changed. Fixture
 * tests skip unless the user is root and the objects were built. The tests that chmod this
 * program's own binary run themselves again in a copy of it.
 */
#include "../bpf/selfdef_maps.h"
#include "isolation.h"
#include "selfdefenseengine.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <bpf/bpf.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString objectsDir()
{
    // Built from a compile-time string macro, with the suffix joined by literal concatenation.
    return QStringLiteral(HALVANE_BUILD_DIR "/bpf/objects");
}

QString fixture(const QString &name)
{
    return objectsDir() + QStringLiteral("/fixtures/") + name;
}

QByteArray local(const QString &path)
{
    // Converts to the local 8-bit file name encoding that the POSIX calls below expect.
    return QFile::encodeName(path);
}

bool writeFile(const QString &path, mode_t mode, const QByteArray &content = "x")
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    // chmod after writing sets the exact mode whatever the umask is.
    return ::chmod(local(path).constData(), mode) == 0;
}

mode_t modeOf(const QString &path)
{
    struct stat st;
    // lstat reports a symbolic link itself, not its target; 07777 keeps the permission, setuid,
    // setgid and sticky bits. A failed call gives 0.
    return ::lstat(local(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Descriptors of this process that hold a BPF map of the given name: the
// engine's object keeps them open while it is loaded.
QList<int> ownMapFds(const char *name)
{
    QList<int> fds;
    const QStringList entries
        = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        bpf_map_info info {};
        __u32 length = sizeof info;
        // Descriptors that are not BPF objects fail the call and are skipped; only an exact kernel
        // name match is collected.
        if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0 && qstrcmp(info.name, name) == 0)
            fds.append(fd);
    }
    return fds;
}

struct SealedInode
{
    quint32 dev;
    quint64 ino;
};

// Slots 0 to 15 of the loaded "selfdef_inodes" map, empty slots as {0, 0}.
QList<SealedInode> sealedInodes()
{
    QList<SealedInode> sealed;
    const QList<int> fds = ownMapFds("selfdef_inodes");
    // Anything but exactly one map, such as an earlier load still open, gives an empty list, which
    // then fails the size checks.
    if (fds.size() != 1)
        return sealed;
    for (quint32 slot = 0; slot < SELFDEF_INODE_SLOTS; ++slot) {
        ProtectedInode value {};
        // A failed lookup of any slot discards every value read so far.
        if (bpf_map_lookup_elem(fds.first(), &slot, &value) != 0)
            return {};
        sealed.append({ value.dev, value.ino });
    }
    return sealed;
}

qint64 sealedPid()
{
    const QList<int> fds = ownMapFds("selfdef_pid");
    quint32 key = 0;
    quint32 value = 0;
    // -1 stands for "not found", apart from any real pid.
    if (fds.size() != 1 || bpf_map_lookup_elem(fds.first(), &key, &value) != 0)
        return -1;
    return value;
}

SealedInode identityOf(const QString &path)
{
    struct stat st;
    if (::stat(local(path).constData(), &st) != 0)
        return { 0, 0 };
    // The device number is cut to 32 bits, so it can be compared with the dev field of a map slot.
    return { static_cast<quint32>(st.st_dev), static_cast<quint64>(st.st_ino) };
}

// Why the fixture tests cannot run here; empty when they can.
QString missingFixtures()
{
    if (::geteuid() != 0)
        return QStringLiteral("loading eBPF objects needs root");
    if (!QFileInfo::exists(fixture(QStringLiteral("selfdef_fixture.bpf.o"))))
        return QStringLiteral("eBPF objects were not built (no clang or kernel BTF)");
    return QString();
}

// Set only inside the copy; RUN_ON_A_COPY checks for it to tell a copy run from a normal one.
const char *const OnACopyVariable = "HALVANE_TEST_ON_A_COPY";

// Runs one test function of this program in a copy of it, for the tests that
// chmod their own executable: the shared build's binary is never changed.
// Empty when the copy passed; what went wrong otherwise.
QString failureOnACopy(const char *function)
{
    // The folder, with the copy inside it, is removed when this function returns.
    QTemporaryDir dir(QStringLiteral(HALVANE_BUILD_DIR "/own-copy-XXXXXX"));
    const QString original = QCoreApplication::applicationFilePath();
    const QString copy = dir.filePath(QFileInfo(original).fileName());
    if (!dir.isValid() || !QFile::copy(original, copy))
        return QStringLiteral("cannot copy %1 into %2").arg(original, dir.path());
    // Passes the copy, this one test function, the marker variable and a 120000 ms figure to the
    // shared helper; its text becomes the result.
    return halvane::test::failureOfTestRun(
        copy, { QString::fromLatin1(function) }, QLatin1String(OnACopyVariable), 120000);
}

} // namespace

// Outside the copy, runs the calling test function in one and leaves it.
#define RUN_ON_A_COPY()                                                                            \
    do {                                                                                           \
        if (!qEnvironmentVariableIsSet(OnACopyVariable)) {                                         \
            const QString failure = failureOnACopy(QTest::currentTestFunction());                  \
            QVERIFY2(failure.isEmpty(), qPrintable(failure));                                      \
            return;                                                                                \
        }                                                                                          \
    } while (false)

// A skip must leave the test function itself, so this is a macro.
#define REQUIRE_FIXTURES()                                                                         \
    do {                                                                                           \
        const QString why = missingFixtures();                                                     \
        if (!why.isEmpty())                                                                        \
            QSKIP(qPrintable(why));                                                                \
    } while (false)

class TestSelfDefenseEngine : public QObject
{
    Q_OBJECT

private slots:
    // Names are files in a temporary folder; "-name" is a path that does not exist.
    void sealsProtectedPathsIntoSlots_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("expectedSlots");

        QStringList seventeen;
        for (int i = 0; i < 17; ++i)
            seventeen << QStringLiteral("f%1").arg(i);
        // There are 16 slots, so the 17th file is left out.
        QTest::newRow("17 files fill 16 slots") << seventeen << seventeen.mid(0, 16);

        QStringList withMissing = seventeen.mid(0, 3);
        withMissing << QStringLiteral("-gone") << seventeen.mid(3, 14);
        // The missing path is skipped without using a slot, and f0 to f15 still fill all 16.
        QTest::newRow("missing path takes no slot") << withMissing << seventeen.mid(0, 16);

        // The same file added twice uses two slots with the same identity.
        QTest::newRow("duplicate takes two slots")
            << QStringList { "a", "b", "a" } << QStringList { "a", "b", "a" };
        QTest::newRow("nothing protected") << QStringList() << QStringList();
    }

    void sealsProtectedPathsIntoSlots()
    {
        QFETCH(QStringList, paths);
        QFETCH(QStringList, expectedSlots);
        REQUIRE_FIXTURES();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());

        SelfDefenseEngine engine;
        engine.setProtectedPid(424242);
        // as_const keeps the range-for from detaching the implicitly shared list.
        for (const QString &name : std::as_const(paths)) {
            if (name.startsWith(QLatin1Char('-'))) {
                engine.addProtectedPath(dir.filePath(name.mid(1)));
                continue;
            }
            // Creates a name only once, so a duplicate name refers to the same inode.
            if (!QFileInfo::exists(dir.filePath(name)))
                QVERIFY(writeFile(dir.filePath(name), 0644));
            engine.addProtectedPath(dir.filePath(name));
        }

        // One of the fixture's three programs cannot attach; that is no failure.
        QVERIFY2(engine.startWithObject(fixture(QStringLiteral("selfdef_fixture.bpf.o"))),
            qPrintable(engine.lastError()));
        QVERIFY(engine.isActive());
        QCOMPARE(engine.lastError(), QString());
        QCOMPARE(sealedPid(), qint64(424242));

        const QList<SealedInode> sealed = sealedInodes();
        QCOMPARE(sealed.size(), int(SELFDEF_INODE_SLOTS));
        for (int slot = 0; slot < int(SELFDEF_INODE_SLOTS); ++slot) {
            const SealedInode expected = slot < expectedSlots.size()
                ? identityOf(dir.filePath(expectedSlots[slot]))
                : SealedInode { 0, 0 };
            // A listed path must have a real inode, otherwise it would look like an empty slot.
            QVERIFY(slot >= expectedSlots.size() || expected.ino != 0);
            QCOMPARE(sealed[slot].dev, expected.dev);
            QCOMPARE(sealed[slot].ino, expected.ino);
        }
    }

    void restartSealsPathsAddedSince()
    {
        REQUIRE_FIXTURES();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString first = dir.filePath(QStringLiteral("first"));
        const QString second = dir.filePath(QStringLiteral("second"));
        QVERIFY(writeFile(first, 0644));
        QVERIFY(writeFile(second, 0644));

        SelfDefenseEngine engine;
        engine.setProtectedPid(11);
        engine.addProtectedPath(first);
        QVERIFY2(engine.startWithObject(fixture(QStringLiteral("selfdef_fixture.bpf.o"))),
            qPrintable(engine.lastError()));
        // Added after the first start, so only a restart can seal it.
        engine.addProtectedPath(second);
        engine.setProtectedPid(12);
        QVERIFY2(engine.startWithObject(fixture(QStringLiteral("selfdef_fixture.bpf.o"))),
            qPrintable(engine.lastError()));
        QVERIFY(engine.isActive());

        // The first load is gone: one map of each name remains, refilled.
        QCOMPARE(ownMapFds("selfdef_pid").size(), 1);
        QCOMPARE(sealedPid(), qint64(12));
        const QList<SealedInode> sealed = sealedInodes();
        QCOMPARE(sealed.size(), int(SELFDEF_INODE_SLOTS));
        QCOMPARE(sealed[0].ino, identityOf(first).ino);
        QCOMPARE(sealed[1].ino, identityOf(second).ino);
    }

    void failedStartLeavesNothingLoaded_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("expectedPrefix");
        QTest::addColumn<bool>("exact");
        // {tmp} is replaced at run time with the temp folder, which the data function cannot know.
        QTest::newRow("corrupt object") << "{tmp}/corrupt.bpf.o"
                                        << "bpf_object__open_file({tmp}/corrupt.bpf.o): " << false;
        QTest::newRow("symbolic link")
            << "{tmp}/link.bpf.o"
            << "bpf_object__open_file({tmp}/link.bpf.o): refusing a symbolic link" << true;
        QTest::newRow("refused by the verifier")
            << fixture("edr_rejected.bpf.o")
            << "bpf_object__load (trampoline/fmod_ret unavailable?): " << false;
        QTest::newRow("no selfdef_pid map")
            << fixture("selfdef_nomaps.bpf.o") << "map 'selfdef_pid' not found" << true;
        QTest::newRow("no program attaches")
            << fixture("selfdef_unattachable.bpf.o") << "no self-defense programs attached" << true;
    }

    void failedStartLeavesNothingLoaded()
    {
        QFETCH(QString, object);
        QFETCH(QString, expectedPrefix);
        QFETCH(bool, exact);
        REQUIRE_FIXTURES();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(
            writeFile(dir.filePath(QStringLiteral("corrupt.bpf.o")), 0600, QByteArray(4096, 'z')));
        QVERIFY(QFile::link(fixture(QStringLiteral("selfdef_fixture.bpf.o")),
            dir.filePath(QStringLiteral("link.bpf.o"))));
        object.replace(QLatin1String("{tmp}"), dir.path());
        expectedPrefix.replace(QLatin1String("{tmp}"), dir.path());

        SelfDefenseEngine engine;
        engine.setProtectedPid(424242);
        // A good load comes first, so the failed start below must also remove it.
        QVERIFY2(engine.startWithObject(fixture(QStringLiteral("selfdef_fixture.bpf.o"))),
            qPrintable(engine.lastError()));
        QVERIFY(!engine.startWithObject(object));
        QVERIFY(!engine.isActive());
        const QString error = engine.lastError();
        // Exact rows must match the whole message; the others need more text after the prefix.
        if (exact)
            QCOMPARE(error, expectedPrefix);
        QVERIFY2(error.startsWith(expectedPrefix), qPrintable(error));
        QVERIFY2(error.size() > expectedPrefix.size() || exact, qPrintable(error));
        // No map of either name is left, not even from the earlier good load.
        QVERIFY(ownMapFds("selfdef_pid").isEmpty());
        QVERIFY(ownMapFds("selfdef_inodes").isEmpty());
    }

    // Our real object uses BPF LSM hooks. Where the kernel takes them, a
    // process of this test is protected and released again; where it refuses
    // them the engine says so and the test skips.
    void realObjectGuardsAChildOfThisTest()
    {
        if (::geteuid() != 0)
            QSKIP("loading eBPF objects needs root");
        // Uses the real object through start(), so it checks for that object instead of the
        // fixture.
        if (!QFileInfo::exists(objectsDir() + QStringLiteral("/selfdef_probes.bpf.o")))
            QSKIP("eBPF objects were not built (no clang or kernel BTF)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("rules.yar"));
        QVERIFY(writeFile(file, 0644));
        QProcess child;
        // A long sleep gives a live child to protect.
        child.start(QStringLiteral("/bin/sleep"), { QStringLiteral("120") });
        QVERIFY(child.waitForStarted());
        const pid_t pid = static_cast<pid_t>(child.processId());

        {
            SelfDefenseEngine engine;
            engine.setProtectedPid(pid);
            engine.addProtectedPath(file);
            // On failure the child is killed before the skip, and the reason must be the kernel's
            // load error.
            if (!engine.start()) {
                const QString error = engine.lastError();
                child.kill();
                child.waitForFinished();
                QVERIFY2(error.startsWith(QLatin1String(
                             "bpf_object__load (trampoline/fmod_ret unavailable?): ")),
                    qPrintable(error));
                // The kernel's reason, not libbpf's guess about memory limits.
                QVERIFY2(!error.contains(QLatin1String("ulimit")), qPrintable(error));
                QSKIP(qPrintable(
                    QStringLiteral("kernel refuses BPF LSM programs: ") + error.left(200)));
            }
            QVERIFY(engine.isActive());
            // Signal 0 is still allowed, but SIGTERM, unlink and rename are refused with EPERM,
            // even for root.
            QCOMPARE(::kill(pid, 0), 0);
            // Cleared first, so a stale EPERM cannot satisfy the check.
            errno = 0;
            QCOMPARE(::kill(pid, SIGTERM), -1);
            QCOMPARE(errno, EPERM);
            QCOMPARE(::unlink(local(file).constData()), -1);
            QCOMPARE(errno, EPERM);
            const QByteArray moved = local(dir.filePath(QStringLiteral("moved")));
            QCOMPARE(::rename(local(file).constData(), moved.constData()), -1);
            QCOMPARE(errno, EPERM);
        }
        // Destroying the engine lifts the protection.
        child.kill();
        // The engine went out of scope just before this, so the kill succeeds and the file can be
        // removed.
        QVERIFY(child.waitForFinished(30000));
        QVERIFY(QFile::remove(file));
    }

    void resealsProtectedModes_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("firstCount");
        QTest::addColumn<int>("expectedMode");
        // A "name mode" scenario creates the file at 0644, protects it, then chmods it; firstCount
        // is what the first reseal changes.
        QTest::newRow("rule file 0666 back to 0644") << "rules.yar 0666" << 1 << 0644;
        // A lower-case .o file is restored to 0755, other files to 0644.
        QTest::newRow("object file 0644 to 0755") << "probes.bpf.o 0644" << 1 << 0755;
        // The suffix match is case-sensitive, so .O gets 0644.
        QTest::newRow("suffix O is not o") << "notes.O 0600" << 1 << 0644;
        QTest::newRow("mode already right") << "rules.yar 0644" << 0 << 0644;
        QTest::newRow("duplicate path changed once") << "duplicate" << 1 << 0644;
        // Nothing exists at the path; modeOf gives 0.
        QTest::newRow("missing path") << "missing" << 0 << 0;
        // The path was protected before it existed and is still resealed once created.
        QTest::newRow("appears after protect") << "appears" << 1 << 0644;
        // A directory is left at 0777.
        QTest::newRow("directory") << "directory" << 0 << 0777;
        // -1 skips the mode check; the victim check below carries this row.
        QTest::newRow("became a symbolic link") << "symlink" << 0 << -1;
        // A different inode at the protected path is left as it is.
        QTest::newRow("replaced by another file") << "replaced" << 0 << 0666;
    }

    void resealsProtectedModes()
    {
        QFETCH(QString, scenario);
        QFETCH(int, firstCount);
        QFETCH(int, expectedMode);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SelfDefenseEngine engine;
        QString path = dir.filePath(QStringLiteral("rules.yar"));
        const QString victim = dir.filePath(QStringLiteral("victim"));
        QVERIFY(writeFile(victim, 0600));

        const QStringList words = scenario.split(QLatin1Char(' '));
        if (words.size() == 2) {
            path = dir.filePath(words[0]);
            QVERIFY(writeFile(path, 0644));
            engine.addProtectedPath(path);
            // The mode word is parsed in base 8.
            QCOMPARE(::chmod(local(path).constData(), words[1].toUInt(nullptr, 8)), 0);
        } else if (scenario == QLatin1String("duplicate")) {
            QVERIFY(writeFile(path, 0666));
            engine.addProtectedPath(path);
            engine.addProtectedPath(path);
        } else if (scenario == QLatin1String("missing")) {
            engine.addProtectedPath(path);
        } else if (scenario == QLatin1String("appears")) {
            engine.addProtectedPath(path);
            QVERIFY(writeFile(path, 0666));
        } else if (scenario == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(path));
            QCOMPARE(::chmod(local(path).constData(), 0777), 0);
            engine.addProtectedPath(path);
        } else if (scenario == QLatin1String("symlink")) {
            // Protected while a file, then swapped for a link to a file the
            // daemon must never touch.
            QVERIFY(writeFile(path, 0644));
            engine.addProtectedPath(path);
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(victim, path));
        } else if (scenario == QLatin1String("replaced")) {
            // Written beside the original first, so it cannot reuse its inode.
            QVERIFY(writeFile(path, 0644));
            engine.addProtectedPath(path);
            const QString other = dir.filePath(QStringLiteral("other"));
            QVERIFY(writeFile(other, 0666));
            QCOMPARE(::rename(local(other).constData(), local(path).constData()), 0);
        }

        // The second reseal must change nothing, and the victim keeps 0600 in every scenario.
        QCOMPARE(engine.resealProtectedPaths(), firstCount);
        if (expectedMode >= 0)
            QCOMPARE(int(modeOf(path) & 0777), expectedMode);
        QCOMPARE(engine.resealProtectedPaths(), 0);
        QCOMPARE(int(modeOf(victim)), 0600);
    }

    // The own executable keeps the mode it had when first protected: the
    // default 0644 would leave it unrunnable.
    void resealKeepsOwnExecutableRunnable()
    {
        RUN_ON_A_COPY();
        const QString self = QCoreApplication::applicationFilePath();
        const mode_t installed = modeOf(self) & 0777;
        // The binary must start out runnable by its owner.
        QVERIFY(installed & 0100);
        SelfDefenseEngine engine;
        engine.addProtectedPath(self);
        QCOMPARE(engine.resealProtectedPaths(), 0);
        QCOMPARE(modeOf(self) & 0777, installed);

        QCOMPARE(::chmod(local(self).constData(), 0777), 0);
        const int changed = engine.resealProtectedPaths();
        const mode_t after = modeOf(self) & 0777;
        ::chmod(local(self).constData(), installed);
        QCOMPARE(changed, installed == 0777 ? 0 : 1);
        // The remembered mode comes back with group and other write removed.
        QCOMPARE(after, installed & 0755);
    }

    // A mode first seen too open is not the one to keep: group and other
    // write never come back, neither after an admin's fix nor at all.
    void resealNeverRestoresGroupOrOtherWrite()
    {
        RUN_ON_A_COPY();
        const QString self = QCoreApplication::applicationFilePath();
        const mode_t installed = modeOf(self) & 0777;
        QCOMPARE(::chmod(local(self).constData(), 0777), 0);
        SelfDefenseEngine engine;
        engine.addProtectedPath(self);
        // Protected while 0777, so the first reseal lowers it to 0755 and counts one change.
        const int whileOpen = engine.resealProtectedPaths();
        const mode_t sealed = modeOf(self) & 0777;
        ::chmod(local(self).constData(), 0755);
        // The later fix to 0755 already matches, so nothing changes and write stays off.
        const int afterFix = engine.resealProtectedPaths();
        const mode_t fixed = modeOf(self) & 0777;
        ::chmod(local(self).constData(), installed);
        QCOMPARE(whileOpen, 1);
        QCOMPARE(sealed, mode_t(0755));
        QCOMPARE(afterFix, 0);
        QCOMPARE(fixed, mode_t(0755));
    }
};

QTEST_GUILESS_MAIN(TestSelfDefenseEngine)
#include "tst_selfdefenseengine.moc"
