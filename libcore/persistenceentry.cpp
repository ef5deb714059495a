#include "persistenceentry.h"

#include "filehash.h"
#include "timestamp.h"
#include "verdict.h"

#include <QFileInfo>

void enrichEntry(PersistenceEntry &entry)
{
    entry.timestamp = currentUtcTimestamp();
    // Processes are judged on their path text only: their executable may be
    // gone or in memory, and hashing every running program is too costly.
    if (entry.pid < 1) {
        if (entry.filePath.isEmpty() || !QFileInfo::exists(entry.filePath)) {
            entry.status = QStringLiteral("missing");
            return;
        }
        entry.sha256 = sha256OfFile(entry.filePath);
    }
    entry.status = classifyVerdict(entry.filePath, entry.command);
}
