/* Aggregate benchmark on a RAM device: 100,000 rows, then the queries of
 * aggregate_bench.vtor (COUNT(*) through an index, SUM over the whole table,
 * GROUP BY of 100 groups, the ten largest groups by COUNT(*)), each run many
 * times, side by side in one run with
 * SQLite on a RAM file (WAL, synchronous NORMAL, the same rows and index, a
 * prepared statement of the same SQL). A program, not a test: it prints each
 * figure, the ratio of this runtime's rate to SQLite's, the passes over the
 * table and the size of each query's iterator.
 * AGGREGATE_BENCH_ONLY=<n> (0-based) runs only the n-th figure, for a
 * profiler (valgrind --tool=callgrind --toggle-collect=<its vt_ function>). */
#include "vtor.h"

#include "bench_common.h"
#include "bench_sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROWS 100000U
#define DEVICES 10000U /* about ten rows per device */
#define GROUPS 100U

static void make_row(uint32_t i, vtor_reading_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->device = bench_mix(i) % DEVICES;
    r->grp = (uint8_t)(bench_mix(i ^ 0x9e3779b9U) % GROUPS);
    r->value = (int32_t)(bench_mix(i ^ 0x5bd1e995U) % 2000001U) - 1000000;
}

/* ---- This runtime on a RAM device ------------------------------------------------ */

static vtor_db_t db;

BENCH_INSERT_FN(vt_load_fn, reading, make_row, ROWS)

static vtor_status_t vt_count_device(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_count_device_iter_t it;
        vtor_status_t st = vtor_query_count_device_open(txn, bench_mix(n) % DEVICES, &it);
        BENCH_DRAIN(count_device, txn, it, st, row, {
            t->rows++;
            t->sum += row.count_star;
        });
    }
    return VTOR_OK;
}

static vtor_status_t vt_sum_all(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_sum_all_iter_t it;
        vtor_status_t st = vtor_query_sum_all_open(txn, &it);
        BENCH_DRAIN(sum_all, txn, it, st, row, {
            t->rows++;
            t->sum += row.sum_value;
        });
    }
    return VTOR_OK;
}

static vtor_status_t vt_by_group(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_by_group_iter_t it;
        vtor_status_t st = vtor_query_by_group_open(txn, &it);
        BENCH_DRAIN(by_group, txn, it, st, row, {
            t->rows++;
            t->sum += row.grp + row.count_star + row.sum_value;
        });
    }
    return VTOR_OK;
}

static vtor_status_t vt_top_groups(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_top_groups_iter_t it;
        vtor_status_t st = vtor_query_top_groups_open(txn, &it);
        BENCH_DRAIN(top_groups, txn, it, st, row, {
            t->rows++;
            t->sum += row.count_star; /* ties may come in any order: the counts only */
        });
    }
    return VTOR_OK;
}

/* ---- SQLite on a RAM file ---------------------------------------------------------- */

static void sq_load(void)
{
    sq_open();
    sq_exec("CREATE TABLE reading (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, grp INTEGER NOT NULL, "
            "value INTEGER NOT NULL)");
    sq_exec("CREATE INDEX reading_by_device ON reading (device)");
    sqlite3_stmt *ins = sq_prep("INSERT INTO reading VALUES (?, ?, ?, ?)");
    sq_exec("BEGIN");
    for (uint32_t i = 1U; i <= ROWS; i++)
    {
        vtor_reading_row_t r;
        make_row(i, &r);
        sqlite3_bind_int64(ins, 1, r.id);
        sqlite3_bind_int64(ins, 2, r.device);
        sqlite3_bind_int64(ins, 3, r.grp);
        sqlite3_bind_int64(ins, 4, r.value);
        sq_step_done(ins, "sqlite insert", (long)i);
    }
    sq_exec("COMMIT");
    sqlite3_finalize(ins);
}

/* The n-th execution's parameter, of the queries that have one. */
static void sq_bind_device(sqlite3_stmt *q, uint32_t n)
{
    sqlite3_bind_int64(q, 1, bench_mix(n) % DEVICES);
}

/* Every column of every row read. */
SQ_RATE(sq_rate, (void)0, SQ_TALLY_COLUMNS(q, t, columns))

/* ---- the figures ------------------------------------------------------------------- */

typedef struct
{
    bench_query_t q;
    const char *passes;
} bench_case_t;

int main(void)
{
    const char *dir = sq_place("aggregate_bench");
    const bench_case_t cases[] = {
        {{"COUNT(*) WHERE device = ? (index)", vt_count_device, "SELECT COUNT(*) FROM reading WHERE device = ?",
          sq_bind_device, 100000U, sizeof(vtor_query_count_device_iter_t)},
         "1 prefix scan"},
        {{"SUM(value) over the table", vt_sum_all, "SELECT SUM(value) FROM reading", NULL, 20U,
          sizeof(vtor_query_sum_all_iter_t)},
         "1 full scan"},
        {{"GROUP BY grp (100 groups)", vt_by_group, "SELECT grp, COUNT(*), SUM(value) FROM reading GROUP BY grp", NULL,
          20U, sizeof(vtor_query_by_group_iter_t)},
         "1 full scan"},
        {{"GROUP BY ORDER BY COUNT(*) DESC LIMIT 10", vt_top_groups,
          "SELECT COUNT(*) FROM reading GROUP BY grp ORDER BY COUNT(*) DESC LIMIT 10", NULL, 20U,
          sizeof(vtor_query_top_groups_iter_t)},
         "1 full scan"},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    bench_figure_t fig[4];

    const char *only_env = getenv("AGGREGATE_BENCH_ONLY");
    size_t only = only_env != NULL ? (size_t)strtoul(only_env, NULL, 10) : ncases;

    bench_load(&db, vt_load_fn, ROWS);
    sq_load();
    for (size_t c = 0; c < ncases; c++)
    {
        if (only < ncases && c != only)
        {
            continue;
        }
        fig[c] = bench_figure(&db, sq_rate, &cases[c].q, NULL, 1U);
    }
    sq_close();

    printf("Aggregate queries, %u rows of table reading, RAM device with an 8 MiB cache vs SQLite %s\n"
           "on a file in %s (WAL, synchronous=NORMAL, prepared statement of the same SQL, one read transaction)\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite;\n"
           "GROUP BY keeps up to VTOR_QUERY_BY_GROUP_SORT_BUFFER groups per pass\n\n",
           ROWS, sqlite3_libversion(), dir);
    printf("%-36s %8s %12s %12s %8s %14s %10s\n", "", "rows/run", "vantorel", "SQLite", "ratio", "passes",
           "iter bytes");
    for (size_t c = 0; c < ncases; c++)
    {
        const bench_query_t *q = &cases[c].q;
        if (only < ncases && c != only)
        {
            continue;
        }
        printf("%-36s %8.1f %12.1f %12.1f %7.2fx %14s %10zu\n", q->what, (double)fig[c].here_tally.rows / q->runs,
               fig[c].here, fig[c].sq, fig[c].here / fig[c].sq, cases[c].passes, q->iter_size);
    }
    return 0;
}
