#pragma once

#include "yaraengine.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <list>
#include <memory>

class YaraRuleSet;

// Compiles every *.yar / *.yara file of its rule directories into one rule set
// and scans single regular files with it. Main thread only; not thread-safe.
// Other threads scan with engines of their own over rules().
class YaraScanner : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxFileSize = YaraEngine::MaxFileSize;
    static constexpr qint64 SniffThreshold = YaraEngine::SniffThreshold;
    static constexpr int MaxCacheEntries = 4096;

    explicit YaraScanner(QObject *parent = nullptr);
    ~YaraScanner() override;

    // True when libyara initialised; a ready scanner may still hold no rules.
    bool isReady() const { return m_initialised; }

    // Where compiled rule sets are kept and loaded from (YaraRuleCache); none
    // by default. Applies to the compilations that follow.
    void setRuleCacheDirectory(const QString &dir) { m_cacheDir = dir; }

    // Accepts an existing directory once (by canonical path) and recompiles
    // all accepted directories. False with lastError() when the directory is
    // missing, untrusted, or nothing compiled; a repeat returns isReady().
    bool addRuleDirectory(const QString &dir);
    // The same for several directories in order, compiled together once:
    // the same rules, warnings and lastError() as adding them one by one.
    // False when the last one given was refused or nothing compiled.
    bool addRuleDirectories(const QStringList &dirs);

    // Matches in the scanner's order; empty when not ready, no rules, not a
    // regular file, above MaxFileSize, failing the sniff, or a libyara error.
    // Unchanged files are answered from a bounded cache. With rules, a file
    // that could not be opened or read, or that libyara failed on, sets
    // *unreadable (else it is cleared) and is not cached.
    QList<YaraMatch> scanFile(const QString &path, bool *unreadable = nullptr);
    // Drops the cached answer for path: content written through a mapping
    // may leave the file's stamp as it was.
    void forgetFile(const QString &path);

    QString lastError() const { return m_lastError; }
    int compiledFileCount() const { return int(m_ruleFiles.size()); }
    QStringList ruleDirectories() const { return m_ruleDirs; }
    // Paths of the rule files the last compilation read.
    QStringList ruleFilePaths() const { return m_ruleFiles; }
    bool hasRules() const { return m_rules != nullptr; }
    // True when the rules in use were loaded from the rule cache.
    bool rulesFromCache() const { return m_rulesFromCache; }
    // The compiled rule set, for engines on other threads; null without rules.
    // Engines must go before this scanner.
    std::shared_ptr<const YaraRuleSet> rules() const { return m_rules; }
    // Number of libyara scans run so far; cache hits and sniff rejects do not count.
    qint64 engineScanCount() const { return m_engineScans; }

private:
    struct CacheEntry
    {
        FileStamp stamp;
        QList<YaraMatch> matches;
        std::list<QString>::iterator lruPosition;
    };

    void warnIgnored(const QString &text);
    void remember(const QString &path, const FileStamp &stamp, const QList<YaraMatch> &matches);
    void clearCache();

    bool m_initialised = false;
    QString m_lastError;
    std::shared_ptr<const YaraRuleSet> m_rules;
    // Declared after m_rules so that it goes first.
    std::unique_ptr<YaraEngine> m_engine;
    QStringList m_ruleDirs;
    QStringList m_ruleFiles;
    QString m_cacheDir;
    bool m_rulesFromCache = false;
    QSet<QString> m_warned; // ignored rule sources already named on stderr
    QHash<QString, CacheEntry> m_cache; // keyed by the path exactly as passed
    std::list<QString> m_lru; // most recently used first
    qint64 m_engineScans = 0;
};
