#pragma once

#include "fileselector.h"
#include "yaraengine.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class YaraRuleSet;

// What scan-dir says of one listed file.
struct FileJudgement
{
    // "malicious" when a rule matched, else the verdict on the path, but
    // "unreadable" for a file the rules could not read that the path alone
    // would call clean.
    QString status;
    QList<YaraMatch> matches;
    QString reason; // why the rules could not read the file; empty when they did
};

// Judges the files of a folder listing on several threads, each scanning with
// an engine of its own over one shared rule set, and hands the judgements to
// the calling thread in listing order, so that what is printed is what a
// serial run prints. A file listed under several names (same device and
// inode) is read and matched once; each name still gets its own judgement.
class FolderScan
{
public:
    // Judged files that may wait for their turn: memory stays bounded
    // however long the listing.
    static constexpr int Window = 4096;

    // Without rules, files are judged by their path alone.
    explicit FolderScan(std::shared_ptr<const YaraRuleSet> rules, int threads);

    // Calls deliver(index, judgement) on the calling thread for every listed
    // file, in listing order, and returns when all are delivered.
    void run(const FileSelector::Listing &listing,
        const std::function<void(int, const FileJudgement &)> &deliver);

    // Number of libyara scans run so far.
    qint64 engineScanCount() const { return m_engineScans.load(); }

private:
    struct Run;
    void work(Run &run);
    FileJudgement judge(Run &run, int index, YaraEngine *engine);

    std::shared_ptr<const YaraRuleSet> m_rules;
    int m_threads = 1;
    std::atomic<qint64> m_engineScans { 0 };
};
