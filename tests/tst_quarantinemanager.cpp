#include "isolation.h"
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

#include <optional>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString StoreDir = QStringLiteral("/var/lib/halvane/quarantine");

qint64 fakeNow = 0;
qint64 fakeClock()
{
    return fakeNow;
}
// Every call gives a time no earlier call used, so rows never collide.
qint64 nextFakeTime()
{
    static qint64 next = 1600000000000;
    return fakeNow = ++next;
}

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
    return flags && (*flags & FS_IMMUTABLE_FL);
}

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

std::optional<struct stat> lstatOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

int modeOf(const QString &path)
{
    const auto st = lstatOf(path);
    return st ? int(st->st_mode & 07777) : -1;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QStringList storeEntries()
{
    return QDir(StoreDir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A temporary directory whose files lose the immutable flag before removal,
// so nothing sealed outlives the test on a real file system.
class Scratch
{
public:
    explicit Scratch(const QString &parent = QDir::tempPath())
        : m_dir(parent + QStringLiteral("/tst_quarantine-XXXXXX"))
    {
    }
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

QString scratchParent(const QString &where)
{
    if (where == QLatin1String("shm"))
        return QStringLiteral("/dev/shm");
    if (where == QLatin1String("store-fs"))
        return QStringLiteral("/var/lib/halvane");
    return QDir::tempPath();
}

QByteArray quarantinedLine(const QString &path, const QString &stored)
{
    return QStringLiteral("QuarantineManager: QUARANTINED %1 -> %2 (mode 0400)")
        .arg(escapeControlChars(path), escapeControlChars(stored))
        .toUtf8();
}

QByteArray failedLine(const QString &path, const char *why = nullptr)
{
    QString line = QStringLiteral("QuarantineManager: failed to move %1 into store")
                       .arg(escapeControlChars(path));
    if (why)
        line += QStringLiteral(" (%1)").arg(QLatin1String(why));
    return line.toUtf8();
}

} // namespace

class TestQuarantineManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!halvane::test::isIsolated())
            QSKIP("needs root and a private mount namespace");
        QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/var/lib/halvane")));
    }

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

    void storesFileWithSidecarAndSeal_data()
    {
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
        const QByteArray content = "marker " + QByteArray(QTest::currentDataTag());
        QVERIFY(writeFile(absolute, content));
        // A past modification time must survive the move, copy or not.
        const struct timespec times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(absolute).constData(), times, 0), 0);

        const QString previousDir = QDir::currentPath();
        auto restoreDir = qScopeGuard([&] { QDir::setCurrent(previousDir); });
        QString path = absolute;
        if (relative) {
            QVERIFY(QDir::setCurrent(scratch.path()));
            path = QStringLiteral("./sub/../") + name;
        }

        setQuarantineClockForTesting(fakeClock);
        const qint64 now = nextFakeTime();
        const QString expected
            = QStringLiteral("%1/%2.%3.%4").arg(StoreDir, name).arg(::getpid()).arg(now);
        QTest::ignoreMessage(QtInfoMsg, quarantinedLine(path, expected).constData());

        QCOMPARE(QuarantineManager().quarantine(path), expected);

        QVERIFY(!lstatOf(absolute));
        const auto stored = lstatOf(expected);
        QVERIFY(stored && S_ISREG(stored->st_mode));
        QCOMPARE(int(stored->st_mode & 07777), 0400);
        QCOMPARE(int(stored->st_nlink), 1);
        QCOMPARE(qint64(stored->st_mtim.tv_sec), qint64(1000000000));
        QVERIFY(isImmutable(expected));
        QCOMPARE(contentOf(expected), content);

        const QString sidecar = expected + QStringLiteral(".meta");
        QCOMPARE(contentOf(sidecar), path.toUtf8() + '\n');
        QVERIFY(!isImmutable(sidecar));
    }

    void stampsNameWithPidAndWallClock()
    {
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString path = scratch.file(QStringLiteral("payload"));
        QVERIFY(writeFile(path, "x"));

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString stored = QuarantineManager().quarantine(path);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        const QRegularExpression shape(QStringLiteral("^payload\\.([1-9][0-9]*)\\.([1-9][0-9]*)$"));
        const auto match = shape.match(QFileInfo(stored).fileName());
        QVERIFY2(match.hasMatch(), qPrintable(stored));
        QCOMPARE(match.captured(1).toLongLong(), qint64(::getpid()));
        const qint64 ms = match.captured(2).toLongLong();
        QVERIFY(ms >= before && ms <= after);
    }

    void refusesSameNameInSameMillisecond()
    {
        Scratch first;
        Scratch second;
        QVERIFY(first.isValid() && second.isValid());
        const QString a = first.file(QStringLiteral("dup.bin"));
        const QString b = second.file(QStringLiteral("dup.bin"));
        QVERIFY(writeFile(a, "first"));
        QVERIFY(writeFile(b, "second"));

        setQuarantineClockForTesting(fakeClock);
        nextFakeTime();
        const QString stored = QuarantineManager().quarantine(a);
        QVERIFY(!stored.isEmpty());

        QTest::ignoreMessage(QtWarningMsg, failedLine(b).constData());
        QCOMPARE(QuarantineManager().quarantine(b), QString());
        QCOMPARE(contentOf(b), QByteArray("second"));
        QCOMPARE(contentOf(stored), QByteArray("first"));
        QCOMPARE(contentOf(stored + QStringLiteral(".meta")), a.toUtf8() + '\n');
    }

    void leavesSourceInPlaceWhenItCannotBeRemoved_data()
    {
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
        QVERIFY(setImmutable(path, true));
        QVERIFY(QuarantineManager().ensureStore() == StoreDir);
        const QStringList before = storeEntries();

        QTest::ignoreMessage(QtWarningMsg, failedLine(path).constData());
        QCOMPARE(QuarantineManager().quarantine(path), QString());

        QCOMPARE(contentOf(path), QByteArray("stuck"));
        QVERIFY(isImmutable(path));
        QCOMPARE(storeEntries(), before);
    }

    void refusesSymbolicLinks()
    {
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString target = scratch.file(QStringLiteral("target"));
        const QString link = scratch.file(QStringLiteral("link"));
        QVERIFY(writeFile(target, "target"));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        QVERIFY(QFile::link(target, link));
        QVERIFY(QuarantineManager().ensureStore() == StoreDir);
        const QStringList before = storeEntries();

        QTest::ignoreMessage(QtWarningMsg, failedLine(link, "symbolic link").constData());
        QCOMPARE(QuarantineManager().quarantine(link), QString());

        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(contentOf(target), QByteArray("target"));
        QCOMPARE(modeOf(target), 0644);
        QVERIFY(!isImmutable(target));
        QCOMPARE(storeEntries(), before);
    }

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
        nextFakeTime();
        const QString stored = QuarantineManager().quarantine(linked);
        QVERIFY(!stored.isEmpty());

        QVERIFY(!lstatOf(linked));
        const auto ownStat = lstatOf(own);
        QVERIFY(ownStat);
        QCOMPARE(int(ownStat->st_mode & 07777), 0644);
        QCOMPARE(int(ownStat->st_nlink), 1);
        QVERIFY(!isImmutable(own));
        QCOMPARE(contentOf(own), QByteArray("user data"));

        const auto storedStat = lstatOf(stored);
        QVERIFY(storedStat);
        QVERIFY(storedStat->st_ino != ownStat->st_ino || storedStat->st_dev != ownStat->st_dev);
        QCOMPARE(int(storedStat->st_mode & 07777), 0400);
        QVERIFY(isImmutable(stored));
        QCOMPARE(contentOf(stored), QByteArray("user data"));
    }

    void shortensNamesThatWouldNotFit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("200 bytes, fits") << QString(200, QLatin1Char('a'));
        QTest::newRow("230 bytes") << QString(230, QLatin1Char('b'));
        QTest::newRow("255 bytes") << QString(255, QLatin1Char('c'));
        QTest::newRow("127 two-byte characters") << QString(127, QChar(0xe9));
        QTest::newRow("63 four-byte characters")
            << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(63);
    }

    void shortensNamesThatWouldNotFit()
    {
        QFETCH(QString, name);
        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QString path = scratch.file(name);
        QVERIFY(writeFile(path, "long"));

        setQuarantineClockForTesting(fakeClock);
        const QString suffix = QStringLiteral(".%1.%2").arg(::getpid()).arg(nextFakeTime());
        const QString stored = QuarantineManager().quarantine(path);
        QVERIFY(!stored.isEmpty());

        const QString storedName = QFileInfo(stored).fileName();
        QVERIFY(storedName.isValidUtf16());
        QVERIFY(QFile::encodeName(storedName + QStringLiteral(".meta")).size() <= NAME_MAX);
        QVERIFY(storedName.endsWith(suffix));
        if (QFile::encodeName(name + suffix + QStringLiteral(".meta")).size() <= NAME_MAX) {
            QCOMPARE(storedName, name + suffix);
        } else {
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
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, oldHandler);
        });
        struct rlimit tiny = saved;
        tiny.rlim_cur = 16;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);

        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("QuarantineManager: cannot write sidecar for ") + path));
        QTest::ignoreMessage(QtInfoMsg, quarantinedLine(path, expected).constData());
        const QString stored = QuarantineManager().quarantine(path);
        restore.dismiss();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(stored, expected);
        QVERIFY(!lstatOf(stored + QStringLiteral(".meta")));
        QCOMPARE(contentOf(stored), QByteArray("x"));
    }

    void unprivilegedUserStoresWithoutImmutableFlag_data()
    {
        QTest::addColumn<bool>("writableDataHome");
        QTest::newRow("writable data home") << true;
        QTest::newRow("data home not writable") << false;
    }

    void unprivilegedUserStoresWithoutImmutableFlag()
    {
        QFETCH(bool, writableDataHome);
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv(1) is not installed");

        Scratch scratch;
        QVERIFY(scratch.isValid());
        const QByteArray root = QFile::encodeName(scratch.path());
        QCOMPARE(::chmod(root.constData(), 0755), 0);
        const QString dataHome = scratch.file(QStringLiteral("data"));
        const QString sourceDir = scratch.file(QStringLiteral("src"));
        const QString source = sourceDir + QStringLiteral("/payload");
        QVERIFY(QDir().mkdir(dataHome) && QDir().mkdir(sourceDir));
        QVERIFY(writeFile(source, "nobody's file"));
        for (const QString &path : { sourceDir, source }) {
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        if (writableDataHome)
            QCOMPARE(::chown(QFile::encodeName(dataHome).constData(), 65534, 65534), 0);

        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(QStringLiteral("HOME"), scratch.path());
        helper.setProcessEnvironment(env);
        helper.start(setpriv,
            { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                QStringLiteral("--clear-groups"),
                QStringLiteral(HALVANE_TEST_HELPERS_DIR "/quarantinestore"), source });
        QVERIFY(helper.waitForFinished(60000));
        const QString stored = QString::fromUtf8(helper.readAllStandardOutput()).trimmed();
        const QByteArray log = helper.readAllStandardError();
        const QString store = dataHome + QStringLiteral("/Quorvel/Halvane/quarantine");

        if (!writableDataHome) {
            QCOMPARE(helper.exitCode(), 1);
            QCOMPARE(stored, QString());
            QVERIFY2(log.contains(("QuarantineManager: cannot create store " + store).toUtf8()),
                log.constData());
            QCOMPARE(contentOf(source), QByteArray("nobody's file"));
            return;
        }

        QVERIFY2(helper.exitCode() == 0, log.constData());
        QVERIFY2(stored.startsWith(store + QStringLiteral("/payload.")), qPrintable(stored));
        QVERIFY(log.contains(quarantinedLine(source, stored)));
        QVERIFY(!lstatOf(source));
        QCOMPARE(modeOf(stored), 0400);
        QVERIFY(fsFlags(stored).has_value());
        QVERIFY(!isImmutable(stored));
        QCOMPARE(contentOf(stored), QByteArray("nobody's file"));
        QCOMPARE(contentOf(stored + QStringLiteral(".meta")), source.toUtf8() + '\n');
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestQuarantineManager, halvane::test::Isolation::MountNamespace)
#include "tst_quarantinemanager.moc"
