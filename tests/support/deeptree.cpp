#include "deeptree.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <QByteArrayList>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::test {

namespace {

bool makeEmptyFile(int dirFd, const char *name)
{
    return UniqueFd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
        .isValid();
}

} // namespace

QString makeNestedFile(const QString &root, const QList<QByteArray> &names,
    const QByteArray &fileName, const QByteArray &content, int sideEvery)
{
    UniqueFd at(::open(encodePath(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        return QString();
    QString path = root;
    for (qsizetype level = 0; level < names.size(); ++level) {
        const QByteArray &name = names.at(level);
        const bool sides = sideEvery > 0 && level > 0 && level % sideEvery == 0;
        if (sides && !makeEmptyFile(at.get(), "early"))
            return QString();
        if (::mkdirat(at.get(), name.constData(), 0755) != 0 && errno != EEXIST)
            return QString();
        if (sides && !makeEmptyFile(at.get(), "late"))
            return QString();
        UniqueFd next(::openat(at.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next)
            return QString();
        at = std::move(next);
        path += QLatin1Char('/') + decodePath(name);
    }
    const UniqueFd file(
        ::openat(at.get(), fileName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file || ::write(file.get(), content.constData(), size_t(content.size())) != content.size())
        return QString();
    return path + QLatin1Char('/') + decodePath(fileName);
}

QList<QByteArray> namesForPathLength(const QString &root, int totalLength, QByteArray *fileName)
{
    QList<QByteArray> names;
    int left = totalLength - int(encodePath(root).size()) - 1; // after root's '/'
    // Folders of 200 bytes while more than a file name's room is left.
    while (left > 255 + 201) {
        names << QByteArray(200, 'l');
        left -= 201;
    }
    if (left > 255) {
        // Split what is left between one more folder and the file.
        const int file = (left - 1) / 2;
        names << QByteArray(left - 1 - file, 'm');
        left = file;
    }
    *fileName = QByteArray(left, 'f');
    return names;
}

QString makeFileAtPathLength(const QString &root, int length, const QByteArray &content)
{
    if (::mkdir(encodePath(root).constData(), 0700) != 0)
        return QString();
    QByteArray fileName;
    return makeNestedFile(root, namesForPathLength(root, length, &fileName), fileName, content);
}

bool makeNonRegularEntries(const QString &dir)
{
    return ::mkdir(encodePath(dir + QStringLiteral("/folder")).constData(), 0700) == 0
        && ::mkfifo(encodePath(dir + QStringLiteral("/fifo")).constData(), 0600) == 0
        && ::symlink("fifo", encodePath(dir + QStringLiteral("/fifo-link")).constData()) == 0
        && ::symlink("/dev/null", encodePath(dir + QStringLiteral("/device-link")).constData())
        == 0;
}

namespace {

// The first entry of the open folder, "." and ".." passed over; its type by
// lstat. False when the folder is empty. Read from a descriptor of its own: a
// duplicate would share dirFd's offset, and the next call would start where
// this one's read stopped and find the folder "empty".
bool firstEntry(int dirFd, QByteArray *name, bool *isFolder)
{
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    bool found = false;
    while (const struct dirent *entry = ::readdir(dir)) {
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        struct stat st;
        *name = QByteArray(n);
        *isFolder = ::fstatat(dirFd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

} // namespace

bool removeNestedTree(const QString &root)
{
    // Goes down to a folder without subfolders, empties it, removes it from
    // its parent, and starts over from the parent: one descriptor at a time.
    const QByteArray base = encodePath(root);
    QByteArrayList below; // names from root to the current folder
    for (;;) {
        const QByteArray path = below.isEmpty() ? base : base + '/' + below.join('/');
        const UniqueFd dir = openNativePath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!dir)
            return false;
        ::fchmod(dir.get(), 0700);
        QByteArray name;
        bool isFolder = false;
        bool descended = false;
        while (firstEntry(dir.get(), &name, &isFolder)) {
            if (isFolder) {
                below << name;
                descended = true;
                break;
            }
            if (::unlinkat(dir.get(), name.constData(), 0) != 0)
                return false;
        }
        if (descended)
            continue;
        if (below.isEmpty())
            return ::rmdir(base.constData()) == 0;
        const QByteArray last = below.takeLast();
        const QByteArray parentPath = below.isEmpty() ? base : base + '/' + below.join('/');
        const UniqueFd parent = openNativePath(parentPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!parent || ::unlinkat(parent.get(), last.constData(), AT_REMOVEDIR) != 0)
            return false;
    }
}

SoftDescriptorLimit::SoftDescriptorLimit(rlim_t soft)
{
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
        return;
    struct rlimit lowered = m_saved;
    lowered.rlim_cur = std::min(soft, m_saved.rlim_max);
    m_valid = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

SoftDescriptorLimit::~SoftDescriptorLimit()
{
    if (m_valid)
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
}

} // namespace halvane::test
