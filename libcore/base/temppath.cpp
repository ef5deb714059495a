#include "temppath.h"

#include "locations.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <iterator>

namespace {

bool containsTempFolder(const QString &text)
{
    return std::any_of(std::begin(TempFolders), std::end(TempFolders),
        [&text](const char *folder) { return text.contains(QLatin1String(folder)); });
}

} // namespace

bool isTempPath(const QString &path)
{
    return containsTempFolder(path);
}

bool startsInTempFolder(const QString &path)
{
    return std::any_of(std::begin(TempFolders), std::end(TempFolders),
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
