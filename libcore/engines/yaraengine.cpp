#include "yaraengine.h"

#include "pathcodec.h"
#include "yararuleset.h"

#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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
    auto *matches = static_cast<QList<YaraMatch> *>(userData);
    // Rule files load in namespaces of their own, so two of them may define
    // one name; a match list names it once.
    match.rule = QString::fromUtf8(rule->identifier);
    for (const YaraMatch &earlier : qAsConst(*matches)) {
        if (earlier.rule == match.rule)
            return CALLBACK_CONTINUE;
    }
    const YR_META *meta = nullptr;
    yr_rule_metas_foreach(rule, meta)
    {
        if (meta->type == META_TYPE_STRING && std::strcmp(meta->identifier, "description") == 0) {
            match.description = QString::fromUtf8(meta->string);
            break;
        }
    }
    matches->append(std::move(match));
    return CALLBACK_CONTINUE;
}

qint64 nanoseconds(const struct timespec &ts)
{
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

YaraEngine::Probe YaraEngine::probe(const QString &path, Target *target)
{
    if (path.isEmpty())
        return Probe::Unreadable;
    target->nativePath = encodePath(path);
    target->probe = openNativePath(target->nativePath, O_PATH | O_CLOEXEC);
    if (!target->probe || ::fstat(target->probe.get(), &target->st) != 0)
        return Probe::Unreadable;
    if (!S_ISREG(target->st.st_mode) || target->st.st_size > MaxFileSize)
        return Probe::NotScanned;
    target->stamp = FileStamp::of(target->st);
    return Probe::Ready;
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
    size_t got = 0;
    if (!readWhole(fd.get(), target.st.st_size, &got))
        return Outcome::Unopened;
    // Our own buffer cannot fault, so libyara's signal guard (not safe when
    // several threads fault at once, and a dozen system calls per file) is
    // not needed.
    yr_scanner_set_callback(m_scanner.get(), yaraMatchCallback, matches);
    yr_scanner_set_flags(m_scanner.get(), SCAN_FLAGS_FAST_MODE | SCAN_FLAGS_NO_TRYCATCH);
    if (yr_scanner_scan_mem(m_scanner.get(), m_readBuffer.get(), got) == ERROR_SUCCESS)
        return Outcome::Scanned;
    matches->clear();
    return Outcome::Failed;
}

// Reads up to size bytes (the size when probed); a file that shrank since
// gives what it still holds, one that grew its first size bytes.
bool YaraEngine::readWhole(int fd, qint64 size, size_t *got)
{
    const size_t want = size_t(std::clamp<qint64>(size, 0, MaxFileSize));
    // Made once at the largest size: only the pages a file reaches are ever
    // touched, once each for the engine's life, where growing the buffer
    // would fault a fresh one in for every larger file.
    if (!m_readBuffer)
        m_readBuffer.reset(new unsigned char[size_t(MaxFileSize)]);
    *got = 0;
    while (*got < want) {
        const ssize_t n = ::pread(fd, m_readBuffer.get() + *got, want - *got, off_t(*got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // shrunk since the stamp was taken; the next look rescans
        *got += size_t(n);
    }
    return true;
}

void YaraEngine::releaseReadPages()
{
    if (!m_readBuffer)
        return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin
        = (uintptr_t(m_readBuffer.get()) + SniffThreshold + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(m_readBuffer.get()) + MaxFileSize) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}
