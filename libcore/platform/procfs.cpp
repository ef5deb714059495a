/*
 * Reads /proc files and links for the rest of the library without trusting file sizes: every
 * reader goes on until a read returns nothing, and every link read treats a full buffer as
 * unreadable. Hot paths read into a stack buffer through readSmallPidFileInto and fall back to the
 * general readFile when that buffer fills. Stat lines are split after the last ')' so a command
 * name holding blanks or parentheses cannot shift the fields. Start times come out as clock ticks
 * since boot, and ticksToMsSinceEpoch turns them into wall-clock milliseconds using
 * clockTicksPerSecond.
 */
#include "procfs.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <time.h>
#include <unistd.h>

namespace procfs {

namespace {

// /proc/<pid>/<name> read into buffer without building the path as text or
// allocating: the bytes read (0 when it cannot be opened), or nothing when
// the file fills the buffer and needs the general reader.
std::optional<std::size_t> readSmallPidFileInto(
    qint64 pid, const char *name, char *buffer, std::size_t size)
{
    // A name too long for the buffer is cut by snprintf, not written past it.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/%s", static_cast<long long>(pid), name);
    // A process that is gone or may not be read gives 0 bytes, the same answer as an empty file.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    std::size_t used = 0;
    // Partial reads add up at buffer + used until a read returns 0 or fails.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer + used, size - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return used;
        used += std::size_t(n);
        // A full buffer cannot tell whether more remains, so the caller must reread. For example,
        // startTimeTicks passes 2047: a read of exactly 2047 bytes gives nullopt, and readStat
        // reads the whole file.
        if (used == size)
            return std::nullopt;
    }
}

} // namespace

// The read stops at the first failure other than EINTR and keeps the bytes read before it.
QByteArray readFile(const QString &path)
{
    UniqueFd fd(::open(encodePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return QByteArray();
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

QByteArray readPidFile(qint64 pid, const char *name)
{
    return readFile(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
}

std::optional<StatFields> parseStat(const QByteArray &statLine)
{
    // "pid (comm) state ppid ..." where comm may itself hold ") ".
    const int open = statLine.indexOf('(');
    // With "12 (a) b) S 1 ..." the last ')' yields the command name "a) b".
    const int close = statLine.lastIndexOf(')');
    // At least one byte must follow ')'; mid(close + 2) skips ") ".
    if (open < 0 || close < open || close + 2 > statLine.size())
        return std::nullopt;
    StatFields fields;
    fields.comm = statLine.mid(open + 1, close - open - 1);
    // trimmed() drops the final line feed, so the last field carries no '\n'.
    const QList<QByteArray> rest = statLine.mid(close + 2).trimmed().split(' ');
    // rest[0] is field 3 (state), rest[19] field 22 (starttime).
    if (rest.size() < 20 || rest[0].isEmpty())
        return std::nullopt;
    bool okPpid = false;
    bool okStart = false;
    fields.state = rest[0].at(0);
    fields.ppid = rest[1].toLongLong(&okPpid);
    fields.startTimeTicks = rest[19].toULongLong(&okStart);
    // A ppid or start time that is not a number rejects the whole line.
    if (!okPpid || !okStart)
        return std::nullopt;
    return fields;
}

std::optional<StatFields> readStat(qint64 pid)
{
    // Zero and negative pids have no /proc entry.
    if (pid <= 0)
        return std::nullopt;
    return parseStat(readPidFile(pid, "stat"));
}

quint64 startTimeTicks(qint64 pid)
{
    // Read for every event (the guard, process identity): no allocation, no
    // split, only a walk to field 22.
    if (pid <= 0)
        return 0;
    char buffer[2048];
    // One byte is held back so the terminator at buffer[*used] always fits.
    const std::optional<std::size_t> used
        = readSmallPidFileInto(pid, "stat", buffer, sizeof buffer - 1);
    if (!used) {
        // Longer than any stat line seen; let the general reader have it.
        const auto fields = readStat(pid);
        return fields ? fields->startTimeTicks : 0;
    }
    // The terminator stops strrchr and strchr at the end of the bytes read.
    buffer[*used] = '\0';
    // comm may hold ") ": the fields start after the last ')'.
    const char *p = std::strrchr(buffer, ')');
    if (!p)
        return 0;
    // p now rests on the blank before field 3, which is the first of the twenty blanks counted.
    ++p;
    // Fields 3 to 21 are skipped; field 22 follows the 20th blank.
    for (int blanks = 0; blanks < 20; ++blanks) {
        p = std::strchr(p, ' ');
        if (!p)
            return 0;
        ++p;
    }
    char *end = nullptr;
    const unsigned long long ticks = std::strtoull(p, &end, 10);
    // The digits must end at a blank, a line feed or the end of the text; anything else gives 0,
    // the same answer as a process that is gone.
    return end != p && (*end == ' ' || *end == '\n' || *end == '\0') ? quint64(ticks) : 0;
}

qint64 startTimeMsSinceEpoch(qint64 pid)
{
    // A start time of 0 stays 0 through the conversion.
    return ticksToMsSinceEpoch(startTimeTicks(pid));
}

quint64 ticksSinceBoot()
{
    timespec sinceBoot {};
    ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    const quint64 hz = quint64(clockTicksPerSecond());
    // The nanoseconds are multiplied before dividing so the fraction keeps its ticks. At hz 100,
    // 5.37 s gives 500 + 37 = 537.
    return quint64(sinceBoot.tv_sec) * hz + quint64(sinceBoot.tv_nsec) * hz / 1000000000;
}

qint64 ticksToMsSinceEpoch(quint64 ticks)
{
    // 0 means an unknown start time and is passed on unchanged.
    if (ticks == 0)
        return 0;
    // The start time counts from boot on the boot-time clock; btime in
    // /proc/stat has whole seconds only, so take boot from the two clocks.
    // Summed in nanoseconds and only then rounded: rounding boot on its own
    // would move a start time by a millisecond between two calls.
    timespec wall {};
    timespec sinceBoot {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    constexpr qint64 nsPerSecond = 1000000000;
    const qint64 bootNs = (qint64(wall.tv_sec) - qint64(sinceBoot.tv_sec)) * nsPerSecond
        + (qint64(wall.tv_nsec) - qint64(sinceBoot.tv_nsec));
    const quint64 hz = quint64(clockTicksPerSecond());
    const qint64 sinceBootNs
        = qint64(ticks / hz) * nsPerSecond + qint64((ticks % hz) * quint64(nsPerSecond) / hz);
    // Both sums are positive here, so integer division rounds down to the millisecond.
    return (bootNs + sinceBootNs) / 1000000;
}

QString exeLink(qint64 pid)
{
    if (pid <= 0)
        return QString();
    const QByteArray path = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + "/exe";
    char buffer[4096];
    const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer);
    // readlink adds no NUL, so n is the length; n equal to the buffer size may mean the text was
    // cut, and that counts as unreadable.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer))
        return QString();
    return decodePath(QByteArrayView(buffer, n));
}

UniqueFd openExeLink(qint64 pid)
{
    if (pid <= 0)
        return UniqueFd();
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%lld/exe", static_cast<long long>(pid));
    // O_NOFOLLOW with O_PATH opens the link, not its target: no permission
    // test until it is read.
    return UniqueFd(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<FileIdentity> exeFile(qint64 pid)
{
    struct stat st = {};
    // stat follows the link to the file the process runs.
    if (pid <= 0 || !statPidFile(pid, "exe", &st))
        return std::nullopt;
    return FileIdentity::of(st);
}

static QByteArray readLinkAt(int dirFd, const char *name)
{
    char buffer[4096];
    // As in exeLink, a result that fills the buffer may be cut and gives empty text.
    const ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer))
        return QByteArray();
    return QByteArray(buffer, n);
}

QByteArray exeLinkTarget(const UniqueFd &link)
{
    // An empty name reads the link the descriptor stands for.
    return link ? readLinkAt(link.get(), "") : QByteArray();
}

QString cwdLink(qint64 pid)
{
    if (pid <= 0)
        return QString();
    const QByteArray path = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + "/cwd";
    // The path is absolute, so AT_FDCWD plays no part.
    return decodePath(readLinkAt(AT_FDCWD, path.constData()));
}

QString selfExeLink()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer))
        return QString();
    return decodePath(QByteArrayView(buffer, n));
}

qint64 selfPid()
{
    char buffer[32];
    const ssize_t n = ::readlink("/proc/self", buffer, sizeof buffer - 1);
    bool ok = false;
    const qint64 pid = n > 0 ? QByteArray(buffer, n).toLongLong(&ok) : 0;
    // getpid() is the answer when /proc/self cannot be read or does not hold a positive number.
    return ok && pid > 0 ? pid : ::getpid();
}

QString executablePath(qint64 pid, DeletedExecutable deleted)
{
    const QString link = QStringLiteral("/proc/%1/exe").arg(pid);
    struct stat st;
    // lstat must show a link; a missing process fails here.
    if (!lstatPath(link, &st) || !S_ISLNK(st.st_mode))
        return QString();
    QString path = canonicalPath(link);
    if (path.isEmpty() && deleted == DeletedExecutable::NamedByLink) {
        static const QLatin1String deletedMark(" (deleted)");
        const QString target = exeLink(pid);
        // Only an absolute target ending in the mark is used, and memfd targets are excluded. For
        // example, "/usr/bin/x (deleted)" gives "/usr/bin/x".
        if (target.endsWith(deletedMark) && target.startsWith(QLatin1Char('/'))
            && !target.startsWith(QLatin1String("/memfd:")))
            path = target.chopped(deletedMark.size());
    }
    // Paths under /proc give empty text, whatever their letter case.
    if (path.startsWith(QLatin1String("/proc/"), Qt::CaseInsensitive))
        path.clear();
    return path;
}

QByteArray comm(qint64 pid)
{
    QByteArray value = readPidFile(pid, "comm");
    // Only one trailing line feed is removed.
    if (value.endsWith('\n'))
        value.chop(1);
    return value;
}

QList<QByteArray> mapsLines(qint64 pid)
{
    QList<QByteArray> lines = readPidFile(pid, "maps").split('\n');
    // Splitting text that ends in '\n' leaves an empty last piece. An unreadable file splits into
    // one empty piece and so gives an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

MapsLine parseMapsLine(QByteArrayView line)
{
    QByteArrayView fields[5];
    qsizetype at = 0;
    const qsizetype size = line.size();
    // The five fields are address, perms, offset, dev and inode. A short line leaves the fields it
    // lacks empty, because sliced(size, 0) is empty.
    for (QByteArrayView &field : fields) {
        while (at < size && line[at] == ' ')
            ++at;
        const qsizetype start = at;
        while (at < size && line[at] != ' ')
            ++at;
        field = line.sliced(start, at - start);
    }
    // Skipping the inode's padding makes the path start at its first character; blanks inside the
    // name are kept.
    while (at < size && line[at] == ' ')
        ++at;
    MapsLine parsed;
    parsed.perms = fields[1];
    parsed.inode = fields[4];
    parsed.path = line.sliced(at);
    constexpr QByteArrayView deleted(" (deleted)");
    // The mark is dropped only at the end, not where it appears inside a name.
    if (parsed.path.endsWith(deleted))
        parsed.path.chop(deleted.size());
    return parsed;
}

QByteArray statusValue(qint64 pid, const QByteArray &key)
{
    // The ':' makes the match exact: "Vm" gives "Vm:", which does not match "VmRSS:".
    const QByteArray prefix = key + ':';
    const QList<QByteArray> lines = readPidFile(pid, "status").split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    }
    return QByteArray();
}

std::optional<quint64> writtenBytes(qint64 pid)
{
    // An empty read (no right to trace the process) is not "wrote nothing".
    const QList<QByteArray> lines = readSmallPidFile(pid, "io").split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("wchar:"))
            continue;
        bool ok = false;
        // mid(6) skips "wchar:". The first wchar line decides, and a value that is not a number
        // gives nothing.
        const quint64 bytes = line.mid(6).trimmed().toULongLong(&ok);
        return ok ? std::optional<quint64>(bytes) : std::nullopt;
    }
    return std::nullopt;
}

QString fdLink(qint64 pid, int fd)
{
    if (pid <= 0 || fd < 0)
        return QString();
    const QByteArray path
        = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + "/fd/" + QByteArray::number(fd);
    return decodePath(readLinkAt(AT_FDCWD, path.constData()));
}

QString selfFdLink(int fd)
{
    if (fd < 0)
        return QString();
    const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(fd);
    return decodePath(readLinkAt(AT_FDCWD, path.constData()));
}

bool statSelfFile(const char *name, struct stat *st)
{
    return ::stat((QByteArrayLiteral("/proc/self/") + name).constData(), st) == 0;
}

bool statPidFile(qint64 pid, const char *name, struct stat *st)
{
    const QByteArray path = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + '/' + name;
    return ::stat(path.constData(), st) == 0;
}

QList<QByteArray> fdLinkTargets(qint64 pid)
{
    QList<QByteArray> targets;
    if (pid <= 0)
        return targets;
    const QByteArray path = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + "/fd";
    // The deleter closes the directory on every return.
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path.constData()), &::closedir);
    if (!dir)
        return targets;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent *entry = ::readdir(dir.get())) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        // The link is read relative to the directory's descriptor. A descriptor closed between
        // readdir and the read gives empty text and is dropped.
        const QByteArray target = readLinkAt(dirFd, entry->d_name);
        if (!target.isEmpty())
            targets.append(target);
    }
    return targets;
}

QList<qint64> listPids()
{
    // readdir alone: the names say which entries are processes, with no
    // stat of each (thousands of them on a busy machine).
    QList<qint64> pids;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir("/proc"), &::closedir);
    if (!dir)
        return pids;
    while (const dirent *entry = ::readdir(dir.get())) {
        const char *name = entry->d_name;
        // A first character from 1 to 9 leaves out names such as "self" and numbers with a leading
        // zero.
        if (*name < '1' || *name > '9')
            continue;
        char *end = nullptr;
        // errno is cleared so that an out-of-range number (ERANGE) can be seen.
        errno = 0;
        const long long pid = std::strtoll(name, &end, 10);
        if (errno == 0 && *end == '\0' && pid > 0)
            pids.append(pid);
    }
    // readdir returns entries in no set order, hence the sort.
    std::sort(pids.begin(), pids.end());
    return pids;
}

QByteArray readSmallPidFile(qint64 pid, const char *name)
{
    char buffer[1024];
    const std::optional<std::size_t> used = readSmallPidFileInto(pid, name, buffer, sizeof buffer);
    // An unopenable file gives 0 bytes here, an empty array; only a full buffer goes to
    // readPidFile.
    return used ? QByteArray(buffer, qsizetype(*used)) : readPidFile(pid, name);
}

qint64 bootTimeSeconds()
{
    static const qint64 bootTime = [] {
        const QList<QByteArray> lines = readFile(QStringLiteral("/proc/stat")).split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("btime "))
                return line.mid(6).trimmed().toLongLong();
        }
        return qint64(0);
    }();
    return bootTime;
}

long clockTicksPerSecond()
{
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        // A failed sysconf falls back to 100 ticks per second.
        return t > 0 ? t : 100L;
    }();
    return ticks;
}

} // namespace procfs
