/* Aggregate benchmark on a RAM device: 100,000 rows, then the queries of
 * aggregate_bench.vtor (COUNT(*) through an index, SUM over the whole table,
 * GROUP BY of 100 groups, the ten largest groups by COUNT(*)), each run many
 * times, side by side in one run with
 * SQLite on a RAM file (WAL, synchronous NORMAL, the same rows and index, a
 * prepared statement of the same SQL). A program, not a test: it prints each
 * figure, the ratio of this runtime's rate to SQLite's, the passes over the
 * table and the size of each query's iterator. */
#include "vtor.h"

#include "bench_common.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ROWS 100000U
#define DEVICES 10000U /* about ten rows per device */
#define GROUPS 100U

static uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352DU;
    x ^= x >> 15;
    x *= 0x846CA68BU;
    x ^= x >> 16;
    return x;
}

static void make_row(uint32_t i, vtor_reading_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->device = mix(i) % DEVICES;
    r->grp = (uint8_t)(mix(i ^ 0x9e3779b9U) % GROUPS);
    r->value = (int32_t)(mix(i ^ 0x5bd1e995U) % 2000001U) - 1000000;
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

/* Executions, result rows and a checksum of their values. */
typedef struct
{
    uint32_t runs;
    uint64_t rows;
    int64_t sum;
} tally_t;

static vtor_status_t vt_count_device(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_count_device_iter_t it;
        vtor_query_count_device_row_t row;
        vtor_status_t st = vtor_query_count_device_open(txn, mix(n) % DEVICES, &it);
        while (st == VTOR_OK && (st = vtor_query_count_device_next(txn, &it, &row)) == VTOR_OK)
        {
            t->rows++;
            t->sum += row.count_star;
        }
        if (st != VTOR_DONE)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t vt_sum_all(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_sum_all_iter_t it;
        vtor_query_sum_all_row_t row;
        vtor_status_t st = vtor_query_sum_all_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_query_sum_all_next(txn, &it, &row)) == VTOR_OK)
        {
            t->rows++;
            t->sum += row.sum_value;
        }
        if (st != VTOR_DONE)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t vt_by_group(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_by_group_iter_t it;
        vtor_query_by_group_row_t row;
        vtor_status_t st = vtor_query_by_group_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_query_by_group_next(txn, &it, &row)) == VTOR_OK)
        {
            t->rows++;
            t->sum += row.grp + row.count_star + row.sum_value;
        }
        if (st != VTOR_DONE)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t vt_top_groups(vtor_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    for (uint32_t n = 0; n < t->runs; n++)
    {
        vtor_query_top_groups_iter_t it;
        vtor_query_top_groups_row_t row;
        vtor_status_t st = vtor_query_top_groups_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_query_top_groups_next(txn, &it, &row)) == VTOR_OK)
        {
            t->rows++;
            t->sum += row.count_star; /* ties may come in any order: the counts only */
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

/* ---- SQLite on a RAM file ---------------------------------------------------------- */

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
        if (sqlite3_step(ins) != SQLITE_DONE)
        {
            die("sqlite insert", (long)i);
        }
        sqlite3_reset(ins);
    }
    sq_exec("COMMIT");
    sqlite3_finalize(ins);
}

/* Binds the n-th execution's parameter (none when the query has none). */
static void sq_bind(sqlite3_stmt *q, uint32_t n, int params)
{
    if (params > 0)
    {
        sqlite3_bind_int64(q, 1, mix(n) % DEVICES);
    }
}

/* Executions per second of the statement, every column of every row read. */
static double sq_rate(const char *sql, int params, uint32_t runs, tally_t *t)
{
    sqlite3_stmt *q = sq_prep(sql);
    memset(t, 0, sizeof(*t));
    t->runs = runs;
    sq_exec("BEGIN");
    double t0 = now();
    for (uint32_t n = 0; n < runs; n++)
    {
        int rc;
        sq_bind(q, n, params);
        while ((rc = sqlite3_step(q)) == SQLITE_ROW)
        {
            t->rows++;
            for (int c = 0; c < sqlite3_column_count(q); c++)
            {
                t->sum += sqlite3_column_int64(q, c);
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
    int params;
    uint32_t runs;
    const char *passes;
    size_t iter_size;
} bench_case_t;

int main(void)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(sq_path, sizeof(sq_path), "%s/vtor_aggregate_bench_%ld.sqlite", dir, (long)getpid());
    const bench_case_t cases[] = {
        {"COUNT(*) WHERE device = ? (index)", vt_count_device, "SELECT COUNT(*) FROM reading WHERE device = ?", 1,
         100000U, "1 prefix scan", sizeof(vtor_query_count_device_iter_t)},
        {"SUM(value) over the table", vt_sum_all, "SELECT SUM(value) FROM reading", 0, 20U, "1 full scan",
         sizeof(vtor_query_sum_all_iter_t)},
        {"GROUP BY grp (100 groups)", vt_by_group,
         "SELECT grp, COUNT(*), SUM(value) FROM reading GROUP BY grp", 0, 20U, "1 full scan",
         sizeof(vtor_query_by_group_iter_t)},
        {"GROUP BY ORDER BY COUNT(*) DESC LIMIT 10", vt_top_groups,
         "SELECT COUNT(*) FROM reading GROUP BY grp ORDER BY COUNT(*) DESC LIMIT 10", 0, 20U, "1 full scan",
         sizeof(vtor_query_top_groups_iter_t)},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    double vt[4];
    double sqr[4];
    tally_t vtt[4];
    tally_t sqt[4];

    vt_load();
    sq_load();
    for (size_t c = 0; c < ncases; c++)
    {
        vt[c] = vt_rate(cases[c].vt, cases[c].runs, &vtt[c]);
        sqr[c] = sq_rate(cases[c].sql, cases[c].params, cases[c].runs, &sqt[c]);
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

    printf("Aggregate queries, %u rows of table reading, RAM device with an 8 MiB cache vs SQLite %s\n"
           "on a file in %s (WAL, synchronous=NORMAL, prepared statement of the same SQL, one read transaction)\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite;\n"
           "GROUP BY keeps up to VTOR_QUERY_BY_GROUP_SORT_BUFFER groups per pass\n\n",
           ROWS, sqlite3_libversion(), dir);
    printf("%-36s %8s %12s %12s %8s %14s %10s\n", "", "rows/run", "vantorel", "SQLite", "ratio", "passes",
           "iter bytes");
    for (size_t c = 0; c < ncases; c++)
    {
        printf("%-36s %8.1f %12.1f %12.1f %7.2fx %14s %10zu\n", cases[c].what, (double)vtt[c].rows / cases[c].runs,
               vt[c], sqr[c], vt[c] / sqr[c], cases[c].passes, cases[c].iter_size);
    }
    return 0;
}
