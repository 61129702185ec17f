/* Crash sweep over a full repair pass: a power cut at every write and erase
 * of a pass that rewrites a damaged copy of a table node, rebuilds every
 * index and reference tree and rewrites a damaged superblock copy. A pass
 * changes no row, so after the restart the database holds exactly the rows
 * it held before, with indexes that agree; a new pass then finishes the work
 * (the damaged copies are whole again) and the device ends with as many free
 * blocks as without a cut. Set FLASHSIM_SWEEP_ALL=1 to cut at every write
 * instead of a sample. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "machine_model.h"
#include "powercut.h"

typedef struct
{
    mm_rows_t rows;         /* what the database holds throughout */
    vtor_block_ref_t root;  /* the table root with a damaged copy */
    uint64_t final_free;    /* free blocks once the work is done */
    bool have_final;
} sweep_user_t;

static sweep_user_t user_state;

static vtor_status_t nothing_cb(vtor_txn_t *txn, void *user)
{
    (void)txn;
    (void)user;
    return VTOR_OK;
}

/* Rows, then bit flips in the first copy of the entries' root and in one
 * active superblock block. */
static int setup(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint32_t phys;
    rf_use_device(sim);
    if (!rf_format_device() || !mm_fill(&rf_db, 7U, 16U, 60U))
    {
        return 1;
    }
    u->rows = mm;
    u->root = rf_db.superblock.table_roots[VTOR_TABLE_ENTRY_ID];
    phys = (uint32_t)vtor_logical_to_physical_block(u->root.replicas[0]);
    flashsim_flip_bit(sim, phys, 12U, 3U);
    phys = (uint32_t)vtor_logical_to_physical_block((uint64_t)rf_db.sb_blocks_state.active_set[0]);
    flashsim_flip_bit(sim, phys, 12U, 6U);
    return 0;
}

static int workload(flashsim_t *sim, void *user)
{
    (void)user;
    rf_use_device(sim);
    if (rf_reopen() != VTOR_OK)
    {
        return 1;
    }
    return vtor_repair_full(&rf_db) == VTOR_OK ? 0 : 1;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint64_t free_now;
    uint8_t r;
    rf_use_device(sim);
    if (rf_reopen() != VTOR_OK)
    {
        return tk_cut_failed(point, "init failed");
    }
    if (!mm_matches(&rf_db, &u->rows, false))
    {
        return tk_cut_failed(point, "the database differs from its rows before the pass");
    }
    if (vtor_repair_full(&rf_db) != VTOR_OK || !mm_matches(&rf_db, &u->rows, false) || rf_data_loss != 0U)
    {
        return tk_cut_failed(point, "the pass after the restart failed");
    }
    if (vtor_transaction_write(&rf_db, nothing_cb, NULL) != VTOR_OK)
    {
        return 1;
    }
    free_now = vtor_free_blocks(&rf_db);
    if (!u->have_final)
    {
        u->final_free = free_now;
        u->have_final = true;
    }
    else if (free_now != u->final_free)
    {
        return tk_cut_failed(point, "%llu free blocks, %llu in the first check", (unsigned long long)free_now,
                             (unsigned long long)u->final_free);
    }
    /* The damaged copy was rewritten: it carries the root alone. */
    for (r = 1U; r < (uint8_t)VTOR_TABLE_ENTRY_REPLICAS; r++)
    {
        flashsim_fail_reads_always(sim, (uint32_t)vtor_logical_to_physical_block(u->root.replicas[r]), true);
    }
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
    if (!mm_matches(&rf_db, &u->rows, false))
    {
        return tk_cut_failed(point, "the damaged copy was not repaired");
    }
    rf_heal_reads();
    return 0;
}

static void test_power_cut_at_every_write_of_a_pass(void)
{
    memset(&user_state, 0, sizeof(user_state));
    tk_powercut_sweep_sampled("repair pass", flashsim_vtor_config(97), 97, 150U, &user_state, setup, workload, check);
}

TK_MAIN(TK_CASE(test_power_cut_at_every_write_of_a_pass))
