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

/* ---- Damaged root references ------------------------------------------------ */
/* A root reference is damaged when its ids disagree on naming a tree block
 * (some null or outside the data blocks, others not): bits flipped in the
 * superblock, which its checksum did not catch, or a write that went wrong.
 * The rest of the database does not depend on it, so it never stops the
 * open. */

static bool vtor_root_id_usable_(uint64_t id)
{
    return id >= (uint64_t)VTOR_METADATA_BLOCKS && id < VTOR_BLOCK_COUNT;
}

/* With some id usable, the node is read there: every other id takes that
 * one, reported as a replica repaired, and vtor_recovery_rehome_roots_ gives
 * the node whole replicas again. With none, the reference names nothing: the
 * rows of a table under it are lost, reported, and the table starts empty; a
 * derived tree keeps it (its lookups answer VTOR_ERR_CORRUPT_NEEDS_REPAIR)
 * and is queued for a rebuild from its table. */
static void vtor_mend_root_ref_(vtor_db_t *db, vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id,
                                size_t sb_offset)
{
    uint8_t good = 0xFFU;
    uint8_t bad = 0xFFU;
    uint8_t nulls = 0U;
    uint8_t r;
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (vtor_root_id_usable_(ref->replicas[r]))
        {
            good = good == 0xFFU ? r : good;
            continue;
        }
        bad = bad == 0xFFU ? r : bad;
        nulls = (uint8_t)(nulls + (ref->replicas[r] == 0U ? 1U : 0U));
    }
    if (bad == 0xFFU || nulls == replica_count)
    {
        return;
    }
    if (good != 0xFFU)
    {
        vtor_corruption_report_(db, VTOR_CORRUPTION_REPLICA_REPAIRED, vtor_owner_table_id_(owner_id),
                                ref->replicas[good], bad);
        for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
        {
            if (!vtor_root_id_usable_(ref->replicas[r]))
            {
                ref->replicas[r] = ref->replicas[good];
            }
        }
        return;
    }
    if ((owner_id & 0xC000U) == 0U)
    {
        vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, vtor_owner_table_id_(owner_id), ref->replicas[0], 0U);
        memset(ref, 0, sizeof(*ref));
        return;
    }
    vtor_enqueue_derived_rebuild_(db, (uint16_t)sb_offset);
}

static void vtor_recovery_mend_roots_(vtor_db_t *db)
{
    vtor_superblock_t *sb = &db->superblock;
    uint32_t s;
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        vtor_mend_root_ref_(db, &sb->table_roots[s], vtor_sb_table_replica_count_(sb->schema_version, s),
                            (uint16_t)VTOR_OWNER_TABLE(s), offsetof(vtor_superblock_t, table_roots[0]) + s * sizeof(vtor_block_ref_t));
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_INDEX_CAPACITY; s++)
    {
        vtor_mend_root_ref_(db, &sb->index_roots[s], vtor_sb_index_replica_count_(sb->schema_version, s),
                            (uint16_t)VTOR_OWNER_INDEX(s), offsetof(vtor_superblock_t, index_roots[0]) + s * sizeof(vtor_block_ref_t));
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_FK_CAPACITY; s++)
    {
        vtor_mend_root_ref_(db, &sb->fk_roots[s], vtor_sb_fk_replica_count_(sb->schema_version, s),
                            (uint16_t)VTOR_OWNER_FK(s), offsetof(vtor_superblock_t, fk_roots[0]) + s * sizeof(vtor_block_ref_t));
    }
}

/* A mended root names one block more than once (fresh blocks are always
 * distinct): its node is copied to fresh replicas, which the superblock
 * written at the end of the open names. Until then nothing is appended to
 * it, since every copy of an append would go to the same block. */
static vtor_status_t vtor_rehome_root_(vtor_db_t *db, vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_walk_level_t lv;
    vtor_status_t st;
    uint8_t r;
    bool repeated = false;
    for (r = 1U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        repeated = repeated || (ref->replicas[r] != 0U && ref->replicas[r] == ref->replicas[0]);
    }
    if (!repeated)
    {
        return VTOR_OK;
    }
    memset(&lv, 0, sizeof(lv));
    lv.ref = *ref;
    lv.wref = *ref;
    st = vtor_walk_relocate_(db, &lv, replica_count, owner_id);
    if (st == VTOR_OK)
    {
        *ref = lv.wref;
    }
    return st;
}

static vtor_status_t vtor_recovery_rehome_roots_(vtor_db_t *db)
{
    vtor_superblock_t *sb = &db->superblock;
    vtor_status_t st = VTOR_OK;
    uint32_t s;
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY && st == VTOR_OK; s++)
    {
        st = vtor_rehome_root_(db, &sb->table_roots[s], vtor_sb_table_replica_count_(sb->schema_version, s),
                               (uint16_t)VTOR_OWNER_TABLE(s));
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_INDEX_CAPACITY && st == VTOR_OK; s++)
    {
        st = vtor_rehome_root_(db, &sb->index_roots[s], vtor_sb_index_replica_count_(sb->schema_version, s),
                               (uint16_t)VTOR_OWNER_INDEX(s));
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_FK_CAPACITY && st == VTOR_OK; s++)
    {
        st = vtor_rehome_root_(db, &sb->fk_roots[s], vtor_sb_fk_replica_count_(sb->schema_version, s),
                               (uint16_t)VTOR_OWNER_FK(s));
    }
    return st;
}
