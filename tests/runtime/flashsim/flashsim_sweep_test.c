/* The crash-sweep driver over a toy workload written directly against the
 * device: a log of numbered records in two blocks used in turn. A record is
 * committed once its single program returned success; recovery takes the
 * highest valid record, so after any cut it must find the last committed
 * record or the one in flight, and the log must accept appends again. */
#include "flashsim_sweep.h"
#include "testkit.h"

#include <stdio.h>
#include <string.h>

enum
{
    TOY_BLOCK_SIZE = 256,
    TOY_SLOT = 16,
    TOY_SLOTS = TOY_BLOCK_SIZE / TOY_SLOT,
    TOY_RECORD = 12
};

typedef struct
{
    uint32_t records;     /* records the workload appends */
    bool split_program;   /* the broken variant: two programs, no check field */
    uint32_t acked;       /* highest sequence whose append returned success */
    uint32_t checks_run;
} toy_t;

static uint32_t toy_value(uint32_t seq)
{
    return seq * 2654435761u;
}

static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t toy_check(const uint8_t *p)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < 8; i++)
    {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

typedef struct
{
    uint32_t seq; /* 0: empty log */
    uint32_t value;
    uint32_t block;    /* where the next record goes */
    uint32_t slot;     /* TOY_SLOTS: the block is full */
} toy_state_t;

static bool toy_slot_erased(const uint8_t *p)
{
    for (int i = 0; i < TOY_SLOT; i++)
    {
        if (p[i] != 0xFF)
        {
            return false;
        }
    }
    return true;
}

/* Reads both blocks through the device; returns -1 when a read fails. */
static int toy_recover(flashsim_t *sim, const toy_t *toy, toy_state_t *out)
{
    uint8_t blk[2][TOY_BLOCK_SIZE];
    memset(out, 0, sizeof *out);
    for (uint32_t b = 0; b < 2; b++)
    {
        if (flashsim_read(b, 0, blk[b], TOY_BLOCK_SIZE, sim) != FLASHSIM_OK)
        {
            return -1;
        }
        for (uint32_t s = 0; s < TOY_SLOTS; s++)
        {
            const uint8_t *p = blk[b] + s * TOY_SLOT;
            uint32_t seq = get32(p);
            bool valid = toy->split_program ? seq != 0xFFFFFFFFu : get32(p + 8) == toy_check(p);
            if (valid && seq > out->seq)
            {
                out->seq = seq;
                out->value = get32(p + 4);
                out->block = b;
            }
        }
    }
    /* Append after the last used slot of the newest record's block, so torn
     * leftovers are never programmed over. */
    uint32_t next = 0;
    for (uint32_t s = 0; s < TOY_SLOTS; s++)
    {
        if (!toy_slot_erased(blk[out->block] + s * TOY_SLOT))
        {
            next = s + 1;
        }
    }
    out->slot = next;
    return 0;
}

static int toy_append(flashsim_t *sim, const toy_t *toy, toy_state_t *st, uint32_t seq)
{
    if (st->slot == TOY_SLOTS)
    {
        st->block ^= 1u;
        st->slot = 0;
        if (flashsim_erase(st->block, sim) != FLASHSIM_OK)
        {
            return -1;
        }
    }
    uint8_t rec[TOY_RECORD];
    put32(rec, seq);
    put32(rec + 4, toy_value(seq));
    put32(rec + 8, toy_check(rec));
    uint32_t off = st->slot * TOY_SLOT;
    st->slot++;
    if (toy->split_program)
    {
        /* Sequence first, value later: a cut in between leaves a record that
         * looks committed with a value that never was. */
        if (flashsim_write(st->block, off, rec, 4, sim) != FLASHSIM_OK ||
            flashsim_write(st->block, off + 4, rec + 4, 4, sim) != FLASHSIM_OK)
        {
            return -1;
        }
        return 0;
    }
    return flashsim_write(st->block, off, rec, TOY_RECORD, sim) == FLASHSIM_OK ? 0 : -1;
}

static int toy_workload(flashsim_t *sim, void *user)
{
    toy_t *toy = user;
    toy->acked = 0;
    toy_state_t st;
    if (toy_recover(sim, toy, &st) != 0)
    {
        return -1;
    }
    for (uint32_t seq = 1; seq <= toy->records; seq++)
    {
        if (toy_append(sim, toy, &st, seq) != 0)
        {
            return -1;
        }
        toy->acked = seq;
    }
    return 0;
}

static int toy_check_point(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    toy_t *toy = user;
    toy->checks_run++;
    toy_state_t st;
    if (toy_recover(sim, toy, &st) != 0)
    {
        return 1;
    }
    bool in_flight = point->k > 0 && st.seq == toy->acked + 1;
    if (st.seq != toy->acked && !in_flight)
    {
        fprintf(stderr, "toy: recovered record %u, committed %u\n", st.seq, toy->acked);
        return 1;
    }
    if (st.seq > 0 && st.value != toy_value(st.seq))
    {
        fprintf(stderr, "toy: record %u holds 0x%08X, written 0x%08X\n", st.seq, st.value, toy_value(st.seq));
        return 1;
    }
    /* The rebooted log takes a further record (a NOR violation would stop the
     * test here) and finds it. */
    uint32_t seq = st.seq + 1;
    if (toy_append(sim, toy, &st, seq) != 0 || toy_recover(sim, toy, &st) != 0 || st.seq != seq)
    {
        fprintf(stderr, "toy: append after reboot failed\n");
        return 1;
    }
    return 0;
}

static flashsim_sweep_t toy_sweep(toy_t *toy, flashsim_tear_t tear, uint32_t max_points)
{
    flashsim_sweep_t sw;
    memset(&sw, 0, sizeof sw);
    sw.device = (flashsim_config_t){FLASHSIM_NOR, TOY_BLOCK_SIZE, 2, 0, 7, false, false};
    sw.user = toy;
    sw.workload = toy_workload;
    sw.check = toy_check_point;
    sw.tear = tear;
    sw.max_points = max_points;
    sw.seed = 99;
    return sw;
}

static void test_sample_points(void)
{
    uint64_t pts[1000];
    TK_CHECK_EQ_U(flashsim_sweep_points(5, 0, 1, pts, 1000), 5);
    TK_CHECK_EQ_U(pts[0], 1);
    TK_CHECK_EQ_U(pts[4], 5);
    TK_CHECK_EQ_U(flashsim_sweep_points(5, 10, 1, pts, 1000), 5);
    TK_CHECK_EQ_U(flashsim_sweep_points(0, 10, 1, pts, 1000), 0);

    uint64_t a[20];
    uint64_t b[20];
    uint64_t c[20];
    TK_REQUIRE(flashsim_sweep_points(1000, 20, 5, a, 20) == 20);
    TK_CHECK_EQ_U(flashsim_sweep_points(1000, 20, 5, b, 20), 20);
    TK_CHECK_EQ_U(flashsim_sweep_points(1000, 20, 6, c, 20), 20);
    TK_CHECK_EQ_U(a[0], 1);
    TK_CHECK_EQ_U(a[19], 1000);
    for (int i = 1; i < 20; i++)
    {
        TK_CHECK(a[i] > a[i - 1]);
    }
    TK_CHECK_MEM(a, b, sizeof a);            /* seeded: the same sample again */
    TK_CHECK(memcmp(a, c, sizeof a) != 0);   /* another seed, another sample */
    TK_CHECK(a[10] > 400 && a[10] < 600);    /* spread over the whole run */
}

static void test_toy_log_survives_every_cut(void)
{
    static const flashsim_tear_t tears[] = {FLASHSIM_TEAR_NOTHING, FLASHSIM_TEAR_PREFIX, FLASHSIM_TEAR_RANDOM_BITS,
                                            FLASHSIM_TEAR_MIXED};
    static const flashsim_medium_t media[] = {FLASHSIM_NOR, FLASHSIM_RAM};
    for (size_t i = 0; i < 2 * sizeof tears / sizeof tears[0]; i++)
    {
        size_t t = i / 2;
        toy_t toy = {40, false, 0, 0};
        flashsim_sweep_t sw = toy_sweep(&toy, tears[t], 0);
        sw.device.medium = media[i % 2];
        flashsim_sweep_result_t res;
        TK_CHECK_EQ(flashsim_sweep_run(&sw, &res), 0);
        /* 40 programs and the erases of two block switches */
        TK_CHECK_EQ_U(res.total_ops, 42);
        TK_CHECK_EQ_U(res.points_run, 42);
        TK_CHECK_EQ_U(res.failures, 0);
        TK_CHECK_EQ(toy.checks_run, 43);
    }
}

static void test_sweep_finds_torn_commit(void)
{
    toy_t toy = {20, true, 0, 0};
    printf("(the sweep below reports 20 failures on purpose)\n");
    flashsim_sweep_t sw = toy_sweep(&toy, FLASHSIM_TEAR_NOTHING, 0);
    flashsim_sweep_result_t res;
    TK_CHECK(flashsim_sweep_run(&sw, &res) != 0);
    TK_CHECK_EQ_U(res.total_ops, 41); /* 2 programs per record and one block switch */
    /* Every cut on a value program leaves a committed-looking record with a
     * wrong value: 20 of them, the first at operation 2. */
    TK_CHECK_EQ_U(res.failures, 20);
    TK_CHECK_EQ_U(res.first_failed_k, 2);
}

static void test_large_workload_is_sampled(void)
{
    toy_t toy = {3000, false, 0, 0};
    flashsim_sweep_t sw = toy_sweep(&toy, FLASHSIM_TEAR_MIXED, 25);
    flashsim_sweep_result_t res;
    TK_CHECK_EQ(flashsim_sweep_run(&sw, &res), 0);
    TK_CHECK_EQ_U(res.total_ops, 3000 + 3000 / TOY_SLOTS - 1 + (3000 % TOY_SLOTS != 0));
    TK_CHECK(res.points_run == 25 || res.points_run == res.total_ops); /* FLASHSIM_SWEEP_ALL=1 runs all */
    TK_CHECK_EQ_U(res.failures, 0);
}

static int failing_setup(flashsim_t *sim, void *user)
{
    (void)sim;
    (void)user;
    return 1;
}

static void test_setup_and_reference_failures_fail_the_sweep(void)
{
    toy_t toy = {4, false, 0, 0};
    flashsim_sweep_t sw = toy_sweep(&toy, FLASHSIM_TEAR_PREFIX, 0);
    sw.setup = failing_setup;
    flashsim_sweep_result_t res;
    TK_CHECK(flashsim_sweep_run(&sw, &res) != 0);
    TK_CHECK_EQ(toy.checks_run, 0);
    printf("(the two sweep failures reported here are on purpose)\n");

    /* A device too small for the workload fails without a cut. */
    sw = toy_sweep(&toy, FLASHSIM_TEAR_PREFIX, 0);
    sw.device.block_count = 1;
    sw.device.record_violations = true;
    sw.device.quiet = true;
    toy.records = 20;
    TK_CHECK(flashsim_sweep_run(&sw, &res) != 0);
    TK_CHECK_EQ_U(res.points_run, 0);
}

TK_MAIN(TK_CASE(test_sample_points), TK_CASE(test_toy_log_survives_every_cut), TK_CASE(test_sweep_finds_torn_commit),
        TK_CASE(test_large_workload_is_sampled), TK_CASE(test_setup_and_reference_failures_fail_the_sweep))
