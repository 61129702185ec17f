/* txn/superblock_io.c: vtor_superblock_write and vtor_superblock_read over
 * the superblock ring (in vtor_runtime.c, last of the superblock parts).
 * Holes: none. */
#include "bitmap_chunks.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Superblock write and read ---------------------------------------------- */
/* A write goes out as a delta against the last superblock written when it
 * can, else as a full image into fresh ring blocks. A read takes the ring
 * block whose last record is newest and replays its deltas over its image. */

/* A delta holds at most every field of the image, plus room for entry kinds
 * and slot numbers; a record cannot be longer than 0xFFFF bytes. */
#define VTOR_SB_DELTA_BUF_BYTES \
    (((uint32_t)VTOR_SB_DISK_BYTES + 256U < 0xFFFFU) ? ((uint32_t)VTOR_SB_DISK_BYTES + 256U) : 0xFFFFU)

static vtor_status_t vtor_sb_ring_status_(vtor_rcache_status_t cst)
{
    switch (cst)
    {
    case VTOR_CACHE_OK:
        return VTOR_OK;
    case VTOR_CACHE_ERR_FULL:
        return VTOR_ERR_FULL;
    case VTOR_CACHE_ERR_IO:
        return VTOR_ERR_IO;
    case VTOR_CACHE_ERR_OUTCOME_UNKNOWN:
        /* The record may have reached the ring: the caller must not treat
         * the write as undone. */
        return VTOR_ERR_OUTCOME_UNKNOWN;
    default:
        return VTOR_ERR_CORRUPT;
    }
}

/* Packs the writer's superblock with a fresh check value; 0, after a
 * data-loss report, when it has no image that fits one record. */
static size_t vtor_sb_pack_for_write_(vtor_db_t *db, uint8_t *full_buf)
{
    size_t len;
    db->superblock.crc = vtor_sb_crc_compute_(&db->superblock);
    len = vtor_superblock_pack_(&db->superblock, full_buf);
    if (len == 0U || len > (size_t)VTOR_RECORD_MAX_PAYLOAD)
    {
        VTOR_ASSERT(false);
        vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, VTOR_TABLE_NONE, 0U, 0U);
        return 0U;
    }
    return len;
}

/* Persists the writer's superblock. On success it becomes sb_baseline. On
 * failure sb_baseline keeps what flash holds, and the ring is left with no
 * active block, so the next write is a full image on fresh ring blocks and no
 * later delta builds on a record that may be missing. */
static vtor_status_t vtor_superblock_write(vtor_db_t *db)
{
    uint8_t full_buf[VTOR_SB_DISK_BYTES];
    uint8_t delta_buf[VTOR_SB_DELTA_BUF_BYTES];
    size_t full_len;
    uint16_t delta_len = 0U;
    bool full;
    vtor_rcache_status_t cst;
    uint32_t i;
    /* A failed write keeps the floor flash holds: a raised floor that never
     * reached the ring must not let a reservation skip its own write. */
    uint64_t old_floor = db->superblock.seq_floor;

    if (db->seq_high_water <= UINT64_MAX - (uint64_t)VTOR_SEQ_RESERVATION_BATCH &&
        db->seq_high_water + (uint64_t)VTOR_SEQ_RESERVATION_BATCH > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = db->seq_high_water + (uint64_t)VTOR_SEQ_RESERVATION_BATCH;
    }
    full_len = vtor_sb_pack_for_write_(db, full_buf);
    if (full_len == 0U)
    {
        db->superblock.seq_floor = old_floor;
        return VTOR_ERR_CORRUPT;
    }

    full = db->superblock.schema_version != db->sb_baseline.schema_version ||
           db->superblock.table_count != db->sb_baseline.table_count ||
           db->superblock.schema_checksum != db->sb_baseline.schema_checksum ||
           vtor_sb_active_slot_record_count_(db) == 0U;
    if (!full)
    {
        bool complete = false;
        delta_len = vtor_sb_compute_delta_(&db->superblock, &db->sb_baseline, delta_buf, (uint16_t)sizeof(delta_buf), &complete);
        full = !complete;
    }

    if (full)
    {
        vtor_disk_block_id_t old_refs[VTOR_BITMAP_CHUNK_COUNT];
        uint32_t old_dirty[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];
        vtor_status_t st;
        memcpy(old_refs, db->superblock.bitmap_chunk_refs, sizeof(old_refs));
        memcpy(old_dirty, db->bitmap_chunk_dirty, sizeof(old_dirty));
        st = vtor_bitmap_persist_dirty_chunks_(db);
        if (st != VTOR_OK)
        {
            vtor_bitmap_chunks_settle_(db, old_refs, old_dirty, false);
            db->superblock.seq_floor = old_floor;
            return st;
        }
        full_len = vtor_sb_pack_for_write_(db, full_buf);
        if (full_len == 0U)
        {
            vtor_bitmap_chunks_settle_(db, old_refs, old_dirty, false);
            db->superblock.seq_floor = old_floor;
            return VTOR_ERR_CORRUPT;
        }
        cst = vtor_sb_blocks_rotate_active(&db->rcache, full_buf, (uint16_t)full_len, db->superblock.commit_seq, &db->sb_blocks_state);
        vtor_bitmap_chunks_settle_(db, old_refs, old_dirty, cst == VTOR_CACHE_OK);
    }
    else
    {
        /* Should the ring rotate here, its image carries the chunk refs of
         * the last full image, whose chunk blocks are all still in use. */
        cst = vtor_sb_blocks_commit(&db->rcache, (uint8_t)VTOR_REC_SB_DELTA, delta_buf, delta_len, full_buf,
                                    (uint16_t)full_len, db->superblock.commit_seq, &db->sb_blocks_state);
    }

    if (cst != VTOR_CACHE_OK)
    {
        for (i = 0U; i < (uint32_t)VTOR_SB_ACTIVE; i++)
        {
            db->sb_blocks_state.active_set[i] = (uint8_t)VTOR_SB_SLOT_NONE;
        }
        db->superblock.seq_floor = old_floor;
        return vtor_sb_ring_status_(cst);
    }
    /* The check value packed for the write still holds: nothing changed the
     * superblock since. */
    memcpy(&db->sb_baseline, &db->superblock, sizeof(db->sb_baseline));
    return VTOR_OK;
}

/* A record longer than the buffer it was read into is corrupt: this writer
 * never stores one, and its tail was not read. */
static vtor_status_t vtor_sb_read_status_(vtor_rcache_status_t cst)
{
    if (cst == VTOR_CACHE_ERR_TRUNCATED)
    {
        return VTOR_ERR_CORRUPT;
    }
    return (cst == VTOR_CACHE_ERR_BUSY) ? VTOR_ERR_BUSY : VTOR_ERR_IO;
}

/* Decodes ring block `block` (an image and count - 1 deltas after it) into
 * out. A record longer than the buffer that received it is corrupt: nothing
 * past the bytes actually read is decoded. */
static vtor_status_t vtor_sb_load_block_(vtor_db_t *db, uint8_t block, uint32_t count, vtor_superblock_t *out)
{
    uint8_t image[VTOR_SB_DISK_BYTES];
    uint8_t delta[VTOR_SB_DELTA_BUF_BYTES];
    vtor_block_ref_t ref;
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint32_t r;
    vtor_rcache_status_t cst;
    vtor_status_t st;

    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)block;
    cst = vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_SB, 0U, &type, image, (uint32_t)sizeof(image), &len, NULL);
    if (cst == VTOR_CACHE_ERR_TRUNCATED && type == (uint8_t)VTOR_REC_SB_INIT)
    {
        /* Longer than any image of this build: the code of a newer schema
         * (more slots) wrote it, or it is damaged; the header it holds in
         * the bytes read tells which. */
        return vtor_sb_overlong_image_status_(image, (uint32_t)sizeof(image));
    }
    if (cst != VTOR_CACHE_OK)
    {
        return vtor_sb_read_status_(cst);
    }
    if (type != (uint8_t)VTOR_REC_SB_INIT || len > (uint32_t)sizeof(image))
    {
        return VTOR_ERR_CORRUPT;
    }
    st = vtor_superblock_unpack_(image, len, out);
    if (st != VTOR_OK)
    {
        return st;
    }
    for (r = 1U; r < count; r++)
    {
        cst = vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_SB, r, &type, delta, (uint32_t)sizeof(delta), &len, NULL);
        if (cst != VTOR_CACHE_OK)
        {
            return vtor_sb_read_status_(cst);
        }
        if (type != (uint8_t)VTOR_REC_SB_DELTA || len > (uint32_t)sizeof(delta))
        {
            return VTOR_ERR_CORRUPT;
        }
        st = vtor_sb_apply_delta_(out, delta, (uint16_t)len);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* Record count and last sequence of ring block `block` as the newest-block
 * search counts them: a record followed by a commit marker of its own
 * sequence was voided by a failed write, and both are left out. False when
 * the block is retired, cannot be read or holds nothing. */
static bool vtor_sb_ring_last_(vtor_db_t *db, uint8_t block, uint32_t *out_count, uint64_t *out_seq)
{
    vtor_block_ref_t ref;
    uint32_t n = 0U;
    uint64_t seq = 0U;
    uint64_t before = 0U;
    uint8_t type = 0U;
    if (vtor_bad_block_bitmap_test(db->rcache.bad_block_bitmap, vtor_logical_to_physical_block((uint64_t)block)))
    {
        return false;
    }
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)block;
    if (vtor_cache_record_count(&db->rcache, &ref, 1U, VTOR_OWNER_SB, &n) != VTOR_CACHE_OK || n == 0U ||
        vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_SB, n - 1U, &type, NULL, 0U, NULL, &seq) != VTOR_CACHE_OK)
    {
        return false;
    }
    if (type == (uint8_t)VTOR_REC_COMMIT_MARKER && n >= 2U)
    {
        if (vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_SB, n - 2U, NULL, NULL, 0U, NULL, &before) !=
            VTOR_CACHE_OK)
        {
            return false;
        }
        if (before == seq)
        {
            n -= 2U;
            if (n == 0U || vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_SB, n - 1U, NULL, NULL, 0U, NULL,
                                                  &seq) != VTOR_CACHE_OK)
            {
                return false;
            }
        }
    }
    *out_count = n;
    *out_seq = seq;
    return true;
}

/* Loads the superblock from the newest ring block and resets the ring state
 * so that the next write rotates into fresh blocks from the oldest one on.
 * Two blocks can end on the same sequence: a reservation stores the last
 * commit's sequence with a raised floor. The one with the larger floor wins,
 * so no sequence that may have been handed out is handed out again. */
static vtor_status_t vtor_superblock_read(vtor_db_t *db)
{
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    uint32_t b;
    vtor_rcache_status_t cst;
    vtor_status_t st;

    cst = vtor_sb_blocks_find_best(&db->rcache, &best, &count, &seq, &oldest);
    if (cst != VTOR_CACHE_OK)
    {
        return (cst == VTOR_CACHE_ERR_CORRUPT) ? VTOR_ERR_NOT_FOUND : vtor_sb_read_status_(cst);
    }
    st = vtor_sb_load_block_(db, best, count, &db->superblock);
    if (st != VTOR_OK)
    {
        return st;
    }
    for (b = 0U; b < (uint32_t)VTOR_SB_TOTAL; b++)
    {
        uint32_t n = 0U;
        uint64_t last = 0U;
        if (b == (uint32_t)best || !vtor_sb_ring_last_(db, (uint8_t)b, &n, &last) || last != seq)
        {
            continue;
        }
        /* sb_baseline is scratch here: it is set from the result below. */
        if (vtor_sb_load_block_(db, (uint8_t)b, n, &db->sb_baseline) == VTOR_OK &&
            db->sb_baseline.seq_floor > db->superblock.seq_floor)
        {
            memcpy(&db->superblock, &db->sb_baseline, sizeof(db->superblock));
            best = (uint8_t)b;
        }
    }
    db->superblock.commit_seq = seq;
    db->superblock.crc = vtor_sb_crc_compute_(&db->superblock);
    if (!vtor_superblock_opens_(&db->superblock))
    {
        return VTOR_ERR_CORRUPT;
    }
    memcpy(&db->sb_baseline, &db->superblock, sizeof(db->sb_baseline));
    db->sb_blocks_state.alloc_cursor = oldest;
    db->sb_blocks_state.active_set[0] = best;
    for (b = 1U; b < (uint32_t)VTOR_SB_ACTIVE; b++)
    {
        db->sb_blocks_state.active_set[b] = (uint8_t)VTOR_SB_SLOT_NONE;
    }
    db->sb_blocks_state.commit_seq = seq;
    return VTOR_OK;
}
