/* txn/bitmap_chunks.c: persistence of the in-use bitmap in chunk blocks
 * (in vtor_runtime.c, after the superblock checks).
 * Holes: none. */
#include "superblock_check.c"
/* VTOR_TEMPLATE_BODY */
/* ---- In-use bitmap chunks --------------------------------------------------- */
/* On flash the in-use bitmap is cut into chunks, each the only record of a
 * one-replica block of its own; the superblock's bitmap_chunk_refs names
 * them. A full superblock image is preceded by writing every dirty chunk
 * copy-on-write into a fresh block. No chunk image marks a chunk block: the
 * loader sets those bits itself. */

/* Payload bytes of a chunk: whole chunks but the last, 0 past the end. */
static uint32_t vtor_bitmap_chunk_bytes_(uint32_t chunk_idx)
{
    uint64_t base = (uint64_t)chunk_idx * (uint64_t)VTOR_BITMAP_CHUNK_PAYLOAD_BYTES;
    uint64_t rest;
    if (base >= (uint64_t)VTOR_BITMAP_TOTAL_BYTES)
    {
        return 0U;
    }
    rest = (uint64_t)VTOR_BITMAP_TOTAL_BYTES - base;
    return (rest < (uint64_t)VTOR_BITMAP_CHUNK_PAYLOAD_BYTES) ? (uint32_t)rest : (uint32_t)VTOR_BITMAP_CHUNK_PAYLOAD_BYTES;
}

static void vtor_bitmap_chunk_clear_block_(uint8_t *payload, uint32_t n, uint32_t chunk_idx, uint64_t id)
{
    uint64_t b;
    if (id == 0U || id / (uint64_t)VTOR_BITMAP_CHUNK_BITS != (uint64_t)chunk_idx)
    {
        return;
    }
    b = id % (uint64_t)VTOR_BITMAP_CHUNK_BITS;
    if (b < 8U * (uint64_t)n)
    {
        payload[b / 8U] &= (uint8_t)~(1U << (uint32_t)(b % 8U));
    }
}

/* Fills payload with chunk chunk_idx of the in-use bitmap, words little-endian,
 * with the bits of retired blocks and of the current and of the replaced
 * chunk blocks cleared.
 * Returns its length, 0 past the end. */
static uint32_t vtor_bitmap_chunk_serialize_(const vtor_db_t *db, uint32_t chunk_idx, const vtor_disk_block_id_t *old_refs, uint8_t *payload)
{
    uint32_t n = vtor_bitmap_chunk_bytes_(chunk_idx);
    uint32_t w;
    uint32_t c;
    if (n == 0U)
    {
        return 0U;
    }
    for (w = 0U; w < n / 4U; w++)
    {
        size_t at = (size_t)chunk_idx * (size_t)VTOR_BITMAP_CHUNK_WORDS + w;
        /* Retired blocks wait only for readers of older snapshots; once
         * this image is durable no open will find them in a tree. */
        uint32_t retired = db->retire_bitmap_txn[at] | db->retire_bitmap_aged[at] | db->retire_bitmap_old[at];
        vtor_rf_put_u32_(payload + 4U * w, db->in_use_bitmap[at] & ~retired);
    }
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        vtor_bitmap_chunk_clear_block_(payload, n, chunk_idx, vtor_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[c]));
    }
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        vtor_bitmap_chunk_clear_block_(payload, n, chunk_idx, vtor_disk_block_id_widen_(old_refs[c]));
    }
    return n;
}

static bool vtor_bitmap_chunk_is_dirty_(const uint32_t *dirty, uint32_t chunk_idx)
{
    return (dirty[chunk_idx >> 5] & ((uint32_t)1U << (chunk_idx & 31U))) != 0U;
}

/* Writes every chunk that is dirty now into a freshly allocated block and
 * points bitmap_chunk_refs at it. The blocks it replaces stay in use: they
 * are freed by the superblock write once an image that no longer names them
 * is durable. */
static vtor_status_t vtor_bitmap_persist_dirty_chunks_(vtor_db_t *db)
{
    uint32_t dirty_snapshot[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];
    vtor_disk_block_id_t old_refs[VTOR_BITMAP_CHUNK_COUNT];
    uint32_t c;
    memcpy(dirty_snapshot, db->bitmap_chunk_dirty, sizeof(dirty_snapshot));
    memcpy(old_refs, db->superblock.bitmap_chunk_refs, sizeof(old_refs));
    /* Every new block is chosen before any is written, so that no chunk
     * image shows a block that another new chunk block took. */
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        uint64_t id = 0U;
        vtor_block_ref_t ref;
        vtor_status_t st;
        vtor_rcache_status_t cst;
        if (!vtor_bitmap_chunk_is_dirty_(dirty_snapshot, c))
        {
            continue;
        }
        st = vtor_alloc_block(db, &id);
        if (st != VTOR_OK)
        {
            return st;
        }
        db->superblock.bitmap_chunk_refs[c] = vtor_disk_block_id_narrow_(id);
        memset(&ref, 0, sizeof(ref));
        ref.replicas[0] = id;
        cst = vtor_cache_init_block(&db->rcache, &ref, 1U, VTOR_OWNER_BITMAP);
        if (cst != VTOR_CACHE_OK)
        {
            return (cst == VTOR_CACHE_ERR_BUSY) ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
    }
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        vtor_block_ref_t ref;
        uint32_t n;
        vtor_rcache_status_t cst;
        if (!vtor_bitmap_chunk_is_dirty_(dirty_snapshot, c))
        {
            continue;
        }
        /* The tree's record row, free while a superblock is written (only
         * between transactions and at open); the cache's scratch is reused
         * by the cache itself when the append has to load the block. */
        n = vtor_bitmap_chunk_serialize_(db, c, old_refs, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD]);
        memset(&ref, 0, sizeof(ref));
        ref.replicas[0] = vtor_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[c]);
        cst = vtor_cache_append_record(&db->rcache, &ref, 1U, VTOR_OWNER_BITMAP, (uint8_t)VTOR_REC_BITMAP_CHUNK,
                                       db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], (uint16_t)n, db->superblock.commit_seq,
                                       NULL);
        if (cst != VTOR_CACHE_OK)
        {
            return (cst == VTOR_CACHE_ERR_BUSY) ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
    }
    /* The allocations above dirtied chunks only through chunk blocks, which
     * no chunk image marks. */
    memset(db->bitmap_chunk_dirty, 0, sizeof(db->bitmap_chunk_dirty));
    return VTOR_OK;
}

/* Ends a full-image write that went through the chunk writer. old_refs and
 * old_dirty are the chunk refs and the dirty set from before it. Durable: the
 * chunk blocks the image stopped naming are free now. Failed: the new chunk
 * blocks are given back and the refs and dirty set restored, so the working
 * superblock names only chunks that flash still holds. */
static void vtor_bitmap_chunks_settle_(vtor_db_t *db, const vtor_disk_block_id_t *old_refs, const uint32_t *old_dirty, bool durable)
{
    uint32_t keep_dirty[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];
    uint32_t c;
    memcpy(keep_dirty, durable ? db->bitmap_chunk_dirty : old_dirty, sizeof(keep_dirty));
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        uint64_t old_id = vtor_disk_block_id_widen_(old_refs[c]);
        uint64_t new_id = vtor_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[c]);
        uint64_t gone;
        if (old_id == new_id)
        {
            continue;
        }
        gone = durable ? old_id : new_id;
        if (!durable)
        {
            db->superblock.bitmap_chunk_refs[c] = old_refs[c];
            vtor_block_bit_clear_(db->alloc_bitmap_txn, gone);
        }
        if (gone != 0U)
        {
            vtor_in_use_bitmap_clear_(db, gone);
            vtor_block_bit_clear_(db->retire_bitmap_txn, gone);
            vtor_block_bit_clear_(db->retire_bitmap_aged, gone);
            vtor_block_bit_clear_(db->retire_bitmap_old, gone);
        }
    }
    memcpy(db->bitmap_chunk_dirty, keep_dirty, sizeof(keep_dirty));
}
