#pragma once

#include <QDeadlineTimer>
#include <QString>

// A file's SHA-256, or why there is none.
struct FileHash
{
    QString sha256; // lower-case hexadecimal; empty when not hashed
    QString error; // why not: the system's reason, the kind of file, or the bound passed
    // Reading stopped at the size or time bound: the file is there and
    // readable, only too costly to read whole.
    bool beyondBound = false;
};

// Lower-case hexadecimal SHA-256 of the file's bytes, read in 1 MiB chunks.
// Empty when the file cannot be opened or a read fails before its end.
QString sha256OfFile(const QString &path);

// The same within bounds: a file whose size says, or whose reads show, more
// than maxBytes (negative: no bound), or that is not read whole by deadline,
// is not hashed. A sparse or endless file then costs no more than the bound.
// Only regular files (a link's target counts) and block devices are read;
// a FIFO or character device is never opened.
FileHash hashFile(const QString &path, qint64 maxBytes = -1,
    const QDeadlineTimer &deadline = QDeadlineTimer(QDeadlineTimer::Forever));

// "a folder", "a FIFO", ...: what st_mode names, for a reason text.
QString fileKindName(unsigned int mode);
