#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include "uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>

// File names are bytes; Qt turns the bytes of a name that are not valid UTF-8
// into U+FFFD, so a QString from QFile::decodeName (or a QDir listing) cannot
// reach the file again. Paths here are decoded losslessly instead: every byte
// that is not part of a well-formed UTF-8 sequence becomes the lone surrogate
// U+DC00 + byte (U+DC80..U+DCFF), and encodePath gives the original bytes back.
// Such a path must only reach the file system through encodePath (QFile, QDir
// and QFileInfo would re-encode it lossily) and reach output only through
// escapeControlChars, which prints those bytes as \xNN.
QString decodePath(QByteArrayView bytes);
QByteArray encodePath(QStringView path);

// openat(2) of an encoded path of any length. A path of PATH_MAX bytes or
// more is opened a piece at a time, each piece from the folder the one before
// reached, so the kernel resolves every component as it would in one call
// (links in the middle followed; flags rule the last component). Only a single
// name longer than the file system allows fails with ENAMETOOLONG.
UniqueFd openNativePath(const QByteArray &path, int flags, int dirFd = AT_FDCWD);

// stat / lstat on the encoded path, of any length.
bool statPath(const QString &path, struct stat *st);
bool lstatPath(const QString &path, struct stat *st);

// Opens for reading the regular file that probe, an O_PATH descriptor of
// nativePath whose fstat gave st, refers to. The reopen through /proc reaches
// the very inode that was checked and runs no device's or FIFO's open code;
// without /proc the name is opened without blocking and must still be that
// inode.
UniqueFd openCheckedFile(
    const UniqueFd &probe, const QByteArray &nativePath, const struct stat &st);

// Opens a regular file for reading, paths of any length, links followed. The
// name is first reached with O_PATH and checked with fstat, so a FIFO or
// device swapped in under it is refused without being opened. *st, when
// given, is what the name reached even when that is not a regular file, and
// all zero when nothing was reached.
UniqueFd openRegularFile(const QString &path, struct stat *st = nullptr);

// At most maxBytes of a regular file; false when it is not one or a read fails.
bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *content);
// At most maxBytes from an open descriptor's offset; false when a read fails.
bool readDescriptor(int fd, qint64 maxBytes, QByteArray *content);
// All of size bytes to a descriptor, across short writes and signals; false on
// an error or a write that takes nothing.
bool writeDescriptor(int fd, const char *data, qint64 size);
inline bool writeDescriptor(int fd, const QByteArray &bytes)
{
    return writeDescriptor(fd, bytes.constData(), bytes.size());
}

// Names in a directory except "." and "..", in directory order; empty when it
// cannot be read.
QStringList directoryEntries(const QString &dir);

// Opens an absolute folder for reading one component at a time without
// following a link anywhere on the way: a folder swapped for a link leads
// nowhere. Fails with errno set (ENOTDIR for a link or a file on the way).
UniqueFd openFolderNoFollow(const QString &folder);
// The same walk, making each missing folder with mode (less the umask). It
// starts at trustedBase, a folder above the one asked for that is reached as
// named (links followed: the caller vouches for it), or at "/" when that is
// empty or not above it. On failure *stoppedAt, when given, is the path of
// the component that stopped the walk.
UniqueFd makeFolderNoFollow(
    const QString &folder, const QString &trustedBase, mode_t mode, QString *stoppedAt = nullptr);

// realpath(3) of the path, empty when it does not resolve.
QString canonicalPath(const QString &path);
// The path made absolute against the working directory and cleaned, without
// touching the file system otherwise.
QString absolutePath(const QString &path);
// The part after the last '/'.
QString fileNameOf(const QString &path);
// The part before the last '/': "/" for a name in the root, empty for a name
// without any '/'.
QString folderOf(const QString &path);
// The part of the file name after its last '.', empty when it has none.
QString suffixOf(const QString &path);
// The target of a symbolic link, empty when it is none.
QString linkTarget(const QString &path);
// name in dir, with one '/' between them.
QString joinPath(const QString &dir, const QString &name);
// True when path is root or lies below it, by whole components.
bool isUnder(const QString &path, const QString &root);
