/* Opening the ring never settles for an older superblock: a ring block that
 * cannot be read is tried again; one that stays unreadable is passed over only
 * while the blocks that can be read hold every record it may hold (fewer
 * unreadable blocks than the active set). Otherwise the search reports the
 * I/O error instead of a result from the blocks it could read. */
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

static void test_transient_errors_are_retried(void)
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
        /* Two failed reads on each of the two newest blocks. */
        ring_fail_reads(2U, 2U, false);
        ring_fail_reads(3U, 2U, false);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 8U);
        TK_CHECK_EQ(best, 2);
        /* So the next commit rotates away from block 2, never erasing it. */
        TK_CHECK_EQ(ring_commit(9U), VTOR_CACHE_OK);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 9U);
    }
}

static void test_newest_blocks_unreadable_stop_the_search(void)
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
        /* Both blocks that hold sequence 8 stay unreadable: the readable
         * blocks end at 5, which is not the newest state. */
        ring_fail_reads(2U, 0U, true);
        ring_fail_reads(3U, 0U, true);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_ERR_IO);
        /* Once the device reads again, the newest block is found. */
        ring_fail_reads(2U, 0U, false);
        ring_fail_reads(3U, 0U, false);
        TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 8U);
        TK_CHECK_EQ(best, 2);
    }
}

static void test_one_unreadable_block_is_passed_over(void)
{
    /* The newest blocks (each holds what the other holds), an old one and an
     * empty one. */
    static const struct
    {
        uint8_t block;
        uint8_t best;
    } cases[] = {{2U, 3U}, {3U, 2U}, {0U, 2U}, {9U, 2U}};
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    size_t i;
    for (m = 0U; m < n; m++)
    {
        for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
        {
            uint64_t seq = 0U;
            uint8_t best = 0xFFU;
            fx_open(media[m]);
            build_two_generations();
            ring_fail_reads(cases[i].block, 0U, true);
            TK_CHECK_EQ(ring_restart(&seq, &best), VTOR_CACHE_OK);
            TK_CHECK_EQ_U(seq, 8U);
            TK_CHECK_EQ(best, cases[i].best);
            /* Commits go on past it, and so does the next open. */
            TK_CHECK_EQ(ring_commit(9U), VTOR_CACHE_OK);
            TK_CHECK_EQ(ring_commit(10U), VTOR_CACHE_OK);
            TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_OK);
            TK_CHECK_EQ_U(seq, 10U);
            ring_fail_reads(cases[i].block, 0U, false);
            TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_OK);
            TK_CHECK_EQ_U(seq, 10U);
        }
    }
}

/* Two unreadable blocks and no readable record: nothing tells the newest. */
static void test_unreadable_blocks_and_nothing_readable(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        fx_open(media[m]);
        TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
        ring_fail_reads(0U, 0U, true);
        TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_OK);
        ring_fail_reads(1U, 0U, true);
        TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_ERR_IO);
    }
}

/* A commit that reached one active block only is copied to fresh blocks at
 * once: that block dying afterwards takes nothing along. */
static void test_record_in_one_block_is_copied(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        fx_open(media[m]);
        build_two_generations();
        /* Block 3 takes no more programs: sequence 9 reaches block 2 only. */
        fx_set_bad(3U, FLASHSIM_BAD_PROGRAM);
        TK_CHECK_EQ(ring_commit(9U), VTOR_CACHE_OK);
        fx_set_bad(3U, 0U);
        ring_fail_reads(2U, 0U, true);
        TK_CHECK_EQ(ring_restart(&seq, NULL), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 9U);
    }
}

TK_MAIN(TK_CASE(test_transient_errors_are_retried), TK_CASE(test_newest_blocks_unreadable_stop_the_search),
        TK_CASE(test_one_unreadable_block_is_passed_over), TK_CASE(test_unreadable_blocks_and_nothing_readable),
        TK_CASE(test_record_in_one_block_is_copied))
