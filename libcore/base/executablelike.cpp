/*
 * Judges whether a path could hold code, cheapest sign first: an empty path or a listed extension,
 * then for a regular file its execute bits, then its first four bytes.
 */
#include "executablelike.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hasCodeExtension(const QString &path)
{
    static const QSet<QString> extensions = { QStringLiteral("sh"), QStringLiteral("bash"),
        QStringLiteral("zsh"), QStringLiteral("ksh"), QStringLiteral("csh"), QStringLiteral("fish"),
        QStringLiteral("py"), QStringLiteral("pl"), QStringLiteral("rb"), QStringLiteral("php"),
        QStringLiteral("lua"), QStringLiteral("tcl"), QStringLiteral("js"), QStringLiteral("jar"),
        QStringLiteral("so"), QStringLiteral("ko"), QStringLiteral("elf"), QStringLiteral("bin"),
        QStringLiteral("run"), QStringLiteral("appimage"), QStringLiteral("deb"),
        QStringLiteral("rpm"), QStringLiteral("desktop"), QStringLiteral("service") };
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // Example: "/tmp/.bashrc" has its dot just after the slash and "/a.b/c" has it before, so
    // neither has an extension.
    if (dot <= slash + 1) // no extension, or a dot file's name
        return false;
    // "lib.so.6" is a library too.
    const QString name = path.mid(slash + 1).toLower();
    if (name.contains(QLatin1String(".so.")))
        return true;
    return extensions.contains(path.mid(dot + 1).toLower());
}

} // namespace

bool isExecutableLike(const QString &path)
{
    if (path.isEmpty() || hasCodeExtension(path))
        return true;
    struct stat st = {};
    // openRegularFile leaves st all zero when the path could not be opened or statted, and fills
    // it for a non-regular file or when only the reading open failed.
    const UniqueFd fd = openRegularFile(path, &st);
    // Gone or unreadable counts; a folder, socket, FIFO or device holds no
    // code of its own.
    if (!fd)
        return st.st_mode == 0 || S_ISREG(st.st_mode);
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return true;
    char head[4] = {};
    const ssize_t got = ::pread(fd.get(), head, sizeof(head), 0);
    // A read of fewer than 2 bytes, or -1 on failure, fails both tests and gives false.
    if (got >= 2 && head[0] == '#' && head[1] == '!')
        return true;
    return got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}
