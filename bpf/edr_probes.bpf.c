// SPDX-License-Identifier: GPL-2.0
/* Telemetry probes: one EbpfEventRecord per execution, outbound connect,
 * mprotect making memory executable, anonymous executable mmap, ptrace call
 * and memfd_create, submitted to the ring buffer "events".
 *
 * Attach points are BTF tracepoints (tp_btf), which need neither tracefs nor
 * kprobes nor trampolines. Syscalls are watched from one program on the
 * generic sys_exit tracepoint: every program there runs for every syscall of
 * the machine, and the dispatch alone costs about as much as the whole budget
 * for unrelated syscalls, so there is one such program (not an entry and an
 * exit one) and its fast path is a single syscall-number test. On the way out
 * the arguments are still in the saved registers and the result is known,
 * which an anonymous mmap needs for its real address. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "edr_event.h"
#include "pidns.bpf.h"

char LICENSE[] SEC("license") = "GPL";

/* x86-64 syscall numbers */
#define NR_MMAP 9
#define NR_MPROTECT 10
#define NR_CONNECT 42
#define NR_PTRACE 101
#define NR_MEMFD_CREATE 319

#define PROT_EXEC_BIT 0x4
#define MAP_ANONYMOUS_BIT 0x20
#define AF_INET_FAMILY 2
#define AF_INET6_FAMILY 10
#define MAX_ERRNO 4095

/* Requests the decoder turns into events; strace and debuggers issue a flood
 * of others that would only crowd the ring. */
#define PTRACE_TRACEME_REQ 0
#define PTRACE_POKEDATA_REQ 5
#define PTRACE_ATTACH_REQ 16
#define PTRACE_SEIZE_REQ 0x4206

struct
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 2 << 20);
} events SEC(".maps");

/* The reader is woken only once a batch has gathered; its 100 ms poll takes
 * whatever is there otherwise. A wakeup per record would cost a cross-CPU
 * wakeup for every execution on the machine. */
#define WAKEUP_BATCH_BYTES (128 * 1024)

static __always_inline void submit(struct EbpfEventRecord *rec)
{
    __u64 pending = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
    bpf_ringbuf_submit(rec, pending >= WAKEUP_BATCH_BYTES ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
}

/* Reserves a record with every field cleared (ring memory is not zeroed) and
 * the common fields set; null when the task is outside the loader's pid
 * namespace or the ring is full. */
static __always_inline struct EbpfEventRecord *new_record(__u32 type)
{
    __u32 pid = halvane_current_tgid();
    if (!pid)
        return 0;
    struct EbpfEventRecord *rec = bpf_ringbuf_reserve(&events, sizeof(*rec), 0);
    if (!rec)
        return 0;
    __builtin_memset(rec, 0, sizeof(*rec));
    rec->timestampNs = bpf_ktime_get_ns();
    rec->pid = pid;
    rec->type = type;
    rec->targetPid = -1;
    bpf_get_current_comm(rec->comm, sizeof(rec->comm));
    rec->comm[EDR_COMM_SIZE - 1] = 0;
    return rec;
}

static __always_inline int is_error(long ret)
{
    return (unsigned long)ret >= (unsigned long)-MAX_ERRNO;
}

/* Every attempt counts, refused or not: a scan shows in its failures. */
static __always_inline void on_connect(struct pt_regs *regs)
{
    const void *addr = (const void *)regs->si;
    __u16 family = 0;
    if (!addr || bpf_probe_read_user(&family, sizeof(family), addr))
        return;
    /* Only network connects; local sockets are every process's daily bread. */
    if (family != AF_INET_FAMILY && family != AF_INET6_FAMILY)
        return;

    __u16 port = 0;
    __u32 ipv4 = 0;
    bpf_probe_read_user(&port, sizeof(port), addr + 2);
    if (family == AF_INET_FAMILY)
        bpf_probe_read_user(&ipv4, sizeof(ipv4), addr + 4);
    else /* the last word of the IPv6 address: a mapped IPv4 address reads whole */
        bpf_probe_read_user(&ipv4, sizeof(ipv4), addr + 8 + 12);

    struct EbpfEventRecord *rec = new_record(EDR_EVENT_CONNECT);
    if (!rec)
        return;
    rec->family = family;
    rec->port = port;
    rec->ipv4Address = ipv4;
    submit(rec);
}

/* A successful mprotect asking for execute: the range is executable now. */
static __always_inline void on_mprotect(struct pt_regs *regs, long ret)
{
    __u32 prot = (__u32)regs->dx;
    if (ret != 0 || !(prot & PROT_EXEC_BIT))
        return;
    struct EbpfEventRecord *rec = new_record(EDR_EVENT_MPROTECT);
    if (!rec)
        return;
    rec->address = regs->di;
    rec->length = regs->si;
    rec->protection = prot;
    submit(rec);
}

static __always_inline void on_mmap(struct pt_regs *regs, long ret)
{
    __u32 prot = (__u32)regs->dx;
    __u32 flags = (__u32)regs->r10;
    if (is_error(ret) || !(prot & PROT_EXEC_BIT) || !(flags & MAP_ANONYMOUS_BIT))
        return;
    struct EbpfEventRecord *rec = new_record(EDR_EVENT_MMAP_EXEC);
    if (!rec)
        return;
    rec->address = (__u64)ret;
    rec->length = regs->si;
    rec->protection = prot;
    submit(rec);
}

static __always_inline void on_ptrace(struct pt_regs *regs)
{
    __u32 request = (__u32)regs->di;
    if (request != PTRACE_TRACEME_REQ && request != PTRACE_POKEDATA_REQ
        && request != PTRACE_ATTACH_REQ && request != PTRACE_SEIZE_REQ)
        return;
    struct EbpfEventRecord *rec = new_record(EDR_EVENT_PTRACE);
    if (!rec)
        return;
    rec->ptraceRequest = request;
    rec->targetPid = (__s32)regs->si;
    submit(rec);
}

static __always_inline void on_memfd_create(struct pt_regs *regs, long ret)
{
    if (is_error(ret))
        return;
    struct EbpfEventRecord *rec = new_record(EDR_EVENT_MEMFD_CREATE);
    if (!rec)
        return;
    const char *name = (const char *)regs->di;
    if (bpf_probe_read_user_str(rec->filename, sizeof(rec->filename), name) < 0)
        rec->filename[0] = 0;
    rec->filename[EDR_FILENAME_SIZE - 1] = 0;
    submit(rec);
}

/* 32-bit tasks number their syscalls differently (9 is link there) and pass
 * arguments in other registers: only 64-bit calls are ours to decode. */
#define USER_CS_64 0x33

SEC("tp_btf/sys_exit")
int BPF_PROG(edr_sys_exit, struct pt_regs *regs, long ret)
{
    const long nr = regs->orig_ax;
    switch (nr) {
    case NR_MMAP:
    case NR_MPROTECT:
    case NR_CONNECT:
    case NR_PTRACE:
    case NR_MEMFD_CREATE:
        break;
    default:
        return 0;
    }
    if (regs->cs != USER_CS_64)
        return 0;
    switch (nr) {
    case NR_MMAP:
        on_mmap(regs, ret);
        break;
    case NR_MPROTECT:
        on_mprotect(regs, ret);
        break;
    case NR_CONNECT:
        on_connect(regs);
        break;
    case NR_PTRACE:
        on_ptrace(regs);
        break;
    case NR_MEMFD_CREATE:
        on_memfd_create(regs, ret);
        break;
    default:
        break;
    }
    return 0;
}

static __always_inline int starts_with_memfd(const char *s)
{
    return s[0] == 'm' && s[1] == 'e' && s[2] == 'm' && s[3] == 'f' && s[4] == 'd' && s[5] == ':';
}

/* Arguments as one line: the NULs between them become blanks. */
static __always_inline void copy_argv(struct EbpfEventRecord *rec, struct task_struct *task)
{
    struct mm_struct *mm = BPF_CORE_READ(task, mm);
    if (!mm)
        return;
    unsigned long start = BPF_CORE_READ(mm, arg_start);
    unsigned long end = BPF_CORE_READ(mm, arg_end);
    if (end <= start)
        return;
    __u64 len = end - start;
    if (len > EDR_ARGV_SIZE - 1)
        len = EDR_ARGV_SIZE - 1;
    /* Spelled out for the verifier, which loses the bound above. */
    len &= EDR_ARGV_SIZE - 1;
    if (bpf_probe_read_user(rec->argv, len, (const void *)start)) {
        rec->argv[0] = 0;
        return;
    }
    for (__u64 i = 0; i < EDR_ARGV_SIZE - 1; i++) {
        if (i + 1 >= len)
            break;
        if (rec->argv[i] == 0)
            rec->argv[i] = ' ';
    }
    rec->argv[EDR_ARGV_SIZE - 1] = 0;
}

/* After a successful exec: the path as the kernel resolved it, the new comm
 * and the new argument vector. The saved syscall number already reads execve
 * here whatever was called (the kernel rewrites it for the new image), so an
 * execveat is known by the "/dev/fd/N" path the kernel built for its
 * descriptor (bprm->fdpath); execveat(AT_FDCWD, path) is an execve in all but
 * name and is reported as one. */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(edr_exec, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
    const char *fdpath = 0;
    if (bpf_core_field_exists(bprm->fdpath))
        fdpath = BPF_CORE_READ(bprm, fdpath);

    struct EbpfEventRecord *rec = new_record(fdpath ? EDR_EVENT_EXECVEAT : EDR_EVENT_EXECVE);
    if (!rec)
        return 0;

    const char *filename = BPF_CORE_READ(bprm, filename);
    if (bpf_probe_read_kernel_str(rec->filename, sizeof(rec->filename), filename) < 0)
        rec->filename[0] = 0;

    /* fexecve shows as "/dev/fd/N"; a memfd's own name ("memfd:NAME") says
     * what actually ran, as "/memfd:NAME" like its /proc links read. */
    if (fdpath) {
        const unsigned char *dname = BPF_CORE_READ(bprm, file, f_path.dentry, d_name.name);
        char name[8] = {};
        if (dname && bpf_probe_read_kernel(name, 6, dname) == 0 && starts_with_memfd(name)) {
            rec->filename[0] = '/';
            if (bpf_probe_read_kernel_str(rec->filename + 1, sizeof(rec->filename) - 1, dname) < 0)
                rec->filename[1] = 0;
        }
    }
    rec->filename[EDR_FILENAME_SIZE - 1] = 0;

    copy_argv(rec, task);
    submit(rec);
    return 0;
}
