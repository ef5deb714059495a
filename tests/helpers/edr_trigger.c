/* A small, harmless attack for the monitor's end-to-end tests:
 *   edr_trigger DROPDIR MARKER [PERSISTDIR]
 * copies itself into DROPDIR and executes the copy, which
 *   - writes DROPDIR/dropped.bin holding MARKER,
 *   - writes PERSISTDIR/halvane-test.desktop when PERSISTDIR is given,
 *   - maps memory and makes it executable (mprotect to RWX),
 *   - connects to a closed port on 127.0.0.1 (nothing leaves the machine),
 * keeps both files open so /proc attribution finds it, prints "ready PID" and
 * waits until its standard input closes or 120 s have passed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

static int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static int drop(const char *dir, const char *name, const char *content)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write_all(fd, content, strlen(content)) != 0)
        fail(path);
    fsync(fd);
    return fd; /* kept open on purpose */
}

static void copy_self(const char *target)
{
    int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (in < 0 || out < 0)
        fail("copy");
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read self");
        if (n == 0)
            break;
        if (write_all(out, buffer, (size_t)n) != 0)
            fail("write copy");
    }
    close(in);
    if (close(out) != 0)
        fail("close copy");
}

static void connect_loopback(void)
{
    /* Bind then close a listener: its port is free and refuses connections. */
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || bind(probe, (struct sockaddr *)&address, sizeof address) != 0
        || getsockname(probe, (struct sockaddr *)&address, &length) != 0)
        fail("loopback port");
    close(probe);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        fail("socket");
    (void)connect(client, (struct sockaddr *)&address, sizeof address);
    close(client);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--copy") == 0) {
        argv++;
        argc--;
    } else {
        if (argc < 3) {
            fprintf(stderr, "usage: edr_trigger DROPDIR MARKER [PERSISTDIR]\n");
            return 2;
        }
        char target[4096];
        snprintf(target, sizeof target, "%s/edr_trigger_copy", argv[1]);
        copy_self(target);
        char *args[] = { target, "--copy", argv[1], argv[2], argc > 3 ? argv[3] : NULL, NULL };
        execv(target, args);
        fail("execv");
    }

    int dropped = drop(argv[1], "dropped.bin", argv[2]);
    int persisted = argc > 3 ? drop(argv[3], "halvane-test.desktop", "[Desktop Entry]\n") : -1;

    long page = sysconf(_SC_PAGESIZE);
    void *memory
        = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        fail("mmap");
    memset(memory, 0xc3, (size_t)page);
    if (mprotect(memory, (size_t)page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        fail("mprotect");

    connect_loopback();

    printf("ready %d\n", (int)getpid());
    fflush(stdout);

    struct pollfd input = { .fd = 0, .events = POLLIN };
    char byte;
    for (int waited = 0; waited < 120; ++waited) {
        int ready = poll(&input, 1, 1000);
        if (ready > 0 && read(0, &byte, 1) <= 0)
            break;
    }
    close(dropped);
    if (persisted >= 0)
        close(persisted);
    return 0;
}
