#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/resource.h>

namespace halvane::test {

// Creates root/names[0]/names[1]/.../fileName holding content, one folder at
// a time from its parent's descriptor, so the path may exceed PATH_MAX; the
// file's full path, or empty on failure. With sideEvery, every sideEvery-th
// folder below root also holds two empty files, "early" made before its
// subfolder and "late" after, so that a walk meets files on both sides of
// the way down in whatever order the file system lists them.
QString makeNestedFile(const QString &root, const QList<QByteArray> &names,
    const QByteArray &fileName, const QByteArray &content, int sideEvery = 0);

// Folder names that put a file named fileName (of fileNameLength bytes) at a
// path of exactly totalLength bytes below root.
QList<QByteArray> namesForPathLength(const QString &root, int totalLength, QByteArray *fileName);

// A file holding content at a path of exactly length bytes below root,
// which it creates; the file's path, or empty on failure.
QString makeFileAtPathLength(const QString &root, int length, const QByteArray &content);

// Makes in dir the entries no reader may open as a file: "folder", "fifo",
// "fifo-link" (to the FIFO) and "device-link" (to /dev/null).
bool makeNonRegularEntries(const QString &dir);

// Removes a tree of any depth and path length, holding a few descriptors at a
// time; true when root is gone.
bool removeNestedTree(const QString &root);

// Lowers the soft limit on open descriptors for its lifetime (children
// started meanwhile inherit it).
class SoftDescriptorLimit
{
public:
    explicit SoftDescriptorLimit(rlim_t soft);
    ~SoftDescriptorLimit();
    SoftDescriptorLimit(const SoftDescriptorLimit &) = delete;
    SoftDescriptorLimit &operator=(const SoftDescriptorLimit &) = delete;
    bool isValid() const { return m_valid; }

private:
    struct rlimit m_saved = {};
    bool m_valid = false;
};

} // namespace halvane::test
