/* repair/scrub.c: the scrub of one logical block: it is read again from the
 * device so that the cache rewrites replicas that lag the best copy, and a
 * table root that is provably dead is dropped (in vtor_runtime.c, after the
 * tree walk).
 * Holes: none. */
#include "repair/walk.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Repair: scrub ----------------------------------------------------------------- */

/* Takes the writer lock for the scrub of one block as a write transaction
 * does. The writer mark stays off while the block is read: a read error
 * then retires no block as bad. */
static bool vtor_scrub_lock_(vtor_db_t *db)
{
    return vtor_writer_lock_take_(db, NULL);
}

static void vtor_scrub_unlock_(vtor_db_t *db)
{
    VTOR_FLAG_STORE(&db->active_writer_, false);
    VTOR_WRITE_RELEASE(&db->writer_lock);
}

/* Scrubs logical block logical_block_id; *out_next_block_id is the next one
 * whatever happens. The block is checked under the writer lock, so no writer
 * holds appended bytes of it that are not on the device yet. A root is read
 * with its own replica count and owner, so the cache checks every replica and
 * rewrites the lagging ones; any other block is one device read. Only a table
 * root whose every replica was read and holds no valid record is dropped; a
 * read error, a busy cache or a full cache slot drops nothing. Returns
 * VTOR_OK, VTOR_ERR_BUSY (lock or cache busy; the block is passed over), or
 * the status of the root drop. */
static vtor_status_t vtor_repair_step_block_group(vtor_db_t *db, uint64_t logical_block_id,
                                                  uint64_t *out_next_block_id)
{
    uint8_t root_replica_count = 0U;
    vtor_block_ref_t scrub_block_ref;
    uint16_t scrub_root_owner_id = VTOR_OWNER_UNKNOWN;
    uint8_t scrub_replica_count;
    uint16_t scrub_owner_id;
    bool is_root;
    bool dead = false;
    vtor_status_t st;
    vtor_table_id_t table_id = VTOR_TABLE_NONE;
    uint16_t root_sb_offset = 0U;
    uint8_t table_replicas = 0U;
    *out_next_block_id = logical_block_id + 1U;
    if (!vtor_scrub_lock_(db))
    {
        return VTOR_ERR_BUSY;
    }
    is_root = vtor_block_id_is_sb_root_with_ref_(&db->superblock, logical_block_id, &root_replica_count,
                                                  &scrub_block_ref, &scrub_root_owner_id);
    scrub_replica_count = (is_root && root_replica_count > 0U) ? root_replica_count : 1U;
    scrub_owner_id = is_root ? scrub_root_owner_id : VTOR_OWNER_UNKNOWN;
    if (!is_root)
    {
        memset(&scrub_block_ref, 0, sizeof(scrub_block_ref));
        scrub_block_ref.replicas[0] = logical_block_id;
    }
    /* The check reads the device, not a cached copy. */
    if (vtor_cache_invalidate(&db->rcache, logical_block_id) == VTOR_CACHE_ERR_BUSY)
    {
        vtor_scrub_unlock_(db);
        return VTOR_ERR_BUSY;
    }
    st = vtor_node_is_dead_(db, &scrub_block_ref, scrub_replica_count, scrub_owner_id, &dead);
    (void)vtor_cache_invalidate(&db->rcache, logical_block_id);
    if (st == VTOR_ERR_BUSY)
    {
        vtor_scrub_unlock_(db);
        return VTOR_ERR_BUSY;
    }
    /* A dead index or foreign-key root is left to the rebuild of every
     * present derived tree later in the pass. */
    if (st == VTOR_OK && dead && is_root
        && vtor_block_id_is_primary_table_root_(&db->superblock, logical_block_id, &table_id, &root_sb_offset, NULL,
                                                &table_replicas))
    {
        bool held = true;
        VTOR_FLAG_STORE(&db->active_writer_, true);
        db->writer_owner_ = VTOR_THREAD_ID();
        st = vtor_replace_dead_primary_root_(db, table_id, root_sb_offset, table_replicas, logical_block_id, &held);
        if (held)
        {
            vtor_scrub_unlock_(db);
        }
        return st;
    }
    vtor_scrub_unlock_(db);
    return VTOR_OK;
}
