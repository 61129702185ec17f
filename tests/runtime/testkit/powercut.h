/* The crash sweep of a power-cut test as the runtime tests run it: the sweep
 * of every cut point, its figures printed, and the checker's report of a
 * failed point.
 *
 *     static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
 *     {
 *         if (reopen() != VTOR_OK)
 *         {
 *             return tk_cut_failed(point, "init failed");
 *         }
 *         return 0;
 *     }
 *     static void test_power_cut(void)
 *     {
 *         tk_powercut_sweep("insert", flashsim_vtor_config(17), 17, &user, setup, workload, check);
 *     }
 */
#ifndef TK_POWERCUT_H
#define TK_POWERCUT_H

#include <stdarg.h>
#include <stdio.h>

#include "flashsim_sweep.h"
#include "testkit.h"

#if defined(__GNUC__) || defined(__clang__)
#define TK_POWERCUT_PRINTF_(f, a) __attribute__((format(printf, f, a)))
#else
#define TK_POWERCUT_PRINTF_(f, a)
#endif

/* Prints why the check of a cut point failed, after the point's k, and
 * returns 1, what a checker returns for a failed point. */
static inline int tk_cut_failed(const flashsim_sweep_point_t *point, const char *fmt, ...) TK_POWERCUT_PRINTF_(2, 3);
static inline int tk_cut_failed(const flashsim_sweep_point_t *point, const char *fmt, ...)
{
    va_list ap;
    fprintf(stderr, "k=%llu: ", (unsigned long long)point->k);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return 1;
}

/* Cuts the power at a seeded sample of at most max_points of the writes and
 * erases of workload (0: at every one; the three tears in turn, see
 * flashsim_sweep_sampled; setup may be NULL). The running case fails unless
 * the uncut run and every point passed and at least one point ran; the
 * figures are printed as "<name> sweep: W writes, N points". */
static inline void tk_powercut_sweep_sampled(const char *name, flashsim_config_t device, uint64_t seed,
                                             uint32_t max_points, void *user, int (*setup)(flashsim_t *, void *),
                                             int (*workload)(flashsim_t *, void *),
                                             int (*check)(flashsim_t *, void *, const flashsim_sweep_point_t *))
{
    flashsim_sweep_result_t result;
    memset(&result, 0, sizeof(result));
    TK_CHECK_EQ(flashsim_sweep_sampled(device, seed, user, setup, workload, check, FLASHSIM_TEAR_MIXED, max_points,
                                       &result),
                0);
    TK_CHECK(result.points_run > 0U);
    printf("%s sweep: %llu writes, %llu points\n", name, (unsigned long long)result.total_ops,
           (unsigned long long)result.points_run);
}

/* tk_powercut_sweep_sampled at every write and erase of workload. */
static inline void tk_powercut_sweep(const char *name, flashsim_config_t device, uint64_t seed, void *user,
                                     int (*setup)(flashsim_t *, void *), int (*workload)(flashsim_t *, void *),
                                     int (*check)(flashsim_t *, void *, const flashsim_sweep_point_t *))
{
    tk_powercut_sweep_sampled(name, device, seed, 0U, user, setup, workload, check);
}

#endif /* TK_POWERCUT_H */
