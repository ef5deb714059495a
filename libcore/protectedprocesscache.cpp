#include "protectedprocesscache.h"

#include "procfs.h"
#include "protectedprocess.h"

ProtectedProcessCache::Answer ProtectedProcessCache::judge(int pid, const QString &image)
{
    // Judged by number, without a read of /proc.
    if (pid <= MaxSystemPid)
        return { isProtectedProcessStartedAt(pid, 0, image), 0 };

    auto it = entries.find(pid);
    if (it != entries.end() && it->second.checkedInRound != round) {
        if (procfs::exeLinkTarget(it->second.exeLink) == it->second.target) {
            it->second.checkedInRound = round;
        } else {
            entries.erase(it);
            it = entries.end();
        }
    }
    if (it == entries.end())
        return judgeAndHold(pid, image);

    Entry &entry = it->second;
    entry.lastUse = ++uses;
    for (const auto &[named, isProtected] : entry.answers) {
        if (named == image)
            return { isProtected, entry.startTicks };
    }
    // The guard's reads for a new image are about the held process only when
    // the link still reads the same afterwards.
    const bool isProtected = isProtectedProcessStartedAt(pid, entry.startTicks, image);
    if (procfs::exeLinkTarget(entry.exeLink) != entry.target) {
        entries.erase(it);
        return judgeAndHold(pid, image);
    }
    if (entry.answers.size() >= AnswersPerProcess)
        entry.answers.clear();
    entry.answers.append({ image, isProtected });
    return { isProtected, entry.startTicks };
}

ProtectedProcessCache::Answer ProtectedProcessCache::judgeAndHold(int pid, const QString &image)
{
    UniqueFd link = procfs::openExeLink(pid);
    const QByteArray target = procfs::exeLinkTarget(link);
    const quint64 start = procfs::startTimeTicks(pid);
    const bool isProtected = isProtectedProcessStartedAt(pid, start, image);
    // Held only when the link reads the same after the guard's reads: they
    // were about the process the descriptor stands for, running one program
    // throughout. Otherwise the answer is as good as an uncached one.
    if (target.isEmpty() || start == 0 || procfs::exeLinkTarget(link) != target)
        return { isProtected, start };

    makeRoom();
    Entry entry;
    entry.exeLink = std::move(link);
    entry.target = target;
    entry.startTicks = start;
    entry.checkedInRound = round;
    entry.lastUse = ++uses;
    entry.answers.append({ image, isProtected });
    entries.insert_or_assign(pid, std::move(entry));
    return { isProtected, start };
}

void ProtectedProcessCache::makeRoom()
{
    if (int(entries.size()) < Capacity)
        return;
    // The least recently used goes; a scan of Capacity entries costs less
    // than the judgement that follows.
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse)
            oldest = it;
    }
    entries.erase(oldest);
}
