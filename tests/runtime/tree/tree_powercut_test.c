/* Crash sweep over a multi-transaction tree workload: inserts, replacements
 * and deletes in two trees, with compactions, splits and root growth, each
 * transaction committed through the harness's commit (superblock record,
 * then commit markers). Power is cut at every program and erase; after the
 * restart (markers of the stored commit stamped, in-use bitmap rebuilt) the
 * trees hold exactly the last acknowledged transaction, or the one in flight
 * when its superblock record landed; then the database goes on working and
 * survives one more restart. */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"
#include "flashsim_sweep.h"

#define KEYS 160U
#define SLOTS 2U

typedef struct
{
    uint8_t present[SLOTS][KEYS];
    uint16_t version[SLOTS][KEYS];
} state_t;

typedef struct
{
    state_t acked;
    state_t flight;
    uint64_t acked_seq;
    uint64_t flight_seq;
    uint32_t txns;
    uint32_t ops;
    uint64_t seed;
    /* Every other transaction updates each row of tree 0 through cursors,
     * in key order, as a multi-row UPDATE writes them: PASS_LOCATED finds
     * each row from the root, PASS_FROM_LAST starts from where the row
     * before it was found, as a write query's read of its next row does.
     * PASS_FROM_BELOW instead deletes its lowest rows in key order, as the
     * oldest rows of a log go. */
    uint8_t passes;
    /* Every commit finds its touched list run over: the cached leaves take
     * their markers from their slots, the walk the rest. */
    bool overflow;
    /* The transaction being run, and the one (UINT32_MAX: none) whose
     * commit meets failing erases: just before it, every started node
     * whose erase still waits gets a device block that refuses erases, on
     * every replica (fail_all) or on its last. That transaction's failure
     * does not end the workload: the next one starts from the acknowledged
     * state. */
    uint32_t txn;
    uint32_t fail_erases_at;
    bool fail_all;
    /* The device blocks made to fail (the check mends them before the
     * database goes on). */
    uint32_t failing[64];
    uint32_t failing_count;
    /* Over every run: the most started nodes whose erase waited at a
     * commit, and the commits that met failing erases, by outcome. */
    uint32_t erases_waiting_max;
    uint32_t failing_commits_ok;
    uint32_t failing_commits_failed;
    /* The formatted device's free blocks hold old bytes (see
     * th_dirty_free_blocks). */
    bool dirty_free;
} sweep_user_t;

#define PASS_NONE 0U
#define PASS_LOCATED 1U
#define PASS_FROM_LAST 2U
#define PASS_FROM_BELOW 3U

static uint8_t key_of(uint32_t id, uint8_t *out)
{
    int n = snprintf((char *)out, 33, "k%u", (unsigned)id);
    return (uint8_t)n;
}

static uint32_t len_of(uint32_t id, uint32_t version)
{
    return 8U + (id * 37U + version * 11U) % 90U;
}

static void value_of(uint32_t id, uint32_t version, uint8_t *out)
{
    uint32_t i;
    uint32_t n = len_of(id, version);
    for (i = 0U; i < n; i++)
    {
        out[i] = (uint8_t)(id + version * 3U + i);
    }
}

static uint64_t mix(uint64_t x)
{
    x ^= x >> 33;
    x *= UINT64_C(0xff51afd7ed558ccd);
    x ^= x >> 33;
    return x;
}

/* Ids in the order of their keys ("k0", "k1", "k10", "k100", ...). */
static int key_order_cmp(const void *a, const void *b)
{
    uint8_t ka[34];
    uint8_t kb[34];
    uint8_t la = key_of(*(const uint32_t *)a, ka);
    uint8_t lb = key_of(*(const uint32_t *)b, kb);
    ka[la] = 0U;
    kb[lb] = 0U;
    return strcmp((const char *)ka, (const char *)kb);
}

/* Every id, in the order of the keys. */
static const uint32_t *ids_in_key_order(void)
{
    static uint32_t order[KEYS];
    uint32_t i;
    for (i = 0U; i < KEYS; i++)
    {
        order[i] = i;
    }
    qsort(order, KEYS, sizeof order[0], key_order_cmp);
    return order;
}

/* The lowest present rows of tree 0, a third of its keys at most, deleted
 * in key order. 0, or 1 when a write failed. */
static int delete_pass(state_t *st)
{
    const uint32_t *order = ids_in_key_order();
    uint32_t deleted = 0U;
    uint32_t i;
    for (i = 0U; i < KEYS && deleted < KEYS / 3U; i++)
    {
        uint8_t key[33];
        uint8_t kl = key_of(order[i], key);
        if (!st->present[0][order[i]])
        {
            continue;
        }
        st->present[0][order[i]] = 0U;
        deleted++;
        if (th_del(0U, key, kl) != VTOR_OK)
        {
            return 1;
        }
    }
    return 0;
}

/* Each present row of tree 0 updated through a cursor (located, then
 * written where it was found) in key order, to a new version of the same
 * length. 0, or 1 when a write failed. */
static int update_pass(state_t *st, uint8_t mode)
{
    const uint32_t *order = ids_in_key_order();
    vtor_block_ref_t *root = th_root_slot(&th_db.superblock, th_slot(0U));
    uint8_t rc = th_root_rc(&th_db.superblock, th_slot(0U));
    uint8_t val[128];
    vtor_betree_cursor_t at;
    uint32_t i;
    at.valid = false;
    for (i = 0U; i < KEYS; i++)
    {
        const uint32_t id = order[i];
        uint8_t key[33];
        uint8_t kl = key_of(id, key);
        uint32_t len = 0U;
        vtor_status_t found;
        if (!st->present[0][id])
        {
            continue;
        }
        /* Ninety versions on, the value has the same length. */
        st->version[0][id] = (uint16_t)(st->version[0][id] + 90U);
        value_of(id, st->version[0][id], val);
        found = mode == PASS_FROM_LAST ? vtor_betree_relocate_(&th_txn, root, rc, key, kl, NULL, 0U, &len, &at, th_owner(0U))
                                       : vtor_betree_locate_(&th_txn, root, rc, key, kl, NULL, 0U, &len, &at, th_owner(0U));
        if (found != VTOR_OK ||
            vtor_betree_apply_at_(&th_txn, &at, root, (uint8_t)VTOR_MSG_INSERT, key, kl, val, len_of(id, st->version[0][id]),
                                  root, rc, th_owner(0U)) != VTOR_OK)
        {
            return 1;
        }
    }
    return 0;
}

/* The started nodes whose erase still waits, each made to fail on the
 * device as u says when arm is set. */
static uint32_t erases_waiting(sweep_user_t *u, bool arm)
{
    uint32_t n = 0U;
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        const vtor_rcache_slot_t *slot = &th_db.rcache.slots[i];
        uint8_t r;
        if (!slot->valid || !VTOR_RCACHE_ERASE_DUE_(slot))
        {
            continue;
        }
        n++;
        for (r = 0U; arm && r < slot->replica_count; r++)
        {
            /* The cache's ids are the device's, in logical blocks. */
            uint32_t dev = (uint32_t)(slot->replica_ids[r] * VTOR_BLOCKS_PER_LOGICAL);
            if ((u->fail_all || r + 1U == slot->replica_count) && u->failing_count < VTOR_ARRAY_LEN(u->failing))
            {
                flashsim_set_bad(th_dev, dev, FLASHSIM_BAD_ERASE, 0U);
                u->failing[u->failing_count++] = dev;
            }
        }
    }
    return n;
}

/* The commit of a transaction of the workload. */
static int commit_txn(sweep_user_t *u)
{
    const bool arm = u->txn == u->fail_erases_at;
    const uint32_t waiting = erases_waiting(u, arm);
    int rc;
    if (waiting > u->erases_waiting_max)
    {
        u->erases_waiting_max = waiting;
    }
    if (u->overflow)
    {
        th_db.touched_overflowed = true;
    }
    rc = th_commit() == VTOR_OK ? 0 : 1;
    if (arm && waiting > 0U)
    {
        if (rc == 0)
        {
            u->failing_commits_ok++;
        }
        else
        {
            u->failing_commits_failed++;
        }
    }
    return rc;
}

/* Transaction t of the workload, applied to the trees and to *st. */
static int run_txn(sweep_user_t *u, uint32_t t, state_t *st)
{
    uint32_t o;
    uint8_t val[128];
    if (th_begin() != VTOR_OK)
    {
        return 1;
    }
    u->txn = t;
    u->flight_seq = th_db.superblock.commit_seq;
    if (u->passes != PASS_NONE && t % 2U == 1U)
    {
        if ((u->passes == PASS_FROM_BELOW ? delete_pass(st) : update_pass(st, u->passes)) != 0)
        {
            th_rollback();
            return 1;
        }
        return commit_txn(u);
    }
    for (o = 0U; o < u->ops; o++)
    {
        uint64_t r = mix(u->seed + (uint64_t)t * 1000U + o);
        uint32_t s = (uint32_t)(r % SLOTS);
        uint32_t id = (uint32_t)((r >> 8) % KEYS);
        uint8_t key[33];
        uint8_t kl = key_of(id, key);
        vtor_status_t rc;
        if ((r >> 32) % 4U != 0U)
        {
            st->present[s][id] = 1U;
            st->version[s][id]++;
            value_of(id, st->version[s][id], val);
            rc = th_put(s, key, kl, val, len_of(id, st->version[s][id]));
        }
        else
        {
            st->present[s][id] = 0U;
            rc = th_del(s, key, kl);
        }
        if (rc != VTOR_OK)
        {
            th_rollback();
            return 1;
        }
    }
    return commit_txn(u);
}

typedef struct
{
    const state_t *st;
    uint32_t slot;
    uint32_t seen;
    int bad;
} check_t;

static void visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    check_t *c = (check_t *)ctx;
    uint8_t want[128];
    uint32_t id = 0U;
    uint8_t i;
    for (i = 1U; i < klen; i++)
    {
        id = id * 10U + (uint32_t)(key[i] - '0');
    }
    if (id >= KEYS || !c->st->present[c->slot][id] || vlen != len_of(id, c->st->version[c->slot][id]))
    {
        c->bad = 1;
        return;
    }
    value_of(id, c->st->version[c->slot][id], want);
    if (memcmp(want, val, vlen) != 0)
    {
        c->bad = 1;
    }
    c->seen++;
}

static int trees_equal(const state_t *st)
{
    uint32_t s;
    for (s = 0U; s < SLOTS; s++)
    {
        check_t c;
        uint32_t want = 0U;
        uint32_t i;
        memset(&c, 0, sizeof c);
        c.st = st;
        c.slot = s;
        if (th_walk(s, th_db.superblock.commit_seq, visit, &c, NULL) != 0 || c.bad)
        {
            return 0;
        }
        for (i = 0U; i < KEYS; i++)
        {
            want += st->present[s][i];
        }
        if (c.seen != want)
        {
            return 0;
        }
    }
    return 1;
}

static int sweep_setup(flashsim_t *sim, void *user)
{
    const sweep_user_t *u = (const sweep_user_t *)user;
    th_dev = sim;
    th_format_dev();
    if (u->dirty_free)
    {
        th_dirty_free_blocks((uint8_t)u->seed);
    }
    return 0;
}

static int sweep_workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint32_t t;
    memset(&u->acked, 0, sizeof u->acked);
    u->acked_seq = 1U;
    u->flight_seq = 0U;
    u->txn = UINT32_MAX;
    u->failing_count = 0U;
    th_dev = sim;
    if (th_mount() != VTOR_OK)
    {
        return 1;
    }
    u->acked_seq = th_db.superblock.commit_seq;
    for (t = 0U; t < u->txns; t++)
    {
        u->flight = u->acked;
        if (run_txn(u, t, &u->flight) != 0)
        {
            if (t == u->fail_erases_at && flashsim_powered(sim))
            {
                continue;
            }
            break;
        }
        u->acked = u->flight;
        u->acked_seq = u->flight_seq;
    }
    return 0;
}

static int sweep_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    state_t st;
    uint32_t t;
    (void)point;
    th_dev = sim;
    /* Blocks made to refuse erases work again: this harness retires no bad
     * block, and its restart would otherwise allocate them again. What they
     * hold stays as the failures left it. */
    for (t = 0U; t < u->failing_count; t++)
    {
        flashsim_set_bad(sim, u->failing[t], 0U, 0U);
    }
    if (th_mount() != VTOR_OK)
    {
        fprintf(stderr, "restart failed: %d\n", (int)th_mount());
        return 1;
    }
    if (th_mounted_seq == u->acked_seq)
    {
        st = u->acked;
    }
    else if (th_mounted_seq == u->flight_seq)
    {
        st = u->flight;
    }
    else
    {
        fprintf(stderr, "stored sequence %llu, acknowledged %llu, in flight %llu\n",
                (unsigned long long)th_mounted_seq, (unsigned long long)u->acked_seq,
                (unsigned long long)u->flight_seq);
        return 1;
    }
    if (!trees_equal(&st))
    {
        fprintf(stderr, "trees differ from the committed state after the restart\n");
        return 1;
    }
    u->txn = UINT32_MAX;
    for (t = 0U; t < 2U; t++)
    {
        if (run_txn(u, 100U + t, &st) != 0 || !trees_equal(&st))
        {
            fprintf(stderr, "transaction %u after the restart failed\n", (unsigned)t);
            return 1;
        }
    }
    if (th_mount() != VTOR_OK || !trees_equal(&st))
    {
        fprintf(stderr, "second restart lost data\n");
        return 1;
    }
    return 0;
}

static sweep_user_t sweep_user;

/* The sweep of sweep_user's workload; its counts stay in sweep_user. */
static void run_sweep_user(flashsim_medium_t medium, flashsim_tear_t tear, uint8_t replicas, uint32_t max_points,
                           uint64_t seed)
{
    flashsim_sweep_result_t result;
    sweep_user.seed = seed;
    th_replicas = replicas;
    TK_CHECK_EQ(flashsim_sweep_sampled(flashsim_vtor_medium_config(medium, seed), seed, &sweep_user, sweep_setup,
                                       sweep_workload, sweep_check, tear, max_points, &result),
                0);
    TK_CHECK_EQ_U(result.failures, 0U);
    TK_CHECK(result.points_run > 0U);
}

static void run_sweep_of(flashsim_medium_t medium, flashsim_tear_t tear, uint8_t replicas, uint32_t txns, uint32_t ops,
                         uint32_t max_points, uint64_t seed, uint8_t passes, bool overflow)
{
    memset(&sweep_user, 0, sizeof sweep_user);
    sweep_user.txns = txns;
    sweep_user.ops = ops;
    sweep_user.passes = passes;
    sweep_user.overflow = overflow;
    sweep_user.fail_erases_at = UINT32_MAX;
    run_sweep_user(medium, tear, replicas, max_points, seed);
}

static void run_sweep(flashsim_medium_t medium, flashsim_tear_t tear, uint8_t replicas, uint32_t txns, uint32_t ops,
                      uint32_t max_points, uint64_t seed)
{
    run_sweep_of(medium, tear, replicas, txns, ops, max_points, seed, PASS_NONE, false);
}

/* A small workload, every cut point; a larger one with replicas, sampled
 * (FLASHSIM_SWEEP_ALL=1 runs all of its points too). */
static void test_tree_crash_sweep(void)
{
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        run_sweep(FLASHSIM_NAND, FLASHSIM_TEAR_MIXED, 1U, 4U, 25U, 0U, 31U);
        run_sweep(FLASHSIM_NAND, FLASHSIM_TEAR_RANDOM_BITS, 2U, 6U, 120U, 150U, 32U);
        return;
    }
    run_sweep(FLASHSIM_NOR, FLASHSIM_TEAR_MIXED, 1U, 4U, 25U, 0U, 33U);
    run_sweep(FLASHSIM_NOR, FLASHSIM_TEAR_RANDOM_BITS, 2U, 6U, 120U, 150U, 34U);
    run_sweep(FLASHSIM_RAM, FLASHSIM_TEAR_MIXED, 3U, 5U, 80U, 100U, 35U);
}

typedef struct
{
    flashsim_tear_t tear;
    uint8_t replicas;
    uint32_t max_points;
    uint64_t seed;
    uint8_t passes;
} sweep_case_t;

/* Each case's workload of four transactions on the build's medium: 160
 * operations where update passes follow, 60 where none do; overflow as in
 * sweep_user_t. */
static void run_sweep_cases(const sweep_case_t *cases, uint32_t count, bool overflow)
{
    uint32_t c;
    for (c = 0U; c < count; c++)
    {
        run_sweep_of(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, cases[c].tear, cases[c].replicas, 4U,
                     cases[c].passes != PASS_NONE ? 160U : 60U, cases[c].max_points, cases[c].seed, cases[c].passes,
                     overflow);
    }
}

/* Transactions of random writes that fill the leaves, each followed by one
 * that updates every row of tree 0 through cursors in key order: a full
 * leaf is rewritten and, with records packed tightly, the updates after it
 * take the place of its waiting copies, which reach flash only at the
 * commit. A cut at any program or erase leaves the last acknowledged state
 * (or the one in flight), as for the other workloads; every cut point of
 * one replica, a sample with two; rows found from the root, and rows found
 * from where the row before them was. */
static void test_tree_crash_sweep_update_passes(void)
{
    static const sweep_case_t cases[] = {
        {FLASHSIM_TEAR_MIXED, 1U, 0U, 36U, PASS_LOCATED},
        {FLASHSIM_TEAR_RANDOM_BITS, 2U, 150U, 37U, PASS_LOCATED},
        {FLASHSIM_TEAR_MIXED, 1U, 0U, 38U, PASS_FROM_LAST},
        {FLASHSIM_TEAR_RANDOM_BITS, 2U, 150U, 39U, PASS_FROM_LAST},
    };
    run_sweep_cases(cases, (uint32_t)VTOR_ARRAY_LEN(cases), false);
}

/* The same workloads, every commit with its touched list run over: the
 * commit places the markers of the leaves it still caches from their slots
 * (not with compact code), then walks the trees for the internal nodes. A
 * cut at any program or erase of those markers, or of the walk's, leaves
 * the last acknowledged state or the one in flight; every cut point of one
 * replica, a sample with two. */
static void test_tree_crash_sweep_lists_run_over(void)
{
    static const sweep_case_t cases[] = {
        {FLASHSIM_TEAR_MIXED, 1U, 0U, 38U, PASS_NONE},
        {FLASHSIM_TEAR_MIXED, 1U, 0U, 39U, PASS_LOCATED},
        {FLASHSIM_TEAR_RANDOM_BITS, 2U, 150U, 40U, PASS_FROM_LAST},
    };
    run_sweep_cases(cases, (uint32_t)VTOR_ARRAY_LEN(cases), true);
}

/* Transactions of random writes that fill the leaves, each followed by one
 * that deletes the lowest rows of tree 0 in key order: a full leaf the
 * deletions eat from below is cut in two, and each half is noted with its
 * run of live entries (the right one at the first deletion it takes), so
 * that it leaves the tree when the deletions have taken them without a
 * check that reads it. A half the transaction cut and emptied again leaves
 * with its waiting records unwritten. A cut at any program or erase leaves
 * the last acknowledged state (or the one in flight); every cut point of
 * one replica and of two, and a sample with two of torn bits. */
static void test_tree_crash_sweep_deletes_from_below(void)
{
    static const sweep_case_t cases[] = {
        {FLASHSIM_TEAR_MIXED, 1U, 0U, 41U, PASS_FROM_BELOW},
        {FLASHSIM_TEAR_RANDOM_BITS, 2U, 150U, 42U, PASS_FROM_BELOW},
        {FLASHSIM_TEAR_MIXED, 2U, 0U, 43U, PASS_FROM_BELOW},
    };
    run_sweep_cases(cases, (uint32_t)VTOR_ARRAY_LEN(cases), false);
}

/* A sweep of four transactions of 160 operations, every other one a pass,
 * on a device whose free blocks hold old bytes, so that a started node
 * holds what it should only if its block was erased before its first
 * write; transaction fail_at (UINT32_MAX: none) meets failing erases as
 * sweep_user_t says. Byte mode: program pages erase a node when it is
 * started. */
static void run_erase_sweep(uint8_t replicas, uint8_t passes, uint32_t max_points, uint64_t seed, uint32_t fail_at,
                            bool fail_all)
{
    memset(&sweep_user, 0, sizeof sweep_user);
    sweep_user.txns = 4U;
    sweep_user.ops = 160U;
    sweep_user.passes = passes;
    sweep_user.fail_erases_at = fail_at;
    sweep_user.fail_all = fail_all;
    sweep_user.dirty_free = true;
    run_sweep_user(FLASHSIM_NOR, FLASHSIM_TEAR_MIXED, replicas, max_points, seed);
}

/* Deletions from below and updates through cursors, two replicas, every
 * cut point: the nodes such transactions start wait for their erase until
 * their first write, most of them until the commit, and those the
 * transaction drops again never reach the device. A cut anywhere among
 * those erases and writes leaves the last acknowledged state or the one in
 * flight. The workloads do leave erases waiting at their commits. */
static void test_tree_crash_sweep_erases_wait(void)
{
    static const struct
    {
        uint8_t passes;
        uint64_t seed;
    } cases[] = {
        {PASS_FROM_BELOW, 44U},
        {PASS_LOCATED, 45U},
    };
    uint32_t c;
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        return;
    }
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        run_erase_sweep(2U, cases[c].passes, 0U, cases[c].seed, UINT32_MAX, false);
        if (sweep_user.erases_waiting_max < 3U)
        {
            TK_FAIL("case %u: at most %u erases waited at a commit", (unsigned)c, (unsigned)sweep_user.erases_waiting_max);
        }
    }
}

/* The third of four transactions (random writes, between two that delete
 * from below) meets erases that fail where they waited, at its commit: on
 * every replica of each started node, the commit fails with nothing of it
 * left, and the workload goes on from the acknowledged state; on one
 * replica of two, the commit succeeds on the other. Either way a cut at any
 * program or erase after it, and a restart, leave the last acknowledged
 * state or the one in flight. */
static void test_tree_crash_sweep_erases_fail_where_they_waited(void)
{
    static const struct
    {
        uint8_t replicas;
        bool fail_all;
        uint64_t seed;
    } cases[] = {
        {1U, true, 46U},
        {2U, false, 47U},
        {2U, true, 48U},
    };
    uint32_t c;
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        return;
    }
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        run_erase_sweep(cases[c].replicas, PASS_FROM_BELOW, 200U, cases[c].seed, 2U, cases[c].fail_all);
        /* The uncut run met them at least. */
        if (cases[c].fail_all ? (sweep_user.failing_commits_failed == 0U || sweep_user.failing_commits_ok != 0U)
                              : sweep_user.failing_commits_ok == 0U)
        {
            TK_FAIL("case %u: commits that met failing erases: %u failed, %u went through", (unsigned)c,
                    (unsigned)sweep_user.failing_commits_failed, (unsigned)sweep_user.failing_commits_ok);
        }
    }
}

TK_MAIN(TK_CASE(test_tree_crash_sweep), TK_CASE(test_tree_crash_sweep_update_passes),
        TK_CASE(test_tree_crash_sweep_lists_run_over), TK_CASE(test_tree_crash_sweep_deletes_from_below),
        TK_CASE(test_tree_crash_sweep_erases_wait), TK_CASE(test_tree_crash_sweep_erases_fail_where_they_waited))
