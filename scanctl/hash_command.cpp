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
        return 1;
    }
    qInfo().noquote() << sha256OfFile(target);
    return 0;
}
