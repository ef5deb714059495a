#include "fileselector.h"

#include "descriptorlimit.h"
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

// Folders of the walk's current branch that keep a descriptor at most;
// deeper branches reopen a folder from its nearest held ancestor (the root at
// worst) when they come back to it, so depth costs no descriptors. Fewer are
// held when the process's limit is low: the rest of the program (the rule
// compilation runs meanwhile) needs some too.
constexpr int HeldFolders = 64;
constexpr quint64 ReservedDescriptors = 32;

int heldFolderBudget()
{
    const quint64 limit = descriptorLimit();
    if (limit <= ReservedDescriptors)
        return 0;
    return int(std::min<quint64>(HeldFolders, (limit - ReservedDescriptors) / 2));
}

// What enter and reopen give: 0, an errno value, or Replaced.
constexpr int Replaced = -1;

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

QString reasonText(int error)
{
    if (error == Replaced)
        return QStringLiteral("gone or replaced while the walk ran");
    return QString::fromLocal8Bit(std::strerror(error));
}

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
    bool reported = false; // named as not (wholly) entered already
};

// getdents64 record; glibc's struct dirent64 has the same layout. errno is
// kept on failure.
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
int enter(int parentFd, Folder *folder)
{
    folder->fd = UniqueFd(::openat(parentFd, folder->name.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!folder->fd)
        return errno;
    struct stat st;
    if (::fstat(folder->fd.get(), &st) != 0)
        return errno;
    if (FileIdentity::of(st) != folder->identity)
        return Replaced;
    if (!readNames(folder->fd.get(), &folder->names))
        return errno;
    return 0;
}

// Gives stack[level] a descriptor again, from its nearest held ancestor, and
// checks that every folder on the way is still the one that was listed;
// when one is gone or replaced, the rest is passed over.
int reopen(std::vector<Folder> &stack, size_t level)
{
    size_t from = level;
    while (from > 0 && !stack[from - 1].fd)
        --from;
    if (from == 0)
        return Replaced; // the root is always held
    UniqueFd at;
    int base = stack[from - 1].fd.get();
    for (size_t i = from; i <= level; ++i) {
        UniqueFd next(::openat(
            base, stack[i].name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return errno;
        struct stat st;
        if (::fstat(next.get(), &st) != 0)
            return errno;
        if (FileIdentity::of(st) != stack[i].identity)
            return Replaced;
        at = std::move(next);
        base = at.get();
    }
    stack[level].fd = std::move(at);
    return 0;
}

QString withoutSlash(const QString &folderPath)
{
    return folderPath.size() > 1 && folderPath.endsWith(QLatin1Char('/')) ? folderPath.chopped(1)
                                                                          : folderPath;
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
    // the walk. A folder that cannot be entered is named with the reason.
    std::vector<Folder> stack;
    {
        Folder root;
        root.path = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        root.fd = openNativePath(encodePath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (!root.fd || !readNames(root.fd.get(), &root.names))
            listing->notEntered.append({ path, reasonText(errno) });
        else
            stack.push_back(std::move(root));
    }
    int budget = heldFolderBudget();
    int held = 0; // folders holding a descriptor, the root not counted
    // The shallowest held folders below the root, but never keep, let
    // theirs go until at most limit are held.
    const auto releaseDownTo = [&stack, &held](int limit, size_t keep) {
        for (size_t i = 1; held > limit && i < stack.size(); ++i) {
            if (i != keep && stack[i].fd) {
                stack[i].fd.reset();
                --held;
            }
        }
    };
    const auto notEntered = [listing](Folder &folder, const QString &reason) {
        if (folder.reported)
            return;
        folder.reported = true;
        listing->notEntered.append({ withoutSlash(folder.path), reason });
    };
    // Runs an open that failed for want of descriptors once more after the
    // held ones (but keep) were given back.
    const auto retrying = [&](size_t keep, const std::function<int()> &open) {
        int error = open();
        if (outOfDescriptors(error) && held > 0) {
            releaseDownTo(0, keep);
            budget = held;
            error = open();
        }
        return error;
    };
    int count = 0;
    while (!stack.empty()) {
        if (cancel && cancel->load() != 0)
            return false;
        const size_t level = stack.size() - 1;
        Folder &folder = stack.back();
        bool usable = folder.next < folder.names.size();
        if (usable && !folder.fd) {
            const int error = retrying(level, [&stack, level] { return reopen(stack, level); });
            usable = error == 0;
            if (usable) {
                ++held;
                releaseDownTo(budget, level);
            } else {
                notEntered(folder, reasonText(error));
            }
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
        if (::fstatat(folder.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone meanwhile is no loss; a folder that may be listed but not
            // searched hides every entry in it.
            if (errno != ENOENT)
                notEntered(folder, reasonText(errno));
            continue;
        }
        const QString decoded = decodePath(QByteArrayView(name, length));
        const QString entryPath = folder.path + decoded;
        if (S_ISDIR(st.st_mode)) {
            Folder child;
            child.path = entryPath + QLatin1Char('/');
            child.name = QByteArray(name, length);
            child.identity = FileIdentity::of(st);
            const int parentFd = folder.fd.get();
            const int error
                = retrying(level, [parentFd, &child] { return enter(parentFd, &child); });
            if (error != 0) {
                listing->notEntered.append({ entryPath, reasonText(error) });
                continue;
            }
            stack.push_back(std::move(child));
            ++held;
            releaseDownTo(budget, stack.size() - 1);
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
