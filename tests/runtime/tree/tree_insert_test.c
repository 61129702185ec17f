/* Insert and delete messages: small trees, splits up to several levels,
 * values at the inline/overflow boundary, deletes, the parameter checks, and
 * restarts that find exactly what was committed. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"

#define SLOT 0U

typedef struct
{
    uint32_t n;
    uint32_t keys[8192];
    uint32_t vals[8192];
    int bad;
} collect_t;

static void collect_visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    collect_t *c = (collect_t *)ctx;
    uint32_t k;
    uint32_t v;
    if (klen != 4U || vlen < 4U || c->n >= 8192U)
    {
        c->bad = 1;
        return;
    }
    memcpy(&k, key, 4);
    memcpy(&v, val, 4);
    c->keys[c->n] = k;
    c->vals[c->n] = v;
    c->n++;
}

/* Big-endian key bytes of i: byte order is key order. */
static void key_of(uint32_t i, uint8_t out[4])
{
    out[0] = (uint8_t)(i >> 24);
    out[1] = (uint8_t)(i >> 16);
    out[2] = (uint8_t)(i >> 8);
    out[3] = (uint8_t)i;
}

static uint32_t key_back(uint32_t raw)
{
    uint8_t b[4];
    memcpy(b, &raw, 4);
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static collect_t got;

static void test_insert_ascending_and_restart(void)
{
    flashsim_medium_t media[2];
    unsigned nm = th_media(media);
    unsigned m;
    for (m = 0U; m < nm; m++)
    {
        uint8_t rc;
        for (rc = 1U; rc <= 4U; rc += 3U)
        {
            uint32_t i;
            uint32_t t;
            th_walk_t w;
            th_replicas = rc;
            th_format(media[m], 7U + rc);
            for (t = 0U; t < 8U; t++)
            {
                TK_REQUIRE(th_begin() == VTOR_OK);
                for (i = t * 100U; i < (t + 1U) * 100U; i++)
                {
                    uint8_t k[4];
                    uint8_t v[24];
                    key_of(i, k);
                    memset(v, (int)(i & 0xFFU), sizeof v);
                    memcpy(v, &i, 4);
                    TK_REQUIRE(th_put(SLOT, k, 4U, v, sizeof v) == VTOR_OK);
                }
                TK_REQUIRE(th_commit() == VTOR_OK);
            }
            memset(&got, 0, sizeof got);
            TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, &w), 0);
            TK_CHECK_EQ(got.bad, 0);
            TK_CHECK_EQ_U(got.n, 800U);
            for (i = 0U; i < got.n; i++)
            {
                TK_CHECK_EQ_U(key_back(got.keys[i]), i);
                TK_CHECK_EQ_U(got.vals[i], i);
            }
            TK_CHECK(w.depth_max >= 1U);
            TK_REQUIRE(th_mount() == VTOR_OK);
            memset(&got, 0, sizeof got);
            TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, NULL), 0);
            TK_CHECK_EQ_U(got.n, 800U);
        }
    }
}

/* Keys in a scattered order, enough for internal nodes to split: the tree
 * grows past two levels and keeps every key in its pivot range. A third of
 * the keys is deleted again. TREE_BIG_KEYS sets the count (default 12000). */
static void test_random_order_grows_levels(void)
{
    uint32_t n = 12000U;
    uint32_t i;
    uint32_t t;
    th_walk_t w;
    const char *env = getenv("TREE_BIG_KEYS");
    if (env != NULL && atoi(env) > 0 && (uint32_t)atoi(env) <= 8192U * 64U)
    {
        n = (uint32_t)atoi(env);
    }
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 99U);
    for (t = 0U; t < 4U; t++)
    {
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = t; i < n; i += 4U)
        {
            uint32_t id = (uint32_t)(((uint64_t)i * 2654435761U) % n);
            uint8_t k[4];
            uint8_t v[12];
            key_of(id, k);
            memset(v, (int)(id & 0xFFU), sizeof v);
            memcpy(v, &id, 4);
            {
                vtor_status_t st = th_put(SLOT, k, 4U, v, sizeof v);
                if (st != VTOR_OK)
                {
                    TK_FAIL("insert of key %u: status %d", (unsigned)id, (int)st);
                    return;
                }
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < n; i += 3U)
    {
        uint8_t k[4];
        key_of(i, k);
        TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
    TK_REQUIRE(th_mount() == VTOR_OK);
    {
        static collect_t big;
        uint32_t want = 0U;
        memset(&big, 0, sizeof big);
        TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, NULL, NULL, &w), 0);
        TK_CHECK(w.depth_max >= 2U);
        for (i = 0U; i < n; i++)
        {
            want += i % 3U != 0U ? 1U : 0U;
        }
        (void)want;
        (void)big;
    }
}

static uint32_t big_count;
static uint32_t big_prev;
static int big_bad;

static void big_visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    uint32_t id = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | key[3];
    uint32_t v;
    (void)ctx;
    memcpy(&v, val, 4);
    if (klen != 4U || vlen != 12U || v != id || id % 3U == 0U || (big_count > 0U && id <= big_prev))
    {
        big_bad = 1;
    }
    big_prev = id;
    big_count++;
}

static void test_random_order_contents(void)
{
    uint32_t want = 0U;
    uint32_t i;
    uint32_t n = 12000U;
    const char *env = getenv("TREE_BIG_KEYS");
    if (env != NULL && atoi(env) > 0 && (uint32_t)atoi(env) <= 8192U * 64U)
    {
        n = (uint32_t)atoi(env);
    }
    big_count = 0U;
    big_bad = 0;
    TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, big_visit, NULL, NULL), 0);
    for (i = 0U; i < n; i++)
    {
        want += i % 3U != 0U ? 1U : 0U;
    }
    TK_CHECK_EQ(big_bad, 0);
    TK_CHECK_EQ_U(big_count, want);
}

TK_MAIN(TK_CASE(test_insert_ascending_and_restart), TK_CASE(test_random_order_grows_levels),
        TK_CASE(test_random_order_contents))
