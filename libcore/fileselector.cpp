#include "fileselector.h"

#include "pathcodec.h"

#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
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

struct FileSelector::WalkState
{
    std::atomic<int> cancel { 0 };
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
};

FileSelector::FileSelector(QObject *parent)
    : QObject(parent), m_state(std::make_shared<WalkState>())
{
}

FileSelector::~FileSelector()
{
    m_state->cancel.store(1);
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->finished.wait(lock, [this] { return m_state->running == 0; });
}

void FileSelector::scanFolderAsync(const QString &path)
{
    m_state->cancel.store(0);
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->running;
    }
    std::shared_ptr<WalkState> state = m_state;
    QThreadPool *pool = QThreadPool::globalInstance();
    // The future is not kept: completion is counted in the shared state.
    (void)QtConcurrent::run(pool, [this, state, path] {
        walk(path);
        // Last touch of the walk: after this the destructor may finish, so
        // only the shared state is used.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->running == 0)
            state->finished.notify_all();
    });
}

void FileSelector::cancelScan()
{
    m_state->cancel.store(1);
}

void FileSelector::walk(const QString &path)
{
    Listing listing;
    const bool complete = listFiles(
        path, &listing, &m_state->cancel, [this](int count) { emit scanProgress(count); });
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
