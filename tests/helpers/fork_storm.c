/* Starts up to COUNT idle children as fast as it can (each waits in pause()),
 * printing "ready" after the first one and "started N" once all are up, then
 * waits until its standard input closes or 300 s have passed, kills every
 * child and reaps it. A child also dies with this process (PDEATHSIG).
 * usage: fork_storm COUNT */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t *children;
static long started;

static void end_children(void)
{
    for (long i = 0; i < started; ++i)
        kill(children[i], SIGKILL);
    for (long i = 0; i < started; ++i) {
        while (waitpid(children[i], NULL, 0) < 0 && errno == EINTR) { }
    }
    started = 0;
}

static int input_closed(int timeout_ms)
{
    struct pollfd input = { .fd = 0, .events = POLLIN };
    char byte;
    return poll(&input, 1, timeout_ms) > 0 && read(0, &byte, 1) <= 0;
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2) {
        fprintf(stderr, "usage: %s COUNT\n", argv[0]);
        return 2;
    }
    const long count = strtol(argv[1], NULL, 10);
    if (count <= 0 || count > 100000) {
        fprintf(stderr, "COUNT must lie in 1..100000\n");
        return 2;
    }
    children = calloc((size_t)count, sizeof *children);
    if (!children)
        return 1;
    const pid_t parent = getpid();
    for (long i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            break;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            for (;;)
                pause();
        }
        children[started++] = pid;
        if (started == 1) {
            printf("ready\n");
            fflush(stdout);
        }
        /* A closed input ends the storm early too. */
        if ((started & 63) == 0 && input_closed(0)) {
            end_children();
            return 0;
        }
    }
    printf("started %ld\n", started);
    fflush(stdout);
    for (int waited = 0; waited < 300 && !input_closed(1000); ++waited) { }
    end_children();
    return 0;
}
