/* runtime/cache_shims.c: binds the block cache to the database handle: the
 * I/O, corruption and I/O-outcome shims and the cache set-up (in
 * vtor_runtime.c).
 * Holes: none. */
#include "block/bitmaps.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Cache shims and set-up ------------------------------------------------ */
/* The cache's context pointer is the handle; the application's own context is
 * the handle's io_ctx. */

/* Each runs alone among the device's operations (see vtor_rcache_io_enter_);
 * a write or an erase is noted for the readers that load without the cache
 * lock. */
static int vtor_rcache_read_shim_(uint64_t logical_block_id, uint32_t offset, void *buf, uint32_t len, void *io_ctx)
{
    vtor_db_t *db = (vtor_db_t *)io_ctx;
    int rc;
    if (!vtor_rcache_io_enter_(&db->rcache))
    {
        return (int)VTOR_ERR_BUSY;
    }
    rc = (int)vtor_io_read_logical_(db->read_fn, logical_block_id, offset, buf, len, db->io_ctx);
    vtor_rcache_io_leave_(&db->rcache);
    return rc;
}

static int vtor_rcache_write_shim_(uint64_t logical_block_id, uint32_t offset, const void *buf, uint32_t len, void *io_ctx)
{
    vtor_db_t *db = (vtor_db_t *)io_ctx;
    int rc;
    if (!vtor_rcache_io_enter_(&db->rcache))
    {
        return (int)VTOR_ERR_BUSY;
    }
    rc = (int)vtor_io_write_logical_(db->write_fn, logical_block_id, offset, buf, len, db->io_ctx);
    vtor_rcache_io_note_(&db->rcache, logical_block_id);
    vtor_rcache_io_leave_(&db->rcache);
    return rc;
}

static int vtor_rcache_erase_shim_(uint64_t logical_block_id, void *io_ctx)
{
    vtor_db_t *db = (vtor_db_t *)io_ctx;
    int rc;
    if (!vtor_rcache_io_enter_(&db->rcache))
    {
        return (int)VTOR_ERR_BUSY;
    }
    rc = (int)vtor_io_erase_logical_(db->erase_fn, logical_block_id, db->io_ctx);
    vtor_rcache_io_note_(&db->rcache, logical_block_id);
    vtor_rcache_io_leave_(&db->rcache);
    return rc;
}

/* Lists the block for the repair pass and raises the application's event.
 * Runs inside cache operations, with the cache lock held. */
static void vtor_rcache_corruption_shim_(uint64_t logical_block_id, uint8_t replica_idx, void *io_ctx)
{
    vtor_db_t *db = (vtor_db_t *)io_ctx;
    if (db->known_corrupt_count_ < VTOR_KNOWN_CORRUPT_RING_CAP)
    {
        bool listed = false;
        uint32_t i;
        for (i = 0U; i < db->known_corrupt_count_; i++)
        {
            if (db->known_corrupt_blocks_[i] == logical_block_id)
            {
                listed = true;
                break;
            }
        }
        if (!listed)
        {
            db->known_corrupt_blocks_[db->known_corrupt_count_] = logical_block_id;
            db->known_corrupt_count_++;
        }
    }
    vtor_corruption_call_(db, VTOR_CORRUPTION_REPLICA_REPAIRED, vtor_owner_table_id_(db->rcache.report_owner_), logical_block_id, replica_idx);
}

/* A block whose last commit marker is damaged past mending: the rows that
 * commit changed there read as before it. Runs inside a cache load, with
 * the cache lock held. */
static void vtor_rcache_loss_shim_(uint64_t logical_block_id, uint16_t owner_id, void *io_ctx)
{
    vtor_corruption_call_((vtor_db_t *)io_ctx, VTOR_CORRUPTION_DATA_LOSS, vtor_owner_table_id_(owner_id), logical_block_id, 0U);
}

static void vtor_rcache_io_outcome_shim_(uint64_t physical_block_id, int rc, void *io_ctx)
{
    vtor_block_io_outcome_((vtor_db_t *)io_ctx, physical_block_id, rc);
}

static vtor_status_t vtor_rcache_setup_(vtor_db_t *db)
{
    uint32_t i;
    if (vtor_cache_init(&db->rcache, vtor_rcache_read_shim_, vtor_rcache_write_shim_, vtor_rcache_erase_shim_, vtor_rcache_corruption_shim_, vtor_rcache_io_outcome_shim_, db, db->bad_block_bitmap) != VTOR_CACHE_OK)
    {
        return VTOR_ERR_PARAM;
    }
    db->rcache.loss_fn = vtor_rcache_loss_shim_;
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        db->sb_blocks_state.active_set[i] = (uint8_t)i;
    }
    db->sb_blocks_state.alloc_cursor = (uint8_t)VTOR_SB_ACTIVE;
    db->sb_blocks_state.commit_seq = 0U;
    return VTOR_OK;
}

