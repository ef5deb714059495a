#pragma once

#include "behaviorevent.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <functional>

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
// the link is unreadable, the file was deleted or the target lies in /proc.
QString procExePath(int pid);

// Periodic memory-map and tracer inspection of young processes, on the
// owner's thread. Each kind of finding is reported once per pid (per pid and
// path for executable mappings); the tracer finding repeats on every scan.
class ProcInspector : public QObject
{
    Q_OBJECT

public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    // Processes older than this are not reported.
    static constexpr qint64 MaxAgeMs = 20 * 60 * 1000;

    explicit ProcInspector(QObject *parent = nullptr);
    ~ProcInspector() override;

    // Scans now (queued) and every intervalMs; a second call does nothing.
    void start(int intervalMs);
    void scanAll();
    void inspectProcess(int pid);

    // {"pid", "image"} for every pid reported for an anonymous RWX mapping.
    Q_INVOKABLE QVariantList suspiciousProcesses() const;

    // Replaces the wall clock; an empty function restores it.
    void setClock(Clock clock);

signals:
    void event(BehaviorEvent ev);

private:
    void checkTracer();
    qint64 now() const;

    QTimer timer;
    bool running = false;
    QHash<qint32, bool> rwxReported;
    QHash<qint32, QSet<QString>> execPathsReported;
    QHash<qint32, bool> memfdReported;
    Clock clock;
};
