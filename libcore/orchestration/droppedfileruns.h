#pragma once

#include "fileidentity.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <vector>

// Which files processes wrote in a temporary folder and which processes ran
// them, by the files' device and inode: a file run by the process that wrote
// it, or by a descendant of that process, is a drop its writer ran. Both
// orders count, since a file event is often handled after the execution it
// led to. A file another process wrote (a tarball's script run by the shell
// that started tar) does not count. What is noted lasts ten minutes, for
// 4,096 files of each kind at most. One thread.
class DroppedFileRuns
{
public:
    struct Process
    {
        int pid = 0;
        quint64 start = 0; // clock ticks since boot
        bool operator==(const Process &other) const
        {
            return pid == other.pid && start == other.start;
        }
    };
    using Clock = std::function<qint64()>;

    static constexpr qint64 SpanMs = 600000;
    static constexpr int MaxFiles = 4096;

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);

    // The regular file at path (not a link) was written by writer. The
    // processes that ran a drop of their own through it (the writer and its
    // descendant that ran it), empty when none did.
    QList<Process> noteWrite(const QString &path, Process writer);
    // runner executed the program at image. Judged by the file the process
    // runs (its exe link) and, for a script, the script itself. The same
    // answer as noteWrite.
    QList<Process> noteRun(const QString &image, Process runner);

    int writtenFiles() const { return int(writers.size()); }
    int runFiles() const { return int(runs.size()); }

private:
    // The runner and its ancestors, nearest first.
    using Lineage = std::vector<Process>;
    struct Writers
    {
        std::vector<Process> processes;
        qint64 lastMs = 0;
    };
    struct Runs
    {
        std::vector<Lineage> lineages;
        qint64 lastMs = 0;
    };

    qint64 now() const;
    static Lineage lineageOf(Process runner);
    static void addMatch(QList<Process> &matches, Process process);
    template<typename Entries> void makeRoom(Entries &entries, qint64 now);

    std::map<FileIdentity, Writers> writers;
    std::map<FileIdentity, Runs> runs;
    Clock clock;
};
