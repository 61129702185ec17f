/* Faults during commits: read errors, failing programs and erases (bad
 * blocks, some of which report failure after the data landed) injected
 * while scripted write transactions run. A transaction reported committed is
 * never lost (checked after every transaction and every restart), one
 * reported failed leaves no trace (unless its outcome was reported unknown),
 * and a block the runtime retired as bad is never programmed or erased
 * again. The transactions write the three-replica tree, then the one-replica
 * tree (TXN_FAULT_SLOTS=1, 2 or 3 in the environment picks the one-replica
 * tree, the three-replica tree or both for every run). */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "txn_harness.h"

static txh_model_t model;
static txh_model_t alt;
static uint32_t writes_to_bad;

/* Blocks that must not see another program or erase. */
static bool is_retired_bad(uint64_t block_id)
{
    return txh_db.init_magic == VTOR_INIT_MAGIC && block_id < VTOR_BLOCK_COUNT &&
           vtor_bad_block_test_(&txh_db, block_id);
}

static vtor_status_t checked_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    if (is_retired_bad(block_id))
    {
        writes_to_bad++;
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

static vtor_status_t checked_erase(uint64_t block_id, void *ctx)
{
    if (is_retired_bad(block_id))
    {
        writes_to_bad++;
    }
    return flashsim_vtor_erase(block_id, ctx);
}

static uint64_t rng = 88172645463325252ULL;

static uint32_t rnd(uint32_t n)
{
    return tk_rnd(&rng, n);
}

/* One fault, armed before a transaction. */
static void inject(void)
{
    uint32_t block = (uint32_t)VTOR_METADATA_BLOCKS + rnd((uint32_t)(VTOR_BLOCK_COUNT - VTOR_METADATA_BLOCKS));
    switch (rnd(6U))
    {
    case 0:
        flashsim_fail_reads(txh_dev, FLASHSIM_ANY_BLOCK, 1U + rnd(12U));
        break;
    case 1:
        flashsim_set_bad(txh_dev, block, FLASHSIM_BAD_PROGRAM, 0U);
        break;
    case 2:
        flashsim_set_bad(txh_dev, block, FLASHSIM_BAD_ERASE, 0U);
        break;
    case 3:
        flashsim_set_bad(txh_dev, block, (uint8_t)(FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_PROGRAM_LIES), 0U);
        break;
    case 4:
        flashsim_lie_on_writes(txh_dev, 1U);
        break;
    default:
        /* A ring block of the superblock fails. */
        flashsim_set_bad(txh_dev, (uint32_t)vtor_logical_to_physical_block(rnd((uint32_t)VTOR_METADATA_BLOCKS)), FLASHSIM_BAD_PROGRAM, 0U);
        break;
    }
}

static void run_faults(uint64_t seed, uint32_t slot_mask)
{
    uint32_t i;
    uint32_t failed = 0U;
    uint32_t committed = 0U;
    memset(&model, 0, sizeof model);
    writes_to_bad = 0U;
    txh_write_fn = checked_write;
    txh_erase_fn = checked_erase;
    txh_ovf_permille = 40U;
    txh_rollback_pct = 8U;
    txh_max_ops = 5U;
    txh_slot_mask = getenv("TXN_FAULT_SLOTS") != NULL ? (uint32_t)atoi(getenv("TXN_FAULT_SLOTS")) : slot_mask;
    txh_device(txh_medium(), seed);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < 140U; i++)
    {
        txh_txn_t t;
        vtor_status_t st;
        bool faulty = rnd(4U) == 0U;
        if (faulty)
        {
            inject();
        }
        st = txh_run(seed, i, i + 1U, &t);
        memcpy(&alt, &model, sizeof alt);
        txh_model_apply(&alt, &t, i + 1U);
        if (st == VTOR_OK)
        {
            TK_CHECK(!t.rollback);
            memcpy(&model, &alt, sizeof model);
            committed++;
        }
        else if (st == VTOR_ERR_OUTCOME_UNKNOWN)
        {
            /* Either state may come back; a restart tells which. */
            failed++;
            flashsim_fail_reads(txh_dev, FLASHSIM_ANY_BLOCK, 0U);
            TK_REQUIRE(txh_mount() == VTOR_OK);
            if (txh_matches(&alt))
            {
                memcpy(&model, &alt, sizeof model);
            }
        }
        else if (!(t.rollback && st == TXH_ROLLBACK_ST))
        {
            /* Failures of the medium only; nothing else may surface. */
            TK_CHECK(st == VTOR_ERR_IO || st == VTOR_ERR_FULL || st == VTOR_ERR_BUSY || st == VTOR_ERR_CORRUPT);
            failed++;
        }
        flashsim_fail_reads(txh_dev, FLASHSIM_ANY_BLOCK, 0U);
        if (txh_compare(&model, "after a transaction") != 0)
        {
            TK_FAIL("transaction %u gave %d (seed %llu)", (unsigned)i, (int)st, (unsigned long long)seed);
            break;
        }
        if (i % 9U == 8U)
        {
            vtor_status_t ms = txh_mount();
            if (ms != VTOR_OK)
            {
                TK_FAIL("restart after transaction %u gave %d", (unsigned)i, (int)ms);
                break;
            }
            if (txh_compare(&model, "after a restart") != 0)
            {
                TK_FAIL("restart after transaction %u", (unsigned)i);
                break;
            }
        }
    }
    TK_CHECK_EQ_U(writes_to_bad, 0U);
    TK_CHECK(committed > 0U);
    TK_CHECK(txh_dev->counters.failed_ops > 0U);
    fprintf(stderr, "%u committed, %u failed\n", (unsigned)committed, (unsigned)failed);
    txh_write_fn = flashsim_vtor_write;
    txh_erase_fn = flashsim_vtor_erase;
}

/* The three-replica tree, then the one-replica tree, whose nodes have no
 * other copy when a program fails: their records must move, not be lost. */
static void test_faults_during_commits(void)
{
    run_faults(31U, 2U);
    run_faults(32U, 2U);
    run_faults(33U, 2U);
    run_faults(34U, 1U);
    run_faults(35U, 1U);
    run_faults(36U, 1U);
}

/* Every ring block refuses programs: the commit fails, reports it, and
 * leaves no trace, now or after a restart; the next one goes through. */
static void test_failed_superblock_write_leaves_no_trace(void)
{
    uint32_t b;
    uint32_t i;
    vtor_status_t st;
    txh_txn_t t;
    memset(&model, 0, sizeof model);
    txh_slot_mask = 3U;
    txh_rollback_pct = 0U;
    txh_ovf_permille = 0U;
    txh_device(txh_medium(), 40U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < 3U; i++)
    {
        TK_REQUIRE(txh_run(40U, i, i + 1U, &t) == VTOR_OK);
        txh_model_apply(&model, &t, i + 1U);
    }
    for (b = 0U; b < (uint32_t)VTOR_METADATA_BLOCKS; b++)
    {
        flashsim_set_bad(txh_dev, (uint32_t)vtor_logical_to_physical_block(b), (uint8_t)(FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_ERASE), 0U);
    }
    st = txh_run(40U, 3U, 4U, &t);
    if (!(st == VTOR_ERR_IO || st == VTOR_ERR_FULL))
    {
        TK_FAIL("commit with every ring block bad gave %d", (int)st);
    }
    TK_CHECK(txh_compare(&model, "after the failed commit") == 0);
    for (b = 0U; b < (uint32_t)VTOR_METADATA_BLOCKS; b++)
    {
        flashsim_set_bad(txh_dev, (uint32_t)vtor_logical_to_physical_block(b), 0U, 0U);
    }
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&model, "after a restart") == 0);
    TK_REQUIRE(txh_run(40U, 4U, 5U, &t) == VTOR_OK);
    txh_model_apply(&model, &t, 5U);
    TK_CHECK(txh_compare(&model, "after the next commit") == 0);
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&model, "after another restart") == 0);
}

/* ---- Commits cut short after their superblock record ------------------------ */

static bool is_ring_block(uint64_t block_id)
{
    uint64_t b;
    for (b = 0U; b < (uint64_t)VTOR_METADATA_BLOCKS; b++)
    {
        if (vtor_logical_to_physical_block(b) == block_id)
        {
            return true;
        }
    }
    return false;
}

/* Armed from inside a transaction's callback, so that only its commit meets
 * the fault. */
static bool refuse_data_after_ring;
static bool ring_written;
static uint32_t refused_data_writes;
static bool ring_lies;

/* Once the commit's superblock record went out, data blocks refuse every
 * program: the commit is durable, its commit markers are not written. */
static vtor_status_t marker_refusing_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                           void *ctx)
{
    if (refuse_data_after_ring)
    {
        if (is_ring_block(block_id))
        {
            ring_written = true;
        }
        else if (ring_written)
        {
            refused_data_writes++;
            return VTOR_ERR_IO;
        }
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

/* The superblock record lands on every ring block it is written to, yet the
 * write reports failure and the block stops reading: the commit can neither
 * void the record nor tell whether it is there. */
static vtor_status_t ring_lying_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    if (ring_lies && is_ring_block(block_id))
    {
        (void)flashsim_vtor_write(block_id, offset, data, len, ctx);
        flashsim_fail_reads_always(txh_dev, (uint32_t)block_id, true);
        return VTOR_ERR_IO;
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

static vtor_status_t cb_apply_then_refuse_markers(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = txh_apply_cb(txn, ctx);
    refuse_data_after_ring = true;
    ring_written = false;
    return st;
}

static vtor_status_t cb_apply_then_lie_on_ring(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = txh_apply_cb(txn, ctx);
    ring_lies = true;
    return st;
}

/* Inserts of keys first..first+n-1 into both trees, with values that need
 * overflow chains (fresh blocks) or, for every third key, inline values. */
static void fresh_keys_txn(txh_txn_t *t, uint32_t first, uint32_t n, bool rollback)
{
    uint32_t k;
    memset(t, 0, sizeof *t);
    t->rollback = rollback;
    t->n = n;
    for (k = 0U; k < n; k++)
    {
        txh_op_t *op = &t->ops[k];
        op->slot = (uint8_t)(k % TXH_SLOTS);
        op->id = first + k;
        op->kind = 0U;
        op->len = k % 3U == 2U ? 12U : txh_inline_cap(op->slot) + 1U + (k * 977U) % (2U * VTOR_BLOCK_SIZE);
    }
}

static vtor_status_t cb_nothing(vtor_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return VTOR_OK;
}

/* A committed transaction whose commit markers could not be written (the
 * data blocks refused programs right after its superblock record): the
 * commit still returns VTOR_OK, no later commit starts before the next
 * begin has finished those markers, and the rows stay visible after later
 * commits and after a restart. */
static void test_next_begin_finishes_the_markers_of_the_last_commit(void)
{
    txh_txn_t t;
    txh_work_t w;
    uint32_t i;
    vtor_status_t st;
    memset(&model, 0, sizeof model);
    txh_write_fn = marker_refusing_write;
    refuse_data_after_ring = false;
    refused_data_writes = 0U;
    txh_device(txh_medium(), 50U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < 3U; i++)
    {
        fresh_keys_txn(&t, 10U * i, 6U, false);
        TK_REQUIRE(txh_run_txn(&t, i + 1U) == VTOR_OK);
        txh_model_apply(&model, &t, i + 1U);
    }
    /* Replacements and new keys: appends to the leaves the earlier
     * transactions wrote, which take the markers. */
    fresh_keys_txn(&t, 3U, 10U, false);
    w.t = &t;
    w.ver = 4U;
    st = vtor_transaction_write(&txh_db, cb_apply_then_refuse_markers, &w);
    /* Program-page builds keep the markers of cached nodes in their pages
     * until the next superblock record: the refusal meets them in the next
     * transaction, which then fails. */
    refuse_data_after_ring = VTOR_PROGRAM_PAGE_SIZE > 0U;
    TK_CHECK_EQ(st, VTOR_OK);
    txh_model_apply(&model, &t, 4U);
    TK_CHECK(txh_compare(&model, "after the commit without markers") == 0);
    /* The cached images whose programs failed refuse programs while they
     * stay cached: the next begin cannot place the markers yet and refuses
     * to start, or it places them. Either way no commit may hide the rows. */
    st = vtor_transaction_write(&txh_db, cb_nothing, NULL);
    refuse_data_after_ring = false;
    TK_CHECK(refused_data_writes > 0U);
    TK_CHECK(st == VTOR_OK || st == VTOR_ERR_IO);
    TK_CHECK(txh_compare(&model, "after the next begin") == 0);
    /* Once those images are given up, the retry reaches the medium. */
    TK_REQUIRE(vtor_cache_invalidate_all(&txh_db.rcache) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_nothing, NULL), VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(&txh_db, cb_nothing, NULL), VTOR_OK);
    TK_CHECK(txh_compare(&model, "after later commits") == 0);
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&model, "after a restart") == 0);
    txh_write_fn = flashsim_vtor_write;
}

/* One program of a commit marker fails, after the commit's superblock
 * record: nothing of it lands, or a prefix does (a torn program). The commit
 * is durable and returns VTOR_OK; the node whose marker failed must not lock
 * the writer out: every later transaction commits, and a restart shows
 * exactly the committed rows. In a small tree the node whose program failed
 * is a leaf with room to spare: the block is retired while the node is
 * cached, and the next commit's rows must go to a fresh block, not to pages
 * that can no longer be written. */
static uint32_t fail_program_at;
static bool fail_program_torn;

static vtor_status_t one_marker_failing_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                              void *ctx)
{
    if (refuse_data_after_ring)
    {
        if (is_ring_block(block_id))
        {
            ring_written = true;
        }
        else if (ring_written && fail_program_at > 0U && --fail_program_at == 0U)
        {
            refused_data_writes++;
            if (fail_program_torn && len > 1U)
            {
                (void)flashsim_vtor_write(block_id, offset, data, len / 2U, ctx);
            }
            return VTOR_ERR_IO;
        }
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

/* Inserts into the one-replica tree only: keys first, first+step, ... */
static void single_tree_txn(txh_txn_t *t, uint32_t first, uint32_t step, uint32_t n, uint32_t len)
{
    uint32_t k;
    memset(t, 0, sizeof *t);
    t->n = n;
    for (k = 0U; k < n; k++)
    {
        t->ops[k].slot = 0U;
        t->ops[k].id = (first + k * step) % TXH_KEYS;
        t->ops[k].kind = 0U;
        t->ops[k].len = len;
    }
}

static void test_failed_marker_program_leaves_the_writer_usable(void)
{
    static const struct
    {
        bool torn;
        uint32_t nth;   /* which data program after the record fails */
        uint32_t fills; /* transactions that fill the tree first */
    } cases[] = {{false, 1U, 20U}, {true, 1U, 20U}, {false, 2U, 20U}, {true, 2U, 20U}, {false, 1U, 1U}, {true, 1U, 1U}};
    uint32_t c;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        txh_txn_t t;
        txh_work_t w;
        uint32_t i;
        uint32_t ver = 1U;
        vtor_status_t st;
        memset(&model, 0, sizeof model);
        txh_write_fn = one_marker_failing_write;
        refuse_data_after_ring = false;
        refused_data_writes = 0U;
        fail_program_at = 0U;
        fail_program_torn = cases[c].torn;
        txh_device(txh_medium(), 70U + c);
        TK_REQUIRE(txh_format() == VTOR_OK);
        /* Twenty fills make several leaves under an inner node; one leaves
         * one leaf, mostly empty. */
        for (i = 0U; i < cases[c].fills; i++, ver++)
        {
            single_tree_txn(&t, i, 20U, TXH_MAX_OPS, 40U);
            TK_REQUIRE(txh_run_txn(&t, ver) == VTOR_OK);
            txh_model_apply(&model, &t, ver);
        }
        /* Rows spread over the leaves: each leaf takes a marker. */
        single_tree_txn(&t, 3U, 19U, TXH_MAX_OPS, 40U);
        w.t = &t;
        w.ver = ver;
        fail_program_at = cases[c].nth;
        st = vtor_transaction_write(&txh_db, cb_apply_then_refuse_markers, &w);
        TK_CHECK_EQ(st, VTOR_OK);
        txh_model_apply(&model, &t, ver);
        ver++;
        TK_CHECK(txh_compare(&model, "after the commit whose marker failed") == 0);
        if (VTOR_PROGRAM_PAGE_SIZE > 0U && refused_data_writes == 0U)
        {
            /* The markers waited in their cached pages: the failing program
             * is met by the next commit, which fails with it; the markers
             * are placed again before the one after it. */
            single_tree_txn(&t, 4U, 17U, 6U, 40U);
            TK_CHECK_EQ(txh_run_txn(&t, ver), VTOR_ERR_IO);
            ver++;
            TK_CHECK(txh_compare(&model, "after the commit that met the failed marker") == 0);
        }
        refuse_data_after_ring = false;
        TK_CHECK_EQ_U(refused_data_writes, 1U);
        for (i = 0U; i < 6U; i++, ver++)
        {
            single_tree_txn(&t, 5U + i, 17U, 6U, 40U + i);
            st = txh_run_txn(&t, ver);
            if (st != VTOR_OK)
            {
                TK_FAIL("case %u: commit %u after the failed marker gave %d", (unsigned)c, (unsigned)i, (int)st);
                break;
            }
            txh_model_apply(&model, &t, ver);
            TK_CHECK(txh_compare(&model, "after a later commit") == 0);
        }
        TK_REQUIRE(txh_mount() == VTOR_OK);
        TK_CHECK(txh_compare(&model, "after a restart") == 0);
        single_tree_txn(&t, 7U, 13U, 6U, 30U);
        TK_CHECK_EQ(txh_run_txn(&t, ver), VTOR_OK);
        txh_model_apply(&model, &t, ver);
        TK_REQUIRE(txh_mount() == VTOR_OK);
        TK_CHECK(txh_compare(&model, "after another restart") == 0);
        TK_CHECK_EQ_U(txh_data_loss, 0U);
        txh_write_fn = flashsim_vtor_write;
    }
}

/* A commit whose superblock record may have reached flash (its outcome is
 * unknown) keeps the blocks it took: the transaction after it, which fails,
 * must not overwrite them, since a restart may bring back that record and
 * the trees that name them. */
static void test_commit_of_unknown_outcome_keeps_its_blocks(void)
{
    txh_txn_t t;
    txh_work_t w;
    uint32_t i;
    uint64_t b;
    vtor_status_t st;
    memset(&model, 0, sizeof model);
    txh_write_fn = ring_lying_write;
    ring_lies = false;
    txh_device(txh_medium(), 60U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < 2U; i++)
    {
        fresh_keys_txn(&t, 10U * i, 6U, false);
        TK_REQUIRE(txh_run_txn(&t, i + 1U) == VTOR_OK);
        txh_model_apply(&model, &t, i + 1U);
    }
    fresh_keys_txn(&t, 40U, 8U, false);
    w.t = &t;
    w.ver = 3U;
    st = vtor_transaction_write(&txh_db, cb_apply_then_lie_on_ring, &w);
    ring_lies = false;
    for (b = 0U; b < (uint64_t)VTOR_METADATA_BLOCKS; b++)
    {
        flashsim_fail_reads_always(txh_dev, (uint32_t)vtor_logical_to_physical_block(b), false);
    }
    TK_CHECK_EQ(st, VTOR_ERR_OUTCOME_UNKNOWN);
    memcpy(&alt, &model, sizeof alt);
    txh_model_apply(&alt, &t, 3U);
    /* A transaction that takes many fresh blocks, then fails. */
    fresh_keys_txn(&t, 60U, TXH_MAX_OPS, true);
    TK_CHECK_EQ(txh_run_txn(&t, 4U), TXH_ROLLBACK_ST);
    /* The record did land: a restart opens it, with every row whole. */
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&alt, "after a restart") == 0);
    TK_CHECK_EQ(txh_data_loss, 0U);
    txh_write_fn = flashsim_vtor_write;
}

/* ---- A transaction that does not commit, behind an older commit ------------- */

/* Every key of the one-replica tree, looked up one by one, and the tree read
 * back to front: both agree with the model. */
static vtor_status_t cb_lookups_and_desc_scan(vtor_txn_t *txn, void *ctx)
{
    const txh_model_t *m = (const txh_model_t *)ctx;
    const vtor_block_ref_t *root = &txn->sb->table_roots[0];
    vtor_raw_iter_t iter;
    uint32_t id;
    uint32_t seen = 0U;
    uint32_t want = 0U;
    uint32_t prev = TXH_KEYS;
    vtor_status_t st;
    for (id = 0U; id < TXH_KEYS; id++)
    {
        uint8_t key[4];
        uint32_t vl = 0U;
        want += m->present[0][id] ? 1U : 0U;
        txh_key(id, key);
        st = vtor_betree_lookup(txn, root, txh_rc(0U), key, 4U, txh_gotbuf, sizeof txh_gotbuf, &vl, VTOR_OWNER_TABLE(0U));
        if (!m->present[0][id])
        {
            TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
            continue;
        }
        TK_CHECK_EQ(st, VTOR_OK);
        txh_value(0U, id, m->ver[0][id], m->len[0][id], txh_wantbuf);
        if (st != VTOR_OK || vl != m->len[0][id] || memcmp(txh_gotbuf, txh_wantbuf, vl) != 0)
        {
            TK_FAIL("lookup of key %u: %u bytes, model %u of version %u", (unsigned)id, (unsigned)vl,
                    (unsigned)m->len[0][id], (unsigned)m->ver[0][id]);
        }
    }
    st = vtor_raw_scan_open_desc(txn, root, txh_rc(0U), (uint16_t)offsetof(vtor_superblock_t, table_roots[0]),
                                 VTOR_OWNER_TABLE(0U), &iter);
    TK_CHECK_EQ(st, VTOR_OK);
    if (st != VTOR_OK)
    {
        return VTOR_OK;
    }
    for (;;)
    {
        uint8_t key[8];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        st = vtor_raw_scan_next(txn, &iter, key, sizeof key, &kl, txh_gotbuf, sizeof txh_gotbuf, &vl);
        if (st != VTOR_OK)
        {
            TK_CHECK_EQ(st, VTOR_DONE);
            break;
        }
        id = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | key[3];
        TK_CHECK(kl == 4U && id < prev);
        prev = id;
        if (id >= TXH_KEYS || !m->present[0][id])
        {
            TK_FAIL("descending scan: key %u is not in the model", (unsigned)id);
            continue;
        }
        txh_value(0U, id, m->ver[0][id], m->len[0][id], txh_wantbuf);
        if (vl != m->len[0][id] || memcmp(txh_gotbuf, txh_wantbuf, vl) != 0)
        {
            TK_FAIL("descending scan: key %u has %u bytes, model %u of version %u", (unsigned)id, (unsigned)vl,
                    (unsigned)m->len[0][id], (unsigned)m->ver[0][id]);
        }
        seen++;
    }
    TK_CHECK_EQ_U(seen, want);
    return VTOR_OK;
}

static void check_reads(const txh_model_t *m, const char *when)
{
    unsigned before = tk_case_failures();
    TK_CHECK(txh_compare(m, when) == 0);
    TK_CHECK_EQ(vtor_transaction_read(&txh_db, cb_lookups_and_desc_scan, (void *)m), VTOR_OK);
    if (tk_case_failures() != before)
    {
        fprintf(stderr, "  (%s)\n", when);
    }
}

/* Gives up every cached tree node, remembered by the cache as evicted; a
 * pending page is written first, as an eviction does. */
static void evict_tree_nodes(void)
{
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *s = &txh_db.rcache.slots[i];
        if (s->valid && s->owner_id < VTOR_OWNER_SB)
        {
            if (s->after_offset > s->flushed_offset)
            {
                TK_REQUIRE(vtor_cache_seal_slot_(&txh_db.rcache, s) == 0);
            }
            vtor_cache_evicted_keep_(&txh_db.rcache, s);
            vtor_rcache_free_slot_(&txh_db.rcache, s);
        }
    }
}

/* Whether the one-replica tree's root leaf holds a commit marker behind a
 * record of a later sequence (the state this group of cases drives). */
static bool root_leaf_has_marker_behind_later_record(void)
{
    const vtor_block_ref_t *ref = &txh_db.superblock.table_roots[0];
    uint64_t newest = 0U;
    uint32_t count = 0U;
    uint32_t r;
    if (vtor_cache_record_count(&txh_db.rcache, ref, txh_rc(0U), VTOR_OWNER_TABLE(0U), &count) != VTOR_CACHE_OK)
    {
        return false;
    }
    for (r = 0U; r < count; r++)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        if (vtor_cache_read_record(&txh_db.rcache, ref, txh_rc(0U), VTOR_OWNER_TABLE(0U), r, &type, NULL, 0U, NULL,
                                   &seq) != VTOR_CACHE_OK)
        {
            return false;
        }
        if (type != (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            newest = seq > newest ? seq : newest;
        }
        else if (seq < newest)
        {
            return true;
        }
    }
    return false;
}

/* How the commit of the last transaction goes: */
enum
{
    LEAF_COMMIT_OK,      /* committed */
    LEAF_COMMIT_UNKNOWN, /* its record lands, but the ring reports failure */
};
/* and how the transaction after it ends without committing: */
enum
{
    LEAF_END_ROLLBACK, /* its callback fails */
    LEAF_END_POWER_CUT /* the power goes as its commit starts writing */
};

static bool leaf_evict_in_cb;
static bool leaf_cut_in_cb;

static vtor_status_t cb_apply_then_evict_or_cut(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = txh_apply_cb(txn, ctx);
    if (leaf_evict_in_cb)
    {
        evict_tree_nodes();
    }
    if (leaf_cut_in_cb)
    {
        flashsim_cut_power_after(txh_dev, 1U, FLASHSIM_TEAR_NOTHING);
    }
    return st;
}

static vtor_status_t cb_apply_evict_then_lie_on_ring(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = cb_apply_then_evict_or_cut(txn, ctx);
    ring_lies = true;
    return st;
}

/* A leaf takes the records of commit N, whose marker waits (in program-page
 * builds in the leaf's cached page, or, when the leaf was evicted before the
 * marker, after loading it again; when N's outcome is unknown the writer
 * places none, and the open after a restart does, behind whatever later
 * records reached the leaf). Then a transaction writes values to the same
 * leaf that fill whole program pages, so some of its records are programmed
 * before it ends, and it ends without committing. Lookups, ascending and
 * descending scans must show exactly N's rows, before and after a restart
 * and after later commits that compact or split the leaf. */
static void test_uncommitted_records_in_a_leaf_stay_hidden(void)
{
    static const struct
    {
        uint8_t commit;
        uint8_t end;
        bool evict;       /* the leaf is evicted between N's records and its marker */
        bool evict_after; /* and after the later transaction's records (byte mode: they are written) */
    } cases[] = {
        {LEAF_COMMIT_UNKNOWN, LEAF_END_ROLLBACK, false, false}, {LEAF_COMMIT_UNKNOWN, LEAF_END_POWER_CUT, false, false},
        {LEAF_COMMIT_UNKNOWN, LEAF_END_ROLLBACK, true, false},  {LEAF_COMMIT_UNKNOWN, LEAF_END_ROLLBACK, false, true},
        {LEAF_COMMIT_UNKNOWN, LEAF_END_POWER_CUT, false, true}, {LEAF_COMMIT_OK, LEAF_END_ROLLBACK, false, false},
        {LEAF_COMMIT_OK, LEAF_END_POWER_CUT, false, false},     {LEAF_COMMIT_OK, LEAF_END_ROLLBACK, true, false},
        {LEAF_COMMIT_OK, LEAF_END_POWER_CUT, true, false},      {LEAF_COMMIT_OK, LEAF_END_ROLLBACK, false, true},
    };
    uint32_t c;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        txh_txn_t t;
        txh_work_t w;
        uint32_t i;
        uint64_t b;
        vtor_status_t st;
        unsigned before = tk_case_failures();
        memset(&model, 0, sizeof model);
        txh_write_fn = ring_lying_write;
        ring_lies = false;
        leaf_evict_in_cb = false;
        leaf_cut_in_cb = false;
        txh_device(txh_medium(), 90U + c);
        TK_REQUIRE(txh_format() == VTOR_OK);
        /* Small rows of one leaf, replaced once. */
        for (i = 0U; i < 2U; i++)
        {
            single_tree_txn(&t, 0U, 1U, 10U, 12U + 4U * i);
            TK_REQUIRE(txh_run_txn(&t, i + 1U) == VTOR_OK);
            txh_model_apply(&model, &t, i + 1U);
        }
        /* Commit N replaces them again. */
        single_tree_txn(&t, 0U, 1U, 10U, 20U);
        w.t = &t;
        w.ver = 3U;
        leaf_evict_in_cb = cases[c].evict;
        st = vtor_transaction_write(&txh_db,
                                    cases[c].commit == LEAF_COMMIT_UNKNOWN ? cb_apply_evict_then_lie_on_ring
                                                                           : cb_apply_then_evict_or_cut,
                                    &w);
        leaf_evict_in_cb = false;
        ring_lies = false;
        for (b = 0U; b < (uint64_t)VTOR_METADATA_BLOCKS; b++)
        {
            flashsim_fail_reads_always(txh_dev, (uint32_t)vtor_logical_to_physical_block(b), false);
        }
        TK_CHECK_EQ(st, cases[c].commit == LEAF_COMMIT_UNKNOWN ? VTOR_ERR_OUTCOME_UNKNOWN : VTOR_OK);
        /* The record landed either way: a restart opens commit N. */
        memcpy(&alt, &model, sizeof alt);
        txh_model_apply(&model, &t, 3U);
        /* Then values of half a program page each to the same keys: whole
         * pages of them are programmed while the transaction runs. */
        single_tree_txn(&t, 0U, 1U, 6U, txh_inline_cap(0U) - 4U < 230U ? txh_inline_cap(0U) - 4U : 230U);
        t.rollback = cases[c].end == LEAF_END_ROLLBACK;
        w.t = &t;
        w.ver = 4U;
        leaf_cut_in_cb = cases[c].end == LEAF_END_POWER_CUT;
        leaf_evict_in_cb = cases[c].evict_after;
        st = vtor_transaction_write(&txh_db, cb_apply_then_evict_or_cut, &w);
        leaf_cut_in_cb = false;
        leaf_evict_in_cb = false;
        if (cases[c].end == LEAF_END_ROLLBACK)
        {
            TK_CHECK_EQ(st, TXH_ROLLBACK_ST);
            /* Until a restart the writer takes N for failed. */
            check_reads(cases[c].commit == LEAF_COMMIT_OK ? &model : &alt, "after the transaction that rolled back");
        }
        else
        {
            TK_CHECK(st != VTOR_OK);
            flashsim_reboot(txh_dev);
        }
        TK_REQUIRE(txh_mount() == VTOR_OK);
        if (cases[c].commit == LEAF_COMMIT_UNKNOWN && (VTOR_PROGRAM_PAGE_SIZE > 0U || cases[c].evict_after))
        {
            /* The open placed N's marker behind the records that reached the
             * leaf from the transaction that did not commit. */
            TK_CHECK(root_leaf_has_marker_behind_later_record());
        }
        check_reads(&model, "after a restart");
        /* Later commits to other keys of the leaf, until it is compacted
         * or split (which must leave those records behind), and another
         * restart. */
        for (i = 0U; i < 5U; i++)
        {
            single_tree_txn(&t, 100U + 6U * i, 1U, 6U, 120U);
            TK_CHECK_EQ(txh_run_txn(&t, 5U + i), VTOR_OK);
            txh_model_apply(&model, &t, 5U + i);
            check_reads(&model, "after a later commit");
        }
        TK_REQUIRE(txh_mount() == VTOR_OK);
        check_reads(&model, "after another restart");
        TK_CHECK_EQ(txh_data_loss, 0U);
        if (tk_case_failures() != before)
        {
            fprintf(stderr, "case %u failed\n", (unsigned)c);
        }
    }
    txh_write_fn = flashsim_vtor_write;
}

/* ---- Erases that fail where they waited ------------------------------------ */

/* Armed from inside a transaction's callback: every replica (or only the
 * second) of each node the transaction started and has not written yet
 * refuses its erase. Byte mode erases such a node just before its first
 * write, at the commit at the latest. */
static bool fail_every_replica;
static uint32_t failing_erases[64];
static uint32_t failing_erase_count;

static vtor_status_t cb_apply_then_fail_waiting_erases(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = txh_apply_cb(txn, ctx);
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        const vtor_rcache_slot_t *slot = &txh_db.rcache.slots[i];
        uint8_t r;
        for (r = 0U; slot->valid && VTOR_RCACHE_ERASE_DUE_(slot) && r < slot->replica_count; r++)
        {
            if ((fail_every_replica || r == 1U) && failing_erase_count < VTOR_ARRAY_LEN(failing_erases))
            {
                /* The cache's ids are the device's, in logical blocks. */
                failing_erases[failing_erase_count] = (uint32_t)(slot->replica_ids[r] * VTOR_BLOCKS_PER_LOGICAL);
                flashsim_set_bad(txh_dev, failing_erases[failing_erase_count++], FLASHSIM_BAD_ERASE, 0U);
            }
        }
    }
    return st;
}

/* Transactions of fresh keys until one starts nodes whose erases wait, and
 * those fail at its commit: on every replica, the commit returns
 * VTOR_ERR_IO and leaves no trace, as a failed program does; on the second
 * replica of two only, it commits on the first. Either way the next
 * transaction commits and a restart shows exactly the committed rows. */
static void test_erases_that_fail_where_they_waited(void)
{
    static const bool every[] = {true, false};
    uint32_t c;
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        /* Program pages erase a node when it is started. */
        return;
    }
    for (c = 0U; c < VTOR_ARRAY_LEN(every); c++)
    {
        txh_txn_t t;
        txh_work_t w;
        uint32_t i;
        uint32_t b;
        vtor_status_t st = VTOR_OK;
        memset(&model, 0, sizeof model);
        txh_slot_mask = 3U;
        fail_every_replica = every[c];
        failing_erase_count = 0U;
        txh_device(txh_medium(), 60U + c);
        TK_REQUIRE(txh_format() == VTOR_OK);
        for (i = 0U; i < 19U && failing_erase_count == 0U; i++)
        {
            fresh_keys_txn(&t, 12U * i, 12U, false);
            w.t = &t;
            w.ver = i + 1U;
            st = vtor_transaction_write(&txh_db, failing_erase_count == 0U ? cb_apply_then_fail_waiting_erases : txh_apply_cb, &w);
            if (failing_erase_count == 0U || !every[c])
            {
                TK_REQUIRE(st == VTOR_OK);
                txh_model_apply(&model, &t, i + 1U);
            }
        }
        TK_REQUIRE(failing_erase_count > 0U);
        TK_CHECK_EQ(st, every[c] ? VTOR_ERR_IO : VTOR_OK);
        TK_CHECK(txh_compare(&model, "after the commit that met failing erases") == 0);
        fresh_keys_txn(&t, 12U * i, 12U, false);
        TK_CHECK_EQ(txh_run_txn(&t, i + 1U), VTOR_OK);
        txh_model_apply(&model, &t, i + 1U);
        TK_CHECK(txh_compare(&model, "after the next commit") == 0);
        TK_REQUIRE(txh_mount() == VTOR_OK);
        TK_CHECK(txh_compare(&model, "after a restart") == 0);
        for (b = 0U; b < failing_erase_count; b++)
        {
            flashsim_set_bad(txh_dev, failing_erases[b], 0U, 0U);
        }
    }
}

TK_MAIN(TK_CASE(test_faults_during_commits), TK_CASE(test_failed_superblock_write_leaves_no_trace),
        TK_CASE(test_next_begin_finishes_the_markers_of_the_last_commit),
        TK_CASE(test_commit_of_unknown_outcome_keeps_its_blocks),
        TK_CASE(test_failed_marker_program_leaves_the_writer_usable),
        TK_CASE(test_uncommitted_records_in_a_leaf_stay_hidden), TK_CASE(test_erases_that_fail_where_they_waited))
