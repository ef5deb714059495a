/*
 * Keeps a decaying score per process from behaviour events and emits signals as it crosses bands.
 * ingest restarts a state whose ten-minute window has passed, decays it since its last event, and
 * adds a weight damped for repeats. It then may emit threatEscalated, runs checkKillChain, and
 * emits mitigationRequested at most once. A timer prunes expired states, and setClock replaces the
 * time source.
 */
#include "behavioralscoringengine.h"

#include <QDateTime>

#include <cmath>

namespace {

// A window lasts ten minutes from a process's first event; after that its next event starts
// afresh, and pruneStale drops it.
constexpr qint64 kWindowMs = 600000;
constexpr int kPruneIntervalMs = 60000;
// Score and activity shrink by e^(-dt/tau): after 90 s a score of 100 is about 36.8.
constexpr double kDecayTauMs = 90000.0;
constexpr double kScoreFloor = 0.25;
constexpr qint64 kRepeatSpanMs = 30000;
constexpr double kRepeatFactor = 0.2;
constexpr qint64 kRecentSpanMs = 15000;
constexpr double kEscalationLow = 75.0;
constexpr double kEscalationHigh = 85.0;
constexpr double kChainEscalationFloor = 60.0;
constexpr double kChainBase = 85.0;
// A reported chain sets the score to 85 plus a tenth of the activity: activity 120 gives 97.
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
    pruneTimer.setInterval(kPruneIntervalMs);
    connect(&pruneTimer, &QTimer::timeout, this, &BehavioralScoringEngine::pruneStale);
    pruneTimer.start();
}

BehavioralScoringEngine::~BehavioralScoringEngine() = default;

void BehavioralScoringEngine::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

qint64 BehavioralScoringEngine::currentTimeMs() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

double BehavioralScoringEngine::categoryWeight(EventCategory category)
{
    // Indexed by the category's enum value; a value past the table weighs nothing.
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

bool BehavioralScoringEngine::hasRecentTempImage(const ProcessState &state, qint64 now)
{
    for (auto it = state.recentImages.cbegin(); it != state.recentImages.cend(); ++it) {
        if (now - it.value() <= kRecentSpanMs)
            return true;
    }
    return false;
}

double BehavioralScoringEngine::ingest(const BehaviorEvent &event)
{
    if (event.pid < 1)
        return 0.0;

    const qint64 now = currentTimeMs();
    ProcessState &state = states[event.pid];

    if (state.windowStartMs == 0) {
        state.pid = event.pid;
        state.image = event.image;
        state.windowStartMs = now;
    } else if (now - state.windowStartMs > kWindowMs) {
        // An expired window replaces the whole state, mitigated and chainReported included, so the
        // process can be reported again.
        state = ProcessState();
        state.pid = event.pid;
        state.image = event.image;
        state.windowStartMs = now;
    }
    if (!event.image.isEmpty())
        state.image = event.image;

    // A fresh state has no earlier update and is not decayed; a clock going backwards skips decay
    // too.
    if (state.lastUpdateMs > 0) {
        const qint64 dt = now - state.lastUpdateMs;
        if (dt > 0) {
            const double factor = std::exp(-double(dt) / kDecayTauMs);
            state.score *= factor;
            state.activity *= factor;
        }
    }
    // A residue below 0.25 is zeroed so an idle process falls back to nothing.
    if (state.score < kScoreFloor)
        state.score = 0.0;
    state.lastUpdateMs = now;

    // The weight is the category weight times the severity multiplier: 20 at severity 1.5 gives
    // 30. The same category seen under 30 s earlier adds a fifth of that, 6.
    double weight = categoryWeight(event.category) * severityMultiplier(event.severity);
    const auto seen = state.lastSeenByCategory.constFind(event.category);
    if (seen != state.lastSeenByCategory.cend() && seen.value() > 0
        && now - seen.value() < kRepeatSpanMs)
        weight *= kRepeatFactor;
    state.score += weight;
    state.activity += weight;

    state.categories.insert(event.category);
    state.lastSeenByCategory.insert(event.category, now);
    // Only a temporary-location load can decide a result, so only those are kept:
    // the per-event scans below stay short for processes that load many libraries.
    if (event.category == EventCategory::ImageLoad && isTempPath(event.path))
        state.recentImages.insert(event.path, now);

    // Receivers run inside emit and may call back into the engine (reset, another
    // ingest), which can free or move the state: every emitted value is a local
    // copy and the state is looked up again after each emission.
    const int pid = event.pid;
    // This fires only while the score sits in [75, 85) with at least two categories seen.
    if (state.score >= kEscalationLow && state.score < kEscalationHigh
        && state.categories.size() >= 2) {
        const double score = state.score;
        const QString image = state.image;
        emit threatEscalated(pid, image, score);
        if (!states.contains(pid))
            return score;
    }

    // checkKillChain can emit too, so the state is looked up again instead of reusing the
    // reference.
    checkKillChain(states[pid]);
    const auto found = states.find(pid);
    if (found == states.end())
        return 0.0;
    ProcessState &current = *found;

    const auto &cats = current.categories;
    const bool injected
        = cats.contains(EventCategory::RemoteThread) || cats.contains(EventCategory::MemoryWrite);
    const bool dropped
        = cats.contains(EventCategory::FileDrop) || cats.contains(EventCategory::FileModify);
    // Mitigation needs a pattern as well as a score of 100 or more: injection with a drop or
    // modify, a persistence install, or a temporary image load within 15 s.
    const bool pattern = (injected && dropped) || cats.contains(EventCategory::PersistenceInstall)
        || hasRecentTempImage(current, now);

    const double score = current.score;
    if (pattern && score >= kMitigationThreshold && !current.mitigated) {
        // Set before emitting so that a receiver ingesting again for this pid cannot cause a
        // second request.
        current.mitigated = true;
        QStringList names;
        names.reserve(cats.size());
        for (EventCategory c : cats)
            names << eventCategoryName(c);
        const QString reason = QStringLiteral("Behavioral score %1 (%2)")
                                   .arg(score)
                                   .arg(names.join(QLatin1Char(',')));
        const QString image = current.image;
        emit mitigationRequested(pid, image, reason);
    }
    return score;
}

void BehavioralScoringEngine::checkKillChain(ProcessState &state)
{
    const qint64 now = currentTimeMs();

    bool drop = false, persist = false, network = false, inject = false, imageLoad = false;
    QList<EventCategory> recent;
    for (auto it = state.lastSeenByCategory.cbegin(); it != state.lastSeenByCategory.cend(); ++it) {
        if (now - it.value() > kRecentSpanMs)
            continue;
        const EventCategory c = it.key();
        recent << c;
        drop = drop || c == EventCategory::FileDrop;
        persist = persist || isPersistence(c);
        network = network || c == EventCategory::NetworkConnect;
        inject = inject || isInjection(c);
        imageLoad = imageLoad || c == EventCategory::ImageLoad;
    }
    if (recent.isEmpty())
        return;

    const int stages = int(drop) + int(persist) + int(network) + int(inject) + int(imageLoad);
    // A chain is an injection together with a recent temporary image load. It is also three of the
    // five stage kinds within 15 s, when one is a drop or persistence: drop, network and image
    // load qualify.
    const bool chain
        = (inject && hasRecentTempImage(state, now)) || (stages >= 3 && (drop || persist));

    if (chain) {
        // A chain is reported at most once per window, and never after mitigation.
        if (state.chainReported || state.mitigated)
            return;
        state.chainReported = true;
        state.score = kChainBase + kChainActivityShare * state.activity;
        QStringList names;
        names.reserve(recent.size());
        for (EventCategory c : std::as_const(recent))
            names << eventCategoryName(c);
        const QString image = state.image;
        emit chainDetected(state.pid, image, names, state.score);
        return;
    }
    // Without a chain, a score of 60 or more with two recent categories escalates on every such
    // event.
    if (recent.size() >= 2 && state.score >= kChainEscalationFloor) {
        const QString image = state.image;
        emit threatEscalated(state.pid, image, state.score);
    }
}

double BehavioralScoringEngine::scoreFor(int pid) const
{
    const auto it = states.constFind(pid);
    return it == states.cend() ? -1.0 : it->score;
}

void BehavioralScoringEngine::reset()
{
    states.clear();
}

void BehavioralScoringEngine::pruneStale()
{
    const qint64 now = currentTimeMs();
    for (auto it = states.begin(); it != states.end();) {
        // Only the window start is checked, so a process still active after ten minutes is dropped
        // here and rebuilt by its next event.
        if (now - it->windowStartMs > kWindowMs)
            it = states.erase(it);
        else
            ++it;
    }
}
