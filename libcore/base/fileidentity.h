#pragma once

#include <QtGlobal>

#include <sys/stat.h>

// Which file a name reaches: two names with the same device and inode are the
// same file (a hard link, or a symbolic link and its target).
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;

    static FileIdentity of(const struct stat &st)
    {
        return { quint64(st.st_dev), quint64(st.st_ino) };
    }
    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
    bool operator<(const FileIdentity &other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};
