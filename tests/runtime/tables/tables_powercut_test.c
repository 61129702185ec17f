/* Crash sweep through the table API: a workload of single-row _insert_auto
 * calls (automatic and explicit keys, refused duplicates and RANGE
 * violations) and multi-row write transactions, some rolled back. Power is
 * cut at every program and erase; after the restart the table holds exactly
 * the rows of the last acknowledged transaction, or those of the one in
 * flight, and the automatic key goes on from there. The database then keeps
 * working and survives one more restart. */
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "vtor.h"
#include "vtor_internal.h"

#include "powercut.h"

#define KEYS 40U /* explicit keys lie in 1..KEYS */
#define MAX_KEY 128U
#define TXNS 30U

typedef struct
{
    uint8_t present[MAX_KEY + 1U];
    int64_t level[MAX_KEY + 1U];
    uint64_t counter;
} model_t;

typedef struct
{
    model_t acked;
    model_t flight;
} sweep_user_t;

static int64_t next_level = 1;

/* The key an automatic insert takes in the model: the counter moves past taken keys. */
static uint32_t model_auto_key(model_t *m)
{
    do
    {
        m->counter++;
    } while (m->counter <= MAX_KEY && m->present[m->counter]);
    return (uint32_t)m->counter;
}

static uint64_t mix(uint64_t x)
{
    x ^= x >> 33;
    x *= UINT64_C(0xff51afd7ed558ccd);
    x ^= x >> 33;
    return x;
}

typedef struct
{
    vtor_parent_row_t rows[5];
    vtor_status_t expect[5];
    unsigned count;
    bool roll_back;
} txn_plan_t;

static vtor_status_t run_plan(vtor_txn_t *txn, void *user)
{
    const txn_plan_t *p = (const txn_plan_t *)user;
    unsigned i;
    for (i = 0U; i < p->count; i++)
    {
        vtor_status_t rc = vtor_parent_insert(txn, &p->rows[i]);
        if (rc != p->expect[i])
        {
            return rc == VTOR_OK ? VTOR_ERR_CORRUPT : rc;
        }
    }
    return p->roll_back ? VTOR_ERR_PARAM : VTOR_OK;
}

/* One planned row: an automatic key, a fresh explicit key, a taken key or a
 * RANGE violation; the model in `m` takes what the insert should do. */
static void plan_row(model_t *m, uint64_t r, vtor_parent_row_t *row, vtor_status_t *expect)
{
    uint32_t key;
    memset(row, 0, sizeof(*row));
    row->level = next_level++;
    snprintf(row->name, sizeof(row->name), "r%lld", (long long)row->level);
    switch (r % 6U)
    {
        case 0:
        case 1:
        case 2:
            row->id = 0U;
            key = model_auto_key(m);
            break;
        case 3:
            key = (uint32_t)(1U + (r >> 8) % KEYS);
            row->id = key;
            break;
        case 4:
            key = (uint32_t)(1U + (r >> 8) % KEYS);
            row->id = key;
            row->level = -6; /* below its RANGE */
            *expect = VTOR_ERR_PARAM;
            return;
        default:
            key = (uint32_t)(KEYS / 2U + (r >> 8) % (KEYS / 2U)) + 1U;
            if (key > KEYS)
            {
                key = KEYS;
            }
            row->id = key;
            break;
    }
    if (key > MAX_KEY || m->present[key])
    {
        *expect = VTOR_ERR_DUPLICATE;
        return;
    }
    *expect = VTOR_OK;
    m->present[key] = 1U;
    m->level[key] = row->level;
}

static int workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint32_t t;
    tf_use_device(sim);
    memset(u, 0, sizeof(*u));
    next_level = 1;
    if (tf_reopen() != VTOR_OK)
    {
        return 1;
    }
    for (t = 0U; t < TXNS; t++)
    {
        uint64_t r = mix(UINT64_C(0x5eed) + t);
        vtor_status_t rc;
        u->flight = u->acked;
        if (t % 3U != 2U)
        {
            /* One row in a transaction of its own. */
            vtor_parent_row_t row;
            vtor_status_t expect;
            plan_row(&u->flight, r, &row, &expect);
            rc = vtor_parent_insert_auto(&tf_db, &row);
            if (rc != expect)
            {
                return 1;
            }
            if (expect != VTOR_OK)
            {
                u->flight = u->acked;
            }
        }
        else
        {
            txn_plan_t plan;
            unsigned i;
            memset(&plan, 0, sizeof(plan));
            plan.count = 2U + (unsigned)(r % 4U);
            plan.roll_back = (t % 9U) == 8U;
            for (i = 0U; i < plan.count; i++)
            {
                uint64_t ri = mix(r + i);
                plan_row(&u->flight, ri % 6U == 4U ? ri + 1U : ri, &plan.rows[i], &plan.expect[i]);
            }
            rc = vtor_transaction_write(&tf_db, run_plan, &plan);
            if (rc != (plan.roll_back ? VTOR_ERR_PARAM : VTOR_OK))
            {
                return 1;
            }
            if (plan.roll_back)
            {
                u->flight = u->acked;
            }
        }
        u->acked = u->flight;
    }
    return 0;
}

static bool table_equals(const model_t *m)
{
    uint32_t k;
    for (k = 1U; k <= MAX_KEY; k++)
    {
        vtor_parent_row_t row;
        vtor_status_t rc = vtor_parent_get_auto(&tf_db, k, &row);
        if (m->present[k])
        {
            if (rc != VTOR_OK || row.id != k || row.level != m->level[k])
            {
                return false;
            }
        }
        else if (rc != VTOR_ERR_NOT_FOUND)
        {
            return false;
        }
    }
    return true;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    model_t m;
    vtor_parent_row_t row;
    uint32_t key;
    vtor_status_t rc;
    tf_use_device(sim);
    if (tf_reopen() != VTOR_OK)
    {
        return tk_cut_failed(point, "init failed");
    }
    if (table_equals(&u->acked))
    {
        m = u->acked;
    }
    else if (table_equals(&u->flight))
    {
        m = u->flight;
    }
    else
    {
        return tk_cut_failed(point, "table is neither the acknowledged state nor the one in flight");
    }
    if (tf_data_loss != 0U)
    {
        return tk_cut_failed(point, "data loss reported");
    }
    /* The database goes on working from there, and keeps it. */
    memset(&row, 0, sizeof(row));
    row.level = 1000;
    key = model_auto_key(&m);
    rc = vtor_parent_insert_auto(&tf_db, &row);
    if (rc != VTOR_OK)
    {
        return tk_cut_failed(point, "insert after restart failed: %d", (int)rc);
    }
    if (key > MAX_KEY)
    {
        return 1;
    }
    m.present[key] = 1U;
    m.level[key] = 1000;
    if (tf_reopen() != VTOR_OK || !table_equals(&m))
    {
        return tk_cut_failed(point, "second restart lost the new row");
    }
    return 0;
}

static sweep_user_t user_state;

static void test_power_cut_at_every_write_of_table_inserts(void)
{
    tk_powercut_sweep("table", flashsim_vtor_config(17), 17, &user_state, tf_sweep_setup, workload, check);
}

TK_MAIN(TK_CASE(test_power_cut_at_every_write_of_table_inserts))
