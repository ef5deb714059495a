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
    return QStringLiteral("  [yara: %1]").arg(names.join(QLatin1String(", ")));
}

} // namespace

int runScanFile(const QString &target)
{
    struct stat st;
    if (!statPath(target, &st)) {
        qCritical().noquote() << "File not found:" << escapeControlChars(target);
        return 1;
    }
    YaraScanner scanner;
    loadRules(scanner);

    const QString sha = sha256OfFile(target);
    QString status = classifyVerdict(target, QString());
    QList<YaraMatch> matches;
    if (scanner.isReady()) {
        bool unreadable = false;
        matches = scanner.scanFile(target, &unreadable);
        if (!matches.isEmpty())
            status = VerdictMalicious;
        else if (unreadable && status == VerdictClean)
            status = StatusUnreadable;
    }
    qInfo().noquote() << QStringLiteral("%1 | status=%2 | sha256=%3%4")
                             .arg(escapeControlChars(fileNameOf(target)), status,
                                 sha.isEmpty() ? QStringLiteral("n/a") : sha, ruleSuffix(matches));
    return status == VerdictMalicious ? 1 : 0;
}

int runScanDir(const QString &target)
{
    struct stat st;
    if (!statPath(target, &st) || !S_ISDIR(st.st_mode)) {
        qCritical().noquote() << "Directory not found:" << escapeControlChars(target);
        return 1;
    }
    // The folder is listed while the rules compile.
    FileSelector::Listing listing;
    QFuture<bool> walk = QtConcurrent::run(
        [&target, &listing] { return FileSelector::listFiles(target, &listing); });
    YaraScanner scanner;
    loadRules(scanner);
    walk.waitForFinished();
    const QStringList &files = listing.paths;
    qInfo().noquote() << QStringLiteral("Scan complete. Files found: %1").arg(files.size());
    if (files.isEmpty())
        return 0;

    qint32 judged = 0;
    qint32 flagged = 0;
    FolderScan scan(scanner.isReady() ? scanner.rules() : nullptr, QThread::idealThreadCount());
    scan.run(listing, [&](int index, const FileJudgement &judgement) {
        const bool isFlagged = judgement.status != VerdictClean;
        if (isFlagged)
            ++flagged;
        if (isFlagged || verboseOutput)
            qInfo().noquote() << QStringLiteral("  %1 | status=%2%3")
                                     .arg(escapeControlChars(files.at(index)), judgement.status,
                                         ruleSuffix(judgement.matches));
        ++judged;
    });
    qInfo().noquote()
        << QStringLiteral("Summary: %1 files checked, %2 flagged").arg(judged).arg(flagged);
    return flagged > 0 ? 1 : 0;
}
