#include "eventpump.h"

#include "droprescanner.h"
#include "pathcodec.h"
#include "textescape.h"

#include <QHash>

#include <algorithm>
#include <malloc.h>

EventPump::EventPump(BatchHandler handler, QObject *parent)
    : QObject(parent), handler(std::move(handler))
{
    nextSlice.setSingleShot(true);
    nextSlice.setInterval(0);
    connect(&nextSlice, &QTimer::timeout, this, &EventPump::drain);
    heldBackReport.setInterval(HeldBackReportMs);
    connect(&heldBackReport, &QTimer::timeout, this, &EventPump::reportHeldBack);
    trimAfterBurst.setSingleShot(true);
    trimAfterBurst.setInterval(TrimDelayMs);
    connect(&trimAfterBurst, &QTimer::timeout, this, [this] {
        handledSinceTrim = 0;
        ::malloc_trim(0);
    });
}

void EventPump::push(EventQueue::Lane lane, const BehaviorEvent &event)
{
    if (queue->push(lane, event))
        QMetaObject::invokeMethod(this, &EventPump::drain, Qt::QueuedConnection);
}

void EventPump::setRescanner(DropRescanner *looks)
{
    if (rescanner)
        disconnect(rescanner, nullptr, this, nullptr);
    rescanner = looks;
    if (!looks) {
        queue->setRefusedFileEvent({});
        return;
    }
    connect(looks, &DropRescanner::looked, this, &EventPump::startReports);
    // A file event the queue cannot take has its folder looked at instead.
    queue->setRefusedFileEvent([inbox = looks->inbox()](const BehaviorEvent &event) {
        inbox->markFolder(folderOf(event.path), event.category, false);
    });
}

void EventPump::drain()
{
    startReports();
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        // An execution or a connect that came while the last files were
        // handled is handled first.
        const EventQueue::Taken taken = queue->take(Batch, fileBatch);
        if (!taken.processes.isEmpty())
            handler(taken.processes);
        if (!taken.files.isEmpty()) {
            QElapsedTimer files;
            files.start();
            handler(taken.files);
            fitFileBatch(int(taken.files.size()), files.nsecsElapsed());
        }
        handledSinceTrim += taken.processes.size() + taken.files.size();
        if (!taken.more)
            break;
        if (slice.elapsed() >= SliceMs) {
            // More is waiting and no wake-up will come for it. The next slice
            // comes from a timer, not a posted event: an endless chain of
            // posted events would keep the event loop from timers and sockets.
            nextSlice.start();
            return;
        }
    }
    if (handledSinceTrim >= BurstEvents)
        trimAfterBurst.start();
}

void EventPump::fitFileBatch(int files, qint64 elapsedNs)
{
    // Halved when the files took more than half a slice (slow scans), grown
    // again while they take less than a quarter.
    constexpr qint64 HalfSliceNs = SliceMs * 1000000 / 2;
    if (elapsedNs > HalfSliceNs)
        fileBatch = qMax(1, fileBatch / 2);
    else if (files == fileBatch && elapsedNs < HalfSliceNs / 2)
        fileBatch = qMin(Batch, fileBatch * 2);
}

void EventPump::startReports()
{
    if (!heldBackReport.isActive()) {
        heldBackReport.start();
        sinceHeldBackReport.start();
    }
}

void EventPump::reportHeldBack()
{
    const QHash<qint32, EventQueue::HeldBack> held = queue->takeHeldBack();
    const DropRescanner::Counts looks
        = rescanner ? rescanner->takeCounts() : DropRescanner::Counts();
    const qint64 spanMs = sinceHeldBackReport.isValid() ? sinceHeldBackReport.restart() : 0;
    if (held.isEmpty() && looks.folders == 0) {
        heldBackReport.stop();
        sinceHeldBackReport.invalidate();
        return;
    }
    // The first report after a quiet time covers one interval.
    const double seconds = (spanMs > 0 ? spanMs : HeldBackReportMs) / 1000.0;
    QList<qint32> pids = held.keys();
    const auto total = [&held](qint32 pid) {
        const EventQueue::HeldBack &entry = held[pid];
        return entry.coalesced + entry.merged + entry.dropped;
    };
    std::sort(
        pids.begin(), pids.end(), [&total](qint32 a, qint32 b) { return total(a) > total(b); });
    qint64 restRecords = 0;
    for (int i = 0; i < pids.size(); ++i) {
        const EventQueue::HeldBack &entry = held[pids[i]];
        if (i >= HeldBackLinesPerReport) {
            restRecords += total(pids[i]);
            continue;
        }
        // Coalesced and merged records reach the engines as counts.
        qWarning("EdrMonitor: flood from pid=%d (%s): %lld repeated records coalesced, %lld "
                 "records over the queue bound merged by kind, %lld records over the queue bound "
                 "not queued, in the last %.1f s",
            pids[i], escapeControlChars(entry.image).toLocal8Bit().constData(), entry.coalesced,
            entry.merged, entry.dropped, seconds);
    }
    if (restRecords > 0) {
        qWarning("EdrMonitor: flood from %lld more processes: %lld records coalesced or not "
                 "queued, in the last %.1f s",
            qint64(pids.size() - HeldBackLinesPerReport), restRecords, seconds);
    }
    if (looks.folders > 0) {
        qWarning("EdrMonitor: file events lost: %lld folders rescanned, %lld changed files "
                 "found and scanned, in the last %.1f s",
            looks.folders, looks.files, seconds);
    }
}
