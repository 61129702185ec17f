/* Crash sweep over write transactions: a restart and a scripted run of
 * transactions (inserts, replacements, deletes, overflow values, splits,
 * rollbacks; delta and full superblock records and ring rotation come with
 * the volume), with the power cut at every device write and erase, torn
 * writes included. After each cut the restarted database must hold exactly
 * the transactions that reported success (the one in flight too only when it
 * reported that its outcome is unknown), then run more transactions, suffer
 * a second cut at a point of its own and come back right again.
 *
 * One sweep writes the one-replica tree, the other the three-replica tree; a
 * third uses up the reserved sequences with failed transactions in the
 * middle of its run, so that a new range must be made durable.
 * TXN_SWEEP_TXNS sets the number of swept transactions
 * (default 18); FLASHSIM_SWEEP_ALL=1 forces every point of a sampled sweep. */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "txn_harness.h"

#include "flashsim_sweep.h"

#define SEED_A 41U
#define SEED_B 977U
#define PREFIX 5U

typedef struct
{
    uint32_t n;      /* swept transactions */
    bool range;      /* failed transactions use up the reserved sequences first */
    uint32_t done;   /* script transactions run to their expected end */
    bool unknown;    /* the one after them reported an unknown outcome */
    uint64_t checks; /* second-phase cuts checked */
} sweep_t;

static sweep_t sw;
static txh_model_t want;
static txh_model_t alt;

/* Whether a commit status says the transaction may or may not be durable. */
static bool outcome_unknown(vtor_status_t st)
{
    return st == VTOR_ERR_OUTCOME_UNKNOWN;
}

/* The model after the first k transactions of script seed. */
static void model_after(txh_model_t *m, uint64_t seed, uint32_t k)
{
    uint32_t i;
    for (i = 0U; i < k; i++)
    {
        txh_txn_t t;
        txh_script(seed, i, &t);
        txh_model_apply(m, &t, (uint32_t)(seed * 100000U) + i + 1U);
    }
}

/* Runs script transactions from..to-1; returns how many ran as scripted and
 * sets *unknown when the one that failed reported an unknown outcome. */
static uint32_t run_script(uint64_t seed, uint32_t from, uint32_t to, bool *unknown)
{
    uint32_t i;
    *unknown = false;
    for (i = from; i < to; i++)
    {
        txh_txn_t t;
        vtor_status_t st = txh_run(seed, i, (uint32_t)(seed * 100000U) + i + 1U, &t);
        if (st == (t.rollback ? TXH_ROLLBACK_ST : VTOR_OK))
        {
            continue;
        }
        *unknown = outcome_unknown(st);
        return i - from;
    }
    return to - from;
}

static int setup(flashsim_t *sim, void *user)
{
    bool unknown = false;
    (void)user;
    txh_dev = sim;
    if (txh_format() != VTOR_OK)
    {
        return 1;
    }
    return run_script(SEED_A, 0U, PREFIX, &unknown) == PREFIX ? 0 : 1;
}

static vtor_status_t fail_empty(vtor_txn_t *txn, void *user)
{
    (void)txn;
    (void)user;
    return TXH_ROLLBACK_ST;
}

/* Rolls back transactions until the sequences the superblock reserved are
 * all used, so that the next begin must make a new range durable before it
 * hands one out: the record of its own that this sweep cuts. The last few
 * write rows before they fail, so that their sequences stand on flash: one
 * handed out again after a restart would bring those rows back. Returns the
 * floor the range started from, 0 when the rollbacks misbehaved. */
static uint64_t use_up_sequences(void)
{
    uint64_t floor = txh_db.superblock.seq_floor;
    uint32_t guard = 0U;
    while (txh_db.seq_high_water < floor && guard++ < 2U * (uint32_t)VTOR_SEQ_RESERVATION_BATCH)
    {
        vtor_status_t st;
        if (txh_db.seq_high_water + 3U < floor)
        {
            st = vtor_transaction_write(&txh_db, fail_empty, NULL);
        }
        else
        {
            txh_txn_t t;
            txh_work_t w;
            txh_script(SEED_B, (uint32_t)(floor - txh_db.seq_high_water), &t);
            t.rollback = true;
            w.t = &t;
            w.ver = 7U;
            st = vtor_transaction_write(&txh_db, txh_apply_cb, &w);
        }
        if (st != TXH_ROLLBACK_ST)
        {
            return 0U;
        }
    }
    return txh_db.seq_high_water == floor ? floor : 0U;
}

static int workload(flashsim_t *sim, void *user)
{
    uint32_t first = sw.range ? 2U : sw.n;
    (void)user;
    txh_dev = sim;
    sw.done = 0U;
    sw.unknown = false;
    if (txh_mount() != VTOR_OK)
    {
        return 1;
    }
    sw.done = run_script(SEED_A, PREFIX, PREFIX + first, &sw.unknown);
    if (sw.done == first && first < sw.n)
    {
        uint64_t floor = use_up_sequences();
        if (floor == 0U)
        {
            return 1;
        }
        sw.done += run_script(SEED_A, PREFIX + first, PREFIX + sw.n, &sw.unknown);
        /* Without a cut the new range was made durable. */
        if (sw.done == sw.n && txh_db.superblock.seq_floor <= floor)
        {
            fprintf(stderr, "no new sequence range was written\n");
            return 1;
        }
    }
    return sw.done == sw.n ? 0 : 1;
}

/* Restarts and compares with want (or alt when allowed). */
static int restart_and_compare(const char *when, bool allow_alt)
{
    vtor_status_t st = txh_mount();
    if (st != VTOR_OK)
    {
        fprintf(stderr, "%s: restart gave %d\n", when, (int)st);
        return 1;
    }
    if (allow_alt && txh_matches(&alt))
    {
        memcpy(&want, &alt, sizeof want);
        return 0;
    }
    if (txh_compare(&want, when) != 0)
    {
        return 1;
    }
    if (txh_data_loss != 0U)
    {
        fprintf(stderr, "%s: %u data-loss reports\n", when, txh_data_loss);
        return 1;
    }
    return 0;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    uint32_t phase2;
    uint32_t done2;
    bool unknown2 = false;
    uint64_t k2;
    (void)user;
    txh_dev = sim;
    memset(&want, 0, sizeof want);
    model_after(&want, SEED_A, PREFIX + sw.done);
    memcpy(&alt, &want, sizeof alt);
    if (sw.unknown)
    {
        txh_txn_t t;
        txh_script(SEED_A, PREFIX + sw.done, &t);
        txh_model_apply(&alt, &t, (uint32_t)(SEED_A * 100000U) + PREFIX + sw.done + 1U);
    }
    if (restart_and_compare("after the cut", sw.unknown) != 0)
    {
        fprintf(stderr, "  %u of %u transactions acknowledged%s\n", (unsigned)sw.done, (unsigned)sw.n,
                sw.unknown ? ", one unknown" : "");
        return 1;
    }
    /* More transactions, and a second cut somewhere in them. */
    phase2 = 4U;
    k2 = 1U + (point->k * 7919U) % 40U;
    flashsim_cut_power_after(sim, k2, (flashsim_tear_t)(point->k % 3U));
    done2 = run_script(SEED_B + point->k, 0U, phase2, &unknown2);
    flashsim_reboot(sim);
    {
        uint32_t i;
        memcpy(&alt, &want, sizeof alt);
        for (i = 0U; i < done2; i++)
        {
            txh_txn_t t;
            txh_script(SEED_B + point->k, i, &t);
            txh_model_apply(&want, &t, (uint32_t)((SEED_B + point->k) * 100000U) + i + 1U);
        }
        memcpy(&alt, &want, sizeof alt);
        if (unknown2)
        {
            txh_txn_t t;
            txh_script(SEED_B + point->k, done2, &t);
            txh_model_apply(&alt, &t, (uint32_t)((SEED_B + point->k) * 100000U) + done2 + 1U);
        }
    }
    sw.checks++;
    if (restart_and_compare("after the second cut", unknown2) != 0)
    {
        fprintf(stderr, "  second cut at %llu: %u of %u acknowledged\n", (unsigned long long)k2, (unsigned)done2,
                (unsigned)phase2);
        return 1;
    }
    /* And the database goes on working. */
    {
        uint32_t i;
        bool u = false;
        if (run_script(SEED_B + point->k + 1U, 0U, 2U, &u) != 2U)
        {
            fprintf(stderr, "no transaction after the second restart\n");
            return 1;
        }
        for (i = 0U; i < 2U; i++)
        {
            txh_txn_t t;
            txh_script(SEED_B + point->k + 1U, i, &t);
            txh_model_apply(&want, &t, (uint32_t)((SEED_B + point->k + 1U) * 100000U) + i + 1U);
        }
        return txh_compare(&want, "after the last transactions");
    }
}

static uint32_t env_count(const char *name, uint32_t dflt)
{
    const char *v = getenv(name);
    return (v == NULL || *v == '\0') ? dflt : (uint32_t)strtoul(v, NULL, 10);
}

static void sweep(uint32_t slot_mask, bool range)
{
    flashsim_sweep_result_t r;
    memset(&sw, 0, sizeof sw);
    sw.range = range;
    sw.n = range ? 5U : env_count("TXN_SWEEP_TXNS", 18U);
    txh_slot_mask = slot_mask;
    txh_ovf_permille = 60U;
    txh_rollback_pct = 15U;
    txh_max_ops = 5U;
    TK_CHECK_EQ(flashsim_sweep_every_point(flashsim_vtor_medium_config(txh_medium(), 3U), 5U, NULL, setup, workload,
                                           check, &r),
                0);
    fprintf(stderr, "%llu cut points, %llu second cuts, %llu failures\n", (unsigned long long)r.points_run,
            (unsigned long long)sw.checks, (unsigned long long)r.failures);
    TK_CHECK(r.points_run > 0U);
}

static void test_sweep_single_replica(void)
{
    sweep(1U, false);
}

static void test_sweep_three_replicas(void)
{
    sweep(2U, false);
}

/* A run of failed transactions that uses up every reserved sequence: the
 * cut falls also into the record that makes the next range durable, and no
 * sequence is handed out twice (a reused one would bring back rolled-back
 * or lost data, which the model sees). */
static void test_sweep_new_sequence_range(void)
{
    sweep(1U, true);
}

TK_MAIN(TK_CASE(test_sweep_single_replica), TK_CASE(test_sweep_three_replicas),
        TK_CASE(test_sweep_new_sequence_range))
