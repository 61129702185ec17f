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
 * and slot numbers, after its commit log; a record cannot be longer than
 * 0xFFFF bytes. */
#define VTOR_SB_DELTA_BUF_BYTES                                                                      \
    (((uint32_t)VTOR_SB_DISK_BYTES + 256U + (uint32_t)VTOR_SB_LOG_MAX_BYTES < 0xFFFFU)                \
         ? ((uint32_t)VTOR_SB_DISK_BYTES + 256U + (uint32_t)VTOR_SB_LOG_MAX_BYTES)                    \
         : 0xFFFFU)
/* A full record: the image and its commit log. */
#define VTOR_SB_IMAGE_BUF_BYTES ((uint32_t)VTOR_SB_DISK_BYTES + (uint32_t)VTOR_SB_LOG_MAX_BYTES)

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

/* The writer's check value, from the one of the superblock last written
 * (sb_baseline, whose check value is current) over the bytes that changed
 * since: a commit changes a few fields. Compact code takes every byte. */
static uint32_t vtor_sb_crc_from_baseline_(vtor_db_t *db)
{
#if VTOR_COMPACT_CODE
    return vtor_sb_crc_compute_(&db->superblock);
#else
    uint32_t crc = vtor_crc32c_rebase(db->sb_baseline.crc, &db->sb_baseline, &db->superblock,
                                      (uint32_t)offsetof(vtor_superblock_t, crc), db->sb_crc_shifts_);
    VTOR_ASSERT(crc == vtor_sb_crc_compute_(&db->superblock));
    return crc;
#endif
}

/* Gives the writer's superblock a fresh check value and returns the length
 * of its image; 0, after a data-loss report, when it has no image that fits
 * one record. A delta needs no image: only a full one is packed. With
 * from_baseline the value is worked out from the baseline's. */
static size_t vtor_sb_check_for_write_(vtor_db_t *db, bool from_baseline)
{
    size_t len = (size_t)vtor_sb_image_bytes_(db->superblock.schema_version);
    db->superblock.crc = from_baseline ? vtor_sb_crc_from_baseline_(db) : vtor_sb_crc_compute_(&db->superblock);
    if (len == 0U || len + (size_t)VTOR_SB_LOG_MAX_BYTES > (size_t)VTOR_RECORD_MAX_PAYLOAD)
    {
        VTOR_ASSERT(false);
        vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, VTOR_TABLE_NONE, 0U, 0U);
        return 0U;
    }
    return len;
}

/* Packs the writer's superblock with a fresh check value; 0 as above. */
static size_t vtor_sb_pack_for_write_(vtor_db_t *db, uint8_t *full_buf)
{
    return vtor_sb_check_for_write_(db, false) == 0U ? 0U : vtor_superblock_pack_(&db->superblock, full_buf);
}

static void vtor_sb_ring_forget_active_(vtor_db_t *db)
{
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_SB_ACTIVE; i++)
    {
        db->sb_blocks_state.active_set[i] = (uint8_t)VTOR_SB_SLOT_NONE;
    }
}

static bool vtor_sb_ring_whole_(const vtor_db_t *db)
{
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_SB_ACTIVE; i++)
    {
        if (db->sb_blocks_state.active_set[i] == (uint8_t)VTOR_SB_SLOT_NONE)
        {
            return false;
        }
    }
    return true;
}

/* Writes the writer's superblock as a full image on fresh ring blocks: with
 * chunks, the dirty bitmap chunks first, so that the image names chunks
 * holding every block in use; then the image with its commit log.
 * *out_log_flags receives the log's flags. On failure the working
 * superblock names only chunks flash still holds, and a failed ring leaves
 * no active block. */
static vtor_status_t vtor_sb_write_full_(vtor_db_t *db, uint8_t *full_buf, bool with_chunks, uint8_t *out_log_flags)
{
    vtor_disk_block_id_t old_refs[VTOR_BITMAP_CHUNK_COUNT];
    uint32_t old_dirty[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];
    size_t len;
    size_t image_len;
    bool unused = true;
    vtor_rcache_status_t cst;
    vtor_status_t st;
    memcpy(old_refs, db->superblock.bitmap_chunk_refs, sizeof(old_refs));
    memcpy(old_dirty, db->bitmap_chunk_dirty, sizeof(old_dirty));
    st = with_chunks ? vtor_bitmap_persist_dirty_chunks_(db) : VTOR_OK;
    if (st != VTOR_OK)
    {
        vtor_bitmap_chunks_settle_(db, old_refs, old_dirty, false);
        return st;
    }
    len = vtor_sb_pack_for_write_(db, full_buf);
    if (len == 0U)
    {
        vtor_bitmap_chunks_settle_(db, old_refs, old_dirty, false);
        return VTOR_ERR_CORRUPT;
    }
    image_len = len;
    len += vtor_sb_log_write_(db, full_buf + len, (uint32_t)VTOR_SB_LOG_MAX_BYTES,
                              with_chunks ? (uint8_t)VTOR_SB_LOG_CHUNKS_CURRENT : 0U, false, &unused);
    *out_log_flags = full_buf[image_len + 1U];
    cst = vtor_sb_blocks_rotate_active(&db->rcache, full_buf, (uint16_t)len, db->superblock.commit_seq, &db->sb_blocks_state);
    vtor_bitmap_chunks_settle_(db, old_refs, old_dirty, cst == VTOR_CACHE_OK);
    if (cst != VTOR_CACHE_OK)
    {
        vtor_sb_ring_forget_active_(db);
        return vtor_sb_ring_status_(cst);
    }
    return VTOR_OK;
}

/* Appends the writer's superblock as a delta, its commit log first. Not
 * written, VTOR_ERR_FULL: the delta, or the blocks taken and freed, do not
 * fit a record, or the active ring blocks cannot take it; a full image is
 * due. A delta that reached only some active blocks is followed at once by
 * a full image on fresh blocks (the delta stays durable if that fails). */
static vtor_status_t vtor_sb_write_delta_(vtor_db_t *db, uint8_t *full_buf, uint8_t *out_log_flags)
{
    uint8_t delta_buf[VTOR_SB_DELTA_BUF_BYTES];
    uint32_t len;
    bool lists_fit = true;
    bool complete = false;
    vtor_rcache_status_t cst;
    len = vtor_sb_log_write_(db, delta_buf, (uint32_t)VTOR_SB_LOG_MAX_BYTES, 0U, true, &lists_fit);
    *out_log_flags = delta_buf[1];
    len += vtor_sb_compute_delta_(&db->superblock, &db->sb_baseline, delta_buf + len, (uint16_t)(sizeof(delta_buf) - len),
                                  &complete);
    if (!lists_fit || !complete)
    {
        return VTOR_ERR_FULL;
    }
    cst = vtor_sb_blocks_commit(&db->rcache, (uint8_t)VTOR_REC_SB_DELTA, delta_buf, (uint16_t)len, NULL, 0U,
                                db->superblock.commit_seq, &db->sb_blocks_state);
    if (cst == VTOR_CACHE_ERR_FULL)
    {
        return VTOR_ERR_FULL;
    }
    if (cst != VTOR_CACHE_OK)
    {
        vtor_sb_ring_forget_active_(db);
        return vtor_sb_ring_status_(cst);
    }
    if (!vtor_sb_ring_whole_(db))
    {
        uint8_t flags = 0U;
        (void)vtor_sb_write_full_(db, full_buf, true, &flags);
    }
    return VTOR_OK;
}

#if VTOR_PROGRAM_PAGE_SIZE > 0
/* ---- Commit markers that wait in cached pages ------------------------------ */
/* A tree node's commit marker waits in its cached page for the records the
 * next commit appends to the node, so that both reach flash in one program.
 * Those pages are written before the next superblock record. A page whose
 * program failed is not programmed again (a torn program may have reached
 * part of it): every cached image is given up, and the markers of the last
 * commit are placed again by a walk of the trees (entering every block, as
 * recovery's does) before the next transaction starts. */
static void vtor_markers_give_up_(vtor_db_t *db)
{
    bool locked = VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache);
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        db->rcache.slots[i].valid = false;
    }
    memset(db->rcache.evicted_, 0, sizeof(db->rcache.evicted_));
    if (locked)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
    vtor_touched_ancestors_fill_(db);
    db->touched_overflowed = true;
}

/* Writes every pending page, leaving out the records of before_seq and
 * later (those of a transaction that rolls back; UINT64_MAX leaves out
 * nothing); VTOR_OK, VTOR_ERR_BUSY with nothing written, or VTOR_ERR_IO
 * after giving the pages up. */
static vtor_status_t vtor_markers_seal_(vtor_db_t *db, uint64_t before_seq)
{
    vtor_rcache_status_t st;
    if (db->rcache.pending_slots_ == 0U)
    {
        return VTOR_OK;
    }
    st = before_seq == UINT64_MAX ? vtor_cache_seal_all_dirty_(&db->rcache)
                                  : vtor_cache_seal_before_seq_(&db->rcache, before_seq);
    if (st == VTOR_CACHE_OK)
    {
        return VTOR_OK;
    }
    if (st == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    vtor_markers_give_up_(db);
    return VTOR_ERR_IO;
}

#endif
/* Persists the writer's superblock. On success it becomes sb_baseline. On
 * failure sb_baseline keeps what flash holds, and the ring is left with no
 * active block, so the next write is a full image on fresh ring blocks and no
 * later delta builds on a record that may be missing. */
static vtor_status_t vtor_superblock_write(vtor_db_t *db)
{
    uint8_t full_buf[VTOR_SB_IMAGE_BUF_BYTES];
    uint8_t log_flags = 0U;
    vtor_status_t st = VTOR_ERR_FULL;
    bool full;
    /* A failed write keeps the floor flash holds: a raised floor that never
     * reached the ring must not let a reservation skip its own write. */
    uint64_t old_floor = db->superblock.seq_floor;

#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* No superblock record may reach the ring before the markers of the
     * commit it supersedes, which may wait in cached pages. */
    {
        vtor_status_t mst = vtor_markers_seal_(db, UINT64_MAX);
        if (mst != VTOR_OK)
        {
            return mst;
        }
    }
#endif
    if (db->seq_high_water <= UINT64_MAX - (uint64_t)VTOR_SEQ_RESERVATION_BATCH &&
        db->seq_high_water + (uint64_t)VTOR_SEQ_RESERVATION_BATCH > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = db->seq_high_water + (uint64_t)VTOR_SEQ_RESERVATION_BATCH;
    }
    full = db->superblock.schema_version != db->sb_baseline.schema_version ||
           db->superblock.table_count != db->sb_baseline.table_count ||
           db->superblock.schema_checksum != db->sb_baseline.schema_checksum ||
           (db->sb_log_flags_ & (uint8_t)VTOR_SB_LOG_FORCE_FULL) != 0U || vtor_sb_active_slot_record_count_(db) == 0U;
    /* A delta is taken against the baseline: its check value serves. */
    if (vtor_sb_check_for_write_(db, !full) == 0U)
    {
        db->superblock.seq_floor = old_floor;
        return VTOR_ERR_CORRUPT;
    }
    if (!full)
    {
        st = vtor_sb_write_delta_(db, full_buf, &log_flags);
    }
    if (st == VTOR_ERR_FULL)
    {
        st = vtor_sb_write_full_(db, full_buf, true, &log_flags);
        if (st == VTOR_OK)
        {
            db->sb_log_flags_ = (uint8_t)(db->sb_log_flags_ & ~(uint32_t)VTOR_SB_LOG_FORCE_FULL);
        }
    }
    if (st != VTOR_OK)
    {
        db->superblock.seq_floor = old_floor;
        return st;
    }
    if ((log_flags & (uint8_t)VTOR_SB_LOG_TOUCHED_UNKNOWN) != 0U)
    {
        db->sb_log_flags_ |= (uint8_t)VTOR_SB_LOG_UNSETTLED;
    }
    else
    {
        db->sb_log_flags_ = (uint8_t)(db->sb_log_flags_ & ~(uint32_t)VTOR_SB_LOG_UNSETTLED);
    }
    /* The check value given for the write still holds: nothing changed the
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

/* The length of the image at the start of a record 0 of len bytes, by the
 * schema version in its header; the commit log follows it. A record its
 * header does not account for is given whole to the image decoder, which
 * tells why it does not decode. */
static uint32_t vtor_sb_record_image_bytes_(const uint8_t *rec, uint32_t len)
{
    uint32_t ver_at = 1U + 8U + 8U + 8U + (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    uint32_t ver;
    uint32_t n;
    if (len < VTOR_SB_FIXED_HEADER_BYTES || rec[0] != (uint8_t)VTOR_SB_DISK_FORMAT_VERSION)
    {
        return len;
    }
    ver = vtor_rf_get_u32_(rec + ver_at);
    if (ver < 1U || ver > (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION)
    {
        return len;
    }
    n = vtor_sb_image_bytes_(ver);
    return (n == 0U || n >= len) ? len : n;
}

/* Decodes ring block `block` (an image and count - 1 deltas after it) into
 * out. A record longer than the buffer that received it is corrupt: nothing
 * past the bytes actually read is decoded. */
static vtor_status_t vtor_sb_load_block_(vtor_db_t *db, uint8_t block, uint32_t count, vtor_superblock_t *out)
{
    uint8_t image[VTOR_SB_IMAGE_BUF_BYTES];
    uint8_t delta[VTOR_SB_DELTA_BUF_BYTES];
    uint32_t image_len;
    vtor_sb_log_t log;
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
    image_len = vtor_sb_record_image_bytes_(image, len);
    st = vtor_superblock_unpack_(image, image_len, out);
    if (st != VTOR_OK)
    {
        return st;
    }
    /* An image without a log opens too; the open then walks the trees.
     * Bytes after it that are no log make a record longer than this
     * schema's: another schema's image, or a damaged one. */
    if (len > image_len && (!vtor_sb_log_parse_(image + image_len, len - image_len, &log) || log.bytes != len - image_len))
    {
        return vtor_sb_foreign_length_status_(out->schema_version, out->schema_checksum);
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
    if (vtor_bad_block_bitmap_test(db->rcache.bad_block_bitmap, vtor_logical_to_physical_block((uint64_t)block)))
    {
        return false;
    }
    return vtor_sb_block_last_(&db->rcache, block, out_count, out_seq) == VTOR_CACHE_OK && *out_count > 0U;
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
