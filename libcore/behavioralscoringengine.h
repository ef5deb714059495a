#pragma once

#include "behaviorevent.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// Per-process behaviour score: weighted events with exponential decay and
// repeat damping inside a ten-minute window, kill-chain detection, threat
// escalation and one mitigation request per process and window. Every signal
// is emitted synchronously from ingest(). Time is the wall clock at the moment
// of processing, never the event's own time stamp.
class BehavioralScoringEngine : public QObject
{
    Q_OBJECT

public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    explicit BehavioralScoringEngine(QObject *parent = nullptr);
    ~BehavioralScoringEngine() override;

    // Score after the event; 0.0 for a pid below 1 (nothing is stored).
    double ingest(const BehaviorEvent &event);
    // Stored score without decay; -1.0 when no state exists for the pid.
    double scoreFor(int pid) const;

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);

    Q_INVOKABLE void reset();

signals:
    void threatEscalated(int pid, const QString &image, double score);
    void chainDetected(int pid, const QString &image, const QStringList &chain, double score);
    void mitigationRequested(int pid, const QString &image, const QString &reason);

private:
    struct ProcessState
    {
        int pid = 0;
        QString image;
        double score = 0.0;
        // Same increments and decay as score, but never floored or replaced by
        // a kill chain; the kill-chain score derives from it.
        double activity = 0.0;
        QSet<EventCategory> categories;
        QHash<EventCategory, qint64> lastSeenByCategory;
        // Only temporary-location paths: no other image load affects a result.
        QHash<QString, qint64> recentImages;
        qint64 windowStartMs = 0;
        qint64 lastUpdateMs = 0;
        bool mitigated = false;
        bool chainReported = false;
    };

    void checkKillChain(ProcessState &state);
    void pruneStale();
    static double categoryWeight(EventCategory category);
    static double severityMultiplier(EventSeverity severity);
    static bool hasRecentTempImage(const ProcessState &state, qint64 now);
    qint64 currentTimeMs() const;

    QHash<int, ProcessState> states;
    QTimer pruneTimer;
    Clock clock;

    friend class TestBehavioralScoringEngine;
};
