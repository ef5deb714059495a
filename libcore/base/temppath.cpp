/*
 * Implements the temporary-location tests over TempFolders, all built on a whole-name match of a
 * folder within the text. They differ in case folding, in anchoring at the start, and in whether
 * the path is first made absolute.
 */
#include "temppath.h"

#include "locations.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <iterator>

namespace {

// Holds folder as a whole name: followed by a slash or the end, so that
// "/home/u/tmpwork" is no temporary folder while "/home/u/tmp/x" is.
template<typename Folder>
bool holdsWholeFolder(const QString &text, const Folder &folder)
{
    // Every occurrence is tried, not just the first: in "/a/tmpx/tmp" the match at 2 fails on 'x',
    // the one at 7 ends the text and succeeds.
    for (qsizetype at = text.indexOf(folder); at >= 0; at = text.indexOf(folder, at + 1)) {
        const qsizetype end = at + folder.size();
        if (end == text.size() || text.at(end) == QLatin1Char('/'))
            return true;
    }
    return false;
}

bool containsTempFolder(const QString &text)
{
    return std::any_of(std::begin(TempFolders), std::end(TempFolders),
        [&text](const char *folder) { return holdsWholeFolder(text, QLatin1String(folder)); });
}

} // namespace

bool isTempPath(const QString &path)
{
    return containsTempFolder(path);
}

bool startsInTempFolder(const QString &path)
{
    return std::any_of(std::begin(TempFolders), std::end(TempFolders), [&path](const char *name) {
        const QLatin1String folder(name);
        return path.startsWith(folder)
            && (path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/'));
    });
}

bool containsTempFolderIgnoringCase(const QString &path)
{
    return containsTempFolder(path.toLower());
}

bool isTempLocationForVerdict(const QString &path)
{
    // QFileInfo makes a relative path absolute against the working directory first, so "tmp/x"
    // with a working directory of "/" reads "/tmp/x".
    const QString lower = QFileInfo(path).absoluteFilePath().toLower();
    if (containsTempFolder(lower))
        return true;
    const QString systemTemp = QDir::tempPath().toLower();
    // A temporary directory of "/" would make every path temporary.
    if (systemTemp != QLatin1String("/") && holdsWholeFolder(lower, systemTemp))
        return true;
    const QLatin1String windowsMarkers[] = {
        QLatin1String("\\temp"),
        QLatin1String("\\tmp"),
        QLatin1String("%temp%"),
    };
    // These are plain substring tests with no whole-name check, so "c:\tempfiles" counts too.
    return std::any_of(std::begin(windowsMarkers), std::end(windowsMarkers),
        [&lower](QLatin1String marker) { return lower.contains(marker); });
}
