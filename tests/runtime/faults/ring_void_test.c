/* A ring write that reaches the medium but reports failure never comes back
 * as a committed superblock after a restart: the commit voids the record
 * before it reports the failure, or says that its outcome is unknown. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"
#include "faults_fixture.h"

static bool failed_cleanly(vtor_rcache_status_t st)
{
    return st != VTOR_CACHE_OK && st != VTOR_CACHE_ERR_OUTCOME_UNKNOWN;
}

/* Both active blocks take the delta and report failure. */
static void test_delta_that_landed_is_voided(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        fx_open(media[m]);
        TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
        TK_REQUIRE(ring_commit(2U) == VTOR_CACHE_OK);
        flashsim_lie_on_writes(&fx_sim, VTOR_SB_ACTIVE);
        TK_CHECK(failed_cleanly(ring_commit(3U)));
        TK_REQUIRE(ring_restart(&seq, NULL) == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 2U);
        /* The ring goes on: the next commit holds, and survives a restart. */
        TK_CHECK_EQ(ring_commit(4U), VTOR_CACHE_OK);
        TK_CHECK_EQ(ring_commit(5U), VTOR_CACHE_OK);
        TK_REQUIRE(ring_restart(&seq, NULL) == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 5U);
    }
}

/* The same with writes that keep lying for a while (the voiding itself is
 * reported failed but lands) and for a delta after a restart, where the
 * commit rotates and the fresh blocks' images land and report failure. */
static void test_rotation_that_landed_is_voided(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    uint32_t lies;
    for (m = 0U; m < n; m++)
    {
        for (lies = 1U; lies <= 6U; lies++)
        {
            uint64_t seq = 0U;
            vtor_rcache_status_t st;
            fx_open(media[m]);
            TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
            TK_REQUIRE(ring_commit(2U) == VTOR_CACHE_OK);
            TK_REQUIRE(ring_restart(&seq, NULL) == VTOR_CACHE_OK);
            flashsim_lie_on_writes(&fx_sim, lies);
            st = ring_commit(3U);
            flashsim_lie_on_writes(&fx_sim, 0U);
            TK_REQUIRE(ring_restart(&seq, NULL) == VTOR_CACHE_OK);
            if (st == VTOR_CACHE_OK)
            {
                TK_CHECK_EQ_U(seq, 3U);
            }
            else if (st != VTOR_CACHE_ERR_OUTCOME_UNKNOWN)
            {
                if (seq != 2U)
                {
                    TK_FAIL("%u lying writes: commit 3 failed with %d, yet the ring opens at %llu", lies, (int)st,
                            (unsigned long long)seq);
                }
            }
            {
                uint64_t next = seq + 1U;
                TK_CHECK_EQ(ring_commit(next), VTOR_CACHE_OK);
                TK_REQUIRE(ring_restart(&seq, NULL) == VTOR_CACHE_OK);
                TK_CHECK_EQ_U(seq, next);
            }
        }
    }
}

/* When the landed record cannot be voided (the blocks stop reading), the
 * commit says its outcome is unknown instead of reporting a plain failure. */
static void test_unvoidable_record_reports_unknown_outcome(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t seq = 0U;
        fx_open(media[m]);
        TK_REQUIRE(ring_format(1U) == VTOR_CACHE_OK);
        TK_REQUIRE(ring_commit(2U) == VTOR_CACHE_OK);
        flashsim_lie_on_writes(&fx_sim, VTOR_SB_ACTIVE);
        ring_fail_reads(0U, 0U, true);
        ring_fail_reads(1U, 0U, true);
        TK_CHECK_EQ(ring_commit(3U), VTOR_CACHE_ERR_OUTCOME_UNKNOWN);
        ring_fail_reads(0U, 0U, false);
        ring_fail_reads(1U, 0U, false);
        TK_REQUIRE(ring_restart(&seq, NULL) == VTOR_CACHE_OK);
        TK_CHECK(seq == 2U || seq == 3U);
    }
}

TK_MAIN(TK_CASE(test_delta_that_landed_is_voided), TK_CASE(test_rotation_that_landed_is_voided),
        TK_CASE(test_unvoidable_record_reports_unknown_outcome))
