/* Fills a fit_ram_t from the generated types, as a build with this file's
 * VTOR_COMPACT_CODE lays them out; FIT_RAM_FN names the function. Only
 * sizes and offsets are taken, so both builds' figures can sit in one
 * program beside a runtime built one way. */
#include "vtor.h"

#include <stdint.h>
#include <string.h>

#include "fit_ram.h"

#define FIT_NAMES_ONLY
#include FIT_SCHEMA_HEADER

#define FIT_MEMBER(m) {#m, sizeof(((vtor_db_t *)0)->m), offsetof(vtor_db_t, m)}
#define FIT_SLOT_PART(m) {#m, sizeof(((vtor_rcache_slot_t *)0)->m), offsetof(vtor_rcache_slot_t, m)}
/* A part the other build's slot has and this one's has not. */
#define FIT_SLOT_NONE(m) {#m, 0U, 0U}
#define FIT_CACHE_PART(m) {#m, sizeof(((vtor_rcache_t *)0)->m), offsetof(vtor_rcache_t, m)}

void FIT_RAM_FN(fit_ram_t *out)
{
    static const fit_member_t members[] = {
        FIT_MEMBER(superblock),           FIT_MEMBER(sb_baseline),
        FIT_MEMBER(committed_sb),         FIT_MEMBER(rcache),
        FIT_MEMBER(touched_blocks),       FIT_MEMBER(marker_stacks_pending),
        FIT_MEMBER(touched_blocks_replica_count), FIT_MEMBER(touched_blocks_owner_id),
        FIT_MEMBER(retire_bitmap_old),
        FIT_MEMBER(in_use_bitmap),        FIT_MEMBER(retire_bitmap_txn),
        FIT_MEMBER(retire_bitmap_aged),   FIT_MEMBER(touched_ancestor_bitmap_txn),
        FIT_MEMBER(alloc_bitmap_txn),     FIT_MEMBER(bad_block_bitmap),
        FIT_MEMBER(betree_work_buf_),     FIT_MEMBER(betree_compact_entries_buf_),
#if !VTOR_COMPACT_CODE
        FIT_MEMBER(betree_memo_),
#endif
        FIT_MEMBER(walk_live_),           FIT_MEMBER(repair_pending_delete_queue_),
        FIT_MEMBER(known_corrupt_blocks_), FIT_MEMBER(bb_pages_),
        /* rebuild_scan_buf_ and repair_walk_prev_pivot_key_ share storage with cascade_iter_. */
        FIT_MEMBER(cascade_iter_),
    };
    static const fit_member_t slot_parts[] = {
        FIT_SLOT_PART(data),
#if VTOR_COMPACT_CODE
        FIT_SLOT_NONE(record_offsets), FIT_SLOT_NONE(key_order_win_), FIT_SLOT_NONE(key_order_pos_),
        FIT_SLOT_PART(record_marks_), FIT_SLOT_PART(marker_bits_),
#else
        FIT_SLOT_PART(record_offsets), FIT_SLOT_PART(key_order_win_), FIT_SLOT_PART(key_order_pos_),
        FIT_SLOT_NONE(record_marks_), FIT_SLOT_NONE(marker_bits_),
#endif
    };
    static const fit_member_t cache_parts[] = {
        FIT_CACHE_PART(slots), FIT_CACHE_PART(scratch_a), FIT_CACHE_PART(evicted_),
    };
    _Static_assert(sizeof members <= sizeof out->members, "fit_ram_t holds every member");
    memset(out, 0, sizeof *out);
    out->handle = sizeof(vtor_db_t);
    out->slot = sizeof(((vtor_rcache_t *)0)->slots[0]);
    out->cache = sizeof(vtor_rcache_t);
    out->table_iter = sizeof(FIT_TABLE_ITER_T);
    out->prefix_iter = sizeof(vtor_prefix_iter_t);
    out->range_iter = sizeof(vtor_range_iter_t);
    out->raw_iter = sizeof(vtor_raw_iter_t);
    memcpy(out->members, members, sizeof members);
    out->member_count = sizeof members / sizeof members[0];
    memcpy(out->slot_parts, slot_parts, sizeof slot_parts);
    memcpy(out->cache_parts, cache_parts, sizeof cache_parts);
}
