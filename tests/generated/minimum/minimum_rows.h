/* A database on the simulated device, generated at the smallest --block-count
 * the generator accepts, must take a row of the largest size into every
 * table: each in its own write transaction, and all in one, and still hold
 * them after a restart.
 *
 * The schema's test defines min_steps (a min_step_t per table, parents
 * before children) and min_check (reads every row back), then includes this
 * header, which supplies main. */
#ifndef MINIMUM_ROWS_H
#define MINIMUM_ROWS_H

#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define min_step_count (sizeof(min_steps) / sizeof(min_steps[0]))

static flashsim_t min_sim;
static vtor_db_t min_db;

static void min_format(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(1U);
    flashsim_destroy(&min_sim);
    memset(&min_sim, 0, sizeof(min_sim));
    TK_REQUIRE(flashsim_init(&min_sim, &cfg) == 0);
    memset(&min_db, 0, sizeof(min_db));
    TK_REQUIRE(vtor_format(&min_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &min_sim, NULL,
                           UINT64_C(0x3141)) == VTOR_OK);
}

/* A restart: a cleared handle opened again on the same device. */
static void min_reopen_and_check(void)
{
    memset(&min_db, 0, sizeof(min_db));
    TK_REQUIRE(vtor_init(&min_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &min_sim, NULL) ==
               VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_read(&min_db, min_check, NULL), VTOR_OK);
}

static void test_each_table_in_its_own_transaction(void)
{
    size_t i;
    min_format();
    for (i = 0U; i < min_step_count; i++)
    {
        vtor_status_t st = vtor_transaction_write(&min_db, min_steps[i].insert, NULL);
        if (st != VTOR_OK)
        {
            TK_FAIL("insert into %s: status %d, %llu blocks free", min_steps[i].table, (int)st,
                    (unsigned long long)vtor_free_blocks(&min_db));
            return;
        }
    }
    TK_CHECK_EQ(vtor_transaction_read(&min_db, min_check, NULL), VTOR_OK);
    min_reopen_and_check();
}

static vtor_status_t min_insert_all(vtor_txn_t *txn, void *ctx)
{
    size_t i;
    for (i = 0U; i < min_step_count; i++)
    {
        vtor_status_t st = min_steps[i].insert(txn, ctx);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void test_every_table_in_one_transaction(void)
{
    min_format();
    TK_CHECK_EQ(vtor_transaction_write(&min_db, min_insert_all, NULL), VTOR_OK);
    min_reopen_and_check();
}

TK_MAIN(TK_CASE(test_each_table_in_its_own_transaction), TK_CASE(test_every_table_in_one_transaction))

#endif /* MINIMUM_ROWS_H */
