/*
 * Holds a pidfd for a process, so liveness checks and SIGKILL reach only that process.
 */
#include "pinnedprocess.h"

#include "procfs.h"

#include <csignal>
// glibc 2.36 declares these without C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

PinnedProcess::PinnedProcess(int pid) : processId(pid)
{
    if (pid < 1)
        return;
    fd = UniqueFd(::pidfd_open(pid, 0));
    if (fd)
        startTicks = procfs::startTimeTicks(pid);
}

bool PinnedProcess::isAlive() const
{
    // Signal 0 checks the pidfd's process without sending anything.
    return fd && ::pidfd_send_signal(fd.get(), 0, nullptr, 0) == 0;
}

bool PinnedProcess::kill() const
{
    return fd && ::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0) == 0;
}
