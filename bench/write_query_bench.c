/* Write-query benchmark on a RAM device: a single-row UPDATE by key, a
 * single-row DELETE by key and an UPDATE of 1,000 rows through an index
 * range, each run as named queries at 1 and at 1,000 statements per
 * transaction (the range UPDATE at 1 and 20, see main), side by side in one run with SQLite prepared statements of
 * the same SQL on a RAM file (WAL, synchronous NORMAL). A program, not a
 * test: it prints each figure (statements per second; rows per second for
 * the range) and the ratio of this runtime's rate to SQLite's. An optional
 * argument runs only the figure of that number (0-5, in printed order), for a
 * profiler. */
#include "vtor.h"

#include "bench_common.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ROWS 20000U
#define RANGE 1000U /* rows one range UPDATE changes */

/* ---- the two systems ------------------------------------------------------------ */

static vtor_db_t db;
static sqlite3 *sq;
static char sq_path[256];

static vtor_status_t vt_load(vtor_txn_t *txn, void *ctx)
{
    uint32_t first = *(const uint32_t *)ctx;
    for (uint32_t i = first; i < first + 1000U && i <= ROWS; i++)
    {
        vtor_accounts_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = i;
        r.grp = i;
        r.balance = 100;
        vtor_accounts_set_null_note(&r);
        vtor_status_t st = vtor_accounts_insert(txn, &r);
        if (st != VTOR_OK) return st;
    }
    return VTOR_OK;
}

static void sq_exec(const char *sql)
{
    char *err = NULL;
    if (sqlite3_exec(sq, sql, NULL, NULL, &err) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, err != NULL ? err : "?");
        exit(1);
    }
}

static void open_both(void)
{
    char wal[300], shm[300];
    bench_ram_erase_all();
    memset(&db, 0, sizeof(db));
    if (vtor_format(&db, bench_ram_read, bench_ram_erase, bench_ram_write, NULL, NULL, 0xBE7C5ULL) != VTOR_OK)
        die("vtor_format", 0);
    for (uint32_t first = 1U; first <= ROWS; first += 1000U)
    {
        vtor_status_t st = vtor_transaction_write(&db, vt_load, &first);
        if (st != VTOR_OK) die("load", st);
    }
    if (sq != NULL) sqlite3_close(sq);
    snprintf(wal, sizeof(wal), "%s-wal", sq_path);
    snprintf(shm, sizeof(shm), "%s-shm", sq_path);
    unlink(sq_path);
    unlink(wal);
    unlink(shm);
    if (sqlite3_open(sq_path, &sq) != SQLITE_OK) die("sqlite3_open", 0);
    sq_exec("PRAGMA journal_mode = WAL");
    sq_exec("PRAGMA synchronous = NORMAL");
    sq_exec("CREATE TABLE Accounts (Id INTEGER PRIMARY KEY, Grp INTEGER NOT NULL, Balance INTEGER NOT NULL, Note TEXT)");
    sq_exec("CREATE INDEX ByGrp ON Accounts (Grp)");
    sq_exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO Accounts SELECT i, i, 100, NULL FROM n");
}

/* ---- one statement, i its number ------------------------------------------------- */

typedef struct
{
    const char *name;
    const char *sql;
    uint32_t rows;  /* rows one statement changes */
    uint32_t count; /* statements of the 1-per-transaction run */
    vtor_status_t (*vt)(vtor_txn_t *txn, uint32_t i);
    void (*bind)(sqlite3_stmt *st, uint32_t i);
} stmt_t;

static uint32_t key_of(uint32_t i) { return 1U + (i * 7919U) % ROWS; }
static uint32_t group_of(uint32_t i) { return 1U + (i * 3U * RANGE) % (ROWS - RANGE); }

static vtor_status_t vt_set(vtor_txn_t *txn, uint32_t i) { return vtor_query_set_balance(txn, (int64_t)i, key_of(i)); }
static vtor_status_t vt_drop(vtor_txn_t *txn, uint32_t i) { return vtor_query_drop_account(txn, 1U + i); }
static vtor_status_t vt_credit(vtor_txn_t *txn, uint32_t i)
{
    return vtor_query_credit_groups(txn, group_of(i), group_of(i) + RANGE);
}

static void sq_set(sqlite3_stmt *st, uint32_t i)
{
    sqlite3_bind_int64(st, 1, (sqlite3_int64)i);
    sqlite3_bind_int64(st, 2, key_of(i));
}
static void sq_drop(sqlite3_stmt *st, uint32_t i) { sqlite3_bind_int64(st, 1, 1 + (sqlite3_int64)i); }
static void sq_credit(sqlite3_stmt *st, uint32_t i)
{
    sqlite3_bind_int64(st, 1, group_of(i));
    sqlite3_bind_int64(st, 2, group_of(i) + RANGE);
}

/* ---- batches ------------------------------------------------------------------------- */

typedef struct
{
    const stmt_t *s;
    uint32_t first, count;
    sqlite3_stmt *stmt, *begin, *commit;
} run_t;

static vtor_status_t vt_txn(vtor_txn_t *txn, void *ctx)
{
    const run_t *r = (const run_t *)ctx;
    for (uint32_t i = r->first; i < r->first + r->count; i++)
    {
        vtor_status_t st = r->s->vt(txn, i);
        if (st != VTOR_OK) return st;
    }
    return VTOR_OK;
}

/* The two batch functions stay out of line: a profiler collects them alone
 * (valgrind --tool=callgrind --toggle-collect=vt_batch). */
static int __attribute__((noinline)) vt_batch(void *ctx, uint32_t first, uint32_t count)
{
    run_t *r = (run_t *)ctx;
    r->first = first;
    r->count = count;
    return (int)vtor_transaction_write(&db, vt_txn, r);
}

static int __attribute__((noinline)) sq_batch(void *ctx, uint32_t first, uint32_t count)
{
    run_t *r = (run_t *)ctx;
    if (sqlite3_step(r->begin) != SQLITE_DONE) return -1;
    sqlite3_reset(r->begin);
    for (uint32_t i = first; i < first + count; i++)
    {
        r->s->bind(r->stmt, i);
        if (sqlite3_step(r->stmt) != SQLITE_DONE) return -2;
        sqlite3_reset(r->stmt);
    }
    if (sqlite3_step(r->commit) != SQLITE_DONE) return -3;
    sqlite3_reset(r->commit);
    return 0;
}

static sqlite3_stmt *prep(const char *sql)
{
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(sq, sql, -1, &st, NULL) != SQLITE_OK) die("sqlite3_prepare_v2", 0);
    return st;
}

/* One figure: the statement at per_txn statements per transaction, on fresh
 * copies of the table. */
static void figure(const stmt_t *s, uint32_t per_txn, uint32_t total)
{
    run_t r;
    double vt, lite;
    memset(&r, 0, sizeof(r));
    r.s = s;
    open_both();
    vt = bench_batches(vt_batch, &r, 0U, total, per_txn, s->name) * s->rows;
    r.stmt = prep(s->sql);
    r.begin = prep("BEGIN");
    r.commit = prep("COMMIT");
    lite = bench_batches(sq_batch, &r, 0U, total, per_txn, s->name) * s->rows;
    sqlite3_finalize(r.stmt);
    sqlite3_finalize(r.begin);
    sqlite3_finalize(r.commit);
    printf("%-34s %5u/txn  vantorel %12.0f  SQLite %12.0f  ratio %6.2f\n", s->name, (unsigned)per_txn, vt, lite,
           vt / lite);
}

int main(int argc, char **argv)
{
    const int only = argc > 1 ? atoi(argv[1]) : -1;
    static const stmt_t stmts[] = {
        {"UPDATE by key (statements/s)", "UPDATE Accounts SET Balance = ?1 WHERE Id = ?2", 1U, 2000U, vt_set, sq_set},
        {"DELETE by key (statements/s)", "DELETE FROM Accounts WHERE Id = ?1", 1U, 2000U, vt_drop, sq_drop},
        {"UPDATE of 1,000 rows by range (rows/s)",
         "UPDATE Accounts SET Balance = (Balance + 1) WHERE Grp >= ?1 AND Grp < ?2", RANGE, 20U, vt_credit,
         sq_credit},
    };
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(sq_path, sizeof(sq_path), "%s/vtor_write_query_bench_%ld.sqlite", dir, (long)getpid());
    printf("write queries, %u rows; ratio = vantorel / SQLite (goal: 2 or more)\n", (unsigned)ROWS);
    for (size_t k = 0U; k < sizeof(stmts) / sizeof(stmts[0]); k++)
    {
        if (only < 0 || only == (int)(2U * k)) figure(&stmts[k], 1U, stmts[k].count);
        /* 1,000 per transaction: the deletes of 10 batches take half the
         * table. The range UPDATE runs 20 times (20,000 rows) in one: a
         * million row updates in one transaction fill this device's free
         * blocks (VTOR_ERR_FULL) before the commit can reclaim any. */
        if (only < 0 || only == (int)(2U * k + 1U))
            figure(&stmts[k], stmts[k].rows > 1U ? 20U : 1000U, stmts[k].rows > 1U ? 20U : 10000U);
    }
    sqlite3_close(sq);
    unlink(sq_path);
    return 0;
}
