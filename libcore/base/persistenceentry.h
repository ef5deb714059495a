#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One way a program gets started again and again on this machine: a crontab
// line, an XDG autostart file, a systemd user unit, a shell-profile line, or a
// running process that looks injected or runs from a temporary directory.
struct PersistenceEntry
{
    QString locationType; // "Crontab", "Autostart", "Systemd User Unit", "Shell Profile", "Process"
    QString name;
    QString filePath; // the program the entry starts; for processes possibly empty
    QString command;
    QString vector; // "Crontab", "XDGAutostart", "SystemdUser", "ShellProfile",
                    // "MemoryInjection", "ProcessInspection"
    QString sha256; // empty when not computed (always for processes)
    QString status; // "clean", "suspicious", "malicious" or "missing"
    QString timestamp; // UTC ISO 8601 with milliseconds, set when completed
    qint32 pid = -1; // -1 for every entry that is not a process
};

// The most bytes the sweep and the removal read of one crontab, profile,
// autostart or unit file, and of one line in it. The programs that read these
// files know no such bound, so the sweep lists a file it could not read in full
// as suspicious itself (whatever else it found in it is listed too).
constexpr qint64 PersistenceFileMaxBytes = 64 * 1024 * 1024;
constexpr qsizetype PersistenceLineMaxBytes = 1024 * 1024;

// Characters a crontab or profile line's entry name keeps.
constexpr int PersistenceNameLength = 60;

// The first PersistenceNameLength characters of a trimmed line, never ending
// in half a surrogate pair (a cut pair is not text: strict JSON readers
// reject it). The sweep names entries and the removal finds lines with it.
QString persistenceEntryName(const QString &trimmedLine);

// Completes an entry the sweep has filled: timestamp, hash (not for processes)
// and verdict, or "missing" when a non-process entry's program is gone.
void enrichEntry(PersistenceEntry &entry);

// The entry's fields under their own names ("pid" as a number), as the QML
// front end and the JSON report see them.
QVariantMap toVariantMap(const PersistenceEntry &entry);

Q_DECLARE_METATYPE(PersistenceEntry)
