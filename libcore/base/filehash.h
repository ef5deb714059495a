#pragma once

#include <QString>

// Lower-case hexadecimal SHA-256 of the file's bytes, read in 1 MiB chunks.
// Empty when the file cannot be opened or a read fails before its end.
QString sha256OfFile(const QString &path);
