/*
 * Prints the SHA-256 of one named file; a missing path exits ExitFlagged and one that cannot be
 * hashed exits ExitNotScanned.
 */
#include "commands.h"

#include "filehash.h"
#include "pathcodec.h"
#include "textescape.h"

#include <QDebug>

int runHashCommand(const QString &target)
{
    struct stat st;
    if (!statPath(target, &st)) {
        qCritical().noquote() << "File not found:" << escapeControlChars(target);
        return ExitFlagged;
    }
    // The whole file, whatever its size: the user named it.
    const FileHash hash = hashFile(target);
    // hashFile signals failure with an empty digest and puts its reason in hash.error.
    if (hash.sha256.isEmpty()) {
        qCritical().noquote() << QStringLiteral("Cannot hash %1: %2")
                                     .arg(escapeControlChars(target),
                                         escapeControlChars(hash.error));
        return ExitNotScanned;
    }
    qInfo().noquote() << hash.sha256;
    return ExitDone;
}
