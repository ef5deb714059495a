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
        QVERIFY(root.isValid());
        savedPath = qgetenv("PATH");
        savedHome = qgetenv("HOME");
        savedCwd = QDir::currentPath();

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
        };
        for (const QString &relative : files) {
            QVERIFY(QDir(root.path()).mkpath(QFileInfo(relative).path()));
            QFile file(root.filePath(relative));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
        }
        QVERIFY(QDir(root.path()).mkpath("abs/dir"));
        QVERIFY(QFile::link(root.filePath("abs/prog"), root.filePath("abs/link")));

        // The empty part between the two folders must not stand for the working directory.
        qputenv("PATH", QFile::encodeName(root.filePath("bin1") + "::" + root.filePath("bin2")));
        qputenv("HOME", QFile::encodeName(root.filePath("home")));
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
        QTest::newRow("absolute path with options") << "@/abs/prog --quiet -v"
                                                    << "abs/prog";
        QTest::newRow("path made clean") << "@//abs/dir/..//prog"
                                         << "abs/prog";
        QTest::newRow("link kept unresolved") << "@/abs/link"
                                              << "abs/link";
        QTest::newRow("surrounding blanks") << "  \t@/abs/prog  "
                                            << "abs/prog";
        QTest::newRow("nohup with redirections and &")
            << "nohup @/abs/prog --daemon > /dev/null 2>&1 &"
            << "abs/prog";
        QTest::newRow("redirection tokens before the program")
            << ">>log 2>/dev/null >out @/abs/prog"
            << "abs/prog";
        QTest::newRow("bare name, first PATH folder wins") << "tool"
                                                           << "bin1/tool";
        QTest::newRow("bare name in a later PATH folder") << "other --x"
                                                          << "bin2/other";
        QTest::newRow("exec wrapper") << "exec tool"
                                      << "bin1/tool";
        QTest::newRow("command wrapper") << "command other"
                                         << "bin2/other";
        QTest::newRow("bash wrapper with a script") << "bash @/scripts/job.sh"
                                                    << "scripts/job.sh";
        QTest::newRow("sh with a script") << "sh @/scripts/job.sh arg"
                                          << "scripts/job.sh";
        QTest::newRow("sh -c looks for -c") << "sh -c @/abs/prog"
                                            << "";
        QTest::newRow("only one wrapper stepped over") << "nohup exec @/abs/prog"
                                                       << "";
        QTest::newRow("env with an assignment") << "env A=1 @/abs/prog"
                                                << "";
        QTest::newRow("lone wrapper word") << "nohup"
                                           << "";
        QTest::newRow("double-quoted path") << "\"@/abs/prog\""
                                            << "";
        QTest::newRow("single-quoted path") << "'@/abs/prog'"
                                            << "";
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
        QTest::newRow("./run.sh only below PATH folders") << "./run.sh"
                                                          << "bin2/run.sh";
        QTest::newRow("working directory not searched") << "cwdonly"
                                                        << "";
        QTest::newRow("./ in the working directory not searched") << "./cwdonly"
                                                                  << "";
        QTest::newRow("directory") << "@/abs/dir"
                                   << "";
        QTest::newRow("missing absolute path") << "@/abs/none"
                                               << "";
        QTest::newRow("unknown name") << "no-such-tool-here"
                                      << "";
        QTest::newRow("shell built-in") << "cd @/abs"
                                        << "";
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
        command.replace(QLatin1Char('@'), root.path());
        const QString want = expected.isEmpty() ? QString() : root.filePath(expected);

        QCOMPARE(resolveCommandPath(command), want);
        // The QML-facing form gives the same answer.
        PersistenceScanner scanner;
        QCOMPARE(scanner.resolveToPath(command), want);
    }

    void takesCrontabCommands_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("command"); // "" for a line that starts nothing

        QTest::newRow("five time fields") << "*/5 * * * * /opt/x/run.sh --quiet"
                                          << "/opt/x/run.sh --quiet";
        QTest::newRow("blanks between fields") << "  0 3\t* * *   /x  -v "
                                               << "/x -v";
        for (const char *schedule : { "@reboot", "@yearly", "@annually", "@monthly", "@weekly",
                 "@daily", "@midnight", "@hourly" })
            QTest::newRow(schedule) << QString(schedule) + " /x --a b"
                                    << "/x --a b";
        QTest::newRow("unknown @ word") << "@often /x"
                                        << "";
        QTest::newRow("@ words are case-sensitive") << "@Reboot /x"
                                                    << "";
        QTest::newRow("@reboot without a command") << "@reboot"
                                                   << "";
        QTest::newRow("too few fields") << "0 3 * * /x"
                                        << "";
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

    void dropsUnitExecFlags_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("commandLine");

        QTest::newRow("no flag") << "/x --a"
                                 << "/x --a";
        QTest::newRow("-") << "-/x --a"
                           << "/x --a";
        QTest::newRow("+") << "+/x"
                           << "/x";
        QTest::newRow("!") << "!/x"
                           << "/x";
        QTest::newRow("!!") << "!!/x"
                            << "/x";
        QTest::newRow(":") << ":/x"
                           << "/x";
        QTest::newRow("@ drops the shown name") << "@/x shown --a"
                                                << "/x --a";
        QTest::newRow("flags combined") << "-@:/x shown"
                                        << "/x";
        QTest::newRow("@ without a shown name") << "@/x"
                                                << "/x";
        QTest::newRow("surrounding blanks") << "  -/x  "
                                            << "/x";
        QTest::newRow("flags only") << "-@"
                                    << "";
        QTest::newRow("dash later in the line stays") << "/x -v"
                                                      << "/x -v";
    }

    void dropsUnitExecFlags()
    {
        QFETCH(QString, value);
        QFETCH(QString, commandLine);
        QCOMPARE(unitExecCommandLine(value), commandLine);
    }

private:
    QTemporaryDir root;
    QByteArray savedPath;
    QByteArray savedHome;
    QString savedCwd;
};

QTEST_GUILESS_MAIN(TestCommandResolution)
#include "tst_commandresolution.moc"
