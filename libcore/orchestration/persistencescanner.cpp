#include "persistencescanner.h"

#include "commandresolution.h"
#include "pathcodec.h"
#include "persistenceremoval.h"
#include "procfs.h"
#include "temppath.h"
#include "usercrontab.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <limits>
#include <sys/stat.h>

namespace {

// Splits text into lines without their "\n" or "\r\n"; each line cut to
// PersistenceLineMaxBytes and decoded losslessly (pathcodec.h), so a program
// named with bytes that are not UTF-8 is still found.
void appendLines(const QByteArray &text, QStringList *lines)
{
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        qsizetype length = end - start;
        if (length > 0 && text.at(end - 1) == '\r')
            --length;
        length = std::min(length, PersistenceLineMaxBytes);
        lines->append(decodePath(QByteArrayView(text.constData() + start, length)));
        start = end + 1;
    }
}

// Reads a regular file's lines (at most PersistenceFileMaxBytes of it);
// false when it cannot be opened or is anything else: a FIFO or a device
// put in its place, or behind a link, would hang the sweep or never end.
bool readLines(const QString &path, QStringList *lines)
{
    QByteArray content;
    if (!readRegularFile(path, PersistenceFileMaxBytes, &content))
        return false;
    appendLines(content, lines);
    return true;
}

// Regular files of a folder (a link's target counts) whose name has one of
// the suffixes (any case; all files when none is given) and does not start
// with a dot, in directory order; none when the folder does not exist.
QStringList folderFiles(const QString &folder, const QStringList &suffixes)
{
    QStringList paths;
    const QStringList names = directoryEntries(folder);
    for (const QString &name : names) {
        if (name.startsWith(QLatin1Char('.')))
            continue;
        const bool wanted = suffixes.isEmpty()
            || std::any_of(suffixes.cbegin(), suffixes.cend(), [&name](const QString &suffix) {
                   return name.endsWith(suffix, Qt::CaseInsensitive);
               });
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st;
        if (wanted && statPath(path, &st) && S_ISREG(st.st_mode))
            paths.append(path);
    }
    return paths;
}

QStringList userCrontabLines()
{
    const std::optional<QByteArray> crontab = listUserCrontab();
    if (!crontab)
        return QStringList();
    QStringList lines;
    appendLines(crontab->left(PersistenceFileMaxBytes), &lines);
    lines.removeAll(QString());
    return lines;
}

// Collects accepted entries: the first entry that names a program wins
// across all families.
class LocationCollector
{
public:
    void accept(PersistenceEntry entry)
    {
        if (entry.filePath.isEmpty() || seen.contains(entry.filePath))
            return;
        seen.insert(entry.filePath);
        enrichEntry(entry);
        entries.append(entry);
    }

    QList<PersistenceEntry> entries;

private:
    QSet<QString> seen;
};

PersistenceEntry locationEntry(
    const QString &locationType, const QString &name, const QString &command, const QString &vector)
{
    PersistenceEntry entry;
    entry.locationType = locationType;
    entry.name = name;
    entry.filePath = resolveCommandPath(command);
    entry.command = command;
    entry.vector = vector;
    entry.pid = -1;
    return entry;
}

void sweepCrontabs(LocationCollector &collector)
{
    QStringList lines = userCrontabLines();
    for (const QString &path : folderFiles(QStringLiteral("/var/spool/cron/crontabs"), {}))
        readLines(path, &lines);

    for (const QString &line : std::as_const(lines)) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = splitOnBlanks(trimmed);
        // Five time fields and a command; "@reboot x" and "VAR=value" fall out here.
        if (fields.size() < 6)
            continue;
        const QString command = fields.mid(5).join(QLatin1Char(' '));
        collector.accept(locationEntry(QStringLiteral("Crontab"), persistenceEntryName(trimmed),
            command, QStringLiteral("Crontab")));
    }
}

void sweepXdgAutostart(LocationCollector &collector)
{
    const QStringList folders = { QDir::homePath() + QStringLiteral("/.config/autostart"),
        QStringLiteral("/etc/xdg/autostart") };
    for (const QString &folder : folders) {
        for (const QString &path : folderFiles(folder, { QStringLiteral(".desktop") })) {
            QStringList lines;
            if (!readLines(path, &lines))
                continue;
            QString command;
            bool hidden = false;
            for (const QString &line : std::as_const(lines)) {
                if (line.startsWith(QLatin1String("Exec=")))
                    command = line.mid(5);
                else if (line.startsWith(QLatin1String("Hidden=")))
                    hidden = line.mid(7).trimmed() == QLatin1String("true");
            }
            if (hidden || command.isEmpty())
                continue;
            collector.accept(locationEntry(QStringLiteral("Autostart"), fileNameOf(path), command,
                QStringLiteral("XDGAutostart")));
        }
    }
}

void sweepSystemdUserUnits(LocationCollector &collector)
{
    const QString home = QDir::homePath();
    const QStringList folders = { home + QStringLiteral("/.config/systemd/user"),
        home + QStringLiteral("/.local/share/systemd/user") };
    const QStringList patterns = { QStringLiteral(".service"), QStringLiteral(".timer") };
    for (const QString &folder : folders) {
        for (const QString &path : folderFiles(folder, patterns)) {
            QStringList lines;
            if (!readLines(path, &lines))
                continue;
            QString command;
            for (const QString &line : std::as_const(lines)) {
                const QString trimmed = line.trimmed();
                if (trimmed.startsWith(QLatin1String("ExecStart="))) {
                    command = trimmed.mid(10);
                    break;
                }
            }
            if (command.isEmpty())
                continue;
            collector.accept(locationEntry(QStringLiteral("Systemd User Unit"), fileNameOf(path),
                command, QStringLiteral("SystemdUser")));
        }
    }
}

void sweepShellProfile(LocationCollector &collector)
{
    QStringList lines;
    if (!readLines(QDir::homePath() + QStringLiteral("/.bashrc"), &lines))
        return;
    for (const QString &line : std::as_const(lines)) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        // Only lines that start something in the background or hand the shell over.
        if (!trimmed.contains(QLatin1Char('&')) && !trimmed.startsWith(QLatin1String("nohup"))
            && !trimmed.startsWith(QLatin1String("exec "))
            && !trimmed.startsWith(QLatin1String("cd ")))
            continue;
        collector.accept(locationEntry(QStringLiteral("Shell Profile"),
            persistenceEntryName(trimmed), trimmed, QStringLiteral("ShellProfile")));
    }
}

bool hasWritableExecutableMapping(qint32 pid)
{
    const QList<QByteArray> lines = procfs::mapsLines(pid);
    for (const QByteArray &line : lines) {
        // "start-end perms offset dev inode path"
        const int space = line.indexOf(' ');
        if (space >= 0 && line.mid(space + 1, 3) == "rwx")
            return true;
    }
    return false;
}

} // namespace

PersistenceScanner::PersistenceScanner(QObject *parent) : QObject(parent)
{
}

PersistenceScanner::~PersistenceScanner()
{
    // A job the pool has not started yet is taken back instead of waited for.
    jobs.waitForAll();
    // A delivery the last job posted is dropped with this object's posted events.
}

void PersistenceScanner::scanAsync()
{
    jobs.start([this] { runScanJob(); });
}

bool PersistenceScanner::removeEntry(
    const QString &locationType, const QString &filePath, const QString &name)
{
    const bool ok = removeLinuxEntry(locationType, filePath, name);
    emit entryRemoved(filePath, ok);
    return ok;
}

QString PersistenceScanner::resolveToPath(const QString &command) const
{
    return resolveCommandPath(command);
}

void PersistenceScanner::runScanJob()
{
    QList<PersistenceEntry> entries = scanLinuxLocations();
    entries.append(scanProcesses());
    {
        QMutexLocker locker(&pendingMutex);
        pendingEntries = std::move(entries);
    }
    QMetaObject::invokeMethod(
        this, [this] { deliverAllEntries(); }, Qt::QueuedConnection);
}

void PersistenceScanner::deliverAllEntries()
{
    // Held through every emission: a receiver must not lock pendingMutex, and
    // a job started from a receiver waits here until the delivery is over.
    QMutexLocker locker(&pendingMutex);
    for (const PersistenceEntry &entry : std::as_const(pendingEntries))
        emit entryFound(entry);
    pendingEntries.clear();
    emit scanFinished();
}

QList<PersistenceEntry> PersistenceScanner::scanLinuxLocations() const
{
    LocationCollector collector;
    sweepCrontabs(collector);
    sweepXdgAutostart(collector);
    sweepSystemdUserUnits(collector);
    sweepShellProfile(collector);
    return collector.entries;
}

QList<PersistenceEntry> PersistenceScanner::scanProcesses() const
{
    QList<PersistenceEntry> entries;
    for (const qint64 id : procfs::listPids()) {
        if (id > std::numeric_limits<qint32>::max())
            continue;
        const auto pid = static_cast<qint32>(id);
        const QString exePath = procfs::executablePath(pid);
        const bool rwx = hasWritableExecutableMapping(pid);
        if (!rwx && (exePath.isEmpty() || !containsTempFolderIgnoringCase(exePath)))
            continue;

        PersistenceEntry entry;
        entry.locationType = QStringLiteral("Process");
        entry.name = exePath.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                                       : exePath.mid(exePath.lastIndexOf(QLatin1Char('/')) + 1);
        entry.filePath = exePath;
        entry.command = exePath.isEmpty() ? QStringLiteral("<anonymous rwx mapping>") : exePath;
        entry.vector
            = rwx ? QStringLiteral("MemoryInjection") : QStringLiteral("ProcessInspection");
        entry.pid = pid;
        enrichEntry(entry);
        entries.append(entry);
    }
    return entries;
}

QString PersistenceScanner::resolveCommandPath(const QString &command) const
{
    return ::resolveCommandPath(command);
}

bool PersistenceScanner::removeLinuxEntry(
    const QString &locationType, const QString &filePath, const QString &name)
{
    // The name or key alone may match another file or line (a user and a
    // system autostart file of one name, two lines that share their first 60
    // characters); the program it starts tells them apart.
    if (locationType == QLatin1String("Autostart"))
        return removeAutostartFile(name, filePath);
    if (locationType == QLatin1String("Crontab"))
        return removeCrontabLine(name, filePath);
    if (locationType == QLatin1String("Shell Profile"))
        return removeShellProfileLine(name, filePath);
    if (locationType == QLatin1String("Systemd User Unit"))
        return disableSystemdUserUnit(name);
    return false;
}
