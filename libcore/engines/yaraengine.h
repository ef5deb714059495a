#pragma once

#include "fileidentity.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

#include <sys/stat.h>

class YaraRuleSet;
struct YR_SCAN_CONTEXT; // libyara's YR_SCANNER

// One rule that matched a scanned file.
struct YaraMatch
{
    QString rule; // identifier as libyara reports it
    QString description; // first string-valued "description" meta, or empty
};

// Identity and change marks of one file; a forged size and mtime alone
// cannot bring back an old result.
struct FileStamp
{
    FileIdentity identity;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    static FileStamp of(const struct stat &st);
    bool operator==(const FileStamp &other) const;
};

// Scans single regular files with a shared rule set. One engine per thread:
// it owns a libyara scanner and a read buffer; engines of one rule set may
// run on as many threads at once as there are engines. An engine must go
// before the libyara initialisation its rule set came from ends.
class YaraEngine
{
public:
    static constexpr qint64 MaxFileSize = 16 * 1024 * 1024; // larger files are not scanned
    static constexpr qint64 SniffThreshold = 1024 * 1024; // larger files must pass the sniff

    // A file found to be regular and within MaxFileSize, not yet opened for reading.
    struct Target
    {
        QByteArray nativePath;
        UniqueFd probe; // O_PATH: opening it ran no device's or FIFO's open
        struct stat st = {};
        FileStamp stamp;
    };
    enum class Probe {
        Ready, // a regular file within MaxFileSize
        NotScanned, // not a regular file, or above MaxFileSize
        Unreadable, // could not be opened at all
    };
    enum class Outcome {
        Unopened, // gone, replaced or unreadable since the probe
        Skipped, // larger than SniffThreshold and failing the content sniff
        Scanned,
        Failed, // libyara gave an error; no matches
    };

    explicit YaraEngine(std::shared_ptr<const YaraRuleSet> rules);
    ~YaraEngine();
    YaraEngine(const YaraEngine &) = delete;
    YaraEngine &operator=(const YaraEngine &) = delete;

    // False when libyara could not give this engine a scanner.
    bool isValid() const { return m_scanner != nullptr; }

    // Ready when path is a regular file (a link's target counts) of at most
    // MaxFileSize; opens nothing for reading. Paths of any length.
    static Probe probe(const QString &path, Target *target);
    // Reads the probed file into this engine's own buffer and gives its
    // matches in the rule set's order, each rule once. Nothing is mapped: a
    // file that another process shrinks meanwhile is scanned as far as it
    // could be read, never faults.
    Outcome scan(const Target &target, QList<YaraMatch> *matches);
    // Gives the memory back that files above SniffThreshold took in the
    // read buffer: for a long-lived engine that scans now and then.
    void releaseReadPages();

private:
    struct ScannerDeleter
    {
        void operator()(YR_SCAN_CONTEXT *scanner) const;
    };

    bool readWhole(int fd, qint64 size, size_t *got);

    std::shared_ptr<const YaraRuleSet> m_rules;
    // Reused for every file; declared after m_rules so that it goes first.
    std::unique_ptr<YR_SCAN_CONTEXT, ScannerDeleter> m_scanner;
    // MaxFileSize bytes, made on first use; pages are backed as files reach them.
    std::unique_ptr<unsigned char[]> m_readBuffer;
};
