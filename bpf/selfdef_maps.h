/* Value layout of the self-defence map "selfdef_inodes", shared by
 * selfdef_probes.bpf.c and SelfDefenseEngine. */
#ifndef HALVANE_SELFDEF_MAPS_H
#define HALVANE_SELFDEF_MAPS_H

#ifndef __bpf__
#include <linux/types.h>
#endif

#define SELFDEF_INODE_SLOTS 16

/* A slot of 16 zero bytes is empty. */
struct ProtectedInode
{
    __u32 dev; /* low 32 bits of st_dev as stat(2) reports it */
    __u32 reserved;
    __u64 ino;
};

#ifdef __cplusplus
static_assert(sizeof(ProtectedInode) == 16, "map value layout is fixed");
#else
_Static_assert(sizeof(struct ProtectedInode) == 16, "map value layout is fixed");
#endif

#endif /* HALVANE_SELFDEF_MAPS_H */
