#pragma once

#include "behaviorevent.h"
#include "killevidence.h"
#include "processtable.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <utility>
#include <vector>

// Per-process behaviour score: weighted events with exponential decay and
// repeat damping inside a ten-minute window, kill-chain detection, threat
// escalation and one mitigation request per process and window. Every signal
// is emitted synchronously from ingest(). Time is the wall clock at the moment
// of processing, never the event's own time stamp. State belongs to a process
// (pid and start time): a new process at an old pid starts clean, and the
// state of a process that has ended is dropped by the next prune. Beside the
// scores it keeps each process's evidence for a kill (KillEvidence): the
// engine decides, the evidence says whether a decision may kill.
class BehavioralScoringEngine : public QObject
{
    Q_OBJECT

public:
    using Clock = ProcessTableBase::Clock;
    using ProcessStart = ProcessTableBase::ProcessStart;

    explicit BehavioralScoringEngine(QObject *parent = nullptr);
    ~BehavioralScoringEngine() override;

    // Score after the event; 0.0 for a pid below 1 (nothing is stored). The
    // event belongs to the process that ProcessStart names for its pid. An
    // event with a count above 1 is taken as that many records at once.
    double ingest(const BehaviorEvent &event);
    // The same for an event whose process the caller knows: processStart is
    // its start time, 0 when unknown (every such event of a pid counts as one
    // process).
    double ingest(const BehaviorEvent &event, quint64 processStart);
    // Stored score without decay; -1.0 when no state exists for the pid.
    double scoreFor(int pid) const;
    // Every event ingested is noted here first, with the same process.
    KillEvidence &evidence() { return killEvidence; }
    const KillEvidence &evidence() const { return killEvidence; }

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);
    // Without one every event has start time 0 and states end only with
    // their window.
    void setProcessStart(ProcessStart processStart);

    Q_INVOKABLE void reset();
    // Drops what is known of the process at pid (it was killed).
    void forgetProcess(int pid);

signals:
    void threatEscalated(int pid, const QString &image, double score);
    void chainDetected(int pid, const QString &image, const QStringList &chain, double score);
    void mitigationRequested(int pid, const QString &image, const QString &reason);

private:
    // Categories of the window with the time each was last seen. The thirteen
    // named ones sit in a fixed array (no allocation, no hashing on the hot
    // path); values outside them are rare and kept in a short list.
    class CategoryTimes
    {
    public:
        bool contains(EventCategory category) const;
        // 0 when the category was not seen.
        qint64 lastSeen(EventCategory category) const;
        void touch(EventCategory category, qint64 now);
        int size() const;
        // Calls f(category, time) for every category, named ones in value order.
        template<typename F> void forEach(F &&f) const;

    private:
        static constexpr int kNamed = 13;
        std::array<qint64, kNamed> named {};
        quint16 namedMask = 0;
        std::vector<std::pair<EventCategory, qint64>> others;
    };

    struct ProcessState
    {
        int pid = 0;
        quint64 processStart = 0;
        QString image;
        double score = 0.0;
        // Same increments and decay as score, but never floored or replaced by
        // a kill chain; the kill-chain score derives from it.
        double activity = 0.0;
        // Every category seen in the window and its latest time.
        CategoryTimes categories;
        // Only temporary-location paths: no other image load affects a result.
        QHash<QString, qint64> recentImages;
        // Latest time held in recentImages, so the recency test needs no scan.
        qint64 newestTempImageMs = 0;
        qint64 windowStartMs = 0;
        qint64 lastUpdateMs = 0;
        bool mitigated = false;
        bool chainReported = false;
    };

    bool judge(int pid, ProcessState *&state, qint64 now, bool chainCheck, double &result);
    void checkKillChain(ProcessState &state);
    void pruneStale();
    static double categoryWeight(EventCategory category);
    static double severityMultiplier(EventSeverity severity);
    static bool hasRecentTempImage(const ProcessState &state, qint64 now);
    static void recordTempImage(ProcessState &state, const QString &path, qint64 now);
    static QStringList categoryNames(const CategoryTimes &categories, qint64 recentSince);

    ProcessTable<ProcessState> states;
    KillEvidence killEvidence;
    // Counts emissions, so ingest knows when a receiver may have changed the table.
    quint64 emissions = 0;

    friend class TestBehavioralScoringEngine;
};
