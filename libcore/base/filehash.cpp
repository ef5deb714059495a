#include "filehash.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <openssl/evp.h>

#include <cerrno>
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

} // namespace

QString sha256OfFile(const QString &path)
{
    // The type is checked before anything is opened: a FIFO (or a name
    // swapped for one) would block the reads forever, a character device such
    // as /dev/zero never ends, and a device's open may act (a watchdog). The
    // names hashed come from autostart entries anyone may write. Regular files
    // (including /proc's) and block devices are hashed.
    const QByteArray native = encodePath(path);
    const UniqueFd probe = openNativePath(native, O_PATH | O_CLOEXEC);
    struct stat st;
    if (!probe || ::fstat(probe.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return QString();
    const UniqueFd fd = openCheckedFile(probe, native, st);
    if (!fd)
        return QString();

    // libcrypto's SHA-256 uses the CPU's SHA extensions where there are some;
    // Qt's is portable C and several times slower on large files.
    DigestContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return QString();

    constexpr size_t chunk = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    // Read until a read returns nothing: /proc and /sys files report size 0.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1)
            return QString();
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length)).toHex());
}
