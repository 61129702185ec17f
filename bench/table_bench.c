/* Table API benchmark on a RAM device: 100,000 inserts one per transaction
 * and 1,000 per transaction, random point gets and full scans, side by side
 * in one run with SQLite on a RAM file (WAL, synchronous NORMAL, prepared
 * statements), with the same rows and the same transaction sizes. A
 * program, not a test: it prints each figure and the ratio of this runtime's
 * rate to SQLite's. */
/* The generated files are compiled on their own, as an application would:
 * this program uses the public API of vtor.h, and the index lookups, which
 * vtor_internal.h declares. */
#include "vtor.h"
#include "vtor_internal.h"

#include "bench_common.h"
#include "bench_sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#define ROWS 100000U
#define BATCH 1000U
#define GETS 200000U
#define SCANS 10U

static uint64_t rng = 0x2545F4914F6CDD1DULL;

static uint32_t rnd_key(void)
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return 1U + (uint32_t)(rng % ROWS);
}

static void make_row(uint32_t i, vtor_sensor_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->reading = (int32_t)(i * 7U) - 1000;
    /* label "s" and six digits of the id */
    r->label[0] = 's';
    for (int d = 6; d >= 1; d--, i /= 10U)
    {
        r->label[d] = (char)('0' + i % 10U);
    }
}

/* ---- This runtime on a RAM device ------------------------------------------------ */

static vtor_db_t db;

static void vt_open(void)
{
    vtor_status_t st;
    bench_ram_erase_all();
    memset(&db, 0, sizeof(db));
    st = vtor_format(&db, bench_ram_read, bench_ram_erase, bench_ram_write, NULL, NULL, 0xBE7C4ULL);
    if (st != VTOR_OK)
    {
        die("vtor_format", st);
    }
}

/* One write operation on row i, in a transaction. */
typedef vtor_status_t (*vt_row_op_t)(vtor_txn_t *txn, uint32_t i);

typedef struct
{
    uint32_t first;
    uint32_t count;
    vt_row_op_t op;
} vt_range_t;

static vtor_status_t vt_rows_fn(vtor_txn_t *txn, void *ctx)
{
    const vt_range_t *r = (const vt_range_t *)ctx;
    for (uint32_t i = r->first; i < r->first + r->count; i++)
    {
        vtor_status_t st = r->op(txn, i);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* A batch of bench_batches: one write transaction over the rows. */
static int vt_batch(void *ctx, uint32_t first, uint32_t count)
{
    vt_range_t r = {first, count, *(const vt_row_op_t *)ctx};
    return (int)vtor_transaction_write(&db, vt_rows_fn, &r);
}

static vtor_status_t vt_insert_op(vtor_txn_t *txn, uint32_t i)
{
    vtor_sensor_row_t row;
    make_row(i, &row);
    return vtor_sensor_insert(txn, &row);
}

/* Inserts rows 1..ROWS with op into a new database, per_txn per transaction. */
static double vt_fill(vt_row_op_t op, uint32_t per_txn, const char *what)
{
    vt_open();
    return bench_batches(vt_batch, &op, 1U, ROWS, per_txn, what);
}

static double vt_insert(uint32_t per_txn)
{
    return vt_fill(vt_insert_op, per_txn, "vtor insert transaction");
}

static vtor_status_t vt_get_fn(vtor_txn_t *txn, void *ctx)
{
    uint64_t *sum = (uint64_t *)ctx;
    for (uint32_t i = 0; i < GETS; i++)
    {
        vtor_sensor_row_t row;
        vtor_status_t st = vtor_sensor_get(txn, rnd_key(), &row);
        if (st != VTOR_OK)
        {
            return st;
        }
        *sum += (uint32_t)row.reading;
    }
    return VTOR_OK;
}

static vtor_status_t vt_scan_fn(vtor_txn_t *txn, void *ctx)
{
    static vtor_sensor_iter_t it;
    uint64_t *sum = (uint64_t *)ctx;
    for (uint32_t s = 0; s < SCANS; s++)
    {
        vtor_sensor_row_t row;
        uint32_t n = 0;
        vtor_status_t st = vtor_sensor_scan_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_sensor_scan_next(txn, &it, &row)) == VTOR_OK)
        {
            *sum += (uint32_t)row.reading;
            n++;
        }
        if (st != VTOR_DONE || n != ROWS)
        {
            return st == VTOR_DONE ? VTOR_ERR_CORRUPT : st;
        }
    }
    return VTOR_OK;
}

static double vt_reads(vtor_txn_fn fn, uint32_t ops)
{
    uint64_t sum = 0;
    double t0 = now();
    vtor_status_t st = vtor_transaction_read(&db, fn, &sum);
    double dt = now() - t0;
    if (st != VTOR_OK)
    {
        die("vtor read transaction", st);
    }
    if (sum == 42U)
    {
        printf("\n");
    }
    return (double)ops / dt;
}

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

/* A new database holding the empty table sensor. */
static void sensor_sq_open(void)
{
    sq_open();
    sq_exec("CREATE TABLE sensor (id INTEGER PRIMARY KEY, reading INTEGER NOT NULL, label BLOB)");
}

/* One SQLite write: a prepared statement and how row i binds to it; the
 * statement must change exactly one row. */
typedef struct
{
    sqlite3_stmt *stmt;
    void (*bind)(sqlite3_stmt *stmt, uint32_t i);
    sqlite3_stmt *begin;
    sqlite3_stmt *commit;
} sq_op_t;

/* A batch of bench_batches: one SQLite transaction over the rows. */
static int sq_batch(void *ctx, uint32_t first, uint32_t count)
{
    const sq_op_t *op = (const sq_op_t *)ctx;
    if (sqlite3_step(op->begin) != SQLITE_DONE)
    {
        return -1;
    }
    sqlite3_reset(op->begin);
    for (uint32_t j = first; j < first + count; j++)
    {
        op->bind(op->stmt, j);
        if (sqlite3_step(op->stmt) != SQLITE_DONE || sqlite3_changes(sq) != 1)
        {
            return (int)j;
        }
        sqlite3_reset(op->stmt);
    }
    if (sqlite3_step(op->commit) != SQLITE_DONE)
    {
        return -2;
    }
    sqlite3_reset(op->commit);
    return 0;
}

/* Runs an SQLite write per row from first on, per_txn rows per transaction
 * (statements prepared once, as for the runtime's compiled functions). */
static double sq_rate(const char *sql, void (*bind)(sqlite3_stmt *, uint32_t), uint32_t first, uint32_t total,
                      uint32_t per_txn, const char *what)
{
    sq_op_t op = {sq_prep(sql), bind, sq_prep("BEGIN"), sq_prep("COMMIT")};
    double rate = bench_batches(sq_batch, &op, first, total, per_txn, what);
    sqlite3_finalize(op.stmt);
    sqlite3_finalize(op.begin);
    sqlite3_finalize(op.commit);
    return rate;
}

/* Bound values stay in static rows until the statement is stepped. */
static void sq_bind_insert(sqlite3_stmt *ins, uint32_t j)
{
    static vtor_sensor_row_t row;
    make_row(j, &row);
    sqlite3_bind_int64(ins, 1, row.id);
    sqlite3_bind_int64(ins, 2, row.reading);
    sqlite3_bind_blob(ins, 3, row.label, (int)sizeof(row.label), SQLITE_STATIC);
}

static double sq_insert(uint32_t per_txn)
{
    sensor_sq_open();
    return sq_rate("INSERT INTO sensor VALUES (?, ?, ?)", sq_bind_insert, 1U, ROWS, per_txn, "sqlite insert");
}

/* The whole row into a row structure: the same work as the runtime's get. */
static uint64_t sq_take_row(sqlite3_stmt *q)
{
    vtor_sensor_row_t row;
    memset(&row, 0, sizeof(row));
    row.id = (uint32_t)sqlite3_column_int64(q, 0);
    row.reading = (int32_t)sqlite3_column_int64(q, 1);
    memcpy(row.label, sqlite3_column_blob(q, 2), sizeof(row.label));
    return (uint32_t)row.reading;
}

/* The timed loop of every SQLite lookup figure: GETS random keys in one read
 * transaction, each bound to the prepared statement, which must find a row;
 * take says what the row adds to the sum. Returns lookups per second. */
static double sq_lookups(const char *sql, void (*bind)(sqlite3_stmt *, uint32_t), uint64_t (*take)(sqlite3_stmt *),
                         const char *what)
{
    sqlite3_stmt *q = sq_prep(sql);
    uint64_t sum = 0;
    double t0;
    double dt;
    sq_exec("BEGIN");
    t0 = now();
    for (uint32_t i = 0; i < GETS; i++)
    {
        bind(q, rnd_key());
        if (sqlite3_step(q) != SQLITE_ROW)
        {
            die(what, i);
        }
        sum += take(q);
        sqlite3_reset(q);
    }
    dt = now() - t0;
    sq_exec("COMMIT");
    sqlite3_finalize(q);
    if (sum == 42U)
    {
        printf("\n");
    }
    return (double)GETS / dt;
}

static void sq_bind_key(sqlite3_stmt *q, uint32_t key)
{
    sqlite3_bind_int64(q, 1, key);
}

static double sq_gets(void)
{
    return sq_lookups("SELECT id, reading, label FROM sensor WHERE id = ?", sq_bind_key, sq_take_row, "sqlite get");
}

static double sq_scans(void)
{
    sqlite3_stmt *scan = sq_prep("SELECT id, reading, label FROM sensor ORDER BY id");
    uint64_t sum = 0;
    double t0;
    double dt;
    sq_exec("BEGIN");
    t0 = now();
    for (uint32_t s = 0; s < SCANS; s++)
    {
        uint32_t n = 0;
        while (sqlite3_step(scan) == SQLITE_ROW)
        {
            sum += sq_take_row(scan);
            n++;
        }
        if (n != ROWS)
        {
            die("sqlite scan", n);
        }
        sqlite3_reset(scan);
    }
    dt = now() - t0;
    sq_exec("COMMIT");
    sqlite3_finalize(scan);
    if (sum == 42U)
    {
        printf("\n");
    }
    return (double)ROWS * SCANS / dt;
}

/* ---- A table with two secondary indexes ------------------------------------------------ */
/* Table tagged has a non-unique index on reading (20 rows share each value)
 * and a unique one on label; SQLite gets the same two indexes. Inserts keep
 * both; lookups go through each index to the primary key. */

static void make_tagged(uint32_t i, vtor_tagged_row_t *r)
{
    vtor_sensor_row_t s;
    make_row(i, &s);
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->reading = (int32_t)(i % (ROWS / 20U));
    memcpy(r->label, s.label, sizeof(r->label));
}

static vtor_status_t ix_insert_op(vtor_txn_t *txn, uint32_t i)
{
    vtor_tagged_row_t row;
    make_tagged(i, &row);
    return vtor_tagged_insert(txn, &row);
}

static double ix_vt_insert(uint32_t per_txn)
{
    return vt_fill(ix_insert_op, per_txn, "vtor indexed insert transaction");
}

/* ctx: the sum of the keys found; unique lookups by label, or non-unique
 * lookups by reading (the smallest key among the rows of that reading). */
static vtor_status_t ix_unique_fn(vtor_txn_t *txn, void *ctx)
{
    uint64_t *sum = (uint64_t *)ctx;
    for (uint32_t i = 0; i < GETS; i++)
    {
        vtor_tagged_row_t row;
        uint32_t pk = 0;
        vtor_status_t st;
        make_tagged(rnd_key(), &row);
        st = vtor_index_tagged_tagged_by_label_lookup(txn, row.label, &pk);
        if (st != VTOR_OK || pk != row.id)
        {
            return st == VTOR_OK ? VTOR_ERR_CORRUPT : st;
        }
        *sum += pk;
    }
    return VTOR_OK;
}

static vtor_status_t ix_multi_fn(vtor_txn_t *txn, void *ctx)
{
    uint64_t *sum = (uint64_t *)ctx;
    for (uint32_t i = 0; i < GETS; i++)
    {
        uint32_t pk = 0;
        int32_t reading = (int32_t)(rnd_key() % (ROWS / 20U));
        vtor_status_t st = vtor_index_tagged_tagged_by_reading_lookup(txn, reading, &pk);
        if (st != VTOR_OK)
        {
            return st;
        }
        *sum += pk;
    }
    return VTOR_OK;
}

static void ix_sq_open(void)
{
    sensor_sq_open();
    sq_exec("CREATE TABLE tagged (id INTEGER PRIMARY KEY, reading INTEGER NOT NULL, label BLOB NOT NULL)");
    sq_exec("CREATE INDEX tagged_by_reading ON tagged (reading)");
    sq_exec("CREATE UNIQUE INDEX tagged_by_label ON tagged (label)");
}

static void ix_sq_bind_insert(sqlite3_stmt *ins, uint32_t j)
{
    static vtor_tagged_row_t row;
    make_tagged(j, &row);
    sqlite3_bind_int64(ins, 1, row.id);
    sqlite3_bind_int64(ins, 2, row.reading);
    sqlite3_bind_blob(ins, 3, row.label, (int)sizeof(row.label), SQLITE_STATIC);
}

static double ix_sq_insert(uint32_t per_txn)
{
    ix_sq_open();
    return sq_rate("INSERT INTO tagged VALUES (?, ?, ?)", ix_sq_bind_insert, 1U, ROWS, per_txn,
                   "sqlite indexed insert");
}

/* Bound values stay in static rows until the statement is stepped. */
static void ix_sq_bind_label(sqlite3_stmt *q, uint32_t key)
{
    static vtor_tagged_row_t row;
    make_tagged(key, &row);
    sqlite3_bind_blob(q, 1, row.label, (int)sizeof(row.label), SQLITE_STATIC);
}

static void ix_sq_bind_reading(sqlite3_stmt *q, uint32_t key)
{
    vtor_tagged_row_t row;
    make_tagged(key, &row);
    sqlite3_bind_int64(q, 1, row.reading);
}

static uint64_t ix_sq_take_id(sqlite3_stmt *q)
{
    return (uint64_t)sqlite3_column_int64(q, 0);
}

static double ix_sq_lookups(bool unique)
{
    return unique ? sq_lookups("SELECT id FROM tagged WHERE label = ?", ix_sq_bind_label, ix_sq_take_id,
                               "sqlite index lookup")
                  : sq_lookups("SELECT id FROM tagged WHERE reading = ? ORDER BY id LIMIT 1", ix_sq_bind_reading,
                               ix_sq_take_id, "sqlite index lookup");
}

/* ---- Updates and deletes on the indexed table ------------------------------------------- */
/* Run on table tagged as the indexed inserts left it (ROWS rows in both
 * databases). An update moves a row to another reading and another label, so
 * both index entries change; deletes take rows in a scattered order. Row k
 * takes the values of row k + ROWS + 1: with ROWS a multiple of the number of
 * readings, k + ROWS alone would keep k's reading. */

#define CHANGES 20000U

/* The i-th row touched: scattered over 1..ROWS, each once. */
static uint32_t changed_key(uint32_t i)
{
    return (uint32_t)(((uint64_t)i * 7919U) % ROWS) + 1U;
}

/* Row i of an update moves to another reading and another label. */
static vtor_status_t ud_update_op(vtor_txn_t *txn, uint32_t i)
{
    uint32_t k = changed_key(i);
    vtor_tagged_row_t row;
    make_tagged(k + ROWS + 1U, &row);
    row.id = k;
    return vtor_tagged_update(txn, &row);
}

static vtor_status_t ud_delete_op(vtor_txn_t *txn, uint32_t i)
{
    return vtor_tagged_delete(txn, changed_key(i));
}

/* Updates (or deletes) CHANGES rows from the first'th, per_txn per transaction. */
static double ud_vt(uint32_t first, uint32_t per_txn, bool del)
{
    vt_row_op_t op = del ? ud_delete_op : ud_update_op;
    return bench_batches(vt_batch, &op, first, CHANGES, per_txn,
                         del ? "vtor indexed delete transaction" : "vtor indexed update transaction");
}

static void ud_sq_bind_update(sqlite3_stmt *q, uint32_t j)
{
    uint32_t k = changed_key(j);
    static vtor_tagged_row_t row;
    make_tagged(k + ROWS + 1U, &row);
    sqlite3_bind_int64(q, 1, row.reading);
    sqlite3_bind_blob(q, 2, row.label, (int)sizeof(row.label), SQLITE_STATIC);
    sqlite3_bind_int64(q, 3, k);
}

static void ud_sq_bind_delete(sqlite3_stmt *q, uint32_t j)
{
    sqlite3_bind_int64(q, 1, changed_key(j));
}

static double ud_sq(uint32_t first, uint32_t per_txn, bool del)
{
    return del ? sq_rate("DELETE FROM tagged WHERE id = ?", ud_sq_bind_delete, first, CHANGES, per_txn,
                         "sqlite indexed delete")
               : sq_rate("UPDATE tagged SET reading = ?, label = ? WHERE id = ?", ud_sq_bind_update, first, CHANGES,
                         per_txn, "sqlite indexed update");
}

/* ---- Report ---------------------------------------------------------------------------- */

static void line(const char *what, double vt, double sqv)
{
    printf("%-34s %12.0f %12.0f %7.2fx\n", what, vt, sqv, vt / sqv);
}

int main(void)
{
    const char *dir = sq_place("table_bench");
    double vt1, vtb, vtg, vts, sq1, sqb, sqg, sqs;
    double ix1, ixs1, ixb, ixsb, ixu, ixsu, ixm, ixsm;
    double up1, ups1, upb, upsb, de1, des1, deb, desb;

    vt1 = vt_insert(1U);
    sq1 = sq_insert(1U);
    vtb = vt_insert(BATCH);
    sqb = sq_insert(BATCH);
    vtg = vt_reads(vt_get_fn, GETS);
    sqg = sq_gets();
    vts = vt_reads(vt_scan_fn, ROWS * SCANS);
    sqs = sq_scans();
    ix1 = ix_vt_insert(1U);
    ixs1 = ix_sq_insert(1U);
    ixb = ix_vt_insert(BATCH);
    ixsb = ix_sq_insert(BATCH);
    ixu = vt_reads(ix_unique_fn, GETS);
    ixsu = ix_sq_lookups(true);
    ixm = vt_reads(ix_multi_fn, GETS);
    ixsm = ix_sq_lookups(false);
    /* on the rows the indexed inserts left in both databases */
    up1 = ud_vt(0U, 1U, false);
    ups1 = ud_sq(0U, 1U, false);
    upb = ud_vt(CHANGES, BATCH, false);
    upsb = ud_sq(CHANGES, BATCH, false);
    de1 = ud_vt(2U * CHANGES, 1U, true);
    des1 = ud_sq(2U * CHANGES, 1U, true);
    deb = ud_vt(3U * CHANGES, BATCH, true);
    desb = ud_sq(3U * CHANGES, BATCH, true);
    sq_close();

    printf("Table API, %u rows of table sensor (%zu-byte row), RAM device with an 8 MiB cache vs files in %s\n", ROWS,
           sizeof(vtor_sensor_row_t), dir);
    printf("SQLite %s: WAL, synchronous=NORMAL, prepared statements", sqlite3_libversion());
    printf("\nrates in operations per second; ratio = this runtime / other\n\n");
    printf("%-34s %12s %12s %8s", "", "vantorel", "SQLite", "ratio");
    printf("\n");
    line("insert, 1 row per transaction", vt1, sq1);
    line("insert, 1,000 rows per transaction", vtb, sqb);
    line("random point get", vtg, sqg);
    line("full scan (rows/s)", vts, sqs);
    printf("\nTable tagged (%zu-byte row) with two secondary indexes, non-unique on reading, unique on label\n",
           sizeof(vtor_tagged_row_t));
    line("indexed insert, 1 row per txn", ix1, ixs1);
    line("indexed insert, 1,000 rows per txn", ixb, ixsb);
    line("unique index lookup", ixu, ixsu);
    line("non-unique index lookup", ixm, ixsm);
    line("indexed update, 1 row per txn", up1, ups1);
    line("indexed update, 1,000 rows per txn", upb, upsb);
    line("indexed delete, 1 row per txn", de1, des1);
    line("indexed delete, 1,000 rows per txn", deb, desb);
    printf("\ngoals: inserts >= 2x SQLite, gets and scans >= 3x SQLite, indexed inserts, updates, deletes and index "
           "lookups >= 2x "
           "SQLite\n");
    return 0;
}
