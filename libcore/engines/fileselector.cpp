#include "fileselector.h"

#include "pathcodec.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

const QStringList ExcludedSuffixes = { QStringLiteral("tmp"), QStringLiteral("dump") };

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct OpenFolder
{
    DirHandle handle;
    QString path; // as it prefixes the listed paths, ending in '/'
};

OpenFolder openFolder(const QString &path)
{
    OpenFolder folder;
    folder.path = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    folder.handle.reset(::opendir(encodePath(path).constData()));
    return folder;
}

} // namespace

FileSelector::FileSelector(QObject *parent) : QObject(parent)
{
}

FileSelector::~FileSelector()
{
    cancelRequested.store(1);
    walks.waitForAll();
}

void FileSelector::scanFolderAsync(const QString &path)
{
    cancelRequested.store(0);
    walks.start([this, path] { walk(path); });
}

void FileSelector::cancelScan()
{
    cancelRequested.store(1);
}

void FileSelector::walk(const QString &path)
{
    Listing listing;
    const bool complete = listFiles(
        path, &listing, &cancelRequested, [this](int count) { emit scanProgress(count); });
    if (complete)
        emit scanFinished(listing.paths);
}

bool FileSelector::listFiles(const QString &path, Listing *listing, const std::atomic<int> *cancel,
    const std::function<void(int)> &progress)
{
    // Depth first, each folder entered where it is listed. Names are taken as
    // the bytes the kernel gives (pathcodec.h) so no file hides behind a name
    // that is not UTF-8; only regular files, a link's target included, are
    // listed: a FIFO or device would hang or never end a scan of it.
    std::vector<OpenFolder> stack;
    stack.push_back(openFolder(path));
    if (!stack.back().handle)
        stack.clear();
    int count = 0;
    while (!stack.empty()) {
        if (cancel && cancel->load() != 0)
            return false;
        OpenFolder &folder = stack.back();
        const struct dirent *entry = ::readdir(folder.handle.get());
        if (!entry) {
            stack.pop_back();
            continue;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        const int dirFd = ::dirfd(folder.handle.get());
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString decoded = decodePath(QByteArrayView(name));
        const QString entryPath = folder.path + decoded;
        if (S_ISDIR(st.st_mode)) {
            OpenFolder child = openFolder(entryPath);
            if (child.handle)
                stack.push_back(std::move(child));
            continue;
        }
        if (S_ISLNK(st.st_mode) && ::fstatat(dirFd, name, &st, 0) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_size > MaxCandidateFileSize)
            continue;
        if (ExcludedSuffixes.contains(suffixOf(decoded).toLower()))
            continue;
        listing->paths.append(entryPath);
        listing->identities.push_back(FileIdentity::of(st));
        ++count;
        if (count % 100 == 0 && progress)
            progress(count);
    }
    if (progress)
        progress(count);
    return true;
}
