#pragma once

#include "behaviorevent.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

// Heuristic scorer: fixed bonuses for a script started from a temporary
// directory, a connection to a reserved or documentation IPv4 address and a
// program run from a memfd. Bonuses decay by the events' own time stamps; a
// pid draws at most one mitigationRequested for the engine's whole life.
class ScoringEngine : public QObject
{
    Q_OBJECT

public:
    // Milliseconds since the epoch; used only for events without a time stamp.
    using Clock = std::function<qint64()>;

    explicit ScoringEngine(QObject *parent = nullptr);
    ~ScoringEngine() override;

    // Score after the event; -1.0 for a pid of 0 or less (nothing is stored).
    double ingest(const BehaviorEvent &event);

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);

    // Bonus the event would earn on its own (0, 20, 30 or 80); stores nothing.
    Q_INVOKABLE double contributionFor(const BehaviorEvent &event) const;

signals:
    void mitigationRequested(int pid, const QString &image, const QString &reason);

private:
    struct ScoreRecord
    {
        double score = 0.0;
        qint64 lastUpdateMs = 0;
        qint64 lastMemfdMs = 0;
        QString image;
        bool mitigated = false;
    };

    static double heuristicBonus(const BehaviorEvent &event, ScoreRecord &record, qint64 nowMs);

    QHash<int, ScoreRecord> records;
    Clock clock;
};
