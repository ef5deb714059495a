#include "droppedfileruns.h"

#include "pathcodec.h"
#include "procfs.h"

#include <QDateTime>

#include <algorithm>

namespace {

// Enough for an interpreter, a shell or two and a wrapper between a dropper
// and what it runs.
constexpr int MaxAncestors = 8;
// Writers and runs kept per file; the oldest goes first.
constexpr std::size_t PerFile = 4;

template<typename T> void appendBounded(std::vector<T> &list, T value)
{
    if (list.size() >= PerFile)
        list.erase(list.begin());
    list.push_back(std::move(value));
}

} // namespace

void DroppedFileRuns::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

qint64 DroppedFileRuns::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

DroppedFileRuns::Lineage DroppedFileRuns::lineageOf(Process runner)
{
    Lineage lineage { runner };
    qint64 pid = runner.pid;
    quint64 start = runner.start;
    for (int level = 0; level < MaxAncestors; ++level) {
        const std::optional<procfs::StatFields> stat = procfs::readStat(pid);
        // Another process holds the pid by now: its parents are not these.
        if (!stat || stat->startTimeTicks != start || stat->ppid < 1)
            break;
        const quint64 parentStart = procfs::startTimeTicks(stat->ppid);
        // A parent starts before its child; a later one took a parent's pid.
        if (parentStart == 0 || parentStart > start)
            break;
        pid = stat->ppid;
        start = parentStart;
        lineage.push_back({ int(pid), start });
    }
    return lineage;
}

void DroppedFileRuns::addMatch(QList<Process> &matches, Process process)
{
    if (!matches.contains(process))
        matches.append(process);
}

template<typename Entries> void DroppedFileRuns::makeRoom(Entries &entries, qint64 time)
{
    if (entries.size() < std::size_t(MaxFiles))
        return;
    for (auto it = entries.begin(); it != entries.end();) {
        if (time - it->second.lastMs > SpanMs)
            it = entries.erase(it);
        else
            ++it;
    }
    if (entries.size() < std::size_t(MaxFiles))
        return;
    // Still full of recent files: the oldest quarter goes.
    std::vector<qint64> times;
    times.reserve(entries.size());
    for (const auto &entry : entries)
        times.push_back(entry.second.lastMs);
    const auto cut = times.begin() + std::ptrdiff_t(times.size() / 4);
    std::nth_element(times.begin(), cut, times.end());
    const qint64 oldest = *cut;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.lastMs <= oldest)
            it = entries.erase(it);
        else
            ++it;
    }
}

QList<DroppedFileRuns::Process> DroppedFileRuns::noteWrite(const QString &path, Process writer)
{
    struct stat st = {};
    // A link written in a temporary folder holds no code of its writer's.
    if (writer.pid < 1 || writer.start == 0 || !lstatPath(path, &st) || !S_ISREG(st.st_mode))
        return {};
    const FileIdentity file = FileIdentity::of(st);
    const qint64 time = now();

    makeRoom(writers, time);
    Writers &written = writers[file];
    if (time - written.lastMs > SpanMs)
        written.processes.clear();
    if (std::find(written.processes.begin(), written.processes.end(), writer)
        == written.processes.end())
        appendBounded(written.processes, writer);
    written.lastMs = time;

    QList<Process> matches;
    const auto ran = runs.find(file);
    if (ran == runs.end() || time - ran->second.lastMs > SpanMs)
        return matches;
    for (const Lineage &lineage : ran->second.lineages) {
        if (std::find(lineage.begin(), lineage.end(), writer) != lineage.end()) {
            addMatch(matches, writer);
            addMatch(matches, lineage.front());
        }
    }
    return matches;
}

QList<DroppedFileRuns::Process> DroppedFileRuns::noteRun(const QString &image, Process runner)
{
    if (runner.pid < 1 || runner.start == 0)
        return {};
    std::vector<FileIdentity> files;
    struct stat st = {};
    // The file the process runs; read while it lives, so it was its own.
    if (procfs::statPidFile(runner.pid, "exe", &st)
        && procfs::startTimeTicks(runner.pid) == runner.start)
        files.push_back(FileIdentity::of(st));
    // A script: the interpreter is what the exe link names.
    if (statPath(image, &st) && S_ISREG(st.st_mode)
        && std::find(files.begin(), files.end(), FileIdentity::of(st)) == files.end())
        files.push_back(FileIdentity::of(st));
    if (files.empty())
        return {};

    const Lineage lineage = lineageOf(runner);
    const qint64 time = now();
    makeRoom(runs, time);
    QList<Process> matches;
    for (const FileIdentity &file : files) {
        Runs &ran = runs[file];
        if (time - ran.lastMs > SpanMs)
            ran.lineages.clear();
        appendBounded(ran.lineages, lineage);
        ran.lastMs = time;

        const auto written = writers.find(file);
        if (written == writers.end() || time - written->second.lastMs > SpanMs)
            continue;
        for (const Process &writer : written->second.processes) {
            if (std::find(lineage.begin(), lineage.end(), writer) != lineage.end()) {
                addMatch(matches, writer);
                addMatch(matches, runner);
            }
        }
    }
    return matches;
}
