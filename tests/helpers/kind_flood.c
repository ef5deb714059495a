/* Floods the telemetry probes with records of one kind, for the tests of the
 * per-process bound and of the counts that stand in for what it holds back:
 *   kind_flood poke COUNT        attaches to a child of its own and writes
 *                                COUNT words into it with PTRACE_POKEDATA
 *   kind_flood connect PORT COUNT  COUNT connects to 127.0.0.1:PORT
 *   kind_flood mprotect COUNT    COUNT mprotect calls making pages executable
 *   kind_flood flooders N COUNT  N children, each making COUNT such mprotect
 *                                calls on pages of its own
 * and, for the test that a record unlike the flood is sent as itself, COUNT
 * identical calls and then one that differs in what is scored:
 *   kind_flood then connect COUNT PORT [N]  to 127.0.0.1:1, then once each to
 *                                127.0.0.2:PORT and on to 127.0.0.(1+N):PORT
 *   kind_flood then poke COUNT     into a first child, then into a second
 *   kind_flood then mprotect COUNT read+execute, then execute alone
 * These print "last X" (the address, the second child's pid, or the last
 * page's address in hexadecimal) and stay until their standard input closes,
 * so that nothing the process counted is sent for its exit meanwhile.
 * Prints "pid P" first and "done" last; with "flooders" it prints "ready"
 * once every child runs and waits for them. Every child is its own and is
 * reaped; traffic stays on loopback addresses. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "idle_child.h"

static long number(const char *text)
{
    char *end = NULL;
    long value = strtol(text, &end, 10);
    if (!end || *end || value < 0)
        exit(2);
    return value;
}

static int mprotects(long count)
{
    enum { Pages = 64 };
    long page = sysconf(_SC_PAGESIZE);
    char *region = mmap(NULL, Pages * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return 1;
    /* A different page each time: no two records are identical. */
    for (long i = 0; i < count; ++i) {
        if (mprotect(region + (i % Pages) * page, page, PROT_READ | PROT_EXEC) != 0)
            return 1;
    }
    return 0;
}

static int attach(pid_t child)
{
    int status = 0;
    if (ptrace(PTRACE_ATTACH, child, NULL, NULL) != 0 || waitpid(child, &status, 0) != child)
        return 1;
    return 0;
}

static int pokes(long count)
{
    static volatile long target = 0;
    pid_t child = idle_child();
    if (child < 0)
        return 1;
    int status = 0;
    int rc = 1;
    if (attach(child) == 0) {
        rc = 0;
        for (long i = 0; i < count; ++i) {
            if (ptrace(PTRACE_POKEDATA, child, (void *)&target, (void *)i) != 0)
                rc = 1;
        }
        ptrace(PTRACE_DETACH, child, NULL, NULL);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return rc;
}

static int connect_to(const char *address, long port)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1)
        return 1;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 1;
    (void)connect(s, (struct sockaddr *)&to, sizeof to); /* refused is fine */
    close(s);
    return 0;
}

static int connects(long port, long count)
{
    int rc = 0;
    for (long i = 0; i < count && rc == 0; ++i)
        rc = connect_to("127.0.0.1", port);
    return rc;
}

/* COUNT identical calls of a kind, then one that differs in what is scored. */
static int then_differing(const char *kind, long count, long port, long others)
{
    int rc = 0;
    if (strcmp(kind, "connect") == 0) {
        if (others < 1 || others > 250)
            return 2;
        for (long i = 0; i < count && rc == 0; ++i)
            rc = connect_to("127.0.0.1", 1);
        char address[16] = "127.0.0.2";
        for (long i = 0; i < others && rc == 0; ++i) {
            snprintf(address, sizeof address, "127.0.0.%ld", 2 + i);
            rc = connect_to(address, port);
        }
        printf("last %s:%ld\n", address, port);
    } else if (strcmp(kind, "poke") == 0) {
        static volatile long target = 0;
        pid_t first = idle_child();
        pid_t second = idle_child();
        if (first < 0 || second < 0 || attach(first) != 0 || attach(second) != 0)
            rc = 1;
        for (long i = 0; i < count && rc == 0; ++i) {
            if (ptrace(PTRACE_POKEDATA, first, (void *)&target, (void *)i) != 0)
                rc = 1;
        }
        if (rc == 0 && ptrace(PTRACE_POKEDATA, second, (void *)&target, (void *)1) != 0)
            rc = 1;
        printf("last %d\n", (int)second);
        int status = 0;
        for (int i = 0; i < 2; ++i) {
            pid_t child = i == 0 ? first : second;
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        }
    } else if (strcmp(kind, "mprotect") == 0) {
        long page = sysconf(_SC_PAGESIZE);
        char *region = mmap(NULL, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED)
            return 1;
        for (long i = 0; i < count && rc == 0; ++i)
            rc = mprotect(region, page, PROT_READ | PROT_EXEC) != 0;
        if (rc == 0)
            rc = mprotect(region + page, page, PROT_EXEC) != 0;
        printf("last 0x%016lx\n", (unsigned long)(region + page));
    } else {
        return 2;
    }
    printf("done\n");
    fflush(stdout);
    /* Until the test has looked, for at most two minutes. */
    struct pollfd in = { .fd = 0, .events = POLLIN };
    char byte;
    while (poll(&in, 1, 120000) > 0 && read(0, &byte, 1) > 0) { }
    return rc;
}

static int flooders(long n, long count)
{
    pid_t *children = calloc((size_t)n, sizeof *children);
    if (!children)
        return 1;
    int rc = 0;
    for (long i = 0; i < n; ++i) {
        children[i] = fork();
        if (children[i] < 0) {
            rc = 1;
            break;
        }
        if (children[i] == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(mprotects(count));
        }
    }
    printf("ready\n");
    fflush(stdout);
    for (long i = 0; i < n; ++i) {
        int status = 0;
        if (children[i] > 0
            && (waitpid(children[i], &status, 0) != children[i] || !WIFEXITED(status)
                || WEXITSTATUS(status) != 0))
            rc = 1;
    }
    free(children);
    return rc;
}

int main(int argc, char **argv)
{
    printf("pid %d\n", (int)getpid());
    fflush(stdout);
    int rc = 2;
    if (argc == 3 && strcmp(argv[1], "poke") == 0)
        rc = pokes(number(argv[2]));
    else if (argc == 4 && strcmp(argv[1], "connect") == 0)
        rc = connects(number(argv[2]), number(argv[3]));
    else if (argc == 3 && strcmp(argv[1], "mprotect") == 0)
        rc = mprotects(number(argv[2]));
    else if (argc == 4 && strcmp(argv[1], "flooders") == 0)
        rc = flooders(number(argv[2]), number(argv[3]));
    else if (argc >= 4 && argc <= 6 && strcmp(argv[1], "then") == 0)
        return then_differing(argv[2], number(argv[3]), argc >= 5 ? number(argv[4]) : 0,
            argc == 6 ? number(argv[5]) : 1);
    else
        fprintf(stderr,
            "usage: kind_flood poke N | connect PORT N | mprotect N | flooders N COUNT"
            " | then connect N PORT [OTHERS] | then poke N | then mprotect N\n");
    if (rc == 0)
        printf("done\n");
    return rc;
}
