#include "verdict.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

const char *const kSuspiciousCommandFragments[] = {
    "certutil", "-urlcache", "bitsadmin", "transfer", "powershell", "-enc", "iex(",
    "iex (", "invoke-expression", "mshta", "wscript", "cscript", "curl", "wget",
    "|sh", "|bash", "rundll32", "regsvr32", "nc -",
};

const char *const kSuspiciousNameKeywords[] = {
    "payload", "backdoor", "rat.exe", "keylog", "stealer", "mimikatz",
    "miner", "xmr", "crypt", "ransom", "kloader", "upd.exe",
};

QString lowerAbsolute(const QString &path)
{
    return QFileInfo(path).absoluteFilePath().toLower();
}

bool isInTempLocation(const QString &path)
{
    const QString p = lowerAbsolute(path);
    QString systemTemp = QDir::tempPath().toLower();
    // A temporary directory of "/" would make every path temporary.
    if (systemTemp == QLatin1String("/"))
        systemTemp.clear();
    const QString fragments[] = {
        systemTemp,
        QStringLiteral("/tmp"),
        QStringLiteral("/var/tmp"),
        QStringLiteral("/dev/shm"),
        QStringLiteral("\\temp"),
        QStringLiteral("\\tmp"),
        QStringLiteral("%temp%"),
    };
    for (const QString &fragment : fragments) {
        if (!fragment.isEmpty() && p.contains(fragment))
            return true;
    }
    return false;
}

bool hasSuspiciousCommand(const QString &command)
{
    const QString c = command.toLower();
    for (const char *fragment : kSuspiciousCommandFragments) {
        if (c.contains(QLatin1String(fragment)))
            return true;
    }
    return false;
}

QString keywordVerdict(const QString &lowerPath)
{
    for (const char *keyword : kSuspiciousNameKeywords) {
        if (lowerPath.contains(QLatin1String(keyword)))
            return QStringLiteral("suspicious");
    }
    return QStringLiteral("clean");
}

} // namespace

QString classifyVerdict(const QString &filePath, const QString &command)
{
    const QString p = lowerAbsolute(filePath);
    const bool inTemp = isInTempLocation(filePath);
    const bool suspiciousCommand = hasSuspiciousCommand(command);

    if (inTemp) {
        const bool system32 = p.contains(QLatin1String("system32"));
        if (suspiciousCommand)
            return system32 ? QStringLiteral("suspicious") : QStringLiteral("malicious");
        return system32 ? keywordVerdict(p) : QStringLiteral("suspicious");
    }
    if (suspiciousCommand)
        return QStringLiteral("suspicious");
    return keywordVerdict(p);
}
