#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Words of a crontab or shell line, split on ASCII blanks as cron and the
// shell do. Not a regular expression: a name may hold a byte that is not
// UTF-8 (a lone surrogate, pathcodec.h), on which QRegularExpression fails,
// or U+0085 and U+2028, which Unicode counts as spaces.
QStringList splitOnBlanks(const QString &text);

// The words of a command line as the program that runs it reads them, quotes
// and escapes taken away.
enum class CommandSyntax {
    // sh and bash (crontab commands, shell profiles): '...' literal, "..."
    // with \ before $ ` " \, a \ outside quotes escaping the next character;
    // redirections (">x", "2>&1") and "&" are no words.
    Shell,
    // A desktop entry's Exec value: the key file's escapes (\s \n \t \r \\)
    // first, then quoted arguments as launchers split them; field codes
    // ("%u") are no words and "%%" is "%".
    DesktopExec,
};
QStringList commandWords(const QString &command, CommandSyntax syntax);

// The commands an ExecStart= value runs, each as its words, as systemd reads
// them: a lone ";" separates commands, each with its own leading "-", "@",
// "+", "!", "!!" and ":" flags, which are dropped (and after "@" also the
// second word, only the name the program is shown under); "..." and '...'
// around whole words and C escapes such as \x20 and \s are taken away.
QList<QStringList> unitExecCommands(const QString &execStartValue);

// Absolute path of the existing regular file that a command's words start,
// or empty text. Steps over one leading wrapper word (nohup, exec, command,
// env, sh, bash, source, .), expands a leading "~/" and searches PATH.
QString resolveProgram(const QStringList &words);

// Absolute path of the existing file that a command line from a crontab,
// autostart file, unit or shell profile starts, or empty text: its words in
// the given syntax, resolved by resolveProgram.
QString resolveCommandPath(const QString &command, CommandSyntax syntax = CommandSyntax::Shell);
