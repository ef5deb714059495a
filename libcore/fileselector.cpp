#include "fileselector.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

const QStringList ExcludedSuffixes = { QStringLiteral("tmp"), QStringLiteral("dump") };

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
    QDirIterator it(
        path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList files;
    int count = 0;
    while (it.hasNext()) {
        if (m_state->cancel.load() != 0)
            return;
        const QString entry = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.size() > MaxCandidateFileSize)
            continue;
        if (ExcludedSuffixes.contains(info.suffix().toLower()))
            continue;
        files.append(entry);
        ++count;
        if (count % 100 == 0)
            emit scanProgress(count);
    }
    emit scanProgress(count);
    emit scanFinished(files);
}
