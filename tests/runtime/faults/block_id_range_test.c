/* Block ids that come from the medium or from a caller are checked before
 * use: an id outside the data area, or a zero id where a replica must exist,
 * is corruption and never reaches the medium as physical block 0. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"
#include "faults_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)

static void test_out_of_range_references_are_corruption(void)
{
    static const struct
    {
        uint64_t ids[2];
        uint8_t n;
    } refs[] = {
        {{VTOR_BLOCK_COUNT, 0U}, 1U},            /* one past the end */
        {{VTOR_BLOCK_COUNT + 77U, 0U}, 1U},      /* far past it */
        {{UINT64_MAX, 0U}, 1U},                  /* all ones */
        {{40U, VTOR_BLOCK_COUNT}, 2U},           /* a second replica past the end */
        {{40U, 0U}, 2U},                         /* a replica that must exist is zero */
        {{0U, 0U}, 1U},                          /* the null reference */
        {{3U, 0U}, 1U},                          /* a ring block under a tree owner */
        {{VTOR_METADATA_BLOCKS - 1U, 41U}, 2U},  /* the last ring block */
    };
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    size_t i;
    for (m = 0U; m < n; m++)
    {
        fx_open(media[m]);
        TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
        for (i = 0U; i < sizeof refs / sizeof refs[0]; i++)
        {
            uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            uint8_t out[8];
            uint32_t count = 0U;
            uint64_t baseline = 0U;
            bool marker = false;
            uint8_t type = 0U;
            uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint8_t klen = 0U;
            uint16_t vlen = 0U;
            vtor_block_ref_t ref;
            uint64_t mutations = flashsim_mutations(&fx_sim);
            memset(&ref, 0, sizeof ref);
            ref.replicas[0] = refs[i].ids[0];
            ref.replicas[1] = refs[i].ids[1];
            TK_CHECK_EQ(vtor_cache_init_block(&fx_db.rcache, &ref, refs[i].n, OWNER), VTOR_CACHE_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, refs[i].n, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER,
                                                 payload, sizeof payload, 5U, NULL),
                        VTOR_CACHE_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_cache_erase_block(&fx_db.rcache, &ref, refs[i].n), VTOR_CACHE_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, refs[i].n, OWNER, &count), VTOR_CACHE_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, refs[i].n, OWNER, 0U, &type, out, sizeof out, NULL,
                                               NULL),
                        VTOR_CACHE_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_cache_read_leaf_kv(&fx_db.rcache, &ref, refs[i].n, OWNER, 0U, &type, NULL, key, &klen,
                                                NULL, 0U, &vlen, NULL),
                        VTOR_CACHE_ERR_CORRUPT);
            TK_CHECK_EQ(vtor_cache_block_visibility(&fx_db.rcache, &ref, refs[i].n, OWNER, 5U, &baseline, &marker),
                        VTOR_CACHE_ERR_CORRUPT);
            if (flashsim_mutations(&fx_sim) != mutations)
            {
                TK_FAIL("reference %zu: the medium was written or erased", i);
            }
        }
        /* The ring, with its block 0, is untouched. */
        {
            uint64_t seq = 0U;
            uint8_t best = 0xFFU;
            TK_REQUIRE(ring_restart(&seq, &best) == VTOR_CACHE_OK);
            TK_CHECK_EQ_U(seq, 1U);
            TK_CHECK_EQ(best, 0);
        }
    }
}

/* A bad-block chain link read from the medium that points outside the data
 * area ends the walk; the ring block it names is neither read as a chain
 * block nor marked in use. */
static void test_chain_link_into_the_ring_ends_the_walk(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t head;
        uint64_t phys;
        uint8_t *page = fx_db.bb_pages_;
        fx_open(media[m]);
        TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
        fx_db.active_writer_ = true;
        vtor_bad_block_retire_(&fx_db, 99U);
        fx_db.active_writer_ = false;
        head = fx_db.bad_block_chain_head;
        TK_REQUIRE(head >= VTOR_METADATA_BLOCKS);
        /* A second chain block whose link page names ring block 1. */
        fx_attach();
        phys = vtor_logical_to_physical_block(head + 1U);
        TK_REQUIRE(vtor_bb_build_page_(FX_DB_ID, page, phys, 0U, (uint8_t)VTOR_REC_BB_CONT, 1U));
        TK_REQUIRE(vtor_io_write_logical_(fx_db.write_fn, phys, 0U, page, VTOR_BB_QUANTUM, fx_db.io_ctx) == VTOR_OK);
        fx_db.superblock.bad_block_chain_head = head + 1U;
        vtor_bad_block_chain_walk_(&fx_db);
        TK_CHECK(!vtor_in_use_bitmap_test_(&fx_db, 1U));
        TK_CHECK(vtor_in_use_bitmap_test_(&fx_db, head + 1U));
        TK_CHECK_EQ_U(vtor_bb_count_chain_blocks_(&fx_db), 1U);
    }
}

TK_MAIN(TK_CASE(test_out_of_range_references_are_corruption), TK_CASE(test_chain_link_into_the_ring_ends_the_walk))
