/*
 * Decides whether a pid must be spared from a kill. The tests run in a fixed order inside decide:
 * pids up to MaxSystemPid, then the chain of this process's parents, then executables whose path
 * matches the fixed list, then processes whose kernel name matches a listed file name. decide
 * returns the first rule that matched. isProtectedProcess turns that into a yes or no, and
 * protectionReason turns it into text. The parent chain is recorded once, on first use, with each
 * pid's start time, and stays fixed for the life of this process.
 */
#include "protectedprocess.h"

#include "procfs.h"

#include <QFileInfo>
#include <QHash>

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

// Walks up the ppid links from getpid(), recording each pid with its start time. It stops at pid
// 1, at a pid that is its own parent, or at a pid seen before. It also stops at an unreadable
// stat, and that pid is still recorded, with 0. Example: 4000 whose parent is 3900, whose parent
// is 1, gives {4000, 3900}. A getpid() of 1 or less gives an empty result.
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
    // A function-local static: built on the first call, and C++ makes that initialisation happen
    // once even across threads.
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

Decision decide(int pid, const QString &image)
{
    if (pid < 1)
        return {};
    // Pids from 1 to MaxSystemPid are protected by number alone, without any read of /proc.
    if (pid <= MaxSystemPid)
        return { Rule::SystemPid, QString() };
    if (isSessionAncestor(pid))
        return { Rule::Ancestor, QString() };

    // An empty image means the path is read from the pid's exe link instead.
    const QString exe = image.isEmpty() ? exeOfPid(pid) : image;
    if (!exe.isEmpty()) {
        // canonicalFilePath is empty when the file cannot be resolved, so the canonical test below
        // is skipped then.
        const QString canon = QFileInfo(exe).canonicalFilePath();
        for (const QString &entry : ProtectedExecutables) {
            // The first listed entry that matches wins. The suffix test lets a path such as
            // /chroot/usr/bin/Xorg match /usr/bin/Xorg.
            if (exe == entry || (!canon.isEmpty() && canon == entry) || exe.endsWith(entry))
                return { Rule::Executable, entry };
        }
    }

    const QString comm = commOfPid(pid);
    if (!comm.isEmpty()) {
        for (const QString &entry : ProtectedExecutables) {
            // Compares the process name with the last component of each listed path; a comm of
            // "sddm" matches /usr/bin/sddm. The subject is the name, not the entry.
            if (comm == QFileInfo(entry).fileName())
                return { Rule::Name, comm };
        }
    }
    return {};
}

} // namespace

const QStringList ProtectedExecutables = initProtectedExecutables();

QString exeOfPid(int pid)
{
    return procfs::exeLink(pid);
}

QString commOfPid(int pid)
{
    if (pid < 1)
        return QString();
    const QByteArray raw = procfs::comm(pid);
    const int lineEnd = raw.indexOf('\n');
    // The comm text ends in a newline; only what comes before the first newline is kept, then
    // trimmed.
    return QString::fromUtf8(lineEnd < 0 ? raw : raw.left(lineEnd)).trimmed();
}

QSet<int> buildSessionAncestors()
{
    // Walks the chain again on every call, unlike sessionAncestors, which keeps the first result.
    return keysOf(buildAncestorRecords());
}

QSet<int> sessionAncestors()
{
    static const QSet<int> pids = keysOf(ancestorRecords());
    return pids;
}

bool isSessionAncestor(int pid)
{
    if (pid < 1)
        return false;
    const AncestorRecords &records = ancestorRecords();
    const auto it = records.constFind(pid);
    if (it == records.cend())
        return false;
    // Compare start times only when both are known: an ancestor that has
    // ended, or whose stat cannot be read, stays protected by its pid.
    const quint64 recorded = it.value();
    const quint64 now = procfs::startTimeTicks(pid);
    // Example: a pid recorded at 5120 ticks that now reads 5120 is still the ancestor. If it now
    // reads 7000, the pid belongs to a newer process and is not protected.
    return recorded == 0 || now == 0 || recorded == now;
}

bool isProtectedProcess(int pid, const QString &image)
{
    return decide(pid, image).rule != Rule::None;
}

QString protectionReason(int pid, const QString &image)
{
    const Decision d = decide(pid, image);
    switch (d.rule) {
    case Rule::None:
        return QString();
    case Rule::SystemPid:
        // Rule::None yields an empty string, so an empty result means the pid is not protected.
        return QStringLiteral("system pid (≤ %1)").arg(MaxSystemPid);
    case Rule::Ancestor:
        return QStringLiteral("EDR session ancestor (pid %1)").arg(pid);
    case Rule::Executable:
        return QStringLiteral("protected executable %1").arg(d.subject);
    case Rule::Name:
        return QStringLiteral("protected process name %1").arg(d.subject);
    }
    // Reached only when d.rule holds a value outside the enum.
    return QString();
}
