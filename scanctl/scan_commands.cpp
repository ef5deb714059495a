/*
 * Implements scan-file and scan-dir on top of a YaraScanner whose rules load from a cache and the
 * rule search directories. scan-file hashes the whole named file, runs the rules on it and prints
 * one line with status, hash, matched rule names and any reason it was not read. scan-dir lists
 * the tree on a worker thread while the rules compile, then hands the listing and rules to
 * FolderScan, printing flagged, unreadable or (with --verbose) every file and a summary. Exit
 * codes rank flagged above not fully scanned above done.
 */
#include "commands.h"

#include "filehash.h"
#include "fileselector.h"
#include "folderscan.h"
#include "pathcodec.h"
#include "rulesearch.h"
#include "textescape.h"
#include "verdict.h"
#include "yarascanner.h"

#include <QDebug>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

namespace {

void loadRules(YaraScanner &scanner)
{
    // A start-up with unchanged rule files loads what an earlier one compiled.
    scanner.setRuleCacheDirectory(ruleCacheDirectory());
    // Missing or empty directories are normal; the scanner keeps the reason.
    const QStringList searched = ruleSearchDirectories();
    (void)scanner.addRuleDirectories(searched);
    // Warns only when nothing compiled, naming every directory that was searched.
    if (scanner.compiledFileCount() == 0)
        qWarning().noquote() << noRulesWarning(searched);
}

// "  [yara: A, B]" in the scanner's order, or empty.
QString ruleSuffix(const QList<YaraMatch> &matches)
{
    if (matches.isEmpty())
        return QString();
    QStringList names;
    names.reserve(matches.size());
    for (const YaraMatch &match : matches)
        names << escapeControlChars(match.rule);
    // e.g. matches A then B give "  [yara: A, B]".
    return QStringLiteral("  [yara: %1]").arg(names.join(QLatin1String(", ")));
}

// " | not read: <reason>", or empty when the file was read.
QString notReadSuffix(const QString &reason)
{
    if (reason.isEmpty())
        return QString();
    return QStringLiteral(" | not read: %1").arg(escapeControlChars(reason));
}

} // namespace

int runScanFile(const QString &target)
{
    struct stat st;
    if (!statPath(target, &st)) {
        qCritical().noquote() << "File not found:" << escapeControlChars(target);
        return ExitFlagged;
    }
    YaraScanner scanner;
    loadRules(scanner);

    // The whole file, whatever its size: the user named it.
    const FileHash hash = hashFile(target);
    QString notRead = hash.error;
    // A block device is hashed, but the rules read regular files only.
    if (notRead.isEmpty() && !S_ISREG(st.st_mode))
        notRead = QStringLiteral("not a regular file (%1)").arg(fileKindName(st.st_mode));
    // Starts from classifyVerdict with no rule name; any rule match overrides it with
    // VerdictMalicious.
    QString status = classifyVerdict(target, QString());
    QList<YaraMatch> matches;
    if (scanner.isReady()) {
        bool unreadable = false;
        // unreadable is set when the rules could not read the file, which an empty result alone
        // would not show.
        matches = scanner.scanFile(target, &unreadable);
        if (!matches.isEmpty())
            status = VerdictMalicious;
        else if (unreadable && notRead.isEmpty())
            notRead = QStringLiteral("the rules could not read it");
    }
    // A match proves the rules read the file, so an earlier hashing or file-kind reason is
    // dropped.
    if (!matches.isEmpty())
        notRead.clear();
    // Only a clean verdict turns unreadable, e.g. a block device with no match prints
    // StatusUnreadable and exits ExitNotScanned.
    if (!notRead.isEmpty() && status == VerdictClean)
        status = StatusUnreadable;
    qInfo().noquote() << QStringLiteral("%1 | status=%2 | sha256=%3%4%5")
                             .arg(escapeControlChars(fileNameOf(target)), status,
                                 hash.sha256.isEmpty() ? QStringLiteral("n/a") : hash.sha256,
                                 ruleSuffix(matches), notReadSuffix(notRead));
    if (status == VerdictMalicious)
        return ExitFlagged;
    return notRead.isEmpty() ? ExitDone : ExitNotScanned;
}

int runScanDir(const QString &target)
{
    struct stat st;
    // A path that exists but is not a directory is refused with the same message.
    if (!statPath(target, &st) || !S_ISDIR(st.st_mode)) {
        qCritical().noquote() << "Directory not found:" << escapeControlChars(target);
        return ExitFlagged;
    }
    // The folder is listed while the rules compile.
    FileSelector::Listing listing;
    // listing is written only by the worker and read only after waitForFinished below, which also
    // keeps the captured locals alive long enough.
    QFuture<bool> walk = QtConcurrent::run(
        [&target, &listing] { return FileSelector::listFiles(target, &listing); });
    YaraScanner scanner;
    loadRules(scanner);
    walk.waitForFinished();
    const QStringList &files = listing.paths;
    qInfo().noquote() << QStringLiteral("Scan complete. Files found: %1").arg(files.size());
    // Every folder left out is named: a tree read in part is never "clean".
    for (const FileSelector::NotEntered &folder : std::as_const(listing.notEntered))
        qInfo().noquote() << QStringLiteral("  %1 | status=%2 | folder not entered: %3")
                                 .arg(escapeControlChars(folder.path), StatusUnreadable,
                                     escapeControlChars(folder.reason));
    // Narrowed to qint32 to match the counters below.
    const qint32 notEntered = qint32(listing.notEntered.size());
    // An empty tree with every folder entered is done without starting a scan.
    if (files.isEmpty() && notEntered == 0)
        return ExitDone;

    qint32 judged = 0;
    qint32 flagged = 0;
    qint32 unreadable = 0;
    // With no rules ready FolderScan gets nullptr rules; it runs one worker per ideal thread.
    FolderScan scan(scanner.isReady() ? scanner.rules() : nullptr, QThread::idealThreadCount());
    scan.run(listing, [&](int index, const FileJudgement &judgement) {
        const bool isFlagged
            = judgement.status != VerdictClean && judgement.status != StatusUnreadable;
        if (isFlagged)
            ++flagged;
        // Counted apart from flagged, so one file can add to both totals.
        if (!judgement.reason.isEmpty())
            ++unreadable;
        if (isFlagged || !judgement.reason.isEmpty() || verboseOutput)
            qInfo().noquote() << QStringLiteral("  %1 | status=%2%3%4")
                                     .arg(escapeControlChars(files.at(index)), judgement.status,
                                         ruleSuffix(judgement.matches),
                                         notReadSuffix(judgement.reason));
        ++judged;
    });
    QString summary
        = QStringLiteral("Summary: %1 files checked, %2 flagged").arg(judged).arg(flagged);
    if (unreadable > 0)
        summary += QStringLiteral(", %1 unreadable").arg(unreadable);
    if (notEntered > 0)
        summary += QStringLiteral(", %1 folders not entered").arg(notEntered);
    qInfo().noquote() << summary;
    if (flagged > 0)
        return ExitFlagged;
    // e.g. 10 files, none flagged, one folder not entered returns ExitNotScanned.
    return unreadable > 0 || notEntered > 0 ? ExitNotScanned : ExitDone;
}
