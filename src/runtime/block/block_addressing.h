/* block/block_addressing.h: block references (replica ids plus tag) and
 * their packed form, the logical-to-physical scatter and the bad-block test:
 * the reference type goes into vtor.h, the prototypes (marked internal) into
 * vtor_internal.h.
 * Holes: none. */
#include "vtor_config.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>

/* A block reference: the logical block ids of up to VTOR_MAX_DATA_REPLICAS
 * copies of one block (replica 0 first; entries past the owner's replica
 * count are 0) and a tag compared with the reference. All ids 0 is the null
 * reference: logical block 0 belongs to the superblock ring. */
typedef struct
{
    uint64_t replicas[VTOR_MAX_DATA_REPLICAS];
    uint64_t tag;
} vtor_block_ref_t;

#ifdef VTOR_INTERNAL
#include <string.h>

/* Block addressing: logical ids are what references and the allocator hold;
 * physical ids (same unit, scattered) are what the medium, the bad-block
 * bitmap and record checksums see. */
uint64_t vtor_logical_to_physical_block(uint64_t logical_block_id);
bool vtor_bad_block_bitmap_test(const uint32_t *bm, uint64_t physical_id);
void vtor_block_ref_resolve_physicals(const vtor_block_ref_t *ref, uint8_t replica_count, uint64_t *out_physical_ids);
size_t vtor_block_ref_pack(const vtor_block_ref_t *ref, uint8_t replica_count, uint8_t *buf);
void vtor_block_ref_unpack(const uint8_t *buf, uint8_t replica_count, vtor_block_ref_t *out_ref);
#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_block_ref_is_null(const vtor_block_ref_t *ref, uint8_t replica_count);
#endif
bool vtor_block_ref_eq(const vtor_block_ref_t *a, const vtor_block_ref_t *b, uint8_t replica_count);

/* The body of vtor_block_ref_unpack, for read paths that follow a reference
 * per node visited (compact code calls the one copy there). */
static inline void vtor_block_ref_unpack_inline_(const uint8_t *buf, uint8_t replica_count, vtor_block_ref_t *out_ref)
{
    const uint8_t *p = buf;
    uint32_t r;
    uint32_t i;
    for (r = 0U; r < (uint32_t)VTOR_MAX_DATA_REPLICAS; ++r)
    {
        uint64_t id = 0U;
        if (r < (uint32_t)replica_count)
        {
            for (i = 0U; i < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES; ++i)
            {
                id |= (uint64_t)p[i] << (8U * i);
            }
            p += VTOR_DISK_BLOCK_ID_BYTES;
        }
        out_ref->replicas[r] = id;
    }
    out_ref->tag = (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 24)
                   | ((uint64_t)p[4] << 32) | ((uint64_t)p[5] << 40) | ((uint64_t)p[6] << 48) | ((uint64_t)p[7] << 56);
}

/* The unpack of a read path's step per node visited: the one copy in
 * compact code, the inline body in the speed build. */
#define vtor_block_ref_unpack_step_ VTOR_COMPACT_OR_INLINE_(vtor_block_ref_unpack, vtor_block_ref_unpack_inline_)
#endif /* VTOR_INTERNAL */

