#pragma once

#include "behaviorevent.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>

#include <array>
#include <deque>
#include <functional>

// Carries sensor events from any thread to the monitor's thread with bounded
// memory. Each sensor kind has its own lane and the lanes are taken from in
// turn, so a flood in one never holds back the others. A record identical to
// one still waiting (same process, same content) is only counted, and a
// process may have at most PerProcessBound records waiting in a lane; what
// is held back is counted per process for a summary. Unattributed file
// events (pid -1) are budgeted per folder, not as one process, and a file
// event refused over a bound is handed to the refused-file hook, so that its
// folder can be looked at again instead of the drop being lost.
class EventQueue
{
public:
    enum class Lane : int { Files = 0, Processes = 1, Kernel = 2 };
    static constexpr int LaneCount = 3;
    static constexpr int PerProcessBound = 256;
    static constexpr int LaneBound = 16384;
    static constexpr int ShrinkAbove = 1024;

    // Called on the pushing thread, outside the queue's lock.
    using RefusedFileEvent = std::function<void(const BehaviorEvent &event)>;

    struct HeldBack
    {
        qint64 coalesced = 0; // identical to a record already waiting
        qint64 dropped = 0; // over a bound
        QString image; // of the last record held back
    };

    // True when the consumer must be woken: the queue had nothing waiting and
    // no wake-up was pending. Any thread.
    bool push(Lane lane, const BehaviorEvent &event);
    // Any thread; replaces the hook for the pushes that follow.
    void setRefusedFileEvent(RefusedFileEvent hook);
    // Up to max events, one from each lane in turn. When it returns fewer than
    // max the queue was empty and the next push wakes the consumer again.
    QList<BehaviorEvent> take(int max);
    // What was held back since the last call, per pid.
    QHash<qint32, HeldBack> takeHeldBack();
    int size() const;

private:
    // The content of a record without its time stamp.
    struct Key
    {
        BehaviorEvent event;
        bool operator==(const Key &other) const;
    };
    friend size_t qHash(const Key &key, size_t seed) noexcept;

    struct LaneQueue
    {
        std::deque<BehaviorEvent> events;
        QSet<Key> waiting;
        QHash<qint32, int> perPid; // records waiting per pid
        QHash<QString, int> perFolder; // unattributed file events waiting per folder
    };
    // The budget a record counts against: its process's, or its folder's.
    static int &budgetOf(LaneQueue &queue, Lane lane, const BehaviorEvent &event);
    static void releaseBudget(LaneQueue &queue, int lane, const BehaviorEvent &event);

    void holdBack(const BehaviorEvent &event, bool identical);

    mutable QMutex mutex;
    std::array<LaneQueue, LaneCount> lanes;
    int total = 0;
    int nextLane = 0;
    bool wakePending = false;
    QHash<qint32, HeldBack> heldBack;
    RefusedFileEvent refusedFile;
};
