#pragma once

#include "behaviorevent.h"
#include "sensor.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// What one /proc/<pid>/maps file shows; each path is the last matching line's.
struct MapsFindings
{
    bool anonymousRwx = false;
    QString memfdPath; // empty when no r-x memfd mapping
    QString execPath; // empty when no r-x mapping from a temporary or home path

    bool any() const { return anonymousRwx || !memfdPath.isEmpty() || !execPath.isEmpty(); }
};

// Classifies maps lines; homePath is the user's home directory as given.
MapsFindings findSuspiciousMappings(const QList<QByteArray> &mapsLines, const QString &homePath);

// Canonical path of a process's executable; empty when the process is gone,
// the link is unreadable, the file was deleted or the target lies in /proc
// (procfs::executablePath naming no deleted program).
QString procExePath(int pid);

// What one young process's maps showed; gathered on any thread.
struct ProcessObservation
{
    int pid = -1;
    MapsFindings findings;
    qint64 nowMs = 0;
    QString image;
};

// Periodic memory-map and tracer inspection of young processes. The timer's
// scans read /proc on a pool thread and report on the owner's thread, so a
// machine with thousands of processes never holds the owner's event loop;
// scanAll() and inspectProcess() read on the caller's thread. Each kind of
// finding is reported once per pid (per pid and path for executable
// mappings); the tracer finding repeats on every scan.
class ProcInspector : public QObject, public SignalSensor<ProcInspector>
{
    Q_OBJECT

public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    // Processes older than this are not reported.
    static constexpr qint64 MaxAgeMs = 20 * 60 * 1000;
    // The monitor's scan interval.
    static constexpr int SensingIntervalMs = 5000;

    explicit ProcInspector(QObject *parent = nullptr);
    ~ProcInspector() override;

    // Scans now (queued) and every intervalMs, off the owner's thread; a
    // second call does nothing.
    void start(int intervalMs);
    QString name() const override { return QStringLiteral("/proc inspector"); }
    // start(SensingIntervalMs); always true.
    bool startSensing() override;
    bool stopAndDelete(QObject *owner, int waitMs) override;
    void scanAll();
    // A scan whose reading runs on a pool thread; does nothing while one runs.
    void scanInBackground();
    // A background scan is reading or its findings are not reported yet.
    bool isScanning() const { return backgroundScan.isRunning() || reportPending; }
    void inspectProcess(int pid);

    // {"pid", "image"} for every pid reported for an anonymous RWX mapping.
    Q_INVOKABLE QVariantList suspiciousProcesses() const;

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);

signals:
    void event(BehaviorEvent ev);

private:
    void checkTracer();
    void report(const ProcessObservation &observation);
    qint64 now() const;

    QTimer timer;
    QFutureWatcher<QList<ProcessObservation>> backgroundScan;
    bool reportPending = false;
    // Tells a pool thread's scan that its inspector is gone.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    bool running = false;
    QHash<qint32, bool> rwxReported;
    QHash<qint32, QSet<QString>> execPathsReported;
    QHash<qint32, bool> memfdReported;
    Clock clock;
};
