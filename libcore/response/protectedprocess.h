#pragma once

#include "fileidentity.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The protected-process guard: processes that must never be scored or killed.
// Free functions over two pieces of static data; callable from any thread.

// Every pid from 1 to this value is a system pid and protected.
constexpr int MaxSystemPid = 1000;

// Display servers, desktop shells, display managers, init and systemd, D-Bus,
// polkit, audio, package and disk services. Complete before main(); only read.
extern const QStringList ProtectedExecutables;

// First line of /proc/<pid>/comm as UTF-8, trimmed; empty when unreadable.
QString commOfPid(int pid);

// This process and every ancestor up to the one whose parent is init.
QSet<int> buildSessionAncestors();
// The ancestor set, built on first use and frozen for the program's life.
QSet<int> sessionAncestors();
// pid is in the ancestor set and still is the process that was recorded
// there (same start time), so a later process that reuses the pid is not.
bool isSessionAncestor(int pid);

// image: the caller's idea of the executable. When it is not an absolute path
// (empty, or the kernel's 15-character process name) the process's real
// executable from /proc decides. Past the pid tests, a process is protected
// only when the file it runs is the very file (device and inode) that the
// path names here: a link text read from /proc is a path in the process's
// own mount namespace, where a private mount may put any file at a listed
// path. A process whose file cannot be compared (gone, unreadable, replaced
// since it started) is not protected by its program. A program whose file,
// or any folder above it, is owned by a user other than root or writable by
// group or others (a home, /tmp, /run/lock, ...), or that runs from memory,
// is never protected by its name or by a path that merely ends like a listed
// one; a name counts only when the program's file carries it. Every call
// reads /proc afresh: a process keeps its pid and start time across an exec,
// so an answer kept by those would outlive the program it was about.
// ProtectedProcessCache keeps answers while they hold.
bool isProtectedProcess(int pid, const QString &image);
// What the guard learns of a program's file by its path alone: where it
// really lies, and whether someone other than root could have put it there.
// These are facts of the file system, not of a process, so a caller judging
// many processes within one short span (a batch of events that had all
// happened when it was taken) asks once per path. Not for longer: a folder's
// owner or mode may change.
class ProgramFileFacts
{
public:
    struct Facts
    {
        QString canonical; // empty when the path does not resolve
        std::optional<FileIdentity> file; // what the path reaches here, links followed
        bool placeable = true;
    };
    const Facts &of(const QString &path);
    void clear() { known.clear(); }

private:
    QHash<QString, Facts> known;
};

// What a caller read of a process while a descriptor pinned it.
struct RunningProgram
{
    QString exeLinkText; // the executable link's text; empty: read here by path
    std::optional<FileIdentity> file; // the file it runs; nothing when unreadable
};

// The same with the start time of the process holding pid (clock ticks since
// boot, 0 when it is gone) as the caller read it, for the ancestor test, and
// its program as the caller read it. files keeps what was learnt of program
// files for the caller's span.
bool isProtectedProcessStartedAt(int pid, quint64 startTicks, const QString &image,
    const RunningProgram &program, ProgramFileFacts &files);
// Why the process is protected; empty when it is not.
QString protectionReason(int pid, const QString &image);
