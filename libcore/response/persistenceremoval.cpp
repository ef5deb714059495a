#include "persistenceremoval.h"

#include "autostartfiles.h"
#include "commandresolution.h"
#include "locations.h"
#include "pathcodec.h"
#include "persistenceentry.h"
#include "pinnedprocess.h"
#include "procfs.h"
#include "protectedprocess.h"
#include "usercrontab.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kCrontabWaitMs = 3000;
constexpr int kSystemctlWaitMs = 5000;

struct CommandResult
{
    bool finished = false;
    bool normalExit = false;
    int exitCode = -1;
    QByteArray output;
};

// Runs program with arguments, closes its input, waits; the QProcess kills a
// command still running when it goes out of scope.
CommandResult runCommand(const QString &program, const QStringList &arguments, int waitMs)
{
    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    process.closeWriteChannel();
    CommandResult result;
    result.finished = process.waitForFinished(waitMs);
    if (result.finished) {
        result.normalExit = process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
        result.output = process.readAllStandardOutput();
    }
    return result;
}

using LineReading = QString (*)(const QString &);

// Index of the first raw line that matches, -1 when none does. Lines are
// decoded only to compare, so bytes that are not valid UTF-8 survive the
// rewrite untouched. asRead: the line as the program that runs it reads it;
// commandOf: the shell command in that.
int findLine(const QByteArrayList &lines, const QString &key, const QString &expectedPath,
    LineReading asRead, LineReading commandOf)
{
    for (int i = 0; i < lines.size(); ++i) {
        const QString text = asRead(decodePath(lines.at(i)));
        if (persistenceLineKey(text) != key)
            continue;
        // Two lines may share their first 60 characters; the program decides.
        if (!expectedPath.isEmpty() && resolveCommandPath(commandOf(text)) != expectedPath)
            continue;
        return i;
    }
    return -1;
}

QString trimmedLine(const QString &line)
{
    return line.trimmed();
}

QString asWritten(const QString &line)
{
    return line;
}

QString crontabShellCommandOf(const QString &line)
{
    return crontabShellCommand(crontabCommand(line.trimmed()));
}

struct DesktopFile
{
    bool readable = false;
    bool hidden = false;
    QString command; // the Exec= value
};

// The sweep's own reading (autostartfiles.h).
DesktopFile readDesktopFile(const QString &path)
{
    DesktopFile desktop;
    DesktopEntryReader reader;
    const LineReadResult read
        = readFileLines(path, [&reader](const QString &line) { reader.readLine(line); });
    desktop.readable = read.opened;
    desktop.hidden = reader.hidden();
    desktop.command = reader.command();
    return desktop;
}

// expectedPath null: the first file of that name will do.
bool removeAutostartFileStarting(const QString &name, const QString *expectedPath)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    const QStringList folders = autostartFolders();
    const QString &userFolder = folders.constFirst();
    for (const QString &folder : folders) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st;
        if (!lstatPath(path, &st))
            continue;
        const DesktopFile desktop = readDesktopFile(path);
        // A hidden user file never produced the listed entry: it overrides the
        // system file of the same name, and deleting it would turn that on again.
        if (folder == userFolder && desktop.hidden)
            continue;
        // Two folders may hold files of one name; the program tells them apart.
        if (expectedPath
            && resolveCommandPath(desktop.command, CommandSyntax::DesktopExec) != *expectedPath)
            continue;
        return removeFile(path);
    }
    return false;
}

// Replaces path with content through a temporary sibling, keeping the old
// file's mode and owner: root removing a line from a user's profile must not
// leave it owned by root.
bool replaceKeepingOwner(const QString &path, const QByteArray &content, bool *opened)
{
    *opened = false;
    struct stat st
    {
    };
    if (!statPath(path, &st))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    *opened = true;
    const int fd = file.handle();
    if (file.write(content) != content.size() || !file.flush()
        || ::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

QString persistenceLineKey(const QString &line)
{
    return persistenceEntryName(line.trimmed()).trimmed();
}

bool removeFile(const QString &path)
{
    return !path.isEmpty() && ::unlink(encodePath(path).constData()) == 0;
}

bool removeAutostartFile(const QString &name)
{
    return removeAutostartFileStarting(name, nullptr);
}

bool removeAutostartFile(const QString &name, const QString &expectedPath)
{
    return removeAutostartFileStarting(name, &expectedPath);
}

bool removeCrontabLine(const QString &line, const QString &expectedPath)
{
    const std::optional<QByteArray> listed = listUserCrontab();
    if (!listed)
        return false;

    QByteArrayList lines = listed->split('\n'); // keeps the final empty piece
    const int at = findLine(lines, line.trimmed(), expectedPath, asWritten, crontabShellCommandOf);
    if (at < 0)
        return false;
    lines.removeAt(at);

    QProcess install;
    install.start(QStringLiteral("crontab"), { QStringLiteral("-") }, QIODevice::ReadWrite);
    if (!install.waitForStarted(kCrontabWaitMs))
        return false;
    install.write(lines.join('\n'));
    install.closeWriteChannel();
    return install.waitForFinished(kCrontabWaitMs) && install.exitStatus() == QProcess::NormalExit
        && install.exitCode() == 0;
}

bool removeShellProfileLine(const QString &line, const QString &expectedPath)
{
    const QString key = line.trimmed();
    for (const QString &path : shellProfileFiles()) {
        // Only a regular file, read without blocking: a FIFO in its place
        // must not hang the removal.
        // A file longer than the bound is not rewritten from its first part.
        QByteArray content;
        if (!readRegularFile(path, PersistenceFileMaxBytes + 1, &content)
            || content.size() > PersistenceFileMaxBytes)
            continue;
        QByteArrayList lines = content.split('\n');
        const int at = findLine(lines, key, expectedPath, shellLineAsRead, trimmedLine);
        if (at < 0)
            continue;
        lines.removeAt(at);
        bool opened = false;
        const bool stored = replaceKeepingOwner(path, lines.join('\n'), &opened);
        if (!opened)
            continue;
        return stored;
    }
    return false;
}

bool disableSystemdUserUnit(const QString &unitName)
{
    // A file name that starts with "-" would be read as an option.
    if (unitName.isEmpty() || unitName.startsWith(QLatin1Char('-'))
        || unitName.contains(QLatin1Char('/')))
        return false;
    const CommandResult result = runCommand(QStringLiteral("systemctl"),
        { QStringLiteral("--user"), QStringLiteral("disable"), QStringLiteral("--now"), unitName },
        kSystemctlWaitMs);
    return result.finished && result.normalExit && result.exitCode == 0;
}

bool terminateProcess(int pid, const QString &expectedExecutable)
{
    if (pid < 1)
        return false;
    // Pinned first: every test below is then about the process the signal
    // can reach, never about a later owner of the pid.
    const PinnedProcess process(pid);
    if (!process.isPinned() || isProtectedProcess(pid, QString()))
        return false;
    // The row may be old: its pid may now belong to another program.
    if (procfs::executablePath(pid) != expectedExecutable || !process.isAlive())
        return false;
    return process.kill();
}
