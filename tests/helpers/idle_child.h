/* Shared by the helper programs: each .c file here is a program of its own. */
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

/* A child of this program's own that idles until it is killed or this program
 * ends, for a ptrace to act on; fork's answer (below 0 when it failed). */
static inline pid_t idle_child(void)
{
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    return child;
}
