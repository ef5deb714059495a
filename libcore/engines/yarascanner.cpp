#include "yarascanner.h"

#include "pathcodec.h"
#include "textescape.h"
#include "uniquefd.h"

#include <QDebug>
#include <QSet>

#include <yara.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ScanTimeoutSeconds = 2000;
constexpr int SniffHeadBytes = 4096;
constexpr int SniffInspectBytes = 256;

struct CompilerDeleter
{
    void operator()(YR_COMPILER *compiler) const { yr_compiler_destroy(compiler); }
};
using CompilerPtr = std::unique_ptr<YR_COMPILER, CompilerDeleter>;

// As root, a rule directory or file that someone else could write would let
// that user disable or replace our rules. Empty when trusted, else the reason.
QString untrustedReason(const struct stat &st)
{
    if (geteuid() != 0)
        return QString();
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return QStringLiteral("owned by uid %1").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("writable by group or others");
    return QString();
}

constexpr qint64 MaxIncludeBytes = 16 * 1024 * 1024;

// One warning line for each rule source left out, once per scanner: an
// ignored source means rules that a scan will not apply, and a root admin
// must not read "clean" without knowing it.
void warnIgnored(QSet<QString> *warned, const QString &text)
{
    if (warned->contains(text))
        return;
    warned->insert(text);
    qWarning().noquote() << escapeControlChars(text);
}

struct IncludeContext
{
    QSet<QString> *warned = nullptr;
};

// An included file passes the same trust check as a listed one; an untrusted
// or unreadable include is left out (its text is empty) and named once.
const char *includeCallback(
    const char *includeName, const char *callingFile, const char *, void *userData)
{
    auto *context = static_cast<IncludeContext *>(userData);
    QString path = decodePath(QByteArrayView(includeName));
    if (!path.startsWith(QLatin1Char('/')) && callingFile) {
        const QString caller = decodePath(QByteArrayView(callingFile));
        path = caller.left(caller.lastIndexOf(QLatin1Char('/')) + 1) + path;
    }
    struct stat st;
    const UniqueFd fd = openRegularFile(path, &st);
    // The checked descriptor is what is read: the name may be swapped meanwhile.
    const QString distrust = fd ? untrustedReason(st) : QString();
    QString unread;
    QByteArray content;
    if (!fd)
        unread = QStringLiteral("not a readable regular file");
    else if (st.st_size > MaxIncludeBytes)
        unread = QStringLiteral("larger than %1 bytes").arg(MaxIncludeBytes);
    else if (distrust.isEmpty() && !readDescriptor(fd.get(), MaxIncludeBytes, &content))
        unread = QStringLiteral("read failed");
    if (!distrust.isEmpty() || !unread.isEmpty()) {
        const QString text = distrust.isEmpty()
            ? QStringLiteral("rule include not read: %1 (%2)").arg(path, unread)
            : QStringLiteral("rule include not trusted: %1 (%2)").arg(path, distrust);
        warnIgnored(context->warned, text);
        content.clear();
    }
    char *copy = static_cast<char *>(std::malloc(size_t(content.size()) + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, content.constData(), size_t(content.size()));
    copy[content.size()] = '\0';
    return copy;
}

void freeInclude(const char *content, void *)
{
    std::free(const_cast<char *>(content));
}

CompilerPtr createCompiler(IncludeContext *includes)
{
    YR_COMPILER *compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS)
        return nullptr;
    yr_compiler_set_include_callback(compiler, includeCallback, freeInclude, includes);
    return CompilerPtr(compiler);
}

bool isRuleFileName(const QString &name)
{
    return !name.startsWith(QLatin1Char('.'))
        && (name.endsWith(QLatin1String(".yar"), Qt::CaseInsensitive)
            || name.endsWith(QLatin1String(".yara"), Qt::CaseInsensitive));
}

struct RuleFile
{
    QString path;
    QByteArray nameSpace;
    QByteArray fileName;
    UniqueFd fd;
};

// The compiler reads from the descriptor's offset; rewind before every use
// since an accepted file may be compiled again.
int addRuleFile(YR_COMPILER *compiler, const RuleFile &file)
{
    if (::lseek(file.fd.get(), 0, SEEK_SET) != 0)
        return 1;
    return yr_compiler_add_fd(
        compiler, file.fd.get(), file.nameSpace.constData(), file.fileName.constData());
}

QString compilerMessage(YR_COMPILER *compiler)
{
    char buffer[256] = {};
    yr_compiler_get_error_message(compiler, buffer, sizeof buffer);
    return QString::fromUtf8(buffer, int(strnlen(buffer, sizeof buffer)));
}

// A compiler that has reported an error takes no more files and gives no
// rules (libyara asserts), so after a failure the accepted files are compiled
// again on a fresh one. Files that fail on the rebuild (changed since) are
// dropped as well.
CompilerPtr rebuildCompiler(
    const std::vector<RuleFile> &files, std::vector<size_t> &accepted, IncludeContext *includes)
{
    for (;;) {
        CompilerPtr compiler = createCompiler(includes);
        if (!compiler)
            return nullptr;
        bool clean = true;
        for (size_t i = 0; i < accepted.size(); ++i) {
            if (addRuleFile(compiler.get(), files[accepted[i]]) != 0) {
                accepted.erase(accepted.begin() + i);
                clean = false;
                break;
            }
        }
        if (clean)
            return compiler;
    }
}

int yaraMatchCallback(YR_SCAN_CONTEXT *, int message, void *messageData, void *userData)
{
    if (message != CALLBACK_MSG_RULE_MATCHING)
        return CALLBACK_CONTINUE;
    const auto *rule = static_cast<const YR_RULE *>(messageData);
    YaraMatch match;
    match.rule = QString::fromUtf8(rule->identifier);
    const YR_META *meta = nullptr;
    yr_rule_metas_foreach(rule, meta)
    {
        if (meta->type == META_TYPE_STRING && std::strcmp(meta->identifier, "description") == 0) {
            match.description = QString::fromUtf8(meta->string);
            break;
        }
    }
    static_cast<QList<YaraMatch> *>(userData)->append(std::move(match));
    return CALLBACK_CONTINUE;
}

qint64 nanoseconds(const struct timespec &ts)
{
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Opens the regular file at path for reading without ever opening anything
// else: the O_PATH descriptor does not run a device's or FIFO's open, and the
// reopen through /proc reaches the very inode that was checked.
UniqueFd openCheckedFile(const UniqueFd &probe, const QByteArray &nativePath, const struct stat &st)
{
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", probe.get());
    UniqueFd fd(::open(procPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd || errno != ENOENT)
        return fd;
    // No /proc: open by name without blocking and insist on the same inode.
    fd.reset(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat again;
    if (!fd || ::fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev
        || again.st_ino != st.st_ino)
        return UniqueFd();
    return fd;
}

} // namespace

void YaraScanner::RulesDeleter::operator()(YR_RULES *rules) const
{
    yr_rules_destroy(rules);
}

void YaraScanner::ScannerDeleter::operator()(YR_SCAN_CONTEXT *scanner) const
{
    yr_scanner_destroy(scanner);
}

bool YaraScanner::Stamp::operator==(const Stamp &other) const
{
    return device == other.device && inode == other.inode && size == other.size
        && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
}

YaraScanner::YaraScanner(QObject *parent) : QObject(parent)
{
    if (yr_initialize() == ERROR_SUCCESS)
        m_initialised = true;
    else
        m_lastError = QStringLiteral("yr_initialize failed");
}

YaraScanner::~YaraScanner()
{
    m_scanner.reset();
    m_rules.reset();
    if (m_initialised)
        yr_finalize();
}

bool YaraScanner::addRuleDirectory(const QString &dir)
{
    const QString canonical = canonicalPath(dir);
    struct stat st;
    if (canonical.isEmpty() || !statPath(canonical, &st) || !S_ISDIR(st.st_mode)) {
        m_lastError = QStringLiteral("rule dir not found: %1").arg(dir);
        return false;
    }
    if (m_ruleDirs.contains(canonical))
        return m_initialised;
    const QString reason = untrustedReason(st);
    if (!reason.isEmpty()) {
        m_lastError = QStringLiteral("rule dir not trusted: %1 (%2)").arg(canonical, reason);
        warnIgnored(&m_warned, m_lastError);
        return false;
    }
    m_ruleDirs.append(canonical);
    return compileRules();
}

bool YaraScanner::compileRules()
{
    if (!m_initialised)
        return false;

    QStringList paths;
    for (const QString &dir : qAsConst(m_ruleDirs)) {
        // Listed as bytes: a rule file whose name is not UTF-8 is still ours.
        QStringList names = directoryEntries(dir);
        std::sort(names.begin(), names.end());
        for (const QString &name : qAsConst(names)) {
            const QString path = dir + QLatin1Char('/') + name;
            struct stat st;
            if (isRuleFileName(name) && statPath(path, &st) && S_ISREG(st.st_mode))
                paths << path;
        }
    }
    if (paths.isEmpty()) {
        m_lastError = QStringLiteral("no .yar/.yara rules found in configured dirs");
        return false;
    }

    IncludeContext includes { &m_warned };
    CompilerPtr compiler = createCompiler(&includes);
    if (!compiler) {
        m_lastError = QStringLiteral("yr_compiler_create failed");
        return false;
    }

    bool failed = false;
    std::vector<RuleFile> files;
    files.reserve(paths.size());
    std::vector<size_t> accepted;
    for (const QString &path : qAsConst(paths)) {
        RuleFile file;
        file.path = path;
        // A namespace of its own per file (its full path): a "global" rule of
        // one file then cannot switch off the rules of another.
        file.nameSpace = encodePath(path);
        file.fileName = encodePath(path);
        // Non-blocking so that a FIFO swapped in under a rule name cannot hang us.
        struct stat st;
        file.fd = openRegularFile(path, &st);
        if (!file.fd) {
            m_lastError = QStringLiteral("cannot open rule file %1").arg(path);
            failed = true;
            continue;
        }
        const QString reason = untrustedReason(st);
        if (!reason.isEmpty()) {
            m_lastError = QStringLiteral("rule file not trusted: %1 (%2)").arg(path, reason);
            warnIgnored(&m_warned, m_lastError);
            failed = true;
            continue;
        }
        files.push_back(std::move(file));
        const RuleFile &added = files.back();
        if (addRuleFile(compiler.get(), added) == 0) {
            accepted.push_back(files.size() - 1);
            continue;
        }
        m_lastError = QStringLiteral("rule compile error in %1: %2")
                          .arg(path, compilerMessage(compiler.get()));
        failed = true;
        compiler = rebuildCompiler(files, accepted, &includes);
        if (!compiler) {
            m_lastError = QStringLiteral("yr_compiler_create failed");
            return false;
        }
    }

    YR_RULES *rules = nullptr;
    if (yr_compiler_get_rules(compiler.get(), &rules) != ERROR_SUCCESS || !rules) {
        m_lastError = QStringLiteral("yr_compiler_get_rules failed");
        return false;
    }
    compiler.reset();
    std::unique_ptr<YR_RULES, RulesDeleter> newRules(rules);
    // One scanner per rule set saves its set-up on every file.
    YR_SCANNER *scanner = nullptr;
    if (yr_scanner_create(newRules.get(), &scanner) != ERROR_SUCCESS) {
        m_lastError = QStringLiteral("yr_compiler_get_rules failed");
        return false;
    }
    yr_scanner_set_timeout(scanner, ScanTimeoutSeconds);
    m_scanner.reset(scanner);
    m_rules = std::move(newRules);
    m_compiledFileCount = int(accepted.size());
    m_ruleFiles.clear();
    for (const size_t index : accepted)
        m_ruleFiles << files[index].path;
    clearCache();
    return !(m_compiledFileCount == 0 && failed);
}

QList<YaraMatch> YaraScanner::scanFile(const QString &path)
{
    if (!m_initialised || !m_rules || path.isEmpty())
        return {};

    const QByteArray nativePath = encodePath(path);
    const UniqueFd probe(::open(nativePath.constData(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!probe || ::fstat(probe.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > MaxFileSize)
        return {};

    const Stamp stamp { quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
        nanoseconds(st.st_mtim), nanoseconds(st.st_ctim) };
    const auto cached = m_cache.find(path);
    if (cached != m_cache.end() && cached->stamp == stamp) {
        m_lru.splice(m_lru.begin(), m_lru, cached->lruPosition);
        return cached->matches;
    }

    const UniqueFd fd = openCheckedFile(probe, nativePath, st);
    if (!fd)
        return {};

    if (st.st_size > SniffThreshold && !isScannableContent(fd.get())) {
        remember(path, stamp, {});
        return {};
    }

    QList<YaraMatch> matches;
    if (!runEngine(fd.get(), st.st_size, matches))
        matches.clear();
    remember(path, stamp, matches);
    return matches;
}

bool YaraScanner::runEngine(int fd, qint64 size, QList<YaraMatch> &matches)
{
    ++m_engineScans;
    yr_scanner_set_callback(m_scanner.get(), yaraMatchCallback, &matches);
    if (size > SniffThreshold) {
        // libyara maps the file; its signal guard turns a SIGBUS from a file
        // truncated meanwhile into an error.
        yr_scanner_set_flags(m_scanner.get(), SCAN_FLAGS_FAST_MODE);
        return yr_scanner_scan_fd(m_scanner.get(), fd) == ERROR_SUCCESS;
    }
    // Small files: one read into a reused buffer is cheaper than mapping,
    // faulting in and unmapping them, and a buffer we own needs no signal
    // guard (whose set-up costs a dozen system calls per file).
    if (!m_readBuffer)
        m_readBuffer.reset(new unsigned char[SniffThreshold]);
    size_t got = 0;
    while (got < size_t(size)) {
        const ssize_t n = ::pread(fd, m_readBuffer.get() + got, size_t(size) - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // shrunk since the stamp was taken; the next look rescans
        got += size_t(n);
    }
    yr_scanner_set_flags(m_scanner.get(), SCAN_FLAGS_FAST_MODE | SCAN_FLAGS_NO_TRYCATCH);
    return yr_scanner_scan_mem(m_scanner.get(), m_readBuffer.get(), got) == ERROR_SUCCESS;
}

bool YaraScanner::isScannableContent(int fd) const
{
    unsigned char head[SniffHeadBytes];
    const ssize_t length = ::pread(fd, head, sizeof head, 0);
    if (length <= 0)
        return false;
    if (length >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return true;
    if (length >= 2 && head[0] == '#' && head[1] == '!')
        return true;
    const int inspected = int(std::min<ssize_t>(length, SniffInspectBytes));
    int printable = 0;
    for (int i = 0; i < inspected; ++i) {
        const unsigned char c = head[i];
        if (c == 0x00 || c == 0xff)
            return false;
        if ((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n' || c == '\r')
            ++printable;
    }
    return printable >= inspected * 9 / 10;
}

void YaraScanner::remember(const QString &path, const Stamp &stamp, const QList<YaraMatch> &matches)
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
