#pragma once

#include "uniquefd.h"

#include <QList>

// The kernel's own notice of every program execution and every exit on the
// machine, from the process-events connector. A notice is queued on this
// process's socket inside the exec or exit itself, so once take() has read
// the queue, every exec and exit that happened before the call is in its
// answer: something cached about a process that take() does not name still
// holds for everything that process did before the call.
//
// Needs root, and this process in the initial pid namespace (the connector
// numbers processes as that namespace does; /proc must too). Elsewhere
// isActive() is false and the caller has to look at each process itself.
// One thread only.
class ProcessChangeWatch
{
public:
    ProcessChangeWatch();
    ~ProcessChangeWatch();
    ProcessChangeWatch(const ProcessChangeWatch &) = delete;
    ProcessChangeWatch &operator=(const ProcessChangeWatch &) = delete;

    bool isActive() const { return bool(socket); }

    struct Changes
    {
        // Process ids (thread group ids) that executed a program or whose
        // thread exited since the last call, in no order, possibly repeated.
        QList<int> pids;
        // Notices were lost (the socket's queue overflowed, or the watch
        // failed): nothing cached about any process may be trusted.
        bool lost = false;
    };
    // Reads every notice queued; never blocks.
    Changes take();

private:
    bool subscribe();
    void stopListening();

    UniqueFd socket;
};
