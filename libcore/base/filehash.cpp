#include "filehash.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

FileHash failed(const QString &error, bool beyondBound = false)
{
    FileHash hash;
    hash.error = error;
    hash.beyondBound = beyondBound;
    return hash;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString sizeBoundText(qint64 maxBytes)
{
    return maxBytes >= (1 << 20) ? QStringLiteral("larger than %1 MiB").arg(maxBytes >> 20)
                                 : QStringLiteral("larger than %1 bytes").arg(maxBytes);
}

} // namespace

QString fileKindName(unsigned int mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return QStringLiteral("a regular file");
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFCHR:
        return QStringLiteral("a character device");
    case S_IFBLK:
        return QStringLiteral("a block device");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    case S_IFLNK:
        return QStringLiteral("a symbolic link");
    default:
        return QStringLiteral("not a file");
    }
}

QString sha256OfFile(const QString &path)
{
    return hashFile(path).sha256;
}

FileHash hashFile(const QString &path, qint64 maxBytes, const QDeadlineTimer &deadline)
{
    // The type is checked before anything is opened: a FIFO (or a name
    // swapped for one) would block the reads forever, a character device such
    // as /dev/zero never ends, and a device's open may act (a watchdog). The
    // names hashed come from autostart entries anyone may write. Regular files
    // (including /proc's) and block devices are hashed.
    const QByteArray native = encodePath(path);
    const UniqueFd probe = openNativePath(native, O_PATH | O_CLOEXEC);
    if (!probe)
        return failed(systemError(errno));
    struct stat st;
    if (::fstat(probe.get(), &st) != 0)
        return failed(systemError(errno));
    if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return failed(QStringLiteral("not a regular file (%1)").arg(fileKindName(st.st_mode)));
    // A sparse file's size costs nothing to claim: it is refused unread.
    if (maxBytes >= 0 && S_ISREG(st.st_mode) && st.st_size > maxBytes)
        return failed(sizeBoundText(maxBytes), true);
    const UniqueFd fd = openCheckedFile(probe, native, st);
    if (!fd)
        return failed(systemError(errno));

    // libcrypto's SHA-256 uses the CPU's SHA extensions where there are some;
    // Qt's is portable C and several times slower on large files.
    DigestContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return failed(QStringLiteral("no SHA-256 digest available"));

    constexpr size_t chunk = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    qint64 total = 0;
    // Read until a read returns nothing: /proc and /sys files report size 0,
    // and a file may grow while it is read, so the bound holds for the reads.
    for (;;) {
        if (deadline.hasExpired())
            return failed(QStringLiteral("not read within the time allowed"), true);
        const ssize_t n = ::read(fd.get(), buffer.get(), chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(systemError(errno));
        if (n == 0)
            break;
        total += n;
        if (maxBytes >= 0 && total > maxBytes)
            return failed(sizeBoundText(maxBytes), true);
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1)
            return failed(QStringLiteral("digest failed"));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return failed(QStringLiteral("digest failed"));
    FileHash hash;
    hash.sha256 = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length)).toHex());
    return hash;
}
