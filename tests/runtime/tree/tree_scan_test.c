/* Lookups and scans over trees built by real inserts and deletes, far larger
 * than one level: full scans in both directions, prefix and range scans with
 * random bounds, and lookups, all checked against a model; a lookup reads at
 * most depth + 1 nodes. Values are inline and overflow chains.
 *
 * TREE_SCAN_ROWS in the environment sets the number of rows (default 10000 at 4 KiB blocks, 5000 above;
 * 100000 for the large run). */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
/* The range scans are tested here whether or not the schema's queries use them. */
#define VTOR_WITH_RANGE_SCAN 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"

#define SLOT 0U
#define MAX_ROWS 200000U

static uint32_t g_rows;
static uint32_t g_ovf_every; /* every n-th key has an overflow value */
static uint8_t g_live[MAX_ROWS];   /* model: key present */
static uint8_t g_ver[MAX_ROWS];    /* model: value version */
static uint64_t g_rng = 88172645463325252ULL;
static uint8_t g_val[8192];
static uint8_t g_exp[8192];

static uint32_t rnd(uint32_t n)
{
    return tk_rnd(&g_rng, n);
}

/* Key i: 4 bytes big-endian (byte order is numeric order). */
static void key_of(uint32_t i, uint8_t k[4])
{
    k[0] = (uint8_t)(i >> 24);
    k[1] = (uint8_t)(i >> 16);
    k[2] = (uint8_t)(i >> 8);
    k[3] = (uint8_t)i;
}

/* Every g_ovf_every-th key has a long value: in an overflow chain or, where
 * a leaf record holds it, inline and long enough to fill a scan's kept value
 * bytes (or, from 16 KiB blocks on, more than they hold). */
static uint32_t val_of(uint32_t i, uint8_t v, uint8_t *out)
{
    uint32_t len = i % g_ovf_every == 0U ? 1500U + (i % 4U) * 1200U : 6U + (i % 5U);
    uint32_t k;
    for (k = 0U; k < len; k++)
    {
        out[k] = (uint8_t)(i * 7U + k * 13U + v * 101U);
    }
    return len;
}

static vtor_txn_t reader(void)
{
    vtor_txn_t t;
    t.db = &th_db;
    t.sb = &th_db.committed_sb[th_db.commit_epoch & 1U];
    return t;
}

/* Builds the tree: a quarter of the keys in ascending order first (a node
 * compacted in a transaction goes on taking greater keys in it, so sorted
 * runs outlast their compaction), then rows keys in random order over
 * several transactions, some replaced and some deleted again. */
static bool build(void)
{
    uint32_t done = 0U;
    uint32_t i;
    memset(g_live, 0, g_rows);
    memset(g_ver, 0, g_rows);
    for (i = 0U; i < g_rows / 4U;)
    {
        uint32_t n;
        if (th_begin() != VTOR_OK)
        {
            return false;
        }
        for (n = 0U; n < 500U && i < g_rows / 4U; n++, i++)
        {
            uint8_t k[4];
            vtor_status_t st;
            key_of(i, k);
            g_ver[i]++;
            st = th_put(SLOT, k, 4U, g_val, val_of(i, g_ver[i], g_val));
            g_live[i] = 1U;
            if (st != VTOR_OK)
            {
                TK_FAIL("ascending write of key %u: %d", (unsigned)i, (int)st);
                return false;
            }
        }
        if (th_commit() != VTOR_OK)
        {
            return false;
        }
    }
    while (done < g_rows * 2U)
    {
        uint32_t n;
        if (th_begin() != VTOR_OK)
        {
            return false;
        }
        for (n = 0U; n < 500U && done < g_rows * 2U; n++, done++)
        {
            uint32_t id = rnd(g_rows);
            uint8_t k[4];
            vtor_status_t st;
            key_of(id, k);
            if (g_live[id] != 0U && rnd(4U) == 0U)
            {
                st = th_del(SLOT, k, 4U);
                g_live[id] = 0U;
            }
            else
            {
                uint32_t len;
                g_ver[id]++;
                len = val_of(id, g_ver[id], g_val);
                st = th_put(SLOT, k, 4U, g_val, len);
                g_live[id] = 1U;
            }
            if (st != VTOR_OK)
            {
                TK_FAIL("write of key %u: %d", (unsigned)id, (int)st);
                return false;
            }
        }
        if (th_commit() != VTOR_OK)
        {
            return false;
        }
    }
    for (i = 0U; i < g_rows; i++)
    {
        (void)i;
    }
    return true;
}

/* Internal levels on the path to key 0. */
static uint32_t depth_of(vtor_txn_t *t, const vtor_block_ref_t *root)
{
    vtor_block_ref_t cur = *root;
    uint32_t depth = 0U;
    uint8_t k[4] = {0, 0, 0, 0};
    for (;;)
    {
        uint32_t count = 0U;
        uint8_t type = 0U;
        vtor_block_ref_t child;
        bool have = false;
        if (vtor_cache_record_count(&th_db.rcache, &cur, th_replicas, th_owner(SLOT), &count) != VTOR_CACHE_OK
            || vtor_cache_read_record(&th_db.rcache, &cur, th_replicas, th_owner(SLOT), 0U, &type, NULL, 0U, NULL,
                                      NULL) != VTOR_CACHE_OK)
        {
            return 0U;
        }
        if (type != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
        {
            return depth;
        }
        if (vtor_betree_route_pivot_(t, &cur, th_replicas, th_owner(SLOT), k, 4U, count, &child, NULL, NULL,
                                     &have) != VTOR_OK || !have)
        {
            return 0U;
        }
        cur = child;
        depth++;
    }
}

static void check_lookups(vtor_txn_t *t, const vtor_block_ref_t *root, uint32_t depth)
{
    uint32_t n;
    for (n = 0U; n < 2000U; n++)
    {
        uint32_t id = rnd(g_rows + 10U);
        uint8_t k[4];
        uint32_t len = 0U;
        vtor_status_t st;
        key_of(id, k);
        if (n % 100U == 0U)
        {
            (void)vtor_cache_invalidate_all(&th_db.rcache);
            flashsim_reset_counters(th_dev);
        }
        st = vtor_betree_lookup(t, root, th_replicas, k, 4U, g_val, sizeof g_val, &len, th_owner(SLOT));
        if (n % 100U == 0U)
        {
            /* From a cold cache: one read per replica of each node on the path. */
            uint64_t nodes = th_dev->counters.read_ops / ((uint64_t)th_replicas * VTOR_BLOCKS_PER_LOGICAL);
            uint64_t chain = (id < g_rows && g_live[id] != 0U && id % g_ovf_every == 0U) ? 2U : 0U;
            TK_CHECK(nodes <= depth + 1U + chain);
        }
        if (id < g_rows && g_live[id] != 0U)
        {
            uint32_t elen = val_of(id, g_ver[id], g_exp);
            TK_CHECK_EQ(st, VTOR_OK);
            TK_CHECK_EQ_U(len, elen);
            if (st == VTOR_OK && len == elen && memcmp(g_val, g_exp, elen) != 0)
            {
                TK_FAIL("lookup of key %u: wrong value", (unsigned)id);
            }
        }
        else
        {
            TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
        }
    }
}

static void check_full_scans(vtor_txn_t *t, const vtor_block_ref_t *root)
{
    int dir;
    for (dir = 0; dir < 2; dir++)
    {
        vtor_raw_iter_t *it = &th_db.rebuild_scan_buf_;
        int64_t id = dir == 0 ? -1 : (int64_t)g_rows;
        uint32_t returned = 0U;
        vtor_status_t st;
        TK_REQUIRE((dir == 0 ? vtor_raw_scan_open(t, root, th_replicas, 0U, th_owner(SLOT), it)
                             : vtor_raw_scan_open_desc(t, root, th_replicas, 0U, th_owner(SLOT), it)) == VTOR_OK);
        for (;;)
        {
            uint8_t k[4];
            uint8_t want[4];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            st = vtor_raw_scan_next(t, it, k, sizeof k, &kl, g_val, sizeof g_val, &vl);
            /* The next live key of the model in this direction. */
            do
            {
                id += dir == 0 ? 1 : -1;
            } while (id >= 0 && id < (int64_t)g_rows && g_live[id] == 0U);
            if (id < 0 || id >= (int64_t)g_rows)
            {
                TK_CHECK_EQ(st, VTOR_DONE);
                break;
            }
            if (st != VTOR_OK)
            {
                TK_FAIL("dir %d: scan ended (%d) before key %u", dir, (int)st, (unsigned)id);
                break;
            }
            key_of((uint32_t)id, want);
            if (kl != 4U || memcmp(k, want, 4U) != 0)
            {
                TK_FAIL("dir %d: key %u missing or out of order", dir, (unsigned)id);
                break;
            }
            if (vl != val_of((uint32_t)id, g_ver[id], g_exp) || memcmp(g_val, g_exp, vl) != 0)
            {
                TK_FAIL("dir %d: wrong value of key %u", dir, (unsigned)id);
                break;
            }
            returned++;
        }
        TK_CHECK(returned > 0U);
    }
}

static int bound_cmp(const uint8_t *k, const uint8_t *b, uint32_t bl)
{
    return bl > 0U ? memcmp(k, b, bl) : 0;
}

/* Whether a scan handed out key id's value: its whole length in vl, its
 * bytes up to the cap in g_val. */
static bool value_matches(uint32_t id, uint32_t vl, uint32_t cap)
{
    uint32_t elen = val_of(id, g_ver[id], g_exp);
    return vl == elen && memcmp(g_val, g_exp, elen < cap ? elen : cap) == 0;
}

/* Range and prefix scans with random bounds against the model, their values
 * too: every third round into a buffer shorter than most values. */
static void check_bounded_scans(vtor_txn_t *t, const vtor_block_ref_t *root)
{
    uint32_t round;
    for (round = 0U; round < 40U; round++)
    {
        uint32_t val_cap = round % 3U == 0U ? 5U : (uint32_t)sizeof g_val;
        vtor_range_iter_t *rit = (vtor_range_iter_t *)&th_db.cascade_iter_;
        vtor_prefix_iter_t *pit = &th_db.cascade_iter_;
        uint8_t lo[4];
        uint8_t hi[4];
        uint8_t lol = (uint8_t)(1U + rnd(4U));
        uint8_t hil = (uint8_t)(1U + rnd(4U));
        bool lo_inc = rnd(2U) != 0U;
        bool hi_inc = rnd(2U) != 0U;
        bool has_lo = round % 6U != 1U;
        bool has_hi = round % 5U != 2U;
        uint32_t a = rnd(g_rows + 20U);
        uint32_t b = round % 4U == 3U ? a - (a > 50U ? 50U : 0U) : a + rnd(g_rows / 8U + 1U); /* some reversed */
        uint32_t id;
        bool ended = false;
        static vtor_range_iter_t range_it;
        rit = &range_it;
        key_of(a, lo);
        key_of(b, hi);
        TK_REQUIRE(vtor_range_scan_open(t, root, th_replicas, 0U, th_owner(SLOT), lo, lol, lo_inc, has_lo, hi,
                                        hil, hi_inc, has_hi, rit) == VTOR_OK);
        for (id = 0U; id < g_rows && !ended; id++)
        {
            uint8_t k[4];
            int c;
            if (g_live[id] == 0U)
            {
                continue;
            }
            key_of(id, k);
            if (has_lo)
            {
                c = bound_cmp(k, lo, lol);
                if (c < 0 || (c == 0 && !lo_inc))
                {
                    continue;
                }
            }
            if (has_hi)
            {
                c = bound_cmp(k, hi, hil);
                if (c > 0 || (c == 0 && !hi_inc))
                {
                    ended = true;
                    break;
                }
            }
            {
                uint8_t got[8];
                uint32_t kl = 0U;
                uint32_t vl = 0U;
                vtor_status_t st = vtor_range_scan_next(t, rit, got, sizeof got, &kl, g_val, val_cap, &vl);
                if (st != VTOR_OK || kl != 4U || memcmp(got, k, 4U) != 0)
                {
                    TK_FAIL("range round %u: key %u missing (%d)", (unsigned)round, (unsigned)id, (int)st);
                    break;
                }
                if (!value_matches(id, vl, val_cap))
                {
                    TK_FAIL("range round %u: key %u: wrong value (%u bytes)", (unsigned)round, (unsigned)id,
                            (unsigned)vl);
                    break;
                }
            }
        }
        TK_CHECK_EQ(vtor_range_scan_next(t, rit, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
        TK_REQUIRE(vtor_prefix_scan_open(t, root, th_replicas, 0U, th_owner(SLOT), lo, (uint8_t)(lol - 1U), pit)
                   == VTOR_OK);
        for (id = 0U; id < g_rows; id++)
        {
            uint8_t k[4];
            key_of(id, k);
            if (g_live[id] != 0U && bound_cmp(k, lo, lol - 1U) == 0)
            {
                uint8_t got[8];
                uint32_t kl = 0U;
                uint32_t vl = 0U;
                vtor_status_t st = vtor_prefix_scan_next(t, pit, got, sizeof got, &kl, g_val, val_cap,
                                                         round % 2U == 0U ? &vl : NULL);
                if (st != VTOR_OK || kl != 4U || memcmp(got, k, 4U) != 0)
                {
                    TK_FAIL("prefix round %u: key %u missing (%d)", (unsigned)round, (unsigned)id, (int)st);
                    break;
                }
                if (round % 2U == 0U && !value_matches(id, vl, val_cap))
                {
                    TK_FAIL("prefix round %u: key %u: wrong value (%u bytes)", (unsigned)round, (unsigned)id,
                            (unsigned)vl);
                    break;
                }
            }
        }
        TK_CHECK_EQ(vtor_prefix_scan_next(t, pit, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
    }
}

/* The first live key at or above a bound of 1 to 4 bytes, and the first key
 * with a 3-byte prefix, each by one descent, against the model. A bound
 * shorter than the keys stands for its first bytes followed by zeros. */
static void check_first_keys(vtor_txn_t *t, const vtor_block_ref_t *root)
{
    uint32_t round;
    for (round = 0U; round < 400U; round++)
    {
        uint32_t x = rnd(g_rows + 20U);
        uint8_t from_kl = (uint8_t)(1U + rnd(4U));
        uint32_t base = from_kl == 4U ? x : x & ~(0xFFFFFFFFU >> (8U * from_kl));
        uint32_t want = base;
        uint8_t from[4];
        uint8_t got[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t gkl = 0U;
        uint32_t vl = 0U;
        uint32_t kl = 0U;
        vtor_status_t st;
        key_of(x, from);
        while (want < g_rows && g_live[want] == 0U)
        {
            want++;
        }
#if !VTOR_COMPACT_CODE
        /* Compact code has no descent of its own for a bound: its first key
         * with a prefix is the prefix scan's first step, checked below. */
        st = vtor_rd_first_from_(t, root, th_replicas, th_owner(SLOT), from, from_kl, NULL, 0U, got, &gkl, g_val,
                                 sizeof g_val, &vl);
        if (want >= g_rows)
        {
            TK_CHECK_EQ(st, VTOR_DONE);
        }
        else
        {
            uint8_t k[4];
            key_of(want, k);
            if (st != VTOR_OK || gkl != 4U || memcmp(got, k, 4U) != 0 || vl != val_of(want, g_ver[want], g_exp)
                || memcmp(g_val, g_exp, vl) != 0)
            {
                TK_FAIL("first key from %u (%u bytes): %d, model %u", (unsigned)x, (unsigned)from_kl, (int)st,
                        (unsigned)want);
            }
        }
#else
        (void)gkl;
#endif
        /* The first key with the 3-byte prefix of x, or none. */
        base = x & ~0xFFU;
        want = base;
        while (want < g_rows && want < base + 256U && g_live[want] == 0U)
        {
            want++;
        }
        st = vtor_prefix_first_(t, root, th_replicas, th_owner(SLOT), from, 3U, got, sizeof got, &kl, g_val,
                                sizeof g_val, &vl);
        if (want >= g_rows || want >= base + 256U)
        {
            TK_CHECK_EQ(st, VTOR_DONE);
        }
        else
        {
            uint8_t k[4];
            key_of(want, k);
            if (st != VTOR_OK || kl != 4U || memcmp(got, k, 4U) != 0 || vl != val_of(want, g_ver[want], g_exp))
            {
                TK_FAIL("first key with the prefix of %u: %d, model %u", (unsigned)x, (int)st, (unsigned)want);
            }
        }
    }
}

/* Deletes stretches of keys longer than a leaf holds, so that the first
 * key at or above a bound inside one lies in a later leaf. */
static void delete_stretches(void)
{
    uint32_t s;
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (s = 1U; s <= 3U; s++)
    {
        uint32_t from = (g_rows / 4U) * s;
        uint32_t id;
        for (id = from; id < from + 300U && id < g_rows; id++)
        {
            uint8_t k[4];
            key_of(id, k);
            if (g_live[id] != 0U)
            {
                TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
                g_live[id] = 0U;
            }
        }
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* A scan opened in a write transaction, far longer than one refill, while
 * the same transaction writes around it: keys ahead of the scan, behind it
 * and in the leaf it is in are replaced, inserted and deleted between its
 * first steps (leaves split and are compacted under it). It still hands out keys
 * in strictly ascending order, and every key live when it opened that the
 * transaction leaves alone, with its value. The writes are committed. */
static void check_scan_amid_writes(void)
{
    static uint8_t touched[MAX_ROWS];
    vtor_raw_iter_t *it = &th_db.rebuild_scan_buf_;
    const vtor_block_ref_t *root;
    int64_t prev = -1;
    uint32_t id = 0U;
    uint32_t step = 0U;
    vtor_status_t st;
    memset(touched, 0, g_rows);
    TK_REQUIRE(th_begin() == VTOR_OK);
    root = th_root_slot(&th_db.superblock, th_slot(SLOT));
    TK_REQUIRE(vtor_raw_scan_open(&th_txn, root, th_replicas, 0U, th_owner(SLOT), it) == VTOR_OK);
    for (;; step++)
    {
        uint8_t k[4];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        uint32_t got;
        uint32_t w;
        st = vtor_raw_scan_next(&th_txn, it, k, sizeof k, &kl, g_val, sizeof g_val, &vl);
        if (st != VTOR_OK)
        {
            break;
        }
        TK_REQUIRE(kl == 4U);
        got = ((uint32_t)k[0] << 24) | ((uint32_t)k[1] << 16) | ((uint32_t)k[2] << 8) | k[3];
        if ((int64_t)got <= prev || got >= g_rows)
        {
            TK_FAIL("step %u: key %u after %lld", (unsigned)step, (unsigned)got, (long long)prev);
            break;
        }
        /* Untouched live keys the scan passed over are missing. */
        for (; id < got; id++)
        {
            if (g_live[id] != 0U && touched[id] == 0U)
            {
                TK_FAIL("step %u: untouched key %u skipped", (unsigned)step, (unsigned)id);
            }
        }
        if (touched[got] == 0U
            && (g_live[got] == 0U || vl != val_of(got, g_ver[got], g_exp) || memcmp(g_val, g_exp, vl) != 0))
        {
            TK_FAIL("step %u: key %u not live or with a wrong value", (unsigned)step, (unsigned)got);
        }
        id = got + 1U;
        prev = (int64_t)got;
        /* Three writes per step over the first refills (one transaction
         * holds only so many): just ahead (same leaf mostly), far ahead and
         * behind; every third a delete. */
        for (w = 0U; w < 3U && step < 20U * VTOR_RAW_SCAN_BATCH_SIZE; w++)
        {
            uint32_t target = w == 0U ? got + 1U + rnd(8U) : (w == 1U ? rnd(g_rows) : rnd(got + 1U));
            uint8_t tk[4];
            if (target >= g_rows)
            {
                continue;
            }
            key_of(target, tk);
            touched[target] = 1U;
            if ((step + w) % 3U == 0U)
            {
                TK_REQUIRE(th_del(SLOT, tk, 4U) == VTOR_OK);
                g_live[target] = 0U;
            }
            else
            {
                g_ver[target]++;
                TK_REQUIRE(th_put(SLOT, tk, 4U, g_exp, val_of(target, g_ver[target], g_exp)) == VTOR_OK);
                g_live[target] = 1U;
            }
        }
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    for (; id < g_rows; id++)
    {
        if (g_live[id] != 0U && touched[id] == 0U)
        {
            TK_FAIL("untouched key %u after the scan's end", (unsigned)id);
        }
    }
    TK_CHECK(step > 4U * VTOR_RAW_SCAN_BATCH_SIZE);
    TK_REQUIRE(th_commit() == VTOR_OK);
}

static void run(uint8_t replicas)
{
    flashsim_medium_t media[2];
    vtor_txn_t t;
    const vtor_block_ref_t *root;
    uint32_t depth;
    (void)th_media(media);
    th_replicas = replicas;
    th_format(media[0], 40U + replicas);
    TK_REQUIRE(build());
    t = reader();
    root = th_root_slot((vtor_superblock_t *)t.sb, th_slot(SLOT));
    depth = depth_of(&t, root);
    /* A root over internal nodes over leaves where the default row count
     * gives one (4 KiB blocks, byte mode, three replicas, whose pivots take
     * the most room); at least a root over leaves else. */
    if (depth < ((VTOR_BLOCK_SIZE == 4096U && VTOR_PROGRAM_PAGE_SIZE == 0U && g_rows >= 10000U && replicas >= 3U) ? 2U : 1U))
    {
        TK_FAIL("depth %u: the tree is too shallow", (unsigned)depth);
    }
    check_lookups(&t, root, depth);
    check_full_scans(&t, root);
    check_bounded_scans(&t, root);
    check_first_keys(&t, root);
    check_scan_amid_writes();
    delete_stretches();
    t = reader();
    root = th_root_slot((vtor_superblock_t *)t.sb, th_slot(SLOT));
    check_first_keys(&t, root);
    TK_CHECK_EQ(th_data_loss_events, 0U);
}

static void test_one_replica(void)
{
    run(1U);
}

/* Three copies of a large run do not fit the test device: large runs keep to
 * one replica. */
static void test_three_replicas(void)
{
    if (g_rows <= 20000U)
    {
        run(3U);
    }
}

int main(int argc, char **argv)
{
    const char *env = getenv("TREE_SCAN_ROWS");
    static const tk_case_t cases[] = {TK_CASE(test_one_replica), TK_CASE(test_three_replicas)};
    g_rows = env != NULL ? (uint32_t)strtoul(env, NULL, 10) : (VTOR_BLOCK_SIZE > 4096U ? 5000U : 10000U);
    if (g_rows < 100U || g_rows > MAX_ROWS)
    {
        g_rows = VTOR_BLOCK_SIZE > 4096U ? 5000U : 10000U;
    }
    /* Chains take whole blocks: fewer of them in large runs. */
    g_ovf_every = g_rows > 20000U ? 1009U : 61U;
    return tk_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
