/*
 * YaraScanner keeps libyara initialised for its own lifetime, checks the rule directories it is
 * given, compiles all accepted ones into one YaraRuleSet and scans files with a YaraEngine over
 * that set. Each scan answer is cached under its path with the file's stamp, in a hash paired with
 * a most-recent-first list that bounds it at MaxCacheEntries. A newly adopted rule set empties
 * that cache. Warnings about ignored rule sources are printed once per scanner.
 */
#include "yarascanner.h"

#include "pathcodec.h"
#include "textescape.h"
#include "yararuleset.h"

#include <QDebug>

#include <yara.h>

YaraScanner::YaraScanner(QObject *parent) : QObject(parent)
{
    if (yr_initialize() == ERROR_SUCCESS)
        m_initialised = true;
    else
        m_lastError = QStringLiteral("yr_initialize failed");
}

YaraScanner::~YaraScanner()
{
    // The engine goes first because it scans over the rules, and both go before yr_finalize ends
    // the libyara they were made under.
    m_engine.reset();
    m_rules.reset();
    if (m_initialised)
        yr_finalize();
}

// One warning line for each rule source left out, once per scanner.
void YaraScanner::warnIgnored(const QString &text)
{
    // Each compilation reports the ignored sources again, so without this set every recompile
    // would repeat the same lines.
    if (m_warned.contains(text))
        return;
    m_warned.insert(text);
    qWarning().noquote() << escapeControlChars(text);
}

bool YaraScanner::addRuleDirectory(const QString &dir)
{
    return addRuleDirectories({ dir });
}

bool YaraScanner::addRuleDirectories(const QStringList &dirs)
{
    // Each directory is checked in turn as if added alone; the rules are then
    // compiled once, where the last accepted directory would have compiled
    // them, and the compiler's warnings and error take that place.
    struct Step
    {
        QString refusal; // the warning naming a refused directory
        int dirIndex = -1; // in m_ruleDirs, when accepted
    };
    // Directories accepted by earlier calls; their warnings are printed before those of the new
    // directories.
    const int known = int(m_ruleDirs.size());
    QList<Step> steps;
    QStringList errorsAfterCompile;
    int compileStep = -1;
    bool result = m_initialised;
    for (const QString &dir : dirs) {
        Step step;
        const QString canonical = canonicalPath(dir);
        struct stat st;
        if (canonical.isEmpty() || !statPath(canonical, &st) || !S_ISDIR(st.st_mode)) {
            m_lastError = QStringLiteral("rule dir not found: %1").arg(dir);
            // Only the errors after the last accepted directory survive, since adding one by one
            // would let that compilation overwrite earlier errors. Example: for {A missing, B
            // accepted, C missing}, A's error is cleared at B and lastError ends as C's.
            errorsAfterCompile << m_lastError;
            result = false;
        } else if (m_ruleDirs.contains(canonical)) {
            // A repeated directory answers as a lone repeat would: with isReady().
            result = m_initialised;
        } else if (const QString reason = untrustedRuleSource(st); !reason.isEmpty()) {
            m_lastError = QStringLiteral("rule dir not trusted: %1 (%2)").arg(canonical, reason);
            errorsAfterCompile << m_lastError;
            step.refusal = m_lastError;
            result = false;
        } else {
            m_ruleDirs.append(canonical);
            step.dirIndex = int(m_ruleDirs.size()) - 1;
            compileStep = int(steps.size());
            errorsAfterCompile.clear();
        }
        steps << step;
    }

    YaraRuleSet::Compilation compilation;
    // All accepted directories are compiled, old and new, so the set holds every rule file.
    if (compileStep >= 0 && m_initialised)
        compilation = YaraRuleSet::compile(m_ruleDirs, m_cacheDir);
    auto warnFor = [&](int dirIndex) {
        for (const YaraRuleSet::Warning &warning : qAsConst(compilation.warnings)) {
            if (warning.dirIndex == dirIndex)
                warnIgnored(warning.text);
        }
    };
    // Directories added before were compiled before; what they say now comes
    // first, as the first compilation would have said it.
    for (int i = 0; i < known; ++i)
        warnFor(i);
    for (const Step &step : qAsConst(steps)) {
        if (!step.refusal.isEmpty())
            warnIgnored(step.refusal);
        if (step.dirIndex >= 0)
            warnFor(step.dirIndex);
    }
    // Nothing new was accepted: the rules in use stay and no compiler error applies.
    if (compileStep < 0)
        return result;

    bool compiled = compilation.ok;
    if (!compilation.error.isEmpty())
        m_lastError = compilation.error;
    if (compilation.rules) {
        auto engine = std::make_unique<YaraEngine>(compilation.rules);
        // When no engine can be made, the previous engine and rules stay in use.
        if (engine->isValid()) {
            m_engine = std::move(engine);
            m_rules = std::move(compilation.rules);
            m_ruleFiles = m_rules->files();
            m_rulesFromCache = compilation.fromCache;
            // Cached answers came from the old rules.
            clearCache();
        } else {
            m_lastError = QStringLiteral("yr_scanner_create failed");
            compiled = false;
        }
    }
    if (!errorsAfterCompile.isEmpty())
        m_lastError = errorsAfterCompile.last();
    // The outcome belongs to the last directory given: the compilation if it was accepted, else
    // its own refusal or repeat. For {A accepted, B missing} this returns false.
    return compileStep == int(steps.size()) - 1 ? compiled : result;
}

QList<YaraMatch> YaraScanner::scanFile(const QString &path, bool *unreadable)
{
    if (unreadable)
        *unreadable = false;
    if (!m_initialised || !m_engine)
        return {};

    YaraEngine::Target target;
    switch (YaraEngine::probe(path, &target)) {
    case YaraEngine::Probe::Ready:
        break;
    case YaraEngine::Probe::Unreadable:
        if (unreadable)
            *unreadable = true;
        return {};
    case YaraEngine::Probe::NotScanned:
        return {};
    }
    const auto cached = m_cache.find(path);
    // A changed stamp means the cached matches may be stale, so the file is scanned again.
    if (cached != m_cache.end() && cached->stamp == target.stamp) {
        m_lru.splice(m_lru.begin(), m_lru, cached->lruPosition);
        return cached->matches;
    }

    QList<YaraMatch> matches;
    const YaraEngine::Outcome outcome = m_engine->scan(target, &matches);
    // The monitor scans one drop now and then: a large one's pages go back.
    if (target.st.st_size > SniffThreshold)
        m_engine->releaseReadPages();
    switch (outcome) {
    case YaraEngine::Outcome::Failed:
        // A failed scan still ran libyara, so it counts, but like an unopened file it is never
        // cached.
        ++m_engineScans;
        [[fallthrough]];
    case YaraEngine::Outcome::Unopened:
        // Not clean, and not remembered: the next look tries again.
        if (unreadable)
            *unreadable = true;
        return {};
    case YaraEngine::Outcome::Scanned:
        ++m_engineScans;
        break;
    case YaraEngine::Outcome::Skipped:
        // A skipped file is cached with its empty matches but does not count as a libyara scan.
        break;
    }
    remember(path, target.stamp, matches);
    return matches;
}

void YaraScanner::forgetFile(const QString &path)
{
    const auto it = m_cache.find(path);
    if (it == m_cache.end())
        return;
    // The stored list iterator removes the list node directly, keeping the hash and list in step.
    m_lru.erase(it->lruPosition);
    m_cache.erase(it);
}

void YaraScanner::remember(
    const QString &path, const FileStamp &stamp, const QList<YaraMatch> &matches)
{
    auto it = m_cache.find(path);
    if (it != m_cache.end()) {
        it->stamp = stamp;
        it->matches = matches;
        m_lru.splice(m_lru.begin(), m_lru, it->lruPosition);
        return;
    }
    // A long-running monitor sees endless distinct paths; keep the recent ones.
    if (m_cache.size() >= MaxCacheEntries) {
        // The list's back is the least recently used path; its hash entry goes with it.
        m_cache.remove(m_lru.back());
        m_lru.pop_back();
    }
    m_lru.push_front(path);
    m_cache.insert(path, CacheEntry { stamp, matches, m_lru.begin() });
}

void YaraScanner::clearCache()
{
    m_cache.clear();
    m_lru.clear();
}
