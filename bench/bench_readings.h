/* The readings the query, union and sort benchmarks share: ROWS rows of
 * table reading (id, device, at, value, serial), the same on both sides, and
 * how each side loads and reads them. Define ROWS and DEVICES, then include
 * after bench_common.h and bench_sqlite.h. */
#ifndef BENCH_READINGS_H
#define BENCH_READINGS_H

#include <stdbool.h>

/* Row i (1 .. ROWS), the same in both databases. */
static inline void make_row(uint32_t i, vtor_reading_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->device = bench_mix(i) % DEVICES;
    r->at = (int64_t)i * 10;
    r->value = (int32_t)(bench_mix(i ^ 0x5bd1e995U) % 2000001U) - 1000000;
    (void)snprintf(r->serial, sizeof(r->serial), "S%010u", bench_mix(i + 7U));
}

/* The key of the n-th execution of a query: a row that exists. */
static inline uint32_t key_of(uint32_t n)
{
    return 1U + bench_mix(n * 2654435761U) % ROWS;
}

static vtor_db_t db;

BENCH_INSERT_FN(vt_load_fn, reading, make_row, ROWS)

/* This runtime's database on the RAM device, filled 1,000 rows a transaction. */
static inline void vt_load(void)
{
    bench_load(&db, vt_load_fn, ROWS);
}

/* SQLite's database, filled in one transaction; indexed: with the indexes
 * the schema declares. */
static inline void sq_load(bool indexed)
{
    sq_open();
    sq_exec("CREATE TABLE reading (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, at INTEGER NOT NULL, "
            "value INTEGER NOT NULL, serial TEXT NOT NULL)");
    if (indexed)
    {
        sq_exec("CREATE INDEX reading_by_device ON reading (device)");
        sq_exec("CREATE INDEX reading_by_at ON reading (at)");
        sq_exec("CREATE UNIQUE INDEX reading_by_serial ON reading (serial)");
    }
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
        sq_step_done(ins, "sqlite insert", (long)i);
    }
    sq_exec("COMMIT");
    sqlite3_finalize(ins);
}

/* A result row of all columns (SELECT *) read into a row struct. */
static inline void sq_take_reading(sqlite3_stmt *q, vtor_reading_row_t *r)
{
    r->id = (uint32_t)sqlite3_column_int64(q, 0);
    r->device = (uint32_t)sqlite3_column_int64(q, 1);
    r->at = sqlite3_column_int64(q, 2);
    r->value = (int32_t)sqlite3_column_int64(q, 3);
    const unsigned char *s = sqlite3_column_text(q, 4);
    size_t len = (size_t)sqlite3_column_bytes(q, 4);
    memset(r->serial, 0, sizeof(r->serial));
    memcpy(r->serial, s, len < sizeof(r->serial) ? len : sizeof(r->serial));
}

/* A whole-table row's share of the tally, on both sides. */
#define TALLY_READING(t, r)                                                                                            \
    do                                                                                                                 \
    {                                                                                                                  \
        (t)->rows++;                                                                                                   \
        (t)->sum += (r).value + (int64_t)(r).serial[5];                                                                \
    } while (0)

#endif /* BENCH_READINGS_H */
