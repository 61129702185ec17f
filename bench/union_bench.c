/* UNION benchmark on a RAM device: the 100,000 readings of query_bench.c,
 * then UNION and UNION ALL of two range filters (union_bench.vtor; one UNION
 * of SELECTs with different items, kept apart by value), each run
 * many times with varying parameters, side by side in one run with SQLite on
 * a RAM file (WAL, synchronous NORMAL, the same rows and indexes, a prepared
 * statement of the same SQL). A program, not a test: it prints each figure,
 * the ratio of this runtime's rate to SQLite's, the table passes of one
 * execution and the size of each query's iterator. */
#include "vtor.h"

#include "bench_common.h"
#include "bench_sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROWS 100000U
#define DEVICES 10000U
#define WINDOW 1000    /* "at" steps by 10: each window holds 100 rows, the two overlap by half */
#define SPAN 20000     /* each value range holds about 1 % of the rows, the two overlap by half */

#include "bench_readings.h"

/* Drains an opened iterator of any query (each has the row type of the
 * whole table here), counting its rows. */
#define VT_DRAIN(q, txn, it, t, st) BENCH_DRAIN(q, txn, it, st, row_, TALLY_READING(t, row_))

/* The n-th execution's first window start, and value range start. */
static int64_t window_of(uint32_t n)
{
    return (int64_t)(key_of(n) % (ROWS - 200U)) * 10;
}

static int32_t range_of(uint32_t n)
{
    return (int32_t)(key_of(n) % 1900000U) - 1000000;
}

/* Runs a query over two half-overlapping ranges [lo, lo + span) and
 * [lo + span / 2, lo + span * 3 / 2), lo (of the parameters' type) from
 * start_of, once per run. */
#define VT_TWO_RANGES(query, type, start_of, span)                                                            \
    static vtor_status_t vt_##query(vtor_txn_t *txn, void *ctx)                                               \
    {                                                                                                         \
        bench_tally_t *t = (bench_tally_t *)ctx;                                                              \
        vtor_query_##query##_iter_t it;                                                                       \
        for (uint32_t n = 0; n < t->runs; n++)                                                                \
        {                                                                                                     \
            type lo = (type)start_of(n);                                                                      \
            vtor_status_t st =                                                                                \
                vtor_query_##query##_open(txn, lo, lo + (span), lo + (span) / 2, lo + (span) * 3 / 2, &it);   \
            VT_DRAIN(query, txn, it, t, st);                                                                  \
        }                                                                                                     \
        return VTOR_OK;                                                                                       \
    }

VT_TWO_RANGES(two_windows, int64_t, window_of, WINDOW)
VT_TWO_RANGES(two_windows_all, int64_t, window_of, WINDOW)
VT_TWO_RANGES(two_windows_by_value, int64_t, window_of, WINDOW)
VT_TWO_RANGES(two_value_ranges, int32_t, range_of, SPAN)

static vtor_status_t vt_device_value_windows(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_device_value_windows_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        int64_t lo = window_of(n);
        vtor_status_t st =
            vtor_query_device_value_windows_open(txn, lo, lo + WINDOW, lo + WINDOW / 2, lo + WINDOW * 3 / 2, &it);
        BENCH_DRAIN(device_value_windows, txn, it, st, row_, {
            t->rows++;
            t->sum += (int64_t)row_.device + row_.value;
        });
    }
    return VTOR_OK;
}

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

static void sq_bind_two_ranges(sqlite3_stmt *q, int64_t lo, int64_t span)
{
    sqlite3_bind_int64(q, 1, lo);
    sqlite3_bind_int64(q, 2, lo + span);
    sqlite3_bind_int64(q, 3, lo + span / 2);
    sqlite3_bind_int64(q, 4, lo + span * 3 / 2);
}

static void sq_bind_windows(sqlite3_stmt *q, uint32_t n)
{
    sq_bind_two_ranges(q, window_of(n), WINDOW);
}

static void sq_bind_ranges(sqlite3_stmt *q, uint32_t n)
{
    sq_bind_two_ranges(q, range_of(n), SPAN);
}

/* Every column of every row read into a row struct. */
SQ_RATE(sq_rate, (void)0, {
    vtor_reading_row_t r;
    sq_take_reading(q, &r);
    TALLY_READING(t, r);
})

/* The selected columns summed, as the query here tallies them. */
SQ_RATE(sq_rate_columns, (void)0, SQ_TALLY_COLUMNS(q, t, columns))

/* ---- the figures ------------------------------------------------------------------- */

typedef struct
{
    bench_query_t q;
    const char *reads; /* what one pass reads here */
    long buffer;       /* sort buffer rows; 0: no sort, one pass */
    sq_rate_fn sq;     /* how SQLite reads a row */
} bench_case_t;

int main(void)
{
    const char *dir = sq_place("union_bench");
    const bench_case_t cases[] = {
        {{"UNION of two at windows", vt_two_windows,
          "SELECT * FROM reading WHERE at >= ? AND at < ? UNION SELECT * FROM reading WHERE at >= ? AND at < ?",
          sq_bind_windows, 10000U, sizeof(vtor_query_two_windows_iter_t)},
         "2 ranges", 0L, sq_rate},
        {{"UNION ALL of two at windows", vt_two_windows_all,
          "SELECT * FROM reading WHERE at >= ? AND at < ? UNION ALL SELECT * FROM reading WHERE at >= ? AND at < ?",
          sq_bind_windows, 10000U, sizeof(vtor_query_two_windows_all_iter_t)},
         "2 ranges", 0L, sq_rate},
        {{"UNION of two at windows ORDER BY value", vt_two_windows_by_value,
          "SELECT * FROM reading WHERE at >= ? AND at < ? UNION SELECT * FROM reading WHERE at >= ? AND at < ? "
          "ORDER BY value DESC",
          sq_bind_windows, 10000U, sizeof(vtor_query_two_windows_by_value_iter_t)},
         "2 ranges", (long)VTOR_QUERY_TWO_WINDOWS_BY_VALUE_SORT_BUFFER, sq_rate},
        {{"UNION of two value ranges (no index)", vt_two_value_ranges,
          "SELECT * FROM reading WHERE value >= ? AND value < ? UNION SELECT * FROM reading WHERE value >= ? AND "
          "value < ?",
          sq_bind_ranges, 20U, sizeof(vtor_query_two_value_ranges_iter_t)},
         "1 scan", 0L, sq_rate},
        {{"UNION of different items, two windows", vt_device_value_windows,
          "SELECT device, value FROM reading WHERE at >= ? AND at < ? UNION SELECT id, value FROM reading WHERE at >= ? "
          "AND at < ?",
          sq_bind_windows, 5000U, sizeof(vtor_query_device_value_windows_iter_t)},
         "2 ranges", (long)VTOR_QUERY_DEVICE_VALUE_WINDOWS_SORT_BUFFER, sq_rate_columns},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    bench_figure_t fig[8];

    vt_load();
    sq_load(true);
    for (size_t c = 0; c < ncases; c++)
    {
        fig[c] = bench_figure(&db, cases[c].sq, &cases[c].q, NULL, 1U);
    }
    sq_close();

    printf("UNION queries, %u rows of table reading (%zu-byte row), RAM device with an 8 MiB cache vs SQLite %s\n"
           "on a file in %s (WAL, synchronous=NORMAL, prepared statement of the same SQL, one read transaction)\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite;\n"
           "passes per execution here (a sort: rows / VTOR_QUERY_<Q>_SORT_BUFFER + 1), each reading what 'reads' says\n\n",
           ROWS, sizeof(vtor_reading_row_t), sqlite3_libversion(), dir);
    printf("%-40s %8s %12s %12s %8s %7s %9s %10s\n", "", "rows/run", "vantorel", "SQLite", "ratio", "passes", "reads",
           "iter bytes");
    for (size_t c = 0; c < ncases; c++)
    {
        const bench_query_t *q = &cases[c].q;
        long rows = (long)(fig[c].here_tally.rows / q->runs);
        long passes = cases[c].buffer > 0 ? rows / cases[c].buffer + 1L : 1L;
        printf("%-40s %8.1f %12.0f %12.0f %7.2fx %7ld %9s %10zu\n", q->what, (double)fig[c].here_tally.rows / q->runs,
               fig[c].here, fig[c].sq, fig[c].here / fig[c].sq, passes, cases[c].reads, q->iter_size);
    }
    return 0;
}
