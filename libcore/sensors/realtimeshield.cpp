#include "realtimeshield.h"

#include "locations.h"

#include <QDir>

namespace {
const QString kStartupFolder = QStringLiteral("Startup Folder");
constexpr int kPollIntervalMs = 2000;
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
    // its baseline: files already present are never reported.
    for (const QString &dir : watchedDirectories()) {
        if (!QDir(dir).exists())
            continue;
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
        if (!watcher.directories().contains(dir) && QDir(dir).exists())
            watcher.addPath(dir);
    }
    for (const QString &dir : watcher.directories())
        scanDirectory(kStartupFolder, dir);
}

void RealTimeShield::scanDirectory(const QString &locationType, const QString &dir)
{
    const QDir folder(dir);
    if (!folder.exists())
        return;
    const QStringList names
        = folder.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    const QSet<QString> current(names.cbegin(), names.cend());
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
