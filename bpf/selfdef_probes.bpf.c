// SPDX-License-Identifier: GPL-2.0
/* Self-defence: refuses signals and ptrace attachment aimed at the protected
 * process, and unlink or rename of the protected inodes. BPF LSM programs;
 * where the kernel refuses them the engine falls back to its user-space
 * re-seal. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "pidns.bpf.h"
#include "selfdef_maps.bpf.h"

char LICENSE[] SEC("license") = "GPL";

#define EPERM_ERR 1
#define PTRACE_MODE_ATTACH_BIT 0x02

static __always_inline int is_protected_task(struct task_struct *task)
{
    __u32 key = 0;
    __u32 *protected_pid = bpf_map_lookup_elem(&selfdef_pid, &key);
    if (!protected_pid || !*protected_pid)
        return 0;
    return halvane_tgid_of(task) == *protected_pid;
}

/* The kernel keeps s_dev as MKDEV (major << 20 | minor) while stat(2) reports
 * the user-space encoding; the map holds the latter. */
static __always_inline __u32 user_dev(dev_t kdev)
{
    __u32 major = kdev >> 20;
    __u32 minor = kdev & 0xfffff;
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

static __always_inline int is_protected_inode(struct dentry *dentry)
{
    struct inode *inode = BPF_CORE_READ(dentry, d_inode);
    if (!inode)
        return 0;
    __u64 ino = BPF_CORE_READ(inode, i_ino);
    __u32 dev = user_dev(BPF_CORE_READ(inode, i_sb, s_dev));
    for (__u32 slot = 0; slot < SELFDEF_INODE_SLOTS; slot++) {
        struct ProtectedInode *entry = bpf_map_lookup_elem(&selfdef_inodes, &slot);
        if (!entry || (!entry->ino && !entry->dev))
            continue;
        if (entry->ino == ino && entry->dev == dev)
            return 1;
    }
    return 0;
}

SEC("lsm/task_kill")
int BPF_PROG(selfdef_task_kill, struct task_struct *p, struct kernel_siginfo *info, int sig,
    const struct cred *cred, int ret)
{
    if (ret)
        return ret;
    /* Existence probes, init (so a service manager can still stop us) and the
     * process signalling itself stay allowed. */
    if (sig == 0)
        return 0;
    __u32 sender = bpf_get_current_pid_tgid() >> 32;
    if (sender == 1 || sender == BPF_CORE_READ(p, tgid))
        return 0;
    return is_protected_task(p) ? -EPERM_ERR : 0;
}

SEC("lsm/ptrace_access_check")
int BPF_PROG(selfdef_ptrace_access_check, struct task_struct *child, unsigned int mode, int ret)
{
    if (ret)
        return ret;
    /* Read access (/proc/<pid>/exe, maps) stays allowed; attaching does not. */
    if (!(mode & PTRACE_MODE_ATTACH_BIT))
        return 0;
    return is_protected_task(child) ? -EPERM_ERR : 0;
}

SEC("lsm/inode_unlink")
int BPF_PROG(selfdef_inode_unlink, struct inode *dir, struct dentry *dentry, int ret)
{
    if (ret)
        return ret;
    return is_protected_inode(dentry) ? -EPERM_ERR : 0;
}

/* Renaming over a protected file removes it as surely as unlinking it. */
SEC("lsm/inode_rename")
int BPF_PROG(selfdef_inode_rename, struct inode *old_dir, struct dentry *old_dentry,
    struct inode *new_dir, struct dentry *new_dentry, int ret)
{
    if (ret)
        return ret;
    if (is_protected_inode(old_dentry) || is_protected_inode(new_dentry))
        return -EPERM_ERR;
    return 0;
}
