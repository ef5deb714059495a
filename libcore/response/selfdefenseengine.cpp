/*
 * Loads the self-defense eBPF object, writes the protected pid and the protected files' device and
 * inode numbers into its maps, and attaches whatever programs the kernel accepts. Separately, it
 * restores the files' permission bits from user space. start and startWithObject both detach
 * first, so a second start replaces the running object. loadAndAttach then runs load, map filling
 * and attach in that order, and any failure detaches, leaving isActive false and lastError set.
 * protectedPaths and identities are parallel lists kept in step by addProtectedPath, and an
 * identity, once learned, fixes which file its path may re-seal.
 */
#include "selfdefenseengine.h"

#include "pathcodec.h"
#include "procfs.h"
#include "selfdef_maps.h"
#include "uniquefd.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every system call here gets its path through encodePath, so names reach the kernel in the byte
// form pathcodec.h defines.
QByteArray local8(const QString &path)
{
    return encodePath(path);
}

// The log, or the error itself when libbpf printed nothing about it.
QString logOr(int error)
{
    const QString log = libbpfLog();
    // libbpf calls return negative error numbers; the sign is dropped, so -2 and 2 give the same
    // strerror text.
    return log.isEmpty() ? QString::fromLocal8Bit(std::strerror(error < 0 ? -error : error)) : log;
}

} // namespace

SelfDefenseEngine::SelfDefenseEngine(QObject *parent) : QObject(parent)
{
}

SelfDefenseEngine::~SelfDefenseEngine()
{
    // Drops the links and the object, so a destroyed engine leaves no program attached.
    detach();
}

void SelfDefenseEngine::setProtectedPid(int pid)
{
    protectedPid = pid;
}

void SelfDefenseEngine::addProtectedPath(const QString &path)
{
    protectedPaths.append(path);
    // The new identity takes the last index, matching the path just appended; a path that is not
    // yet a regular file is learned at a later re-seal.
    identities.emplace_back();
    learnIdentity(static_cast<int>(identities.size()) - 1);
}

// Remembers which file a path names the first time it is a regular file
// there, and the mode the re-seal keeps it at.
void SelfDefenseEngine::learnIdentity(int index)
{
    PathIdentity &identity = identities[index];
    if (identity.known)
        return;
    struct stat st;
    // lstat, not stat: a symbolic link or a missing path leaves the identity unknown, and it is
    // tried again on each re-seal.
    if (::lstat(local8(protectedPaths[index]).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    identity.known = true;
    identity.dev = st.st_dev;
    identity.ino = st.st_ino;

    struct stat self;
    const bool ownExecutable = procfs::statSelfFile("exe", &self) && self.st_dev == st.st_dev
        && self.st_ino == st.st_ino;
    // Masking with 0755 also drops the file type, setuid and sticky bits: installed as 0775 it is
    // kept at 0755, and 0700 stays 0700.
    if (ownExecutable)
        // As installed, but never group or other write: a mode that was
        // too open when first seen must not come back after an admin fixed it.
        identity.wantedMode = st.st_mode & 0755;
    else if (QFileInfo(protectedPaths[index]).suffix() == QLatin1String("o"))
        identity.wantedMode = 0755;
    else
        identity.wantedMode = 0644;
}

bool SelfDefenseEngine::isActive() const
{
    return active;
}

QString SelfDefenseEngine::lastError() const
{
    return lastErrorText;
}

void SelfDefenseEngine::setError(const QString &text)
{
    lastErrorText = text;
}

bool SelfDefenseEngine::start()
{
    // Detaching first makes a second start replace the running object; clearing the log keeps
    // earlier messages out of this attempt's errors.
    detach();
    clearLibbpfLog();

    const QString exe = procfs::selfExeLink();
    // The second candidate sits next to the running executable, as <exe>.selfdef.bpf.o; it is
    // empty when the executable link cannot be read.
    const QStringList candidates = bpfObjectCandidates(QStringLiteral("selfdef_probes.bpf.o"),
        exe.isEmpty() ? QString() : exe + QStringLiteral(".selfdef.bpf.o"));
    BpfObjectFile file;
    QStringList refusals;
    if (!findBpfObject(candidates, &file, &refusals)) {
        setError(missingBpfObjectText(QStringLiteral("selfdef_probes.bpf.o"), refusals,
            QStringLiteral("selfdef_probes.bpf.o not found (no clang build)")));
        return false;
    }
    return loadAndAttach(file);
}

bool SelfDefenseEngine::startWithObject(const QString &objectPath)
{
    detach();
    clearLibbpfLog();

    BpfObjectFile file;
    QString refused;
    // On refusal the file is never loaded, and the reason goes into the error text.
    if (!readTrustedBpfObject(objectPath, &file, &refused)) {
        setError(QStringLiteral("bpf_object__open_file(%1): %2").arg(objectPath, refused));
        return false;
    }
    return loadAndAttach(file);
}

bool SelfDefenseEngine::loadAndAttach(const BpfObjectFile &file)
{
    // The probes compare pids as this process sees them (see pidns.bpf.h), so
    // a pid from getpid() inside a container never names a host process.
    BpfLoadStep failedStep = BpfLoadStep::Open;
    // failedStep tells an open failure from a load failure, so the message names the step that
    // broke.
    object = loadBpfObject(file, &failedStep);
    if (!object) {
        setError(failedStep == BpfLoadStep::Open
                ? QStringLiteral("bpf_object__open_file(%1): %2").arg(file.path, libbpfLog())
                : QStringLiteral("bpf_object__load (trampoline/fmod_ret unavailable?): %1")
                      .arg(libbpfLog()));
        detach();
        return false;
    }
    // Maps are filled before any program is attached, so no attached program runs with unset maps.
    if (!populateMaps()) {
        detach();
        return false;
    }
    // A program the kernel refuses is skipped: the others still protect.
    (void)attachBpfPrograms(object.get(), BpfAttach::AnyProgram, &links);
    // Only when every program was refused does the start fail.
    if (links.empty()) {
        setError(QStringLiteral("no self-defense programs attached"));
        detach();
        return false;
    }
    active = true;
    lastErrorText.clear();
    return true;
}

bool SelfDefenseEngine::populateMaps()
{
    if (!object)
        return false;
    // The pid is stored at key 0 of selfdef_pid; the cast to quint32 keeps its bits.
    bpf_map *pidMap = bpf_object__find_map_by_name(object.get(), "selfdef_pid");
    if (!pidMap) {
        setError(QStringLiteral("map 'selfdef_pid' not found"));
        return false;
    }
    const quint32 zero = 0;
    const quint32 pid = static_cast<quint32>(protectedPid);
    int err = bpf_map__update_elem(pidMap, &zero, sizeof zero, &pid, sizeof pid, 0);
    if (err != 0) {
        setError(QStringLiteral("populate 'selfdef_pid': %1").arg(logOr(err)));
        return false;
    }

    bpf_map *inodeMap = bpf_object__find_map_by_name(object.get(), "selfdef_inodes");
    if (!inodeMap) {
        setError(QStringLiteral("map 'selfdef_inodes' not found"));
        return false;
    }
    const ProtectedInode empty {};
    // Every slot is first set to the zeroed entry; errors on this reset are ignored.
    for (quint32 slot = 0; slot < SELFDEF_INODE_SLOTS; ++slot)
        (void)bpf_map__update_elem(inodeMap, &slot, sizeof slot, &empty, sizeof empty, 0);

    quint32 slot = 0;
    // stat follows links, so a protected path that is a link protects its target. A path that
    // cannot be stat'ed uses no slot. Once every slot is taken, the remaining paths are left out
    // and the call still succeeds.
    for (const QString &path : std::as_const(protectedPaths)) {
        struct stat st;
        if (::stat(local8(path).constData(), &st) != 0)
            continue;
        if (slot >= SELFDEF_INODE_SLOTS)
            return true;
        ProtectedInode value {};
        // Only the low 32 bits of the device number are stored.
        value.dev = static_cast<quint32>(st.st_dev);
        value.ino = st.st_ino;
        err = bpf_map__update_elem(inodeMap, &slot, sizeof slot, &value, sizeof value, 0);
        if (err != 0) {
            setError(QStringLiteral("populate 'selfdef_inodes'[%1]: %2").arg(slot).arg(logOr(err)));
            return false;
        }
        ++slot;
    }
    return true;
}

void SelfDefenseEngine::detach()
{
    if (object) {
        // Links go before the object that holds their programs.
        links.clear();
        object.reset();
    }
    active = false;
}

int SelfDefenseEngine::resealProtectedPaths()
{
    int changed = 0;
    for (int i = 0; i < protectedPaths.size(); ++i) {
        const QByteArray path = local8(protectedPaths[i]);
        // lstat and O_NOFOLLOW: a protected path that became a symbolic link
        // must never lend our chmod to whatever it points at.
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Learning here lets a path that was missing when it was added be identified at the first
        // re-seal that finds a regular file.
        learnIdentity(i);
        const PathIdentity &identity = identities[i];
        // A file replaced at the path (another device or inode) is left alone.
        if (!identity.known || st.st_dev != identity.dev || st.st_ino != identity.ino)
            continue;
        if ((st.st_mode & 0777) == identity.wantedMode)
            continue;
        // The checks are repeated on the opened descriptor because the path can change between
        // lstat and open; fchmod then acts on exactly the file that was checked. O_NONBLOCK keeps
        // a FIFO swapped in meanwhile from blocking the open.
        UniqueFd fd(
            ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat opened;
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
            || opened.st_dev != identity.dev || opened.st_ino != identity.ino)
            continue;
        // Counted only when the mode differed and fchmod succeeded.
        if ((opened.st_mode & 0777) != identity.wantedMode
            && ::fchmod(fd.get(), identity.wantedMode) == 0)
            ++changed;
    }
    return changed;
}
