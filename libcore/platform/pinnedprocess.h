#pragma once

#include "uniquefd.h"

#include <QtGlobal>

// A process pinned by a pidfd: a signal sent through it reaches only the
// process it was opened for, never a later owner of the pid. /proc reads about
// the pid made after pinning are about that process exactly when isAlive()
// holds afterwards (a process keeps its pid until it is reaped).
class PinnedProcess
{
public:
    // Pins the process that holds pid now; not pinned when none does.
    explicit PinnedProcess(int pid);

    bool isPinned() const { return bool(fd); }
    int pid() const { return processId; }
    // Start time read right after pinning (clock ticks since boot); 0 when
    // unknown. Valid for the pinned process once isAlive() confirms it.
    quint64 startTimeTicks() const { return startTicks; }
    // The pinned process has not been reaped.
    [[nodiscard]] bool isAlive() const;
    // SIGKILL through the pidfd; true when it was delivered.
    [[nodiscard]] bool kill() const;

private:
    UniqueFd fd;
    int processId = -1;
    quint64 startTicks = 0;
};
