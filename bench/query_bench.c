/* Named-query benchmark on a RAM device: 100,000 rows, then five queries of
 * query_bench.vtor, one per access path (primary-key lookup, unique-index
 * lookup, prefix scan, range scan, filtered full scan), each run many times
 * with varying parameters, side by side in one run with SQLite on a RAM file
 * (WAL, synchronous NORMAL, the same rows and indexes, a prepared statement
 * of the same SQL). A program, not a test: it prints each figure, the ratio
 * of this runtime's rate to SQLite's, and the size of each query's iterator.
 * QUERY_BENCH_ONLY=<n> (0-based) runs only the n-th query, ten times as often,
 * for a profiler; QUERY_BENCH_SCALE=<k> runs each query k times as often
 * instead. Besides the rates it prints what the load cost the device, and
 * the block reads of each query's runs (a node missing from the cache is
 * read once per replica). */
#include "vtor.h"

#include "bench_common.h"
#include "bench_sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROWS 100000U
#define DEVICES 10000U /* about ten rows per device: a prefix scan returns ~10 */
#define WINDOW 1000    /* "at" steps by 10: a range scan returns 100 rows */
#define MIN_VALUE 990000 /* the filtered full scan keeps about 0.5 % of the rows */

#include "bench_readings.h"

/* Drains an opened iterator of any query (each has the row type of the
 * whole table here), counting its rows. */
#define VT_DRAIN(q, txn, it, t, st) BENCH_DRAIN(q, txn, it, st, row_, TALLY_READING(t, row_))

static vtor_status_t vt_by_id(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_by_id_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_by_id_open(txn, key_of(n), &it);
        VT_DRAIN(by_id, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_by_serial(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_by_serial_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_reading_row_t r;
        make_row(key_of(n), &r);
        vtor_status_t st = vtor_query_by_serial_open(txn, r.serial, &it);
        VT_DRAIN(by_serial, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_by_device(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_by_device_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_by_device_open(txn, key_of(n) % DEVICES, &it);
        VT_DRAIN(by_device, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_in_window(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_in_window_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        int64_t lo = (int64_t)(key_of(n) % (ROWS - 100U)) * 10;
        vtor_status_t st = vtor_query_in_window_open(txn, lo, lo + WINDOW, &it);
        VT_DRAIN(in_window, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_high_values(vtor_txn_t *txn, void *ctx)
{
    bench_tally_t *t = (bench_tally_t *)ctx;
    vtor_query_high_values_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_high_values_open(txn, MIN_VALUE + (int32_t)(n % 7U), &it);
        VT_DRAIN(high_values, txn, it, t, st);
    }
    return VTOR_OK;
}

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

static void sq_bind_id(sqlite3_stmt *q, uint32_t n)
{
    sqlite3_bind_int64(q, 1, key_of(n));
}

static void sq_bind_serial(sqlite3_stmt *q, uint32_t n)
{
    vtor_reading_row_t r;
    make_row(key_of(n), &r);
    sqlite3_bind_text(q, 1, r.serial, (int)strnlen(r.serial, sizeof(r.serial)), SQLITE_TRANSIENT);
}

static void sq_bind_device(sqlite3_stmt *q, uint32_t n)
{
    sqlite3_bind_int64(q, 1, key_of(n) % DEVICES);
}

static void sq_bind_window(sqlite3_stmt *q, uint32_t n)
{
    int64_t lo = (int64_t)(key_of(n) % (ROWS - 100U)) * 10;
    sqlite3_bind_int64(q, 1, lo);
    sqlite3_bind_int64(q, 2, lo + WINDOW);
}

static void sq_bind_min(sqlite3_stmt *q, uint32_t n)
{
    sqlite3_bind_int64(q, 1, MIN_VALUE + (int64_t)(n % 7U));
}

/* Every column of every row read into a row struct. */
SQ_RATE(sq_rate, (void)0, {
    vtor_reading_row_t r;
    sq_take_reading(q, &r);
    TALLY_READING(t, r);
})

/* ---- the figures ------------------------------------------------------------------- */

int main(void)
{
    const char *dir = sq_place("query_bench");
    const bench_query_t cases[] = {
        {"primary-key lookup (ById)", vt_by_id, "SELECT * FROM reading WHERE id = ?", sq_bind_id, 200000U,
         sizeof(vtor_query_by_id_iter_t)},
        {"unique-index lookup (BySerial)", vt_by_serial, "SELECT * FROM reading WHERE serial = ?", sq_bind_serial,
         200000U, sizeof(vtor_query_by_serial_iter_t)},
        {"prefix scan (ByDevice)", vt_by_device, "SELECT * FROM reading WHERE device = ?", sq_bind_device, 50000U,
         sizeof(vtor_query_by_device_iter_t)},
        {"range scan (InWindow)", vt_in_window, "SELECT * FROM reading WHERE at >= ? AND at < ?", sq_bind_window,
         10000U, sizeof(vtor_query_in_window_iter_t)},
        {"filtered full scan (HighValues)", vt_high_values, "SELECT * FROM reading WHERE value > ?", sq_bind_min, 20U,
         sizeof(vtor_query_high_values_iter_t)},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    bench_figure_t fig[8];

    const char *only_env = getenv("QUERY_BENCH_ONLY");
    size_t only = only_env != NULL ? (size_t)strtoul(only_env, NULL, 10) : ncases;
    const char *scale_env = getenv("QUERY_BENCH_SCALE");
    uint32_t scale = scale_env != NULL ? (uint32_t)strtoul(scale_env, NULL, 10) : (only < ncases ? 10U : 1U);
    uint64_t reads[8] = {0U};

    vt_load();
    const uint64_t load_blocks = vtor_used_blocks(&db);
    const uint64_t load_programmed = bench_programmed;
    const uint64_t load_erases = bench_erases;
    sq_load(true);
    for (size_t c = 0; c < ncases; c++)
    {
        if (only < ncases && c != only)
        {
            memset(&fig[c], 0, sizeof(fig[c]));
            fig[c].here = fig[c].sq = 1.0;
            continue;
        }
        reads[c] = bench_reads;
        fig[c] = bench_figure(&db, sq_rate, &cases[c], NULL, scale);
        reads[c] = bench_reads - reads[c];
    }
    sq_close();

    printf("Named queries, %u rows of table reading (%zu-byte row), RAM device with an 8 MiB cache vs SQLite %s\n"
           "on a file in %s (WAL, synchronous=NORMAL, prepared statement of the same SQL, one read transaction)\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite\n\n",
           ROWS, sizeof(vtor_reading_row_t), sqlite3_libversion(), dir);
    printf("%-34s %8s %12s %12s %8s %10s %10s\n", "", "rows/run", "vantorel", "SQLite", "ratio", "iter bytes", "reads/run");
    for (size_t c = 0; c < ncases; c++)
    {
        printf("%-34s %8.1f %12.0f %12.0f %7.2fx %10zu %10.3f\n", cases[c].what,
               (double)fig[c].here_tally.rows / (cases[c].runs * scale), fig[c].here,
               fig[c].sq, fig[c].here / fig[c].sq, cases[c].iter_size, (double)reads[c] / ((double)cases[c].runs * scale));
    }
    printf("\nthe load (%u rows, %u a transaction): %llu bytes programmed, %llu blocks erased, %llu blocks in use after it\n",
           ROWS, (unsigned)BENCH_LOAD_BATCH, (unsigned long long)load_programmed, (unsigned long long)load_erases,
           (unsigned long long)load_blocks);
    return 0;
}
