/* Block allocation and deferred reclaim: next fit with wrap, the reserve,
 * bad blocks, replica references, retirement out of the touched list, and
 * retired blocks freed only once the commit is published and no reader of
 * an older snapshot is left. */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "tree_harness.h"

static uint64_t limit_plain(void)
{
    return VTOR_BLOCK_COUNT - VTOR_RESERVED_BLOCKS;
}

/* The set bits of a bitmap one after another, as a commit lists the blocks
 * it took and retired and the reclaim frees them: at word edges, at the
 * edges of the groups of words passed at once, at the last block, in a run,
 * and none; from any start, the next bit at or after it. */
static const uint64_t bit_cases[][8] = {
    {VTOR_BLOCK_COUNT},
    {0U, VTOR_BLOCK_COUNT},
    {31U, 32U, 63U, VTOR_BLOCK_COUNT},
    {255U, 256U, 257U, VTOR_BLOCK_COUNT},
    {VTOR_BLOCK_COUNT - 1U, VTOR_BLOCK_COUNT},
    {5U, 300U, 301U, VTOR_BLOCK_COUNT - 33U, VTOR_BLOCK_COUNT - 1U, VTOR_BLOCK_COUNT},
    /* Either side of the edges of the groups of words a commit marks. */
    {511U, 512U, 1023U, 1024U, VTOR_BLOCK_COUNT},
    {1024U, VTOR_BLOCK_COUNT - 1U, VTOR_BLOCK_COUNT},
};

/* Whether next(bm, from) gives the first listed bit at or after from, for
 * every from; with_db, the commit's step (vtor_txn_bit_next_) over th_db. */
static bool next_matches_case(uint32_t c, const uint32_t *bm, bool with_db)
{
    const uint64_t none = VTOR_BLOCK_COUNT;
    uint64_t from;
    uint32_t k;
    for (from = 0U, k = 0U; from <= VTOR_BLOCK_COUNT; from++)
    {
        uint64_t got = with_db ? vtor_txn_bit_next_(&th_db, bm, from) : vtor_block_bit_next_(bm, from);
        while (bit_cases[c][k] != none && bit_cases[c][k] < from)
        {
            k++;
        }
        if (got != bit_cases[c][k])
        {
            TK_FAIL("case %u: from %llu gives %llu, not %llu", (unsigned)c, (unsigned long long)from,
                    (unsigned long long)got, (unsigned long long)bit_cases[c][k]);
            return false;
        }
    }
    return true;
}

static void test_bit_next_finds_every_set_bit(void)
{
    static uint32_t bm[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t c;
    for (c = 0U; c < sizeof bit_cases / sizeof bit_cases[0]; c++)
    {
        uint32_t k;
        memset(bm, 0, sizeof bm);
        for (k = 0U; bit_cases[c][k] < VTOR_BLOCK_COUNT; k++)
        {
            vtor_block_bit_set_(bm, bit_cases[c][k]);
        }
        (void)next_matches_case(c, bm, false);
    }
}

/* The commit's passes over the blocks a transaction took and retired find
 * every one, whichever groups of words they lie in; the begin's reset
 * empties those bitmaps, and only a block still waiting for readers keeps
 * its group marked. */
static void test_commit_bitmaps_find_every_block(void)
{
    uint32_t c;
    th_format(FLASHSIM_NOR, 1U);
    for (c = 0U; c < sizeof bit_cases / sizeof bit_cases[0]; c++)
    {
        const uint64_t first = bit_cases[c][0];
        uint32_t k;
        memset(th_db.retire_bitmap_aged, 0, sizeof th_db.retire_bitmap_aged);
        memset(th_db.retire_bitmap_old, 0, sizeof th_db.retire_bitmap_old);
        vtor_txn_bits_reset_(&th_db);
        for (k = 0U; bit_cases[c][k] < VTOR_BLOCK_COUNT; k++)
        {
            vtor_txn_bit_set_(&th_db, th_db.retire_bitmap_txn, bit_cases[c][k]);
            vtor_txn_bit_set_(&th_db, th_db.alloc_bitmap_txn, VTOR_BLOCK_COUNT - 1U - bit_cases[c][k]);
        }
        if (!next_matches_case(c, th_db.retire_bitmap_txn, true))
        {
            continue;
        }
        /* The first block waits for readers past the reset. */
        vtor_block_bit_set_(th_db.retire_bitmap_old, first);
        vtor_txn_bits_reset_(&th_db);
        TK_CHECK_EQ_U(vtor_block_bit_next_(th_db.retire_bitmap_txn, 0U), VTOR_BLOCK_COUNT);
        TK_CHECK_EQ_U(vtor_block_bit_next_(th_db.alloc_bitmap_txn, 0U), VTOR_BLOCK_COUNT);
        TK_CHECK_EQ_U(vtor_txn_bit_next_(&th_db, th_db.retire_bitmap_old, 0U), first);
#if !VTOR_COMPACT_CODE
        /* This device's groups fit one word of marks. */
        TK_CHECK_EQ_U(th_db.txn_bit_groups_[0],
                      first < VTOR_BLOCK_COUNT ? (uint32_t)1U << ((first >> 5) / VTOR_TXN_BIT_GROUP_WORDS) : 0U);
#endif
    }
}

/* The nodes a transaction passed through (touched_ancestor_bitmap_txn) are
 * all forgotten at the next begin, wherever they lie, although the speed
 * build clears only the groups of words that took a bit; so is a bitmap
 * filled for the walk after a failure. The cases run one after another, so
 * each begin follows one that set bits in other groups. */
static void test_begin_forgets_every_touched_ancestor(void)
{
    uint32_t c;
    th_format(FLASHSIM_NOR, 1U);
    vtor_write_txn_state_reset_(&th_db);
    for (c = 0U; c < sizeof bit_cases / sizeof bit_cases[0]; c++)
    {
        uint32_t k;
        for (k = 0U; bit_cases[c][k] < VTOR_BLOCK_COUNT; k++)
        {
            vtor_touched_ancestor_set_(&th_db, bit_cases[c][k]);
        }
        if (!next_matches_case(c, th_db.touched_ancestor_bitmap_txn, false))
        {
            continue;
        }
        vtor_write_txn_state_reset_(&th_db);
        TK_CHECK_EQ_U(vtor_block_bit_next_(th_db.touched_ancestor_bitmap_txn, 0U), VTOR_BLOCK_COUNT);
    }
    vtor_touched_ancestors_fill_(&th_db);
    TK_CHECK(vtor_block_bit_test_(th_db.touched_ancestor_bitmap_txn, 0U));
    TK_CHECK(vtor_block_bit_test_(th_db.touched_ancestor_bitmap_txn, VTOR_BLOCK_COUNT - 1U));
    vtor_write_txn_state_reset_(&th_db);
    TK_CHECK_EQ_U(vtor_block_bit_next_(th_db.touched_ancestor_bitmap_txn, 0U), VTOR_BLOCK_COUNT);
}

static void test_next_fit_wraps_and_skips(void)
{
    uint64_t id = 0U;
    uint64_t first = 0U;
    th_format(FLASHSIM_NOR, 1U);
    th_db.init_magic = 0U;
    TK_CHECK_EQ(vtor_alloc_block(&th_db, &first), VTOR_OK);
    TK_CHECK_EQ_U(first, VTOR_METADATA_BLOCKS);
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, first));
    TK_CHECK(vtor_block_bit_test_(th_db.alloc_bitmap_txn, first));
    TK_CHECK_EQ_U(vtor_disk_block_id_widen_(th_db.superblock.alloc_cursor), first + 1U);
    /* A block freed behind the cursor is taken only after the wrap. */
    vtor_free_block(&th_db, first);
    TK_CHECK_EQ(vtor_alloc_block(&th_db, &id), VTOR_OK);
    TK_CHECK_EQ_U(id, first + 1U);
    /* A bad block and an allocated one are passed over. */
    th_db.bad_block_bitmap[vtor_logical_to_physical_block(id + 1U) >> 5] |=
        (uint32_t)1U << (vtor_logical_to_physical_block(id + 1U) & 31U);
    vtor_in_use_bitmap_set_(&th_db, id + 2U);
    TK_CHECK_EQ(vtor_alloc_block(&th_db, &id), VTOR_OK);
    TK_CHECK_EQ_U(id, first + 4U);
    /* The cursor at the limit, or left above it by the reserve, restarts. */
    th_db.superblock.alloc_cursor = vtor_disk_block_id_narrow_(limit_plain() + 3U);
    TK_CHECK_EQ(vtor_alloc_block(&th_db, &id), VTOR_OK);
    TK_CHECK_EQ_U(id, first);
    /* Everything below the limit taken: full, site 33, cursor unchanged. */
    {
        uint64_t i;
        vtor_disk_block_id_t cur;
        for (i = VTOR_METADATA_BLOCKS; i < limit_plain(); i++)
        {
            vtor_in_use_bitmap_set_(&th_db, i);
        }
        cur = th_db.superblock.alloc_cursor;
        TK_CHECK_EQ(vtor_alloc_block(&th_db, &id), VTOR_ERR_FULL);
        TK_CHECK_EQ_U(th_db.debug_last_full_site, 33U);
        TK_CHECK_EQ_U(th_db.superblock.alloc_cursor, cur);
        /* The reserve is open to deletes. */
        th_db.using_reserve = true;
        TK_CHECK_EQ(vtor_alloc_block(&th_db, &id), VTOR_OK);
        TK_CHECK_EQ_U(id, limit_plain());
        th_db.using_reserve = false;
        /* After the last block below the limit the cursor wraps. */
        vtor_in_use_bitmap_clear_(&th_db, limit_plain() - 1U);
        TK_CHECK_EQ(vtor_alloc_block(&th_db, &id), VTOR_OK);
        TK_CHECK_EQ_U(id, limit_plain() - 1U);
        TK_CHECK_EQ_U(vtor_disk_block_id_widen_(th_db.superblock.alloc_cursor), VTOR_METADATA_BLOCKS);
    }
}

static void test_block_ref_and_retirement(void)
{
    vtor_block_ref_t ref;
    vtor_block_ref_t two;
    th_format(FLASHSIM_NOR, 2U);
    th_db.init_magic = 0U;
    memset(&ref, 0xAB, sizeof ref);
    TK_CHECK_EQ(vtor_alloc_block_ref(&th_db, 0U, &ref), VTOR_ERR_PARAM);
    ref.tag = 77U;
    TK_CHECK_EQ(vtor_alloc_block_ref(&th_db, 2U, &ref), VTOR_OK);
    TK_CHECK(ref.replicas[0] != ref.replicas[1]);
    TK_CHECK_EQ_U(ref.replicas[2], 0U);
    TK_CHECK_EQ_U(ref.replicas[3], 0U);
    TK_CHECK_EQ_U(ref.tag, 77U);
    TK_CHECK_EQ(vtor_alloc_block_ref(&th_db, 1U, &two), VTOR_OK);
    vtor_touched_blocks_record_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U));
    vtor_touched_blocks_record_(&th_db, &two, 1U, VTOR_OWNER_TABLE(0U));
    vtor_touched_blocks_record_(&th_db, &ref, 2U, VTOR_OWNER_TABLE(0U));
    TK_CHECK_EQ_U(th_db.touched_blocks_count, 2U);
    TK_CHECK_EQ(vtor_record_retired_ref_(&th_db, &ref, 2U), VTOR_OK);
    TK_CHECK_EQ_U(th_db.touched_blocks_count, 1U);
    TK_CHECK_EQ_U(th_db.touched_blocks[0].replicas[0], two.replicas[0]);
    TK_CHECK(vtor_block_bit_test_(th_db.retire_bitmap_txn, ref.replicas[1]));
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, ref.replicas[1]));
    TK_CHECK_EQ(vtor_record_retired_ref_(&th_db, &ref, 2U), VTOR_OK);
    TK_CHECK_EQ_U(th_db.touched_blocks_count, 1U);
    /* Outside the data range: nothing. */
    memset(&two, 0, sizeof two);
    two.replicas[0] = 3U;
    TK_CHECK_EQ(vtor_record_retired_ref_(&th_db, &two, 1U), VTOR_OK);
    TK_CHECK(!vtor_block_bit_test_(th_db.retire_bitmap_txn, 3U));
    /* A block allocated again loses its retire bits. */
    vtor_free_block(&th_db, ref.replicas[0]);
    vtor_block_bit_set_(th_db.retire_bitmap_aged, ref.replicas[0]);
    th_db.superblock.alloc_cursor = vtor_disk_block_id_narrow_(ref.replicas[0]);
    TK_CHECK_EQ(vtor_alloc_block(&th_db, &two.replicas[0]), VTOR_OK);
    TK_CHECK_EQ_U(two.replicas[0], ref.replicas[0]);
    TK_CHECK(!vtor_block_bit_test_(th_db.retire_bitmap_aged, ref.replicas[0]));
}

/* Blocks retired by a commit are in use during it and free after it; a
 * rollback keeps them; a reader of the previous snapshot holds them back
 * until a later begin finds it gone. */
/* The touched list keeps each node's reference whole (every replica and the
 * tag) in its narrow form, and a node it cannot name leaves the markers to
 * the walk over every tree instead of being dropped. */
static void test_touched_list_keeps_refs_and_overflows_on_wide_ids(void)
{
    vtor_block_ref_t ref;
    vtor_block_ref_t back;
    vtor_block_ref_t wide;
    th_format(FLASHSIM_NOR, 2U);
    th_db.init_magic = 0U;
    TK_CHECK_EQ_U(th_db.touched_blocks_count, 0U);
    TK_CHECK(!th_db.touched_overflowed);
    memset(&ref, 0, sizeof ref);
    TK_CHECK_EQ(vtor_alloc_block_ref(&th_db, 2U, &ref), VTOR_OK);
    ref.tag = UINT64_C(0xFEDCBA9876543210);
    vtor_touched_blocks_record_(&th_db, &ref, 2U, VTOR_OWNER_INDEX(1U));
    TK_CHECK_EQ_U(th_db.touched_blocks_count, 1U);
    TK_CHECK_EQ_U(th_db.touched_blocks_replica_count[0], 2U);
    TK_CHECK_EQ_U(th_db.touched_blocks_owner_id[0], VTOR_OWNER_INDEX(1U));
    memset(&back, 0xEE, sizeof back);
    vtor_touched_ref_unpack_(&back, &th_db.touched_blocks[0]);
    TK_CHECK_MEM(&back, &ref, sizeof ref);
    if (sizeof(vtor_touched_bid_t) < sizeof(uint64_t))
    {
        wide = ref;
        wide.replicas[0] = (uint64_t)(vtor_touched_bid_t)~(vtor_touched_bid_t)0 + 1U;
        vtor_touched_blocks_record_(&th_db, &wide, 2U, VTOR_OWNER_INDEX(1U));
        TK_CHECK(th_db.touched_overflowed);
        TK_CHECK_EQ_U(th_db.touched_blocks_count, 1U);
    }
}

static void test_reclaim_after_commit_and_readers(void)
{
    uint8_t key[4] = {0, 0, 0, 1};
    uint8_t val[64];
    vtor_block_ref_t old_root;
    uint32_t i;
    memset(val, 7, sizeof val);
    th_replicas = 2U;
    th_format(FLASHSIM_NOR, 3U);
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_REQUIRE(th_put(0U, key, 4U, val, sizeof val) == VTOR_OK);
    TK_REQUIRE(th_commit() == VTOR_OK);
    old_root = th_db.superblock.table_roots[th_slot(0U)];
    /* Fill the root leaf until it compacts: the old leaf is retired. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; th_db.superblock.table_roots[th_slot(0U)].replicas[0] == old_root.replicas[0] && i < 500U; i++)
    {
        key[3] = (uint8_t)i;
        key[2] = (uint8_t)(i >> 8);
        TK_REQUIRE(th_put(0U, key, 4U, val, sizeof val) == VTOR_OK);
    }
    TK_REQUIRE(th_db.superblock.table_roots[th_slot(0U)].replicas[0] != old_root.replicas[0]);
    TK_CHECK(vtor_block_bit_test_(th_db.retire_bitmap_txn, old_root.replicas[0]));
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
    th_rollback();
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
    TK_CHECK_EQ_U(th_db.superblock.table_roots[th_slot(0U)].replicas[0], old_root.replicas[0]);
    /* Again, committed, with a reader on the snapshot before it. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    for (i = 0U; th_db.superblock.table_roots[th_slot(0U)].replicas[0] == old_root.replicas[0] && i < 500U; i++)
    {
        key[3] = (uint8_t)i;
        key[2] = (uint8_t)(i >> 8);
        TK_REQUIRE(th_put(0U, key, 4U, val, sizeof val) == VTOR_OK);
    }
    th_db.query_count[th_db.commit_epoch & 1U] = 1U;
    TK_REQUIRE(th_commit() == VTOR_OK);
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, old_root.replicas[1]));
    /* The reader is still there at the next begin: still held. */
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
    th_rollback();
    /* Gone: the next begin frees them. */
    th_db.query_count[(th_db.commit_epoch & 1U) ^ 1U] = 0U;
    TK_REQUIRE(th_begin() == VTOR_OK);
    TK_CHECK(!vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
    TK_CHECK(!vtor_in_use_bitmap_test_(&th_db, old_root.replicas[1]));
    th_rollback();
    /* A commit without readers frees what it retired at its end. Every key
     * is written twice, so that no full leaf is kept as it stands, and on
     * until the root is replaced too (a rolled-back transaction's records
     * need not have taken room on the medium). */
    old_root = th_db.superblock.table_roots[th_slot(0U)];
    {
        uint32_t before = 0U;
        uint32_t after = 0U;
        uint32_t w;
        TK_REQUIRE(th_begin() == VTOR_OK);
        for (i = 0U; i < 300U || (th_db.superblock.table_roots[th_slot(0U)].replicas[0] == old_root.replicas[0] && i < 3000U); i++)
        {
            key[3] = (uint8_t)i;
            key[2] = (uint8_t)(i >> 8);
            key[1] = 1U;
            TK_REQUIRE(th_put(0U, key, 4U, val, sizeof val) == VTOR_OK);
            TK_REQUIRE(th_put(0U, key, 4U, val, sizeof val) == VTOR_OK);
        }
        TK_CHECK(th_db.superblock.table_roots[th_slot(0U)].replicas[0] != old_root.replicas[0]);
        for (w = 0U; w < VTOR_ARRAY_LEN(th_db.retire_bitmap_txn); w++)
        {
            uint32_t x = th_db.retire_bitmap_txn[w];
            while (x != 0U)
            {
                x &= x - 1U;
                before++;
            }
        }
        TK_REQUIRE(th_commit() == VTOR_OK);
        for (w = 0U; w < VTOR_ARRAY_LEN(th_db.retire_bitmap_aged); w++)
        {
            after += th_db.retire_bitmap_aged[w] != 0U ? 1U : 0U;
        }
        TK_CHECK(before > 0U);
        TK_CHECK_EQ_U(after, 0U);
        TK_CHECK(!vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
        /* A second drain at the same sequence frees nothing more. */
        vtor_in_use_bitmap_set_(&th_db, old_root.replicas[0]);
        vtor_block_bit_set_(th_db.retire_bitmap_aged, old_root.replicas[0]);
        vtor_reclaim_drain_(&th_db);
        TK_CHECK(vtor_in_use_bitmap_test_(&th_db, old_root.replicas[0]));
    }
}

/* Writes chunk 0 of the in-use bitmap as the chunk writer does, with the
 * payload length given, into a fresh one-replica block. */
static uint64_t write_chunk(uint32_t len)
{
    uint8_t payload[VTOR_BITMAP_CHUNK_PAYLOAD_BYTES];
    vtor_block_ref_t ref;
    uint32_t w;
    memset(payload, 0, sizeof payload);
    for (w = 0U; w * 4U < len && w < VTOR_ARRAY_LEN(th_db.in_use_bitmap); w++)
    {
        vtor_rf_put_u32_(payload + 4U * w, th_db.in_use_bitmap[w]);
    }
    memset(&ref, 0, sizeof ref);
    if (vtor_alloc_block(&th_db, &ref.replicas[0]) != VTOR_OK ||
        vtor_cache_init_block(&th_db.rcache, &ref, 1U, VTOR_OWNER_BITMAP) != VTOR_CACHE_OK ||
        vtor_cache_append_record(&th_db.rcache, &ref, 1U, VTOR_OWNER_BITMAP, (uint8_t)VTOR_REC_BITMAP_CHUNK, payload,
                                 (uint16_t)len, th_db.superblock.commit_seq, NULL) != VTOR_CACHE_OK)
    {
        return 0U;
    }
    return ref.replicas[0];
}

static void test_in_use_load_and_rebuild(void)
{
    static uint32_t want[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint64_t chunk;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 4U);
    th_db.init_magic = 0U;
    vtor_in_use_bitmap_set_(&th_db, 100U);
    vtor_in_use_bitmap_set_(&th_db, 203U);
    memcpy(want, th_db.in_use_bitmap, sizeof want);
    /* No chunk referenced: not found, bitmap as it was. */
    TK_CHECK_EQ(vtor_in_use_bitmap_load_from_disk_(&th_db), VTOR_ERR_NOT_FOUND);
    TK_CHECK_MEM(th_db.in_use_bitmap, want, sizeof want);
    TK_REQUIRE(VTOR_BITMAP_CHUNK_COUNT == 1U);
    chunk = write_chunk(vtor_bitmap_chunk_bytes_(0U));
    TK_REQUIRE(chunk != 0U);
    (void)vtor_cache_seal_all_dirty_(&th_db.rcache);
    th_db.superblock.bitmap_chunk_refs[0] = vtor_disk_block_id_narrow_(chunk);
    memset(th_db.in_use_bitmap, 0, sizeof th_db.in_use_bitmap);
    TK_CHECK_EQ(vtor_in_use_bitmap_load_from_disk_(&th_db), VTOR_OK);
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, 100U));
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, 203U));
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, chunk));
    TK_CHECK(!vtor_in_use_bitmap_test_(&th_db, 101U));
    TK_CHECK_EQ_U(th_db.bitmap_chunk_dirty[0], 0U);
    /* A chunk one byte short: refused, bitmap cleared. */
    chunk = write_chunk(vtor_bitmap_chunk_bytes_(0U) - 1U);
    TK_REQUIRE(chunk != 0U);
    (void)vtor_cache_seal_all_dirty_(&th_db.rcache);
    th_db.superblock.bitmap_chunk_refs[0] = vtor_disk_block_id_narrow_(chunk);
    TK_CHECK_EQ(vtor_in_use_bitmap_load_from_disk_(&th_db), VTOR_ERR_IO);
    TK_CHECK(!vtor_in_use_bitmap_test_(&th_db, 100U));
    /* The rebuild marks the referenced chunk and makes every chunk dirty. */
    TK_CHECK_EQ(vtor_in_use_bitmap_reconstruct_(&th_db), VTOR_OK);
    TK_CHECK(vtor_in_use_bitmap_test_(&th_db, chunk));
    TK_CHECK(!vtor_in_use_bitmap_test_(&th_db, 100U));
    TK_CHECK((th_db.bitmap_chunk_dirty[0] & 1U) != 0U);
}

TK_MAIN(TK_CASE(test_bit_next_finds_every_set_bit), TK_CASE(test_commit_bitmaps_find_every_block), TK_CASE(test_begin_forgets_every_touched_ancestor),
        TK_CASE(test_in_use_load_and_rebuild), TK_CASE(test_next_fit_wraps_and_skips), TK_CASE(test_block_ref_and_retirement),
        TK_CASE(test_reclaim_after_commit_and_readers), TK_CASE(test_touched_list_keeps_refs_and_overflows_on_wide_ids))
