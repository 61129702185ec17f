/* A formatted database on the simulated device for the derived-tree tests:
 * the generated runtime and tables in one unit (their static functions in
 * reach), a corruption counter, a restart, helpers that name root slots
 * and damage every copy of a tree node, and a full cache slot on demand. */
#ifndef REPAIR_FIXTURE_H
#define REPAIR_FIXTURE_H

#define _POSIX_C_SOURCE 200809L
/* A cache slot that cannot take a block answers FULL. No block the runtime
 * writes gets there (a record takes more room than a slot keeps per
 * record), so the record counts of the runtime included here answer it for
 * one chosen block, rf_full_block (0: none). */
#define vtor_cache_record_count rf_cache_record_count
#include "vtor_runtime.c"
#include "vtor_tables.c"
#undef vtor_cache_record_count

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define RF_DB_ID UINT64_C(0x7AB1E5000000B019)

vtor_rcache_status_t vtor_cache_record_count(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref,
                                             uint8_t replica_count, uint16_t owner_id, uint32_t *out_count);

static uint64_t rf_full_block;

vtor_rcache_status_t rf_cache_record_count(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref,
                                           uint8_t replica_count, uint16_t owner_id, uint32_t *out_count)
{
    if (rf_full_block != 0U && block_ref != NULL && block_ref->replicas[0] == rf_full_block)
    {
        return VTOR_CACHE_ERR_FULL;
    }
    return vtor_cache_record_count(cache, block_ref, replica_count, owner_id, out_count);
}

static flashsim_t rf_sim;
static flashsim_t *rf_dev = &rf_sim; /* the device the handle runs on */
static vtor_db_t rf_db;
static unsigned rf_data_loss;
static unsigned rf_partial;

static void rf_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        rf_data_loss++;
    }
    else if (event == VTOR_CORRUPTION_PARTIAL_RESULT)
    {
        rf_partial++;
    }
}

/* A fresh device, formatted; false when any step fails. */
static inline bool rf_open_fresh(uint64_t seed)
{
    flashsim_config_t cfg = flashsim_vtor_config(seed);
    rf_dev = &rf_sim;
    flashsim_destroy(&rf_sim);
    memset(&rf_sim, 0, sizeof(rf_sim));
    if (flashsim_init(&rf_sim, &cfg) != 0)
    {
        return false;
    }
    memset(&rf_db, 0, sizeof(rf_db));
    rf_data_loss = 0U;
    rf_partial = 0U;
    return vtor_format(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &rf_sim,
                       rf_on_corruption, RF_DB_ID) == VTOR_OK;
}

/* Later opens and formats use this device (a crash sweep's). */
static inline void rf_use_device(flashsim_t *sim)
{
    rf_dev = sim;
}

static inline bool rf_format_device(void)
{
    memset(&rf_db, 0, sizeof(rf_db));
    rf_data_loss = 0U;
    rf_partial = 0U;
    return vtor_format(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev,
                       rf_on_corruption, RF_DB_ID) == VTOR_OK;
}

/* The handle opened again on the same device, as after a restart. */
static inline vtor_status_t rf_reopen(void)
{
    memset(&rf_db, 0, sizeof(rf_db));
    rf_data_loss = 0U;
    rf_partial = 0U;
    return vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev,
                     rf_on_corruption);
}

/* ---- Root slots ---------------------------------------------------------------- */

#define RF_TABLE_OFF(slot) \
    ((uint16_t)(offsetof(vtor_superblock_t, table_roots) + (size_t)(slot) * sizeof(vtor_block_ref_t)))
#define RF_INDEX_OFF(slot) \
    ((uint16_t)(offsetof(vtor_superblock_t, index_roots) + (size_t)(slot) * sizeof(vtor_block_ref_t)))
#define RF_FK_OFF(slot) ((uint16_t)(offsetof(vtor_superblock_t, fk_roots) + (size_t)(slot) * sizeof(vtor_block_ref_t)))

/* Free blocks, counting those of the in-use bitmap's stored chunks as free:
 * a chunk is first written with some later full superblock image, so a
 * count that must not move leaves them out. */
static inline uint64_t rf_free_besides_chunks(void)
{
    uint64_t n = vtor_free_blocks(&rf_db);
    uint32_t c;
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        n += rf_db.superblock.bitmap_chunk_refs[c] != 0U ? 1U : 0U;
    }
    return n;
}

static inline bool rf_any_flag(void)
{
    uint32_t i;
    for (i = 0U; i < VTOR_SB_INDEX_CAPACITY; i++)
    {
        if (rf_db.derived_rebuild_pending_index[i] != 0U)
        {
            return true;
        }
    }
    for (i = 0U; i < VTOR_SB_FK_CAPACITY; i++)
    {
        if (rf_db.derived_rebuild_pending_fk[i] != 0U)
        {
            return true;
        }
    }
    return false;
}

static inline void rf_clear_flags(void)
{
    memset((void *)rf_db.derived_rebuild_pending_index, 0, sizeof(rf_db.derived_rebuild_pending_index));
    memset((void *)rf_db.derived_rebuild_pending_fk, 0, sizeof(rf_db.derived_rebuild_pending_fk));
    rf_db.retire_pending_remap_ = false;
}

/* ---- Damage ---------------------------------------------------------------------- */

typedef enum
{
    RF_GARBLE, /* every copy overwritten with bytes no writer produces */
    RF_UNREADABLE /* every copy fails to read, every time */
} rf_damage_t;

/* Damages every replica of the node at ref and drops the cached images, so
 * the next read goes to the device. */
static inline void rf_damage_node(const vtor_block_ref_t *ref, uint8_t replica_count, rf_damage_t how)
{
    uint8_t r;
    for (r = 0U; r < replica_count; r++)
    {
        uint32_t phys = (uint32_t)vtor_logical_to_physical_block(ref->replicas[r]);
        if (how == RF_GARBLE)
        {
            uint8_t junk[64];
            uint32_t i;
            for (i = 0U; i < sizeof(junk); i++)
            {
                junk[i] = (uint8_t)(0x5AU ^ (i * 37U));
            }
            flashsim_poke(rf_dev, phys, 0U, junk, (uint32_t)sizeof(junk));
        }
        else
        {
            flashsim_fail_reads_always(rf_dev, phys, true);
        }
    }
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
}

static inline void rf_heal_reads(void)
{
    uint32_t b;
    for (b = 0U; b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b++)
    {
        flashsim_fail_reads_always(rf_dev, b, false);
    }
}

/* The first child of an internal node (the node holding the smallest keys
 * below it), read with the tree walk's own pivot reader. */
static inline bool rf_first_child(const vtor_block_ref_t *node, uint8_t replica_count, uint16_t owner_id,
                                  vtor_block_ref_t *out_child)
{
    vtor_walk_level_t lv;
    uint8_t sep[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_len = 0U;
    bool have = false;
    uint32_t count = 0U;
    uint8_t type0 = 0U;
    memset(&lv, 0, sizeof(lv));
    if (vtor_cache_record_count(&rf_db.rcache, node, replica_count, owner_id, &count) != VTOR_CACHE_OK ||
        vtor_cache_read_record(&rf_db.rcache, node, replica_count, owner_id, 0U, &type0, NULL, 0U, NULL, NULL) !=
            VTOR_CACHE_OK ||
        type0 != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
    {
        return false;
    }
    lv.ref = *node;
    lv.wref = *node;
    lv.count = count;
    lv.internal = true;
    if (vtor_walk_next_child_(&rf_db, &lv, replica_count, owner_id, rf_db.superblock.commit_seq, 0U, out_child, sep,
                              &sep_len, &have) != VTOR_OK)
    {
        return false;
    }
    return have;
}

#endif /* REPAIR_FIXTURE_H */
