/* The self-defence maps as the kernel side declares them: the protected pid
 * ("selfdef_pid", one slot) and the protected inodes ("selfdef_inodes"). */
#ifndef HALVANE_SELFDEF_MAPS_BPF_H
#define HALVANE_SELFDEF_MAPS_BPF_H

#include "selfdef_maps.h"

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

#endif /* HALVANE_SELFDEF_MAPS_BPF_H */
