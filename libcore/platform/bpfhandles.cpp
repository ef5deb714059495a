/*
 * Finds eBPF objects, reads them and brings them into the kernel through libbpf.
 * bpfObjectCandidates lists paths in search order, and findBpfObject reads the first one that
 * readTrustedBpfObject accepts over a single descriptor. loadBpfObject then opens those bytes,
 * sets the pid namespace, runs the caller's configure step and loads; attachBpfPrograms attaches
 * the programs afterwards. libbpf's warnings pass through a print hook into a per-thread text that
 * clearLibbpfLog resets and libbpfLog reads, so each thread sees only what its own load printed.
 */
#include "bpfhandles.h"

#include "procfs.h"
#include "uniquefd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far above any object we build; stops a hostile candidate from exhausting memory.
constexpr qint64 kMaxObjectBytes = 64 * 1024 * 1024;

// Inode number of the initial pid namespace (PROC_PID_INIT_INO).
constexpr ino_t kInitialPidNamespaceInode = 0xEFFFFFFCU;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// libbpf's warnings on this thread since the last clearLibbpfLog().
thread_local QString libbpfWarnings;

// Installed as libbpf's print hook: appends each kept message to the calling thread's own text;
// messages that formatLibbpfMessage drops add nothing.
int keepLibbpfWarning(libbpf_print_level level, const char *format, va_list args)
{
    libbpfWarnings += formatLibbpfMessage(level, format, args);
    return 0;
}

} // namespace

bool readTrustedBpfObject(const QString &path, BpfObjectFile *file, QString *why)
{
    auto refuse = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    const QByteArray encoded = QFile::encodeName(path);
    // One descriptor from the check to the last byte read: nothing can be
    // swapped in between, and a symbolic link is never followed.
    UniqueFd fd(::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // O_NOFOLLOW makes the open fail with ELOOP on a symbolic link, which gets its own reason;
    // O_NONBLOCK keeps a FIFO from blocking the open before fstat refuses it.
    if (!fd)
        return refuse(
            errno == ELOOP ? QStringLiteral("refusing a symbolic link") : errnoText(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return refuse(errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("refusing: not a regular file"));
    // The owner must be root or the effective user; a file of uid 1000 is refused when running as
    // root.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return refuse(QStringLiteral("refusing: owned by uid %1").arg(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(QStringLiteral("refusing: writable by group or others"));
    // Checked here and again while reading, since the file can grow after fstat; a 70 MiB file is
    // refused before any byte is read.
    if (st.st_size > kMaxObjectBytes)
        return refuse(QStringLiteral("refusing: larger than %1 bytes").arg(kMaxObjectBytes));

    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(errnoText(errno));
        if (n == 0)
            break;
        if (bytes.size() + n > kMaxObjectBytes)
            return refuse(QStringLiteral("refusing: larger than %1 bytes").arg(kMaxObjectBytes));
        bytes.append(buffer, n);
    }
    // file is written only on success, so a refused candidate leaves it as it was.
    file->path = path;
    file->bytes = std::move(bytes);
    return true;
}

bool findBpfObject(const QStringList &candidates, BpfObjectFile *file, QStringList *refusals)
{
    for (const QString &candidate : candidates) {
        QString why;
        if (readTrustedBpfObject(candidate, file, &why))
            return true;
        const QFileInfo info(candidate);
        // QFileInfo::exists follows links, so a dangling symbolic link reads as absent; isSymLink
        // keeps its refusal, while a candidate that is simply missing leaves no entry.
        if (refusals && (info.exists() || info.isSymLink()))
            refusals->append(QStringLiteral("%1: %2").arg(candidate, why));
    }
    return false;
}

QString missingBpfObjectText(
    const QString &objectName, const QStringList &refusals, const QString &notFound)
{
    if (refusals.isEmpty())
        return notFound;
    // One refusal "/a/x.bpf.o: refusing: writable by group or others" gives "x.bpf.o not loaded:
    // /a/x.bpf.o: refusing: writable by group or others".
    return QStringLiteral("%1 not loaded: %2").arg(objectName, refusals.join(QStringLiteral("; ")));
}

QStringList bpfObjectCandidatesFor(
    const QString &objectName, const QString &lastResort, const QString &program)
{
    QStringList candidates;
#ifdef BpfBuildDir
    // Only a program of this build tree takes the build's objects: an
    // installed copy must never load programs from somebody's checkout.
    if (liesInBuildTree(program))
        candidates << QStringLiteral(BpfBuildDir) + QLatin1Char('/') + objectName;
#endif
    const QString envDir = qEnvironmentVariable("HALVANE_BPF_DIR");
    if (!envDir.isEmpty())
        candidates << envDir + QLatin1Char('/') + objectName;
    const QString systemCandidate = QStringLiteral("/usr/lib/halvane/") + objectName;
    if (!program.isEmpty()) {
        const QString programDir = QFileInfo(program).absolutePath();
        candidates << programDir + QLatin1Char('/') + objectName;
        // Where an install puts the objects: <prefix>/lib/halvane beside
        // <prefix>/bin, whatever the prefix.
        const QString installed
            = QDir::cleanPath(programDir + QStringLiteral("/../lib/halvane/") + objectName);
        // For a program in /usr/bin the installed path equals the system one and is skipped, so
        // the same file is not tried twice.
        if (installed != systemCandidate)
            candidates << installed;
    }
    candidates << systemCandidate;
    // The bare name is opened relative to the working directory.
    candidates << objectName;
    if (!lastResort.isEmpty())
        candidates << lastResort;
    return candidates;
}

QStringList bpfObjectCandidates(const QString &objectName, const QString &lastResort)
{
    return bpfObjectCandidatesFor(objectName, lastResort, procfs::selfExeLink());
}

bool liesInBuildTree(const QString &program)
{
#ifdef HalvaneBuildTree
    if (program.isEmpty())
        return false;
    const QString tree = QFileInfo(QStringLiteral(HalvaneBuildTree)).canonicalFilePath();
    const QString canonical = QFileInfo(program).canonicalFilePath();
    // Both paths are canonical, and the added slash keeps a sibling folder whose name merely
    // begins with the tree's from matching; a path that does not exist canonicalises to empty and
    // counts as outside.
    return !tree.isEmpty() && !canonical.isEmpty() && canonical.startsWith(tree + QLatin1Char('/'));
#else
    Q_UNUSED(program);
    return false;
#endif
}

BpfObjectPtr openBpfObject(const BpfObjectFile &file)
{
    QByteArray name = QFileInfo(file.path).fileName().toLocal8Bit();
    // "exec.bpf.o" becomes the object name "exec"; other file names are kept whole.
    if (name.endsWith(".bpf.o"))
        name.chop(6);
    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = name.constData());
    bpf_object *object = bpf_object__open_mem(
        file.bytes.constData(), static_cast<size_t>(file.bytes.size()), &options);
    if (!object || libbpf_get_error(object))
        return BpfObjectPtr();
    return BpfObjectPtr(object);
}

void configurePidNamespace(bpf_object *object)
{
    struct stat st;
    // In the initial pid namespace nothing is written, and the map keeps its built-in value.
    if (!object || !procfs::statSelfFile("ns/pid", &st) || st.st_ino == kInitialPidNamespaceInode)
        return;
    bpf_map *map = bpf_object__find_map_by_name(object, ".rodata.pidns");
    if (!map)
        return;
    size_t size = 0;
    const void *current = bpf_map__initial_value(map, &size);
    const quint32 inode = static_cast<quint32>(st.st_ino);
    if (!current || size < sizeof inode)
        return;
    // The whole initial value is copied and only its first four bytes are replaced by the inode,
    // truncated to 32 bits; with an 8-byte value the last four keep theirs.
    QByteArray value(static_cast<const char *>(current), static_cast<qsizetype>(size));
    std::memcpy(value.data(), &inode, sizeof inode);
    (void)bpf_map__set_initial_value(map, value.constData(), size);
}

void clearLibbpfLog()
{
    // A function-local static runs its initializer once even when several threads arrive first, so
    // the hook is installed exactly once.
    static const bool installed = [] {
        libbpf_set_print(&keepLibbpfWarning);
        return true;
    }();
    (void)installed;
    libbpfWarnings.clear();
}

QString libbpfLog()
{
    return libbpfWarnings.trimmed();
}

BpfObjectPtr loadBpfObject(const BpfObjectFile &file, BpfLoadStep *failed,
    const std::function<void(bpf_object *)> &configure)
{
    BpfObjectPtr object = openBpfObject(file);
    if (!object) {
        *failed = BpfLoadStep::Open;
        return object;
    }
    // The namespace and the configure step must both come before bpf_object__load, after which
    // libbpf no longer accepts new initial values or map sizes.
    configurePidNamespace(object.get());
    if (configure)
        configure(object.get());
    // failed is written without a null check, so callers must pass one; the opened object is freed
    // by its deleter on return.
    if (bpf_object__load(object.get()) != 0) {
        *failed = BpfLoadStep::Load;
        return BpfObjectPtr();
    }
    return object;
}

bool attachBpfPrograms(
    bpf_object *object, BpfAttach policy, std::vector<BpfLinkPtr> *links, QString *failedProgram)
{
    bpf_program *program = nullptr;
    while ((program = bpf_object__next_program(object, program))) {
        bpf_link *link = bpf_program__attach(program);
        // A link counts only when it is non-null and carries no encoded error.
        if (link && !libbpf_get_error(link)) {
            links->emplace_back(link);
            continue;
        }
        if (policy == BpfAttach::AnyProgram)
            continue;
        if (failedProgram) {
            const char *name = bpf_program__name(program);
            *failedProgram = name ? QString::fromLatin1(name) : QString();
        }
        // Links attached before the failure stay in *links for the caller to release.
        return false;
    }
    return true;
}

QString formatLibbpfMessage(libbpf_print_level level, const char *format, va_list args)
{
    // libbpf orders its levels warn, info, debug, so only warnings pass.
    if (level > LIBBPF_WARN)
        return QString();
    // libbpf follows any refusal of root with a hint to raise 'ulimit -l'. It
    // is never the cause here: libbpf raises the limit itself where the kernel
    // still counts locked memory, and elsewhere the limit plays no part. Left
    // in, it reads as the reason and hides the kernel's.
    if (std::strstr(format, "try raising 'ulimit -l'"))
        return QString();
    // vsnprintf truncates to 511 characters plus the terminator; a longer message keeps its
    // beginning.
    char buffer[512];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0)
        return QString();
    return QString::fromLatin1(buffer);
}
