#include "persistencescanner.h"

#include "autostartfiles.h"
#include "commandresolution.h"
#include "filehash.h"
#include "locations.h"
#include "pathcodec.h"
#include "persistenceremoval.h"
#include "procfs.h"
#include "temppath.h"
#include "timestamp.h"
#include "usercrontab.h"
#include "verdict.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <limits>
#include <sys/stat.h>

namespace {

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
        QElapsedTimer hashing;
        hashing.start();
        enrichEntry(entry, hashDeadline());
        hashingMs += hashing.elapsed();
        entries.append(entry);
    }

    // A file read only in part may start more than what was found in it: the
    // file itself is listed then (path empty for "crontab -l"), never passed.
    void acceptIncomplete(const LineReadResult &read, const QString &locationType,
        const QString &name, const QString &path, const QString &vector)
    {
        if (!read.incomplete())
            return;
        acceptUnread(read.fileTooLarge
                ? QStringLiteral("file larger than %1 MiB").arg(PersistenceFileMaxBytes >> 20)
                : QStringLiteral("line longer than %1 MiB").arg(PersistenceLineMaxBytes >> 20),
            !read.fileTooLarge, locationType, name, path, vector);
    }

    // A source not read in full, listed as suspicious with why as its
    // command ("<why>") and note; hashable: the file is within the bound
    // and may be hashed.
    void acceptUnread(const QString &why, bool hashable, const QString &locationType,
        const QString &name, const QString &path, const QString &vector)
    {
        PersistenceEntry entry;
        entry.locationType = locationType;
        entry.name = name;
        entry.filePath = path;
        entry.command = QLatin1Char('<') + why + QLatin1Char('>');
        entry.note = QStringLiteral("not read in full: %1").arg(why);
        entry.vector = vector;
        entry.pid = -1;
        entry.timestamp = currentUtcTimestamp();
        // Hashing a file beyond the bound would read it all after all; an
        // entry of no file (a "crontab -l" listing) has nothing to hash.
        if (hashable && !path.isEmpty())
            entry.sha256 = hashFile(path, PersistenceFileMaxBytes, hashDeadline()).sha256;
        entry.status = VerdictSuspicious;
        if (!path.isEmpty())
            seen.insert(path);
        entries.append(entry);
    }

    QList<PersistenceEntry> entries;

private:
    // One program's bound, or what is left of the sweep's: many programs
    // named in one table must not add up to a stall either.
    QDeadlineTimer hashDeadline() const
    {
        return QDeadlineTimer(
            std::clamp<qint64>(PersistenceSweepHashMaxMs - hashingMs, 0, PersistenceHashMaxMs));
    }

    QSet<QString> seen;
    qint64 hashingMs = 0;
};

// program: the file the command starts, as the program that runs the command
// reads it (empty when there is none: the entry is not listed).
PersistenceEntry locationEntry(const QString &locationType, const QString &name,
    const QString &command, const QString &vector, const QString &program)
{
    PersistenceEntry entry;
    entry.locationType = locationType;
    entry.name = name;
    entry.filePath = program;
    entry.command = command;
    entry.vector = vector;
    entry.pid = -1;
    return entry;
}

void sweepCrontabLine(LocationCollector &collector, const QString &text)
{
    for (const QString &line : crontabLinesAsRead(text)) {
        const QString trimmed = line.trimmed();
        const QString command = crontabCommand(trimmed);
        if (command.isEmpty())
            continue;
        collector.accept(locationEntry(QStringLiteral("Crontab"), persistenceEntryName(trimmed),
            command, QStringLiteral("Crontab"), resolveCommandPath(crontabShellCommand(command))));
    }
}

void sweepCrontabs(LocationCollector &collector)
{
    const auto visit = [&collector](const QString &line) { sweepCrontabLine(collector, line); };
    const QString type = QStringLiteral("Crontab");
    const QString listing = QStringLiteral("crontab -l");
    // Read as it comes, within the bounds of a file; what is not read in
    // full is listed, as a file would be.
    LineStream lines(visit);
    const CrontabRun run
        = runCrontabList([&lines](QByteArrayView piece) { return lines.feed(piece); });
    if (run.started) {
        const LineReadResult read = lines.finish(run.complete());
        collector.acceptIncomplete(read, type, listing, QString(), type);
        if (run.timedOut)
            collector.acceptUnread(
                QStringLiteral("no answer within %1 s").arg(CrontabWaitMs / 1000), false, type,
                listing, QString(), type);
        else if (run.crashed)
            collector.acceptUnread(
                QStringLiteral("crontab -l crashed"), false, type, listing, QString(), type);
    }
    for (const QString &path : folderFiles(QStringLiteral("/var/spool/cron/crontabs"), {})) {
        const LineReadResult read = readFileLines(path, visit);
        collector.acceptIncomplete(read, type, fileNameOf(path), path, type);
    }
}

void sweepXdgAutostart(LocationCollector &collector)
{
    const QStringList folders = autostartFolders();
    const QString type = QStringLiteral("Autostart");
    const QString vector = QStringLiteral("XDGAutostart");
    for (const QString &folder : folders) {
        for (const QString &path : folderFiles(folder, { QStringLiteral(".desktop") })) {
            DesktopEntryReader desktop;
            const LineReadResult read
                = readFileLines(path, [&desktop](const QString &line) { desktop.readLine(line); });
            if (!read.opened)
                continue;
            if (!desktop.hidden() && !desktop.command().isEmpty())
                collector.accept(locationEntry(type, fileNameOf(path), desktop.command(), vector,
                    resolveCommandPath(desktop.command(), CommandSyntax::DesktopExec)));
            collector.acceptIncomplete(read, type, fileNameOf(path), path, vector);
        }
    }
}

void sweepSystemdUserUnits(LocationCollector &collector)
{
    const QStringList folders = systemdUserUnitFolders();
    const QStringList patterns = { QStringLiteral(".service"), QStringLiteral(".timer") };
    const QString type = QStringLiteral("Systemd User Unit");
    const QString vector = QStringLiteral("SystemdUser");
    for (const QString &folder : folders) {
        for (const QString &path : folderFiles(folder, patterns)) {
            UnitExecStartReader unit;
            const LineReadResult read
                = readFileLines(path, [&unit](const QString &line) { unit.readLine(line); });
            if (!read.opened)
                continue;
            unit.finish();
            // Every command of every ExecStart= runs (one after the other in
            // a oneshot unit). The command keeps its flags; the program is
            // the one they run.
            for (const QString &value : unit.commands()) {
                for (const QStringList &words : unitExecCommands(value))
                    collector.accept(locationEntry(
                        type, fileNameOf(path), value, vector, resolveProgram(words)));
            }
            collector.acceptIncomplete(read, type, fileNameOf(path), path, vector);
        }
    }
}

void sweepShellProfileLine(LocationCollector &collector, const QString &line)
{
    const QString trimmed = shellLineAsRead(line).trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return;
    // Only lines that start something in the background or hand the shell over.
    if (!trimmed.contains(QLatin1Char('&')) && !trimmed.startsWith(QLatin1String("nohup"))
        && !trimmed.startsWith(QLatin1String("exec ")) && !trimmed.startsWith(QLatin1String("cd ")))
        return;
    collector.accept(locationEntry(QStringLiteral("Shell Profile"), persistenceEntryName(trimmed),
        trimmed, QStringLiteral("ShellProfile"), resolveCommandPath(trimmed)));
}

void sweepShellProfile(LocationCollector &collector)
{
    const QString path = shellProfileFiles().constFirst();
    const LineReadResult read = readFileLines(
        path, [&collector](const QString &line) { sweepShellProfileLine(collector, line); });
    collector.acceptIncomplete(read, QStringLiteral("Shell Profile"), fileNameOf(path), path,
        QStringLiteral("ShellProfile"));
}

bool hasWritableExecutableMapping(qint32 pid)
{
    const QList<QByteArray> lines = procfs::mapsLines(pid);
    for (const QByteArray &line : lines) {
        if (procfs::parseMapsLine(line).perms.startsWith("rwx"))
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
