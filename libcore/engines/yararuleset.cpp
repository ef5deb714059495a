#include "yararuleset.h"

#include "pathcodec.h"
#include "uniquefd.h"
#include "yararulecache.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QMap>
#include <QSet>
#include <QThread>

#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 MaxIncludeBytes = 16 * 1024 * 1024;

struct CompilerDeleter
{
    void operator()(YR_COMPILER *compiler) const { yr_compiler_destroy(compiler); }
};
using CompilerPtr = std::unique_ptr<YR_COMPILER, CompilerDeleter>;

// What one compilation met besides the listed files: its warnings, each
// text once, with the directory whose file was being compiled, and every
// include it asked for, with the include's stamp (for the rule cache).
struct WarningLog
{
    QSet<QString> warned;
    QList<YaraRuleSet::Warning> *out = nullptr;
    int dirIndex = 0;
    QMap<QString, QByteArray> includes;
    bool includeChanged = false; // while it was read: the outcome is not to be kept
    // The compiler at work and the resolved path of each file it is reading,
    // the listed one first: libyara names an included file by the text of
    // its include statement, which is relative to the including file.
    YR_COMPILER *compiler = nullptr;
    QStringList chain;
    // libyara's first error for the file being added: where and what.
    QString errorFile;
    int errorLine = 0;
    QString errorMessage;

    void add(const QString &text)
    {
        if (warned.contains(text))
            return;
        warned.insert(text);
        out->append({ dirIndex, text });
    }
};

// An included file passes the same trust check as a listed one; an untrusted
// or unreadable include is left out (its text is empty) and named once.
const char *includeCallback(
    const char *includeName, const char *callingFile, const char *, void *userData)
{
    auto *log = static_cast<WarningLog *>(userData);
    QString path = decodePath(QByteArrayView(includeName));
    // libyara's stack of file names holds the including file on top while it
    // asks; the include is pushed after it is read.
    const qsizetype depth = log->compiler ? qsizetype(log->compiler->file_name_stack_ptr) : 0;
    if (!path.startsWith(QLatin1Char('/'))) {
        QString caller;
        if (depth >= 1 && depth <= log->chain.size())
            caller = log->chain.at(depth - 1);
        else if (callingFile)
            caller = decodePath(QByteArrayView(callingFile));
        path = caller.left(caller.lastIndexOf(QLatin1Char('/')) + 1) + path;
    }
    if (depth >= 0 && depth <= log->chain.size()) {
        log->chain.resize(depth);
        log->chain.append(path);
    }
    const QByteArray stamp = YaraRuleCache::stampOf(path);
    struct stat st;
    const UniqueFd fd = openRegularFile(path, &st);
    // The checked descriptor is what is read: the name may be swapped meanwhile.
    const QString distrust = fd ? untrustedRuleSource(st) : QString();
    QString unread;
    QByteArray content;
    if (!fd)
        unread = QStringLiteral("not a readable regular file");
    else if (st.st_size > MaxIncludeBytes)
        unread = QStringLiteral("larger than %1 bytes").arg(MaxIncludeBytes);
    else if (distrust.isEmpty() && !readDescriptor(fd.get(), MaxIncludeBytes, &content))
        unread = QStringLiteral("read failed");
    if (!distrust.isEmpty() || !unread.isEmpty()) {
        log->add(distrust.isEmpty()
                ? QStringLiteral("rule include not read: %1 (%2)").arg(path, unread)
                : QStringLiteral("rule include not trusted: %1 (%2)").arg(path, distrust));
        content.clear();
    }
    if (YaraRuleCache::stampOf(path) != stamp || log->includes.value(path, stamp) != stamp)
        log->includeChanged = true;
    log->includes.insert(path, stamp);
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

// Keeps the first error of a file: the compiler takes nothing more after it.
// Warnings (such as a slow rule) are no failure.
void compilerCallback(
    int level, const char *fileName, int line, const YR_RULE *, const char *message, void *userData)
{
    auto *log = static_cast<WarningLog *>(userData);
    if (level != YARA_ERROR_LEVEL_ERROR || !log->errorMessage.isEmpty())
        return;
    // The file being read when it failed, as resolved: libyara names an
    // include by the text of its statement.
    const qsizetype depth = log->compiler ? qsizetype(log->compiler->file_name_stack_ptr) : 0;
    if (depth >= 1 && depth <= log->chain.size())
        log->errorFile = log->chain.at(depth - 1);
    else if (fileName)
        log->errorFile = decodePath(QByteArrayView(fileName));
    log->errorLine = line;
    log->errorMessage = message ? QString::fromUtf8(message) : QStringLiteral("unknown error");
}

CompilerPtr createCompiler(WarningLog *log)
{
    YR_COMPILER *compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS)
        return nullptr;
    yr_compiler_set_include_callback(compiler, includeCallback, freeInclude, log);
    yr_compiler_set_callback(compiler, compilerCallback, log);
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
    QByteArray stamp; // when listed
    QByteArray nativePath; // the namespace and the name includes are found beside
    int dirIndex = 0;
    qint64 size = 0; // when listed
    bool trusted = false; // when listed
    UniqueFd fd;
};

// The compiler reads from the descriptor's offset; rewind before every use
// since a file may be compiled again after another one failed.
int addRuleFile(YR_COMPILER *compiler, const RuleFile &file, WarningLog *log)
{
    log->dirIndex = file.dirIndex;
    log->compiler = compiler;
    log->chain = QStringList { file.path };
    log->errorFile.clear();
    log->errorLine = 0;
    log->errorMessage.clear();
    if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
        log->errorMessage = QString::fromLocal8Bit(std::strerror(errno));
        return 1;
    }
    // A namespace of its own per file (its full path): a "global" rule of
    // one file then cannot switch off the rules of another.
    return yr_compiler_add_fd(
        compiler, file.fd.get(), file.nativePath.constData(), file.nativePath.constData());
}

QString compilerMessage(YR_COMPILER *compiler)
{
    char buffer[256] = {};
    yr_compiler_get_error_message(compiler, buffer, sizeof buffer);
    return QString::fromUtf8(buffer, int(strnlen(buffer, sizeof buffer)));
}

// Names a file that did not compile with libyara's file, line and message,
// once among the warnings (the yara tool names them, too), and gives the
// error text.
QString compileError(const RuleFile &file, YR_COMPILER *compiler, WarningLog *log)
{
    const QString message
        = log->errorMessage.isEmpty() ? compilerMessage(compiler) : log->errorMessage;
    QString where;
    if (!log->errorFile.isEmpty() && log->errorFile != file.path)
        where = log->errorFile + QStringLiteral(", ");
    if (log->errorLine > 0)
        where += QStringLiteral("line %1: ").arg(log->errorLine);
    log->add(QStringLiteral("rule file not compiled: %1 (%2%3)").arg(file.path, where, message));
    return QStringLiteral("rule compile error in %1: %2").arg(file.path, message);
}

// Compiles the accepted files together on a fresh compiler. Each of them has
// compiled before, but one may fail now (changed since, or a limit of the
// whole set): it is dropped and the rest compiled again.
CompilerPtr rebuildCompiler(
    const std::vector<RuleFile> &files, std::vector<size_t> &accepted, WarningLog *log)
{
    for (;;) {
        CompilerPtr compiler = createCompiler(log);
        if (!compiler)
            return nullptr;
        bool clean = true;
        for (size_t i = 0; i < accepted.size(); ++i) {
            if (addRuleFile(compiler.get(), files[accepted[i]], log) != 0) {
                (void)compileError(files[accepted[i]], compiler.get(), log);
                accepted.erase(accepted.begin() + i);
                clean = false;
                break;
            }
        }
        if (clean)
            return compiler;
    }
}

// The top-level rule files of each folder in name order, folder by folder.
std::vector<RuleFile> listRuleFiles(const QStringList &dirs)
{
    std::vector<RuleFile> files;
    for (int dirIndex = 0; dirIndex < dirs.size(); ++dirIndex) {
        const QString &dir = dirs.at(dirIndex);
        // Listed as bytes: a rule file whose name is not UTF-8 is still ours.
        QStringList names = directoryEntries(dir);
        std::sort(names.begin(), names.end());
        for (const QString &name : qAsConst(names)) {
            RuleFile file;
            file.path = dir + QLatin1Char('/') + name;
            file.dirIndex = dirIndex;
            struct stat st;
            if (isRuleFileName(name) && statPath(file.path, &st) && S_ISREG(st.st_mode)) {
                file.stamp = YaraRuleCache::stampOf(st);
                file.size = qint64(st.st_size);
                file.trusted = untrustedRuleSource(st).isEmpty();
                files.push_back(std::move(file));
            }
        }
    }
    return files;
}

// SHA-256 of a whole rule file, read a block at a time; empty when it cannot
// be read or names an include: includes resolve beside each copy and may
// differ, so such a file is never taken for another.
QByteArray wholeFileDigest(const QString &path)
{
    const UniqueFd fd = openRegularFile(path);
    if (!fd)
        return QByteArray();
    static constexpr char Include[] = "include";
    constexpr qsizetype Overlap = sizeof Include - 2;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QByteArray tail; // the last bytes of the block before, for a word cut in two
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), size_t(block.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        const QByteArrayView got(block.constData(), n);
        const qsizetype edge = std::min<qsizetype>(n, Overlap);
        if (QByteArray(tail).append(got.first(edge)).contains(Include) || got.contains(Include))
            return QByteArray();
        hash.addData(got);
        tail = tail.append(got.last(edge)).right(Overlap);
    }
    return hash.result();
}

// A rule file reached twice (the same file through two folders, or a copy of
// it: the checkout's rules and the build's) is compiled once, where it is
// first listed. Only files of a size met before are read to compare, each
// whole: a shared beginning makes no copy.
void dropDuplicates(std::vector<RuleFile> &files)
{
    QHash<qint64, std::vector<size_t>> bySize;
    QHash<size_t, QByteArray> digests;
    const auto digestOf = [&files, &digests](size_t index) {
        auto it = digests.find(index);
        if (it == digests.end())
            it = digests.insert(index, wholeFileDigest(files[index].path));
        return *it;
    };
    std::vector<bool> keep(files.size(), false);
    for (size_t index = 0; index < files.size(); ++index) {
        std::vector<size_t> &same = bySize[files[index].size];
        const bool duplicate = std::any_of(same.cbegin(), same.cend(), [&](size_t earlier) {
            const QByteArray digest = digestOf(index);
            return !digest.isEmpty() && digestOf(earlier) == digest;
        });
        // A file that will be refused takes no copy's place.
        if (!duplicate && files[index].trusted)
            same.push_back(index);
        else if (!duplicate)
            keep[index] = true;
    }
    for (const std::vector<size_t> &indices : qAsConst(bySize)) {
        for (const size_t index : indices)
            keep[index] = true;
    }
    std::vector<RuleFile> kept;
    kept.reserve(files.size());
    for (size_t index = 0; index < files.size(); ++index) {
        if (keep[index])
            kept.push_back(std::move(files[index]));
    }
    files = std::move(kept);
}

// Everything the outcome of a compilation depends on, apart from includes:
// the library, whose trust rules apply, each folder, and each rule file
// listed with its identity, size, times, mode and owner.
QByteArray cacheKey(const QStringList &dirs, const std::vector<RuleFile> &files)
{
    // "outcome 2": kept outcomes name the files that did not compile; older
    // ones, which did not, are never loaded.
    QByteArray key = "halvane compiled rules\noutcome 2\nlibyara " YR_VERSION "\neuid "
        + QByteArray::number(quint32(::geteuid())) + '\n';
    for (const QString &dir : dirs)
        key += "dir " + encodePath(dir) + '\n';
    for (const RuleFile &file : files)
        key += "file " + QByteArray::number(file.dirIndex) + ' ' + encodePath(file.path) + ' '
            + file.stamp + '\n';
    return key;
}

// libyara writes a rule set in many small pieces (a relocation at a time):
// they are gathered into large blocks before they reach the file.
struct DescriptorWriter
{
    static constexpr size_t BlockBytes = 256 * 1024;
    int fd = -1;
    std::unique_ptr<char[]> block { new char[BlockBytes] };
    size_t used = 0;
    bool failed = false;

    bool flush()
    {
        failed = failed || !writeDescriptor(fd, block.get(), qint64(used));
        used = 0;
        return !failed;
    }
};

size_t writeToDescriptor(const void *data, size_t size, size_t count, void *userData)
{
    auto *writer = static_cast<DescriptorWriter *>(userData);
    const char *bytes = static_cast<const char *>(data);
    size_t left = size * count;
    while (left > 0) {
        if (writer->used == DescriptorWriter::BlockBytes && !writer->flush())
            return 0;
        const size_t take = std::min(left, DescriptorWriter::BlockBytes - writer->used);
        std::memcpy(writer->block.get() + writer->used, bytes, take);
        writer->used += take;
        bytes += take;
        left -= take;
    }
    return count;
}

// libyara reads a saved set in many small pieces (a relocation at a time):
// they are served from a buffer filled a large block at a time.
struct DescriptorReader
{
    static constexpr size_t BlockBytes = 256 * 1024;
    int fd = -1;
    qint64 at = 0; // file offset of the buffer's end
    std::vector<char> buffer;
    size_t begin = 0; // first unread byte in buffer
};

size_t readFromDescriptor(void *data, size_t size, size_t count, void *userData)
{
    auto *reader = static_cast<DescriptorReader *>(userData);
    char *out = static_cast<char *>(data);
    const size_t wanted = size * count;
    size_t done = 0;
    while (done < wanted) {
        if (reader->begin == reader->buffer.size()) {
            reader->buffer.resize(DescriptorReader::BlockBytes);
            ssize_t n;
            do
                n = ::pread(
                    reader->fd, reader->buffer.data(), reader->buffer.size(), off_t(reader->at));
            while (n < 0 && errno == EINTR);
            reader->buffer.resize(n > 0 ? size_t(n) : 0);
            reader->begin = 0;
            if (n <= 0)
                break;
            reader->at += n;
        }
        const size_t take = std::min(wanted - done, reader->buffer.size() - reader->begin);
        std::memcpy(out + done, reader->buffer.data() + reader->begin, take);
        reader->begin += take;
        done += take;
    }
    return size == 0 ? 0 : done / size;
}

} // namespace

QString untrustedRuleSource(const struct stat &st)
{
    if (geteuid() != 0)
        return QString();
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return QStringLiteral("owned by uid %1").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("writable by group or others");
    return QString();
}

YaraRuleSet::YaraRuleSet(YR_RULES *rules, const QStringList &files) : m_rules(rules), m_files(files)
{
}

YaraRuleSet::~YaraRuleSet()
{
    // The compiler shares the set's arena and drops its hold on it.
    if (m_compilerDisposal)
        m_compilerDisposal->wait();
    yr_rules_destroy(m_rules);
}

void YaraRuleSet::destroyMeanwhile(_YR_COMPILER *compiler)
{
    m_compilerDisposal.reset(QThread::create([compiler] { yr_compiler_destroy(compiler); }));
    m_compilerDisposal->start();
    // No thread: done here, then.
    if (!m_compilerDisposal->isRunning() && !m_compilerDisposal->isFinished()) {
        m_compilerDisposal.reset();
        yr_compiler_destroy(compiler);
    }
}

YaraRuleSet::Compilation YaraRuleSet::compile(const QStringList &dirs, const QString &cacheDir)
{
    Compilation result;
    bool ran = false;
    const std::unique_ptr<QThread> helper(QThread::create([&] {
        result = compileOnThisThread(dirs, cacheDir);
        ran = true;
    }));
    helper->start();
    helper->wait();
    if (!ran) // no thread could be started
        result = compileOnThisThread(dirs, cacheDir);
    return result;
}

YaraRuleSet::Compilation YaraRuleSet::compileOnThisThread(
    const QStringList &dirs, const QString &cacheDir)
{
    Compilation result;
    WarningLog log;
    log.out = &result.warnings;

    std::vector<RuleFile> files = listRuleFiles(dirs);
    if (files.empty()) {
        result.error = QStringLiteral("no .yar/.yara rules found in configured dirs");
        return result;
    }

    // The key names every file listed, duplicates too: one that stops being
    // a copy must compile again.
    const YaraRuleCache cache(cacheDir);
    const QByteArray key = cache.isUsable() ? cacheKey(dirs, files) : QByteArray();
    YaraRuleCache::Entry entry;
    YR_RULES *saved = nullptr;
    const auto readSaved = [&saved](int fd, qint64 offset) {
        DescriptorReader reader;
        reader.fd = fd;
        reader.at = offset;
        YR_STREAM stream { &reader, readFromDescriptor, nullptr };
        return yr_rules_load_stream(&stream, &saved) == ERROR_SUCCESS && saved;
    };
    if (cache.isUsable() && cache.load(key, &entry, readSaved)) {
        Compilation cached = fromCacheEntry(entry, saved);
        if (cached.rules)
            return cached;
    }

    // Only a compilation reads the files to find copies.
    dropDuplicates(files);
    CompilerPtr compiler = createCompiler(&log);
    if (!compiler) {
        result.error = QStringLiteral("yr_compiler_create failed");
        return result;
    }

    bool failed = false;
    // Once a file failed, the compiler takes no more files and gives no rules
    // (libyara asserts): each file after it is then tried on a throw-away
    // compiler of its own, and the accepted ones are compiled together once
    // more at the end. So any number of broken files costs at most one more
    // compilation of the set.
    bool spent = false;
    std::vector<size_t> accepted;
    bool sourceSwapped = false;
    for (size_t index = 0; index < files.size(); ++index) {
        RuleFile &file = files[index];
        file.nativePath = encodePath(file.path);
        // Non-blocking so that a FIFO swapped in under a rule name cannot hang us.
        struct stat st;
        file.fd = openRegularFile(file.path, &st);
        if (!file.fd) {
            const QString reason = st.st_mode != 0 && !S_ISREG(st.st_mode)
                ? QStringLiteral("not a regular file")
                : QString::fromLocal8Bit(std::strerror(errno));
            result.error = QStringLiteral("cannot open rule file %1").arg(file.path);
            log.dirIndex = file.dirIndex;
            log.add(QStringLiteral("rule file not read: %1 (%2)").arg(file.path, reason));
            failed = true;
            continue;
        }
        // The key names the file as listed: another one opened under its name
        // may be compiled, but not kept under that key.
        if (YaraRuleCache::stampOf(st) != file.stamp)
            sourceSwapped = true;
        const QString reason = untrustedRuleSource(st);
        if (!reason.isEmpty()) {
            result.error = QStringLiteral("rule file not trusted: %1 (%2)").arg(file.path, reason);
            log.dirIndex = file.dirIndex;
            log.add(result.error);
            file.fd.reset();
            failed = true;
            continue;
        }
        CompilerPtr single;
        if (spent) {
            single = createCompiler(&log);
            if (!single) {
                result.error = QStringLiteral("yr_compiler_create failed");
                return result;
            }
        }
        YR_COMPILER *target = spent ? single.get() : compiler.get();
        if (addRuleFile(target, file, &log) == 0) {
            accepted.push_back(index);
            continue;
        }
        result.error = compileError(file, target, &log);
        failed = true;
        spent = true;
        compiler.reset();
    }
    if (spent) {
        compiler = rebuildCompiler(files, accepted, &log);
        if (!compiler) {
            result.error = QStringLiteral("yr_compiler_create failed");
            return result;
        }
    }

    YR_RULES *rules = nullptr;
    if (yr_compiler_get_rules(compiler.get(), &rules) != ERROR_SUCCESS || !rules) {
        result.error = QStringLiteral("yr_compiler_get_rules failed");
        return result;
    }
    QStringList compiled;
    for (const size_t index : accepted)
        compiled << files[index].path;
    auto *set = new YaraRuleSet(rules, compiled);
    set->destroyMeanwhile(compiler.release());
    result.rules.reset(set);
    result.ok = !(accepted.empty() && failed);

    // Kept only when no source changed while it was read.
    // Checked on the descriptors that were read where there are some.
    bool unchanged = cache.isUsable() && !log.includeChanged && !sourceSwapped;
    for (size_t i = 0; unchanged && i < files.size(); ++i) {
        struct stat now;
        unchanged = files[i].fd
            ? ::fstat(files[i].fd.get(), &now) == 0 && YaraRuleCache::stampOf(now) == files[i].stamp
            : YaraRuleCache::stampOf(files[i].path) == files[i].stamp;
    }
    if (unchanged)
        cache.store(key, toCacheEntry(result, log.includes), [&result](int fd) {
            DescriptorWriter writer;
            writer.fd = fd;
            YR_STREAM stream { &writer, nullptr, writeToDescriptor };
            return yr_rules_save_stream(result.rules->handle(), &stream) == ERROR_SUCCESS
                && writer.flush();
        });
    return result;
}

YaraRuleCache::Entry YaraRuleSet::toCacheEntry(
    const Compilation &compilation, const QMap<QString, QByteArray> &includes)
{
    YaraRuleCache::Entry entry;
    for (auto it = includes.constBegin(); it != includes.constEnd(); ++it)
        entry.includes.append({ it.key(), it.value() });
    QDataStream out(&entry.metadata, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << compilation.ok << compilation.error << compilation.rules->files()
        << qint32(compilation.warnings.size());
    for (const Warning &warning : compilation.warnings)
        out << qint32(warning.dirIndex) << warning.text;
    return entry;
}

YaraRuleSet::Compilation YaraRuleSet::fromCacheEntry(
    const YaraRuleCache::Entry &entry, YR_RULES *rules)
{
    Compilation result;
    QDataStream in(entry.metadata);
    in.setVersion(QDataStream::Qt_6_0);
    QStringList files;
    qint32 warnings = 0;
    in >> result.ok >> result.error >> files >> warnings;
    for (qint32 i = 0; i < warnings && in.status() == QDataStream::Ok; ++i) {
        Warning warning;
        qint32 dirIndex = 0;
        in >> dirIndex >> warning.text;
        warning.dirIndex = dirIndex;
        result.warnings.append(warning);
    }
    if (in.status() != QDataStream::Ok) {
        yr_rules_destroy(rules);
        return Compilation();
    }
    result.rules.reset(new YaraRuleSet(rules, files));
    result.fromCache = true;
    return result;
}
