#pragma once

#include "behaviorevent.h"
#include "bpfhandles.h"
#include "lossreport.h"
#include "sensor.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <vector>

// Kernel telemetry: loads edr_probes.bpf.o in the constructor and, on its own
// thread, drains the ring buffer "events" into BehaviorEvents.
class EbpfMonitor : public QThread, public SignalSensor<EbpfMonitor>
{
    Q_OBJECT

public:
    // Searches, loads and attaches the telemetry object on the calling thread.
    explicit EbpfMonitor(QObject *parent = nullptr);
    // Stops the poll thread (at most 2000 ms), then frees the libbpf handles.
    ~EbpfMonitor() override;

    bool isLoaded() const;

    QString name() const override { return QStringLiteral("eBPF"); }
    // Starts the poll thread at the caller's priority, also when nothing
    // loaded (it ends at once then); true when the object is loaded.
    bool startSensing() override;
    bool stopAndDelete(QObject *owner, int waitMs) override;
    // Records the probes could not queue because the ring was full, since the
    // load; 0 when the object keeps no count.
    quint64 lostRecords() const;

    // Opens, loads and attaches the object at path; drops anything loaded
    // before. Only while the thread is not running.
    bool loadAndAttach(const QString &path);

    // Decodes one sample and emits at most one event.
    void handleEvent(const void *data, size_t size);

    static int onRingBufferSample(void *ctx, void *data, size_t size);

    // Size of the ring "events" for a machine: 256 KiB per CPU, at least 2 MiB,
    // at most 16 MiB and at most 1/64 of its memory, a power of two (the
    // kernel's rule for ring buffers). Each process's share is bounded in the
    // kernel, so the ring only needs to take many processes' bursts; and it is
    // mapped twice into the reader, so its size shows twice in the RSS.
    static quint32 ringBytesFor(int cpus, quint64 memoryBytes);

signals:
    void event(BehaviorEvent ev);

protected:
    void run() override;

private:
    bool loadAndAttachFile(const BpfObjectFile &file);
    void release();
    // Prints the records lost since the last line, rate-limited; all of them
    // when final.
    void reportLoss(bool final);

    BpfObjectPtr object;
    RingBufferPtr ringBuffer;
    std::vector<BpfLinkPtr> links;
    int lostMapFd = -1; // owned by object
    quint64 lostReported = 0;
    LossReport lossReport;
    std::atomic<bool> loaded { false };
};
