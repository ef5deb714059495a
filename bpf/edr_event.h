/* The one definition of the telemetry record that edr_probes.bpf.o submits to
 * its ring buffer "events", shared by the eBPF sources and the C++ decoder.
 * Integers are in host byte order unless noted; texts are NUL-terminated by
 * the probes, but the decoder does not rely on it. Records a full ring refused
 * are counted in the per-CPU array EDR_LOST_MAP (one __u64 slot, key 0).
 *
 * Beyond a rate of records of one kind from one process the probes count
 * repeats instead of sending each; the count travels in `repeats` (the former
 * reserved word at offset 28: size and offsets unchanged) of a later record
 * of that process identical to them in what is scored (every field but the
 * range of an mprotect or mmap and the name of a memfd), or of one sent for
 * them alone. A record stands for 1 + repeats records that score as it does. */
#ifndef HALVANE_EDR_EVENT_H
#define HALVANE_EDR_EVENT_H

#ifdef __bpf__
/* vmlinux.h has been included by the eBPF source and provides __u64 etc. */
#else
#include <linux/types.h>
#include <stddef.h>
#endif

#define EDR_EVENT_EXECVE 1u
#define EDR_EVENT_CONNECT 2u
#define EDR_EVENT_MPROTECT 3u
#define EDR_EVENT_EXECVEAT 4u
#define EDR_EVENT_MMAP_EXEC 5u
#define EDR_EVENT_PTRACE 6u
#define EDR_EVENT_MEMFD_CREATE 7u

/* ptrace requests the probes submit and the decoder turns into events;
 * strace and debuggers issue a flood of others that would only crowd the ring. */
#define EDR_PTRACE_TRACEME 0u
#define EDR_PTRACE_POKEDATA 5u
#define EDR_PTRACE_ATTACH 16u
#define EDR_PTRACE_SEIZE 0x4206u

#define EDR_COMM_SIZE 64
#define EDR_FILENAME_SIZE 256
#define EDR_ARGV_SIZE 256
#define EDR_RECORD_SIZE 632
#define EDR_LOST_MAP "events_lost"

struct EbpfEventRecord
{
    __u64 timestampNs; /* CLOCK_MONOTONIC */
    __u64 address; /* start of the range (mprotect, mmap) */
    __u64 length; /* length of the range (mprotect, mmap) */
    __u32 pid; /* acting process (tgid) */
    __u32 repeats; /* identical records counted, not sent, before this one */
    __u32 type; /* EDR_EVENT_* */
    __u32 ptraceRequest;
    __u32 protection; /* PROT_* bits requested */
    __s32 targetPid; /* traced process of a ptrace call, else -1 */
    __u32 ipv4Address; /* network byte order */
    __u16 family;
    __u16 port; /* network byte order */
    char comm[EDR_COMM_SIZE];
    char filename[EDR_FILENAME_SIZE]; /* executed path, or memfd name */
    char argv[EDR_ARGV_SIZE]; /* arguments joined by blanks */
};

#ifdef __cplusplus
enum class EbpfEventType : __u32 {
    Execve = EDR_EVENT_EXECVE,
    Connect = EDR_EVENT_CONNECT,
    Mprotect = EDR_EVENT_MPROTECT,
    Execveat = EDR_EVENT_EXECVEAT,
    MmapExec = EDR_EVENT_MMAP_EXEC,
    Ptrace = EDR_EVENT_PTRACE,
    MemfdCreate = EDR_EVENT_MEMFD_CREATE,
};

static_assert(sizeof(EbpfEventRecord) == EDR_RECORD_SIZE, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, pid) == 24, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, repeats) == 28, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, type) == 32, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, targetPid) == 44, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, comm) == 56, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, filename) == 120, "record layout is fixed");
static_assert(offsetof(EbpfEventRecord, argv) == 376, "record layout is fixed");
#else
_Static_assert(sizeof(struct EbpfEventRecord) == EDR_RECORD_SIZE, "record layout is fixed");
_Static_assert(__builtin_offsetof(struct EbpfEventRecord, comm) == 56, "record layout is fixed");
_Static_assert(__builtin_offsetof(struct EbpfEventRecord, argv) == 376, "record layout is fixed");
#endif

#endif /* HALVANE_EDR_EVENT_H */
