#pragma once

#include "behaviorevent.h"

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

class QThread;

// The one contract the monitor drives every sensor through: built and
// configured, its events connected with connectEvents(), then startSensing();
// once stopped with stopAndDelete() it delivers nothing more and is gone.
class Sensor
{
public:
    // Takes one event on the thread the sensor emits it on.
    using EventSink = std::function<void(const BehaviorEvent &event)>;

    virtual ~Sensor() = default;

    // What the sensor is, in a word ("inotify", "eBPF").
    virtual QString name() const = 0;

    // Hands every event the sensor emits to sink, directly on the emitting
    // thread, until the sensor is gone or stopAndDelete() cuts it from
    // context. Made before startSensing().
    virtual QMetaObject::Connection connectEvents(QObject *context, EventSink sink) = 0;

    // Starts delivering events. False when the sensor cannot work here (its
    // lastError() says why); it then delivers nothing and needs no stop.
    [[nodiscard]] virtual bool startSensing() = 0;

    // Ends event delivery at once (nothing reaches owner's slots once it
    // returns) and deletes the sensor (deleteLater). A reader thread still
    // running after waitMs is not waited for: the sensor is cut from owner's
    // slots, loses its parent, deletes itself once the thread ends, and false
    // is returned.
    virtual bool stopAndDelete(QObject *owner, int waitMs) = 0;

    // Why the sensor cannot work, or why its reading stopped; empty when all
    // is well. Safe to call while a sensor's own thread runs.
    QString lastError() const;

protected:
    void setLastError(const QString &text);

private:
    // Sensors with a reading thread write the text there.
    mutable QMutex errorMutex;
    QString lastErrorText;
};

// The base of a sensor class (a QObject or QThread) that emits its events
// through its own signal `void event(BehaviorEvent ev)`:
//   class FooMonitor : public QObject, public SignalSensor<FooMonitor>
// That signal is what connectEvents() connects, for every such sensor alike.
template<typename SensorType> class SignalSensor : public Sensor
{
public:
    QMetaObject::Connection connectEvents(QObject *context, EventSink sink) final
    {
        return QObject::connect(static_cast<SensorType *>(this),
            qOverload<BehaviorEvent>(&SensorType::event), context, std::move(sink),
            Qt::DirectConnection);
    }
};

// stopAndDelete() for a sensor that reads on a thread of its own.
bool stopSensorThread(QThread *thread, QObject *owner, int waitMs);
