#pragma once

#include "behaviorevent.h"
#include "fileidentity.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <optional>
#include <sys/types.h>
#include <utility>

// The folder's device and inode when no user but this process's (and root)
// may add entries to it: it is owned by the effective user and neither group
// nor others may write it. Nothing otherwise, or when it does not exist.
std::optional<FileIdentity> privateFolder(const QString &folder);

// The files whose events the monitor leaves alone: its own executable, its
// rule files (editing them must not make it quarantine its own rules), its
// standard output and error where they are regular files, the files in its
// quarantine store, and the paths excluded by the user.
class OwnFileFilter
{
public:
    // Takes the output files once: the monitor never redirects them.
    OwnFileFilter();

    void addRuleFiles(const QStringList &paths);
    // The quarantine store's folder, which may be made later. A file counts
    // as the store's when the folder it lies in is that folder (device and
    // inode, by whatever path it is reached) and the folder is private
    // (privateFolder): files others could put there are judged like any.
    void setStore(const QString &folder);
    // Events about the canonical form of path are dropped from then on.
    void exclude(const QString &path);

    // Starts a round of events that had all happened when it began: the
    // path of each is resolved once within the round.
    void beginRound()
    {
        ignoredInRound.clear();
        storeInRound.reset();
    }
    // Whether the event's path (not a memfd's name) is one of those files.
    bool ignoresEvent(const BehaviorEvent &event);
    // canonicalPath: empty is never ignored.
    bool ignores(const QString &canonicalPath) const;

private:
    bool isOwnArtifact(const QString &canonicalPath) const;
    bool ignoresResolved(
        const QString &canonicalPath, const std::optional<FileIdentity> &store) const;
    // Whether path lies directly in the store folder (the store keeps no
    // subfolders).
    bool isInStore(const QString &path, const std::optional<FileIdentity> &store) const;

    QStringList excludedPaths;
    // Canonical paths of the rule files the scanner was given.
    QSet<QString> ruleFiles;
    // Canonical path of the running executable, looked up on first use.
    mutable std::optional<QString> ownExecutable;
    QVarLengthArray<std::pair<dev_t, ino_t>, 2> outputFiles;
    // The answers for the paths of the round's events, by path as given.
    QHash<QString, bool> ignoredInRound;
    QString storeFolder;
    // The store's identity, looked up at the round's first event.
    std::optional<std::optional<FileIdentity>> storeInRound;
};
