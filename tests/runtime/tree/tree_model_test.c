/* Random model test: inserts, replacements and deletes of variable-length
 * keys in two trees, in transactions that commit or roll back, checked
 * against a reference model after every transaction and every restart. The
 * in-use bitmap must name exactly the blocks the trees reach.
 *
 * TREE_MODEL_TXNS in the environment sets the number of transactions per
 * configuration (default 60; long soaks use thousands). */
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
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (uint32_t)(rng % n);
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

static int one_txn(void)
{
    uint32_t ops = 1U + rnd(rnd(8U) == 0U ? 400U : 40U);
    uint32_t o;
    bool commit = rnd(100U) < 85U;
    static uint8_t val[3U * VTOR_BLOCK_SIZE];
    memcpy(shadow, model, sizeof model);
    if (th_begin() != VTOR_OK)
    {
        fprintf(stderr, "begin failed\n");
        return 1;
    }
    for (o = 0U; o < ops; o++)
    {
        uint32_t s = rnd(SLOTS);
        uint32_t id = rnd(KEYS);
        uint8_t key[33];
        uint8_t klen = key_of(id, key);
        vtor_status_t st;
        entry_t *e = &shadow[s][id];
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
    th_format(medium, seed);
    for (t = 0U; t < n; t++)
    {
        if (one_txn() != 0 || (t % 10U == 9U ? check_in_use() : check_trees(NULL)) != 0)
        {
            TK_FAIL("model test: medium %d, %u replicas, transaction %u", (int)medium, (unsigned)replicas,
                    (unsigned)t);
            return;
        }
        if (t % 40U == 39U)
        {
            if (th_mount() != VTOR_OK || check_in_use() != 0)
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
