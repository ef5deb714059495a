#include "filehash.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <QCryptographicHash>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString sha256OfFile(const QString &path)
{
    // Non-blocking open and a type check on the descriptor: a FIFO (or a name
    // swapped for one) would block the open or the reads forever, and a
    // character device such as /dev/zero never ends. Regular files (including
    // /proc's) and block devices are hashed.
    UniqueFd fd = openNativePath(encodePath(path), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return QString();

    constexpr size_t chunk = 1024 * 1024;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(chunk, Qt::Uninitialized);
    // Read until a read returns nothing: /proc and /sys files report size 0.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return QString::fromLatin1(hash.result().toHex());
}
