/* Maps one anonymous region with the permissions named on the command line,
 * prints "ready" and sleeps until killed. With --memfd it first re-executes
 * itself from a memfd, so its exe link reads "/memfd:... (deleted)". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

/* Maps one anonymous 4096-byte region with the permissions the mode names, prints "ready" and
   pauses until killed; PR_SET_PDEATHSIG also kills it when its parent dies. With --memfd,
   reexecFromMemfd first copies the running executable into a memfd and re-executes from there with
   the mode argument back in argv[1]. */
extern char **environ;

static int reexecFromMemfd(int argc, char **argv)
{
    int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int mem = memfd_create("halvane-test", 0);
    struct stat st;
    if (self < 0 || mem < 0 || fstat(self, &st) != 0)
        return 1;
    off_t offset = 0;
    /* sendfile may copy less than asked, so the loop advances offset until the whole file is in; a
       zero or failed copy ends with exit 1. */
    while (offset < st.st_size) {
        if (sendfile(mem, self, &offset, (size_t)(st.st_size - offset)) <= 0)
            return 1;
    }
    close(self);
    /* For "prog --memfd rwxp", argv+1 becomes {"prog", "rwxp"}. */
    argv[1] = argv[0]; /* drop "--memfd" */
    (void)argc;
    fexecve(mem, argv + 1, environ);
    return 1;
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc > 1 && strcmp(argv[1], "--memfd") == 0)
        return reexecFromMemfd(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--memfd] rwxp|rwxs|r-xp|rw-p|none\n", argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    int prot = 0;
    int flags = MAP_ANONYMOUS | MAP_PRIVATE;
    if (strcmp(mode, "rwxp") == 0) {
        prot = PROT_READ | PROT_WRITE | PROT_EXEC;
    } else if (strcmp(mode, "rwxs") == 0) {
        prot = PROT_READ | PROT_WRITE | PROT_EXEC;
        flags = MAP_ANONYMOUS | MAP_SHARED;
    } else if (strcmp(mode, "r-xp") == 0) {
        prot = PROT_READ | PROT_EXEC;
    } else if (strcmp(mode, "rw-p") == 0) {
        prot = PROT_READ | PROT_WRITE;
    } else if (strcmp(mode, "none") != 0) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    if (prot != 0 && mmap(NULL, 4096, prot, flags, -1, 0) == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
