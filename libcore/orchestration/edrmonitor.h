#pragma once

#include "behaviorevent.h"
#include "eventqueue.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

class BehavioralScoringEngine;
class DroppedFileRuns;
class DropScanner;
class EventPump;
class MitigationPolicy;
class OwnFileFilter;
class ProtectedProcessCache;
class QuarantineManager;
class ScoringEngine;
class SelfDefenseEngine;
class SensorSet;

// The behavioural monitor's hub: owns both scoring engines, the quarantine
// store, the mitigation policy and self-defence, and the parts that carry an
// event from a sensor to them (SensorSet, EventPump, OwnFileFilter,
// DropScanner). Each event, on the main thread, is filtered, judged by the
// drop scanner, then scored unless the guard protects its process. An
// engine's decision kills (or, in report-only mode, says it would) only when
// the process has a strong signal (KillEvidence); otherwise it is reported,
// held, and carried out should one come within ten minutes.
class EdrMonitor : public QObject
{
    Q_OBJECT

public:
    enum class MitigationMode : int { ReportOnly = 0, AutoKill = 1 };
    Q_ENUM(MitigationMode)

    explicit EdrMonitor(QObject *parent = nullptr);
    ~EdrMonitor() override;

    BehavioralScoringEngine *behavioralEngine() const { return behavioral; }
    ScoringEngine *scoringEngine() const { return scoring; }
    bool isRunning() const { return running; }
    // Events about the canonical form of path are dropped from then on.
    void addExcludedPath(const QString &path);

    // Where the sensors' events end, one at a time; main thread only.
    void ingestEvent(const BehaviorEvent &event);
    // Queues a sensor event for the main thread; any thread.
    void enqueueEvent(EventQueue::Lane lane, const BehaviorEvent &event);

    // Carries out a decision as it stands, whatever the evidence.
    Q_INVOKABLE void mitigateProcess(int pid, const QString &image, const QString &reason);
    Q_INVOKABLE QString quarantineFile(const QString &path);
    Q_INVOKABLE QString quarantineDirPath() const;
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void protectPath(const QString &path);
    Q_INVOKABLE int selfDefenseIntegrityCheck();
    Q_INVOKABLE bool selfDefenseAvailable() const;
    Q_INVOKABLE void setMitigationMode(EdrMonitor::MitigationMode mode);
    Q_INVOKABLE EdrMonitor::MitigationMode mitigationMode() const;
    Q_INVOKABLE QVariantList recentEvents() const;

signals:
    void started();
    void stopped();
    void eventIngested(BehaviorEvent event);
    void mitigated(int pid, QString image, QString reason, bool success);
    void reportedOnly(int pid, QString image, QString reason);
    // A decision about a process without a strong signal: not carried out.
    void withheld(int pid, QString image, QString reason);
    // The heuristic engine's own decision, once it was handled.
    void heuristicDecision(int pid, QString image, QString reason);
    void quarantined(QString quarantinedPath);

private:
    void startSensors();
    void stopSensors();
    void handleBatch(const QList<BehaviorEvent> &batch);
    void handleEvent(const BehaviorEvent &event);
    // A drop the scanner quarantined: scored in the behavioural engine, then
    // announced.
    void handleDrop(const BehaviorEvent &critical);
    void score(const BehaviorEvent &event, bool heuristicEngineToo, quint64 processStart);
    static quint64 processStartOfEvent(const BehaviorEvent &event, quint64 processStart);
    // A temporary file run by the process that wrote it (or a descendant).
    void noteDroppedRuns(const BehaviorEvent &event, quint64 processStart);
    // An engine's decision: carried out when the process has a strong
    // signal, else reported and held. The program named in its lines.
    QString decide(int pid, const QString &image, const QString &reason);
    void carryOutReleasedDecisions();
    // The program's path as its execution named it, else as the engine or
    // /proc names it; the same for every line about the process.
    QString programName(int pid, quint64 processStart, const QString &image);

    BehavioralScoringEngine *behavioral = nullptr;
    ScoringEngine *scoring = nullptr;
    std::unique_ptr<QuarantineManager> quarantine;
    // Turns kill decisions into reports or kills; uses the quarantine store.
    std::unique_ptr<MitigationPolicy> policy;
    SelfDefenseEngine *selfDefense = nullptr;
    QStringList protectedPaths;
    bool running = false;
    MitigationMode mode = MitigationMode::ReportOnly;
    // The guard's answers for the processes events come from; a round per
    // batch taken from the queue, or per event handed in directly.
    std::unique_ptr<ProtectedProcessCache> guardAnswers;
    std::unique_ptr<DroppedFileRuns> dropRuns;
    // The process being scored, whose decisions are about it (its start
    // time, 0 when gone); -1 between events.
    qint32 scoredPid = -1;
    quint64 scoredStart = 0;
    std::unique_ptr<OwnFileFilter> ownFiles;
    // Uses the quarantine store and the filter.
    std::unique_ptr<DropScanner> drops;
    std::unique_ptr<EventPump> pump;
    // Its sensors hand their events to the pump.
    std::unique_ptr<SensorSet> sensors;
};
