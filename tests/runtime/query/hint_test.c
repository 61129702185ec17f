/* Gets that first try the leaf of the previous get (vtor_<t>_get_near_ and
 * the leaf hint an index scan keeps): every answer is checked against a model
 * of the snapshot the read transaction entered, while the hinted leaf is
 * evicted from a four-block cache, a key lies outside it or in a gap of it,
 * a writer commits in the middle of a read transaction (the leaf then
 * changes under the hint, or splits), and a hint kept in one snapshot is
 * offered in the next. */
#include "hint_model.h"

/* ---- reads ---- */

static unsigned checked;

/* One hinted get of id, judged by the snapshot's model. */
static void check_get(vtor_txn_t *txn, vtor_leaf_hint_t *hint, uint32_t id)
{
    vtor_item_row_t r;
    vtor_status_t st = vtor_item_get_near_(txn, id, &r, hint);
    checked++;
    if (id <= MAX_ID && seen.has[id])
    {
        TK_CHECK_EQ(st, VTOR_OK);
        TK_CHECK_EQ_U(r.id, id);
        TK_CHECK_EQ(r.val, seen.val[id]);
        TK_CHECK_EQ_U(r.grp, grp_of(id));
    }
    else
    {
        TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
    }
}

static uint32_t next_rand(uint32_t *s)
{
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

typedef struct
{
    vtor_leaf_hint_t *hint;
    const change_t *meanwhile; /* committed halfway, or NULL */
} read_ctx_t;

/* In key order (the hint mostly holds), with keys in the gaps and past the
 * ends; then at random (the hint mostly misses, and the small cache evicts
 * its leaf); a commit halfway when asked. */
static vtor_status_t read_fn(vtor_txn_t *txn, void *ctx)
{
    const read_ctx_t *c = (const read_ctx_t *)ctx;
    uint32_t s = 0x2545F491U;
    uint64_t leaf = 0U;
    unsigned kept = 0U;
    for (uint32_t id = 0U; id <= MAX_ID + 3U; id++)
    {
        check_get(txn, c->hint, id);
        if (id == MAX_ID / 2U && c->meanwhile != NULL)
        {
            commit_meanwhile(c->meanwhile);
        }
        /* Neighbouring keys mostly share the leaf the hint names. */
        kept += c->hint->_valid != 0U && c->hint->_leaf == leaf;
        leaf = c->hint->_leaf;
    }
    TK_CHECK(kept > MAX_ID / 2U);
    for (unsigned i = 0U; i < 3000U; i++)
    {
        uint32_t id = next_rand(&s) % (MAX_ID + 8U);
        check_get(txn, c->hint, id);
        /* The same key again, and its neighbours: through the hint. */
        check_get(txn, c->hint, id);
        check_get(txn, c->hint, id + 1U);
        check_get(txn, c->hint, id == 0U ? 0U : id - 1U);
    }
    return VTOR_OK;
}

static void read_all(vtor_leaf_hint_t *hint, const change_t *meanwhile)
{
    read_ctx_t ctx = {hint, meanwhile};
    seen = now;
    TK_REQUIRE(vtor_transaction_read(&db, read_fn, &ctx) == VTOR_OK);
}

/* An index scan's rows, read through the hint its scan keeps, judged by the
 * model of the snapshot. */
static vtor_status_t group_fn(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    for (uint16_t g = 0U; g < GROUPS; g++)
    {
        vtor_query_in_group_iter_t it;
        vtor_query_in_group_row_t row;
        vtor_status_t st;
        uint32_t want = 0U, got = 0U;
        for (uint32_t id = 0U; id <= MAX_ID; id++)
        {
            want += seen.has[id] && grp_of(id) == g;
        }
        if (vtor_query_in_group_open(txn, g, &it) != VTOR_OK)
        {
            TK_FAIL("InGroup open");
            return VTOR_OK;
        }
        while ((st = vtor_query_in_group_next(txn, &it, &row)) == VTOR_OK)
        {
            TK_CHECK(row.id <= MAX_ID && seen.has[row.id]);
            TK_CHECK_EQ_U(row.grp, g);
            TK_CHECK_EQ(row.val, row.id <= MAX_ID ? seen.val[row.id] : 0);
            got++;
        }
        TK_CHECK_EQ(st, VTOR_DONE);
        TK_CHECK_EQ_U(got, want);
    }
    return VTOR_OK;
}

static void test_hinted_gets_follow_the_snapshot(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(7);
    static vtor_leaf_hint_t hint;
    const change_t load = {2U, MAX_ID, 2U, 1000};        /* even ids: gaps at odd ones */
    const change_t rewrite = {2U, MAX_ID, 4U, 2000};     /* the values of half of them */
    const change_t fill = {401U, 1201U, 2U, 3000};       /* odd ids: leaves split */
    const change_t drop = {300U, 900U, 6U, 0};           /* rows deleted */
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5AA95E0000000007)) == VTOR_OK);
    memset(&now, 0, sizeof(now));
    memset(&hint, 0, sizeof(hint));
    apply(&load);
    read_all(&hint, NULL);
    /* Commits while a reader's hint names a leaf they change, append to or
     * split; the reader keeps its snapshot, and its next transaction (the
     * hint still naming the old snapshot's leaf) sees the new state. */
    read_all(&hint, &rewrite);
    read_all(&hint, &fill);
    read_all(&hint, &drop);
    read_all(&hint, NULL);
    /* The public get, without a hint, agrees. */
    TK_REQUIRE(vtor_transaction_read(&db, group_fn, NULL) == VTOR_OK);
    printf("hinted gets checked: %u\n", checked);
    flashsim_destroy(&sim);
}

/* A hint whose leaf is not the one it names (a forged block, tag or root)
 * is passed over; a forged guess of where the key stands in the leaf (past
 * the order's end, on a neighbour, on another key's records) is tested and
 * not believed. */
static vtor_status_t forged_fn(vtor_txn_t *txn, void *ctx)
{
    vtor_leaf_hint_t good;
    (void)ctx;
    memset(&good, 0, sizeof(good));
    check_get(txn, &good, 100U);
    TK_CHECK(good._valid != 0U);
    for (unsigned k = 0U; k < 5U; k++)
    {
        for (uint32_t id = 90U; id < 1500U; id += 37U)
        {
            vtor_leaf_hint_t h = good;
            if (k == 4U)
            {
                /* The hint's own leaf, every entry of its order and past
                 * it guessed: on an older record of the key, on a delete,
                 * on a neighbour. Each gives the snapshot's answer. */
                for (uint32_t g = 0U; g <= 160U; g++)
                {
                    h = good;
                    h._next = (uint16_t)(g < 160U ? g : UINT16_MAX);
                    check_get(txn, &h, 100U + (id - 90U) / 37U);
                }
                continue;
            }
            if (k == 0U)
            {
                h._leaf_tag++;
            }
            else if (k == 1U)
            {
                h._leaf = txn->sb->table_roots[0].replicas[0];
            }
            else if (k == 2U)
            {
                h._root++;
            }
            else
            {
                h._snap_seq--;
            }
            check_get(txn, &h, id);
        }
    }
    return VTOR_OK;
}

static void test_forged_hints_are_passed_over(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(9);
    const change_t load = {1U, MAX_ID, 3U, 77};
    const change_t rewrite = {1U, MAX_ID, 6U, 88}; /* a newer record beside every other one */
    const change_t drop = {100U, 150U, 9U, 0};     /* and a delete beside a few */
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5AA95E0000000009)) == VTOR_OK);
    memset(&now, 0, sizeof(now));
    apply(&load);
    apply(&rewrite);
    apply(&drop);
    seen = now;
    TK_REQUIRE(vtor_transaction_read(&db, forged_fn, NULL) == VTOR_OK);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_hinted_gets_follow_the_snapshot), TK_CASE(test_forged_hints_are_passed_over))
