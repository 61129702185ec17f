/* Write and read transactions against a reference model: a scripted random
 * workload (inserts, replacements, deletes, overflow values, root splits,
 * rollbacks; delta and full superblock records and ring rotation come with
 * the volume) compared after every transaction and after every restart; and
 * the edge cases of the transaction entry points.
 *
 * TXN_MODEL_TXNS in the environment sets the number of transactions
 * (default 160; long soaks use many thousands). */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "txn_harness.h"
#include "in_use_views.h"

static txh_model_t model;

static uint32_t env_count(const char *name, uint32_t dflt)
{
    const char *v = getenv(name);
    if (v == NULL || *v == '\0')
    {
        return dflt;
    }
    return (uint32_t)strtoul(v, NULL, 10);
}

static void run_model(uint64_t seed, uint32_t ovf_permille)
{
    uint32_t n = env_count("TXN_MODEL_TXNS", 160U);
    uint32_t restart_every = env_count("TXN_MODEL_RESTART_EVERY", 37U);
    uint32_t i;
    uint32_t committed = 0U;
    uint32_t rolled = 0U;
    uint32_t restarts = 0U;
    uint64_t seq_before;
    txh_ovf_permille = ovf_permille;
    txh_rollback_pct = (uint32_t)env_count("TXN_MODEL_ROLLBACK_PCT", 12U);
    txh_max_ops = 8U;
    memset(&model, 0, sizeof model);
    txh_device(txh_medium(), seed);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < n; i++)
    {
        txh_txn_t t;
        uint32_t epoch = txh_db.commit_epoch;
        vtor_status_t st;
        seq_before = txh_db.seq_high_water;
        st = txh_run(seed, i, i + 1U, &t);
        if (t.rollback)
        {
            TK_CHECK_EQ(st, TXH_ROLLBACK_ST);
            TK_CHECK_EQ_U(txh_db.commit_epoch, epoch);
            rolled++;
        }
        else
        {
            if (st != VTOR_OK)
            {
                TK_FAIL("transaction %u: %d", (unsigned)i, (int)st);
                return;
            }
            txh_model_apply(&model, &t, i + 1U);
            TK_CHECK_EQ_U(txh_db.commit_epoch, epoch + 1U);
            committed++;
        }
        /* Every transaction takes a sequence above every earlier one. */
        TK_CHECK(txh_db.seq_high_water > seq_before);
        if (txh_compare(&model, "after a transaction") != 0)
        {
            TK_FAIL("transaction %u (seed %llu)", (unsigned)i, (unsigned long long)seed);
            return;
        }
        if (i % restart_every == restart_every - 1U)
        {
            vtor_superblock_t before = txh_db.superblock;
            /* What flash holds under the writer's superblock, without the cache. */
            {
                uint32_t c;
                for (c = 0U; c < VTOR_CACHE_BLOCKS; c++)
                {
                    txh_db.rcache.slots[c].valid = false;
                }
                if (txh_compare(&model, "cache dropped") != 0)
                {
                    TK_FAIL("cache dropped after transaction %u", (unsigned)i);
                    return;
                }
            }
            restarts++;
            TK_REQUIRE(txh_mount() == VTOR_OK);
            TK_CHECK(memcmp(before.table_roots, txh_db.superblock.table_roots, sizeof before.table_roots) == 0);
            if (txh_compare(&model, "after a restart") != 0)
            {
                TK_FAIL("restart after transaction %u", (unsigned)i);
                return;
            }
        }
    }
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&model, "after the last restart") == 0);
    TK_CHECK(committed > 0U && rolled > 0U && restarts > 0U);
    TK_CHECK_EQ(txh_data_loss, 0);
}

static void test_model_small_values(void)
{
    run_model(1U, 0U);
}

static void test_model_with_overflow_values(void)
{
    run_model(2U, 40U);
}

/* ---- Entry points ----------------------------------------------------------- */

static vtor_status_t cb_return_ctx(vtor_txn_t *txn, void *ctx)
{
    (void)txn;
    return *(const vtor_status_t *)ctx;
}

static vtor_status_t cb_insert_then(vtor_txn_t *txn, void *ctx)
{
    vtor_block_ref_t *root = &txn->db->superblock.table_roots[0];
    uint8_t key[4] = {0, 0, 0, 7};
    uint8_t val[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    vtor_status_t st = vtor_betree_insert_msg(txn, root, (uint8_t)VTOR_MSG_INSERT, key, 4U, val, 8U, root, txh_rc(0U),
                                              VTOR_OWNER_TABLE(0U));
    if (st != VTOR_OK)
    {
        return st;
    }
    return *(const vtor_status_t *)ctx;
}

static bool key7_visible(void)
{
    txh_model_t m;
    memset(&m, 0, sizeof m);
    return !txh_matches(&m);
}

static void test_callback_status_rolls_back(void)
{
    static const vtor_status_t statuses[] = {VTOR_DONE, VTOR_ERR_NOT_FOUND, VTOR_ERR_FULL, VTOR_ERR_PARAM};
    size_t k;
    txh_device(txh_medium(), 5U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (k = 0U; k < sizeof statuses / sizeof statuses[0]; k++)
    {
        uint64_t floor = txh_db.superblock.seq_floor;
        uint64_t hw = txh_db.seq_high_water;
        uint32_t epoch = txh_db.commit_epoch;
        uint64_t freeb = vtor_free_blocks(&txh_db);
        uint32_t i;
        TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_insert_then, (void *)&statuses[k]), statuses[k]);
        TK_CHECK_EQ_U(txh_db.commit_epoch, epoch);
        TK_CHECK(txh_db.superblock.seq_floor >= floor);
        TK_CHECK(txh_db.seq_high_water > hw);
        TK_CHECK_EQ_U(txh_db.superblock.table_roots[0].replicas[0], 0U);
        TK_CHECK_EQ_U(vtor_free_blocks(&txh_db), freeb);
        for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
        {
            TK_CHECK(!txh_db.rcache.slots[i].valid);
        }
        TK_CHECK(!key7_visible());
#if VTOR_WITH_INTERNAL_ASSERTS
        if (statuses[k] == VTOR_ERR_FULL)
        {
            TK_CHECK_EQ(vtor_debug_last_full_site(&txh_db), 61);
        }
#endif
    }
    /* A committed transaction after them takes a new, higher sequence. */
    {
        vtor_status_t ok = VTOR_OK;
        uint64_t hw = txh_db.seq_high_water;
        TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_insert_then, &ok), VTOR_OK);
        TK_CHECK(txh_db.superblock.commit_seq > hw);
        TK_CHECK(key7_visible());
        TK_REQUIRE(txh_mount() == VTOR_OK);
        TK_CHECK(key7_visible());
    }
}

static void test_bad_arguments(void)
{
    vtor_status_t ok = VTOR_OK;
    vtor_db_t blank;
    memset(&blank, 0, sizeof blank);
    txh_device(txh_medium(), 6U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(NULL, cb_return_ctx, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, NULL, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_write(&blank, cb_return_ctx, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_read(NULL, cb_return_ctx, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, NULL, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_read(&blank, cb_return_ctx, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ_U(txh_db.query_count[0], 0U);
    TK_CHECK_EQ_U(txh_db.query_count[1], 0U);
    /* Inside the corruption callback neither may start. */
    vtor_corruption_enter_(&txh_db);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_return_ctx, &ok), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_return_ctx, &ok), VTOR_ERR_PARAM);
    vtor_corruption_leave_(&txh_db);
    /* The callback's status is the result of a read, whatever it is. */
    {
        vtor_status_t nf = VTOR_ERR_NOT_FOUND;
        vtor_status_t done = VTOR_DONE;
        TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_return_ctx, &nf), VTOR_ERR_NOT_FOUND);
        TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_return_ctx, &done), VTOR_DONE);
        TK_CHECK_EQ_U(txh_db.query_count[0] + txh_db.query_count[1], 0U);
    }
    /* Space figures: nothing for a closed handle. */
    TK_CHECK_EQ_U(vtor_free_blocks(NULL), 0U);
    TK_CHECK_EQ_U(vtor_used_blocks(&blank), 0U);
    TK_CHECK_EQ_U(vtor_free_bytes(&blank), 0U);
    TK_CHECK_EQ_U(vtor_used_bytes(NULL), 0U);
    TK_CHECK_EQ_U(vtor_free_blocks(&txh_db) + vtor_used_blocks(&txh_db), VTOR_PHYSICAL_BLOCK_COUNT);
    TK_CHECK_EQ_U(vtor_free_blocks(&txh_db),
                  ((uint64_t)VTOR_BLOCK_COUNT - VTOR_METADATA_BLOCKS - VTOR_RESERVED_BLOCKS) * VTOR_BLOCKS_PER_LOGICAL);
    TK_CHECK_EQ_U(vtor_free_bytes(&txh_db), vtor_free_blocks(&txh_db) * VTOR_PHYSICAL_BLOCK_SIZE);
    /* Every block in use: nothing free, everything used. */
    {
        uint32_t saved[VTOR_ARRAY_LEN(txh_db.in_use_bitmap)];
        memcpy(saved, txh_db.in_use_bitmap, sizeof saved);
        memset(txh_db.in_use_bitmap, 0xFF, sizeof txh_db.in_use_bitmap);
        TK_CHECK_EQ_U(vtor_free_blocks(&txh_db), 0U);
        TK_CHECK_EQ_U(vtor_used_blocks(&txh_db), VTOR_PHYSICAL_BLOCK_COUNT);
        memcpy(txh_db.in_use_bitmap, saved, sizeof saved);
    }
}

#if VTOR_WITH_INTERNAL_ASSERTS
/* The debug functions of the runtime's tests. */
static void test_debug_functions(void)
{
    vtor_status_t ok = VTOR_OK;
    uint64_t p;
    txh_device(txh_medium(), 9U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    TK_CHECK_EQ(vtor_debug_max_depth(NULL), 0);
    TK_CHECK_EQ(vtor_debug_last_full_site(NULL), 0);
    TK_CHECK_EQ(vtor_debug_subtree_growths(NULL), 0);
    TK_CHECK_EQ(vtor_debug_superblock_pack_size(NULL), 0);
    TK_CHECK_EQ(vtor_debug_bad_block_test(NULL, 5U), 0);
    TK_CHECK_EQ(vtor_debug_bad_block_chain_block_count(NULL), 0);
    vtor_debug_force_io_outcome(NULL, 5U, -3);
    TK_CHECK(vtor_debug_superblock_pack_size(&txh_db) > 0U);
    TK_CHECK(vtor_debug_superblock_pack_size(&txh_db) <= VTOR_SB_DISK_BYTES);
    /* A data block away from everything in use so far. */
    p = vtor_logical_to_physical_block(VTOR_BLOCK_COUNT - VTOR_RESERVED_BLOCKS - 1U);
    vtor_debug_force_io_outcome(&txh_db, p, 0);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_return_ctx, &ok), VTOR_OK);
    TK_CHECK_EQ(vtor_debug_bad_block_test(&txh_db, p), 0);
    TK_CHECK(!txh_db.active_writer_);
    /* A failed I/O outcome retires the block at the next write transaction. */
    vtor_debug_force_io_outcome(&txh_db, p, -3);
    TK_CHECK(!txh_db.active_writer_);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_return_ctx, &ok), VTOR_OK);
    TK_CHECK_EQ(vtor_debug_bad_block_test(&txh_db, p), 1);
    TK_CHECK(vtor_debug_bad_block_chain_block_count(&txh_db) >= 1U);
    TK_CHECK_EQ(vtor_debug_last_full_site(&txh_db), 0);
    TK_CHECK_EQ(vtor_debug_subtree_growths(&txh_db), 0);
}
#endif

/* ---- Nesting ----------------------------------------------------------------- */

typedef struct
{
    vtor_status_t inner;
    int depth;
    bool saw_key7;
} nest_t;

static vtor_status_t cb_nested_write(vtor_txn_t *txn, void *ctx)
{
    nest_t *n = (nest_t *)ctx;
    vtor_status_t ok = VTOR_OK;
    (void)txn;
    n->inner = vtor_transaction_write(&txh_db, cb_return_ctx, &ok);
    return VTOR_OK;
}

static vtor_status_t cb_see_key7(vtor_txn_t *txn, void *ctx)
{
    nest_t *n = (nest_t *)ctx;
    uint8_t key[4] = {0, 0, 0, 7};
    uint8_t val[16];
    uint32_t vl = 0U;
    n->saw_key7 = txn->sb->table_roots[0].replicas[0] != 0U &&
                  vtor_betree_lookup(txn, &txn->sb->table_roots[0], txh_rc(0U), key, 4U, val, sizeof val, &vl,
                                     VTOR_OWNER_TABLE(0U)) == VTOR_OK;
    return VTOR_OK;
}

/* Inserts key 7, then reads inside the same write callback. */
static vtor_status_t cb_insert_and_read(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t ok = VTOR_OK;
    vtor_status_t st = cb_insert_then(txn, &ok);
    if (st != VTOR_OK)
    {
        return st;
    }
    return vtor_transaction_read(&txh_db, cb_see_key7, ctx);
}

/* Inside a read, writes twice: the second commit would have to replace the
 * snapshot this very reader holds. */
static vtor_status_t cb_write_in_read(vtor_txn_t *txn, void *ctx)
{
    nest_t *n = (nest_t *)ctx;
    vtor_status_t ok = VTOR_OK;
    const vtor_superblock_t *mine = txn->sb;
    uint64_t seq = mine->commit_seq;
    vtor_status_t first = vtor_transaction_write(&txh_db, cb_insert_then, &ok);
    vtor_status_t second = vtor_transaction_write(&txh_db, cb_return_ctx, &ok);
    n->inner = first;
    n->depth = (int)second;
    /* The reader's snapshot did not change under it. */
    n->saw_key7 = mine->commit_seq == seq;
    return VTOR_OK;
}

static void test_nesting(void)
{
    nest_t n;
    bool threads = strcmp(VTOR_TEST_LOCK, "mtx") == 0 || strcmp(VTOR_TEST_LOCK, "pthread") == 0;
    txh_device(txh_medium(), 7U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    /* A write inside a write callback: refused, never waited for. */
    memset(&n, 0, sizeof n);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_nested_write, &n), VTOR_OK);
    TK_CHECK_EQ(n.inner, threads ? VTOR_ERR_PARAM : VTOR_ERR_BUSY);
    /* A read inside a write callback sees the last published state. */
    memset(&n, 0, sizeof n);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_insert_and_read, &n), VTOR_OK);
    TK_CHECK(!n.saw_key7);
    memset(&n, 0, sizeof n);
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_see_key7, &n), VTOR_OK);
    TK_CHECK(n.saw_key7);
    /* Writes while this thread holds a read: never a wait for itself. */
    memset(&n, 0, sizeof n);
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_write_in_read, &n), VTOR_OK);
    if (threads)
    {
        TK_CHECK_EQ(n.inner, VTOR_ERR_PARAM);
        TK_CHECK_EQ(n.depth, VTOR_ERR_PARAM);
    }
    else
    {
        TK_CHECK_EQ(n.inner, VTOR_OK);
        TK_CHECK_EQ(n.depth, VTOR_ERR_BUSY);
    }
    TK_CHECK(n.saw_key7);
    TK_CHECK_EQ_U(txh_db.query_count[0] + txh_db.query_count[1], 0U);
    /* Afterwards writes go through again. */
    {
        vtor_status_t ok = VTOR_OK;
        TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_return_ctx, &ok), VTOR_OK);
        TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_return_ctx, &ok), VTOR_OK);
    }
}

/* More failed transactions than one durable range of sequences holds: the
 * next range is made durable before use, no sequence comes back after a
 * restart, and a commit after them is there after the restart. */
static void test_sequence_ranges_renew(void)
{
    vtor_status_t nf = VTOR_ERR_NOT_FOUND;
    vtor_status_t ok = VTOR_OK;
    uint32_t i;
    uint64_t hw;
    txh_device(txh_medium(), 8U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < (uint32_t)VTOR_SEQ_RESERVATION_BATCH + 40U; i++)
    {
        uint64_t floor = txh_db.superblock.seq_floor;
        TK_REQUIRE(vtor_transaction_write(&txh_db, cb_insert_then, &nf) == VTOR_ERR_NOT_FOUND);
        TK_CHECK(txh_db.superblock.seq_floor >= floor);
        TK_CHECK(txh_db.seq_high_water <= txh_db.superblock.seq_floor);
    }
    hw = txh_db.seq_high_water;
    TK_CHECK(hw > (uint64_t)VTOR_SEQ_RESERVATION_BATCH);
    TK_CHECK(!key7_visible());
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_db.seq_high_water > hw);
    TK_CHECK(!key7_visible());
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_insert_then, &ok), VTOR_OK);
    TK_CHECK(txh_db.superblock.commit_seq > hw);
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(key7_visible());
}

/* ---- Space ------------------------------------------------------------------ */

/* Restarts, and counts the blocks whose use the running handle and the
 * restarted one (which takes the in-use set from the stored bitmap and the
 * commit logs, or rebuilds it from the trees) see differently beyond what
 * in_use_views.h allows: the chunk blocks the open moved, and blocks still
 * waiting for readers. */
static uint32_t in_use_differs_after_restart(void)
{
    static tk_in_use_view_t before;
    tk_in_use_take(&before, &txh_db);
    if (txh_mount() != VTOR_OK)
    {
        return UINT32_MAX;
    }
    return tk_in_use_differs(&before, &txh_db);
}

/* Replaced and deleted values give their overflow blocks back once no
 * snapshot reaches them: a long run of overwrites of a few keys with large
 * values keeps the free space steady, and the in-use set a restart rebuilds
 * from the trees is exactly the one the running handle ends with. */
static void test_replaced_overflow_chains_are_freed(void)
{
    uint32_t n = env_count("TXN_SPACE_TXNS", 300U);
    uint64_t start_free = 0U;
    uint64_t min_free = UINT64_MAX;
    vtor_status_t ok = VTOR_OK;
    uint32_t i;
    memset(&model, 0, sizeof model);
    txh_device(txh_medium(), 31U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < n; i++)
    {
        txh_txn_t t;
        txh_work_t w;
        uint32_t k;
        vtor_status_t st;
        memset(&t, 0, sizeof t);
        /* Every seventh rolls back; the others replace values of four keys
         * per tree, now and then with an inline value or a deletion. */
        t.rollback = i % 7U == 6U;
        t.n = 3U;
        for (k = 0U; k < t.n; k++)
        {
            txh_op_t *op = &t.ops[k];
            uint32_t r = i * 3U + k;
            op->slot = (uint8_t)(r % TXH_SLOTS);
            op->id = (r / TXH_SLOTS) % 4U;
            op->kind = r % 11U == 5U ? 1U : 0U;
            op->len = r % 13U == 3U ? 10U : txh_inline_cap(op->slot) + 1U + (r * 977U) % (2U * VTOR_BLOCK_SIZE);
        }
        w.t = &t;
        w.ver = i + 1U;
        st = vtor_transaction_write(&txh_db, txh_apply_cb, &w);
        if (st != (t.rollback ? TXH_ROLLBACK_ST : VTOR_OK))
        {
            TK_FAIL("transaction %u gave %d with %llu blocks free", (unsigned)i, (int)st,
                    (unsigned long long)vtor_free_blocks(&txh_db));
            return;
        }
        txh_model_apply(&model, &t, i + 1U);
        if (i == 20U)
        {
            start_free = vtor_free_blocks(&txh_db);
        }
        if (i >= 20U && vtor_free_blocks(&txh_db) < min_free)
        {
            min_free = vtor_free_blocks(&txh_db);
        }
    }
    TK_CHECK(txh_compare(&model, "after the overwrites") == 0);
    /* Each replacement retires a chain of up to three blocks per replica. */
    TK_CHECK(min_free + start_free / 4U >= start_free);
    /* Two empty commits free what the last ones retired. */
    TK_REQUIRE(vtor_transaction_write(&txh_db, cb_return_ctx, &ok) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&txh_db, cb_return_ctx, &ok) == VTOR_OK);
    TK_CHECK_EQ_U(in_use_differs_after_restart(), 0U);
    TK_CHECK(txh_compare(&model, "after a restart") == 0);
    TK_CHECK_EQ(txh_data_loss, 0);
}

#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
/* Keys first..first+n-1 of both trees, each with a value in an overflow
 * chain of its own. */
static void chain_values_txn(txh_txn_t *t, uint32_t first, uint32_t n)
{
    uint32_t k;
    memset(t, 0, sizeof *t);
    t->n = n;
    for (k = 0U; k < n; k++)
    {
        txh_op_t *op = &t->ops[k];
        op->slot = (uint8_t)(k % TXH_SLOTS);
        op->id = first + k;
        op->len = txh_inline_cap(op->slot) + 1U + (k * 977U) % (2U * VTOR_BLOCK_SIZE);
    }
}

/* Under this strategy the snapshot lock is only tried: held by something
 * else (a reader starting in an interrupt) as the commit publishes, it
 * leaves the commit durable but unpublished. */
static vtor_status_t cb_apply_then_hold_snapshot_lock(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = txh_apply_cb(txn, ctx);
    txh_db.snapshot_spin = 1;
    return st;
}

typedef struct
{
    const txh_txn_t *t;
    const txh_model_t *m;
    vtor_status_t write_st;
    int bad;
    char why[160];
} old_reader_t;

/* Holds the published snapshot while a write transaction takes fresh
 * blocks, then reads that snapshot through. */
static vtor_status_t cb_write_under_the_old_snapshot(vtor_txn_t *txn, void *ctx)
{
    old_reader_t *r = (old_reader_t *)ctx;
    r->write_st = txh_run_txn(r->t, 3U);
    r->bad = txh_compare_txn(txn, r->m, r->why, sizeof r->why);
    return VTOR_OK;
}
#endif

/* A commit that cannot publish keeps the blocks it retired: readers keep the
 * older snapshot, which still names them, so none is freed (and taken by a
 * later write) before a later publication; then they are freed. */
static void test_unpublished_commit_keeps_its_retired_blocks(void)
{
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    static uint32_t in_use[VTOR_ARRAY_LEN(txh_db.in_use_bitmap)];
    static txh_model_t before;
    txh_txn_t t;
    txh_txn_t t2;
    txh_work_t w;
    old_reader_t r;
    vtor_status_t ok = VTOR_OK;
    uint64_t b;
    uint32_t freed = 0U;
    memset(&model, 0, sizeof model);
    txh_device(txh_medium(), 41U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    chain_values_txn(&t, 0U, 8U);
    TK_REQUIRE(txh_run_txn(&t, 1U) == VTOR_OK);
    txh_model_apply(&model, &t, 1U);
    memcpy(&before, &model, sizeof before);
    memcpy(in_use, txh_db.in_use_bitmap, sizeof in_use);
    /* The replacement of every value retires every chain. */
    w.t = &t;
    w.ver = 2U;
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_apply_then_hold_snapshot_lock, &w), VTOR_OK);
    txh_db.snapshot_spin = 0;
    txh_model_apply(&model, &t, 2U);
    TK_CHECK(txh_compare(&before, "the snapshot readers get") == 0);
    for (b = 0U; b < VTOR_BLOCK_COUNT; b++)
    {
        if (((in_use[b >> 5] >> (b & 31U)) & 1U) != 0U && !vtor_in_use_bitmap_test_(&txh_db, b))
        {
            freed++;
        }
    }
    TK_CHECK_EQ_U(freed, 0U);
    /* A reader of that snapshot stays while a write takes fresh blocks and
     * publishes: the snapshot reads the same throughout. */
    chain_values_txn(&t2, 20U, TXH_MAX_OPS);
    memset(&r, 0, sizeof r);
    r.t = &t2;
    r.m = &before;
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_write_under_the_old_snapshot, &r), VTOR_OK);
    TK_CHECK_EQ(r.write_st, VTOR_OK);
    if (r.bad != 0)
    {
        TK_FAIL("the older snapshot after the write: %s", r.why);
    }
    txh_model_apply(&model, &t2, 3U);
    TK_CHECK(txh_compare(&model, "after the next publication") == 0);
    /* Two empty commits later every retired block is free again: the running
     * handle uses exactly the blocks a restart finds in use. */
    TK_REQUIRE(vtor_transaction_write(&txh_db, cb_return_ctx, &ok) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&txh_db, cb_return_ctx, &ok) == VTOR_OK);
    TK_CHECK_EQ_U(in_use_differs_after_restart(), 0U);
    TK_CHECK(txh_compare(&model, "after a restart") == 0);
#else
    /* The other strategies wait for the snapshot lock: every commit
     * publishes. */
#endif
}

/* Blocks retired while a reader holds an older snapshot wait for it: in use
 * to the running handle until then, and free after a restart, whose trees
 * no longer name them. */
static void test_restart_frees_blocks_waiting_for_readers(void)
{
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    static tk_in_use_view_t held;
    txh_txn_t t;
    old_reader_t r;
    uint64_t b;
    uint32_t waiting = 0U;
    memset(&model, 0, sizeof model);
    txh_device(txh_medium(), 43U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    chain_values_txn(&t, 0U, 8U);
    TK_REQUIRE(txh_run_txn(&t, 1U) == VTOR_OK);
    txh_model_apply(&model, &t, 1U);
    /* The replacement of every value under a reader retires every chain. */
    memset(&r, 0, sizeof r);
    r.t = &t;
    r.m = &model;
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_write_under_the_old_snapshot, &r), VTOR_OK);
    TK_CHECK_EQ(r.write_st, VTOR_OK);
    TK_CHECK_EQ(r.bad, 0);
    txh_model_apply(&model, &t, 3U);
    tk_in_use_take(&held, &txh_db);
    for (b = 0U; b < VTOR_BLOCK_COUNT; b++)
    {
        waiting += tk_in_use_bit_(held.waiting, b) && tk_in_use_bit_(held.in_use, b) ? 1U : 0U;
    }
    TK_CHECK(waiting >= 8U);
    TK_CHECK_EQ_U(in_use_differs_after_restart(), 0U);
    TK_CHECK(txh_compare(&model, "after a restart") == 0);
#else
    /* The reader's own write above needs this strategy (see
     * cb_write_under_the_old_snapshot). */
#endif
}

#if VTOR_WITH_INTERNAL_ASSERTS
TK_MAIN(TK_CASE(test_model_small_values), TK_CASE(test_model_with_overflow_values),
        TK_CASE(test_callback_status_rolls_back), TK_CASE(test_bad_arguments), TK_CASE(test_nesting),
        TK_CASE(test_sequence_ranges_renew), TK_CASE(test_replaced_overflow_chains_are_freed),
        TK_CASE(test_unpublished_commit_keeps_its_retired_blocks), TK_CASE(test_restart_frees_blocks_waiting_for_readers),
        TK_CASE(test_debug_functions))
#else
TK_MAIN(TK_CASE(test_model_small_values), TK_CASE(test_model_with_overflow_values),
        TK_CASE(test_callback_status_rolls_back), TK_CASE(test_bad_arguments), TK_CASE(test_nesting),
        TK_CASE(test_sequence_ranges_renew), TK_CASE(test_replaced_overflow_chains_are_freed),
        TK_CASE(test_unpublished_commit_keeps_its_retired_blocks), TK_CASE(test_restart_frees_blocks_waiting_for_readers))
#endif
