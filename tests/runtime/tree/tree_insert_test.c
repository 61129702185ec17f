/* Insert and delete messages: small trees, splits up to several levels,
 * values at the inline/overflow boundary, deletes, the parameter checks, and
 * restarts that find exactly what was committed. */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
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

/* Ascending runs of keys between the keys already stored, as a secondary
 * index meets them: each run crosses many leaves (the writer's route moves
 * from leaf to leaf with it), and a run that starts again below the last one
 * follows in the same transaction. Every key stays in its pivot range and is
 * found after a restart. */
static void put_numbered(uint32_t id)
{
    uint8_t k[4];
    uint8_t v[24];
    key_of(id, k);
    memset(v, (int)(id & 0xFFU), sizeof v);
    memcpy(v, &id, 4);
    TK_REQUIRE(th_put(SLOT, k, 4U, v, sizeof v) == VTOR_OK);
}

static void test_ascending_runs_between_stored_keys(void)
{
    const uint32_t n = 6000U;
    uint32_t i;
    uint32_t t;
    uint32_t pass;
    th_walk_t w;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 123U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < n; i += 3U)
    {
        put_numbered(i);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
    for (t = 1U; t <= 2U; t++)
    {
        /* The upper half, then the lower half. */
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = n / 2U + t; i < n; i += 3U)
        {
            put_numbered(i);
        }
        for (i = t; i < n / 2U; i += 3U)
        {
            put_numbered(i);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
    for (pass = 0U; pass < 2U; pass++)
    {
        memset(&got, 0, sizeof got);
        TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, &w), 0);
        TK_CHECK_EQ(got.bad, 0);
        TK_CHECK_EQ_U(got.n, n);
        for (i = 0U; i < got.n && i < n; i++)
        {
            if (key_back(got.keys[i]) != i || got.vals[i] != i)
            {
                TK_FAIL("entry %u holds key %u value %u", (unsigned)i, (unsigned)key_back(got.keys[i]),
                        (unsigned)got.vals[i]);
                break;
            }
        }
        TK_CHECK(w.depth_max >= 1U);
        TK_REQUIRE(th_mount() == VTOR_OK);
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

/* Insert-if-absent: a key the writer sees (committed inline or overflow
 * value, or written earlier in the same transaction) is refused with
 * VTOR_ERR_DUPLICATE and nothing is written; a deleted key, a new key and a
 * key left behind by a rolled-back transaction are inserted. */
static vtor_status_t put_new(uint32_t id, const void *val, uint32_t vlen)
{
    vtor_block_ref_t *root = th_root_slot(&th_db.superblock, th_slot(SLOT));
    uint8_t k[4];
    key_of(id, k);
    return vtor_betree_insert_if_absent_(&th_txn, root, k, 4U, val, vlen, root,
                                         th_root_rc(&th_db.superblock, th_slot(SLOT)), th_owner(SLOT));
}

/* The first word of a value, as it was stored (host order). */
static uint32_t word0(const uint8_t *v)
{
    uint32_t w;
    memcpy(&w, v, 4);
    return w;
}

static vtor_status_t get_val(uint32_t id, uint8_t *out, uint32_t cap, uint32_t *len)
{
    uint8_t k[4];
    key_of(id, k);
    return vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)),
                              th_root_rc(&th_db.superblock, th_slot(SLOT)), k, 4U, out, cap, len, th_owner(SLOT));
}

static void test_insert_if_absent(void)
{
    static uint8_t big[VTOR_BLOCK_SIZE];
    static uint8_t back[VTOR_BLOCK_SIZE];
    const uint8_t fresh[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    struct
    {
        const char *what;
        uint32_t id;
        vtor_status_t want;
    } cases[] = {
        {"committed inline value", 3U, VTOR_ERR_DUPLICATE},
        {"committed value in an overflow chain", 7U, VTOR_ERR_DUPLICATE},
        {"committed delete", 5U, VTOR_OK},
        {"never written", 1000U, VTOR_OK},
        {"written earlier in this transaction", 1000U, VTOR_ERR_DUPLICATE},
        {"deleted, then inserted in this transaction", 5U, VTOR_ERR_DUPLICATE},
        {"inserted by this transaction among many", 250U, VTOR_ERR_DUPLICATE},
    };
    uint32_t i;
    uint32_t len = 0U;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 41U);
    memset(big, 0x5A, sizeof big);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 1U; i <= 200U; i++)
    {
        uint32_t v[3] = {i, i, i};
        TK_REQUIRE(i == 7U ? put_new(i, big, sizeof big) == VTOR_OK : put_new(i, v, sizeof v) == VTOR_OK);
    }
    {
        uint8_t k[4];
        key_of(5U, k);
        TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);

    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 201U; i <= 400U; i++)
    {
        uint32_t v[3] = {i, i, i};
        TK_REQUIRE(put_new(i, v, sizeof v) == VTOR_OK);
    }
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        vtor_block_ref_t root_before = *th_root_slot(&th_db.superblock, th_slot(SLOT));
        uint16_t touched_before = th_db.touched_blocks_count;
        vtor_status_t st = put_new(cases[i].id, fresh, sizeof fresh);
        if (st != cases[i].want)
        {
            TK_FAIL("%s: status %d, expected %d", cases[i].what, (int)st, (int)cases[i].want);
            continue;
        }
        if (st == VTOR_ERR_DUPLICATE)
        {
            /* Nothing written: same root, no node touched, the value kept. */
            TK_CHECK(memcmp(&root_before, th_root_slot(&th_db.superblock, th_slot(SLOT)), sizeof root_before) == 0);
            TK_CHECK_EQ_U(th_db.touched_blocks_count, touched_before);
            TK_CHECK_EQ(get_val(cases[i].id, back, sizeof back, &len), VTOR_OK);
            if (cases[i].id == 7U)
            {
                TK_CHECK(len == sizeof big && memcmp(back, big, len) == 0);
            }
            else if (cases[i].id == 5U || cases[i].id == 1000U)
            {
                TK_CHECK(len == sizeof fresh && memcmp(back, fresh, len) == 0);
            }
            else
            {
                TK_CHECK(len == 12U && word0(back) == cases[i].id);
            }
        }
    }
    TK_REQUIRE(th_commit() == VTOR_OK);

    /* A key only a rolled-back transaction wrote is absent. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_CHECK_EQ(put_new(2000U, fresh, sizeof fresh), VTOR_OK);
    th_rollback();
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_CHECK_EQ(put_new(2000U, fresh, sizeof fresh), VTOR_OK);
    TK_REQUIRE(th_commit() == VTOR_OK);

    /* After a restart: the refused inserts left the old values. */
    TK_REQUIRE(th_mount() == VTOR_OK);
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_CHECK_EQ(get_val(7U, back, sizeof back, &len), VTOR_OK);
    TK_CHECK(len == sizeof big && memcmp(back, big, len) == 0);
    TK_CHECK_EQ(get_val(3U, back, sizeof back, &len), VTOR_OK);
    TK_CHECK(len == 12U && word0(back) == 3U);
    TK_CHECK_EQ(get_val(250U, back, sizeof back, &len), VTOR_OK);
    TK_CHECK(len == 12U && word0(back) == 250U);
    for (i = 0U; i < 3U; i++)
    {
        static const uint32_t ids[3] = {5U, 1000U, 2000U};
        TK_CHECK_EQ(get_val(ids[i], back, sizeof back, &len), VTOR_OK);
        TK_CHECK(len == sizeof fresh && memcmp(back, fresh, len) == 0);
    }
    th_rollback();
}

/* A change through a cursor (vtor_betree_locate_, then
 * vtor_betree_apply_at_) leaves the tree exactly as the same change made
 * with a plain message does: the same contents and the same blocks in use,
 * whether the cursor still names the key's leaf or the tree changed there
 * in between (another record in that leaf, that leaf rewritten, the key
 * absent, a value in an overflow chain replaced, a delete, the key itself
 * written again with a value in an overflow chain, which the write then
 * replaces). */
typedef struct
{
    const char *what;
    uint32_t id;
    uint8_t msg;
    uint32_t between; /* puts into the key's neighbourhood between read and write */
    vtor_status_t found;
    bool self_ovf; /* the key itself written between read and write, its value in an overflow chain */
} cursor_case_t;

/* A fresh two-replica tree in SLOT of the keys first, first + step, ... up
 * to last, committed: each with a 12-byte value, but the key big_at, whose
 * value big goes to an overflow chain. */
static void load_with_one_big(uint64_t seed, uint32_t first, uint32_t step, uint32_t last, uint32_t big_at,
                              const uint8_t *big, uint32_t big_len)
{
    uint32_t i;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = first; i <= last; i += step)
    {
        uint8_t k[4];
        uint32_t v[3] = {i, i, i};
        key_of(i, k);
        TK_REQUIRE(i == big_at ? th_put(SLOT, k, 4U, big, big_len) == VTOR_OK : th_put(SLOT, k, 4U, v, sizeof v) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* count records for the 11 keys low, low + stride, ... (round and round,
 * so several times each) but the key skip: enough to rewrite their leaf. */
static void put_neighbours(uint32_t low, uint32_t stride, uint32_t count, uint32_t skip)
{
    uint32_t j;
    for (j = 0U; j < count; j++)
    {
        uint8_t nk[4];
        uint32_t v[3] = {j, j, j};
        uint32_t id = low + stride * (j % 11U);
        key_of(id, nk);
        if (id != skip)
        {
            TK_REQUIRE(th_put(SLOT, nk, 4U, v, sizeof v) == VTOR_OK);
        }
    }
}

static const cursor_case_t cursor_cases[] = {
    {"leaf unchanged", 50U, (uint8_t)VTOR_MSG_INSERT, 0U, VTOR_OK, false},
    {"leaf took a record since", 51U, (uint8_t)VTOR_MSG_INSERT, 1U, VTOR_OK, false},
    {"leaf rewritten since", 120U, (uint8_t)VTOR_MSG_INSERT, 400U, VTOR_OK, false},
    {"delete", 70U, (uint8_t)VTOR_MSG_DELETE, 0U, VTOR_OK, false},
    {"delete after the leaf was rewritten", 130U, (uint8_t)VTOR_MSG_DELETE, 400U, VTOR_OK, false},
    {"absent key", 5000U, (uint8_t)VTOR_MSG_INSERT, 0U, VTOR_ERR_NOT_FOUND, false},
    {"overflow value replaced", 7U, (uint8_t)VTOR_MSG_INSERT, 0U, VTOR_OK, false},
    {"the key written with an overflow value since", 60U, (uint8_t)VTOR_MSG_INSERT, 0U, VTOR_OK, true},
    {"an absent key written with an overflow value since", 6000U, (uint8_t)VTOR_MSG_INSERT, 0U, VTOR_ERR_NOT_FOUND, true},
};

static collect_t cursor_got[2];

static void cursor_run(int use_cursor, collect_t *out, uint64_t *used)
{
    static uint8_t big[VTOR_BLOCK_SIZE];
    static uint8_t back[VTOR_BLOCK_SIZE];
    vtor_block_ref_t *root;
    uint8_t rc;
    uint16_t owner = th_owner(SLOT);
    uint32_t i;
    memset(big, 0x3C, sizeof big);
    load_with_one_big(77U, 1U, 1U, 300U, 7U, big, sizeof big);
    root = th_root_slot(&th_db.superblock, th_slot(SLOT));
    rc = th_root_rc(&th_db.superblock, th_slot(SLOT));
    for (i = 0U; i < sizeof cursor_cases / sizeof cursor_cases[0]; i++)
    {
        const cursor_case_t *c = &cursor_cases[i];
        vtor_betree_cursor_t at;
        uint8_t k[4];
        uint32_t len = 0U;
        uint32_t nv[3] = {c->id + 100000U, 1U, 2U};
        vtor_status_t st;
        key_of(c->id, k);
        TK_REQUIRE(th_begin() == VTOR_OK);
        st = use_cursor ? vtor_betree_locate_(&th_txn, root, rc, k, 4U, back, sizeof back, &len, &at, owner)
                        : vtor_betree_lookup(&th_txn, root, rc, k, 4U, back, sizeof back, &len, owner);
        if (st != c->found)
        {
            TK_FAIL("%s: read status %d", c->what, (int)st);
        }
        if (st == VTOR_OK && c->id == 7U)
        {
            TK_CHECK(len == sizeof big && memcmp(back, big, len) == 0);
        }
        /* Records for the neighbours of the key, some several times: enough
         * to rewrite its leaf. */
        put_neighbours(c->id - 5U, 1U, c->between, c->id);
        if (c->self_ovf)
        {
            memset(big, (int)(0x40U + i), sizeof big);
            TK_REQUIRE(th_put(SLOT, k, 4U, big, sizeof big) == VTOR_OK);
        }
        st = use_cursor ? vtor_betree_apply_at_(&th_txn, &at, root, c->msg, k, 4U,
                                                c->msg == (uint8_t)VTOR_MSG_DELETE ? NULL : nv,
                                                c->msg == (uint8_t)VTOR_MSG_DELETE ? 0U : (uint32_t)sizeof nv, root, rc, owner)
                        : vtor_betree_insert_msg(&th_txn, root, c->msg, k, 4U,
                                                 c->msg == (uint8_t)VTOR_MSG_DELETE ? NULL : nv,
                                                 c->msg == (uint8_t)VTOR_MSG_DELETE ? 0U : (uint32_t)sizeof nv, root, rc, owner);
        TK_CHECK_EQ(st, VTOR_OK);
        st = vtor_betree_lookup(&th_txn, root, rc, k, 4U, back, sizeof back, &len, owner);
        if (c->msg == (uint8_t)VTOR_MSG_DELETE)
        {
            TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
        }
        else
        {
            TK_CHECK(st == VTOR_OK && len == sizeof nv && memcmp(back, nv, len) == 0);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
    /* One more commit: what the last one retired is free now. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_REQUIRE(th_commit() == VTOR_OK);
    *used = vtor_used_blocks(&th_db);
    TK_REQUIRE(th_mount() == VTOR_OK);
    memset(out, 0, sizeof *out);
    TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, out, NULL), 0);
    TK_CHECK_EQ(out->bad, 0);
}

static void test_cursor_matches_plain_messages(void)
{
    uint64_t used[2] = {0U, 0U};
    cursor_run(0, &cursor_got[0], &used[0]);
    cursor_run(1, &cursor_got[1], &used[1]);
    TK_CHECK_EQ_U(cursor_got[1].n, cursor_got[0].n);
    TK_CHECK(memcmp(cursor_got[1].keys, cursor_got[0].keys, sizeof cursor_got[0].keys) == 0);
    TK_CHECK(memcmp(cursor_got[1].vals, cursor_got[0].vals, sizeof cursor_got[0].vals) == 0);
    TK_CHECK_EQ_U(used[1], used[0]);
}

/* A locate that starts from an earlier one's cursor (vtor_betree_relocate_)
 * answers as a locate from the root does and leaves the same cursor,
 * whatever happened in between. The fixture's keys are even, so an odd key
 * lies inside a leaf without a record there. When the first cursor's leaf
 * has been rewritten, its old image may still be cached with the key's old
 * value: only the check of the cursor's path keeps it from answering. */
typedef struct
{
    const char *what;
    uint32_t from; /* the key located first, its cursor the start */
    uint32_t id;   /* the key located from that cursor */
    uint32_t between; /* puts into from's neighbourhood in between */
    uint8_t change;   /* 0 none, 1 id given a new value, 2 id deleted, 3 from written through its cursor */
    bool valid;       /* false: the start is a cursor not valid */
} relocate_case_t;

static const relocate_case_t relocate_cases[] = {
    {"the next key", 100U, 102U, 0U, 0U, true},
    {"the next key after a write through the cursor", 100U, 102U, 0U, 3U, true},
    {"the same key after a write through the cursor", 100U, 100U, 0U, 3U, true},
    {"a key below", 120U, 104U, 0U, 0U, true},
    {"a key of another leaf", 100U, 560U, 0U, 0U, true},
    {"an absent key inside the leaf", 100U, 103U, 0U, 0U, true},
    {"a key deleted since", 100U, 102U, 0U, 2U, true},
    {"a key given a new value since", 100U, 104U, 0U, 1U, true},
    {"the leaf rewritten since, the key given a new value", 240U, 242U, 400U, 1U, true},
    {"a value in an overflow chain", 12U, 14U, 0U, 0U, true},
    {"no earlier cursor", 100U, 102U, 0U, 0U, false},
};

static void relocate_check_same(const char *what, const vtor_betree_cursor_t *a, const vtor_betree_cursor_t *b)
{
    uint32_t d;
    bool same = a->valid == b->valid;
    if (same && a->valid)
    {
        same = a->leaf.replicas[0] == b->leaf.replicas[0] && a->leaf.tag == b->leaf.tag && a->leaf_count == b->leaf_count &&
               a->prev_type == b->prev_type && a->depth == b->depth;
#if !VTOR_COMPACT_CODE
        same = same && a->order_at == b->order_at;
#endif
        for (d = 0U; same && d < a->depth; d++)
        {
            same = a->path_ids[d] == b->path_ids[d];
        }
    }
    if (!same)
    {
        TK_FAIL("%s: the cursor differs from a locate's", what);
    }
}

static void test_relocate_answers_as_a_locate(void)
{
    static uint8_t big[VTOR_BLOCK_SIZE];
    static uint8_t back[2][VTOR_BLOCK_SIZE];
    vtor_block_ref_t *root;
    uint8_t rc;
    uint16_t owner = th_owner(SLOT);
    uint32_t i;
    memset(big, 0x5A, sizeof big);
    load_with_one_big(78U, 2U, 2U, 600U, 14U, big, sizeof big);
    root = th_root_slot(&th_db.superblock, th_slot(SLOT));
    rc = th_root_rc(&th_db.superblock, th_slot(SLOT));
    for (i = 0U; i < sizeof relocate_cases / sizeof relocate_cases[0]; i++)
    {
        const relocate_case_t *c = &relocate_cases[i];
        vtor_betree_cursor_t at;
        vtor_betree_cursor_t fresh;
        uint8_t k[4];
        uint32_t len[2] = {0U, 0U};
        uint32_t nv[3] = {c->id + 100000U, 1U, 2U};
        vtor_status_t st[2];
        TK_REQUIRE(th_begin() == VTOR_OK);
        key_of(c->from, k);
        TK_REQUIRE(vtor_betree_locate_(&th_txn, root, rc, k, 4U, back[0], sizeof back[0], &len[0], &at, owner) == VTOR_OK);
        if (c->change == 3U)
        {
            TK_REQUIRE(vtor_betree_apply_at_(&th_txn, &at, root, (uint8_t)VTOR_MSG_INSERT, k, 4U, nv, sizeof nv, root, rc, owner) ==
                       VTOR_OK);
        }
        put_neighbours(c->from - 10U, 2U, c->between, c->id);
        key_of(c->id, k);
        if (c->change == 1U)
        {
            TK_REQUIRE(th_put(SLOT, k, 4U, nv, sizeof nv) == VTOR_OK);
        }
        if (c->change == 2U)
        {
            TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
        }
        at.valid = at.valid && c->valid;
        st[0] = vtor_betree_relocate_(&th_txn, root, rc, k, 4U, back[0], sizeof back[0], &len[0], &at, owner);
        st[1] = vtor_betree_locate_(&th_txn, root, rc, k, 4U, back[1], sizeof back[1], &len[1], &fresh, owner);
        if (st[0] != st[1] || (st[0] == VTOR_OK && (len[0] != len[1] || memcmp(back[0], back[1], len[0]) != 0)))
        {
            TK_FAIL("%s: status %d length %u, a locate's %d and %u", c->what, (int)st[0], (unsigned)len[0], (int)st[1],
                    (unsigned)len[1]);
        }
        if (st[1] == VTOR_OK && c->change == 1U && memcmp(back[1], nv, sizeof nv) != 0)
        {
            TK_FAIL("%s: a locate missed the new value", c->what);
        }
        relocate_check_same(c->what, &at, &fresh);
        /* The write goes where the cursor says. */
        nv[1] = 7U;
        TK_CHECK_EQ(vtor_betree_apply_at_(&th_txn, &at, root, (uint8_t)VTOR_MSG_INSERT, k, 4U, nv, sizeof nv, root, rc, owner),
                    VTOR_OK);
        TK_CHECK(vtor_betree_lookup(&th_txn, root, rc, k, 4U, back[1], sizeof back[1], &len[1], owner) == VTOR_OK &&
                 len[1] == sizeof nv && memcmp(back[1], nv, sizeof nv) == 0);
        th_rollback();
    }
}

/* A full leaf that refuses a key above all of its keys is kept as the left
 * node when every record in it is a live entry of a key of its own: only
 * the new right leaf is written. A leaf holding anything a rewrite would
 * drop (a replaced value, a deletion, records of a transaction that rolled
 * back), or met by a key below its keys, is rewritten as before. */
typedef struct
{
    const char *what;
    /* 0 none, 1 a value replaced, 2 a key deleted, 3 a rolled-back transaction
     * whose keys are written again, 4 a rolled-back transaction below the
     * keys that follow, 5 a deletion of a key above the old ones, 6 one
     * transaction per key (commit markers fill the leaf), 7 the greatest
     * key written again at once (two records of it side by side), 8 a new
     * key below the leaf's keys among them (every record live, their keys
     * out of order: the leaf is kept all the same) */
    uint8_t dead;
    uint8_t last; /* the key that does not fit: 0 the next one up, 1 one below the leaf's keys, 2 its greatest again */
    bool kept;
} keep_case_t;

static const keep_case_t keep_cases[] = {
    {"every record live, key above", 0U, 0U, true},
    {"a value replaced", 1U, 0U, false},
    {"a key deleted", 2U, 0U, false},
    {"records of a rolled-back transaction", 3U, 0U, false},
    {"a rolled-back transaction below the later keys", 4U, 0U, false},
    {"a deletion above the old keys", 5U, 0U, false},
    {"one transaction per key", 6U, 0U, false},
    {"the greatest key written twice in a row", 7U, 0U, false},
    {"a new key below the others among them", 8U, 0U, true},
    {"key below", 0U, 1U, false},
    {"the greatest key again", 0U, 2U, false},
};

static vtor_status_t keep_put(uint32_t id)
{
    uint8_t k[4];
    uint32_t v[4] = {id, id, id, id};
    key_of(id, k);
    return th_put(SLOT, k, 4U, v, sizeof v);
}

/* The next key up, in a transaction of its own when the case asks for one. */
static vtor_status_t keep_next(const keep_case_t *kc, uint32_t *next)
{
    if (kc->dead == 6U)
    {
        vtor_status_t st = th_commit();
        if (st == VTOR_OK)
        {
            st = th_begin();
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return keep_put((*next)++);
}

static void test_ascending_split_keeps_a_clean_leaf(void)
{
    uint32_t fits = 0U; /* keys the first case's root leaf took before it split */
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < sizeof keep_cases / sizeof keep_cases[0]; c++)
    {
        const keep_case_t *kc = &keep_cases[c];
        uint32_t base = kc->last == 1U ? 1000U : 10U;
        uint32_t next = base;
        uint32_t want = 0U;
        uint64_t first_leaf;
        vtor_betree_cursor_t at;
        uint32_t back[4];
        uint32_t len = 0U;
        uint8_t k[4];
        uint32_t i;
        /* Enough records that some reach the device in program-page mode,
         * where a rollback drops the page that waits in the cache. */
        const uint32_t rolled_back = kc->dead == 3U || kc->dead == 4U ? 20U : 5U;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 91U + c);
        if (kc->dead == 3U || kc->dead == 4U)
        {
            /* A commit pads its last page in program-page mode: only these
             * cases need one. The transaction that rolls back fills more
             * than a page, so that some of its records reach the device in
             * that mode too. */
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < 5U; i++)
            {
                TK_REQUIRE(keep_put(next++) == VTOR_OK);
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < rolled_back; i++)
            {
                TK_REQUIRE(keep_put(next++) == VTOR_OK);
            }
            if (VTOR_PROGRAM_PAGE_SIZE == 0U)
            {
                /* Its records reach the device before the rollback, as they
                 * do when the cache writes the blocks that wait. */
                TK_REQUIRE(vtor_cache_seal_all_dirty_(&th_db.rcache) == VTOR_CACHE_OK);
            }
            th_rollback();
            if (kc->dead == 3U)
            {
                next -= rolled_back;
            }
        }
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < 5U; i++)
        {
            TK_REQUIRE(keep_next(kc, &next) == VTOR_OK);
        }
        first_leaf = th_root_slot(&th_db.superblock, th_slot(SLOT))->replicas[0];
        if (kc->dead == 1U || kc->dead == 7U || kc->dead == 8U)
        {
            TK_REQUIRE(keep_put(kc->dead == 1U ? base + 1U : (kc->dead == 7U ? next - 1U : base - 1U)) == VTOR_OK);
        }
        if (kc->dead == 2U || kc->dead == 5U)
        {
            uint8_t dk[4];
            key_of(kc->dead == 2U ? base + 1U : next++, dk);
            TK_REQUIRE(th_del(SLOT, dk, 4U) == VTOR_OK);
        }
        /* Ascending keys until the root leaf splits (or, for another last
         * key, until the leaf holds as many keys as the first case's did). */
        while (th_root_slot(&th_db.superblock, th_slot(SLOT))->replicas[0] == first_leaf &&
               (kc->last == 0U || next < base + fits))
        {
            TK_REQUIRE(next < base + 4000U);
            TK_REQUIRE(keep_next(kc, &next) == VTOR_OK);
        }
        if (c == 0U)
        {
            fits = next - base - 1U;
        }
        if (kc->last != 0U)
        {
            TK_REQUIRE(keep_put(kc->last == 1U ? 0U : next - 1U) == VTOR_OK);
            want = kc->last == 1U ? 1U : 0U;
        }
        TK_CHECK(th_root_slot(&th_db.superblock, th_slot(SLOT))->replicas[0] != first_leaf);
        /* The leaf of the lowest key of the old leaf is the old leaf itself
         * exactly when it was kept. */
        key_of(base, k);
        TK_CHECK_EQ(vtor_betree_locate_(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), 2U, k, 4U, back,
                                        sizeof back, &len, &at, th_owner(SLOT)),
                    VTOR_OK);
        if ((at.leaf.replicas[0] == first_leaf) != kc->kept)
        {
            TK_FAIL("%s: old leaf %s", kc->what, kc->kept ? "rewritten" : "kept");
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        want += next - base - (kc->dead == 2U || kc->dead == 5U ? 1U : 0U) - (kc->dead == 4U ? rolled_back : 0U) +
                (kc->dead == 8U ? 1U : 0U);
        TK_REQUIRE(th_mount() == VTOR_OK);
        memset(&got, 0, sizeof got);
        TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, NULL), 0);
        TK_CHECK_EQ(got.bad, 0);
        if (got.n != want)
        {
            TK_FAIL("%s: %u keys after a restart, %u written", kc->what, (unsigned)got.n, (unsigned)want);
        }
        for (i = 0U; i < got.n; i++)
        {
            TK_CHECK_EQ_U(got.vals[i], key_back(got.keys[i]));
        }
    }
    TK_CHECK(fits > 10U);
}

/* The writer's probes of a leaf that keeps no key order (it holds a record no
 * writer produces, which the writer does not see yet) go through the leaf's
 * sorted run, grown for them, and the records after it: every answer, every
 * value read back, and the blocks in use once a blind write replaced a value
 * kept in an overflow chain, are those of the same leaf without that record. */
typedef struct
{
    const char *what;
    uint32_t id;
    vtor_status_t want;
} probe_case_t;

static const probe_case_t probe_cases[] = {
    {"first key of the run", 10U, VTOR_ERR_DUPLICATE},
    {"last key of the run", 400U, VTOR_ERR_DUPLICATE},
    {"key of the run deleted since", 30U, VTOR_OK},
    {"key of the run written again since", 20U, VTOR_ERR_DUPLICATE},
    {"key of the run whose overflow value was replaced since", 70U, VTOR_ERR_DUPLICATE},
    {"key of the run next to the replaced one", 80U, VTOR_ERR_DUPLICATE},
    {"key written after the run", 45U, VTOR_ERR_DUPLICATE},
    {"absent key between keys of the run", 55U, VTOR_OK},
    {"absent key below the run", 5U, VTOR_OK},
    {"absent key above the run", 405U, VTOR_OK},
};

static void test_probes_of_a_leaf_without_key_order(void)
{
    static uint8_t big[VTOR_BLOCK_SIZE];
    static const uint8_t bad_rec[4] = {1U, 100U, 0U, 'x'};
    const uint8_t fresh[6] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
    const uint32_t again[3] = {2020U, 2U, 2U};
    const uint32_t small[3] = {7070U, 7U, 7U};
    uint64_t used[2] = {0U, 0U};
    uint16_t owner = th_owner(SLOT);
    uint32_t bad;
    memset(big, 0x6B, sizeof big);
    th_replicas = 2U;
    for (bad = 0U; bad < 2U; bad++)
    {
        vtor_block_ref_t leaf;
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint8_t back[VTOR_BLOCK_SIZE];
        uint8_t k[4];
        uint32_t len = 0U;
        uint32_t i;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 57U);
        /* One leaf: keys 10, 20, .. 400 in one transaction, ascending (its
         * sorted run), 70 with a value in an overflow chain. */
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 10U; i <= 400U; i += 10U)
        {
            uint32_t v[3] = {i, i, i};
            TK_REQUIRE(i == 70U ? put_new(i, big, sizeof big) == VTOR_OK : put_new(i, v, sizeof v) == VTOR_OK);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        leaf = *th_root_slot(&th_db.superblock, th_slot(SLOT));
        if (bad == 1U)
        {
            TK_REQUIRE(vtor_cache_append_record(&th_db.rcache, &leaf, 2U, owner, (uint8_t)VTOR_REC_LEAF_INSERT, bad_rec,
                                                sizeof bad_rec, th_db.superblock.commit_seq + 1U, NULL) == VTOR_CACHE_OK);
        }
        key_of(45U, k);
        TK_REQUIRE(th_put(SLOT, k, 4U, fresh, sizeof fresh) == VTOR_OK);
        key_of(30U, k);
        TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
        key_of(20U, k);
        TK_REQUIRE(th_put(SLOT, k, 4U, again, sizeof again) == VTOR_OK);
        /* A blind write over the overflow value: its chain is retired. */
        key_of(70U, k);
        TK_REQUIRE(th_put(SLOT, k, 4U, small, sizeof small) == VTOR_OK);
        for (i = 0U; i < sizeof probe_cases / sizeof probe_cases[0]; i++)
        {
            const probe_case_t *c = &probe_cases[i];
            vtor_status_t st = put_new(c->id, fresh, sizeof fresh);
            if (st != c->want)
            {
                TK_FAIL("%s (%s leaf): status %d, expected %d", c->what, bad == 1U ? "unordered" : "ordered", (int)st,
                        (int)c->want);
            }
        }
        TK_CHECK(th_root_slot(&th_db.superblock, th_slot(SLOT))->replicas[0] == leaf.replicas[0]);
        TK_REQUIRE(vtor_rd_node_acquire_(&th_db, &leaf, 2U, owner, &slot, &cst) == VTOR_OK);
        TK_CHECK(vtor_rd_order_usable_(slot, 2U, VTOR_RD_ORDER_LEAF) == (bad == 0U));
        if (bad == 1U)
        {
            /* The probes read the run: the 40 records of the first
             * transaction. */
            TK_CHECK_EQ_U(vtor_rd_slot_run_(slot, 2U, slot->valid_records), 40U);
        }
        vtor_rd_node_release_(&th_db);
        for (i = 5U; i <= 405U; i += 5U)
        {
            vtor_status_t st = get_val(i, back, sizeof back, &len);
            bool written = i == 5U || i == 30U || i == 45U || i == 55U || i == 405U;
            if (written)
            {
                TK_CHECK(st == VTOR_OK && len == sizeof fresh && memcmp(back, fresh, len) == 0);
            }
            else if (i == 20U || i == 70U)
            {
                TK_CHECK(st == VTOR_OK && len == sizeof again && word0(back) == (i == 20U ? 2020U : 7070U));
            }
            else if (i % 10U == 0U)
            {
                TK_CHECK(st == VTOR_OK && len == 12U && word0(back) == i);
            }
            else
            {
                TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        /* One more commit: what the last one retired is free now. */
        TK_REQUIRE(th_begin() == VTOR_OK);
        TK_REQUIRE(th_commit() == VTOR_OK);
        used[bad] = vtor_used_blocks(&th_db);
    }
    TK_CHECK_EQ_U(used[1], used[0]);
}

/* Writes that need nothing from the leaf they reach: deletes and inserts of
 * a derived tree (an index, a reference tree), whose values are at most a
 * row key. Each case loads the leaf with one write and looks at how far its
 * key order was built: not at all after such a write, up to the record
 * just appended after a write that probed the leaf. Then a lookup grows the
 * order, another write of the case lands behind it, and every key reads
 * back as the writes left it (the order grown from where it stopped). */
typedef struct
{
    const char *what;
    uint32_t root;  /* root slot: table, index or reference tree */
    bool del;       /* a delete, or an insert of vlen value bytes */
    uint32_t vlen;
    bool blind;     /* the leaf is neither probed nor sorted */
} blind_case_t;

static void test_blind_writes_leave_the_key_order(void)
{
    const uint32_t index_root = VTOR_SB_TABLE_CAPACITY;
    const uint32_t fk_root = VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY;
    const blind_case_t cases[] = {
        {"index delete", index_root, true, 0U, true},
        {"index insert of a bare key", index_root, false, 0U, true},
        {"index insert of a row key", index_root, false, 4U, true},
        {"index insert of the longest row key", index_root, false, VTOR_BETREE_MAX_PIVOT_BYTES, true},
        {"index insert of a longer value", index_root, false, VTOR_BETREE_MAX_PIVOT_BYTES + 1U, false},
        {"reference tree delete", fk_root, true, 0U, true},
        {"table delete", SLOT, true, 0U, false},
        {"table insert", SLOT, false, 4U, false},
    };
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        const blind_case_t *bc = &cases[c];
        uint8_t model[64][VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
        uint32_t mlen[64];
        bool live[64];
        uint8_t rc;
        uint16_t owner;
        vtor_block_ref_t leaf;
        uint32_t round;
        uint32_t i;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 91U + c);
        rc = th_root_rc(&th_db.superblock, th_slot(bc->root));
        owner = th_owner(bc->root);
        /* One leaf: keys 10, 20, .. 400 ascending, each with its number. */
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 1U; i <= 40U; i++)
        {
            uint8_t k[4];
            uint32_t v = i * 10U;
            key_of(i * 10U, k);
            memcpy(model[i], &v, 4U);
            mlen[i] = 4U;
            live[i] = true;
            TK_REQUIRE(th_put(bc->root, k, 4U, &v, 4U) == VTOR_OK);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        leaf = *th_root_slot(&th_db.superblock, th_slot(bc->root));
        TK_REQUIRE(vtor_cache_invalidate_all(&th_db.rcache) == VTOR_CACHE_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (round = 0U; round < 2U; round++)
        {
            /* Keys 30 and 20: one the load meets, one the grown order holds. */
            uint32_t at = round == 0U ? 3U : 2U;
            uint8_t k[4];
            vtor_rcache_slot_t *slot = NULL;
            vtor_rcache_status_t cst = VTOR_CACHE_OK;
            uint32_t seen;
            key_of(at * 10U, k);
            if (bc->del)
            {
                TK_REQUIRE(th_del(bc->root, k, 4U) == VTOR_OK);
                live[at] = false;
            }
            else
            {
                memset(model[at], (int)(0xA0U + round), bc->vlen);
                mlen[at] = bc->vlen;
                TK_REQUIRE(th_put(bc->root, k, 4U, model[at], bc->vlen) == VTOR_OK);
            }
            TK_REQUIRE(th_root_slot(&th_db.superblock, th_slot(bc->root))->replicas[0] == leaf.replicas[0]);
            TK_REQUIRE(vtor_rd_node_acquire_as_(&th_db, &leaf, rc, owner, &slot, &cst, false) == VTOR_OK);
            seen = slot->key_order_seen_;
            if (round == 0U)
            {
                TK_CHECK_EQ_U(seen, bc->blind ? 0U : slot->valid_records - 1U);
            }
            else
            {
                /* Behind by the one record of this round either way: the
                 * probe grew it up to the append. */
                TK_CHECK_EQ_U(seen, slot->valid_records - 1U);
            }
            if (round == 0U && !bc->blind)
            {
                TK_CHECK(slot->key_order_kind_ == VTOR_RD_ORDER_LEAF);
            }
            vtor_rd_node_release_(&th_db);
            for (i = 1U; i <= 40U; i++)
            {
                uint8_t back[VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
                uint32_t len = 0U;
                uint8_t q[4];
                vtor_status_t st;
                key_of(i * 10U, q);
                st = vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(bc->root)), rc, q, 4U, back,
                                        sizeof back, &len, owner);
                if (!live[i])
                {
                    TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
                }
                else if (st != VTOR_OK || len != mlen[i] || memcmp(back, model[i], len) != 0)
                {
                    TK_FAIL("%s, round %u: key %u reads status %d, %u bytes", bc->what, (unsigned)round,
                            (unsigned)(i * 10U), (int)st, (unsigned)len);
                }
            }
            TK_REQUIRE(vtor_rd_node_acquire_as_(&th_db, &leaf, rc, owner, &slot, &cst, false) == VTOR_OK);
            TK_CHECK(vtor_rd_order_usable_(slot, rc, VTOR_RD_ORDER_LEAF));
            vtor_rd_node_release_(&th_db);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
}

/* A full leaf that only took blind writes (an index tree: its descents leave
 * the leaf's key order unbuilt) is compacted from its records sorted at that
 * moment; the same leaf with its order grown before every write is compacted
 * through the order. Both must write the same records to the same blocks:
 * each case runs twice from the same device and compares the two devices
 * byte for byte, and then every key against what the writes left. */
typedef struct
{
    const char *what;
    bool mixed;        /* keys of 1 to 12 bytes sharing their first bytes, else 4-byte keys */
    uint32_t again;    /* percent of writes to a key written before */
    uint32_t del;      /* percent of writes that delete */
    bool rolled_back;  /* records of a rolled-back transaction in the leaf */
    bool bad;          /* a record no writer produces in the leaf (neither scan sorts it) */
} sorted_case_t;

#define SC_KEYS 600U

typedef struct
{
    uint8_t key[SC_KEYS][12];
    uint8_t kl[SC_KEYS];
    bool live[SC_KEYS];
    uint8_t val[SC_KEYS][8];
    uint8_t vl[SC_KEYS];
    uint16_t same[SC_KEYS]; /* the first key of the list with the same bytes */
    uint32_t fresh;  /* keys written so far, in the order of first writes */
    uint32_t rnd;
} sorted_model_t;

static uint32_t sc_rand(sorted_model_t *m)
{
    m->rnd = m->rnd * 1103515245U + 12345U;
    return (m->rnd >> 8) & 0xFFFFFFU;
}

static void sc_key(sorted_model_t *m, uint32_t u, bool mixed)
{
    /* Key u: a scattered number, or (mixed) 1 to 12 bytes whose first
     * ones most keys share, some ending in 0 bytes (a key and the same
     * key with a 0 byte more differ only by length). */
    uint32_t x = (u * 2654435761U) ^ 0x5A5AU;
    uint32_t j;
    if (!mixed)
    {
        key_of(x, m->key[u]);
        m->kl[u] = 4U;
        return;
    }
    m->kl[u] = (uint8_t)(1U + u % 12U);
    for (j = 0U; j < 12U; j++)
    {
        m->key[u][j] = j < 3U ? (uint8_t)(0x40U + j) : (j < 7U ? (uint8_t)((x >> (8U * (j - 3U))) & 0x03U) : (uint8_t)(x >> (j - 7U)));
    }
    if (u % 5U == 0U)
    {
        m->key[u][m->kl[u] - 1U] = 0U;
    }
}

/* One write of a case: a new key, or one written before (again or deleted). */
static void sc_write(sorted_model_t *m, const sorted_case_t *sc, uint32_t idx, uint32_t op, bool force_new)
{
    uint32_t r = sc_rand(m) % 100U;
    uint32_t u;
    if (!force_new && m->fresh > 0U && r < sc->again + sc->del)
    {
        u = sc_rand(m) % m->fresh;
    }
    else
    {
        u = m->fresh++;
        TK_REQUIRE(u < SC_KEYS);
    }
    u = m->same[u];
    if (!force_new && r < sc->del)
    {
        TK_REQUIRE(th_del(idx, m->key[u], m->kl[u]) == VTOR_OK);
        m->live[u] = false;
        return;
    }
    m->vl[u] = (uint8_t)(op % 9U);
    memset(m->val[u], (int)(op * 13U + 1U), sizeof m->val[u]);
    TK_REQUIRE(th_put(idx, m->key[u], m->kl[u], m->val[u], m->vl[u]) == VTOR_OK);
    m->live[u] = true;
}

static void test_compaction_of_a_leaf_without_key_order(void)
{
    static const sorted_case_t cases[] = {
        {"keys in no order, each once", false, 0U, 0U, false, false},
        {"keys written again: the later value", false, 35U, 0U, false, false},
        {"deletes, some keys written again after", false, 20U, 25U, false, false},
        {"records of a rolled-back transaction", false, 20U, 10U, true, false},
        {"keys of 1 to 12 bytes sharing their first bytes", true, 20U, 10U, false, false},
        {"all of it", true, 25U, 15U, true, false},
        {"a record no writer produces", false, 20U, 10U, false, true},
    };
    static sorted_model_t model[2];
    static uint8_t image[2][1024U * 4096U];
    const uint32_t idx = VTOR_SB_TABLE_CAPACITY;
    size_t bytes;
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        const sorted_case_t *sc = &cases[c];
        uint32_t grown;
        for (grown = 0U; grown < 2U; grown++)
        {
            sorted_model_t *m = &model[grown];
            uint8_t rc;
            uint16_t owner;
            uint64_t leaf;
            uint32_t op = 0U;
            uint32_t after;
            uint32_t i;
            vtor_rcache_slot_t *slot = NULL;
            vtor_rcache_status_t cst = VTOR_CACHE_OK;
            th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 300U + c);
            memset(m, 0, sizeof *m);
            m->rnd = 77U + c;
            for (i = 0U; i < SC_KEYS; i++)
            {
                uint32_t j = 0U;
                sc_key(m, i, sc->mixed);
                while (m->kl[j] != m->kl[i] || memcmp(m->key[j], m->key[i], m->kl[i]) != 0)
                {
                    j++;
                }
                m->same[i] = (uint16_t)j;
            }
            rc = th_root_rc(&th_db.superblock, th_slot(idx));
            owner = th_owner(idx);
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < 40U; i++)
            {
                sc_write(m, sc, idx, op++, true);
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
            leaf = th_root_slot(&th_db.superblock, th_slot(idx))->replicas[0];
            if (sc->rolled_back)
            {
                sorted_model_t keep = *m;
                TK_REQUIRE(th_begin() == VTOR_OK);
                for (i = 0U; i < 20U; i++)
                {
                    sc_write(m, sc, idx, op++, false);
                }
                if (VTOR_PROGRAM_PAGE_SIZE == 0U)
                {
                    /* Its records reach the device, as when the cache
                     * writes the blocks that wait. */
                    TK_REQUIRE(vtor_cache_seal_all_dirty_(&th_db.rcache) == VTOR_CACHE_OK);
                }
                th_rollback();
                keep.rnd = m->rnd;
                *m = keep;
            }
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < 30U; i++)
            {
                sc_write(m, sc, idx, op++, false);
                if (sc->bad && i == 10U)
                {
                    /* Its lengths do not add up; a later sequence, which the
                     * writer does not see yet. */
                    static const uint8_t bad_rec[4] = {1U, 100U, 0U, 'x'};
                    TK_REQUIRE(vtor_cache_append_record(&th_db.rcache, th_root_slot(&th_db.superblock, th_slot(idx)),
                                                        rc, owner, (uint8_t)VTOR_REC_LEAF_INSERT, bad_rec,
                                                        sizeof bad_rec, th_db.superblock.commit_seq + 1U,
                                                        NULL) == VTOR_CACHE_OK);
                }
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
            TK_REQUIRE(th_begin() == VTOR_OK);
            /* Until the leaf splits, and ten writes more. */
            for (i = 0U, after = 0U; i < 400U && after < 10U; i++)
            {
                if (th_root_slot(&th_db.superblock, th_slot(idx))->replicas[0] != leaf)
                {
                    after++;
                }
                else
                {
                    if (grown == 1U)
                    {
                        TK_REQUIRE(vtor_rd_node_acquire_(&th_db, th_root_slot(&th_db.superblock, th_slot(idx)), rc,
                                                         owner, &slot, &cst) == VTOR_OK);
                        vtor_rd_node_release_(&th_db);
                    }
                    TK_REQUIRE(vtor_rd_node_acquire_as_(&th_db, th_root_slot(&th_db.superblock, th_slot(idx)), rc,
                                                        owner, &slot, &cst, false) == VTOR_OK);
                    TK_CHECK(vtor_rd_order_usable_(slot, rc, VTOR_RD_ORDER_LEAF) == (grown == 1U && !sc->bad));
                    vtor_rd_node_release_(&th_db);
                }
                sc_write(m, sc, idx, op++, false);
            }
            TK_CHECK(th_root_slot(&th_db.superblock, th_slot(idx))->replicas[0] != leaf);
            TK_REQUIRE(th_commit() == VTOR_OK);
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < m->fresh; i++)
            {
                uint8_t back[VTOR_BETREE_MAX_PIVOT_BYTES];
                uint32_t len = 0U;
                vtor_status_t st;
                if (m->same[i] != i)
                {
                    continue;
                }
                st = vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(idx)), rc, m->key[i],
                                        m->kl[i], back, sizeof back, &len, owner);
                if (m->live[i] ? (st != VTOR_OK || len != m->vl[i] || memcmp(back, m->val[i], len) != 0)
                               : st != VTOR_ERR_NOT_FOUND)
                {
                    TK_FAIL("%s (%s): key %u reads status %d, %u bytes", sc->what, grown == 1U ? "ordered" : "sorted",
                            (unsigned)i, (int)st, (unsigned)len);
                }
            }
            th_rollback();
            bytes = (size_t)th_sim.cfg.block_count * th_sim.cfg.block_size;
            TK_REQUIRE(bytes <= sizeof image[0]);
            memcpy(image[grown], th_sim.image, bytes);
        }
        if (memcmp(image[0], image[1], bytes) != 0)
        {
            TK_FAIL("%s: the sorted leaf was compacted into other bytes than the ordered one", sc->what);
        }
        TK_CHECK_EQ_U(model[0].fresh, model[1].fresh);
    }
}

/* Gives up every cached node as the cache does when it needs the slots: the
 * records that wait are written first, and the node is remembered. */
static void give_up_every_slot(void)
{
    uint32_t i;
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *s = &th_db.rcache.slots[i];
        if (!s->valid || (s->after_offset > s->flushed_offset && vtor_cache_seal_slot_(&th_db.rcache, s) != 0))
        {
            continue;
        }
        vtor_cache_evicted_keep_(&th_db.rcache, s);
        vtor_rcache_free_slot_(&th_db.rcache, s);
    }
}

/* Whether a leaf of the owner's tree is cached. */
static bool a_leaf_is_cached(uint16_t owner)
{
    uint32_t i;
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        const vtor_rcache_slot_t *s = &th_db.rcache.slots[i];
        if (s->valid && s->owner_id == owner && s->valid_records > 0U &&
            s->data[VTOR_RCACHE_REC_OFF_(s, 0)] != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
        {
            return true;
        }
    }
    return false;
}

#define GU_KEYS 300U
#define GU_MOD 307U
#define GU_WRITES 24U
#define GU_ROUNDS 3U

/* A tree of GU_KEYS keys in scattered order (leaves with room), then rounds
 * of writes spread over its leaves; with give_up every node is given up
 * before each write. Counts the writes after which a leaf of the tree was
 * cached; checks every key after the last round. */
static void give_up_workload(const blind_case_t *bc, bool give_up, uint32_t *out_leaf_cached)
{
    bool live[GU_MOD];
    uint32_t vlen[GU_MOD];
    uint16_t owner;
    uint8_t rc;
    uint32_t round;
    uint32_t i;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 57U);
    rc = th_root_rc(&th_db.superblock, th_slot(bc->root));
    owner = th_owner(bc->root);
    memset(live, 0, sizeof live);
    *out_leaf_cached = 0U;
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 1U; i <= GU_KEYS; i++)
    {
        uint32_t key = (i * 97U) % GU_MOD;
        uint8_t k[4];
        key_of(key * 4U, k);
        TK_REQUIRE(th_put(bc->root, k, 4U, &key, 4U) == VTOR_OK);
        live[key] = true;
        vlen[key] = 4U;
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
    for (round = 0U; round < GU_ROUNDS; round++)
    {
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < GU_WRITES; i++)
        {
            uint32_t key = (i * 41U + round * 13U) % GU_MOD;
            uint8_t val[VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
            uint8_t k[4];
            key_of(key * 4U, k);
            if (give_up)
            {
                give_up_every_slot();
            }
            if (bc->del)
            {
                TK_REQUIRE(th_del(bc->root, k, 4U) == VTOR_OK);
                live[key] = false;
            }
            else
            {
                memset(val, (int)(key & 0xFFU), bc->vlen);
                TK_REQUIRE(th_put(bc->root, k, 4U, val, bc->vlen) == VTOR_OK);
                live[key] = true;
                vlen[key] = bc->vlen;
            }
            *out_leaf_cached += a_leaf_is_cached(owner) ? 1U : 0U;
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
    /* Read back from the medium. */
    TK_REQUIRE(vtor_cache_invalidate_all(&th_db.rcache) == VTOR_CACHE_OK);
    for (i = 0U; i < GU_MOD; i++)
    {
        uint8_t back[VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
        uint32_t len = 0U;
        uint8_t q[4];
        vtor_status_t st;
        key_of(i * 4U, q);
        st = vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(bc->root)), rc, q, 4U, back, sizeof back,
                                &len, owner);
        if (live[i] ? (st != VTOR_OK || len != vlen[i]) : st != VTOR_ERR_NOT_FOUND)
        {
            TK_FAIL("%s: key %u reads status %d, %u bytes", bc->what, (unsigned)(i * 4U), (int)st, (unsigned)len);
            break;
        }
    }
}

/* Writes that need nothing from a derived tree's leaf the cache gave up are
 * appended to it without loading it, and leave the blocks in use byte for
 * byte as the same writes with every node cached; writes that read their leaf load
 * it as before. */
static void test_blind_writes_to_given_up_leaves(void)
{
    const uint32_t index_root = VTOR_SB_TABLE_CAPACITY;
    const uint32_t fk_root = VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY;
    const blind_case_t cases[] = {
        {"index delete", index_root, true, 0U, true},
        {"index insert of a bare key", index_root, false, 0U, true},
        {"index insert of a row key", index_root, false, 4U, true},
        {"reference tree delete", fk_root, true, 0U, true},
        {"table delete", SLOT, true, 0U, false},
        {"table insert", SLOT, false, 4U, false},
    };
    static flashsim_t cached_run;
    static uint32_t cached_in_use[VTOR_ARRAY_LEN(th_db.in_use_bitmap)];
    static bool free_in_both[VTOR_PHYSICAL_BLOCK_COUNT];
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        const blind_case_t *bc = &cases[c];
        uint32_t cached_loads = 0U;
        uint32_t loads = 0U;
        uint32_t b;
        give_up_workload(bc, false, &cached_loads);
        memset(&cached_run, 0, sizeof cached_run);
        TK_REQUIRE(flashsim_clone(&cached_run, th_dev) == 0);
        memcpy(cached_in_use, th_db.in_use_bitmap, sizeof cached_in_use);
        give_up_workload(bc, true, &loads);
        TK_CHECK(VTOR_PROGRAM_PAGE_SIZE > 0U || memcmp(cached_in_use, th_db.in_use_bitmap, sizeof cached_in_use) == 0);
        /* A node started and dropped by one transaction is written only
         * when its slot was given up first: blocks no tree uses may differ. */
        memset(free_in_both, 0, sizeof free_in_both);
        for (b = (uint32_t)VTOR_METADATA_BLOCKS; b < (uint32_t)VTOR_BLOCK_COUNT; b++)
        {
            if (!vtor_block_bit_test_(cached_in_use, b) && !vtor_block_bit_test_(th_db.in_use_bitmap, b))
            {
                free_in_both[vtor_logical_to_physical_block(b)] = true;
            }
        }
        TK_CHECK_EQ_U(cached_loads, GU_ROUNDS * GU_WRITES);
        if (bc->blind && VTOR_PROGRAM_PAGE_SIZE == 0U)
        {
            /* Only a leaf without room is loaded (to be rewritten). */
            if (loads > GU_ROUNDS * GU_WRITES / 8U)
            {
                TK_FAIL("%s: a leaf was loaded by %u of %u writes", bc->what, (unsigned)loads, (unsigned)(GU_ROUNDS * GU_WRITES));
            }
        }
        else
        {
            TK_CHECK_EQ_U(loads, GU_ROUNDS * GU_WRITES);
        }
        /* Program pages: giving up a slot seals its page early, so only
         * the contents compare. */
        for (b = 0U; VTOR_PROGRAM_PAGE_SIZE == 0U && b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b++)
        {
            if (!free_in_both[b] && memcmp(flashsim_block(&cached_run, b), flashsim_block(th_dev, b), VTOR_PHYSICAL_BLOCK_SIZE) != 0)
            {
                TK_FAIL("%s: device block %u differs from the run with every node cached", bc->what, (unsigned)b);
                break;
            }
        }
        flashsim_destroy(&cached_run);
    }
}

/* A write's descent holds the cache lock from a node to its child when the
 * child is cached. Each case writes two keys of one leaf of a two-level tree
 * whose nodes are cached with their key orders complete: the leaf's order is
 * grown for a write that reads the leaf and left behind by one that does not
 * (as the lock's first taking treats a leaf). Then the root's reference is
 * given another generation: the write stops with a report and leaves the
 * lock free, and the tree reads back as the writes left it. */
typedef struct
{
    const char *what;
    uint32_t root; /* root slot: table, index or reference tree */
    bool del;      /* a delete, or an insert of vlen value bytes */
    uint32_t vlen;
    bool blind; /* the leaf is neither probed nor sorted */
} held_case_t;

static void test_descents_hold_the_lock_to_cached_children(void)
{
    const uint32_t index_root = VTOR_SB_TABLE_CAPACITY;
    const uint32_t fk_root = VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY;
    const held_case_t cases[] = {
        {"index delete", index_root, true, 0U, true},
        {"index insert of a row key", index_root, false, 4U, true},
        {"reference tree delete", fk_root, true, 0U, true},
        {"table delete", SLOT, true, 0U, false},
        {"table insert", SLOT, false, 12U, false},
    };
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        const held_case_t *hc = &cases[c];
        const uint32_t at[2] = {3000U, 3010U};
        const uint8_t fresh[12] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC};
        vtor_betree_path_t path[2];
        vtor_block_ref_t *root;
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        unsigned losses;
        uint8_t rc;
        uint16_t owner;
        uint8_t k[4];
        uint32_t i;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 131U + c);
        rc = th_root_rc(&th_db.superblock, th_slot(hc->root));
        owner = th_owner(hc->root);
        /* Keys 10, 20, .. 6000, each with its number, in an order that
         * leaves room in every leaf. */
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < 600U; i++)
        {
            uint32_t v = (i * 7U % 600U + 1U) * 10U;
            key_of(v, k);
            TK_REQUIRE(th_put(hc->root, k, 4U, &v, 4U) == VTOR_OK);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        root = th_root_slot(&th_db.superblock, th_slot(hc->root));
        /* A lookup completes the key orders of the root and the leaf. */
        {
            uint8_t back[16];
            uint32_t len = 0U;
            key_of(at[0], k);
            TK_REQUIRE(vtor_betree_lookup(&th_txn, root, rc, k, 4U, back, sizeof back, &len, owner) == VTOR_OK);
        }
        for (i = 0U; i < 2U; i++)
        {
            key_of(at[i], k);
            TK_REQUIRE(hc->del ? th_del(hc->root, k, 4U) == VTOR_OK : th_put(hc->root, k, 4U, fresh, hc->vlen) == VTOR_OK);
        }
        for (i = 0U; i < 2U; i++)
        {
            key_of(at[i], k);
            TK_REQUIRE(vtor_betree_descend_mode_(&th_txn, root, rc, owner, k, 4U, &path[i], NULL, 0U, NULL,
                                                 (uint8_t)VTOR_BETREE_KEYS_ONLY) == VTOR_OK);
        }
        /* The writes took the leaf the lookup ordered, without a rewrite. */
        TK_REQUIRE(path[0].depth >= 1U && path[0].leaf.replicas[0] == path[1].leaf.replicas[0]);
        TK_REQUIRE(path[0].leaf.tag < th_db.superblock.commit_seq);
        TK_REQUIRE(vtor_rd_node_acquire_as_(&th_db, &path[0].leaf, rc, owner, &slot, &cst, false) == VTOR_OK);
        if (slot->key_order_seen_ != slot->valid_records - (hc->blind ? 2U : 1U))
        {
            TK_FAIL("%s: the leaf's order saw %u of %u records", hc->what, (unsigned)slot->key_order_seen_,
                    (unsigned)slot->valid_records);
        }
        vtor_rd_node_release_(&th_db);
        TK_CHECK(VTOR_WRITE_TRY_ACQUIRE(&th_db.rcache.lock));
        VTOR_WRITE_RELEASE(&th_db.rcache.lock);
        /* The root, cached with its order complete, under another generation:
         * lost rows in a table, a rebuild queued for an index or reference
         * tree (it loses no row). */
        losses = th_data_loss_events;
        memset((void *)th_db.derived_rebuild_pending_index, 0, sizeof(th_db.derived_rebuild_pending_index));
        memset((void *)th_db.derived_rebuild_pending_fk, 0, sizeof(th_db.derived_rebuild_pending_fk));
        root->tag++;
        key_of(at[0] + 5U, k);
        TK_CHECK_EQ(th_put(hc->root, k, 4U, fresh, hc->vlen), VTOR_ERR_CORRUPT);
        root->tag--;
        if ((owner & 0xC000U) == 0U)
        {
            TK_CHECK(th_data_loss_events > losses);
        }
        else
        {
            TK_CHECK_EQ(th_data_loss_events, losses);
            TK_CHECK((owner & 0xC000U) == 0x4000U ? th_db.derived_rebuild_pending_index[owner & 0x3FFFU] != 0U
                                                  : th_db.derived_rebuild_pending_fk[owner & 0x3FFFU] != 0U);
        }
        TK_CHECK(VTOR_WRITE_TRY_ACQUIRE(&th_db.rcache.lock));
        VTOR_WRITE_RELEASE(&th_db.rcache.lock);
        for (i = 1U; i <= 600U; i++)
        {
            uint8_t back[16];
            uint32_t len = 0U;
            uint32_t want = i * 10U;
            bool hit = want == at[0] || want == at[1];
            vtor_status_t st;
            key_of(want, k);
            st = vtor_betree_lookup(&th_txn, root, rc, k, 4U, back, sizeof back, &len, owner);
            if (hit && hc->del)
            {
                TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
            }
            else if (st != VTOR_OK || len != (hit ? hc->vlen : 4U) ||
                     memcmp(back, hit ? (const void *)fresh : (const void *)&want, len) != 0)
            {
                TK_FAIL("%s: key %u reads status %d, %u bytes", hc->what, (unsigned)want, (int)st, (unsigned)len);
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
}

/* Key i of commit t: 300 a commit, spread over the range, all distinct. */
static uint32_t settle_key(uint32_t t, uint32_t i)
{
    return ((i * 7919U + t * 131U) % 1500U) * 5U + t;
}

/* A writer's descent brings the commit mark of each internal node it routes
 * through up to the node's records (as a reader's lookup does), so that the
 * visibility of pivots from many commits needs no search of the node's
 * markers; the answers stay those of the records. The root takes pivots of
 * several commits, then the cache is dropped (its marks start again) and a
 * write transaction descends, with one replica and with two. */
static void test_writer_descents_settle_internal_commit_marks(void)
{
    static const uint8_t replicas[] = {1U, 2U};
    uint32_t c;
    for (c = 0U; c < (uint32_t)sizeof replicas; c++)
    {
        vtor_betree_path_t path;
        vtor_block_ref_t *root;
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint8_t rc;
        uint16_t owner;
        uint8_t k[4];
        uint32_t t;
        uint32_t i;
        th_replicas = replicas[c];
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 171U + c);
        rc = th_root_rc(&th_db.superblock, th_slot(SLOT));
        owner = th_owner(SLOT);
        /* Five commits of keys spread over the whole range: each splits
         * leaves, so the root takes pivots of every one of them. */
        for (t = 0U; t < 5U; t++)
        {
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < 300U; i++)
            {
                uint32_t v = settle_key(t, i);
                key_of(v, k);
                TK_REQUIRE(th_put(SLOT, k, 4U, &v, 4U) == VTOR_OK);
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
        }
        TK_REQUIRE(vtor_cache_invalidate_all(&th_db.rcache) == VTOR_CACHE_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        root = th_root_slot(&th_db.superblock, th_slot(SLOT));
        key_of(3000U, k);
        TK_REQUIRE(vtor_betree_descend_mode_(&th_txn, root, rc, owner, k, 4U, &path, NULL, 0U, NULL, 0U) == VTOR_OK);
        TK_REQUIRE(path.depth >= 1U);
        TK_REQUIRE(vtor_rd_node_acquire_(&th_db, root, rc, owner, &slot, &cst) == VTOR_OK);
#if !VTOR_COMPACT_CODE
        TK_CHECK(VTOR_RCACHE_MARK_HOLDS_(slot));
#endif
        TK_CHECK(slot->markers_count >= 2U);
        vtor_rd_node_release_(&th_db);
        for (t = 0U; t < 5U; t++)
        {
            for (i = 0U; i < 300U; i++)
            {
                uint32_t v = settle_key(t, i);
                uint8_t back[8];
                uint32_t len = 0U;
                key_of(v, k);
                if (vtor_betree_lookup(&th_txn, root, rc, k, 4U, back, sizeof back, &len, owner) != VTOR_OK || len != 4U ||
                    memcmp(back, &v, 4U) != 0)
                {
                    TK_FAIL("%u replicas: key %u", (unsigned)replicas[c], (unsigned)v);
                }
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
    }
    th_replicas = 1U;
}

/* ---- Node fit and split point ------------------------------------------------ */

/* The room a tree record may take from an empty node: the rest stays free
 * for its commit marker (byte mode: one empty record; page mode: a page). */
static uint32_t tree_record_room(void)
{
#if VTOR_PROGRAM_PAGE_SIZE > 0
    return (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_PROGRAM_PAGE_SIZE;
#else
    return (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD;
#endif
}

/* A tree record fits a node only with room for its commit marker behind it;
 * a marker needs no more room than its own. */
static void test_tree_record_fits_only_with_room_for_its_marker(void)
{
    const uint32_t tree_max = tree_record_room() - (uint32_t)VTOR_RECORD_OVERHEAD;
    const struct
    {
        uint8_t type;
        uint32_t after;
        uint32_t len;
        bool fits;
    } cases[] = {
        {(uint8_t)VTOR_REC_LEAF_INSERT, 0U, tree_max, true},
        {(uint8_t)VTOR_REC_LEAF_INSERT, 0U, tree_max + 1U, false},
        {(uint8_t)VTOR_REC_LEAF_DELETE, 0U, tree_max + 1U, false},
        {(uint8_t)VTOR_REC_INTERNAL_PIVOT, 0U, tree_max, true},
        {(uint8_t)VTOR_REC_INTERNAL_PIVOT, 0U, tree_max + 1U, false},
        {(uint8_t)VTOR_REC_LEAF_INSERT, tree_record_room() - (uint32_t)VTOR_RECORD_OVERHEAD, 0U, true},
        {(uint8_t)VTOR_REC_LEAF_INSERT, tree_record_room() - (uint32_t)VTOR_RECORD_OVERHEAD + 1U, 0U, false},
        {(uint8_t)VTOR_REC_COMMIT_MARKER, 0U, (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD, true},
        {(uint8_t)VTOR_REC_COMMIT_MARKER, (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD, 0U, true},
        {(uint8_t)VTOR_REC_COMMIT_MARKER, (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD + 1U, 0U, false},
    };
    size_t i;
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        uint32_t end = 0U;
        bool fits = vtor_tree_record_fits_after_(cases[i].after, cases[i].type, (uint16_t)cases[i].len, &end);
        if (fits != cases[i].fits)
        {
            TK_FAIL("case %u: type 0x%02x of %u bytes after offset %u %s", (unsigned)i, (unsigned)cases[i].type,
                    (unsigned)cases[i].len, (unsigned)cases[i].after, fits ? "fits" : "does not fit");
        }
        else if (fits && end < cases[i].after + cases[i].len + (uint32_t)VTOR_RECORD_OVERHEAD)
        {
            TK_FAIL("case %u: ends at %u", (unsigned)i, (unsigned)end);
        }
    }
}

typedef struct
{
    uint8_t type;
    uint16_t len;
} sized_entry_t;

static void sized_entry_size(const void *entries, uint32_t i, uint8_t *out_type, uint16_t *out_len)
{
    const sized_entry_t *e = (const sized_entry_t *)entries;
    *out_type = e[i].type;
    *out_len = e[i].len;
}

/* Fills e[0..] with leaf inserts of len bytes, as many as one node takes:
 * their count, and in *end where the last one ends. */
static uint32_t sized_entries_filling_a_node(sized_entry_t *e, uint32_t cap, uint16_t len, uint32_t *end)
{
    uint32_t n = 0U;
    while (n < cap)
    {
        e[n].type = (uint8_t)VTOR_REC_LEAF_INSERT;
        e[n].len = len;
        if (!vtor_betree_layout_fits_(e, 0U, n + 1U, sized_entry_size, end))
        {
            break;
        }
        n++;
    }
    return n;
}

/* Where a node's entries are cut. A node that holds them all but is left
 * almost full is cut while it still can be, so that the next records have
 * room; not when the change adds no entry (a delete): nodes are never
 * merged, so a cut made by deletes would keep two part-empty nodes. */
static void test_almost_full_node_is_cut_for_an_insert_never_for_a_delete(void)
{
    static sized_entry_t e[VTOR_MAX_RECORDS_PER_BLOCK];
    uint32_t n = 0U;
    uint32_t end = 0U;
    uint32_t split;
    /* Entries of 100 bytes, as many as one node takes. */
    n = sized_entries_filling_a_node(e, VTOR_ARRAY_LEN(e), 100U, &end);
    TK_REQUIRE(n >= 4U && vtor_betree_layout_fits_(e, 0U, n, sized_entry_size, &end));
    /* One more than a node takes: always cut, into parts that fit. */
    split = vtor_betree_split_point_(e, n + 1U, n, sized_entry_size);
    TK_CHECK(split > 0U && split <= n);
    /* As many as leave the room a compaction keeps: never cut. */
    {
        uint32_t m = 0U;
        uint32_t m_end = 0U;
        while (m + 1U < n && vtor_betree_layout_fits_(e, 0U, m + 1U, sized_entry_size, &m_end) &&
               m_end + VTOR_BETREE_COMPACT_ROOM_ <= (uint32_t)VTOR_BLOCK_SIZE)
        {
            m++;
        }
        TK_REQUIRE(m >= 2U);
        TK_CHECK_EQ_U(vtor_betree_split_point_(e, m, m - 1U, sized_entry_size), m);
        TK_CHECK_EQ_U(vtor_betree_split_point_(e, m, 0xFFFFFFFFU, sized_entry_size), m);
    }
    if (end + VTOR_BETREE_COMPACT_ROOM_ > (uint32_t)VTOR_BLOCK_SIZE)
    {
        /* All of them leave it almost full: cut for an insert anywhere, kept
         * whole for a delete. */
        split = vtor_betree_split_point_(e, n, n - 1U, sized_entry_size);
        TK_CHECK(split > 0U && split < n);
        split = vtor_betree_split_point_(e, n, 0U, sized_entry_size);
        TK_CHECK(split > 0U && split < n);
        TK_CHECK_EQ_U(vtor_betree_split_point_(e, n, 0xFFFFFFFFU, sized_entry_size), n);
    }
    else
    {
        /* The room kept for the marker leaves nodes of this geometry never
         * almost full. */
        TK_CHECK_EQ_U(vtor_betree_split_point_(e, n, n - 1U, sized_entry_size), n);
    }
}

/* The cut of leaf entries that all fit one node but leave it almost full,
 * for entries of mixed sizes (sizes near a program page's among them, where
 * records move to the next page): the largest left part for a new last
 * entry, the smallest for a new first one, the middle for one anywhere else
 * and for a replaced one. Each part fits one node; the cut is the one a
 * search of the parts that fit gives. */
static void test_almost_full_node_cut_points(void)
{
    static const uint16_t patterns[][4] = {
        {100U, 100U, 100U, 100U}, {30U, 200U, 30U, 200U}, {400U, 20U, 60U, 20U}, {250U, 260U, 240U, 250U},
        {20U, 20U, 20U, 300U},
    };
    static sized_entry_t e[VTOR_MAX_RECORDS_PER_BLOCK];
    size_t p;
    for (p = 0U; p < VTOR_ARRAY_LEN(patterns); p++)
    {
        uint32_t n = 0U;
        uint32_t end = 0U;
        uint32_t k;
        /* The pattern as long as it fits, then entries of 20 bytes. */
        for (k = 0U; n < VTOR_ARRAY_LEN(e); k++)
        {
            e[n].type = (uint8_t)VTOR_REC_LEAF_INSERT;
            e[n].len = k < 64U ? patterns[p][k % 4U] : 20U;
            if (vtor_betree_layout_fits_(e, 0U, n + 1U, sized_entry_size, &end))
            {
                n++;
            }
            else if (k >= 64U)
            {
                break;
            }
            else
            {
                k = 63U;
            }
        }
        TK_REQUIRE(n >= 4U && vtor_betree_layout_fits_(e, 0U, n, sized_entry_size, &end));
        TK_REQUIRE(end + VTOR_BETREE_COMPACT_ROOM_ > (uint32_t)VTOR_BLOCK_SIZE);
        {
            const struct
            {
                uint32_t new_idx;
                uint32_t cut;
            } cases[] = {
                {n - 1U, n - 1U}, {0U, 1U}, {n / 2U, n / 2U}, {1U, n / 2U}, {VTOR_BETREE_SPLIT_REPLACED_, n / 2U},
            };
            size_t c;
            for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
            {
                const uint32_t split = vtor_betree_split_point_room_(e, n, cases[c].new_idx, sized_entry_size,
                                                                     VTOR_BETREE_COMPACT_ROOM_);
                uint32_t part_end = 0U;
                if (split != cases[c].cut || !vtor_betree_layout_fits_(e, 0U, split, sized_entry_size, &part_end) ||
                    !vtor_betree_layout_fits_(e, split, n, sized_entry_size, &part_end))
                {
                    TK_FAIL("pattern %u, %u entries, new at %u: cut at %u, not %u", (unsigned)p, (unsigned)n,
                            (unsigned)cases[c].new_idx, (unsigned)split, (unsigned)cases[c].cut);
                }
            }
        }
    }
}

/* An internal node rewritten whole keeps a room of its own: with program
 * pages of an eighth to a fourteenth of the block, all but one page (each
 * child replaced costs it a page, each rewrite of it a page of its parent),
 * otherwise a leaf's. For pivots of several sizes, the most that keep that
 * room stay in one node and one more is cut for an insert into parts that
 * fit, but kept whole when the change adds no pivot. */
static void test_internal_node_keeps_its_own_room(void)
{
    static const uint16_t sizes[] = {20U, 45U, 90U};
    static sized_entry_t e[VTOR_MAX_RECORDS_PER_BLOCK];
    const uint32_t room = VTOR_BETREE_INTERNAL_ROOM_;
    const uint32_t page = (uint32_t)VTOR_PROGRAM_PAGE_SIZE;
    size_t c;
    if (page > 0U && 14U * page > (uint32_t)VTOR_BLOCK_SIZE && 8U * page <= (uint32_t)VTOR_BLOCK_SIZE)
    {
        TK_CHECK_EQ_U(room, (uint32_t)VTOR_BLOCK_SIZE - page);
    }
    else
    {
        TK_CHECK_EQ_U(room, VTOR_BETREE_COMPACT_ROOM_);
    }
    for (c = 0U; c < sizeof sizes / sizeof sizes[0]; c++)
    {
        uint32_t m = 0U;
        uint32_t end = 0U;
        uint32_t split;
        uint32_t i;
        for (i = 0U; i < VTOR_ARRAY_LEN(e); i++)
        {
            e[i].type = (uint8_t)VTOR_REC_INTERNAL_PIVOT;
            e[i].len = sizes[c];
        }
        while (m + 1U < VTOR_ARRAY_LEN(e) && vtor_betree_layout_fits_(e, 0U, m + 1U, sized_entry_size, &end) &&
               end + room <= (uint32_t)VTOR_BLOCK_SIZE)
        {
            m++;
        }
        TK_REQUIRE(m >= 2U && vtor_betree_layout_fits_(e, 0U, m + 1U, sized_entry_size, &end));
        TK_CHECK_EQ_U(vtor_betree_split_point_room_(e, m, m - 1U, sized_entry_size, room), m);
        TK_CHECK_EQ_U(vtor_betree_split_point_room_(e, m + 1U, 0xFFFFFFFFU, sized_entry_size, room), m + 1U);
        for (i = 0U; i < 3U; i++)
        {
            /* The new pivot last, first and in the middle. */
            uint32_t at = i == 0U ? m : (i == 1U ? 0U : (m + 1U) / 2U);
            split = vtor_betree_split_point_room_(e, m + 1U, at, sized_entry_size, room);
            if (split == 0U || split > m || !vtor_betree_layout_fits_(e, 0U, split, sized_entry_size, &end) ||
                !vtor_betree_layout_fits_(e, split, m + 1U, sized_entry_size, &end))
            {
                TK_FAIL("pivots of %u bytes, %u of them, new at %u: cut at %u", (unsigned)sizes[c], (unsigned)(m + 1U),
                        (unsigned)at, (unsigned)split);
            }
        }
    }
}

/* Keys per node of a walk: a node's keys are visited after it is entered
 * and before the next node is (internal nodes get none). */
typedef struct
{
    uint32_t node;
    uint32_t keys[512];
} per_node_t;

static void per_node_enter(const vtor_block_ref_t *ref, uint8_t rc, uint16_t owner, void *ctx)
{
    per_node_t *p = (per_node_t *)ctx;
    (void)ref;
    (void)rc;
    (void)owner;
    p->node++;
}

static void per_node_key(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    per_node_t *p = (per_node_t *)ctx;
    if (p->node < VTOR_ARRAY_LEN(p->keys))
    {
        p->keys[p->node]++;
    }
    collect_visit(key, klen, val, vlen, &got);
}

/* The fewest keys a leaf of the tree holds, but for the last leaf, which
 * keeps what an ascending load left over (the tree's keys go to got). */
static uint32_t fewest_keys_per_leaf(void)
{
    static per_node_t p;
    th_walk_t w;
    vtor_block_ref_t root = *th_root_slot(&th_db.superblock, th_slot(SLOT));
    uint32_t fewest = UINT32_MAX;
    uint32_t i;
    memset(&p, 0, sizeof p);
    memset(&got, 0, sizeof got);
    memset(&w, 0, sizeof w);
    w.seq = th_db.superblock.commit_seq;
    w.owner = th_owner(SLOT);
    w.rc = th_root_rc(&th_db.superblock, th_slot(SLOT));
    w.visit = per_node_key;
    w.ctx = &p;
    w.node = per_node_enter;
    w.node_ctx = &p;
    th_walk_node(&w, &root, 0U, NULL, 0U, false, NULL, 0U, false);
    TK_CHECK(!w.failed);
    if (p.node >= VTOR_ARRAY_LEN(p.keys))
    {
        TK_FAIL("%u nodes, more than counted", (unsigned)p.node);
        return 0U;
    }
    while (p.node > 0U && p.keys[p.node] == 0U)
    {
        p.node--;
    }
    for (i = 1U; i < p.node; i++)
    {
        if (p.keys[i] > 0U && p.keys[i] < fewest)
        {
            fewest = p.keys[i];
        }
    }
    return fewest;
}

/* Rows updated in place, in key order, as a range UPDATE does: a full leaf
 * is cut in the middle. A replaced entry at a leaf's lower end is no sign of
 * keys arriving there; cut as if it were, the leaf kept the one updated row
 * on the left and the rest, still full, on the right, which the next update
 * cut again. */
static void test_in_place_updates_cut_full_leaves_in_the_middle(void)
{
    enum { KEYS = 1200U, VAL = 40U };
    static sized_entry_t e[VTOR_MAX_RECORDS_PER_BLOCK];
    uint32_t n = 0U;
    uint32_t end = 0U;
    uint32_t loaded = 0U;
    uint32_t round;
    uint32_t i;
    /* The cut itself: a full node whose first or last entry was replaced is
     * cut in the middle, as for an entry replaced anywhere else. */
    n = sized_entries_filling_a_node(e, VTOR_ARRAY_LEN(e), 60U, &end);
    TK_REQUIRE(n >= 8U && end + VTOR_BETREE_COMPACT_ROOM_ > (uint32_t)VTOR_BLOCK_SIZE);
    TK_CHECK_EQ_U(vtor_betree_split_point_(e, n, VTOR_BETREE_SPLIT_REPLACED_, sized_entry_size), n / 2U);
    /* A node left with the room a compaction keeps is never cut. */
    {
        uint32_t m = 0U;
        uint32_t m_end = 0U;
        while (m + 1U < n && vtor_betree_layout_fits_(e, 0U, m + 1U, sized_entry_size, &m_end) &&
               m_end + VTOR_BETREE_COMPACT_ROOM_ <= (uint32_t)VTOR_BLOCK_SIZE)
        {
            m++;
        }
        TK_REQUIRE(m >= 2U);
        TK_CHECK_EQ_U(vtor_betree_split_point_(e, m, VTOR_BETREE_SPLIT_REPLACED_, sized_entry_size), m);
    }
    /* The tree: an ascending load fills its leaves, then every row is
     * replaced in key order, twice, each pass one transaction. */
    th_replicas = 1U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 77U);
    for (round = 0U; round < 3U; round++)
    {
        uint32_t fewest;
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < KEYS; i++)
        {
            uint8_t k[4];
            uint8_t v[VAL];
            uint32_t raw;
            key_of(i, k);
            memcpy(&raw, k, 4);
            memset(v, (int)round, sizeof v);
            memcpy(v, &raw, 4);
            TK_REQUIRE(th_put(SLOT, k, 4U, v, VAL) == VTOR_OK);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        fewest = fewest_keys_per_leaf();
        TK_CHECK_EQ(got.bad, 0);
        TK_CHECK_EQ_U(got.n, KEYS);
        for (i = 0U; i < got.n; i++)
        {
            TK_CHECK_EQ_U(got.vals[i], got.keys[i]);
        }
        if (round == 0U)
        {
            loaded = fewest;
            TK_REQUIRE(loaded >= 8U);
        }
        else if (fewest < loaded / 8U)
        {
            TK_FAIL("round %u: a leaf of %u keys after in-place updates (%u after the load)", (unsigned)round,
                    (unsigned)fewest, (unsigned)loaded);
        }
    }
}

/* The live entries of a leaf as its records tell them. */
static uint32_t leaf_live_entries(const vtor_block_ref_t *leaf, uint8_t rc, uint16_t owner)
{
    vtor_lc_entry_t *e = (vtor_lc_entry_t *)(void *)th_db.betree_compact_entries_buf_;
    uint32_t n = 0U;
    bool clean = false;
    if (vtor_betree_leaf_entries_(&th_txn, leaf, rc, owner, 0U, NULL, 0U, 0U, e, &n, &clean) != VTOR_OK)
    {
        return UINT32_MAX;
    }
    return n;
}

/* Keys 1 to n, ascending, in one transaction, each with 24 bytes of value. */
static void put_ascending_keys(uint32_t n)
{
    uint32_t i;
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 1U; i <= n; i++)
    {
        uint8_t k[4];
        uint8_t v[24];
        key_of(i, k);
        memset(v, (int)i, sizeof v);
        TK_REQUIRE(th_put(SLOT, k, 4U, v, sizeof v) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* The leaf that holds key id now, and its live entries (out_live may be
 * NULL). */
static vtor_block_ref_t leaf_of_key(uint32_t id, uint32_t *out_live)
{
    vtor_betree_cursor_t at;
    uint8_t k[4];
    uint8_t v[8];
    uint32_t len = 0U;
    memset(&at, 0, sizeof at);
    key_of(id, k);
    if (vtor_betree_locate_(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), th_replicas, k, 4U, v, sizeof v,
                            &len, &at, th_owner(SLOT)) != VTOR_OK)
    {
        memset(&at.leaf, 0, sizeof at.leaf);
    }
    if (out_live != NULL)
    {
        *out_live = at.leaf.replicas[0] != 0U ? leaf_live_entries(&at.leaf, th_replicas, th_owner(SLOT)) : 0U;
    }
    return at.leaf;
}

/* Keys deleted in ascending order from full leaves: a deletion that does
 * not fit its leaf rewrites it, and the new leaf is noted with its live
 * entries, so that the deletions that follow count down from there instead
 * of walking its records. At every deletion, what a note of the next key's
 * leaf tells is what the leaf's records tell; after each rewrite there is
 * one. With 1 and 8 deletions per transaction (the note outlives commits). */
static void test_live_note_counts_a_leaf_that_deletions_rewrite(void)
{
    static const uint32_t per_txn[] = {1U, 8U};
    const uint32_t n = 600U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(per_txn); c++)
    {
        uint32_t rewrites = 0U;
        uint32_t id = 1U;
        uint32_t i;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 7U + c);
        put_ascending_keys(n);
        while (id < n)
        {
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < per_txn[c] && id < n; i++, id++)
            {
                uint32_t before = 0U;
                uint32_t after = 0U;
                uint32_t told = 0U;
                uint8_t k[4];
                const vtor_block_ref_t old_leaf = leaf_of_key(id + 1U, &before);
                vtor_block_ref_t leaf;
                key_of(id, k);
                TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
                leaf = leaf_of_key(id + 1U, &after);
                TK_REQUIRE(leaf.replicas[0] != 0U && after != UINT32_MAX);
                if (leaf.replicas[0] != old_leaf.replicas[0] && after + 1U == before)
                {
                    /* Rewritten by the deletion alone (a join brings more). */
                    rewrites++;
                    TK_CHECK(vtor_betree_live_note_count_(&th_db, &leaf, th_replicas, th_owner(SLOT), &told));
                }
                if (vtor_betree_live_note_count_(&th_db, &leaf, th_replicas, th_owner(SLOT), &told) && told != after)
                {
                    TK_FAIL("%u per transaction, key %u: the note tells %u live entries, the leaf holds %u",
                            (unsigned)per_txn[c], (unsigned)id, (unsigned)told, (unsigned)after);
                }
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
        }
        TK_CHECK(rewrites > 2U);
    }
}

/* Keys deleted in ascending order from full leaves, as the oldest rows of a
 * log go: once deletions have taken a leaf's two lowest keys, leaving its
 * live entries one unbroken run of its records, the deletion that does not
 * fit cuts it in two, and each half then takes the deletions of all its
 * keys and leaves the tree without another rewrite (nor a join with its
 * neighbour). Counted: how often the leaf of the next key to delete changes,
 * against the leaves loaded: the leaf, its rewrite, its two halves (without
 * the cut a leaf is rewritten at every few deletions, each rewrite leaving
 * room for a few more). Keys deleted from inside the leaves (every other
 * one, the first at a leaf's lowest key) never cut them: the leaf of the
 * next key keeps at least half of a full leaf's entries. Every case ends
 * with exactly the keys not deleted. */
static void test_deletes_from_below_cut_a_leaf_once(void)
{
    static const struct
    {
        const char *name;
        uint32_t step;
    } cases[] = {
        {"ascending", 1U},
        {"every other key", 2U},
    };
    const uint32_t n = 3000U;
    const uint32_t per_txn = 100U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        uint32_t full = 0U;
        uint32_t changes = 0U;
        uint32_t fewest = UINT32_MAX;
        uint32_t done = 0U;
        uint32_t i;
        uint64_t last_leaf = 0U;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 31U + c);
        put_ascending_keys(n);
        TK_REQUIRE(th_begin() == VTOR_OK);
        (void)leaf_of_key(1U, &full);
        TK_REQUIRE(full >= 16U && full < n / 8U);
        for (i = 0U; i < n / cases[c].step; i++)
        {
            const uint32_t id = 1U + i * cases[c].step;
            const uint32_t next = id + cases[c].step;
            uint32_t live = 0U;
            uint8_t k[4];
            vtor_block_ref_t leaf;
            key_of(id, k);
            TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
            if (++done % per_txn == 0U)
            {
                TK_REQUIRE(th_commit() == VTOR_OK);
                TK_REQUIRE(th_begin() == VTOR_OK);
            }
            if (next > n)
            {
                continue;
            }
            leaf = leaf_of_key(next, &live);
            TK_REQUIRE(leaf.replicas[0] != 0U);
            changes += leaf.replicas[0] != last_leaf ? 1U : 0U;
            last_leaf = leaf.replicas[0];
            /* The table's last leaf may hold fewer than a full one. */
            if (next + full <= n && live < fewest)
            {
                fewest = live;
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        if (cases[c].step == 1U && changes > 4U * (n / full + 1U))
        {
            TK_FAIL("%s: the leaf of the next key changed %u times, for %u leaves of %u keys", cases[c].name,
                    (unsigned)changes, (unsigned)(n / full + 1U), (unsigned)full);
        }
        if (cases[c].step > 1U && fewest + 1U < full / 2U)
        {
            TK_FAIL("%s: a leaf of %u keys, of %u after the load", cases[c].name, (unsigned)fewest, (unsigned)full);
        }
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 1U; i <= n; i++)
        {
            const bool deleted = cases[c].step == 1U || (i - 1U) % cases[c].step == 0U;
            uint32_t live = 0U;
            if ((leaf_of_key(i, &live).replicas[0] != 0U) == deleted)
            {
                TK_FAIL("%s: key %u %s", cases[c].name, (unsigned)i, deleted ? "still there" : "lost");
                break;
            }
        }
        th_rollback();
    }
}

/* A deletion record of key id put into a leaf alone, without what the tree
 * does after a deletion. */
static bool delete_record_into(const vtor_block_ref_t *leaf, uint32_t id)
{
    uint8_t rec[5] = {4U, 0U, 0U, 0U, 0U};
    key_of(id, rec + 1);
    return vtor_cache_append_tree_record(&th_db.rcache, leaf, th_replicas, th_owner(SLOT), (uint8_t)VTOR_REC_LEAF_DELETE, rec,
                                         sizeof rec, th_db.superblock.commit_seq, NULL) == VTOR_CACHE_OK;
}

/* Deletions in the case's order until one would take the last entry of
 * its leaf (or, with a repeat, the last two): the records of that deletion
 * go into the leaf alone, and the leaf's note is asked. It tells no entries
 * only after deletions that took the run of a leaf eaten from below key by
 * key; it never tells none while the leaf holds one, even when a deletion
 * named a key the leaf no longer held. */
static void test_live_note_tells_an_empty_leaf_only_after_its_run(void)
{
    static const struct
    {
        const char *name;
        bool descending;
        bool swap_last_two; /* the leaf's last key deleted before the one below it */
        bool repeat;        /* a key deleted earlier is deleted again, then all but the last entry */
        bool tells_empty;
    } cases[] = {
        {"ascending", false, false, false, true},
        {"ascending, the last two swapped", false, true, false, false},
        {"from the top down", true, false, false, false},
        {"ascending, a deletion repeated", false, false, true, false},
    };
    const uint32_t n = 600U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        uint32_t i;
        uint32_t gone = 0U;
        bool reached = false;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 41U + c);
        put_ascending_keys(n);
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < n && !reached; i++)
        {
            const uint32_t id = cases[c].descending ? n - i : 1U + i;
            uint32_t live = 0U;
            uint32_t told = 0U;
            uint8_t k[4];
            vtor_block_ref_t leaf;
            if (id == gone)
            {
                continue;
            }
            leaf = leaf_of_key(id, &live);
            TK_REQUIRE(leaf.replicas[0] != 0U && live != UINT32_MAX);
            if (cases[c].swap_last_two && live == 2U)
            {
                /* A join may bring the leaf more entries: then the key
                 * deleted ahead is passed over later. */
                key_of(id + 1U, k);
                TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
                gone = id + 1U;
                leaf = leaf_of_key(id, &live);
            }
            key_of(id, k);
            if (live > (cases[c].repeat ? 2U : 1U))
            {
                TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
                continue;
            }
            TK_REQUIRE(!cases[c].repeat || delete_record_into(&leaf, id - 1U));
            TK_REQUIRE(delete_record_into(&leaf, id));
            reached = true;
            live = leaf_live_entries(&leaf, th_replicas, th_owner(SLOT));
            TK_CHECK_EQ_U(live, cases[c].repeat ? 1U : 0U);
            if (vtor_betree_live_note_count_(&th_db, &leaf, th_replicas, th_owner(SLOT), &told) && told == 0U)
            {
                TK_CHECK_EQ_U(live, 0U);
                TK_CHECK(cases[c].tells_empty);
            }
            else if (cases[c].tells_empty)
            {
                TK_FAIL("%s: key %u emptied its leaf, and the note does not tell", cases[c].name, (unsigned)id);
            }
        }
        TK_CHECK(reached);
        th_rollback();
    }
}

/* A fresh device with keys 1 to n in ascending order (put_ascending_keys),
 * and a transaction open. */
static void load_ascending_and_begin(uint32_t n, uint64_t seed)
{
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    put_ascending_keys(n);
    TK_REQUIRE(th_begin() == VTOR_OK);
}

/* Deletes key id; after every per_txn-th key the transaction commits and
 * the next begins, counted in *commits. */
static void delete_key_batched(uint32_t id, uint32_t per_txn, uint32_t *commits)
{
    uint8_t k[4];
    key_of(id, k);
    TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
    if (id % per_txn == 0U)
    {
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        (*commits)++;
    }
}

/* Keys deleted from full leaves in ascending order (within a transaction
 * and across commits): a leaf eaten from below is noted so at its first
 * sparse check, whatever its live count, and its note rules out the checks
 * after that. Counted: the deletions whose leaf the look at its records
 * calls sparse (each one a shrink check), against the leaves the deletions
 * went through: at most five for every four (noted only when its live
 * entries fell to a power of two, a leaf was checked again there: about
 * three for every two). */
static void test_eaten_leaf_is_noted_at_its_first_check(void)
{
    static const uint32_t per_txn[] = {1000U, 100U, 7U};
    const uint32_t n = 3000U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(per_txn); c++)
    {
        uint32_t leaves = 0U;
        uint32_t sparse = 0U;
        uint32_t commits = 0U;
        uint64_t last_leaf = 0U;
        uint32_t id;
        load_ascending_and_begin(n, 51U + c);
        for (id = 1U; id <= n; id++)
        {
            uint32_t live = 0U;
            const vtor_block_ref_t leaf = leaf_of_key(id, &live);
            TK_REQUIRE(leaf.replicas[0] != 0U);
            leaves += leaf.replicas[0] != last_leaf ? 1U : 0U;
            last_leaf = leaf.replicas[0];
            if (vtor_betree_leaf_sparse_hint_(&th_db, &leaf, th_replicas, th_owner(SLOT), 1U))
            {
                sparse++;
            }
            delete_key_batched(id, per_txn[c], &commits);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        if (4U * sparse > 5U * leaves)
        {
            TK_FAIL("%u per transaction: %u deletions checked their leaf, for %u leaves", (unsigned)per_txn[c], (unsigned)sparse,
                    (unsigned)leaves);
        }
    }
}

/* Keys deleted in ascending order from full leaves (within a transaction
 * and across commits): once deletions eat a leaf from below, the one that
 * does not fit cuts it in two. The left half, which the next deletions
 * reach, is noted at once with its live entries as a run from below, and
 * its note tells its live count; the right half, when the deletions reach
 * it in the transaction of the cut, takes its note at the first look. No
 * deletion in either half calls it sparse before its last entry goes
 * (without the run, the look at its records calls it sparse once half its
 * entries are gone, and the check that follows reads every one). */
static void test_cut_halves_are_noted_as_eaten_from_below(void)
{
    static const uint32_t per_txn[] = {1000U, 7U, 1U};
    const uint32_t n = 1500U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(per_txn); c++)
    {
        uint64_t left = 0U;
        uint64_t right = 0U;
        uint64_t prev = 0U;
        uint32_t cut_commits = UINT32_MAX;
        uint32_t commits = 0U;
        uint32_t cuts = 0U;
        uint32_t rights = 0U;
        uint32_t id;
        load_ascending_and_begin(n, 61U + c);
        for (id = 1U; id < n; id++)
        {
            uint32_t before = 0U;
            uint32_t live = 0U;
            uint32_t told = 0U;
            const uint32_t during = commits;
            const vtor_block_ref_t at = leaf_of_key(id, &before);
            vtor_block_ref_t leaf;
            TK_REQUIRE(at.replicas[0] != 0U && before != UINT32_MAX);
            if (at.replicas[0] != prev && prev == left && cut_commits == commits)
            {
                right = at.replicas[0];
                rights++;
            }
            prev = at.replicas[0];
            if ((prev == left || prev == right) && before > 1U &&
                vtor_betree_leaf_sparse_hint_(&th_db, &at, th_replicas, th_owner(SLOT), 1U))
            {
                TK_FAIL("%u per transaction, key %u: a half of %u live entries called sparse", (unsigned)per_txn[c],
                        (unsigned)id, (unsigned)before);
            }
            delete_key_batched(id, per_txn[c], &commits);
            leaf = leaf_of_key(id + 1U, &live);
            TK_REQUIRE(leaf.replicas[0] != 0U && live != UINT32_MAX);
            if (before > 1U && leaf.replicas[0] != at.replicas[0] && live + 1U < before)
            {
                /* The key after it was in the same leaf: cut by this deletion. */
                cuts++;
                left = leaf.replicas[0];
                right = 0U;
                cut_commits = during;
                TK_CHECK(vtor_betree_live_note_count_(&th_db, &leaf, th_replicas, th_owner(SLOT), &told) && told == live);
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_CHECK(cuts > 2U);
        TK_CHECK(per_txn[c] < 100U || rights > 2U);
    }
}

/* The device as it was when a transaction began: each physical block's
 * bytes and its erase count then. */
static uint8_t dropped_img[(size_t)VTOR_PHYSICAL_BLOCK_COUNT * VTOR_PHYSICAL_BLOCK_SIZE];
static uint32_t dropped_wear[VTOR_PHYSICAL_BLOCK_COUNT];

static void device_snapshot(void)
{
    uint32_t b;
    memcpy(dropped_img, flashsim_block(th_dev, 0U), sizeof dropped_img);
    for (b = 0U; b < VTOR_PHYSICAL_BLOCK_COUNT; b++)
    {
        dropped_wear[b] = flashsim_wear(th_dev, b);
    }
}

/* Whether the device neither erased nor programmed a logical block since
 * the snapshot: its erase counts and bytes are as they were. */
static bool block_untouched_since_snapshot(uint64_t block)
{
    const uint32_t first = (uint32_t)(vtor_logical_to_physical_block(block) * VTOR_BLOCKS_PER_LOGICAL);
    uint32_t b;
    for (b = first; b < first + (uint32_t)VTOR_BLOCKS_PER_LOGICAL; b++)
    {
        if (flashsim_wear(th_dev, b) != dropped_wear[b] ||
            memcmp(flashsim_block(th_dev, b), &dropped_img[(size_t)b * VTOR_PHYSICAL_BLOCK_SIZE], VTOR_PHYSICAL_BLOCK_SIZE) != 0)
        {
            return false;
        }
    }
    return true;
}

/* Keys deleted in ascending order, per_txn a transaction, on a device whose
 * free blocks hold old bytes: a leaf a deletion
 * rewrites is started by that transaction, its records wait for the commit,
 * its erase waits for its first write, and the deletions that follow empty
 * or rewrite it again. Such a node, started and dropped by one transaction,
 * is named by no commit: its block is neither erased nor programmed (byte
 * mode; program pages keep theirs). Counted before each commit: the blocks
 * (every replica) the transaction both took and retired; after it, those
 * whose erase count and bytes are as before the transaction. A few may be
 * written all the same, when more nodes wait than the cache lists. Every
 * remaining key reads back after a restart, no deleted one does. */
static void test_nodes_started_and_dropped_in_one_transaction_stay_unwritten(void)
{
    static const struct
    {
        uint32_t per_txn;
        uint8_t replicas;
    } cases[] = {
        {1000U, 1U},
        {1000U, 2U},
        {150U, 1U},
    };
    const uint32_t n = 1500U;
    const uint32_t kept_from = 1201U; /* keys below it are deleted */
    uint32_t c;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        uint32_t dropped = 0U;
        uint32_t untouched = 0U;
        uint32_t id;
        th_replicas = cases[c].replicas;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 71U + c);
        put_ascending_keys(n);
        /* Every block the deletions start a node in holds old bytes. */
        th_dirty_free_blocks((uint8_t)c);
        TK_REQUIRE(th_begin() == VTOR_OK);
        device_snapshot();
        for (id = 1U; id < kept_from; id++)
        {
            uint8_t k[4];
            key_of(id, k);
            TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
            if (id % cases[c].per_txn == 0U || id + 1U == kept_from)
            {
                uint64_t taken[256];
                uint32_t m = 0U;
                uint32_t j;
                uint64_t b;
                for (b = vtor_block_bit_next_(th_db.alloc_bitmap_txn, 0U); b < VTOR_BLOCK_COUNT;
                     b = vtor_block_bit_next_(th_db.alloc_bitmap_txn, b + 1U))
                {
                    if (vtor_block_bit_test_(th_db.retire_bitmap_txn, b) && m < VTOR_ARRAY_LEN(taken))
                    {
                        taken[m++] = b;
                    }
                }
                TK_REQUIRE(th_commit() == VTOR_OK);
                for (j = 0U; j < m; j++)
                {
                    untouched += block_untouched_since_snapshot(taken[j]) ? 1U : 0U;
                }
                dropped += m;
                TK_REQUIRE(th_begin() == VTOR_OK);
                device_snapshot();
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_CHECK(dropped >= 4U);
        if (VTOR_PROGRAM_PAGE_SIZE == 0U && 4U * untouched < 3U * dropped)
        {
            TK_FAIL("%u per transaction, %u replicas: %u of %u blocks started and dropped by one transaction were erased or written",
                    (unsigned)cases[c].per_txn, (unsigned)cases[c].replicas, (unsigned)(dropped - untouched), (unsigned)dropped);
        }
        TK_REQUIRE(th_mount() == VTOR_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (id = 1U; id <= n; id++)
        {
            uint8_t k[4];
            uint8_t back[32];
            uint32_t len = 0U;
            vtor_status_t st;
            key_of(id, k);
            st = vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), th_replicas, k, 4U, back,
                                    sizeof back, &len, th_owner(SLOT));
            if (id < kept_from ? st != VTOR_ERR_NOT_FOUND : (st != VTOR_OK || len != 24U || back[0] != (uint8_t)id))
            {
                TK_FAIL("%u per transaction, %u replicas: key %u reads back %d (%u bytes)", (unsigned)cases[c].per_txn,
                        (unsigned)cases[c].replicas, (unsigned)id, (int)st, (unsigned)len);
            }
        }
        th_rollback();
    }
}

/* Value of key i in round r: its first four bytes tell both. */
static void round_value(uint32_t i, uint32_t r, uint8_t *v, uint32_t vlen)
{
    const uint32_t tag = i + r * 0x10000U;
    memset(v, (int)(i + r), vlen);
    memcpy(v, &tag, 4);
}

/* A fresh device with keys 1 to n in ascending order, each with its round-0
 * value of vlen bytes (at most 40), committed; a new transaction open. */
static void load_round_zero(uint32_t n, uint32_t vlen, uint64_t seed)
{
    uint8_t v[40];
    uint32_t i;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 1U; i <= n; i++)
    {
        uint8_t k[4];
        key_of(i, k);
        round_value(i, 0U, v, vlen);
        TK_REQUIRE(th_put(SLOT, k, 4U, v, vlen) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
    TK_REQUIRE(th_begin() == VTOR_OK);
}

/* Every key of a loaded table updated once, walking upward, as a multi-row
 * UPDATE through a key range does: a full leaf is cut when its first key
 * takes its new value. With records packed tightly (no program page) each
 * half then has room for the rest of the pass, so each loaded leaf is
 * rewritten once, however many keys a full leaf holds (with an odd count a
 * cut in the middle leaves the right half one record short, and rewrites it
 * a second time near its end). Every
 * key holds its new value after the pass and after a restart, and none of
 * the old ones shows through. Values that give an odd and an even number of
 * entries per full leaf; the whole pass in one transaction and in
 * transactions of 150 keys. */
static void test_updates_walking_up_rewrite_each_leaf_once(void)
{
    static const struct
    {
        uint32_t vlen;
        uint32_t per_txn;
    } cases[] = {
        /* 65, 97, 81 and 75 entries per full leaf */
        {40U, 5000U}, {40U, 150U}, {20U, 5000U}, {28U, 150U}, {32U, 5000U},
        /* 88 and 72 */
        {24U, 5000U}, {34U, 150U},
    };
    const uint32_t n = 1500U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        const uint32_t vlen = cases[c].vlen;
        uint32_t full = 0U;
        uint32_t leaves = 0U;
        uint32_t rewrites = 0U;
        uint64_t last_leaf = 0U;
        uint8_t v[40];
        uint32_t i;
        uint32_t pass;
        load_round_zero(n, vlen, 41U + c);
        (void)leaf_of_key(1U, &full);
        for (i = 1U; i <= n; i++)
        {
            const vtor_block_ref_t leaf = leaf_of_key(i, NULL);
            leaves += leaf.replicas[0] != last_leaf ? 1U : 0U;
            last_leaf = leaf.replicas[0];
        }
        TK_REQUIRE(full >= 16U && leaves >= 8U);
        for (i = 1U; i <= n; i++)
        {
            uint8_t k[4];
            const uint64_t before = leaf_of_key(i, NULL).replicas[0];
            key_of(i, k);
            round_value(i, 1U, v, vlen);
            TK_REQUIRE(th_put(SLOT, k, 4U, v, vlen) == VTOR_OK);
            /* The table's last leaf, loaded short of full, takes no cut. */
            rewrites += i <= (leaves - 1U) * full && leaf_of_key(i, NULL).replicas[0] != before ? 1U : 0U;
            if (i % cases[c].per_txn == 0U)
            {
                TK_REQUIRE(th_commit() == VTOR_OK);
                TK_REQUIRE(th_begin() == VTOR_OK);
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        if (VTOR_PROGRAM_PAGE_SIZE == 0U && rewrites > leaves - 1U)
        {
            TK_FAIL("values of %u bytes, %u keys per transaction: %u rewrites for %u full leaves of %u keys",
                    (unsigned)vlen, (unsigned)cases[c].per_txn, (unsigned)rewrites, (unsigned)(leaves - 1U),
                    (unsigned)full);
        }
        for (pass = 0U; pass < 2U; pass++)
        {
            memset(&got, 0, sizeof got);
            TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, NULL), 0);
            TK_CHECK_EQ(got.bad, 0);
            TK_CHECK_EQ_U(got.n, n);
            for (i = 0U; i < got.n && i < n; i++)
            {
                TK_CHECK_EQ_U(key_back(got.keys[i]), i + 1U);
                TK_CHECK_EQ_U(got.vals[i], i + 1U + 0x10000U);
            }
            TK_REQUIRE(th_mount() == VTOR_OK);
        }
    }
}

/* The leaves a compaction writes hold their records in key order, each key
 * once, all of the running transaction: each is one sorted run from the
 * moment it is written (speed build; compact code keeps no runs), so its
 * first read builds its key order without checking the records again.
 * Updates of a full leaf's first key (a cut in two), of a key in its middle,
 * and a delete that rewrites it; after each, every key reads back its value
 * and the scan of the tree is whole. */
static void test_compacted_leaves_are_sorted_runs_at_once(void)
{
    static const struct
    {
        uint32_t key; /* written first, in a full leaf */
        bool del;
    } cases[] = {{1U, false}, {40U, false}, {1U, true}};
    const uint32_t n = 600U;
    uint32_t c;
    th_replicas = 1U;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        uint8_t k[4];
        uint8_t v[40];
        uint32_t fresh = 0U;
        uint32_t s;
        uint32_t i;
        load_round_zero(n, 40U, 77U + c);
        key_of(cases[c].key, k);
        round_value(cases[c].key, 1U, v, 40U);
        for (i = cases[c].key; i < cases[c].key + 80U && fresh == 0U; i++)
        {
            /* Writes go on until one rewrites its leaf (a delete may first
             * fit as a record). */
            key_of(i, k);
            round_value(i, 1U, v, 40U);
            TK_REQUIRE((cases[c].del ? th_del(SLOT, k, 4U) : th_put(SLOT, k, 4U, v, 40U)) == VTOR_OK);
            for (s = 0U; s < VTOR_CACHE_BLOCKS; s++)
            {
                const vtor_rcache_slot_t *slot = &th_db.rcache.slots[s];
                if (slot->valid && slot->owner_id == th_owner(SLOT) && slot->record0_seq == th_db.superblock.commit_seq &&
                    slot->valid_records > 1U && slot->data[VTOR_RCACHE_REC0_OFF_(slot)] != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
                {
                    fresh++;
                    TK_CHECK_EQ_U(slot->sorted_run_, VTOR_COMPACT_CODE ? 0U : slot->valid_records);
                }
            }
        }
        TK_CHECK(fresh > 0U);
        for (s = 1U; s <= n; s++)
        {
            uint32_t len = 0U;
            const bool gone = cases[c].del && s >= cases[c].key && s < i;
            vtor_status_t st;
            key_of(s, k);
            st = vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), th_replicas, k, 4U, v,
                                    sizeof v, &len, th_owner(SLOT));
            TK_CHECK_EQ(st, gone ? VTOR_ERR_NOT_FOUND : VTOR_OK);
            if (st == VTOR_OK)
            {
                uint32_t tag;
                memcpy(&tag, v, 4);
                TK_CHECK_EQ_U(tag, s + (s >= cases[c].key && s < i ? 0x10000U : 0U));
            }
        }
        memset(&got, 0, sizeof got);
        TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, NULL), 0);
        TK_CHECK_EQ(got.bad, 0);
        th_rollback();
    }
}

/* One live pivot copied out of the key row, so that two resolutions of
 * one node (which share that row) can be compared. */
typedef struct
{
    uint8_t klen;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
} nb_pivot_t;

/* The live pivots of node into out, through its key order (false when it
 * keeps none usable) or record by record; *out_st: the outcome. */
static bool node_pivots(bool by_order, const vtor_block_ref_t *node, uint8_t rc, uint16_t owner, nb_pivot_t *out, uint32_t *out_n, vtor_status_t *out_st)
{
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)th_db.betree_compact_entries_buf_;
    uint32_t n = 0U;
    uint32_t i;
    *out_st = VTOR_OK;
    th_db.betree_keys_used_ = 0U;
    if (by_order)
    {
        if (!vtor_betree_resolve_by_order_(&th_txn, node, rc, owner, e, VTOR_PIVOT_COMPACT_MAX_ENTRIES, &n, out_st))
        {
            return false;
        }
    }
    else
    {
        *out_st = vtor_betree_resolve_by_records_(&th_txn, node, rc, owner, e, VTOR_PIVOT_COMPACT_MAX_ENTRIES, &n);
    }
    for (i = 0U; i < n; i++)
    {
        out[i].klen = e[i].klen;
        memcpy(out[i].key, vtor_betree_key_at_(&th_db, e[i].key_off), e[i].klen);
        memcpy(out[i].fat, vtor_betree_ip_fat_(&th_db, &e[i]), VTOR_FAT_PTR_BYTES(rc));
    }
    *out_n = n;
    return true;
}

/* The live pivots of an internal node taken through its key order, and the
 * neighbours of each pivot found there, against those that walking the
 * node's records gives; then its internal children the same way. *io_seen
 * counts the nodes that kept a usable order. */
static void check_node_by_order(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner, uint32_t depth, uint32_t *io_seen)
{
    nb_pivot_t *slow = (nb_pivot_t *)malloc(VTOR_PIVOT_COMPACT_MAX_ENTRIES * sizeof(nb_pivot_t));
    nb_pivot_t *fast = (nb_pivot_t *)malloc(VTOR_PIVOT_COMPACT_MAX_ENTRIES * sizeof(nb_pivot_t));
    uint32_t ns = 0U;
    uint32_t nf = 0U;
    uint32_t i;
    vtor_status_t st = VTOR_OK;
    TK_REQUIRE(slow != NULL && fast != NULL && depth <= VTOR_BETREE_MAX_DEPTH);
    TK_REQUIRE(node_pivots(false, node, rc, owner, slow, &ns, &st) && st == VTOR_OK && ns > 0U);
    if (node_pivots(true, node, rc, owner, fast, &nf, &st))
    {
        (*io_seen)++;
        TK_CHECK_EQ(st, VTOR_OK);
        TK_CHECK_EQ_U(nf, ns);
        for (i = 0U; i < ns && i < nf; i++)
        {
            TK_CHECK(fast[i].klen == slow[i].klen && memcmp(fast[i].key, slow[i].key, slow[i].klen) == 0 &&
                     memcmp(fast[i].fat, slow[i].fat, VTOR_FAT_PTR_BYTES(rc)) == 0);
        }
    }
    for (i = 0U; i < ns; i++)
    {
        vtor_betree_side_t side[4]; /* right and left by order, then by records */
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        bool own[2] = {false, false};
        uint32_t s;
        memset(side, 0, sizeof side);
        TK_REQUIRE(vtor_rd_node_acquire_(&th_db, node, rc, owner, &slot, &cst) == VTOR_OK);
        if (vtor_rd_order_usable_(slot, rc, VTOR_RD_ORDER_INTERNAL))
        {
            own[0] = vtor_betree_neighbours_by_order_(&th_txn, slot, slow[i].key, slow[i].klen, rc, &side[0], &side[1]);
            own[1] = vtor_betree_neighbours_by_records_(&th_txn, slot, slow[i].key, slow[i].klen, rc, &side[2], &side[3]);
        }
        vtor_rd_node_release_(&th_db);
        TK_CHECK(own[0] == own[1]);
        for (s = 0U; s < 2U; s++)
        {
            TK_CHECK(side[s].klen == side[s + 2U].klen && memcmp(side[s].key, side[s + 2U].key, side[s].klen) == 0 &&
                     side[s].ref.replicas[0] == side[s + 2U].ref.replicas[0]);
        }
    }
    for (i = 0U; i < ns; i++)
    {
        vtor_block_ref_t child;
        bool internal = false;
        vtor_block_ref_unpack(slow[i].fat, rc, &child);
        TK_REQUIRE(vtor_betree_node_is_internal_(&th_db, &child, rc, owner, &internal) == VTOR_OK);
        if (internal)
        {
            check_node_by_order(&child, rc, owner, depth + 1U, io_seen);
        }
    }
    free(slow);
    free(fast);
}

/* Random trees of three levels, with pivots written again as their children
 * split and join, checked inside open transactions (some records are the
 * writer's own) after every round of inserts and deletes: every internal
 * node's live pivots and each pivot's neighbours taken through its key order
 * are those its records tell. */
static void test_node_pivots_and_neighbours_are_what_its_records_tell(void)
{
    static const uint64_t seeds[] = {3U, 11U, 2027U};
    /* Inserts and deletes per round: program pages fill the device sooner,
     * and their nodes hold fewer records. */
    const uint32_t ops = VTOR_PROGRAM_PAGE_SIZE > 0U ? 1200U : 2000U;
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < VTOR_ARRAY_LEN(seeds); c++)
    {
        uint64_t rng = seeds[c];
        uint32_t seen = 0U;
        uint32_t round;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seeds[c]);
        for (round = 0U; round < 8U; round++)
        {
            const vtor_block_ref_t *root = th_root_slot(&th_db.superblock, th_slot(SLOT));
            bool internal = false;
            uint32_t i;
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < ops; i++)
            {
                uint8_t k[4];
                uint8_t v[128];
                const uint32_t id = tk_rnd(&rng, ops * 4U);
                vtor_status_t st;
                key_of(id, k);
                memset(v, (int)id, sizeof v);
                /* Deletes gain on inserts in the later rounds: leaves thin
                 * out and join. */
                st = tk_rnd(&rng, 8U) < round ? th_del(SLOT, k, 4U) : th_put(SLOT, k, 4U, v, 32U + tk_rnd(&rng, 96U));
                TK_REQUIRE(st == VTOR_OK || st == VTOR_ERR_NOT_FOUND);
            }
            TK_REQUIRE(vtor_betree_node_is_internal_(&th_db, root, th_replicas, th_owner(SLOT), &internal) == VTOR_OK);
            if (internal)
            {
                check_node_by_order(root, th_replicas, th_owner(SLOT), 0U, &seen);
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
        }
        /* More nodes than the root of each round. */
        TK_CHECK(seen > 8U);
    }
}

/* Keys of the longest length a tree takes: a leaf's live keys and an
 * internal node's pivots then take the most of the row a node rewrite keeps
 * its entries' keys in. Each case loads keys in scattered order, then
 * rewrites, deletes and writes again keys already stored, so that leaves
 * and internal nodes are compacted, split and joined; the tree holds exactly
 * the model after every transaction and after a restart. */
typedef struct
{
    const char *what;
    uint8_t rc;
    uint32_t vlen;
    uint32_t del; /* percent of the later writes that delete a key (the others write one again) */
} long_key_case_t;

#define LK_KEYS 6000U
#define LK_PREFIX (VTOR_BETREE_MAX_PIVOT_BYTES - 8U)

typedef struct
{
    const long_key_case_t *lc;
    uint8_t live[LK_KEYS];
    uint8_t val[LK_KEYS];
    uint32_t seen;
    uint32_t depth_max; /* the deepest the tree grew */
    int bad;
} long_key_model_t;

/* Key u: a shared prefix, a scattered word (the key order) and u. */
static void lk_key(uint32_t u, uint8_t out[VTOR_BETREE_MAX_PIVOT_BYTES])
{
    memset(out, 0x5A, LK_PREFIX);
    key_of(u * 2654435761U, out + LK_PREFIX);
    key_of(u, out + LK_PREFIX + 4U);
}

static void lk_visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    long_key_model_t *m = (long_key_model_t *)ctx;
    uint8_t want[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint32_t u;
    uint32_t i;
    if (klen != VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        m->bad = 1;
        return;
    }
    u = ((uint32_t)key[klen - 4U] << 24) | ((uint32_t)key[klen - 3U] << 16) | ((uint32_t)key[klen - 2U] << 8) | key[klen - 1U];
    if (u >= LK_KEYS)
    {
        m->bad = 1;
        return;
    }
    lk_key(u, want);
    m->bad |= memcmp(want, key, klen) != 0 || !m->live[u] || vlen != m->lc->vlen;
    for (i = 0U; i < vlen && i < m->lc->vlen; i++)
    {
        m->bad |= val[i] != m->val[u];
    }
    m->seen++;
}

static void lk_check(long_key_model_t *m, const char *when)
{
    uint32_t live = 0U;
    uint32_t u;
    th_walk_t w;
    for (u = 0U; u < LK_KEYS; u++)
    {
        live += m->live[u];
    }
    m->seen = 0U;
    m->bad = 0;
    if (th_walk(SLOT, th_db.superblock.commit_seq, lk_visit, m, &w) != 0 || m->bad != 0 || m->seen != live)
    {
        TK_FAIL("%s, %s: %u of %u keys read back (bad %d)", m->lc->what, when, (unsigned)m->seen, (unsigned)live, m->bad);
    }
    if (w.depth_max > m->depth_max)
    {
        m->depth_max = w.depth_max;
    }
}

static vtor_status_t lk_write(long_key_model_t *m, uint32_t u, uint32_t op, bool del)
{
    uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t v[64];
    vtor_status_t st;
    lk_key(u, k);
    if (del)
    {
        m->live[u] = 0U;
        return th_del(SLOT, k, sizeof k);
    }
    m->val[u] = (uint8_t)(op * 7U + 1U);
    memset(v, m->val[u], sizeof v);
    st = th_put(SLOT, k, sizeof k, v, m->lc->vlen);
    m->live[u] = 1U;
    return st;
}

static void test_longest_keys_fill_node_rewrites(void)
{
    static const long_key_case_t cases[] = {
        {"one-byte values, one replica, rewrites", 1U, 1U, 0U},
        {"one-byte values, two replicas", 2U, 1U, 10U},
        {"deletes: sparse leaves and internal nodes join", 1U, 1U, 70U},
        {"longer values", 1U, 24U, 25U},
    };
    static long_key_model_t model;
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        const long_key_case_t *lc = &cases[c];
        uint32_t rnd = 11U + c;
        uint32_t op = 0U;
        uint32_t t;
        uint32_t i;
        memset(&model, 0, sizeof model);
        model.lc = lc;
        th_replicas = lc->rc;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 500U + c);
        for (t = 0U; t < 12U; t++)
        {
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (i = 0U; i < LK_KEYS / 6U; i++, op++)
            {
                uint32_t r;
                uint32_t u = op;
                vtor_status_t st;
                rnd = rnd * 1103515245U + 12345U;
                r = (rnd >> 8) % 100U;
                if (t >= 6U)
                {
                    rnd = rnd * 1103515245U + 12345U;
                    u = (rnd >> 8) % LK_KEYS;
                }
                st = lk_write(&model, u, op, t >= 6U && r < lc->del);
                if (st != VTOR_OK)
                {
                    TK_FAIL("%s: write %u of key %u: status %d", lc->what, (unsigned)op, (unsigned)u, (int)st);
                    return;
                }
            }
            TK_REQUIRE(th_commit() == VTOR_OK);
            lk_check(&model, "after a commit");
        }
        /* Internal nodes were rewritten too: the root split at least once. */
        TK_CHECK(model.depth_max >= 2U);
        TK_REQUIRE(th_mount() == VTOR_OK);
        lk_check(&model, "after a restart");
    }
}

/* A change through a cursor puts its record into the leaf's cached key
 * order at once, where the key's records end. A script of replacements and
 * deletions through cursors, among plain writes of keys before, between and
 * after the leaf's keys (one that shortens the keys' common prefix), commits
 * and a rollback: after each step the leaf's order is the one built afresh
 * from its records, a cursor's write leaves it current, and every key reads
 * as the model says. */
typedef struct
{
    char op; /* 'c' cursor write, 'x' cursor delete, 'p' put, 'd' delete, 'C' commit, 'R' rollback */
    uint32_t id;
} order_step_t;

#define ORDER_KEYS 40U

static const order_step_t order_steps[] = {
    {'c', 200U}, {'c', 200U}, {'c', 10U}, {'c', 400U}, {'p', 5U}, {'p', 205U}, {'p', 405U}, {'c', 205U},
    {'c', 5U}, {'c', 405U}, {'x', 300U}, {'p', 300U}, {'c', 300U}, {'C', 0U}, {'c', 200U}, {'x', 10U},
    {'p', 0x01000000U}, {'c', 0x01000000U}, {'c', 20U}, {'R', 0U}, {'c', 30U}, {'d', 40U}, {'c', 50U},
    {'C', 0U}, {'c', 50U}, {'c', 405U},
};

static uint32_t order_ids[ORDER_KEYS + 8U];
static uint32_t order_vals[2][ORDER_KEYS + 8U]; /* [0] committed, [1] the transaction's; 0: absent */
static uint32_t order_n;

static uint32_t order_slot_of(uint32_t id)
{
    uint32_t i;
    for (i = 0U; i < order_n && order_ids[i] != id; i++)
    {
    }
    if (i == order_n)
    {
        order_ids[order_n++] = id;
    }
    return i;
}

/* The leaf's order against one built again from its records (the order is
 * then that one); current: the order must have seen every record. */
static void order_check_leaf(const char *what, uint32_t step, bool current)
{
    static vtor_rcache_slot_t kept;
    vtor_block_ref_t leaf = *th_root_slot(&th_db.superblock, th_slot(SLOT));
    uint8_t rc = th_root_rc(&th_db.superblock, th_slot(SLOT));
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    uint32_t m;
    TK_REQUIRE(vtor_rd_node_acquire_as_(&th_db, &leaf, rc, th_owner(SLOT), &slot, &cst, false) == VTOR_OK);
    if (current && slot->key_order_seen_ != slot->valid_records)
    {
        TK_FAIL("step %u (%s): the order saw %u of %u records", (unsigned)step, what, (unsigned)slot->key_order_seen_,
                (unsigned)slot->valid_records);
    }
    if (slot->key_order_seen_ == slot->valid_records)
    {
        memcpy(&kept, slot, sizeof kept);
        slot->key_order_count_ = 0U;
        slot->key_order_seen_ = 0U;
        slot->key_order_kind_ = VTOR_RD_ORDER_UNKNOWN;
        vtor_rd_order_extend_(slot);
        m = slot->key_order_count_;
        if (slot->key_order_kind_ != VTOR_RD_ORDER_LEAF || kept.key_order_kind_ != VTOR_RD_ORDER_LEAF ||
            kept.key_order_count_ != m || kept.key_order_empty_ != slot->key_order_empty_ ||
            kept.key_common_len_ != slot->key_common_len_ ||
            memcmp(kept.key_common_, slot->key_common_, slot->key_common_len_) != 0 ||
            memcmp(kept.key_order_win_, slot->key_order_win_, m * sizeof slot->key_order_win_[0]) != 0 ||
            memcmp(kept.key_order_pos_, slot->key_order_pos_, m * sizeof slot->key_order_pos_[0]) != 0)
        {
            TK_FAIL("step %u (%s): the leaf's order differs from one built from its records", (unsigned)step, what);
        }
    }
    vtor_rd_node_release_(&th_db);
}

static void order_check_reads(uint32_t step)
{
    uint32_t i;
    for (i = 0U; i < order_n; i++)
    {
        uint8_t k[4];
        uint32_t back = 0U;
        uint32_t len = 0U;
        vtor_status_t st;
        key_of(order_ids[i], k);
        st = vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), th_root_rc(&th_db.superblock, th_slot(SLOT)),
                                k, 4U, &back, sizeof back, &len, th_owner(SLOT));
        if (order_vals[1][i] == 0U ? st != VTOR_ERR_NOT_FOUND : (st != VTOR_OK || len != 4U || back != order_vals[1][i]))
        {
            TK_FAIL("step %u: key %u reads %u (status %d), the model holds %u", (unsigned)step, (unsigned)order_ids[i],
                    (unsigned)back, (int)st, (unsigned)order_vals[1][i]);
        }
    }
}

/* A write through a cursor, as a write query makes it: the key located,
 * then its insert (val, vlen) or delete applied where it was found. */
static void cursor_write(uint32_t id, bool del, const void *val, uint32_t vlen)
{
    vtor_block_ref_t *root = th_root_slot(&th_db.superblock, th_slot(SLOT));
    uint8_t rc = th_root_rc(&th_db.superblock, th_slot(SLOT));
    vtor_betree_cursor_t at;
    uint8_t k[4];
    uint8_t back[64];
    uint32_t len = 0U;
    key_of(id, k);
    TK_REQUIRE(vtor_betree_locate_(&th_txn, root, rc, k, 4U, back, sizeof back, &len, &at, th_owner(SLOT)) == VTOR_OK);
    TK_REQUIRE(vtor_betree_apply_at_(&th_txn, &at, root, del ? (uint8_t)VTOR_MSG_DELETE : (uint8_t)VTOR_MSG_INSERT, k, 4U,
                                     del ? NULL : val, del ? 0U : vlen, root, rc, th_owner(SLOT)) == VTOR_OK);
}

static void order_cursor_write(uint32_t id, bool del, uint32_t v)
{
    cursor_write(id, del, &v, 4U);
}

static void test_cursor_writes_keep_the_leaf_key_order(void)
{
    uint32_t i;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 131U);
    memset(order_vals, 0, sizeof order_vals);
    order_n = 0U;
    /* One leaf: keys 10, 20, .. 400, each with its number. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 1U; i <= ORDER_KEYS; i++)
    {
        uint8_t k[4];
        uint32_t v = i * 10U;
        key_of(v, k);
        order_vals[1][order_slot_of(v)] = v;
        TK_REQUIRE(th_put(SLOT, k, 4U, &v, 4U) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
    memcpy(order_vals[0], order_vals[1], sizeof order_vals[0]);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < (uint32_t)(sizeof order_steps / sizeof order_steps[0]); i++)
    {
        const order_step_t *s = &order_steps[i];
        uint32_t v = 1000000U + i;
        uint8_t k[4];
        key_of(s->id, k);
        switch (s->op)
        {
        case 'c':
        case 'x':
            order_cursor_write(s->id, s->op == 'x', v);
            order_vals[1][order_slot_of(s->id)] = s->op == 'x' ? 0U : v;
            break;
        case 'p':
            TK_REQUIRE(th_put(SLOT, k, 4U, &v, 4U) == VTOR_OK);
            order_vals[1][order_slot_of(s->id)] = v;
            break;
        case 'd':
            TK_REQUIRE(th_del(SLOT, k, 4U) == VTOR_OK);
            order_vals[1][order_slot_of(s->id)] = 0U;
            break;
        case 'C':
            TK_REQUIRE(th_commit() == VTOR_OK);
            memcpy(order_vals[0], order_vals[1], sizeof order_vals[0]);
            TK_REQUIRE(th_begin() == VTOR_OK);
            break;
        default:
            th_rollback();
            memcpy(order_vals[1], order_vals[0], sizeof order_vals[0]);
            TK_REQUIRE(th_begin() == VTOR_OK);
            break;
        }
        order_check_leaf(s->op == 'c' ? "cursor write" : "other", i, s->op == 'c');
        order_check_reads(i);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* The round a key's value holds (its first four bytes tell it, see
 * round_value) as the writer reads it: UINT32_MAX when the key cannot be
 * read. */
static uint32_t round_read(uint32_t id)
{
    uint8_t k[4];
    uint8_t back[64];
    uint32_t len = 0U;
    uint32_t tag = 0U;
    key_of(id, k);
    if (vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), th_root_rc(&th_db.superblock, th_slot(SLOT)),
                           k, 4U, back, sizeof back, &len, th_owner(SLOT)) != VTOR_OK ||
        len < 4U)
    {
        return UINT32_MAX;
    }
    memcpy(&tag, back, 4);
    return (tag - id) / 0x10000U;
}

/* Every key's round: after a walk (expect[i] for key i + 1). */
static void rounds_walked(const char *what, const uint32_t *expect, uint32_t n)
{
    uint32_t i;
    memset(&got, 0, sizeof got);
    TK_CHECK_EQ(th_walk(SLOT, th_db.superblock.commit_seq, collect_visit, &got, NULL), 0);
    TK_CHECK_EQ_U(got.n, n);
    for (i = 0U; i < got.n && i < n; i++)
    {
        if (key_back(got.keys[i]) != i + 1U || got.vals[i] != i + 1U + expect[i] * 0x10000U)
        {
            TK_FAIL("%s: entry %u holds key %u tag %u, key %u of round %u expected", what, (unsigned)i,
                    (unsigned)key_back(got.keys[i]), (unsigned)got.vals[i], (unsigned)(i + 1U), (unsigned)expect[i]);
            break;
        }
    }
}

/* Rows updated through cursors in key order, as a multi-row UPDATE writes
 * them: the first update of a full leaf rewrites it, and with records
 * packed tightly (no program page) the rewrite's copies of the other rows
 * wait for the commit, so their updates take the copies' place. Every leaf
 * the transaction started then holds one record per row and at most one
 * superseded (its record 0, written at once), also for rows updated a
 * second time. Each row reads its last value in the
 * transaction, after the commit and after a restart; a rollback brings back
 * the loaded values. Two value sizes, with and without second updates, with
 * two replicas (a waiting record's checksum differs by copy). */
static void test_cursor_updates_take_the_place_of_waiting_copies(void)
{
    static const struct
    {
        uint32_t vlen;
        uint32_t twice; /* every twice-th key is updated again (0: none) */
        bool commit;
    } cases[] = {
        {40U, 0U, true},
        {24U, 7U, true},
        {40U, 5U, false},
    };
    enum
    {
        KEYS = 600
    };
    static uint32_t expect[KEYS];
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        const uint32_t vlen = cases[c].vlen;
        uint64_t last_leaf = 0U;
        uint32_t started = 0U;
        uint8_t v[40];
        uint32_t i;
        load_round_zero(KEYS, vlen, 51U + c);
        for (i = 1U; i <= KEYS; i++)
        {
            expect[i - 1U] = 1U;
            round_value(i, 1U, v, vlen);
            cursor_write(i, false, v, vlen);
            if (cases[c].twice != 0U && i % cases[c].twice == 0U)
            {
                expect[i - 1U] = 2U;
                round_value(i, 2U, v, vlen);
                cursor_write(i, false, v, vlen);
            }
        }
        for (i = 1U; i <= KEYS; i++)
        {
            uint32_t live = 0U;
            uint32_t count = 0U;
            const vtor_block_ref_t leaf = leaf_of_key(i, &live);
            TK_CHECK_EQ_U(round_read(i), expect[i - 1U]);
            if (leaf.replicas[0] == last_leaf || leaf.tag != th_db.superblock.commit_seq)
            {
                continue;
            }
            last_leaf = leaf.replicas[0];
            started++;
            TK_REQUIRE(vtor_cache_record_count(&th_db.rcache, &leaf, th_replicas, th_owner(SLOT), &count) == VTOR_CACHE_OK);
            /* A node's record 0 is written at once: the row it holds takes
             * its update as one record more. */
            if (VTOR_PROGRAM_PAGE_SIZE == 0U && count > live + 1U)
            {
                TK_FAIL("values of %u bytes: a leaf the transaction started holds %u records for %u rows (key %u)",
                        (unsigned)vlen, (unsigned)count, (unsigned)live, (unsigned)i);
            }
        }
        TK_CHECK(started >= 4U);
        if (!cases[c].commit)
        {
            th_rollback();
            memset(expect, 0, sizeof expect);
            rounds_walked("after the rollback", expect, KEYS);
            continue;
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        rounds_walked("after the commit", expect, KEYS);
        TK_REQUIRE(th_mount() == VTOR_OK);
        rounds_walked("after a restart", expect, KEYS);
    }
}

/* A row whose copy waits in a leaf the transaction started takes a new
 * value in the copy's place only when the value has the copy's length: a
 * value of another length (shorter, longer, empty) is a record of its own.
 * Every row then reads back exactly its last value, length and bytes, in
 * the transaction, after the commit and after a restart. */
static void waiting_copies_read_back(const char *what, const uint32_t *lens, uint32_t n)
{
    uint32_t i;
    for (i = 1U; i <= n; i++)
    {
        uint8_t k[4];
        uint8_t want[40];
        uint8_t back[64];
        uint32_t len = 0U;
        key_of(i, k);
        round_value(i, 2U, want, lens[i - 1U]);
        if (vtor_betree_lookup(&th_txn, th_root_slot(&th_db.superblock, th_slot(SLOT)), th_root_rc(&th_db.superblock, th_slot(SLOT)),
                               k, 4U, back, sizeof back, &len, th_owner(SLOT)) != VTOR_OK ||
            len != lens[i - 1U] || memcmp(back, want, len) != 0)
        {
            TK_FAIL("%s: key %u reads %u bytes, its last value has %u", what, (unsigned)i, (unsigned)len,
                    (unsigned)lens[i - 1U]);
            return;
        }
    }
}

static void test_cursor_updates_of_another_length_keep_their_length(void)
{
    static const struct
    {
        uint32_t vlen;  /* the loaded and the first update's length */
        uint32_t vlen2; /* the second update's length, for every third key */
    } cases[] = {
        {40U, 24U},
        {24U, 40U},
        {24U, 0U},
        {24U, 23U},
    };
    enum
    {
        KEYS = 300
    };
    static uint32_t lens[KEYS];
    uint32_t c;
    th_replicas = 2U;
    for (c = 0U; c < VTOR_ARRAY_LEN(cases); c++)
    {
        uint8_t v[40];
        uint32_t i;
        char what[64];
        load_round_zero(KEYS, cases[c].vlen, 71U + c);
        for (i = 1U; i <= KEYS; i++)
        {
            /* The first update rewrites each full leaf: the other rows' copies wait. */
            lens[i - 1U] = i % 3U == 0U ? cases[c].vlen2 : cases[c].vlen;
            round_value(i, 1U, v, cases[c].vlen);
            cursor_write(i, false, v, cases[c].vlen);
            round_value(i, 2U, v, lens[i - 1U]);
            cursor_write(i, false, v, lens[i - 1U]);
        }
        snprintf(what, sizeof what, "values of %u then %u bytes", (unsigned)cases[c].vlen, (unsigned)cases[c].vlen2);
        waiting_copies_read_back(what, lens, KEYS);
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        waiting_copies_read_back(what, lens, KEYS);
        th_rollback();
        TK_REQUIRE(th_mount() == VTOR_OK);
        TK_REQUIRE(th_begin() == VTOR_OK);
        waiting_copies_read_back(what, lens, KEYS);
        th_rollback();
    }
}

TK_MAIN(TK_CASE(test_insert_ascending_and_restart), TK_CASE(test_writer_descents_settle_internal_commit_marks), TK_CASE(test_random_order_grows_levels),
        TK_CASE(test_random_order_contents), TK_CASE(test_insert_if_absent),
        TK_CASE(test_cursor_matches_plain_messages), TK_CASE(test_relocate_answers_as_a_locate),
        TK_CASE(test_ascending_split_keeps_a_clean_leaf),
        TK_CASE(test_ascending_runs_between_stored_keys), TK_CASE(test_probes_of_a_leaf_without_key_order),
        TK_CASE(test_blind_writes_leave_the_key_order), TK_CASE(test_compaction_of_a_leaf_without_key_order),
        TK_CASE(test_blind_writes_to_given_up_leaves),
        TK_CASE(test_descents_hold_the_lock_to_cached_children), TK_CASE(test_tree_record_fits_only_with_room_for_its_marker),
        TK_CASE(test_almost_full_node_is_cut_for_an_insert_never_for_a_delete), TK_CASE(test_almost_full_node_cut_points),
        TK_CASE(test_in_place_updates_cut_full_leaves_in_the_middle), TK_CASE(test_internal_node_keeps_its_own_room),
        TK_CASE(test_live_note_counts_a_leaf_that_deletions_rewrite), TK_CASE(test_deletes_from_below_cut_a_leaf_once),
        TK_CASE(test_live_note_tells_an_empty_leaf_only_after_its_run), TK_CASE(test_eaten_leaf_is_noted_at_its_first_check),
        TK_CASE(test_cut_halves_are_noted_as_eaten_from_below), TK_CASE(test_updates_walking_up_rewrite_each_leaf_once),
        TK_CASE(test_compacted_leaves_are_sorted_runs_at_once),
        TK_CASE(test_node_pivots_and_neighbours_are_what_its_records_tell),
        TK_CASE(test_longest_keys_fill_node_rewrites), TK_CASE(test_cursor_writes_keep_the_leaf_key_order),
        TK_CASE(test_cursor_updates_take_the_place_of_waiting_copies), TK_CASE(test_cursor_updates_of_another_length_keep_their_length),
        TK_CASE(test_nodes_started_and_dropped_in_one_transaction_stay_unwritten))
