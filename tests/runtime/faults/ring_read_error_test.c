/* Opening the ring never settles for an older superblock: when a ring block
 * that could hold a newer record cannot be read, the search reports the I/O
 * error instead of a result from the blocks it could read. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"
#include "faults_fixture.h"

/* Blocks 0, 1 end at sequence 5; after a rotation blocks 2, 3 end at 8. */
static void build_two_generations(void)
{
    uint64_t s;
    TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
    for (s = 2U; s <= 5U; s++)
    {
        TK_REQUIRE(ring_commit(s) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(ring_rotate(6U) == VTOR_CACHE_OK);
    TK_REQUIRE(ring_commit(7U) == VTOR_CACHE_OK);
    TK_REQUIRE(ring_commit(8U) == VTOR_CACHE_OK);
}

static void test_transient_errors_on_newest_blocks(void)
{
    flashsim_medium_t media[2];
    unsigned m;
    unsigned n = fx_media(media);
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        uint8_t best = 0xFFU;
        fx_open(media[m]);
        build_two_generations();
        /* One transient error on each of the two newest blocks. */
        ring_fail_reads(2U, 1U, false);
        ring_fail_reads(3U, 1U, false);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_ERR_IO);
        /* Once the device reads again, the newest block is found. */
        flashsim_fail_reads(&fx_sim, fx_device_block(2U), 0U);
        flashsim_fail_reads(&fx_sim, fx_device_block(3U), 0U);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 8U);
        TK_CHECK_EQ(best, 2);
        /* So the next commit rotates away from block 2, never erasing it. */
        TK_CHECK_EQ(ring_commit(9U), VTOR_CACHE_OK);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 9U);
    }
}

static void test_any_unreadable_block_stops_the_search(void)
{
    static const uint8_t blocks[] = {2U, 3U, 0U, 9U};
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    size_t i;
    for (m = 0U; m < n; m++)
    {
        for (i = 0U; i < sizeof blocks; i++)
        {
            uint64_t seq = 0U;
            fx_open(media[m]);
            build_two_generations();
            /* An erased block may hold a record the search cannot see. */
            ring_fail_reads(blocks[i], 0U, true);
            TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_ERR_IO);
            ring_fail_reads(blocks[i], 0U, false);
            TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_OK);
            TK_CHECK_EQ_U(seq, 8U);
        }
    }
}

TK_MAIN(TK_CASE(test_transient_errors_on_newest_blocks), TK_CASE(test_any_unreadable_block_stops_the_search))
