#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include <functional>
#include <utility>

// What a per-process table works by, whatever it stores: the clock, the
// start time of the process that holds a pid now, and the timer that prunes.
class ProcessTableBase
{
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;
    // Start time of the process that holds pid now (clock ticks since boot),
    // 0 when none does or it is unknown.
    using ProcessStart = std::function<quint64(int pid)>;

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);
    // Without one every process has start time 0 and nothing counts as ended.
    void setProcessStart(ProcessStart processStart);

    qint64 now() const { return clock ? clock() : QDateTime::currentMSecsSinceEpoch(); }
    // Start time of the process at pid; 0 without a ProcessStart.
    quint64 startOf(int pid) const { return processStartOf ? processStartOf(pid) : 0; }
    // Whether ended processes can be told apart at all.
    bool tellsProcesses() const { return bool(processStartOf); }

    // Calls prune on context's thread every minute from now on.
    template<typename F> void pruneEveryMinute(QObject *context, F &&prune)
    {
        pruneTimer.setInterval(kPruneIntervalMs);
        QObject::connect(&pruneTimer, &QTimer::timeout, context, std::forward<F>(prune));
        pruneTimer.start();
    }

protected:
    // Whether the process that held pid when a state started has ended (or the
    // pid now holds another one).
    bool ended(int pid, quint64 processStart) const
    {
        return processStartOf && processStartOf(pid) != processStart;
    }

private:
    static constexpr int kPruneIntervalMs = 60000;

    QTimer pruneTimer;
    Clock clock;
    ProcessStart processStartOf;
};

// One state per process, keyed by pid: a process is its pid and start time,
// so a new process at an old pid never inherits the state of the one before.
// State is default-constructible and has a quint64 processStart member.
template<typename State> class ProcessTable : public ProcessTableBase
{
public:
    // The state of the process at pid that started at processStart. A state
    // left by another process at that pid, or one current(state) calls stale,
    // is replaced by a fresh one first (with processStart set). Forced inline:
    // it is every event's first step, and as a call it cost the behavioural
    // engine about 1.5 % more instructions an event.
    template<typename Current>
    Q_ALWAYS_INLINE State &stateOf(int pid, quint64 processStart, Current &&current)
    {
        State &state = states[pid];
        if (state.processStart != processStart || !current(std::as_const(state))) {
            state = State();
            state.processStart = processStart;
        }
        return state;
    }
    State &stateOf(int pid, quint64 processStart)
    {
        return stateOf(pid, processStart, [](const State &) { return true; });
    }

    // Drops the states whose process has ended and those expired(state, now)
    // calls done.
    template<typename Expired> void prune(Expired &&expired)
    {
        const qint64 time = now();
        for (auto it = states.begin(); it != states.end();) {
            if (ended(it.key(), it->processStart) || expired(std::as_const(*it), time))
                it = states.erase(it);
            else
                ++it;
        }
    }

    // nullptr when no state exists for pid; valid until the table changes.
    State *find(int pid)
    {
        const auto it = states.find(pid);
        return it == states.end() ? nullptr : &*it;
    }
    const State *find(int pid) const
    {
        const auto it = states.constFind(pid);
        return it == states.cend() ? nullptr : &*it;
    }
    bool contains(int pid) const { return states.contains(pid); }
    qsizetype size() const { return states.size(); }
    void remove(int pid) { states.remove(pid); }
    void clear() { states.clear(); }

private:
    QHash<int, State> states;
};
