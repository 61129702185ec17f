/* Bit flips on the medium: damage in one replica of any node changes no
 * answer (the cache reads the intact copy and repairs the other); damage in
 * every replica of a node stops a write into it with a data-loss report
 * instead of writing over lost records. */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"

#define KEYS 600U

typedef struct
{
    uint32_t seen;
    int bad;
} check_t;

static void key_of(uint32_t i, uint8_t out[4])
{
    out[0] = (uint8_t)(i >> 24);
    out[1] = (uint8_t)(i >> 16);
    out[2] = (uint8_t)(i >> 8);
    out[3] = (uint8_t)i;
}

static void value_of(uint32_t i, uint8_t *out, uint32_t len)
{
    uint32_t k;
    for (k = 0U; k < len; k++)
    {
        out[k] = (uint8_t)(i * 7U + k);
    }
}

static void visit(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    check_t *c = (check_t *)ctx;
    uint8_t want[40];
    uint32_t i = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | key[3];
    value_of(i, want, sizeof want);
    if (klen != 4U || i != c->seen || vlen != sizeof want || memcmp(val, want, vlen) != 0)
    {
        c->bad = 1;
    }
    c->seen++;
}

static int tree_intact(void)
{
    check_t c;
    memset(&c, 0, sizeof c);
    return th_walk(0U, th_db.superblock.commit_seq, visit, &c, NULL) == 0 && !c.bad && c.seen == KEYS;
}

static void build(uint8_t replicas, uint64_t seed)
{
    uint32_t i;
    flashsim_medium_t media[2];
    th_replicas = replicas;
    (void)th_media(media);
    th_format(media[0], seed);
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; i < KEYS; i++)
    {
        uint8_t k[4];
        uint8_t v[40];
        key_of(i, k);
        value_of(i, v, sizeof v);
        TK_REQUIRE(th_put(0U, k, 4U, v, sizeof v) == VTOR_OK);
    }
    TK_REQUIRE(th_commit() == VTOR_OK);
}

/* Flips one byte inside the written part of one replica's image. */
static void flip(uint64_t logical_id, uint64_t salt)
{
    static uint8_t img[VTOR_BLOCK_SIZE];
    uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(logical_id) * VTOR_BLOCKS_PER_LOGICAL);
    uint32_t used = VTOR_BLOCK_SIZE;
    uint32_t off;
    uint32_t b;
    uint8_t x;
    for (b = 0U; b < VTOR_BLOCKS_PER_LOGICAL; b++)
    {
        memcpy(img + (size_t)b * VTOR_PHYSICAL_BLOCK_SIZE, flashsim_block(th_dev, dev + b), VTOR_PHYSICAL_BLOCK_SIZE);
    }
    while (used > 0U && img[used - 1U] == 0xFFU)
    {
        used--;
    }
    if (used == 0U)
    {
        return;
    }
    off = (uint32_t)(salt % used);
    x = (uint8_t)(img[off] ^ (uint8_t)(1U << (salt % 8U)));
    flashsim_poke(th_dev, dev + off / VTOR_PHYSICAL_BLOCK_SIZE, off % VTOR_PHYSICAL_BLOCK_SIZE, &x, 1U);
}

static void test_one_replica_flipped_changes_nothing(void)
{
    static uint32_t reach[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint8_t rc;
    for (rc = 2U; rc <= 4U; rc++)
    {
        uint64_t id;
        unsigned nodes = 0U;
        build(rc, 40U + rc);
        memset(reach, 0, sizeof reach);
        TK_REQUIRE(th_walk_reach(0U, th_db.superblock.commit_seq, NULL, NULL, NULL, reach) == 0);
        for (id = 0U; id < VTOR_BLOCK_COUNT; id++)
        {
            if (!vtor_block_bit_test_(reach, id))
            {
                continue;
            }
            /* Every replica block of every node, one at a time. */
            flip(id, id * 2654435761U + rc);
            TK_REQUIRE(th_mount() == VTOR_OK);
            if (!tree_intact())
            {
                TK_FAIL("%u replicas: a flip in block %llu changed the tree", (unsigned)rc, (unsigned long long)id);
                return;
            }
            nodes++;
        }
        TK_CHECK(nodes >= 3U * rc);
        /* The database goes on, and finds its data again. */
        TK_REQUIRE(th_begin() == VTOR_OK);
        {
            uint8_t k[4];
            key_of(KEYS - 1U, k);
            TK_CHECK_EQ(th_del(0U, k, 4U), VTOR_OK);
        }
        th_rollback();
        TK_REQUIRE(th_mount() == VTOR_OK);
        TK_CHECK(tree_intact());
    }
}

/* Record 0 of the root leaf damaged in every replica: the leaf's content is
 * lost, and an insert reports it instead of starting the leaf afresh. */
static void test_every_replica_flipped_is_reported(void)
{
    uint8_t rc;
    for (rc = 1U; rc <= 2U; rc++)
    {
        vtor_block_ref_t root;
        uint8_t k[4] = {9, 9, 9, 9};
        uint8_t v[8] = {0};
        uint8_t r;
        uint32_t i;
        th_replicas = rc;
        th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 60U + rc);
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < 5U; i++)
        {
            key_of(i, k);
            TK_REQUIRE(th_put(0U, k, 4U, v, sizeof v) == VTOR_OK);
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        root = th_db.superblock.table_roots[th_slot(0U)];
        for (r = 0U; r < rc; r++)
        {
            uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(root.replicas[r]) * VTOR_BLOCKS_PER_LOGICAL);
            uint8_t x = (uint8_t)(flashsim_block(th_dev, dev)[3] ^ 0x10U);
            flashsim_poke(th_dev, dev, 3U, &x, 1U);
        }
        TK_REQUIRE(th_mount() == VTOR_OK);
        th_data_loss_events = 0U;
        TK_REQUIRE(th_begin() == VTOR_OK);
        key_of(100U, k);
        TK_CHECK_EQ(th_put(0U, k, 4U, v, sizeof v), VTOR_ERR_CORRUPT);
        TK_CHECK(th_data_loss_events > 0U);
        th_rollback();
    }
}

/* The root and the nodes its pivots name. */
static uint32_t collect_nodes(vtor_block_ref_t *out, uint32_t cap)
{
    vtor_block_ref_t root = th_db.superblock.table_roots[th_slot(0U)];
    uint32_t count = 0U;
    uint32_t n = 0U;
    uint32_t i;
    out[n++] = root;
    if (vtor_cache_record_count(&th_db.rcache, &root, th_replicas, th_owner(0U), &count) != VTOR_CACHE_OK)
    {
        return 0U;
    }
    for (i = 0U; i < count && n < cap; i++)
    {
        static uint8_t buf[VTOR_BLOCK_SIZE];
        uint8_t type = 0U;
        uint32_t len = 0U;
        const uint8_t *pk = NULL;
        uint8_t pkl = 0U;
        const uint8_t *fat = NULL;
        if (vtor_cache_read_record(&th_db.rcache, &root, th_replicas, th_owner(0U), i, &type, buf, sizeof buf,
                                   &len, NULL) != VTOR_CACHE_OK)
        {
            return 0U;
        }
        if (type == (uint8_t)VTOR_REC_INTERNAL_PIVOT &&
            vtor_unpack_internal_pivot(buf, (uint16_t)len, th_replicas, &pkl, &pk, &fat))
        {
            vtor_block_ref_unpack(fat, th_replicas, &out[n++]);
        }
    }
    return n;
}

/* The same bit of the same byte of every replica of a node, a third of the
 * way into its written bytes: records follow the damaged one. */
static void damage_every_replica(const vtor_block_ref_t *ref)
{
    uint8_t r;
    for (r = 0U; r < th_replicas; r++)
    {
        uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(ref->replicas[r]) * VTOR_BLOCKS_PER_LOGICAL);
        uint32_t used = VTOR_BLOCK_SIZE;
        uint32_t off;
        uint8_t x;
        while (used > 0U &&
               flashsim_block(th_dev, dev + (used - 1U) / VTOR_PHYSICAL_BLOCK_SIZE)[(used - 1U) % VTOR_PHYSICAL_BLOCK_SIZE] == 0xFFU)
        {
            used--;
        }
        off = used / 3U;
        x = (uint8_t)(flashsim_block(th_dev, dev + off / VTOR_PHYSICAL_BLOCK_SIZE)[off % VTOR_PHYSICAL_BLOCK_SIZE] ^ 0x04U);
        flashsim_poke(th_dev, dev + off / VTOR_PHYSICAL_BLOCK_SIZE, off % VTOR_PHYSICAL_BLOCK_SIZE, &x, 1U);
    }
}

/* Damage in the middle of a node's records, in every replica, is not a torn
 * tail: the records behind it are lost, and every answer that needs them is
 * an error with a data-loss report, never a shorter node taken as whole. */
static void test_mid_block_damage_is_reported(void)
{
    uint8_t rc;
    for (rc = 1U; rc <= 2U; rc++)
    {
        vtor_block_ref_t nodes[64];
        uint32_t n;
        uint32_t victim;
        unsigned lossy = 0U;
        build(rc, 70U + rc);
        n = collect_nodes(nodes, 64U);
        TK_REQUIRE(n >= 3U);
        for (victim = 0U; victim < n; victim++)
        {
            vtor_txn_t t;
            uint32_t i;
            uint32_t failed = 0U;
            vtor_status_t st;
            if (victim > 0U)
            {
                build(rc, 70U + rc);
                n = collect_nodes(nodes, 64U);
            }
            damage_every_replica(&nodes[victim]);
            th_data_loss_events = 0U;
            st = th_mount();
            TK_REQUIRE(st == VTOR_OK || st == VTOR_ERR_CORRUPT);
            t.db = &th_db;
            t.sb = &th_db.superblock;
            for (i = 0U; i < KEYS; i++)
            {
                uint8_t k[4];
                uint8_t v[64];
                uint8_t want[40];
                uint32_t len = 0U;
                key_of(i, k);
                value_of(i, want, sizeof want);
                st = vtor_betree_lookup(&t, &th_db.superblock.table_roots[th_slot(0U)], rc, k, 4U, v, sizeof v, &len,
                                        th_owner(0U));
                if (st == VTOR_OK && len == sizeof want && memcmp(v, want, sizeof want) == 0)
                {
                    continue;
                }
                if (st != VTOR_ERR_CORRUPT && st != VTOR_ERR_IO)
                {
                    TK_FAIL("%u replicas, node %u damaged: key %u gives %d", (unsigned)rc, (unsigned)victim, (unsigned)i,
                            (int)st);
                    return;
                }
                failed++;
            }
            if (failed > 0U)
            {
                TK_CHECK(th_data_loss_events > 0U);
                lossy++;
            }
            /* A full scan does not end as if the tree were whole. */
            {
                vtor_raw_iter_t *it = &th_db.rebuild_scan_buf_;
                uint32_t seen = 0U;
                st = vtor_raw_scan_open(&t, &th_db.superblock.table_roots[th_slot(0U)], rc, 0U, th_owner(0U), it);
                while (st == VTOR_OK)
                {
                    st = vtor_raw_scan_next(&t, it, NULL, 0U, NULL, NULL, 0U, NULL);
                    seen += st == VTOR_OK ? 1U : 0U;
                }
                if (failed > 0U)
                {
                    TK_CHECK(st != VTOR_DONE);
                }
                else
                {
                    TK_CHECK(st == VTOR_DONE && seen == KEYS);
                }
            }
        }
        /* Most nodes have their records behind the damaged byte. */
        TK_CHECK(lossy * 2U >= n);
    }
}

/* A reference that does not match the blocks it names reads nothing and
 * writes nothing: neither one of another generation than the node's, nor one
 * that names another node's block as a replica (the read takes the copy of
 * its own generation and never writes over the other node). */
static void test_mismatched_reference_writes_nothing(void)
{
    vtor_block_ref_t nodes[64];
    vtor_block_ref_t ref;
    uint32_t n;
    uint32_t count = 0U;
    uint64_t before;
    build(3U, 90U);
    n = collect_nodes(nodes, 64U);
    TK_REQUIRE(n >= 3U);
    TK_REQUIRE(vtor_cache_invalidate_all(&th_db.rcache) == VTOR_CACHE_OK);
    before = flashsim_mutations(th_dev);
    /* Another generation. */
    ref = nodes[1];
    ref.tag += 7U;
    TK_CHECK_EQ(vtor_cache_record_count(&th_db.rcache, &ref, 3U, th_owner(0U), &count), VTOR_CACHE_ERR_CORRUPT);
    /* Replica 1 names a block of another node. */
    ref = nodes[1];
    ref.replicas[1] = nodes[2].replicas[1];
    TK_CHECK_EQ(vtor_cache_record_count(&th_db.rcache, &ref, 3U, th_owner(0U), &count), VTOR_CACHE_OK);
    TK_CHECK(count > 0U);
    TK_CHECK_EQ_U(flashsim_mutations(th_dev), before);
    /* The other node and the tree are as they were. */
    TK_REQUIRE(vtor_cache_invalidate_all(&th_db.rcache) == VTOR_CACHE_OK);
    TK_REQUIRE(th_mount() == VTOR_OK);
    TK_CHECK(tree_intact());
}

TK_MAIN(TK_CASE(test_one_replica_flipped_changes_nothing), TK_CASE(test_every_replica_flipped_is_reported),
        TK_CASE(test_mid_block_damage_is_reported), TK_CASE(test_mismatched_reference_writes_nothing))
