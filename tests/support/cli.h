#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace halvane::test {

// One row of the CLI table: run the real scanctl and compare its streams.
// "{dir}" in args, env, files, expected lines is the row's own temporary folder,
// which is also the working directory; HOME is {dir}/home and the XDG data
// folders lie under {dir}, so no rule or data directory of the machine leaks in.
struct CliCase
{
    explicit CliCase(const QString &rowName = QString()) : name(rowName) { }

    CliCase &run(const QStringList &arguments)
    {
        args = arguments;
        return *this;
    }
    CliCase &file(const QString &relative, const QByteArray &content)
    {
        files.append({ relative, content });
        return *this;
    }
    CliCase &withEnv(const QString &assignment)
    {
        env.append(assignment);
        return *this;
    }
    CliCase &exits(int code)
    {
        exitCode = code;
        return *this;
    }
    CliCase &out(const QStringList &lines)
    {
        stdoutLines = lines;
        return *this;
    }
    CliCase &err(const QStringList &lines)
    {
        stderrLines = lines;
        return *this;
    }
    CliCase &outExactly(const QStringList &lines)
    {
        exactStdout = true;
        return out(lines);
    }
    CliCase &errExactly(const QStringList &lines)
    {
        exactStderr = true;
        return err(lines);
    }
    CliCase &outLacks(const QString &text)
    {
        stdoutAbsent.append(text);
        return *this;
    }
    CliCase &errLacks(const QString &text)
    {
        stderrAbsent.append(text);
        return *this;
    }
    CliCase &createsFile(const QString &relative)
    {
        filesAfter.append(relative);
        return *this;
    }
    CliCase &createsNoFile(const QString &relative)
    {
        noFilesAfter.append(relative);
        return *this;
    }
    CliCase &before(std::function<void(const QString &dir)> fn)
    {
        setup = std::move(fn);
        return *this;
    }
    CliCase &timeout(int ms)
    {
        timeoutMs = ms;
        return *this;
    }
    // Runs in the child between fork and exec (async-signal-safe calls only):
    // a lower limit, fewer capabilities.
    CliCase &inChild(std::function<void()> fn)
    {
        childSetup = std::move(fn);
        return *this;
    }
    // The row runs in the monitor's sandbox (prepareMonitorSandbox), for
    // commands that start the sensors; without root it is skipped.
    CliCase &sandboxed()
    {
        inSandbox = true;
        return *this;
    }

    QString name;
    QStringList args;
    QList<QPair<QString, QByteArray>> files; // relative to {dir}
    QStringList env; // "NAME=value"
    int exitCode = 0;
    // Each expected line must appear as a whole line, in this order (others may
    // come between) unless the matching exact flag is set.
    QStringList stdoutLines;
    QStringList stderrLines;
    bool exactStdout = false;
    bool exactStderr = false;
    // Texts that must not appear anywhere.
    QStringList stdoutAbsent;
    QStringList stderrAbsent;
    // Paths relative to {dir} that must, or must not, exist after the run.
    QStringList filesAfter;
    QStringList noFilesAfter;
    std::function<void(const QString &dir)> setup;
    std::function<void()> childSetup;
    int timeoutMs = 120000;
    bool inSandbox = false;
};

struct CliResult
{
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

using CliRowsFactory = std::function<QList<CliCase>()>;
// Called from a static initialiser in each tests/cli/*.cpp.
bool registerCliRows(const char *family, CliRowsFactory factory);
QList<QPair<QString, CliRowsFactory>> registeredCliRows();

QString expandDir(QString text, const QString &dir);
// The environment every scanctl run of the tests gets: no HALVANE_, XDG_ or
// NOTIFY_SOCKET of the caller, HOME and the XDG data folders under dir, then
// env ("NAME=value", "{dir}" expanded) on top.
QProcessEnvironment scanctlEnvironment(const QString &dir, const QStringList &env = {});
CliResult runScanctl(const QStringList &args, const QString &dir, const QStringList &env = {},
    int timeoutMs = 120000, const std::function<void()> &childSetup = {});

// For inChild: as root, gives up the capabilities that let root past file
// permissions (for the program it then runs), so that a folder of mode 000
// stops root as it stops anyone else; nothing for other users.
void dropFilePermissionOverride();

// The same for the calling thread while an instance lives (capabilities
// belong to threads): file modes stop root's walks on this thread too.
class FileModesBindThisThread
{
public:
    FileModesBindThisThread();
    ~FileModesBindThisThread();
    FileModesBindThisThread(const FileModesBindThisThread &) = delete;
    FileModesBindThisThread &operator=(const FileModesBindThisThread &) = delete;

private:
    bool m_dropped = false;
};

} // namespace halvane::test

#define HALVANE_CLI_ROWS_CAT2(a, b) a##b
#define HALVANE_CLI_ROWS_CAT(a, b) HALVANE_CLI_ROWS_CAT2(a, b)
// HALVANE_CLI_ROWS(hash) { return { CliCase{...}, ... }; }
#define HALVANE_CLI_ROWS(family)                                                                   \
    static QList<halvane::test::CliCase> HALVANE_CLI_ROWS_CAT(cliRows_, family)();                 \
    static const bool HALVANE_CLI_ROWS_CAT(cliRowsRegistered_, family)                             \
        = halvane::test::registerCliRows(#family, &HALVANE_CLI_ROWS_CAT(cliRows_, family));        \
    static QList<halvane::test::CliCase> HALVANE_CLI_ROWS_CAT(cliRows_, family)()
