#pragma once

#include "fileidentity.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include <sys/stat.h>

// The one reader of /proc. Its files report a size of 0, so every read here
// goes on until a read returns nothing instead of trusting size or atEnd().
namespace procfs {

// Whole content of a file; empty when it cannot be opened or read.
QByteArray readFile(const QString &path);
// readFile("/proc/<pid>/<name>").
QByteArray readPidFile(qint64 pid, const char *name);

struct StatFields
{
    QByteArray comm; // between the parentheses, may hold blanks and ')'
    char state = '?';
    qint64 ppid = -1;
    quint64 startTimeTicks = 0; // field 22, clock ticks since boot
};
std::optional<StatFields> parseStat(const QByteArray &statLine);
std::optional<StatFields> readStat(qint64 pid);

// Start time in clock ticks since boot; 0 when the process is gone.
quint64 startTimeTicks(qint64 pid);
// Start time as wall-clock milliseconds since the epoch, to the clock tick
// (rounded down); 0 when the process is gone. Comparable with event time stamps.
qint64 startTimeMsSinceEpoch(qint64 pid);
// The boot-time clock now in clock ticks, rounded down as start times are:
// a process started no later than this call has a start time not above it.
quint64 ticksSinceBoot();
// A start time in clock ticks since boot as wall-clock milliseconds since the
// epoch (rounded down); 0 for 0. The one conversion every start time goes
// through: boot is taken from the wall and boot-time clocks to the
// nanosecond, not from the whole seconds of "btime".
qint64 ticksToMsSinceEpoch(quint64 ticks);

// Target text of /proc/<pid>/exe as the kernel gives it (may end in
// " (deleted)"); empty when it cannot be read.
QString exeLink(qint64 pid);
// An O_PATH descriptor of the link /proc/<pid>/exe itself, bound to the
// process that holds pid now: read through it, the link fails once that
// process is reaped, whoever holds the pid next. Invalid when no process
// holds pid.
UniqueFd openExeLink(qint64 pid);
// Target text of a link opened by openExeLink, as the kernel gives it; empty
// once its process is reaped, when it runs no program (a zombie, a kernel
// thread) or when it may not be read.
QByteArray exeLinkTarget(const UniqueFd &link);
// Device and inode of the file the process runs (stat of /proc/<pid>/exe,
// which reaches the file itself wherever its link text points); nothing when
// it cannot be read (gone, a kernel thread, another user's process).
std::optional<FileIdentity> exeFile(qint64 pid);
// Target text of /proc/<pid>/cwd, the process's working folder; empty when
// it cannot be read.
QString cwdLink(qint64 pid);
// Target of /proc/self/exe: this process's own executable, also inside a pid
// namespace whose ids differ from those of the mounted /proc.
QString selfExeLink();
// This process's id as the mounted /proc numbers it (the target of
// /proc/self); differs from getpid() when /proc belongs to another pid
// namespace. getpid() when /proc does not show this process.
qint64 selfPid();
// What executablePath() gives for a program deleted since it started, which
// has no canonical path any more.
enum class DeletedExecutable {
    NamedByLink, // its link text without " (deleted)" (the persistence sweep)
    Unnamed, // empty text (the /proc inspector)
};
// The program a process runs as a canonical path, or empty text (kernel
// threads, memfd programs, paths under /proc, unreadable links).
QString executablePath(qint64 pid, DeletedExecutable deleted = DeletedExecutable::NamedByLink);
// /proc/<pid>/comm without the line feed.
QByteArray comm(qint64 pid);
// Lines of /proc/<pid>/maps without line feeds.
QList<QByteArray> mapsLines(qint64 pid);
// One maps line ("start-end perms offset dev inode path") split at runs of
// blanks, in place: the views point into the line, which must outlive them.
struct MapsLine
{
    QByteArrayView perms; // "r-xp"; empty when the line has no second field
    QByteArrayView inode; // empty when the line has no fifth field
    // Everything after the inode's padding, blanks inside the name kept, the
    // kernel's " (deleted)" mark dropped. Empty for an anonymous mapping.
    QByteArrayView path;
};
MapsLine parseMapsLine(QByteArrayView line);
// Value of "Key:" in /proc/<pid>/status, trimmed; empty when absent.
QByteArray statusValue(qint64 pid, const QByteArray &key);

// Bytes the process's threads have passed to write(2) and its kin
// ("wchar" of /proc/<pid>/io), what its own program wrote since it forked;
// nothing when it cannot be read (gone, or not traceable by this process).
std::optional<quint64> writtenBytes(qint64 pid);

// Target text of /proc/<pid>/fd/<fd> as the kernel gives it ("socket:[..]",
// "/path (deleted)", ...); empty when it cannot be read.
QString fdLink(qint64 pid, int fd);
// The same for one of this process's own descriptors (/proc/self/fd/<fd>).
QString selfFdLink(int fd);
// stat(2) of /proc/self/<name>: "exe" gives the running program's file,
// "ns/pid" this process's pid namespace. False when it fails.
bool statSelfFile(const char *name, struct stat *st);
// stat(2) of /proc/<pid>/<name>: "exe" gives the file the process runs, also
// when its link text names another file here. False when it fails.
bool statPidFile(qint64 pid, const char *name, struct stat *st);
// Target texts of every entry of /proc/<pid>/fd, in directory order; empty
// when the directory cannot be listed (gone, or another user's process).
QList<QByteArray> fdLinkTargets(qint64 pid);

// readPidFile for files of a few hundred bytes ("schedstat", "io"), without
// building the path as text: read for every process in a look at all of them.
QByteArray readSmallPidFile(qint64 pid, const char *name);
// Numeric entries of /proc, ascending.
QList<qint64> listPids();
// "btime" of /proc/stat in seconds since the epoch (read once); 0 when unknown.
qint64 bootTimeSeconds();
// sysconf(_SC_CLK_TCK), read once.
long clockTicksPerSecond();

} // namespace procfs
