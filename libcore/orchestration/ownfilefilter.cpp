#include "ownfilefilter.h"

#include "pathcodec.h"

#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A memfd's name is free text chosen by its creator, never a path: resolved,
// it could name the monitor's own executable (relative names against the
// working directory) and have the event dropped as an own artifact.
bool pathIsMemfdName(const BehaviorEvent &event)
{
    if (event.path.startsWith(QLatin1String("memfd:"))
        || event.path.startsWith(QLatin1String("/memfd:")))
        return true;
    return event.category == EventCategory::ScriptPayload
        && event.detail.startsWith(QLatin1String("memfd_create "));
}

} // namespace

std::optional<FileIdentity> privateFolder(const QString &folder)
{
    struct stat st = {};
    if (folder.isEmpty() || !statPath(folder, &st) || !S_ISDIR(st.st_mode)
        || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return std::nullopt;
    return FileIdentity::of(st);
}

OwnFileFilter::OwnFileFilter()
{
    for (int n = 1; n <= 2; ++n) {
        // A pipe or socket is not a file and never matches.
        struct stat stream = {};
        if (::fstat(n, &stream) == 0 && S_ISREG(stream.st_mode))
            outputFiles.append({ stream.st_dev, stream.st_ino });
    }
}

void OwnFileFilter::addRuleFiles(const QStringList &paths)
{
    for (const QString &path : paths) {
        const QString canonical = canonicalPath(path);
        if (!canonical.isEmpty())
            ruleFiles.insert(canonical);
    }
}

void OwnFileFilter::setStore(const QString &folder)
{
    storeFolder = folder;
    ignoredInRound.clear();
    storeInRound.reset();
}

void OwnFileFilter::exclude(const QString &path)
{
    if (path.isEmpty())
        return;
    const QString canonical = canonicalPath(path);
    if (!canonical.isEmpty() && !excludedPaths.contains(canonical))
        excludedPaths.append(canonical);
    ignoredInRound.clear();
}

bool OwnFileFilter::ignoresEvent(const BehaviorEvent &event)
{
    if (event.path.isEmpty() || pathIsMemfdName(event))
        return false;
    auto it = ignoredInRound.constFind(event.path);
    if (it == ignoredInRound.cend()) {
        if (!storeInRound)
            storeInRound = privateFolder(storeFolder);
        // The folder first: a file of the store may be gone by now, moved or
        // deleted, while its event waited.
        const bool ignored = isInStore(event.path, *storeInRound)
            || ignoresResolved(canonicalPath(event.path), *storeInRound);
        it = ignoredInRound.insert(event.path, ignored);
    }
    return *it;
}

bool OwnFileFilter::ignores(const QString &canonicalPath) const
{
    return ignoresResolved(canonicalPath, privateFolder(storeFolder));
}

bool OwnFileFilter::ignoresResolved(
    const QString &canonicalPath, const std::optional<FileIdentity> &store) const
{
    return !canonicalPath.isEmpty()
        && (isOwnArtifact(canonicalPath) || excludedPaths.contains(canonicalPath)
            || isInStore(canonicalPath, store));
}

bool OwnFileFilter::isInStore(const QString &path, const std::optional<FileIdentity> &store) const
{
    if (!store)
        return false;
    struct stat folder = {};
    return statPath(folderOf(path), &folder) && FileIdentity::of(folder) == *store;
}

bool OwnFileFilter::isOwnArtifact(const QString &canonicalPath) const
{
    if (!ownExecutable) {
        const QString self = QCoreApplication::applicationFilePath();
        ownExecutable = self.isEmpty() ? QString() : ::canonicalPath(self);
    }
    if (!ownExecutable->isEmpty() && *ownExecutable == canonicalPath)
        return true;
    if (ruleFiles.contains(canonicalPath))
        return true;
    // The output streams are compared by identity, with no read of the file
    // when neither of them is one.
    if (outputFiles.isEmpty())
        return false;
    struct stat file = {};
    if (!statPath(canonicalPath, &file))
        return false;
    for (const auto &[device, inode] : outputFiles) {
        if (file.st_dev == device && file.st_ino == inode)
            return true;
    }
    return false;
}
