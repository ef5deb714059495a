#include "quarantinemanager.h"

#include "pathcodec.h"
#include "textescape.h"
#include "uniquefd.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<qint64 (*)()> testClock { nullptr };

qint64 nowMs()
{
    const auto clock = testClock.load();
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

const QString kMetaSuffix = QStringLiteral(".meta");

void warnFailedMove(const QString &path, const char *why = nullptr)
{
    const QByteArray shown = escapeControlChars(path).toLocal8Bit();
    if (why)
        qWarning("QuarantineManager: failed to move %s into store (%s)", shown.constData(), why);
    else
        qWarning("QuarantineManager: failed to move %s into store", shown.constData());
}

bool existsNoFollow(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 || errno != ENOENT;
}

long nameMaxOf(const QString &dir)
{
    const long max = ::pathconf(encodePath(dir).constData(), _PC_NAME_MAX);
    return max > 0 ? max : NAME_MAX;
}

// The stored name and its sidecar must both fit in one directory entry. When
// the source name is too long for that, it is cut (on a character boundary)
// and a short hash of the full name keeps cut names apart; the full path
// stays in the sidecar.
QString storedFileName(const QString &fileName, const QString &suffix, long nameMax)
{
    const qsizetype fixed = encodePath(suffix + kMetaSuffix).size();
    if (encodePath(fileName).size() + fixed <= nameMax)
        return fileName + suffix;

    const QString tag = QLatin1Char('~')
        + QString::fromLatin1(
            QCryptographicHash::hash(encodePath(fileName), QCryptographicHash::Sha256)
                .toHex()
                .left(8));
    const qsizetype budget = nameMax - fixed - encodePath(tag).size();
    QString base = fileName;
    while (!base.isEmpty() && encodePath(base).size() > budget) {
        base.chop(1);
        if (!base.isEmpty() && base.back().isHighSurrogate())
            base.chop(1);
    }
    return base + tag + suffix;
}

// Creates the sidecar with the source path and a line feed. A sidecar that
// cannot be written in full is removed: a cut path would mislead whoever
// restores the file, no sidecar at least says the origin is unknown.
bool writeSidecar(const QByteArray &metaPath, const QString &sourcePath)
{
    UniqueFd fd(
        ::open(metaPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return false;
    const QByteArray content = encodePath(sourcePath) + '\n';
    if (!writeDescriptor(fd.get(), content.constData(), content.size())) {
        fd.reset();
        ::unlink(metaPath.constData());
        return false;
    }
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies the source's bytes into a new file at dst and then unlinks the
// source. Used across file systems, and for a file with several hard links so
// that sealing the copy cannot reach the other links' inode.
bool copyThenUnlink(const QByteArray &src, const QByteArray &dst, const struct stat &expected)
{
    // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
    UniqueFd in(::open(src.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, expected))
        return false;

    UniqueFd out(
        ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return false;
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0 || !writeDescriptor(out.get(), buffer, n)) {
            ok = ok && n == 0;
            break;
        }
    }
    // The source is deleted next: the copy must be on disk first.
    ok = ok && ::fsync(out.get()) == 0;
    if (ok) {
        // Keep the times a rename would have kept; they matter to a timeline.
        const struct timespec times[2] = { st.st_atim, st.st_mtim };
        ::futimens(out.get(), times);
    }
    out.reset();
    // Unlink only the file that was copied: the name may have been pointed at
    // another file meanwhile.
    struct stat now;
    ok = ok && ::lstat(src.constData(), &now) == 0 && sameFile(now, expected);
    if (ok && ::unlink(src.constData()) == 0)
        return true;
    ::unlink(dst.constData());
    return false;
}

// Moves src to dst without replacing anything. Returns false when nothing was
// moved; the source is then where it was.
bool moveIntoStore(const QByteArray &src, const QByteArray &dst, const struct stat &expected)
{
    if (expected.st_nlink > 1)
        return copyThenUnlink(src, dst, expected);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return false;
        // EXDEV across file systems, EPERM for a file in a sticky directory
        // that can still be read: a copy may work where the rename did not.
        return copyThenUnlink(src, dst, expected);
    }
    // The name may have been swapped for another file between the check and
    // the rename; anything but the checked file goes back.
    struct stat st;
    if (::lstat(dst.constData(), &st) == 0 && S_ISREG(st.st_mode) && sameFile(st, expected))
        return true;
    // Give it back; when its old name is taken meanwhile, it must not linger in
    // the store unsealed and unlisted.
    if (::renameat2(AT_FDCWD, dst.constData(), AT_FDCWD, src.constData(), RENAME_NOREPLACE) != 0)
        ::unlink(dst.constData());
    return false;
}

// Mode 0400, then the immutable flag (which would forbid the chmod). Failures
// are silent: without CAP_LINUX_IMMUTABLE, or on a file system without the
// flag, the file stays mutable but stored.
void seal(const QByteArray &stored)
{
    UniqueFd fd(::open(stored.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return;
    ::fchmod(fd.get(), 0400);
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
}

} // namespace

void setQuarantineClockForTesting(qint64 (*clock)())
{
    testClock.store(clock);
}

QString QuarantineManager::storeLocation()
{
    if (::geteuid() == 0)
        return QStringLiteral("/var/lib/halvane/quarantine");
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/quarantine");
}

QString QuarantineManager::ensureStore() const
{
    const bool root = ::geteuid() == 0;
    const QString dir = storeLocation();
    if (dir.isEmpty())
        return QString();
    if (!QDir().mkpath(dir)) {
        qWarning("QuarantineManager: cannot create store %s",
            escapeControlChars(dir).toLocal8Bit().constData());
        return QString();
    }
    if (root)
        ::chmod(encodePath(dir).constData(), 0700);
    return dir;
}

QString QuarantineManager::quarantine(const QString &path) const
{
    if (path.isEmpty())
        return QString();
    const QByteArray source = encodePath(path);
    struct stat st;
    if (::lstat(source.constData(), &st) != 0)
        return QString();
    // Moving a link would leave its target in place; following it would let
    // a planted link carry a system file off.
    if (S_ISLNK(st.st_mode)) {
        warnFailedMove(path, "symbolic link");
        return QString();
    }
    if (!S_ISREG(st.st_mode))
        return QString();

    const QString store = ensureStore();
    if (store.isEmpty())
        return QString();

    const QString suffix = QStringLiteral(".%1.%2").arg(::getpid()).arg(nowMs());
    const QString stored
        = store + QLatin1Char('/') + storedFileName(fileNameOf(path), suffix, nameMaxOf(store));
    const QByteArray storedBytes = encodePath(stored);
    const QByteArray metaBytes = encodePath(stored + kMetaSuffix);
    if (existsNoFollow(storedBytes) || existsNoFollow(metaBytes)) {
        warnFailedMove(path);
        return QString();
    }

    const bool haveSidecar = writeSidecar(metaBytes, path);
    if (!haveSidecar) {
        qWarning("QuarantineManager: cannot write sidecar for %s",
            escapeControlChars(path).toLocal8Bit().constData());
    }

    if (!moveIntoStore(source, storedBytes, st)) {
        if (haveSidecar)
            ::unlink(metaBytes.constData());
        warnFailedMove(path);
        return QString();
    }

    seal(storedBytes);
    qInfo("QuarantineManager: QUARANTINED %s -> %s (mode 0400)",
        escapeControlChars(path).toLocal8Bit().constData(),
        escapeControlChars(stored).toLocal8Bit().constData());
    return stored;
}

QStringList QuarantineManager::storedNames() const
{
    return storedNamesIn(ensureStore());
}

QStringList QuarantineManager::storedNamesIn(const QString &store)
{
    QStringList names;
    if (store.isEmpty())
        return names;
    QSet<QString> seen;
    for (const QString &entry : directoryEntries(store)) {
        struct stat st;
        if (!lstatPath(store + QLatin1Char('/') + entry, &st) || !S_ISREG(st.st_mode))
            continue;
        const bool sidecar = entry.endsWith(kMetaSuffix, Qt::CaseInsensitive);
        const QString name = sidecar ? entry.chopped(kMetaSuffix.size()) : entry;
        if (!seen.contains(name)) {
            seen.insert(name);
            names << name;
        }
    }
    return names;
}
