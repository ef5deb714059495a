// SPDX-License-Identifier: GPL-2.0
/* Stands in for selfdef_probes.bpf.o in tests: the same two maps, programs
 * that attach anywhere and refuse nothing, and one that cannot attach. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "selfdef_maps.bpf.h"

char LICENSE[] SEC("license") = "GPL";

SEC("raw_tp/sched_process_free")
int fixture_reads_pid(void *ctx)
{
    __u32 key = 0;
    bpf_map_lookup_elem(&selfdef_pid, &key);
    return 0;
}

SEC("raw_tp/halvane_no_such_tracepoint")
int fixture_cannot_attach(void *ctx)
{
    return 0;
}

SEC("raw_tp/sched_process_free")
int fixture_reads_inodes(void *ctx)
{
    __u32 key = 0;
    bpf_map_lookup_elem(&selfdef_inodes, &key);
    return 0;
}
