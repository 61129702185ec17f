/* Tables used as logs: each step deletes the oldest row and inserts the next
 * key, with 48 and 2,000 live rows of 16, 93 and 500 bytes. The blocks in
 * use must stay within twice those a fresh load of the same rows takes
 * (that is, the run fits a device twice the size of its live data) and never
 * run out; the rows must be exactly the live ones, before and after a
 * restart; deleting every row gives the table back its empty size.
 *
 * LOG_STEPS sets the number of steps of every case (1000000 for the long
 * run); the default keeps CI short while every case turns its rows over
 * several times. */
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "tables_log.h"

static uint64_t log_steps(uint32_t live)
{
    const char *env = getenv("LOG_STEPS");
    if (env != NULL && env[0] != '\0')
    {
        return strtoull(env, NULL, 10);
    }
    /* The rows turn over several times: enough for leaves to empty, join
     * and leave their parents at every level the table has. */
    return live < 100U ? 6000U : 3U * (uint64_t)live;
}

static void run_log(const log_table_t *t, uint32_t live)
{
    uint64_t empty;
    uint64_t fresh;
    uint64_t budget;
    uint64_t peak = 0U;
    long fresh_nodes;
    long nodes;
    uint64_t steps = log_steps(live);
    uint64_t s;
    uint32_t first = 1U;
    uint32_t id;
    TK_REQUIRE(tf_open_fresh(0x106U + live));
    empty = tf_used_besides_chunks();
    /* A fresh load of the live rows, in ascending keys, some per transaction. */
    for (id = 1U; id <= live; id += 50U)
    {
        uint32_t to = id + 50U <= live + 1U ? id + 50U : live + 1U;
        TK_REQUIRE(log_write(t, 0U, 0U, id, to) == VTOR_OK);
    }
    fresh = tf_used_besides_chunks() - empty;
    fresh_nodes = log_nodes(t);
    TK_REQUIRE(fresh_nodes > 0);
    /* A device twice the size of the live data: the blocks in use, those a
     * commit leaves for the next one to free included, with room for the
     * few nodes one step rewrites (a table of one leaf has no room at all
     * twice over). */
    budget = 2U * fresh + 4U * (uint64_t)VTOR_TABLE_MID_REPLICAS;
    for (s = 0U; s < steps; s++)
    {
        vtor_status_t st = log_write(t, first, first + 1U, first + live, first + live + 1U);
        uint64_t used;
        if (st != VTOR_OK)
        {
            TK_FAIL("%s/%u: step %llu returned %d", t->name, (unsigned)live, (unsigned long long)s, (int)st);
            return;
        }
        first++;
        used = tf_used_besides_chunks() - empty;
        peak = used > peak ? used : peak;
        if (used > budget)
        {
            TK_FAIL("%s/%u: step %llu uses %llu blocks, a fresh load %llu", t->name, (unsigned)live,
                    (unsigned long long)s, (unsigned long long)used, (unsigned long long)fresh);
            return;
        }
    }
    printf("%s/%u: %llu steps, fresh load %llu blocks, peak %llu\n", t->name, (unsigned)live, (unsigned long long)steps,
           (unsigned long long)fresh, (unsigned long long)peak);
    TK_CHECK(log_holds(t, first, live));
    /* The tree itself: no trail of nodes without rows. */
    nodes = log_nodes(t);
    TK_CHECK(nodes > 0 && nodes <= 2 * fresh_nodes + 2);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(log_holds(t, first, live));
    TK_CHECK(tf_used_besides_chunks() - empty <= budget);
    /* Every row goes: the table is as small as it was empty. */
    for (id = first; id < first + live; id += 64U)
    {
        uint32_t to = id + 64U <= first + live ? id + 64U : first + live;
        TK_REQUIRE(log_write(t, id, to, 0U, 0U) == VTOR_OK);
    }
    TK_CHECK(log_holds(t, first + live, 0U));
    TK_CHECK_EQ(log_nodes(t), 0);
    /* The blocks the last commit retired are freed by the next one. */
    TK_CHECK(log_write(t, 0U, 0U, 0U, 0U) == VTOR_OK);
    TK_CHECK_EQ_U(tf_used_besides_chunks(), empty);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(log_holds(t, first + live, 0U));
    TK_CHECK_EQ_U(tf_used_besides_chunks(), empty);
    /* The full repair finds nothing to keep or free. */
    TK_CHECK_EQ(vtor_repair_full(&tf_db), VTOR_OK);
    TK_CHECK(log_holds(t, first + live, 0U));
    TK_CHECK_EQ_U(tf_used_besides_chunks(), empty);
    /* And the empty table takes rows again. */
    TK_CHECK(log_write(t, 0U, 0U, 5U, 9U) == VTOR_OK);
    TK_CHECK(log_holds(t, 5U, 4U));
    TK_CHECK_EQ(tf_data_loss, 0U);
}

static void test_small_48(void)
{
    run_log(&log_tables[0], 48U);
}
static void test_mid_48(void)
{
    run_log(&log_tables[1], 48U);
}
static void test_big_48(void)
{
    run_log(&log_tables[2], 48U);
}
static void test_small_2000(void)
{
    run_log(&log_tables[0], 2000U);
}
static void test_mid_2000(void)
{
    run_log(&log_tables[1], 2000U);
}
static void test_big_2000(void)
{
    run_log(&log_tables[2], 2000U);
}

/* A thinning keeps the rows whose id is a multiple of keep. */
typedef struct
{
    const log_table_t *t;
    uint32_t from, to, keep;
} thin_step_t;

static vtor_status_t thin_fn(vtor_txn_t *txn, void *user)
{
    const thin_step_t *s = (const thin_step_t *)user;
    uint32_t id;
    for (id = s->from; id < s->to; id++)
    {
        if (id % s->keep != 0U && (s->keep == 50U || id % 50U == 0U))
        {
            vtor_status_t st = s->t->remove(txn, id);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
    }
    return VTOR_OK;
}

typedef struct
{
    const log_table_t *t;
    uint32_t rows, keep;
} thin_check_t;

static vtor_status_t thin_check_fn(vtor_txn_t *txn, void *user)
{
    const thin_check_t *c = (const thin_check_t *)user;
    uint32_t id;
    for (id = 1U; id <= c->rows; id++)
    {
        vtor_status_t st = c->t->get(txn, id);
        if (st != (id % c->keep == 0U ? VTOR_OK : VTOR_ERR_NOT_FOUND))
        {
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}

/* Deletes spread over a table of three levels leave sparse leaves and
 * sparse internal nodes: they join their neighbours until the tree is about
 * the size of a fresh load of the rows left. */
static void test_thinned_table_shrinks(void)
{
    const log_table_t *t = &log_tables[1];
    const uint32_t rows = 12000U;
    uint64_t empty;
    uint64_t used;
    uint64_t fresh;
    long nodes;
    long fresh_nodes;
    thin_check_t c;
    uint32_t id;
    /* A fresh load of the rows that will be left, for the measure. */
    TK_REQUIRE(tf_open_fresh(0x7A1U));
    empty = tf_used_besides_chunks();
    for (id = 50U; id <= rows; id += 50U)
    {
        TK_REQUIRE(log_write(t, 0U, 0U, id, id + 1U) == VTOR_OK);
    }
    fresh = tf_used_besides_chunks() - empty;
    fresh_nodes = log_nodes(t);
    TK_REQUIRE(tf_open_fresh(0x7A2U));
    for (id = 1U; id <= rows; id += 100U)
    {
        TK_REQUIRE(log_write(t, 0U, 0U, id, id + 100U) == VTOR_OK);
    }
    for (id = 1U; id <= rows; id += 100U)
    {
        thin_step_t s;
        s.t = t;
        s.from = id;
        s.to = id + 100U;
        s.keep = 50U;
        TK_REQUIRE(vtor_transaction_write(&tf_db, thin_fn, &s) == VTOR_OK);
    }
    TK_CHECK(log_write(t, 0U, 0U, 0U, 0U) == VTOR_OK);
    used = tf_used_besides_chunks() - empty;
    nodes = log_nodes(t);
    printf("thinned: %ld nodes, %llu blocks; a fresh load of its rows %ld nodes, %llu blocks\n", nodes,
           (unsigned long long)used, fresh_nodes, (unsigned long long)fresh);
    TK_CHECK(nodes > 0 && nodes <= 4 * fresh_nodes);
    TK_CHECK(used <= 4U * fresh);
    c.t = t;
    c.rows = rows;
    c.keep = 50U;
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    /* Down to rows one leaf holds: the levels above it go too. */
    for (id = 1U; id <= rows; id += 1000U)
    {
        thin_step_t s;
        s.t = t;
        s.from = id;
        s.to = id + 1000U;
        s.keep = 1000U;
        TK_REQUIRE(vtor_transaction_write(&tf_db, thin_fn, &s) == VTOR_OK);
    }
    c.keep = 1000U;
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    TK_CHECK_EQ(log_nodes(t), 1);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* ---- The failed-join memory ----------------------------------------------
 * A sparse leaf whose neighbours are too full to join remembers that miss, so
 * the deletes that follow in the same transaction skip the try. The memory
 * may only ever skip a join that would fail: once a neighbour took records
 * the try runs again, and joins when it now fits. */

#define JM_MAX_LEAVES 64U

/* The leaves of the mid table's tree, in key order: their references and
 * lowest ids (the first leaf's lowest is 0). The join-miss tests below take
 * the root as every leaf's parent, so they need a tree of two levels (depth
 * 1); the emptied-leaf tests count leaves in a tree of any depth (in page
 * mode an internal node keeps more room, so the same rows may need three
 * levels). */
typedef struct
{
    vtor_block_ref_t root;
    uint32_t depth;
    uint32_t n;
    vtor_block_ref_t leaf[JM_MAX_LEAVES];
    uint32_t low[JM_MAX_LEAVES];
} jm_leaves_t;

/* The children of the internal node ref (lowest id low) at level depth,
 * appended to out: leaves as they are, internal nodes by their own
 * children. The entry buffer holds one node's pivots at a time, so a
 * node's children are copied out before any is visited. */
static bool jm_collect(vtor_txn_t *txn, const vtor_block_ref_t *ref, uint32_t low, uint32_t depth, jm_leaves_t *out)
{
    const uint32_t slot = (uint32_t)(&log_tables[1] - log_tables);
    const uint8_t rc = (uint8_t)VTOR_TABLE_MID_REPLICAS;
    const uint16_t owner = (uint16_t)VTOR_OWNER_TABLE(slot);
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)txn->db->betree_compact_entries_buf_;
    vtor_block_ref_t child[JM_MAX_LEAVES];
    uint32_t child_low[JM_MAX_LEAVES];
    uint32_t n = 0U;
    uint32_t i;
    txn->db->betree_keys_used_ = 0U;
    if (depth > 4U || vtor_betree_resolve_live_pivots_(txn, ref, rc, owner, e, JM_MAX_LEAVES, &n) != VTOR_OK ||
        n > JM_MAX_LEAVES)
    {
        return false;
    }
    for (i = 0U; i < n; i++)
    {
        const uint8_t *k = vtor_betree_key_at_(txn->db, e[i].key_off);
        vtor_block_ref_unpack(vtor_betree_ip_fat_(txn->db, &e[i]), rc, &child[i]);
        child_low[i] = e[i].klen == 4U ? ((uint32_t)k[0] << 24) | ((uint32_t)k[1] << 16) | ((uint32_t)k[2] << 8) | k[3] : low;
    }
    for (i = 0U; i < n; i++)
    {
        bool internal = false;
        if (vtor_betree_node_is_internal_(txn->db, &child[i], rc, owner, &internal) != VTOR_OK)
        {
            return false;
        }
        if (internal)
        {
            if (!jm_collect(txn, &child[i], child_low[i], depth + 1U, out))
            {
                return false;
            }
            continue;
        }
        if (out->n == JM_MAX_LEAVES)
        {
            return false;
        }
        out->depth = depth > out->depth ? depth : out->depth;
        out->leaf[out->n] = child[i];
        out->low[out->n] = child_low[i];
        out->n++;
    }
    return true;
}

static bool jm_leaves(vtor_txn_t *txn, jm_leaves_t *out)
{
    const uint32_t slot = (uint32_t)(&log_tables[1] - log_tables);
    const uint8_t rc = (uint8_t)VTOR_TABLE_MID_REPLICAS;
    const uint16_t owner = (uint16_t)VTOR_OWNER_TABLE(slot);
    bool internal = false;
    out->root = txn->sb->table_roots[slot];
    out->n = 0U;
    out->depth = 0U;
    if (vtor_betree_node_is_internal_(txn->db, &out->root, rc, owner, &internal) != VTOR_OK || !internal ||
        !jm_collect(txn, &out->root, 0U, 1U, out))
    {
        out->n = 0U;
        return false;
    }
    return true;
}

/* jm_leaves for the join-miss tests: a tree of two levels only. */
static bool jm_leaves_two_levels(vtor_txn_t *txn, jm_leaves_t *out)
{
    return jm_leaves(txn, out) && out->depth == 1U;
}

/* Whether the tree's join miss rules out the try of leaf i of lv, its live
 * entries ending at leaf_end. */
static bool jm_ruled_out(vtor_txn_t *txn, const jm_leaves_t *lv, uint32_t i, uint32_t leaf_end)
{
    vtor_betree_path_t path;
    memset(&path, 0, sizeof(path));
    path.parents[0] = lv->root;
    path.depth = 1U;
    return vtor_betree_join_miss_rules_out_(txn->db, &path, 1U, &lv->leaf[i], leaf_end,
                                            (uint16_t)VTOR_OWNER_TABLE((uint32_t)(&log_tables[1] - log_tables)));
}

typedef struct
{
    uint32_t rows;
    uint32_t gone_lo, gone_hi;  /* leaf L's rows deleted: [gone_lo, gone_hi) */
    uint32_t gone2_lo, gone2_hi; /* its right neighbour's rows deleted */
    uint32_t thin_lo, thin_hi;   /* the neighbour's rows the earlier transaction deleted: every other one */
    uint32_t leaves_before, leaves_after;
    bool remembered, skipped, retried, forgot_retired, in_place;
} jm_run_t;

/* Deletes the rows from, from + step, ... below to. */
static vtor_status_t jm_delete_every(vtor_txn_t *txn, uint32_t from, uint32_t to, uint32_t step)
{
    uint32_t id;
    for (id = from; id < to; id += step)
    {
        vtor_status_t st = log_tables[1].remove(txn, id);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t jm_delete(vtor_txn_t *txn, uint32_t from, uint32_t to)
{
    return jm_delete_every(txn, from, to, 1U);
}

static vtor_status_t jm_fn(vtor_txn_t *txn, void *user)
{
    jm_run_t *r = (jm_run_t *)user;
    const vtor_betree_join_miss_t *miss;
    jm_leaves_t lv;
    uint32_t j;
    uint32_t per;
    uint32_t old_leaf;
    vtor_status_t st;
    if (!jm_leaves_two_levels(txn, &lv) || lv.n < 5U)
    {
        return VTOR_ERR_CORRUPT;
    }
    r->leaves_before = lv.n;
    /* Leaf L in the middle, full neighbours on both sides: L keeps three
     * rows, sparse, and no neighbour fits beside it. It keeps its first row
     * and its last two: a leaf left with only its last rows is one that
     * deletes eat from below, which tries no join. */
    j = lv.n / 2U;
    per = lv.low[j + 1U] - lv.low[j];
    r->gone_lo = lv.low[j] + 1U;
    r->gone_hi = lv.low[j + 1U] - 2U;
    st = jm_delete(txn, r->gone_lo, r->gone_hi);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (!jm_leaves_two_levels(txn, &lv) || lv.n != r->leaves_before)
    {
        return VTOR_ERR_CORRUPT;
    }
    miss = vtor_betree_join_miss_of_(txn->db, (uint16_t)VTOR_OWNER_TABLE((uint32_t)(&log_tables[1] - log_tables)));
    r->remembered = miss != NULL && miss->leaf == lv.leaf[j].replicas[0];
    /* Nothing else changed: the next try is known to fail. */
    r->skipped = jm_ruled_out(txn, &lv, j, (uint32_t)VTOR_BLOCK_SIZE / 16U);
    /* The right neighbour loses another quarter of its rows (not sparse
     * itself): L and it fit one node now, and the memory no longer rules
     * the try out. */
    {
        const uint64_t right_block = lv.leaf[j + 1U].replicas[0];
        r->gone2_lo = r->thin_hi;
        r->gone2_hi = r->thin_hi + per / 4U;
        st = jm_delete(txn, r->gone2_lo, r->gone2_hi);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!jm_leaves_two_levels(txn, &lv))
        {
            return VTOR_ERR_CORRUPT;
        }
        /* The neighbour took the deletes in place: only its record count
         * tells the memory it changed. */
        r->in_place = lv.leaf[j + 1U].replicas[0] == right_block;
    }
    r->retried = !jm_ruled_out(txn, &lv, j, (uint32_t)VTOR_BLOCK_SIZE / 16U);
    old_leaf = j;
    {
        jm_leaves_t before = lv;
        /* One more delete in L: its try runs and joins the neighbour. */
        st = jm_delete(txn, r->gone_hi, r->gone_hi + 1U);
        r->gone_hi++;
        if (st != VTOR_OK || !jm_leaves_two_levels(txn, &lv))
        {
            return st != VTOR_OK ? st : VTOR_ERR_CORRUPT;
        }
        /* The leaf joined is retired: a memory of it rules nothing out. */
        r->forgot_retired = !jm_ruled_out(txn, &before, old_leaf, 0U);
    }
    r->leaves_after = lv.n;
    return VTOR_OK;
}

typedef struct
{
    jm_leaves_t *lv;
    jm_run_t *r;
} jm_thin_t;

static vtor_status_t jm_thin_fn(vtor_txn_t *txn, void *user)
{
    jm_thin_t *t = (jm_thin_t *)user;
    uint32_t j;
    if (!jm_leaves_two_levels(txn, t->lv) || t->lv->n < 5U)
    {
        return VTOR_ERR_CORRUPT;
    }
    j = t->lv->n / 2U;
    t->r->thin_lo = t->lv->low[j + 1U];
    t->r->thin_hi = t->r->thin_lo + 2U * ((t->lv->low[j + 2U] - t->lv->low[j + 1U]) / 8U);
    return jm_delete_every(txn, t->r->thin_lo, t->r->thin_hi, 2U);
}

typedef struct
{
    const jm_run_t *r;
} jm_check_t;

static vtor_status_t jm_check_fn(vtor_txn_t *txn, void *user)
{
    const jm_run_t *r = ((const jm_check_t *)user)->r;
    uint32_t id;
    for (id = 1U; id <= r->rows; id++)
    {
        bool gone = (id >= r->gone_lo && id < r->gone_hi) || (id >= r->thin_lo && id < r->thin_hi && (id - r->thin_lo) % 2U == 0U) ||
                    (id >= r->gone2_lo && id < r->gone2_hi);
        if (log_tables[1].get(txn, id) != (gone ? VTOR_ERR_NOT_FOUND : VTOR_OK))
        {
            fprintf(stderr, "join memory: row %u %s\n", (unsigned)id, gone ? "still there" : "lost");
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}

static void test_failed_join_is_skipped_only_while_it_would_fail(void)
{
    jm_run_t r;
    jm_check_t c;
    uint32_t id;
    memset(&r, 0, sizeof(r));
    r.rows = 400U;
    TK_REQUIRE(tf_open_fresh(0x10A5U));
    for (id = 1U; id <= r.rows; id += 50U)
    {
        TK_REQUIRE(log_write(&log_tables[1], 0U, 0U, id, id + 50U) == VTOR_OK);
    }
    /* An earlier transaction thins the right neighbour of the middle leaf
     * by an eighth (every other row of its lowest quarter): rewritten, it
     * has room for deletes in place, yet is too full to join a leaf of
     * three rows. */
    {
        jm_leaves_t lv;
        jm_thin_t t;
        t.lv = &lv;
        t.r = &r;
        TK_REQUIRE(vtor_transaction_write(&tf_db, jm_thin_fn, &t) == VTOR_OK);
    }
    TK_REQUIRE(vtor_transaction_write(&tf_db, jm_fn, &r) == VTOR_OK);
#if VTOR_PROGRAM_PAGE_SIZE == 0U
    /* With program pages the neighbour has no page left for the deletes
     * and is rewritten: then its new block tells the change. */
    TK_CHECK(r.in_place);
#endif
    TK_CHECK(r.remembered);
    TK_CHECK(r.skipped);
    TK_CHECK(r.retried);
    TK_CHECK(r.forgot_retired);
    TK_CHECK_EQ_U(r.leaves_after, r.leaves_before - 1U);
    c.r = &r;
    TK_CHECK(vtor_transaction_read(&tf_db, jm_check_fn, &c) == VTOR_OK);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(vtor_transaction_read(&tf_db, jm_check_fn, &c) == VTOR_OK);
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* ---- Emptied leaves leave their parent in batches ---------------------------
 * A leaf a delete empties stays in its parent, listed, until the commit (or
 * a full list) rewrites the parent once without every listed leaf under it.
 * A listed leaf that takes a row again must stay; the rows must be exactly
 * the model's after the commit, a restart and a rollback. */

/* Rows for a root over fewer than JM_MAX_LEAVES leaves, 24 or more of
 * them (program pages leave fewer rows to a leaf). */
#if VTOR_PROGRAM_PAGE_SIZE > 0
#define EL_ROWS 1000U
#else
#define EL_ROWS 2000U
#endif

typedef struct
{
    uint32_t emptied;     /* leaves emptied, from leaf 1 on */
    uint32_t refill[2];   /* leaves that take a row again after emptying */
    bool rollback;        /* end the transaction with an error */
    uint32_t leaves_before, leaves_mid, leaves_after;
    uint32_t listed_max;
    uint8_t present[EL_ROWS + 1U];
} el_run_t;

static vtor_status_t el_fn(vtor_txn_t *txn, void *user)
{
    el_run_t *r = (el_run_t *)user;
    jm_leaves_t lv;
    uint32_t j;
    if (!jm_leaves(txn, &lv) || lv.n < r->emptied + 2U)
    {
        return VTOR_ERR_CORRUPT;
    }
    r->leaves_before = lv.n;
    for (j = 1U; j <= r->emptied; j++)
    {
        const uint32_t lo = lv.low[j];
        const uint32_t hi = lv.low[j + 1U];
        uint32_t id;
        vtor_status_t st = jm_delete(txn, lo, hi);
        if (st != VTOR_OK)
        {
            return st;
        }
        for (id = lo; id < hi && id <= EL_ROWS; id++)
        {
            r->present[id] = 0U;
        }
        if (txn->db->betree_emptied_count_ > r->listed_max)
        {
            r->listed_max = txn->db->betree_emptied_count_;
        }
        if (j == r->refill[0] || j == r->refill[1])
        {
            /* Into the emptied leaf, which still covers its keys. */
            st = log_tables[1].insert(txn, lo + 1U);
            if (st != VTOR_OK)
            {
                return st;
            }
            r->present[lo + 1U] = 1U;
        }
    }
    {
        jm_leaves_t mid;
        if (!jm_leaves(txn, &mid))
        {
            return VTOR_ERR_CORRUPT;
        }
        r->leaves_mid = mid.n;
    }
    return r->rollback ? VTOR_ERR_CONSTRAINT : VTOR_OK;
}

static vtor_status_t el_check_fn(vtor_txn_t *txn, void *user)
{
    const el_run_t *r = (const el_run_t *)user;
    uint32_t id;
    for (id = 1U; id <= EL_ROWS; id++)
    {
        vtor_status_t st = log_tables[1].get(txn, id);
        if (st != (r->present[id] != 0U ? VTOR_OK : VTOR_ERR_NOT_FOUND))
        {
            printf("row %u: %d\n", (unsigned)id, (int)st);
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}

static vtor_status_t el_count_fn(vtor_txn_t *txn, void *user)
{
    jm_leaves_t lv;
    if (!jm_leaves(txn, &lv))
    {
        return VTOR_ERR_CORRUPT;
    }
    *(uint32_t *)user = lv.n;
    return VTOR_OK;
}

/* One run: a fresh table of EL_ROWS rows, the transaction, then the rows
 * checked against the model before and after a restart. */
static void el_case(uint32_t emptied, uint32_t refill0, uint32_t refill1, bool rollback)
{
    static el_run_t r;
    uint32_t id;
    memset(&r, 0, sizeof(r));
    r.emptied = emptied;
    r.refill[0] = refill0;
    r.refill[1] = refill1;
    r.rollback = rollback;
    TK_REQUIRE(tf_open_fresh(0xE1E0U + emptied));
    for (id = 1U; id <= EL_ROWS; id += 100U)
    {
        TK_REQUIRE(log_write(&log_tables[1], 0U, 0U, id, id + 100U) == VTOR_OK);
    }
    for (id = 1U; id <= EL_ROWS; id++)
    {
        r.present[id] = 1U;
    }
    {
        el_run_t keep = r;
        TK_CHECK_EQ(vtor_transaction_write(&tf_db, el_fn, &r), rollback ? VTOR_ERR_CONSTRAINT : VTOR_OK);
        if (rollback)
        {
            const uint32_t mid = r.leaves_mid;
            r = keep;
            r.leaves_mid = mid;
        }
    }
    TK_REQUIRE(vtor_transaction_read(&tf_db, el_count_fn, &r.leaves_after) == VTOR_OK);
    printf("emptied %u (refilled %u, %u%s): leaves %u, %u within, %u after; at most %u listed\n", (unsigned)emptied,
           (unsigned)refill0, (unsigned)refill1, rollback ? ", rolled back" : "", (unsigned)r.leaves_before,
           (unsigned)r.leaves_mid, (unsigned)r.leaves_after, (unsigned)r.listed_max);
    if (!rollback)
    {
        const uint32_t gone = emptied - (refill0 != 0U ? 1U : 0U) - (refill1 != 0U ? 1U : 0U);
        TK_CHECK(r.listed_max > 0U);
        /* Within the transaction the listed leaves are still in the root. */
        TK_CHECK(r.leaves_mid > r.leaves_before - gone);
        TK_CHECK_EQ_U(r.leaves_after, r.leaves_before - gone);
    }
    TK_CHECK(vtor_transaction_read(&tf_db, el_check_fn, &r) == VTOR_OK);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(vtor_transaction_read(&tf_db, el_check_fn, &r) == VTOR_OK);
    /* The next transaction starts with an empty list and works as usual. */
    TK_REQUIRE(log_write(&log_tables[1], 0U, 0U, EL_ROWS + 1U, EL_ROWS + 2U) == VTOR_OK);
    TK_CHECK_EQ(tf_data_loss, 0U);
}

static void test_emptied_leaves_leave_their_parent_in_batches(void)
{
    /* A few leaves, one refilled; more leaves than the list holds (a flush
     * within the transaction), refilled before and after it; a rollback. */
    el_case(3U, 2U, 0U, false);
    el_case(VTOR_BETREE_EMPTIED_COUNT + 6U, 4U, VTOR_BETREE_EMPTIED_COUNT + 3U, false);
    el_case(5U, 0U, 0U, true);
}

TK_MAIN(TK_CASE(test_small_48), TK_CASE(test_mid_48), TK_CASE(test_big_48), TK_CASE(test_small_2000),
        TK_CASE(test_mid_2000), TK_CASE(test_big_2000),
        TK_CASE(test_thinned_table_shrinks), TK_CASE(test_failed_join_is_skipped_only_while_it_would_fail),
        TK_CASE(test_emptied_leaves_leave_their_parent_in_batches))
