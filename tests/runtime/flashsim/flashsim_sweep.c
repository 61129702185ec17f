/*
 * Replays a workload with power cuts at chosen operations and has a caller-supplied checker judge
 * what survives. The run prepares a base image once and clones it. An uncut run on the clone gives
 * the operation total. The point picker turns that total into an ascending list of cut positions.
 * For each position the clone is restored from the base, the cut is armed, the workload runs, the
 * device reboots and the checker sees it. Two environment variables can widen the list or shrink
 * it to one position.
 */
#include "flashsim_sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One step of the SplitMix64 generator. The caller owns the state, so equal seeds give equal
   samples. */
static uint64_t flashsim_sweep_mix_(uint64_t *state)
{
    uint64_t z = (*state += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

uint64_t flashsim_sweep_points(uint64_t total, uint32_t max_points, uint64_t seed, uint64_t *out, uint64_t cap)
{
    uint64_t n = 0;
    if (total == 0 || cap == 0)
    {
        return 0;
    }
    if (max_points == 0 || max_points >= total)
    {
        for (uint64_t k = 1; k <= total && n < cap; k++)
        {
            out[n++] = k;
        }
        return n;
    }
    /* One point per stratum of equal width spreads the sample over the whole
     * workload; the first and the last operation are always tried. */
    uint64_t want = max_points < cap ? max_points : cap;
    /* With room for a single point, the last operation is the one tried. */
    if (want < 2)
    {
        out[n++] = total;
        return n;
    }
    uint64_t state = seed;
    out[n++] = 1;
    uint64_t inner = want - 2;
    for (uint64_t s = 0; s < inner; s++)
    {
        /* strata cover 2..total-1 */
        uint64_t span = total - 2;
        /* With total 1000 and want 20, inner is 18 and span 998: stratum 0 draws from 2..56 and
           stratum 17 from 944..999. Each stratum starts where the previous one ends, so the output
           stays ascending without duplicates. */
        uint64_t lo = 2 + span * s / inner;
        uint64_t hi = 2 + span * (s + 1) / inner; /* exclusive */
        if (hi > lo)
        {
            out[n++] = lo + flashsim_sweep_mix_(&state) % (hi - lo);
        }
    }
    out[n++] = total;
    return n;
}

static int flashsim_sweep_env_all_(void)
{
    const char *v = getenv("FLASHSIM_SWEEP_ALL");
    return v != NULL && v[0] == '1';
}

/* FLASHSIM_SWEEP_ONLY=k replays one cut point (0 or unset: all of them). */
static uint64_t flashsim_sweep_env_only_(void)
{
    /* Text that is not a number parses as 0 and therefore means no restriction. */
    const char *v = getenv("FLASHSIM_SWEEP_ONLY");
    return v == NULL ? 0 : (uint64_t)strtoull(v, NULL, 10);
}

int flashsim_sweep_run(const flashsim_sweep_t *sweep, flashsim_sweep_result_t *out)
{
    flashsim_sweep_result_t res;
    /* Zeroed before the first exit, because every path copies res to out. */
    memset(&res, 0, sizeof res);
    flashsim_t base;
    flashsim_t sim;
    int rc = 1;
    if (flashsim_init(&base, &sweep->device) != FLASHSIM_OK)
    {
        fprintf(stderr, "powercut: bad device configuration\n");
        goto done_nothing;
    }
    if (sweep->setup != NULL && sweep->setup(&base, sweep->user) != 0)
    {
        fprintf(stderr, "powercut: setup failed\n");
        flashsim_destroy(&base);
        goto done_nothing;
    }
    if (flashsim_clone(&sim, &base) != FLASHSIM_OK)
    {
        flashsim_destroy(&base);
        goto done_nothing;
    }

    /* The reference run counts the operations and must pass the check. */
    uint64_t before = flashsim_mutations(&sim);
    flashsim_sweep_point_t point;
    memset(&point, 0, sizeof point);
    point.tear = sweep->tear;
    point.workload_rc = sweep->workload(&sim, sweep->user);
    res.total_ops = flashsim_mutations(&sim) - before;
    point.total = res.total_ops;
    if (point.workload_rc != 0)
    {
        fprintf(stderr, "powercut: the workload failed without a power cut (%d)\n", point.workload_rc);
        res.failures++;
        goto done;
    }
    flashsim_reboot(&sim);
    if (sweep->check(&sim, sweep->user, &point) != 0)
    {
        fprintf(stderr, "powercut: k=0/%llu (no cut): check failed\n", (unsigned long long)res.total_ops);
        res.failures++;
        goto done;
    }

    uint32_t max_points = flashsim_sweep_env_all_() ? 0 : sweep->max_points;
    uint64_t cap = max_points == 0 || max_points >= res.total_ops ? res.total_ops : max_points;
    /* At least one element is allocated, since a replay writes points[0] even when the workload
       did no operations. */
    uint64_t *points = malloc((cap > 0 ? cap : 1) * sizeof *points);
    if (points == NULL)
    {
        res.failures++;
        goto done;
    }
    uint64_t count = flashsim_sweep_points(res.total_ops, max_points, sweep->seed, points, cap);
    uint64_t only = flashsim_sweep_env_only_();
    if (only != 0)
    {
        points[0] = only;
        /* A k beyond the total selects no point. */
        count = only <= res.total_ops ? 1 : 0;
    }
    static const flashsim_tear_t cycle[3] = {FLASHSIM_TEAR_NOTHING, FLASHSIM_TEAR_PREFIX, FLASHSIM_TEAR_RANDOM_BITS};
    for (uint64_t i = 0; i < count; i++)
    {
        flashsim_restore(&sim, &base);
        /* Each point gets its own random stream, so a failure replays alone. */
        sim.rng = sweep->seed ^ (points[i] * UINT64_C(0xD1B54A32D192ED03));
        memset(&point, 0, sizeof point);
        point.k = points[i];
        point.total = res.total_ops;
        /* The tear follows k, not the loop index, so a replayed k tears the same way: 42 % 3 is 0,
           which gives FLASHSIM_TEAR_NOTHING. */
        point.tear = sweep->tear == FLASHSIM_TEAR_MIXED ? cycle[points[i] % 3] : sweep->tear;
        flashsim_cut_power_after(&sim, point.k, point.tear);
        /* An error is expected here after the cut; only the checker judges it. */
        point.workload_rc = sweep->workload(&sim, sweep->user);
        point.cut = sim.last_cut;
        if (!point.cut.happened)
        {
            fprintf(stderr, "powercut: k=%llu/%llu: the workload did not reach its %llu-th operation again "
                            "(it is not deterministic)\n",
                    (unsigned long long)point.k, (unsigned long long)point.total, (unsigned long long)point.k);
            res.failures++;
            if (res.first_failed_k == 0)
            {
                res.first_failed_k = point.k;
            }
            continue;
        }
        flashsim_reboot(&sim);
        res.points_run++;
        int check = sweep->check(&sim, sweep->user, &point);
        if (sweep->verbose || check != 0)
        {
            fprintf(stderr, "powercut: k=%llu/%llu tear=%s (%s of block %u, %u of %u bytes reached): %s\n",
                    (unsigned long long)point.k, (unsigned long long)point.total, flashsim_tear_name(point.tear),
                    point.cut.was_erase ? "erase" : "program", point.cut.block, point.cut.bytes_reached,
                    point.cut.len, check == 0 ? "ok" : "check failed");
        }
        if (check != 0)
        {
            res.failures++;
            /* Points ascend and k starts at 1, so 0 can stand for "no failure yet" and the first
               one stored is the smallest. */
            if (res.first_failed_k == 0)
            {
                res.first_failed_k = point.k;
            }
        }
    }
    free(points);
    rc = res.failures == 0 ? 0 : 1;
done:
    flashsim_destroy(&sim);
    flashsim_destroy(&base);
done_nothing:
    if (out != NULL)
    {
        *out = res;
    }
    return rc;
}
