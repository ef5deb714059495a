/*
 * Converts file names between raw bytes and QString without loss, and opens, stats and walks paths
 * by descriptor. decodePath keeps well-formed UTF-8 and turns each other byte into a low surrogate
 * U+DC80–U+DCFF, which encodePath turns back into that byte, so every byte name survives the round
 * trip. The open helpers take the encoded bytes; openRegularFile checks a name through an O_PATH
 * descriptor and then reopens that same file for reading.
 */
#include "pathcodec.h"

#include <QDir>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// A byte b that decodes to nothing becomes U+DC00 + b, a low surrogate that well-formed UTF-8
// never yields.
constexpr char16_t kEscapeBase = 0xDC00;

// Length of the well-formed UTF-8 sequence at data[0..size), 0 when there is
// none. Overlong forms, encoded surrogates and code points above U+10FFFF are
// not well formed: an encoded surrogate must not decode to one of our escapes.
int sequenceLength(const unsigned char *data, qsizetype size, char32_t *codePoint)
{
    const unsigned char lead = data[0];
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // E0 needs a second byte of A0 or more, barring overlong forms; ED stops at 9F, barring
        // the surrogates D800–DFFF and so any clash with the escapes.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name is not well formed: its lead byte is escaped
    // alone.
    if (size < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char c = data[i];
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
        // E2 82 AC: value starts at 0x2, becomes (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C
        // = 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    *codePoint = value;
    return length;
}

void appendUtf8(QByteArray &out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};

} // namespace

// Each byte that starts no well-formed sequence becomes one escape and decoding goes on at the
// next byte, so "a", 0xFF, "b" gives a, U+DCFF, b.
QString decodePath(QByteArrayView bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    QString out;
    out.reserve(size);
    for (qsizetype i = 0; i < size;) {
        char32_t cp = 0;
        const int length = sequenceLength(data + i, size - i, &cp);
        if (length == 0) {
            out += QChar(char16_t(kEscapeBase + data[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += length;
    }
    return out;
}

// Inverse of decodePath for every string it makes; a lone surrogate outside the escapes has no
// UTF-8 form and is written as U+FFFD, so such a string does not come back the same.
QByteArray encodePath(QStringView path)
{
    QByteArray out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t u = path[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < path.size()
            && QChar::isLowSurrogate(path[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, path[i + 1].unicode()));
            ++i;
        } else if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
            // Only U+DC80–U+DCFF are escapes; U+DC00–U+DC7F, which decodePath never makes, fall to
            // U+FFFD below.
            out += char(u - kEscapeBase);
        } else if (QChar::isSurrogate(u)) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// Like openat on dirFd, but a name of PATH_MAX bytes or more is opened piece by piece, each piece
// a folder opened with O_PATH relative to the one before.
UniqueFd openNativePath(const QByteArray &path, int flags, int dirFd)
{
    if (path.size() < PATH_MAX)
        return UniqueFd(::openat(dirFd, path.constData(), flags));
    UniqueFd folder;
    int base = dirFd;
    qsizetype start = 0;
    while (path.size() - start >= PATH_MAX) {
        // The longest piece that ends in '/' and fits; "/" alone for a
        // leading slash.
        const qsizetype cut = path.lastIndexOf('/', start + PATH_MAX - 2);
        if (cut < start) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        // The piece runs from start through the slash at cut: at most PATH_MAX − 1 bytes, which
        // with the closing NUL fits PATH_MAX.
        const QByteArray piece = path.mid(start, cut - start + 1);
        UniqueFd next(::openat(base, piece.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next)
            return UniqueFd();
        folder = std::move(next);
        base = folder.get();
        // A piece after the first must not begin with '/' (it would restart
        // at the root): extra slashes are passed over.
        start = cut + 1;
        while (start < path.size() && path.at(start) == '/')
            ++start;
    }
    // The rest, now under PATH_MAX, gets the caller's flags; a name ending in '/' leaves no rest,
    // so the last folder is opened as ".".
    return UniqueFd(::openat(base, start < path.size() ? path.constData() + start : ".", flags));
}

namespace {

// Long names go through openNativePath, where O_PATH with O_NOFOLLOW opens a final link itself, so
// fstat describes the link as lstat would.
bool statNative(const QString &path, struct stat *st, bool followLink)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = encodePath(path);
    if (native.size() < PATH_MAX)
        return (followLink ? ::stat(native.constData(), st) : ::lstat(native.constData(), st)) == 0;
    const UniqueFd fd = openNativePath(native, O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    return fd && ::fstat(fd.get(), st) == 0;
}

} // namespace

bool statPath(const QString &path, struct stat *st)
{
    return statNative(path, st, true);
}

bool lstatPath(const QString &path, struct stat *st)
{
    return statNative(path, st, false);
}

UniqueFd openCheckedFile(const UniqueFd &probe, const QByteArray &nativePath, const struct stat &st)
{
    // Opening /proc/self/fd/N reopens the very file probe refers to, so a name swapped after the
    // caller's fstat cannot change what is read.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", probe.get());
    UniqueFd fd(::open(procPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // Only ENOENT, as when /proc is not mounted, falls back to the name; any other failure is
    // returned as it is.
    if (fd || errno != ENOENT)
        return fd;
    // No /proc: open by name without blocking and insist on the same inode.
    fd = openNativePath(nativePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat again;
    // Device and inode must match st: a name that now reaches another file, a swapped-in FIFO
    // included, gives an empty descriptor.
    if (!fd || ::fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev
        || again.st_ino != st.st_ino)
        return UniqueFd();
    return fd;
}

// st, when given, gets the probe's stat: all zero when nothing could be opened or statted, filled
// when the file is not regular or only its reading open failed; the descriptor is empty in each of
// these cases.
UniqueFd openRegularFile(const QString &path, struct stat *st)
{
    struct stat own;
    struct stat *info = st ? st : &own;
    *info = {};
    if (path.isEmpty())
        return UniqueFd();
    const QByteArray native = encodePath(path);
    const UniqueFd probe = openNativePath(native, O_PATH | O_CLOEXEC);
    if (!probe || ::fstat(probe.get(), info) != 0) {
        *info = {};
        return UniqueFd();
    }
    if (!S_ISREG(info->st_mode))
        return UniqueFd();
    return openCheckedFile(probe, native, *info);
}

bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *content)
{
    content->clear();
    const UniqueFd fd = openRegularFile(path);
    return fd && readDescriptor(fd.get(), maxBytes, content);
}

// true means no read failed, not that all was read: reading stops at maxBytes. With maxBytes
// 100,000 the reads ask for 65,536 then at most 34,464 bytes.
bool readDescriptor(int fd, qint64 maxBytes, QByteArray *content)
{
    content->clear();
    char buffer[65536];
    while (content->size() < maxBytes) {
        const qint64 want = std::min<qint64>(sizeof buffer, maxBytes - content->size());
        const ssize_t n = ::read(fd, buffer, size_t(want));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        content->append(buffer, n);
    }
    return true;
}

bool writeDescriptor(int fd, const char *data, qint64 size)
{
    // Short writes resume where they stopped; a write of 0 bytes counts as failure, so the loop
    // cannot spin.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

QStringList directoryEntries(const QString &dir)
{
    QStringList names;
    std::unique_ptr<DIR, DirCloser> handle(::opendir(encodePath(dir).constData()));
    if (!handle)
        return names;
    while (const struct dirent *entry = ::readdir(handle.get())) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        names.append(decodePath(QByteArrayView(name)));
    }
    return names;
}

namespace {

// Opens folder one component at a time from "/" or from trustedBase, each with O_NOFOLLOW so no
// link on the way is followed; with createMode 0 or more, missing components are made. On failure
// errno holds the failing call's error and stoppedAt the part of the path reached.
UniqueFd walkFolder(
    const QString &folder, const QString &trustedBase, int createMode, QString *stoppedAt)
{
    const QByteArray path = encodePath(folder);
    const auto stop = [&](qsizetype reached) {
        const int error = errno;
        if (stoppedAt)
            *stoppedAt = decodePath(QByteArrayView(path.constData(), reached));
        errno = error;
        return UniqueFd();
    };
    if (!path.startsWith('/')) {
        errno = EINVAL;
        return stop(0);
    }
    qsizetype at = 0;
    UniqueFd current;
    // trustedBase itself is opened by name, links and all, and only the part below it is walked:
    // "/home/u" under "/home" resumes at byte 5.
    if (!trustedBase.isEmpty() && trustedBase != folder && isUnder(folder, trustedBase)) {
        at = encodePath(trustedBase).size();
        current.reset(
            ::open(encodePath(trustedBase).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!current)
        return stop(at);
    while (at < path.size()) {
        while (at < path.size() && path.at(at) == '/')
            ++at;
        qsizetype end = path.indexOf('/', at);
        if (end < 0)
            end = path.size();
        const QByteArray part = path.mid(at, end - at);
        at = end;
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            errno = EINVAL;
            return stop(at);
        }
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(current.get(), part.constData(), flags));
        // EEXIST, when the component appeared in between, is let through: the second open decides,
        // failing on a link or a non-folder.
        if (!next && errno == ENOENT && createMode >= 0) {
            if (::mkdirat(current.get(), part.constData(), mode_t(createMode)) != 0
                && errno != EEXIST)
                return stop(at);
            next.reset(::openat(current.get(), part.constData(), flags));
        }
        if (!next)
            return stop(at);
        current = std::move(next);
    }
    UniqueFd opened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened)
        return stop(path.size());
    return opened;
}

} // namespace

UniqueFd openFolderNoFollow(const QString &folder)
{
    return walkFolder(folder, QString(), -1, nullptr);
}

UniqueFd makeFolderNoFollow(
    const QString &folder, const QString &trustedBase, mode_t mode, QString *stoppedAt)
{
    return walkFolder(folder, trustedBase, int(mode), stoppedAt);
}

QString canonicalPath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(encodePath(path).constData(), nullptr), &std::free);
    return resolved ? decodePath(QByteArrayView(resolved.get())) : QString();
}

QString absolutePath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(path);
    char buffer[PATH_MAX];
    const QString cwd = ::getcwd(buffer, sizeof buffer) ? decodePath(QByteArrayView(buffer))
                                                        : QDir::currentPath();
    return QDir::cleanPath(cwd + QLatin1Char('/') + path);
}

QString fileNameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString suffixOf(const QString &path)
{
    const QString name = fileNameOf(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString linkTarget(const QString &path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(encodePath(path).constData(), buffer, sizeof buffer);
    // readlink does not end the text with NUL, so n bounds it; a target that fills the buffer may
    // be cut short and gives empty text.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return QString();
    return decodePath(QByteArrayView(buffer, n));
}

QString joinPath(const QString &dir, const QString &name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

bool isUnder(const QString &path, const QString &root)
{
    // A text prefix on a component boundary: "/tmp/x" is under "/tmp", "/tmpx" is not, and root
    // "/" takes every absolute path; path.at(root.size()) is reached only when path is longer than
    // root.
    return path == root
        || (path.startsWith(root)
            && (root.endsWith(QLatin1Char('/')) || path.at(root.size()) == QLatin1Char('/')));
}
