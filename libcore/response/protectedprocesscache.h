#pragma once

#include "protectedprocess.h"
#include "uniquefd.h"

#include <memory>

#include <QByteArray>
#include <QString>
#include <QVarLengthArray>

#include <unordered_map>
#include <utility>
#include <vector>

// The protected-process guard's answers for the processes a stream of events
// comes from, so that an event costs a look-up instead of the guard's reads of
// /proc. Neither a later owner of a pid nor a new program may inherit an
// answer; two means see to that:
// - With the kernel's exec and exit notices (ProcessChangeWatch: root, initial
//   pid namespace), each round starts by reading them and drops the answers
//   of every process named. A notice is queued inside the exec or exit
//   itself, and a pid is only reused after its process exited, so an answer
//   still held at the start of a round is about the process and program that
//   made every event of the round. No per-process read is needed.
// - Otherwise a process is held by a descriptor of its /proc/<pid>/exe link
//   (procfs::openExeLink): read through it, the link fails once the process
//   is reaped, whoever holds the pid next, and names another file once the
//   process executes another program. An answer is used only while the link
//   reads as it did when the answer was made and the process runs the same
//   file (device and inode), checked once per process and round.
// A process that renames itself, or executes the same file under another name
// without the notices, keeps its answer: the program the name test vouches
// for is the same. What is learnt of a program's file and folders (its
// canonical path, who may write there) serves every process judged within
// one round and is forgotten when the next begins. One thread only.
class ProcessChangeWatch;

class ProtectedProcessCache
{
public:
    enum class ChangeNotices { FromKernel, None };

    // Processes held at once, one descriptor each: the descriptor limit
    // over DescriptorsPerHeldProcess, leaving the rest to the monitor's own
    // descriptors, within these bounds.
    static constexpr int MinCapacity = 16;
    static constexpr int MaxCapacity = 8192;
    static constexpr int DescriptorsPerHeldProcess = 2;
    // Answers kept for processes let go to make room.
    static constexpr int RememberedBound = 4096;
    static constexpr int AnswersPerProcess = 4;

    // capacity 0: from the descriptor limit when the first process is held,
    // so a limit raised after construction still counts.
    // notices None: the link of each process is read once per round instead.
    explicit ProtectedProcessCache(
        int capacity = 0, ChangeNotices notices = ChangeNotices::FromKernel);
    ~ProtectedProcessCache();
    // The capacity a descriptor limit allows.
    static int capacityForLimit(quint64 limit);

    struct Answer
    {
        bool isProtected = false;
        // Start time of the process judged (clock ticks since boot); 0 when it
        // is gone, or not read because the system range is judged by number.
        quint64 startTimeTicks = 0;
    };

    // Starts a round: a held process is checked again at its first look-up in
    // it, and not again within it. A round may only span events that all
    // happened before it began: a process that checks out afterwards ran the
    // judged program when each of them happened.
    // With the kernel's notices, the answers of the processes they name are
    // dropped here.
    void beginRound();
    // The kernel's exec and exit notices are in use.
    bool readsChangeNotices() const;
    // Rounds that found notices lost and so dropped every answer.
    int roundsWithLostNotices() const { return lostNoticeRounds; }
    // isProtectedProcess(pid, image), and the start time of that process.
    Answer judge(int pid, const QString &image);
    // Processes held now.
    int size() const { return int(held.size()); }
    int capacity();

private:
    // The sensors name one process in a few ways (a path, its process name);
    // each image has its own answer.
    using Answers = QVarLengthArray<std::pair<QString, bool>, AnswersPerProcess>;

    struct Entry
    {
        UniqueFd exeLink;
        QByteArray target; // what the link read when the process was judged
        RunningProgram program; // the link's text and the file it runs, then
        quint64 startTicks = 0;
        quint64 checkedInRound = 0;
        size_t slot = 0; // index in heldPids
        Answers answers;
    };
    // A process let go: its answers serve it again only when it is pinned
    // anew with the same start time and link text.
    struct Remembered
    {
        QByteArray target;
        std::optional<FileIdentity> file;
        quint64 startTicks = 0;
        Answers answers;
    };

    static const bool *answerFor(const Answers &answers, const QString &image);
    Answer judgeAndHold(int pid, const QString &image);
    void release(std::unordered_map<int, Entry>::iterator it);
    void makeRoom();
    void forgetAll();

    std::unordered_map<int, Entry> held;
    // The held pids, for a victim chosen at random in constant time: a
    // stream cycling over more processes than fit evicts every entry before
    // its next use under least-recently-used, but keeps most under random
    // replacement.
    std::vector<int> heldPids;
    std::unordered_map<int, Remembered> letGo;
    std::unique_ptr<ProcessChangeWatch> changes;
    // What the round has learnt of program files, for the many processes
    // of one program a round may span.
    ProgramFileFacts programFiles;
    quint64 round = 1;
    quint64 victimState = 0x9e3779b97f4a7c15ULL;
    int fixedCapacity = 0;
    int lostNoticeRounds = 0;
    int limitCapacity = 0;
};
