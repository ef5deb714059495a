/*
 * Reads the RLIMIT_NOFILE soft limit and raises it where the hard limit allows; each call asks the
 * kernel afresh.
 */
#include "descriptorlimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

quint64 raiseDescriptorLimit(quint64 wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An unlimited soft limit is answered with wanted itself.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return limit.rlim_cur == RLIM_INFINITY ? wanted : quint64(limit.rlim_cur);
    // Soft 1,024, hard 4,096, wanted 65,536: 4,096 is set and returned; if setrlimit fails, 1,024
    // is.
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY
        ? rlim_t(wanted)
        : std::min<rlim_t>(limit.rlim_max, rlim_t(wanted));
    if (raised > limit.rlim_cur) {
        rlimit next = limit;
        next.rlim_cur = raised;
        if (::setrlimit(RLIMIT_NOFILE, &next) == 0)
            return quint64(raised);
    }
    return quint64(limit.rlim_cur);
}

quint64 descriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<quint64>::max();
    return quint64(limit.rlim_cur);
}
