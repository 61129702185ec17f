/* UNION benchmark on a RAM device: the 100,000 readings of query_bench.c,
 * then UNION and UNION ALL of two range filters (union_bench.vtor), each run
 * many times with varying parameters, side by side in one run with SQLite on
 * a RAM file (WAL, synchronous NORMAL, the same rows and indexes, a prepared
 * statement of the same SQL). A program, not a test: it prints each figure,
 * the ratio of this runtime's rate to SQLite's, the table passes of one
 * execution and the size of each query's iterator. */
#include "vtor.h"

#include "bench_common.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ROWS 100000U
#define DEVICES 10000U
#define WINDOW 1000    /* "at" steps by 10: each window holds 100 rows, the two overlap by half */
#define SPAN 20000     /* each value range holds about 1 % of the rows, the two overlap by half */

static uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352DU;
    x ^= x >> 15;
    x *= 0x846CA68BU;
    x ^= x >> 16;
    return x;
}

/* Row i (1 .. ROWS), the same in both databases. */
static void make_row(uint32_t i, vtor_reading_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->device = mix(i) % DEVICES;
    r->at = (int64_t)i * 10;
    r->value = (int32_t)(mix(i ^ 0x5bd1e995U) % 2000001U) - 1000000;
    (void)snprintf(r->serial, sizeof(r->serial), "S%010u", mix(i + 7U));
}

/* The key of the n-th execution of a query: a row that exists. */
static uint32_t key_of(uint32_t n)
{
    return 1U + mix(n * 2654435761U) % ROWS;
}

/* ---- This runtime on a RAM device ------------------------------------------------ */

static vtor_db_t db;

static vtor_status_t vt_load_fn(vtor_txn_t *txn, void *ctx)
{
    uint32_t first = *(const uint32_t *)ctx;
    for (uint32_t i = first; i < first + 1000U && i <= ROWS; i++)
    {
        vtor_reading_row_t row;
        make_row(i, &row);
        vtor_status_t st = vtor_reading_insert(txn, &row);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void vt_load(void)
{
    bench_ram_erase_all();
    memset(&db, 0, sizeof(db));
    vtor_status_t st = vtor_format(&db, bench_ram_read, bench_ram_erase, bench_ram_write, NULL, NULL, 0x9E7B3ULL);
    if (st != VTOR_OK)
    {
        die("vtor_format", st);
    }
    for (uint32_t first = 1U; first <= ROWS; first += 1000U)
    {
        st = vtor_transaction_write(&db, vt_load_fn, &first);
        if (st != VTOR_OK)
        {
            die("vtor load", st);
        }
    }
}

/* What a timed run of one query adds up: executions, rows, and a sum of the
 * rows' values that keeps the work from being optimised away. */
typedef struct
{
    uint32_t runs;
    uint64_t rows;
    int64_t sum;
} tally_t;

/* Drains an opened iterator of any query (each has the row type of the
 * whole table here), counting its rows. */
#define VT_DRAIN(q, txn, it, t, st)                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        vtor_query_##q##_row_t row_;                                                                                   \
        while ((st) == VTOR_OK && ((st) = vtor_query_##q##_next((txn), &(it), &row_)) == VTOR_OK)                      \
        {                                                                                                              \
            (t)->rows++;                                                                                               \
            (t)->sum += row_.value + (int64_t)row_.serial[5];                                                          \
        }                                                                                                              \
        if ((st) != VTOR_DONE)                                                                                         \
        {                                                                                                              \
            return (st);                                                                                               \
        }                                                                                                              \
    } while (0)

/* The n-th execution's first window start, and value range start. */
static int64_t window_of(uint32_t n)
{
    return (int64_t)(key_of(n) % (ROWS - 200U)) * 10;
}

static int32_t range_of(uint32_t n)
{
    return (int32_t)(key_of(n) % 1900000U) - 1000000;
}

static vtor_status_t vt_two_windows(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    vtor_query_two_windows_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        int64_t lo = window_of(n);
        vtor_status_t st = vtor_query_two_windows_open(txn, lo, lo + WINDOW, lo + WINDOW / 2, lo + WINDOW * 3 / 2, &it);
        VT_DRAIN(two_windows, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_two_windows_all(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    vtor_query_two_windows_all_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        int64_t lo = window_of(n);
        vtor_status_t st =
            vtor_query_two_windows_all_open(txn, lo, lo + WINDOW, lo + WINDOW / 2, lo + WINDOW * 3 / 2, &it);
        VT_DRAIN(two_windows_all, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_two_windows_by_value(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    vtor_query_two_windows_by_value_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        int64_t lo = window_of(n);
        vtor_status_t st =
            vtor_query_two_windows_by_value_open(txn, lo, lo + WINDOW, lo + WINDOW / 2, lo + WINDOW * 3 / 2, &it);
        VT_DRAIN(two_windows_by_value, txn, it, t, st);
    }
    return VTOR_OK;
}

static vtor_status_t vt_two_value_ranges(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    vtor_query_two_value_ranges_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        int32_t lo = range_of(n);
        vtor_status_t st =
            vtor_query_two_value_ranges_open(txn, lo, lo + SPAN, lo + SPAN / 2, lo + SPAN * 3 / 2, &it);
        VT_DRAIN(two_value_ranges, txn, it, t, st);
    }
    return VTOR_OK;
}

/* Executions per second of runs executions in one read transaction. */
static double vt_rate(vtor_txn_fn fn, uint32_t runs, tally_t *t)
{
    memset(t, 0, sizeof(*t));
    t->runs = runs;
    double t0 = now();
    vtor_status_t st = vtor_transaction_read(&db, fn, t);
    double dt = now() - t0;
    if (st != VTOR_OK)
    {
        die("vtor query", st);
    }
    return (double)runs / dt;
}

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

static sqlite3 *sq;
static char sq_path[256];

static void sq_exec(const char *sql)
{
    char *err = NULL;
    if (sqlite3_exec(sq, sql, NULL, NULL, &err) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, err != NULL ? err : "?");
        exit(1);
    }
}

static sqlite3_stmt *sq_prep(const char *sql)
{
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(sq, sql, -1, &st, NULL) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(sq));
        exit(1);
    }
    return st;
}

static void sq_load(void)
{
    char wal[300];
    char shm[300];
    snprintf(wal, sizeof(wal), "%s-wal", sq_path);
    snprintf(shm, sizeof(shm), "%s-shm", sq_path);
    unlink(sq_path);
    unlink(wal);
    unlink(shm);
    if (sqlite3_open(sq_path, &sq) != SQLITE_OK)
    {
        die("sqlite3_open", 0);
    }
    sq_exec("PRAGMA journal_mode = WAL");
    sq_exec("PRAGMA synchronous = NORMAL");
    sq_exec("CREATE TABLE reading (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, at INTEGER NOT NULL, "
            "value INTEGER NOT NULL, serial TEXT NOT NULL)");
    sq_exec("CREATE INDEX reading_by_device ON reading (device)");
    sq_exec("CREATE INDEX reading_by_at ON reading (at)");
    sq_exec("CREATE UNIQUE INDEX reading_by_serial ON reading (serial)");
    sqlite3_stmt *ins = sq_prep("INSERT INTO reading VALUES (?, ?, ?, ?, ?)");
    sq_exec("BEGIN");
    for (uint32_t i = 1U; i <= ROWS; i++)
    {
        vtor_reading_row_t r;
        make_row(i, &r);
        sqlite3_bind_int64(ins, 1, r.id);
        sqlite3_bind_int64(ins, 2, r.device);
        sqlite3_bind_int64(ins, 3, r.at);
        sqlite3_bind_int64(ins, 4, r.value);
        sqlite3_bind_text(ins, 5, r.serial, (int)strnlen(r.serial, sizeof(r.serial)), SQLITE_TRANSIENT);
        if (sqlite3_step(ins) != SQLITE_DONE)
        {
            die("sqlite insert", (long)i);
        }
        sqlite3_reset(ins);
    }
    sq_exec("COMMIT");
    sqlite3_finalize(ins);
}

/* Binds the parameters of the n-th execution, as the generated side gets them. */
typedef void (*sq_bind_fn)(sqlite3_stmt *q, uint32_t n);

static void sq_bind_windows(sqlite3_stmt *q, uint32_t n)
{
    int64_t lo = window_of(n);
    sqlite3_bind_int64(q, 1, lo);
    sqlite3_bind_int64(q, 2, lo + WINDOW);
    sqlite3_bind_int64(q, 3, lo + WINDOW / 2);
    sqlite3_bind_int64(q, 4, lo + WINDOW * 3 / 2);
}

static void sq_bind_ranges(sqlite3_stmt *q, uint32_t n)
{
    int64_t lo = range_of(n);
    sqlite3_bind_int64(q, 1, lo);
    sqlite3_bind_int64(q, 2, lo + SPAN);
    sqlite3_bind_int64(q, 3, lo + SPAN / 2);
    sqlite3_bind_int64(q, 4, lo + SPAN * 3 / 2);
}

/* Executions per second of the statement, each stepped to its end and every
 * column of every row read into a row struct, in one read transaction. */
static double sq_rate(const char *sql, sq_bind_fn bind, uint32_t runs, tally_t *t)
{
    sqlite3_stmt *q = sq_prep(sql);
    memset(t, 0, sizeof(*t));
    t->runs = runs;
    sq_exec("BEGIN");
    double t0 = now();
    for (uint32_t n = 0; n < runs; n++)
    {
        int rc;
        bind(q, n);
        while ((rc = sqlite3_step(q)) == SQLITE_ROW)
        {
            vtor_reading_row_t r;
            r.id = (uint32_t)sqlite3_column_int64(q, 0);
            r.device = (uint32_t)sqlite3_column_int64(q, 1);
            r.at = sqlite3_column_int64(q, 2);
            r.value = (int32_t)sqlite3_column_int64(q, 3);
            const unsigned char *s = sqlite3_column_text(q, 4);
            size_t len = (size_t)sqlite3_column_bytes(q, 4);
            memset(r.serial, 0, sizeof(r.serial));
            memcpy(r.serial, s, len < sizeof(r.serial) ? len : sizeof(r.serial));
            t->rows++;
            t->sum += r.value + (int64_t)r.serial[5];
        }
        if (rc != SQLITE_DONE)
        {
            die(sql, rc);
        }
        sqlite3_reset(q);
    }
    double dt = now() - t0;
    sq_exec("COMMIT");
    sqlite3_finalize(q);
    return (double)runs / dt;
}

/* ---- the figures ------------------------------------------------------------------- */

typedef struct
{
    const char *what;
    vtor_txn_fn vt;
    const char *sql;
    sq_bind_fn bind;
    uint32_t runs;
    const char *reads; /* what one pass reads here */
    long buffer;       /* sort buffer rows; 0: no sort, one pass */
    size_t iter_size;
} bench_case_t;

int main(void)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(sq_path, sizeof(sq_path), "%s/vtor_union_bench_%ld.sqlite", dir, (long)getpid());
    const bench_case_t cases[] = {
        {"UNION of two at windows", vt_two_windows,
         "SELECT * FROM reading WHERE at >= ? AND at < ? UNION SELECT * FROM reading WHERE at >= ? AND at < ?",
         sq_bind_windows, 10000U, "2 ranges", 0L, sizeof(vtor_query_two_windows_iter_t)},
        {"UNION ALL of two at windows", vt_two_windows_all,
         "SELECT * FROM reading WHERE at >= ? AND at < ? UNION ALL SELECT * FROM reading WHERE at >= ? AND at < ?",
         sq_bind_windows, 10000U, "2 ranges", 0L, sizeof(vtor_query_two_windows_all_iter_t)},
        {"UNION of two at windows ORDER BY value", vt_two_windows_by_value,
         "SELECT * FROM reading WHERE at >= ? AND at < ? UNION SELECT * FROM reading WHERE at >= ? AND at < ? "
         "ORDER BY value DESC",
         sq_bind_windows, 10000U, "2 ranges", (long)VTOR_QUERY_TWO_WINDOWS_BY_VALUE_SORT_BUFFER,
         sizeof(vtor_query_two_windows_by_value_iter_t)},
        {"UNION of two value ranges (no index)", vt_two_value_ranges,
         "SELECT * FROM reading WHERE value >= ? AND value < ? UNION SELECT * FROM reading WHERE value >= ? AND "
         "value < ?",
         sq_bind_ranges, 20U, "1 scan", 0L, sizeof(vtor_query_two_value_ranges_iter_t)},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    double vt[8];
    double sqr[8];
    tally_t vtt[8];
    tally_t sqt[8];

    vt_load();
    sq_load();
    for (size_t c = 0; c < ncases; c++)
    {
        vt[c] = vt_rate(cases[c].vt, cases[c].runs, &vtt[c]);
        sqr[c] = sq_rate(cases[c].sql, cases[c].bind, cases[c].runs, &sqt[c]);
        if (vtt[c].rows != sqt[c].rows || vtt[c].sum != sqt[c].sum)
        {
            fprintf(stderr, "benchmark: %s: %llu rows (sum %lld) here, %llu rows (sum %lld) in SQLite\n",
                    cases[c].what, (unsigned long long)vtt[c].rows, (long long)vtt[c].sum,
                    (unsigned long long)sqt[c].rows, (long long)sqt[c].sum);
            return 1;
        }
    }
    sqlite3_close(sq);
    unlink(sq_path);

    printf("UNION queries, %u rows of table reading (%zu-byte row), RAM device with an 8 MiB cache vs SQLite %s\n"
           "on a file in %s (WAL, synchronous=NORMAL, prepared statement of the same SQL, one read transaction)\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite;\n"
           "passes per execution here (a sort: rows / VTOR_QUERY_<Q>_SORT_BUFFER + 1), each reading what 'reads' says\n\n",
           ROWS, sizeof(vtor_reading_row_t), sqlite3_libversion(), dir);
    printf("%-40s %8s %12s %12s %8s %7s %9s %10s\n", "", "rows/run", "vantorel", "SQLite", "ratio", "passes", "reads",
           "iter bytes");
    for (size_t c = 0; c < ncases; c++)
    {
        long rows = (long)(vtt[c].rows / cases[c].runs);
        long passes = cases[c].buffer > 0 ? rows / cases[c].buffer + 1L : 1L;
        printf("%-40s %8.1f %12.0f %12.0f %7.2fx %7ld %9s %10zu\n", cases[c].what, (double)vtt[c].rows / cases[c].runs,
               vt[c], sqr[c], vt[c] / sqr[c], passes, cases[c].reads, cases[c].iter_size);
    }
    return 0;
}
