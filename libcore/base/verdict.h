#pragma once

#include <QString>

// The words a status is written in, wherever it is shown or stored: console
// lines, reports, JSON and the front end's models.
inline constexpr QLatin1String VerdictClean("clean");
inline constexpr QLatin1String VerdictSuspicious("suspicious");
inline constexpr QLatin1String VerdictMalicious("malicious");
// Not a verdict: a listed persistence entry whose program is gone.
inline constexpr QLatin1String StatusMissing("missing");
// Not a verdict: a file the rules were to be run on could not be read (gone,
// denied, or failing as it was read), so nothing vouches for it being clean.
inline constexpr QLatin1String StatusUnreadable("unreadable");

// "clean", "suspicious" or "malicious" from the path's text and an optional
// command line; the file itself is never opened.
QString classifyVerdict(const QString &filePath, const QString &command);
