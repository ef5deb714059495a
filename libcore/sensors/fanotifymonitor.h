#pragma once

#include "behaviorevent.h"
#include "sensor.h"
#include "uniquefd.h"
#include "watchspec.h"

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>

struct fanotify_event_metadata;

// Filesystem sensor on a fanotify notification group, read by its own thread.
// The group is created without file-handle reporting while the mark asks for
// directory-entry events, so the kernel refuses the mark and init() leaves
// the sensor inactive with the kernel's reason; the inotify sensor serves then.
class FanotifyMonitor : public QThread, public SignalSensor<FanotifyMonitor>
{
    Q_OBJECT

public:
    explicit FanotifyMonitor(QObject *parent = nullptr);
    // Stops and waits for the thread if an owner forgot to.
    ~FanotifyMonitor() override;

    // Appends a directory to mark; call before init().
    void addWatch(const QString &path, EventCategory category);
    // Creates the group and marks every directory; on failure lastError() says why.
    void init();
    bool isActive() const { return active.load(); }
    QString name() const override { return QStringLiteral("fanotify"); }
    // init(), then the reading thread at the caller's priority when active.
    bool startSensing() override;
    bool stopAndDelete(QObject *owner, int waitMs) override;

    // Test seam: reads records from fd (for instance a pipe holding crafted
    // records) as if it were a successfully set-up group.
    void adoptDescriptorForTesting(int fd);

signals:
    void event(BehaviorEvent ev);

protected:
    void run() override;

private:
    void openFanotify();
    void handleEvent(const fanotify_event_metadata &record, quint32 mask);
    QString pathForFd(int descriptor) const;

    UniqueFd fd;
    std::atomic<bool> active { false };
    QList<WatchSpec> watchSpecs;
};
