/* Behaves like an ordinary service, for the tests that must never see it
 * killed:
 *   service_sim log FILE PORT   appends a line to FILE every 50 ms
 *   service_sim map DIR PORT    maps DIR/svcdata_cache/region (as a JVM maps
 *                               its perf-data file) and writes into it
 * Both connect to 127.0.0.1:PORT every 2 s (refused is fine), print "ready"
 * once set up and run until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void connectOnce(unsigned short port)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        (void)connect(s, (struct sockaddr *)&to, sizeof to);
        close(s);
    }
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 4 || (strcmp(argv[1], "log") != 0 && strcmp(argv[1], "map") != 0)) {
        fprintf(stderr, "usage: %s log FILE PORT | map DIR PORT\n", argv[0]);
        return 2;
    }
    const unsigned short port = (unsigned short)atoi(argv[3]);
    int log = -1;
    volatile char *region = NULL;
    if (strcmp(argv[1], "log") == 0) {
        log = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log < 0)
            return 1;
    } else {
        char path[4096];
        snprintf(path, sizeof path, "%s/svcdata_cache", argv[2]);
        mkdir(path, 0755);
        snprintf(path, sizeof path, "%s/svcdata_cache/region", argv[2]);
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, 65536) != 0)
            return 1;
        region = mmap(NULL, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (region == MAP_FAILED)
            return 1;
    }
    printf("ready\n");
    fflush(stdout);
    const struct timespec tick = { 0, 50 * 1000 * 1000 };
    for (unsigned long n = 0;; ++n) {
        if (log >= 0) {
            char line[64];
            int len = snprintf(line, sizeof line, "line %lu\n", n);
            if (write(log, line, (size_t)len) != len)
                return 1;
        } else {
            region[n % 65536] = (char)n;
        }
        if (n % 40 == 0)
            connectOnce(port);
        nanosleep(&tick, NULL);
    }
}
