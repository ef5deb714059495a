/*
 * Tests how autostart command lines are turned into the file they would start. This covers
 * resolveCommandPath in shell and desktop-entry syntax, crontab line and percent handling,
 * splitting of unit Exec values, and collecting every ExecStart= of a unit fed line by line.
 * initTestCase builds dummy programs in one temporary folder, then points PATH, HOME and the
 * working directory into it; cleanupTestCase restores the saved values. Rows write "@" for that
 * folder and give expected paths relative to it, with an empty one meaning no result.
 */
#include "autostartfiles.h"
#include "commandresolution.h"
#include "persistencescanner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Resolution of autostart command lines against a PATH, home directory and
// working directory that all live in one temporary folder.
class TestCommandResolution : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // root is a member, created with the test object, so it already exists here and is removed
        // only when the object goes.
        QVERIFY(root.isValid());
        savedPath = qgetenv("PATH");
        savedHome = qgetenv("HOME");
        savedCwd = QDir::currentPath();

        // The files keep the default permissions QFile gives them, with no execute bits, so a
        // match needs only an existing entry that is not a folder. The names with a blank and a
        // double quote exercise quoting and escaping.
        const QStringList files = {
            "bin1/tool",
            "bin2/tool",
            "bin2/other",
            "bin2/run.sh",
            "scripts/job.sh",
            "home/bin/x",
            "home/x.sh",
            "cwd/run.sh",
            "cwd/cwdonly",
            "abs/prog",
            "sp ace/evil",
            "q\"uote/evil",
        };
        for (const QString &relative : files) {
            QVERIFY(QDir(root.path()).mkpath(QFileInfo(relative).path()));
            QFile file(root.filePath(relative));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
        }
        QVERIFY(QDir(root.path()).mkpath("abs/dir"));
        // abs/link points at abs/prog, so a row can show that the link's own path is returned
        // rather than its target.
        QVERIFY(QFile::link(root.filePath("abs/prog"), root.filePath("abs/link")));

        // The empty part between the two folders must not stand for the working directory.
        qputenv("PATH", QFile::encodeName(root.filePath("bin1") + "::" + root.filePath("bin2")));
        // HOME is the home folder here, so "~/bin/x" and "~/x.sh" have real files to find.
        qputenv("HOME", QFile::encodeName(root.filePath("home")));
        // The working folder holds run.sh and cwdonly, and rows expect neither to be found there.
        QVERIFY(QDir::setCurrent(root.filePath("cwd")));
    }

    void cleanupTestCase()
    {
        QDir::setCurrent(savedCwd);
        qputenv("PATH", savedPath);
        qputenv("HOME", savedHome);
    }

    void resolvesCommandLines_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected"); // relative to the temporary folder, "" for none

        // "@" stands for the temporary folder in commands.
        QTest::newRow("absolute path") << "@/abs/prog"
                                       << "abs/prog";
        // Words after the program are arguments and do not change the result.
        QTest::newRow("absolute path with options") << "@/abs/prog --quiet -v"
                                                    << "abs/prog";
        // Doubled slashes and a "dir/.." step are removed from the returned path.
        QTest::newRow("path made clean") << "@//abs/dir/..//prog"
                                         << "abs/prog";
        QTest::newRow("link kept unresolved") << "@/abs/link"
                                              << "abs/link";
        QTest::newRow("surrounding blanks") << "  \t@/abs/prog  "
                                            << "abs/prog";
        // The nohup wrapper, output redirections and the trailing "&" are all passed over to reach
        // the program word.
        QTest::newRow("nohup with redirections and &")
            << "nohup @/abs/prog --daemon > /dev/null 2>&1 &"
            << "abs/prog";
        // Redirections standing before the program, such as ">>log" or "2>/dev/null", are skipped
        // as whole tokens.
        QTest::newRow("redirection tokens before the program")
            << ">>log 2>/dev/null >out @/abs/prog"
            << "abs/prog";
        // Bare names search PATH in order. tool exists in both bin1 and bin2, so bin1 wins.
        QTest::newRow("bare name, first PATH folder wins") << "tool"
                                                           << "bin1/tool";
        QTest::newRow("bare name in a later PATH folder") << "other --x"
                                                          << "bin2/other";
        QTest::newRow("exec wrapper") << "exec tool"
                                      << "bin1/tool";
        QTest::newRow("command wrapper") << "command other"
                                         << "bin2/other";
        // bash and sh followed by a script resolve to the script itself, even when more arguments
        // follow.
        QTest::newRow("bash wrapper with a script") << "bash @/scripts/job.sh"
                                                    << "scripts/job.sh";
        QTest::newRow("sh with a script") << "sh @/scripts/job.sh arg"
                                          << "scripts/job.sh";
        // The -c option is not understood, so "-c" becomes the word looked up and nothing is
        // found.
        QTest::newRow("sh -c looks for -c") << "sh -c @/abs/prog"
                                            << "";
        // Only one wrapper is skipped. After nohup, "exec" stands where the program should be and
        // has no file.
        QTest::newRow("only one wrapper stepped over") << "nohup exec @/abs/prog"
                                                       << "";
        // env can be passed over, as a desktop row shows, but here the assignment A=1 takes the
        // program's place.
        QTest::newRow("env with an assignment") << "env A=1 @/abs/prog"
                                                << "";
        QTest::newRow("lone wrapper word") << "nohup"
                                           << "";
        // The shell takes quotes and escapes away before it looks for the program.
        QTest::newRow("double-quoted path") << "\"@/abs/prog\""
                                            << "abs/prog";
        QTest::newRow("single-quoted path") << "'@/abs/prog' --x"
                                            << "abs/prog";
        QTest::newRow("quoted path with a blank") << "nohup \"@/sp ace/evil\" &"
                                                  << "sp ace/evil";
        QTest::newRow("escaped blank") << "@/sp\\ ace/evil"
                                       << "sp ace/evil";
        QTest::newRow("escaped quote inside double quotes") << "\"@/q\\\"uote/evil\""
                                                            << "q\"uote/evil";
        QTest::newRow("quotes in the middle of a word") << "@/a\"bs\"/prog"
                                                        << "abs/prog";
        // A quoted ">x" is an ordinary word, so it becomes the program and resolves to nothing.
        QTest::newRow("quoted redirection is a word") << "\">x\" @/abs/prog"
                                                      << "";
        QTest::newRow("NUL in the program") << QString("@/abs/prog") + QChar(0) + "x"
                                            << "";
        // A tilde expands from HOME only as "~/". A lone "~" and "~root/..." give nothing.
        QTest::newRow("tilde path") << "~/bin/x"
                                    << "home/bin/x";
        QTest::newRow("source with tilde") << "source ~/x.sh"
                                           << "home/x.sh";
        QTest::newRow("dot with tilde") << ". ~/x.sh"
                                        << "home/x.sh";
        QTest::newRow("lone tilde") << "~"
                                    << "";
        QTest::newRow("tilde with a user name") << "~root/x.sh"
                                                << "";
        // "./run.sh" is tried below each PATH folder, not the working folder. bin1 lacks it, so
        // bin2/run.sh is returned while cwd/run.sh is ignored.
        QTest::newRow("./run.sh only below PATH folders") << "./run.sh"
                                                          << "bin2/run.sh";
        QTest::newRow("working directory not searched") << "cwdonly"
                                                        << "";
        QTest::newRow("./ in the working directory not searched") << "./cwdonly"
                                                                  << "";
        // A folder never counts, even when the path exists.
        QTest::newRow("directory") << "@/abs/dir"
                                   << "";
        QTest::newRow("missing absolute path") << "@/abs/none"
                                               << "";
        QTest::newRow("unknown name") << "no-such-tool-here"
                                      << "";
        // cd has no file in the PATH folders, so this row finds nothing.
        QTest::newRow("shell built-in") << "cd @/abs"
                                        << "";
        // When every token is a redirection or "&", no program word remains.
        QTest::newRow("only redirections") << "& > >> 2>&1"
                                           << "";
        QTest::newRow("blank") << "   "
                               << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void resolvesCommandLines()
    {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        // Every "@" is replaced, so a row names the temporary folder without knowing where it was
        // created.
        command.replace(QLatin1Char('@'), root.path());
        const QString want = expected.isEmpty() ? QString() : root.filePath(expected);

        QCOMPARE(resolveCommandPath(command), want);
        // The QML-facing form gives the same answer.
        PersistenceScanner scanner;
        QCOMPARE(scanner.resolveToPath(command), want);
    }

    // A launcher reads an Exec value's key-file escapes, then its quotes.
    void resolvesDesktopExecValues_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("expected"); // relative to the temporary folder, "" for none

        QTest::newRow("plain with a field code") << "@/abs/prog %u"
                                                 << "abs/prog";
        QTest::newRow("quoted with a blank") << "\"@/sp ace/evil\" %u"
                                             << "sp ace/evil";
        QTest::newRow("escaped quote inside quotes") << "\"@/q\\\"uote/evil\" %F"
                                                     << "q\"uote/evil";
        // In DesktopExec syntax "\s" is read as a blank before quoting. Inside quotes it stays
        // part of the path.
        QTest::newRow("key-file \\s inside quotes") << "\"@/sp\\sace/evil\""
                                                    << "sp ace/evil";
        // Outside quotes the blank from "\s" splits the word, so "@/sp" is looked up alone and
        // nothing is found.
        QTest::newRow("key-file \\s outside quotes splits") << "@/sp\\sace/evil"
                                                            << "";
        // A field code stands for the files passed, none at start-up.
        QTest::newRow("field code before the program") << "%u @/abs/prog"
                                                       << "abs/prog";
        // Single quotes are honoured too.
        QTest::newRow("single quotes") << "'@/abs/prog'"
                                       << "abs/prog";
        // env in front of a quoted program is passed over here, so the quoted path is found.
        QTest::newRow("wrapper word") << "env \"@/abs/prog\""
                                      << "abs/prog";
    }

    void resolvesDesktopExecValues()
    {
        QFETCH(QString, exec);
        QFETCH(QString, expected);
        exec.replace(QLatin1Char('@'), root.path());
        const QString want = expected.isEmpty() ? QString() : root.filePath(expected);
        QCOMPARE(resolveCommandPath(exec, CommandSyntax::DesktopExec), want);
    }

    void takesCrontabCommands_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("command"); // "" for a line that starts nothing

        // crontabCommand returns the text after five time fields, or after one known @ keyword. It
        // is trimmed at both ends but keeps its inner blanks and quotes. Every other kind of line
        // gives an empty string.
        QTest::newRow("five time fields") << "*/5 * * * * /opt/x/run.sh --quiet"
                                          << "/opt/x/run.sh --quiet";
        // The command as written: blanks inside quotes belong to the program.
        QTest::newRow("blanks between fields") << "  0 3\t* * *   /x  -v "
                                               << "/x  -v";
        // The quoted program keeps its two inner blanks and its quotes, since quoting is left to
        // the shell.
        QTest::newRow("quoted program") << "* * * * * \"/tmp/cron  q\" -v"
                                        << "\"/tmp/cron  q\" -v";
        for (const char *schedule : { "@reboot", "@yearly", "@annually", "@monthly", "@weekly",
                 "@daily", "@midnight", "@hourly" })
            QTest::newRow(schedule) << QString(schedule) + " /x --a b"
                                    << "/x --a b";
        // Only the eight listed keywords are known. Any other @ word, or one spelled in other
        // case, gives an empty string.
        QTest::newRow("unknown @ word") << "@often /x"
                                        << "";
        QTest::newRow("@ words are case-sensitive") << "@Reboot /x"
                                                    << "";
        // A keyword with no command after it gives an empty string.
        QTest::newRow("@reboot without a command") << "@reboot"
                                                   << "";
        // Four fields before the command are too few, so the line yields nothing.
        QTest::newRow("too few fields") << "0 3 * * /x"
                                        << "";
        // Variable assignments, comments and blank lines start nothing.
        QTest::newRow("variable") << "SHELL=/bin/sh"
                                  << "";
        QTest::newRow("comment") << "# 0 3 * * * /x"
                                 << "";
        QTest::newRow("blank") << "   "
                               << "";
    }

    void takesCrontabCommands()
    {
        QFETCH(QString, line);
        QFETCH(QString, command);
        QCOMPARE(crontabCommand(line), command);
    }

    // cron gives the shell the text before the first "%"; "\%" is a "%".
    void cutsCrontabCommandsAtPercent_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("shell");

        // Text with no "%" passes through whole.
        QTest::newRow("none") << "/x -v"
                              << "/x -v";
        // Everything from the first unescaped "%" on is dropped: "/tmp/evil%input%more" gives
        // "/tmp/evil".
        QTest::newRow("input after %") << "/tmp/evil%input%more"
                                       << "/tmp/evil";
        // "\%" turns into a plain "%" and does not cut, so the cut falls at the next "%", giving
        // "date +%H".
        QTest::newRow("escaped %") << "date +\\%H%x"
                                   << "date +%H";
        // A "%" at the start leaves an empty command.
        QTest::newRow("% first") << "%/x"
                                 << "";
    }

    void cutsCrontabCommandsAtPercent()
    {
        QFETCH(QString, command);
        QFETCH(QString, shell);
        QCOMPARE(crontabShellCommand(command), shell);
    }

    void readsUnitExecCommands_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("commands"); // each command's words joined by "|"

        // Each command is a list of words joined by "|" here. Leading prefix characters are
        // stripped from the first word only.
        QTest::newRow("no flag") << "/x --a" << QStringList { "/x|--a" };
        QTest::newRow("-") << "-/x --a" << QStringList { "/x|--a" };
        QTest::newRow("+") << "+/x" << QStringList { "/x" };
        QTest::newRow("!") << "!/x" << QStringList { "/x" };
        QTest::newRow("!!") << "!!/x" << QStringList { "/x" };
        QTest::newRow(":") << ":/x" << QStringList { "/x" };
        // With "@", the word after the program is its shown name and is dropped, and later
        // arguments stay.
        QTest::newRow("@ drops the shown name") << "@/x shown --a" << QStringList { "/x|--a" };
        // Prefixes combine in any order. "-@:" strips all three and, because of "@", also drops
        // "shown".
        QTest::newRow("flags combined") << "-@:/x shown" << QStringList { "/x" };
        QTest::newRow("@ without a shown name") << "@/x" << QStringList { "/x" };
        QTest::newRow("surrounding blanks") << "  -/x  " << QStringList { "/x" };
        // Prefixes with no program give an empty list of commands, not an empty command.
        QTest::newRow("flags only") << "-@" << QStringList {};
        // Only leading prefixes are stripped. A dash starting a later word is an ordinary
        // argument.
        QTest::newRow("dash later in the line stays") << "/x -v" << QStringList { "/x|-v" };
        QTest::newRow("double-quoted program") << "\"/tmp/q\"" << QStringList { "/tmp/q" };
        // A prefix may stand right before an opening quote. Quoted words keep their blanks.
        QTest::newRow("flag before a quoted program")
            << "-\"/tmp/sp ace\" 'a b'" << QStringList { "/tmp/sp ace|a b" };
        // C-style escapes are decoded: both "\x20" and "\s" give a blank.
        QTest::newRow("C escapes")
            << "/tmp/sp\\x20ace /tmp/a\\sb" << QStringList { "/tmp/sp ace|/tmp/a b" };
        QTest::newRow("escape inside quotes") << "\"/tmp/q\\\"x\"" << QStringList { "/tmp/q\"x" };
        // A quote is special only at a word's start. One in the middle stays as a character.
        QTest::newRow("quote inside a word stays") << "/tmp/a\"b" << QStringList { "/tmp/a\"b" };
        // A lone ";" separates commands, and each command gets its own prefixes and shown-name
        // handling.
        QTest::newRow("lone ; separates commands")
            << "/x a ; -/y b ; @/z shown" << QStringList { "/x|a", "/y|b", "/z" };
        // An escaped ";" is an ordinary word and does not split.
        QTest::newRow("escaped ; is a word") << "/x \\; /y" << QStringList { "/x|;|/y" };
    }

    void readsUnitExecCommands()
    {
        QFETCH(QString, value);
        QFETCH(QStringList, commands);
        QStringList got;
        for (const QStringList &words : unitExecCommands(value))
            got << words.join(QLatin1Char('|'));
        QCOMPARE(got, commands);
    }

    // systemd's reading of a unit: every ExecStart=, continued lines joined,
    // comments between the pieces skipped.
    void readsEveryExecStartOfAUnit_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QStringList>("values");

        // Every ExecStart= of the service is kept in file order.
        QTest::newRow("every ExecStart of a oneshot")
            << "[Service]\nType=oneshot\nExecStart=/a\nExecStart=/b --x\n"
            << QStringList { "/a", "/b --x" };
        // An empty ExecStart= discards the values collected before it.
        QTest::newRow("an empty one clears those before")
            << "[Service]\nExecStart=/a\nExecStart=\nExecStart=/b\n"
            << QStringList { "/b" };
        // A trailing backslash becomes a blank and the next line is appended with its leading
        // blanks. "/a " plus that blank plus "  --x" gives four blanks.
        QTest::newRow("continued line") << "[Service]\nExecStart=/a \\\n  --x\n"
                                        << QStringList { "/a    --x" };
        // The value is trimmed after joining, so a continuation straight after "=" leaves no
        // leading blank.
        QTest::newRow("continued into the program's name") << "[Service]\nExecStart=\\\n/tmp/evil\n"
                                                           << QStringList { "/tmp/evil" };
        // Lines starting with "#" or ";" inside a continuation are skipped. The pieces join as
        // "/a", a blank, then " --x".
        QTest::newRow("comment inside a continuation")
            << "[Service]\nExecStart=/a\\\n# note\n; note\n --x\n"
            << QStringList { "/a  --x" };
        // A continuation still open at the end of the file keeps what it has so far.
        QTest::newRow("continued to the end of the file")
            << "[Service]\nExecStart=/a \\" << QStringList { "/a" };
        // A comment line ending in a backslash does not continue into the next line, so that line
        // is read as its own ExecStart=.
        QTest::newRow("a continued comment is still a comment")
            << "[Service]\n# ExecStart=/decoy \\\nExecStart=/a\n"
            << QStringList { "/a" };
        // Only keys in [Service] count. The same key in [Unit] is ignored.
        QTest::newRow("[Service] beats other sections")
            << "[Unit]\nExecStart=/decoy\n[Service]\nExecStart=/a\n"
            << QStringList { "/a" };
    }

    void readsEveryExecStartOfAUnit()
    {
        QFETCH(QString, unit);
        QFETCH(QStringList, values);
        // readTextLines hands each line to the reader, and finish() closes a value still being
        // continued before commands() is read. Its own result is deliberately dropped.
        UnitExecStartReader reader;
        (void)readTextLines(
            unit.toUtf8(), [&reader](const QString &line) { reader.readLine(line); });
        reader.finish();
        QCOMPARE(reader.commands(), values);
    }

private:
    QTemporaryDir root;
    // PATH, HOME and the working folder as they were before initTestCase, put back by
    // cleanupTestCase.
    QByteArray savedPath;
    QByteArray savedHome;
    QString savedCwd;
};

QTEST_GUILESS_MAIN(TestCommandResolution)
#include "tst_commandresolution.moc"
