#include "protectedprocess.h"

#include "locations.h"
#include "pathcodec.h"
#include "procfs.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList initProtectedExecutables()
{
    return {
        // X servers
        QStringLiteral("/usr/bin/Xorg"),
        QStringLiteral("/usr/bin/X11/Xorg"),
        QStringLiteral("/usr/libexec/Xorg"),
        QStringLiteral("/usr/lib/xorg/Xorg"),
        QStringLiteral("/usr/lib/xorg-server/Xorg"),
        QStringLiteral("/usr/bin/Xwayland"),
        QStringLiteral("/usr/bin/X11/Xwayland"),
        QStringLiteral("/usr/libexec/Xwayland"),
        // desktop shells, sessions and window managers
        QStringLiteral("/usr/bin/gnome-shell"),
        QStringLiteral("/usr/bin/gnome-session"),
        QStringLiteral("/usr/bin/mutter"),
        QStringLiteral("/usr/bin/kwin_x11"),
        QStringLiteral("/usr/bin/kwin_wayland"),
        QStringLiteral("/usr/bin/xfwm4"),
        QStringLiteral("/usr/bin/xfce4-session"),
        // display managers
        QStringLiteral("/usr/bin/lightdm"),
        QStringLiteral("/usr/sbin/lightdm"),
        QStringLiteral("/usr/bin/sddm"),
        QStringLiteral("/usr/sbin/sddm"),
        QStringLiteral("/usr/bin/gdm"),
        QStringLiteral("/usr/bin/gdm3"),
        QStringLiteral("/usr/libexec/gdm-session-worker"),
        QStringLiteral("/usr/lib/gdm3/gdm-session-worker"),
        // init, systemd and the login manager
        QStringLiteral("/sbin/init"),
        QStringLiteral("/usr/sbin/init"),
        QStringLiteral("/usr/lib/systemd/systemd"),
        QStringLiteral("/lib/systemd/systemd"),
        QStringLiteral("/lib/systemd/systemd-logind"),
        QStringLiteral("/usr/lib/systemd/systemd-logind"),
        QStringLiteral("/usr/lib/systemd/systemd-user-session"),
        // D-Bus
        QStringLiteral("/usr/bin/dbus-daemon"),
        QStringLiteral("/usr/libexec/dbus-daemon"),
        QStringLiteral("/usr/bin/dbus-broker"),
        QStringLiteral("/usr/libexec/dbus-broker"),
        // polkit
        QStringLiteral("/usr/lib/polkit-1/polkitd"),
        QStringLiteral("/usr/bin/polkitd"),
        // audio
        QStringLiteral("/usr/bin/pulseaudio"),
        QStringLiteral("/usr/bin/pipewire"),
        QStringLiteral("/usr/bin/pipewire-pulse"),
        QStringLiteral("/usr/bin/wireplumber"),
        // package service
        QStringLiteral("/usr/libexec/packagekitd"),
        QStringLiteral("/usr/bin/packagekitd"),
        // disk service
        QStringLiteral("/usr/bin/udisksd"),
        QStringLiteral("/usr/libexec/udisks2/udisksd"),
    };
}

// Ancestor pid -> its start time in clock ticks (0 when it could not be read).
using AncestorRecords = QHash<int, quint64>;

AncestorRecords buildAncestorRecords()
{
    AncestorRecords records;
    int cur = static_cast<int>(::getpid());
    if (cur <= 1)
        return records;
    for (;;) {
        const auto stat = procfs::readStat(cur);
        records.insert(cur, stat ? stat->startTimeTicks : 0);
        if (!stat)
            break;
        const qint64 parent = stat->ppid;
        // Init is already protected as a system pid; a loop would never end.
        if (parent < 1 || parent == cur || parent == 1 || records.contains(int(parent)))
            break;
        cur = static_cast<int>(parent);
    }
    return records;
}

const AncestorRecords &ancestorRecords()
{
    static const AncestorRecords records = buildAncestorRecords();
    return records;
}

QSet<int> keysOf(const AncestorRecords &records)
{
    QSet<int> pids;
    pids.reserve(records.size());
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        pids.insert(it.key());
    return pids;
}

enum class Rule { None, SystemPid, Ancestor, Executable, Name };

struct Decision
{
    Rule rule = Rule::None;
    QString subject; // the listed entry or the process name that matched
};

// File names of the listed executables, for the name test without a file
// system object per entry.
const QSet<QString> &protectedNames()
{
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const QString &entry : ProtectedExecutables)
            set.insert(entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1));
        return set;
    }();
    return names;
}

// Home and temporary folders hold users' files whoever owns the folder (a
// root-owned /root or a home made by an installer): never a lender either.
bool isUserFileLocation(const QString &path)
{
    static const QStringList prefixes = [] {
        QStringList list;
        for (const char *folder : TempFolders)
            list.append(QLatin1String(folder) + QLatin1Char('/'));
        for (const char *folder : UserFileFolders)
            list.append(QLatin1String(folder) + QLatin1Char('/'));
        return list;
    }();
    for (const QString &prefix : prefixes) {
        if (path.startsWith(prefix))
            return true;
    }
    static const QString home = [] {
        const QString h = QDir::homePath();
        return h == QLatin1String("/") ? QString() : h + QLatin1Char('/');
    }();
    return !home.isEmpty() && path.startsWith(home);
}

// Whether someone other than root could have put a program at path: the file
// or any folder above it is owned by another user or writable by group or
// others (sticky folders such as /tmp or /run/lock included). Such a file
// earns no protection by its name or by a path that merely ends like a
// listed one. A file that is gone is judged by the folders it lay in; a path
// that cannot be examined counts as placeable.
bool mayBeUserPlaced(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')) || isUserFileLocation(path))
        return true;
    QString at = path;
    bool itself = true;
    for (;;) {
        struct stat st = {};
        if (statPath(at, &st)) {
            if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
                return true;
        } else if (!itself || errno != ENOENT) {
            return true;
        }
        if (at == QLatin1String("/"))
            return false;
        const qsizetype slash = at.lastIndexOf(QLatin1Char('/'));
        at.truncate(slash > 0 ? slash : 1);
        itself = false;
    }
}

QString withoutDeletedMark(const QString &link)
{
    static const QLatin1String deletedMark(" (deleted)");
    return link.endsWith(deletedMark) ? link.chopped(deletedMark.size()) : link;
}

ProgramFileFacts::Facts examineProgramFile(const QString &exe)
{
    ProgramFileFacts::Facts facts;
    facts.canonical = canonicalPath(exe);
    struct stat st = {};
    if (statPath(exe, &st))
        facts.file = FileIdentity::of(st);
    facts.placeable = exe.startsWith(QLatin1String("/memfd:")) || mayBeUserPlaced(exe)
        || (!facts.canonical.isEmpty() && facts.canonical != exe
            && mayBeUserPlaced(facts.canonical));
    return facts;
}

// What a caller learnt of the process before asking; without it (null)
// everything is read here.
struct Known
{
    const RunningProgram *program = nullptr;
    ProgramFileFacts *files = nullptr;
};

// The tests on the program itself; image is empty or an absolute path.
Decision decideByProgram(int pid, const QString &image, const Known &known)
{
    // A bare name (the kernel's 15-character process name) says nothing about
    // where the program lies: the real executable decides then.
    const QString linkText = known.program ? known.program->exeLinkText : QString();
    const QString exe = !image.isEmpty()
        ? image
        : withoutDeletedMark(linkText.isEmpty() ? procfs::exeLink(pid) : linkText);
    if (exe.isEmpty())
        return {};
    const ProgramFileFacts::Facts examined
        = known.files ? ProgramFileFacts::Facts() : examineProgramFile(exe);
    const ProgramFileFacts::Facts &facts = known.files ? known.files->of(exe) : examined;
    // Every test below reads the path here; it speaks for the process only
    // when the process runs the file the path reaches here. A link text names
    // a file of the process's mount namespace, and an event's image may name
    // any file at all.
    const std::optional<FileIdentity> running
        = known.program ? known.program->file : procfs::exeFile(pid);
    if (!running || !facts.file || *facts.file != *running)
        return {};
    const QString &canon = facts.canonical;
    for (const QString &entry : ProtectedExecutables) {
        if (exe == entry || canon == entry)
            return { Rule::Executable, entry };
    }

    if (facts.placeable)
        return {};
    for (const QString &entry : ProtectedExecutables) {
        if (exe.endsWith(entry))
            return { Rule::Executable, entry };
    }

    // Any process may rename itself: the name counts only when the program's
    // file is called that (the kernel keeps 15 bytes of it). A file called
    // nothing listed settles it without reading the name.
    const QString program = canon.isEmpty() ? exe : canon;
    QByteArray fileName;
    if (!program.isEmpty()) {
        fileName
            = QFile::encodeName(program.mid(program.lastIndexOf(QLatin1Char('/')) + 1)).left(15);
        if (!protectedNames().contains(QString::fromUtf8(fileName)))
            return {};
    }
    const QString comm = commOfPid(pid);
    if (comm.isEmpty() || !protectedNames().contains(comm))
        return {};
    if (!program.isEmpty() && fileName != comm.toUtf8())
        return {};
    return { Rule::Name, comm };
}

bool isAncestorStartedAt(int pid, quint64 startTicks)
{
    const AncestorRecords &records = ancestorRecords();
    const auto it = records.constFind(pid);
    if (it == records.cend())
        return false;
    // Compare start times only when both are known: an ancestor that has
    // ended, or whose stat cannot be read, stays protected by its pid.
    const quint64 recorded = it.value();
    return recorded == 0 || startTicks == 0 || recorded == startTicks;
}

// startTicks: the start time of the process holding pid, 0 when it is gone.
Decision decide(int pid, quint64 startTicks, const QString &image, const Known &known = {})
{
    if (pid < 1)
        return {};
    if (pid <= MaxSystemPid)
        return { Rule::SystemPid, QString() };
    if (isAncestorStartedAt(pid, startTicks))
        return { Rule::Ancestor, QString() };
    return decideByProgram(pid, image.startsWith(QLatin1Char('/')) ? image : QString(), known);
}

Decision decide(int pid, const QString &image)
{
    // The system range needs no read of /proc.
    if (pid <= MaxSystemPid)
        return decide(pid, 0, image);
    return decide(pid, procfs::startTimeTicks(pid), image);
}

} // namespace

const QStringList ProtectedExecutables = initProtectedExecutables();

QString commOfPid(int pid)
{
    if (pid < 1)
        return QString();
    const QByteArray raw = procfs::comm(pid);
    const int lineEnd = raw.indexOf('\n');
    return QString::fromUtf8(lineEnd < 0 ? raw : raw.left(lineEnd)).trimmed();
}

QSet<int> buildSessionAncestors()
{
    return keysOf(buildAncestorRecords());
}

QSet<int> sessionAncestors()
{
    static const QSet<int> pids = keysOf(ancestorRecords());
    return pids;
}

bool isSessionAncestor(int pid)
{
    if (pid < 1 || !ancestorRecords().contains(pid))
        return false;
    return isAncestorStartedAt(pid, procfs::startTimeTicks(pid));
}

bool isProtectedProcess(int pid, const QString &image)
{
    return decide(pid, image).rule != Rule::None;
}

bool isProtectedProcessStartedAt(int pid, quint64 startTicks, const QString &image,
    const RunningProgram &program, ProgramFileFacts &files)
{
    return decide(pid, startTicks, image, { &program, &files }).rule != Rule::None;
}

const ProgramFileFacts::Facts &ProgramFileFacts::of(const QString &path)
{
    auto it = known.find(path);
    if (it == known.end())
        it = known.insert(path, examineProgramFile(path));
    return *it;
}

QString protectionReason(int pid, const QString &image)
{
    const Decision d = decide(pid, image);
    switch (d.rule) {
    case Rule::None:
        return QString();
    case Rule::SystemPid:
        return QStringLiteral("system pid (≤ %1)").arg(MaxSystemPid);
    case Rule::Ancestor:
        return QStringLiteral("EDR session ancestor (pid %1)").arg(pid);
    case Rule::Executable:
        return QStringLiteral("protected executable %1").arg(d.subject);
    case Rule::Name:
        return QStringLiteral("protected process name %1").arg(d.subject);
    }
    return QString();
}
