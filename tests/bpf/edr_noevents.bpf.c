// SPDX-License-Identifier: GPL-2.0
/* An attachable program but no ring buffer "events". */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096);
} other_ring SEC(".maps");

SEC("raw_tp/sched_process_free")
int fixture_without_events(void *ctx)
{
    bpf_ringbuf_output(&other_ring, &ctx, sizeof(ctx), 0);
    return 0;
}
