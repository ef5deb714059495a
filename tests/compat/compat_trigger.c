/* Makes, through the i386 system-call interface (int 0x80), the calls the
 * telemetry probes report, plus some they must not report, and prints what it
 * did so a test can match the records:
 *   pid P / mmap2 ADDR / mmap ADDR / mprotect ADDR / badmprotect ADDR /
 *   filemmap ADDR / unlink 0 / connect PORT / socketcall PORT / memfd NAME /
 *   ptrace CHILD
 * Built twice: as a 32-bit program, and as a 64-bit one entering the kernel
 * the 32-bit way. No C library (none is needed for 32 bits), and every buffer
 * is static, so each address passed fits in 32 bits. Connections go to
 * 127.0.0.1 only; the child it traces is its own and is reaped. */

typedef unsigned int u32;
typedef unsigned short u16;

#define NR_EXIT_GROUP 252
#define NR_FORK 2
#define NR_WRITE 4
#define NR_OPEN 5
#define NR_CLOSE 6
#define NR_WAITPID 7
#define NR_UNLINK 10
#define NR_GETPID 20
#define NR_PTRACE 26
#define NR_PAUSE 29
#define NR_KILL 37
#define NR_MMAP 90
#define NR_SOCKETCALL 102
#define NR_MPROTECT 125
#define NR_MMAP2 192
#define NR_MEMFD_CREATE 356
#define NR_SOCKET 359
#define NR_CONNECT 362

#define PROT_RW 3
#define PROT_RX 5
#define PROT_RWX 7
#define MAP_PRIVATE_ANON 0x22
#define MAP_PRIVATE_FILE 0x02
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17

/* The sixth argument (ebp) is always 0 here: mmap2's page offset. */
static int sys(u32 nr, u32 a, u32 b, u32 c, u32 d, u32 e)
{
    int ret;
#ifdef __x86_64__
    /* The 32-bit entry does not preserve r8-r15 for a 64-bit caller. */
    __asm__ volatile("push %%rbp\n\txor %%ebp, %%ebp\n\tint $0x80\n\tpop %%rbp"
                     : "=a"(ret)
                     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                     : "memory", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15");
#else
    __asm__ volatile("push %%ebp\n\txor %%ebp, %%ebp\n\tint $0x80\n\tpop %%ebp"
                     : "=a"(ret)
                     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                     : "memory");
#endif
    return ret;
}

#define PTR(p) ((u32)(unsigned long)(p))

static char line[96];

static void put(const char *key, u32 value, int hex)
{
    int n = 0;
    while (*key)
        line[n++] = *key++;
    line[n++] = ' ';
    if (hex) {
        line[n++] = '0';
        line[n++] = 'x';
    }
    char digits[12];
    int d = 0;
    const u32 base = hex ? 16 : 10;
    do {
        const u32 digit = value % base;
        digits[d++] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value);
    while (d)
        line[n++] = digits[--d];
    line[n++] = '\n';
    sys(NR_WRITE, 1, PTR(line), (u32)n, 0, 0);
}

static void fail(u32 step)
{
    put("fail", step, 0);
    sys(NR_EXIT_GROUP, 1, 0, 0, 0, 0);
}

static u32 old_mmap_args[6] = { 0, 3 * 4096, PROT_RWX, MAP_PRIVATE_ANON, (u32)-1, 0 };
static const char exe_path[] = "/proc/self/exe";
static const char unlink_name[] = "halvane-compat-unlink";
static const char memfd_name[] = "halvane-compat-memfd";
static u32 socketcall_args[3];
static int wait_status;

/* sockaddr_in for 127.0.0.1, port in network byte order */
static struct
{
    u16 family;
    u16 port;
    u32 address;
    char zero[8];
} target = { 2, 0, 0x0100007f, { 0 } };

static u16 network_port(u16 port)
{
    return (u16)((port >> 8) | (port << 8));
}

static void connect_to(u32 port, int through_socketcall)
{
    target.port = network_port((u16)port);
    int fd;
    if (through_socketcall) {
        socketcall_args[0] = 2; /* AF_INET */
        socketcall_args[1] = 1; /* SOCK_STREAM */
        socketcall_args[2] = 0;
        fd = sys(NR_SOCKETCALL, 1 /* SYS_SOCKET */, PTR(socketcall_args), 0, 0, 0);
        if (fd < 0)
            fail(20);
        socketcall_args[0] = (u32)fd;
        socketcall_args[1] = PTR(&target);
        socketcall_args[2] = sizeof target;
        sys(NR_SOCKETCALL, 3 /* SYS_CONNECT */, PTR(socketcall_args), 0, 0, 0);
        put("socketcall", port, 0);
    } else {
        fd = sys(NR_SOCKET, 2, 1, 0, 0, 0);
        if (fd < 0)
            fail(21);
        sys(NR_CONNECT, (u32)fd, PTR(&target), sizeof target, 0, 0);
        put("connect", port, 0);
    }
    sys(NR_CLOSE, (u32)fd, 0, 0, 0, 0);
}

void trigger_main(void)
{
    put("pid", (u32)sys(NR_GETPID, 0, 0, 0, 0, 0), 0);

    const int rwx = sys(NR_MMAP2, 0, 8192, PROT_RWX, MAP_PRIVATE_ANON, (u32)-1);
    if (rwx < 0 && rwx > -4096)
        fail(1);
    put("mmap2", (u32)rwx, 1);

    const int old = sys(NR_MMAP, PTR(old_mmap_args), 0, 0, 0, 0);
    if (old < 0 && old > -4096)
        fail(2);
    put("mmap", (u32)old, 1);

    const int page = sys(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE_ANON, (u32)-1);
    if ((page < 0 && page > -4096) || sys(NR_MPROTECT, (u32)page, 4096, PROT_RWX, 0, 0) != 0)
        fail(3);
    put("mprotect", (u32)page, 1);

    /* Must not be reported: a refused mprotect, an executable file mapping. */
    if (sys(NR_MPROTECT, 0x1000, 4096, PROT_RWX, 0, 0) == 0)
        fail(4);
    put("badmprotect", 0x1000, 1);
    const int exe = sys(NR_OPEN, PTR(exe_path), 0, 0, 0, 0);
    if (exe < 0)
        fail(5);
    const int mapped = sys(NR_MMAP2, 0, 4096, PROT_RX, MAP_PRIVATE_FILE, (u32)exe);
    if (mapped < 0 && mapped > -4096)
        fail(6);
    sys(NR_CLOSE, (u32)exe, 0, 0, 0, 0);
    put("filemmap", (u32)mapped, 1);

    /* unlink is 10, the 64-bit mprotect's number; edx holds what would read
     * as PROT_EXEC to a probe that took it for one. */
    const int created = sys(NR_OPEN, PTR(unlink_name), 0101 /* O_WRONLY|O_CREAT */, 0600, 0, 0);
    if (created < 0)
        fail(7);
    sys(NR_CLOSE, (u32)created, 0, 0, 0, 0);
    if (sys(NR_UNLINK, PTR(unlink_name), 4096, PROT_RWX, 0, 0) != 0)
        fail(8);
    put("unlink", 0, 0);

    connect_to(47161, 0);
    connect_to(47162, 1);

    const int memfd = sys(NR_MEMFD_CREATE, PTR(memfd_name), 0, 0, 0, 0);
    if (memfd < 0)
        fail(9);
    sys(NR_CLOSE, (u32)memfd, 0, 0, 0, 0);
    {
        const char *key = "memfd halvane-compat-memfd\n";
        int n = 0;
        while (key[n])
            n++;
        sys(NR_WRITE, 1, PTR(key), (u32)n, 0, 0);
    }

    const int child = sys(NR_FORK, 0, 0, 0, 0, 0);
    if (child < 0)
        fail(10);
    if (child == 0) {
        for (;;)
            sys(NR_PAUSE, 0, 0, 0, 0, 0);
    }
    if (sys(NR_PTRACE, PTRACE_ATTACH, (u32)child, 0, 0, 0) != 0)
        fail(11);
    sys(NR_WAITPID, (u32)child, PTR(&wait_status), 0, 0, 0);
    sys(NR_PTRACE, PTRACE_DETACH, (u32)child, 0, 0, 0);
    sys(NR_KILL, (u32)child, 9, 0, 0, 0);
    sys(NR_WAITPID, (u32)child, PTR(&wait_status), 0, 0, 0);
    put("ptrace", (u32)child, 0);

    sys(NR_EXIT_GROUP, 0, 0, 0, 0, 0);
}

#ifdef __x86_64__
__asm__(".globl _start\n_start:\n\txor %rbp, %rbp\n\tand $-16, %rsp\n\tcall trigger_main\n\thlt\n");
#else
__asm__(".globl _start\n_start:\n\txor %ebp, %ebp\n\tand $-16, %esp\n\tcall trigger_main\n\thlt\n");
#endif
