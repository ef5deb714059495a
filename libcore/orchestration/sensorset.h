#pragma once

#include "behaviorevent.h"
#include "eventqueue.h"
#include "watchspec.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

class DropRescanner;
class Sensor;

// The sensors the running monitor reads, each with the queue lane its events
// go to: fanotify over the watched folders or, where it is refused, inotify
// (whose lost events and unwatched folders go to the rescanner); the /proc
// inspector; eBPF kernel telemetry, without which the rest runs on.
class SensorSet : public QObject
{
    Q_OBJECT

public:
    // Takes every event of every sensor, on the sensor's thread.
    using LaneSink = std::function<void(EventQueue::Lane lane, const BehaviorEvent &event)>;

    explicit SensorSet(LaneSink sink, QObject *parent = nullptr);
    ~SensorSet() override;

    // Builds and starts the sensors, printing what runs; roots are the
    // watched roots (canonical) the rescanner marks when inotify lost events.
    // autoKill only changes what is printed.
    void start(DropRescanner *rescanner, const QList<WatchSpec> &roots, bool autoKill);
    // Stops every running sensor; their events end here.
    void stop();
    // The names of the running sensors, in the order they started.
    QStringList running() const;

private:
    bool startSensor(Sensor *sensor, EventQueue::Lane lane);
    void startFileSensor(DropRescanner *rescanner, const QList<WatchSpec> &roots, bool autoKill);

    LaneSink sink;
    QList<Sensor *> sensors;
};
