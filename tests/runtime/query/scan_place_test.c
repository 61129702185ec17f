/* Scans that go on in the leaf their last refill stopped in, reading its
 * cached image instead of refilling (without a lock): a reader pauses a
 * table scan and an index scan in the middle of a leaf, a writer commits a
 * change to that leaf (new values, deleted rows, rows put into its gaps, enough of
 * them to split it), and the reader's scans must go on with exactly the rows
 * of the snapshot they were opened on. In a four-block cache the paused
 * leaf is evicted as well; built with ThreadSanitizer too. */
#include "hint_model.h"

/* ---- the paused scans ---- */

/* What a writer does to the leaf of the paused key k. */
typedef enum
{
    CH_REWRITE, /* new values for the rows around k and after it */
    CH_DELETE,  /* the rows after k deleted */
    CH_FILL,    /* rows put into the gaps after k: the leaf grows and splits */
    CH_COUNT
} change_kind_t;

static change_t change_at(change_kind_t kind, uint32_t k, int64_t val)
{
    change_t c = {k > 8U ? k - 8U : 1U, k + 60U, 1U, val};
    if (kind == CH_DELETE)
    {
        c.from = k + 1U;
        c.val = 0;
    }
    else if (kind == CH_FILL)
    {
        c.from = k + 1U;
        c.to = k + 240U;
    }
    return c;
}

typedef struct
{
    change_kind_t kind;
    uint32_t pause;  /* rows read before the commit */
    uint16_t group;  /* the index scan's group */
    int64_t val;     /* the values the change writes */
    unsigned kept;   /* pauses at which the scan had kept its place in a leaf */
    unsigned scans;
} pause_ctx_t;

/* The table scan, paused after c->pause rows; every row (in key order)
 * must be the snapshot's. */
static void table_scan_paused(vtor_txn_t *txn, pause_ctx_t *c)
{
    vtor_item_iter_t it;
    vtor_item_row_t r;
    vtor_status_t st;
    uint32_t want = 1U; /* the next id the snapshot holds, from here */
    uint32_t got = 0U;
    change_t ch;
    bool changed = false;
    TK_REQUIRE(vtor_item_scan_open(txn, &it) == VTOR_OK);
    while ((st = vtor_item_scan_next(txn, &it, &r)) == VTOR_OK)
    {
        while (want <= MAX_ID && !seen.has[want])
        {
            want++;
        }
        TK_CHECK_EQ_U(r.id, want);
        TK_CHECK(r.id <= MAX_ID && r.val == seen.val[r.id]);
        TK_CHECK_EQ_U(r.grp, grp_of(r.id));
        want = r.id + 1U;
        if (++got == c->pause && !changed)
        {
            c->kept += it._raw._leaf_records != 0U;
            ch = change_at(c->kind, r.id, c->val);
            commit_meanwhile(&ch);
            changed = true;
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    while (want <= MAX_ID && !seen.has[want])
    {
        want++;
    }
    TK_CHECK_EQ_U(want, MAX_ID + 1U);
    c->scans++;
}

/* The index scan of one group (through the named query), paused likewise. */
static void index_scan_paused(vtor_txn_t *txn, pause_ctx_t *c)
{
    vtor_query_in_group_iter_t it;
    vtor_query_in_group_row_t r;
    vtor_status_t st;
    uint32_t want = 0U;
    uint32_t got = 0U;
    change_t ch;
    bool changed = false;
    TK_REQUIRE(vtor_query_in_group_open(txn, c->group, &it) == VTOR_OK);
    while ((st = vtor_query_in_group_next(txn, &it, &r)) == VTOR_OK)
    {
        while (want <= MAX_ID && !(seen.has[want] && grp_of(want) == c->group))
        {
            want++;
        }
        TK_CHECK_EQ_U(r.id, want);
        TK_CHECK(r.id <= MAX_ID && r.val == seen.val[r.id]);
        TK_CHECK_EQ_U(r.grp, c->group);
        want = r.id + 1U;
        if (++got == c->pause && !changed)
        {
            /* The index entries of the group near the paused one change. */
            ch = change_at(c->kind, r.id, c->val);
            ch.to += 6U * 60U;
            commit_meanwhile(&ch);
            changed = true;
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    while (want <= MAX_ID && !(seen.has[want] && grp_of(want) == c->group))
    {
        want++;
    }
    TK_CHECK_EQ_U(want, MAX_ID + 1U);
    c->scans++;
}

static vtor_status_t table_fn(vtor_txn_t *txn, void *ctx)
{
    table_scan_paused(txn, (pause_ctx_t *)ctx);
    return VTOR_OK;
}

static vtor_status_t index_fn(vtor_txn_t *txn, void *ctx)
{
    index_scan_paused(txn, (pause_ctx_t *)ctx);
    return VTOR_OK;
}

/* Every kind of change at pauses on the first leaf, within later leaves and
 * near the end; each read transaction then sees the state the last one left. */
static void test_paused_scans_keep_their_snapshot(void)
{
    static const uint32_t pauses[] = {5U, 9U, 23U, 150U, 311U, 640U, 797U};
    pause_ctx_t c;
    int64_t val = 2000;
    start(11U);
    memset(&c, 0, sizeof(c));
    for (unsigned kind = 0U; kind < (unsigned)CH_COUNT; kind++)
    {
        for (size_t p = 0U; p < sizeof(pauses) / sizeof(pauses[0]); p++)
        {
            c.kind = (change_kind_t)kind;
            c.pause = pauses[p];
            c.val = ++val;
            seen = now;
            TK_REQUIRE(vtor_transaction_read(&db, table_fn, &c) == VTOR_OK);
            c.group = (uint16_t)(p % GROUPS);
            c.pause = pauses[p] / 8U + 1U;
            c.val = ++val;
            seen = now;
            TK_REQUIRE(vtor_transaction_read(&db, index_fn, &c) == VTOR_OK);
        }
    }
    /* Without a lock, the scans did go on from a kept place in a leaf at
     * most pauses; with one, they never keep a place (a step per row would
     * take the lock per row). */
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    TK_CHECK(c.kept > (unsigned)CH_COUNT * 3U);
#else
    TK_CHECK(c.kept == 0U);
#endif
    printf("paused scans: %u, %u paused with a place kept in a leaf\n", c.scans, c.kept);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_paused_scans_keep_their_snapshot))
