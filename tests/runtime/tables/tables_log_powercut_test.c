/* Crash sweeps through stretches of the log workload in which the table's
 * tree gives nodes back: leaves that lose their last row leave their parent,
 * sparse leaves join a neighbour, a root left with one child hands the tree
 * down, and the last row's delete leaves the table empty. Power is cut at
 * every program and erase; after the restart the table holds exactly the
 * rows of the last acknowledged step or of the one in flight, nothing is
 * reported lost, and the log goes on from there through more merges and a
 * second restart. */
#include "tables_fixture.h"
#include "tables_log.h"

#include "powercut.h"

#define LIVE 48U

/* The live rows are [first, first + n). */
typedef struct
{
    uint32_t first;
    uint32_t n;
} log_state_t;

typedef struct
{
    const log_table_t *t;
    uint32_t warm_steps; /* steps of the setup, before the cut stretch */
    uint32_t steps;      /* steps of the stretch */
    bool drain;          /* the stretch deletes every row instead */
    log_state_t acked;
    log_state_t flight;
} sweep_user_t;

/* Whether a stretch was seen to take nodes out of the tree. */
static bool stretch_shrank;

static int setup(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint32_t s;
    if (tf_sweep_setup(sim, NULL) != 0 || log_write(u->t, 0U, 0U, 1U, LIVE + 1U) != VTOR_OK)
    {
        return 1;
    }
    for (s = 0U; s < u->warm_steps; s++)
    {
        if (log_write(u->t, 1U + s, 2U + s, 1U + LIVE + s, 2U + LIVE + s) != VTOR_OK)
        {
            return 1;
        }
    }
    return 0;
}

/* One step from state m: the oldest row goes and the next comes, or (when
 * draining) the oldest two go. *m becomes the state the step leads to,
 * whatever its commit returned (a failed commit may still have landed). */
static vtor_status_t step(const sweep_user_t *u, log_state_t *m)
{
    log_state_t from = *m;
    if (u->drain)
    {
        uint32_t k = m->n < 2U ? m->n : 2U;
        m->first += k;
        m->n -= k;
        return log_write(u->t, from.first, from.first + k, 0U, 0U);
    }
    m->first++;
    return log_write(u->t, from.first, from.first + 1U, from.first + from.n, from.first + from.n + 1U);
}

static int workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    long nodes;
    uint32_t s;
    tf_use_device(sim);
    u->acked.first = 1U + u->warm_steps;
    u->acked.n = LIVE;
    u->flight = u->acked;
    if (tf_reopen() != VTOR_OK)
    {
        return 1;
    }
    nodes = log_nodes(u->t);
    for (s = 0U; s < u->steps && u->acked.n > 0U; s++)
    {
        long now;
        u->flight = u->acked;
        if (step(u, &u->flight) != VTOR_OK)
        {
            return 1;
        }
        u->acked = u->flight;
        now = log_nodes(u->t);
        if (now >= 0 && nodes >= 0 && now < nodes)
        {
            stretch_shrank = true;
        }
        nodes = now;
    }
    return 0;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    log_state_t m;
    uint32_t s;
    tf_use_device(sim);
    if (tf_reopen() != VTOR_OK)
    {
        return tk_cut_failed(point, "init failed");
    }
    if (log_holds(u->t, u->acked.first, u->acked.n))
    {
        m = u->acked;
    }
    else if (log_holds(u->t, u->flight.first, u->flight.n))
    {
        m = u->flight;
    }
    else
    {
        return tk_cut_failed(point, "table is neither the acknowledged state nor the one in flight");
    }
    if (tf_data_loss != 0U)
    {
        return tk_cut_failed(point, "data loss reported");
    }
    /* The log goes on from there, through more merges, and keeps it. */
    if (m.n == 0U)
    {
        if (log_nodes(u->t) != 0 || log_write(u->t, 0U, 0U, m.first, m.first + LIVE) != VTOR_OK)
        {
            return tk_cut_failed(point, "the emptied table does not take rows again");
        }
        m.n = LIVE;
    }
    for (s = 0U; s < 30U; s++)
    {
        sweep_user_t on = *u;
        on.drain = false;
        if (step(&on, &m) != VTOR_OK)
        {
            return tk_cut_failed(point, "step %u after restart failed", (unsigned)s);
        }
    }
    if (tf_reopen() != VTOR_OK || !log_holds(u->t, m.first, m.n) || tf_data_loss != 0U)
    {
        return tk_cut_failed(point, "second restart lost the steps after the first");
    }
    return 0;
}

static sweep_user_t user_state;

static void sweep(const char *name, const log_table_t *t, uint32_t warm, uint32_t steps, bool drain)
{
    memset(&user_state, 0, sizeof(user_state));
    user_state.t = t;
    user_state.warm_steps = warm;
    user_state.steps = steps;
    user_state.drain = drain;
    stretch_shrank = false;
    tk_powercut_sweep(name, flashsim_vtor_config(0x37U), 0x37U, &user_state, setup, workload, check);
    TK_CHECK(stretch_shrank);
}

/* Rows of 93 bytes: the oldest leaf empties and leaves the root, and the
 * tree goes down to one leaf and grows again. */
static void test_power_cut_while_leaves_leave(void)
{
    sweep("log", &log_tables[1], 12U, 30U, false);
}

/* Every row deleted, two per step: leaves go, the root hands the tree down
 * and the last leaf goes; the empty table takes rows again. */
static void test_power_cut_while_the_table_empties(void)
{
    sweep("drain", &log_tables[1], 0U, LIVE / 2U, true);
}

TK_MAIN(TK_CASE(test_power_cut_while_leaves_leave), TK_CASE(test_power_cut_while_the_table_empties))
