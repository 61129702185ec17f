/* Tables used as logs: each step deletes the oldest row and inserts the next
 * key, with 48 and 2,000 live rows of 16, 93 and 500 bytes. The blocks in
 * use must stay within twice those a fresh load of the same rows takes
 * (that is, the run fits a device twice the size of its live data) and never
 * run out; the rows must be exactly the live ones, before and after a
 * restart; deleting every row gives the table back its empty size.
 *
 * LOG_STEPS sets the number of steps of every case (1000000 for the long
 * run); the default keeps CI short while every case turns its rows over
 * several times. */
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "tables_log.h"

static uint64_t log_steps(uint32_t live)
{
    const char *env = getenv("LOG_STEPS");
    if (env != NULL && env[0] != '\0')
    {
        return strtoull(env, NULL, 10);
    }
    /* The rows turn over several times: enough for leaves to empty, join
     * and leave their parents at every level the table has. */
    return live < 100U ? 6000U : 3U * (uint64_t)live;
}

static void run_log(const log_table_t *t, uint32_t live)
{
    uint64_t empty;
    uint64_t fresh;
    uint64_t budget;
    uint64_t peak = 0U;
    long fresh_nodes;
    long nodes;
    uint64_t steps = log_steps(live);
    uint64_t s;
    uint32_t first = 1U;
    uint32_t id;
    TK_REQUIRE(tf_open_fresh(0x106U + live));
    empty = tf_used_besides_chunks();
    /* A fresh load of the live rows, in ascending keys, some per transaction. */
    for (id = 1U; id <= live; id += 50U)
    {
        uint32_t to = id + 50U <= live + 1U ? id + 50U : live + 1U;
        TK_REQUIRE(log_write(t, 0U, 0U, id, to) == VTOR_OK);
    }
    fresh = tf_used_besides_chunks() - empty;
    fresh_nodes = log_nodes(t);
    TK_REQUIRE(fresh_nodes > 0);
    /* A device twice the size of the live data: the blocks in use, those a
     * commit leaves for the next one to free included, with room for the
     * few nodes one step rewrites (a table of one leaf has no room at all
     * twice over). */
    budget = 2U * fresh + 4U * (uint64_t)VTOR_TABLE_MID_REPLICAS;
    for (s = 0U; s < steps; s++)
    {
        vtor_status_t st = log_write(t, first, first + 1U, first + live, first + live + 1U);
        uint64_t used;
        if (st != VTOR_OK)
        {
            TK_FAIL("%s/%u: step %llu returned %d", t->name, (unsigned)live, (unsigned long long)s, (int)st);
            return;
        }
        first++;
        used = tf_used_besides_chunks() - empty;
        peak = used > peak ? used : peak;
        if (used > budget)
        {
            TK_FAIL("%s/%u: step %llu uses %llu blocks, a fresh load %llu", t->name, (unsigned)live,
                    (unsigned long long)s, (unsigned long long)used, (unsigned long long)fresh);
            return;
        }
    }
    printf("%s/%u: %llu steps, fresh load %llu blocks, peak %llu\n", t->name, (unsigned)live, (unsigned long long)steps,
           (unsigned long long)fresh, (unsigned long long)peak);
    TK_CHECK(log_holds(t, first, live));
    /* The tree itself: no trail of nodes without rows. */
    nodes = log_nodes(t);
    TK_CHECK(nodes > 0 && nodes <= 2 * fresh_nodes + 2);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(log_holds(t, first, live));
    TK_CHECK(tf_used_besides_chunks() - empty <= budget);
    /* Every row goes: the table is as small as it was empty. */
    for (id = first; id < first + live; id += 64U)
    {
        uint32_t to = id + 64U <= first + live ? id + 64U : first + live;
        TK_REQUIRE(log_write(t, id, to, 0U, 0U) == VTOR_OK);
    }
    TK_CHECK(log_holds(t, first + live, 0U));
    TK_CHECK_EQ(log_nodes(t), 0);
    /* The blocks the last commit retired are freed by the next one. */
    TK_CHECK(log_write(t, 0U, 0U, 0U, 0U) == VTOR_OK);
    TK_CHECK_EQ_U(tf_used_besides_chunks(), empty);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(log_holds(t, first + live, 0U));
    TK_CHECK_EQ_U(tf_used_besides_chunks(), empty);
    /* The full repair finds nothing to keep or free. */
    TK_CHECK_EQ(vtor_repair_full(&tf_db), VTOR_OK);
    TK_CHECK(log_holds(t, first + live, 0U));
    TK_CHECK_EQ_U(tf_used_besides_chunks(), empty);
    /* And the empty table takes rows again. */
    TK_CHECK(log_write(t, 0U, 0U, 5U, 9U) == VTOR_OK);
    TK_CHECK(log_holds(t, 5U, 4U));
    TK_CHECK_EQ(tf_data_loss, 0U);
}

static void test_small_48(void)
{
    run_log(&log_tables[0], 48U);
}
static void test_mid_48(void)
{
    run_log(&log_tables[1], 48U);
}
static void test_big_48(void)
{
    run_log(&log_tables[2], 48U);
}
static void test_small_2000(void)
{
    run_log(&log_tables[0], 2000U);
}
static void test_mid_2000(void)
{
    run_log(&log_tables[1], 2000U);
}
static void test_big_2000(void)
{
    run_log(&log_tables[2], 2000U);
}

/* A thinning keeps the rows whose id is a multiple of keep. */
typedef struct
{
    const log_table_t *t;
    uint32_t from, to, keep;
} thin_step_t;

static vtor_status_t thin_fn(vtor_txn_t *txn, void *user)
{
    const thin_step_t *s = (const thin_step_t *)user;
    uint32_t id;
    for (id = s->from; id < s->to; id++)
    {
        if (id % s->keep != 0U && (s->keep == 50U || id % 50U == 0U))
        {
            vtor_status_t st = s->t->remove(txn, id);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
    }
    return VTOR_OK;
}

typedef struct
{
    const log_table_t *t;
    uint32_t rows, keep;
} thin_check_t;

static vtor_status_t thin_check_fn(vtor_txn_t *txn, void *user)
{
    const thin_check_t *c = (const thin_check_t *)user;
    uint32_t id;
    for (id = 1U; id <= c->rows; id++)
    {
        vtor_status_t st = c->t->get(txn, id);
        if (st != (id % c->keep == 0U ? VTOR_OK : VTOR_ERR_NOT_FOUND))
        {
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}

/* Deletes spread over a table of three levels leave sparse leaves and
 * sparse internal nodes: they join their neighbours until the tree is about
 * the size of a fresh load of the rows left. */
static void test_thinned_table_shrinks(void)
{
    const log_table_t *t = &log_tables[1];
    const uint32_t rows = 12000U;
    uint64_t empty;
    uint64_t used;
    uint64_t fresh;
    long nodes;
    long fresh_nodes;
    thin_check_t c;
    uint32_t id;
    /* A fresh load of the rows that will be left, for the measure. */
    TK_REQUIRE(tf_open_fresh(0x7A1U));
    empty = tf_used_besides_chunks();
    for (id = 50U; id <= rows; id += 50U)
    {
        TK_REQUIRE(log_write(t, 0U, 0U, id, id + 1U) == VTOR_OK);
    }
    fresh = tf_used_besides_chunks() - empty;
    fresh_nodes = log_nodes(t);
    TK_REQUIRE(tf_open_fresh(0x7A2U));
    for (id = 1U; id <= rows; id += 100U)
    {
        TK_REQUIRE(log_write(t, 0U, 0U, id, id + 100U) == VTOR_OK);
    }
    for (id = 1U; id <= rows; id += 100U)
    {
        thin_step_t s;
        s.t = t;
        s.from = id;
        s.to = id + 100U;
        s.keep = 50U;
        TK_REQUIRE(vtor_transaction_write(&tf_db, thin_fn, &s) == VTOR_OK);
    }
    TK_CHECK(log_write(t, 0U, 0U, 0U, 0U) == VTOR_OK);
    used = tf_used_besides_chunks() - empty;
    nodes = log_nodes(t);
    printf("thinned: %ld nodes, %llu blocks; a fresh load of its rows %ld nodes, %llu blocks\n", nodes,
           (unsigned long long)used, fresh_nodes, (unsigned long long)fresh);
    TK_CHECK(nodes > 0 && nodes <= 4 * fresh_nodes);
    TK_CHECK(used <= 4U * fresh);
    c.t = t;
    c.rows = rows;
    c.keep = 50U;
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    /* Down to rows one leaf holds: the levels above it go too. */
    for (id = 1U; id <= rows; id += 1000U)
    {
        thin_step_t s;
        s.t = t;
        s.from = id;
        s.to = id + 1000U;
        s.keep = 1000U;
        TK_REQUIRE(vtor_transaction_write(&tf_db, thin_fn, &s) == VTOR_OK);
    }
    c.keep = 1000U;
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    TK_CHECK_EQ(log_nodes(t), 1);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    TK_CHECK(vtor_transaction_read(&tf_db, thin_check_fn, &c) == VTOR_OK);
    TK_CHECK_EQ(tf_data_loss, 0U);
}

TK_MAIN(TK_CASE(test_small_48), TK_CASE(test_mid_48), TK_CASE(test_big_48), TK_CASE(test_small_2000),
        TK_CASE(test_mid_2000), TK_CASE(test_big_2000),
        TK_CASE(test_thinned_table_shrinks))
