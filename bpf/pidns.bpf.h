/* Process ids as the loading process sees them. A monitor running inside a
 * pid namespace knows its processes by the ids of that namespace, so the
 * probes report and compare those; processes it cannot see have no id there. */
#ifndef HALVANE_PIDNS_BPF_H
#define HALVANE_PIDNS_BPF_H

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

/* Inode number of the loader's pid namespace, written by user space before
 * load; 0 means the initial namespace, where the global ids are the ones. */
const volatile __u32 halvane_pidns_inum SEC(".rodata.pidns") = 0;

#define HALVANE_MAX_PID_NS_LEVEL 32

/* The number of pid in the loader's namespace; 0 when it has none there. */
static __always_inline __u32 halvane_pid_nr(struct pid *pid)
{
    if (!pid)
        return 0;
    unsigned int level = BPF_CORE_READ(pid, level);
    __u64 numbers = bpf_core_field_offset(struct pid, numbers);
    __u64 upid_size = bpf_core_type_size(struct upid);
    for (int i = 0; i < HALVANE_MAX_PID_NS_LEVEL; i++) {
        if (i > level)
            break;
        struct upid up = {};
        if (bpf_core_read(&up, sizeof(up), (char *)pid + numbers + i * upid_size))
            return 0;
        if (BPF_CORE_READ(up.ns, ns.inum) == halvane_pidns_inum)
            return up.nr;
    }
    return 0;
}

/* The task's thread-group id in the loader's namespace; 0 when the task is not
 * visible there. */
static __always_inline __u32 halvane_tgid_of(struct task_struct *task)
{
    if (!halvane_pidns_inum)
        return BPF_CORE_READ(task, tgid);
    return halvane_pid_nr(BPF_CORE_READ(task, group_leader, thread_pid));
}

/* The task's own (thread) id in the loader's namespace; 0 when not visible. */
static __always_inline __u32 halvane_tid_of(struct task_struct *task)
{
    if (!halvane_pidns_inum)
        return BPF_CORE_READ(task, pid);
    return halvane_pid_nr(BPF_CORE_READ(task, thread_pid));
}

static __always_inline __u32 halvane_current_tgid(void)
{
    if (!halvane_pidns_inum)
        return bpf_get_current_pid_tgid() >> 32;
    return halvane_tgid_of(bpf_get_current_task_btf());
}

#endif /* HALVANE_PIDNS_BPF_H */
