#include "eventqueue.h"

#include "pathcodec.h"
#include "scoringengine.h"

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

namespace {

// Events the heuristic engine scores by content (a destination, a program)
// are of another kind when their bonus differs: a flood of harmless
// connects must not absorb the one to a reserved address.
quint64 bonusClassOf(const BehaviorEvent &event)
{
    if (event.category != EventCategory::NetworkConnect
        && event.category != EventCategory::ProcessCreate)
        return 0;
    return quint64(ScoringEngine::bonusOnItsOwn(event)) & 0xff;
}

quint64 kindOf(EventQueue::Lane lane, const BehaviorEvent &event)
{
    const quint64 low = (bonusClassOf(event) << 16) | (quint64(quint8(event.category)) << 8)
        | quint8(event.severity);
    // Whoever made the files of a burst, their events must not use up the
    // budget of drops into other folders. The top bit keeps these apart from
    // any process's kinds; two folders that share a hash share a budget, and
    // what that refuses still has its folder looked at.
    if (lane == EventQueue::Lane::Files && event.pid <= 0)
        return (quint64(1) << 63) | (quint64(quint32(qHash(folderOf(event.path)))) << 24) | low;
    return (quint64(quint32(event.pid)) << 24) | low;
}

} // namespace

bool EventQueue::push(Lane lane, const BehaviorEvent &event)
{
    // Outside the lock every sensor thread takes: the bonus may parse an address.
    const quint64 kind = kindOf(lane, event);
    QMutexLocker locker(&mutex);
    LaneQueue &queue = lanes[size_t(lane)];
    const Key key { event };
    const auto same = queue.waiting.find(key);
    if (same != queue.waiting.end()) {
        (*same)->count = addCounts((*same)->count, qMax(event.count, 1u));
        holdBack(event, HeldBackAs::Coalesced);
        return false;
    }
    auto slot = queue.kinds.find(kind);
    // A kind the process has nothing of waiting gets in up to the ceiling:
    // past it, one record per new process or folder would grow without end.
    const bool full = int(queue.events.size()) >= LaneCeiling
        || (slot != queue.kinds.end()
            && (slot->waiting >= PerKindBound || int(queue.events.size()) >= LaneBound));
    if (full) {
        if (lane == Lane::Files) {
            holdBack(event, HeldBackAs::Dropped);
            if (refusedFile) {
                const RefusedFileEvent hook = refusedFile;
                locker.unlock();
                hook(event);
            }
            return false;
        }
        if (slot == queue.kinds.end()) {
            holdBack(event, HeldBackAs::Dropped);
            return false;
        }
        slot->newest->count = addCounts(slot->newest->count, qMax(event.count, 1u));
        holdBack(event, HeldBackAs::Merged);
        return false;
    }
    if (slot == queue.kinds.end())
        slot = queue.kinds.insert(kind, KindSlot());
    queue.events.push_back(Waiting { event, kind });
    BehaviorEvent *stored = &queue.events.back().event;
    if (stored->count < 1)
        stored->count = 1;
    ++slot->waiting;
    slot->newest = stored;
    queue.waiting.insert(key, stored);
    ++total;
    if (wakePending)
        return false;
    wakePending = true;
    return true;
}

void EventQueue::holdBack(const BehaviorEvent &event, HeldBackAs as)
{
    HeldBack &entry = heldBack[event.pid];
    const qint64 records = qMax(event.count, 1u);
    switch (as) {
    case HeldBackAs::Coalesced:
        entry.coalesced += records;
        break;
    case HeldBackAs::Merged:
        entry.merged += records;
        break;
    case HeldBackAs::Dropped:
        entry.dropped += records;
        break;
    }
    entry.image = event.image;
}

BehaviorEvent EventQueue::takeFront(LaneQueue &queue)
{
    Waiting &front = queue.events.front();
    // Unhooked before it moves: the tables point at it.
    queue.waiting.remove(Key { front.event });
    const auto slot = queue.kinds.find(front.kind);
    if (slot != queue.kinds.end() && --slot->waiting <= 0)
        queue.kinds.erase(slot);
    BehaviorEvent event = std::move(front.event);
    queue.events.pop_front();
    --total;
    return event;
}

EventQueue::Taken EventQueue::take(int maxProcesses, int maxFiles)
{
    Taken taken;
    QMutexLocker locker(&mutex);
    LaneQueue &kernel = lanes[size_t(Lane::Kernel)];
    LaneQueue &processes = lanes[size_t(Lane::Processes)];
    LaneQueue &files = lanes[size_t(Lane::Files)];
    taken.processes.reserve(
        qMin(maxProcesses, int(kernel.events.size() + processes.events.size())));
    while (taken.processes.size() < maxProcesses
        && (!kernel.events.empty() || !processes.events.empty())) {
        const bool fromKernel = processes.events.empty() || (kernelNext && !kernel.events.empty());
        taken.processes.append(takeFront(fromKernel ? kernel : processes));
        kernelNext = !fromKernel;
    }
    taken.files.reserve(qMin(maxFiles, int(files.events.size())));
    while (taken.files.size() < maxFiles && !files.events.empty())
        taken.files.append(takeFront(files));
    taken.more = total > 0;
    if (total == 0) {
        wakePending = false;
        // A burst leaves the tables at their largest; give that back.
        for (LaneQueue &queue : lanes) {
            if (queue.waiting.capacity() > ShrinkAbove) {
                queue.waiting = {};
                queue.kinds = {};
                std::deque<Waiting>().swap(queue.events);
            }
        }
    }
    return taken;
}

void EventQueue::setRefusedFileEvent(RefusedFileEvent hook)
{
    QMutexLocker locker(&mutex);
    refusedFile = std::move(hook);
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
