/* Creates COUNT empty files DIR/PREFIX0.. as fast as it can, optionally as
 * user UID (when started as root), then, when given, writes the file MARKFILE
 * holding TEXT. Prints "done N" on standard output.
 * usage: file_burst DIR PREFIX COUNT [UID|-] [MARKFILE TEXT] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 4) {
        fprintf(stderr, "usage: %s DIR PREFIX COUNT [UID|-] [MARKFILE TEXT]\n", argv[0]);
        return 2;
    }
    if (argc > 4 && strcmp(argv[4], "-") != 0) {
        const uid_t uid = (uid_t)strtoul(argv[4], NULL, 10);
        if (setgid(uid) != 0 || setuid(uid) != 0) {
            perror("setuid");
            return 1;
        }
    }
    const long count = strtol(argv[3], NULL, 10);
    char path[4096];
    long made = 0;
    for (long i = 0; i < count; ++i) {
        snprintf(path, sizeof path, "%s/%s%ld", argv[1], argv[2], i);
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            ++made;
        }
    }
    if (argc > 6) {
        const int fd = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, argv[6], strlen(argv[6])) != (ssize_t)strlen(argv[6])) {
            perror("marker");
            return 1;
        }
        close(fd);
    }
    printf("done %ld\n", made);
    fflush(stdout);
    return 0;
}
