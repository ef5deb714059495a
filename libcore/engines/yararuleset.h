#pragma once

#include "yararulecache.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

#include <sys/stat.h>

struct YR_RULES;
struct _YR_COMPILER; // libyara's YR_COMPILER
class QThread;

// The rules of every *.yar / *.yara file of some rule directories, compiled
// into one libyara rule set. Immutable once made, so any number of threads
// may scan with it at once (each with a scanner of its own). It must go
// before the libyara initialisation of whoever made it ends.
class YaraRuleSet
{
public:
    // A rule source left out, named once: an ignored source means rules that
    // a scan will not apply, and a root admin must not read "clean" without
    // knowing it.
    struct Warning
    {
        int dirIndex = 0; // the directory whose file met the source
        QString text;
    };
    struct Compilation
    {
        std::shared_ptr<const YaraRuleSet> rules; // null when no rule set was made
        bool ok = false; // false when nothing was found or no listed file compiled
        QString error; // the last problem met, empty when none
        QList<Warning> warnings; // each source left out, in the order met
        bool fromCache = false; // loaded, not compiled
    };

    ~YaraRuleSet();
    YaraRuleSet(const YaraRuleSet &) = delete;
    YaraRuleSet &operator=(const YaraRuleSet &) = delete;

    // Compiles the top-level rule files of dirs (existing, trusted, canonical
    // directories), each in a namespace of its own, on a helper thread of its
    // own: the heap arena that the compiler's many short-lived blocks leave
    // fragmented is then not the one the scanning threads allocate from.
    // Every file is compiled once; only a file that fails to compile costs
    // more (the compiler that failed takes no more files). With a cache
    // directory (see YaraRuleCache), a rule set compiled before from the same
    // files is loaded instead, with the outcome it had. Needs libyara
    // initialised.
    static Compilation compile(const QStringList &dirs, const QString &cacheDir = QString());

    YR_RULES *handle() const { return m_rules; }
    // The rule files compiled into the set, in order.
    QStringList files() const { return m_files; }

private:
    YaraRuleSet(YR_RULES *rules, const QStringList &files);
    // Destroys the compiler the set came from on a thread of its own: its
    // tables take a few per cent of the compilation to free, and the set no
    // longer needs them.
    void destroyMeanwhile(_YR_COMPILER *compiler);
    static Compilation compileOnThisThread(const QStringList &dirs, const QString &cacheDir);
    static YaraRuleCache::Entry toCacheEntry(
        const Compilation &compilation, const QMap<QString, QByteArray> &includes);
    // Takes rules, the set loaded with the entry.
    static Compilation fromCacheEntry(const YaraRuleCache::Entry &entry, YR_RULES *rules);

    YR_RULES *m_rules = nullptr;
    QStringList m_files;
    std::unique_ptr<QThread> m_compilerDisposal; // finished before the set goes
};

// Empty when a rule directory, file or include with these attributes may be
// used, else the reason: as root, a source that someone else could write
// would let that user disable or replace our rules.
QString untrustedRuleSource(const struct stat &st);
