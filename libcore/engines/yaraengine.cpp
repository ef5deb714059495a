#include "yaraengine.h"

#include "pathcodec.h"
#include "yararuleset.h"

#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int ScanTimeoutSeconds = 2000;
constexpr int SniffHeadBytes = 4096;
constexpr int SniffInspectBytes = 256;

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

// Large files are scanned only when they look like programs, scripts or text.
bool isScannableContent(int fd)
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

} // namespace

FileStamp FileStamp::of(const struct stat &st)
{
    return { FileIdentity::of(st), qint64(st.st_size), nanoseconds(st.st_mtim),
        nanoseconds(st.st_ctim) };
}

bool FileStamp::operator==(const FileStamp &other) const
{
    return identity == other.identity && size == other.size && mtimeNs == other.mtimeNs
        && ctimeNs == other.ctimeNs;
}

void YaraEngine::ScannerDeleter::operator()(YR_SCAN_CONTEXT *scanner) const
{
    yr_scanner_destroy(scanner);
}

YaraEngine::YaraEngine(std::shared_ptr<const YaraRuleSet> rules) : m_rules(std::move(rules))
{
    YR_SCANNER *scanner = nullptr;
    if (!m_rules || yr_scanner_create(m_rules->handle(), &scanner) != ERROR_SUCCESS)
        return;
    yr_scanner_set_timeout(scanner, ScanTimeoutSeconds);
    m_scanner.reset(scanner);
}

YaraEngine::~YaraEngine() = default;

bool YaraEngine::probe(const QString &path, Target *target)
{
    if (path.isEmpty())
        return false;
    target->nativePath = encodePath(path);
    target->probe.reset(::open(target->nativePath.constData(), O_PATH | O_CLOEXEC));
    if (!target->probe || ::fstat(target->probe.get(), &target->st) != 0
        || !S_ISREG(target->st.st_mode) || target->st.st_size > MaxFileSize)
        return false;
    target->stamp = FileStamp::of(target->st);
    return true;
}

YaraEngine::Outcome YaraEngine::scan(const Target &target, QList<YaraMatch> *matches)
{
    matches->clear();
    if (!m_scanner)
        return Outcome::Failed;
    const UniqueFd fd = openCheckedFile(target.probe, target.nativePath, target.st);
    if (!fd)
        return Outcome::Unopened;
    if (target.st.st_size > SniffThreshold && !isScannableContent(fd.get()))
        return Outcome::Skipped;
    if (runEngine(fd.get(), target.st.st_size, matches))
        return Outcome::Scanned;
    matches->clear();
    return Outcome::Failed;
}

bool YaraEngine::runEngine(int fd, qint64 size, QList<YaraMatch> *matches)
{
    yr_scanner_set_callback(m_scanner.get(), yaraMatchCallback, matches);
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
