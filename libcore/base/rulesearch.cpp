/*
 * Builds the ordered list of YARA rule folders from the environment, the binary's folder, the
 * working folder and Qt standard locations. It also formats the warning printed when none of them
 * gave a rule file.
 */
#include "rulesearch.h"

#include "textescape.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

QStringList ruleSearchDirectories()
{
    QStringList dirs;
    const QString fromEnvironment = qEnvironmentVariable("HALVANE_RULES");
    if (!fromEnvironment.isEmpty())
        dirs << fromEnvironment;
    dirs << QCoreApplication::applicationDirPath() + QLatin1String("/rules");
    dirs << QDir::currentPath() + QLatin1String("/rules");
    dirs << QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QLatin1String("/rules");
    const QStringList generic
        = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (const QString &location : generic)
        dirs << location + QLatin1String("/halvane/rules");
    // Added only when no earlier entry is the same string: a GenericDataLocation of /usr/share and
    // a binary in /usr/bin both give /usr/share/halvane/rules.
    const QString installed = installedRuleDirectory();
    if (!dirs.contains(installed))
        dirs << installed;
    return dirs;
}

QString installedRuleDirectory()
{
    return QDir::cleanPath(
        QCoreApplication::applicationDirPath() + QLatin1String("/../share/halvane/rules"));
}

QString ruleCacheDirectory()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return base.isEmpty() ? QString() : base + QLatin1String("/rules");
}

QString noRulesWarning(const QStringList &searched)
{
    QStringList shown;
    for (const QString &dir : searched) {
        // Empty entries are left out; every other folder is escaped, since an environment value
        // may hold control characters.
        if (!dir.isEmpty())
            shown << escapeControlChars(dir);
    }
    return QStringLiteral("no YARA rule file loaded (searched: %1); files are judged by their path "
                          "alone")
        .arg(shown.join(QLatin1String(", ")));
}
