// SPDX-License-Identifier: GPL-2.0
/* The self-defence maps with a program that never attaches. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "selfdef_maps.bpf.h"

char LICENSE[] SEC("license") = "GPL";

SEC("raw_tp/halvane_no_such_tracepoint")
int fixture_cannot_attach(void *ctx)
{
    __u32 key = 0;
    bpf_map_lookup_elem(&selfdef_pid, &key);
    bpf_map_lookup_elem(&selfdef_inodes, &key);
    return 0;
}
