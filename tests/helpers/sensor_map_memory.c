/* Maps one region the /proc inspector should notice, prints "ready" and
 * sleeps until killed:
 *   rwx          anonymous read-write-execute memory
 *   memfd NAME   executable mapping of a memfd called NAME
 *   file PATH    executable mapping of PATH
 *   none         nothing suspicious */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

static int mapExecutable(int fd)
{
    void *p = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2) {
        fprintf(stderr, "usage: %s rwx|memfd NAME|file PATH|none\n", argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    if (strcmp(mode, "rwx") == 0) {
        if (mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
            == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
    } else if (strcmp(mode, "memfd") == 0 && argc > 2) {
        /* Kernels that know MFD_EXEC may refuse an executable memfd without it. */
        int fd = memfd_create(argv[2], MFD_CLOEXEC | MFD_EXEC);
        if (fd < 0)
            fd = memfd_create(argv[2], MFD_CLOEXEC);
        char page[4096] = { 0 };
        if (fd < 0 || write(fd, page, sizeof page) != (ssize_t)sizeof page) {
            perror("memfd");
            return 1;
        }
        if (mapExecutable(fd) != 0)
            return 1;
    } else if (strcmp(mode, "file") == 0 && argc > 2) {
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            perror("open");
            return 1;
        }
        if (mapExecutable(fd) != 0)
            return 1;
    } else if (strcmp(mode, "none") != 0) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
