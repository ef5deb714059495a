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
 * which an anonymous mmap needs for its real address.
 *
 * A reserve that finds the ring full is counted per CPU in "events_lost",
 * which the reader sums and reports: a record is never lost unseen.
 *
 * Each process's share of the ring is bounded by kind: beyond RATE_BURST
 * records of one kind from one process in a RATE_WINDOW_NS window, a record
 * identical in what is scored to one of the last RATE_SLOTS sent is counted
 * in "rate", and the count rides on the next such identical record (or on
 * one sent for them when that slot is reused or the process exits). So a
 * flood of repeats costs a record a window and cannot push another
 * process's records out, while a record that differs (another address,
 * target or right) is always sent with its own fields. */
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

/* i386 numbers of the same calls, used by 32-bit processes and by 64-bit ones
 * entering through int 0x80. Numbers overlap the 64-bit table (10 is unlink
 * here), so a call is decoded only with the table of its own entry. */
#define NR32_PTRACE 26
#define NR32_MMAP 90 /* old_mmap: one pointer to six 32-bit arguments */
#define NR32_SOCKETCALL 102
#define NR32_MPROTECT 125
#define NR32_MMAP2 192
#define NR32_MEMFD_CREATE 356
#define NR32_CONNECT 362
#define SOCKETCALL_CONNECT 3

/* thread_info status bit the kernel sets for the duration of a compat call
 * (in_ia32_syscall()); cleared only on the way back to user space, after the
 * sys_exit tracepoint has run. */
#define TS_COMPAT_BIT 0x0002

#define PROT_WRITE_BIT 0x2
#define PROT_EXEC_BIT 0x4
#define MAP_ANONYMOUS_BIT 0x20
#define AF_INET_FAMILY 2
#define AF_INET6_FAMILY 10
#define MAX_ERRNO 4095

struct
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 2 << 20);
} events SEC(".maps");

/* Failed reserves, per CPU: the reader sums the slots and reports the growth. */
struct
{
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} events_lost SEC(".maps");

static __always_inline void count_lost(void)
{
    __u32 zero = 0;
    __u64 *lost = bpf_map_lookup_elem(&events_lost, &zero);
    if (lost)
        *lost += 1; /* per-CPU slot: no other writer while this program runs */
}

/* Kinds a process's records are bounded by: the record type, with the
 * distinctions the decoder turns into another category or severity. */
enum rate_kind {
    KIND_CONNECT,
    KIND_MPROTECT_X,
    KIND_MPROTECT_WX,
    KIND_MMAP_EXEC,
    KIND_MEMFD,
    KIND_TRACEME,
    KIND_POKE_SELF,
    KIND_POKE_OTHER,
    KIND_ATTACH_SELF,
    KIND_ATTACH_OTHER,
    KIND_SEIZE_OTHER,
    KIND_COUNT,
};

#define RATE_WINDOW_NS 1000000000ull
#define RATE_BURST 64
#define RATE_SLOTS 4 /* a power of two: slot indexes are masked for the verifier */

struct rate_key
{
    __u32 tgid;
    __u32 kind;
};

/* What the decoder and the engines read of a record: two records that agree
 * here score alike, whatever range an mprotect or mmap covered. */
struct scored_fields
{
    __u32 type;
    __u32 ptrace_request;
    __u32 protection;
    __s32 target_pid;
    __u32 ipv4;
    __u16 family;
    __u16 port;
};

struct record_fields
{
    __u64 address;
    __u64 length;
    struct scored_fields scored;
};

/* A record sent in the window, and the records identical to it in what is
 * scored that were counted since; the range is the newest counted one's. */
struct rate_slot
{
    struct scored_fields scored;
    __u32 pending;
    __u32 unused;
    __u64 address;
    __u64 length;
};

/* Threads of one process share the entry on several CPUs: every change is
 * made under its lock, so a count never lands in another record's slot. */
struct rate_state
{
    struct bpf_spin_lock lock;
    __u32 sent; /* in this window, whatever the fields */
    __u64 window_start;
    __u32 filled; /* slots in use */
    __u32 next; /* the slot a new record takes once all are in use */
    struct rate_slot slots[RATE_SLOTS];
};

/* A plain hash: an evicted entry would take its waiting counts with it.
 * Every exit removes its process's entries (edr_exit is always attached), and
 * when the map is full a record goes unbounded instead of uncounted. */
struct
{
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __type(key, struct rate_key);
    __type(value, struct rate_state);
} rate SEC(".maps");

static __always_inline void count_lost_n(__u64 n)
{
    __u32 zero = 0;
    __u64 *lost = bpf_map_lookup_elem(&events_lost, &zero);
    if (lost)
        *lost += n;
}

static __always_inline int same_scored(const struct scored_fields *a, const struct scored_fields *b)
{
    return a->type == b->type && a->ptrace_request == b->ptrace_request
        && a->protection == b->protection && a->target_pid == b->target_pid && a->ipv4 == b->ipv4
        && a->family == b->family && a->port == b->port;
}

/* What rate_admit decided besides sending or counting the record. */
struct admission
{
    __u32 carry; /* counted records that ride on this one */
    __u32 evicted; /* whether evicted_slot's count must go out on a record of its own */
    struct rate_slot evicted_slot;
};

/* Whether the record may be sent. A record that differs from each one still
 * remembered in what is scored is always sent: a count only ever rides on a
 * record identical to the ones it stands for, so no flood of one address,
 * target or right can hide another. Identical records are sent up to
 * RATE_BURST a window and counted beyond; a remembered record given up for a
 * new one hands its waiting count to the caller. */
static __always_inline int rate_admit(
    __u32 tgid, __u32 kind, const struct record_fields *f, struct admission *out)
{
    struct rate_key key = { .tgid = tgid, .kind = kind };
    __u64 now = bpf_ktime_get_ns();
    struct rate_state *st = bpf_map_lookup_elem(&rate, &key);
    if (!st) {
        struct rate_state fresh = {};
        fresh.window_start = now;
        fresh.sent = 1;
        fresh.filled = 1;
        fresh.slots[0].scored = f->scored;
        /* A failed insert (the map full, or another thread first) only means
         * this record goes unbounded. */
        bpf_map_update_elem(&rate, &key, &fresh, BPF_NOEXIST);
        return 1;
    }

    int admit = 1;
    bpf_spin_lock(&st->lock);
    if (now - st->window_start >= RATE_WINDOW_NS) {
        st->window_start = now;
        st->sent = 0;
    }
    __u32 found = RATE_SLOTS;
#pragma unroll
    for (__u32 i = 0; i < RATE_SLOTS; i++) {
        if (found == RATE_SLOTS && i < st->filled && same_scored(&st->slots[i].scored, &f->scored))
            found = i;
    }
    if (found < RATE_SLOTS) {
        struct rate_slot *slot = &st->slots[found];
        if (st->sent < RATE_BURST) {
            st->sent += 1;
            out->carry = slot->pending;
            slot->pending = 0;
        } else {
            if (slot->pending < 0xffffffffu)
                slot->pending += 1;
            slot->address = f->address;
            slot->length = f->length;
            admit = 0;
        }
    } else {
        if (st->sent < RATE_BURST)
            st->sent += 1;
        __u32 index = st->filled;
        if (index < RATE_SLOTS) {
            st->filled = index + 1;
        } else {
            index = st->next & (RATE_SLOTS - 1);
            st->next = (index + 1) & (RATE_SLOTS - 1);
        }
        struct rate_slot *slot = &st->slots[index & (RATE_SLOTS - 1)];
        if (slot->pending) {
            out->evicted = 1;
            out->evicted_slot = *slot;
        }
        slot->scored = f->scored;
        slot->pending = 0;
        slot->address = 0;
        slot->length = 0;
    }
    bpf_spin_unlock(&st->lock);
    return admit;
}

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
    if (!rec) {
        count_lost();
        return 0;
    }
    __builtin_memset(rec, 0, sizeof(*rec));
    rec->timestampNs = bpf_ktime_get_ns();
    rec->pid = pid;
    rec->type = type;
    rec->targetPid = -1;
    bpf_get_current_comm(rec->comm, sizeof(rec->comm));
    rec->comm[EDR_COMM_SIZE - 1] = 0;
    return rec;
}

static __always_inline void fill_fields(
    struct EbpfEventRecord *rec, const struct scored_fields *f, __u64 address, __u64 length)
{
    rec->address = address;
    rec->length = length;
    rec->ptraceRequest = f->ptrace_request;
    rec->protection = f->protection;
    rec->targetPid = f->target_pid;
    rec->ipv4Address = f->ipv4;
    rec->family = f->family;
    rec->port = f->port;
}

/* Sends the records counted in slot as one record that stands for them all. */
static __always_inline void send_counted(const struct rate_slot *slot)
{
    __u32 pending = slot->pending;
    if (!pending)
        return;
    struct EbpfEventRecord *rec = new_record(slot->scored.type);
    if (!rec) {
        count_lost_n(pending - 1); /* new_record counted one */
        return;
    }
    fill_fields(rec, &slot->scored, slot->address, slot->length);
    rec->repeats = pending - 1;
    submit(rec);
}

/* A record of a bounded kind; null when it was only counted, or lost. The
 * caller fills what the fields do not hold and submits. */
static __always_inline struct EbpfEventRecord *bounded_record(
    __u32 kind, const struct record_fields *f)
{
    __u32 tgid = halvane_current_tgid();
    if (!tgid)
        return 0;
    struct admission admission = {};
    int admit = rate_admit(tgid, kind, f, &admission);
    if (admission.evicted)
        send_counted(&admission.evicted_slot);
    if (!admit)
        return 0;
    struct EbpfEventRecord *rec = new_record(f->scored.type);
    if (!rec) {
        count_lost_n(admission.carry); /* new_record counted the record itself */
        return 0;
    }
    fill_fields(rec, &f->scored, f->address, f->length);
    rec->repeats = admission.carry;
    return rec;
}

static __always_inline int is_error(long ret)
{
    return (unsigned long)ret >= (unsigned long)-MAX_ERRNO;
}

/* Every attempt counts, refused or not: a scan shows in its failures. */
static __always_inline void on_connect(const void *addr)
{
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

    struct record_fields f = { .scored = { .type = EDR_EVENT_CONNECT,
                                   .target_pid = -1,
                                   .ipv4 = ipv4,
                                   .family = family,
                                   .port = port } };
    struct EbpfEventRecord *rec = bounded_record(KIND_CONNECT, &f);
    if (rec)
        submit(rec);
}

/* A successful mprotect asking for execute: the range is executable now. */
static __always_inline void on_mprotect(__u64 start, __u64 len, __u32 prot, long ret)
{
    if (ret != 0 || !(prot & PROT_EXEC_BIT))
        return;
    struct record_fields f = { .address = start,
        .length = len,
        .scored = { .type = EDR_EVENT_MPROTECT, .protection = prot, .target_pid = -1 } };
    struct EbpfEventRecord *rec
        = bounded_record((prot & PROT_WRITE_BIT) ? KIND_MPROTECT_WX : KIND_MPROTECT_X, &f);
    if (rec)
        submit(rec);
}

static __always_inline void on_mmap(__u64 len, __u32 prot, __u32 flags, long ret)
{
    if (is_error(ret) || !(prot & PROT_EXEC_BIT) || !(flags & MAP_ANONYMOUS_BIT))
        return;
    struct record_fields f = { .address = (__u64)ret,
        .length = len,
        .scored = { .type = EDR_EVENT_MMAP_EXEC, .protection = prot, .target_pid = -1 } };
    struct EbpfEventRecord *rec = bounded_record(KIND_MMAP_EXEC, &f);
    if (rec)
        submit(rec);
}

/* The pid's number and namespace at one namespace level; false when the pid
 * has no number there. */
static __always_inline int upid_at(struct pid *pid, unsigned int level, struct upid *up)
{
    if (!pid || level >= HALVANE_MAX_PID_NS_LEVEL || BPF_CORE_READ(pid, level) < level)
        return 0;
    return bpf_core_read(up, sizeof(*up),
               (char *)pid + bpf_core_field_offset(struct pid, numbers)
                   + level * bpf_core_type_size(struct upid))
        == 0;
}

/* Whether the caller numbers processes as the loader does. */
static __always_inline int caller_in_loader_pidns(struct task_struct *task)
{
    struct pid *pid = BPF_CORE_READ(task, thread_pid);
    unsigned int level = BPF_CORE_READ(pid, level);
    if (!halvane_pidns_inum)
        return level == 0;
    struct upid up = {};
    return upid_at(pid, level, &up) && BPF_CORE_READ(up.ns, ns.inum) == halvane_pidns_inum;
}

#define MAX_TRACEES 32

/* The caller names its target in its own pid namespace; the record carries the
 * id the loader sees, like the caller's own. Across namespaces the target is
 * looked up among the caller's tracees, where a successful attach or seize
 * has just put it and where a poke's target must be; -1 when it is not there
 * (a refused call) or the loader cannot see it. */
static __always_inline __s32 loader_view_of(__s32 vpid)
{
    struct task_struct *task = bpf_get_current_task_btf();
    if (vpid <= 0 || caller_in_loader_pidns(task))
        return vpid; /* 0: TRACEME's ignored argument */
    unsigned int level = BPF_CORE_READ(task, thread_pid, level);
    __u64 head = (__u64)task + bpf_core_field_offset(struct task_struct, ptraced);
    __u64 entry = bpf_core_field_offset(struct task_struct, ptrace_entry);
    struct list_head *node = BPF_CORE_READ(task, ptraced.next);
    for (int i = 0; i < MAX_TRACEES; i++) {
        if (!node || (__u64)node == head)
            break;
        struct task_struct *tracee = (struct task_struct *)((char *)node - entry);
        struct upid up = {};
        if (upid_at(BPF_CORE_READ(tracee, thread_pid), level, &up) && up.nr == vpid) {
            __u32 nr = halvane_tid_of(tracee);
            return nr ? (__s32)nr : -1;
        }
        node = BPF_CORE_READ(node, next);
    }
    return -1;
}

static __always_inline void on_ptrace(__u32 request, __s32 target)
{
    if (request != EDR_PTRACE_TRACEME && request != EDR_PTRACE_POKEDATA
        && request != EDR_PTRACE_ATTACH && request != EDR_PTRACE_SEIZE)
        return;
    if (!halvane_current_tgid())
        return; /* before the lookup: callers the loader cannot see cost nothing */
    __s32 translated = loader_view_of(target);
    /* Aimed at itself as the decoder judges it: target 0 or the caller. */
    int self = translated == 0 || (__u32)translated == halvane_current_tgid();
    __u32 kind;
    if (request == EDR_PTRACE_TRACEME)
        kind = KIND_TRACEME;
    else if (request == EDR_PTRACE_POKEDATA)
        kind = self ? KIND_POKE_SELF : KIND_POKE_OTHER;
    else if (self)
        kind = KIND_ATTACH_SELF;
    else
        kind = request == EDR_PTRACE_ATTACH ? KIND_ATTACH_OTHER : KIND_SEIZE_OTHER;
    struct record_fields f = { .scored
        = { .type = EDR_EVENT_PTRACE, .ptrace_request = request, .target_pid = translated } };
    struct EbpfEventRecord *rec = bounded_record(kind, &f);
    if (rec)
        submit(rec);
}

static __always_inline void on_memfd_create(const char *name, long ret)
{
    if (is_error(ret))
        return;
    struct record_fields f = { .scored = { .type = EDR_EVENT_MEMFD_CREATE, .target_pid = -1 } };
    struct EbpfEventRecord *rec = bounded_record(KIND_MEMFD, &f);
    if (!rec)
        return;
    if (bpf_probe_read_user_str(rec->filename, sizeof(rec->filename), name) < 0)
        rec->filename[0] = 0;
    rec->filename[EDR_FILENAME_SIZE - 1] = 0;
    submit(rec);
}

static __always_inline int in_compat_syscall(void)
{
    struct task_struct *task = bpf_get_current_task_btf();
    return (BPF_CORE_READ(task, thread_info.status) & TS_COMPAT_BIT) != 0;
}

static __always_inline void on_native(struct pt_regs *regs, long nr, long ret)
{
    switch (nr) {
    case NR_MMAP:
        on_mmap(regs->si, (__u32)regs->dx, (__u32)regs->r10, ret);
        break;
    case NR_MPROTECT:
        on_mprotect(regs->di, regs->si, (__u32)regs->dx, ret);
        break;
    case NR_CONNECT:
        on_connect((const void *)regs->si);
        break;
    case NR_PTRACE:
        on_ptrace((__u32)regs->di, (__s32)regs->si);
        break;
    case NR_MEMFD_CREATE:
        on_memfd_create((const char *)regs->di, ret);
        break;
    default:
        break;
    }
}

/* A 32-bit user pointer or value from a compat call's register. */
#define ARG32(reg) ((__u32)(reg))
#define PTR32(reg) ((const void *)(unsigned long)(__u32)(reg))

/* i386 calling convention: arguments in bx, cx, dx, si, di, bp. */
static __always_inline void on_compat(struct pt_regs *regs, long nr, long ret)
{
    switch (nr) {
    case NR32_MMAP: {
        __u32 args[4] = {}; /* addr, len, prot, flags */
        if (bpf_probe_read_user(args, sizeof(args), PTR32(regs->bx)) == 0)
            on_mmap(args[1], args[2], args[3], ret);
        break;
    }
    case NR32_MMAP2:
        on_mmap(ARG32(regs->cx), ARG32(regs->dx), ARG32(regs->si), ret);
        break;
    case NR32_MPROTECT:
        on_mprotect(ARG32(regs->bx), ARG32(regs->cx), ARG32(regs->dx), ret);
        break;
    case NR32_CONNECT:
        on_connect(PTR32(regs->cx));
        break;
    case NR32_SOCKETCALL: {
        __u32 args[2] = {}; /* fd, address */
        if (ARG32(regs->bx) == SOCKETCALL_CONNECT
            && bpf_probe_read_user(args, sizeof(args), PTR32(regs->cx)) == 0)
            on_connect((const void *)(unsigned long)args[1]);
        break;
    }
    case NR32_PTRACE:
        on_ptrace(ARG32(regs->bx), (__s32)ARG32(regs->cx));
        break;
    case NR32_MEMFD_CREATE:
        on_memfd_create(PTR32(regs->bx), ret);
        break;
    default:
        break;
    }
}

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
    case NR32_PTRACE:
    case NR32_MMAP:
    case NR32_SOCKETCALL:
    case NR32_MPROTECT:
    case NR32_MMAP2:
    case NR32_MEMFD_CREATE:
    case NR32_CONNECT:
        break;
    default:
        return 0;
    }
    if (in_compat_syscall())
        on_compat(regs, nr, ret);
    else
        on_native(regs, nr, ret);
    return 0;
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

/* Paths are built backwards from PATH_END, one component per step, in a
 * per-CPU scratch buffer; the room past PATH_END takes a tail name. */
#define PATH_END 4096
#define PATH_SCRATCH_SIZE (PATH_END + 512)
#define NAME_MAX_LEN 255
#define MAX_PATH_STEPS 2048

struct path_scratch
{
    char buf[PATH_SCRATCH_SIZE];
};

struct
{
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct path_scratch);
} path_scratch SEC(".maps");

struct path_walk
{
    struct dentry *dentry;
    struct mount *mnt;
    __u32 pos; /* where the text built so far starts; PATH_END while empty */
};

static __always_inline struct mount *real_mount(struct vfsmount *vfsmnt)
{
    return (struct mount *)((char *)vfsmnt - bpf_core_field_offset(struct mount, mnt));
}

/* One step towards the root: prepends "/name" or climbs out of a mount. Like
 * d_path, but from the root of the mount namespace rather than the task's
 * root, so a chroot does not hide where a file lives. */
static long path_step(__u32 index, void *ctx)
{
    struct path_walk *walk = ctx;
    __u32 zero = 0;
    struct path_scratch *scratch = bpf_map_lookup_elem(&path_scratch, &zero);
    if (!scratch)
        return 1;
    struct dentry *dentry = walk->dentry;
    struct mount *mnt = walk->mnt;
    if (!dentry || !mnt)
        return 1;
    if (dentry == BPF_CORE_READ(mnt, mnt.mnt_root)) {
        struct mount *up = BPF_CORE_READ(mnt, mnt_parent);
        if (!up || up == mnt)
            return 1; /* the namespace's root */
        walk->dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
        walk->mnt = up;
        return 0;
    }
    __u32 len = BPF_CORE_READ(dentry, d_name.len);
    const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
    if (len > NAME_MAX_LEN)
        len = NAME_MAX_LEN;
    __u32 pos = walk->pos;
    /* Deeper than the buffer holds: start again, so what is kept is the part
     * nearest the root, which the record's head shows. */
    if (pos > PATH_END || pos < len + 1)
        pos = PATH_END;
    __u32 at = (pos - len - 1) & (PATH_END - 1);
    scratch->buf[at] = '/';
    if (bpf_probe_read_kernel(&scratch->buf[at + 1], len & NAME_MAX_LEN, name))
        return 1;
    walk->pos = at;
    struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
    if (parent == dentry)
        return 1; /* a root of its own, such as a memfd's: "/memfd:NAME" */
    walk->dentry = parent;
    return 0;
}

/* Builds the absolute path of dentry on vfsmnt in the scratch buffer; returns
 * where it starts (PATH_END for the root itself). */
static __always_inline __u32 build_path(
    struct path_scratch *scratch, struct dentry *dentry, struct vfsmount *vfsmnt)
{
    scratch->buf[PATH_END] = 0;
    struct path_walk walk = { .dentry = dentry, .mnt = real_mount(vfsmnt), .pos = PATH_END };
    if (!dentry || !vfsmnt)
        return PATH_END;
    bpf_loop(MAX_PATH_STEPS, path_step, &walk, 0);
    return walk.pos;
}

/* The built path, followed by what was put at PATH_END, into the record. */
static __always_inline void copy_path(
    struct EbpfEventRecord *rec, struct path_scratch *scratch, __u32 pos)
{
    long n;
    if (pos >= PATH_END) {
        n = bpf_probe_read_kernel_str(
            rec->filename, sizeof(rec->filename), &scratch->buf[PATH_END]);
        if (n <= 1) {
            rec->filename[0] = '/';
            rec->filename[1] = 0;
        }
        return;
    }
    n = bpf_probe_read_kernel_str(
        rec->filename, sizeof(rec->filename), &scratch->buf[pos & (PATH_END - 1)]);
    if (n < 0)
        rec->filename[0] = 0;
}

static __always_inline struct file *fd_file(struct task_struct *task, __u32 fd)
{
    struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
    if (!fdt || fd >= BPF_CORE_READ(fdt, max_fds))
        return 0;
    struct file **fds = BPF_CORE_READ(fdt, fd);
    struct file *file = 0;
    if (bpf_probe_read_kernel(&file, sizeof(file), fds + fd))
        return 0;
    return file;
}

/* For a script the kernel has closed the script's own file by now and runs
 * its interpreter; what the caller named is resolved against what it was
 * relative to: the working folder, or the descriptor of a "/dev/fd/N" name.
 * The last components are taken as named (the decoder tidies "." and ".."). */
static __always_inline void resolve_named(
    struct EbpfEventRecord *rec, struct task_struct *task, const char *filename)
{
    char head[24] = {};
    if (bpf_probe_read_kernel_str(head, sizeof(head), filename) <= 0)
        return;
    if (head[0] == '/'
        && !(head[1] == 'd' && head[2] == 'e' && head[3] == 'v' && head[4] == '/' && head[5] == 'f'
            && head[6] == 'd' && head[7] == '/')) {
        bpf_probe_read_kernel_str(rec->filename, sizeof(rec->filename), filename);
        return;
    }
    __u32 zero = 0;
    struct path_scratch *scratch = bpf_map_lookup_elem(&path_scratch, &zero);
    if (!scratch)
        return;

    struct dentry *dentry;
    struct vfsmount *vfsmnt;
    const char *tail;
    if (head[0] == '/') {
        __u32 fd = 0;
        int digits = 0;
        for (int i = 8; i < 18; i++) {
            char c = head[i];
            if (c < '0' || c > '9')
                break;
            fd = fd * 10 + (c - '0');
            digits++;
        }
        struct file *file = digits ? fd_file(task, fd) : 0;
        if (!file) {
            bpf_probe_read_kernel_str(rec->filename, sizeof(rec->filename), filename);
            return;
        }
        dentry = BPF_CORE_READ(file, f_path.dentry);
        vfsmnt = BPF_CORE_READ(file, f_path.mnt);
        tail = filename + 8 + digits; /* "" or "/name" */
    } else {
        dentry = BPF_CORE_READ(task, fs, pwd.dentry);
        vfsmnt = BPF_CORE_READ(task, fs, pwd.mnt);
        tail = filename;
    }
    __u32 pos = build_path(scratch, dentry, vfsmnt);
    if (tail == filename) {
        scratch->buf[PATH_END] = '/';
        bpf_probe_read_kernel_str(&scratch->buf[PATH_END + 1], NAME_MAX_LEN + 1, tail);
    } else {
        bpf_probe_read_kernel_str(&scratch->buf[PATH_END], NAME_MAX_LEN + 1, tail);
    }
    copy_path(rec, scratch, pos);
}

/* After a successful exec: the executed file's absolute path as the kernel
 * resolved it (not the name the caller passed, which may be relative, go
 * through a descriptor or a link), the new comm and the new argument vector.
 * The saved syscall number already reads execve here whatever was called (the
 * kernel rewrites it for the new image), so an execveat is known by the
 * "/dev/fd/N" name the kernel built for its descriptor (bprm->fdpath);
 * execveat(AT_FDCWD, path) is an execve in all but name and is reported as
 * one. */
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
    /* interp is the caller's name until a format with an interpreter (a
     * script, binfmt_misc) replaces it; bprm->file is the interpreter then. */
    if (BPF_CORE_READ(bprm, interp) == filename) {
        __u32 zero = 0;
        struct path_scratch *scratch = bpf_map_lookup_elem(&path_scratch, &zero);
        struct file *file = BPF_CORE_READ(bprm, file);
        if (scratch && file) {
            __u32 pos = build_path(
                scratch, BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt));
            copy_path(rec, scratch, pos);
        }
    } else {
        resolve_named(rec, task, filename);
    }
    rec->filename[EDR_FILENAME_SIZE - 1] = 0;

    copy_argv(rec, task);
    submit(rec);
    return 0;
}

/* Sends what a process counted and never carried, when its last thread
 * exits: a record for each remembered one with a count waiting. */
static long flush_kind(__u32 kind, void *ctx)
{
    __u32 tgid = *(__u32 *)ctx;
    struct rate_key key = { .tgid = tgid, .kind = kind };
    struct rate_state *st = bpf_map_lookup_elem(&rate, &key);
    if (!st)
        return 0;
    struct rate_slot slots[RATE_SLOTS];
    bpf_spin_lock(&st->lock);
#pragma unroll
    for (__u32 i = 0; i < RATE_SLOTS; i++) {
        slots[i] = st->slots[i];
        st->slots[i].pending = 0;
    }
    bpf_spin_unlock(&st->lock);
    bpf_map_delete_elem(&rate, &key);
#pragma unroll
    for (__u32 i = 0; i < RATE_SLOTS; i++)
        send_counted(&slots[i]);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(edr_exit, struct task_struct *task)
{
    /* Only the process's last thread: the others share its counts. */
    if (BPF_CORE_READ(task, signal, live.counter) != 0)
        return 0;
    __u32 tgid = halvane_current_tgid();
    if (!tgid)
        return 0;
    bpf_loop(KIND_COUNT, flush_kind, &tgid, 0);
    return 0;
}
