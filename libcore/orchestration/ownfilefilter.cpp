#include "ownfilefilter.h"

#include "pathcodec.h"

#include <QCoreApplication>

#include <sys/stat.h>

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
    if (it == ignoredInRound.cend())
        it = ignoredInRound.insert(event.path, ignores(canonicalPath(event.path)));
    return *it;
}

bool OwnFileFilter::ignores(const QString &canonicalPath) const
{
    return !canonicalPath.isEmpty()
        && (isOwnArtifact(canonicalPath) || excludedPaths.contains(canonicalPath));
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
