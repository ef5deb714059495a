#pragma once

#include <QString>

// Names from scanned trees and attackers' files reach line-oriented output
// (console lines, socket replies). C0 controls and DEL are written as \n, \r,
// \t or \xNN so they cannot forge lines or drive a terminal; every other
// character, backslash included, stays as it is.
QString escapeControlChars(const QString &text);
