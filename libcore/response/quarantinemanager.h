#pragma once

#include "uniquefd.h"

#include <QString>
#include <QStringList>

// Moves suspicious files into a private store next to a ".meta" sidecar that
// records their original path, and seals the stored copy (mode 0400 and, where
// allowed, the immutable flag). The store is its owner's alone: its folder is
// 0700 and sidecars are 0600, and it is reached without following any link.
// Plain class without state: every call works from the file system and the
// effective user id.
class QuarantineManager
{
public:
    QuarantineManager() = default;

    // "/var/lib/halvane/quarantine" for root, else <AppDataLocation>/quarantine;
    // created when missing (missing folders on the way too, 0700), put back to
    // 0700 on every call. Empty, with a warning, when it cannot be had: no
    // such location, a folder that cannot be made, a symbolic link at the
    // store or on the way to it (never followed), or a store folder that
    // another user owns.
    QString ensureStore() const;
    // The folder ensureStore() gives, without creating it; empty when there
    // is no such location.
    static QString storeLocation();

    // Stores the regular file at path as <name>.<pid>.<ms> and returns the
    // stored file's full path; a name already taken in the store gets the
    // first free <name>.<pid>.<ms>-<n>. Empty when nothing was stored, and
    // then *failure (when given) says why. Symbolic links are refused; a file
    // with several hard links is copied so that only the store's copy is
    // sealed.
    QString quarantine(const QString &path, QString *failure = nullptr) const;

    // The store's listing, in directory order: every regular file in it, also
    // one whose sidecar could not be written and one whose name starts with a
    // dot; a sidecar (".meta" in any case) names its file even when that file
    // is gone. Each name once, as the bytes in the store (pathcodec.h). Empty
    // when there is no store.
    QStringList storedNames() const;
    // The same listing of the store folder ensureStore() gave, for a caller
    // that reaches the store through whoever holds it; empty for empty text.
    static QStringList storedNamesIn(const QString &store);

    // How many variants of a taken name are tried before a quarantine fails.
    static constexpr int MaxNameVariants = 999;

private:
    UniqueFd openStore(QString *dir) const;
};

// Test seam: replaces the clock (milliseconds since the epoch) that stamps
// stored names, so a same-millisecond collision can be produced on purpose;
// nullptr restores the wall clock.
void setQuarantineClockForTesting(qint64 (*clock)());
