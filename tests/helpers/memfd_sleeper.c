/* Runs /bin/sleep from an anonymous memory file, so its /proc/PID/exe names
 * "/memfd:..." and no file on disk:  memfd_sleeper SECONDS [RUNS]
 * With RUNS above 1 the process first runs itself from a memory file RUNS-1
 * times, so one pid executes RUNS programs from memory files in a row. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: memfd_sleeper SECONDS [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? atoi(argv[2]) : 1;
    int in = open(runs > 1 ? "/proc/self/exe" : "/bin/sleep", O_RDONLY | O_CLOEXEC);
    int memory = memfd_create("halvane-sleeper", MFD_CLOEXEC);
    if (in < 0 || memory < 0) {
        perror("memfd_sleeper");
        return 1;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("read");
            return 1;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(memory, buffer + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                perror("write");
                return 1;
            }
            done += w;
        }
    }
    close(in);
    char left[16];
    snprintf(left, sizeof left, "%d", runs - 1);
    char *sleepArgs[] = { "sleep", argv[1], NULL };
    char *againArgs[] = { "memfd_sleeper", argv[1], left, NULL };
    fexecve(memory, runs > 1 ? againArgs : sleepArgs, environ);
    perror("fexecve");
    return 1;
}
