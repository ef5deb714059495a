/* A program that writes a file and runs it, and others that touch that file,
 * each step when told (a line on standard input), so that a test can look at
 * the processes in between:
 *   drop PATH           writes a copy of itself to PATH (mode 0755) with
 *                       open, write and close, prints "ready", and on a line
 *                       runs PATH ("run")
 *   exec|open|map PATH BYTES
 *                       writes BYTES bytes to /dev/null, prints "ready", and
 *                       on a line runs PATH ("run"), or holds it open for
 *                       reading, or maps it executable, then prints "done"
 *   run                 prints "done" and sleeps until killed
 * Every mode dies with its parent. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char **environ;

static void say(const char *line)
{
    printf("%s\n", line);
    fflush(stdout);
}

static int awaitLine(void)
{
    char line[16];
    return fgets(line, sizeof line, stdin) != NULL;
}

static int copySelf(const char *path)
{
    const int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (in < 0 || out < 0)
        return -1;
    char buffer[65536];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)n) != n)
            return -1;
    }
    close(in);
    return n == 0 && close(out) == 0 ? 0 : -1;
}

static int writeBytes(long count)
{
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0)
        return -1;
    char buffer[4096];
    memset(buffer, 0, sizeof buffer);
    while (count > 0) {
        const size_t chunk = count < (long)sizeof buffer ? (size_t)count : sizeof buffer;
        if (write(out, buffer, chunk) != (ssize_t)chunk)
            return -1;
        count -= (long)chunk;
    }
    return close(out);
}

static int runFile(const char *path)
{
    char *const args[] = { (char *)path, "run", NULL };
    execve(path, args, environ);
    perror("execve");
    return 1;
}

static int hold(const char *path, int map)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    if (map && mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    say("done");
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "run") == 0) {
        say("done");
        for (;;)
            pause();
    }
    if (strcmp(mode, "drop") == 0 && argc == 3) {
        if (copySelf(argv[2]) != 0) {
            perror("drop");
            return 1;
        }
        say("ready");
        return awaitLine() ? runFile(argv[2]) : 1;
    }
    const int exec = strcmp(mode, "exec") == 0;
    const int map = strcmp(mode, "map") == 0;
    if ((exec || map || strcmp(mode, "open") == 0) && argc == 4) {
        if (writeBytes(atol(argv[3])) != 0) {
            perror("write");
            return 1;
        }
        say("ready");
        if (!awaitLine())
            return 1;
        return exec ? runFile(argv[2]) : hold(argv[2], map);
    }
    fprintf(stderr, "usage: %s drop PATH | exec|open|map PATH BYTES | run\n", argv[0]);
    return 2;
}
