#include "inotifymonitor.h"

#include "locations.h"
#include "pathcodec.h"
#include "procfs.h"
#include "textescape.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

// IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_CREATE | IN_DELETE, plus IN_ISDIR,
// which the kernel accepts and ignores in a watch mask; and IN_CLOSE_WRITE,
// which becomes no event of its own but has the file judged again.
constexpr quint32 WatchMask = 0x40000386 | IN_CLOSE_WRITE;
constexpr qint64 HeaderSize = sizeof(inotify_event);

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Roots any user can write to, where a hidden folder is as good a drop place
// as any other (and some, such as /tmp/.ICE-unix, exist from boot).
bool watchesHiddenFolders(const QString &root)
{
    return isTempFolder(root);
}

void printOverflows(quint64 count)
{
    if (count > 0)
        qWarning("InotifyMonitor: file events lost: the kernel's event queue overflowed %llu "
                 "time(s)",
            static_cast<unsigned long long>(count));
}

} // namespace

InotifyMonitor::InotifyMonitor(QObject *parent) : QObject(parent)
{
}

InotifyMonitor::~InotifyMonitor()
{
    // The notifier must go before the descriptor it watches is closed.
    delete notifier;
    notifier = nullptr;
    printOverflows(overflowReport.takeAll());
}

void InotifyMonitor::addWatch(const QString &path, EventCategory category)
{
    watchSpecs.append(WatchSpec { path, category });
}

void InotifyMonitor::init()
{
    if (fd)
        return;
    fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) {
        setLastError(QStringLiteral("inotify_init1: %1").arg(errnoText(errno)));
        active = false;
        return;
    }

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!appData.isEmpty()) {
        for (const QString &log : { appData + QStringLiteral("/logs/halvane.log"),
                 appData + QStringLiteral("/halvane.log") }) {
            const QString canonical = canonicalPath(log);
            if (!canonical.isEmpty())
                excludedPaths.append(canonical);
        }
    }
    // A standard stream redirected into a watched folder would otherwise
    // report every line this program writes.
    const qint64 self = procfs::selfPid();
    for (int stream = 0; stream <= 2; ++stream) {
        const QString target = procfs::fdLink(self, stream);
        struct stat st;
        if (target.isEmpty() || !statPath(target, &st) || !S_ISREG(st.st_mode))
            continue;
        const QString canonical = canonicalPath(target);
        if (!canonical.isEmpty())
            excludedPaths.append(canonical);
    }

    // Every root before any subfolder: folders piled up in one root cannot
    // spend the watch limit before the other roots are watched at all.
    QList<WatchSpec> walks;
    for (const WatchSpec &watch : std::as_const(watchSpecs)) {
        const QString canonical = addOneWatch(watch.path, watch.category);
        if (canonical.isEmpty())
            continue;
        rootPaths.append(canonical);
        walks.append(WatchSpec { canonical, watch.category });
    }
    for (const WatchSpec &walk : std::as_const(walks))
        watchSubfolders(walk.path, walk.category, 1);
    active = true;
}

void InotifyMonitor::armNotifier()
{
    if (!active || !fd || notifier)
        return;
    notifier = new QSocketNotifier(fd.get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InotifyMonitor::readEvents);
}

bool InotifyMonitor::startSensing()
{
    init();
    if (!isActive())
        return false;
    // The first look at every process costs the most; it is done now,
    // before any event waits for it.
    attribution.prime();
    armNotifier();
    return true;
}

bool InotifyMonitor::stopAndDelete(QObject *owner, int)
{
    // Delivery ends now, not when the deferred delete runs: the notifier and
    // attribution answers still pending would emit in between.
    if (notifier)
        notifier->setEnabled(false);
    QObject::disconnect(this, nullptr, owner, nullptr);
    deleteLater();
    return true;
}

QString InotifyMonitor::addOneWatch(const QString &path, EventCategory category)
{
    const QString canonical = canonicalPath(path);
    if (canonical.isEmpty() || pathToWd.contains(canonical))
        return QString();
    if (wdToPath.size() >= MaxWatches) {
        warnLimit(true, canonical);
        emit folderUnwatched(canonical, category);
        return QString();
    }

    const QByteArray encoded = encodePath(canonical);
    const int wd = ::inotify_add_watch(fd.get(), encoded.constData(), WatchMask);
    if (wd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            qDebug("InotifyMonitor: skip %s (%s) — no permission", encoded.constData(),
                std::strerror(error));
        else
            qWarning(
                "InotifyMonitor: cannot watch %s (%s)", encoded.constData(), std::strerror(error));
        // The kernel's own watch limit leaves it unwatched like ours does.
        if (error == ENOSPC)
            emit folderUnwatched(canonical, category);
        return QString();
    }
    wdToPath.insert(wd, canonical);
    wdCategory.insert(wd, category);
    pathToWd.insert(canonical, wd);
    return canonical;
}

void InotifyMonitor::addWatchRecursive(const QString &path, EventCategory category, int depth)
{
    if (depth > MaxDepth) {
        const QString canonical = canonicalPath(path);
        warnLimit(false, canonical);
        if (!canonical.isEmpty())
            emit folderUnwatched(canonical, category);
        return;
    }
    const QString canonical = addOneWatch(path, category);
    if (!canonical.isEmpty())
        watchSubfolders(canonical, category, depth + 1);
}

void InotifyMonitor::watchSubfolders(const QString &canonical, EventCategory category, int depth)
{
    // Dot-folders stay unwatched outside the temporary roots. Links are
    // never followed.
    const bool hiddenToo = watchesHiddenFolders(rootOf(canonical));
    const QStringList names = directoryEntries(canonical);
    for (const QString &name : names) {
        const QString child = joinPath(canonical, name);
        struct stat st;
        if ((!hiddenToo && name.startsWith(QLatin1Char('.'))) || !lstatPath(child, &st)
            || !S_ISDIR(st.st_mode))
            continue;
        addWatchRecursive(child, category, depth);
    }
}

QString InotifyMonitor::rootOf(const QString &path) const
{
    QString best;
    for (const QString &root : rootPaths) {
        if (root.size() > best.size() && isUnder(path, root))
            best = root;
    }
    return best;
}

void InotifyMonitor::warnLimit(bool watchLimit, const QString &path)
{
    // Once per root and limit: a user creating folders by the thousand must
    // not turn this into a flood of its own.
    QString root = rootOf(path);
    if (root.isEmpty())
        root = path;
    QSet<QString> &warned = watchLimit ? rootsOverWatchLimit : rootsOverDepthLimit;
    if (root.isEmpty() || warned.contains(root))
        return;
    warned.insert(root);
    const QByteArray encoded = escapeControlChars(root).toUtf8();
    if (watchLimit)
        qWarning("InotifyMonitor: watch limit reached (%d watches): %s is not watched completely",
            MaxWatches, encoded.constData());
    else
        qWarning("InotifyMonitor: depth limit reached (%d levels): %s is not watched completely",
            MaxDepth, encoded.constData());
}

void InotifyMonitor::noteOverflow()
{
    overflowReport.add(1);
    reportOverflows();
}

void InotifyMonitor::reportOverflows()
{
    printOverflows(overflowReport.takeDue(QDateTime::currentMSecsSinceEpoch()));
    if (overflowReport.pending() == 0)
        return;
    // Overflows held back by the rate limit are reported when it allows.
    if (!overflowTimer) {
        overflowTimer = new QTimer(this);
        overflowTimer->setSingleShot(true);
        connect(overflowTimer, &QTimer::timeout, this, &InotifyMonitor::reportOverflows);
    }
    if (!overflowTimer->isActive())
        overflowTimer->start(static_cast<int>(LossReport::DefaultIntervalMs));
}

void InotifyMonitor::readEvents()
{
    // Per call: a receiver running a nested event loop may re-enter here.
    // A few hundred events a read, so that a slice ends soon after its time.
    std::vector<char> buffer(16384);
    // A burst refills the queue as fast as it is read; the monitor's other
    // work (an execution to scan, another process's records) must not wait
    // for its end. The notifier fires again for what is left.
    QElapsedTimer slice;
    slice.start();
    while (slice.elapsed() < ReadSliceMs) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            parseEvents(buffer.data(), n);
            continue;
        }
        if (n == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        setLastError(QStringLiteral("inotify read: %1").arg(errnoText(errno)));
        active = false;
        return;
    }
}

void InotifyMonitor::parseEvents(const char *buffer, qint64 length)
{
    qint64 offset = 0;
    while (offset + HeaderSize <= length) {
        inotify_event header;
        std::memcpy(&header, buffer + offset, HeaderSize);
        if (offset + HeaderSize + qint64(header.len) > length)
            break;
        const char *nameField = buffer + offset + HeaderSize;
        offset += HeaderSize + header.len;

        const QString name = header.len == 0
            ? QString()
            : decodePath(QByteArrayView(nameField, qstrnlen(nameField, header.len)));
        const int wd = header.wd;
        const quint32 mask = header.mask;

        // The kernel dropped this watch (its folder was deleted or unmounted):
        // forget it without reporting, the parent's delete record speaks for it.
        if (mask & IN_IGNORED) {
            forgetWatch(wd);
            continue;
        }
        if (mask & IN_Q_OVERFLOW) {
            noteOverflow();
            emit eventsLost();
            continue;
        }
        if (mask & IN_UNMOUNT)
            continue;

        if (!(mask & IN_ISDIR)) {
            handleFileEvent(wd, name, mask);
            continue;
        }
        const QString dir = wdToPath.value(wd);
        if (name.isEmpty() || dir.isEmpty())
            continue;
        const QString child = joinPath(dir, name);
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            const EventCategory category = wdCategory.value(wd, EventCategory::FileModify);
            // A folder watched already (made by a walk of the folder above)
            // is covered by the look that walk's folder gets.
            const QString canonical = canonicalPath(child);
            if (canonical.isEmpty() || pathToWd.contains(canonical))
                continue;
            // Depth restarts at 1 so a tree grown one folder at a time is followed.
            addWatchRecursive(child, category, 1);
            // Only now, with the watches in place: a file written once the
            // look at the folder begins is reported by them.
            emit folderArrived(canonical, category);
        } else if (mask & IN_DELETE) {
            const auto it = pathToWd.constFind(child);
            if (it != pathToWd.cend())
                removeWatch(it.value());
        }
    }
}

void InotifyMonitor::forgetWatch(int wd)
{
    const QString path = wdToPath.take(wd);
    if (!path.isEmpty() && pathToWd.value(path, -1) == wd)
        pathToWd.remove(path);
    wdCategory.remove(wd);
}

void InotifyMonitor::removeWatch(int wd)
{
    forgetWatch(wd);
    // Normally the kernel has dropped a deleted folder's watch already.
    ::inotify_rm_watch(fd.get(), wd);
}

void InotifyMonitor::handleFileEvent(int wd, const QString &name, quint32 mask)
{
    const QString dir = wdToPath.value(wd);
    if (dir.isEmpty())
        return;
    const QString path = name.isEmpty() ? dir : joinPath(dir, name);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (isExcluded(path))
        return;

    const EventCategory category = wdCategory.value(wd, EventCategory::FileModify);
    if (mask & IN_CLOSE_WRITE) {
        emit fileWritten(path, category, true);
        return;
    }
    if (mask & (IN_CREATE | IN_MOVED_TO))
        emit fileWritten(path, category, false);
    const QString suffix = suffixOf(path);
    const bool executableLike = ::access(encodePath(path).constData(), X_OK) == 0
        || suffix == QLatin1String("so") || suffix.isEmpty();
    const bool temporary = isTempPath(path);

    BehaviorEvent ev;
    ev.category = category;
    ev.timestampMs = now;
    ev.path = path;
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        if (temporary && executableLike)
            ev.severity = EventSeverity::High;
        else if (category == EventCategory::PersistenceInstall)
            ev.severity = EventSeverity::Medium;
        else
            ev.severity = EventSeverity::Low;
        ev.detail = QStringLiteral("new file under %1").arg(dir);
    } else {
        ev.severity = EventSeverity::Medium;
        ev.detail = QStringLiteral("modified under %1").arg(dir);
    }
    // The /proc walk runs off this thread; the event follows once it is
    // attributed, in the order the events came. One shown without a pid at
    // the deadline comes again, marked, once its writer is found: the same
    // event, so it counts for that process from the time it happened.
    attribution.attributePid(
        path,
        [this, ev](int pid) mutable {
            ev.pid = pid;
            emit event(ev);
        },
        [this, ev](int pid) mutable {
            ev.pid = pid;
            ev.detail += QLatin1String(LateWriterMark);
            emit event(ev);
        });
}

bool InotifyMonitor::isExcluded(const QString &path) const
{
    if (path.isEmpty())
        return false;
    // A file that no longer exists has no canonical path and is never excluded.
    const QString canonical = canonicalPath(path);
    if (canonical.isEmpty())
        return false;
    if (QCoreApplication::instance()) {
        const QString app = QCoreApplication::applicationFilePath();
        if (!app.isEmpty() && canonicalPath(app) == canonical)
            return true;
    }
    return excludedPaths.contains(canonical);
}
