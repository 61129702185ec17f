/* Prints the sizes of the generated handle, block cache and superblock, one
 * "name bytes" pair a line, then "member <name> <sizeof> <offsetof>" for each
 * handle member the generator's memory report names: its figures must match
 * them (those of its compact column where this is built with
 * VTOR_COMPACT_CODE 1, which has no route memos and no ancestor group
 * marks). */
#include <stddef.h>
#include <stdio.h>

#include "vtor.h"
#include "vtor_internal.h"

#define SIZES_MEMBER(m) {#m, sizeof(((vtor_db_t *)0)->m), offsetof(vtor_db_t, m)}

int main(void)
{
    static const struct
    {
        const char *name;
        size_t bytes;
        size_t offset;
    } members[] = {
        SIZES_MEMBER(superblock),
        SIZES_MEMBER(sb_baseline),
        SIZES_MEMBER(committed_sb),
        SIZES_MEMBER(rcache),
        SIZES_MEMBER(touched_blocks),
        SIZES_MEMBER(touched_blocks_replica_count),
        SIZES_MEMBER(touched_blocks_owner_id),
        SIZES_MEMBER(marker_stacks_pending),
        SIZES_MEMBER(repair_walk_prev_pivot_key_),
        SIZES_MEMBER(in_use_bitmap),
        SIZES_MEMBER(retire_bitmap_txn),
        SIZES_MEMBER(retire_bitmap_aged),
        SIZES_MEMBER(retire_bitmap_old),
        SIZES_MEMBER(touched_ancestor_bitmap_txn),
#if !VTOR_COMPACT_CODE
        SIZES_MEMBER(touched_ancestor_groups_),
#endif
        SIZES_MEMBER(alloc_bitmap_txn),
        SIZES_MEMBER(bad_block_bitmap),
        SIZES_MEMBER(betree_work_buf_),
        SIZES_MEMBER(betree_compact_entries_buf_),
#if !VTOR_COMPACT_CODE
        SIZES_MEMBER(betree_memo_),
#endif
        SIZES_MEMBER(betree_emptied_),
        SIZES_MEMBER(betree_ovf_visited_),
        SIZES_MEMBER(walk_live_),
        SIZES_MEMBER(repair_pending_delete_queue_),
        SIZES_MEMBER(bb_pages_),
        SIZES_MEMBER(rebuild_scan_buf_),
        SIZES_MEMBER(cascade_iter_),
    };
    size_t i;
    printf("db %zu\n", sizeof(vtor_db_t));
    printf("rcache %zu\n", sizeof(vtor_rcache_t));
    printf("superblock %zu\n", sizeof(vtor_superblock_t));
    for (i = 0; i < sizeof members / sizeof members[0]; i++)
    {
        printf("member %s %zu %zu\n", members[i].name, members[i].bytes, members[i].offset);
    }
    return 0;
}
