#include "realtimeshield.h"

#include "locations.h"
#include "pathcodec.h"

#include <sys/stat.h>

namespace {
const QString kStartupFolder = QStringLiteral("Startup Folder");
constexpr int kPollIntervalMs = 2000;

bool isFolder(const QString &path)
{
    struct stat st;
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}
} // namespace

RealTimeShield::RealTimeShield(QObject *parent) : QObject(parent)
{
    pollTimer.setInterval(kPollIntervalMs);
    pollTimer.setSingleShot(false);
    connect(&pollTimer, &QTimer::timeout, this, &RealTimeShield::onPollTick);
    connect(
        &watcher, &QFileSystemWatcher::directoryChanged, this, &RealTimeShield::onDirectoryChanged);
}

QStringList RealTimeShield::watchedDirectories()
{
    const QStringList candidates = autostartFolders();
    QStringList dirs;
    for (const QString &dir : candidates) {
        if (!dir.isEmpty() && !dirs.contains(dir))
            dirs.append(dir);
    }
    return dirs;
}

void RealTimeShield::start()
{
    if (active)
        return;
    active = true;
    armWatches();
    pollTimer.start();
    emit stateChanged(true);
}

void RealTimeShield::stop()
{
    if (!active)
        return;
    active = false;
    pollTimer.stop();
    const QStringList held = watcher.directories();
    if (!held.isEmpty())
        watcher.removePaths(held);
    snapshot.clear();
    emit stateChanged(false);
}

void RealTimeShield::armWatches()
{
    // The snapshot is empty here, so the first scan of each folder only takes
    // its baseline: files already present are never reported. A folder that
    // does not exist yet starts from an empty baseline instead: whatever it
    // is created with was not there at start (a fresh account gets its
    // autostart folder and the entry in one go).
    for (const QString &dir : watchedDirectories()) {
        if (!isFolder(dir)) {
            snapshot.insert(dir, QSet<QString>());
            continue;
        }
        if (!watcher.directories().contains(dir))
            watcher.addPath(dir);
        scanDirectory(kStartupFolder, dir);
    }
}

void RealTimeShield::onDirectoryChanged(const QString &path)
{
    scanDirectory(kStartupFolder, path);
}

void RealTimeShield::onPollTick()
{
    // Folders created after start, or deleted and created again, are watched
    // from the first tick that sees them.
    for (const QString &dir : watchedDirectories()) {
        if (!watcher.directories().contains(dir) && isFolder(dir))
            watcher.addPath(dir);
    }
    // Also the folders the watcher did not take (a name it cannot encode, no
    // watches left): the poll is what finds their files then.
    QStringList dirs = watcher.directories();
    for (const QString &dir : watchedDirectories()) {
        if (!dirs.contains(dir))
            dirs.append(dir);
    }
    for (const QString &dir : std::as_const(dirs))
        scanDirectory(kStartupFolder, dir);
}

void RealTimeShield::scanDirectory(const QString &locationType, const QString &dir)
{
    if (!isFolder(dir))
        return;
    // Names as the kernel gives them: one that is not UTF-8 must be seen too.
    QSet<QString> current;
    for (const QString &name : directoryEntries(dir)) {
        struct stat st;
        if (statPath(joinPath(dir, name), &st) && S_ISREG(st.st_mode))
            current.insert(name);
    }
    if (snapshot.contains(dir)) {
        for (const QString &name : current)
            reportIfNew(locationType, dir, name);
    }
    // Names that vanished are forgotten, so a file created again is reported again.
    snapshot.insert(dir, current);
}

void RealTimeShield::reportIfNew(
    const QString &locationType, const QString &dir, const QString &name)
{
    QSet<QString> &seen = snapshot[dir];
    if (seen.contains(name))
        return;
    seen.insert(name);
    emit persistenceChanged(locationType, name);
}
