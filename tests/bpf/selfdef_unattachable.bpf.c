// SPDX-License-Identifier: GPL-2.0
/* The self-defence maps with a program that never attaches. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "selfdef_maps.h"

char LICENSE[] SEC("license") = "GPL";

struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} selfdef_pid SEC(".maps");

struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, SELFDEF_INODE_SLOTS);
    __type(key, __u32);
    __type(value, struct ProtectedInode);
} selfdef_inodes SEC(".maps");

SEC("raw_tp/halvane_no_such_tracepoint")
int fixture_cannot_attach(void *ctx)
{
    __u32 key = 0;
    bpf_map_lookup_elem(&selfdef_pid, &key);
    bpf_map_lookup_elem(&selfdef_inodes, &key);
    return 0;
}
