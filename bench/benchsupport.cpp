#include "benchsupport.h"

#include "procfs.h"

#include <QDir>
#include <QFile>
#include <QList>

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

bool mountScratchFolders()
{
    for (const char *path : { "/tmp", "/dev/shm", "/var/lib/halvane" }) {
        QDir().mkpath(QString::fromLatin1(path));
        if (::mount("tmpfs", path, "tmpfs", 0, "mode=1777") != 0) {
            std::perror(path);
            return false;
        }
    }
    return true;
}
