#pragma once

#include "behaviorevent.h"
#include "processtable.h"

#include <QList>
#include <QString>

// What a kill may rest on. Everything else a process does (temporary writes
// of any shape, loading a library from a temporary or home folder, running
// from a home folder, connects to loopback, private or public addresses,
// memfd_create alone, what the /proc inspector sees in its memory maps) adds
// to the scores and may be reported, but never kills by itself.
enum class StrongSignal : quint8 {
    None = 0,
    // ptrace attach or seize of another process, or a write into its memory.
    Injection,
    // Anonymous memory made executable (an RWX mmap, an mprotect adding
    // execute) after the program connected out, by a program the monitor saw
    // start that had made no such memory before its first connect. JIT
    // runtimes (a JVM's code cache, V8) make theirs from their start.
    ExecutableMemory,
    // A program executed from a memfd.
    FilelessProgram,
    // A file written in a persistence folder (cron, systemd, autostart).
    PersistenceWrite,
    // A file the process wrote or runs matched the YARA rules.
    YaraMatch,
    // A file written in a temporary folder, run by its writer or by a
    // descendant of it (found by the monitor, by device and inode).
    RanOwnDrop,
    // A connect to an address the heuristic flags (isFlaggedDestination).
    FlaggedDestination,
};

// The signal in words, for log lines; empty for None.
QString strongSignalText(StrongSignal signal);

// The evidence for killing each process: its latest strong signal of the
// last ten minutes, the kill decisions held back while it had none, and the
// program that names it in decision lines. A process is its pid and start
// time, as the scoring engines tie their states: a new process at an old pid
// starts with nothing. One thread.
class KillEvidence
{
public:
    using Clock = ProcessTableBase::Clock;
    using ProcessStart = ProcessTableBase::ProcessStart;

    // How long a strong signal, or a decision held back, counts.
    static constexpr qint64 SpanMs = 600000;
    // Decisions held per process at most; the oldest goes first.
    static constexpr int HeldPerProcess = 4;

    struct Decision
    {
        int pid = 0;
        quint64 processStart = 0;
        QString image;
        QString reason;
    };

    void setClock(Clock clock);
    // For prune(): a state whose process has ended goes.
    void setProcessStart(ProcessStart processStart);

    // Takes what the event shows of its process (processStart: its start
    // time): the one list of strong signals. The strong signal the event
    // gave, None when it gave none. nowMs: the clock's time, when the caller
    // has read it already.
    StrongSignal note(const BehaviorEvent &event, quint64 processStart, qint64 nowMs = 0);
    // A strong signal found outside any one event.
    void noteSignal(int pid, quint64 processStart, StrongSignal signal);
    // The process's latest strong signal of the last ten minutes, None
    // without one.
    StrongSignal signalOf(int pid, quint64 processStart) const;

    // The program that names the process: the path its latest execution
    // named, or one given by nameProgram; empty when neither is known.
    QString programOf(int pid, quint64 processStart) const;
    // Names the process's program unless it has a name already.
    void nameProgram(int pid, quint64 processStart, const QString &program);

    // Keeps a decision about a process without a strong signal; it is
    // released when the process gets one within ten minutes.
    void hold(const Decision &decision);
    // Decisions released since the last call, oldest first.
    QList<Decision> takeReleased();

    void forget(int pid);
    void clear();
    // Drops the states of ended processes and those idle for ten minutes.
    void prune();
    int size() const { return int(states.size()); }

private:
    struct HeldDecision
    {
        QString image;
        QString reason;
        qint64 heldMs = 0;
    };

    struct State
    {
        quint64 processStart = 0;
        QString program;
        StrongSignal signal = StrongSignal::None;
        qint64 signalMs = 0;
        // Its program was seen starting (an execution), so the time of its
        // first executable memory is known.
        bool sawExecution = false;
        // Earliest event times since that execution; 0 for none.
        qint64 firstConnectMs = 0;
        qint64 firstCodeMs = 0;
        QList<HeldDecision> held;
        qint64 lastMs = 0;
    };

    State &stateOf(int pid, quint64 processStart, qint64 now);
    void record(int pid, State &state, StrongSignal signal, qint64 now);
    static bool madeCodeAfterConnecting(const State &state);

    ProcessTable<State> states;
    QList<Decision> released;
};
