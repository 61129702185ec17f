/* Formatting over an older database never leaves one of its superblocks able
 * to win the newest-block search: a ring block that can be neither erased nor
 * closed makes the format fail when it holds a newer sequence. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"
#include "faults_fixture.h"

/* An older database whose newest superblock (sequence 50) sits in a ring
 * block that then stops erasing and programming. */
static void old_database(void)
{
    uint64_t s;
    uint8_t best = 0U;
    TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
    TK_REQUIRE(ring_commit(2U) == VTOR_CACHE_OK);
    TK_REQUIRE(ring_rotate(3U) == VTOR_CACHE_OK);
    for (s = 4U; s <= 50U; s++)
    {
        TK_REQUIRE(ring_commit(s) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(ring_restart(&s, &best) == VTOR_CACHE_OK);
    TK_REQUIRE(s == 50U && best >= VTOR_SB_ACTIVE);
    fx_set_bad(best, FLASHSIM_BAD_ERASE | FLASHSIM_BAD_PROGRAM);
    fx_attach();
}

static void test_stuck_newer_block_fails_the_format(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        uint8_t best = 0xFFU;
        vtor_rcache_status_t st;
        fx_open(media[m]);
        old_database();
        st = ring_format(1U);
        if (st == VTOR_CACHE_OK)
        {
            /* A format that reports success must be what the device opens. */
            TK_REQUIRE(ring_restart(&seq, &best) == VTOR_CACHE_OK);
            TK_CHECK_EQ_U(seq, 1U);
            TK_CHECK(best < VTOR_SB_ACTIVE);
        }
        else
        {
            TK_CHECK_EQ(st, VTOR_CACHE_ERR_IO);
        }
    }
}

/* A stuck block whose sequence the new format passes cannot win: the format
 * goes on, and the new database is what opens. */
static void test_stuck_older_block_lets_the_format_succeed(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        uint8_t best = 0xFFU;
        fx_open(media[m]);
        old_database();
        TK_CHECK_EQ(ring_format(60U), VTOR_CACHE_OK);
        TK_REQUIRE(ring_restart(&seq, &best) == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 60U);
        TK_CHECK(best < VTOR_SB_ACTIVE);
        TK_CHECK_EQ(ring_commit(61U), VTOR_CACHE_OK);
        TK_REQUIRE(ring_restart(&seq, &best) == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 61U);
    }
}

TK_MAIN(TK_CASE(test_stuck_newer_block_fails_the_format), TK_CASE(test_stuck_older_block_lets_the_format_succeed))
