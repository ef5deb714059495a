#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>

// Reading the files that start programs by themselves (crontabs, desktop
// files, units, shell profiles) the way the programs that read them do, for
// the sweep and the removal alike.

// How far one file was read. Lines are handed over one at a time, so memory
// stays bounded by the longest line, never by the file.
struct LineReadResult
{
    bool opened = false; // a regular file (or the given text) was read
    // A line longer than PersistenceLineMaxBytes was passed over unread.
    bool lineTooLong = false;
    // Reading stopped at PersistenceFileMaxBytes; the rest was never seen.
    bool fileTooLarge = false;

    bool incomplete() const { return lineTooLong || fileTooLarge; }
};

// Called with each line, without its "\n" or "\r\n", decoded losslessly
// (pathcodec.h) so that a program named with bytes that are not UTF-8 is
// still found.
using LineVisitor = std::function<void(const QString &line)>;

// The lines of a regular file (a link's target counts); nothing is read from
// a FIFO or device put in its place.
LineReadResult readFileLines(const QString &path, const LineVisitor &visit);
// The lines of text already in memory (what "crontab -l" printed).
LineReadResult readTextLines(QByteArrayView text, const LineVisitor &visit);

// The command of a crontab line: the sixth and later fields after
// five time fields, or the second and later after an "@" schedule such as
// "@reboot", joined by single blanks. Empty for comments, variable
// assignments, unknown "@" words and lines without a command.
QString crontabCommand(const QString &line);

// The command line an ExecStart= value runs: its leading "-", "@", "+", "!",
// "!!" and ":" flags dropped, and after "@" also the second word, which is only
// the name the program is shown under.
QString unitExecCommandLine(const QString &execStartValue);

// The keys of a desktop file that decide what a launcher starts, fed line by
// line. Only the "[Desktop Entry]" group counts, the one launchers run (and
// keys before any group: such a file runs nowhere, and listing it is no harm);
// blanks around the key and "=" are allowed; a later key replaces an earlier one.
class DesktopEntryReader
{
public:
    void readLine(const QString &line);
    // The last Exec value, leading blanks dropped.
    QString command() const { return exec; }
    // Whether the last Hidden value, trimmed, is exactly "true".
    bool hidden() const { return isHidden; }

private:
    bool inEntryGroup = true;
    bool isHidden = false;
    QString exec;
};

// The ExecStart= that a unit's service runs, fed line by line: blanks around
// "=" allowed; an empty ExecStart= clears the ones before it, as it does for
// systemd; the first one left wins. One in the "[Service]" section beats one
// elsewhere, which systemd ignores.
class UnitExecStartReader
{
public:
    void readLine(const QString &line);
    // The ExecStart value as written, trimmed; empty when there is none.
    QString command() const { return service.isEmpty() ? elsewhere : service; }

private:
    bool inService = false;
    QString service;
    QString elsewhere;
};
