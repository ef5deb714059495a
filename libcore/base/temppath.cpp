#include "temppath.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <iterator>

namespace {

// Plain C strings are constant-initialised: a caller's static initialiser in
// another file may ask before this file's dynamic initialisation has run.
const char *const kTempFolders[] = { "/tmp", "/dev/shm", "/var/tmp" };

bool containsTempFolder(const QString &text)
{
    return std::any_of(std::begin(kTempFolders), std::end(kTempFolders),
        [&text](const char *folder) { return text.contains(QLatin1String(folder)); });
}

} // namespace

bool isTempPath(const QString &path)
{
    return containsTempFolder(path);
}

bool startsInTempFolder(const QString &path)
{
    return std::any_of(std::begin(kTempFolders), std::end(kTempFolders),
        [&path](const char *folder) { return path.startsWith(QLatin1String(folder)); });
}

bool containsTempFolderIgnoringCase(const QString &path)
{
    return containsTempFolder(path.toLower());
}

bool isTempLocationForVerdict(const QString &path)
{
    const QString lower = QFileInfo(path).absoluteFilePath().toLower();
    if (containsTempFolder(lower))
        return true;
    QString systemTemp = QDir::tempPath().toLower();
    // A temporary directory of "/" would make every path temporary.
    if (systemTemp == QLatin1String("/"))
        systemTemp.clear();
    const QString markers[] = {
        systemTemp,
        QStringLiteral("\\temp"),
        QStringLiteral("\\tmp"),
        QStringLiteral("%temp%"),
    };
    return std::any_of(std::begin(markers), std::end(markers),
        [&lower](const QString &marker) { return !marker.isEmpty() && lower.contains(marker); });
}
