/* Holds PATH open (open) or mapped read-only with its descriptor closed
 * (map), prints "ready" and sleeps until killed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 3 || (strcmp(argv[1], "open") != 0 && strcmp(argv[1], "map") != 0)) {
        fprintf(stderr, "usage: %s open|map PATH\n", argv[0]);
        return 2;
    }
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    if (strcmp(argv[1], "map") == 0) {
        if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        close(fd);
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
