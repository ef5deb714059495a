// SPDX-License-Identifier: GPL-2.0
/* The ring buffer "events" and a program the verifier refuses: it reads far
 * beyond its context. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096);
} events SEC(".maps");

SEC("raw_tp/sched_process_free")
int fixture_rejected(__u64 *ctx)
{
    volatile __u64 *far = ctx + 100;
    return (int)*far;
}
