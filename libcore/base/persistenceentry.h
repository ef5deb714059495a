#pragma once

#include <QDeadlineTimer>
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
    // What the sweep could not do for this entry, such as "not hashed: larger
    // than 1024 MiB"; empty when nothing was left undone.
    QString note;
};

// The most bytes the sweep and the removal read of one crontab, profile,
// autostart or unit file, and of one line in it. The programs that read these
// files know no such bound, so the sweep lists a file it could not read in full
// as suspicious itself (whatever else it found in it is listed too).
constexpr qint64 PersistenceFileMaxBytes = 64 * 1024 * 1024;
constexpr qsizetype PersistenceLineMaxBytes = 1024 * 1024;

// The most bytes and time spent hashing one entry's program, and all of
// them in one sweep. Anyone may name a file in an autostart line, a sparse
// terabyte or one that never ends among them: a program beyond a bound is
// listed unhashed and suspicious, never read to its end. Real programs of a
// few hundred MiB stay well within both.
constexpr qint64 PersistenceHashMaxBytes = 1024LL * 1024 * 1024;
constexpr qint64 PersistenceHashMaxMs = 10 * 1000;
constexpr qint64 PersistenceSweepHashMaxMs = 60 * 1000;

// Characters a crontab or profile line's entry name keeps.
constexpr int PersistenceNameLength = 60;

// The first PersistenceNameLength characters of a trimmed line, never ending
// in half a surrogate pair (a cut pair is not text: strict JSON readers
// reject it). The sweep names entries and the removal finds lines with it.
QString persistenceEntryName(const QString &trimmedLine);

// Completes an entry the sweep has filled: timestamp, hash (not for processes)
// and verdict, or "missing" when a non-process entry's program is gone. The
// program is hashed within PersistenceHashMaxBytes and by hashDeadline; one
// beyond either is "suspicious", unhashed, with a note saying which bound.
// A hash that fails otherwise leaves a note and the verdict as it is.
void enrichEntry(PersistenceEntry &entry,
    const QDeadlineTimer &hashDeadline = QDeadlineTimer(PersistenceHashMaxMs));

// The entry's fields under their own names ("pid" as a number), as the QML
// front end and the JSON report see them.
QVariantMap toVariantMap(const PersistenceEntry &entry);

Q_DECLARE_METATYPE(PersistenceEntry)
