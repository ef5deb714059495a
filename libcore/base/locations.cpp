/*
 * Turns the fixed folder tables and the current home folder into the path lists the sensors, sweep
 * and removal use; nothing is cached, so each call reads the home folder again.
 */
#include "locations.h"

#include <QDir>

#include <algorithm>
#include <iterator>

bool isTempFolder(const QString &folder)
{
    // Exact match only: "/tmp/x" or "/tmp/" is not a temporary folder here.
    return std::any_of(std::begin(TempFolders), std::end(TempFolders),
        [&folder](const char *temp) { return folder == QLatin1String(temp); });
}

QString userAutostartFolder()
{
    return QDir::homePath() + QStringLiteral("/.config/autostart");
}

QStringList autostartFolders()
{
    return { userAutostartFolder(), QStringLiteral("/etc/xdg/autostart") };
}

QStringList systemdUserUnitFolders()
{
    const QString home = QDir::homePath();
    return { home + QStringLiteral("/.config/systemd/user"),
        home + QStringLiteral("/.local/share/systemd/user") };
}

QStringList shellProfileFiles()
{
    const QString home = QDir::homePath();
    return { home + QStringLiteral("/.bashrc"), home + QStringLiteral("/.bash_profile"),
        home + QStringLiteral("/.profile"), home + QStringLiteral("/.zshrc") };
}

QList<WatchSpec> watchedRoots()
{
    QList<WatchSpec> specs {
        { QStringLiteral("/etc/cron.d"), EventCategory::PersistenceInstall },
        { QStringLiteral("/etc/cron.daily"), EventCategory::PersistenceInstall },
        { QStringLiteral("/etc/systemd/system"), EventCategory::PersistenceInstall },
    };
    for (const char *temp : TempFolders)
        specs.append({ QString::fromLatin1(temp), EventCategory::FileDrop });
    // With an empty home these paths would sit under "/.config", so the user's folders are left
    // out; constFirst takes ~/.config/systemd/user.
    if (!QDir::homePath().isEmpty()) {
        specs.append({ userAutostartFolder(), EventCategory::PersistenceInstall });
        specs.append({ systemdUserUnitFolders().constFirst(), EventCategory::PersistenceInstall });
    }
    return specs;
}
