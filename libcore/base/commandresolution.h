#pragma once

#include <QString>
#include <QStringList>

// Words of a crontab or shell line, split on ASCII blanks as cron and the
// shell do. Not a regular expression: a name may hold a byte that is not
// UTF-8 (a lone surrogate, pathcodec.h), on which QRegularExpression fails,
// or U+0085 and U+2028, which Unicode counts as spaces.
QStringList splitOnBlanks(const QString &text);

// Absolute path of the existing file that a command line from a crontab,
// autostart file, unit or shell profile starts, or empty text. Steps over one
// leading wrapper word (nohup, exec, command, env, sh, bash, source, .), drops
// redirection and background tokens, expands a leading "~/" and searches PATH.
// Quotes are not interpreted, so a quoted path resolves to nothing.
QString resolveCommandPath(const QString &command);
