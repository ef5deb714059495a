#pragma once

#include <QMutex>
#include <QString>

class QObject;
class QThread;

// The one lifecycle the monitor drives every sensor through: built and
// configured, its event signal connected, then startSensing(); once stopped
// with stopAndDelete() it delivers nothing more and is gone.
class Sensor
{
public:
    virtual ~Sensor() = default;

    // Starts delivering events. False when the sensor cannot work here (its
    // lastError() says why); it then delivers nothing and needs no stop.
    [[nodiscard]] virtual bool startSensing() = 0;

    // Ends event delivery and deletes the sensor (deleteLater). A reader
    // thread still running after waitMs is not waited for: the sensor is cut
    // from owner's slots, loses its parent, deletes itself once the thread
    // ends, and false is returned.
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

// stopAndDelete() for a sensor that reads on a thread of its own.
bool stopSensorThread(QThread *thread, QObject *owner, int waitMs);
