/* Index lookups and scans over real trees on the simulated device: entries
 * written straight into the index trees (as index maintenance writes them)
 * through the tree tests' harness, read back through the generated lookup
 * and scan functions in read and write transactions; empty indexes,
 * malformed entries, and nodes that cannot be read. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../tree/tree_harness.h"

#include "vtor_indexes.c"

#define ROWS 600U
#define SLOT_CODE (VTOR_SB_TABLE_CAPACITY + VTOR_IDX_ITEM_BYCODE)
#define SLOT_GRP (VTOR_SB_TABLE_CAPACITY + VTOR_IDX_ITEM_BYGRP)

typedef struct
{
    int32_t id;
    uint16_t code;
    int16_t grp;
    bool grp_null;
    char name[8];
    bool name_null;
} item_t;

static item_t g_items[ROWS];
static uint64_t g_rng = 0xC0FFEE1234567ULL;

static uint32_t rnd(uint32_t n)
{
    return tk_rnd(&g_rng, n);
}

/* Distinct codes, a few groups (ties), short names, some NULLs; ids of both
 * signs, so that id order differs from the byte order of their host bytes. */
static void make_items(void)
{
    uint32_t i;
    for (i = 0U; i < ROWS; i++)
    {
        item_t *it = &g_items[i];
        static const char *const names[] = {"", "a", "ab", "b", "zz", "\xff"};
        memset(it, 0, sizeof *it);
        it->id = (int32_t)(i * 7919U % 2000U) - 1000;
        it->code = (uint16_t)(i * 37U + 1U);
        it->grp = (int16_t)((int32_t)rnd(5U) - 2) * 300;
        it->grp_null = rnd(6U) == 0U;
        it->name_null = rnd(7U) == 0U;
        strcpy(it->name, names[rnd(6U)]);
        it->name[7] = (char)rnd(100U); /* not part of the text */
    }
}

static uint32_t code_key(const item_t *it, uint8_t *k)
{
    vtor_ikey_put_u16_(k, it->code);
    return 2U;
}

/* Grp (flag, 2 bytes), Name (flag, 8 bytes), then the encoded id. */
static uint32_t grp_key(const item_t *it, uint8_t *k)
{
    memset(k, 0, 16U);
    if (!it->grp_null)
    {
        k[0] = 1U;
        vtor_ikey_put_i16_(k + 1, it->grp);
    }
    if (!it->name_null)
    {
        k[3] = 1U;
        vtor_ikey_put_chars_(k + 4, it->name, 8U);
    }
    vtor_ikey_put_i32_(k + 12, it->id);
    return 16U;
}

static void fill(uint32_t n)
{
    uint32_t i;
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < n; i++)
    {
        uint8_t k[16];
        uint32_t kl = code_key(&g_items[i], k);
        TK_REQUIRE(th_put(SLOT_CODE, k, kl, &g_items[i].id, sizeof g_items[i].id) == VTOR_OK);
        kl = grp_key(&g_items[i], k);
        TK_REQUIRE(th_put(SLOT_GRP, k, kl, NULL, 0U) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

static vtor_txn_t reader(void)
{
    vtor_txn_t t;
    t.db = &th_db;
    t.sb = &th_db.committed_sb[th_db.commit_epoch & 1U];
    return t;
}

/* SQL order of (grp, name) with NULL first, then the id. */
static int cmp_grp(const void *pa, const void *pb)
{
    const item_t *a = *(const item_t *const *)pa;
    const item_t *b = *(const item_t *const *)pb;
    int c;
    if (a->grp_null != b->grp_null)
    {
        return a->grp_null ? -1 : 1;
    }
    if (!a->grp_null && a->grp != b->grp)
    {
        return a->grp < b->grp ? -1 : 1;
    }
    if (a->name_null != b->name_null)
    {
        return a->name_null ? -1 : 1;
    }
    c = a->name_null ? 0 : strcmp(a->name, b->name);
    if (c != 0)
    {
        return c < 0 ? -1 : 1;
    }
    return a->id < b->id ? -1 : (a->id > b->id ? 1 : 0);
}

static int cmp_code(const void *pa, const void *pb)
{
    const item_t *a = *(const item_t *const *)pa;
    const item_t *b = *(const item_t *const *)pb;
    return a->code < b->code ? -1 : (a->code > b->code ? 1 : 0);
}

static void start(uint32_t n)
{
    flashsim_medium_t media[2];
    (void)th_media(media);
    th_replicas = 2U;
    th_format(media[0], 77U);
    make_items();
    th_corruption_events = 0U;
    if (n > 0U)
    {
        fill(n);
    }
}

static void test_empty_index(void)
{
    vtor_txn_t t;
    int32_t pk = 0;
    vtor_index_item_bycode_iter_t it;
    uint16_t code;
    start(0U);
    t = reader();
    TK_CHECK_EQ(vtor_index_item_bycode_lookup(&t, 5U, &pk), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_index_item_bygrp_lookup(&t, 1, false, "a", false, &pk), VTOR_ERR_NOT_FOUND);
    TK_REQUIRE(vtor_index_item_bycode_scan_open(&t, &it) == VTOR_OK);
    TK_CHECK_EQ(vtor_index_item_bycode_scan_next(&t, &it, &code, &pk), VTOR_DONE);
}

/* Every key of the unique index finds its row, in a read transaction and in
 * the writer's own; absent keys are absent. */
static void test_unique_lookup(void)
{
    uint32_t i;
    int pass;
    start(ROWS);
    for (pass = 0; pass < 2; pass++)
    {
        vtor_txn_t t = reader();
        if (pass == 1)
        {
            TK_REQUIRE(th_begin() == VTOR_OK);
            t = th_txn;
        }
        for (i = 0U; i < ROWS; i++)
        {
            int32_t pk = 0;
            TK_CHECK_EQ(vtor_index_item_bycode_lookup(&t, g_items[i].code, &pk), VTOR_OK);
            TK_CHECK_EQ(pk, g_items[i].id);
            TK_CHECK_EQ(vtor_index_item_bycode_lookup(&t, (uint16_t)(g_items[i].code + 1U), &pk),
                        VTOR_ERR_NOT_FOUND);
        }
        if (pass == 1)
        {
            th_rollback();
        }
    }
    TK_CHECK_EQ(th_corruption_events, 0U);
}

/* A non-unique lookup answers the row with the smallest id among equal key
 * values (ids by value, not by their host bytes), in both kinds of
 * transaction. */
static void test_non_unique_lookup_gives_the_smallest_id(void)
{
    uint32_t i;
    int pass;
    start(ROWS);
    for (pass = 0; pass < 2; pass++)
    {
        vtor_txn_t t = reader();
        if (pass == 1)
        {
            TK_REQUIRE(th_begin() == VTOR_OK);
            t = th_txn;
        }
        for (i = 0U; i < ROWS; i += 7U)
        {
            const item_t *q = &g_items[i];
            int32_t best = INT32_MAX;
            int32_t pk = 0;
            uint32_t j;
            for (j = 0U; j < ROWS; j++)
            {
                const item_t *o = &g_items[j];
                bool same = o->grp_null == q->grp_null && (q->grp_null || o->grp == q->grp) &&
                            o->name_null == q->name_null && (q->name_null || strcmp(o->name, q->name) == 0);
                if (same && o->id < best)
                {
                    best = o->id;
                }
            }
            /* The lookup's text may differ from the row's after its NUL. */
            {
                char name[8];
                memcpy(name, q->name, sizeof name);
                name[7] = (char)(name[7] + 1);
                TK_CHECK_EQ(vtor_index_item_bygrp_lookup(&t, q->grp, q->grp_null, name, q->name_null, &pk), VTOR_OK);
            }
            TK_CHECK_EQ(pk, best);
        }
        {
            int32_t pk = 0;
            TK_CHECK_EQ(vtor_index_item_bygrp_lookup(&t, 1, false, "a", false, &pk), VTOR_ERR_NOT_FOUND);
        }
        if (pass == 1)
        {
            th_rollback();
        }
    }
}

/* Ascending scans give SQL's ORDER BY of the key columns (ties by id),
 * descending scans the reverse; every entry decodes to its row's values. */
static void test_scans_in_sql_order(void)
{
    static const item_t *want[ROWS];
    uint32_t i;
    int desc;
    start(ROWS);
    for (i = 0U; i < ROWS; i++)
    {
        want[i] = &g_items[i];
    }
    qsort(want, ROWS, sizeof want[0], cmp_grp);
    for (desc = 0; desc < 2; desc++)
    {
        vtor_txn_t t = reader();
        vtor_index_item_bygrp_iter_t it;
        uint32_t n = 0U;
        TK_REQUIRE((desc ? vtor_index_item_bygrp_scan_desc_open(&t, &it) : vtor_index_item_bygrp_scan_open(&t, &it)) ==
                   VTOR_OK);
        for (;;)
        {
            int16_t grp = 99;
            bool grp_null = true;
            char name[8];
            bool name_null = true;
            int32_t pk = 0;
            const item_t *w;
            vtor_status_t st = vtor_index_item_bygrp_scan_next(&t, &it, &grp, &grp_null, name, &name_null, &pk);
            if (st == VTOR_DONE)
            {
                break;
            }
            TK_REQUIRE(st == VTOR_OK);
            TK_REQUIRE(n < ROWS);
            w = want[desc ? ROWS - 1U - n : n];
            TK_CHECK_EQ(pk, w->id);
            TK_CHECK(grp_null == w->grp_null && name_null == w->name_null);
            TK_CHECK_EQ(grp, w->grp_null ? 0 : w->grp);
            if (!w->name_null)
            {
                char text[8] = {0};
                memcpy(text, w->name, strlen(w->name));
                TK_CHECK_MEM(name, text, 8U);
            }
            n++;
        }
        TK_CHECK_EQ(n, ROWS);
    }
    /* The unique index in code order. */
    for (i = 0U; i < ROWS; i++)
    {
        want[i] = &g_items[i];
    }
    qsort(want, ROWS, sizeof want[0], cmp_code);
    {
        vtor_txn_t t = reader();
        vtor_index_item_bycode_iter_t it;
        uint32_t n = 0U;
        uint16_t code;
        int32_t pk;
        TK_REQUIRE(vtor_index_item_bycode_scan_open(&t, &it) == VTOR_OK);
        while (vtor_index_item_bycode_scan_next(&t, &it, &code, &pk) == VTOR_OK && n < ROWS)
        {
            TK_CHECK_EQ(code, want[n]->code);
            TK_CHECK_EQ(pk, want[n]->id);
            n++;
        }
        TK_CHECK_EQ(n, ROWS);
    }
    TK_CHECK_EQ(th_corruption_events, 0U);
}

/* A unique entry whose value is not a primary key is never answered: the
 * lookup fails as damage (never "absent") and reports an incomplete result;
 * a scan ends at it. */
static void test_malformed_entries(void)
{
    vtor_txn_t t;
    int32_t pk = 0;
    uint8_t k[2];
    uint16_t short_val = 7U;
    vtor_index_item_bycode_iter_t it;
    uint16_t code;
    uint32_t n = 0U;
    start(0U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    vtor_ikey_put_u16_(k, 1U);
    TK_REQUIRE(th_put(SLOT_CODE, k, 2U, &g_items[0].id, 4U) == VTOR_OK);
    vtor_ikey_put_u16_(k, 2U);
    TK_REQUIRE(th_put(SLOT_CODE, k, 2U, &g_items[1].id, 4U) == VTOR_OK);
    vtor_ikey_put_u16_(k, 3U);
    TK_REQUIRE(th_put(SLOT_CODE, k, 2U, &short_val, 2U) == VTOR_OK);
    vtor_ikey_put_u16_(k, 4U);
    TK_REQUIRE(th_put(SLOT_CODE, k, 2U, &g_items[2].id, 4U) == VTOR_OK);
    TK_REQUIRE(th_commit() == VTOR_OK);
    t = reader();
    th_corruption_events = 0U;
    TK_CHECK_EQ(vtor_index_item_bycode_lookup(&t, 3U, &pk), VTOR_ERR_CORRUPT_NEEDS_REPAIR);
    TK_CHECK_EQ(th_corruption_events, 1U);
    /* The index is queued for rebuild from its table, and only it. */
    TK_CHECK_EQ(th_db.derived_rebuild_pending_index[VTOR_IDX_ITEM_BYCODE], 1U);
    TK_CHECK_EQ(th_db.derived_rebuild_pending_index[VTOR_IDX_ITEM_BYGRP], 0U);
    th_db.derived_rebuild_pending_index[VTOR_IDX_ITEM_BYCODE] = 0U;
    TK_CHECK_EQ(vtor_index_item_bycode_lookup(&t, 4U, &pk), VTOR_OK);
    TK_CHECK_EQ(pk, g_items[2].id);
    TK_REQUIRE(vtor_index_item_bycode_scan_open(&t, &it) == VTOR_OK);
    while (vtor_index_item_bycode_scan_next(&t, &it, &code, &pk) == VTOR_OK)
    {
        n++;
    }
    TK_CHECK_EQ(n, 2U);
    TK_CHECK_EQ(th_corruption_events, 2U);
    TK_CHECK_EQ(th_db.derived_rebuild_pending_index[VTOR_IDX_ITEM_BYCODE], 1U);
}

/* A node that cannot be read is an error of the lookup and of the scan,
 * never "no such key": a check that relies on absence cannot pass. The index
 * is queued for rebuild. */
static void test_unreadable_node_is_an_error(void)
{
    uint32_t slot;
    start(ROWS);
    for (slot = 0U; slot < 2U; slot++)
    {
        const vtor_block_ref_t root = th_db.superblock.index_roots[slot == 0U ? VTOR_IDX_ITEM_BYCODE : VTOR_IDX_ITEM_BYGRP];
        vtor_txn_t t = reader();
        int32_t pk = 0;
        uint32_t r;
        uint32_t i;
        vtor_status_t st;
        for (r = 0U; r < th_replicas; r++)
        {
            uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(root.replicas[r]) * VTOR_BLOCKS_PER_LOGICAL);
            flashsim_fail_reads_always(th_dev, dev, true);
        }
        for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
        {
            th_db.rcache.slots[i].valid = false;
        }
        if (slot == 0U)
        {
            vtor_index_item_bycode_iter_t it;
            uint16_t code;
            st = vtor_index_item_bycode_lookup(&t, (uint16_t)(g_items[3].code + 1U), &pk);
            TK_CHECK_EQ(st, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
            st = vtor_index_item_bycode_scan_open(&t, &it);
            if (st == VTOR_OK)
            {
                st = vtor_index_item_bycode_scan_next(&t, &it, &code, &pk);
            }
            TK_CHECK_EQ(st, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
            TK_CHECK_EQ(th_db.derived_rebuild_pending_index[VTOR_IDX_ITEM_BYCODE], 1U);
        }
        else
        {
            vtor_index_item_bygrp_iter_t it;
            int16_t grp;
            bool gn;
            bool nn;
            char name[8];
            st = vtor_index_item_bygrp_lookup(&t, 12345, false, "q", false, &pk);
            TK_CHECK_EQ(st, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
            st = vtor_index_item_bygrp_scan_desc_open(&t, &it);
            if (st == VTOR_OK)
            {
                st = vtor_index_item_bygrp_scan_next(&t, &it, &grp, &gn, name, &nn, &pk);
            }
            TK_CHECK_EQ(st, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
            TK_CHECK_EQ(th_db.derived_rebuild_pending_index[VTOR_IDX_ITEM_BYGRP], 1U);
        }
        for (r = 0U; r < th_replicas; r++)
        {
            uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(root.replicas[r]) * VTOR_BLOCKS_PER_LOGICAL);
            flashsim_fail_reads_always(th_dev, dev, false);
        }
    }
}

TK_MAIN(TK_CASE(test_empty_index), TK_CASE(test_unique_lookup), TK_CASE(test_non_unique_lookup_gives_the_smallest_id),
        TK_CASE(test_scans_in_sql_order), TK_CASE(test_malformed_entries), TK_CASE(test_unreadable_node_is_an_error))
