/* Prefix and range scans, and unique lookups, of named queries over index
 * entries that do not match the table: an entry whose row is gone is
 * skipped; a malformed entry (a key or value of the wrong length) queues the
 * index for rebuild, reports a partial result, and ends the query with a
 * sticky error (never VTOR_DONE after a partial result); after a repair pass
 * the same query returns every row. On the simulated device. */
#include "vtor.h"
#include "vtor_internal.h"

#include <stdio.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define ROWS 40U
#define GROUPS 4U

static vtor_db_t db;
static flashsim_t sim;
static unsigned partial_reports;
static unsigned other_reports;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == VTOR_CORRUPTION_PARTIAL_RESULT)
    {
        partial_reports++;
    }
    else
    {
        other_reports++;
    }
}

static vtor_status_t load_fn(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    for (uint32_t i = 1; i <= ROWS; i++)
    {
        vtor_t_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = i;
        r.g = (uint16_t)(i % GROUPS);
        r.u = 1000U + i;
        r.v = (int32_t)i * -3;
        vtor_status_t st = vtor_t_insert(txn, &r);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void fresh(void)
{
    flashsim_destroy(&sim);
    flashsim_config_t cfg = flashsim_vtor_config(11);
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, on_corruption,
                           UINT64_C(0xDA3A6E0000000001)) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&db, load_fn, NULL) == VTOR_OK);
    partial_reports = 0;
    other_reports = 0;
}

/* ---- planting index entries ---- */

typedef struct
{
    unsigned index;
    uint8_t key[16];
    uint32_t klen;
    uint8_t val[16];
    uint32_t vlen;
} plant_t;

static vtor_status_t plant_fn(vtor_txn_t *txn, void *ctx)
{
    const plant_t *p = (const plant_t *)ctx;
    uint16_t root = (uint16_t)(offsetof(vtor_superblock_t, index_roots) +
                               p->index * sizeof(((vtor_superblock_t *)0)->index_roots[0]));
    return vtor_derived_insert_msg_with_rebuild(txn, root, VTOR_MSG_INSERT, p->key, p->klen,
                                                p->vlen > 0U ? p->val : NULL, p->vlen,
                                                vtor_sb_index_replica_count_(txn->sb->schema_version, p->index),
                                                VTOR_OWNER_INDEX(p->index));
}

/* An entry of t_g: the group, then the primary key, then extra bytes; a value of vlen bytes. */
static void plant_g(uint16_t g, uint32_t pk, uint32_t extra, uint32_t vlen)
{
    plant_t p;
    memset(&p, 0, sizeof(p));
    p.index = VTOR_IDX_T_T_G;
    vtor_ikey_put_u16_(p.key, g);
    vtor_ikey_put_u32_(p.key + 2, pk);
    p.klen = 6U + extra;
    p.vlen = vlen;
    TK_REQUIRE(vtor_transaction_write(&db, plant_fn, &p) == VTOR_OK);
}

/* An entry of t_u: the unique value, then a value of vlen bytes holding pk first. */
static void plant_u(uint32_t u, uint32_t pk, uint32_t vlen)
{
    plant_t p;
    memset(&p, 0, sizeof(p));
    p.index = VTOR_IDX_T_T_U;
    vtor_ikey_put_u32_(p.key, u);
    p.klen = 4U;
    memcpy(p.val, &pk, sizeof(pk));
    p.vlen = vlen;
    TK_REQUIRE(vtor_transaction_write(&db, plant_fn, &p) == VTOR_OK);
}

/* ---- running the queries ---- */

typedef struct
{
    int which; /* 0 ByG, 1 InG, 2 ByU */
    uint32_t a, b;
    unsigned rows;
    uint32_t ids; /* bit i set: row id i returned */
    vtor_status_t end;
    vtor_status_t again;
    bool foreign_row; /* a row that does not pass the query's condition */
} run_t;

#define RUN_QUERY(q, open_args, cond)                                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        vtor_query_##q##_iter_t it;                                                                                    \
        vtor_query_##q##_row_t row;                                                                                    \
        vtor_status_t st = vtor_query_##q##_open open_args;                                                           \
        while (st == VTOR_OK && (st = vtor_query_##q##_next(txn, &it, &row)) == VTOR_OK)                               \
        {                                                                                                              \
            r->rows++;                                                                                                 \
            r->ids |= row.id < 32U ? (uint32_t)1U << row.id : 0U;                                                      \
            r->foreign_row = r->foreign_row || !(cond) || row.id > ROWS;                                               \
        }                                                                                                              \
        r->end = st;                                                                                                   \
        r->again = st == VTOR_DONE || st == VTOR_OK ? st : vtor_query_##q##_next(txn, &it, &row);                      \
    } while (0)

static vtor_status_t run_fn(vtor_txn_t *txn, void *ctx)
{
    run_t *r = (run_t *)ctx;
    r->rows = 0;
    r->ids = 0;
    r->foreign_row = false;
    if (r->which == 0)
    {
        RUN_QUERY(by_g, (txn, (uint16_t)r->a, &it), row.g == r->a);
    }
    else if (r->which == 1)
    {
        RUN_QUERY(in_g, (txn, (uint16_t)r->a, (uint16_t)r->b, &it), row.g >= r->a && row.g <= r->b);
    }
    else
    {
        RUN_QUERY(by_u, (txn, r->a, &it), row.u == r->a);
    }
    return VTOR_OK;
}

static run_t run(int which, uint32_t a, uint32_t b)
{
    run_t r;
    memset(&r, 0, sizeof(r));
    r.which = which;
    r.a = a;
    r.b = b;
    vtor_status_t st = vtor_transaction_read(&db, run_fn, &r);
    if (st != VTOR_OK)
    {
        r.end = st; /* the read transaction itself failed */
    }
    return r;
}

static unsigned rows_in_group(uint16_t lo, uint16_t hi)
{
    unsigned n = 0;
    for (uint32_t i = 1; i <= ROWS; i++)
    {
        n += i % GROUPS >= lo && i % GROUPS <= hi;
    }
    return n;
}

/* ---- the cases ---- */

static void test_entry_whose_row_is_gone_is_skipped(void)
{
    fresh();
    plant_g(1, 999U, 0U, 0U);   /* a row id no row has */
    plant_g(2, 0U, 0U, 0U);     /* sorts first among group 2 */
    plant_u(5000U, 998U, 4U);   /* a unique value no row has */
    run_t r = run(0, 1, 0);
    TK_CHECK_EQ(r.end, VTOR_DONE);
    TK_CHECK_EQ(r.rows, rows_in_group(1, 1));
    TK_CHECK(!r.foreign_row);
    r = run(0, 2, 0);
    TK_CHECK_EQ(r.end, VTOR_DONE);
    TK_CHECK_EQ(r.rows, rows_in_group(2, 2));
    r = run(1, 0, 3);
    TK_CHECK_EQ(r.end, VTOR_DONE);
    TK_CHECK_EQ(r.rows, ROWS);
    TK_CHECK(!r.foreign_row);
    r = run(2, 5000U, 0);
    TK_CHECK_EQ(r.end, VTOR_DONE);
    TK_CHECK_EQ(r.rows, 0U);
    r = run(2, 1007U, 0);
    TK_CHECK_EQ(r.end, VTOR_DONE);
    TK_CHECK_EQ(r.rows, 1U);
    TK_CHECK_EQ(partial_reports, 0U);
}

/* A malformed entry among a group's entries: the rows before it may be
 * delivered, then a sticky error; the corruption callback hears of the
 * partial result; a repair pass rebuilds the index from the table. */
static void check_malformed(int which, uint32_t a, uint32_t b, unsigned want_rows)
{
    run_t r = run(which, a, b);
    TK_CHECK(r.end != VTOR_DONE && r.end != VTOR_OK);
    TK_CHECK_EQ(r.end, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
    TK_CHECK_EQ(r.again, r.end);
    TK_CHECK(r.rows < want_rows || want_rows == 0U);
    TK_CHECK(!r.foreign_row);
    TK_CHECK(partial_reports >= 1U);
    TK_CHECK_EQ(vtor_repair_full(&db), VTOR_OK);
    r = run(which, a, b);
    TK_CHECK_EQ(r.end, VTOR_DONE);
    TK_CHECK_EQ(r.rows, want_rows);
    TK_CHECK(!r.foreign_row);
}

static void test_malformed_key_in_prefix_scan(void)
{
    fresh();
    plant_g(2, 20U, 3U, 0U); /* three bytes too many, among group 2's entries */
    check_malformed(0, 2, 0, rows_in_group(2, 2));
}

static void test_value_in_non_unique_entry_in_range_scan(void)
{
    fresh();
    plant_g(1, 17U, 0U, 4U); /* a value where the index keeps none */
    check_malformed(1, 0, 2, rows_in_group(0, 2));
}

static void test_short_key_in_range_scan(void)
{
    fresh();
    plant_g(3, 0U, 0U, 0U);
    plant_t p;
    memset(&p, 0, sizeof(p));
    p.index = VTOR_IDX_T_T_G;
    vtor_ikey_put_u16_(p.key, 3);
    p.klen = 3U; /* the group and one byte of a key */
    TK_REQUIRE(vtor_transaction_write(&db, plant_fn, &p) == VTOR_OK);
    check_malformed(1, 3, 3, rows_in_group(3, 3));
}

static void test_wrong_value_length_in_unique_lookup(void)
{
    fresh();
    plant_u(1003U, 3U, 2U); /* row 3's entry, with two bytes where the primary key takes four */
    check_malformed(2, 1003U, 0, 1U);
}

TK_MAIN(TK_CASE(test_entry_whose_row_is_gone_is_skipped), TK_CASE(test_malformed_key_in_prefix_scan),
        TK_CASE(test_value_in_non_unique_entry_in_range_scan), TK_CASE(test_short_key_in_range_scan),
        TK_CASE(test_wrong_value_length_in_unique_lookup))
