#pragma once

#include "uniquefd.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

#include <sys/stat.h>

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
    };

    // Creates dir (mode 0700) when missing; unusable when it cannot be made
    // or is not this user's own directory closed to others.
    explicit YaraRuleCache(const QString &dir);

    bool isUsable() const { return m_dir.isValid(); }

    // The entry of key whose includes are still as recorded, or false; its
    // rules are read by readRules from the open descriptor at offset (straight
    // into libyara: no copy of them in memory), and false from it fails too.
    bool load(const QByteArray &key, Entry *entry,
        const std::function<bool(int fd, qint64 offset)> &readRules) const;
    // Replaces the entry of key, whose rules writeRules writes to the open
    // descriptor (straight from libyara: no copy of them in memory); keeps
    // the few most recent entries.
    void store(const QByteArray &key, const Entry &entry,
        const std::function<bool(int fd)> &writeRules) const;

    // Identity, change marks, mode and owner of a file, links followed;
    // empty when absent.
    static QByteArray stampOf(const QString &path);
    static QByteArray stampOf(const struct stat &st);

private:
    static constexpr int KeptEntries = 4;
    void dropOldEntries() const;

    UniqueFd m_dir;
};
