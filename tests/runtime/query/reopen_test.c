/* Prefix scans opened again on the same iterator (the inner side of a
 * nested-loop join, once per outer row), which within one reader's snapshot
 * start in the leaf the last scan reached: every entry is checked against a
 * model of the snapshot while a writer commits changes to that leaf beside
 * the reader (new values, deleted rows, enough new rows to split it), in a
 * four-block cache that evicts it; an iterator kept into a later snapshot,
 * or re-opened in the writer's own transaction after writes that split the
 * leaf, must descend afresh. */
#include "group_scan.h"

/* Teams 1..TEAMS (a key is never 0): group 0 has no team, the last two
 * teams have no items. */
#define TEAMS (GROUPS + 1U)

/* A step inside a transaction that must succeed: a failure is reported and
 * ends the transaction. */
#define NEED(cond)                                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            TK_FAIL("%s", #cond);                                                                                      \
            return VTOR_ERR_PARAM;                                                                                     \
        }                                                                                                              \
    } while (0)

/* ---- re-opens within one read transaction, beside a writer ---- */

typedef struct
{
    change_t change; /* committed beside the reader halfway */
    unsigned kept;   /* re-opens that kept the leaf */
    unsigned opens;
} groups_ctx_t;

/* Groups in an order whose neighbours mostly share a leaf (up, the same
 * again, one without entries) and one where the next prefix lies below
 * the kept leaf (down). */
static const uint16_t group_order[] = {0, 1, 2, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, 3, 0, 6};

static vtor_status_t groups_fn(vtor_txn_t *txn, void *ctx)
{
    groups_ctx_t *c = (groups_ctx_t *)ctx;
    static vtor_prefix_iter_t it; /* static: a join's iterator lives in the query's */
    size_t n = sizeof(group_order) / sizeof(group_order[0]);
    for (size_t i = 0U; i < n; i++)
    {
        NEED(open_group(txn, &it, group_order[i], i > 0U) == VTOR_OK);
        c->kept += it._reopened != 0U;
        c->opens++;
        if (i == n / 2U)
        {
            commit_meanwhile(&c->change);
        }
        drain_group(txn, &it, &seen, group_order[i]);
    }
    return VTOR_OK;
}

/* A run of ids over every group, changed as hint_model.h's writes do. */
static change_t change_of(unsigned kind, uint32_t from, int64_t val)
{
    change_t c = {from, from + 300U, 1U, val};
    if (kind == 1U)
    {
        c.val = 0; /* deleted */
    }
    else if (kind == 2U)
    {
        c.step = 2U; /* from an odd id: rows into the gaps, leaves split */
        c.from |= 1U;
        c.to = c.from + 900U;
    }
    return c;
}

static void test_reopen_keeps_the_snapshot(void)
{
    static const uint32_t starts[] = {1U, 200U, 700U, 1300U};
    groups_ctx_t c;
    int64_t val = 3000;
    start(21U);
    memset(&c, 0, sizeof(c));
    for (unsigned kind = 0U; kind < 3U; kind++)
    {
        for (size_t s = 0U; s < sizeof(starts) / sizeof(starts[0]); s++)
        {
            c.change = change_of(kind, starts[s], ++val);
            seen = now;
            TK_REQUIRE(vtor_transaction_read(&db, groups_fn, &c) == VTOR_OK);
        }
    }
    /* Most re-opens start in the kept leaf; the rest descend. */
    TK_CHECK(c.kept > c.opens / 3U);
    TK_CHECK(c.kept < c.opens);
    printf("re-opened scans: %u, %u from the kept leaf\n", c.opens, c.kept);
    flashsim_destroy(&sim);
}

/* ---- an iterator kept past its snapshot, and the writer's own reads ---- */

static vtor_prefix_iter_t kept_it;

typedef struct
{
    uint16_t g;
    bool again;
} one_group_t;

static vtor_status_t one_group_fn(vtor_txn_t *txn, void *ctx)
{
    const one_group_t *o = (const one_group_t *)ctx;
    NEED(open_group(txn, &kept_it, o->g, o->again) == VTOR_OK);
    /* Another snapshot: the leaf the iterator kept is not trusted. */
    if (o->again)
    {
        TK_CHECK_EQ_U(kept_it._reopened, 0U);
    }
    drain_group(txn, &kept_it, &seen, o->g);
    return VTOR_OK;
}

static void test_reopen_in_a_later_snapshot_descends(void)
{
    start(22U);
    for (uint16_t g = 0U; g + 1U < GROUPS; g++)
    {
        one_group_t first = {g, false};
        one_group_t next = {(uint16_t)(g + 1U), true};
        /* Rows of the next group put into the gaps: its leaves split. */
        change_t fill = {1U, MAX_ID, 2U, 4000 + g};
        seen = now;
        TK_REQUIRE(vtor_transaction_read(&db, one_group_fn, &first) == VTOR_OK);
        for (uint32_t id = 1U; id <= MAX_ID; id += 2U)
        {
            if (grp_of(id) == next.g && !now.has[id])
            {
                fill.from = id;
                break;
            }
        }
        fill.step = 2U * GROUPS;
        apply(&fill);
        seen = now;
        TK_REQUIRE(vtor_transaction_read(&db, one_group_fn, &next) == VTOR_OK);
    }
    flashsim_destroy(&sim);
}

/* In the writer's transaction: group g read, rows of group g+1 written into
 * its gaps (its leaf splits), then the scan re-opened on g+1. */
static vtor_status_t write_then_reopen_fn(vtor_txn_t *txn, void *ctx)
{
    uint16_t g = *(const uint16_t *)ctx;
    static model_t mine;
    vtor_prefix_iter_t it;
    mine = now;
    NEED(open_group(txn, &it, g, false) == VTOR_OK);
    drain_group(txn, &it, &mine, g);
    for (uint32_t id = 1U; id <= MAX_ID; id += 2U)
    {
        if (grp_of(id) == g + 1U && !mine.has[id])
        {
            vtor_item_row_t r;
            row_of(id, 5000 + g, &r);
            NEED(vtor_item_upsert(txn, &r) == VTOR_OK);
            mine.has[id] = true;
            mine.val[id] = 5000 + g;
        }
    }
    NEED(open_group(txn, &it, (uint16_t)(g + 1U), true) == VTOR_OK);
    TK_CHECK_EQ_U(it._reopened, 0U);
    drain_group(txn, &it, &mine, (uint16_t)(g + 1U));
    return VTOR_ERR_CONSTRAINT;
}

static void test_reopen_in_the_writers_transaction_descends(void)
{
    start(23U);
    for (uint16_t g = 0U; g + 1U < GROUPS; g++)
    {
        TK_CHECK_EQ(vtor_transaction_write(&db, write_then_reopen_fn, &g), VTOR_ERR_CONSTRAINT);
    }
    flashsim_destroy(&sim);
}

/* ---- the joins, whose inner side is re-opened per team ---- */

static vtor_status_t teams_fn(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    for (uint16_t t = 1U; t <= TEAMS; t++)
    {
        vtor_team_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = t;
        r.tag = (int32_t)t * 10;
        vtor_status_t st = vtor_team_insert(txn, &r);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

typedef struct
{
    change_t change;
    uint32_t pause; /* rows read before the commit */
    bool left;
} join_ctx_t;

/* Every row of the snapshot once: each item of a team (any group but 0),
 * and with LEFT one lone row per team without items. */
static vtor_status_t join_fn(vtor_txn_t *txn, void *ctx)
{
    const join_ctx_t *c = (const join_ctx_t *)ctx;
    static uint8_t times[MAX_ID + 1U];
    unsigned lone = 0U;
    uint32_t got = 0U;
    vtor_status_t st;
    memset(times, 0, sizeof(times));
    if (c->left)
    {
        vtor_query_team_items_left_iter_t it;
        vtor_query_team_items_left_row_t r;
        NEED(vtor_query_team_items_left_open(txn, &it) == VTOR_OK);
        while ((st = vtor_query_team_items_left_next(txn, &it, &r)) == VTOR_OK)
        {
            if (!r.i_present)
            {
                TK_CHECK(r.team >= GROUPS && r.team <= TEAMS);
                lone++;
            }
            else
            {
                TK_CHECK(r.item <= MAX_ID && seen.has[r.item] && grp_of(r.item) == r.team);
                TK_CHECK(r.item > MAX_ID || r.val == seen.val[r.item]);
                times[r.item <= MAX_ID ? r.item : 0U]++;
            }
            if (++got == c->pause)
            {
                commit_meanwhile(&c->change);
            }
        }
        TK_CHECK_EQ_U(lone, TEAMS + 1U - GROUPS);
    }
    else
    {
        vtor_query_team_items_iter_t it;
        vtor_query_team_items_row_t r;
        NEED(vtor_query_team_items_open(txn, &it) == VTOR_OK);
        while ((st = vtor_query_team_items_next(txn, &it, &r)) == VTOR_OK)
        {
            TK_CHECK(r.item <= MAX_ID && seen.has[r.item] && grp_of(r.item) == r.team);
            TK_CHECK(r.item > MAX_ID || r.val == seen.val[r.item]);
            times[r.item <= MAX_ID ? r.item : 0U]++;
            if (++got == c->pause)
            {
                commit_meanwhile(&c->change);
            }
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    for (uint32_t id = 0U; id <= MAX_ID; id++)
    {
        TK_CHECK_EQ_U(times[id], seen.has[id] && grp_of(id) != 0U ? 1U : 0U);
    }
    return VTOR_OK;
}

static void test_joins_keep_the_snapshot(void)
{
    static const uint32_t pauses[] = {1U, 100U, 230U, 460U, 790U};
    join_ctx_t c;
    int64_t val = 6000;
    start(24U);
    TK_REQUIRE(vtor_transaction_write(&db, teams_fn, NULL) == VTOR_OK);
    memset(&c, 0, sizeof(c));
    for (unsigned kind = 0U; kind < 3U; kind++)
    {
        for (size_t p = 0U; p < sizeof(pauses) / sizeof(pauses[0]); p++)
        {
            c.pause = pauses[p];
            c.change = change_of(kind, pauses[p] * 2U, ++val);
            c.left = (p % 2U) != 0U;
            seen = now;
            TK_REQUIRE(vtor_transaction_read(&db, join_fn, &c) == VTOR_OK);
        }
    }
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_reopen_keeps_the_snapshot), TK_CASE(test_reopen_in_a_later_snapshot_descends),
        TK_CASE(test_reopen_in_the_writers_transaction_descends), TK_CASE(test_joins_keep_the_snapshot))
