#pragma once

#include "behaviorevent.h"
#include "eventqueue.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class DropRescanner;

// Carries sensor events from any thread through the EventQueue to the main
// thread, where it hands them on a batch at a time, in slices short enough
// that timers, sockets and the inotify reader get their turn during a flood.
// Records of processes go first; file events follow in batches sized so that
// handling them (a scan each) takes at most half a slice, since a kernel
// record that comes meanwhile waits for them.
// While events come it reports, once a second, what the queue held back (and
// what the rescanner found in folders whose events were lost); after a burst
// it gives the heap the burst used back.
class EventPump : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 SliceMs = 10;
    static constexpr int Batch = 256;
    // File events in the first file batch; later ones are sized by how long
    // files took, from 1 to Batch.
    static constexpr int FirstFileBatch = 32;
    static constexpr int HeldBackReportMs = 1000;
    static constexpr int HeldBackLinesPerReport = 5;
    // After this many events, a quiet pause of TrimDelayMs returns free heap.
    static constexpr qint64 BurstEvents = 10000;
    static constexpr int TrimDelayMs = 2000;

    // Gets every batch taken from the queue, in order; main thread. Events
    // of one batch all happened before it was taken. A batch holds either
    // records of processes or file events.
    using BatchHandler = std::function<void(const QList<BehaviorEvent> &batch)>;

    explicit EventPump(BatchHandler handler, QObject *parent = nullptr);

    // Queues a sensor event; any thread.
    void push(EventQueue::Lane lane, const BehaviorEvent &event);
    // While the monitor runs: the rescanner that looks at the folder of a
    // file event the queue refuses, and whose looks the reports count.
    // nullptr detaches it.
    void setRescanner(DropRescanner *rescanner);

private:
    void drain();
    // Sizes the next file batch by how long this one took.
    void fitFileBatch(int files, qint64 elapsedNs);
    void startReports();
    void reportHeldBack();

    BatchHandler handler;
    // Shared with the sensor threads' connections, which may outlive a stop.
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    QPointer<DropRescanner> rescanner;
    int fileBatch = FirstFileBatch;
    QTimer nextSlice;
    QTimer heldBackReport;
    QElapsedTimer sinceHeldBackReport;
    // Heap used by a burst is given back once the burst is over.
    QTimer trimAfterBurst;
    qint64 handledSinceTrim = 0;
};
