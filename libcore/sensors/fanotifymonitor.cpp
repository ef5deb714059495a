/*
 * Watches directories through a fanotify notification group and turns its records into
 * BehaviorEvents on the sensor's own thread. Directories are collected with addWatch, marked in
 * one go when init() opens the group, and never marked later. run() polls the group's descriptor,
 * reads batches of records and walks them one by one. handleEvent closes each record's descriptor,
 * resolves its path through /proc and matches it to a watch. It then emits either a watch-category
 * change or a FileDrop.
 */
#include "fanotifymonitor.h"

#include "pathcodec.h"
#include "procfs.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned int GroupFlags = FAN_CLOEXEC | FAN_CLASS_NOTIF;
constexpr unsigned int EventFileFlags = O_RDONLY;
constexpr quint64 MarkMask = FAN_MODIFY | FAN_ATTRIB | FAN_OPEN | FAN_MOVED_FROM | FAN_MOVED_TO
    | FAN_CREATE | FAN_DELETE | FAN_EVENT_ON_CHILD;
// Pins the combined flag value, so any change to the mask must also update this check.
static_assert(MarkMask == 0x80003E6, "mark mask");
constexpr int ReadBufferSize = 16384;
// Bounds how long a stop request waits for an idle group.
constexpr int PollIntervalMs = 100;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

FanotifyMonitor::FanotifyMonitor(QObject *parent) : QThread(parent)
{
}

// Waits without a deadline; the poll time-out bounds how long the thread takes to see the
// interruption.
FanotifyMonitor::~FanotifyMonitor()
{
    requestInterruption();
    quit();
    wait();
}

void FanotifyMonitor::addWatch(const QString &path, EventCategory category)
{
    watchSpecs.append(WatchSpec { path, category });
}

void FanotifyMonitor::init()
{
    openFanotify();
}

bool FanotifyMonitor::startSensing()
{
    init();
    // A failed group or mark leaves lastError set and no thread started.
    if (!isActive())
        return false;
    start(QThread::InheritPriority);
    return true;
}

bool FanotifyMonitor::stopAndDelete(QObject *owner, int waitMs)
{
    return stopSensorThread(this, owner, waitMs);
}

// Replaces any group already held; no watch is marked on the adopted descriptor.
void FanotifyMonitor::adoptDescriptorForTesting(int descriptor)
{
    fd.reset(descriptor);
    active = fd.isValid();
}

void FanotifyMonitor::openFanotify()
{
    // An open group is kept as is, so a second init() marks nothing new.
    if (fd)
        return;
    // A failing call returns -1, which leaves fd invalid and errno set for the message below.
    fd.reset(static_cast<int>(::syscall(SYS_fanotify_init, GroupFlags, EventFileFlags)));
    if (!fd) {
        setLastError(QStringLiteral("fanotify_init: %1").arg(errnoText(errno)));
        active = false;
        return;
    }
    for (const WatchSpec &watch : std::as_const(watchSpecs)) {
        const QByteArray path = watch.path.toUtf8();
        const long rc = ::syscall(
            SYS_fanotify_mark, fd.get(), FAN_MARK_ADD, MarkMask, AT_FDCWD, path.constData());
        // One refused mark drops the whole group, so the sensor never runs with only part of its
        // watches.
        if (rc != 0) {
            setLastError(QStringLiteral("fanotify_mark %1: %2").arg(watch.path, errnoText(errno)));
            fd.reset();
            active = false;
            return;
        }
    }
    active = true;
}

void FanotifyMonitor::run()
{
    if (!active || !fd)
        return;
    std::vector<char> buffer(ReadBufferSize);
    while (!isInterruptionRequested()) {
        pollfd waitFor { fd.get(), POLLIN, 0 };
        const int ready = ::poll(&waitFor, 1, PollIntervalMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A time-out only loops back, so an interruption is seen within PollIntervalMs.
        if (ready == 0)
            continue;
        if (ready < 0) {
            setLastError(QStringLiteral("fanotify read: %1").arg(errnoText(errno)));
            active = false;
            break;
        }
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setLastError(QStringLiteral("fanotify read: %1").arg(errnoText(errno)));
            active = false;
            break;
        }
        // End of input, as from a test pipe whose writer closed, ends the thread.
        if (n == 0)
            break;

        ssize_t offset = 0;
        while (offset + ssize_t(sizeof(fanotify_event_metadata)) <= n) {
            fanotify_event_metadata record;
            // Copied out because records in the byte buffer need not be aligned for the struct.
            std::memcpy(&record, buffer.data() + offset, sizeof record);
            // A length shorter than the header would make the walk overlap itself.
            if (record.event_len < sizeof record || offset + ssize_t(record.event_len) > n)
                break;
            handleEvent(record, static_cast<quint32>(record.mask));
            offset += record.event_len;
        }
    }
    fd.reset();
}

void FanotifyMonitor::handleEvent(const fanotify_event_metadata &record, quint32 mask)
{
    // Overflow records carry no file descriptor.
    if (mask & FAN_Q_OVERFLOW)
        return;
    if (record.fd < 0)
        return;
    QString path;
    {
        // Each record's descriptor is ours to close, whatever follows.
        const UniqueFd recordFd(record.fd);
        path = pathForFd(recordFd.get());
    }
    if (path.isEmpty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    // The first watch, in the order added, whose path is a string prefix of the file's path wins.
    const WatchSpec *watch = nullptr;
    for (const WatchSpec &candidate : std::as_const(watchSpecs)) {
        if (path.startsWith(candidate.path)) {
            watch = &candidate;
            break;
        }
    }

    BehaviorEvent ev;
    ev.timestampMs = now;
    ev.pid = static_cast<qint32>(record.pid);
    ev.path = path;

    // A change outside every watch falls through and is reported only if the record also holds a
    // create or move-in.
    if ((mask & (FAN_MODIFY | FAN_ATTRIB)) && watch) {
        ev.category = watch->category;
        ev.severity = EventSeverity::Medium;
        ev.detail = QStringLiteral("modified under %1").arg(watch->path);
        emit event(ev);
        return;
    }
    if (!(mask & (FAN_CREATE | FAN_MOVED_TO)))
        return;

    const QString suffix = suffixOf(path);
    // Executable-like means executable for this process, a "so" suffix, or no suffix at all, for
    // example "/tmp/x/run".
    const bool executableLike = ::access(encodePath(path).constData(), X_OK) == 0
        || suffix == QLatin1String("so") || suffix.isEmpty();
    const bool temporary = isTempPath(path);
    // Without a matching watch the detail text ends in an empty directory.
    const QString under = watch ? watch->path : QString();

    ev.category = EventCategory::FileDrop;
    if (executableLike) {
        // High only for an executable-like file in a temporary folder.
        ev.severity = temporary ? EventSeverity::High : EventSeverity::Low;
        ev.detail = QStringLiteral("new executable under %1").arg(under);
    } else {
        ev.severity = EventSeverity::Low;
        ev.detail = QStringLiteral("new file under %1").arg(under);
    }
    emit event(ev);
}

QString FanotifyMonitor::pathForFd(int descriptor) const
{
    const QString target = procfs::fdLink(procfs::selfPid(), descriptor);
    // The link target is cut at the first NUL character, if any.
    const int nul = target.indexOf(QChar(0));
    return nul < 0 ? target : target.left(nul);
}
