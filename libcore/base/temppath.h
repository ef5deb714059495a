#pragma once

#include <QString>

// Every test of "lies in a temporary location". The folders are always
// /tmp, /dev/shm and /var/tmp, each a whole name (followed by a slash or the
// end: "/home/u/tmpwork" holds none); the tests differ on purpose in where the
// folder may appear and whether case counts, and each name says how.

// Case-sensitive test on the text as given, the folder anywhere in it, so
// "/home/u/tmp/x" counts too: the sensors' and the behavioural engine's test
// of event paths.
bool isTempPath(const QString &path);

// The text starts with one of the folders, case-sensitive: a program path as
// the kernel reported its execution (event severity, the script bonus).
bool startsInTempFolder(const QString &path);

// The same on the lower-cased text: the persistence sweep's test of a
// running program's path.
bool containsTempFolderIgnoringCase(const QString &path);

// The verdict heuristic's test: the path made absolute and lower-cased holds
// one of the folders or the system temporary folder (unless that is "/") as a
// whole name ("/home/u/tmp/x" does, "/home/u/tmpwork/x" does not), or a
// Windows temporary-folder marker ("\temp", "\tmp", "%temp%").
bool isTempLocationForVerdict(const QString &path);
