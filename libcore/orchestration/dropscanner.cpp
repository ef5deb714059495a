#include "dropscanner.h"

#include "droprescanner.h"
#include "executedfile.h"
#include "locations.h"
#include "ownfilefilter.h"
#include "pathcodec.h"
#include "quarantinemanager.h"
#include "rulesearch.h"
#include "textescape.h"
#include "yarascanner.h"

#include <QDateTime>

namespace {

bool isScannedCategory(EventCategory category)
{
    return category == EventCategory::FileDrop || category == EventCategory::FileModify
        || category == EventCategory::PersistenceInstall;
}

} // namespace

DropScanner::DropScanner(const OwnFileFilter &filter, QuarantineManager &store, QObject *parent)
    : QObject(parent), filter(filter), store(store), yara(new YaraScanner(this))
{
    // Without any rule file the scanner stays empty and drops are not scanned.
    QStringList ruleDirs = ruleSearchDirectories();
    ruleDirs.removeAll(QString());
    (void)yara->addRuleDirectories(ruleDirs);
    if (yara->compiledFileCount() == 0)
        qWarning().noquote() << noRulesWarning(ruleDirs);
}

DropScanner::~DropScanner() = default;

QStringList DropScanner::ruleFilePaths() const
{
    return yara->ruleFilePaths();
}

void DropScanner::startLooking()
{
    watchRoots.clear();
    for (const WatchSpec &watch : watchedRoots()) {
        const QString canonical = canonicalPath(watch.path);
        if (!canonical.isEmpty())
            watchRoots.append(WatchSpec { canonical, watch.category });
    }
    looks = std::make_unique<DropRescanner>(
        yara->isReady() ? yara->rules() : nullptr, watchRoots, store.storeLocation());
    connect(looks.get(), &DropRescanner::matched, this,
        [this](const QString &path, EventCategory category) {
            if (const std::optional<BehaviorEvent> critical
                = scanFoundFile(path, category, -1, true))
                emit found(*critical);
        });
}

void DropScanner::stopLooking()
{
    looks.reset();
    watchRoots.clear();
}

std::optional<BehaviorEvent> DropScanner::scanDrop(const BehaviorEvent &event)
{
    if (!yara->isReady() || event.path.isEmpty() || !isScannedCategory(event.category))
        return std::nullopt;
    // The scanner judges regular files only, from one descriptor it opens.
    const QList<YaraMatch> matches = yara->scanFile(event.path);
    if (matches.isEmpty())
        return std::nullopt;

    QStringList rules;
    for (const YaraMatch &match : matches)
        rules << match.rule;
    (void)quarantineFile(event.path);

    BehaviorEvent critical = event;
    critical.category = EventCategory::FileDrop;
    critical.severity = EventSeverity::Critical;
    critical.detail = QStringLiteral("YARA matched: %1").arg(rules.join(QLatin1Char(',')));
    return critical;
}

std::optional<BehaviorEvent> DropScanner::scanExecuted(const BehaviorEvent &event)
{
    // The file the exec record's name reaches, wherever that name lies (a
    // link outside the watched folders, a path with "..") and only where it
    // lies; scanned again only when its stamp changed since its last scan
    // (the scanner's cache).
    if (!event.image.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const std::optional<ExecutedFile> program = resolveExecutedFile(event.pid, event.image);
    if (!program)
        return std::nullopt;
    for (const WatchSpec &root : std::as_const(watchRoots)) {
        if (program->path != root.path && isUnder(program->path, root.path))
            return scanFoundFile(program->path, root.category, event.pid, false);
    }
    return std::nullopt;
}

std::optional<BehaviorEvent> DropScanner::scanFoundFile(
    const QString &path, EventCategory category, int pid, bool fresh)
{
    const QString canonical = canonicalPath(path);
    if (canonical.isEmpty() || filter.ignores(canonical))
        return std::nullopt;
    // A look off this thread saw content this scanner may hold a clean
    // answer for under the same stamp.
    if (fresh)
        yara->forgetFile(path);
    BehaviorEvent found;
    found.category = category;
    found.severity = EventSeverity::High;
    found.timestampMs = QDateTime::currentMSecsSinceEpoch();
    found.pid = pid;
    found.path = path;
    found.detail = QStringLiteral("new file under %1").arg(folderOf(path));
    return scanDrop(found);
}

QString DropScanner::quarantineFile(const QString &path)
{
    QString failure;
    const QString stored = store.quarantine(path, &failure);
    if (!stored.isEmpty()) {
        emit quarantined(stored);
    } else {
        // The match is still reported; this line says the file was not moved.
        qWarning("EdrMonitor: QUARANTINE FAILED %s: %s",
            escapeControlChars(path).toLocal8Bit().constData(),
            escapeControlChars(failure).toLocal8Bit().constData());
    }
    return stored;
}
