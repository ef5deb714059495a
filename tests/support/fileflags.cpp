/*
 * Sets or clears the immutable inode flag on one file by reading its flags with FS_IOC_GETFLAGS,
 * changing only that bit and writing them back; false when the open or either ioctl fails.
 */
#include "fileflags.h"

#include "uniquefd.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace halvane::test {

bool setImmutable(const QString &path, bool on)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

} // namespace halvane::test
