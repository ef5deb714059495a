#include "yarascanner.h"

#include "uniquefd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <yara.h>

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

CompilerPtr createCompiler()
{
    YR_COMPILER *compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS)
        return nullptr;
    return CompilerPtr(compiler);
}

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
CompilerPtr rebuildCompiler(const std::vector<RuleFile> &files, std::vector<size_t> &accepted)
{
    for (;;) {
        CompilerPtr compiler = createCompiler();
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
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    struct stat st;
    if (canonical.isEmpty() || ::stat(QFile::encodeName(canonical).constData(), &st) != 0
        || !S_ISDIR(st.st_mode)) {
        m_lastError = QStringLiteral("rule dir not found: %1").arg(dir);
        return false;
    }
    if (m_ruleDirs.contains(canonical))
        return m_initialised;
    const QString reason = untrustedReason(st);
    if (!reason.isEmpty()) {
        m_lastError = QStringLiteral("rule dir not trusted: %1 (%2)").arg(canonical, reason);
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
        const QFileInfoList entries = QDir(dir).entryInfoList(
            { QStringLiteral("*.yar"), QStringLiteral("*.yara") }, QDir::Files, QDir::Name);
        for (const QFileInfo &entry : entries)
            paths << entry.absoluteFilePath();
    }
    if (paths.isEmpty()) {
        m_lastError = QStringLiteral("no .yar/.yara rules found in configured dirs");
        return false;
    }

    CompilerPtr compiler = createCompiler();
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
        file.nameSpace = QFileInfo(path).completeBaseName().toUtf8();
        file.fileName = path.toUtf8();
        // Non-blocking so that a FIFO swapped in under a rule name cannot hang us.
        file.fd.reset(::open(
            QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st;
        if (!file.fd || ::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            m_lastError = QStringLiteral("cannot open rule file %1").arg(path);
            failed = true;
            continue;
        }
        const QString reason = untrustedReason(st);
        if (!reason.isEmpty()) {
            m_lastError = QStringLiteral("rule file not trusted: %1 (%2)").arg(path, reason);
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
        compiler = rebuildCompiler(files, accepted);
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
    clearCache();
    return !(m_compiledFileCount == 0 && failed);
}

QList<YaraMatch> YaraScanner::scanFile(const QString &path)
{
    if (!m_initialised || !m_rules || path.isEmpty())
        return {};

    const QByteArray nativePath = QFile::encodeName(path);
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
