/* txn/init.c: formatting, the schema identity check, initialisation with
 * crash recovery, and the public vtor_init / vtor_format (in vtor_runtime.c,
 * after the recovery part).
 * Holes: INIT_COMMON_HEAD (the head of vtor_init_common, static unless
 * migrations are on), INIT_ENTRY (vtor_init, or vtor_init_unchecked with
 * migrations), INIT_VALIDATES (whether that entry checks the schema). */
#include "recovery.c"
#include "hole_defaults.h"

/* Compiling alone: what vtor_runtime.c defines before this part. */
#ifndef VTOR_TXN_AFTER_RUNTIME
vtor_status_t vtor_rcache_setup_(vtor_db_t *db);
vtor_status_t vtor_in_use_bitmap_reconstruct_(vtor_db_t *db);
void vtor_bad_block_chain_walk_(vtor_db_t *db);
vtor_status_t vtor_publish_txn_retired_(vtor_db_t *db);
void vtor_assert_db_sane_(vtor_txn_t *txn);
vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache);
#endif
/* VTOR_TEMPLATE_BODY */
/* ---- Initialisation and formatting ----------------------------------------- */
/* Both entry points reset the caller's handle, set up the block cache and
 * leave the handle with a loaded superblock, a published snapshot, the in-use
 * and bad-block bitmaps, and last the init magic every other entry point
 * checks. A failure leaves the magic unset: the same memory may be passed to
 * vtor_init or vtor_format again. */

typedef void (*vtor_corruption_fn_t_)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                                      uint8_t replica_idx, void *ctx);

/* The reset shared by init and format: argument checks, a zeroed handle,
 * locks, callbacks and the block cache. */
static vtor_status_t vtor_init_reset_(vtor_db_t *db, vtor_read_block_fn read_fn, vtor_erase_block_fn erase_fn,
                                      vtor_write_block_fn write_fn, void *io_ctx, vtor_corruption_fn_t_ corruption_fn)
{
    if (db == NULL || read_fn == NULL || erase_fn == NULL || write_fn == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    /* An open handle, or memory that happens to hold the magic. */
    if (db->init_magic == VTOR_INIT_MAGIC)
    {
        return VTOR_ERR_PARAM;
    }
    memset(db, 0, sizeof(*db));
    VTOR_LOCK_INIT(&db->writer_lock);
    VTOR_LOCK_INIT(&db->io_lock);
    VTOR_COMMIT_DRAIN_INIT(db);
    db->repair_cursor = (uint64_t)VTOR_METADATA_BLOCKS;
    db->read_fn = read_fn;
    db->erase_fn = erase_fn;
    db->write_fn = write_fn;
    db->io_ctx = io_ctx;
    db->corruption_fn = corruption_fn;
    return vtor_rcache_setup_(db);
}

/* Nothing reads it afterwards; it is seeded as the handle's own value. */
static void vtor_init_seed_rng_(vtor_db_t *db, uint64_t s)
{
    uint64_t mix = vtor_disk_block_id_widen_(db->superblock.alloc_cursor) * UINT64_C(0x9E3779B97F4A7C15);
    uint32_t v = (uint32_t)((s ^ mix) & UINT64_C(0xFFFFFFFF));
    db->rng_state = (v == 0U) ? 1U : v;
}

/* Publishes the handle's superblock as reader snapshot 0 and opens it. */
static void vtor_init_open_(vtor_db_t *db)
{
    vtor_txn_t txn;
    memcpy(&db->committed_sb[0], &db->superblock, sizeof(db->committed_sb[0]));
    db->repair_cursor = (uint64_t)VTOR_METADATA_BLOCKS;
    db->init_magic = VTOR_INIT_MAGIC;
    txn.db = db;
    txn.sb = &db->superblock;
    vtor_assert_db_sane_(&txn);
}

/* Writes a fresh, empty database's superblock into a newly formatted ring. */
static vtor_status_t vtor_format_internal_(vtor_db_t *db, uint64_t database_id)
{
    uint8_t buf[VTOR_SB_IMAGE_BUF_BYTES];
    size_t len;
    bool unused = true;
    bool reserve = db->using_reserve;
    uint64_t newest = 0U;
    vtor_status_t st = VTOR_OK;

    /* The new ring starts above every sequence the old one holds, so that a
     * power cut during the format leaves the old database whole or the new
     * one, never an older state of the old one. */
    if (vtor_sb_blocks_newest_seq(&db->rcache, &newest) != VTOR_CACHE_OK)
    {
        return VTOR_ERR_IO;
    }
    memset(&db->superblock, 0, sizeof(db->superblock));
    db->superblock.database_id = database_id;
    db->rcache.database_id = database_id;
    db->superblock.commit_seq = newest < UINT64_MAX / 2U ? newest + 1U : 1U;
    db->superblock.seq_floor = db->superblock.commit_seq + (uint64_t)VTOR_SEQ_RESERVATION_BATCH;
    db->superblock.alloc_cursor = vtor_disk_block_id_narrow_((uint64_t)VTOR_METADATA_BLOCKS);
    db->superblock.table_count = (uint32_t)VTOR_TABLE_COUNT;
    db->superblock.schema_version = (uint32_t)VTOR_SCHEMA_VERSION;
    db->superblock.schema_checksum = (uint32_t)VTOR_SCHEMA_CHECKSUM;
    vtor_init_seed_rng_(db, db->superblock.commit_seq);

    db->using_reserve = true;
    db->superblock.crc = vtor_sb_crc_compute_(&db->superblock);
    len = vtor_superblock_pack_(&db->superblock, buf);
    if (len != 0U)
    {
        /* It names no bitmap chunk: the first open rebuilds the bitmap. */
        len += vtor_sb_log_write_(db, buf + len, (uint32_t)VTOR_SB_LOG_MAX_BYTES, 0U, false, &unused);
    }
    if (len == 0U || len > (size_t)VTOR_RECORD_MAX_PAYLOAD)
    {
        VTOR_ASSERT(false);
        vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, VTOR_TABLE_NONE, 0U, 0U);
        st = VTOR_ERR_CORRUPT;
    }
    else if (vtor_sb_blocks_format(&db->rcache, buf, (uint16_t)len, db->superblock.commit_seq, &db->sb_blocks_state) !=
             VTOR_CACHE_OK)
    {
        st = VTOR_ERR_IO;
    }
    memcpy(&db->sb_baseline, &db->superblock, sizeof(db->sb_baseline));
    db->using_reserve = reserve;
    return st;
}

/* Any difference from this build's schema is an error, older or newer. */
static vtor_status_t vtor_validate_schema_identity(const vtor_db_t *db)
{
    if (db->superblock.table_count != (uint32_t)VTOR_TABLE_COUNT ||
        db->superblock.schema_version != (uint32_t)VTOR_SCHEMA_VERSION ||
        db->superblock.schema_checksum != (uint32_t)VTOR_SCHEMA_CHECKSUM)
    {
        return VTOR_ERR_SCHEMA;
    }
    return VTOR_OK;
}

/* Whether the in-use bitmap holds the block of every root. */
static bool vtor_init_roots_in_use_(vtor_db_t *db)
{
    uint32_t s;
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = VTOR_OWNER_UNKNOWN;
        uint64_t id = vtor_sb_root_at_(&db->superblock, s, &rc, &owner)->replicas[0];
        if (id != 0U && id < VTOR_BLOCK_COUNT && !vtor_in_use_bitmap_test_(db, id))
        {
            return false;
        }
    }
    return true;
}

/* Opens a device that holds a database, after a clean shutdown or a crash.
 * Recovery writes nothing until the newest commit's markers are all in
 * place: should that fail, the error is returned with the device as it was,
 * and a later call starts over from the same state. Then the commit sequence
 * moves past every sequence that may have been handed out and a full
 * superblock goes to fresh ring blocks. */
VTOR_HOLE_INIT_COMMON_HEAD(vtor_db_t *db, vtor_read_block_fn read_fn, vtor_erase_block_fn erase_fn,
                           vtor_write_block_fn write_fn, void *io_ctx,
                           void (*corruption_fn)(vtor_corruption_event_t, vtor_table_id_t, uint64_t, uint8_t, void *),
                           bool validate_schema)
{
    uint8_t buf[VTOR_SB_IMAGE_BUF_BYTES];
    uint8_t log_flags = 0U;
    uint32_t count;
    bool walk = true;
    vtor_status_t st;

    st = vtor_init_reset_(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn);
    if (st != VTOR_OK)
    {
        return st;
    }
    st = vtor_superblock_read(db);
    if (st == VTOR_ERR_NOT_FOUND)
    {
        return VTOR_NEEDS_FORMATTING;
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    db->rcache.database_id = db->superblock.database_id;
    db->rcache.torn_floor_seq = db->superblock.commit_seq;
    vtor_recover_seq_high_water_(db);
    vtor_init_seed_rng_(db, db->seq_high_water);
    if (validate_schema) {
        st = vtor_validate_schema_identity(db);
        if (st != VTOR_OK)
        {
            return st;
        }
    }

    vtor_recovery_mend_roots_(db);

    /* The in-use bitmap is needed before the stamping, which may copy a
     * node to a fresh block; so is the bad-block chain, which keeps the
     * allocator off retired blocks. */
    count = vtor_boot_ring_count_(db);
    if (!vtor_boot_bitmap_from_log_(db, count) || !vtor_init_roots_in_use_(db))
    {
        st = vtor_in_use_bitmap_reconstruct_(db);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    vtor_bad_block_chain_walk_(db);
    /* Recovery may use the reserved blocks: a full device must still open. */
    db->using_reserve = true;
    st = vtor_recovery_rehome_roots_(db);
    if (st == VTOR_OK)
    {
        st = vtor_recovery_stamp_from_log_(db, count, &walk);
    }
    if (st == VTOR_OK && walk)
    {
        st = vtor_recovery_stamp_marker_stacks_(db);
    }
    /* Program-page mode: markers and moved nodes still held in the cache go
     * to flash before a superblock names them. */
    if (st == VTOR_OK && vtor_cache_seal_all_dirty_(&db->rcache) != VTOR_CACHE_OK)
    {
        st = VTOR_ERR_IO;
    }
    if (st != VTOR_OK)
    {
        db->using_reserve = false;
        return st;
    }

    if (db->seq_high_water == UINT64_MAX)
    {
        db->using_reserve = false;
        return VTOR_ERR_CORRUPT;
    }
    db->superblock.commit_seq = db->seq_high_water + 1U;
    db->seq_high_water = db->superblock.commit_seq;
    /* The markers are in: the image's log lists nothing to stamp, and its
     * chunks hold the bitmap the open settled on. A write whose outcome is
     * unknown may or may not have reached the ring; either superblock opens
     * the same trees, so the next init simply starts from whichever one it
     * finds. */
    db->touched_blocks_count = 0U;
    db->touched_overflowed = false;
    st = vtor_sb_write_full_(db, buf, true, &log_flags);
    if (st != VTOR_OK && st != VTOR_ERR_CORRUPT)
    {
        /* A chunk block that does not take its program is retired only
         * inside a transaction: the image goes without fresh chunks, and
         * the first commit writes them. */
        st = vtor_sb_write_full_(db, buf, false, &log_flags);
        db->sb_log_flags_ |= (uint8_t)VTOR_SB_LOG_FORCE_FULL;
    }
    db->using_reserve = false;
    if (st != VTOR_OK)
    {
        return st == VTOR_ERR_CORRUPT ? st : VTOR_ERR_IO;
    }
    memcpy(&db->sb_baseline, &db->superblock, sizeof(db->sb_baseline));
    /* Nodes the stamping replaced by copies are free now that flash names
     * the copies; no reader can hold them yet. */
    (void)vtor_publish_txn_retired_(db);
    memset(db->retire_bitmap_txn, 0, sizeof(db->retire_bitmap_txn));
    vtor_init_open_(db);
    return VTOR_OK;
}

vtor_status_t VTOR_HOLE_INIT_ENTRY(vtor_db_t *db, vtor_read_block_fn read_fn, vtor_erase_block_fn erase_fn,
                                   vtor_write_block_fn write_fn, void *io_ctx,
                                   void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id,
                                                         uint64_t block_id, uint8_t replica_idx, void *ctx))
{
    return vtor_init_common(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn, VTOR_HOLE_INIT_VALIDATES);
}

/* Writes a fresh, empty database and opens it. No data block is erased:
 * records written under another database id no longer validate. */
vtor_status_t vtor_format(vtor_db_t *db, vtor_read_block_fn read_fn, vtor_erase_block_fn erase_fn,
                          vtor_write_block_fn write_fn, void *io_ctx,
                          void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id,
                                                uint64_t block_id, uint8_t replica_idx, void *ctx),
                          uint64_t database_id)
{
    vtor_status_t st = vtor_init_reset_(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn);
    if (st != VTOR_OK)
    {
        return st;
    }
    st = vtor_format_internal_(db, database_id);
    if (st != VTOR_OK)
    {
        return st;
    }
    db->seq_high_water = db->superblock.commit_seq;
    st = vtor_in_use_bitmap_reconstruct_(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    vtor_bad_block_chain_walk_(db);
    vtor_init_open_(db);
    return VTOR_OK;
}
