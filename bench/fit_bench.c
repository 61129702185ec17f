/* What one generated configuration asks of a microcontroller, each figure
 * beside the goal it is held to: the handle's RAM and its largest members,
 * RAM per cached block, the scan iterators (each for the speed and the
 * compact build), the reads of vtor_init on a
 * database of FIT_ROWS rows (100,000; 1,000,000 or any other count through
 * the environment), the flash programmed and erased by one-row commits, and
 * the Cortex-M4 code size of the fixed runtime where a cross compiler was
 * found. The schema's rows come from the header named by FIT_SCHEMA_HEADER.
 * A program, not a test: it prints figures. */
#include "vtor.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "fit_ram.h"

#include FIT_SCHEMA_HEADER
#ifdef FIT_M4_TEXT_HEADER
#include FIT_M4_TEXT_HEADER
#endif

#define FIT_DEFAULT_ROWS 100000U
#define FIT_ROWS_PER_FILL_TXN 1000U
#define FIT_COMMITS 2000U

static vtor_db_t db;
static flashsim_t sim;

/* ---- RAM ------------------------------------------------------------- */

static int fit_member_larger(const void *a, const void *b)
{
    const fit_member_t *x = (const fit_member_t *)a;
    const fit_member_t *y = (const fit_member_t *)b;
    return x->bytes < y->bytes ? 1 : (x->bytes > y->bytes ? -1 : 0);
}

static int fit_member_earlier(const void *a, const void *b)
{
    const fit_member_t *x = (const fit_member_t *)a;
    const fit_member_t *y = (const fit_member_t *)b;
    return x->offset > y->offset ? 1 : (x->offset < y->offset ? -1 : 0);
}

/* With FIT_BREAKDOWN set: every listed member of one build's handle at its
 * offset, and what one cache slot and the fixed part of the cache hold. */
static void print_breakdown(const char *build, fit_ram_t *r)
{
    size_t k;
    if (getenv("FIT_BREAKDOWN") == NULL)
    {
        return;
    }
    qsort(r->members, r->member_count, sizeof r->members[0], fit_member_earlier);
    for (k = 0U; k < r->member_count; k++)
    {
        printf("    %-7s handle  %6zu %6zu %s\n", build, r->members[k].offset, r->members[k].bytes, r->members[k].name);
    }
    for (k = 0U; k < sizeof r->slot_parts / sizeof r->slot_parts[0]; k++)
    {
        printf("    %-7s slot    %6zu %6zu %s\n", build, r->slot_parts[k].offset, r->slot_parts[k].bytes, r->slot_parts[k].name);
    }
    for (k = 0U; k < sizeof r->cache_parts / sizeof r->cache_parts[0]; k++)
    {
        printf("    %-7s cache   %6zu %6zu %s\n", build, r->cache_parts[k].offset, r->cache_parts[k].bytes,
               r->cache_parts[k].name);
    }
}

static void print_largest(const char *build, fit_ram_t *r)
{
    size_t k;
    qsort(r->members, r->member_count, sizeof r->members[0], fit_member_larger);
    printf("    largest members, %s:", build);
    for (k = 0U; k < 8U && k < r->member_count; k++)
    {
        printf("%s %s %zu", k > 0U ? "," : "", r->members[k].name, r->members[k].bytes);
    }
    printf("\n");
}

/* Each figure for the speed build (VTOR_COMPACT_CODE 0, as this program's
 * runtime is built) and the compact build (1: firmware built for size). */
static void print_ram(void)
{
    fit_ram_t speed;
    fit_ram_t compact;
    fit_ram_speed(&speed);
    fit_ram_compact(&compact);
    printf("  sizeof(vtor_db_t), %u-byte blocks, %u blocks: speed %zu B, compact %zu B | goal <= 65,536 B\n",
           (unsigned)VTOR_BLOCK_SIZE, (unsigned)VTOR_BLOCK_COUNT, speed.handle, compact.handle);
    print_largest("speed", &speed);
    print_largest("compact", &compact);
    /* A slot holds one cached block; the rest of the cache is fixed. */
    printf("  RAM per cached block (%u-byte block, %u blocks cached): speed %zu B (%.3f bytes per cached byte,"
           " %zu B beside the slots), compact %zu B (%.3f, %zu B beside the slots) | goal <= 1.125\n",
           (unsigned)VTOR_BLOCK_SIZE, (unsigned)VTOR_CACHE_BLOCKS, speed.slot, (double)speed.slot / (double)VTOR_BLOCK_SIZE,
           speed.cache - speed.slot * (size_t)VTOR_CACHE_BLOCKS, compact.slot,
           (double)compact.slot / (double)VTOR_BLOCK_SIZE, compact.cache - compact.slot * (size_t)VTOR_CACHE_BLOCKS);
    print_breakdown("speed", &speed);
    print_breakdown("compact", &compact);
    printf("  scan iterators (table, index (prefix), range, raw): speed %zu, %zu, %zu, %zu B; compact %zu, %zu, %zu,"
           " %zu B | goal <= 2,048 B each\n",
           speed.table_iter, speed.prefix_iter, speed.range_iter, speed.raw_iter, compact.table_iter,
           compact.prefix_iter, compact.range_iter, compact.raw_iter);
}

/* ---- flash ------------------------------------------------------------ */

static vtor_status_t fill_batch(vtor_txn_t *txn, void *ctx)
{
    const uint32_t *first = (const uint32_t *)ctx;
    uint32_t i;
    for (i = 0U; i < FIT_ROWS_PER_FILL_TXN; i++)
    {
        vtor_status_t st = fit_fill_row(txn, first[0] + i);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static int fill(uint32_t rows)
{
    uint32_t first;
    vtor_status_t st = vtor_transaction_write(&db, fit_setup, NULL);
    if (st != VTOR_OK)
    {
        fprintf(stderr, "setup failed: %d\n", (int)st);
        return 1;
    }
    for (first = 1U; first <= rows; first += FIT_ROWS_PER_FILL_TXN)
    {
        st = vtor_transaction_write(&db, fill_batch, &first);
        if (st != VTOR_OK)
        {
            fprintf(stderr,
                    "filling row %u failed: %d (a %u-block device may be too small: configure with a larger"
                    " VANTOREL_FIT_BLOCK_COUNT)\n",
                    (unsigned)first, (int)st, (unsigned)VTOR_BLOCK_COUNT);
            return 1;
        }
    }
    return 0;
}

static int measure_init(uint32_t rows)
{
    vtor_status_t st;
    clock_t t0;
    clock_t t1;
    flashsim_reset_counters(&sim);
    memset(&db, 0, sizeof db);
    t0 = clock();
    st = vtor_init(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL);
    t1 = clock();
    if (st != VTOR_OK)
    {
        fprintf(stderr, "vtor_init failed: %d\n", (int)st);
        return 1;
    }
    printf("  vtor_init on %u rows after a clean commit: %llu block reads, %llu bytes read, %.3f s CPU"
           " | goal: reads in proportion to the last transaction\n",
           (unsigned)rows, (unsigned long long)sim.counters.read_ops, (unsigned long long)sim.counters.bytes_read,
           (double)(t1 - t0) / CLOCKS_PER_SEC);
    return 0;
}

typedef struct
{
    uint32_t key;
    uint32_t version;
} fit_commit_t;

static vtor_status_t insert_fn(vtor_txn_t *txn, void *ctx)
{
    const fit_commit_t *c = (const fit_commit_t *)ctx;
    return fit_insert_one(txn, c->key);
}

static vtor_status_t update_fn(vtor_txn_t *txn, void *ctx)
{
    const fit_commit_t *c = (const fit_commit_t *)ctx;
    return fit_update_indexed(txn, c->key, c->version);
}

/* FIT_COMMITS transactions of one row each through fn; keys from first. */
static int measure_commits(const char *what, vtor_txn_fn fn, uint32_t first, uint32_t version)
{
    uint32_t i;
    flashsim_reset_counters(&sim);
    for (i = 0U; i < FIT_COMMITS; i++)
    {
        fit_commit_t c;
        vtor_status_t st;
        c.key = first + i;
        c.version = version;
        st = vtor_transaction_write(&db, fn, &c);
        if (st != VTOR_OK)
        {
            fprintf(stderr, "%s %u failed: %d\n", what, (unsigned)i, (int)st);
            return 1;
        }
    }
    printf("  %-16s %8.1f bytes programmed, %.3f erases per commit (%u commits)"
           " | goal <= 4,096 B and <= 0.5 erases\n",
           what, (double)sim.counters.bytes_programmed / FIT_COMMITS, (double)sim.counters.erases / FIT_COMMITS,
           (unsigned)FIT_COMMITS);
    return 0;
}

static void print_code_size(void)
{
#ifdef FIT_M4_TEXT
    printf("  Cortex-M4 -Os .text of vtor_runtime.o + vtor_block.o + vtor_records.o: %s | goal <= 65,536 B\n",
           FIT_M4_TEXT);
#else
    printf("  Cortex-M4 -Os .text: not measured (no arm-none-eabi-gcc at configure time) | goal <= 65,536 B\n");
#endif
}

static uint32_t rows_asked(void)
{
    const char *s = getenv("FIT_ROWS");
    unsigned long n = s != NULL ? strtoul(s, NULL, 10) : 0UL;
    return n > 0UL && n < 0xFFFFFFF0UL ? (uint32_t)n : FIT_DEFAULT_ROWS;
}

int main(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(1U);
    uint32_t rows = rows_asked();
    printf("%s, cache %u blocks, program page %u bytes, %s\n", FIT_SCHEMA_NAME, (unsigned)VTOR_CACHE_BLOCKS,
           (unsigned)VTOR_PROGRAM_PAGE_SIZE, FIT_COMMIT_TABLE);
    print_ram();
    print_code_size();
    if (flashsim_init(&sim, &cfg) != FLASHSIM_OK)
    {
        return 1;
    }
    memset(&db, 0, sizeof db);
    if (vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL, 7U) != VTOR_OK ||
        fill(rows) != 0 || measure_init(rows) != 0 ||
        measure_commits("one-row insert", insert_fn, rows + 1U, 0U) != 0 ||
        measure_commits("indexed update", update_fn, rows + 1U, 1U) != 0)
    {
        flashsim_destroy(&sim);
        return 1;
    }
    flashsim_destroy(&sim);
    return 0;
}
