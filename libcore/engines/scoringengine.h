#pragma once

#include "behaviorevent.h"
#include "processtable.h"

#include <QObject>
#include <QString>

// Heuristic scorer: fixed bonuses for a script started from a temporary
// directory, a connection to a reserved or documentation IPv4 address and a
// program run from a memfd. Bonuses decay by the events' own time stamps; a
// process (pid and start time) draws at most one mitigationRequested while it
// lives. Records of ended processes are dropped every minute, so the table
// holds about one record per live process; a record whose process is unknown
// goes once it has been idle for ten minutes.
class ScoringEngine : public QObject
{
    Q_OBJECT

public:
    // Used only for events without a time stamp (and for idling).
    using Clock = ProcessTableBase::Clock;
    using ProcessStart = ProcessTableBase::ProcessStart;

    explicit ScoringEngine(QObject *parent = nullptr);
    ~ScoringEngine() override;

    // Score after the event; -1.0 for a pid of 0 or less (nothing is stored).
    // The event belongs to the process that ProcessStart names for its pid.
    double ingest(const BehaviorEvent &event);
    // The same for an event whose process the caller knows: processStart is
    // its start time, 0 when unknown.
    double ingest(const BehaviorEvent &event, quint64 processStart);

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);
    // Without one every event has start time 0 and records end only by
    // idling.
    void setProcessStart(ProcessStart processStart);

    // Bonus the event would earn on its own (0, 20, 30 or 80); stores nothing.
    Q_INVOKABLE double contributionFor(const BehaviorEvent &event) const;
    // The same without an engine, for whoever must keep events of different
    // bonus apart (the queue merging a flood).
    static double bonusOnItsOwn(const BehaviorEvent &event);
    // Drops what is known of the process at pid (it was killed).
    void forgetProcess(int pid);

signals:
    void mitigationRequested(int pid, const QString &image, const QString &reason);

private:
    struct ScoreRecord
    {
        double score = 0.0;
        qint64 lastUpdateMs = 0;
        qint64 lastMemfdMs = 0;
        QString image;
        quint64 processStart = 0;
        bool mitigated = false;
    };

    static double heuristicBonus(const BehaviorEvent &event, ScoreRecord &record, qint64 nowMs);
    void pruneEnded();

    ProcessTable<ScoreRecord> records;

    friend class TestScoringEngine;
};
