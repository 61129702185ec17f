/* Scans that go on in the leaf their last refill stopped in, reading its
 * cached image instead of refilling (without a lock): a reader pauses a
 * table scan and an index scan in the middle of a leaf, a writer commits a
 * change to that leaf (new values, deleted rows, rows put into its gaps, enough of
 * them to split it), and the reader's scans must go on with exactly the rows
 * of the snapshot they were opened on. The writer's own scans keep their
 * place too, and go on past the same changes made by their own transaction
 * with every row the change left alone, also where the nodes the change
 * started and dropped again have left the cache (the medium never held
 * them). In a four-block cache the paused leaf is evicted as well; built
 * with ThreadSanitizer too. */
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
    bool own;        /* the scan's own (write) transaction makes the change */
    bool evict;      /* the nodes the change started and dropped leave the cache */
    unsigned evicted; /* such nodes, over all changes */
    unsigned own_kept; /* pauses of such scans with a place kept in a leaf */
    change_t done;   /* the change, once made */
    vtor_status_t change_st; /* how it went */
} pause_ctx_t;

/* Whether the change made at the pause wrote row id: a row the scan's own
 * transaction wrote may come with its old value or its new one, or not at
 * all (the scan read past it before the write, or, deleted, after it). */
static bool touched(const pause_ctx_t *c, uint32_t id)
{
    return c->own && c->done.step != 0U && id >= c->done.from && id <= c->done.to &&
           (id - c->done.from) % c->done.step == 0U;
}

/* Checks a row a scan handed out against the rows due (want: the next one
 * the change left alone; prev: the last row handed out) and moves them on.
 * in_scan tells whether the snapshot's row id is one the scan takes. */
static void row_due(const pause_ctx_t *c, uint32_t id, int64_t val, bool (*in_scan)(const pause_ctx_t *, uint32_t),
                    uint32_t *want, uint32_t *prev)
{
    while (*want <= MAX_ID && (!in_scan(c, *want) || touched(c, *want)))
    {
        (*want)++;
    }
    TK_CHECK(id > *prev || *prev == 0U);
    *prev = id;
    if (touched(c, id))
    {
        /* No row left alone is skipped before it. */
        TK_CHECK(id < *want);
        return;
    }
    TK_CHECK_EQ_U(id, *want);
    TK_CHECK(id <= MAX_ID && val == seen.val[id]);
    *want = id + 1U;
}

/* Drops from the cache every node the running transaction started and
 * dropped again (taken and retired by it), as loads of other blocks would
 * in time: the medium never held any of them, so a scan that went to one
 * would read the block's old bytes. */
static void evict_dropped_nodes(pause_ctx_t *c)
{
    for (uint64_t id = 0U; id < VTOR_BLOCK_COUNT; id++)
    {
        uint32_t bit = UINT32_C(1) << (id & 31U);
        if ((db.alloc_bitmap_txn[id >> 5] & db.retire_bitmap_txn[id >> 5] & bit) != 0U)
        {
            TK_CHECK(vtor_cache_invalidate(&db.rcache, id) == VTOR_CACHE_OK);
            c->evicted++;
        }
    }
}

/* The change at the pause: committed beside a reader, made in the scan's
 * own transaction by a writer. */
static void change_paused(vtor_txn_t *txn, pause_ctx_t *c, const change_t *ch)
{
    if (c->own)
    {
        /* A change too large for the device fails the transaction, which
         * is then rolled back; the scan goes on all the same. */
        c->change_st = change_fn(txn, (void *)ch);
        c->done = *ch;
        if (c->evict)
        {
            evict_dropped_nodes(c);
        }
        return;
    }
    commit_meanwhile(ch);
}

static bool in_table(const pause_ctx_t *c, uint32_t id)
{
    (void)c;
    return seen.has[id];
}

static bool in_group(const pause_ctx_t *c, uint32_t id)
{
    return seen.has[id] && grp_of(id) == c->group;
}

/* The table scan, paused after c->pause rows; every row (in key order)
 * must be the snapshot's. */
static void table_scan_paused(vtor_txn_t *txn, pause_ctx_t *c)
{
    vtor_item_iter_t it;
    vtor_item_row_t r;
    vtor_status_t st;
    uint32_t want = 1U; /* the next id the snapshot holds, from here */
    uint32_t prev = 0U;
    uint32_t got = 0U;
    change_t ch;
    bool changed = false;
    TK_REQUIRE(vtor_item_scan_open(txn, &it) == VTOR_OK);
    while ((st = vtor_item_scan_next(txn, &it, &r)) == VTOR_OK)
    {
        row_due(c, r.id, r.val, in_table, &want, &prev);
        TK_CHECK_EQ_U(r.grp, grp_of(r.id));
        if (++got == c->pause && !changed)
        {
            c->kept += it._raw._leaf_records != 0U;
            ch = change_at(c->kind, r.id, c->val);
            change_paused(txn, c, &ch);
            changed = true;
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    while (want <= MAX_ID && (!in_table(c, want) || touched(c, want)))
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
    uint32_t prev = 0U;
    uint32_t got = 0U;
    change_t ch;
    bool changed = false;
    TK_REQUIRE(vtor_query_in_group_open(txn, c->group, &it) == VTOR_OK);
    while ((st = vtor_query_in_group_next(txn, &it, &r)) == VTOR_OK)
    {
        row_due(c, r.id, r.val, in_group, &want, &prev);
        TK_CHECK_EQ_U(r.grp, c->group);
        if (++got == c->pause && !changed)
        {
            /* The index entries of the group near the paused one change. */
            ch = change_at(c->kind, r.id, c->val);
            ch.to += 6U * 60U;
            change_paused(txn, c, &ch);
            changed = true;
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    while (want <= MAX_ID && (!in_group(c, want) || touched(c, want)))
    {
        want++;
    }
    TK_CHECK_EQ_U(want, MAX_ID + 1U);
    c->scans++;
}

static vtor_status_t table_fn(vtor_txn_t *txn, void *ctx)
{
    pause_ctx_t *c = (pause_ctx_t *)ctx;
    table_scan_paused(txn, c);
    return c->own ? c->change_st : VTOR_OK;
}

static vtor_status_t index_fn(vtor_txn_t *txn, void *ctx)
{
    pause_ctx_t *c = (pause_ctx_t *)ctx;
    index_scan_paused(txn, c);
    return c->own ? c->change_st : VTOR_OK;
}

/* One scan of a write transaction that makes the change itself at the
 * pause (where the scan gets that far), then commits it, or rolls back a
 * change the device had no room for. */
static void writer_scan_paused(pause_ctx_t *c, vtor_txn_fn fn)
{
    vtor_status_t st;
    memset(&c->done, 0, sizeof(c->done));
    c->change_st = VTOR_OK;
    seen = now;
    st = vtor_transaction_write(&db, fn, c);
    TK_CHECK_EQ(st, c->change_st);
    if (st == VTOR_OK && c->done.step != 0U)
    {
        model_apply(&c->done);
    }
}

/* The table and index scans in write transactions. */
static void writer_scans_paused(pause_ctx_t *c, uint32_t pause, int64_t val)
{
    unsigned kept = c->kept;
    c->own = true;
    c->pause = pause;
    c->val = val;
    writer_scan_paused(c, table_fn);
    c->pause = pause / 8U + 1U;
    c->val = val + 1;
    writer_scan_paused(c, index_fn);
    c->own_kept += c->kept - kept;
    c->kept = kept;
    c->own = false;
}

/* Every kind of change at pauses on the first leaf, within later leaves and
 * near the end; each read transaction then sees the state the last one left.
 * evict: each change of a writer's scan is followed by the eviction of the
 * nodes it started and dropped again. */
static void paused_scans(bool evict)
{
    static const uint32_t pauses[] = {5U, 9U, 23U, 150U, 311U, 640U, 797U};
    pause_ctx_t c;
    int64_t val = 2000;
    start(11U);
    memset(&c, 0, sizeof(c));
    c.evict = evict;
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
            writer_scans_paused(&c, pauses[p], ++val);
            val++;
        }
    }
    /* Without a lock, the scans did go on from a kept place in a leaf at
     * most pauses; with one, they never keep a place (a step per row would
     * take the lock per row). */
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    TK_CHECK(c.kept > (unsigned)CH_COUNT * 3U);
    TK_CHECK(c.own_kept > (unsigned)CH_COUNT * 3U);
#else
    TK_CHECK(c.kept == 0U);
    TK_CHECK(c.own_kept == 0U);
#endif
    /* The writer's changes did drop nodes they had started. */
    TK_CHECK(!evict || c.evicted > 0U);
    printf("paused scans: %u, %u paused with a place kept in a leaf (%u of the writer's), %u dropped nodes evicted\n",
           c.scans, c.kept, c.own_kept, c.evicted);
    flashsim_destroy(&sim);
}

static void test_paused_scans_keep_their_snapshot(void)
{
    paused_scans(false);
}

static void test_writer_scans_past_dropped_nodes(void)
{
    paused_scans(true);
}

TK_MAIN(TK_CASE(test_paused_scans_keep_their_snapshot), TK_CASE(test_writer_scans_past_dropped_nodes))
