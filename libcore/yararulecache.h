#pragma once

#include "uniquefd.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Compiled rule sets kept in a directory only this user can write, so that
// a start-up with unchanged rule files loads them instead of compiling them.
// An entry is found by a key naming every rule file and its identity and
// change marks; it records the identity of every included file, which must
// still match. libyara trusts what it loads, so the directory and every entry
// must belong to this user and be writable by nobody else, or the cache is
// not used at all.
class YaraRuleCache
{
public:
    struct Entry
    {
        QList<QPair<QString, QByteArray>> includes; // path, stamp text (empty: absent)
        QByteArray metadata; // the compilation's outcome, kept as given
        QByteArray rules; // libyara's saved form
    };

    // Creates dir (mode 0700) when missing; unusable when it cannot be made
    // or is not this user's own directory closed to others.
    explicit YaraRuleCache(const QString &dir);

    bool isUsable() const { return m_dir.isValid(); }

    // The entry of key whose includes are still as recorded, or false.
    bool load(const QByteArray &key, Entry *entry) const;
    // Replaces the entry of key; keeps the few most recent entries.
    void store(const QByteArray &key, const Entry &entry) const;

    // Identity and change marks of a file, links followed; empty when absent.
    static QByteArray stampOf(const QString &path);

private:
    static constexpr int KeptEntries = 4;
    void dropOldEntries() const;

    UniqueFd m_dir;
};
