/* Crash sweep over the rebuild of a derived tree: a power cut at every write
 * and erase of the repair unit that rebuilds a queued index tree. After the
 * restart init succeeds, the tree is either the old one (it held entries the
 * table does not imply, so the two differ) or exactly the rebuilt one, and a
 * rebuild acknowledged before the cut is never lost. Then the repair finishes
 * the work, and the device ends with as many free blocks as without a cut. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "rebuild_model.h"
#include "powercut.h"

#define SCORE_OFF RF_INDEX_OFF(VTOR_IDX_OWNER_BYSCORE)

typedef struct
{
    bool acked;          /* the rebuild's commit returned VTOR_OK */
    uint64_t final_free; /* free blocks once everything is rebuilt, without a cut */
    bool have_final;
    image_t old_image; /* the tree before the rebuild */
} sweep_user_t;

static sweep_user_t user_state;
static image_t now_image;

static vtor_status_t stale_entries_cb(vtor_txn_t *txn, void *user)
{
    uint32_t i;
    (void)user;
    for (i = 0U; i < 40U; i++)
    {
        uint8_t key[8];
        vtor_status_t st;
        vtor_ikey_put_i32_(key, (int32_t)i - 20);
        vtor_ikey_put_u32_(key + 4, 5000U + i);
        st = vtor_derived_insert_msg_with_rebuild(txn, SCORE_OFF, (uint8_t)VTOR_MSG_INSERT, key, 8U, NULL, 0U,
                                                  (uint8_t)VTOR_TABLE_OWNER_REPLICAS, VTOR_OWNER_INDEX_OWNER_BYSCORE);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* Tables with rows, every derived tree built, then entries in the score
 * index that no row implies. */
static int setup(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    rf_use_device(sim);
    if (!rf_format_device() || !fill_tables(91U) || !drain_all() || !trees_match_tables() ||
        vtor_transaction_write(&rf_db, stale_entries_cb, NULL) != VTOR_OK || !tree_image(SCORE_OFF, &u->old_image))
    {
        return 1;
    }
    return 0;
}

static int workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    vtor_status_t st;
    u->acked = false;
    rf_use_device(sim);
    if (rf_reopen() != VTOR_OK)
    {
        return 1;
    }
    vtor_enqueue_derived_rebuild_(&rf_db, SCORE_OFF);
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS;
    st = vtor_repair_drain_rebuilds_step_(&rf_db);
    u->acked = st == VTOR_OK;
    return st == VTOR_OK ? 0 : 1;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    bool is_old;
    uint64_t free_now;
    rf_use_device(sim);
    if (rf_reopen() != VTOR_OK)
    {
        return tk_cut_failed(point, "init failed");
    }
    if (!tree_image(SCORE_OFF, &now_image))
    {
        return tk_cut_failed(point, "the score index cannot be scanned");
    }
    is_old = same_image(&now_image, &u->old_image);
    if (is_old && u->acked)
    {
        return tk_cut_failed(point, "an acknowledged rebuild was lost");
    }
    if (!is_old && !trees_match_tables())
    {
        return tk_cut_failed(point, "the trees are neither the old ones nor the rebuilt ones");
    }
    if (rf_data_loss != 0U)
    {
        return tk_cut_failed(point, "data loss reported");
    }
    /* The repair finishes the work from wherever the cut left it. */
    if (!drain_all() || !trees_match_tables())
    {
        return tk_cut_failed(point, "rebuilding after the restart failed");
    }
    free_now = settled_free_blocks();
    if (!u->have_final)
    {
        u->final_free = free_now;
        u->have_final = true;
    }
    else if (free_now != u->final_free)
    {
        return tk_cut_failed(point, "%llu free blocks, %llu without a cut", (unsigned long long)free_now,
                             (unsigned long long)u->final_free);
    }
    return 0;
}

static void test_power_cut_at_every_write_of_a_rebuild(void)
{
    tk_powercut_sweep("rebuild", flashsim_vtor_config(91), 91, &user_state, setup, workload, check);
}

TK_MAIN(TK_CASE(test_power_cut_at_every_write_of_a_rebuild))
