#pragma once

#include <QString>

// "clean", "suspicious" or "malicious" from the path's text and an optional
// command line; the file itself is never opened.
QString classifyVerdict(const QString &filePath, const QString &command);
