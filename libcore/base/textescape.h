#pragma once

#include <QString>

// Names from scanned trees and attackers' files reach line-oriented output
// (console lines, socket replies, reports). C0 controls and DEL are written as
// \n, \r, \t or \xNN so they cannot forge lines or drive a terminal; a byte
// of a file name that is not valid UTF-8 (see pathcodec.h) as \xNN; C1
// controls, the bidi embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069), the line and paragraph separators and any other lone
// surrogate as \uNNNN, so that no text can reorder or split what is shown.
// A backslash is written as \\, so that every escaped text maps back to one
// text: a name holding a literal "\x92" never prints as the byte 0x92.
// Every other character stays as it is.
QString escapeControlChars(const QString &text);
