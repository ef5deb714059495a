/* Attaches to PID with PTRACE_SEIZE (the tracee keeps running), prints
 * "ready", and passes every signal stop straight back to the tracee until it
 * exits or this helper is killed, which detaches it. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2) {
        fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    const pid_t pid = (pid_t)atoi(argv[1]);
    if (ptrace(PTRACE_SEIZE, pid, NULL, NULL) != 0) {
        perror("ptrace");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, __WALL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return 0;
        if (WIFSTOPPED(status)) {
            /* Group stops of a seized tracee report as PTRACE_EVENT_STOP. */
            const int sig = (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
            ptrace(PTRACE_CONT, pid, NULL, (void *)(long)sig);
        }
    }
}
