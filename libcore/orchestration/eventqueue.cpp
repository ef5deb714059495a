#include "eventqueue.h"

#include <QMutexLocker>

bool EventQueue::Key::operator==(const Key &other) const
{
    const BehaviorEvent &a = event;
    const BehaviorEvent &b = other.event;
    return a.pid == b.pid && a.category == b.category && a.severity == b.severity
        && a.targetPid == b.targetPid && a.detail == b.detail && a.path == b.path
        && a.image == b.image && a.address == b.address && a.commandLine == b.commandLine
        && a.registryKey == b.registryKey && a.score == b.score;
}

size_t qHash(const EventQueue::Key &key, size_t seed) noexcept
{
    const BehaviorEvent &e = key.event;
    return qHashMulti(seed, e.pid, quint8(e.category), quint8(e.severity), e.targetPid, e.detail,
        e.path, e.image);
}

bool EventQueue::push(Lane lane, const BehaviorEvent &event)
{
    QMutexLocker locker(&mutex);
    LaneQueue &queue = lanes[size_t(lane)];
    const Key key { event };
    const auto same = queue.waiting.find(key);
    if (same != queue.waiting.end()) {
        holdBack(event, true);
        return false;
    }
    int &mine = queue.perPid[event.pid];
    if (mine >= PerProcessBound || int(queue.events.size()) >= LaneBound) {
        if (mine == 0)
            queue.perPid.remove(event.pid);
        holdBack(event, false);
        return false;
    }
    ++mine;
    queue.waiting.insert(key);
    queue.events.push_back(event);
    ++total;
    if (wakePending)
        return false;
    wakePending = true;
    return true;
}

void EventQueue::holdBack(const BehaviorEvent &event, bool identical)
{
    HeldBack &entry = heldBack[event.pid];
    if (identical)
        ++entry.coalesced;
    else
        ++entry.dropped;
    entry.image = event.image;
}

QList<BehaviorEvent> EventQueue::take(int max)
{
    QList<BehaviorEvent> taken;
    QMutexLocker locker(&mutex);
    taken.reserve(qMin(max, total));
    while (taken.size() < max && total > 0) {
        LaneQueue &queue = lanes[size_t(nextLane)];
        nextLane = (nextLane + 1) % LaneCount;
        if (queue.events.empty())
            continue;
        BehaviorEvent event = std::move(queue.events.front());
        queue.events.pop_front();
        --total;
        queue.waiting.remove(Key { event });
        const auto mine = queue.perPid.find(event.pid);
        if (mine != queue.perPid.end() && --*mine <= 0)
            queue.perPid.erase(mine);
        taken.append(std::move(event));
    }
    if (total == 0) {
        wakePending = false;
        // A burst leaves the tables at their largest; give that back.
        for (LaneQueue &queue : lanes) {
            if (queue.waiting.capacity() > ShrinkAbove) {
                queue.waiting = {};
                queue.perPid = {};
                std::deque<BehaviorEvent>().swap(queue.events);
            }
        }
    }
    return taken;
}

QHash<qint32, EventQueue::HeldBack> EventQueue::takeHeldBack()
{
    QMutexLocker locker(&mutex);
    return std::exchange(heldBack, {});
}

int EventQueue::size() const
{
    QMutexLocker locker(&mutex);
    return total;
}
