#include "scoringengine.h"

#include "destination.h"
#include "temppath.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kScriptBonus = 20.0;
constexpr double kDestinationBonus = 30.0;
constexpr double kMemfdBonus = 80.0;
constexpr qint64 kMemfdSpanMs = 15000;
constexpr double kDecayTauMs = 90000.0;
constexpr double kScoreFloor = 0.001;
constexpr double kMitigationThreshold = 100.0;
constexpr qint64 kIdleLimitMs = 600000;

bool isTempScript(const QString &image)
{
    static const QLatin1String suffixes[] = { QLatin1String(".sh"), QLatin1String(".py"),
        QLatin1String(".pl"), QLatin1String(".rb"), QLatin1String(".php"), QLatin1String(".bash") };
    return startsInTempFolder(image)
        && std::any_of(std::begin(suffixes), std::end(suffixes),
            [&](QLatin1String s) { return image.endsWith(s); });
}

} // namespace

ScoringEngine::ScoringEngine(QObject *parent) : QObject(parent)
{
    records.pruneEveryMinute(this, [this] { pruneEnded(); });
}

ScoringEngine::~ScoringEngine() = default;

void ScoringEngine::setClock(Clock clock)
{
    records.setClock(std::move(clock));
}

void ScoringEngine::setProcessStart(ProcessStart processStart)
{
    records.setProcessStart(std::move(processStart));
}

void ScoringEngine::pruneEnded()
{
    // A record stays while its process lives, so that process is not
    // mitigated twice; one whose process cannot be told goes when idle.
    const bool tells = records.tellsProcesses();
    records.prune([tells](const ScoreRecord &r, qint64 now) {
        const bool known = tells && r.processStart != 0;
        return !known && now - r.lastUpdateMs > kIdleLimitMs;
    });
}

double ScoringEngine::heuristicBonus(const BehaviorEvent &event, ScoreRecord &record, qint64 nowMs)
{
    switch (event.category) {
    case EventCategory::ProcessCreate: {
        const QString &image = event.image;
        const bool namedMemfd = image.contains(QLatin1String("/memfd:"));
        if (namedMemfd || image.startsWith(QLatin1String("/proc/self/fd/"))) {
            // A difference below zero comes from events delivered out of order
            // and still ties the execution to the memfd_create report.
            if (record.lastMemfdMs > 0 && nowMs - record.lastMemfdMs <= kMemfdSpanMs)
                return kMemfdBonus;
            return namedMemfd ? kMemfdBonus : 0.0;
        }
        return isTempScript(image) ? kScriptBonus : 0.0;
    }
    case EventCategory::NetworkConnect:
        return isFlaggedDestination(event.address) ? kDestinationBonus : 0.0;
    case EventCategory::ScriptPayload:
        if (event.detail.contains(QLatin1String("memfd_create")))
            record.lastMemfdMs = nowMs;
        return 0.0;
    default:
        return 0.0;
    }
}

double ScoringEngine::ingest(const BehaviorEvent &event)
{
    if (event.pid <= 0)
        return -1.0;
    return ingest(event, records.startOf(event.pid));
}

double ScoringEngine::ingest(const BehaviorEvent &event, quint64 processStart)
{
    if (event.pid <= 0)
        return -1.0;

    const qint64 now = event.timestampMs > 0 ? event.timestampMs : records.now();
    // A new process at an old pid starts clean, free to be mitigated itself.
    ScoreRecord &record = records.stateOf(event.pid, processStart);
    if (record.image.isEmpty() && !event.image.isEmpty())
        record.image = event.image;

    if (record.lastUpdateMs > 0) {
        const qint64 dt = now - record.lastUpdateMs;
        if (dt > 0) {
            record.score *= std::exp(-double(dt) / kDecayTauMs);
            if (record.score < kScoreFloor)
                record.score = 0.0;
        }
    }
    record.lastUpdateMs = now;
    // A merged event is that many records at one moment: no decay between them.
    record.score += heuristicBonus(event, record, now) * double(qMax(event.count, 1u));

    // Copies: a receiver may call back into the engine and move the record.
    const double score = record.score;
    if (score >= kMitigationThreshold && !record.mitigated) {
        record.mitigated = true;
        const QString image = record.image;
        emit mitigationRequested(
            event.pid, image, QStringLiteral("behavioral score %1").arg(score));
    }
    return score;
}

void ScoringEngine::forgetProcess(int pid)
{
    records.remove(pid);
}

double ScoringEngine::contributionFor(const BehaviorEvent &event) const
{
    return bonusOnItsOwn(event);
}

double ScoringEngine::bonusOnItsOwn(const BehaviorEvent &event)
{
    ScoreRecord fresh;
    return heuristicBonus(event, fresh, event.timestampMs);
}
