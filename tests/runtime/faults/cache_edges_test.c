/* Edges of the cache that every other test passes either way: torn bytes on a
 * replica that was not chosen, a failed page of the bad-block chain head, the
 * padding a commit marker's seal leaves on every replica. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)
#define BASE 40U

static void append_marker(const vtor_block_ref_t *ref, uint8_t n, uint32_t i)
{
    uint8_t payload[24];
    fx_payload(payload, sizeof payload, i, 3U);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, n, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, payload,
                                        sizeof payload, 5U + i, NULL) == VTOR_CACHE_OK);
}

/* Replica 1 has as many records as replica 0 plus torn bytes behind them, and
 * cannot be repaired (its erase fails): replica 0 is chosen, and an append
 * must not program over replica 1's torn bytes, so the block takes no more. */
static void test_torn_tail_on_the_other_replica_seals_the_block(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        vtor_block_ref_t ref = fx_ref(2U, BASE, 5U);
        uint8_t payload[24];
        uint8_t torn[7] = {0x04, 0x30, 0x00, 0x12, 0x00, 0x00, 0x00};
        uint32_t dev = fx_device_block(BASE + 1U);
        uint32_t end;
        uint32_t i;
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        for (i = 0U; i < 3U; i++)
        {
            append_marker(&ref, 2U, i);
        }
        end = VTOR_PROGRAM_PAGE_SIZE > 0U ? 3U * VTOR_PROGRAM_PAGE_SIZE : 3U * (15U + 24U);
        flashsim_poke(&fx_sim, dev, end, torn, sizeof torn);
        fx_set_bad(BASE + 1U, FLASHSIM_BAD_ERASE);
        vtor_cache_invalidate(&fx_db.rcache, BASE);
        fx_payload(payload, sizeof payload, 9U, 3U);
        TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, payload,
                                             sizeof payload, 20U, NULL),
                    VTOR_CACHE_ERR_FULL);
        TK_CHECK_MEM(flashsim_block(&fx_sim, dev) + end, torn, sizeof torn);
        TK_CHECK_EQ_U(fx_replica_records(BASE, OWNER), 3U);
    }
}

/* A chain head whose page fails to program (the bytes may have landed): the
 * next retirement starts a new head and no page is programmed twice. */
static void test_failed_head_page_moves_to_a_new_head(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t head;
        fx_open(media[m]);
        fx_db.active_writer_ = true;
        vtor_bad_block_retire_(&fx_db, 90U);
        head = fx_db.bad_block_chain_head;
        TK_REQUIRE(head != 0U);
        fx_set_bad(head, FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_PROGRAM_LIES);
        vtor_bad_block_retire_(&fx_db, 91U); /* lands, reported failed */
        fx_set_bad(head, 0U);
        vtor_bad_block_retire_(&fx_db, 92U); /* must not program that page again */
        fx_db.active_writer_ = false;
        TK_CHECK(fx_db.bad_block_chain_head != head);
        TK_CHECK_EQ_U(fx_sim.violations, 0U);
        /* After a restart the chain holds the first and the third id. */
        {
            uint64_t new_head = fx_db.bad_block_chain_head;
            fx_attach();
            fx_db.superblock.bad_block_chain_head = new_head;
            vtor_bad_block_chain_walk_(&fx_db);
            TK_CHECK(vtor_bad_block_test_(&fx_db, 90U));
            TK_CHECK(vtor_bad_block_test_(&fx_db, 92U));
        }
    }
}

/* The 0xFF padding that seals a commit marker's page reads as erased bytes on
 * every replica (the CRC re-fold touches only the records). */
static void test_seal_padding_is_erased_on_every_replica(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        vtor_block_ref_t ref = fx_ref(3U, BASE, 5U);
        uint8_t key[2] = {1U, 2U};
        uint8_t val[5] = {3U, 4U, 5U, 6U, 7U};
        uint8_t payload[16];
        uint16_t len = vtor_pack_leaf_insert(payload, sizeof payload, key, 2U, val, 5U);
        uint32_t rec_end = 2U * VTOR_RECORD_OVERHEAD + len;
        uint8_t r;
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 3U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 3U, OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, payload, len,
                                            5U, NULL) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 3U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U,
                                            5U, NULL) == VTOR_CACHE_OK);
        for (r = 0U; r < 3U; r++)
        {
            static uint8_t img[VTOR_BLOCK_SIZE];
            uint32_t k;
            uint32_t bad = 0U;
            fx_read_replica(BASE + r, img);
            for (k = rec_end; k < VTOR_BLOCK_SIZE; k++)
            {
                bad += img[k] != 0xFFU;
            }
            TK_CHECK_EQ_U(bad, 0U);
            TK_CHECK_EQ_U(fx_replica_records(BASE + r, OWNER), 2U);
        }
        if (VTOR_PROGRAM_PAGE_SIZE > 0U)
        {
            /* The next record starts on the next page and the padded page is
             * never programmed again. */
            uint32_t idx = 0U;
            TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, 3U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL,
                                                 0U, 6U, &idx),
                        VTOR_CACHE_OK);
            TK_CHECK_EQ_U(VTOR_RCACHE_REC_OFF_(vtor_cache_find_slot_(&fx_db.rcache, BASE), idx), VTOR_PROGRAM_PAGE_SIZE);
            TK_CHECK_EQ_U(fx_sim.violations, 0U);
        }
    }
}

TK_MAIN(TK_CASE(test_torn_tail_on_the_other_replica_seals_the_block), TK_CASE(test_failed_head_page_moves_to_a_new_head),
        TK_CASE(test_seal_padding_is_erased_on_every_replica))
