#include "persistenceentry.h"

#include "filehash.h"
#include "pathcodec.h"
#include "timestamp.h"
#include "verdict.h"

#include <sys/stat.h>

QString persistenceEntryName(const QString &trimmedLine)
{
    qsizetype length = std::min<qsizetype>(trimmedLine.size(), PersistenceNameLength);
    if (length > 0 && length < trimmedLine.size() && trimmedLine.at(length - 1).isHighSurrogate()
        && trimmedLine.at(length).isLowSurrogate())
        --length;
    return trimmedLine.left(length);
}

void enrichEntry(PersistenceEntry &entry, const QDeadlineTimer &hashDeadline)
{
    entry.timestamp = currentUtcTimestamp();
    bool unhashable = false;
    // Processes are judged on their path text only: their executable may be
    // gone or in memory, and hashing every running program is too costly.
    if (entry.pid < 1) {
        struct stat st;
        if (!statPath(entry.filePath, &st)) {
            entry.status = StatusMissing;
            return;
        }
        const FileHash hash = hashFile(entry.filePath, PersistenceHashMaxBytes, hashDeadline);
        entry.sha256 = hash.sha256;
        if (!hash.error.isEmpty())
            entry.note = QStringLiteral("not hashed: %1").arg(hash.error);
        unhashable = hash.beyondBound;
    }
    entry.status = classifyVerdict(entry.filePath, entry.command);
    // A program no one could hash in time is never "clean"; a worse verdict stays.
    if (unhashable && entry.status == VerdictClean)
        entry.status = VerdictSuspicious;
}

QVariantMap toVariantMap(const PersistenceEntry &entry)
{
    return {
        { QStringLiteral("locationType"), entry.locationType },
        { QStringLiteral("name"), entry.name },
        { QStringLiteral("filePath"), entry.filePath },
        { QStringLiteral("command"), entry.command },
        { QStringLiteral("vector"), entry.vector },
        { QStringLiteral("sha256"), entry.sha256 },
        { QStringLiteral("status"), entry.status },
        { QStringLiteral("timestamp"), entry.timestamp },
        { QStringLiteral("pid"), int(entry.pid) },
        { QStringLiteral("note"), entry.note },
    };
}
