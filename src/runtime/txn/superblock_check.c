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

/* Whether a stored superblock can be opened: its cursor lies among the data
 * blocks and its table count fits. Its root references are looked at one by
 * one when the database opens: a damaged one is mended or given up there,
 * never a reason to refuse the rest. */
static bool vtor_superblock_opens_(const vtor_superblock_t *sb)
{
    return (uint64_t)sb->alloc_cursor >= (uint64_t)VTOR_METADATA_BLOCKS &&
           (uint64_t)sb->alloc_cursor < (uint64_t)VTOR_BLOCK_COUNT && sb->table_count <= (uint32_t)VTOR_SB_TABLE_CAPACITY;
}

/* Whether a superblock is as an open database keeps it: it opens, and every
 * table root lies among the data blocks. Only each root's first replica is
 * looked at. A derived tree's root may stay damaged until its rebuild. */
static VTOR_UNUSED bool vtor_superblock_valid_(const vtor_superblock_t *sb)
{
    uint32_t s;
    if (!vtor_superblock_opens_(sb))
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
