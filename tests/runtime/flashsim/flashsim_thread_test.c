/* Readers and writers on several threads (as with a multi-threaded runtime)
 * see whole operations and exact counters. */
#include "flashsim.h"
#include "testkit.h"

#include <string.h>
#include <threads.h>

/* Runs four writer threads at once on one shared NOR device. Each erases, programs and reads back
   a block of its own, and once they are joined the counters are held to exact totals. */
enum
{
    THREADS = 4,
    ROUNDS = 2000,
    BS = 256
};

static flashsim_t sim;

static int writer(void *arg)
{
    uint32_t block = (uint32_t)(uintptr_t)arg;
    uint8_t data[BS];
    uint8_t back[BS];
    for (int r = 0; r < ROUNDS; r++)
    {
        memset(data, (uint8_t)r, sizeof data);
        /* The erase must come first, since programming NOR flash only clears bits. The fill byte
           is the low byte of r, so data left from the round before fails the memcmp. */
        if (flashsim_erase(block, &sim) != FLASHSIM_OK || flashsim_write(block, 0, data, BS, &sim) != FLASHSIM_OK ||
            flashsim_read(block, 0, back, BS, &sim) != FLASHSIM_OK || memcmp(back, data, BS) != 0)
        {
            return 1;
        }
    }
    return 0;
}

static void test_concurrent_operations(void)
{
    flashsim_config_t cfg = {FLASHSIM_NOR, BS, THREADS, 0, 3, false, false};
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    thrd_t t[THREADS];
    for (uintptr_t i = 0; i < THREADS; i++)
    {
        TK_REQUIRE(thrd_create(&t[i], writer, (void *)i) == thrd_success);
    }
    for (int i = 0; i < THREADS; i++)
    {
        int rc = -1;
        thrd_join(t[i], &rc);
        TK_CHECK_EQ(rc, 0);
    }
    TK_CHECK_EQ_U(sim.counters.erases, THREADS * ROUNDS);
    TK_CHECK_EQ_U(sim.counters.program_ops, THREADS * ROUNDS);
    TK_CHECK_EQ_U(sim.counters.bytes_read, (uint64_t)THREADS * ROUNDS * BS);
    /* One erase plus one write per round: 2 * 4 * 2000 = 16000. */
    TK_CHECK_EQ_U(flashsim_mutations(&sim), 2 * THREADS * ROUNDS);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_concurrent_operations))
