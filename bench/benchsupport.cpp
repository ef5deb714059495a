#include "benchsupport.h"

#include "locations.h"
#include "procfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

QByteArray machineLine()
{
    QByteArray model;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = cpuinfo.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("model name")) {
                model = line.mid(line.indexOf(':') + 1).trimmed();
                break;
            }
        }
    }
    utsname names {};
    ::uname(&names);
    return QByteArray::number(int(sysconf(_SC_NPROCESSORS_ONLN))) + " cores, " + model + ", Linux "
        + names.release;
}

int reexecIsolated(char **argv)
{
    std::vector<const char *> args { "unshare", "--pid", "--fork", "--mount-proc", "--mount",
        "--propagation", "private", "--" };
    for (char **a = argv; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    ::setenv(IsolatedMarker, "1", 1);
    ::execvp("unshare", const_cast<char **>(args.data()));
    std::perror("unshare");
    return 1;
}

qint64 statusKb(qint64 pid, const char *key)
{
    const QByteArray value = procfs::statusValue(pid, key);
    return value.isEmpty() ? -1 : value.split(' ').value(0).toLongLong();
}

namespace {

bool mountTmpfs(const char *path, const char *options)
{
    if (::mount("tmpfs", path, "tmpfs", 0, options) == 0)
        return true;
    std::perror(path);
    return false;
}

} // namespace

bool mountScratchFolders()
{
    // /var/lib is covered before the store is made in it, so no folder is
    // made on the machine itself.
    if (!mountTmpfs("/var/lib", "mode=0755") || !QDir().mkpath(QStringLiteral("/var/lib/halvane")))
        return false;
    // Every root the monitor watches (an enforcing daemon may quarantine in
    // any), taken from the catalogue so a root added there is covered here
    // too; the home's roots follow the run's own HOME. One the machine lacks
    // is never watched, and is not made.
    QStringList homeRoots = systemdUserUnitFolders();
    homeRoots << userAutostartFolder();
    for (const WatchSpec &root : watchedRoots()) {
        if (homeRoots.contains(root.path) || !QFileInfo(root.path).isDir())
            continue;
        const QByteArray path = QFile::encodeName(root.path);
        if (!mountTmpfs(path.constData(), isTempFolder(root.path) ? "mode=1777" : "mode=0755"))
            return false;
    }
    return true;
}
