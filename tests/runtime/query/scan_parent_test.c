/* Full scans that take the next leaf from the internal node kept above the
 * leaf they spent (without a lock, where batches step through a kept leaf):
 * in a tree of small blocks, a reader pauses a table scan at places spread
 * over the table, a writer commits beside it (rows put into the gaps after
 * the pause, enough to split the leaves the scan goes on through and add
 * pivots to the kept node or replace it; those rows deleted, emptying
 * leaves; new values), and the scan must go on with exactly the rows of its
 * snapshot. Run in a cache of a few blocks too, where the kept node and the
 * next leaf are evicted under the scan. */
#include "hint_model.h"

typedef enum
{
    CH_FILL,    /* the gaps after the pause filled: leaves and nodes split */
    CH_DELETE,  /* the rows after the pause deleted: leaves and nodes retired */
    CH_REWRITE, /* new values around the pause and far after it */
    CH_COUNT
} change_kind_t;

typedef struct
{
    change_kind_t kind;
    uint32_t pause;      /* rows read before the commit */
    int64_t val;         /* the values the change writes */
    unsigned in_node;    /* pauses with a node kept above the scan's leaf */
    unsigned scans;
} pause_ctx_t;

static change_t change_at(change_kind_t kind, uint32_t k, int64_t val)
{
    change_t c = {k + 1U, k + 300U, 1U, val};
    if (kind == CH_DELETE)
    {
        c.val = 0;
    }
    else if (kind == CH_REWRITE)
    {
        c.from = k > 8U ? k - 8U : 1U;
        c.to = MAX_ID;
        c.step = 3U;
    }
    return c;
}

static void table_scan_paused(vtor_txn_t *txn, pause_ctx_t *c)
{
    vtor_item_iter_t it;
    vtor_item_row_t r;
    vtor_status_t st;
    uint32_t want = 1U; /* the next id the snapshot holds, from here */
    uint32_t got = 0U;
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
        want = r.id + 1U;
        if (++got == c->pause && !changed)
        {
            change_t ch = change_at(c->kind, r.id, c->val);
            c->in_node += it._raw._parent_count != 0U;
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

static vtor_status_t table_fn(vtor_txn_t *txn, void *ctx)
{
    table_scan_paused(txn, (pause_ctx_t *)ctx);
    return VTOR_OK;
}

/* Each kind of change at pauses spread over the table; each read
 * transaction sees the state the last one left, so later rounds scan
 * trees that earlier commits split and emptied. */
static void test_scans_from_kept_nodes_keep_their_snapshot(void)
{
    static const uint32_t pauses[] = {3U, 40U, 97U, 180U, 260U, 333U, 421U, 555U, 700U};
    pause_ctx_t c;
    int64_t val = 3000;
    start(13U);
    memset(&c, 0, sizeof(c));
    for (unsigned round = 0U; round < 2U; round++)
    {
        for (unsigned kind = 0U; kind < (unsigned)CH_COUNT; kind++)
        {
            for (size_t p = 0U; p < sizeof(pauses) / sizeof(pauses[0]); p++)
            {
                c.kind = (change_kind_t)kind;
                c.pause = pauses[p];
                c.val = ++val;
                seen = now;
                TK_REQUIRE(vtor_transaction_read(&db, table_fn, &c) == VTOR_OK);
            }
            /* The rows back for the next kind: the gaps open, the rest full. */
            {
                change_t refill = {2U, MAX_ID, 2U, ++val};
                change_t gaps = {1U, MAX_ID, 2U, 0};
                apply(&gaps);
                apply(&refill);
            }
        }
    }
    /* The scans went on from a kept node at most pauses. */
    TK_CHECK(c.in_node * 2U > c.scans);
    printf("paused scans: %u, %u with a node kept\n", c.scans, c.in_node);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_scans_from_kept_nodes_keep_their_snapshot))
