// SPDX-License-Identifier: GPL-2.0
/* The ring buffer "events", one program that attaches and one that cannot. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096);
} events SEC(".maps");

SEC("raw_tp/sched_process_free")
int fixture_attaches(void *ctx)
{
    return 0;
}

SEC("raw_tp/halvane_no_such_tracepoint")
int fixture_cannot_attach(void *ctx)
{
    bpf_ringbuf_output(&events, &ctx, sizeof(ctx), 0);
    return 0;
}
