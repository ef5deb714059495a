#include "controlsocketpath.h"

#include "pathcodec.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why someone other than root or this user could replace what lies at
// folder, or take a name in it; empty when nobody can. The socket's own
// folder may not be shared even when sticky.
QString foreignControl(const QString &folder, const struct stat &st, bool ownFolder)
{
    const QString what = ownFolder ? QStringLiteral("folder %1").arg(folder)
                                   : QStringLiteral("folder %1 above it").arg(folder);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("%1 is owned by uid %2").arg(what).arg(st.st_uid);
    const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (ownFolder || !(st.st_mode & S_ISVTX)))
        return QStringLiteral("%1 is writable by group or others").arg(what);
    return QString();
}

ControlSocketPath refuse(const QString &reason)
{
    return ControlSocketPath { QString(), reason };
}

ControlSocketPath checked(const QString &requested)
{
    // QLocalServer puts any name that is not absolute below the temporary
    // folder; judged where it would land.
    const QString file = requested.startsWith(QLatin1Char('/'))
        ? requested
        : QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + requested;
    const QString name = fileNameOf(file);
    const QString folder = folderOf(file);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return refuse(QStringLiteral("names no file"));

    // The folder as the kernel resolves it now; the socket goes there, so a
    // link swapped later changes nothing.
    errno = 0;
    const QString real = canonicalPath(folder);
    if (real.isEmpty()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return refuse(QStringLiteral("folder %1 does not exist").arg(folder));
        return refuse(QStringLiteral("folder %1: %2").arg(folder, errnoText(errno)));
    }
    struct stat st = {};
    if (!statPath(real, &st))
        return refuse(QStringLiteral("folder %1: %2").arg(folder, errnoText(errno)));
    if (!S_ISDIR(st.st_mode))
        return refuse(QStringLiteral("%1 is not a folder").arg(folder));
    if (::faccessat(AT_FDCWD, encodePath(real).constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return refuse(
            QStringLiteral("folder %1 is not writable (%2)").arg(folder, errnoText(errno)));
    QString why = foreignControl(real, st, true);
    if (!why.isEmpty())
        return refuse(why);
    for (QString above = folderOf(real); !above.isEmpty() && above != real;
         above = folderOf(above)) {
        if (!statPath(above, &st))
            return refuse(QStringLiteral("folder %1: %2").arg(above, errnoText(errno)));
        why = foreignControl(above, st, false);
        if (!why.isEmpty())
            return refuse(why);
        if (above == QLatin1String("/"))
            break;
    }
    return ControlSocketPath { joinPath(real, name), QString() };
}

} // namespace

ControlSocketPath controlSocketPath(const QString &requested)
{
    if (!requested.isEmpty())
        return checked(requested);
    const ControlSocketPath standard = checked(QLatin1String(DefaultControlSocketPath));
    if (!standard.refusal.isEmpty() && ::geteuid() != 0) {
        // A user's own daemon: its runtime folder is private to it.
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.startsWith(QLatin1Char('/'))) {
            const ControlSocketPath own = checked(runtime + QStringLiteral("/halvane-edr.sock"));
            if (own.refusal.isEmpty())
                return own;
        }
    }
    return standard;
}
