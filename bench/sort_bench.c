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

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ROWS 100000U
#define DEVICES 10000U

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

/* What a timed run adds up: executions, rows, a sum of the rows' values
 * weighted by their place (so the order counts), and order faults. */
typedef struct
{
    uint32_t runs;
    uint64_t rows;
    int64_t sum;
    uint64_t faults;
} tally_t;

/* One result row: its value at place pos of a result ordered by value in
 * direction dir (1 ascending, -1 descending). */
static void tally_row(tally_t *t, uint64_t pos, int32_t value, int32_t *prev, int dir)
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
        vtor_query_##q##_row_t row_;                                                                                   \
        uint64_t pos_ = 0;                                                                                             \
        int32_t prev_ = 0;                                                                                             \
        while ((st) == VTOR_OK && ((st) = vtor_query_##q##_next((txn), &(it), &row_)) == VTOR_OK)                      \
        {                                                                                                              \
            tally_row((t), pos_++, row_.value, &prev_, (dir));                                                         \
        }                                                                                                              \
        if ((st) != VTOR_DONE)                                                                                         \
        {                                                                                                              \
            return (st);                                                                                               \
        }                                                                                                              \
    } while (0)

static vtor_status_t vt_top10(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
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
    tally_t *t = (tally_t *)ctx;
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
    tally_t *t = (tally_t *)ctx;
    static vtor_query_ranked_iter_t it;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_status_t st = vtor_query_ranked_open(txn, &it);
        vtor_query_ranked_row_t row;
        uint64_t pos = 0;
        int32_t prev = 0;
        while (st == VTOR_OK && (st = vtor_query_ranked_next(txn, &it, &row)) == VTOR_OK)
        {
            tally_row(t, pos++, row.value, &prev, 1);
            t->sum += row.r;
        }
        if (st != VTOR_DONE)
        {
            return st;
        }
    }
    return VTOR_OK;
}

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

/* Executions per second of the statement, each stepped to its end, in one
 * read transaction. Column 3 is the value, or rank_col the rank (0: none). */
static double sq_rate(const char *sql, uint32_t runs, int value_col, int rank_col, int dir, tally_t *t)
{
    sqlite3_stmt *q = sq_prep(sql);
    memset(t, 0, sizeof(*t));
    t->runs = runs;
    sq_exec("BEGIN");
    double t0 = now();
    for (uint32_t n = 0; n < runs; n++)
    {
        int rc;
        uint64_t pos = 0;
        int32_t prev = 0;
        while ((rc = sqlite3_step(q)) == SQLITE_ROW)
        {
            vtor_reading_row_t r;
            r.id = (uint32_t)sqlite3_column_int64(q, 0);
            r.value = (int32_t)sqlite3_column_int64(q, value_col);
            tally_row(t, pos++, r.value, &prev, dir);
            if (rank_col > 0)
            {
                t->sum += sqlite3_column_int64(q, rank_col);
            }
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
    int value_col, rank_col, dir;
    uint32_t runs;
    long buffer; /* rows of the sort buffer; 0: top-K, one scan */
    size_t iter_size;
} bench_case_t;

int main(void)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(sq_path, sizeof(sq_path), "%s/vtor_sort_bench_%ld.sqlite", dir, (long)getpid());
    const bench_case_t cases[] = {
        {"ORDER BY value DESC LIMIT 10 (Top10)", vt_top10, "SELECT * FROM reading ORDER BY value DESC LIMIT 10", 3, 0,
         -1, 20U, 0L, sizeof(vtor_query_top10_iter_t)},
        {"ORDER BY value, whole table (SortAll)", vt_sort_all, "SELECT * FROM reading ORDER BY value", 3, 0, 1, 1U,
         (long)VTOR_QUERY_SORT_ALL_SORT_BUFFER, sizeof(vtor_query_sort_all_iter_t)},
        {"RANK() over device < 100 (Ranked)", vt_ranked,
         "SELECT id, value, RANK() OVER (ORDER BY value) AS r FROM reading WHERE device < 100 ORDER BY value", 1, 2, 1,
         5U, (long)VTOR_QUERY_RANKED_SORT_BUFFER, sizeof(vtor_query_ranked_iter_t)},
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
        sqr[c] = sq_rate(cases[c].sql, cases[c].runs, cases[c].value_col, cases[c].rank_col, cases[c].dir, &sqt[c]);
        if (vtt[c].rows != sqt[c].rows || vtt[c].sum != sqt[c].sum || vtt[c].faults != 0U || sqt[c].faults != 0U)
        {
            fprintf(stderr, "benchmark: %s: %llu rows (sum %lld, %llu out of order) here, %llu rows (sum %lld) in SQLite\n",
                    cases[c].what, (unsigned long long)vtt[c].rows, (long long)vtt[c].sum,
                    (unsigned long long)vtt[c].faults, (unsigned long long)sqt[c].rows, (long long)sqt[c].sum);
            return 1;
        }
    }
    sqlite3_close(sq);
    unlink(sq_path);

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
        long rows = (long)(vtt[c].rows / cases[c].runs);
        long passes = cases[c].buffer > 0 ? rows / cases[c].buffer + 1L : 1L;
        printf("%-40s %8.1f %7ld %12.2f %12.2f %7.2fx %10zu\n", cases[c].what, (double)vtt[c].rows / cases[c].runs,
               passes, vt[c], sqr[c], vt[c] / sqr[c], cases[c].iter_size);
    }
    return 0;
}
