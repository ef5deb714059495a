/* Runs FOLDER/NAME in a child the ways a caller can name a file to execute,
 * and prints "pid CHILD" once the child has ended:
 *   exec_paths relative FOLDER NAME   chdir FOLDER, execve("./NAME")
 *   exec_paths fexecve FOLDER NAME    fexecve of a descriptor of FOLDER/NAME
 *   exec_paths execveat FOLDER NAME   execveat(descriptor of FOLDER, NAME)
 *   exec_paths path FOLDER NAME       execve("FOLDER/NAME") as given
 * The child's arguments are NAME and "halvane-exec-paths". Descriptors are
 * left open across the exec: a script run through one needs it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: exec_paths relative|fexecve|execveat|path FOLDER NAME\n");
        return 2;
    }
    const char *mode = argv[1], *folder = argv[2], *name = argv[3];
    char *args[] = { (char *)name, "halvane-exec-paths", NULL };
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);

    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        if (strcmp(mode, "relative") == 0) {
            char relative[4096];
            snprintf(relative, sizeof relative, "./%s", name);
            if (chdir(folder) == 0)
                execve(relative, args, environ);
        } else if (strcmp(mode, "fexecve") == 0) {
            int fd = open(path, O_RDONLY);
            if (fd >= 0)
                fexecve(fd, args, environ);
        } else if (strcmp(mode, "execveat") == 0) {
            int dirfd = open(folder, O_PATH | O_DIRECTORY);
            if (dirfd >= 0)
                syscall(SYS_execveat, dirfd, name, args, environ, 0);
        } else if (strcmp(mode, "path") == 0) {
            execve(path, args, environ);
        }
        perror(mode);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("waitpid");
            return 1;
        }
    }
    printf("pid %d\n", child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
