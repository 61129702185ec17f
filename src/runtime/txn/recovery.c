/* txn/recovery.c: what initialisation does to a device after a crash:
 * commit markers for the newest commit in every tree, and the highest
 * commit sequence that may have been handed out (in vtor_runtime.c, after the
 * read transactions, before initialisation).
 * Holes: none. */
#include "superblock_io.c"

/* Compiling alone: what the tree engine and the block layer define earlier
 * in vtor_runtime.c. */
#ifndef VTOR_TXN_AFTER_RUNTIME
vtor_status_t vtor_walk_tree_for_markers_(vtor_db_t *db, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                          uint16_t owner_id, uint64_t commit_seq);
#endif
/* VTOR_TEMPLATE_BODY */
/* ---- Recovery: commit markers and the sequence high-water ------------------ */
/* Until its markers exist, the newest commit's records are visible only
 * because their sequence equals the superblock's commit_seq. Initialisation
 * moves commit_seq past every sequence handed out, so it first gives every
 * block that holds records of the stored commit_seq a marker of it. Which
 * blocks those are cannot be read from the stored marker stacks: a commit
 * written as a delta record leaves the stacks of an older full image on the
 * device, and stacks of several paths are merged to their common ancestor.
 * So every tree is walked whole. */

/* Walks every table, index and FK tree, entering every block, and marks
 * each block that holds records of stamp_seq. Stops at the first failure. */
static vtor_status_t vtor_recovery_stamp_all_roots_(vtor_db_t *db, uint64_t stamp_seq)
{
    uint32_t s;
    vtor_status_t st;
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        st = vtor_walk_tree_for_markers_(db, &db->superblock.table_roots[s],
                                         vtor_sb_table_replica_count_(db->superblock.schema_version, s),
                                         (uint16_t)VTOR_OWNER_TABLE(s), stamp_seq);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_INDEX_CAPACITY; s++)
    {
        st = vtor_walk_tree_for_markers_(db, &db->superblock.index_roots[s],
                                         vtor_sb_index_replica_count_(db->superblock.schema_version, s),
                                         (uint16_t)VTOR_OWNER_INDEX(s), stamp_seq);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_FK_CAPACITY; s++)
    {
        st = vtor_walk_tree_for_markers_(db, &db->superblock.fk_roots[s],
                                         vtor_sb_fk_replica_count_(db->superblock.schema_version, s),
                                         (uint16_t)VTOR_OWNER_FK(s), stamp_seq);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* Stamps the newest commit (the stored commit_seq) in every tree. On
 * success the stored stacks are spent and cleared, so the superblock that
 * initialisation writes next carries none; on failure they stay. A node that
 * takes no more appends is copied by the walk to a fresh block (the in-use
 * bitmap must be loaded), and its parent or root slot re-pointed. */
static vtor_status_t vtor_recovery_stamp_marker_stacks_(vtor_db_t *db)
{
    vtor_status_t st;
    memset(db->touched_ancestor_bitmap_txn, 0xFF, sizeof(db->touched_ancestor_bitmap_txn));
    st = vtor_recovery_stamp_all_roots_(db, db->superblock.commit_seq);
    if (st == VTOR_OK)
    {
        memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
        db->superblock.marker_stacks_count = 0U;
    }
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
    return st;
}

/* Every sequence handed out before the crash is at most seq_floor: a
 * reservation past the floor first stores a superblock with a raised one. */
static void vtor_recover_seq_high_water_(vtor_db_t *db)
{
    db->seq_high_water =
        (db->superblock.commit_seq > db->superblock.seq_floor) ? db->superblock.commit_seq : db->superblock.seq_floor;
}
