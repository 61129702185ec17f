/* Random model test: inserts, replacements and deletes of variable-length
 * keys in two trees, in transactions that commit or roll back, checked
 * against a reference model after every transaction and every restart, both
 * by a walk of the trees and through the runtime's lookups and its raw,
 * prefix and range scans. The in-use bitmap must name exactly the blocks the
 * trees reach.
 *
 * TREE_MODEL_TXNS in the environment sets the number of transactions per
 * configuration (default 60; long soaks use thousands). */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
/* The range scans are tested here whether or not the schema's queries use them. */
#define VTOR_WITH_RANGE_SCAN 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"

#define KEYS 500U
#define SLOTS 2U

typedef struct
{
    bool present;
    uint32_t version;
    uint32_t len;
} entry_t;

static entry_t model[SLOTS][KEYS];
static entry_t shadow[SLOTS][KEYS];
static uint64_t rng = 1U;
static bool with_overflow;

static uint32_t rnd(uint32_t n)
{
    return tk_rnd(&rng, n);
}

/* Scan bounds draw from a stream of their own: the workload stays the same. */
static uint64_t bound_rng = 0x9E3779B97F4A7C15U;

static uint32_t bound_rnd(uint32_t n)
{
    return tk_rnd(&bound_rng, n);
}

/* Keys are decimal texts, some padded to the longest key: byte order differs
 * from numeric order and prefixes of other keys abound. */
static uint8_t key_of(uint32_t id, uint8_t *out)
{
    int n = snprintf((char *)out, 33, "%u", (unsigned)id);
    if (id % 7U == 3U)
    {
        memset(out + n, 'x', (size_t)(VTOR_BETREE_MAX_PIVOT_BYTES - (uint32_t)n));
        n = (int)VTOR_BETREE_MAX_PIVOT_BYTES;
    }
    return (uint8_t)n;
}

static uint32_t id_of(const uint8_t *key, uint8_t klen)
{
    uint32_t id = 0U;
    uint8_t i;
    for (i = 0U; i < klen && key[i] >= '0' && key[i] <= '9'; i++)
    {
        id = id * 10U + (uint32_t)(key[i] - '0');
    }
    return id;
}

static void value_of(uint32_t id, uint32_t version, uint32_t len, uint8_t *out)
{
    uint32_t i;
    for (i = 0U; i < len; i++)
    {
        out[i] = (uint8_t)(id * 131U + version * 31U + i * 7U);
    }
}

static uint32_t inline_cap(uint8_t klen)
{
    return (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(klen, th_replicas) - 3U - klen;
}

static uint32_t pick_len(uint8_t klen)
{
    /* Values at the inline limit take half a node each: fewer of them in
     * big nodes, so that the device does not run full. */
    uint32_t near = VTOR_BLOCK_SIZE > 4096U ? 3U : 12U;
    uint32_t ovf = with_overflow ? 8U : 0U;
    uint32_t r = rnd(100U);
    if (r < 100U - near - ovf)
    {
        return rnd(40U);
    }
    if (r < 100U - ovf)
    {
        uint32_t cap = inline_cap(klen);
        return cap - rnd(cap < 3U ? cap + 1U : 3U);
    }
    return inline_cap(klen) + 1U + rnd((uint32_t)VTOR_BLOCK_SIZE * 2U);
}

typedef struct
{
    uint32_t slot;
    uint32_t seen;
    int bad;
} check_t;

static void check_visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    static uint8_t want[3U * VTOR_BLOCK_SIZE];
    check_t *c = (check_t *)ctx;
    uint32_t id = id_of(key, klen);
    uint8_t k2[33];
    const entry_t *e;
    if (id >= KEYS || key_of(id, k2) != klen || memcmp(k2, key, klen) != 0)
    {
        c->bad = 1;
        return;
    }
    e = &model[c->slot][id];
    if (!e->present || e->len != vlen)
    {
        fprintf(stderr, "key %u: present %d len %u, tree gives len %u\n", (unsigned)id, (int)e->present,
                (unsigned)e->len, (unsigned)vlen);
        c->bad = 1;
        return;
    }
    value_of(id, e->version, e->len, want);
    if (memcmp(want, val, vlen) != 0)
    {
        fprintf(stderr, "key %u: other value bytes\n", (unsigned)id);
        c->bad = 1;
        return;
    }
    c->seen++;
}

static int check_trees(uint32_t *reach)
{
    uint32_t s;
    for (s = 0U; s < SLOTS; s++)
    {
        check_t c;
        uint32_t want = 0U;
        uint32_t i;
        memset(&c, 0, sizeof c);
        c.slot = s;
        if (th_walk_reach(s, th_db.superblock.commit_seq, check_visit, &c, NULL, reach) != 0 || c.bad)
        {
            fprintf(stderr, "tree %u does not match the model\n", (unsigned)s);
            return 1;
        }
        for (i = 0U; i < KEYS; i++)
        {
            want += model[s][i].present ? 1U : 0U;
        }
        if (c.seen != want)
        {
            fprintf(stderr, "tree %u: %u keys, model %u\n", (unsigned)s, (unsigned)c.seen, (unsigned)want);
            return 1;
        }
    }
    return 0;
}

/* ---- The same state through the runtime's own lookups and scans ---------- */

static uint32_t sorted_ids[KEYS]; /* every id, in the tree's key order */

static int key_order(const void *a, const void *b)
{
    uint8_t ka[33];
    uint8_t kb[33];
    uint8_t la = key_of(*(const uint32_t *)a, ka);
    uint8_t lb = key_of(*(const uint32_t *)b, kb);
    return vtor_betree_key_cmp_(ka, la, kb, lb);
}

static void sort_ids(void)
{
    uint32_t i;
    for (i = 0U; i < KEYS; i++)
    {
        sorted_ids[i] = i;
    }
    qsort(sorted_ids, KEYS, sizeof sorted_ids[0], key_order);
}

/* The next live id after position *pos (before it when descending). */
static bool next_live(uint32_t slot, int32_t *pos, bool desc)
{
    for (;;)
    {
        *pos += desc ? -1 : 1;
        if (*pos < 0 || *pos >= (int32_t)KEYS)
        {
            return false;
        }
        if (model[slot][sorted_ids[*pos]].present)
        {
            return true;
        }
    }
}

/* One key returned by a scan against the model entry of id. */
static int scan_matches(uint32_t slot, uint32_t id, const uint8_t *k, uint32_t kl, const uint8_t *v, uint32_t vl)
{
    static uint8_t want[3U * VTOR_BLOCK_SIZE];
    uint8_t key[33];
    uint8_t klen = key_of(id, key);
    const entry_t *e = &model[slot][id];
    if (kl != klen || memcmp(k, key, klen) != 0 || vl != e->len)
    {
        return 1;
    }
    value_of(id, e->version, e->len, want);
    return memcmp(want, v, vl) != 0;
}

/* The leading bytes of a key against a range bound: -1 below, 0 equal, 1
 * above, and SHORT for a key shorter than the bound (below the lower bound,
 * and the end of the scan at the upper one). */
#define SHORT (-2)
static int bound_side(const uint8_t *k, uint8_t kl, const uint8_t *b, uint8_t bl)
{
    int c;
    if (kl < bl)
    {
        return SHORT;
    }
    c = bl > 0U ? memcmp(k, b, bl) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

static int check_reads_slot(vtor_txn_t *t, uint32_t slot)
{
    static uint8_t val[3U * VTOR_BLOCK_SIZE];
    static vtor_raw_iter_t raw;
    static vtor_prefix_iter_t pit;
    static vtor_range_iter_t rit;
    const vtor_block_ref_t *root = th_root_slot((vtor_superblock_t *)t->sb, th_slot(slot));
    uint16_t owner = th_owner(slot);
    uint32_t i;
    int dir;
    /* Every key by lookup: present keys byte-exact, absent ones not found. */
    for (i = 0U; i < KEYS; i++)
    {
        uint8_t key[33];
        uint8_t klen = key_of(i, key);
        uint32_t len = 0U;
        vtor_status_t st = vtor_betree_lookup(t, root, th_replicas, key, klen, val, sizeof val, &len, owner);
        if (model[slot][i].present ? (st != VTOR_OK || scan_matches(slot, i, key, klen, val, len) != 0)
                                   : st != VTOR_ERR_NOT_FOUND)
        {
            fprintf(stderr, "tree %u: lookup of key %u gives %d\n", (unsigned)slot, (unsigned)i, (int)st);
            return 1;
        }
    }
    /* Full scans, both directions. */
    for (dir = 0; dir < 2; dir++)
    {
        int32_t pos = dir == 0 ? -1 : (int32_t)KEYS;
        vtor_status_t st = dir == 0 ? vtor_raw_scan_open(t, root, th_replicas, 0U, owner, &raw)
                                    : vtor_raw_scan_open_desc(t, root, th_replicas, 0U, owner, &raw);
        while (st == VTOR_OK)
        {
            uint8_t k[33];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            bool more = next_live(slot, &pos, dir != 0);
            st = vtor_raw_scan_next(t, &raw, k, sizeof k, &kl, val, sizeof val, &vl);
            if (!more)
            {
                break;
            }
            if (st != VTOR_OK || scan_matches(slot, sorted_ids[pos], k, kl, val, vl) != 0)
            {
                fprintf(stderr, "tree %u: %s scan differs at position %d (%d)\n", (unsigned)slot,
                        dir == 0 ? "ascending" : "descending", (int)pos, (int)st);
                return 1;
            }
        }
        if (st != VTOR_DONE)
        {
            fprintf(stderr, "tree %u: scan goes on past the model or fails (%d)\n", (unsigned)slot, (int)st);
            return 1;
        }
    }
    /* The first key with a prefix, by one descent: the first model key in
     * key order that has it, or none. */
    for (i = 0U; i < 6U; i++)
    {
        uint8_t p[33];
        uint8_t pl = key_of(bound_rnd(KEYS), p);
        uint8_t k[33];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        int32_t pos;
        uint32_t want = KEYS;
        vtor_status_t st;
        pl = (uint8_t)bound_rnd(pl + 1U);
        for (pos = 0; pos < (int32_t)KEYS && want == KEYS; pos++)
        {
            uint8_t key[33];
            uint8_t klen = key_of(sorted_ids[pos], key);
            if (model[slot][sorted_ids[pos]].present && klen >= pl && memcmp(key, p, pl) == 0)
            {
                want = sorted_ids[pos];
            }
        }
        st = vtor_prefix_first_(t, root, th_replicas, owner, p, pl, k, sizeof k, &kl, val, sizeof val, &vl);
        if (want == KEYS ? st != VTOR_DONE : (st != VTOR_OK || scan_matches(slot, want, k, kl, val, vl) != 0))
        {
            fprintf(stderr, "tree %u: first key with a %u-byte prefix: %d, model %u\n", (unsigned)slot, (unsigned)pl,
                    (int)st, (unsigned)want);
            return 1;
        }
    }
    /* Prefix and range scans with random bounds cut from random keys. */
    for (i = 0U; i < 2U; i++)
    {
        uint8_t lo[33];
        uint8_t hi[33];
        uint8_t lol = key_of(bound_rnd(KEYS), lo);
        uint8_t hil = key_of(bound_rnd(KEYS), hi);
        uint8_t pl = (uint8_t)(bound_rnd(8U) == 0U ? 0U : 1U + bound_rnd(2U));
        bool lo_inc = bound_rnd(2U) != 0U;
        bool hi_inc = bound_rnd(2U) != 0U;
        bool has_lo = bound_rnd(5U) != 0U;
        bool has_hi = bound_rnd(5U) != 0U;
        int32_t pos;
        vtor_status_t st;
        lol = (uint8_t)(1U + bound_rnd(lol));
        hil = (uint8_t)(1U + bound_rnd(hil));
        pl = pl > lol ? lol : pl;
        st = vtor_prefix_scan_open(t, root, th_replicas, 0U, owner, lo, pl, &pit);
        for (pos = 0; st == VTOR_OK && pos < (int32_t)KEYS; pos++)
        {
            uint32_t id = sorted_ids[pos];
            uint8_t key[33];
            uint8_t klen = key_of(id, key);
            uint8_t k[33];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            if (!model[slot][id].present || klen < pl || memcmp(key, lo, pl) != 0)
            {
                continue;
            }
            st = vtor_prefix_scan_next(t, &pit, k, sizeof k, &kl, val, sizeof val, &vl);
            if (st != VTOR_OK || scan_matches(slot, id, k, kl, val, vl) != 0)
            {
                fprintf(stderr, "tree %u: prefix scan (%u bytes) misses key %u (%d)\n", (unsigned)slot, (unsigned)pl,
                        (unsigned)id, (int)st);
                return 1;
            }
        }
        if (st != VTOR_OK || vtor_prefix_scan_next(t, &pit, NULL, 0U, NULL, NULL, 0U, NULL) != VTOR_DONE)
        {
            fprintf(stderr, "tree %u: prefix scan does not end with the model\n", (unsigned)slot);
            return 1;
        }
        st = vtor_range_scan_open(t, root, th_replicas, 0U, owner, lo, lol, lo_inc, has_lo, hi, hil, hi_inc, has_hi,
                                  &rit);
        for (pos = 0; st == VTOR_OK && pos < (int32_t)KEYS; pos++)
        {
            uint32_t id = sorted_ids[pos];
            uint8_t key[33];
            uint8_t klen = key_of(id, key);
            uint8_t k[33];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            int c;
            if (!model[slot][id].present)
            {
                continue;
            }
            c = has_lo ? bound_side(key, klen, lo, lol) : 1;
            if (c < 0 || (c == 0 && !lo_inc))
            {
                continue;
            }
            c = has_hi ? bound_side(key, klen, hi, hil) : -1;
            if (c == SHORT || c > 0 || (c == 0 && !hi_inc))
            {
                break;
            }
            st = vtor_range_scan_next(t, &rit, k, sizeof k, &kl, val, sizeof val, &vl);
            if (st != VTOR_OK || scan_matches(slot, id, k, kl, val, vl) != 0)
            {
                fprintf(stderr, "tree %u: range scan misses key %u (%d)\n", (unsigned)slot, (unsigned)id, (int)st);
                return 1;
            }
        }
        if (st != VTOR_OK || vtor_range_scan_next(t, &rit, NULL, 0U, NULL, NULL, 0U, NULL) != VTOR_DONE)
        {
            fprintf(stderr, "tree %u: range scan does not end with the model\n", (unsigned)slot);
            return 1;
        }
    }
    return 0;
}

/* The committed state as a reader sees it, through the runtime's lookups and
 * scans. */
static int check_reads(void)
{
    vtor_txn_t t;
    uint32_t s;
    memset(&t, 0, sizeof t);
    t.db = &th_db;
    t.sb = &th_db.committed_sb[th_db.commit_epoch & 1U];
    for (s = 0U; s < SLOTS; s++)
    {
        if (check_reads_slot(&t, s) != 0)
        {
            return 1;
        }
    }
    return 0;
}

/* The blocks the trees reach are exactly the blocks marked in use (values
 * replaced in overflow chains are not retired by this test, so with chains
 * the bitmap may hold more). */
static int check_in_use(void)
{
    static uint32_t reach[(VTOR_BLOCK_COUNT + 31U) / 32U];
    static uint32_t rebuilt[(VTOR_BLOCK_COUNT + 31U) / 32U];
    static uint32_t kept[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t w;
    memset(reach, 0, sizeof reach);
    if (check_trees(reach) != 0)
    {
        return 1;
    }
    /* The blocks of the in-use bitmap's stored chunks are in use without a
     * tree naming them. */
    for (w = 0U; w < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; w++)
    {
        uint64_t b = th_db.superblock.bitmap_chunk_refs[w];
        if (b != 0U && b < VTOR_BLOCK_COUNT)
        {
            reach[b / 32U] |= 1U << (b % 32U);
        }
    }
    memcpy(kept, th_db.in_use_bitmap, sizeof kept);
    if (vtor_in_use_bitmap_reconstruct_(&th_db) != VTOR_OK)
    {
        fprintf(stderr, "rebuild failed\n");
        return 1;
    }
    memcpy(rebuilt, th_db.in_use_bitmap, sizeof rebuilt);
    memcpy(th_db.in_use_bitmap, kept, sizeof kept);
    for (w = 0U; w < VTOR_ARRAY_LEN(reach); w++)
    {
        if ((reach[w] & ~kept[w]) != 0U)
        {
            fprintf(stderr, "word %u: a reachable block is marked free (%08x)\n", (unsigned)w,
                    (unsigned)(reach[w] & ~kept[w]));
            return 1;
        }
        if ((reach[w] & ~rebuilt[w]) != 0U)
        {
            fprintf(stderr, "word %u: the rebuild misses a reachable block\n", (unsigned)w);
            return 1;
        }
        if (!with_overflow && (kept[w] != reach[w] || rebuilt[w] != reach[w]))
        {
            fprintf(stderr, "word %u: in use %08x, rebuilt %08x, reachable %08x\n", (unsigned)w, (unsigned)kept[w],
                    (unsigned)rebuilt[w], (unsigned)reach[w]);
            return 1;
        }
    }
    return 0;
}

/* A run of neighbouring keys in key order, ascending or descending, in one
 * tree (as batches of consecutive ids write them): the writer goes on in the
 * leaf of the key before while it can, through the leaf's splits. */
typedef struct
{
    uint32_t left;
    int32_t pos;
    bool desc;
    uint32_t slot;
} key_run_t;

static void next_op_key(key_run_t *run, uint32_t *slot, uint32_t *id)
{
    if (run->left == 0U && rnd(4U) == 0U)
    {
        run->left = 5U + rnd(60U);
        run->pos = (int32_t)rnd(KEYS);
        run->desc = rnd(2U) != 0U;
        run->slot = rnd(SLOTS);
    }
    if (run->left == 0U)
    {
        *slot = rnd(SLOTS);
        *id = rnd(KEYS);
        return;
    }
    run->left--;
    *slot = run->slot;
    *id = sorted_ids[run->pos];
    run->pos = run->desc ? (run->pos == 0 ? (int32_t)KEYS - 1 : run->pos - 1)
                         : (run->pos == (int32_t)KEYS - 1 ? 0 : run->pos + 1);
}

static int one_txn(void)
{
    uint32_t ops = 1U + rnd(rnd(8U) == 0U ? 400U : 40U);
    uint32_t o;
    bool commit = rnd(100U) < 85U;
    key_run_t run;
    static uint8_t val[3U * VTOR_BLOCK_SIZE];
    memcpy(shadow, model, sizeof model);
    memset(&run, 0, sizeof run);
    if (th_begin() != VTOR_OK)
    {
        fprintf(stderr, "begin failed\n");
        return 1;
    }
    for (o = 0U; o < ops; o++)
    {
        uint32_t s;
        uint32_t id;
        uint8_t key[33];
        uint8_t klen;
        vtor_status_t st;
        entry_t *e;
        next_op_key(&run, &s, &id);
        klen = key_of(id, key);
        e = &shadow[s][id];
        if (rnd(100U) < 70U)
        {
            e->version++;
            e->len = pick_len(klen);
            e->present = true;
            value_of(id, e->version, e->len, val);
            st = th_put(s, key, klen, val, e->len);
        }
        else
        {
            e->present = false;
            st = th_del(s, key, klen);
        }
        if (st != VTOR_OK)
        {
            fprintf(stderr, "message failed: %d\n", (int)st);
            return 1;
        }
    }
    /* Readers of the last committed state while the writer's records sit in
     * the nodes: none of them shows. */
    if (bound_rnd(4U) == 0U && check_reads() != 0)
    {
        fprintf(stderr, "a reader sees the open transaction\n");
        return 1;
    }
    if (!commit)
    {
        th_rollback();
        return 0;
    }
    if (th_commit() != VTOR_OK)
    {
        fprintf(stderr, "commit failed\n");
        return 1;
    }
    memcpy(model, shadow, sizeof model);
    return 0;
}

static uint32_t txn_count(void)
{
    const char *env = getenv("TREE_MODEL_TXNS");
    if (env != NULL && atoi(env) > 0)
    {
        return (uint32_t)atoi(env);
    }
    return 60U;
}

static void run_model(flashsim_medium_t medium, uint8_t replicas, bool overflow, uint64_t seed)
{
    uint32_t t;
    uint32_t n = txn_count();
    th_replicas = replicas;
    with_overflow = overflow;
    rng = seed;
    memset(model, 0, sizeof model);
    sort_ids();
    th_format(medium, seed);
    for (t = 0U; t < n; t++)
    {
        if (one_txn() != 0 || (t % 10U == 9U ? check_in_use() : check_trees(NULL)) != 0 || check_reads() != 0)
        {
            TK_FAIL("model test: medium %d, %u replicas, transaction %u", (int)medium, (unsigned)replicas,
                    (unsigned)t);
            return;
        }
        if (t % 40U == 39U)
        {
            if (th_mount() != VTOR_OK || check_in_use() != 0 || check_reads() != 0)
            {
                TK_FAIL("model test after a restart: transaction %u", (unsigned)t);
                return;
            }
        }
    }
}

static void test_model_every_replica_count(void)
{
    flashsim_medium_t media[2];
    unsigned nm = th_media(media);
    uint8_t rc;
    for (rc = 1U; rc <= 4U; rc++)
    {
        run_model(media[(rc - 1U) % nm], rc, false, 0x1234U + rc);
    }
}

static void test_model_with_overflow_values(void)
{
    flashsim_medium_t media[2];
    unsigned nm = th_media(media);
    run_model(media[0], 2U, true, 0x777U);
    if (nm > 1U)
    {
        run_model(media[1], 1U, true, 0x778U);
    }
}

TK_MAIN(TK_CASE(test_model_every_replica_count), TK_CASE(test_model_with_overflow_values))
