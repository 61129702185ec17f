/* Commit bookkeeping: the visibility rule, marker stacks (paths merged to
 * their common ancestry, whole trees, the wildcard), the touched list and
 * its overflow into the tree walk, and markers placed once. */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"
#include "flashsim_sweep.h"

static void test_visibility_rule(void)
{
    vtor_block_ref_t ref;
    bool ok = false;
    uint8_t payload[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    uint64_t s1;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 5U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    s1 = th_db.superblock.commit_seq;
    TK_REQUIRE(vtor_alloc_block_ref(&th_db, 2U, &ref) == VTOR_OK);
    /* The allocator leaves the tag to its caller: the node's generation. */
    ref.tag = s1;
    TK_REQUIRE(vtor_cache_init_block(&th_db.rcache, &ref, 2U, VTOR_OWNER_TABLE(0U)) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&th_db.rcache, &ref, 2U, VTOR_OWNER_TABLE(0U), (uint8_t)VTOR_REC_LEAF_DELETE,
                                        payload, 2U, s1, NULL) == VTOR_CACHE_OK);
    /* The running sequence sees its own record. */
    TK_CHECK_EQ(vtor_record_committed_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U), s1, &ok), VTOR_OK);
    TK_CHECK(ok);
    (void)vtor_cache_seal_all_dirty_(&th_db.rcache);
    th_rollback();
    TK_REQUIRE(th_begin() == VTOR_OK);
    /* Another sequence without a marker: not committed. */
    TK_CHECK_EQ(vtor_record_committed_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U), s1, &ok), VTOR_OK);
    TK_CHECK(!ok);
    /* A marker of its sequence commits it, and the baseline covers older
     * records of a node whose record-0 sequence has its marker. */
    TK_REQUIRE(vtor_cache_append_record(&th_db.rcache, &ref, 2U, VTOR_OWNER_TABLE(0U), (uint8_t)VTOR_REC_COMMIT_MARKER,
                                        NULL, 0U, s1, NULL) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_record_committed_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U), s1, &ok), VTOR_OK);
    TK_CHECK(ok);
    TK_CHECK_EQ(vtor_record_committed_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U), s1 - 1U, &ok), VTOR_OK);
    TK_CHECK(ok);
    TK_CHECK_EQ(vtor_record_committed_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U), s1 + 2U, &ok), VTOR_OK);
    TK_CHECK(!ok);
    th_rollback();
}

static vtor_block_ref_t ref1(uint64_t id)
{
    vtor_block_ref_t r;
    memset(&r, 0, sizeof r);
    r.replicas[0] = id;
    return r;
}

static void test_marker_stacks(void)
{
    const uint64_t path[3] = {100U, 101U, 102U};
    const uint32_t top = VTOR_BETREE_MAX_DEPTH - 1U;
    uint32_t t;
    th_replicas = 1U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 6U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    /* No root in the superblock: nothing recorded. */
    vtor_marker_stacks_record_path_(&th_db, VTOR_OWNER_TABLE(0U), path, 2U, 110U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending_count, 0U);
    th_db.superblock.table_roots[0] = ref1(100U);
    vtor_marker_stacks_record_path_(&th_db, VTOR_OWNER_TABLE(0U), path, 2U, 110U);
    TK_REQUIRE(th_db.marker_stacks_pending_count == 1U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top], 100U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top - 1U], 101U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top - 2U], 110U);
    /* The same leaf again: unchanged; a sibling leaf: the common parent. */
    vtor_marker_stacks_record_path_(&th_db, VTOR_OWNER_TABLE(0U), path, 2U, 110U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top - 2U], 110U);
    vtor_marker_stacks_record_path_(&th_db, VTOR_OWNER_TABLE(0U), path, 2U, 111U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending_count, 1U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top - 1U], 101U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top - 2U], 0U);
    /* A rewritten node: the whole tree. */
    vtor_marker_stacks_record_tree_(&th_db, VTOR_OWNER_TABLE(0U));
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top - 1U], 0U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top], 100U);
    /* A replaced root renames the stack. */
    vtor_marker_stacks_root_replaced_(&th_db, 100U, 120U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending_count, 1U);
    TK_CHECK_EQ_U(th_db.marker_stacks_pending[0].levels[top], 120U);
    /* Eight trees fit; the ninth turns everything into the wildcard. */
    for (t = 1U; t < VTOR_SB_TABLE_CAPACITY && th_db.marker_stacks_pending_count < VTOR_MARKER_STACK_COUNT; t++)
    {
        th_db.superblock.table_roots[t] = ref1(200U + t);
        vtor_marker_stacks_record_tree_(&th_db, VTOR_OWNER_TABLE(t));
    }
    for (t = 0U; t < VTOR_SB_INDEX_CAPACITY && th_db.marker_stacks_pending_count < VTOR_MARKER_STACK_COUNT; t++)
    {
        th_db.superblock.index_roots[t] = ref1(300U + t);
        vtor_marker_stacks_record_tree_(&th_db, VTOR_OWNER_INDEX(t));
    }
    for (t = 0U; t < VTOR_SB_FK_CAPACITY && th_db.marker_stacks_pending_count < VTOR_MARKER_STACK_COUNT; t++)
    {
        th_db.superblock.fk_roots[t] = ref1(400U + t);
        vtor_marker_stacks_record_tree_(&th_db, VTOR_OWNER_FK(t));
    }
    if (th_db.marker_stacks_pending_count == VTOR_MARKER_STACK_COUNT && t + 1U < VTOR_SB_FK_CAPACITY)
    {
        th_db.superblock.fk_roots[t + 1U] = ref1(500U);
        vtor_marker_stacks_record_tree_(&th_db, VTOR_OWNER_FK(t + 1U));
        TK_CHECK_EQ_U(th_db.marker_stacks_pending_count, 1U);
        TK_CHECK(vtor_marker_stack_is_wildcard_(&th_db.marker_stacks_pending[0]));
        vtor_marker_stacks_record_tree_(&th_db, VTOR_OWNER_TABLE(0U));
        TK_CHECK_EQ_U(th_db.marker_stacks_pending_count, 1U);
    }
    th_rollback();
}

/* Only a stack without any block is the wildcard, wherever a block stands. */
static void test_wildcard_is_a_stack_of_no_block(void)
{
    vtor_marker_stack_t s;
    uint32_t k;
    memset(&s, 0, sizeof s);
    TK_CHECK(vtor_marker_stack_is_wildcard_(&s));
    for (k = 0U; k < VTOR_BETREE_MAX_DEPTH; k++)
    {
        memset(&s, 0, sizeof s);
        s.levels[k] = 7U;
        TK_CHECK(!vtor_marker_stack_is_wildcard_(&s));
    }
}

static void test_touched_list_overflow(void)
{
    uint32_t i;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 7U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < VTOR_TOUCHED_BLOCKS_CAPACITY; i++)
    {
        vtor_block_ref_t r = ref1(20U + 2U * i);
        r.replicas[1] = 21U + 2U * i;
        vtor_touched_blocks_record_(&th_db, &r, 2U, VTOR_OWNER_TABLE(0U));
        vtor_touched_blocks_record_(&th_db, &r, 2U, VTOR_OWNER_TABLE(0U));
    }
    TK_CHECK_EQ_U(th_db.touched_blocks_count, VTOR_TOUCHED_BLOCKS_CAPACITY);
    TK_CHECK(!th_db.touched_overflowed);
    {
        vtor_block_ref_t r = ref1(9U);
        vtor_touched_blocks_record_(&th_db, &r, 1U, VTOR_OWNER_TABLE(0U));
    }
    TK_CHECK(th_db.touched_overflowed);
    TK_CHECK_EQ_U(th_db.touched_blocks_count, VTOR_TOUCHED_BLOCKS_CAPACITY);
    TK_CHECK(vtor_block_bit_test_(th_db.touched_ancestor_bitmap_txn, 9U));
    TK_CHECK(vtor_block_bit_test_(th_db.touched_ancestor_bitmap_txn, 21U));
    th_rollback();
}

#if !VTOR_COMPACT_CODE
/* Whether a marker stack names a node whose path from the root is ids[0]
 * (the root) .. ids[n - 1]: its listed blocks are a prefix of that path (a
 * stack names everything below its deepest block; all levels 0 name every
 * tree). */
static bool stack_names(const vtor_marker_stack_t *s, const uint64_t *ids, uint32_t n)
{
    uint32_t k;
    for (k = 0U; k < VTOR_BETREE_MAX_DEPTH; k++)
    {
        uint64_t level = s->levels[VTOR_BETREE_MAX_DEPTH - 1U - k];
        if (level == 0U)
        {
            return true;
        }
        if (k >= n || level != ids[k])
        {
            return false;
        }
    }
    return true;
}

/* A fresh device with keys 0 to n-1 put in a scattered order, values of
 * fill, committed: leaves split in the middle and keep room, so that the
 * writes after it mostly append to them and rewrite none. */
static void load_scattered_keys(uint32_t n, uint8_t fill, uint64_t seed)
{
    uint8_t v[30];
    uint32_t i;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    TK_REQUIRE(th_begin() == VTOR_OK);
    memset(v, fill, sizeof v);
    for (i = 0U; i < n; i++)
    {
        uint32_t key = (i * 7919U) % n;
        uint8_t k[4] = {0U, 0U, (uint8_t)(key >> 8), (uint8_t)key};
        TK_REQUIRE(th_put(0U, k, 4U, v, sizeof v) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* Writes that go from one leaf to another, and back, leave every leaf they
 * wrote named by the transaction's marker stacks (the commit and recovery
 * place markers by them). */
static void test_stacks_name_every_written_leaf(void)
{
    static const uint32_t order[] = {1U, 2U, 1U, 3U, 290U, 291U, 1U, 150U, 290U, 2U};
    uint8_t v[30];
    uint32_t i;
    th_replicas = 2U;
    /* The writes below must rewrite no leaf: a rewrite names the whole
     * tree. */
    load_scattered_keys(300U, 7U, 9U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    memset(v, 7, sizeof v);
    for (i = 0U; i < sizeof order / sizeof order[0]; i++)
    {
        uint8_t k[4] = {0U, 0U, (uint8_t)(order[i] >> 8), (uint8_t)order[i]};
        uint64_t root = th_root_slot(&th_db.superblock, th_slot(0U))->replicas[0];
        v[0] = (uint8_t)i;
        TK_REQUIRE(th_put(0U, k, 4U, v, sizeof v) == VTOR_OK);
        TK_REQUIRE(th_root_slot(&th_db.superblock, th_slot(0U))->replicas[0] == root);
    }
    /* No leaf was rewritten: every one the writes touched is in the list. */
    TK_REQUIRE(th_db.touched_blocks_count >= 3U);
    for (i = 0U; i < sizeof order / sizeof order[0]; i++)
    {
        uint8_t k[4] = {0U, 0U, (uint8_t)(order[i] >> 8), (uint8_t)order[i]};
        vtor_betree_cursor_t at;
        uint64_t ids[VTOR_BETREE_MAX_DEPTH + 1U];
        uint8_t back[30];
        uint32_t len = 0U;
        uint32_t d;
        bool named = false;
        uint8_t s;
        TK_REQUIRE(vtor_betree_locate_(&th_txn, th_root_slot(&th_db.superblock, th_slot(0U)), 2U, k, 4U, back, sizeof back,
                                       &len, &at, th_owner(0U)) == VTOR_OK);
        TK_REQUIRE(at.valid && at.depth >= 1U);
        for (d = 0U; d < at.depth; d++)
        {
            ids[d] = at.path_ids[d];
        }
        ids[at.depth] = at.leaf.replicas[0];
        for (s = 0U; s < th_db.marker_stacks_pending_count; s++)
        {
            named = named || stack_names(&th_db.marker_stacks_pending[s], ids, at.depth + 1U);
        }
        if (!named)
        {
            TK_FAIL("the leaf of key %u is in no marker stack", (unsigned)order[i]);
        }
    }
    th_rollback();
}
/* The leaf of key k in tree 0 as a writer's lookup finds it (0: not found). */
static uint64_t leaf_of(uint32_t k, vtor_betree_cursor_t *at)
{
    uint8_t key[4] = {0U, 0U, (uint8_t)(k >> 8), (uint8_t)k};
    uint8_t back[30];
    uint32_t len = 0U;
    bool found = vtor_betree_locate_(&th_txn, th_root_slot(&th_db.superblock, th_slot(0U)), 2U, key, 4U, back, sizeof back,
                                     &len, at, th_owner(0U)) == VTOR_OK &&
                 at->valid;
    return found ? at->leaf.replicas[0] : 0U;
}

/* Entries of the touched list that name a node. */
static uint32_t listed_times(uint64_t node)
{
    uint32_t n = 0U;
    uint16_t i;
    for (i = 0U; i < th_db.touched_blocks_count; i++)
    {
        n += th_db.touched_blocks[i].replicas[0] == node ? 1U : 0U;
    }
    return n;
}

/* Whether node is one of ids[0 .. n). */
static bool among(uint64_t node, const uint64_t *ids, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        if (ids[i] == node)
        {
            return true;
        }
    }
    return false;
}

/* The touched list names every node a transaction wrote exactly once, and
 * no leaf the writer only looked up: whether the write followed a lookup of
 * its own (the cursor's append) or took a descent, went back to a node
 * written many nodes before, or went to one whose lookup came long before.
 * (With program pages a write may move its leaf: the leaf before and after
 * it count as written.) */
static void test_touched_list_holds_written_nodes_once(void)
{
    /* Key, and how: 'L' a writer's lookup only, 'P' a write by descent, 'A'
     * a lookup and the append at its cursor. */
    static const struct
    {
        const char *ops;
        uint32_t keys[12];
    } cases[] = {
        {"A", {1U}},
        {"LP", {1U, 1U}},
        {"LA", {600U, 1U}},
        {"PAPAP", {1U, 900U, 1U, 2U, 900U}},
        {"LPLAPL", {290U, 1U, 1U, 290U, 150U, 3U}},
        {"AAAAAAAAPA", {10U, 110U, 210U, 310U, 410U, 510U, 610U, 710U, 10U, 110U}},
        {"LLLLLLLAAP", {10U, 110U, 210U, 310U, 410U, 510U, 610U, 10U, 710U, 610U}},
    };
    uint8_t v[30];
    uint32_t w;
    uint32_t i;
    th_replicas = 2U;
    load_scattered_keys(1000U, 5U, 11U);
    memset(v, 5, sizeof v);
    for (w = 0U; w < sizeof cases / sizeof cases[0]; w++)
    {
        uint64_t written[24];
        uint64_t looked[12];
        uint32_t nw = 0U;
        uint32_t nl = 0U;
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; cases[w].ops[i] != '\0'; i++)
        {
            uint32_t key = cases[w].keys[i];
            uint8_t k[4] = {0U, 0U, (uint8_t)(key >> 8), (uint8_t)key};
            vtor_block_ref_t *slot = th_root_slot(&th_db.superblock, th_slot(0U));
            vtor_betree_cursor_t at;
            uint64_t leaf = leaf_of(key, &at);
            TK_REQUIRE(leaf != 0U);
            v[0] = (uint8_t)(w + i);
            if (cases[w].ops[i] == 'L')
            {
                looked[nl++] = leaf;
                continue;
            }
            if (cases[w].ops[i] == 'A')
            {
                TK_REQUIRE(vtor_betree_apply_at_(&th_txn, &at, slot, (uint8_t)VTOR_MSG_INSERT, k, 4U, v, sizeof v, slot, 2U,
                                                 th_owner(0U)) == VTOR_OK);
            }
            else
            {
                TK_REQUIRE(th_put(0U, k, 4U, v, sizeof v) == VTOR_OK);
            }
            written[nw++] = leaf;
            written[nw] = leaf_of(key, &at);
            TK_REQUIRE(written[nw] != 0U);
            nw++;
        }
        TK_CHECK(!th_db.touched_overflowed);
        for (i = 0U; i < th_db.touched_blocks_count; i++)
        {
            if (listed_times(th_db.touched_blocks[i].replicas[0]) != 1U)
            {
                TK_FAIL("case %u: node %u listed more than once", (unsigned)w, (unsigned)th_db.touched_blocks[i].replicas[0]);
            }
        }
        for (i = 0U; cases[w].ops[i] != '\0'; i++)
        {
            vtor_betree_cursor_t at;
            uint64_t now = leaf_of(cases[w].keys[i], &at);
            if (cases[w].ops[i] != 'L' && listed_times(now) != 1U)
            {
                TK_FAIL("case %u: the leaf of written key %u is not listed", (unsigned)w, (unsigned)cases[w].keys[i]);
            }
        }
        for (i = 0U; i < nl; i++)
        {
            if (!among(looked[i], written, nw) && listed_times(looked[i]) != 0U)
            {
                TK_FAIL("case %u: leaf %u only looked up, but listed", (unsigned)w, (unsigned)looked[i]);
            }
        }
        th_rollback();
    }
}

#define CURSOR_CASES TK_CASE(test_stacks_name_every_written_leaf), TK_CASE(test_touched_list_holds_written_nodes_once),
#else
/* Compact code's writer keeps no cursor to look a leaf up with. */
#define CURSOR_CASES
#endif

typedef struct
{
    uint32_t seen;
} count_t;

static void count_visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    (void)key;
    (void)klen;
    (void)val;
    (void)vlen;
    ((count_t *)ctx)->seen++;
}

/* A transaction whose list ran over places its markers by walking the
 * trees; running the writer again adds no second marker. */
static void test_markers_by_tree_walk(void)
{
    uint32_t i;
    count_t c;
    uint32_t before = 0U;
    vtor_block_ref_t root;
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 8U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < 700U; i++)
    {
        uint8_t k[4] = {(uint8_t)(i >> 8), (uint8_t)i, 1, 2};
        uint8_t v[30];
        memset(v, (int)i, sizeof v);
        TK_REQUIRE(th_put(i % 2U, k, 4U, v, sizeof v) == VTOR_OK);
    }
    th_db.touched_overflowed = true;
    TK_REQUIRE(th_commit() == VTOR_OK);
    root = th_db.superblock.table_roots[th_slot(0U)];
    TK_REQUIRE(vtor_cache_record_count(&th_db.rcache, &root, 2U, th_owner(0U), &before) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_write_commit_markers_(&th_db), VTOR_OK);
    {
        uint32_t after = 0U;
        TK_REQUIRE(vtor_cache_record_count(&th_db.rcache, &root, 2U, th_owner(0U), &after) == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(after, before);
    }
    /* After the handle moves on, only the markers make the records count. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < 2U; i++)
    {
        memset(&c, 0, sizeof c);
        TK_CHECK_EQ(th_walk(i, th_db.superblock.commit_seq, count_visit, &c, NULL), 0);
        TK_CHECK_EQ_U(c.seen, 350U);
    }
    th_rollback();
    TK_REQUIRE(th_mount() == VTOR_OK);
    memset(&c, 0, sizeof c);
    TK_CHECK_EQ(th_walk(1U, th_db.superblock.commit_seq, count_visit, &c, NULL), 0);
    TK_CHECK_EQ_U(c.seen, 350U);
}

/* Gives up every cached tree node the way eviction does (a pending page is
 * sealed, the cache keeps what it knows of the node, then frees the slot),
 * so the commit has to mark nodes it no longer holds. */
static void evict_tree_nodes(bool keep)
{
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *s = &th_db.rcache.slots[i];
        if (s->valid && s->owner_id < VTOR_OWNER_SB)
        {
            /* A slot with a pending page (byte mode: tree records that wait
             * for their write) is sealed before it is given up. */
            if (s->after_offset > s->flushed_offset)
            {
                TK_REQUIRE(vtor_cache_seal_slot_(&th_db.rcache, s) == 0);
            }
            if (keep)
            {
                vtor_cache_evicted_keep_(&th_db.rcache, s);
            }
            vtor_rcache_free_slot_(&th_db.rcache, s);
        }
    }
}

/* Rewrites of a transaction: n writes to the first keys keys in a
 * scattered order, each key's value set by salt. */
static void rewrite_keys_of(uint32_t n, uint32_t salt, uint32_t keys)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        uint32_t key = (i * 7919U + salt) % keys;
        uint8_t k[4] = {0U, 0U, (uint8_t)(key >> 8), (uint8_t)key};
        uint8_t v[30];
        memset(v, (int)(key + salt + 1U), sizeof v);
        TK_REQUIRE(th_put(key % 2U, k, 4U, v, sizeof v) == VTOR_OK);
    }
}

/* One committed transaction of keys 0 .. n - 1, alternately in both trees. */
static void load_keys(uint32_t n)
{
    uint32_t i;
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < n; i++)
    {
        uint8_t k[4] = {0U, 0U, (uint8_t)(i >> 8), (uint8_t)i};
        uint8_t v[30];
        memset(v, (int)i, sizeof v);
        TK_REQUIRE(th_put(i % 2U, k, 4U, v, sizeof v) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* Every tenth key of 600, reaching most leaves of both trees. */
static void rewrite_keys(uint32_t n, uint32_t salt)
{
    rewrite_keys_of(n, salt, 600U);
}

/* Nodes written and then evicted before the commit take their markers
 * (in byte-mode builds without being read again), through the listed nodes
 * and through the tree walk: the device ends byte for byte as when every node stayed cached, and
 * the records count once the handle moves on and after a restart. A node
 * loaded again and written on after its eviction (then dropped without
 * being remembered) is marked the usual way, behind its newer records. */
static void test_markers_of_evicted_nodes(void)
{
    static const struct
    {
        bool walk;
        bool reload;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    size_t bytes = 0U;
    uint8_t *kept = NULL;
    uint32_t w;
    for (w = 0U; w < sizeof cases / sizeof cases[0]; w++)
    {
        uint32_t pass;
        for (pass = 0U; pass < 2U; pass++)
        {
            const bool evict = pass == 1U;
            uint64_t reads = 0U;
            uint32_t t;
            count_t c;
            th_replicas = 2U;
            th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 12U);
            if (kept == NULL)
            {
                bytes = (size_t)th_sim.cfg.block_count * th_sim.cfg.block_size;
                kept = (uint8_t *)malloc(bytes);
                TK_REQUIRE(kept != NULL);
            }
            load_keys(600U);
            TK_REQUIRE(th_begin() == VTOR_OK);
            rewrite_keys(60U, 0U);
            th_db.touched_overflowed = cases[w].walk;
            if (evict)
            {
                evict_tree_nodes(true);
            }
            if (cases[w].reload)
            {
                rewrite_keys(60U, 3U);
                if (evict)
                {
                    evict_tree_nodes(false);
                }
            }
            reads = th_sim.counters.read_ops;
            TK_REQUIRE(th_commit() == VTOR_OK);
            TK_CHECK(!th_markers_due);
            if (evict && !cases[w].walk && !cases[w].reload && VTOR_PROGRAM_PAGE_SIZE == 0U && !VTOR_COMPACT_CODE)
            {
                /* Only listed nodes, all evicted: not one was read back. (In
                 * program-page builds they are: a marker waits in its
                 * node's cached page for the next commit's records. Compact
                 * code keeps nothing of evicted nodes and reads them.) */
                TK_CHECK_EQ_U(th_sim.counters.read_ops, reads);
            }
            /* In program-page builds an eviction seals the node's page, so
             * writes after it start on the next page: only the runs without
             * such writes end alike there. Markers that wait in cached pages
             * for the next commit are written first. */
            TK_REQUIRE(vtor_cache_seal_all_dirty_(&th_db.rcache) == VTOR_CACHE_OK);
            if (!evict)
            {
                memcpy(kept, th_sim.image, bytes);
            }
            else if ((VTOR_PROGRAM_PAGE_SIZE == 0U || !cases[w].reload) && memcmp(kept, th_sim.image, bytes) != 0)
            {
                TK_FAIL("walk %u: the device differs from the run whose nodes stayed cached", (unsigned)w);
            }
            TK_REQUIRE(th_begin() == VTOR_OK);
            for (t = 0U; t < 2U; t++)
            {
                memset(&c, 0, sizeof c);
                TK_CHECK_EQ(th_walk(t, th_db.superblock.commit_seq, count_visit, &c, NULL), 0);
                TK_CHECK_EQ_U(c.seen, 300U);
            }
            th_rollback();
            TK_REQUIRE(th_mount() == VTOR_OK);
            for (t = 0U; t < 2U; t++)
            {
                memset(&c, 0, sizeof c);
                TK_CHECK_EQ(th_walk(t, th_db.superblock.commit_seq, count_visit, &c, NULL), 0);
                TK_CHECK_EQ_U(c.seen, 300U);
            }
        }
    }
    free(kept);
}

/* What the nodes of the trees hold of one commit sequence. */
typedef struct
{
    uint64_t seq;
    uint32_t nodes;
    uint32_t due;          /* nodes with a tree record of seq */
    uint32_t due_internal; /* of them, internal nodes */
    uint32_t wrong;        /* nodes whose marker count of seq is not 1 when due, 0 otherwise */
} marker_audit_t;

static void audit_node(const vtor_block_ref_t *ref, uint8_t rc, uint16_t owner, void *ctx)
{
    marker_audit_t *a = (marker_audit_t *)ctx;
    uint32_t count = 0U;
    uint32_t markers = 0U;
    uint32_t records = 0U;
    bool internal = false;
    uint32_t i;
    a->nodes++;
    TK_REQUIRE(vtor_cache_record_count(&th_db.rcache, ref, rc, owner, &count) == VTOR_CACHE_OK);
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        TK_REQUIRE(vtor_cache_read_record(&th_db.rcache, ref, rc, owner, i, &type, NULL, 0U, NULL, &seq) == VTOR_CACHE_OK);
        if (i == 0U)
        {
            internal = type == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
        }
        if (seq != a->seq)
        {
            continue;
        }
        if (type == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            markers++;
        }
        else
        {
            records++;
        }
    }
    if (records > 0U)
    {
        a->due++;
        a->due_internal += internal ? 1U : 0U;
    }
    if (markers != (records > 0U ? 1U : 0U))
    {
        a->wrong++;
    }
}

static marker_audit_t audit_markers(uint64_t seq)
{
    marker_audit_t a;
    uint32_t t;
    memset(&a, 0, sizeof a);
    a.seq = seq;
    for (t = 0U; t < 2U; t++)
    {
        TK_CHECK_EQ(th_walk_nodes(t, seq, audit_node, &a), 0);
    }
    return a;
}

/* Gives up every step-th cached tree node, remembered by the cache or not. */
static void evict_every(uint32_t step, bool keep)
{
    uint32_t i;
    uint32_t n = 0U;
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *s = &th_db.rcache.slots[i];
        if (!s->valid || s->owner_id >= VTOR_OWNER_SB || (n++ % step) != 0U)
        {
            continue;
        }
        if (s->after_offset > s->flushed_offset)
        {
            TK_REQUIRE(vtor_cache_seal_slot_(&th_db.rcache, s) == 0);
        }
        if (keep)
        {
            vtor_cache_evicted_keep_(&th_db.rcache, s);
        }
        vtor_rcache_free_slot_(&th_db.rcache, s);
    }
}

/* A fresh device of the given replicas, one committed transaction of keys
 * 0 .. n - 1 alternately in both trees, and the next transaction begun:
 * its sequence in *seq. */
static void begin_after_load(uint8_t replicas, uint64_t seed, uint32_t n, uint64_t *seq)
{
    th_replicas = replicas;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    load_keys(n);
    TK_REQUIRE(th_begin() == VTOR_OK);
    *seq = th_db.superblock.commit_seq;
}

/* Every node written by a commit ends with exactly one marker of it, and no
 * other node gets one, whichever way the walk finds a node: in its cache
 * slot, through what the cache remembers of it, or loaded again; whether
 * the list or the walk places them; and when the writer runs again over
 * nodes that hold their marker already (cached or evicted). */
static void test_every_written_node_marked_once(void)
{
    static const struct
    {
        uint8_t replicas;
        bool walk;
        uint32_t evict_step; /* 0: none */
        bool keep;           /* evicted nodes remembered */
        uint32_t again_step; /* writer run again (same way) after this eviction (0: none, 1000: kept cached) */
        uint32_t rewrites;   /* 240: leaves and roots rewritten; 24: appends to leaves under their old pivots */
    } cases[] = {
        {1U, true, 0U, false, 1000U, 240U}, {2U, true, 0U, false, 1000U, 240U}, {1U, true, 1U, true, 1U, 240U},
        {2U, true, 1U, false, 0U, 240U},    {1U, true, 2U, true, 3U, 240U},     {2U, true, 3U, false, 2U, 240U},
        {1U, false, 0U, false, 1000U, 240U}, {2U, false, 2U, true, 1U, 240U},  {1U, true, 0U, false, 1000U, 24U},
        {2U, true, 2U, true, 1U, 24U},      {1U, false, 0U, false, 2U, 24U},
    };
    uint32_t w;
    for (w = 0U; w < sizeof cases / sizeof cases[0]; w++)
    {
        marker_audit_t a;
        uint64_t seq = 0U;
        /* The rewrites go to the first 600 keys only, so the leaves of the
         * others hold nothing of the commit. */
        begin_after_load(cases[w].replicas, 20U + w, 1600U, &seq);
        rewrite_keys(cases[w].rewrites, w);
        th_db.touched_overflowed = cases[w].walk;
        if (cases[w].evict_step > 0U)
        {
            evict_every(cases[w].evict_step, cases[w].keep);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        TK_CHECK(!th_markers_due);
        a = audit_markers(seq);
        TK_CHECK(a.due > 8U);
        TK_CHECK(a.due_internal > 0U || cases[w].rewrites < 240U);
        TK_CHECK(a.due < a.nodes);
        if (a.wrong != 0U)
        {
            TK_FAIL("case %u: %u of %u nodes (%u due) hold a wrong number of markers", (unsigned)w, (unsigned)a.wrong,
                    (unsigned)a.nodes, (unsigned)a.due);
        }
        if (cases[w].again_step > 0U)
        {
            marker_audit_t b;
            uint64_t writes;
            if (cases[w].again_step < 1000U)
            {
                evict_every(cases[w].again_step, true);
            }
            writes = th_sim.counters.program_ops + th_sim.counters.erases;
            th_db.touched_overflowed = cases[w].walk;
            TK_CHECK_EQ(vtor_write_commit_markers_(&th_db), VTOR_OK);
            /* Nothing is left to write: not a marker, nor a node moved to
             * make room for one. */
            TK_CHECK_EQ_U(th_sim.counters.program_ops + th_sim.counters.erases, writes);
            b = audit_markers(seq);
            TK_CHECK_EQ_U(b.due, a.due);
            if (b.wrong != 0U)
            {
                TK_FAIL("case %u, writer again: %u of %u nodes hold a wrong number of markers", (unsigned)w,
                        (unsigned)b.wrong, (unsigned)b.nodes);
            }
        }
    }
}

#if !VTOR_COMPACT_CODE
/* Whether a cached node holds a record of seq other than a marker. */
static bool slot_holds_records_of(const vtor_rcache_slot_t *s, uint64_t seq)
{
    uint32_t i;
    for (i = 0U; i < s->valid_records; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        if (vtor_rd_slot_record_(s, i, &hdr, &p) && hdr.commit_seq == seq && hdr.type != (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            return true;
        }
    }
    return false;
}

/* A commit whose list ran over marks the leaves it wrote that are still
 * cached from their slots before the walk: each then holds its marker and
 * has its touched bit cleared (the walk passes it by), while a leaf the
 * transaction replaced after writing to it, cached still, takes none. The
 * walk then marks the internal nodes: every node of the trees ends with
 * exactly one marker when due. Hot keys make leaves fill and be replaced
 * within the transaction. */
static void test_cached_leaves_marked_before_the_walk(void)
{
    static const struct
    {
        uint8_t replicas;
        uint32_t keys;     /* distinct keys rewritten */
        uint32_t rewrites; /* writes of the transaction */
        bool replaced;     /* some leaf written to is replaced within it */
    } cases[] = {
        {1U, 600U, 240U, false}, {2U, 600U, 240U, false}, {1U, 40U, 1500U, true}, {2U, 40U, 1500U, true},
    };
    uint32_t w;
    for (w = 0U; w < sizeof cases / sizeof cases[0]; w++)
    {
        marker_audit_t a;
        uint64_t seq = 0U;
        uint32_t marked = 0U;
        uint32_t replaced = 0U;
        uint32_t i;
        begin_after_load(cases[w].replicas, 40U + w, 1600U, &seq);
        for (i = 0U; i * 40U < cases[w].rewrites; i++)
        {
            rewrite_keys_of(40U, w + i, cases[w].keys);
        }
        th_db.touched_overflowed = true;
        TK_REQUIRE(th_commit_record() == VTOR_OK);
        vtor_markers_place_cached_leaves_(&th_db);
        for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
        {
            const vtor_rcache_slot_t *s = &th_db.rcache.slots[i];
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            if (!s->valid || s->owner_id >= VTOR_OWNER_SB || !vtor_rd_slot_record_(s, 0U, &hdr, &p) ||
                !vtor_rd_is_leaf_type_(hdr.type) || !slot_holds_records_of(s, seq))
            {
                continue;
            }
            if (vtor_block_bit_test_(th_db.retire_bitmap_txn, s->logical_block_id))
            {
                replaced++;
                TK_CHECK(!vtor_rd_marker_seen_(s, seq));
                continue;
            }
            marked++;
            TK_CHECK(vtor_rd_marker_seen_(s, seq));
            TK_CHECK(!vtor_block_bit_test_(th_db.touched_ancestor_bitmap_txn, s->logical_block_id));
        }
        /* A leaf the transaction started and replaced leaves the cache
         * with its waiting records: it takes no marker either. */
        for (i = (uint32_t)VTOR_METADATA_BLOCKS; i < (uint32_t)VTOR_BLOCK_COUNT; i++)
        {
            const vtor_rcache_slot_t *s = vtor_rcache_find_(&th_db.rcache, i);
            if (vtor_block_bit_test_(th_db.alloc_bitmap_txn, i) && vtor_block_bit_test_(th_db.retire_bitmap_txn, i) &&
                (s == NULL || !s->valid))
            {
                replaced++;
            }
        }
        TK_CHECK(marked >= 2U);
        TK_CHECK(replaced > 0U || !cases[w].replaced);
        TK_REQUIRE(th_commit_markers() == VTOR_OK);
        TK_CHECK(!th_markers_due);
        a = audit_markers(seq);
        TK_CHECK(a.due_internal > 0U);
        if (a.wrong != 0U)
        {
            TK_FAIL("case %u: %u of %u nodes (%u due) hold a wrong number of markers", (unsigned)w, (unsigned)a.wrong,
                    (unsigned)a.nodes, (unsigned)a.due);
        }
    }
}

#define CACHED_LEAF_CASES TK_CASE(test_cached_leaves_marked_before_the_walk),
#else
/* Compact code leaves every marker of a list that ran over to the walk. */
#define CACHED_LEAF_CASES
#endif

/* ---- A node that takes no marker below a full parent ---------------------- */
/* A commit's marker torn by a power cut leaves bytes behind the node's last
 * record: the open copies the node to a fresh block and re-points its
 * parent. When the parent has no room left for that pivot, the parent is
 * rewritten with its live pivots (a copy of its records would be as full).
 * Here the root of a two-level tree is filled with pivots up to the room
 * kept for its marker; a one-row commit below it is cut at every program
 * and erase, and vtor_init must open every image with the rows intact. */

#define FP_KEYS 300U

static struct
{
    uint64_t root;  /* the root block the setup leaves */
    uint32_t moved; /* restarts that moved the root to a copy */
} fp;

static void fp_key(uint32_t i, uint8_t k[4])
{
    k[0] = (uint8_t)(i >> 24);
    k[1] = (uint8_t)(i >> 16);
    k[2] = (uint8_t)(i >> 8);
    k[3] = (uint8_t)i;
}

/* Appends the root's newest pivot again (it names the same child) until the
 * next pivot would eat into the room kept for the marker. */
static int fp_fill_root(void)
{
    vtor_block_ref_t root = *th_root_slot(&th_db.superblock, th_slot(0U));
    uint8_t rc = th_root_rc(&th_db.superblock, th_slot(0U));
    uint16_t owner = th_owner(0U);
    uint8_t payload[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t count = 0U;
    uint32_t len = 0U;
    uint8_t type = 0U;
    if (th_begin() != VTOR_OK || vtor_cache_record_count(&th_db.rcache, &root, rc, owner, &count) != VTOR_CACHE_OK)
    {
        return 1;
    }
    while (type != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
    {
        if (count == 0U || vtor_cache_read_record(&th_db.rcache, &root, rc, owner, --count, &type, payload,
                                                  sizeof payload, &len, NULL) != VTOR_CACHE_OK)
        {
            return 1;
        }
    }
    for (;;)
    {
        const vtor_rcache_slot_t *s = vtor_walk_slot_locked_(&th_db, &root, rc, owner);
        uint32_t after;
        if (s == NULL)
        {
            return 1;
        }
        after = s->after_offset;
        VTOR_RCACHE_LOCK_RELEASE(&th_db.rcache);
        if (!vtor_tree_record_fits_after_(after, (uint8_t)VTOR_REC_INTERNAL_PIVOT, (uint16_t)len, NULL))
        {
            break;
        }
        if (vtor_cache_append_record(&th_db.rcache, &root, rc, owner, (uint8_t)VTOR_REC_INTERNAL_PIVOT, payload,
                                     (uint16_t)len, th_db.superblock.commit_seq, NULL) != VTOR_CACHE_OK)
        {
            return 1;
        }
    }
    vtor_touched_blocks_record_(&th_db, &root, rc, owner);
    fp.root = root.replicas[0];
    return th_commit() == VTOR_OK ? 0 : 1;
}

static int fp_setup(flashsim_t *sim, void *user)
{
    uint32_t i;
    (void)user;
    th_dev = sim;
    th_format_dev();
    if (th_begin() != VTOR_OK)
    {
        return 1;
    }
    for (i = 0U; i < FP_KEYS; i++)
    {
        uint8_t k[4];
        uint8_t v[30];
        fp_key(i, k);
        memset(v, (int)i, sizeof v);
        if (th_put(0U, k, 4U, v, sizeof v) != VTOR_OK)
        {
            return 1;
        }
    }
    return th_commit() == VTOR_OK ? fp_fill_root() : 1;
}

/* Rewrites the last key, in the rightmost leaf, which has room for it. */
static int fp_workload(flashsim_t *sim, void *user)
{
    uint8_t k[4];
    uint8_t v[30];
    (void)user;
    th_dev = sim;
    if (th_mount() != VTOR_OK || th_begin() != VTOR_OK)
    {
        return 1;
    }
    fp_key(FP_KEYS - 1U, k);
    memset(v, 0xA5, sizeof v);
    if (th_put(0U, k, 4U, v, sizeof v) != VTOR_OK)
    {
        th_rollback();
        return 1;
    }
    return th_commit() == VTOR_OK ? 0 : 1;
}

typedef struct
{
    uint32_t seen;
    uint32_t wrong;
} fp_rows_t;

static void fp_visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    fp_rows_t *r = (fp_rows_t *)ctx;
    uint32_t i = klen == 4U ? ((uint32_t)key[0] << 24 | (uint32_t)key[1] << 16 | (uint32_t)key[2] << 8 | key[3]) : 0U;
    bool ok = klen == 4U && vlen == 30U && i < FP_KEYS &&
              (val[0] == (uint8_t)i || (i == FP_KEYS - 1U && val[0] == 0xA5U)) && val[29] == val[0];
    r->seen++;
    r->wrong += ok ? 0U : 1U;
}

static int fp_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    static vtor_db_t db;
    fp_rows_t rows;
    vtor_status_t st;
    (void)user;
    (void)point;
    memset(&db, 0, sizeof db);
    st = vtor_init(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, NULL);
    if (st != VTOR_OK)
    {
        fprintf(stderr, "vtor_init gave %d\n", (int)st);
        return 1;
    }
    fp.moved += db.superblock.table_roots[th_slot(0U)].replicas[0] != fp.root ? 1U : 0U;
    th_dev = sim;
    memset(&rows, 0, sizeof rows);
    if (th_mount() != VTOR_OK || th_walk(0U, th_db.superblock.commit_seq, fp_visit, &rows, NULL) != 0 ||
        rows.seen != FP_KEYS || rows.wrong != 0U)
    {
        fprintf(stderr, "%u rows, %u wrong\n", (unsigned)rows.seen, (unsigned)rows.wrong);
        return 1;
    }
    return 0;
}

static void test_torn_marker_below_a_full_parent(void)
{
    flashsim_medium_t media[2];
    unsigned n = th_media(media);
    unsigned m;
    th_replicas = 2U;
    for (m = 0U; m < n; m++)
    {
        flashsim_sweep_result_t r;
        fp.moved = 0U;
        TK_CHECK_EQ(flashsim_sweep_sampled(flashsim_vtor_medium_config(media[m], 61U), 61U, NULL, fp_setup,
                                           fp_workload, fp_check, FLASHSIM_TEAR_PREFIX, 0U, &r),
                    0);
        TK_CHECK(r.points_run > 0U);
        /* On NOR some cut tore the leaf's marker: the root moved to its
         * rewrite. */
        TK_CHECK(media[m] != FLASHSIM_NOR || fp.moved > 0U);
    }
    th_dev = &th_sim;
}

TK_MAIN(TK_CASE(test_visibility_rule), TK_CASE(test_marker_stacks), TK_CASE(test_wildcard_is_a_stack_of_no_block),
        CURSOR_CASES
        TK_CASE(test_touched_list_overflow),
        TK_CASE(test_markers_by_tree_walk), TK_CASE(test_markers_of_evicted_nodes),
        TK_CASE(test_every_written_node_marked_once), CACHED_LEAF_CASES TK_CASE(test_torn_marker_below_a_full_parent))
