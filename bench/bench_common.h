/* What the benchmark programs share: the clock, the failure exit and a RAM
 * device behind the runtime's medium callbacks (with a count of reads, so a
 * program can tell how many blocks an operation loaded). Include after the
 * generated runtime. */
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Seconds of processor time of this process (system time included), so that
 * other load on the machine does not count. */
static inline double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static inline void die(const char *what, long code)
{
    fprintf(stderr, "benchmark: %s failed (%ld)\n", what, code);
    exit(1);
}

/* One batch of a timed run: operations first .. first + count - 1, in one
 * transaction of the system under test; 0, or a code for the failure. */
typedef int (*bench_batch_fn)(void *ctx, uint32_t first, uint32_t count);

/* The timed loop every write figure shares: total operations from first on,
 * per_txn per batch; returns operations per second. A failed batch ends the
 * program with what and its code. */
static inline double bench_batches(bench_batch_fn fn, void *ctx, uint32_t first, uint32_t total, uint32_t per_txn,
                                   const char *what)
{
    double t0 = now();
    uint32_t i;
    for (i = first; i < first + total; i += per_txn)
    {
        int rc = fn(ctx, i, per_txn);
        if (rc != 0)
        {
            die(what, rc);
        }
    }
    return (double)total / (now() - t0);
}

/* ---- RAM device of the generated geometry -------------------------------- */

static uint8_t *bench_dev;
static uint64_t bench_reads;
/* What the RAM device took: bytes programmed and blocks erased. */
static uint64_t bench_programmed;
static uint64_t bench_erases;

static inline vtor_status_t bench_ram_read(uint64_t block, uint32_t off, void *buf, uint32_t len, void *ctx)
{
    (void)ctx;
    bench_reads++;
    memcpy(buf, bench_dev + block * VTOR_PHYSICAL_BLOCK_SIZE + off, len);
    return VTOR_OK;
}

static inline vtor_status_t bench_ram_write(uint64_t block, uint32_t off, const void *buf, uint32_t len, void *ctx)
{
    (void)ctx;
    bench_programmed += len;
    memcpy(bench_dev + block * VTOR_PHYSICAL_BLOCK_SIZE + off, buf, len);
    return VTOR_OK;
}

static inline vtor_status_t bench_ram_erase(uint64_t block, void *ctx)
{
    (void)ctx;
    bench_erases++;
    memset(bench_dev + block * VTOR_PHYSICAL_BLOCK_SIZE, 0xFF, VTOR_PHYSICAL_BLOCK_SIZE);
    return VTOR_OK;
}

/* The device erased (allocated on first use). */
static inline void bench_ram_erase_all(void)
{
    size_t bytes = (size_t)VTOR_PHYSICAL_BLOCK_COUNT * VTOR_PHYSICAL_BLOCK_SIZE;
    if (bench_dev == NULL && (bench_dev = (uint8_t *)malloc(bytes)) == NULL)
    {
        die("malloc", 0);
    }
    memset(bench_dev, 0xFF, bytes);
}

/* ---- Read benchmarks: rows, tallies and the timed read transaction -------- */

/* The rows' pseudo-random columns, the same on both sides. */
static inline uint32_t bench_mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352DU;
    x ^= x >> 15;
    x *= 0x846CA68BU;
    x ^= x >> 16;
    return x;
}

/* What a timed run of one query adds up: executions, rows, a checksum of the
 * rows that keeps the work from being optimised away, and rows out of order
 * (of a sorted result). */
typedef struct
{
    uint32_t runs;
    uint64_t rows;
    int64_t sum;
    uint64_t faults;
} bench_tally_t;

/* Drains an opened iterator of query q into a row of its type named row,
 * running on_row for each; a failure returns from the enclosing function. */
#define BENCH_DRAIN(q, txn, it, st, row, on_row)                                                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        vtor_query_##q##_row_t row;                                                                                    \
        while ((st) == VTOR_OK && ((st) = vtor_query_##q##_next((txn), &(it), &row)) == VTOR_OK)                       \
        {                                                                                                              \
            on_row;                                                                                                    \
        }                                                                                                              \
        if ((st) != VTOR_DONE)                                                                                         \
        {                                                                                                              \
            return (st);                                                                                               \
        }                                                                                                              \
    } while (0)

/* Rows a load transaction writes. */
#define BENCH_LOAD_BATCH 1000U

/* Defines the write transaction function name that inserts the batch of rows
 * from first on (at most to last) of table, made by make(i, &row); the ctx
 * points to first, as bench_load passes it. */
#define BENCH_INSERT_FN(name, table, make, last)                                                                       \
    static vtor_status_t name(vtor_txn_t *txn, void *ctx)                                                              \
    {                                                                                                                  \
        uint32_t first = *(const uint32_t *)ctx;                                                                       \
        for (uint32_t i = first; i < first + BENCH_LOAD_BATCH && i <= (last); i++)                                     \
        {                                                                                                              \
            vtor_##table##_row_t row;                                                                                  \
            make(i, &row);                                                                                             \
            vtor_status_t st = vtor_##table##_insert(txn, &row);                                                       \
            if (st != VTOR_OK)                                                                                         \
            {                                                                                                          \
                return st;                                                                                             \
            }                                                                                                          \
        }                                                                                                              \
        return VTOR_OK;                                                                                                \
    }

/* Formats db on the RAM device and fills it: fn gets the first row of each
 * batch (of rows 1 .. rows), one write transaction each. */
static inline void bench_load(vtor_db_t *db, vtor_txn_fn fn, uint32_t rows)
{
    bench_ram_erase_all();
    memset(db, 0, sizeof(*db));
    vtor_status_t st = vtor_format(db, bench_ram_read, bench_ram_erase, bench_ram_write, NULL, NULL, 0x9E7B3ULL);
    if (st != VTOR_OK)
    {
        die("vtor_format", st);
    }
    for (uint32_t first = 1U; first <= rows; first += BENCH_LOAD_BATCH)
    {
        st = vtor_transaction_write(db, fn, &first);
        if (st != VTOR_OK)
        {
            die("vtor load", st);
        }
    }
}

/* Executions per second of runs executions of fn (which gets the tally) in
 * one read transaction. */
static inline double bench_read_rate(vtor_db_t *db, vtor_txn_fn fn, uint32_t runs, bench_tally_t *t)
{
    memset(t, 0, sizeof(*t));
    t->runs = runs;
    double t0 = now();
    vtor_status_t st = vtor_transaction_read(db, fn, t);
    double dt = now() - t0;
    if (st != VTOR_OK)
    {
        die("vtor query", st);
    }
    return (double)runs / dt;
}

/* Both sides returned the same rows (and neither out of order), or the
 * program ends. */
static inline void bench_same_rows(const char *what, const bench_tally_t *here, const bench_tally_t *sq)
{
    if (here->rows != sq->rows || here->sum != sq->sum || here->faults != 0U || sq->faults != 0U)
    {
        fprintf(stderr, "benchmark: %s: %llu rows (sum %lld, %llu out of order) here, %llu rows (sum %lld) in SQLite\n",
                what, (unsigned long long)here->rows, (long long)here->sum, (unsigned long long)here->faults,
                (unsigned long long)sq->rows, (long long)sq->sum);
        exit(1);
    }
}

#endif /* BENCH_COMMON_H */
