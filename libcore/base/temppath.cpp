#include "temppath.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <iterator>

namespace {

const QLatin1String kTempFolders[]
    = { QLatin1String("/tmp"), QLatin1String("/dev/shm"), QLatin1String("/var/tmp") };

bool containsTempFolder(const QString &text)
{
    return std::any_of(std::begin(kTempFolders), std::end(kTempFolders),
        [&text](QLatin1String folder) { return text.contains(folder); });
}

} // namespace

bool isTempPath(const QString &path)
{
    return containsTempFolder(path);
}

bool startsInTempFolder(const QString &path)
{
    return std::any_of(std::begin(kTempFolders), std::end(kTempFolders),
        [&path](QLatin1String folder) { return path.startsWith(folder); });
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
