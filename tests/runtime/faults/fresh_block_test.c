/* A freshly initialised block with one unreadable replica stays usable
 * through its other replicas. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)
#define BASE 40U

static void test_fresh_block_with_an_unreadable_replica(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    uint8_t bad;
    for (m = 0U; m < n; m++)
    {
        for (bad = 0U; bad < 2U; bad++)
        {
            uint8_t payload[20];
            uint32_t count = 0U;
            uint32_t idx = 99U;
            uint32_t i;
            vtor_block_ref_t ref = fx_ref(2U, BASE, 7U);
            uint32_t dev = fx_device_block(BASE + bad);
            fx_open(media[m]);
            TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
            /* The empty image leaves the cache before anything is appended. */
            vtor_cache_invalidate(&fx_db.rcache, BASE);
            for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
            {
                flashsim_fail_reads_always(&fx_sim, dev + i, true);
            }
            TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
            TK_CHECK_EQ_U(count, 0U);
            fx_payload(payload, sizeof payload, 0U, 1U);
            TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER,
                                                 payload, sizeof payload, 7U, &idx),
                        VTOR_CACHE_OK);
            TK_CHECK_EQ_U(idx, 0U);
            /* The readable replica holds the record; the unreadable one got nothing. */
            TK_CHECK_EQ_U(fx_replica_records(BASE + (1U - bad), OWNER), 1U);
            for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
            {
                flashsim_fail_reads_always(&fx_sim, dev + i, false);
            }
            TK_CHECK(flashsim_block_is_erased(&fx_sim, dev));
            /* Once it reads again, a reload repairs it from the other. */
            vtor_cache_invalidate(&fx_db.rcache, BASE);
            TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
            TK_CHECK_EQ_U(count, 1U);
            TK_CHECK_EQ_U(fx_replica_records(BASE + bad, OWNER), 1U);
        }
    }
}

/* A block that is not fresh, whose only copy of its records is unreadable,
 * still fails instead of loading as empty. */
static void test_unreadable_records_are_not_taken_for_an_empty_block(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint8_t payload[20];
        uint32_t count = 0U;
        vtor_block_ref_t ref = fx_ref(2U, BASE, 7U);
        uint32_t i;
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        fx_payload(payload, sizeof payload, 0U, 1U);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, payload,
                                            sizeof payload, 7U, NULL) == VTOR_CACHE_OK);
        vtor_cache_invalidate(&fx_db.rcache, BASE);
        /* Replica 1 lost its records (torn), replica 0 cannot be read. */
        for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
        {
            flashsim_fail_reads_always(&fx_sim, fx_device_block(BASE) + i, true);
        }
        flashsim_flip_bit(&fx_sim, fx_device_block(BASE + 1U), 14U, 3U);
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_ERR_IO);
    }
}

TK_MAIN(TK_CASE(test_fresh_block_with_an_unreadable_replica),
        TK_CASE(test_unreadable_records_are_not_taken_for_an_empty_block))
