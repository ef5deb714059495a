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
#include <cstring>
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

QString errnoText(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

bool existsAt(int dirFd, const QByteArray &name)
{
    struct stat st;
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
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

enum class Placed { Done, NameTaken, Failed };

// Creates the sidecar (owner only) with the source path and a line feed. A
// sidecar that cannot be written in full is removed: a cut path would mislead
// whoever restores the file, no sidecar at least says the origin is unknown.
Placed writeSidecar(int storeFd, const QByteArray &metaName, const QString &sourcePath)
{
    UniqueFd fd(::openat(
        storeFd, metaName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno == EEXIST ? Placed::NameTaken : Placed::Failed;
    const QByteArray content = encodePath(sourcePath) + '\n';
    if (!writeDescriptor(fd.get(), content.constData(), content.size())) {
        fd.reset();
        ::unlinkat(storeFd, metaName.constData(), 0);
        return Placed::Failed;
    }
    return Placed::Done;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const QString kReplaced = QStringLiteral("the file was replaced while it was being moved");

// Copies the source's bytes into a new file in the store and then unlinks the
// source. Used across file systems, and for a file with several hard links so
// that sealing the copy cannot reach the other links' inode.
Placed copyThenUnlink(const QByteArray &src, int storeFd, const QByteArray &name,
    const struct stat &expected, QString *why)
{
    // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
    UniqueFd in(::open(src.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        *why = QStringLiteral("cannot read it: %1").arg(errnoText(errno));
        return Placed::Failed;
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, expected)) {
        *why = kReplaced;
        return Placed::Failed;
    }

    UniqueFd out(::openat(
        storeFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        if (errno == EEXIST)
            return Placed::NameTaken;
        *why = QStringLiteral("cannot create the copy: %1").arg(errnoText(errno));
        return Placed::Failed;
    }
    const auto dropCopy = [&](const QString &reason) {
        *why = reason;
        out.reset();
        ::unlinkat(storeFd, name.constData(), 0);
        return Placed::Failed;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return dropCopy(QStringLiteral("cannot read it: %1").arg(errnoText(errno)));
        if (n == 0)
            break;
        if (!writeDescriptor(out.get(), buffer, n))
            return dropCopy(QStringLiteral("cannot write the copy: %1").arg(errnoText(errno)));
    }
    // The source is deleted next: the copy must be on disk first.
    if (::fsync(out.get()) != 0)
        return dropCopy(QStringLiteral("cannot write the copy: %1").arg(errnoText(errno)));
    // Keep the times a rename would have kept; they matter to a timeline.
    const struct timespec times[2] = { st.st_atim, st.st_mtim };
    ::futimens(out.get(), times);
    // Unlink only the file that was copied: the name may have been pointed at
    // another file meanwhile.
    struct stat now;
    if (::lstat(src.constData(), &now) != 0 || !sameFile(now, expected))
        return dropCopy(kReplaced);
    if (::unlink(src.constData()) != 0)
        return dropCopy(QStringLiteral("cannot remove it: %1").arg(errnoText(errno)));
    return Placed::Done;
}

// Moves src into the store as name without replacing anything. Anything but
// Done leaves the source where it was.
Placed moveIntoStore(const QByteArray &src, int storeFd, const QByteArray &name,
    const struct stat &expected, QString *why)
{
    if (expected.st_nlink > 1)
        return copyThenUnlink(src, storeFd, name, expected, why);
    if (::renameat2(AT_FDCWD, src.constData(), storeFd, name.constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return Placed::NameTaken;
        // EXDEV across file systems, EPERM for a file in a sticky directory
        // that can still be read: a copy may work where the rename did not.
        return copyThenUnlink(src, storeFd, name, expected, why);
    }
    // The name may have been swapped for another file between the check and
    // the rename; anything but the checked file goes back.
    struct stat st;
    if (::fstatat(storeFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && sameFile(st, expected))
        return Placed::Done;
    // Give it back; when its old name is taken meanwhile, it must not linger in
    // the store unsealed and unlisted.
    if (::renameat2(storeFd, name.constData(), AT_FDCWD, src.constData(), RENAME_NOREPLACE) != 0)
        ::unlinkat(storeFd, name.constData(), 0);
    *why = kReplaced;
    return Placed::Failed;
}

// Mode 0400, then the immutable flag (which would forbid the chmod). Failures
// are silent: without CAP_LINUX_IMMUTABLE, or on a file system without the
// flag, the file stays mutable but stored.
void seal(int storeFd, const QByteArray &name)
{
    UniqueFd fd(
        ::openat(storeFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A file its owner may not read still loses every bit but the
        // owner's read; the store is private, so the name is the file.
        ::fchmodat(storeFd, name.constData(), 0400, AT_SYMLINK_NOFOLLOW);
        return;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return;
    ::fchmod(fd.get(), 0400);
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
}

QByteArray printable(const QString &text)
{
    return escapeControlChars(text).toLocal8Bit();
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
    return base.isEmpty() ? QString() : QDir::cleanPath(base + QStringLiteral("/quarantine"));
}

UniqueFd QuarantineManager::openStore(QString *dir) const
{
    const bool root = ::geteuid() == 0;
    // Below the user's home the walk starts at the home folder as named (it
    // may itself be a link, as /home is on some systems); anything else is
    // walked from the root.
    *dir = storeLocation();
    if (dir->isEmpty())
        return UniqueFd();
    const QString trusted = root ? QString() : QDir::cleanPath(QDir::homePath());

    QString stoppedAt;
    UniqueFd fd = makeFolderNoFollow(*dir, trusted, 0700, &stoppedAt);
    if (!fd) {
        const int error = errno;
        struct stat st;
        if (lstatPath(stoppedAt, &st) && S_ISLNK(st.st_mode)) {
            qWarning("QuarantineManager: store %s refused: %s is a symbolic link",
                printable(*dir).constData(), printable(stoppedAt).constData());
        } else {
            qWarning("QuarantineManager: cannot create store %s (%s)", printable(*dir).constData(),
                printable(errnoText(error)).constData());
        }
        return UniqueFd();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    // Someone else's folder at the store path could be emptied or read by
    // them whatever its mode.
    if (st.st_uid != ::geteuid()) {
        qWarning("QuarantineManager: store %s refused: it belongs to uid %u",
            printable(*dir).constData(), unsigned(st.st_uid));
        return UniqueFd();
    }
    if ((st.st_mode & 07777) != 0700)
        ::fchmod(fd.get(), 0700);
    return fd;
}

QString QuarantineManager::ensureStore() const
{
    QString dir;
    return openStore(&dir) ? dir : QString();
}

QString QuarantineManager::quarantine(const QString &path, QString *failure) const
{
    const auto fail = [failure](const QString &why) {
        if (failure)
            *failure = why;
        return QString();
    };
    if (path.isEmpty())
        return fail(QStringLiteral("no path"));
    const QByteArray source = encodePath(path);
    struct stat st;
    if (::lstat(source.constData(), &st) != 0)
        return fail(errnoText(errno));
    // Moving a link would leave its target in place; following it would let
    // a planted link carry a system file off.
    if (S_ISLNK(st.st_mode))
        return fail(QStringLiteral("symbolic link"));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file"));

    QString store;
    const UniqueFd storeFd = openStore(&store);
    if (!storeFd)
        return fail(QStringLiteral("no quarantine store"));
    const long limit = ::fpathconf(storeFd.get(), _PC_NAME_MAX);
    const long nameMax = limit > 0 ? limit : NAME_MAX;

    // One program quarantines one name several times in a millisecond when a
    // payload is dropped under one name into several folders: every copy
    // gets a name of its own, all beginning with the same stamp.
    const QString stamp = QStringLiteral(".%1.%2").arg(::getpid()).arg(nowMs());
    for (int variant = 0; variant <= MaxNameVariants; ++variant) {
        const QString suffix
            = variant == 0 ? stamp : stamp + QLatin1Char('-') + QString::number(variant);
        const QString name = storedFileName(fileNameOf(path), suffix, nameMax);
        const QByteArray nameBytes = encodePath(name);
        const QByteArray metaBytes = encodePath(name + kMetaSuffix);
        if (existsAt(storeFd.get(), nameBytes) || existsAt(storeFd.get(), metaBytes))
            continue;

        const Placed sidecar = writeSidecar(storeFd.get(), metaBytes, path);
        if (sidecar == Placed::NameTaken)
            continue;
        if (sidecar == Placed::Failed) {
            qWarning("QuarantineManager: cannot write sidecar for %s", printable(path).constData());
        }

        QString why;
        const Placed moved = moveIntoStore(source, storeFd.get(), nameBytes, st, &why);
        if (moved != Placed::Done && sidecar == Placed::Done)
            ::unlinkat(storeFd.get(), metaBytes.constData(), 0);
        if (moved == Placed::NameTaken)
            continue;
        if (moved == Placed::Failed)
            return fail(why);

        seal(storeFd.get(), nameBytes);
        const QString stored = store + QLatin1Char('/') + name;
        qInfo("QuarantineManager: QUARANTINED %s -> %s (mode 0400)", printable(path).constData(),
            printable(stored).constData());
        return stored;
    }
    return fail(QStringLiteral("no free name in the store"));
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
