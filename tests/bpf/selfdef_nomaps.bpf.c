// SPDX-License-Identifier: GPL-2.0
/* An attachable program without the self-defence maps. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

SEC("raw_tp/sched_process_free")
int fixture_without_maps(void *ctx)
{
    return 0;
}
