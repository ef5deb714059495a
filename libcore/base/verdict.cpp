/*
 * Judges a program by its path and command text alone. A temporary location, suspicious command
 * fragments and name keywords combine into clean, suspicious or malicious. Paths are tested
 * lower-cased and absolute, commands lower-cased.
 */
#include "verdict.h"

#include "temppath.h"

#include <QFileInfo>
#include <QStringList>

namespace {

const char *const kSuspiciousCommandFragments[] = {
    "certutil",
    "-urlcache",
    "bitsadmin",
    "transfer",
    "powershell",
    "-enc",
    "iex(",
    "iex (",
    "invoke-expression",
    "mshta",
    "wscript",
    "cscript",
    "curl",
    "wget",
    "|sh",
    "|bash",
    "rundll32",
    "regsvr32",
    "nc -",
};

const char *const kSuspiciousNameKeywords[] = {
    "payload",
    "backdoor",
    "rat.exe",
    "keylog",
    "stealer",
    "mimikatz",
    "miner",
    "xmr",
    "crypt",
    "ransom",
    "kloader",
    "upd.exe",
};

QString lowerAbsolute(const QString &path)
{
    return QFileInfo(path).absoluteFilePath().toLower();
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
            return VerdictSuspicious;
    }
    return VerdictClean;
}

} // namespace

QString classifyVerdict(const QString &filePath, const QString &command)
{
    const QString p = lowerAbsolute(filePath);
    const bool inTemp = isTempLocationForVerdict(filePath);
    const bool suspiciousCommand = hasSuspiciousCommand(command);

    // In a temporary location, a suspicious command makes the verdict malicious, or only
    // suspicious when the path holds "system32". Without such a command the verdict is suspicious,
    // unless "system32" sends it to the keyword test. For example, "/tmp/x" run with "curl ..." is
    // malicious.
    if (inTemp) {
        const bool system32 = p.contains(QLatin1String("system32"));
        if (suspiciousCommand)
            return system32 ? VerdictSuspicious : VerdictMalicious;
        return system32 ? keywordVerdict(p) : QString(VerdictSuspicious);
    }
    if (suspiciousCommand)
        return VerdictSuspicious;
    return keywordVerdict(p);
}
