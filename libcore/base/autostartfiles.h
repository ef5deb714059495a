#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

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

// The lines of bytes that come in pieces (what a command prints), within
// the same bounds as a file's: once PersistenceFileMaxBytes have come, feed
// takes no more and the result says the file was too large.
class LineStream
{
public:
    explicit LineStream(const LineVisitor &visit);
    ~LineStream();
    LineStream(const LineStream &) = delete;
    LineStream &operator=(const LineStream &) = delete;

    // False once the bound is reached: the rest is not wanted.
    bool feed(QByteArrayView bytes);
    // Hands over the last line when the text does not end in "\n", unless
    // the text was cut off (ended false): half a line is no line.
    LineReadResult finish(bool ended = true);

private:
    class Splitter;
    std::unique_ptr<Splitter> splitter;
    qint64 total = 0;
    bool tooLarge = false;
};

// The lines of a regular file (a link's target counts); nothing is read from
// a FIFO or device put in its place.
LineReadResult readFileLines(const QString &path, const LineVisitor &visit);
// The lines of text already in memory.
LineReadResult readTextLines(QByteArrayView text, const LineVisitor &visit);

// The command of a crontab line: the rest of the line after five time
// fields, or after an "@" schedule such as "@reboot", as written (blanks at
// its end dropped). Empty for comments, variable assignments, unknown "@"
// words and lines without a command.
QString crontabCommand(const QString &line);
// What cron hands to the shell of a crontab command: the text before the
// first "%" (the rest is the command's input), "\%" read as "%".
QString crontabShellCommand(const QString &command);
// The lines cron reads in one line of text: a NUL byte ends a line for it.
QStringList crontabLinesAsRead(const QString &line);
// A shell profile line as bash reads it: NUL bytes dropped, so that
// "/tmp/ev\0il" runs /tmp/evil.
QString shellLineAsRead(const QString &line);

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

// The ExecStart= lines that a unit's service runs, fed line by line, as
// systemd reads them: comment lines skipped, a line ending in a backslash
// joined to the next (comment lines between them skipped too), blanks around "="
// allowed; every ExecStart= counts, and an empty one clears those before it.
// Those in the "[Service]" section beat those elsewhere, which systemd
// ignores.
class UnitExecStartReader
{
public:
    void readLine(const QString &line);
    // At the end of the file: a line still waiting for its continuation counts.
    void finish();
    // Each ExecStart value as written, trimmed, in order.
    QStringList commands() const { return service.isEmpty() ? elsewhere : service; }

private:
    void readJoinedLine(const QString &line);

    bool inService = false;
    QString continued;
    QStringList service;
    QStringList elsewhere;
};
