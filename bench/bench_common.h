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
    memcpy(bench_dev + block * VTOR_PHYSICAL_BLOCK_SIZE + off, buf, len);
    return VTOR_OK;
}

static inline vtor_status_t bench_ram_erase(uint64_t block, void *ctx)
{
    (void)ctx;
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

#endif /* BENCH_COMMON_H */
