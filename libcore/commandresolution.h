#pragma once

#include <QString>

// Absolute path of the existing file that a command line from a crontab,
// autostart file, unit or shell profile starts, or empty text. Steps over one
// leading wrapper word (nohup, exec, command, env, sh, bash, source, .), drops
// redirection and background tokens, expands a leading "~/" and searches PATH.
// Quotes are not interpreted, so a quoted path resolves to nothing.
QString resolveCommandPath(const QString &command);
