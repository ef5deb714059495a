#include "commands.h"

#include "filehash.h"
#include "fileselector.h"
#include "pathcodec.h"
#include "rulesearch.h"
#include "textescape.h"
#include "verdict.h"
#include "yarascanner.h"

#include <QDebug>
#include <QEventLoop>

namespace {

void loadRules(YaraScanner &scanner)
{
    // Missing or empty directories are normal; the scanner keeps the reason.
    const QStringList dirs = ruleSearchDirectories();
    for (const QString &dir : dirs)
        (void)scanner.addRuleDirectory(dir);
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
        matches = scanner.scanFile(target);
        if (!matches.isEmpty())
            status = VerdictMalicious;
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
    YaraScanner scanner;
    loadRules(scanner);
    const bool yaraReady = scanner.isReady();

    FileSelector selector;
    QStringList files;
    QEventLoop loop;
    QObject::connect(&selector, &FileSelector::scanFinished, &loop,
        [&files, &loop](const QStringList &validFiles) {
            files = validFiles;
            qInfo().noquote() << QStringLiteral("Scan complete. Files found: %1").arg(files.size());
            loop.quit();
        });
    selector.scanFolderAsync(target);
    loop.exec();

    if (files.isEmpty())
        return 0;

    qint32 judged = 0;
    qint32 flagged = 0;
    for (const QString &path : qAsConst(files)) {
        QString status = classifyVerdict(path, QString());
        QList<YaraMatch> matches;
        if (yaraReady) {
            matches = scanner.scanFile(path);
            if (!matches.isEmpty())
                status = VerdictMalicious;
        }
        const bool isFlagged = status != VerdictClean;
        if (isFlagged)
            ++flagged;
        if (isFlagged || verboseOutput)
            qInfo().noquote() << QStringLiteral("  %1 | status=%2%3")
                                     .arg(escapeControlChars(path), status, ruleSuffix(matches));
        ++judged;
    }
    qInfo().noquote()
        << QStringLiteral("Summary: %1 files checked, %2 flagged").arg(judged).arg(flagged);
    return flagged > 0 ? 1 : 0;
}
