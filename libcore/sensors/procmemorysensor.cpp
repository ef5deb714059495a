/*
 * Reads each process's /proc maps and flags anonymous writable-executable mappings, executable
 * memfd mappings, and executable mappings from temporary or home paths outside system paths.
 * ProcInspector reads either on the caller's thread (scanAll, inspectProcess) or on a pool thread
 * (scanInBackground), whose list comes back through the future watcher to report() on the owner's
 * thread. report() emits each finding once, keyed by pid in three hashes that start() clears. Each
 * scan first runs checkTracer() on the calling thread. The pool thread shares only the cancelled
 * flag with the object.
 */
#include "procmemorysensor.h"

#include "pathcodec.h"
#include "procfs.h"
#include "systempath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <climits>
#include <unistd.h>

MapsFindings findSuspiciousMappings(const QList<QByteArray> &mapsLines, const QString &homePath)
{
    MapsFindings findings;
    for (const QByteArray &line : mapsLines) {
        // Parsed in place: a scan reads every process's maps, so no line is
        // split into copies.
        const procfs::MapsLine mapping = procfs::parseMapsLine(line);
        const bool hasPath = !mapping.path.isEmpty();
        // Only an anonymous mapping counts here; an rwx mapping backed by a file sets nothing.
        if (mapping.perms.startsWith("rwx") && !hasPath)
            findings.anonymousRwx = true;
        // The path checks look only at read-execute mappings that are not writable and name
        // something.
        if (!mapping.perms.startsWith("r-x") || !hasPath)
            continue;
        // Judged by the name up to its first blank.
        QByteArrayView name = mapping.path;
        // A path such as "/tmp/a.so (deleted)" is judged as "/tmp/a.so".
        const qsizetype blank = name.indexOf(' ');
        if (blank >= 0)
            name.truncate(blank);
        const QString path = decodePath(name);
        if (path.startsWith(QLatin1String("/memfd:")) || path.startsWith(QLatin1String("memfd:")))
            findings.memfdPath = path;
        // Later matching lines overwrite earlier ones, so the last match is kept.
        if ((isTempPath(path) || path.startsWith(homePath)) && !isSystemPath(path))
            findings.execPath = path;
    }
    return findings;
}

QString procExePath(int pid)
{
    return procfs::executablePath(pid, procfs::DeletedExecutable::Unnamed);
}

namespace {

using NowFn = std::function<qint64()>;

std::optional<ProcessObservation> observeProcess(int pid, const QString &homePath, const NowFn &now)
{
    if (pid <= 0)
        return std::nullopt;
    // The start time is read only for processes that already show a finding.
    const MapsFindings findings = findSuspiciousMappings(procfs::mapsLines(pid), homePath);
    if (!findings.any())
        return std::nullopt;

    const qint64 nowMs = now();
    // A process whose start time cannot be worked out counts as young.
    const qint64 startMs = procfs::startTimeMsSinceEpoch(pid);
    // With MaxAgeMs at 1,200,000, a process started 1,500,000 ms ago is dropped; a start time of 0
    // or less never drops it.
    if (startMs > 0 && nowMs - startMs > ProcInspector::MaxAgeMs)
        return std::nullopt;
    // The same nowMs becomes the timestamp of every event built from this observation.
    return ProcessObservation { pid, findings, nowMs, procExePath(pid) };
}

} // namespace

ProcInspector::ProcInspector(QObject *parent) : QObject(parent)
{
    // The watcher emits on the owner's thread, so report() and its hashes are touched there only;
    // observations arrive in listPids() order.
    connect(&backgroundScan, &QFutureWatcher<QList<ProcessObservation>>::finished, this, [this] {
        reportPending = false;
        const QList<ProcessObservation> observations = backgroundScan.future().result();
        for (const ProcessObservation &observation : observations)
            report(observation);
    });
}

ProcInspector::~ProcInspector()
{
    *cancelled = true;
}

void ProcInspector::start(int intervalMs)
{
    // A second call keeps the first interval; intervalMs is ignored.
    if (running)
        return;
    running = true;
    // Clearing these lets findings be reported again after a restart.
    rwxReported.clear();
    execPathsReported.clear();
    memfdReported.clear();
    timer.setInterval(intervalMs);
    connect(&timer, &QTimer::timeout, this, &ProcInspector::scanInBackground, Qt::UniqueConnection);
    timer.start();
    // The first scan is queued, so start() returns before any /proc reading.
    QTimer::singleShot(0, this, &ProcInspector::scanInBackground);
}

bool ProcInspector::startSensing()
{
    start(SensingIntervalMs);
    return true;
}

bool ProcInspector::stopAndDelete(QObject *owner, int)
{
    // Delivery ends now, not when the deferred delete runs: the timer and a
    // scan finishing on the pool could emit in between. That scan is told to
    // stop by the destructor.
    timer.stop();
    // Cuts every connection from this object to owner, so nothing is emitted to it before the
    // deferred delete.
    QObject::disconnect(this, nullptr, owner, nullptr);
    deleteLater();
    return true;
}

void ProcInspector::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

qint64 ProcInspector::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

void ProcInspector::scanAll()
{
    checkTracer();
    const qint64 self = procfs::selfPid();
    for (const qint64 pid : procfs::listPids()) {
        // Pids beyond int range cannot be held in ProcessObservation and are skipped, as is this
        // process.
        if (pid > INT_MAX || pid == self)
            continue;
        inspectProcess(static_cast<int>(pid));
    }
}

void ProcInspector::scanInBackground()
{
    checkTracer();
    // The tracer check runs even when a scan is still reading, so it repeats on every tick.
    if (backgroundScan.isRunning())
        return;
    reportPending = true;
    // The clock is copied into the task, so the pool thread never calls into this object and a
    // later setClock() leaves a running scan unchanged.
    NowFn nowFn = clock ? clock : NowFn(&QDateTime::currentMSecsSinceEpoch);
    backgroundScan.setFuture(
        QtConcurrent::run([nowFn = std::move(nowFn), home = QDir::homePath(), stop = cancelled] {
            QList<ProcessObservation> observations;
            const qint64 self = procfs::selfPid();
            for (const qint64 pid : procfs::listPids()) {
                if (*stop)
                    break;
                if (pid > INT_MAX || pid == self)
                    continue;
                if (auto observation = observeProcess(static_cast<int>(pid), home, nowFn))
                    observations.append(std::move(*observation));
            }
            return observations;
        }));
}

void ProcInspector::checkTracer()
{
    const int self = static_cast<int>(procfs::selfPid());
    const QByteArray value = procfs::statusValue(self, "TracerPid");
    // A missing field or a TracerPid of 0 means not traced.
    if (value.isEmpty() || value.toLongLong() == 0)
        return;
    BehaviorEvent ev;
    ev.category = EventCategory::AntiDebug;
    ev.severity = EventSeverity::Medium;
    ev.timestampMs = now();
    ev.pid = self;
    ev.detail = QStringLiteral("process is being traced (ptrace attached)");
    emit event(ev);
}

void ProcInspector::inspectProcess(int pid)
{
    const auto observation = observeProcess(pid, QDir::homePath(), [this] { return now(); });
    if (observation)
        report(*observation);
}

void ProcInspector::report(const ProcessObservation &observation)
{
    const int pid = observation.pid;
    const MapsFindings &findings = observation.findings;
    BehaviorEvent base;
    base.timestampMs = observation.nowMs;
    base.pid = pid;
    base.image = observation.image;
    base.severity = EventSeverity::High;

    // A pid stays marked until start() clears the hash, so a reused pid reports nothing for this
    // kind.
    if (!findings.memfdPath.isEmpty() && !memfdReported.value(pid)) {
        memfdReported.insert(pid, true);
        BehaviorEvent ev = base;
        ev.category = EventCategory::ScriptPayload;
        ev.path = findings.memfdPath;
        ev.detail = QStringLiteral("executable mapping from anonymous memfd (%1) — fileless code")
                        .arg(findings.memfdPath);
        emit event(ev);
    }
    if (findings.anonymousRwx && !rwxReported.value(pid)) {
        rwxReported.insert(pid, true);
        BehaviorEvent ev = base;
        ev.category = EventCategory::MemoryAllocate;
        ev.detail = QStringLiteral("anonymous RWX mapping (possible shellcode/reflective SO)");
        emit event(ev);
    }
    // Keyed by pid and path, so a later scan showing a different path for the same pid reports
    // again.
    if (!findings.execPath.isEmpty()) {
        QSet<QString> &reported = execPathsReported[pid];
        if (!reported.contains(findings.execPath)) {
            reported.insert(findings.execPath);
            BehaviorEvent ev = base;
            ev.category = EventCategory::ImageLoad;
            ev.path = findings.execPath;
            ev.detail = QStringLiteral("executable mapping from %1").arg(findings.execPath);
            emit event(ev);
        }
    }
}

QVariantList ProcInspector::suspiciousProcesses() const
{
    QVariantList list;
    // Lists only the RWX findings; memfd and path findings are not included.
    for (auto it = rwxReported.cbegin(); it != rwxReported.cend(); ++it) {
        if (!it.value())
            continue;
        QVariantMap entry;
        entry.insert(QStringLiteral("pid"), int(it.key()));
        // The image is read now, so it can be empty once the process has exited.
        entry.insert(QStringLiteral("image"), procExePath(it.key()));
        list.append(entry);
    }
    return list;
}
