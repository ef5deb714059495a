#pragma once

#include "fileidentity.h"

#include <QString>

#include <optional>

// Which file an execution ran, told by the file rather than by the name it
// was run by. A name in an execution record (a link, a path with "." or "..",
// a script's name as its caller gave it) is a path of the process's own
// mount namespace; what this process may scan, store or rate is the file that
// name reaches, and only where this process reaches the same file by a name.

struct ExecutedFile
{
    QString path; // canonical here
    FileIdentity file;
};

// The regular file named reaches for the process pid, links followed: here
// when the process sees this process's mount namespace (or is gone, or may
// not be looked into); inside that process's root when it is seen to live in
// another one. Found when the path read back from its descriptor reaches that
// very file (device and inode) here too. Nothing for a name under /proc or
// /dev/fd (they name the reader's own descriptors), a memfd's, a deleted
// file, or one this process cannot reach by a name.
std::optional<ExecutedFile> resolveExecutedFile(qint64 pid, const QString &named);

// The whole path of an execution whose record kept only its first bytes
// (prefix): the process's own executable when its link begins with prefix
// and is the file the process runs; for a script, whose process runs its
// interpreter, the script's name among the interpreter's arguments (against
// the process's working folder when relative) when it begins with prefix and
// reaches a file for the process as it does here. Empty when neither does
// (the process is gone, or runs something else by now).
QString completeExecutedPath(qint64 pid, const QString &prefix);
