#include "executedfile.h"

#include "pathcodec.h"
#include "procfs.h"
#include "uniquefd.h"

#include <QDir>

#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QLatin1String DeletedMark(" (deleted)");

bool namesNoFile(const QString &named)
{
    return !named.startsWith(QLatin1Char('/')) || named.startsWith(QLatin1String("/memfd:"))
        || isUnder(named, QStringLiteral("/proc")) || isUnder(named, QStringLiteral("/dev/fd"));
}

// Whether process pid is known to see another mount namespace than this
// process. A process that is gone or may not be looked into counts as
// seeing this one: its names are then looked up here, as they always were.
bool seesAnotherMountNamespace(qint64 pid)
{
    struct stat theirs = {};
    struct stat ours = {};
    return procfs::statPidFile(pid, "ns/mnt", &theirs) && procfs::statSelfFile("ns/mnt", &ours)
        && FileIdentity::of(theirs) != FileIdentity::of(ours);
}

// named inside the root of process pid, as that process reaches it (absolute
// links resolved within that root, never through /proc's magic links).
UniqueFd openInProcessRoot(qint64 pid, const QByteArray &named)
{
    char rootPath[48];
    std::snprintf(rootPath, sizeof rootPath, "/proc/%lld/root", static_cast<long long>(pid));
    const UniqueFd root(::open(rootPath, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return UniqueFd();
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(int(::syscall(SYS_openat2, root.get(), named.constData(), &how, sizeof how)));
}

QString withoutDeletedMark(const QString &link)
{
    return link.endsWith(DeletedMark) ? link.chopped(DeletedMark.size()) : link;
}

// The candidates an interpreter's arguments give for the script it runs:
// each argument after the interpreter's own name, as the kernel named the
// script (relative ones against the working folder, "/dev/fd/N" through the
// descriptor it names).
QStringList scriptCandidates(qint64 pid)
{
    QStringList candidates;
    const QList<QByteArray> args = procfs::readPidFile(pid, "cmdline").split('\0');
    const QString cwd = procfs::cwdLink(pid);
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i].isEmpty())
            continue;
        const QString arg = decodePath(args[i]);
        if (arg.startsWith(QLatin1String("/dev/fd/"))) {
            const qsizetype slash = arg.indexOf(QLatin1Char('/'), 8);
            const QString number = arg.mid(8, slash < 0 ? -1 : slash - 8);
            bool ok = false;
            const int fd = number.toInt(&ok);
            const QString target = ok ? withoutDeletedMark(procfs::fdLink(pid, fd)) : QString();
            if (target.startsWith(QLatin1Char('/')))
                candidates << target + (slash < 0 ? QString() : arg.mid(slash));
        } else if (arg.startsWith(QLatin1Char('/'))) {
            candidates << arg;
        } else if (!cwd.isEmpty()) {
            candidates << joinPath(cwd, arg);
        }
    }
    return candidates;
}

} // namespace

std::optional<ExecutedFile> resolveExecutedFile(qint64 pid, const QString &named)
{
    if (namesNoFile(named))
        return std::nullopt;
    // The probe names a file from the root of the process's mount namespace
    // (a chroot does not hide it), which is this process's root when both
    // see the same namespace. Another namespace's names are followed in the
    // process's root, as that process follows them.
    const QByteArray native = encodePath(named);
    const UniqueFd fd = pid > 0 && seesAnotherMountNamespace(pid)
        ? openInProcessRoot(pid, native)
        : openNativePath(native, O_PATH | O_CLOEXEC);
    struct stat reached = {};
    if (!fd || ::fstat(fd.get(), &reached) != 0 || !S_ISREG(reached.st_mode))
        return std::nullopt;
    // Where that file lies, as the kernel names it for this process; the
    // name must lead back to it here.
    const QString path = procfs::selfFdLink(fd.get());
    struct stat here = {};
    if (!path.startsWith(QLatin1Char('/')) || path.endsWith(DeletedMark) || !statPath(path, &here)
        || FileIdentity::of(here) != FileIdentity::of(reached))
        return std::nullopt;
    return ExecutedFile { path, FileIdentity::of(reached) };
}

QString completeExecutedPath(qint64 pid, const QString &prefix)
{
    const QByteArray head = encodePath(prefix);
    if (pid <= 0 || head.isEmpty())
        return QString();
    const auto begins
        = [&head](const QString &candidate) { return encodePath(candidate).startsWith(head); };
    const QString exe = withoutDeletedMark(procfs::exeLink(pid));
    if (begins(exe)) {
        struct stat st = {};
        const std::optional<FileIdentity> running = procfs::exeFile(pid);
        if (running && statPath(exe, &st) && FileIdentity::of(st) == *running)
            return exe;
    }
    // The record's path of a script is joined as given, so the candidate is
    // compared before it is tidied.
    for (const QString &candidate : scriptCandidates(pid)) {
        if (!begins(candidate))
            continue;
        const QString tidy = QDir::cleanPath(candidate);
        if (resolveExecutedFile(pid, tidy))
            return tidy;
    }
    return QString();
}
