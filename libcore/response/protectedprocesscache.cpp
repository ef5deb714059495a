#include "protectedprocesscache.h"

#include "descriptorlimit.h"
#include "pathcodec.h"
#include "processchangewatch.h"
#include "procfs.h"
#include "protectedprocess.h"

#include <algorithm>

ProtectedProcessCache::ProtectedProcessCache(int capacity, ChangeNotices notices)
    : fixedCapacity(capacity)
{
    // Listening before the first process is judged: an exec or exit after
    // any read made for an answer is then among the notices.
    if (notices == ChangeNotices::FromKernel)
        changes = std::make_unique<ProcessChangeWatch>();
}

ProtectedProcessCache::~ProtectedProcessCache() = default;

bool ProtectedProcessCache::readsChangeNotices() const
{
    return changes && changes->isActive();
}

void ProtectedProcessCache::beginRound()
{
    ++round;
    programFiles.clear();
    if (!changes || !changes->isActive())
        return;
    const ProcessChangeWatch::Changes changed = changes->take();
    if (changed.lost) {
        // An exec or exit may have gone unseen: no answer made before can
        // be trusted. (A watch that failed for good reads as inactive from
        // now on, and each process's link is read once per round instead.)
        ++lostNoticeRounds;
        forgetAll();
        return;
    }
    for (const int pid : changed.pids) {
        const auto it = held.find(pid);
        if (it != held.end())
            release(it);
        letGo.erase(pid);
    }
}

void ProtectedProcessCache::forgetAll()
{
    held.clear();
    heldPids.clear();
    letGo.clear();
}

int ProtectedProcessCache::capacityForLimit(quint64 limit)
{
    return int(std::clamp<quint64>(limit / DescriptorsPerHeldProcess, MinCapacity, MaxCapacity));
}

int ProtectedProcessCache::capacity()
{
    if (fixedCapacity > 0)
        return fixedCapacity;
    if (limitCapacity == 0)
        limitCapacity = capacityForLimit(descriptorLimit());
    return limitCapacity;
}

// The answer for image, or nullptr.
const bool *ProtectedProcessCache::answerFor(const Answers &answers, const QString &image)
{
    for (const auto &[named, isProtected] : answers) {
        if (named == image)
            return &isProtected;
    }
    return nullptr;
}

ProtectedProcessCache::Answer ProtectedProcessCache::judge(int pid, const QString &image)
{
    // Judged by number, without a read of /proc.
    if (pid <= MaxSystemPid)
        return { isProtectedProcessStartedAt(pid, 0, image, RunningProgram(), programFiles), 0 };

    auto it = held.find(pid);
    // The notices read at the start of the round stand for the link check.
    if (it != held.end() && it->second.checkedInRound != round && !readsChangeNotices()) {
        // The file is read by path first: a link still readable afterwards
        // shows that the pid's process was alive, so the file was its own. A
        // program executed under the same name, in another mount namespace,
        // is another file.
        const std::optional<FileIdentity> file = procfs::exeFile(pid);
        if (file == it->second.program.file
            && procfs::exeLinkTarget(it->second.exeLink) == it->second.target) {
            it->second.checkedInRound = round;
        } else {
            release(it);
            it = held.end();
        }
    }
    if (it == held.end())
        return judgeAndHold(pid, image);

    Entry &entry = it->second;
    if (const bool *known = answerFor(entry.answers, image))
        return { *known, entry.startTicks };
    // The guard's reads for a new image are about the held process only when
    // the link still reads the same afterwards.
    const bool isProtected
        = isProtectedProcessStartedAt(pid, entry.startTicks, image, entry.program, programFiles);
    if (procfs::exeLinkTarget(entry.exeLink) != entry.target) {
        release(it);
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
    const quint64 start = procfs::startTimeTicks(pid);
    RunningProgram program;
    program.file = procfs::exeFile(pid);
    // Read through the descriptor after the start time and the file: the
    // process it stands for was alive then, so both were its own.
    const QByteArray target = procfs::exeLinkTarget(link);
    program.exeLinkText = decodePath(target);
    Answers answers;
    const auto remembered = letGo.find(pid);
    if (remembered != letGo.end()) {
        if (!target.isEmpty() && remembered->second.startTicks == start
            && remembered->second.target == target && remembered->second.file == program.file)
            answers = std::move(remembered->second.answers);
        letGo.erase(remembered);
    }
    bool isProtected = false;
    if (const bool *known = answerFor(answers, image)) {
        isProtected = *known;
    } else {
        isProtected = isProtectedProcessStartedAt(pid, start, image, program, programFiles);
        // Held only when the link reads the same after the guard's reads of
        // /proc by path: they were about the process the descriptor stands
        // for, running one program throughout. Otherwise the answer is as
        // good as an uncached one.
        if (target.isEmpty() || procfs::exeLinkTarget(link) != target)
            return { isProtected, start };
        if (answers.size() >= AnswersPerProcess)
            answers.clear();
        answers.append({ image, isProtected });
    }
    if (target.isEmpty() || start == 0)
        return { isProtected, start };

    makeRoom();
    Entry entry;
    entry.exeLink = std::move(link);
    entry.target = target;
    entry.program = std::move(program);
    entry.startTicks = start;
    entry.checkedInRound = round;
    entry.answers = std::move(answers);
    // Only a process not held is judged here.
    entry.slot = heldPids.size();
    heldPids.push_back(pid);
    held.emplace(pid, std::move(entry));
    return { isProtected, start };
}

void ProtectedProcessCache::release(std::unordered_map<int, Entry>::iterator it)
{
    // The last pid takes the released one's slot.
    const size_t slot = it->second.slot;
    const int moved = heldPids.back();
    heldPids[slot] = moved;
    heldPids.pop_back();
    if (moved != it->first)
        held[moved].slot = slot;
    held.erase(it);
}

void ProtectedProcessCache::makeRoom()
{
    if (int(held.size()) < capacity())
        return;
    // xorshift64: cheap, and which entry goes needs no more than that.
    victimState ^= victimState << 13;
    victimState ^= victimState >> 7;
    victimState ^= victimState << 17;
    const auto victim = held.find(heldPids[size_t(victimState % heldPids.size())]);
    // Those of ended processes are never asked for again; a full clear
    // bounds them without bookkeeping.
    if (int(letGo.size()) >= RememberedBound)
        letGo.clear();
    Entry &entry = victim->second;
    letGo.insert_or_assign(victim->first,
        Remembered { std::move(entry.target), entry.program.file, entry.startTicks,
            std::move(entry.answers) });
    release(victim);
}
