#include "mitigationpolicy.h"

#include "pathcodec.h"
#include "procfs.h"
#include "protectedprocess.h"
#include "quarantinemanager.h"
#include "systempath.h"
#include "textescape.h"

#include <sys/stat.h>
#include <vector>

// The lines below speak as the monitor: this is its mitigation side, and what
// an operator greps for.

namespace {

QByteArray printable(const QString &text)
{
    return escapeControlChars(text).toLocal8Bit();
}

} // namespace

MitigationPolicy::MitigationPolicy(const QuarantineManager &quarantineStore, QObject *parent)
    : QObject(parent), store(quarantineStore)
{
}

MitigationPolicy::ScoringScope::ScoringScope(MitigationPolicy &policy, qint32 pid, quint64 start)
    : owner(policy)
{
    owner.scoringPid = pid;
    owner.scoringStart = start;
}

MitigationPolicy::ScoringScope::~ScoringScope()
{
    owner.scoringPid = -1;
    owner.scoringStart = 0;
}

bool MitigationPolicy::isScoredProcess(const PinnedProcess &process) const
{
    // While the engines run, only the process whose event is being scored
    // earned the decision; start time 0 means that process is gone.
    if (process.pid() == scoringPid)
        return scoringStart != 0 && process.startTimeTicks() == scoringStart;
    return process.startTimeTicks() != 0;
}

void MitigationPolicy::rememberKilled(PinnedProcess process)
{
    // Reaped processes can go; their pids may belong to others by now.
    if (killedProcesses.size() >= 256) {
        std::vector<int> reaped;
        for (const auto &[pid, killed] : killedProcesses) {
            if (!killed.isAlive())
                reaped.push_back(pid);
        }
        for (int pid : reaped)
            forgetReapedKill(pid);
        // Zombies nobody waits for stay alive to a pidfd: without a bound,
        // a parent that never reaps would spend a descriptor per kill. One
        // let go may see a second decision about it reported again.
        while (killedProcesses.size() >= 256)
            killedProcesses.erase(killedProcesses.begin());
    }
    killedProcesses.insert_or_assign(process.pid(), std::move(process));
}

void MitigationPolicy::forgetReapedKill(int pid)
{
    // Whatever holds the pid after the killed process was reaped starts with
    // a clean slate in both engines, even when it started within the same
    // clock tick and so looks like the same process by start time.
    const auto killed = killedProcesses.find(pid);
    if (killed == killedProcesses.end() || killed->second.isAlive())
        return;
    killedProcesses.erase(killed);
    emit killedProcessReaped(pid);
}

QString MitigationPolicy::storableExecutable(int pid) const
{
    const QString exe = procfs::exeLink(pid);
    if (exe.isEmpty() || exe.startsWith(QLatin1String("/memfd"))
        || exe.startsWith(QLatin1String("/proc/")) || isSystemPath(exe))
        return QString();

    // The link text is a path in the process's own mount namespace; here it
    // may name another file. Only the very file the process runs is stored.
    struct stat running = {};
    struct stat named = {};
    if (!procfs::statPidFile(pid, "exe", &running) || !lstatPath(exe, &named))
        return QString();
    if (!S_ISREG(named.st_mode) || named.st_dev != running.st_dev
        || named.st_ino != running.st_ino) {
        qWarning("EdrMonitor: not quarantining %s: it is not the file pid=%d runs",
            printable(exe).constData(), pid);
        return QString();
    }
    return exe;
}

void MitigationPolicy::mitigate(int pid, const QString &image, const QString &reason)
{
    if (!autoKill) {
        qWarning("EdrMonitor: REPORT-ONLY \u2014 would have killed pid=%d (%s) \u2014 %s", pid,
            printable(image).constData(), printable(reason).constData());
        emit reportedOnly(pid, image, reason);
        return;
    }
    if (pid < 1) {
        qWarning("EdrMonitor: BLOCKED mitigation of invalid pid=%d (%s)", pid,
            printable(reason).constData());
        emit mitigated(pid, image, reason, false);
        return;
    }
    // One look at /proc both decides and names the reason.
    const QString protection = protectionReason(pid, image);
    if (!protection.isEmpty()) {
        qWarning("EdrMonitor: BLOCKED mitigation of protected process pid=%d (%s) \u2014 %s", pid,
            printable(image).constData(), printable(protection).constData());
        emit mitigated(pid, image, reason, false);
        return;
    }

    // The other engine's decision about a process already killed: dying, a
    // zombie, or reaped during this scoring pass (one reaped earlier was
    // dropped before the pass began). It was killed and reported once.
    const auto killedBefore = killedProcesses.find(pid);
    if (killedBefore != killedProcesses.end()) {
        if (killedBefore->second.isAlive() || pid == scoringPid)
            return;
        forgetReapedKill(pid);
    }
    PinnedProcess process(pid);
    bool killed = false;
    if (process.isPinned()) {
        const bool same = isScoredProcess(process);
        const QString executable = same ? storableExecutable(pid) : QString();
        // Still alive after the /proc reads, so those reads were about it
        // (a live process keeps its pid); gone, there is nothing to do.
        const bool alive = process.isAlive();
        if (alive && !same) {
            qWarning("EdrMonitor: pid=%d (%s) is no longer the process that was scored; not "
                     "killed",
                pid, printable(image).constData());
        } else if (alive) {
            if (!executable.isEmpty()) {
                QString failure;
                const QString stored = store.quarantine(executable, &failure);
                if (!stored.isEmpty())
                    emit quarantined(stored);
                else
                    qWarning("EdrMonitor: QUARANTINE FAILED %s (pid=%d): %s",
                        printable(executable).constData(), pid, printable(failure).constData());
            }
            killed = process.kill();
            if (killed)
                rememberKilled(std::move(process));
        }
    }
    if (killed)
        qInfo("EdrMonitor: ENFORCED \u2014 SIGKILL pid=%d (%s)", pid, printable(image).constData());
    emit mitigated(pid, image, reason, killed);
}
