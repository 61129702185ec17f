/* Crash sweep through write queries: a multi-row UPDATE over a scan, a
 * cascading DELETE (CASCADE and SET NULL), a DELETE through an index prefix,
 * an UPDATE through an index range that leaves the index alone.
 * The same statements run first on SQLite, which gives the rows after each
 * transaction. Power is cut at every program and erase of the workload;
 * after the restart both tables hold SQLite's rows after the last
 * acknowledged transaction (or after the one in flight), and the database
 * goes on taking write queries. */
#include <stdio.h>

#include "query_write_model.h"

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "powercut.h"

static vtor_db_t db;

/* One transaction: its statements, each both as a named query and as SQL. */
typedef vtor_status_t (*stmt_fn)(vtor_txn_t *txn);

static vtor_status_t t_add_qty(vtor_txn_t *txn) { return vtor_query_kid_add_qty(txn, 1, -128, 126); }
static vtor_status_t t_bump_level(vtor_txn_t *txn) { return vtor_query_parent_bump_level(txn, 2, 0U); }
static vtor_status_t t_del_cascade(vtor_txn_t *txn) { return vtor_query_parent_del_ids(txn, 1U, 7U); }
static vtor_status_t t_del_set_null(vtor_txn_t *txn) { return vtor_query_parent_del_ids(txn, 13U, 17U); }
static vtor_status_t t_del_qty(vtor_txn_t *txn) { return vtor_query_kid_del_qty(txn, 0); }
static vtor_status_t t_link_in_qty(vtor_txn_t *txn) { return vtor_query_kid_link_in_qty(txn, -4, 4); }

typedef struct
{
    stmt_fn run[2];
    const char *sql[2];
} txn_t;

static const txn_t kTxns[] = {
    {{t_add_qty, t_bump_level},
     {"UPDATE Kids SET Qty = Qty + 1, Big = Big + 1 WHERE Qty >= -128 AND Qty <= 126",
      "UPDATE Parents SET Level = Level + 2 WHERE Level >= 0"}},
    {{t_del_cascade, NULL}, {"DELETE FROM Parents WHERE Id >= 1 AND Id < 7", NULL}},
    {{t_del_set_null, t_del_qty},
     {"DELETE FROM Parents WHERE Id >= 13 AND Id < 17", "DELETE FROM Kids WHERE Qty = 0"}},
    {{t_link_in_qty, NULL},
     {"UPDATE Kids SET ParentN = ParentC, Big = Big + 1 WHERE Qty > -4 AND Qty < 4 AND Big IS NOT NULL", NULL}},
};
#define NTXNS (sizeof(kTxns) / sizeof(kTxns[0]))

static uint64_t digest_after[NTXNS + 1U];

/* ---- the rows before the sweep --------------------------------------------- */

#define NPARENTS 24U
#define NKIDS 48U

static vtor_status_t seed(vtor_txn_t *txn, void *ctx)
{
    sqlite3 *lite = (sqlite3 *)ctx;
    uint32_t i;
    char tag[9], sql[256];
    for (i = 1U; i <= NPARENTS + NKIDS; i++)
    {
        vtor_status_t st;
        if (i <= NPARENTS)
        {
            snprintf(tag, sizeof(tag), "p%02u", (unsigned)i);
            st = vtor_query_parent_ins(txn, i, tag, (int32_t)i * 10 - 100, (double)i / 8.0);
            snprintf(sql, sizeof(sql), "INSERT INTO Parents (Id, Tag, Score, Ratio) VALUES (%u, '%s', %d, %.17g)",
                     (unsigned)i, tag, (int)i * 10 - 100, (double)i / 8.0);
        }
        else
        {
            uint32_t k = i - NPARENTS;
            uint32_t pc = 1U + k % 12U, pn = 13U + k % 12U;
            int q = (int)(k % 7U) - 3;
            st = vtor_query_kid_ins(txn, k, pc, pn, NPARENTS, q, (int64_t)k * 1000);
            snprintf(sql, sizeof(sql),
                     "INSERT INTO Kids (Id, ParentC, ParentN, ParentR, Qty, Big) VALUES (%u, %u, %u, %u, %d, %lld)",
                     (unsigned)k, (unsigned)pc, (unsigned)pn, (unsigned)NPARENTS, q, (long long)k * 1000);
        }
        if (st != VTOR_OK) return st;
        if (lite != NULL && sqlite3_exec(lite, sql, NULL, NULL, NULL) != SQLITE_OK) return VTOR_ERR_IO;
    }
    return VTOR_OK;
}

/* SQLite's rows before and after each transaction. */
static void model(void)
{
    static dump_t d[DUMP_TABLES];
    sqlite3 *lite = NULL;
    size_t t, s;
    flashsim_t sim;
    flashsim_config_t cfg = flashsim_vtor_config(3U);
    TK_REQUIRE(sqlite3_open(":memory:", &lite) == SQLITE_OK);
    TK_REQUIRE(sqlite3_exec(lite, kLiteSchema, NULL, NULL, NULL) == SQLITE_OK);
    /* The seed runs on a scratch device too, so that its SQL goes with its queries. */
    TK_REQUIRE(flashsim_init(&sim, &cfg) == 0);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5157)) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&db, seed, lite) == VTOR_OK);
    flashsim_destroy(&sim);
    dump_lite_all(lite, d);
    digest_after[0] = dump_digest(d);
    for (t = 0U; t < NTXNS; t++)
    {
        TK_REQUIRE(sqlite3_exec(lite, "BEGIN", NULL, NULL, NULL) == SQLITE_OK);
        for (s = 0U; s < 2U && kTxns[t].sql[s] != NULL; s++)
            TK_REQUIRE(sqlite3_exec(lite, kTxns[t].sql[s], NULL, NULL, NULL) == SQLITE_OK);
        TK_REQUIRE(sqlite3_exec(lite, "COMMIT", NULL, NULL, NULL) == SQLITE_OK);
        dump_lite_all(lite, d);
        digest_after[t + 1U] = dump_digest(d);
    }
    sqlite3_close(lite);
}

/* ---- the sweep -------------------------------------------------------------- */

typedef struct
{
    unsigned acked; /* transactions whose commit returned VTOR_OK */
} sweep_user_t;

static vtor_status_t mount(flashsim_t *sim)
{
    memset(&db, 0, sizeof(db));
    return vtor_init(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, NULL);
}

static int setup(flashsim_t *sim, void *user)
{
    (void)user;
    memset(&db, 0, sizeof(db));
    if (vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, NULL,
                    UINT64_C(0x5157)) != VTOR_OK)
        return 1;
    return vtor_transaction_write(&db, seed, NULL) == VTOR_OK ? 0 : 1;
}

static vtor_status_t run_txn(vtor_txn_t *txn, void *ctx)
{
    const txn_t *t = (const txn_t *)ctx;
    size_t s;
    for (s = 0U; s < 2U && t->run[s] != NULL; s++)
    {
        vtor_status_t st = t->run[s](txn);
        if (st != VTOR_OK) return st;
    }
    return VTOR_OK;
}

static int workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    size_t t;
    u->acked = 0U;
    if (mount(sim) != VTOR_OK) return 1;
    for (t = 0U; t < NTXNS; t++)
    {
        if (vtor_transaction_write(&db, run_txn, (void *)&kTxns[t]) != VTOR_OK) return 1;
        u->acked++;
    }
    return 0;
}

static bool digest_of_db(uint64_t *out)
{
    static dump_t d[DUMP_TABLES];
    if (vtor_transaction_read(&db, dump_vtor, d) != VTOR_OK) return false;
    *out = dump_digest(d);
    return true;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint64_t h;
    if (mount(sim) != VTOR_OK) return tk_cut_failed(point, "init failed");
    if (!digest_of_db(&h)) return tk_cut_failed(point, "the tables cannot be read");
    if (h != digest_after[u->acked] && (u->acked >= NTXNS || h != digest_after[u->acked + 1U]))
        return tk_cut_failed(point, "rows are neither those after transaction %u nor the next", u->acked);
    /* It goes on working. */
    if (vtor_transaction_write(&db, run_txn, (void *)&kTxns[0]) != VTOR_OK) return tk_cut_failed(point, "no more writes");
    return 0;
}

static sweep_user_t user_state;

static void test_power_cut_at_every_write_of_write_queries(void)
{
    uint64_t h = 0U;
    flashsim_t sim;
    flashsim_config_t cfg = flashsim_vtor_config(23U);
    model();
    /* The uncut run ends where SQLite does. */
    TK_REQUIRE(flashsim_init(&sim, &cfg) == 0);
    TK_REQUIRE(setup(&sim, NULL) == 0);
    TK_REQUIRE(workload(&sim, &user_state) == 0);
    TK_REQUIRE(digest_of_db(&h));
    TK_CHECK_EQ_U(h, digest_after[NTXNS]);
    flashsim_destroy(&sim);
    tk_powercut_sweep("write queries", flashsim_vtor_config(23U), 23U, &user_state, setup, workload, check);
}

TK_MAIN(TK_CASE(test_power_cut_at_every_write_of_write_queries))
