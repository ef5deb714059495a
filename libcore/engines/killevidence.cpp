/*
 * Collects, for each process (pid and start time), the evidence that lets a mitigation decision
 * kill: a strong signal seen within SpanMs, and decisions held until one arrives. note()
 * classifies each event and tracks the first outbound connect and first executable memory, so that
 * code made after connecting out counts as a signal. record() stores a signal and moves the
 * process's recent held decisions to the released list. hold() releases a decision at once when a
 * live signal exists and otherwise keeps it. Callers drain released decisions with takeReleased(),
 * and prune() drops states not touched within SpanMs.
 */
#include "killevidence.h"

#include "destination.h"

namespace {

// The kernel's records of memory made executable carry the time it happened;
// the /proc inspector's finding of such a mapping only says when it looked.
bool isTimedExecutableMemory(const BehaviorEvent &event)
{
    return event.category == EventCategory::MemoryAllocate
        && (event.detail.startsWith(QLatin1String("mprotect "))
            || event.detail.startsWith(QLatin1String("anonymous executable mmap")));
}

} // namespace

QString strongSignalText(StrongSignal signal)
{
    switch (signal) {
    case StrongSignal::None:
        return QString();
    case StrongSignal::Injection:
        return QStringLiteral("injection into another process");
    case StrongSignal::ExecutableMemory:
        return QStringLiteral("executable memory made after connecting out");
    case StrongSignal::FilelessProgram:
        return QStringLiteral("program run from memory");
    case StrongSignal::PersistenceWrite:
        return QStringLiteral("persistence write");
    case StrongSignal::YaraMatch:
        return QStringLiteral("YARA match on a file it wrote or runs");
    case StrongSignal::RanOwnDrop:
        return QStringLiteral("ran a file it dropped in a temporary folder");
    case StrongSignal::FlaggedDestination:
        return QStringLiteral("connect to a flagged address");
    }
    // Reached only for a value outside the named enumerators, which gets no text.
    return QString();
}

void KillEvidence::setClock(Clock clock)
{
    states.setClock(std::move(clock));
}

void KillEvidence::setProcessStart(ProcessStart processStart)
{
    states.setProcessStart(std::move(processStart));
}

KillEvidence::State &KillEvidence::stateOf(int pid, quint64 processStart, qint64 now)
{
    // The test given to the table treats a state last touched within SpanMs as current. Every call
    // then stamps lastMs, so any touch keeps the state alive for another span.
    State &state = states.stateOf(
        pid, processStart, [now](const State &s) { return now - s.lastMs <= SpanMs; });
    state.lastMs = now;
    return state;
}

// Example: a connect stamped 1000 and code stamped 1500 give true; both stamped 1000 give false.
bool KillEvidence::madeCodeAfterConnecting(const State &state)
{
    // Only for a program seen from its start: the first executable memory of
    // one that was already running may lie anywhere before what is seen. Equal
    // stamps cannot tell which came first.
    return state.sawExecution && state.firstConnectMs > 0 && state.firstCodeMs > 0
        && state.firstConnectMs < state.firstCodeMs;
}

void KillEvidence::record(int pid, State &state, StrongSignal signal, qint64 now)
{
    // A later signal replaces the earlier one and restarts its span.
    state.signal = signal;
    state.signalMs = now;
    // A decision held longer than SpanMs before the signal is dropped, not released. The list is
    // emptied either way.
    for (const HeldDecision &held : std::as_const(state.held)) {
        if (now - held.heldMs <= SpanMs)
            released.append({ pid, state.processStart, held.image, held.reason });
    }
    state.held.clear();
}

StrongSignal KillEvidence::note(const BehaviorEvent &event, quint64 processStart, qint64 nowMs)
{
    if (event.pid < 1)
        return StrongSignal::None;
    const int pid = event.pid;
    // A nowMs of 0 or below takes the table's clock. The event's own stamp orders connects against
    // memory, while lastMs always uses now.
    const qint64 now = nowMs > 0 ? nowMs : states.now();
    const qint64 at = event.timestampMs > 0 ? event.timestampMs : now;
    StrongSignal signal = StrongSignal::None;

    switch (event.category) {
    case EventCategory::ProcessCreate: {
        State &state = stateOf(pid, processStart, now);
        // A new program: new memory, and connects of its own.
        state.sawExecution = true;
        state.firstConnectMs = 0;
        state.firstCodeMs = 0;
        // Only an absolute image path names the program, and a later exec overwrites it.
        if (event.image.startsWith(QLatin1Char('/')))
            state.program = event.image;
        if (event.image.startsWith(QLatin1String("/memfd:")))
            signal = StrongSignal::FilelessProgram;
        if (signal != StrongSignal::None)
            record(pid, state, signal, now);
        return signal;
    }
    case EventCategory::NetworkConnect: {
        State &state = stateOf(pid, processStart, now);
        // The test runs before firstConnectMs moves, so the signal fires only when this connect
        // newly makes the order true. Example: code stamped 1500 is already known, then a connect
        // stamped 1000 is handled late; the test is false before and true after, so the result is
        // ExecutableMemory.
        const bool codeAfterConnect = madeCodeAfterConnecting(state);
        if (state.firstConnectMs == 0 || at < state.firstConnectMs)
            state.firstConnectMs = at;
        if (isFlaggedDestination(event.address))
            signal = StrongSignal::FlaggedDestination;
        // A connect handled after the memory it came before.
        else if (!codeAfterConnect && madeCodeAfterConnecting(state))
            signal = StrongSignal::ExecutableMemory;
        if (signal != StrongSignal::None)
            record(pid, state, signal, now);
        return signal;
    }
    case EventCategory::MemoryAllocate: {
        // Other memory events return without creating a state.
        if (!isTimedExecutableMemory(event))
            return signal;
        State &state = stateOf(pid, processStart, now);
        if (state.firstCodeMs == 0 || at < state.firstCodeMs)
            state.firstCodeMs = at;
        if (madeCodeAfterConnecting(state)) {
            signal = StrongSignal::ExecutableMemory;
            record(pid, state, signal, now);
        }
        return signal;
    }
    case EventCategory::RemoteThread:
        signal = StrongSignal::Injection;
        break;
    case EventCategory::MemoryWrite:
        // ptrace POKEDATA into itself is no injection.
        if (event.targetPid > 0 && event.targetPid != event.pid)
            signal = StrongSignal::Injection;
        break;
    case EventCategory::PersistenceInstall:
        signal = StrongSignal::PersistenceWrite;
        break;
    case EventCategory::FileDrop:
        // Only the drop scanner's matches are critical.
        if (event.severity == EventSeverity::Critical)
            signal = StrongSignal::YaraMatch;
        break;
    default:
        break;
    }
    // These categories create or refresh a state only when they carry a signal.
    if (signal != StrongSignal::None)
        record(pid, stateOf(pid, processStart, now), signal, now);
    return signal;
}

void KillEvidence::noteSignal(int pid, quint64 processStart, StrongSignal signal)
{
    if (pid < 1 || signal == StrongSignal::None)
        return;
    const qint64 now = states.now();
    record(pid, stateOf(pid, processStart, now), signal, now);
}

StrongSignal KillEvidence::signalOf(int pid, quint64 processStart) const
{
    // Being const, the lookup refreshes nothing. A signal lapses SpanMs after it was recorded, and
    // a different start time means a different process.
    const State *state = states.find(pid);
    if (!state || state->processStart != processStart || state->signal == StrongSignal::None
        || states.now() - state->signalMs > SpanMs)
        return StrongSignal::None;
    return state->signal;
}

QString KillEvidence::programOf(int pid, quint64 processStart) const
{
    const State *state = states.find(pid);
    return state && state->processStart == processStart ? state->program : QString();
}

void KillEvidence::nameProgram(int pid, quint64 processStart, const QString &program)
{
    if (pid < 1 || program.isEmpty())
        return;
    State &state = stateOf(pid, processStart, states.now());
    // The first name given wins here; only a ProcessCreate with an absolute image replaces it.
    if (state.program.isEmpty())
        state.program = program;
}

void KillEvidence::hold(const Decision &decision)
{
    if (decision.pid < 1)
        return;
    // The state is fetched first so it exists and is refreshed before the signal test.
    State &state = stateOf(decision.pid, decision.processStart, states.now());
    if (signalOf(decision.pid, decision.processStart) != StrongSignal::None) {
        released.append(decision);
        return;
    }
    // Past HeldPerProcess the oldest held decision is discarded.
    if (state.held.size() >= HeldPerProcess)
        state.held.removeFirst();
    state.held.append({ decision.image, decision.reason, states.now() });
}

QList<KillEvidence::Decision> KillEvidence::takeReleased()
{
    // The list is swapped for an empty one, so each decision is handed out once.
    return std::exchange(released, {});
}

void KillEvidence::forget(int pid)
{
    states.remove(pid);
}

void KillEvidence::clear()
{
    states.clear();
    released.clear();
}

void KillEvidence::prune()
{
    // The same SpanMs boundary as stateOf: a state is removed only once it could no longer be
    // reused.
    states.prune([](const State &s, qint64 now) { return now - s.lastMs > SpanMs; });
}
