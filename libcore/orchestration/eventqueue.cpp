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

namespace {

bool isUnattributedFileEvent(int lane, const BehaviorEvent &event)
{
    return lane == int(EventQueue::Lane::Files) && event.pid <= 0;
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? path.left(1) : path.left(slash);
}

} // namespace

int &EventQueue::budgetOf(LaneQueue &queue, Lane lane, const BehaviorEvent &event)
{
    // Whoever made the files of a burst, their events must not use up the
    // budget of drops into other folders.
    if (isUnattributedFileEvent(int(lane), event))
        return queue.perFolder[folderOf(event.path)];
    return queue.perPid[event.pid];
}

void EventQueue::releaseBudget(LaneQueue &queue, int lane, const BehaviorEvent &event)
{
    if (isUnattributedFileEvent(lane, event)) {
        const auto mine = queue.perFolder.find(folderOf(event.path));
        if (mine != queue.perFolder.end() && --*mine <= 0)
            queue.perFolder.erase(mine);
        return;
    }
    const auto mine = queue.perPid.find(event.pid);
    if (mine != queue.perPid.end() && --*mine <= 0)
        queue.perPid.erase(mine);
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
    int &mine = budgetOf(queue, lane, event);
    if (mine >= PerProcessBound || int(queue.events.size()) >= LaneBound) {
        if (mine == 0) {
            // Give back the empty entry the lookup made.
            ++mine;
            releaseBudget(queue, int(lane), event);
        }
        holdBack(event, false);
        if (lane == Lane::Files && refusedFile) {
            const RefusedFileEvent hook = refusedFile;
            locker.unlock();
            hook(event);
        }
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

void EventQueue::setRefusedFileEvent(RefusedFileEvent hook)
{
    QMutexLocker locker(&mutex);
    refusedFile = std::move(hook);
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
        const int lane = nextLane;
        LaneQueue &queue = lanes[size_t(lane)];
        nextLane = (nextLane + 1) % LaneCount;
        if (queue.events.empty())
            continue;
        BehaviorEvent event = std::move(queue.events.front());
        queue.events.pop_front();
        --total;
        queue.waiting.remove(Key { event });
        releaseBudget(queue, lane, event);
        taken.append(std::move(event));
    }
    if (total == 0) {
        wakePending = false;
        // A burst leaves the tables at their largest; give that back.
        for (LaneQueue &queue : lanes) {
            if (queue.waiting.capacity() > ShrinkAbove) {
                queue.waiting = {};
                queue.perPid = {};
                queue.perFolder = {};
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
