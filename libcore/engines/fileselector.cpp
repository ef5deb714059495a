#include "fileselector.h"

#include "pathcodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

const QStringList ExcludedSuffixes = { QStringLiteral("tmp"), QStringLiteral("dump") };

// Folders of the walk's current branch that keep a descriptor; deeper
// branches reopen a folder from its nearest held ancestor when they come back
// to it, so depth costs no descriptors (a tree 1,500 levels deep walks under
// the common soft limit of 1,024).
constexpr int HeldFolders = 64;

// One folder of the current branch. Its names are read whole when it is
// entered, so its descriptor may be closed and reopened without losing the
// place; entries are still taken in the order the file system gave them.
struct Folder
{
    QString path; // as it prefixes the listed paths, ending in '/'
    QByteArray name; // in its parent
    FileIdentity identity;
    UniqueFd fd; // invalid while not held
    QByteArray names; // each name followed by '\0'
    qsizetype next = 0; // offset of the next name in names
};

// getdents64 record; glibc's struct dirent64 has the same layout.
bool readNames(int fd, QByteArray *names)
{
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names->append(name, qsizetype(std::strlen(name)) + 1);
        }
    }
}

// Opens a folder met in the walk (never through a link) and reads its names.
bool enter(int parentFd, Folder *folder)
{
    folder->fd = UniqueFd(::openat(parentFd, folder->name.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    return folder->fd && ::fstat(folder->fd.get(), &st) == 0
        && FileIdentity::of(st) == folder->identity && readNames(folder->fd.get(), &folder->names);
}

// Gives stack[level] a descriptor again, from its nearest held ancestor, and
// checks that every folder on the way is still the one that was listed;
// false when one is gone or replaced, and then the rest is passed over.
bool reopen(std::vector<Folder> &stack, size_t level)
{
    size_t from = level;
    while (from > 0 && !stack[from - 1].fd)
        --from;
    if (from == 0)
        return false; // the root is always held
    UniqueFd at;
    int base = stack[from - 1].fd.get();
    for (size_t i = from; i <= level; ++i) {
        UniqueFd next(::openat(
            base, stack[i].name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!next || ::fstat(next.get(), &st) != 0 || FileIdentity::of(st) != stack[i].identity)
            return false;
        at = std::move(next);
        base = at.get();
    }
    stack[level].fd = std::move(at);
    return true;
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
    // listed: a FIFO or device would hang or never end a scan of it. Every
    // folder is opened from its parent's descriptor, so no path length limits
    // the walk.
    std::vector<Folder> stack;
    {
        Folder root;
        root.path = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        root.fd = openNativePath(encodePath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (root.fd && readNames(root.fd.get(), &root.names))
            stack.push_back(std::move(root));
    }
    int held = 0; // folders holding a descriptor, the root not counted
    // After a folder gained its descriptor: the shallowest held ones below it
    // let theirs go while there are too many.
    const auto holdOneMore = [&stack, &held] {
        ++held;
        for (size_t i = 1; held > HeldFolders && i + 1 < stack.size(); ++i) {
            if (stack[i].fd) {
                stack[i].fd.reset();
                --held;
            }
        }
    };
    int count = 0;
    while (!stack.empty()) {
        if (cancel && cancel->load() != 0)
            return false;
        const size_t level = stack.size() - 1;
        Folder &folder = stack.back();
        bool usable = folder.next < folder.names.size();
        if (usable && !folder.fd) {
            usable = reopen(stack, level);
            if (usable)
                holdOneMore();
        }
        if (!usable) {
            if (level > 0 && folder.fd)
                --held;
            stack.pop_back();
            continue;
        }
        const char *name = folder.names.constData() + folder.next;
        const qsizetype length = qsizetype(std::strlen(name));
        folder.next += length + 1;
        struct stat st;
        if (::fstatat(folder.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString decoded = decodePath(QByteArrayView(name, length));
        const QString entryPath = folder.path + decoded;
        if (S_ISDIR(st.st_mode)) {
            Folder child;
            child.path = entryPath + QLatin1Char('/');
            child.name = QByteArray(name, length);
            child.identity = FileIdentity::of(st);
            if (!enter(folder.fd.get(), &child))
                continue;
            stack.push_back(std::move(child));
            holdOneMore();
            continue;
        }
        if (S_ISLNK(st.st_mode) && ::fstatat(folder.fd.get(), name, &st, 0) != 0)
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
