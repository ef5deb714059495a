/*
 * Keeps compiled rule sets as files in one private directory, each named from a hash of its key.
 * The constructor creates and checks the directory and holds its descriptor, and every later call
 * works relative to that descriptor; when the check fails, load and store do nothing. store writes
 * a header (magic, version, key, include stamps, metadata), lets the caller append the rules,
 * renames the file into place and then trims old entries. load checks the same header and the
 * include stamps before giving the caller the descriptor and the offset where the rules begin.
 */
#include "yararulecache.h"

#include "pathcodec.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Written first in every entry together with FormatVersion; load refuses an entry whose pair
// differs.
constexpr quint32 Magic = 0x48565243;
constexpr quint32 FormatVersion = 1;
// Upper bound on an entry file's size (512 MiB), checked on the open descriptor before any byte is
// read.
constexpr qint64 MaxEntryBytes = 512 * 1024 * 1024;
const QByteArray EntrySuffix = QByteArrayLiteral(".rules");

// What libyara would load must come from this user alone.
bool isOwnAndClosed(const struct stat &st)
{
    // The owner must be the effective user, and no group or other permission bit may be set, not
    // even read.
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

QByteArray entryName(const QByteArray &key)
{
    // Uses the first 40 hex digits of the key's SHA-256 plus the suffix. The full key is also
    // stored inside the entry and compared on load, so two keys that share a name only cause a
    // miss.
    return QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(40) + EntrySuffix;
}

bool makeParents(const QString &dir)
{
    const QString absolute = absolutePath(dir);
    // Creates each ancestor with mode 0755 and tolerates EEXIST, but skips the last component: for
    // /a/b/c it makes /a and /a/b and leaves c to the constructor.
    for (qsizetype at = absolute.indexOf(QLatin1Char('/'), 1); at > 0;
         at = absolute.indexOf(QLatin1Char('/'), at + 1)) {
        const QByteArray parent = encodePath(QStringView(absolute).left(at));
        if (::mkdir(parent.constData(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

YaraRuleCache::YaraRuleCache(const QString &dir)
{
    if (dir.isEmpty() || !makeParents(dir))
        return;
    const QByteArray native = encodePath(dir);
    // The final directory gets mode 0700; an existing one is accepted here and checked below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return;
    // The descriptor checked is the one used: the name may be swapped meanwhile.
    UniqueFd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !isOwnAndClosed(st))
        return;
    m_dir = std::move(fd);
}

QByteArray YaraRuleCache::stampOf(const QString &path)
{
    struct stat st;
    // A failed stat gives an empty stamp, so an include that is still absent matches an entry
    // recorded while it was absent.
    return statPath(path, &st) ? stampOf(st) : QByteArray();
}

QByteArray YaraRuleCache::stampOf(const struct stat &st)
{
    return QByteArray::number(quint64(st.st_dev)) + ' ' + QByteArray::number(quint64(st.st_ino))
        + ' ' + QByteArray::number(qint64(st.st_size)) + ' '
        + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ' '
        + QByteArray::number(qint64(st.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qint64(st.st_ctim.tv_nsec)) + ' '
        + QByteArray::number(quint32(st.st_mode), 8) + ' ' + QByteArray::number(quint32(st.st_uid));
}

bool YaraRuleCache::load(const QByteArray &key, Entry *entry,
    const std::function<bool(int fd, qint64 offset)> &readRules) const
{
    if (!m_dir)
        return false;
    const UniqueFd fd(::openat(
        m_dir.get(), entryName(key).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !isOwnAndClosed(st)
        || st.st_size > MaxEntryBytes)
        return false;

    qint64 headBytes = 0;
    {
        QFile file;
        // DontCloseHandle keeps fd open for readRules after the QFile is destroyed.
        if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            return false;
        QDataStream in(&file);
        in.setVersion(QDataStream::Qt_6_0);
        quint32 magic = 0;
        quint32 version = 0;
        QByteArray storedKey;
        in >> magic >> version;
        if (magic != Magic || version != FormatVersion)
            return false;
        in >> storedKey >> entry->includes >> entry->metadata;
        if (in.status() != QDataStream::Ok || storedKey != key)
            return false;
        // The position just past the header, where the rule bytes begin; readRules receives it as
        // its offset.
        headBytes = file.pos();
    }
    // Any include whose stamp changed, or that appeared or vanished since recording, rejects the
    // entry.
    for (const auto &[path, stamp] : qAsConst(entry->includes)) {
        if (stampOf(path) != stamp)
            return false;
    }
    return readRules(fd.get(), headBytes);
}

void YaraRuleCache::store(
    const QByteArray &key, const Entry &entry, const std::function<bool(int fd)> &writeRules) const
{
    if (!m_dir)
        return;
    QByteArray head;
    {
        QDataStream out(&head, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_0);
        out << Magic << FormatVersion << key << entry.includes << entry.metadata;
    }
    // Written aside and renamed over: a reader sees the old entry or the new
    // one, never a part.
    const QByteArray name = entryName(key);
    // The pid in the name keeps writers in different processes from sharing a temporary file, and
    // the .new ending keeps it out of dropOldEntries' count.
    const QByteArray temporary = name + '.' + QByteArray::number(::getpid()) + ".new";
    bool written = false;
    ::unlinkat(m_dir.get(), temporary.constData(), 0); // left by a crash of a process of that pid
    {
        const UniqueFd fd(::openat(m_dir.get(), temporary.constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A failure in open, the header write or writeRules leaves written false, and the
        // temporary file is then removed.
        written = fd && writeDescriptor(fd.get(), head) && writeRules(fd.get());
    }
    if (!written
        || ::renameat(m_dir.get(), temporary.constData(), m_dir.get(), name.constData()) != 0) {
        ::unlinkat(m_dir.get(), temporary.constData(), 0);
        return;
    }
    dropOldEntries();
}

void YaraRuleCache::dropOldEntries() const
{
    struct DirCloser
    {
        void operator()(DIR *dir) const { ::closedir(dir); }
    };
    // A separate descriptor is needed because fdopendir takes ownership of it and closedir closes
    // it, which must not happen to m_dir.
    const int listFd = ::openat(m_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listFd));
    if (!listing) {
        ::close(listFd);
        return;
    }
    std::vector<std::pair<qint64, QByteArray>> entries; // mtime, name
    while (const struct dirent *item = ::readdir(listing.get())) {
        const QByteArray name(item->d_name);
        struct stat st;
        if (name.endsWith(EntrySuffix)
            && ::fstatat(m_dir.get(), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entries.emplace_back(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, name);
    }
    if (entries.size() <= size_t(KeptEntries))
        return;
    // Sorts newest first by mtime in nanoseconds, with ties broken by name. With 6 entries and
    // KeptEntries 4, the two oldest are unlinked.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a > b; });
    for (size_t i = KeptEntries; i < entries.size(); ++i)
        ::unlinkat(m_dir.get(), entries[i].second.constData(), 0);
}
