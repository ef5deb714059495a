#pragma once

#include <QString>

// Removal of one listed persistence entry: the autostart definition goes (a
// crontab or profile line, a unit's activation, an autostart file), never the
// program it starts. Every function runs synchronously, waits for its external
// commands with a time-out and reports only through its result.

// Deletes one file; false when it does not exist or cannot be deleted.
[[nodiscard]] bool removeFile(const QString &path);

// Deletes the autostart file called name from ~/.config/autostart or, failing
// that, /etc/xdg/autostart. A user file that hides a system entry of that name
// ("Hidden=true") is the user's own way of turning it off and is left alone.
[[nodiscard]] bool removeAutostartFile(const QString &name);
// The same, but only a file whose Exec= line resolves (resolveCommandPath) to
// expectedPath, the program the listed entry starts (empty: one that resolves
// to nothing); false when no such file exists.
[[nodiscard]] bool removeAutostartFile(const QString &name, const QString &expectedPath);

// Drops the first line of the user's crontab whose 60-character key equals
// line (trimmed) and, when expectedPath is not empty, whose command starts
// that program; installs the rest through "crontab -". Every other line keeps
// its bytes.
[[nodiscard]] bool removeCrontabLine(const QString &line, const QString &expectedPath = QString());

// The same for the first of ~/.bashrc, ~/.bash_profile, ~/.profile, ~/.zshrc
// that holds such a line; the file is replaced atomically and keeps its mode
// and owner.
[[nodiscard]] bool removeShellProfileLine(
    const QString &line, const QString &expectedPath = QString());

// "systemctl --user disable --now <unitName>"; true only when it exits with 0.
[[nodiscard]] bool disableSystemdUserUnit(const QString &unitName);

// SIGKILL through a pidfd (PinnedProcess) after the protected-process guard,
// and only while the pid still runs expectedExecutable (the path a sweep
// listed, empty when it saw none): a pid reused since the sweep is left alone.
[[nodiscard]] bool terminateProcess(int pid, const QString &expectedExecutable);

// The text by which a crontab or profile line is matched: trimmed, cut to 60
// characters, trimmed again; the sweep names such entries the same way.
QString persistenceLineKey(const QString &line);
