/* Drops a script whose content arrives without write(2): creates PATH (mode
 * 0755), sets its size with ftruncate, maps it shared and closes it (so the
 * close happens while it is all zeros), waits WAIT_MS, copies TEXT in through
 * the mapping and executes it.
 * usage: mapped_drop PATH WAIT_MS TEXT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 4) {
        fprintf(stderr, "usage: %s PATH WAIT_MS TEXT\n", argv[0]);
        return 2;
    }
    const size_t size = strlen(argv[3]);
    const int fd = open(argv[1], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        perror("create");
        return 1;
    }
    char *map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    close(fd);
    const long waitMs = strtol(argv[2], NULL, 10);
    const struct timespec pause = { waitMs / 1000, (waitMs % 1000) * 1000000L };
    nanosleep(&pause, NULL);
    memcpy(map, argv[3], size);
    munmap(map, size);
    char *const args[] = { argv[1], NULL };
    execv(argv[1], args);
    perror("execv");
    return 1;
}
