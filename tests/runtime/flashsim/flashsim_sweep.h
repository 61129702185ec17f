/* Crash sweep: run a workload once to count its program and erase operations
 * W, then for every k in 1..W (or a seeded sample of them) restart from the
 * prepared image, cut the power at the k-th operation, reboot and call the
 * checker.
 *
 * The workload sees every operation fail after the cut and must then return
 * (its result is handed to the checker). It keeps what the checker needs,
 * e.g. the last transaction whose commit succeeded, in user; it must reset
 * that state itself at its start.
 */
#ifndef FLASHSIM_SWEEP_H
#define FLASHSIM_SWEEP_H

#include <string.h>

#include "flashsim.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint64_t k;     /* the torn operation, 1-based; 0 for the run without a cut */
    uint64_t total; /* W */
    flashsim_tear_t tear;
    int workload_rc;
    flashsim_cut_info_t cut; /* what the cut tore */
} flashsim_sweep_point_t;

typedef struct
{
    flashsim_config_t device;
    void *user;
    /* Optional: prepares the image once (e.g. formats it); runs without cuts;
     * non-zero fails the sweep. */
    int (*setup)(flashsim_t *sim, void *user);
    /* The measured part. Must return 0 in the run without a cut. */
    int (*workload)(flashsim_t *sim, void *user);
    /* Runs on the rebooted device; 0 when the image holds what it should. */
    int (*check)(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point);
    flashsim_tear_t tear; /* FLASHSIM_TEAR_MIXED cycles the three modes over the points */
    uint32_t max_points;  /* 0: every cut point; else a seeded sample of at most this many */
    uint64_t seed;
    bool verbose; /* print every point */
} flashsim_sweep_t;

typedef struct
{
    uint64_t total_ops;   /* W */
    uint64_t points_run;  /* cut points checked (the uncut run not included) */
    uint64_t failures;    /* failed checks */
    uint64_t first_failed_k;
} flashsim_sweep_result_t;

/* 0 when the setup, the uncut run and every cut point passed. Failures are
 * printed as "powercut: k=.../W tear=...: ...". The environment variable
 * FLASHSIM_SWEEP_ALL=1 runs every point whatever max_points says;
 * FLASHSIM_SWEEP_ONLY=k runs the point k alone (to replay a failure). */
int flashsim_sweep_run(const flashsim_sweep_t *sweep, flashsim_sweep_result_t *out);

/* A sweep of workload on device: the cut points of max_points (0: every
 * one), torn as tear says, seeded by seed; setup may be NULL. Returns
 * flashsim_sweep_run's result. */
static inline int flashsim_sweep_sampled(flashsim_config_t device, uint64_t seed, void *user,
                                         int (*setup)(flashsim_t *, void *), int (*workload)(flashsim_t *, void *),
                                         int (*check)(flashsim_t *, void *, const flashsim_sweep_point_t *),
                                         flashsim_tear_t tear, uint32_t max_points, flashsim_sweep_result_t *out)
{
    flashsim_sweep_t sweep;
    memset(&sweep, 0, sizeof(sweep));
    sweep.device = device;
    sweep.user = user;
    sweep.setup = setup;
    sweep.workload = workload;
    sweep.check = check;
    sweep.tear = tear;
    sweep.max_points = max_points;
    sweep.seed = seed;
    return flashsim_sweep_run(&sweep, out);
}

/* The common sweep: every cut point of workload on device, the three tears in
 * turn, seeded by seed; setup may be NULL. Returns flashsim_sweep_run's
 * result. */
static inline int flashsim_sweep_every_point(flashsim_config_t device, uint64_t seed, void *user,
                                             int (*setup)(flashsim_t *, void *), int (*workload)(flashsim_t *, void *),
                                             int (*check)(flashsim_t *, void *, const flashsim_sweep_point_t *),
                                             flashsim_sweep_result_t *out)
{
    return flashsim_sweep_sampled(device, seed, user, setup, workload, check, FLASHSIM_TEAR_MIXED, 0U, out);
}

/* The k values a sweep visits, ascending (exposed for tests): writes at most
 * max_points values (all of 1..total when max_points is 0 or >= total) and
 * returns their number. The first and last operation are always included. */
uint64_t flashsim_sweep_points(uint64_t total, uint32_t max_points, uint64_t seed, uint64_t *out, uint64_t cap);

#ifdef __cplusplus
}
#endif

#endif /* FLASHSIM_SWEEP_H */
