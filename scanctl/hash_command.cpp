#include "commands.h"

#include "filehash.h"

#include <QDebug>
#include <QFileInfo>

int runHashCommand(const QString &target)
{
    if (!QFileInfo::exists(target)) {
        qCritical().noquote() << "File not found:" << target;
        return 1;
    }
    qInfo().noquote() << sha256OfFile(target);
    return 0;
}
