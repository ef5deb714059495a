#pragma once

#include "watchspec.h"

#include <QList>
#include <QString>
#include <QStringList>

// The folders the product watches, sweeps and judges paths by. Each list is
// written once here so the sensors, the sweep and the removal cannot drift
// apart; callers rely on the orders given.

// Temporary folders any user can write to. Plain C strings are
// constant-initialised: a static initialiser in another file may read them
// before this file's dynamic initialisation has run.
inline constexpr const char *TempFolders[] = { "/tmp", "/dev/shm", "/var/tmp" };

// Besides the temporary folders, the folders that hold users' files whoever
// owns the folder (a root-owned /root, a home made by an installer).
inline constexpr const char *UserFileFolders[] = { "/home", "/root", "/run/user" };

// Whether folder is exactly one of TempFolders.
bool isTempFolder(const QString &folder);

// The user's autostart folder: ~/.config/autostart.
QString userAutostartFolder();
// The user's autostart folder, then the system's (/etc/xdg/autostart): a
// user file overrides the system file of the same name.
QStringList autostartFolders();

// The user's systemd unit folders: ~/.config/systemd/user, then
// ~/.local/share/systemd/user.
QStringList systemdUserUnitFolders();

// The user's shell start-up files, in the order the removal tries them:
// ~/.bashrc, ~/.bash_profile, ~/.profile, ~/.zshrc. The sweep reads the
// first alone.
QStringList shellProfileFiles();

// The roots the file sensors watch, with the category their events get:
// cron and system unit folders, the temporary folders, and (when there is a
// home) the user's autostart and first systemd unit folder.
QList<WatchSpec> watchedRoots();
