#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <list>
#include <memory>

struct YR_RULES;
struct YR_SCAN_CONTEXT; // libyara's YR_SCANNER

// One rule that matched a scanned file.
struct YaraMatch
{
    QString rule; // identifier as libyara reports it
    QString description; // first string-valued "description" meta, or empty
};

// Compiles every *.yar / *.yara file of its rule directories into one rule set
// and scans single regular files with it. Main thread only; not thread-safe.
class YaraScanner : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxFileSize = 16 * 1024 * 1024; // larger files are not scanned
    static constexpr qint64 SniffThreshold = 1024 * 1024; // larger files must pass the sniff
    static constexpr int MaxCacheEntries = 4096;

    explicit YaraScanner(QObject *parent = nullptr);
    ~YaraScanner() override;

    // True when libyara initialised; a ready scanner may still hold no rules.
    bool isReady() const { return m_initialised; }

    // Accepts an existing directory once (by canonical path) and recompiles
    // all accepted directories. False with lastError() when the directory is
    // missing, untrusted, or nothing compiled; a repeat returns isReady().
    bool addRuleDirectory(const QString &dir);

    // Matches in the scanner's order; empty when not ready, no rules, not a
    // regular file, above MaxFileSize, failing the sniff, or a libyara error.
    // Unchanged files are answered from a bounded cache.
    QList<YaraMatch> scanFile(const QString &path);

    QString lastError() const { return m_lastError; }
    int compiledFileCount() const { return m_compiledFileCount; }
    QStringList ruleDirectories() const { return m_ruleDirs; }
    // Paths of the rule files the last compilation read.
    QStringList ruleFilePaths() const { return m_ruleFiles; }
    bool hasRules() const { return m_rules != nullptr; }
    // Number of libyara scans run so far; cache hits and sniff rejects do not count.
    qint64 engineScanCount() const { return m_engineScans; }

private:
    struct RulesDeleter
    {
        void operator()(YR_RULES *rules) const;
    };
    struct ScannerDeleter
    {
        void operator()(YR_SCAN_CONTEXT *scanner) const;
    };
    // Identity and change marks of one file; a forged size and mtime alone
    // cannot bring back an old result.
    struct Stamp
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        bool operator==(const Stamp &other) const;
    };
    struct CacheEntry
    {
        Stamp stamp;
        QList<YaraMatch> matches;
        std::list<QString>::iterator lruPosition;
    };

    bool compileRules();
    bool isScannableContent(int fd) const;
    bool runEngine(int fd, qint64 size, QList<YaraMatch> &matches);
    void remember(const QString &path, const Stamp &stamp, const QList<YaraMatch> &matches);
    void clearCache();

    bool m_initialised = false;
    QString m_lastError;
    int m_compiledFileCount = 0;
    std::unique_ptr<YR_RULES, RulesDeleter> m_rules;
    // Reused for every file of one rule set; declared after m_rules so that
    // it goes first.
    std::unique_ptr<YR_SCAN_CONTEXT, ScannerDeleter> m_scanner;
    QStringList m_ruleDirs;
    QStringList m_ruleFiles;
    QSet<QString> m_warned; // ignored rule sources already named on stderr
    QHash<QString, CacheEntry> m_cache; // keyed by the path exactly as passed
    std::list<QString> m_lru; // most recently used first
    qint64 m_engineScans = 0;
    std::unique_ptr<unsigned char[]> m_readBuffer; // SniffThreshold bytes, made on first use
};
