#pragma once

#include "behaviorevent.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <optional>
#include <sys/types.h>
#include <utility>

// The files whose events the monitor leaves alone: its own executable, its
// rule files (editing them must not make it quarantine its own rules), its
// standard output and error where they are regular files, and the paths
// excluded by the user.
class OwnFileFilter
{
public:
    // Takes the output files once: the monitor never redirects them.
    OwnFileFilter();

    void addRuleFiles(const QStringList &paths);
    // Events about the canonical form of path are dropped from then on.
    void exclude(const QString &path);

    // Starts a round of events that had all happened when it began: the
    // path of each is resolved once within the round.
    void beginRound() { ignoredInRound.clear(); }
    // Whether the event's path (not a memfd's name) is one of those files.
    bool ignoresEvent(const BehaviorEvent &event);
    // canonicalPath: empty is never ignored.
    bool ignores(const QString &canonicalPath) const;

private:
    bool isOwnArtifact(const QString &canonicalPath) const;

    QStringList excludedPaths;
    // Canonical paths of the rule files the scanner was given.
    QSet<QString> ruleFiles;
    // Canonical path of the running executable, looked up on first use.
    mutable std::optional<QString> ownExecutable;
    QVarLengthArray<std::pair<dev_t, ino_t>, 2> outputFiles;
    // The answers for the paths of the round's events, by path as given.
    QHash<QString, bool> ignoredInRound;
};
