/*
 * Scores processes from their behaviour events. ingest decays the stored score and activity, then
 * adds a category weight times a severity multiplier, damped for a category repeated within 30 s.
 * It also records category times and temporary-location image loads. Then judge escalates, runs
 * checkKillChain and requests mitigation when a pattern meets a score of 100. States are keyed by
 * pid and process start; killEvidence is noted first and is cleared, pruned and forgotten
 * alongside them. Signals fire inside ingest, so the state is looked up again after each one.
 */
#include "behavioralscoringengine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Ten minutes: ingest accepts an existing state only while its window is this young, and
// pruneStale drops older ones.
constexpr qint64 kWindowMs = 600000;
// After dt ms both values are multiplied by exp(-dt/90000): 45 s turns 50 into about 30.3, and 90
// s into about 18.4.
constexpr double kDecayTauMs = 90000.0;
// Applied after decay to score only; activity keeps its small remainder.
constexpr double kScoreFloor = 0.25;
constexpr qint64 kRepeatSpanMs = 30000;
// A category repeated within 30 s adds a fifth of its weight: 20 at multiplier 1.0 adds 4 instead
// of 20.
constexpr double kRepeatFactor = 0.2;
constexpr qint64 kRecentSpanMs = 15000;
constexpr double kEscalationLow = 75.0;
constexpr double kEscalationHigh = 85.0;
constexpr double kChainEscalationFloor = 60.0;
// A detected chain sets the score to 85 plus a tenth of activity: activity 150 gives exactly 100,
// the mitigation threshold.
constexpr double kChainBase = 85.0;
constexpr double kChainActivityShare = 0.1;
constexpr double kMitigationThreshold = 100.0;

bool isInjection(EventCategory c)
{
    return c == EventCategory::RemoteThread || c == EventCategory::MemoryWrite
        || c == EventCategory::MemoryAllocate;
}

bool isPersistence(EventCategory c)
{
    return c == EventCategory::PersistenceInstall || c == EventCategory::RegistryModify
        || c == EventCategory::FileModify;
}

} // namespace

BehavioralScoringEngine::BehavioralScoringEngine(QObject *parent) : QObject(parent)
{
    states.pruneEveryMinute(this, [this] { pruneStale(); });
}

BehavioralScoringEngine::~BehavioralScoringEngine() = default;

void BehavioralScoringEngine::setClock(Clock clock)
{
    killEvidence.setClock(clock);
    states.setClock(std::move(clock));
}

void BehavioralScoringEngine::setProcessStart(ProcessStart processStart)
{
    killEvidence.setProcessStart(processStart);
    states.setProcessStart(std::move(processStart));
}

// Indexed by the category's enum value; a value beyond the 13 entries weighs 0 and adds nothing to
// either total.
double BehavioralScoringEngine::categoryWeight(EventCategory category)
{
    static constexpr double weights[] = { 10, 5, 8, 20, 15, 25, 12, 30, 40, 45, 22, 35, 18 };
    const auto index = static_cast<std::size_t>(category);
    return index < std::size(weights) ? weights[index] : 0.0;
}

double BehavioralScoringEngine::severityMultiplier(EventSeverity severity)
{
    static constexpr double multipliers[] = { 0.3, 0.6, 1.0, 1.5, 2.0 };
    const auto index = static_cast<std::size_t>(severity);
    return index < std::size(multipliers) ? multipliers[index] : 1.0;
}

// Categories below kNamed sit in a fixed array flagged by a bit mask; any other lives in a short
// list searched linearly.
bool BehavioralScoringEngine::CategoryTimes::contains(EventCategory category) const
{
    const auto index = static_cast<unsigned>(category);
    if (index < kNamed)
        return namedMask & (1u << index);
    return std::any_of(others.cbegin(), others.cend(),
        [category](const auto &entry) { return entry.first == category; });
}

qint64 BehavioralScoringEngine::CategoryTimes::lastSeen(EventCategory category) const
{
    const auto index = static_cast<unsigned>(category);
    if (index < kNamed)
        return named[index];
    for (const auto &entry : others) {
        if (entry.first == category)
            return entry.second;
    }
    return 0;
}

// A category at or beyond kNamed is appended once and later updated in place, so size counts each
// category once.
void BehavioralScoringEngine::CategoryTimes::touch(EventCategory category, qint64 now)
{
    const auto index = static_cast<unsigned>(category);
    if (index < kNamed) {
        named[index] = now;
        namedMask |= quint16(1u << index);
        return;
    }
    for (auto &entry : others) {
        if (entry.first == category) {
            entry.second = now;
            return;
        }
    }
    others.emplace_back(category, now);
}

int BehavioralScoringEngine::CategoryTimes::size() const
{
    return qPopulationCount(namedMask) + int(others.size());
}

template<typename F> void BehavioralScoringEngine::CategoryTimes::forEach(F &&f) const
{
    for (unsigned i = 0; i < kNamed; ++i) {
        if (namedMask & (1u << i))
            f(static_cast<EventCategory>(i), named[i]);
    }
    for (const auto &entry : others)
        f(entry.first, entry.second);
}

// Lists categories seen at or after recentSince; the minimum qint64 lists all of them.
QStringList BehavioralScoringEngine::categoryNames(
    const CategoryTimes &categories, qint64 recentSince)
{
    QStringList names;
    names.reserve(categories.size());
    categories.forEach([&](EventCategory c, qint64 seen) {
        if (seen >= recentSince)
            names << eventCategoryName(c);
    });
    return names;
}

bool BehavioralScoringEngine::hasRecentTempImage(const ProcessState &state, qint64 now)
{
    // Some path was seen no more than 15 s ago exactly when the newest one was.
    return !state.recentImages.isEmpty() && now - state.newestTempImageMs <= kRecentSpanMs;
}

// Keeps newestTempImageMs equal to the largest time in recentImages without scanning on each load.
// lowersNewest is taken before the update and is true only when this path held the newest time and
// now is earlier. Example: a at 100 and b at 90, then a again at 80; the rescan sets newest to 90.
void BehavioralScoringEngine::recordTempImage(ProcessState &state, const QString &path, qint64 now)
{
    auto it = state.recentImages.find(path);
    const bool lowersNewest = it != state.recentImages.end()
        && it.value() == state.newestTempImageMs && now < it.value();
    if (it == state.recentImages.end())
        state.recentImages.insert(path, now);
    else
        it.value() = now;
    if (state.recentImages.size() == 1 || now > state.newestTempImageMs) {
        state.newestTempImageMs = now;
    } else if (lowersNewest) {
        // Only after the wall clock stepped back: rescan for the newest.
        state.newestTempImageMs = std::numeric_limits<qint64>::min();
        for (qint64 seen : std::as_const(state.recentImages))
            state.newestTempImageMs = std::max(state.newestTempImageMs, seen);
    }
}

void BehavioralScoringEngine::forgetProcess(int pid)
{
    states.remove(pid);
    killEvidence.forget(pid);
}

double BehavioralScoringEngine::ingest(const BehaviorEvent &event)
{
    if (event.pid < 1)
        return 0.0;
    return ingest(event, states.startOf(event.pid));
}

double BehavioralScoringEngine::ingest(const BehaviorEvent &event, quint64 processStart)
{
    if (event.pid < 1)
        return 0.0;

    const qint64 now = states.now();
    const int pid = event.pid;
    // Before the score: a decision this event draws sees what it showed.
    (void)killEvidence.note(event, processStart, now);
    // Another process at this pid inherits nothing: not the score, not the
    // flags that would spare it a decision of its own.
    ProcessState *state = &states.stateOf(pid, processStart, [now](const ProcessState &s) {
        return s.windowStartMs != 0 && now - s.windowStartMs <= kWindowMs;
    });
    // A fresh state carries windowStartMs 0; its window starts at this event, not at the process's
    // start.
    if (state->windowStartMs == 0) {
        state->pid = pid;
        state->image = event.image;
        state->windowStartMs = now;
    }
    if (!event.image.isEmpty())
        state->image = event.image;

    // The first event has lastUpdateMs 0 and gets no decay; a zero or negative dt, after the clock
    // stepped back, leaves both values as they were.
    if (state->lastUpdateMs > 0) {
        const qint64 dt = now - state->lastUpdateMs;
        if (dt > 0) {
            const double factor = std::exp(-double(dt) / kDecayTauMs);
            state->score *= factor;
            state->activity *= factor;
        }
    }
    if (state->score < kScoreFloor)
        state->score = 0.0;
    state->lastUpdateMs = now;

    const double base = categoryWeight(event.category) * severityMultiplier(event.severity);
    double weight = base;
    // Read before the touch below, so this compares with the previous event of the category: a
    // repeat 10 s later is damped, one 40 s later is not.
    const qint64 seen = state->categories.lastSeen(event.category);
    if (seen > 0 && now - seen < kRepeatSpanMs)
        weight *= kRepeatFactor;
    state->score += weight;
    state->activity += weight;

    state->categories.touch(event.category, now);
    // Only a temporary-location load can decide a result, so only those are kept:
    // the per-event test stays cheap for processes that load many libraries.
    if (event.category == EventCategory::ImageLoad && isTempPath(event.path))
        recordTempImage(*state, event.path, now);

    double result = 0.0;
    // Stops here when judge found the state gone or the event stands for a single record.
    if (!judge(pid, state, now, true, result) || event.count <= 1)
        return result;

    // A merged event stands for count records at this moment: each after the
    // first repeats a category just seen and is damped, and none changes the
    // categories, so the kill chain was settled by the first. One step adds
    // them all.
    const double repeats = double(event.count - 1) * base * kRepeatFactor;
    state->score += repeats;
    state->activity += repeats;
    (void)judge(pid, state, now, false, result);
    return result;
}

// Escalation, the kill chain (when asked) and mitigation for the state after
// an increment. Receivers run inside emit and may call back into the engine
// (reset, another ingest), which can free or move the state: every emitted
// value is a local copy, and the state is looked up again after any emission.
// result: the score ingest returns. False when the state is gone.
bool BehavioralScoringEngine::judge(
    int pid, ProcessState *&state, qint64 now, bool chainCheck, double &result)
{
    // Fires on every event whose score lands in the band, not once per process.
    if (state->score >= kEscalationLow && state->score < kEscalationHigh
        && state->categories.size() >= 2) {
        const double score = state->score;
        const QString image = state->image;
        ++emissions;
        emit threatEscalated(pid, image, score);
        // A receiver may have reset the engine or ingested again, so the pointer is renewed before
        // any further use.
        state = states.find(pid);
        if (!state) {
            result = score;
            return false;
        }
    }

    if (chainCheck) {
        // A changed emission count shows checkKillChain emitted, and only then is the state looked
        // up again.
        const quint64 emittedBefore = emissions;
        checkKillChain(*state);
        if (emissions != emittedBefore) {
            state = states.find(pid);
            if (!state) {
                result = 0.0;
                return false;
            }
        }
    }

    const CategoryTimes &cats = state->categories;
    const bool injected
        = cats.contains(EventCategory::RemoteThread) || cats.contains(EventCategory::MemoryWrite);
    const bool dropped
        = cats.contains(EventCategory::FileDrop) || cats.contains(EventCategory::FileModify);
    // Mitigation needs one pattern: injection together with a drop or modify, an installed
    // persistence, or a temporary-location image loaded within 15 s.
    const bool pattern = (injected && dropped) || cats.contains(EventCategory::PersistenceInstall)
        || hasRecentTempImage(*state, now);

    const double score = state->score;
    result = score;
    if (pattern && score >= kMitigationThreshold && !state->mitigated) {
        // Set before emitting, so an ingest from a receiver cannot request mitigation again for
        // this state.
        state->mitigated = true;
        const QString reason = QStringLiteral("Behavioral score %1 (%2)")
                                   .arg(score)
                                   .arg(categoryNames(cats, std::numeric_limits<qint64>::min())
                                            .join(QLatin1Char(',')));
        const QString image = state->image;
        ++emissions;
        emit mitigationRequested(pid, image, reason);
        state = states.find(pid);
        if (!state)
            return false;
    }
    return true;
}

// Only categories seen in the last 15 s count. A chain is either injection with a recent
// temporary-location image, or three of the five stages including a drop or persistence; FileDrop,
// NetworkConnect and ImageLoad within 15 s qualify. A chain is reported once per state and never
// after mitigation. Otherwise, two recent categories and a score of 60 escalate on every call.
void BehavioralScoringEngine::checkKillChain(ProcessState &state)
{
    const qint64 now = states.now();
    const qint64 recentSince = now - kRecentSpanMs;

    bool drop = false, persist = false, network = false, inject = false, imageLoad = false;
    int recent = 0;
    state.categories.forEach([&](EventCategory c, qint64 seen) {
        if (seen < recentSince)
            return;
        ++recent;
        drop = drop || c == EventCategory::FileDrop;
        persist = persist || isPersistence(c);
        network = network || c == EventCategory::NetworkConnect;
        inject = inject || isInjection(c);
        imageLoad = imageLoad || c == EventCategory::ImageLoad;
    });
    if (recent == 0)
        return;

    const int stages = int(drop) + int(persist) + int(network) + int(inject) + int(imageLoad);
    const bool chain
        = (inject && hasRecentTempImage(state, now)) || (stages >= 3 && (drop || persist));

    if (chain) {
        if (state.chainReported || state.mitigated)
            return;
        state.chainReported = true;
        // Replaces the decayed score, upward or downward: activity 120 gives 97, and activity 300
        // gives 115.
        state.score = kChainBase + kChainActivityShare * state.activity;
        const QStringList names = categoryNames(state.categories, recentSince);
        const QString image = state.image;
        ++emissions;
        emit chainDetected(state.pid, image, names, state.score);
        return;
    }
    if (recent >= 2 && state.score >= kChainEscalationFloor) {
        const QString image = state.image;
        ++emissions;
        emit threatEscalated(state.pid, image, state.score);
    }
}

double BehavioralScoringEngine::scoreFor(int pid) const
{
    const ProcessState *state = states.find(pid);
    return state ? state->score : -1.0;
}

void BehavioralScoringEngine::reset()
{
    states.clear();
    killEvidence.clear();
}

// A state goes ten minutes after its window began, however recent its last event was; killEvidence
// is pruned at the same time.
void BehavioralScoringEngine::pruneStale()
{
    states.prune(
        [](const ProcessState &s, qint64 now) { return now - s.windowStartMs > kWindowMs; });
    killEvidence.prune();
}
