/* Performs, once each, the kernel activities the telemetry probes report, and
 * prints what it did so a test can match the records:
 *   pid P / exec CHILD / connect PORT / connect6 PORT / mprotect ADDR /
 *   mmap ADDR LEN / ptrace CHILD / seize CHILD / traceme CHILD / poke CHILD /
 *   memfd NAME / fexec CHILD
 * Network traffic stays on 127.0.0.1 and ::1; every child is its own and is
 * reaped. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

static void reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
}

static void do_exec(void)
{
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        char *argv[] = { "/bin/true", "halvane-exec-marker", NULL };
        execve(argv[0], argv, environ);
        _exit(127);
    }
    reap(child);
    printf("exec %d\n", child);
}

static void do_connect(void)
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server < 0 || bind(server, (struct sockaddr *)&address, sizeof address) != 0
        || listen(server, 1) != 0 || getsockname(server, (struct sockaddr *)&address, &length) != 0)
        fail("listen on 127.0.0.1");
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, (struct sockaddr *)&address, sizeof address) != 0)
        fail("connect to 127.0.0.1");
    printf("connect %d\n", ntohs(address.sin_port));
    close(client);
    close(server);
}

/* Made even when nothing listens on ::1: the probe reports refused attempts
 * too. "connect6 none" where this machine has no IPv6 at all. */
static void do_connect6(void)
{
    int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        printf("connect6 none\n");
        return;
    }
    struct sockaddr_in6 address;
    memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || bind(server, (struct sockaddr *)&address, sizeof address) != 0
        || listen(server, 1) != 0 || getsockname(server, (struct sockaddr *)&address, &length) != 0)
        address.sin6_port = htons(47163);
    (void)connect(client, (struct sockaddr *)&address, sizeof address);
    printf("connect6 %d\n", ntohs(address.sin6_port));
    close(client);
    if (server >= 0)
        close(server);
}

static void do_mprotect(void)
{
    void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0)
        fail("mprotect");
    printf("mprotect 0x%lx\n", (unsigned long)page);
}

static void do_mmap(void)
{
    const size_t length = 8192;
    void *region = mmap(
        NULL, length, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        fail("mmap");
    printf("mmap 0x%lx %zu\n", (unsigned long)region, length);
}

static void do_ptrace(void)
{
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        for (;;)
            pause();
    }
    if (ptrace(PTRACE_ATTACH, child, NULL, NULL) != 0)
        fail("ptrace attach");
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_DETACH, child, NULL, NULL);
    kill(child, SIGKILL);
    reap(child);
    printf("ptrace %d\n", child);
}

static pid_t paused_child(void)
{
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        for (;;)
            pause();
    }
    return child;
}

static void do_seize(void)
{
    pid_t child = paused_child();
    if (ptrace(PTRACE_SEIZE, child, NULL, NULL) != 0)
        fail("ptrace seize");
    kill(child, SIGKILL);
    reap(child);
    printf("seize %d\n", child);
}

static long poked_word = 0;

/* A child asks to be traced and stops; its parent writes into its memory. */
static void do_traceme_and_poke(void)
{
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        fail("traceme stop");
    printf("traceme %d\n", child);
    if (ptrace(PTRACE_POKEDATA, child, &poked_word, (void *)0x68616c76L) != 0)
        fail("ptrace poke");
    kill(child, SIGKILL);
    reap(child);
    printf("poke %d\n", child);
}

static void do_memfd_fexec(void)
{
    const char *name = "halvane-trigger";
    int memfd = memfd_create(name, MFD_CLOEXEC);
    if (memfd < 0)
        fail("memfd_create");
    printf("memfd %s\n", name);
    int source = open("/bin/true", O_RDONLY | O_CLOEXEC);
    if (source < 0)
        fail("open /bin/true");
    char buffer[65536];
    ssize_t n;
    while ((n = read(source, buffer, sizeof buffer)) > 0) {
        if (write(memfd, buffer, (size_t)n) != n)
            fail("write memfd");
    }
    close(source);
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        char *argv[] = { "halvane-fexec", NULL };
        fexecve(memfd, argv, environ);
        _exit(127);
    }
    reap(child);
    close(memfd);
    printf("fexec %d\n", child);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("pid %d\n", getpid());
    do_exec();
    do_connect();
    do_connect6();
    do_mprotect();
    do_mmap();
    do_ptrace();
    do_seize();
    do_traceme_and_poke();
    do_memfd_fexec();
    return 0;
}
