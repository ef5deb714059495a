#include "sensor.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

QString Sensor::lastError() const
{
    QMutexLocker locker(&errorMutex);
    return lastErrorText;
}

void Sensor::setLastError(const QString &text)
{
    QMutexLocker locker(&errorMutex);
    lastErrorText = text;
}

bool stopSensorThread(QThread *thread, QObject *owner, int waitMs)
{
    thread->requestInterruption();
    thread->quit();
    if (thread->wait(QDeadlineTimer(waitMs))) {
        thread->deleteLater();
        return true;
    }
    // Deleting a running QThread aborts the process: the thread owns its end
    // and deletes itself once it has finished.
    QObject::disconnect(thread, nullptr, owner, nullptr);
    thread->setParent(nullptr);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
    return false;
}
