/* Shared helpers of the superblock tests: a seeded generator of superblocks,
 * the form a superblock takes after a trip through its image, and a handle
 * over the simulated device with a freshly formatted superblock ring.
 * Include after "vtor_runtime.c". */
#ifndef TXN_FIXTURE_H
#define TXN_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define TX_DB_ID UINT64_C(0x7A11C0DEC0FFEE01)

static uint64_t tx_rng_state = 1U;

static inline uint64_t tx_rand(void)
{
    /* xorshift64*: reproducible across hosts. */
    tx_rng_state ^= tx_rng_state >> 12;
    tx_rng_state ^= tx_rng_state << 25;
    tx_rng_state ^= tx_rng_state >> 27;
    return tx_rng_state * UINT64_C(2685821657736338717);
}

static inline uint64_t tx_rand_below(uint64_t n)
{
    return n == 0U ? 0U : tx_rand() % n;
}

/* A data block id, or 0 now and then (no tree). */
static inline uint64_t tx_rand_block(void)
{
    if (tx_rand_below(5U) == 0U)
    {
        return 0U;
    }
    return (uint64_t)VTOR_METADATA_BLOCKS + tx_rand_below((uint64_t)VTOR_BLOCK_COUNT - (uint64_t)VTOR_METADATA_BLOCKS);
}

static inline void tx_rand_ref(vtor_block_ref_t *ref)
{
    uint32_t r;
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        ref->replicas[r] = tx_rand_block();
    }
    ref->tag = tx_rand();
}

/* A superblock of this build's schema with every field random, including
 * replica ids and slots that its image does not hold. */
static inline void tx_rand_superblock(vtor_superblock_t *sb)
{
    uint32_t s;
    uint32_t d;
    memset(sb, 0, sizeof *sb);
    sb->commit_seq = tx_rand();
    sb->seq_floor = tx_rand();
    sb->alloc_cursor = (vtor_disk_block_id_t)((uint64_t)VTOR_METADATA_BLOCKS +
                                              tx_rand_below((uint64_t)VTOR_BLOCK_COUNT - (uint64_t)VTOR_METADATA_BLOCKS));
    sb->table_count = (uint32_t)tx_rand_below(100U);
    for (s = 0U; s < VTOR_SB_TABLE_CAPACITY; s++)
    {
        tx_rand_ref(&sb->table_roots[s]);
        sb->table_next_id[s] = tx_rand();
    }
    for (s = 0U; s < VTOR_SB_INDEX_CAPACITY; s++)
    {
        tx_rand_ref(&sb->index_roots[s]);
    }
    for (s = 0U; s < VTOR_SB_FK_CAPACITY; s++)
    {
        tx_rand_ref(&sb->fk_roots[s]);
    }
    sb->schema_version = VTOR_SCHEMA_VERSION;
    sb->schema_checksum = VTOR_SCHEMA_CHECKSUM;
    sb->bad_block_chain_head = tx_rand();
    sb->database_id = tx_rand();
    for (s = 0U; s < VTOR_BITMAP_CHUNK_COUNT; s++)
    {
        sb->bitmap_chunk_refs[s] = (vtor_disk_block_id_t)tx_rand_block();
    }
    for (s = 0U; s < VTOR_MARKER_STACK_COUNT; s++)
    {
        for (d = 0U; d < VTOR_BETREE_MAX_DEPTH; d++)
        {
            sb->marker_stacks[s].levels[d] = tx_rand_block();
        }
    }
    sb->marker_stacks_count = (uint8_t)tx_rand_below(VTOR_MARKER_STACK_COUNT + 1U);
    sb->crc = (uint32_t)tx_rand();
}

static inline void tx_norm_ref(vtor_block_ref_t *ref, bool live, uint8_t rc)
{
    uint32_t r;
    if (!live)
    {
        memset(ref, 0, sizeof *ref);
        return;
    }
    for (r = rc; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        ref->replicas[r] = 0U;
    }
}

/* What sb becomes after pack and unpack: the compiled table count, only the
 * slots and replicas of its schema version, a recomputed check value. */
static inline void tx_norm(vtor_superblock_t *sb)
{
    const vtor_sb_sizes_t *sz = &vtor_sb_sizes_by_version_[sb->schema_version - 1U];
    uint32_t s;
    sb->table_count = VTOR_TABLE_COUNT;
    for (s = 0U; s < VTOR_SB_TABLE_CAPACITY; s++)
    {
        tx_norm_ref(&sb->table_roots[s], s < sz->table_count, vtor_sb_table_replica_count_(sb->schema_version, s));
        if (s >= sz->table_count)
        {
            sb->table_next_id[s] = 0U;
        }
    }
    for (s = 0U; s < VTOR_SB_INDEX_CAPACITY; s++)
    {
        tx_norm_ref(&sb->index_roots[s], s < sz->index_count, vtor_sb_index_replica_count_(sb->schema_version, s));
    }
    for (s = 0U; s < VTOR_SB_FK_CAPACITY; s++)
    {
        tx_norm_ref(&sb->fk_roots[s], s < sz->fk_count, vtor_sb_fk_replica_count_(sb->schema_version, s));
    }
    sb->crc = vtor_sb_crc_compute_(sb);
}

/* The image length the layout gives for this build's schema version. */
static inline uint32_t tx_expected_image_len(void)
{
    const vtor_sb_sizes_t *sz = &vtor_sb_sizes_by_version_[VTOR_SCHEMA_VERSION - 1U];
    uint32_t n = 41U + VTOR_DISK_BLOCK_ID_BYTES * (1U + VTOR_BITMAP_CHUNK_COUNT);
    uint32_t s;
    for (s = 0U; s < sz->table_count; s++)
    {
        n += vtor_sb_table_replica_count_(VTOR_SCHEMA_VERSION, s) * VTOR_DISK_BLOCK_ID_BYTES + 16U;
    }
    for (s = 0U; s < sz->index_count; s++)
    {
        n += vtor_sb_index_replica_count_(VTOR_SCHEMA_VERSION, s) * VTOR_DISK_BLOCK_ID_BYTES + 8U;
    }
    for (s = 0U; s < sz->fk_count; s++)
    {
        n += vtor_sb_fk_replica_count_(VTOR_SCHEMA_VERSION, s) * VTOR_DISK_BLOCK_ID_BYTES + 8U;
    }
    return n + VTOR_MARKER_STACK_COUNT * VTOR_BETREE_MAX_DEPTH * VTOR_DISK_BLOCK_ID_BYTES + 1U;
}

/* Field-by-field comparison, so a failure names the field. */
static inline bool tx_sb_equal(const vtor_superblock_t *a, const vtor_superblock_t *b, const char *what)
{
    bool ok = true;
#define TX_FIELD_(f)                                                                                                   \
    if (memcmp(&a->f, &b->f, sizeof a->f) != 0)                                                                        \
    {                                                                                                                  \
        fprintf(stderr, "  %s: field %s differs\n", what, #f);                                                         \
        ok = false;                                                                                                    \
    }
    TX_FIELD_(commit_seq)
    TX_FIELD_(seq_floor)
    TX_FIELD_(alloc_cursor)
    TX_FIELD_(table_count)
    TX_FIELD_(table_roots)
    TX_FIELD_(table_next_id)
    TX_FIELD_(index_roots)
    TX_FIELD_(fk_roots)
    TX_FIELD_(schema_version)
    TX_FIELD_(schema_checksum)
    TX_FIELD_(bad_block_chain_head)
    TX_FIELD_(database_id)
    TX_FIELD_(bitmap_chunk_refs)
    TX_FIELD_(marker_stacks)
    TX_FIELD_(marker_stacks_count)
    TX_FIELD_(crc)
#undef TX_FIELD_
    return ok;
}

/* ---- a handle over the simulated device ---------------------------------- */

static flashsim_t tx_sim;
static bool tx_sim_live;
/* The device a new handle attaches to (a crash sweep's own device). */
static flashsim_t *tx_dev = &tx_sim;
static vtor_db_t tx_db;
static unsigned tx_data_loss_reports;

static void tx_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        tx_data_loss_reports++;
    }
}

/* A new handle over the device as it stands (a restart), cache set up. */
static inline void tx_attach(void)
{
    memset(&tx_db, 0, sizeof tx_db);
    tx_db.read_fn = flashsim_vtor_read;
    tx_db.erase_fn = flashsim_vtor_erase;
    tx_db.write_fn = flashsim_vtor_write;
    tx_db.io_ctx = tx_dev;
    tx_db.corruption_fn = tx_on_corruption;
    if (vtor_rcache_setup_(&tx_db) != VTOR_OK)
    {
        fprintf(stderr, "cache set-up failed\n");
        abort();
    }
    tx_db.rcache.database_id = TX_DB_ID;
    tx_data_loss_reports = 0U;
}

static inline void tx_new_device(void)
{
    flashsim_vtor_fresh_device(&tx_sim, &tx_sim_live, flashsim_vtor_config(11));
}

/* A fresh superblock of this build: sequence 1, no trees. */
static inline void tx_fresh_superblock(vtor_superblock_t *sb)
{
    memset(sb, 0, sizeof *sb);
    sb->commit_seq = 1U;
    sb->seq_floor = 1U + VTOR_SEQ_RESERVATION_BATCH;
    sb->alloc_cursor = (vtor_disk_block_id_t)VTOR_METADATA_BLOCKS;
    sb->table_count = VTOR_TABLE_COUNT;
    sb->schema_version = VTOR_SCHEMA_VERSION;
    sb->schema_checksum = VTOR_SCHEMA_CHECKSUM;
    sb->database_id = TX_DB_ID;
    sb->crc = vtor_sb_crc_compute_(sb);
}

/* An erased device whose ring holds one fresh image in both active blocks,
 * and a handle on it as formatting leaves it: every chunk dirty. */
static inline void tx_format(void)
{
    uint8_t img[VTOR_SB_DISK_BYTES];
    size_t len;
    uint32_t c;
    tx_new_device();
    tx_attach();
    tx_fresh_superblock(&tx_db.superblock);
    len = vtor_superblock_pack_(&tx_db.superblock, img);
    if (len == 0U || vtor_sb_blocks_format(&tx_db.rcache, img, (uint16_t)len, 1U, &tx_db.sb_blocks_state) != VTOR_CACHE_OK)
    {
        fprintf(stderr, "ring format failed\n");
        abort();
    }
    memcpy(&tx_db.sb_baseline, &tx_db.superblock, sizeof tx_db.sb_baseline);
    tx_db.seq_high_water = 1U;
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        tx_db.bitmap_chunk_dirty[c >> 5] |= (uint32_t)1U << (c & 31U);
    }
}

/* The ring block reference of ring index i. */
static inline vtor_block_ref_t tx_ring_ref(uint8_t i)
{
    vtor_block_ref_t ref;
    memset(&ref, 0, sizeof ref);
    ref.replicas[0] = i;
    return ref;
}

static inline uint32_t tx_ring_records(uint8_t i)
{
    vtor_block_ref_t ref = tx_ring_ref(i);
    uint32_t n = 0U;
    (void)vtor_cache_invalidate(&tx_db.rcache, i);
    if (vtor_cache_record_count(&tx_db.rcache, &ref, 1U, VTOR_OWNER_SB, &n) != VTOR_CACHE_OK)
    {
        return 0U;
    }
    return n;
}

/* Type and payload length of record r of ring block i; false when unreadable. */
static inline bool tx_ring_record(uint8_t i, uint32_t r, uint8_t *type, uint32_t *len, uint64_t *seq)
{
    vtor_block_ref_t ref = tx_ring_ref(i);
    return vtor_cache_read_record(&tx_db.rcache, &ref, 1U, VTOR_OWNER_SB, r, type, NULL, 0U, len, seq) == VTOR_CACHE_OK;
}

/* Loads the in-use bitmap from the chunks the superblock names, as the
 * runtime's loader does: chunk payloads, then the chunk blocks themselves. */
static inline bool tx_load_chunks(vtor_db_t *db)
{
    static uint8_t buf[VTOR_BLOCK_SIZE];
    uint32_t c;
    memset(db->in_use_bitmap, 0, sizeof db->in_use_bitmap);
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        vtor_block_ref_t ref;
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint32_t w;
        memset(&ref, 0, sizeof ref);
        ref.replicas[0] = db->superblock.bitmap_chunk_refs[c];
        if (ref.replicas[0] == 0U)
        {
            return false;
        }
        if (vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_BITMAP, 0U, &type, buf, sizeof buf, &len, NULL) !=
                VTOR_CACHE_OK ||
            type != VTOR_REC_BITMAP_CHUNK || len != vtor_bitmap_chunk_bytes_(c))
        {
            return false;
        }
        for (w = 0U; w < len / 4U; w++)
        {
            db->in_use_bitmap[(size_t)c * VTOR_BITMAP_CHUNK_WORDS + w] = vtor_rf_get_u32_(buf + 4U * w);
        }
    }
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        vtor_in_use_bitmap_set_(db, db->superblock.bitmap_chunk_refs[c]);
    }
    memset(db->bitmap_chunk_dirty, 0, sizeof db->bitmap_chunk_dirty);
    return true;
}

#endif /* TXN_FIXTURE_H */
