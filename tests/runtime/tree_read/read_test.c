/* The tree's read side on trees written record by record: overflow chains,
 * routing and lookups, ascending, descending, prefix and range scans checked
 * against the keys the builder wrote, and damaged nodes and chains. Each case
 * runs for 1 to 4 replicas. */
/* The range scans and overflow chains are tested here whether or not the
 * schema's queries and rows use them. */
#define VTOR_WITH_RANGE_SCAN 1
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "rd_fixture.h"

/* ---- Overflow chains ---------------------------------------------------------- */

/* Blocks the running transaction retired so far. */
static unsigned retired_blocks(void)
{
    unsigned n = 0U;
    uint64_t id;
    for (id = 0U; id < VTOR_BLOCK_COUNT; id++)
    {
        if (vtor_block_bit_test_(rd_db.retire_bitmap_txn, id))
        {
            n++;
        }
    }
    return n;
}

static uint8_t g_big[5U * VTOR_BLOCK_SIZE];
static uint8_t g_out[5U * VTOR_BLOCK_SIZE + 16U];

static void fill_big(uint32_t len, uint32_t salt)
{
    uint32_t i;
    for (i = 0U; i < len; i++)
    {
        g_big[i] = (uint8_t)(i * 13U + salt + (i >> 8));
    }
}

/* Blocks of a chain, by following it on the device. */
static uint32_t chain_blocks(const uint8_t *ovf_ref, uint8_t n, vtor_block_ref_t *out, uint32_t cap)
{
    vtor_block_ref_t cur;
    uint32_t count = 0U;
    vtor_txn_t txn = rd_txn();
    vtor_block_ref_unpack(ovf_ref + 4, n, &cur);
    while (cur.replicas[0] != 0U && count < cap)
    {
        vtor_block_ref_t next;
        uint32_t len = 0U;
        uint8_t outcome = 0U;
        out[count++] = cur;
        if (vtor_rd_ovf_chunk_read_(&txn, &cur, n, RD_OWNER, NULL, 0U, &next, &len, &outcome) != VTOR_OK)
        {
            break;
        }
        cur = next;
    }
    return count;
}

static void test_overflow_round_trip(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        uint32_t cap = vtor_rd_ovf_chunk_capacity_(n);
        const uint32_t lens[] = {0U, 1U, cap - 1U, cap, cap + 1U, 2U * cap, 3U * cap + 7U};
        uint32_t t;
        rd_open();
        for (t = 0U; t < sizeof lens / sizeof lens[0]; t++)
        {
            vtor_txn_t txn = rd_txn();
            uint8_t ref[VTOR_OVF_REF_BYTES_MAX];
            vtor_block_ref_t blocks[8];
            uint32_t got = 0xFFFFFFFFU;
            uint32_t expect_chunks = lens[t] == 0U ? 1U : (lens[t] + cap - 1U) / cap;
            fill_big(lens[t], t + n);
            TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, lens[t], n, RD_OWNER, ref) == VTOR_OK);
            TK_CHECK_EQ_U(vtor_rf_get_u32_(ref), lens[t]);
            TK_CHECK_EQ_U(chain_blocks(ref, n, blocks, 8U), expect_chunks);
            /* From the device, not from the images the writer left cached. */
            rd_drop_cache();
            memset(g_out, 0xA5, sizeof g_out);
            TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_OK);
            TK_CHECK_EQ_U(got, lens[t]);
            TK_CHECK_MEM(g_out, g_big, lens[t]);
            TK_CHECK_EQ(g_out[lens[t]], 0xA5);
            /* A buffer shorter than the value: exactly its capacity is written. */
            if (lens[t] > 10U)
            {
                memset(g_out, 0xA5, sizeof g_out);
                TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, g_out, lens[t] - 10U, &got), VTOR_OK);
                TK_CHECK_EQ_U(got, lens[t]);
                TK_CHECK_MEM(g_out, g_big, lens[t] - 10U);
                TK_CHECK_EQ(g_out[lens[t] - 10U], 0xA5);
            }
            /* No buffer: the chain is still walked and checked. */
            TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, NULL, 0U, &got), VTOR_OK);
            TK_CHECK_EQ_U(got, lens[t]);
            /* Chunk blocks carry the writer's sequence as their tag; each replica has its own block. */
            TK_CHECK_EQ_U(blocks[0].tag, RD_SEQ);
            if (n > 1U)
            {
                TK_CHECK(blocks[0].replicas[1] != blocks[0].replicas[0] && blocks[0].replicas[1] != 0U);
            }
        }
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* The total length of an overflow reference is little-endian on the device. */
static void test_overflow_reference_is_little_endian(void)
{
    vtor_txn_t txn;
    uint8_t ref[VTOR_OVF_REF_BYTES_MAX];
    rd_open();
    txn = rd_txn();
    fill_big(0x0203U, 1U);
    TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, 0x0203U, 1U, RD_OWNER, ref) == VTOR_OK);
    TK_CHECK_EQ(ref[0], 0x03);
    TK_CHECK_EQ(ref[1], 0x02);
    TK_CHECK_EQ(ref[2], 0x00);
    TK_CHECK_EQ(ref[3], 0x00);
}

/* Rewrites record 0 of a chunk block with another successor (all replicas). */
static void relink_chunk(const vtor_block_ref_t *block, uint8_t n, const vtor_block_ref_t *next, uint32_t chunk_len)
{
    uint8_t packed[VTOR_BLOCK_REF_BYTES_MAX];
    uint16_t len;
    (void)vtor_cache_init_block(&rd_db.rcache, block, n, RD_OWNER);
    (void)vtor_block_ref_pack(next, n, packed);
    len = vtor_pack_ovf_chunk(rd_db.betree_work_buf_[0], VTOR_BLOCK_SIZE, packed, n, g_big, (uint16_t)chunk_len);
    rd_append(block, n, (uint8_t)VTOR_REC_OVF_CHUNK, rd_db.betree_work_buf_[0], len, RD_SEQ);
}

static void test_overflow_damaged_chains(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        uint32_t cap = vtor_rd_ovf_chunk_capacity_(n);
        uint32_t len = 3U * cap;
        uint8_t ref[VTOR_OVF_REF_BYTES_MAX];
        uint8_t bad[VTOR_OVF_REF_BYTES_MAX];
        vtor_block_ref_t blocks[4];
        vtor_block_ref_t zero;
        vtor_txn_t txn;
        uint32_t got = 0U;
        unsigned before;
        memset(&zero, 0, sizeof zero);

        /* A loop through two blocks: caught by the stored total, not followed on. */
        rd_open();
        txn = rd_txn();
        fill_big(len, 9U);
        TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, len, n, RD_OWNER, ref) == VTOR_OK);
        TK_REQUIRE(chain_blocks(ref, n, blocks, 4U) == 3U);
        relink_chunk(&blocks[1], n, &blocks[0], cap);
        rd_drop_cache();
        before = rd_data_loss;
        TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_ERR_CORRUPT);
        TK_CHECK(rd_data_loss > before);
        /* The retirer stops where the loop comes back: each block retired
         * once, and no second report for what the read reported. */
        memset(rd_db.retire_bitmap_txn, 0, sizeof rd_db.retire_bitmap_txn);
        before = rd_data_loss;
        TK_CHECK_EQ(vtor_retire_ovf_ref_(&txn, ref, n, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(retired_blocks(), 2U * n);
        TK_CHECK_EQ(rd_data_loss, before);
        /* A stored total of one chunk: the chain runs on into blocks that
         * are not its own, which stay; reported, and the retirement ends
         * there without failing, so the row that named it can go. */
        memcpy(bad, ref, sizeof bad);
        vtor_rf_put_u32_(bad, cap);
        memset(rd_db.retire_bitmap_txn, 0, sizeof rd_db.retire_bitmap_txn);
        TK_CHECK_EQ(vtor_retire_ovf_ref_(&txn, bad, n, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(retired_blocks(), 1U * n);
        TK_CHECK_EQ(rd_data_loss, before + 1U);
        /* The same loop of empty chunks: only the step limit can end it. */
        relink_chunk(&blocks[0], n, &blocks[1], 0U);
        relink_chunk(&blocks[1], n, &blocks[0], 0U);
        memcpy(bad, ref, sizeof bad);
        vtor_rf_put_u32_(bad, 0U);
        before = rd_data_loss;
        TK_CHECK_EQ(vtor_read_row_overflow_(&txn, bad, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_ERR_CORRUPT);
        TK_CHECK(rd_data_loss > before);

        /* A chunk naming itself. */
        rd_open();
        txn = rd_txn();
        TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, len, n, RD_OWNER, ref) == VTOR_OK);
        TK_REQUIRE(chain_blocks(ref, n, blocks, 4U) == 3U);
        relink_chunk(&blocks[1], n, &blocks[1], cap);
        before = rd_data_loss;
        TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_ERR_CORRUPT);
        TK_CHECK(rd_data_loss > before);
        /* The retirer retires up to and including that block, and stops. */
        memset(rd_db.retire_bitmap_txn, 0, sizeof rd_db.retire_bitmap_txn);
        TK_CHECK_EQ(vtor_retire_ovf_ref_(&txn, ref, n, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(retired_blocks(), 2U * n);

        /* A short chain (cut after its second chunk): corrupt, never a short answer. */
        rd_open();
        txn = rd_txn();
        TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, len, n, RD_OWNER, ref) == VTOR_OK);
        TK_REQUIRE(chain_blocks(ref, n, blocks, 4U) == 3U);
        relink_chunk(&blocks[1], n, &zero, cap);
        before = rd_data_loss;
        TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_ERR_CORRUPT);
        TK_CHECK_EQ_U(got, len);
        TK_CHECK(rd_data_loss > before);

        /* A chunk block that no longer reads (erased): corrupt; the retirer stops before it. */
        rd_open();
        txn = rd_txn();
        TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, len, n, RD_OWNER, ref) == VTOR_OK);
        TK_REQUIRE(chain_blocks(ref, n, blocks, 4U) == 3U);
        TK_REQUIRE(vtor_cache_erase_block(&rd_db.rcache, &blocks[2], n) == VTOR_CACHE_OK);
        rd_drop_cache();
        before = rd_data_loss;
        TK_CHECK_EQ(vtor_read_row_overflow_(&txn, ref, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_ERR_CORRUPT);
        TK_CHECK(rd_data_loss > before);
        memset(rd_db.retire_bitmap_txn, 0, sizeof rd_db.retire_bitmap_txn);
        TK_CHECK_EQ(vtor_retire_ovf_ref_(&txn, ref, n, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(retired_blocks(), 2U * n);

        /* A block id beyond the device. */
        memcpy(bad, ref, sizeof bad);
        bad[4] = 0xFF;
        bad[5] = 0xFF;
        TK_CHECK_EQ(vtor_read_row_overflow_(&txn, bad, n, RD_OWNER, g_out, sizeof g_out, &got), VTOR_ERR_CORRUPT);
    }
}

/* Running out of blocks in the middle of a write leaves the reference untouched. */
static void test_overflow_full_device(void)
{
    vtor_txn_t txn;
    uint8_t ref[VTOR_OVF_REF_BYTES_MAX];
    uint64_t id;
    rd_open();
    txn = rd_txn();
    for (id = VTOR_METADATA_BLOCKS; id + 2U < VTOR_BLOCK_COUNT; id++)
    {
        vtor_in_use_bitmap_set_(&rd_db, id);
    }
    memset(ref, 0x5A, sizeof ref);
    fill_big(4U * VTOR_BLOCK_SIZE, 3U);
    TK_CHECK_EQ(vtor_emit_ovf_chain_(&txn, g_big, 4U * VTOR_BLOCK_SIZE, 1U, RD_OWNER, ref), VTOR_ERR_FULL);
    TK_CHECK_EQ(ref[0], 0x5A);
    TK_CHECK_EQ(vtor_emit_ovf_chain_(&txn, NULL, 5U, 1U, RD_OWNER, ref), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_emit_ovf_chain_(&txn, g_big, 5U, 1U, RD_OWNER, NULL), VTOR_ERR_PARAM);
}

/* ---- Lookups ------------------------------------------------------------------- */

static uint8_t g_val[512];
static uint8_t g_exp[512];

/* Device reads of one lookup from a cold cache, in nodes. */
static uint64_t nodes_read_by_lookup(vtor_txn_t *txn, const vtor_block_ref_t *root, uint8_t n, uint32_t key)
{
    uint8_t k[4];
    uint32_t len = 0U;
    rd_key(key, k);
    rd_drop_cache();
    flashsim_reset_counters(&rd_sim);
    (void)vtor_betree_lookup(txn, root, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER);
    return rd_sim.counters.read_ops / ((uint64_t)n * VTOR_BLOCKS_PER_LOGICAL);
}

static void test_lookup_multi_level(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        uint32_t depth = 0U;
        vtor_block_ref_t root;
        vtor_txn_t txn;
        uint32_t i;
        rd_open();
        root = rd_build(n, 600U, 2U, 9U, 4U, 8U, &depth);
        txn = rd_txn();
        TK_REQUIRE(depth >= 3U);
        for (i = 0U; i < 1202U; i++)
        {
            uint8_t k[4];
            uint32_t len = 0U;
            vtor_status_t st;
            rd_key(i, k);
            st = vtor_betree_lookup(&txn, &root, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER);
            if (i % 2U == 0U && i < 1200U)
            {
                TK_CHECK_EQ(st, VTOR_OK);
                rd_val(i, g_exp, 8U);
                TK_CHECK_EQ_U(len, 8U);
                TK_CHECK_MEM(g_val, g_exp, 8U);
            }
            else
            {
                TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
            }
        }
        /* A lookup reads at most depth + 1 nodes. */
        for (i = 0U; i < 1200U; i += 97U)
        {
            TK_CHECK(nodes_read_by_lookup(&txn, &root, n, i) <= depth + 1U);
        }
        /* Keys of no possible length, and an empty tree. */
        {
            uint8_t k[40];
            vtor_block_ref_t empty;
            uint32_t len = 0U;
            memset(k, 0, sizeof k);
            memset(&empty, 0, sizeof empty);
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &root, n, k, 0U, g_val, sizeof g_val, &len, RD_OWNER),
                        VTOR_ERR_NOT_FOUND);
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &root, n, k, 33U, g_val, sizeof g_val, &len, RD_OWNER),
                        VTOR_ERR_NOT_FOUND);
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &empty, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER),
                        VTOR_ERR_NOT_FOUND);
        }
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* Newest visible record of a key decides; the reader's snapshot and the
 * markers decide what is visible. */
static void test_lookup_leaf_messages(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        vtor_block_ref_t leaf;
        vtor_txn_t txn;
        vtor_txn_t reader;
        vtor_superblock_t snap;
        uint8_t a[1] = {'a'};
        uint8_t b[1] = {'b'};
        uint8_t c[1] = {'c'};
        uint8_t d[1] = {'d'};
        uint8_t e[1] = {'e'};
        uint8_t v1[3] = {1, 1, 1};
        uint8_t v2[5] = {2, 2, 2, 2, 2};
        uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
        uint8_t prev_ovf[VTOR_OVF_REF_BYTES_MAX];
        uint8_t type = 0xEE;
        uint32_t len = 0U;
        rd_open();
        txn = rd_txn();
        leaf = rd_new_node(n, RD_SEQ - 10U);
        rd_put(&leaf, n, a, 1U, v1, 3U, RD_SEQ - 10U);
        rd_put(&leaf, n, b, 1U, v1, 3U, RD_SEQ - 10U);
        rd_put(&leaf, n, c, 1U, v1, 3U, RD_SEQ - 10U);
        rd_marker(&leaf, n, RD_SEQ - 10U);
        rd_put(&leaf, n, a, 1U, v2, 5U, RD_SEQ - 5U);
        rd_del(&leaf, n, b, 1U, RD_SEQ - 5U);
        fill_big(3000U, 5U);
        rd_db.superblock.commit_seq = RD_SEQ - 5U;
        TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, 3000U, n, RD_OWNER, ovf) == VTOR_OK);
        rd_db.superblock.commit_seq = RD_SEQ;
        rd_put_ovf(&leaf, n, d, 1U, ovf, RD_SEQ - 5U);
        rd_marker(&leaf, n, RD_SEQ - 5U);
        /* Not committed: no marker and not the handle's sequence. */
        rd_put(&leaf, n, c, 1U, v2, 5U, RD_SEQ - 3U);
        rd_del(&leaf, n, a, 1U, RD_SEQ - 3U);
        /* Newer than the reader's snapshot below, committed for the writer. */
        rd_put(&leaf, n, e, 1U, v1, 3U, RD_SEQ);

        TK_CHECK_EQ(vtor_betree_lookup_with_meta_(&txn, &leaf, n, a, 1U, g_val, sizeof g_val, &len, &type, prev_ovf,
                                                  RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(type, VTOR_MSG_INSERT);
        TK_CHECK_EQ_U(len, 5U);
        TK_CHECK_MEM(g_val, v2, 5U);
        TK_CHECK_EQ(vtor_betree_lookup_with_meta_(&txn, &leaf, n, b, 1U, g_val, sizeof g_val, &len, &type, prev_ovf,
                                                  RD_OWNER), VTOR_ERR_NOT_FOUND);
        TK_CHECK_EQ(type, VTOR_MSG_DELETE);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, c, 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ_U(len, 3U);
        TK_CHECK_MEM(g_val, v1, 3U);
        memset(g_out, 0, sizeof g_out);
        TK_CHECK_EQ(vtor_betree_lookup_with_meta_(&txn, &leaf, n, d, 1U, g_out, sizeof g_out, &len, &type, prev_ovf,
                                                  RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(type, VTOR_MSG_INSERT_OVF);
        TK_CHECK_EQ_U(len, 3000U);
        TK_CHECK_MEM(g_out, g_big, 3000U);
        TK_CHECK_MEM(prev_ovf, ovf, VTOR_OVF_REF_BYTES(n));
        /* A value longer than the buffer: the full length, the first bytes. */
        memset(g_out, 0, sizeof g_out);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, d, 1U, g_out, 100U, &len, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ_U(len, 3000U);
        TK_CHECK_MEM(g_out, g_big, 100U);
        TK_CHECK_EQ(g_out[100], 0);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, e, 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
        /* A reader on an older snapshot does not see e. */
        snap = rd_db.superblock;
        snap.commit_seq = RD_SEQ - 1U;
        reader.db = &rd_db;
        reader.sb = &snap;
        TK_CHECK_EQ(vtor_betree_lookup(&reader, &leaf, n, e, 1U, g_val, sizeof g_val, &len, RD_OWNER),
                    VTOR_ERR_NOT_FOUND);
        TK_CHECK_EQ(vtor_betree_lookup(&reader, &leaf, n, a, 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
        /* Once the handle moves on, the unmarked records of RD_SEQ are gone too. */
        rd_db.superblock.commit_seq = RD_SEQ + 1U;
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, e, 1U, g_val, sizeof g_val, &len, RD_OWNER),
                    VTOR_ERR_NOT_FOUND);
        type = 0xEE;
        {
            vtor_block_ref_t none;
            memset(&none, 0, sizeof none);
            TK_CHECK_EQ(vtor_betree_lookup_with_meta_(&txn, &none, n, a, 1U, g_val, sizeof g_val, &len, &type, NULL,
                                                      RD_OWNER), VTOR_ERR_NOT_FOUND);
            TK_CHECK_EQ(type, 0);
        }
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* A reader sees its snapshot even where the writer has committed since:
 * records of a later transaction, committed with their marker in the same
 * node, are not seen by a reader of an earlier snapshot, whatever their
 * kind; a reader of the later snapshot sees them. Above the leaf, a pivot
 * committed later (to a leaf of the later rows) does not route the earlier
 * reader. */
static void test_lookup_snapshot_ignores_later_commits(void)
{
    static const struct
    {
        uint8_t key;
        uint64_t snap;
        vtor_status_t st;
        uint8_t val; /* first value byte when found */
    } cases[] = {
        {'a', RD_SEQ - 6U, VTOR_OK, 1U},           /* updated later: the old row */
        {'a', RD_SEQ - 4U, VTOR_OK, 2U},           /* the update */
        {'b', RD_SEQ - 6U, VTOR_OK, 1U},           /* deleted later: still there */
        {'b', RD_SEQ - 4U, VTOR_ERR_NOT_FOUND, 0U}, /* the delete */
        {'c', RD_SEQ - 6U, VTOR_ERR_NOT_FOUND, 0U}, /* inserted later */
        {'c', RD_SEQ - 4U, VTOR_OK, 3U},
        {'d', RD_SEQ - 6U, VTOR_OK, 1U},           /* untouched, moved later */
        {'d', RD_SEQ - 4U, VTOR_OK, 1U},
    };
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        uint32_t c;
        vtor_block_ref_t leaf;
        vtor_block_ref_t root;
        vtor_block_ref_t left;
        vtor_block_ref_t right;
        uint8_t v1[2] = {1U, 1U};
        uint8_t v2[2] = {2U, 2U};
        uint8_t v3[2] = {3U, 3U};
        uint8_t k;
        rd_open();
        leaf = rd_new_node(n, RD_SEQ - 10U);
        for (k = 'a'; k <= 'd'; k++)
        {
            if (k != 'c')
            {
                rd_put(&leaf, n, &k, 1U, v1, 2U, RD_SEQ - 10U);
            }
        }
        rd_marker(&leaf, n, RD_SEQ - 10U);
        k = 'a';
        rd_put(&leaf, n, &k, 1U, v2, 2U, RD_SEQ - 5U);
        k = 'b';
        rd_del(&leaf, n, &k, 1U, RD_SEQ - 5U);
        k = 'c';
        rd_put(&leaf, n, &k, 1U, v3, 2U, RD_SEQ - 5U);
        rd_marker(&leaf, n, RD_SEQ - 5U);
        /* The same rows under a root: the later transaction also split the
         * leaf as a writer does, its rows below 'c' into a fresh leaf and the
         * keys from 'c' on into a leaf of their own. */
        root = rd_new_node(n, RD_SEQ - 10U);
        rd_pivot(&root, n, &k, 0U, &leaf, RD_SEQ - 10U);
        rd_marker(&root, n, RD_SEQ - 10U);
        left = rd_new_node(n, RD_SEQ - 5U);
        k = 'a';
        rd_put(&left, n, &k, 1U, v2, 2U, RD_SEQ - 5U);
        rd_marker(&left, n, RD_SEQ - 5U);
        rd_pivot(&root, n, &k, 0U, &left, RD_SEQ - 5U);
        right = rd_new_node(n, RD_SEQ - 5U);
        k = 'c';
        rd_put(&right, n, &k, 1U, v3, 2U, RD_SEQ - 5U);
        k = 'd';
        rd_put(&right, n, &k, 1U, v1, 2U, RD_SEQ - 5U);
        rd_marker(&right, n, RD_SEQ - 5U);
        k = 'c';
        rd_pivot(&root, n, &k, 1U, &right, RD_SEQ - 5U);
        rd_marker(&root, n, RD_SEQ - 5U);
        for (c = 0U; c < 2U * (uint32_t)(sizeof cases / sizeof cases[0]); c++)
        {
            vtor_superblock_t snap = rd_db.superblock;
            vtor_txn_t reader;
            uint32_t len = 0U;
            vtor_status_t st;
            uint32_t e = c % (uint32_t)(sizeof cases / sizeof cases[0]);
            snap.commit_seq = cases[e].snap;
            reader.db = &rd_db;
            reader.sb = &snap;
            memset(g_val, 0, sizeof g_val);
            st = vtor_betree_lookup(&reader, e == c ? &leaf : &root, n, &cases[e].key, 1U, g_val, sizeof g_val, &len,
                                    RD_OWNER);
            if (st != cases[e].st || (st == VTOR_OK && (len != 2U || g_val[0] != cases[e].val)))
            {
                TK_FAIL("%u replicas, case %u: status %d, value %u", (unsigned)n, (unsigned)c, (int)st,
                        (unsigned)g_val[0]);
            }
        }
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* A key whose records the reader may not see (one never committed, one
 * after its snapshot) is not found, though the keys next to it, of the same
 * length and differing in their last byte only, are. */
static void test_lookup_unseen_key_between_neighbours(void)
{
    static const uint8_t lengths[] = {4U, 8U, 3U};
    uint32_t l;
    for (l = 0U; l < (uint32_t)sizeof lengths; l++)
    {
        static const struct
        {
            uint8_t last; /* the key's last byte */
            uint64_t seq;
            uint8_t marked;
            vtor_status_t st;
        } keys[] = {
            {0x20U, RD_SEQ - 10U, 1U, VTOR_OK},
            {0x22U, RD_SEQ - 10U, 1U, VTOR_OK},
            {0x21U, RD_SEQ - 5U, 0U, VTOR_ERR_NOT_FOUND}, /* never committed */
            {0x23U, RD_SEQ + 5U, 1U, VTOR_ERR_NOT_FOUND}, /* after the snapshot */
        };
        uint8_t kl = lengths[l];
        vtor_block_ref_t leaf;
        vtor_txn_t txn;
        uint32_t pass;
        uint32_t i;
        rd_open();
        txn = rd_txn();
        leaf = rd_new_node(1U, RD_SEQ - 10U);
        for (i = 0U; i < (uint32_t)(sizeof keys / sizeof keys[0]); i++)
        {
            uint8_t k[8] = {0x51U, 0x52U, 0x53U, 0x54U, 0x55U, 0x56U, 0x57U, 0x58U};
            uint8_t v[2] = {keys[i].last, 0U};
            k[kl - 1U] = keys[i].last;
            rd_put(&leaf, 1U, k, kl, v, 2U, keys[i].seq);
            /* The marker after the last record of its transaction. */
            if (keys[i].marked
                && (i + 1U == (uint32_t)(sizeof keys / sizeof keys[0]) || keys[i + 1U].seq != keys[i].seq))
            {
                rd_marker(&leaf, 1U, keys[i].seq);
            }
        }
        for (pass = 0U; pass < 2U; pass++)
        {
            for (i = 0U; i < (uint32_t)(sizeof keys / sizeof keys[0]); i++)
            {
                uint8_t k[8] = {0x51U, 0x52U, 0x53U, 0x54U, 0x55U, 0x56U, 0x57U, 0x58U};
                uint32_t len = 0U;
                vtor_status_t st;
                k[kl - 1U] = keys[i].last;
                memset(g_val, 0, sizeof g_val);
                st = vtor_betree_lookup(&txn, &leaf, 1U, k, kl, g_val, sizeof g_val, &len, RD_OWNER);
                if (st != keys[i].st || (st == VTOR_OK && (len != 2U || g_val[0] != keys[i].last)))
                {
                    TK_FAIL("key of %u bytes ending %02x, pass %u: status %d", (unsigned)kl, (unsigned)keys[i].last,
                            (unsigned)pass, (int)st);
                }
            }
            TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&rd_db.rcache), VTOR_CACHE_OK);
            rd_drop_cache();
        }
    }
}

/* Eight-byte keys next to a stored one, each differing from it in a way a
 * word-wise comparison could miss (a single bit of either word, words whose
 * differences cancel in a sum), are not found in its place; the stored keys
 * are found, and a four-byte value reaches buffers of 2, 4 and 8 bytes cut
 * to the buffer and nothing past it. Cached leaf and reloaded leaf. */
static void test_lookup_eight_byte_keys_and_small_values(void)
{
    static const uint8_t stored[][8] = {
        {0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U},
        {0x10U, 0x20U, 0x30U, 0x40U, 0x50U, 0x60U, 0x70U, 0x80U},
        {0xFFU, 0xFFU, 0xFFU, 0xFFU, 0xFFU, 0xFFU, 0xFFU, 0xFEU},
    };
    /* XOR patterns against stored[k]: absent keys just above or below it. */
    static const uint8_t flips[][8] = {
        {0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x01U}, /* last byte */
        {0x00U, 0x00U, 0x00U, 0x01U, 0xFFU, 0xFFU, 0xFFU, 0xFFU}, /* differences summing to 2^32 */
        {0x80U, 0x00U, 0x00U, 0x00U, 0x80U, 0x00U, 0x00U, 0x00U}, /* top bits of both words */
        {0x00U, 0x00U, 0x00U, 0x00U, 0x80U, 0x00U, 0x00U, 0x00U}, /* second word only */
        {0x01U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U, 0x00U}, /* first byte */
        {0x00U, 0x00U, 0x00U, 0x80U, 0x00U, 0x00U, 0x00U, 0x00U}, /* first word only */
    };
    static const uint32_t caps[] = {2U, 4U, 8U};
    const uint32_t nstored = (uint32_t)(sizeof stored / sizeof stored[0]);
    vtor_block_ref_t leaf;
    vtor_txn_t txn;
    uint32_t pass;
    uint32_t i;
    rd_open();
    txn = rd_txn();
    leaf = rd_new_node(1U, RD_SEQ - 10U);
    for (i = 0U; i < nstored; i++)
    {
        uint8_t v[4] = {(uint8_t)(0xA0U + i), 0xB1U, 0xC2U, 0xD3U};
        rd_put(&leaf, 1U, stored[i], 8U, v, 4U, RD_SEQ - 10U);
    }
    rd_marker(&leaf, 1U, RD_SEQ - 10U);
    for (pass = 0U; pass < 2U; pass++)
    {
        for (i = 0U; i < nstored; i++)
        {
            uint32_t f;
            uint32_t c;
            for (c = 0U; c < (uint32_t)(sizeof caps / sizeof caps[0]); c++)
            {
                uint8_t out[12];
                uint32_t len = 0U;
                uint32_t b;
                memset(out, 0xEEU, sizeof out);
                TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, 1U, stored[i], 8U, out, caps[c], &len, RD_OWNER), VTOR_OK);
                TK_CHECK_EQ_U(len, 4U);
                for (b = 0U; b < (uint32_t)sizeof out; b++)
                {
                    static const uint8_t val[4] = {0x00U, 0xB1U, 0xC2U, 0xD3U};
                    uint8_t want = b < 4U && b < caps[c] ? (b == 0U ? (uint8_t)(0xA0U + i) : val[b]) : 0xEEU;
                    if (out[b] != want)
                    {
                        TK_FAIL("key %u, capacity %u, pass %u: byte %u is %02x, want %02x", (unsigned)i,
                                (unsigned)caps[c], (unsigned)pass, (unsigned)b, (unsigned)out[b], (unsigned)want);
                    }
                }
            }
            for (f = 0U; f < (uint32_t)(sizeof flips / sizeof flips[0]); f++)
            {
                uint8_t k[8];
                uint32_t b;
                vtor_status_t st;
                for (b = 0U; b < 8U; b++)
                {
                    k[b] = (uint8_t)(stored[i][b] ^ flips[f][b]);
                }
                st = vtor_betree_lookup(&txn, &leaf, 1U, k, 8U, g_val, sizeof g_val, NULL, RD_OWNER);
                if (st != VTOR_ERR_NOT_FOUND)
                {
                    TK_FAIL("key %u with flip %u, pass %u: status %d", (unsigned)i, (unsigned)f, (unsigned)pass, (int)st);
                }
            }
        }
        TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&rd_db.rcache), VTOR_CACHE_OK);
        rd_drop_cache();
    }
}

/* An internal node's pivots whose transactions never committed (no marker,
 * at or below the reader's snapshot) route no lookup, while those of later
 * committed transactions do; a lookup between appends works the node's
 * commit mark out afresh each time, and so does one after a reload. Steps:
 * the pivot appended (its transaction, and whether a marker follows), then
 * the leaf a lookup of the key must reach. */
static void test_lookup_routes_by_committed_pivots(void)
{
    static const struct
    {
        uint64_t seq;
        uint8_t to_b;
        uint8_t marked;
        uint8_t expect; /* 'A' or 'B' */
    } steps[] = {
        {RD_SEQ - 8U, 0U, 1U, 'A'}, /* the first pivot */
        {RD_SEQ - 7U, 1U, 0U, 'A'}, /* never committed */
        {RD_SEQ - 6U, 1U, 1U, 'B'}, /* committed */
        {RD_SEQ - 5U, 0U, 0U, 'B'}, /* never committed, after a committed one */
        {RD_SEQ - 4U, 0U, 1U, 'A'},
        {RD_SEQ - 3U, 1U, 0U, 'A'},
        {RD_SEQ, 1U, 0U, 'B'}, /* the snapshot's own: committed without its marker */
    };
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        vtor_block_ref_t a;
        vtor_block_ref_t b;
        vtor_block_ref_t root;
        vtor_txn_t txn;
        uint8_t k = 'k';
        uint8_t va[2] = {'A', 0U};
        uint8_t vb[2] = {'B', 0U};
        uint32_t i;
        rd_open();
        txn = rd_txn();
        a = rd_new_node(n, RD_SEQ - 10U);
        rd_put(&a, n, &k, 1U, va, 2U, RD_SEQ - 10U);
        rd_marker(&a, n, RD_SEQ - 10U);
        b = rd_new_node(n, RD_SEQ - 10U);
        rd_put(&b, n, &k, 1U, vb, 2U, RD_SEQ - 10U);
        rd_marker(&b, n, RD_SEQ - 10U);
        root = rd_new_node(n, steps[0].seq);
        for (i = 0U; i < (uint32_t)(sizeof steps / sizeof steps[0]); i++)
        {
            uint32_t pass;
            rd_pivot(&root, n, &k, 0U, steps[i].to_b ? &b : &a, steps[i].seq);
            if (steps[i].marked)
            {
                rd_marker(&root, n, steps[i].seq);
            }
            for (pass = 0U; pass < 2U; pass++)
            {
                uint32_t len = 0U;
                memset(g_val, 0, sizeof g_val);
                if (vtor_betree_lookup(&txn, &root, n, &k, 1U, g_val, sizeof g_val, &len, RD_OWNER) != VTOR_OK
                    || len != 2U || g_val[0] != steps[i].expect)
                {
                    TK_FAIL("%u replicas, step %u, pass %u: value %c", (unsigned)n, (unsigned)i, (unsigned)pass,
                            (char)g_val[0]);
                }
                /* The second pass reads the nodes from the device (pending
                 * page bytes written first); the next step appends to the
                 * node that pass loaded. */
                if (pass == 0U)
                {
                    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&rd_db.rcache), VTOR_CACHE_OK);
                    rd_drop_cache();
                }
            }
        }
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* Routing in key order: keys of different lengths under one node. A leaf
 * split at "ac" puts "b" on the right; a lookup of "b" must go right. */
static void test_routing_mixed_key_lengths(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        vtor_block_ref_t left;
        vtor_block_ref_t right;
        vtor_block_ref_t top;
        vtor_txn_t txn;
        vtor_raw_iter_t it;
        uint8_t v[1] = {7};
        uint32_t len = 0U;
        uint8_t k[8];
        uint32_t kl = 0U;
        rd_open();
        txn = rd_txn();
        left = rd_new_node(n, RD_SEQ);
        rd_put(&left, n, "a", 1U, v, 1U, RD_SEQ);
        rd_put(&left, n, "ab", 2U, v, 1U, RD_SEQ);
        rd_marker(&left, n, RD_SEQ);
        right = rd_new_node(n, RD_SEQ);
        rd_put(&right, n, "ac", 2U, v, 1U, RD_SEQ);
        rd_put(&right, n, "b", 1U, v, 1U, RD_SEQ);
        rd_put(&right, n, "ba", 2U, v, 1U, RD_SEQ);
        rd_marker(&right, n, RD_SEQ);
        top = rd_new_node(n, RD_SEQ);
        rd_pivot(&top, n, "", 0U, &left, RD_SEQ);
        rd_pivot(&top, n, "ac", 2U, &right, RD_SEQ);
        rd_marker(&top, n, RD_SEQ);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, "b", 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, "a", 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, "ac", 2U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, "aa", 2U, g_val, sizeof g_val, &len, RD_OWNER),
                    VTOR_ERR_NOT_FOUND);
        TK_REQUIRE(vtor_raw_scan_open(&txn, &top, n, 0U, RD_OWNER, &it) == VTOR_OK);
        {
            static const char *const want[] = {"a", "ab", "ac", "b", "ba"};
            uint32_t i;
            for (i = 0U; i < 5U; i++)
            {
                TK_CHECK_EQ(vtor_raw_scan_next(&txn, &it, k, sizeof k, &kl, g_val, sizeof g_val, &len), VTOR_OK);
                TK_CHECK_EQ_U(kl, strlen(want[i]));
                TK_CHECK_MEM(k, want[i], kl);
            }
            TK_CHECK_EQ(vtor_raw_scan_next(&txn, &it, k, sizeof k, &kl, g_val, sizeof g_val, &len), VTOR_DONE);
        }
    }
}

/* ---- Scans ------------------------------------------------------------------------ */

/* Full scans, both directions, against the keys built: every key once, in order. */
static void check_full_scans(vtor_txn_t *txn, const vtor_block_ref_t *root, uint8_t n, const uint32_t *keys,
                             uint32_t count, uint32_t vlen)
{
    int dir;
    for (dir = 0; dir < 2; dir++)
    {
        vtor_raw_iter_t *it = &rd_db.rebuild_scan_buf_;
        uint32_t i = 0U;
        vtor_status_t st;
        if (dir == 0)
        {
            TK_REQUIRE(vtor_raw_scan_open(txn, root, n, 0U, RD_OWNER, it) == VTOR_OK);
        }
        else
        {
            TK_REQUIRE(vtor_raw_scan_open_desc(txn, root, n, 0U, RD_OWNER, it) == VTOR_OK);
        }
        for (;;)
        {
            uint8_t k[8];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            uint32_t want;
            st = vtor_raw_scan_next(txn, it, k, sizeof k, &kl, g_val, sizeof g_val, &vl);
            if (st != VTOR_OK)
            {
                break;
            }
            if (i >= count)
            {
                TK_FAIL("scan returned more than %u keys", (unsigned)count);
                break;
            }
            want = keys[dir == 0 ? i : count - 1U - i];
            rd_key(want, g_exp);
            if (kl != 4U || memcmp(k, g_exp, 4U) != 0)
            {
                TK_FAIL("dir %d position %u: wrong key", dir, (unsigned)i);
                break;
            }
            rd_val(want, g_exp, vlen);
            TK_CHECK_EQ_U(vl, vlen);
            TK_CHECK_MEM(g_val, g_exp, vlen);
            i++;
        }
        TK_CHECK_EQ(st, VTOR_DONE);
        TK_CHECK_EQ_U(i, count);
        TK_CHECK_EQ(vtor_raw_scan_next(txn, it, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
    }
}

static uint32_t g_keys[20000];

/* Full scans of a tree with a damaged leaf, over keys[0..count) of its
 * healthy leaves: ascending, keys[0..asc) come out in order, descending
 * keys[desc_from..count) greatest first; then each returns
 * VTOR_ERR_CORRUPT, and again on the next step, never VTOR_DONE. */
static void check_scans_meet_damage(vtor_txn_t *txn, const vtor_block_ref_t *root, uint8_t n, const uint32_t *keys,
                                    uint32_t count, uint32_t asc, uint32_t desc_from)
{
    int dir;
    for (dir = 0; dir < 2; dir++)
    {
        vtor_raw_iter_t *it = &rd_db.rebuild_scan_buf_;
        uint32_t expect = dir == 0 ? asc : count - desc_from;
        uint32_t i = 0U;
        vtor_status_t st;
        if (dir == 0)
        {
            TK_REQUIRE(vtor_raw_scan_open(txn, root, n, 0U, RD_OWNER, it) == VTOR_OK);
        }
        else
        {
            TK_REQUIRE(vtor_raw_scan_open_desc(txn, root, n, 0U, RD_OWNER, it) == VTOR_OK);
        }
        for (;;)
        {
            uint8_t k[8];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            st = vtor_raw_scan_next(txn, it, k, sizeof k, &kl, g_val, sizeof g_val, &vl);
            if (st != VTOR_OK)
            {
                break;
            }
            if (i >= expect)
            {
                TK_FAIL("dir %d: a key past the damage", dir);
                break;
            }
            rd_key(keys[dir == 0 ? i : count - 1U - i], g_exp);
            TK_CHECK(kl == 4U && memcmp(k, g_exp, 4U) == 0);
            i++;
        }
        TK_CHECK_EQ(st, VTOR_ERR_CORRUPT);
        TK_CHECK_EQ_U(i, expect);
        TK_CHECK_EQ(vtor_raw_scan_next(txn, it, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_ERR_CORRUPT);
    }
}

static void test_scan_full_multi_level(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        uint32_t depth = 0U;
        vtor_block_ref_t root;
        vtor_txn_t txn;
        uint32_t i;
        rd_open();
        root = rd_build(n, 1500U, 3U, 25U, 5U, 6U, &depth);
        txn = rd_txn();
        for (i = 0U; i < 1500U; i++)
        {
            g_keys[i] = i * 3U;
        }
        check_full_scans(&txn, &root, n, g_keys, 1500U, 6U);
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* Keys inserted and deleted again in one leaf, more than a batch of them:
 * the scan still returns every live key once. */
static void test_scan_deletes_empty_a_batch(void)
{
    uint8_t n;
    uint32_t ins = VTOR_BLOCK_SIZE >= 16384U ? 300U : 70U;
    uint32_t del = VTOR_BLOCK_SIZE >= 16384U ? 280U : 60U;
    for (n = 1U; n <= 4U; n++)
    {
        vtor_block_ref_t a;
        vtor_block_ref_t b;
        vtor_block_ref_t top;
        vtor_txn_t txn;
        uint32_t i;
        uint32_t live = 0U;
        uint8_t k[4];
        uint8_t v[4];
        rd_open();
        txn = rd_txn();
        a = rd_new_node(n, RD_SEQ);
        for (i = 0U; i < ins; i++)
        {
            rd_key(ins - 1U - i, k);
            rd_val(ins - 1U - i, v, 4U);
            rd_put(&a, n, k, 4U, v, 4U, RD_SEQ);
        }
        for (i = 0U; i < del; i++)
        {
            rd_key(i, k);
            rd_del(&a, n, k, 4U, RD_SEQ);
        }
        rd_marker(&a, n, RD_SEQ);
        for (i = del; i < ins; i++)
        {
            g_keys[live++] = i;
        }
        b = rd_new_node(n, RD_SEQ);
        for (i = 0U; i < 40U; i++)
        {
            rd_key(100000U + i, k);
            rd_val(100000U + i, v, 4U);
            rd_put(&b, n, k, 4U, v, 4U, RD_SEQ);
            g_keys[live++] = 100000U + i;
        }
        rd_marker(&b, n, RD_SEQ);
        top = rd_new_node(n, RD_SEQ);
        rd_pivot(&top, n, "", 0U, &a, RD_SEQ);
        rd_key(100000U, k);
        rd_pivot(&top, n, k, 4U, &b, RD_SEQ);
        rd_marker(&top, n, RD_SEQ);
        check_full_scans(&txn, &top, n, g_keys, live, 4U);
    }
}

/* Leaves holding keys outside the range their parent gives them (the left
 * leaf's greatest key at its upper bound, a key of the right leaf below its
 * pivot): a lookup in either leaf answers VTOR_ERR_CORRUPT with a report,
 * whether it finds its key there or not: the pivot may name the wrong child
 * (an older copy of it holds older values), so neither "no such row" nor a
 * row found there can be trusted. The scans return exactly the keys inside
 * the ranges, each once, in order. */
static void test_scan_keeps_to_leaf_ranges(void)
{
    static const uint32_t in_a[] = {10U, 20U, 100U};
    static const uint32_t in_b[] = {50U, 110U, 120U};
    static const uint32_t found[] = {10U, 20U, 110U, 120U};
    uint8_t n;
    for (n = 1U; n <= 2U; n++)
    {
        vtor_block_ref_t a;
        vtor_block_ref_t b;
        vtor_block_ref_t top;
        vtor_txn_t txn;
        uint32_t i;
        uint32_t len = 0U;
        uint8_t k[4];
        uint8_t v[6];
        rd_open();
        txn = rd_txn();
        a = rd_new_node(n, RD_SEQ);
        b = rd_new_node(n, RD_SEQ);
        for (i = 0U; i < 3U; i++)
        {
            rd_key(in_a[i], k);
            rd_val(in_a[i], v, 6U);
            rd_put(&a, n, k, 4U, v, 6U, RD_SEQ);
            rd_key(in_b[i], k);
            rd_val(in_b[i], v, 6U);
            rd_put(&b, n, k, 4U, v, 6U, RD_SEQ);
        }
        rd_marker(&a, n, RD_SEQ);
        rd_marker(&b, n, RD_SEQ);
        top = rd_new_node(n, RD_SEQ);
        rd_pivot(&top, n, "", 0U, &a, RD_SEQ);
        rd_key(100U, k);
        rd_pivot(&top, n, k, 4U, &b, RD_SEQ);
        rd_marker(&top, n, RD_SEQ);
        rd_reports = 0U;
        for (i = 0U; i < 4U; i++)
        {
            rd_key(found[i], k);
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER),
                        VTOR_ERR_CORRUPT);
        }
        TK_CHECK(rd_reports >= 4U);
        rd_reports = 0U;
        rd_key(100U, k);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_ERR_CORRUPT);
        rd_key(50U, k);
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_ERR_CORRUPT);
        TK_CHECK(rd_reports >= 2U);
        /* Each leaf holds a key of the other's range: a scan either way
         * meets the damage at its first leaf. */
        rd_reports = 0U;
        check_scans_meet_damage(&txn, &top, n, found, 4U, 0U, 4U);
        TK_CHECK(rd_reports > 0U);
    }
}

/* The range check of a leaf whose keys run past their common prefix and the
 * four bytes after it: the middle leaf holds "P1111a" and "P2222z" (and in
 * one case a later commit's "P9"), its pivots give it [low, high). Bounds
 * that agree with an end key in those four bytes are decided by the bytes
 * after them; a bound the end key only starts, or is a prefix of, by the
 * lengths. A lookup the pivots lead into the leaf answers its row when the
 * keys lie inside the range, else VTOR_ERR_CORRUPT with a report; so does a
 * prefix scan of "P".
 * A key outside that a later commit wrote is passed over by a reader of an
 * earlier snapshot. */
static void test_leaf_range_past_key_windows(void)
{
    static const struct
    {
        const char *low;
        const char *high;
        bool late;      /* "P9" at a later sequence in the middle leaf */
        bool inside;
        uint8_t routed; /* bit i: the pivots lead key i into the middle leaf */
    } cases[] = {
        {"P1111", "P2222zz", false, true, 3U},  /* both ends decided past the window */
        {"P1111a", "P2222za", false, true, 3U}, /* the low end is its pivot; the high end a prefix of its bound */
        {"P1111b", "P3", false, false, 2U},     /* the low end below its pivot, past the window */
        {"P1111", "P2222b", false, false, 1U},  /* the high end above its bound, past the window */
        {"P0", "P2222z", false, false, 1U},     /* the high end at its bound */
        {"P1111", "P2222zz", true, true, 3U},   /* a later commit's key above the bound */
    };
    static const char *const keys[2] = {"P1111a", "P2222z"};
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        uint8_t n;
        for (n = 1U; n <= 2U; n++)
        {
            vtor_block_ref_t leaf[3];
            vtor_block_ref_t top;
            vtor_txn_t txn;
            vtor_prefix_iter_t pit;
            uint8_t got[8];
            uint32_t kl = 0U;
            uint32_t len = 0U;
            uint32_t i;
            vtor_status_t want = cases[c].inside ? VTOR_OK : VTOR_ERR_CORRUPT;
            txn = rd_open_with_nodes(n, leaf, 3U);
            rd_put(&leaf[0], n, "A", 1U, "a", 1U, RD_SEQ);
            rd_put(&leaf[1], n, keys[0], 6U, "1", 1U, RD_SEQ);
            rd_put(&leaf[1], n, keys[1], 6U, "2", 1U, RD_SEQ);
            rd_put(&leaf[2], n, "Q", 1U, "q", 1U, RD_SEQ);
            top = rd_new_node(n, RD_SEQ);
            rd_pivot(&top, n, "", 0U, &leaf[0], RD_SEQ);
            rd_pivot(&top, n, cases[c].low, (uint8_t)strlen(cases[c].low), &leaf[1], RD_SEQ);
            rd_pivot(&top, n, cases[c].high, (uint8_t)strlen(cases[c].high), &leaf[2], RD_SEQ);
            for (i = 0U; i < 3U; i++)
            {
                rd_marker(&leaf[i], n, RD_SEQ);
            }
            rd_marker(&top, n, RD_SEQ);
            if (cases[c].late)
            {
                rd_put(&leaf[1], n, "P9", 2U, "9", 1U, RD_SEQ + 50U);
                rd_marker(&leaf[1], n, RD_SEQ + 50U);
            }
            rd_reports = 0U;
            for (i = 0U; i < 2U; i++)
            {
                /* A key the pivots lead elsewhere is not there. */
                bool routed = (cases[c].routed & (1U << i)) != 0U;
                TK_CHECK_EQ(vtor_betree_lookup(&txn, &top, n, keys[i], 6U, g_val, sizeof g_val, &len, RD_OWNER),
                            routed ? want : VTOR_ERR_NOT_FOUND);
                TK_CHECK(!routed || want != VTOR_OK || (len == 1U && g_val[0] == (uint8_t)('1' + i)));
            }
            TK_REQUIRE(vtor_prefix_scan_open(&txn, &top, n, 0U, RD_OWNER, "P", 1U, &pit) == VTOR_OK);
            TK_CHECK_EQ(vtor_prefix_scan_next(&txn, &pit, got, sizeof got, &kl, NULL, 0U, NULL), want);
            TK_CHECK(want != VTOR_OK || (kl == 6U && memcmp(got, keys[0], 6U) == 0));
            TK_CHECK(cases[c].inside ? rd_reports == 0U : rd_reports > 0U);
        }
    }
}

/* Three leaves under one root, ranges [.., 100), [100, 200), [200, ..), and
 * in one of them a key outside its range (another pivot's key, as when a
 * pivot names the wrong child). The scans hand out the keys of the leaves
 * they reach before it, then report the damage and keep returning
 * VTOR_ERR_CORRUPT; they never end as if the table ended there. Prefix and
 * range scans and the first-key lookup into that leaf report it too; those
 * that stay in other leaves answer as before. */
static void test_scan_reports_keys_outside_leaf_range(void)
{
    static const uint32_t good[] = {10U, 20U, 30U, 110U, 120U, 210U, 220U};
    static const struct
    {
        uint32_t leaf;  /* 0, 1, 2 */
        uint32_t stray; /* the key outside its range */
        uint32_t before_asc;  /* good keys an ascending scan hands out first */
        uint32_t before_desc; /* and a descending one */
    } cases[] = {
        {1U, 250U, 3U, 2U}, /* above the middle leaf's range */
        {1U, 50U, 3U, 2U},  /* below it */
        {2U, 150U, 5U, 0U}, /* below the last leaf's range */
        {0U, 100U, 0U, 4U}, /* the first leaf holds its upper bound */
    };
    static const uint32_t pivots[3] = {0U, 100U, 200U};
    static const uint32_t firsts[3] = {0U, 3U, 5U}; /* each leaf's first key in good */
    const uint32_t count = (uint32_t)(sizeof good / sizeof good[0]);
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        uint8_t n;
        for (n = 1U; n <= 2U; n++)
        {
            vtor_block_ref_t leaf[3];
            vtor_block_ref_t top;
            vtor_txn_t txn;
            uint32_t i;
            uint8_t k[4];
            uint8_t v[6];
            uint8_t got[8];
            uint32_t kl = 0U;
            vtor_prefix_iter_t pit;
            vtor_range_iter_t rit;
            uint8_t lo[4];
            uint8_t hi[4];
            txn = rd_open_with_nodes(n, leaf, 3U);
            for (i = 0U; i < count; i++)
            {
                rd_key(good[i], k);
                rd_val(good[i], v, 6U);
                rd_put(&leaf[good[i] / 100U], n, k, 4U, v, 6U, RD_SEQ);
            }
            rd_key(cases[c].stray, k);
            rd_val(cases[c].stray, v, 6U);
            rd_put(&leaf[cases[c].leaf], n, k, 4U, v, 6U, RD_SEQ);
            top = rd_new_node(n, RD_SEQ);
            for (i = 0U; i < 3U; i++)
            {
                rd_marker(&leaf[i], n, RD_SEQ);
                rd_key(pivots[i], k);
                rd_pivot(&top, n, k, i == 0U ? 0U : 4U, &leaf[i], RD_SEQ);
            }
            rd_marker(&top, n, RD_SEQ);
            rd_reports = 0U;
            check_scans_meet_damage(&txn, &top, n, good, count, cases[c].before_asc, count - cases[c].before_desc);
            TK_CHECK(rd_reports > 0U);
            /* Into the damaged leaf: a key of its range as the first-key
             * lookup's and the prefix scan's prefix, and a range in it. */
            rd_key(pivots[cases[c].leaf] + 5U, lo);
            rd_key(pivots[cases[c].leaf] + 95U, hi);
            TK_CHECK_EQ(vtor_prefix_first_(&txn, &top, n, RD_OWNER, lo, 4U, got, sizeof got, &kl, NULL, 0U, NULL),
                        VTOR_ERR_CORRUPT);
            TK_REQUIRE(vtor_prefix_scan_open(&txn, &top, n, 0U, RD_OWNER, lo, 4U, &pit) == VTOR_OK);
            TK_CHECK_EQ(vtor_prefix_scan_next(&txn, &pit, got, sizeof got, &kl, NULL, 0U, NULL), VTOR_ERR_CORRUPT);
            TK_REQUIRE(vtor_range_scan_open(&txn, &top, n, 0U, RD_OWNER, lo, 4U, true, true, hi, 4U, false, true,
                                            &rit) == VTOR_OK);
            TK_CHECK_EQ(vtor_range_scan_next(&txn, &rit, got, sizeof got, &kl, NULL, 0U, NULL), VTOR_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_range_scan_next(&txn, &rit, got, sizeof got, &kl, NULL, 0U, NULL), VTOR_ERR_CORRUPT);
            /* Into a healthy leaf the answer stays: the first key of the
             * next leaf round. */
            rd_key(good[firsts[(cases[c].leaf + 1U) % 3U]], lo);
            kl = 0U;
            TK_CHECK_EQ(vtor_prefix_first_(&txn, &top, n, RD_OWNER, lo, 4U, got, sizeof got, &kl, NULL, 0U, NULL),
                        VTOR_OK);
            TK_CHECK(kl == 4U && memcmp(got, lo, 4U) == 0);
        }
    }
}

/* One leaf of values of many sizes: empty, small, large enough that a few
 * fill what a refill keeps of values, and (from 16 KiB blocks on) larger
 * than all of it, and overflow values. Every step form (copying, and by
 * pointer as the table scans take it) in both directions returns each
 * key's whole value. */
static uint32_t value_size_of(uint32_t i)
{
    static const uint32_t sizes[] = {0U, 1U, 20U, 700U, 1900U, 5000U, 9000U};
    uint32_t len = sizes[i % (sizeof sizes / sizeof sizes[0])];
    /* The inline limit of a leaf record; 9000 stays in a chain everywhere. */
    uint32_t inline_cap = VTOR_LEAF_DIRECT_PAYLOAD_CAP_(4U, 1U) - 7U;
    return len > inline_cap && len != 9000U ? inline_cap : len;
}

static void test_scan_value_sizes(void)
{
    const uint32_t count = 42U;
    uint8_t n;
    for (n = 1U; n <= 2U; n++)
    {
        vtor_block_ref_t leaf;
        vtor_block_ref_t more;
        vtor_block_ref_t top;
        vtor_txn_t txn;
        uint32_t i;
        uint32_t used = 0U;
        int form;
        uint8_t k[4];
        rd_open();
        txn = rd_txn();
        leaf = rd_new_node(n, RD_SEQ);
        top = rd_new_node(n, RD_SEQ);
        rd_pivot(&top, n, "", 0U, &leaf, RD_SEQ);
        for (i = 0U; i < count; i++)
        {
            uint32_t len = value_size_of(i);
            /* What the record takes of its leaf, generously (a page each
             * where pages are programmed once): half a block per leaf. */
            uint32_t cost = (len == 9000U ? 64U : len) + 2U * VTOR_RECORD_OVERHEAD + 16U + VTOR_PROGRAM_PAGE_SIZE;
            rd_key(i, k);
            fill_big(len, i);
            if (used > 0U && used + cost > VTOR_BLOCK_SIZE / 2U)
            {
                rd_marker(&leaf, n, RD_SEQ);
                more = rd_new_node(n, RD_SEQ);
                rd_pivot(&top, n, k, 4U, &more, RD_SEQ);
                leaf = more;
                used = 0U;
            }
            used += cost;
            if (len == 9000U)
            {
                uint8_t ref[VTOR_OVF_REF_BYTES_MAX];
                TK_REQUIRE(vtor_emit_ovf_chain_(&txn, g_big, len, n, RD_OWNER, ref) == VTOR_OK);
                rd_put_ovf(&leaf, n, k, 4U, ref, RD_SEQ);
            }
            else
            {
                rd_put(&leaf, n, k, 4U, g_big, (uint16_t)len, RD_SEQ);
            }
        }
        rd_marker(&leaf, n, RD_SEQ);
        rd_marker(&top, n, RD_SEQ);
        for (form = 0; form < 4; form++)
        {
            vtor_raw_iter_t *it = &rd_db.rebuild_scan_buf_;
            bool desc = (form & 1) != 0;
            uint32_t got = 0U;
            vtor_status_t st;
            TK_REQUIRE((desc ? vtor_raw_scan_open_desc(&txn, &top, n, 0U, RD_OWNER, it)
                             : vtor_raw_scan_open(&txn, &top, n, 0U, RD_OWNER, it)) == VTOR_OK);
            for (;;)
            {
                uint32_t want = desc ? count - 1U - got : got;
                uint32_t kl = 0U;
                uint32_t vl = 0U;
                const uint8_t *kp = NULL;
                const uint8_t *vp = g_out;
                if (form < 2)
                {
                    st = vtor_raw_scan_next(&txn, it, k, sizeof k, &kl, g_out, sizeof g_out, &vl);
                    kp = k;
                }
                else
                {
                    st = vtor_raw_scan_next_view_(&txn, it, &kp, &kl, &vp, g_out, sizeof g_out, &vl);
                }
                if (st != VTOR_OK || got >= count)
                {
                    break;
                }
                rd_key(want, g_exp);
                fill_big(value_size_of(want), want);
                if (kl != 4U || memcmp(kp, g_exp, 4U) != 0 || vl != value_size_of(want)
                    || memcmp(vp, g_big, vl) != 0)
                {
                    TK_FAIL("form %d: key %u or its value (%u bytes) wrong", form, (unsigned)want, (unsigned)vl);
                    break;
                }
                got++;
            }
            TK_CHECK_EQ(st, VTOR_DONE);
            TK_CHECK_EQ_U(got, count);
        }
        TK_CHECK_EQ(rd_reports, 0U);
    }
}

/* Prefix and range scans against the same filters applied to the sorted keys. */
static int bound_cmp(const uint8_t *k, const uint8_t *b, uint32_t bl)
{
    return bl > 0U ? memcmp(k, b, bl) : 0;
}

static void test_prefix_and_range_scans(void)
{
    uint8_t n;
    uint32_t seed = 12345U;
    for (n = 1U; n <= 4U; n++)
    {
        vtor_block_ref_t root;
        vtor_txn_t txn;
        uint32_t count = 900U;
        uint32_t round;
        uint32_t i;
        rd_open();
        root = rd_build(n, count, 37U, 13U, 6U, 5U, NULL);
        txn = rd_txn();
        for (round = 0U; round < 60U; round++)
        {
            vtor_range_iter_t rit;
            vtor_prefix_iter_t pit;
            uint8_t lo[4];
            uint8_t hi[4];
            uint8_t lol;
            uint8_t hil;
            bool lo_inc;
            bool hi_inc;
            bool has_lo;
            bool has_hi;
            uint32_t pos = 0U;
            bool ended = false;
            vtor_status_t st;
            seed = seed * 1103515245U + 12345U;
            rd_key((seed >> 3) % (count * 37U + 50U), lo);
            seed = seed * 1103515245U + 12345U;
            rd_key((seed >> 3) % (count * 37U + 50U), hi);
            lol = (uint8_t)(1U + (seed >> 7) % 4U);
            hil = (uint8_t)(1U + (seed >> 11) % 4U);
            lo_inc = ((seed >> 13) & 1U) != 0U;
            hi_inc = ((seed >> 14) & 1U) != 0U;
            has_lo = (round % 7U) != 3U;
            has_hi = (round % 5U) != 2U;
            /* Range scan. */
            TK_REQUIRE(vtor_range_scan_open(&txn, &root, n, 0U, RD_OWNER, lo, lol, lo_inc, has_lo, hi, hil, hi_inc,
                                            has_hi, &rit) == VTOR_OK);
            for (i = 0U; i < count && !ended; i++)
            {
                uint8_t k[4];
                int c;
                rd_key(i * 37U, k);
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
                    st = vtor_range_scan_next(&txn, &rit, got, sizeof got, &kl, g_val, sizeof g_val, &vl);
                    TK_CHECK_EQ(st, VTOR_OK);
                    if (st != VTOR_OK || kl != 4U || memcmp(got, k, 4U) != 0)
                    {
                        TK_FAIL("range round %u: position %u differs", (unsigned)round, (unsigned)pos);
                        break;
                    }
                    rd_val(i * 37U, g_exp, 5U);
                    TK_CHECK_MEM(g_val, g_exp, 5U);
                    pos++;
                }
            }
            TK_CHECK_EQ(vtor_range_scan_next(&txn, &rit, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
            /* Prefix scan with the lower key's first bytes. */
            TK_REQUIRE(vtor_prefix_scan_open(&txn, &root, n, 0U, RD_OWNER, lo, (uint8_t)(lol - 1U), &pit) == VTOR_OK);
            for (i = 0U; i < count; i++)
            {
                uint8_t k[4];
                rd_key(i * 37U, k);
                if (bound_cmp(k, lo, lol - 1U) == 0)
                {
                    uint8_t got[8];
                    uint32_t kl = 0U;
                    uint32_t vl = 0U;
                    st = vtor_prefix_scan_next(&txn, &pit, got, sizeof got, &kl, g_val, sizeof g_val, &vl);
                    if (st != VTOR_OK || kl != 4U || memcmp(got, k, 4U) != 0)
                    {
                        TK_FAIL("prefix round %u: key %u missing", (unsigned)round, (unsigned)i);
                        break;
                    }
                }
            }
            TK_CHECK_EQ(vtor_prefix_scan_next(&txn, &pit, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
        }
        /* A bound or prefix longer than any key is refused, never cut. */
        {
            uint8_t longer[40];
            vtor_range_iter_t rit;
            vtor_prefix_iter_t pit;
            memset(longer, 1, sizeof longer);
            TK_CHECK_EQ(vtor_prefix_scan_open(&txn, &root, n, 0U, RD_OWNER, longer, 33U, &pit), VTOR_ERR_PARAM);
            TK_CHECK_EQ(vtor_range_scan_open(&txn, &root, n, 0U, RD_OWNER, longer, 33U, true, true, NULL, 0U, false,
                                             false, &rit), VTOR_ERR_PARAM);
        }
    }
}

/* Range and prefix scans hand out keys of every length whole, and write
 * nothing past a key's end: one leaf holds a key of each length, its first
 * byte the length and every other byte different. */
static void key_of_length(uint32_t len, uint8_t *out)
{
    uint32_t b;
    out[0] = (uint8_t)len;
    for (b = 1U; b < len; b++)
    {
        out[b] = (uint8_t)(len * 7U + b * 13U + 1U);
    }
}

static void check_handed_out(const char *scan, uint32_t want_len, vtor_status_t st, const uint8_t *got, uint32_t kl)
{
    uint8_t want[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint32_t b;
    key_of_length(want_len, want);
    TK_CHECK_EQ(st, VTOR_OK);
    TK_CHECK_EQ_U(kl, want_len);
    TK_CHECK_MEM(got, want, want_len);
    for (b = want_len; b < 2U * VTOR_BETREE_MAX_PIVOT_BYTES; b++)
    {
        if (got[b] != 0xEEU)
        {
            TK_FAIL("%s, key of %u bytes: byte %u written", scan, (unsigned)want_len, (unsigned)b);
            break;
        }
    }
}

static void test_scans_hand_out_keys_of_every_length(void)
{
    static const uint8_t starts[] = {1U, 4U, 9U, 16U, 17U};
    vtor_block_ref_t leaf;
    vtor_txn_t txn;
    uint32_t len;
    uint32_t s;
    rd_open();
    txn = rd_txn();
    leaf = rd_new_node(1U, RD_SEQ - 10U);
    for (len = 1U; len <= VTOR_BETREE_MAX_PIVOT_BYTES; len++)
    {
        uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t v[1] = {(uint8_t)len};
        key_of_length(len, k);
        rd_put(&leaf, 1U, k, (uint8_t)len, v, 1U, RD_SEQ - 10U);
    }
    rd_marker(&leaf, 1U, RD_SEQ - 10U);
    for (s = 0U; s < (uint32_t)sizeof starts; s++)
    {
        vtor_range_iter_t rit;
        uint8_t lo[1] = {starts[s]};
        TK_REQUIRE(vtor_range_scan_open(&txn, &leaf, 1U, 0U, RD_OWNER, lo, 1U, true, true, NULL, 0U, false, false,
                                        &rit) == VTOR_OK);
        for (len = starts[s]; len <= VTOR_BETREE_MAX_PIVOT_BYTES; len++)
        {
            uint8_t got[2U * VTOR_BETREE_MAX_PIVOT_BYTES];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            vtor_status_t st;
            memset(got, 0xEE, sizeof got);
            st = vtor_range_scan_next(&txn, &rit, got, sizeof got, &kl, g_val, sizeof g_val, &vl);
            check_handed_out("range", len, st, got, kl);
        }
        TK_CHECK_EQ(vtor_range_scan_next(&txn, &rit, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
    }
    for (len = 1U; len <= VTOR_BETREE_MAX_PIVOT_BYTES; len++)
    {
        vtor_prefix_iter_t pit;
        uint8_t prefix[1] = {(uint8_t)len};
        uint8_t got[2U * VTOR_BETREE_MAX_PIVOT_BYTES];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        vtor_status_t st;
        TK_REQUIRE(vtor_prefix_scan_open(&txn, &leaf, 1U, 0U, RD_OWNER, prefix, 1U, &pit) == VTOR_OK);
        memset(got, 0xEE, sizeof got);
        st = vtor_prefix_scan_next(&txn, &pit, got, sizeof got, &kl, g_val, sizeof g_val, &vl);
        check_handed_out("prefix", len, st, got, kl);
        TK_CHECK_EQ(vtor_prefix_scan_next(&txn, &pit, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
    }
}

/* The scan keeps to the snapshot it was opened on. */
static void test_scan_snapshot_change(void)
{
    vtor_block_ref_t root;
    vtor_txn_t txn;
    vtor_txn_t other;
    vtor_superblock_t snap;
    vtor_raw_iter_t *it = &rd_db.rebuild_scan_buf_;
    rd_open();
    root = rd_build(1U, 50U, 1U, 10U, 4U, 4U, NULL);
    txn = rd_txn();
    snap = rd_db.superblock;
    other.db = &rd_db;
    other.sb = &snap;
    TK_REQUIRE(vtor_raw_scan_open(&txn, &root, 1U, 0U, RD_OWNER, it) == VTOR_OK);
    TK_CHECK_EQ(vtor_raw_scan_next(&txn, it, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_OK);
    TK_CHECK_EQ(vtor_raw_scan_next(&other, it, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_raw_scan_next(&txn, it, NULL, 0U, NULL, NULL, 0U, NULL), VTOR_DONE);
}

/* ---- Damaged nodes ---------------------------------------------------------------- */

/* A node whose every replica is gone, or whose tag does not match: an error
 * with a report, never "not found". */
static void test_damaged_node_is_an_error(void)
{
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        vtor_block_ref_t root;
        vtor_block_ref_t child;
        vtor_txn_t txn;
        uint8_t k[4];
        uint32_t len = 0U;
        bool have = false;
        uint8_t r;
        vtor_status_t st;
        vtor_raw_iter_t *it = &rd_db.rebuild_scan_buf_;
        rd_open();
        root = rd_build(n, 200U, 1U, 10U, 4U, 4U, NULL);
        txn = rd_txn();
        rd_key(0U, k);
        {
            uint32_t count = 0U;
            TK_REQUIRE(vtor_cache_record_count(&rd_db.rcache, &root, n, RD_OWNER, &count) == VTOR_CACHE_OK);
            TK_REQUIRE(vtor_betree_route_pivot_(&txn, &root, n, RD_OWNER, k, 4U, count, &child, NULL, NULL, &have)
                       == VTOR_OK);
        }
        TK_REQUIRE(have);
        /* Tag mismatch. */
        root.tag++;
        rd_reports = 0U;
        TK_CHECK_EQ(vtor_betree_lookup(&txn, &root, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_ERR_CORRUPT);
        TK_CHECK(rd_data_loss > 0U);
        root.tag--;
        /* Every replica of the first child erased. */
        for (r = 0U; r < n; r++)
        {
            uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(child.replicas[r]) * VTOR_BLOCKS_PER_LOGICAL);
            uint32_t b;
            for (b = 0U; b < VTOR_BLOCKS_PER_LOGICAL; b++)
            {
                (void)flashsim_erase(dev + b, &rd_sim);
            }
        }
        rd_drop_cache();
        rd_data_loss = 0U;
        st = vtor_betree_lookup(&txn, &root, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER);
        TK_CHECK(st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO);
        TK_CHECK(rd_data_loss > 0U);
        rd_data_loss = 0U;
        TK_REQUIRE(vtor_raw_scan_open(&txn, &root, n, 0U, RD_OWNER, it) == VTOR_OK);
        st = vtor_raw_scan_next(&txn, it, NULL, 0U, NULL, NULL, 0U, NULL);
        TK_CHECK(st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO);
        TK_CHECK(rd_data_loss > 0U);
        /* The error stays: no later call pretends the scan completed. */
        st = vtor_raw_scan_next(&txn, it, NULL, 0U, NULL, NULL, 0U, NULL);
        TK_CHECK(st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO);
    }
}

/* A pivot naming a node of another tree (another owner): the lookup never
 * answers from that node, whether the cache holds it under its own owner or
 * must load it, and the other tree still reads it as its own. */
static void test_child_of_another_tree_is_not_read(void)
{
    const uint16_t other = VTOR_OWNER_TABLE(1);
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        int cached;
        for (cached = 1; cached >= 0; cached--)
        {
            vtor_block_ref_t leaf;
            vtor_block_ref_t root;
            vtor_txn_t txn;
            uint8_t k[4];
            uint8_t buf[64];
            uint16_t len;
            uint32_t got = 0U;
            vtor_status_t st;
            rd_open();
            txn = rd_txn();
            /* The other tree's leaf, written through the cache under its owner. */
            TK_REQUIRE(vtor_alloc_block_ref(&rd_db, n, &leaf) == VTOR_OK);
            TK_REQUIRE(vtor_cache_init_block(&rd_db.rcache, &leaf, n, other) == VTOR_CACHE_OK);
            leaf.tag = RD_SEQ;
            rd_key(5U, k);
            len = vtor_pack_leaf_insert(buf, sizeof buf, k, 4U, "OTHR", 4U);
            TK_REQUIRE(len > 0U);
            TK_REQUIRE(vtor_cache_append_record(&rd_db.rcache, &leaf, n, other, (uint8_t)VTOR_REC_LEAF_INSERT, buf, len,
                                                RD_SEQ, NULL)
                       == VTOR_CACHE_OK);
            TK_REQUIRE(vtor_cache_append_record(&rd_db.rcache, &leaf, n, other, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U,
                                                RD_SEQ, NULL)
                       == VTOR_CACHE_OK);
            /* This tree's root routes every key to it. */
            root = rd_new_node(n, RD_SEQ);
            rd_pivot(&root, n, k, 0U, &leaf, RD_SEQ);
            rd_marker(&root, n, RD_SEQ);
            if (!cached)
            {
                rd_drop_cache();
            }
            rd_reports = 0U;
            st = vtor_betree_lookup(&txn, &root, n, k, 4U, g_val, sizeof g_val, &got, RD_OWNER);
            TK_CHECK(st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO);
            TK_CHECK(rd_reports > 0U);
            /* Under its own owner the leaf answers. */
            got = 0U;
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, k, 4U, g_val, sizeof g_val, &got, other), VTOR_OK);
            TK_CHECK_EQ_U(got, 4U);
            TK_CHECK_MEM(g_val, "OTHR", 4U);
        }
    }
}

/* Bit flips in the records of a node (a leaf or the root): in one replica no
 * answer changes. With every replica flipped (all = true) each lookup must be
 * the right answer or an error with a report. */
static void flip_all_and_check(uint8_t n, bool all)
{
    uint32_t depth = 0U;
    vtor_block_ref_t root;
    vtor_txn_t txn;
    uint32_t round;
    for (round = 0U; round < 12U; round++)
    {
        vtor_block_ref_t child;
        bool have = false;
        uint32_t count = 0U;
        uint32_t used;
        uint32_t off;
        uint8_t bit;
        uint8_t r;
        uint8_t k[4];
        uint32_t i;
        rd_open();
        root = rd_build(n, 300U, 1U, 20U, 4U, 6U, &depth);
        txn = rd_txn();
        /* A leaf: the first child's first child. */
        rd_key(round * 23U, k);
        child = root;
        while (vtor_cache_record_count(&rd_db.rcache, &child, n, RD_OWNER, &count) == VTOR_CACHE_OK)
        {
            uint8_t type = 0U;
            vtor_block_ref_t next;
            (void)vtor_cache_read_record(&rd_db.rcache, &child, n, RD_OWNER, 0U, &type, NULL, 0U, NULL, NULL);
            if (type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || (round % 3U == 0U && child.replicas[0] != root.replicas[0]))
            {
                break;
            }
            if (vtor_betree_route_pivot_(&txn, &child, n, RD_OWNER, k, 4U, count, &next, NULL, NULL, &have) != VTOR_OK)
            {
                break;
            }
            child = next;
        }
        used = 20U * (VTOR_RECORD_OVERHEAD + 3U + 4U + 6U);
        off = (round * 977U) % used;
        bit = (uint8_t)(round % 8U);
        for (r = 0U; r < (all ? n : 1U); r++)
        {
            flashsim_flip_bit(&rd_sim, (uint32_t)(vtor_logical_to_physical_block(child.replicas[r]) * VTOR_BLOCKS_PER_LOGICAL),
                              off, bit);
        }
        rd_drop_cache();
        rd_reports = 0U;
        for (i = 0U; i < 300U; i++)
        {
            uint32_t len = 0U;
            vtor_status_t st;
            rd_key(i, k);
            st = vtor_betree_lookup(&txn, &root, n, k, 4U, g_val, sizeof g_val, &len, RD_OWNER);
            if (st == VTOR_OK)
            {
                rd_val(i, g_exp, 6U);
                if (len != 6U || memcmp(g_val, g_exp, 6U) != 0)
                {
                    TK_FAIL("round %u: wrong value for key %u", (unsigned)round, (unsigned)i);
                }
            }
            else if (st == VTOR_ERR_NOT_FOUND)
            {
                TK_FAIL("round %u (%s): key %u lost without an error", (unsigned)round, all ? "all" : "one", (unsigned)i);
            }
            else if (!all)
            {
                TK_FAIL("round %u: one flipped replica gave %d", (unsigned)round, (int)st);
            }
            else
            {
                TK_CHECK(rd_reports > 0U);
            }
        }
    }
}

/* A record whose lengths do not add up, its checksum intact (so the cache
 * keeps it): a leaf lookup that decides before it gets there answers, one
 * that gets to it fails with a report, and a scan or a first-key search over
 * the leaf fails. A pivot like it is passed over while no reader may see it
 * and fails the routing once it is committed. The leaf records: an insert
 * whose value runs past its payload, one too short for its lengths, one
 * whose key is longer than a key can be, a deletion and an insert with an
 * overflow reference whose payload is a byte too long. */
static void test_record_no_writer_produces(void)
{
    static const uint8_t bad_pivot[3] = {2U, 'x', 'y'};
    uint8_t bad_leaf[VTOR_BETREE_MAX_PIVOT_BYTES + 8U + VTOR_OVF_REF_BYTES_MAX];
    uint32_t round;
    for (round = 0U; round < 10U; round++)
    {
        uint32_t shape = round / 2U;
        uint8_t n = (uint8_t)(1U + round % 2U);
        uint8_t bad_type = (uint8_t)VTOR_REC_LEAF_INSERT;
        uint16_t bad_len;
        memset(bad_leaf, 'x', sizeof bad_leaf);
        switch (shape)
        {
        case 0U:
            bad_leaf[0] = 1U;
            bad_leaf[1] = 100U;
            bad_leaf[2] = 0U;
            bad_len = 4U;
            break;
        case 1U:
            bad_leaf[0] = 1U;
            bad_leaf[1] = 0U;
            bad_len = 2U;
            break;
        case 2U:
            bad_leaf[0] = VTOR_BETREE_MAX_PIVOT_BYTES + 1U;
            bad_leaf[1] = 0U;
            bad_leaf[2] = 0U;
            bad_len = (uint16_t)(3U + VTOR_BETREE_MAX_PIVOT_BYTES + 1U);
            break;
        case 3U:
            bad_type = (uint8_t)VTOR_REC_LEAF_DELETE;
            bad_leaf[0] = 2U;
            bad_len = 2U;
            break;
        default:
            bad_type = (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
            bad_leaf[0] = 1U;
            bad_len = (uint16_t)(2U + VTOR_OVF_REF_BYTES(n) + 1U);
            break;
        }
        vtor_block_ref_t leaf;
        vtor_block_ref_t root;
        vtor_txn_t txn;
        vtor_raw_iter_t *it = &rd_db.rebuild_scan_buf_;
        uint8_t a[1] = {'a'};
        uint8_t b[1] = {'b'};
        uint8_t c[1] = {'c'};
        uint8_t v1[3] = {1, 1, 1};
        uint8_t v2[5] = {2, 2, 2, 2, 2};
        uint8_t k[8];
        uint32_t kl = 0U;
        uint32_t len = 0U;
        int bad;
        for (bad = 0; bad < 2; bad++)
        {
            rd_open();
            txn = rd_txn();
            leaf = rd_new_node(n, RD_SEQ);
            rd_put(&leaf, n, a, 1U, v1, 3U, RD_SEQ);
            rd_put(&leaf, n, b, 1U, v1, 3U, RD_SEQ);
            rd_put(&leaf, n, c, 1U, v1, 3U, RD_SEQ);
            if (bad != 0)
            {
                rd_append(&leaf, n, bad_type, bad_leaf, bad_len, RD_SEQ);
            }
            rd_put(&leaf, n, c, 1U, v2, 5U, RD_SEQ);
            rd_data_loss = 0U;
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, c, 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
            TK_CHECK_EQ_U(len, 5U);
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &leaf, n, a, 1U, g_val, sizeof g_val, &len, RD_OWNER),
                        bad != 0 ? VTOR_ERR_CORRUPT : VTOR_OK);
            TK_CHECK_EQ(vtor_prefix_first_(&txn, &leaf, n, RD_OWNER, b, 1U, k, sizeof k, &kl, NULL, 0U, NULL),
                        bad != 0 ? VTOR_ERR_CORRUPT : VTOR_OK);
            TK_REQUIRE(vtor_raw_scan_open(&txn, &leaf, n, 0U, RD_OWNER, it) == VTOR_OK);
            TK_CHECK_EQ(vtor_raw_scan_next(&txn, it, k, sizeof k, &kl, NULL, 0U, NULL),
                        bad != 0 ? VTOR_ERR_CORRUPT : VTOR_OK);
            TK_CHECK(bad != 0 ? rd_data_loss > 0U : rd_data_loss == 0U);
            if (bad != 0 || shape > 0U)
            {
                continue;
            }
            /* The clean leaf under a root whose last pivot no writer made. */
            root = rd_new_node(n, RD_SEQ);
            rd_pivot(&root, n, NULL, 0U, &leaf, RD_SEQ);
            rd_append(&root, n, (uint8_t)VTOR_REC_INTERNAL_PIVOT, bad_pivot, sizeof bad_pivot, RD_SEQ + 1U);
            rd_data_loss = 0U;
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &root, n, c, 1U, g_val, sizeof g_val, &len, RD_OWNER), VTOR_OK);
            TK_CHECK_EQ(vtor_prefix_first_(&txn, &root, n, RD_OWNER, c, 1U, k, sizeof k, &kl, NULL, 0U, NULL),
                        VTOR_OK);
            TK_CHECK_EQ(rd_data_loss, 0U);
            /* Committed for the handle once it works at that sequence. */
            rd_db.superblock.commit_seq = RD_SEQ + 1U;
            TK_CHECK_EQ(vtor_betree_lookup(&txn, &root, n, c, 1U, g_val, sizeof g_val, &len, RD_OWNER),
                        VTOR_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_prefix_first_(&txn, &root, n, RD_OWNER, c, 1U, k, sizeof k, &kl, NULL, 0U, NULL),
                        VTOR_ERR_CORRUPT);
            TK_CHECK(rd_data_loss > 0U);
        }
    }
}

/* The first key with a prefix, by one descent, is the first step of the
 * prefix scan, on trees of every shape a descent treats apart: leaves that
 * hold records outside their range (a first key past the leaf's range, so
 * the descent goes on from there), a root whose pivots all lie above small
 * keys, pivots not yet committed or written again, deleted keys (one with
 * no insert in its leaf), keys of later transactions (committed or not),
 * a node whose records keep no key order, three levels (one with a middle
 * node's pivot past its range), a run of leaves with only deleted keys and
 * an overflow value; read at the writer's snapshot and at a later one. */
static void rd_first_put(const vtor_block_ref_t *leaf, uint8_t n, uint32_t key)
{
    uint8_t k[4];
    uint8_t v[5];
    rd_key(key, k);
    /* The value tells the leaves apart. */
    rd_val(key + leaf->replicas[0], v, 5U);
    rd_put(leaf, n, k, 4U, v, 5U, RD_SEQ);
}

static void rd_first_pivot(const vtor_block_ref_t *node, uint8_t n, uint32_t key, const vtor_block_ref_t *child,
                           uint64_t seq)
{
    uint8_t k[4];
    rd_key(key, k);
    rd_pivot(node, n, k, 4U, child, seq);
}

static vtor_block_ref_t rd_first_tree(uint8_t n, uint32_t shape)
{
    static const uint8_t bad_leaf[4] = {1U, 100U, 0U, 'x'};
    static const uint8_t bad_pivot[3] = {2U, 'x', 'y'};
    vtor_block_ref_t top = rd_new_node(n, RD_SEQ);
    vtor_block_ref_t a = rd_new_node(n, RD_SEQ);
    vtor_block_ref_t b = rd_new_node(n, RD_SEQ);
    vtor_block_ref_t c = rd_new_node(n, RD_SEQ);
    uint8_t k[4];
    if (shape == 3U)
    {
        return rd_build(n, 300U, 40U, 7U, 4U, 5U, NULL);
    }
    if (shape == 5U)
    {
        /* Three levels. m1's last pivot lies above m1's range, which ends
         * at the root's 0x300: b's key 0x350 lies past b's range, and keys
         * from 0x300 on come from m2 (0x320 first). In m2 a run of leaves
         * holds only deleted keys (a descent starts again after each),
         * and the last leaf an overflow value. */
        vtor_block_ref_t m1 = rd_new_node(n, RD_SEQ);
        vtor_block_ref_t m2 = rd_new_node(n, RD_SEQ);
        vtor_txn_t wtxn = rd_txn();
        uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
        uint32_t i;
        fill_big(700U, 9U);
        if (vtor_emit_ovf_chain_(&wtxn, g_big, 700U, n, RD_OWNER, ovf) != VTOR_OK)
        {
            abort();
        }
        rd_first_put(&a, n, 0x100U);
        rd_first_put(&b, n, 0x260U);
        rd_key(0x260U, k);
        rd_del(&b, n, k, 4U, RD_SEQ);
        rd_first_put(&b, n, 0x350U);
        rd_first_put(&c, n, 0x390U);
        rd_pivot(&m1, n, "", 0U, &a, RD_SEQ);
        rd_first_pivot(&m1, n, 0x200U, &b, RD_SEQ);
        rd_first_pivot(&m1, n, 0x380U, &c, RD_SEQ);
        for (i = 0U; i < 7U; i++)
        {
            vtor_block_ref_t leaf = rd_new_node(n, RD_SEQ);
            if (i == 0U)
            {
                rd_first_put(&leaf, n, 0x320U);
                rd_pivot(&m2, n, "", 0U, &leaf, RD_SEQ);
            }
            else
            {
                uint32_t key = 0x400U + 0x10U * i;
                rd_first_put(&leaf, n, key);
                if (i < 6U)
                {
                    rd_key(key, k);
                    rd_del(&leaf, n, k, 4U, RD_SEQ);
                }
                else
                {
                    rd_key(key + 0x10U, k);
                    rd_put_ovf(&leaf, n, k, 4U, ovf, RD_SEQ);
                }
                rd_first_pivot(&m2, n, key, &leaf, RD_SEQ);
            }
            rd_marker(&leaf, n, RD_SEQ);
        }
        rd_marker(&m1, n, RD_SEQ);
        rd_marker(&m2, n, RD_SEQ);
        rd_pivot(&top, n, "", 0U, &m1, RD_SEQ);
        rd_first_pivot(&top, n, 0x300U, &m2, RD_SEQ);
    }
    if (shape == 0U || shape == 4U)
    {
        /* [.., 0x300) and [0x300, ..), each leaf with a key of the other. */
        rd_first_put(&a, n, 0x100U);
        rd_first_put(&a, n, 0x1F0U);
        rd_first_put(&a, n, 0x300U);
        rd_first_put(&b, n, 0x250U);
        rd_first_put(&b, n, 0x300U);
        rd_first_put(&b, n, 0x310U);
        rd_first_put(&b, n, 0x420U);
        /* The first key at or above 00 00 05 differs from it in its first
         * byte only. */
        rd_first_put(&b, n, 0x01000500U);
        rd_pivot(&top, n, "", 0U, &a, RD_SEQ);
        rd_first_pivot(&top, n, 0x300U, &b, RD_SEQ);
        if (shape == 4U)
        {
            /* Records no writer produces, not yet visible: neither node
             * keeps a key order. */
            rd_append(&a, n, (uint8_t)VTOR_REC_LEAF_INSERT, bad_leaf, sizeof bad_leaf, RD_SEQ + 1U);
            rd_append(&top, n, (uint8_t)VTOR_REC_INTERNAL_PIVOT, bad_pivot, sizeof bad_pivot, RD_SEQ + 1U);
        }
    }
    else if (shape == 5U)
    {
    }
    else if (shape == 1U)
    {
        /* No pivot at or below keys under 0x200. */
        rd_first_put(&a, n, 0x100U);
        rd_first_put(&a, n, 0x210U);
        rd_first_put(&a, n, 0x3F0U);
        rd_first_put(&b, n, 0x400U);
        rd_first_put(&b, n, 0x500U);
        rd_first_pivot(&top, n, 0x200U, &a, RD_SEQ);
        rd_first_pivot(&top, n, 0x400U, &b, RD_SEQ);
    }
    else
    {
        /* The pivot of b is not committed for the reader, and the one of
         * 0x300 is written again (the later record leads to c). */
        vtor_block_ref_t old = rd_new_node(n, RD_SEQ);
        rd_first_put(&a, n, 0x100U);
        rd_first_put(&a, n, 0x180U);
        rd_first_put(&a, n, 0x1F0U);
        rd_first_put(&a, n, 0x250U);
        rd_key(0x180U, k);
        rd_del(&a, n, k, 4U, RD_SEQ);
        rd_key(0x250U, k);
        rd_del(&a, n, k, 4U, RD_SEQ);
        rd_first_put(&a, n, 0x260U);
        /* A key whose single record in the leaf is a delete (its insert
         * lies elsewhere). */
        rd_key(0x1A0U, k);
        rd_del(&a, n, k, 4U, RD_SEQ);
        rd_first_put(&b, n, 0x200U);
        rd_first_put(&b, n, 0x210U);
        rd_first_put(&old, n, 0x300U);
        rd_first_put(&c, n, 0x310U);
        rd_first_put(&c, n, 0x3FFU);
        rd_marker(&old, n, RD_SEQ);
        rd_pivot(&top, n, "", 0U, &a, RD_SEQ);
        rd_first_pivot(&top, n, 0x200U, &b, RD_SEQ + 50U);
        rd_first_pivot(&top, n, 0x300U, &old, RD_SEQ);
        rd_first_pivot(&top, n, 0x300U, &c, RD_SEQ);
    }
    rd_marker(&a, n, RD_SEQ);
    rd_marker(&b, n, RD_SEQ);
    rd_marker(&c, n, RD_SEQ);
    rd_marker(&top, n, RD_SEQ);
    if (shape == 2U)
    {
        /* Keys with a single record in the leaf from later transactions:
         * one committed (after the writer's snapshot), one never. */
        rd_key(0x1C0U, k);
        rd_put(&a, n, k, 4U, "late", 4U, RD_SEQ + 50U);
        rd_marker(&a, n, RD_SEQ + 50U);
        rd_key(0x1D0U, k);
        rd_put(&a, n, k, 4U, "lost", 4U, RD_SEQ + 55U);
    }
    return top;
}

static void test_prefix_first_is_the_scan_step(void)
{
    static vtor_superblock_t later;
    uint8_t n;
    for (n = 1U; n <= 2U; n++)
    {
        uint32_t shape;
        for (shape = 0U; shape < 12U; shape++)
        {
            vtor_block_ref_t root;
            vtor_txn_t txn;
            uint32_t x;
            uint32_t pass;
            uint32_t found = 0U;
            if (shape == 10U)
            {
                /* A later reader meets (and reports) shape 4's records no
                 * writer produces. */
                continue;
            }
            rd_open();
            root = rd_first_tree(n, shape % 6U);
            txn = rd_txn();
            if (shape >= 6U)
            {
                /* A reader of a later snapshot. */
                later = rd_db.superblock;
                later.commit_seq = RD_SEQ + 60U;
                txn.sb = &later;
            }
            /* First with every node the writer made still cached, those no
             * correct descent enters too; then with some descents loading
             * each node on the way. */
            for (pass = 0U; pass < 2U; pass++)
            {
                for (x = 0U; x < 0x3000U; x += (x < 0x600U ? 0x8U : 0x1F3U))
                {
                    uint8_t p[5] = {0U, 0U, 0U, 0U, 0U};
                    uint8_t pl;
                    rd_key(x, p);
                    /* Cut from the front of the key, or one byte longer than
                     * every key (a prefix of none). */
                    for (pl = 0U; pl <= 5U; pl++)
                    {
                        vtor_prefix_iter_t it;
                        uint8_t k1[8];
                        uint8_t k2[8];
                        uint8_t v1[8];
                        uint8_t v2[8];
                        uint32_t kl1 = 0U;
                        uint32_t kl2 = 0U;
                        uint32_t vl1 = 0U;
                        uint32_t vl2 = 0U;
                        vtor_status_t st1;
                        vtor_status_t st2;
                        if (pl == 1U)
                        {
                            continue;
                        }
                        if (pass == 1U && ((x >> 3) & 3U) == 1U)
                        {
                            /* Nothing cached: each node on the way is loaded. */
                            rd_drop_cache();
                        }
                        st1 = vtor_prefix_first_(&txn, &root, n, RD_OWNER, p, pl, k1, sizeof k1, &kl1, v1, sizeof v1,
                                                 &vl1);
                        TK_REQUIRE(vtor_prefix_scan_open(&txn, &root, n, 0U, RD_OWNER, p, pl, &it) == VTOR_OK);
                        st2 = vtor_prefix_scan_next(&txn, &it, k2, sizeof k2, &kl2, v2, sizeof v2, &vl2);
                        if (st1 != st2
                            || (st1 == VTOR_OK
                                && (kl1 != kl2 || vl1 != vl2 || memcmp(k1, k2, kl1) != 0
                                    || memcmp(v1, v2, vl1 < sizeof v1 ? vl1 : sizeof v1) != 0)))
                        {
                            TK_FAIL("shape %u, %u replicas, prefix %x of %u bytes: %d, the scan %d", (unsigned)shape,
                                    (unsigned)n, (unsigned)x, (unsigned)pl, (int)st1, (int)st2);
                        }
                        if (st1 == VTOR_OK && kl1 > 0U)
                        {
                            /* A key buffer of just the key's size takes it; a
                             * smaller one is left alone, the length told. */
                            uint8_t k3[8];
                            uint32_t kl3 = 0U;
                            memset(k3, 0xEE, sizeof k3);
                            TK_CHECK_EQ(vtor_prefix_first_(&txn, &root, n, RD_OWNER, p, pl, k3, kl1, &kl3, NULL, 0U,
                                                           NULL),
                                        VTOR_OK);
                            TK_CHECK(kl3 == kl1 && memcmp(k3, k1, kl1) == 0);
                            memset(k3, 0xEE, sizeof k3);
                            kl3 = 0U;
                            TK_CHECK_EQ(vtor_prefix_first_(&txn, &root, n, RD_OWNER, p, pl, k3, kl1 - 1U, &kl3, NULL,
                                                           0U, NULL),
                                        VTOR_OK);
                            TK_CHECK(kl3 == kl1 && k3[0] == 0xEEU);
                        }
                        found += st1 == VTOR_OK ? 1U : 0U;
                    }
                }
            }
            /* The cases find keys, not only their absence; in shapes 0 and
             * 4 each leaf holds a key of the other's range, so every answer
             * is the damage. Shapes 0, 1, 4 and 5 hold keys outside their
             * leaf's range: both ways report it. */
            if (shape % 6U != 0U && shape % 6U != 4U)
            {
                TK_CHECK(found > 20U);
            }
            if (shape % 6U == 2U || shape % 6U == 3U)
            {
                TK_CHECK_EQ(rd_reports, 0U);
            }
            else
            {
                TK_CHECK(rd_reports > 0U);
            }
        }
    }
}

/* Entries of eight bytes (a 32-bit column, then a 32-bit primary key, as a
 * non-unique index writes them) in two leaves under one root, the right
 * leaf's pivot (0x20, 9) sharing its first word with entries of the left
 * leaf. The left leaf also holds entries past its range: the pivot's own key
 * (with another value) and one above it. Layout 0: entries of column value
 * 0x20 on both sides; layout 1: on the left only those past the range.
 * vtor_prefix_first_ equals the prefix scan's first step for prefixes of 0
 * to 8 bytes cut from every entry and from keys next to them. */
static void test_prefix_first_eight_byte_entries(void)
{
    static const struct
    {
        uint32_t left[6][2];
        uint32_t nleft;
    } layouts[] = {
        {{{0x10U, 1U}, {0x10U, 5U}, {0x20U, 3U}, {0x20U, 8U}, {0x20U, 0xAU}, {0x20U, 9U}}, 6U},
        {{{0x10U, 1U}, {0x10U, 5U}, {0x20U, 0xAU}, {0x20U, 9U}}, 4U},
    };
    static const uint32_t right[][2] = {{0x20U, 9U}, {0x20U, 0xCU}, {0x20U, 0x01000000U}, {0x30U, 2U}};
    static const uint8_t lengths[] = {0U, 2U, 4U, 5U, 7U, 8U};
    const uint32_t nright = (uint32_t)(sizeof right / sizeof right[0]);
    uint32_t lay;
    for (lay = 0U; lay < (uint32_t)(sizeof layouts / sizeof layouts[0]); lay++)
    {
        uint8_t n;
        for (n = 1U; n <= 2U; n++)
        {
            vtor_block_ref_t a;
            vtor_block_ref_t b;
            vtor_block_ref_t top;
            vtor_txn_t txn;
            uint32_t nleft = layouts[lay].nleft;
            uint32_t i;
            uint32_t found = 0U;
            uint8_t k[8];
            rd_open();
            txn = rd_txn();
            a = rd_new_node(n, RD_SEQ);
            b = rd_new_node(n, RD_SEQ);
            top = rd_new_node(n, RD_SEQ);
            for (i = 0U; i < nleft; i++)
            {
                rd_key(layouts[lay].left[i][0], k);
                rd_key(layouts[lay].left[i][1], k + 4U);
                rd_put(&a, n, k, 8U, "L", 1U, RD_SEQ);
            }
            for (i = 0U; i < nright; i++)
            {
                rd_key(right[i][0], k);
                rd_key(right[i][1], k + 4U);
                rd_put(&b, n, k, 8U, "R", 1U, RD_SEQ);
            }
            rd_key(right[0][0], k);
            rd_key(right[0][1], k + 4U);
            rd_pivot(&top, n, "", 0U, &a, RD_SEQ);
            rd_pivot(&top, n, k, 8U, &b, RD_SEQ);
            rd_marker(&a, n, RD_SEQ);
            rd_marker(&b, n, RD_SEQ);
            rd_marker(&top, n, RD_SEQ);
            for (i = 0U; i < (nleft + nright) * 3U; i++)
            {
                uint32_t e = i / 3U;
                const uint32_t *w = e < nleft ? layouts[lay].left[e] : right[e - nleft];
                uint32_t l;
                uint8_t p[8];
                /* The entry, the one just below and the one just above. */
                rd_key(w[0], p);
                rd_key(w[1] + (i % 3U == 2U ? 1U : 0U) - (i % 3U == 1U ? 1U : 0U), p + 4U);
                for (l = 0U; l < (uint32_t)sizeof lengths; l++)
                {
                    vtor_prefix_iter_t it;
                    uint8_t k1[8];
                    uint8_t k2[8];
                    uint8_t v1[4];
                    uint8_t v2[4];
                    uint32_t kl1 = 0U;
                    uint32_t kl2 = 0U;
                    uint32_t vl1 = 0U;
                    uint32_t vl2 = 0U;
                    vtor_status_t st1 = vtor_prefix_first_(&txn, &top, n, RD_OWNER, p, lengths[l], k1, sizeof k1, &kl1,
                                                           v1, sizeof v1, &vl1);
                    vtor_status_t st2;
                    TK_REQUIRE(vtor_prefix_scan_open(&txn, &top, n, 0U, RD_OWNER, p, lengths[l], &it) == VTOR_OK);
                    st2 = vtor_prefix_scan_next(&txn, &it, k2, sizeof k2, &kl2, v2, sizeof v2, &vl2);
                    if (st1 != st2
                        || (st1 == VTOR_OK
                            && (kl1 != kl2 || vl1 != vl2 || memcmp(k1, k2, kl1) != 0 || v1[0] != v2[0])))
                    {
                        TK_FAIL("layout %u, %u replicas, entry %u, probe %u, prefix of %u bytes: %d, the scan %d",
                                (unsigned)lay, (unsigned)n, (unsigned)e, (unsigned)(i % 3U), (unsigned)lengths[l],
                                (int)st1, (int)st2);
                    }
                    found += st1 == VTOR_OK ? 1U : 0U;
                }
            }
            /* The left leaf's entries past its range are damage: descents
             * into it report it, those into the right leaf find entries. */
            TK_CHECK(found > 15U);
            TK_CHECK(rd_reports > 0U);
        }
    }
}

/* ---- Visibility of a cached node's records ---------------------------------------- */

/* The visibility rule written out over the node's records: a marker of the
 * sequence among them, record 0's sequence once its marker is there, or the
 * reader's own sequence. */
static bool cm_expect(const vtor_rcache_slot_t *s, uint64_t seq, uint64_t commit)
{
    uint64_t seq0 = vtor_rf_get_u64_(s->data + VTOR_RCACHE_REC_OFF_(s, 0) + 3U);
    bool marked = false;
    bool base = false;
    uint32_t i;
    for (i = 0U; i < s->valid_records; i++)
    {
        const uint8_t *rec = s->data + VTOR_RCACHE_REC_OFF_(s, i);
        uint64_t q = vtor_rf_get_u64_(rec + 3U);
        if (rec[0] == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            marked = marked || q == seq;
            base = base || q == seq0;
        }
    }
    return seq == commit || marked || (base && seq <= seq0);
}

/* Every record of a node against the rule, for readers of two snapshots. */
static void cm_check(const vtor_block_ref_t *ref, uint8_t n, bool visit, const char *what)
{
    static const uint64_t snaps[2] = {RD_SEQ + 3U, RD_SEQ + 10U};
    vtor_rcache_slot_t *s = NULL;
    uint32_t i;
    uint32_t t;
    uint32_t count = 0U;
    if (visit)
    {
        /* A reader's descent through the node (the first key of all). */
        vtor_txn_t rtxn = rd_txn();
        uint8_t key[8];
        uint32_t kl = 0U;
        vtor_status_t st = vtor_prefix_first_(&rtxn, ref, n, RD_OWNER, NULL, 0U, key, sizeof key, &kl, NULL, 0U, NULL);
        TK_REQUIRE(st == VTOR_OK || st == VTOR_DONE);
    }
    TK_REQUIRE(vtor_cache_record_count(&rd_db.rcache, ref, n, RD_OWNER, &count) == VTOR_CACHE_OK);
    s = vtor_rcache_find_(&rd_db.rcache, ref->replicas[0]);
    TK_REQUIRE(s != NULL);
    for (t = 0U; t < 2U; t++)
    {
        vtor_superblock_t sb = rd_db.superblock;
        vtor_txn_t txn;
        sb.commit_seq = snaps[t];
        txn.db = &rd_db;
        txn.sb = &sb;
        for (i = 0U; i < s->valid_records; i++)
        {
            const uint8_t *rec = s->data + VTOR_RCACHE_REC_OFF_(s, i);
            uint64_t seq = vtor_rf_get_u64_(rec + 3U);
            if (rec[0] == (uint8_t)VTOR_REC_COMMIT_MARKER)
            {
                continue;
            }
            if (vtor_rd_slot_committed_(&txn, s, seq) != cm_expect(s, seq, snaps[t]))
            {
                TK_FAIL("%s, %u replicas, %s: record %u of sequence %u, reader at %u", what, (unsigned)n,
                        visit ? "after a visit" : "before one", (unsigned)i, (unsigned)seq, (unsigned)snaps[t]);
            }
        }
    }
}

/* A leaf of the densest records a tree writes (deletes of one-byte keys,
 * arriving out of key order, equal keys again once every key was used) fills
 * its block, and its key order still takes every one of them, in key order,
 * in the cache and loaded from the device. */
static void test_the_densest_leaf_keeps_its_key_order(void)
{
    uint8_t n;
    for (n = 1U; n <= 2U; n++)
    {
        vtor_block_ref_t c;
        vtor_rcache_slot_t *s = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint8_t buf[VTOR_LEAF_DELETE_MAX_PAYLOAD];
        uint32_t count = 0U;
        uint32_t pass;
        uint32_t j;
        rd_open();
        c = rd_new_node(n, RD_SEQ);
        /* 241 is prime: keys i * 7 mod 241 + 1 differ for 241 running i. */
        while (count < (uint32_t)VTOR_BLOCK_SIZE)
        {
            uint8_t key = (uint8_t)(count * 7U % 241U + 1U);
            uint16_t len = vtor_pack_leaf_delete(buf, sizeof buf, &key, 1U);
            if (vtor_cache_append_record(&rd_db.rcache, &c, n, RD_OWNER, (uint8_t)VTOR_REC_LEAF_DELETE, buf, len,
                                         RD_SEQ, NULL) != VTOR_CACHE_OK)
            {
                break;
            }
            count++;
        }
        rd_marker(&c, n, RD_SEQ);
        if (VTOR_PROGRAM_PAGE_SIZE == 0U)
        {
            /* The block is full: no further delete of this size fits. */
            TK_CHECK_EQ_U(count, (VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD) / (VTOR_RECORD_OVERHEAD + 2U));
        }
        for (pass = 0U; pass < 2U; pass++)
        {
            if (pass == 1U)
            {
                rd_drop_cache();
            }
            TK_REQUIRE(vtor_rd_node_acquire_(&rd_db, &c, n, RD_OWNER, &s, &cst) == VTOR_OK);
            TK_CHECK(vtor_rd_order_usable_(s, n, VTOR_RD_ORDER_LEAF));
            TK_CHECK_EQ_U(s->key_order_count_, count);
            for (j = 0U; j + 1U < s->key_order_count_; j++)
            {
                const uint8_t *a = NULL;
                const uint8_t *b = NULL;
                TK_REQUIRE(vtor_rd_rec_key_(s, vtor_rd_order_rec_(s, j), &a) == 1U);
                TK_REQUIRE(vtor_rd_rec_key_(s, vtor_rd_order_rec_(s, j + 1U), &b) == 1U);
                TK_CHECK(a[0] <= b[0]);
            }
            vtor_rd_node_release_(&rd_db);
        }
    }
}

/* A node of count records: a key at every even position i (sequence
 * RD_SEQ + i), then its marker, except at position bad, whose marker names
 * RD_SEQ, so that record never has one. */
static vtor_block_ref_t cm_alternating_node(uint8_t n, uint32_t count, uint32_t bad)
{
    vtor_block_ref_t c = rd_new_node(n, RD_SEQ);
    uint8_t k[4];
    uint8_t v[3] = {1U, 2U, 3U};
    uint32_t i;
    for (i = 0U; i < count; i++)
    {
        rd_key(0x200U + i, k);
        if ((i & 1U) == 0U)
        {
            rd_put(&c, n, k, 4U, v, 3U, RD_SEQ + i);
        }
        else
        {
            rd_marker(&c, n, RD_SEQ + (i == bad ? 0U : i - 1U));
        }
    }
    return c;
}

/* The record numbers of a node's key order and of its commit markers share
 * one array from its two ends. A key order that would reach the markers'
 * numbers (one grown over records a failed write took back) is dropped when a
 * marker arrives, never written over, and the next read works it out again. */
static void test_key_order_and_markers_share_their_array(void)
{
    /* Pairs of a key and its marker; with program pages each append takes a
     * page, and the node must keep room for one more pair. */
#if VTOR_PROGRAM_PAGE_SIZE > 0
    const uint32_t pairs = (VTOR_BLOCK_SIZE / VTOR_PROGRAM_PAGE_SIZE - 4U) / 2U;
#else
    const uint32_t pairs = 12U;
#endif
    uint8_t n;
    for (n = 1U; n <= 2U; n++)
    {
        vtor_block_ref_t c;
        vtor_rcache_slot_t *s = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint8_t k[4];
        uint8_t v[3] = {1U, 2U, 3U};
        uint32_t j;
        rd_open();
        c = cm_alternating_node(n, 2U * pairs, UINT32_MAX);
        cm_check(&c, n, true, "keys and markers");
        TK_REQUIRE(vtor_rd_node_acquire_(&rd_db, &c, n, RD_OWNER, &s, &cst) == VTOR_OK);
        TK_CHECK(vtor_rd_order_usable_(s, n, VTOR_RD_ORDER_LEAF));
        TK_CHECK_EQ_U(s->key_order_count_, pairs);
        TK_CHECK_EQ_U(s->markers_count, pairs);
        for (j = 0U; j < pairs; j++)
        {
            TK_CHECK_EQ_U(vtor_rd_order_rec_(s, j), 2U * j);
            TK_CHECK_EQ_U(vtor_rcache_marker_rec_(s, j), 2U * j + 1U);
        }
        s->key_order_count_ = (uint32_t)VTOR_MAX_RECORDS_PER_BLOCK - (uint32_t)s->markers_count;
        vtor_rd_node_release_(&rd_db);
        rd_key(0x200U + 2U * pairs, k);
        rd_put(&c, n, k, 4U, v, 3U, RD_SEQ + 2U * pairs);
        rd_marker(&c, n, RD_SEQ + 2U * pairs);
        s = vtor_rcache_find_(&rd_db.rcache, c.replicas[0]);
        TK_REQUIRE(s != NULL);
        TK_CHECK_EQ_U(s->key_order_count_, 0U);
        TK_CHECK_EQ_U(s->markers_count, pairs + 1U);
        for (j = 0U; j < pairs + 1U; j++)
        {
            TK_CHECK_EQ_U(vtor_rcache_marker_rec_(s, j), 2U * j + 1U);
        }
        cm_check(&c, n, true, "after the order was dropped");
        TK_REQUIRE(vtor_rd_node_acquire_(&rd_db, &c, n, RD_OWNER, &s, &cst) == VTOR_OK);
        TK_CHECK(vtor_rd_order_usable_(s, n, VTOR_RD_ORDER_LEAF));
        TK_CHECK_EQ_U(s->key_order_count_, pairs + 1U);
        for (j = 0U; j < pairs + 1U; j++)
        {
            TK_CHECK_EQ_U(vtor_rd_order_rec_(s, j), 2U * j);
        }
        vtor_rd_node_release_(&rd_db);
    }
}

/* What a node remembers of its commit markers follows every append, marker,
 * load and the slot's reuse for another block: records appended without a
 * marker (one never gets one), markers that arrive later, readers of an
 * older snapshot and of their own, and a writer that asks before any reader
 * has looked at the new records. */
static void test_commit_mark_follows_records_and_markers(void)
{
    /* Sequences above RD_SEQ; a marker when mark is set. */
    static const struct
    {
        uint8_t delta;
        uint8_t mark;
    } steps[] = {{0U, 0U}, {0U, 1U}, {3U, 0U}, {3U, 1U}, {5U, 0U}, {6U, 0U}, {6U, 1U},
                 {8U, 0U}, {8U, 1U}, {10U, 0U}, {12U, 0U}, {12U, 1U}};
    const uint32_t steps_count = (uint32_t)(sizeof steps / sizeof steps[0]);
    uint8_t n;
    for (n = 1U; n <= 2U; n++)
    {
        vtor_block_ref_t a;
        vtor_block_ref_t b;
        vtor_block_ref_t c;
        uint32_t i;
        uint32_t j;
        uint32_t every;
        uint8_t k[4];
        uint8_t v[3] = {1U, 2U, 3U};
        /* A reader looks after every append, or after every third (then
         * records and markers arrive together). */
        for (every = 1U; every <= 3U; every += 2U)
        {
            rd_open();
            a = rd_new_node(n, RD_SEQ);
            for (i = 0U; i < sizeof steps / sizeof steps[0]; i++)
            {
                uint64_t seq = RD_SEQ + steps[i].delta;
                if (steps[i].mark != 0U)
                {
                    rd_marker(&a, n, seq);
                }
                else
                {
                    rd_key(0x100U + i, k);
                    rd_put(&a, n, k, 4U, v, 3U, seq);
                }
                cm_check(&a, n, false, "appended");
                if (i % every == every - 1U)
                {
                    cm_check(&a, n, true, "appended");
                }
            }
            /* Loaded again, as after a rollback. */
            rd_drop_cache();
            cm_check(&a, n, false, "loaded");
            cm_check(&a, n, true, "loaded");
        }
        /* Nodes with every record committed, looked at, in every slot; b
         * with as many records, one never committed, loaded next into a
         * slot one of them had. */
        rd_open();
        for (j = 0U; j < (uint32_t)VTOR_CACHE_BLOCKS + 2U; j++)
        {
            c = cm_alternating_node(n, steps_count, UINT32_MAX);
            cm_check(&c, n, true, "before the reuse");
        }
        b = cm_alternating_node(n, steps_count, 5U);
        cm_check(&b, n, false, "written into a reused slot");
        rd_drop_cache();
        cm_check(&b, n, false, "in a reused slot");
        cm_check(&b, n, true, "in a reused slot");
    }
}

static void test_flips_in_one_replica(void)
{
    uint8_t n;
    for (n = 2U; n <= 4U; n++)
    {
        flip_all_and_check(n, false);
    }
}

/* ---- Key order of a cached node --------------------------------------------------- */

/* Key order as the tree defines it, written out independently. */
static int ko_cmp(const uint8_t *a, uint32_t al, const uint8_t *b, uint32_t bl)
{
    uint32_t i;
    for (i = 0U; i < al && i < bl; i++)
    {
        if (a[i] != b[i])
        {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return al < bl ? -1 : (al > bl ? 1 : 0);
}

typedef struct
{
    uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t kl;
} ko_key_t;

/* Checks a node's key order against the keys appended so far: entries sorted,
 * equal keys flagged and in record order, and every bisection answer equal
 * to a count over the keys, for probes at, around and between them. */
static void ko_check(const vtor_block_ref_t *ref, uint8_t n, bool internal, const ko_key_t *keys, uint32_t count)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    uint32_t j;
    uint32_t p;
    TK_REQUIRE(vtor_rd_node_acquire_(&rd_db, ref, n, RD_OWNER, &slot, &cst) == VTOR_OK);
    TK_CHECK(vtor_rd_order_usable_(slot, n, internal ? VTOR_RD_ORDER_INTERNAL : VTOR_RD_ORDER_LEAF));
    TK_CHECK_EQ_U(slot->key_order_count_, count);
    for (j = 0U; j < slot->key_order_count_; j++)
    {
        const uint8_t *k = NULL;
        uint8_t kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &k);
        if (j > 0U)
        {
            const uint8_t *pk = NULL;
            uint8_t pkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j - 1U), &pk);
            int c = ko_cmp(pk, pkl, k, kl);
            TK_CHECK(c <= 0);
            TK_CHECK_EQ(vtor_rd_order_same_(slot, j), c == 0);
            if (c == 0)
            {
                TK_CHECK(vtor_rd_order_rec_(slot, j - 1U) < vtor_rd_order_rec_(slot, j));
            }
        }
    }
    /* Probes: each key, each key with a zero byte more, one byte less, its
     * last byte one up and one down, its first byte past the node's window
     * (common prefix and four bytes) one up and one down, at the key's
     * length and with the key cut just past that byte, the empty key and
     * the greatest key. */
    for (p = 0U; p < count * 9U + 2U; p++)
    {
        ko_key_t q;
        int at;
        memset(&q, 0, sizeof q);
        if (p >= count * 9U)
        {
            q.kl = p == count * 9U ? 0U : VTOR_BETREE_MAX_PIVOT_BYTES;
            memset(q.k, 0xFF, q.kl);
        }
        else
        {
            uint32_t past = (uint32_t)slot->key_common_len_ + 4U;
            q = keys[p / 9U];
            if (p % 9U >= 7U && q.kl > past)
            {
                q.kl = (uint8_t)(past + 1U);
            }
            switch (p % 9U)
            {
            case 1U:
                if (q.kl < VTOR_BETREE_MAX_PIVOT_BYTES)
                {
                    q.k[q.kl++] = 0U;
                }
                break;
            case 2U:
                if (q.kl > 0U)
                {
                    q.kl--;
                }
                break;
            case 3U:
                if (q.kl > 0U && q.k[q.kl - 1U] < 0xFFU)
                {
                    q.k[q.kl - 1U]++;
                }
                break;
            case 4U:
                if (q.kl > 0U && q.k[q.kl - 1U] > 0U)
                {
                    q.k[q.kl - 1U]--;
                }
                break;
            case 5U:
            case 7U:
                if (q.kl > past && q.k[past] < 0xFFU)
                {
                    q.k[past]++;
                }
                break;
            case 6U:
            case 8U:
                if (q.kl > past && q.k[past] > 0U)
                {
                    q.k[past]--;
                }
                break;
            default:
                break;
            }
        }
        for (at = 0; at < 2; at++)
        {
            uint32_t want = 0U;
            uint32_t i;
            for (i = 0U; i < count; i++)
            {
                int c = ko_cmp(keys[i].k, keys[i].kl, q.k, q.kl);
                want += (c < 0 || (c == 0 && at == 0)) ? 1U : 0U;
            }
            if (vtor_rd_order_search_(slot, q.k, q.kl, at != 0) != want)
            {
                TK_FAIL("%u keys, probe %u (%u bytes), at_or_above %d: position %u, want %u", (unsigned)count,
                        (unsigned)p, (unsigned)q.kl, at, (unsigned)vtor_rd_order_search_(slot, q.k, q.kl, at != 0),
                        (unsigned)want);
            }
        }
    }
    vtor_rd_node_release_(&rd_db);
}

/* Every key of a leaf whose record i holds value byte i is found with the
 * value of its latest record. */
static void ko_lookups(vtor_txn_t *txn, const vtor_block_ref_t *node, uint8_t n, const ko_key_t *keys, uint32_t count)
{
    uint32_t i;
    for (i = 0U; i < count; i++)
    {
        uint32_t last = i;
        uint32_t j;
        uint32_t len = 0U;
        for (j = i; j < count; j++)
        {
            if (ko_cmp(keys[j].k, keys[j].kl, keys[i].k, keys[i].kl) == 0)
            {
                last = j;
            }
        }
        TK_CHECK_EQ(vtor_betree_lookup(txn, node, n, keys[i].k, keys[i].kl, g_val, sizeof g_val, &len, RD_OWNER),
                    VTOR_OK);
        TK_CHECK_EQ_U(len, 2U);
        TK_CHECK_EQ_U(g_val[0], (uint8_t)last);
    }
}

/* A leaf of every size up to 48 keys, its records appended out of key order:
 * each key is found with its value and each key between, below or above
 * them is not, with the node's order grown record by record and built
 * again from the loaded image. The searches of a node's order halve ranges
 * of every length on the way. Layouts: keys that differ in their last of
 * four bytes (windows apart), and six-byte keys in pairs that share their
 * first four bytes after the common prefix (equal windows, told apart by
 * the record's key). */
static void test_lookup_every_node_size(void)
{
    static const struct
    {
        uint8_t kl;
        uint8_t equal_windows;
    } layouts[] = {{4U, 0U}, {8U, 1U}};
    uint32_t l;
    for (l = 0U; l < (uint32_t)(sizeof layouts / sizeof layouts[0]); l++)
    {
        uint32_t count;
        rd_open();
        for (count = 1U; count <= 48U; count++)
        {
            uint8_t kl = layouts[l].kl;
            vtor_block_ref_t leaf;
            vtor_txn_t txn;
            uint32_t pass;
            uint32_t i;
            txn = rd_txn();
            leaf = rd_new_node(1U, RD_SEQ);
            for (i = 0U; i < count; i++)
            {
                /* Evens from the top down, then odds from the bottom up. */
                uint32_t evens = (count + 1U) / 2U;
                uint32_t j = i < evens ? 2U * (evens - 1U - i) : 2U * (i - evens) + 1U;
                uint32_t x = layouts[l].equal_windows ? (j / 2U) * 4U + 2U : j * 2U + 2U;
                uint8_t k[8] = {0x7AU, 0U, 0U, 0U, 0U, 0U, 0U, 0U};
                uint8_t v[2] = {(uint8_t)j, 0xA5U};
                k[3] = (uint8_t)x;
                k[7] = layouts[l].equal_windows ? (uint8_t)(2U * (j % 2U) + 2U) : 0U;
                rd_put(&leaf, 1U, k, kl, v, 2U, RD_SEQ);
            }
            rd_marker(&leaf, 1U, RD_SEQ);
            for (pass = 0U; pass < 2U; pass++)
            {
                /* Probe p: even p is key p / 2, odd p lies between keys;
                 * then a key below all of them and one above. */
                uint32_t p;
                for (p = 0U; p <= 2U * count + 2U; p++)
                {
                    uint32_t j = p / 2U;
                    uint8_t k[8] = {0x7AU, 0U, 0U, 0U, 0U, 0U, 0U, 0U};
                    uint32_t len = 0U;
                    vtor_status_t st;
                    if (p > 2U * count)
                    {
                        k[0] = p % 2U == 0U ? 0x7BU : 0x7AU;
                        k[3] = 1U;
                    }
                    else if (layouts[l].equal_windows)
                    {
                        k[3] = (uint8_t)((j / 2U) * 4U + 2U);
                        k[7] = (uint8_t)(2U * (j % 2U) + 2U - (p % 2U));
                    }
                    else
                    {
                        k[3] = (uint8_t)(j * 2U + 2U - (p % 2U));
                    }
                    st = vtor_betree_lookup(&txn, &leaf, 1U, k, kl, g_val, sizeof g_val, &len, RD_OWNER);
                    if (p % 2U == 0U && j < count && p <= 2U * count)
                    {
                        TK_CHECK_EQ(st, VTOR_OK);
                        TK_CHECK_EQ_U(len, 2U);
                        TK_CHECK_EQ_U(g_val[0], (uint8_t)j);
                    }
                    else
                    {
                        TK_CHECK_EQ(st, VTOR_ERR_NOT_FOUND);
                    }
                }
                rd_drop_cache();
            }
        }
    }
}

/* Keys that make a node's common prefix and key windows matter: long shared
 * prefixes, keys that are prefixes of others, zero bytes where a shorter key
 * ends, repeats, a key of the greatest length, and keys appended later that
 * shorten the common prefix, down to none. A node is checked after every
 * record, so the order is grown record by record as well as read whole. */
static void test_key_order_windows(void)
{
    static const struct
    {
        const char *k;
        uint8_t kl;
    } src[] = {
        {"PREFIX01abcd", 12U},
        {"PREFIX01abc", 11U},
        {"PREFIX01abc\0\0", 14U},
        {"PREFIX01abce", 12U},
        {"PREFIX01abc\0", 12U},
        {"PREFIX01abcd", 12U},
        {"PREFIX01", 8U},
        {"PREFIX01\xff\xff\xff\xff\x01", 13U},
        {"PREFIX01\0", 9U},
        {"PREFIX01abcdabcdabcdabcdabcdabcd", 32U},
        {"PREFIX01ab", 10U},
        {"PREFIX01abcd\x80", 13U},
        {"PREFIX0", 7U},
        {"PREFIX01abcd", 12U},
        {"PREFIX1", 7U},
        {"PRE\0\0\0\0\0\0\0", 10U},
        {"A", 1U},
        {"\0", 1U},
        {"\xff\xff\xff\xff\xff", 5U},
        {"PREFIX01abc", 11U},
    };
    const uint32_t nsrc = (uint32_t)(sizeof src / sizeof src[0]);
    static ko_key_t keys[64];
    uint8_t n;
    for (n = 1U; n <= 4U; n++)
    {
        int internal;
        for (internal = 0; internal < 2; internal++)
        {
            vtor_block_ref_t node;
            vtor_block_ref_t child;
            vtor_txn_t txn;
            uint8_t v[2];
            uint32_t count = 0U;
            uint32_t i;
            rd_open();
            txn = rd_txn();
            child = rd_new_node(n, RD_SEQ);
            node = rd_new_node(n, RD_SEQ);
            for (i = 0U; i < nsrc + (internal ? 2U : 0U); i++)
            {
                /* An internal node takes two leftmost pivots too (the empty key). */
                uint32_t s = internal ? (i == 1U || i == 9U ? UINT32_MAX : (i < 1U ? i : (i < 9U ? i - 1U : i - 2U))) : i;
                ko_key_t *k = &keys[count];
                memset(k, 0, sizeof *k);
                if (s != UINT32_MAX)
                {
                    k->kl = src[s].kl;
                    memcpy(k->k, src[s].k, k->kl);
                }
                v[0] = (uint8_t)i;
                v[1] = (uint8_t)n;
                if (internal)
                {
                    rd_pivot(&node, n, k->k, k->kl, &child, RD_SEQ);
                }
                else
                {
                    rd_put(&node, n, k->k, k->kl, v, 2U, RD_SEQ);
                }
                count++;
                if (i % 3U == 2U || i + 1U == nsrc)
                {
                    ko_check(&node, n, internal != 0, keys, count);
                }
            }
            rd_marker(&node, n, RD_SEQ);
            ko_check(&node, n, internal != 0, keys, count);
            /* The order built in one pass over the loaded image agrees. */
            rd_drop_cache();
            ko_check(&node, n, internal != 0, keys, count);
            if (!internal)
            {
                ko_lookups(&txn, &node, n, keys, count);
                TK_CHECK_EQ(vtor_betree_lookup(&txn, &node, n, "PREFIX01abcc", 12U, g_val, sizeof g_val, NULL,
                                               RD_OWNER),
                            VTOR_ERR_NOT_FOUND);
            }
        }
    }
}

/* A node's leading records in ascending key order (as a compaction writes
 * them) enter its order at once when the node is loaded. Each case: a run of
 * keys prefix + two bytes (step apart), whose first key may be the prefix
 * alone, then later records in any order: below, inside and above the run,
 * equal to a run key, a prefix of every run key, and keys that shorten the
 * common prefix; in one case the later records come with a later sequence
 * (which ends the run). Internal nodes start with the leftmost (empty)
 * pivot. The order is checked while the node is cached and after it was
 * loaded again. */
static void test_key_order_from_sorted_run(void)
{
    typedef struct
    {
        const char *k;
        uint8_t kl;
    } tail_t;
    static const struct
    {
        const char *prefix;
        uint8_t plen;
        uint8_t run;
        uint16_t step;
        bool prefix_first;
        bool tail_later_seq;
        tail_t tail[8];
    } cases[] = {
        {"RUNPFX", 6U, 40U, 7U, false, false,
         {{"RUNPFX\x00\x07", 8U}, {"RUNPFX\x00\x08", 8U}, {"A", 1U}, {"RUNPFX\xff\xff", 8U}, {"RUNPFX", 6U},
          {"RUNQ", 4U}, {"RUNPFX\x00\x07\x00", 9U}, {"RUNPFX\x01", 7U}}},
        {"RUNPFX", 6U, 40U, 7U, true, false, {{"RUNPFX\x00\x00", 8U}, {"RUNPF", 5U}, {"\x00", 1U}}},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 30U, 20U, 1U, false, false,
         {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\x00\x05", 32U}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0124", 30U},
          {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012", 29U}}},
        {"K", 1U, 2U, 300U, false, false, {{"K\x01\x2b", 3U}, {"J\xff", 2U}}},
        {"", 0U, 1U, 1U, false, false, {{"\x00\x01", 2U}, {"\x00", 1U}}},
        {"", 0U, 1U, 1U, false, false, {{NULL, 0U}}},
        {"SEQ", 3U, 10U, 1U, false, true, {{"SEQ\x00\x0b", 5U}, {"SEQ\x00\x0a", 5U}, {"SEQ\x00\x03", 5U}}},
    };
    static ko_key_t keys[64];
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof cases / sizeof cases[0]); c++)
    {
        uint8_t n;
        for (n = 1U; n <= 2U; n++)
        {
            int internal;
            for (internal = 0; internal < 2; internal++)
            {
                vtor_block_ref_t node;
                vtor_block_ref_t child;
                vtor_txn_t txn;
                uint32_t count = 0U;
                uint32_t i;
                rd_open();
                txn = rd_txn();
                child = rd_new_node(n, RD_SEQ);
                node = rd_new_node(n, cases[c].tail_later_seq ? RD_SEQ - 1U : RD_SEQ);
                memset(keys, 0, sizeof keys);
                if (internal)
                {
                    count++;
                }
                for (i = 0U; i < cases[c].run; i++)
                {
                    ko_key_t *k = &keys[count++];
                    uint32_t v = cases[c].prefix_first ? i * cases[c].step : (i + 1U) * cases[c].step;
                    memcpy(k->k, cases[c].prefix, cases[c].plen);
                    k->kl = cases[c].plen;
                    if (!cases[c].prefix_first || i > 0U)
                    {
                        k->k[k->kl++] = (uint8_t)(v >> 8);
                        k->k[k->kl++] = (uint8_t)v;
                    }
                }
                for (i = 0U; i < 8U && cases[c].tail[i].k != NULL; i++)
                {
                    ko_key_t *k = &keys[count++];
                    memcpy(k->k, cases[c].tail[i].k, cases[c].tail[i].kl);
                    k->kl = cases[c].tail[i].kl;
                }
                for (i = 0U; i < count; i++)
                {
                    uint64_t seq = cases[c].tail_later_seq && i < (internal ? 1U : 0U) + cases[c].run ? RD_SEQ - 1U : RD_SEQ;
                    uint8_t v[2];
                    v[0] = (uint8_t)i;
                    v[1] = n;
                    if (internal)
                    {
                        rd_pivot(&node, n, keys[i].k, keys[i].kl, &child, seq);
                    }
                    else
                    {
                        rd_put(&node, n, keys[i].k, keys[i].kl, v, 2U, seq);
                    }
                    if (i + 1U == (internal ? 1U : 0U) + cases[c].run)
                    {
                        if (seq < RD_SEQ)
                        {
                            rd_marker(&node, n, seq);
                        }
                        /* The run alone, then the later records on top of
                         * the order its load built (pending page bytes are
                         * written first). */
                        ko_check(&node, n, internal != 0, keys, i + 1U);
                        TK_REQUIRE(vtor_cache_seal_all_dirty_(&rd_db.rcache) == VTOR_CACHE_OK);
                        rd_drop_cache();
                        ko_check(&node, n, internal != 0, keys, i + 1U);
                    }
                }
                rd_marker(&node, n, RD_SEQ);
                ko_check(&node, n, internal != 0, keys, count);
                rd_drop_cache();
                ko_check(&node, n, internal != 0, keys, count);
                if (!internal)
                {
                    ko_lookups(&txn, &node, n, keys, count);
                }
            }
        }
    }
}

TK_MAIN(TK_CASE(test_key_order_and_markers_share_their_array), TK_CASE(test_the_densest_leaf_keeps_its_key_order), TK_CASE(test_overflow_round_trip), TK_CASE(test_overflow_reference_is_little_endian),
        TK_CASE(test_overflow_damaged_chains), TK_CASE(test_overflow_full_device), TK_CASE(test_lookup_multi_level),
        TK_CASE(test_lookup_leaf_messages),
        TK_CASE(test_lookup_snapshot_ignores_later_commits), TK_CASE(test_routing_mixed_key_lengths),
        TK_CASE(test_scan_full_multi_level), TK_CASE(test_scan_deletes_empty_a_batch),
        TK_CASE(test_scan_keeps_to_leaf_ranges), TK_CASE(test_scan_reports_keys_outside_leaf_range),
        TK_CASE(test_leaf_range_past_key_windows),
        TK_CASE(test_scan_value_sizes),
        TK_CASE(test_prefix_and_range_scans), TK_CASE(test_scans_hand_out_keys_of_every_length),
        TK_CASE(test_scan_snapshot_change),
        TK_CASE(test_damaged_node_is_an_error), TK_CASE(test_child_of_another_tree_is_not_read),
        TK_CASE(test_record_no_writer_produces),
        TK_CASE(test_prefix_first_is_the_scan_step), TK_CASE(test_prefix_first_eight_byte_entries),
        TK_CASE(test_flips_in_one_replica), TK_CASE(test_lookup_every_node_size),
        TK_CASE(test_lookup_routes_by_committed_pivots), TK_CASE(test_lookup_unseen_key_between_neighbours),
        TK_CASE(test_lookup_eight_byte_keys_and_small_values),
        TK_CASE(test_key_order_windows),
        TK_CASE(test_commit_mark_follows_records_and_markers), TK_CASE(test_key_order_from_sorted_run))
