/* Full scans whose batches are refilled from the leaf a refill stopped in
 * (without a lock, in a read transaction), against a model of the rows:
 * packed rows of every size (empty, a few bytes, more than a batch's value
 * bytes, kept in overflow chains), small fixed rows, NULLs, rows updated
 * (several records of one key in a leaf) and deleted (delete records in a
 * leaf). Every row of a table scan in both directions, and the queries that
 * read the table through a full scan (SUM and COUNT, filters, top-K), must
 * agree with the model. */
#include "vtor_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define PACKED_ROWS 360U
#define FIXED_ROWS 1500U

static vtor_db_t db;
static flashsim_t sim;

/* The model: per id whether the row exists, and its row. */
static bool p_has[PACKED_ROWS + 1U];
static vtor_packed_row_t p_row[PACKED_ROWS + 1U];
static bool f_has[FIXED_ROWS + 1U];
static vtor_fixed_row_t f_row[FIXED_ROWS + 1U];

/* Value sizes around the batch's value bytes (512) and the inline limit of
 * a leaf record. */
static uint32_t data_len_of(uint32_t id, uint32_t round)
{
    static const uint32_t sizes[] = {0U, 1U, 7U, 31U, 100U, 480U, 511U, 600U, 1100U, 2100U, 3000U, 24U};
    return sizes[(id * 7U + round) % (sizeof sizes / sizeof sizes[0])];
}

static void packed_of(uint32_t id, uint32_t round, vtor_packed_row_t *r)
{
    uint32_t len = data_len_of(id, round);
    memset(r, 0, sizeof(*r));
    r->id = id;
    if (id % 4U == 1U)
    {
        vtor_packed_set_null_n(r);
    }
    else
    {
        r->n = (int32_t)((id * 2654435761U + round) % 20001U) - 10000;
    }
    if (id % 6U == 2U)
    {
        vtor_packed_set_null_tag(r);
    }
    else
    {
        (void)snprintf(r->tag, sizeof(r->tag), "t%u", (unsigned)(id % 1000U));
    }
    r->data_len = len;
    for (uint32_t i = 0U; i < len; i++)
    {
        r->data[i] = (uint8_t)(id * 31U + i * 7U + round);
    }
}

static void fixed_of(uint32_t id, uint32_t round, vtor_fixed_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = id;
    if (id % 5U == 0U)
    {
        vtor_fixed_set_null_v(r);
    }
    else
    {
        r->v = (int16_t)((int32_t)((id * 40503U + round * 17U) % 60001U) - 30000);
    }
    (void)snprintf(r->c, sizeof(r->c), "%u", (unsigned)(id % 10000U));
}

/* One write transaction: round 0 inserts every row, round 1 rewrites every
 * third one, round 2 deletes every seventh. */
static vtor_status_t write_fn(vtor_txn_t *txn, void *ctx)
{
    uint32_t round = *(const uint32_t *)ctx;
    vtor_status_t st = VTOR_OK;
    for (uint32_t id = 1U; id <= FIXED_ROWS && st == VTOR_OK; id++)
    {
        vtor_fixed_row_t f;
        fixed_of(id, round, &f);
        if (round == 0U || (round == 1U && id % 3U == 0U))
        {
            st = round == 0U ? vtor_fixed_insert(txn, &f) : vtor_fixed_update(txn, &f);
            f_has[id] = true;
            f_row[id] = f;
        }
        else if (round == 2U && id % 7U == 4U)
        {
            st = vtor_fixed_delete(txn, id);
            f_has[id] = false;
        }
        if (st == VTOR_OK && id <= PACKED_ROWS)
        {
            static vtor_packed_row_t p;
            packed_of(id, round, &p);
            if (round == 0U || (round == 1U && id % 3U == 0U))
            {
                st = round == 0U ? vtor_packed_insert(txn, &p) : vtor_packed_update(txn, &p);
                p_has[id] = true;
                p_row[id] = p;
            }
            else if (round == 2U && id % 7U == 4U)
            {
                st = vtor_packed_delete(txn, id);
                p_has[id] = false;
            }
        }
    }
    return st;
}

static bool packed_equal(const vtor_packed_row_t *a, const vtor_packed_row_t *b)
{
    return a->id == b->id && a->_null_bits[0] == b->_null_bits[0]
           && (vtor_packed_is_null_n(a) || a->n == b->n)
           && (vtor_packed_is_null_tag(a) || strncmp(a->tag, b->tag, sizeof(a->tag)) == 0)
           && a->data_len == b->data_len && memcmp(a->data, b->data, (size_t)a->data_len) == 0;
}

static bool fixed_equal(const vtor_fixed_row_t *a, const vtor_fixed_row_t *b)
{
    return a->id == b->id && a->_null_bits[0] == b->_null_bits[0] && (vtor_fixed_is_null_v(a) || a->v == b->v)
           && memcmp(a->c, b->c, sizeof(a->c)) == 0;
}

typedef struct
{
    unsigned kept; /* rows handed out while the scan kept a place in a leaf */
} read_ctx_t;

/* Both tables scanned in both directions, row by row against the model. */
static void check_scans(vtor_txn_t *txn, read_ctx_t *c)
{
    for (int desc = 0; desc < 2; desc++)
    {
        static vtor_packed_row_t r;
        vtor_packed_iter_t it;
        vtor_fixed_iter_t fit;
        vtor_fixed_row_t f;
        vtor_status_t st;
        uint32_t id = desc ? PACKED_ROWS + 1U : 0U;
        TK_REQUIRE((desc ? vtor_packed_scan_desc_open(txn, &it) : vtor_packed_scan_open(txn, &it)) == VTOR_OK);
        while ((st = vtor_packed_scan_next(txn, &it, &r)) == VTOR_OK)
        {
            do
            {
                id = desc ? id - 1U : id + 1U;
            } while (id >= 1U && id <= PACKED_ROWS && !p_has[id]);
            if (id < 1U || id > PACKED_ROWS || !packed_equal(&r, &p_row[id]))
            {
                TK_FAIL("packed scan (desc %d): row %u where %u was due", desc, (unsigned)r.id, (unsigned)id);
                return;
            }
            c->kept += it._raw._leaf_records != 0U ? 1U : 0U;
        }
        TK_CHECK_EQ(st, VTOR_DONE);
        do
        {
            id = desc ? id - 1U : id + 1U;
        } while (id >= 1U && id <= PACKED_ROWS && !p_has[id]);
        TK_CHECK_EQ_U(id, desc ? 0U : PACKED_ROWS + 1U);

        id = desc ? FIXED_ROWS + 1U : 0U;
        TK_REQUIRE((desc ? vtor_fixed_scan_desc_open(txn, &fit) : vtor_fixed_scan_open(txn, &fit)) == VTOR_OK);
        while ((st = vtor_fixed_scan_next(txn, &fit, &f)) == VTOR_OK)
        {
            do
            {
                id = desc ? id - 1U : id + 1U;
            } while (id >= 1U && id <= FIXED_ROWS && !f_has[id]);
            if (id < 1U || id > FIXED_ROWS || !fixed_equal(&f, &f_row[id]))
            {
                TK_FAIL("fixed scan (desc %d): row %u where %u was due", desc, (unsigned)f.id, (unsigned)id);
                return;
            }
            c->kept += fit._raw._leaf_records != 0U ? 1U : 0U;
        }
        TK_CHECK_EQ(st, VTOR_DONE);
        do
        {
            id = desc ? id - 1U : id + 1U;
        } while (id >= 1U && id <= FIXED_ROWS && !f_has[id]);
        TK_CHECK_EQ_U(id, desc ? 0U : FIXED_ROWS + 1U);
    }
}

/* SUM, COUNT(col) and COUNT(*) of both tables. */
static void check_sums(vtor_txn_t *txn)
{
    int64_t sum = 0, count = 0, rows = 0;
    vtor_query_packed_sum_iter_t pit;
    vtor_query_packed_sum_row_t ps;
    vtor_query_fixed_sum_iter_t fit;
    vtor_query_fixed_sum_row_t fs;
    for (uint32_t id = 1U; id <= PACKED_ROWS; id++)
    {
        if (p_has[id])
        {
            rows++;
            if (!vtor_packed_is_null_n(&p_row[id]))
            {
                sum += p_row[id].n;
                count++;
            }
        }
    }
    TK_REQUIRE(vtor_query_packed_sum_open(txn, &pit) == VTOR_OK);
    TK_REQUIRE(vtor_query_packed_sum_next(txn, &pit, &ps) == VTOR_OK);
    TK_CHECK(!ps.sum_n_is_null);
    TK_CHECK_EQ(ps.sum_n, sum);
    TK_CHECK_EQ(ps.count_n, count);
    TK_CHECK_EQ(ps.count_star, rows);
    TK_CHECK_EQ(vtor_query_packed_sum_next(txn, &pit, &ps), VTOR_DONE);

    sum = count = rows = 0;
    for (uint32_t id = 1U; id <= FIXED_ROWS; id++)
    {
        if (f_has[id])
        {
            rows++;
            if (!vtor_fixed_is_null_v(&f_row[id]))
            {
                sum += f_row[id].v;
                count++;
            }
        }
    }
    TK_REQUIRE(vtor_query_fixed_sum_open(txn, &fit) == VTOR_OK);
    TK_REQUIRE(vtor_query_fixed_sum_next(txn, &fit, &fs) == VTOR_OK);
    TK_CHECK(!fs.sum_v_is_null);
    TK_CHECK_EQ(fs.sum_v, sum);
    TK_CHECK_EQ(fs.count_v, count);
    TK_CHECK_EQ(fs.count_star, rows);
    TK_CHECK_EQ(vtor_query_fixed_sum_next(txn, &fit, &fs), VTOR_DONE);
}

/* The filter over packed rows (NULL n never passes), in key order. */
static void check_filter(vtor_txn_t *txn, int32_t min)
{
    static vtor_query_packed_over_row_t r;
    vtor_query_packed_over_iter_t it;
    vtor_status_t st;
    uint32_t id = 0U;
    TK_REQUIRE(vtor_query_packed_over_open(txn, min, &it) == VTOR_OK);
    while ((st = vtor_query_packed_over_next(txn, &it, &r)) == VTOR_OK)
    {
        const vtor_packed_row_t *m;
        do
        {
            id++;
        } while (id <= PACKED_ROWS
                 && !(p_has[id] && !vtor_packed_is_null_n(&p_row[id]) && p_row[id].n > min));
        if (id > PACKED_ROWS)
        {
            TK_FAIL("filter %d: row %u past the model's last", (int)min, (unsigned)r.id);
            return;
        }
        m = &p_row[id];
        if (r.id != id || r.n_is_null || r.n != m->n || r.tag_is_null != (vtor_packed_is_null_tag(m) != 0U)
            || (!r.tag_is_null && strncmp(r.tag, m->tag, sizeof(r.tag)) != 0) || r.data_is_null
            || r.data_len != m->data_len || memcmp(r.data, m->data, (size_t)m->data_len) != 0)
        {
            TK_FAIL("filter %d: row %u where %u was due", (int)min, (unsigned)r.id, (unsigned)id);
            return;
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    do
    {
        id++;
    } while (id <= PACKED_ROWS && !(p_has[id] && !vtor_packed_is_null_n(&p_row[id]) && p_row[id].n > min));
    TK_CHECK_EQ_U(id, PACKED_ROWS + 1U);
}

/* The filter over fixed rows, whose steps read the rows in place in the
 * leaf where the scan keeps its place: between two rows handed out, with
 * reads_between, the test reads rows of other leaves, which in the small
 * cache evict that leaf, so the next step must go on from the place and key
 * the last one left. */
static void check_fixed_filter(vtor_txn_t *txn, int16_t min, bool reads_between)
{
    vtor_query_fixed_over_iter_t it;
    vtor_query_fixed_over_row_t r;
    vtor_status_t st;
    uint32_t id = 0U;
    uint32_t far = 1U;
    TK_REQUIRE(vtor_query_fixed_over_open(txn, min, &it) == VTOR_OK);
    while ((st = vtor_query_fixed_over_next(txn, &it, &r)) == VTOR_OK)
    {
        do
        {
            id++;
        } while (id <= FIXED_ROWS && !(f_has[id] && !vtor_fixed_is_null_v(&f_row[id]) && f_row[id].v > min));
        if (id > FIXED_ROWS || r.id != id || r.v_is_null || r.v != f_row[id].v
            || memcmp(r.c, f_row[id].c, sizeof(r.c)) != 0)
        {
            TK_FAIL("fixed filter %d (reads between %d): row %u where %u was due", (int)min, (int)reads_between,
                    (unsigned)r.id, (unsigned)id);
            return;
        }
        for (uint32_t k = 0U; reads_between && k < 6U; k++)
        {
            vtor_fixed_row_t other;
            far = (far + 257U) % FIXED_ROWS + 1U;
            st = vtor_fixed_get(txn, far, &other);
            TK_REQUIRE(st == VTOR_OK || st == VTOR_ERR_NOT_FOUND);
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    do
    {
        id++;
    } while (id <= FIXED_ROWS && !(f_has[id] && !vtor_fixed_is_null_v(&f_row[id]) && f_row[id].v > min));
    TK_CHECK_EQ_U(id, FIXED_ROWS + 1U);
}

/* ORDER BY v DESC LIMIT 7: NULLs last, ties by key. */
static int top_before(uint32_t a, uint32_t b)
{
    bool an = vtor_fixed_is_null_v(&f_row[a]) != 0U, bn = vtor_fixed_is_null_v(&f_row[b]) != 0U;
    if (an != bn)
    {
        return bn;
    }
    if (!an && f_row[a].v != f_row[b].v)
    {
        return f_row[a].v > f_row[b].v;
    }
    return a < b;
}

static void check_top(vtor_txn_t *txn)
{
    uint32_t best[7];
    uint32_t nbest = 0U;
    vtor_query_fixed_top_iter_t it;
    vtor_query_fixed_top_row_t r;
    vtor_status_t st;
    uint32_t got = 0U;
    for (uint32_t id = 1U; id <= FIXED_ROWS; id++)
    {
        uint32_t at;
        if (!f_has[id])
        {
            continue;
        }
        for (at = nbest; at > 0U && top_before(id, best[at - 1U]); at--)
        {
            if (at < 7U)
            {
                best[at] = best[at - 1U];
            }
        }
        if (at < 7U)
        {
            best[at] = id;
            nbest += nbest < 7U ? 1U : 0U;
        }
    }
    TK_REQUIRE(vtor_query_fixed_top_open(txn, &it) == VTOR_OK);
    while ((st = vtor_query_fixed_top_next(txn, &it, &r)) == VTOR_OK)
    {
        TK_REQUIRE(got < nbest);
        TK_CHECK_EQ_U(r.id, best[got]);
        TK_CHECK_EQ(r.v_is_null, vtor_fixed_is_null_v(&f_row[best[got]]) != 0U);
        TK_CHECK_EQ(r.v, f_row[best[got]].v);
        got++;
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    TK_CHECK_EQ_U(got, nbest);
}

static vtor_status_t read_fn(vtor_txn_t *txn, void *ctx)
{
    check_scans(txn, (read_ctx_t *)ctx);
    check_sums(txn);
    check_filter(txn, -10001);
    check_filter(txn, 0);
    check_filter(txn, 9000);
    check_top(txn);
    {
        /* Every row, about half, a few: runs that end at each row, after
         * many skipped, at the leaves' ends. */
        static const int16_t mins[] = {-30001, 0, 27000};
        for (size_t i = 0U; i < sizeof mins / sizeof mins[0]; i++)
        {
            check_fixed_filter(txn, mins[i], false);
            check_fixed_filter(txn, mins[i], true);
        }
    }
    return VTOR_OK;
}

static void test_full_scans_over_rows_of_every_size(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(7U);
    read_ctx_t c;
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5CA9F11000000000)) == VTOR_OK);
    memset(&c, 0, sizeof(c));
    for (uint32_t round = 0U; round < 3U; round++)
    {
        TK_REQUIRE(vtor_transaction_write(&db, write_fn, &round) == VTOR_OK);
        TK_REQUIRE(vtor_transaction_read(&db, read_fn, &c) == VTOR_OK);
    }
    /* Without a lock the scans did refill from kept places in leaves. */
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    TK_CHECK(c.kept > 100U);
#endif
    printf("rows handed out with a place kept in a leaf: %u\n", c.kept);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_full_scans_over_rows_of_every_size))
