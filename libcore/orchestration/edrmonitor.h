#pragma once

#include "behaviorevent.h"
#include "eventqueue.h"
#include "protectedprocesscache.h"
#include "watchspec.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QVarLengthArray>
#include <QVariantList>

#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>

class BehavioralScoringEngine;
class DropRescanner;
class MitigationPolicy;
class QuarantineManager;
class ScoringEngine;
class SelfDefenseEngine;
class Sensor;
class YaraScanner;

// The behavioural monitor's hub: owns both scoring engines, the YARA scanner,
// the quarantine store and self-defence; starts the sensors and turns their
// events, on the main thread, into scores, quarantines and mitigations.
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
    void quarantined(QString quarantinedPath);

private:
    void startSensors();
    void stopSensors();
    template<typename SensorType> void connectSensor(SensorType *sensor, EventQueue::Lane lane);
    bool startSensor(Sensor *sensor);
    void drainEvents();
    void reportHeldBack();
    void rememberRuleFiles();
    bool isOwnArtifact(const QString &canonicalPath) const;
    void handleEvent(const BehaviorEvent &event);
    bool scanDroppedFile(const BehaviorEvent &event);
    // A file found by a look the live events missed, or executed from a
    // watched folder: judged like a drop, but announced only on a match.
    void scanFoundFile(const QString &path, EventCategory category, int pid, bool fresh);
    void scanExecutedFile(const BehaviorEvent &event);
    void startRescanner();
    void score(const BehaviorEvent &event, bool heuristicEngineToo, quint64 processStart);
    static quint64 processStartOfEvent(const BehaviorEvent &event, quint64 processStart);

    BehavioralScoringEngine *behavioral = nullptr;
    ScoringEngine *scoring = nullptr;
    YaraScanner *yara = nullptr;
    std::unique_ptr<QuarantineManager> quarantine;
    // Turns kill decisions into reports or kills; uses the quarantine store.
    std::unique_ptr<MitigationPolicy> policy;
    SelfDefenseEngine *selfDefense = nullptr;
    QStringList protectedPaths;
    QList<Sensor *> sensors;
    bool running = false;
    MitigationMode mode = MitigationMode::ReportOnly;
    QStringList excludedPaths;
    // Canonical paths of the rule files the scanner was given: editing them
    // must not make the monitor quarantine its own rules.
    QSet<QString> ruleFiles;
    // The guard's answers for the processes events come from; a round per
    // batch taken from the queue, or per event handed in directly.
    ProtectedProcessCache guardAnswers;
    // Canonical path of the running executable, looked up on first use.
    mutable std::optional<QString> ownExecutable;
    // Standard output and error where they are regular files, taken once (the
    // monitor never redirects them): events about them are the monitor's own.
    QVarLengthArray<std::pair<dev_t, ino_t>, 2> outputFiles;
    // Shared with the sensor threads' connections, which may outlive a stop.
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    QTimer nextSlice;
    QTimer heldBackReport;
    QElapsedTimer sinceHeldBackReport;
    // Heap used by a burst is given back once the burst is over.
    QTimer trimAfterBurst;
    qint64 handledSinceTrim = 0;
    // The watched roots (canonical) while running.
    QList<WatchSpec> watchRoots;
    // Looks again at what the live file events missed; while running. Goes
    // before the scanner whose rules it uses.
    std::unique_ptr<DropRescanner> rescanner;
};
