/* block/superblock_ring.h: state and interface of the superblock ring (detail
 * part of the headers, internal part marked).
 * Holes: none. */
#include "detail_context.h"
#include "block/cache.h"
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stdbool.h>

/* The superblock ring: the ring blocks commits append to, where the next
 * rotation starts looking, and the sequence of the last ring write. */
typedef struct
{
    uint8_t active_set[VTOR_SB_ACTIVE];
    uint8_t alloc_cursor;
    uint64_t commit_seq;
} vtor_sb_blocks_state_t;

/* An empty slot of the active set. */
#define VTOR_SB_SLOT_NONE 0xFFU

#ifdef VTOR_INTERNAL
vtor_rcache_status_t vtor_sb_blocks_newest_seq(vtor_rcache_t *cache, uint64_t *out_seq);
vtor_rcache_status_t vtor_sb_blocks_format(vtor_rcache_t *cache, const void *state, uint16_t state_len, uint64_t commit_seq, vtor_sb_blocks_state_t *out_state);
vtor_rcache_status_t vtor_sb_blocks_find_best(vtor_rcache_t *cache, uint8_t *out_best_block, uint32_t *out_record_count, uint64_t *out_commit_seq, uint8_t *out_oldest_block);
vtor_rcache_status_t vtor_sb_blocks_commit(vtor_rcache_t *cache, uint8_t record_type, const void *record_payload, uint16_t record_len, const void *full_state_payload, uint16_t full_state_len, uint64_t commit_seq, vtor_sb_blocks_state_t *state);
vtor_rcache_status_t vtor_sb_blocks_rotate_active(vtor_rcache_t *cache, const void *state_payload, uint16_t state_len, uint64_t commit_seq, vtor_sb_blocks_state_t *state);
/* Record count and last sequence of one ring block, a voided last record
 * left out (block/superblock_ring.c). */
vtor_rcache_status_t vtor_sb_block_last_(vtor_rcache_t *cache, uint8_t block_index, uint32_t *out_count, uint64_t *out_seq);
#endif /* VTOR_INTERNAL */
