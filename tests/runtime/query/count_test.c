/* COUNT(*) through an index prefix or range, which the generated query takes
 * from the leaves' key order where it can: every count must equal the
 * entries the same scan lists and the model's rows, within one leaf and
 * across several, after deletes, and in a read transaction beside which a
 * writer commits inserts, deletes and new values into the very leaves
 * counted (appended to their images): the count stays the snapshot's. */
#include "hint_model.h"

/* ---- the model's answers ---- */

static uint64_t model_group(const model_t *m, uint16_t g)
{
    uint64_t n = 0U;
    for (uint32_t id = 1U; id <= MAX_ID; id++)
    {
        n += m->has[id] && grp_of(id) == g;
    }
    return n;
}

/* Rows with lo <= val <= hi (above: val > lo). */
static uint64_t model_vals(const model_t *m, int64_t lo, int64_t hi, bool above)
{
    uint64_t n = 0U;
    for (uint32_t id = 1U; id <= MAX_ID; id++)
    {
        n += m->has[id] && (above ? m->val[id] > lo : m->val[id] >= lo && m->val[id] <= hi);
    }
    return n;
}

/* ---- the queries' answers ---- */

/* A step that must succeed; a failure is reported and answers no count. */
#define NEED(cond)                                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            TK_FAIL("%s", #cond);                                                                                      \
            return UINT64_MAX;                                                                                         \
        }                                                                                                              \
    } while (0)

static uint64_t count_group(vtor_txn_t *txn, uint16_t g)
{
    vtor_query_count_group_iter_t it;
    vtor_query_count_group_row_t r;
    NEED(vtor_query_count_group_open(txn, g, &it) == VTOR_OK);
    NEED(vtor_query_count_group_next(txn, &it, &r) == VTOR_OK);
    TK_CHECK_EQ(vtor_query_count_group_next(txn, &it, &r), VTOR_DONE);
    return (uint64_t)r.count_star;
}

static uint64_t list_group(vtor_txn_t *txn, uint16_t g)
{
    vtor_query_group_ids_iter_t it;
    vtor_query_group_ids_row_t r;
    vtor_status_t st;
    uint64_t n = 0U;
    NEED(vtor_query_group_ids_open(txn, g, &it) == VTOR_OK);
    while ((st = vtor_query_group_ids_next(txn, &it, &r)) == VTOR_OK)
    {
        n++;
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    return n;
}

static uint64_t count_vals(vtor_txn_t *txn, int64_t lo, int64_t hi, bool above)
{
    vtor_status_t st;
    if (above)
    {
        vtor_query_count_vals_above_iter_t it;
        vtor_query_count_vals_above_row_t r;
        NEED(vtor_query_count_vals_above_open(txn, lo, &it) == VTOR_OK);
        NEED(vtor_query_count_vals_above_next(txn, &it, &r) == VTOR_OK);
        st = vtor_query_count_vals_above_next(txn, &it, &r);
        TK_CHECK_EQ(st, VTOR_DONE);
        return (uint64_t)r.count_star;
    }
    vtor_query_count_vals_iter_t it;
    vtor_query_count_vals_row_t r;
    NEED(vtor_query_count_vals_open(txn, lo, hi, &it) == VTOR_OK);
    NEED(vtor_query_count_vals_next(txn, &it, &r) == VTOR_OK);
    TK_CHECK_EQ(vtor_query_count_vals_next(txn, &it, &r), VTOR_DONE);
    return (uint64_t)r.count_star;
}

static uint64_t list_vals(vtor_txn_t *txn, int64_t lo, int64_t hi, bool above)
{
    vtor_status_t st;
    uint64_t n = 0U;
    if (above)
    {
        vtor_query_val_ids_above_iter_t it;
        vtor_query_val_ids_above_row_t r;
        NEED(vtor_query_val_ids_above_open(txn, lo, &it) == VTOR_OK);
        while ((st = vtor_query_val_ids_above_next(txn, &it, &r)) == VTOR_OK)
        {
            n++;
        }
        TK_CHECK_EQ(st, VTOR_DONE);
        return n;
    }
    vtor_query_val_ids_iter_t it;
    vtor_query_val_ids_row_t r;
    NEED(vtor_query_val_ids_open(txn, lo, hi, &it) == VTOR_OK);
    while ((st = vtor_query_val_ids_next(txn, &it, &r)) == VTOR_OK)
    {
        n++;
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    return n;
}

/* Whether the leaves answered group g's count themselves (no scan). */
static bool leaves_count_group(vtor_txn_t *txn, uint16_t g)
{
    uint8_t key[2];
    uint64_t n = 0U;
    vtor_ikey_put_u16_(key, g);
    return vtor_index_count_(txn, &txn->sb->index_roots[VTOR_IDX_ITEM_ITEM_GRP],
                             vtor_sb_index_replica_count_(txn->sb->schema_version, VTOR_IDX_ITEM_ITEM_GRP),
                             VTOR_OWNER_INDEX_ITEM_ITEM_GRP, key, 2U, true, true, key, 2U, true, true, 6U, 0U, &n);
}

/* ---- one read transaction ---- */

typedef struct
{
    change_t change;   /* committed beside the reader, between its two rounds */
    unsigned in_leaves; /* group counts the leaves answered */
    unsigned groups;    /* group counts taken */
    unsigned checks;
} read_ctx_t;

/* Value windows: within the newest values, around the loaded ones, all. */
static const int64_t windows[][2] = {{1000, 1000}, {999, 1001}, {1001, 5000}, {2001, 2003}, {INT64_MIN, INT64_MAX}};

/* Every count of the snapshot `seen`: the query's, the scan's, the model's. */
static void check_counts(vtor_txn_t *txn, read_ctx_t *c)
{
    for (uint16_t g = 0U; g <= GROUPS; g++)
    {
        uint64_t want = model_group(&seen, g);
        TK_CHECK_EQ_U(count_group(txn, g), want);
        TK_CHECK_EQ_U(list_group(txn, g), want);
        c->in_leaves += leaves_count_group(txn, g);
        c->groups++;
        c->checks++;
    }
    for (size_t w = 0U; w < sizeof(windows) / sizeof(windows[0]); w++)
    {
        for (int above = 0; above < 2; above++)
        {
            uint64_t want = model_vals(&seen, windows[w][0], windows[w][1], above != 0);
            TK_CHECK_EQ_U(count_vals(txn, windows[w][0], windows[w][1], above != 0), want);
            TK_CHECK_EQ_U(list_vals(txn, windows[w][0], windows[w][1], above != 0), want);
            c->checks++;
        }
    }
}

static vtor_status_t read_fn(vtor_txn_t *txn, void *ctx)
{
    read_ctx_t *c = (read_ctx_t *)ctx;
    check_counts(txn, c);
    commit_meanwhile(&c->change);
    check_counts(txn, c);
    return VTOR_OK;
}

/* Changes small enough to be appended to the leaves they touch, and larger
 * ones that split and empty leaves; each read transaction enters the state
 * the last one left and keeps it through the next change. */
static void test_counts_keep_their_snapshot(void)
{
    static const change_t changes[] = {
        {101U, 101U, 1U, 2001},  /* one insert into a gap */
        {400U, 400U, 1U, 0},     /* one delete */
        {200U, 230U, 1U, 2002},  /* inserts and new values, one leaf */
        {231U, 260U, 2U, 0},     /* deletes */
        {601U, 1201U, 2U, 2003}, /* inserts over many leaves */
        {500U, 1100U, 1U, 0},    /* deletes over many leaves */
        {1U, 80U, 1U, 2001},     /* at the first keys */
        {1500U, MAX_ID, 1U, 0},  /* at the last keys */
        {1U, MAX_ID, 3U, 2002},  /* everywhere */
    };
    read_ctx_t c;
    start(7U);
    memset(&c, 0, sizeof(c));
    for (size_t i = 0U; i < sizeof(changes) / sizeof(changes[0]); i++)
    {
        c.change = changes[i];
        seen = now;
        TK_REQUIRE(vtor_transaction_read(&db, read_fn, &c) == VTOR_OK);
    }
    seen = now;
    c.change = (change_t){1U, 1U, 1U, 2003};
    TK_REQUIRE(vtor_transaction_read(&db, read_fn, &c) == VTOR_OK);
    /* A cache that holds the whole tree answers most counts in the leaves. */
    if (VTOR_CACHE_SIZE >= 128U * 1024U)
    {
        TK_CHECK(c.in_leaves * 4U > c.groups);
    }
    printf("counts: %u checked, %u group counts answered by the leaves\n", c.checks, c.in_leaves);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_counts_keep_their_snapshot))
