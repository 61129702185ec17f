/* Prefix scans opened again on one iterator with prefixes that climb past
 * the leaf the last scan reached (an index join's inner side, its outer rows
 * in key order): such a scan starts in the leaf
 * that the internal node kept above the last leaf gives for the prefix,
 * instead of at the root. Each scan must give exactly its group's rows of
 * the reader's snapshot, for climbs that stay in the leaf, step to the next
 * one and skip many, while a writer commits beside the reader halfway (rows
 * put into the gaps ahead, enough to split leaves and the kept node; rows
 * ahead deleted, emptying leaves; new values), in a cache of a few blocks
 * too, where the kept node is evicted under the scan. */
#define GROUPS 267U /* odd: every group holds even ids, which start loads */
#include "group_scan.h"

typedef struct
{
    uint16_t climb; /* groups from one scan to the next */
    change_t change;
} climb_case_t;

typedef struct
{
    const climb_case_t *c;
    unsigned scans;
    unsigned node_kept; /* re-opens that kept the node above the last leaf */
} climb_ctx_t;

static vtor_status_t climb_fn(vtor_txn_t *txn, void *ctx)
{
    climb_ctx_t *x = (climb_ctx_t *)ctx;
    static vtor_prefix_iter_t it; /* static: a join's iterator lives in the query's */
    unsigned n = 0U;
    for (uint32_t g = 0U; g < GROUPS; g += x->c->climb, n++)
    {
        if (open_group(txn, &it, (uint16_t)g, n > 0U) != VTOR_OK)
        {
            TK_FAIL("open of group %u", (unsigned)g);
            return VTOR_ERR_PARAM;
        }
        x->node_kept += n > 0U && it._raw._parent_count != 0U;
        x->scans++;
        if (n == 4U)
        {
            commit_meanwhile(&x->c->change);
        }
        drain_group(txn, &it, &seen, (uint16_t)g);
    }
    return VTOR_OK;
}

static void test_climbing_reopens_keep_their_snapshot(void)
{
    /* Each change touches groups the scans read before it and groups
     * still ahead of them. */
    static const climb_case_t cases[] = {
        {1U, {5U, MAX_ID, 2U, 0}},       /* deletes of ids that hold no row: no change */
        {2U, {11U, MAX_ID, 2U, 7000}},   /* the gaps filled: leaves and nodes split */
        {3U, {16U, MAX_ID, 1U, 0}},      /* every row from 16 on deleted: leaves emptied */
        {7U, {36U, 900U, 3U, 7100}},     /* new values and new rows, part of the way */
        {25U, {126U, MAX_ID, 2U, 7200}}, /* far climbs over split leaves */
        {60U, {301U, MAX_ID, 1U, 7300}}, /* climbs past whole leaves */
    };
    uint64_t seed = 40U;
    unsigned kept = 0U;
    for (size_t i = 0U; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        climb_ctx_t x;
        memset(&x, 0, sizeof(x));
        x.c = &cases[i];
        start(seed++);
        seen = now;
        TK_REQUIRE(vtor_transaction_read(&db, climb_fn, &x) == VTOR_OK);
        kept += x.node_kept;
        printf("climb %u: %u scans, %u re-opens with the node kept\n", (unsigned)cases[i].climb, x.scans,
               x.node_kept);
        flashsim_destroy(&sim);
    }
    /* The node above the last leaf outlives a re-open (compact code keeps
     * none). */
    TK_CHECK(VTOR_COMPACT_CODE || kept > 0U);
}

TK_MAIN(TK_CASE(test_climbing_reopens_keep_their_snapshot))
