#pragma once

#include "behaviorevent.h"

#include <QHash>
#include <QList>
#include <QMutex>

#include <array>
#include <deque>
#include <functional>

// Carries sensor events from any thread to the monitor's thread with bounded
// memory. Each sensor kind has its own lane. Records of processes (the kernel
// and process lanes, in turn) are taken before files, so an execution or a
// connect never waits behind a burst of file events; each take also hands
// over a share of the files, so no flood of process records holds files back
// for good. A record identical to one still waiting (same process, same
// content) adds its count to that one.
// The bound is per process and kind (category, severity and, for connects
// and executions, the heuristic bonus the record earns): a process may
// have at most PerKindBound records of one kind waiting in a lane, and the
// lane's own bound refuses only kinds the process already has waiting, so a
// flood of one kind never keeps out another. Beyond a bound a kernel or
// process record adds its count to the newest waiting record of its kind (the
// engines still score every one); a file record, whose path must be seen, is
// refused and handed to the refused-file hook, so that its folder can be
// looked at again instead of the drop being lost. Unattributed file events
// (pid -1) are of one kind per folder, not one for all, so one burst cannot
// use up the budget of drops into other folders. A lane holding LaneCeiling
// records takes no new kind either, so a flood of new processes or folders
// cannot grow it further: a file record is refused as above, a kernel or
// process record adds its count to the newest waiting record of its kind or,
// with none waiting, is not queued. What was merged or refused is counted per
// process for a summary.
class EventQueue
{
public:
    enum class Lane : int { Files = 0, Processes = 1, Kernel = 2 };
    static constexpr int LaneCount = 3;
    static constexpr int PerKindBound = 256;
    static constexpr int LaneBound = 16384;
    static constexpr int LaneCeiling = 2 * LaneBound;
    static constexpr int ShrinkAbove = 1024;

    // Called on the pushing thread, outside the queue's lock.
    using RefusedFileEvent = std::function<void(const BehaviorEvent &event)>;

    struct HeldBack
    {
        qint64 coalesced = 0; // identical to a record already waiting
        qint64 merged = 0; // over a bound, counted in a waiting record of its kind
        qint64 dropped = 0; // over a bound, not queued
        QString image; // of the last record held back
    };

    // What one take hands over, each list oldest first.
    struct Taken
    {
        QList<BehaviorEvent> processes; // kernel and process records, lanes in turn
        QList<BehaviorEvent> files;
        bool more = false; // something is left waiting
    };

    // True when the consumer must be woken: the queue had nothing waiting and
    // no wake-up was pending. Any thread.
    bool push(Lane lane, const BehaviorEvent &event);
    // Up to maxProcesses kernel and process records and up to maxFiles file
    // records. When nothing is left waiting, the next push wakes the consumer
    // again.
    Taken take(int maxProcesses, int maxFiles);
    // What was held back since the last call, per pid.
    QHash<qint32, HeldBack> takeHeldBack();
    // Any thread; replaces the hook for the pushes that follow.
    void setRefusedFileEvent(RefusedFileEvent hook);
    int size() const;

private:
    // The content of a record without its time stamp.
    struct Key
    {
        BehaviorEvent event;
        bool operator==(const Key &other) const;
    };
    friend size_t qHash(const Key &key, size_t seed) noexcept;

    // Records of one process and kind waiting in a lane; newest points into
    // the lane's deque, whose elements stay put while others come and go.
    struct KindSlot
    {
        int waiting = 0;
        BehaviorEvent *newest = nullptr;
    };

    // A record and its kind, worked out before the lock was taken.
    struct Waiting
    {
        BehaviorEvent event;
        quint64 kind = 0;
    };

    struct LaneQueue
    {
        std::deque<Waiting> events;
        QHash<Key, BehaviorEvent *> waiting;
        QHash<quint64, KindSlot> kinds;
    };

    enum class HeldBackAs { Coalesced, Merged, Dropped };
    void holdBack(const BehaviorEvent &event, HeldBackAs as);
    // Takes lane's oldest record; the lane holds one.
    BehaviorEvent takeFront(LaneQueue &lane);

    mutable QMutex mutex;
    std::array<LaneQueue, LaneCount> lanes;
    int total = 0;
    // The kernel lane first when both have records waiting, then in turn.
    bool kernelNext = true;
    bool wakePending = false;
    QHash<qint32, HeldBack> heldBack;
    RefusedFileEvent refusedFile;
};
