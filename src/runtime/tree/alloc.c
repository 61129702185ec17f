/* tree/alloc.c: block allocation, replica allocation, retirement and the
 * reclaim drain of the tree engine (in vtor_runtime.c, first part of the tree).
 * Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: block allocation and deferred reclaim ------------------ */
/* A next-fit allocator over the in-use bitmap. Blocks a transaction stops
 * using are retired, not freed: they become free once the commit that
 * retired them is published and no reader of an older snapshot is left. */

static void vtor_block_bit_clear_id_(vtor_db_t *db, uint64_t block_id)
{
    vtor_block_bit_clear_(db->retire_bitmap_txn, block_id);
    vtor_block_bit_clear_(db->retire_bitmap_aged, block_id);
    vtor_block_bit_clear_(db->retire_bitmap_old, block_id);
}

vtor_status_t vtor_alloc_block(vtor_db_t *db, uint64_t *out_block_id)
{
    uint64_t limit;
    uint64_t span;
    uint64_t examined = 0U;
    uint64_t cur;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_) || db->init_magic != VTOR_INIT_MAGIC);
    if (db->using_reserve)
    {
        limit = VTOR_BLOCK_COUNT;
    }
    else
    {
        limit = VTOR_BLOCK_COUNT > (uint64_t)VTOR_RESERVED_BLOCKS ? VTOR_BLOCK_COUNT - (uint64_t)VTOR_RESERVED_BLOCKS : 0U;
    }
    if (limit <= (uint64_t)VTOR_METADATA_BLOCKS)
    {
        db->debug_last_full_site = 33U;
        return VTOR_ERR_FULL;
    }
    span = limit - (uint64_t)VTOR_METADATA_BLOCKS;
    cur = vtor_disk_block_id_widen_(db->superblock.alloc_cursor);
    if (cur < (uint64_t)VTOR_METADATA_BLOCKS || cur >= limit)
    {
        cur = VTOR_METADATA_BLOCKS;
    }
    while (examined < span)
    {
        uint64_t id = cur;
        uint32_t rest = 32U - (uint32_t)(id & 31U);
        uint32_t word = db->in_use_bitmap[id >> 5] >> (uint32_t)(id & 31U);
        /* The rest of a word of allocated blocks is passed in one step. */
        if (rest > 1U && (id | 31U) < limit && examined + rest <= span && word == (UINT32_MAX >> (32U - rest)))
        {
            examined += rest;
            cur = id + rest;
            if (cur >= limit)
            {
                cur = VTOR_METADATA_BLOCKS;
            }
            continue;
        }
        examined++;
        cur = id + 1U;
        if (cur >= limit)
        {
            cur = VTOR_METADATA_BLOCKS;
        }
        if (vtor_in_use_bitmap_test_(db, id) || vtor_bad_block_test_(db, vtor_logical_to_physical_block(id)))
        {
            continue;
        }
        vtor_in_use_bitmap_set_(db, id);
        vtor_txn_bit_set_(db, db->alloc_bitmap_txn, id);
        db->superblock.alloc_cursor = vtor_disk_block_id_narrow_(cur);
        vtor_block_bit_clear_id_(db, id);
        *out_block_id = id;
        return VTOR_OK;
    }
    db->debug_last_full_site = 33U;
    return VTOR_ERR_FULL;
}

vtor_status_t vtor_alloc_block_ref(vtor_db_t *db, uint8_t n, vtor_block_ref_t *out_ref)
{
    uint8_t r;
    if (n == 0U || n > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        out_ref->replicas[r] = 0U;
    }
    for (r = 0U; r < n; r++)
    {
        uint64_t id = 0U;
        vtor_status_t st = vtor_alloc_block(db, &id);
        if (st != VTOR_OK)
        {
            /* The replicas taken so far belong to the transaction: its
             * rollback frees them. */
            return st;
        }
        /* A block freed earlier may still be cached under its old content. */
        vtor_cache_invalidate(&db->rcache, id);
        out_ref->replicas[r] = id;
    }
    return VTOR_OK;
}

static void vtor_free_block_core_(vtor_db_t *db, uint64_t block_id)
{
    vtor_in_use_bitmap_clear_(db, block_id);
    vtor_block_bit_clear_id_(db, block_id);
}

void vtor_free_block(vtor_db_t *db, uint64_t block_id)
{
    vtor_free_block_core_(db, block_id);
}

static vtor_status_t vtor_record_retired_ref_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count)
{
    uint64_t primary;
    uint8_t r;
    uint16_t i;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_) || db->init_magic != VTOR_INIT_MAGIC);
    if (ref == NULL || replica_count == 0U)
    {
        return VTOR_OK;
    }
    primary = ref->replicas[0];
    if (primary == 0U || primary < (uint64_t)VTOR_METADATA_BLOCKS || primary >= VTOR_BLOCK_COUNT)
    {
        return VTOR_OK;
    }
    /* A node that leaves the tree needs no commit marker. */
    for (i = 0U; i < db->touched_blocks_count; i++)
    {
        if (db->touched_blocks[i].replicas[0] == primary)
        {
            uint16_t j;
            for (j = i; j + 1U < db->touched_blocks_count; j++)
            {
                db->touched_blocks[j] = db->touched_blocks[j + 1U];
                db->touched_blocks_replica_count[j] = db->touched_blocks_replica_count[j + 1U];
                db->touched_blocks_owner_id[j] = db->touched_blocks_owner_id[j + 1U];
            }
            db->touched_blocks_count--;
            break;
        }
    }
    /* Its cache slot is the next to go, ahead of the nodes still in use. A
     * node whose tag (the sequence of the transaction that started it) is
     * past the superblock on flash was started by the running transaction
     * and is named by no durable record: read by no one again, what it
     * still holds unwritten never needs to reach the medium. (Once the
     * commit's record is written, the markers' walk may move such a node
     * while readers of that commit still go to it.) */
    vtor_cache_demote(&db->rcache, primary, ref->tag > db->sb_baseline.commit_seq);
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (ref->replicas[r] != 0U)
        {
            vtor_txn_bit_set_(db, db->retire_bitmap_txn, ref->replicas[r]);
        }
    }
    return VTOR_OK;
}

static uint32_t vtor_popcount32_(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555U);
    v = (v & 0x33333333U) + ((v >> 2) & 0x33333333U);
    v = (v + (v >> 4)) & 0x0F0F0F0FU;
    return (v * 0x01010101U) >> 24;
}

/* Whether the blocks that wait for readers to leave (retired by published
 * commits and by the transaction being committed) are at least half the
 * free blocks. The commit then waits for the older reader phase to empty,
 * so that long reads cannot keep the space from the writer until it runs
 * out. */
static bool vtor_reclaim_space_tight_(const vtor_db_t *db)
{
    uint64_t waiting = 0U;
    uint64_t in_use = 0U;
    uint64_t data_blocks = (uint64_t)VTOR_BLOCK_COUNT - (uint64_t)VTOR_METADATA_BLOCKS;
    size_t w;
    for (w = 0U; w < VTOR_ARRAY_LEN(db->retire_bitmap_aged); w++)
    {
        waiting += vtor_popcount32_(db->retire_bitmap_aged[w] | db->retire_bitmap_old[w] | db->retire_bitmap_txn[w]);
        in_use += vtor_popcount32_(db->in_use_bitmap[w]);
    }
    return waiting != 0U && 2U * waiting >= (data_blocks > in_use ? data_blocks - in_use : 0U);
}

/* Whether no reader is registered in either phase: then none holds a
 * snapshot older than the published one, and a reader that registers now
 * takes that one. */
static bool vtor_reclaim_no_reader_(vtor_db_t *db)
{
    return VTOR_QUERY_LOAD(&db->query_count[0]) == 0U && VTOR_QUERY_LOAD(&db->query_count[1]) == 0U;
}

/* Frees every block of a retire bitmap (aged or old) and so clears it: a
 * freed block leaves every retire bitmap. */
static void vtor_reclaim_free_set_(vtor_db_t *db, const uint32_t *set)
{
    uint64_t id;
    for (id = vtor_txn_bit_next_(db, set, 0U); id < VTOR_BLOCK_COUNT; id = vtor_txn_bit_next_(db, set, id + 1U))
    {
        vtor_free_block_core_(db, id);
    }
}

/* Frees every retired block once no reader is registered (called only while
 * the published snapshot is the writer's, which names none of them). */
static void vtor_reclaim_drain_(vtor_db_t *db)
{
    uint64_t cur = db->superblock.commit_seq;
    if (cur < db->last_drain_seq + (uint64_t)VTOR_RECLAIM_LAG)
    {
        return;
    }
    /* Nothing waits for readers: the blocks stay retired and a later drain
     * (at the next begin or publication) tries again. */
    if (db->init_magic == VTOR_INIT_MAGIC && !vtor_reclaim_no_reader_(db))
    {
        return;
    }
    vtor_reclaim_free_set_(db, db->retire_bitmap_aged);
    vtor_reclaim_free_set_(db, db->retire_bitmap_old);
    db->last_drain_seq = cur;
}

static vtor_status_t vtor_publish_txn_retired_(vtor_db_t *db)
{
    size_t w = 0U;
    size_t end = 0U;
    while (vtor_txn_bit_words_(db, &w, &end))
    {
        for (; w < end; w++)
        {
            db->retire_bitmap_aged[w] |= db->retire_bitmap_txn[w];
            db->alloc_bitmap_txn[w] = 0U;
        }
    }
    vtor_reclaim_drain_(db);
    return VTOR_OK;
}

/* The blocks a transaction retired, once its snapshot is published; flipped
 * tells whether the publication moved readers to the other phase, which it
 * does only when that phase's readers had all left. A reader registered
 * before the publication may still reach them, and the readers of a phase
 * may reach what was retired up to the change that closed their phase:
 * - no reader registered: every retired block is free;
 * - a change of phase: the blocks retired before the change before it are
 *   free (the phase that could reach them has just been found empty); the
 *   rest, this transaction's included, are free at the next change;
 * - otherwise they all wait. */
static void vtor_reclaim_after_publish_(vtor_db_t *db, bool flipped)
{
    uint64_t cur = db->superblock.commit_seq;
    size_t w = 0U;
    size_t end = 0U;
    (void)vtor_publish_txn_retired_(db);
    if (!flipped || cur < db->last_drain_seq + (uint64_t)VTOR_RECLAIM_LAG)
    {
        return;
    }
    vtor_reclaim_free_set_(db, db->retire_bitmap_old);
    /* Words outside the marked groups are empty in both. */
    while (vtor_txn_bit_words_(db, &w, &end))
    {
        for (; w < end; w++)
        {
            db->retire_bitmap_old[w] = db->retire_bitmap_aged[w];
            db->retire_bitmap_aged[w] = 0U;
        }
    }
    db->last_drain_seq = cur;
}
