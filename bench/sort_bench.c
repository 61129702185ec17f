/* Sorted-query benchmark on a RAM device: 100,000 rows of sort_bench.vtor,
 * then ORDER BY an unindexed column with LIMIT 10 (top-K: one scan), the
 * whole table in that order (a multi-pass sort at the default buffer:
 * rows / buffer + 1 scans), and RANK() over a filtered sort, side by side in
 * one run with SQLite on a RAM file (WAL, a prepared statement of the same
 * SQL, the same rows). A program, not a test: it prints each figure, the
 * ratio of this runtime's rate to SQLite's, the passes and each iterator's
 * size. Both sides check that the rows come in order. */
#include "vtor.h"

#include "bench_common.h"
#include "bench_sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROWS 100000U
#define DEVICES 10000U

#include "bench_readings.h"

/* One result row: its value at place pos of a result ordered by value in
 * direction dir (1 ascending, -1 descending), summed weighted by its place
 * (so the order counts), a fault if out of order. */
static void tally_row(bench_tally_t *t, uint64_t pos, int32_t value, int32_t *prev, int dir)
{
    if (pos > 0U && (int64_t)dir * ((int64_t)value - (int64_t)*prev) < 0)
    {
        t->faults++;
    }
    *prev = value;
    t->rows++;
    t->sum += (int64_t)value * (int64_t)((pos % 7U) + 1U);
}

#define VT_DRAIN(q, txn, it, t, st, dir)                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        uint64_t pos_ = 0;                                                                                             \
        int32_t prev_ = 0;                                                                                             \
        BENCH_DRAIN(q, txn, it, st, row_, tally_row((t), pos_++, row_.value, &prev_, (dir)));                          \
    } while (0)

static vtor_status_t vt_top10(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_top10_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_top10_open(txn, &it);
        VT_DRAIN(top10, txn, it, t, st, -1);
    }
    return VTOR_OK;
}

static vtor_status_t vt_sort_all(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    static vtor_query_sort_all_iter_t it; /* the sort buffer: too large for a stack */
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_sort_all_open(txn, &it);
        VT_DRAIN(sort_all, txn, it, t, st, 1);
    }
    return VTOR_OK;
}

static vtor_status_t vt_ranked(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    static vtor_query_ranked_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_ranked_open(txn, &it);
        uint64_t pos = 0;
        int32_t prev = 0;
        BENCH_DRAIN(ranked, txn, it, st, row, {
            tally_row(t, pos++, row.value, &prev, 1);
            t->sum += row.r;
        });
    }
    return VTOR_OK;
}

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

/* Where a statement's value (and rank, if rank_col > 0) come, and their order. */
typedef struct
{
    int value_col, rank_col, dir;
} sq_sort_t;

/* Each row's value (and rank) tallied in the order it comes. */
SQ_RATE(sq_rate, uint64_t pos = 0; int32_t prev = 0, {
    const sq_sort_t *k = (const sq_sort_t *)arg;
    vtor_reading_row_t r;
    r.id = (uint32_t)sqlite3_column_int64(q, 0);
    r.value = (int32_t)sqlite3_column_int64(q, k->value_col);
    tally_row(t, pos++, r.value, &prev, k->dir);
    if (k->rank_col > 0)
    {
        t->sum += sqlite3_column_int64(q, k->rank_col);
    }
})

/* ---- the figures ------------------------------------------------------------------- */

typedef struct
{
    bench_query_t q;
    sq_sort_t sq;
    long buffer; /* rows of the sort buffer; 0: top-K, one scan */
} bench_case_t;

int main(void)
{
    const char *dir = sq_place("sort_bench");
    const bench_case_t cases[] = {
        {{"ORDER BY value DESC LIMIT 10 (Top10)", vt_top10, "SELECT * FROM reading ORDER BY value DESC LIMIT 10", NULL,
          20U, sizeof(vtor_query_top10_iter_t)},
         {3, 0, -1},
         0L},
        {{"ORDER BY value, whole table (SortAll)", vt_sort_all, "SELECT * FROM reading ORDER BY value", NULL, 1U,
          sizeof(vtor_query_sort_all_iter_t)},
         {3, 0, 1},
         (long)VTOR_QUERY_SORT_ALL_SORT_BUFFER},
        {{"RANK() over device < 100 (Ranked)", vt_ranked,
          "SELECT id, value, RANK() OVER (ORDER BY value) AS r FROM reading WHERE device < 100 ORDER BY value", NULL,
          5U, sizeof(vtor_query_ranked_iter_t)},
         {1, 2, 1},
         (long)VTOR_QUERY_RANKED_SORT_BUFFER},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    bench_figure_t fig[8];

    vt_load();
    sq_load(false);
    for (size_t c = 0; c < ncases; c++)
    {
        fig[c] = bench_figure(&db, sq_rate, &cases[c].q, &cases[c].sq, 1U);
    }
    sq_close();

    printf("Sorted queries, %u rows of table reading (%zu-byte row), RAM device with an 8 MiB cache vs SQLite %s\n"
           "on a file in %s (WAL, prepared statement of the same SQL, one read transaction); sort buffers: SortAll\n"
           "%d rows, Ranked %d rows (VTOR_QUERY_<Q>_SORT_BUFFER); passes = scans of the table per execution\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite\n\n",
           ROWS, sizeof(vtor_reading_row_t), sqlite3_libversion(), dir, (int)VTOR_QUERY_SORT_ALL_SORT_BUFFER,
           (int)VTOR_QUERY_RANKED_SORT_BUFFER);
    printf("%-40s %8s %7s %12s %12s %8s %10s\n", "", "rows/run", "passes", "vantorel", "SQLite", "ratio",
           "iter bytes");
    for (size_t c = 0; c < ncases; c++)
    {
        const bench_query_t *q = &cases[c].q;
        long rows = (long)(fig[c].here_tally.rows / q->runs);
        long passes = cases[c].buffer > 0 ? rows / cases[c].buffer + 1L : 1L;
        printf("%-40s %8.1f %7ld %12.2f %12.2f %7.2fx %10zu\n", q->what, (double)fig[c].here_tally.rows / q->runs,
               passes, fig[c].here, fig[c].sq, fig[c].here / fig[c].sq, q->iter_size);
    }
    return 0;
}
