/* txn/superblock_check.c: the superblock validity test and the record
 * count of the first active ring block (in vtor_runtime.c, after the
 * deltas).
 * Holes: none. */
#include "superblock_delta.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Superblock validity and the active ring block ------------------------- */

static bool vtor_sb_root_id_bad_(const vtor_block_ref_t *ref)
{
    uint64_t id = ref->replicas[0];
    return id != 0U && (id < (uint64_t)VTOR_METADATA_BLOCKS || id >= (uint64_t)VTOR_BLOCK_COUNT);
}

/* Whether a superblock can be used: its cursor and every tree root lie among
 * the data blocks. Only each root's first replica is looked at. */
static bool vtor_superblock_valid_(const vtor_superblock_t *sb)
{
    uint32_t s;
    if ((uint64_t)sb->alloc_cursor < (uint64_t)VTOR_METADATA_BLOCKS || (uint64_t)sb->alloc_cursor >= (uint64_t)VTOR_BLOCK_COUNT)
    {
        return false;
    }
    if (sb->table_count > (uint32_t)VTOR_SB_TABLE_CAPACITY)
    {
        return false;
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        if (vtor_sb_root_id_bad_(&sb->table_roots[s]))
        {
            return false;
        }
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_INDEX_CAPACITY; s++)
    {
        if (vtor_sb_root_id_bad_(&sb->index_roots[s]))
        {
            return false;
        }
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_FK_CAPACITY; s++)
    {
        if (vtor_sb_root_id_bad_(&sb->fk_roots[s]))
        {
            return false;
        }
    }
    return true;
}

/* Records in the first active ring block; 0 when it cannot be read or the
 * slot is empty, which makes the next write a full image. */
static uint32_t vtor_sb_active_slot_record_count_(vtor_db_t *db)
{
    vtor_block_ref_t ref;
    uint32_t count = 0U;
    uint8_t block = db->sb_blocks_state.active_set[0];
    if (block == (uint8_t)VTOR_SB_SLOT_NONE || (uint32_t)block >= (uint32_t)VTOR_SB_TOTAL)
    {
        return 0U;
    }
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)block;
    (void)vtor_cache_record_count(&db->rcache, &ref, 1U, VTOR_OWNER_SB, &count);
    return count;
}
