/* A formatted database on the simulated device for the table-API tests, with
 * a corruption counter and a restart.
 *
 * With TABLES_ON_TREE_HARNESS defined, the tables run on the tree tests'
 * harness instead (its format, restart and commit stand in for the
 * runtime's own): then include this first, before any generated file. */
#ifndef TABLES_FIXTURE_H
#define TABLES_FIXTURE_H

#include <string.h>

#ifdef TABLES_ON_TREE_HARNESS
#include "vtor_block.c"
#include "vtor_runtime.c"
/* The tables (and the tests) open transactions through the harness, whether
 * or not the runtime has transactions of its own. */
#include "../tree/harness_txn.h"
#include "vtor_tables.c"
#elif defined(TABLES_ON_RUNTIME)
#include "vtor_runtime.c"
#include "vtor_tables.c"
#endif

#include "vtor.h"
#include "vtor_internal.h"
#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define TF_DB_ID UINT64_C(0x7AB1E5000000A017)

static unsigned tf_data_loss;
static unsigned tf_corruption_events;
static vtor_table_id_t tf_last_table;

static inline void tf_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                                    uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    tf_corruption_events++;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        tf_data_loss++;
        tf_last_table = table_id;
    }
}

#ifdef TABLES_ON_TREE_HARNESS
#define tf_db th_db

/* The harness walks every tree with one replica count: the tables' own. */
#define TF_REPLICAS ((uint8_t)VTOR_TABLE_PARENT_REPLICAS)

static inline bool tf_open_fresh(uint64_t seed)
{
    th_replicas = TF_REPLICAS;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    th_db.corruption_fn = tf_on_corruption;
    tf_data_loss = 0U;
    tf_corruption_events = 0U;
    return true;
}

/* Later opens and formats use this device (a crash sweep's). */
static inline void tf_use_device(flashsim_t *sim)
{
    th_dev = sim;
}

static inline bool tf_format_device(void)
{
    th_replicas = TF_REPLICAS;
    th_markers_due = false;
    th_format_dev();
    th_db.corruption_fn = tf_on_corruption;
    return true;
}

static inline vtor_status_t tf_reopen(void)
{
    vtor_status_t st = th_mount();
    th_db.corruption_fn = tf_on_corruption;
    tf_data_loss = 0U;
    return st;
}

#else

static flashsim_t tf_sim;
static flashsim_t *tf_dev = &tf_sim; /* the device the handle runs on */
static vtor_db_t tf_db;

/* A fresh device, formatted; false when any step fails. */
static inline bool tf_open_fresh(uint64_t seed)
{
    flashsim_config_t cfg = flashsim_vtor_config(seed);
    tf_dev = &tf_sim;
    flashsim_destroy(&tf_sim);
    memset(&tf_sim, 0, sizeof(tf_sim));
    if (flashsim_init(&tf_sim, &cfg) != 0)
    {
        return false;
    }
    memset(&tf_db, 0, sizeof(tf_db));
    tf_data_loss = 0U;
    tf_corruption_events = 0U;
    return vtor_format(&tf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &tf_sim,
                       tf_on_corruption, TF_DB_ID) == VTOR_OK;
}

/* Later opens and formats use this device (a crash sweep's). */
static inline void tf_use_device(flashsim_t *sim)
{
    tf_dev = sim;
}

static inline bool tf_format_device(void)
{
    memset(&tf_db, 0, sizeof(tf_db));
    return vtor_format(&tf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, tf_dev,
                       tf_on_corruption, TF_DB_ID) == VTOR_OK;
}

/* Opens the handle again on the same device, as after a restart. */
static inline vtor_status_t tf_reopen(void)
{
    memset(&tf_db, 0, sizeof(tf_db));
    tf_data_loss = 0U;
    return vtor_init(&tf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, tf_dev,
                     tf_on_corruption);
}

#endif

/* A crash sweep's set-up: a freshly formatted sweep device. */
/* Blocks in use, leaving out those of the in-use bitmap's stored chunks: a
 * chunk is first written with some later full superblock image, so a count
 * of what the tables hold leaves them out. */
static inline uint64_t tf_used_besides_chunks(void)
{
    uint64_t n = vtor_used_blocks(&tf_db);
    uint32_t c;
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        n -= tf_db.superblock.bitmap_chunk_refs[c] != 0U ? 1U : 0U;
    }
    return n;
}

/* Clears in an in-use bitmap the bits of the chunk blocks refs names: the
 * open writes the chunks into fresh blocks, so a comparison of the in-use
 * set across a restart leaves them out. */
static inline void tf_clear_chunk_bits(uint32_t *bitmap, const vtor_disk_block_id_t *refs)
{
    uint32_t c;
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        uint64_t b = vtor_disk_block_id_widen_(refs[c]);
        if (b != 0U && b < VTOR_BLOCK_COUNT)
        {
            bitmap[b >> 5] &= ~(1U << (b & 31U));
        }
    }
}

static inline int tf_sweep_setup(flashsim_t *sim, void *user)
{
    (void)user;
    tf_use_device(sim);
    return tf_format_device() ? 0 : 1;
}

#endif /* TABLES_FIXTURE_H */
