/*
 * Tests for QuarantineManager that run as root and, in initTestCase, mount a tmpfs at
 * /var/lib/halvane, so the store at StoreDir starts empty and is thrown away afterwards. Most
 * tests write a file into a Scratch folder on a chosen file system, quarantine it, and then use
 * lstat, the FS_IOC_GETFLAGS ioctl and plain reads to check the result: the file is gone from its
 * place, a 0400 immutable copy is in the store, a ".meta" sidecar holds the path as given, and the
 * expected log line appears. Tests that install fakeClock with setQuarantineClockForTesting fix
 * the millisecond in stored names, so the expected path can be built before the call. cleanup
 * removes the clock after every test. Failure cases check the failure text and that the source,
 * any link target and the store listing are unchanged.
 */
#include "isolation.h"
#include "pathcodec.h"
#include "quarantinemanager.h"
#include "textescape.h"
#include "uniquefd.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <optional>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Store used when the process runs as root; ensureStore is expected to return exactly this path.
const QString StoreDir = QStringLiteral("/var/lib/halvane/quarantine");

// The value fakeClock hands out; only nextFakeTime changes it.
qint64 fakeNow = 0;
// Until the next nextFakeTime call, every quarantine sees the same millisecond. This is how the
// tests force two files onto one stamped name.
qint64 fakeClock()
{
    return fakeNow;
}
// Every call gives a time no earlier call used, so rows never collide.
qint64 nextFakeTime()
{
    // Static, so it keeps counting across tests. For example, the first call returns 1600000000001
    // and the second 1600000000002, so no test reuses a stamp that an earlier test left in the
    // store.
    static qint64 next = 1600000000000;
    return fakeNow = ++next;
}

// O_NOFOLLOW makes a symbolic link fail to open, so it yields nullopt instead of the target's
// flags. O_NONBLOCK keeps the open of a special file from waiting. Nullopt also covers a file
// system that rejects FS_IOC_GETFLAGS.
std::optional<int> fsFlags(const QString &path)
{
    UniqueFd fd(::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return std::nullopt;
    return flags;
}

bool isImmutable(const QString &path)
{
    const auto flags = fsFlags(path);
    // Missing flags count as not immutable, so a path that is gone reads as false.
    return flags && (*flags & FS_IMMUTABLE_FL);
}

// Reads the flags, changes only FS_IMMUTABLE_FL and writes them back, so other flags stay as they
// were. Returns false if the open or either ioctl fails, for example when the caller may not set
// the flag.
bool setImmutable(const QString &path, bool on)
{
    UniqueFd fd(::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// lstat does not follow links, so a link is reported as itself. The tests read nullopt as "nothing
// at this path".
std::optional<struct stat> lstatOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

// Keeps the permission, setuid, setgid and sticky bits. A missing path gives -1, so a comparison
// with 0700 fails instead of matching.
int modeOf(const QString &path)
{
    const auto st = lstatOf(path);
    return st ? int(st->st_mode & 07777) : -1;
}

// The "<unreadable>" marker makes a missing file differ from any expected content, including an
// empty one.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// True only if the file opened and every byte was written. An existing file is truncated first.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The store listing, sorted by name and including hidden files. Tests compare it before and after
// a failed quarantine to show nothing was added.
QStringList storeEntries()
{
    return QDir(StoreDir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A temporary directory whose files lose the immutable flag before removal,
// so nothing sealed outlives the test on a real file system.
class Scratch
{
public:
    // QTemporaryDir replaces the Xs with a unique suffix. The parent decides which file system the
    // scratch files live on.
    explicit Scratch(const QString &parent = QDir::tempPath())
        : m_dir(parent + QStringLiteral("/tst_quarantine-XXXXXX"))
    {
    }
    // The QTemporaryDir member removes the tree only after this body runs. An immutable file
    // cannot be unlinked, so the flag has to come off first or the removal would leave it behind.
    ~Scratch()
    {
        if (!m_dir.isValid())
            return;
        QDirIterator it(
            m_dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (isImmutable(file))
                setImmutable(file, false);
        }
    }
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// Maps a data-row tag to a parent folder. "shm" gives /dev/shm. "store-fs" gives the tmpfs that
// also holds the store, so a move there stays on one file system. Any other tag gives the default
// temp folder.
QString scratchParent(const QString &where)
{
    if (where == QLatin1String("shm"))
        return QStringLiteral("/dev/shm");
    if (where == QLatin1String("store-fs"))
        return QStringLiteral("/var/lib/halvane");
    return QDir::tempPath();
}

// The info line a successful quarantine logs. Both paths go through escapeControlChars, so a name
// containing a line feed or an escape byte matches only in escaped form.
QByteArray quarantinedLine(const QString &path, const QString &stored)
{
    return QStringLiteral("QuarantineManager: QUARANTINED %1 -> %2 (mode 0400)")
        .arg(escapeControlChars(path), escapeControlChars(stored))
        .toUtf8();
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

// Warning logged when a link is found. The second argument is the link that was met, which may be
// a folder above the store and not the store itself.
QByteArray refusedStoreLine(const QString &link)
{
    return QStringLiteral("QuarantineManager: store %1 refused: %2 is a symbolic link")
        .arg(StoreDir, link)
        .toUtf8();
}

// Every file and folder below dir with its mode, to show that nothing there
// changed.
QStringList treeWithModes(const QString &dir)
{
    // The root itself appears as "." with its mode in octal; for example, a 0755 folder gives ".
    // 755". Other entries are relative to dir, and the list is sorted, so iteration order does not
    // affect comparisons.
    QStringList entries { QStringLiteral(". %1").arg(modeOf(dir), 0, 8) };
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries << QStringLiteral("%1 %2").arg(path.mid(dir.size())).arg(modeOf(path), 0, 8);
    }
    entries.sort();
    return entries;
}

} // namespace

class TestQuarantineManager : public QObject
{
    Q_OBJECT

private slots:
    // The later tests chown, mount and set immutable flags, so they need root and isolation.
    // Without them the whole class is skipped.
    void initTestCase()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs root and a private mount namespace");
        QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/var/lib/halvane")));
    }

    // Puts the real clock back after each test, so a test that never installs fakeClock, such as
    // stampsNameWithPidAndWallClock, stamps with wall time.
    void cleanup() { setQuarantineClockForTesting(nullptr); }

    void rootStoreIsOwnerOnly()
    {
        const QuarantineManager manager;
        QCOMPARE(manager.ensureStore(), StoreDir);
        QVERIFY(QFileInfo(StoreDir).isDir());
        QCOMPARE(modeOf(StoreDir), 0700);
        // Put back to 0700 on every call.
        QCOMPARE(::chmod(QFile::encodeName(StoreDir).constData(), 0755), 0);
        QCOMPARE(manager.ensureStore(), StoreDir);
        QCOMPARE(modeOf(StoreDir), 0700);
    }

    // The store is reached without following links: a link at the store, or
    // at a folder on the way to it, is refused with a line and nothing is
    // created or changed where it points; a store folder someone else owns is
    // refused as it is.
    void refusesAStoreReachedThroughALink_data()
    {
        // "planted" picks what is set up before the check; "line" is the warning that is expected.
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("line");
        QTest::newRow("link at the store")
            << "store" << QString::fromUtf8(refusedStoreLine(StoreDir));
        QTest::newRow("link above the store")
            << "above" << QString::fromUtf8(refusedStoreLine(QStringLiteral("/var/lib/halvane")));
        QTest::newRow("store of another user")
            << "owner"
            << QStringLiteral("QuarantineManager: store %1 refused: it belongs to uid 65534")
                   .arg(StoreDir);
    }

    // Plants a link at or above the store, or hands the store to another owner. It then expects
    // both ensureStore and quarantine to refuse, leaving the source and the link target or store
    // untouched.
    void refusesAStoreReachedThroughALink()
    {
        QFETCH(QString, planted);
        QFETCH(QString, line);
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString target = scratch.file(QStringLiteral("target"));
        QVERIFY(QDir().mkpath(target + QStringLiteral("/quarantine")));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0755), 0);
        const QString source = scratch.file(QStringLiteral("payload"));
        QVERIFY(writeFile(source, "payload"));
        // The store is created first so the "store" and "owner" cases have an existing folder to
        // rename or chown.
        QVERIFY(QuarantineManager().ensureStore() == StoreDir);

        const QByteArray store = QFile::encodeName(StoreDir);
        const QByteArray saved = store + ".saved";
        // Each undo step is added right after its change and run in reverse by the guard, even
        // when a QCOMPARE returns early. In the "store" case this removes the link before the
        // saved store is renamed back into its place.
        QList<std::function<void()>> undo;
        const auto restore = qScopeGuard([&] {
            for (auto it = undo.crbegin(); it != undo.crend(); ++it)
                (*it)();
        });
        if (planted == QLatin1String("store")) {
            QCOMPARE(::rename(store.constData(), saved.constData()), 0);
            undo << [=] { ::rename(saved.constData(), store.constData()); };
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), store.constData()), 0);
            undo << [=] { ::unlink(store.constData()); };
        } else if (planted == QLatin1String("above")) {
            // A fresh tmpfs over /var/lib hides the real /var/lib/halvane, so a link can be
            // planted in its place. The detach unmount in undo uncovers it again.
            QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/var/lib")));
            undo << [] { ::umount2("/var/lib", MNT_DETACH); };
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), "/var/lib/halvane"), 0);
        } else {
            // Same uid the expected "store of another user" line names.
            QCOMPARE(::chown(store.constData(), 65534, 65534), 0);
            QCOMPARE(::chmod(store.constData(), 0750), 0);
            undo << [=] {
                ::chown(store.constData(), 0, 0);
                ::chmod(store.constData(), 0700);
            };
        }
        // For "owner" the store itself must stay unchanged; otherwise the link target must not
        // gain the store or change mode.
        const QStringList before
            = treeWithModes(planted == QLatin1String("owner") ? StoreDir : target);

        // Each of the two calls must log the line once; quarantine meets the refusal through its
        // own store check.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
        QCOMPARE(QuarantineManager().ensureStore(), QString());
        QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
        QString failure;
        QCOMPARE(QuarantineManager().quarantine(source, &failure), QString());
        QCOMPARE(failure, QStringLiteral("no quarantine store"));

        // The source is neither moved nor changed when the store is refused.
        QCOMPARE(contentOf(source), QByteArray("payload"));
        QCOMPARE(treeWithModes(planted == QLatin1String("owner") ? StoreDir : target), before);
    }

    void storesFileWithSidecarAndSeal_data()
    {
        // "where" selects the scratch file system, "name" the file name, and "relative" whether
        // the path is passed in a relative, non-canonical form.
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("relative");

        QTest::newRow("blank in name, ext4 /tmp to tmpfs") << "tmp"
                                                           << "my file.bin" << false;
        QTest::newRow("one tmpfs to another") << "shm"
                                              << "payload" << false;
        QTest::newRow("same file system") << "store-fs"
                                          << "payload" << false;
        QTest::newRow("relative non-canonical path") << "tmp"
                                                     << "rel.bin" << true;
        QTest::newRow("line feed and escape in name") << "tmp"
                                                      << "evil\nname\x1b[2J" << false;
        QTest::newRow("non-ASCII name") << "tmp" << QString::fromUtf8("résumé.pdf") << false;
    }

    void storesFileWithSidecarAndSeal()
    {
        QFETCH(QString, where);
        QFETCH(QString, name);
        QFETCH(bool, relative);

        Scratch scratch(scratchParent(where));
        QVERIFY(scratch.isValid());
        QVERIFY(QDir(scratch.path()).mkdir(QStringLiteral("sub")));
        const QString absolute = scratch.file(name);
        // The data tag goes into the content, so each row's stored file can be told apart.
        const QByteArray content = "marker " + QByteArray(QTest::currentDataTag());
        QVERIFY(writeFile(absolute, content));
        // A past modification time must survive the move, copy or not.
        const struct timespec times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(absolute).constData(), times, 0), 0);

        const QString previousDir = QDir::currentPath();
        // Restores the working folder even when a check fails and returns early.
        auto restoreDir = qScopeGuard([&] { QDir::setCurrent(previousDir); });
        QString path = absolute;
        if (relative) {
            QVERIFY(QDir::setCurrent(scratch.path()));
            // "./sub/../" resolves to the same file. The log line and sidecar are expected to
            // carry this text as given, not a resolved path.
            path = QStringLiteral("./sub/../") + name;
        }

        setQuarantineClockForTesting(fakeClock);
        const qint64 now = nextFakeTime();
        // Stored name is name.pid.millisecond; for example, with pid 4242 and stamp 1600000000002,
        // "payload" becomes "payload.4242.1600000000002".
        const QString expected
            = QStringLiteral("%1/%2.%3.%4").arg(StoreDir, name).arg(::getpid()).arg(now);
        QTest::ignoreMessage(QtInfoMsg, quarantinedLine(path, expected).constData());

        QCOMPARE(QuarantineManager().quarantine(path), expected);

        // The source must be gone, and the stored file must be a regular file with mode 0400, one
        // link, the old mtime, the immutable flag and the original bytes.
        QVERIFY(!lstatOf(absolute));
        const auto stored = lstatOf(expected);
        QVERIFY(stored && S_ISREG(stored->st_mode));
        QCOMPARE(int(stored->st_mode & 07777), 0400);
        QCOMPARE(int(stored->st_nlink), 1);
        QCOMPARE(qint64(stored->st_mtim.tv_sec), qint64(1000000000));
        QVERIFY(isImmutable(expected));
        QCOMPARE(contentOf(expected), content);

        const QString sidecar = expected + QStringLiteral(".meta");
        // The sidecar holds the path as passed, plus a line feed. It stays writable by its owner
        // and is not sealed.
        QCOMPARE(contentOf(sidecar), path.toUtf8() + '\n');
        QCOMPARE(modeOf(sidecar), 0600);
        QVERIFY(!isImmutable(sidecar));
    }

    void stampsNameWithPidAndWallClock()
    {
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString path = scratch.file(QStringLiteral("payload"));
        QVERIFY(writeFile(path, "x"));

        // No fake clock is installed here, so the stamp must fall between two readings of the real
        // clock taken around the call.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString stored = QuarantineManager().quarantine(path);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        // Both numbers must be non-empty and have no leading zero.
        const QRegularExpression shape(QStringLiteral("^payload\\.([1-9][0-9]*)\\.([1-9][0-9]*)$"));
        const auto match = shape.match(QFileInfo(stored).fileName());
        QVERIFY2(match.hasMatch(), qPrintable(stored));
        QCOMPARE(match.captured(1).toLongLong(), qint64(::getpid()));
        const qint64 ms = match.captured(2).toLongLong();
        QVERIFY(ms >= before && ms <= after);
    }

    // Names in the store that a quarantine in the same millisecond would
    // take: the file's stamped name is kept as the prefix of a free variant;
    // with every variant taken, the file stays where it was.
    void givesATakenNameAVariant_data()
    {
        // "taken" holds suffixes added to the stamped name, with "" meaning the name itself.
        // "expected" is the variant suffix the file should get; a null string means no name is
        // free.
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");
        // Rows 2 and 3 show that a name counts as taken when either the name or its ".meta"
        // sidecar exists. For example, "-1.meta" alone pushes the file on to "-2".
        QTest::newRow("stored file") << QStringList { "" } << "-1";
        QTest::newRow("only its sidecar") << QStringList { ".meta" } << "-1";
        QTest::newRow("first variant too") << QStringList { "", "-1.meta" } << "-2";
        QStringList all { "" };
        // Fills the stamped name and every variant from -1 through -MaxNameVariants, so no name is
        // left.
        for (int n = 1; n <= QuarantineManager::MaxNameVariants; ++n)
            all << QStringLiteral("-%1").arg(n);
        QTest::newRow("every variant") << all << QString();
    }

    void givesATakenNameAVariant()
    {
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString path = scratch.file(QStringLiteral("dup.bin"));
        QVERIFY(writeFile(path, "second"));

        setQuarantineClockForTesting(fakeClock);
        // Computed after installing fakeClock, so the quarantine below stamps with this same
        // millisecond.
        const QString stamped
            = QStringLiteral("%1/dup.bin.%2.%3").arg(StoreDir).arg(::getpid()).arg(nextFakeTime());
        QVERIFY(QuarantineManager().ensureStore() == StoreDir);
        for (const QString &suffix : taken)
            QVERIFY(writeFile(stamped + suffix, "first"));
        const QStringList before = storeEntries();

        QString failure;
        const QString stored = QuarantineManager().quarantine(path, &failure);
        // Only the "every variant" row has a null expected value. In that row the source stays in
        // place and the store keeps its earlier listing.
        if (expected.isNull()) {
            QCOMPARE(stored, QString());
            QCOMPARE(failure, QStringLiteral("no free name in the store"));
            QCOMPARE(contentOf(path), QByteArray("second"));
            QCOMPARE(storeEntries(), before);
        } else {
            QCOMPARE(stored, stamped + expected);
            QCOMPARE(contentOf(stored), QByteArray("second"));
            QCOMPARE(contentOf(stored + QStringLiteral(".meta")), path.toUtf8() + '\n');
            QVERIFY(!lstatOf(path));
        }
        // What was there before is left as it was.
        for (const QString &suffix : taken)
            QCOMPARE(contentOf(stamped + suffix), QByteArray("first"));
    }

    // The drop scanner's case: one name written into several folders at once.
    void storesOneNameFromSeveralFoldersInOneMillisecond()
    {
        // Three folders on different parents hold files with one name. Under one fixed stamp, the
        // second and third files must take -1 and -2 because the earlier ones already hold those
        // names.
        Scratch tmp;
        Scratch shm(scratchParent(QStringLiteral("shm")));
        Scratch same(scratchParent(QStringLiteral("store-fs")));
        QVERIFY(tmp.isValid() && shm.isValid() && same.isValid());
        setQuarantineClockForTesting(fakeClock);
        const QString stamped
            = QStringLiteral("%1/payload.%2.%3").arg(StoreDir).arg(::getpid()).arg(nextFakeTime());
        QStringList stored;
        for (const Scratch *folder : { &tmp, &shm, &same }) {
            const QString path = folder->file(QStringLiteral("payload"));
            // Each file's content is its own path, so every stored copy and sidecar can be traced
            // to its source.
            QVERIFY(writeFile(path, path.toUtf8()));
            stored << QuarantineManager().quarantine(path);
            QVERIFY(!lstatOf(path));
            QCOMPARE(contentOf(stored.last()), path.toUtf8());
            QCOMPARE(contentOf(stored.last() + QStringLiteral(".meta")), path.toUtf8() + '\n');
        }
        QCOMPARE(stored,
            QStringList(
                { stamped, stamped + QStringLiteral("-1"), stamped + QStringLiteral("-2") }));
    }

    void leavesSourceInPlaceWhenItCannotBeRemoved_data()
    {
        // One row crosses file systems and one stays on the store's file system, so both the copy
        // path and the rename path meet a source they cannot remove.
        QTest::addColumn<QString>("where");
        QTest::newRow("copied across file systems") << "tmp";
        QTest::newRow("rename on the same file system") << "store-fs";
    }

    void leavesSourceInPlaceWhenItCannotBeRemoved()
    {
        QFETCH(QString, where);
        Scratch scratch(scratchParent(where));
        QVERIFY(scratch.isValid());
        const QString path = scratch.file(QStringLiteral("stuck.bin"));
        QVERIFY(writeFile(path, "stuck"));
        // The immutable flag makes unlinking or renaming the source fail with EPERM, the error the
        // failure text must carry.
        QVERIFY(setImmutable(path, true));
        QVERIFY(QuarantineManager().ensureStore() == StoreDir);
        const QStringList before = storeEntries();

        QString failure;
        QCOMPARE(QuarantineManager().quarantine(path, &failure), QString());
        QCOMPARE(failure, QStringLiteral("cannot remove it: ") + errnoText(EPERM));

        QCOMPARE(contentOf(path), QByteArray("stuck"));
        QVERIFY(isImmutable(path));
        // An unchanged listing shows nothing was left behind in the store.
        QCOMPARE(storeEntries(), before);
    }

    void refusesSymbolicLinks()
    {
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString target = scratch.file(QStringLiteral("target"));
        const QString link = scratch.file(QStringLiteral("link"));
        QVERIFY(writeFile(target, "target"));
        // The target's mode is set to a known value so the test can show the link was not followed
        // to chmod or seal it.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        QVERIFY(QFile::link(target, link));
        QVERIFY(QuarantineManager().ensureStore() == StoreDir);
        const QStringList before = storeEntries();

        QString failure;
        QCOMPARE(QuarantineManager().quarantine(link, &failure), QString());
        QCOMPARE(failure, QStringLiteral("symbolic link"));

        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(contentOf(target), QByteArray("target"));
        QCOMPARE(modeOf(target), 0644);
        QVERIFY(!isImmutable(target));
        QCOMPARE(storeEntries(), before);
    }

    // The hard-link case is run both within the store's file system and across file systems.
    void sealsOnlyTheCopyOfAHardLinkedFile_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("same file system") << "store-fs";
        QTest::newRow("across file systems") << "tmp";
    }

    void sealsOnlyTheCopyOfAHardLinkedFile()
    {
        QFETCH(QString, where);
        Scratch scratch(scratchParent(where));
        QVERIFY(scratch.isValid());
        const QString own = scratch.file(QStringLiteral("own.txt"));
        const QString linked = scratch.file(QStringLiteral("linked"));
        QVERIFY(writeFile(own, "user data"));
        QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0644), 0);
        QCOMPARE(
            ::link(QFile::encodeName(own).constData(), QFile::encodeName(linked).constData()), 0);

        setQuarantineClockForTesting(fakeClock);
        // Advances the fixed stamp so this quarantine does not collide with names from earlier
        // tests.
        nextFakeTime();
        const QString stored = QuarantineManager().quarantine(linked);
        QVERIFY(!stored.isEmpty());

        QVERIFY(!lstatOf(linked));
        const auto ownStat = lstatOf(own);
        QVERIFY(ownStat);
        // The other name of the same file keeps its 0644 mode, is not sealed, and drops to one
        // link once "linked" is removed.
        QCOMPARE(int(ownStat->st_mode & 07777), 0644);
        QCOMPARE(int(ownStat->st_nlink), 1);
        QVERIFY(!isImmutable(own));
        QCOMPARE(contentOf(own), QByteArray("user data"));

        const auto storedStat = lstatOf(stored);
        QVERIFY(storedStat);
        // The stored file must be a different inode even on one file system, so sealing it cannot
        // affect "own".
        QVERIFY(storedStat->st_ino != ownStat->st_ino || storedStat->st_dev != ownStat->st_dev);
        QCOMPARE(int(storedStat->st_mode & 07777), 0400);
        QVERIFY(isImmutable(stored));
        QCOMPARE(contentOf(stored), QByteArray("user data"));
    }

    void shortensNamesThatWouldNotFit_data()
    {
        QTest::addColumn<QString>("name");
        // Name lengths in UTF-8 bytes around NAME_MAX. 127 two-byte characters make 254 bytes, and
        // 63 four-byte sequences make 252 bytes.
        QTest::newRow("200 bytes, fits") << QString(200, QLatin1Char('a'));
        QTest::newRow("230 bytes") << QString(230, QLatin1Char('b'));
        QTest::newRow("255 bytes") << QString(255, QLatin1Char('c'));
        QTest::newRow("127 two-byte characters") << QString(127, QChar(0xe9));
        QTest::newRow("63 four-byte characters")
            << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(63);
    }

    // A second file of the same name in the same millisecond gets a variant
    // that fits as well.
    void shortensNamesThatWouldNotFit()
    {
        // The first file gets the plain stamp. A second file of the same name, from another
        // folder, gets the "-1" variant. Each stored name plus ".meta" must fit within NAME_MAX
        // bytes.
        QFETCH(QString, name);
        Scratch first;
        Scratch second;
        QVERIFY(first.isValid() && second.isValid());

        setQuarantineClockForTesting(fakeClock);
        // With a 4-digit pid and a 13-digit stamp, this suffix is 19 bytes. A 230-byte name then
        // gives 230 + 19 + 5 = 254 bytes with ".meta" and is kept whole, while its "-1" variant
        // reaches 256 bytes and must be cut.
        const QString stamp = QStringLiteral(".%1.%2").arg(::getpid()).arg(nextFakeTime());
        for (const QString &suffix : { stamp, stamp + QStringLiteral("-1") }) {
            const QString path = (suffix == stamp ? first : second).file(name);
            QVERIFY(writeFile(path, "long"));
            const QString stored = QuarantineManager().quarantine(path);
            QVERIFY(!stored.isEmpty());

            const QString storedName = QFileInfo(stored).fileName();
            // A cut that split a four-byte character would leave a lone surrogate and fail this
            // check.
            QVERIFY(storedName.isValidUtf16());
            QVERIFY(QFile::encodeName(storedName + QStringLiteral(".meta")).size() <= NAME_MAX);
            QVERIFY(storedName.endsWith(suffix));
            if (QFile::encodeName(name + suffix + QStringLiteral(".meta")).size() <= NAME_MAX) {
                QCOMPARE(storedName, name + suffix);
            } else {
                // A cut name is a prefix of the original, then "~", eight lowercase hex digits and
                // the suffix. The prefix must keep more than half of the name's UTF-16 units.
                const QRegularExpression cut(
                    QStringLiteral("^(.*)~[0-9a-f]{8}%1$").arg(QRegularExpression::escape(suffix)));
                const auto match = cut.match(storedName);
                QVERIFY2(match.hasMatch(), qPrintable(storedName));
                QVERIFY(name.startsWith(match.captured(1)));
                QVERIFY(match.captured(1).size() > name.size() / 2);
            }
            QCOMPARE(contentOf(stored), QByteArray("long"));
            QCOMPARE(contentOf(stored + QStringLiteral(".meta")), path.toUtf8() + '\n');
        }
    }

    // The two names differ only in their last character, which a cut removes. The test needs the
    // stored paths to differ and B's sidecar to name B.
    void keepsCutNamesApart()
    {
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString a = scratch.file(QString(250, QLatin1Char('d')) + QLatin1Char('1'));
        const QString b = scratch.file(QString(250, QLatin1Char('d')) + QLatin1Char('2'));
        QVERIFY(writeFile(a, "a"));
        QVERIFY(writeFile(b, "b"));

        setQuarantineClockForTesting(fakeClock);
        nextFakeTime();
        const QString storedA = QuarantineManager().quarantine(a);
        const QString storedB = QuarantineManager().quarantine(b);
        QVERIFY(!storedA.isEmpty() && !storedB.isEmpty());
        QVERIFY(storedA != storedB);
        QCOMPARE(contentOf(storedB + QStringLiteral(".meta")), b.toUtf8() + '\n');
    }

    void dropsSidecarThatCannotBeWrittenInFull()
    {
        // The store's file system is used so the file is renamed, not copied, and only the sidecar
        // write meets the size limit.
        Scratch scratch(scratchParent(QStringLiteral("store-fs")));
        QVERIFY(scratch.isValid());
        const QString path = scratch.file(QStringLiteral("payload-with-a-long-enough-name"));
        QVERIFY(writeFile(path, "x"));
        setQuarantineClockForTesting(fakeClock);
        const QString expected = QStringLiteral("%1/payload-with-a-long-enough-name.%2.%3")
                                     .arg(StoreDir)
                                     .arg(::getpid())
                                     .arg(nextFakeTime());

        // A file size limit cuts the sidecar's write short; the file itself
        // is renamed within one file system and is not affected.
        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Without ignoring SIGXFSZ, writing past the limit would kill the process. Ignored, the
        // write fails with EFBIG instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, oldHandler);
        });
        struct rlimit tiny = saved;
        // 16 bytes is less than the sidecar's text, which is the full scratch path plus a line
        // feed, so that write is cut short.
        tiny.rlim_cur = 16;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);

        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("QuarantineManager: cannot write sidecar for ") + path));
        QTest::ignoreMessage(QtInfoMsg, quarantinedLine(path, expected).constData());
        const QString stored = QuarantineManager().quarantine(path);
        // The limit is lifted by hand right after the call, so later checks and test output run
        // without it. The guard only covers an early return before this point.
        restore.dismiss();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(stored, expected);
        // A partly written sidecar must not be left behind, and the stored file still keeps its
        // content.
        QVERIFY(!lstatOf(stored + QStringLiteral(".meta")));
        QCOMPARE(contentOf(stored), QByteArray("x"));
    }

    // Whoever runs it, the store is the user's alone (folders 0700, sidecars
    // 0600) and is never reached through a link; only the immutable flag
    // needs root.
    void unprivilegedUserStoresPrivately_data()
    {
        // "writableDataHome" decides whether nobody owns the data folder. "planted" names a path
        // under it to turn into a link.
        QTest::addColumn<bool>("writableDataHome");
        QTest::addColumn<QString>("planted");
        QTest::newRow("writable data home") << true << QString();
        QTest::newRow("data home not writable") << false << QString();
        QTest::newRow("link at the store") << true << "Quorvel/Halvane/quarantine";
        QTest::newRow("link on the way to the store") << true << "Quorvel";
    }

    void unprivilegedUserStoresPrivately()
    {
        QFETCH(bool, writableDataHome);
        QFETCH(QString, planted);
        // setpriv runs the helper as nobody and nogroup, with no supplementary groups.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv(1) is not installed");

        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QByteArray root = QFile::encodeName(scratch.path());
        // QTemporaryDir creates its folder with mode 0700. Opening it to 0755 lets nobody reach
        // the paths below.
        QCOMPARE(::chmod(root.constData(), 0755), 0);
        const QString dataHome = scratch.file(QStringLiteral("data"));
        const QString sourceDir = scratch.file(QStringLiteral("src"));
        const QString source = sourceDir + QStringLiteral("/payload");
        const QString target = scratch.file(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkdir(dataHome) && QDir().mkdir(sourceDir) && QDir().mkdir(target));
        QVERIFY(writeFile(source, "nobody's file"));
        // nobody owns the source and its folder, so the helper may remove it. nobody also owns the
        // 0755 link target, so only refusing the link keeps the helper from writing there.
        for (const QString &path : { sourceDir, source, target })
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0755), 0);
        // In the non-writable row the data folder stays owned by root, so the helper cannot create
        // the store.
        if (writableDataHome)
            QCOMPARE(::chown(QFile::encodeName(dataHome).constData(), 65534, 65534), 0);
        const QString store = dataHome + QStringLiteral("/Quorvel/Halvane/quarantine");
        QString link;
        if (!planted.isEmpty()) {
            link = dataHome + QLatin1Char('/') + planted;
            QVERIFY(QDir().mkpath(folderOf(link)));
            // Every folder between the data folder and the link goes to nobody, so the link
            // itself, not a permission error, is what stops the helper.
            for (QString dir = folderOf(link); dir != dataHome; dir = folderOf(dir))
                QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
            QCOMPARE(::symlink(QFile::encodeName(target).constData(),
                         QFile::encodeName(link).constData()),
                0);
        }

        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The helper's store is expected under XDG_DATA_HOME, at the path built in store above.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(QStringLiteral("HOME"), scratch.path());
        helper.setProcessEnvironment(env);
        helper.start(setpriv,
            { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                QStringLiteral("--clear-groups"),
                QStringLiteral(HALVANE_TEST_HELPERS_DIR "/quarantinestore"), source });
        // Caps the wait at 60 seconds.
        QVERIFY(helper.waitForFinished(60000));
        const QString stored = QString::fromUtf8(helper.readAllStandardOutput()).trimmed();
        const QByteArray log = helper.readAllStandardError();

        // Refusal case: exit code 1, nothing on stdout, both log lines present, the source intact,
        // and the target still holding only itself at 755.
        if (!writableDataHome || !planted.isEmpty()) {
            QCOMPARE(helper.exitCode(), 1);
            QCOMPARE(stored, QString());
            const QString line = planted.isEmpty()
                ? QStringLiteral("QuarantineManager: cannot create store ") + store
                : QStringLiteral("QuarantineManager: store %1 refused: %2 is a symbolic link")
                      .arg(store, link);
            QVERIFY2(log.contains(line.toUtf8()), log.constData());
            QVERIFY2(log.contains("not stored: no quarantine store"), log.constData());
            QCOMPARE(contentOf(source), QByteArray("nobody's file"));
            // Nothing was made or changed where the link points.
            QCOMPARE(treeWithModes(target), QStringList { QStringLiteral(". 755") });
            return;
        }

        QVERIFY2(helper.exitCode() == 0, log.constData());
        QVERIFY2(stored.startsWith(store + QStringLiteral("/payload.")), qPrintable(stored));
        QVERIFY(log.contains(quarantinedLine(source, stored)));
        QVERIFY(!lstatOf(source));
        // The store and the two folders made above it must be 0700, whoever owns them.
        for (const QString &dir : { store, folderOf(store), folderOf(folderOf(store)) })
            QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(modeOf(stored), 0400);
        QCOMPARE(modeOf(stored + QStringLiteral(".meta")), 0600);
        // The flags can be read, but the immutable bit stays clear, since nobody may not set it.
        QVERIFY(fsFlags(stored).has_value());
        QVERIFY(!isImmutable(stored));
        QCOMPARE(contentOf(stored), QByteArray("nobody's file"));
        QCOMPARE(contentOf(stored + QStringLiteral(".meta")), source.toUtf8() + '\n');
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestQuarantineManager, halvane::test::Isolation::MountNamespace)
#include "tst_quarantinemanager.moc"
