/*
 * Builds the monitor's sensors in a fixed order (the filesystem sensor, fanotify or else inotify,
 * then the /proc inspector, then eBPF) and hands every event of each to the sink with its lane.
 * startSensor wires a sensor's events to the sink before starting it and records only the sensors
 * that started. So sensors holds just the running ones, in start order. running() reports their
 * names, and stop() empties the list and stops each one.
 */
#include "sensorset.h"

#include "droprescanner.h"
#include "ebpfmonitor.h"
#include "fanotifymonitor.h"
#include "inotifymonitor.h"
#include "locations.h"
#include "procmemorysensor.h"
#include "sensor.h"

#include <utility>

namespace {

// How long stop() waits for each sensor's thread before leaving it to be released when that thread
// ends.
constexpr int SensorStopWaitMs = 3000;

} // namespace

SensorSet::SensorSet(LaneSink sink, QObject *parent) : QObject(parent), sink(std::move(sink))
{
}

SensorSet::~SensorSet()
{
    // Stopping here ends event delivery before the sink is destroyed with this object; after an
    // explicit stop() the list is already empty and this does nothing.
    stop();
}

void SensorSet::start(DropRescanner *rescanner, const QList<WatchSpec> &roots, bool autoKill)
{
    startFileSensor(rescanner, roots, autoKill);

    // The inspector's start result is ignored: it is recorded when it starts and otherwise simply
    // missing from running().
    auto *inspector = new ProcInspector(this);
    (void)startSensor(inspector, EventQueue::Lane::Processes);

    auto *ebpf = new EbpfMonitor(this);
    if (startSensor(ebpf, EventQueue::Lane::Kernel)) {
        qInfo("\nEdrMonitor: \u25b8 eBPF kernel telemetry ACTIVE");
    } else {
        qInfo("\nEdrMonitor: \u26a0 eBPF not available (%s)\n  running user-space only: fs "
              "watchdog + /proc memory inspector",
            qPrintable(ebpf->lastError()));
    }
}

void SensorSet::startFileSensor(
    DropRescanner *rescanner, const QList<WatchSpec> &roots, bool autoKill)
{
    // The watches come from watchedRoots(), not from roots; roots only feeds the eventsLost
    // handler below.
    const QList<WatchSpec> specs = watchedRoots();
    auto *fanotify = new FanotifyMonitor(this);
    for (const WatchSpec &watch : specs)
        fanotify->addWatch(watch.path, watch.category);
    if (startSensor(fanotify, EventQueue::Lane::Files)) {
        // On success lastError() may still carry a note, which is printed in place of the default
        // line.
        QString detail = fanotify->lastError();
        if (detail.isEmpty()) {
            detail = autoKill
                ? QStringLiteral("block-on-drop + watch dirs engaged")
                : QStringLiteral("report-only (no block-on-drop) \u2014 watch dirs engaged");
        }
        qInfo("\nEdrMonitor: \u25b8 fanotify filesystem monitor ACTIVE\n  %s", qPrintable(detail));
        return;
    }
    qInfo("\nEdrMonitor: \u26a0 fanotify not available (%s) \u2014 switching to inotify",
        qPrintable(fanotify->lastError()));
    auto *inotify = new InotifyMonitor(this);
    // The lambda holds its own copy of roots and, on lost events, marks every root whole for
    // rescanning; with rescanner as context the connection ends if it is destroyed.
    connect(inotify, &InotifyMonitor::eventsLost, rescanner, [rescanner, roots] {
        for (const WatchSpec &root : roots)
            rescanner->markTree(root.path, root.category);
    });
    connect(inotify, &InotifyMonitor::folderUnwatched, rescanner, &DropRescanner::markUnwatched);
    connect(inotify, &InotifyMonitor::folderArrived, rescanner, &DropRescanner::markArrived);
    connect(inotify, &InotifyMonitor::fileWritten, rescanner, &DropRescanner::noteFile);
    QStringList watched;
    for (const WatchSpec &watch : specs) {
        inotify->addWatch(watch.path, watch.category);
        watched << watch.path;
    }
    if (startSensor(inotify, EventQueue::Lane::Files)) {
        qInfo("\nEdrMonitor: \u25b8 inotify filesystem fallback ACTIVE\n  watching: %s",
            qPrintable(watched.join(QStringLiteral(", "))));
    } else {
        qWarning("\nEdrMonitor: \u2716 inotify fallback failed (%s)\n  no filesystem monitoring "
                 "available \u2014 file-drop detection disabled",
            qPrintable(inotify->lastError()));
    }
}

bool SensorSet::startSensor(Sensor *sensor, EventQueue::Lane lane)
{
    // Direct: the event is queued on the sensor's own thread, where a flood
    // is coalesced and bounded before it costs the main thread anything.
    sensor->connectEvents(this, [this, lane](const BehaviorEvent &event) { sink(lane, event); });
    if (!sensor->startSensing())
        return false;
    sensors.append(sensor);
    return true;
}

void SensorSet::stop()
{
    // Emptying the list first means running() is empty during and after the stop, and a second
    // call finds nothing to stop.
    const QList<Sensor *> stopping = std::exchange(sensors, {});
    for (Sensor *sensor : stopping) {
        if (!sensor->stopAndDelete(this, SensorStopWaitMs)) {
            qWarning("EdrMonitor: sensor thread still running after %d ms; released when it "
                     "ends",
                SensorStopWaitMs);
        }
    }
}

QStringList SensorSet::running() const
{
    QStringList names;
    for (const Sensor *sensor : sensors)
        names << sensor->name();
    return names;
}
