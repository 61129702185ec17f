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

/* With FIT_WEAR set: where the measured commits' pages and erases go. A program is counted in
 * pages under the kind of node its block holds (the type of record 0): in a
 * tree node as a new node (compaction, split, new root) when the block was
 * erased in the same commit, else as an append, and an appended range that
 * holds nothing but commit markers apart. An erase counts under the kind its
 * block is next written as. */
enum
{
    FIT_ROLE_RING,
    FIT_ROLE_BITMAP,
    FIT_ROLE_LEAF_APPEND,
    FIT_ROLE_LEAF_MARKERS,
    FIT_ROLE_LEAF_NEW,
    FIT_ROLE_INNER_APPEND,
    FIT_ROLE_INNER_MARKERS,
    FIT_ROLE_INNER_NEW,
    FIT_ROLE_OTHER,
    FIT_ROLES
};
static const char *const fit_role_names[FIT_ROLES] = {
    "superblock ring", "bitmap chunks", "leaf records",   "leaf markers only", "new leaves",
    "pivot records",   "pivot markers only", "new inner nodes", "other"};
/* Sub-kinds follow the leaf kinds at the same distance for inner nodes. */
#define FIT_ROLE_INNER_SHIFT (FIT_ROLE_INNER_APPEND - FIT_ROLE_LEAF_APPEND)

static struct
{
    bool on;
    uint32_t commit;
    uint64_t pages[FIT_ROLES];
    uint64_t erases[FIT_ROLES];
    uint32_t *erased_in; /* per device block: 1 + the commit of its last erase, 0 for none */
    uint8_t *erase_owed; /* per device block: an erase not yet given a kind */
} fit_wear;

/* Whether every record that starts in [from, to) of the block image is a
 * commit marker (and one does); padding skips to the next page. */
static bool fit_markers_only(const uint8_t *blk, uint32_t from, uint32_t to)
{
    const uint32_t page = VTOR_PROGRAM_PAGE_SIZE > 0U ? VTOR_PROGRAM_PAGE_SIZE : 1U;
    uint32_t off = 0U;
    bool seen = false;
    while (off + VTOR_RECORD_OVERHEAD <= VTOR_PHYSICAL_BLOCK_SIZE && off < to)
    {
        if (blk[off] == 0xFFU)
        {
            off = (off / page + 1U) * page;
            continue;
        }
        if (off >= from)
        {
            if (blk[off] != 0x42U)
            {
                return false;
            }
            seen = true;
        }
        off += VTOR_RECORD_OVERHEAD + ((uint32_t)blk[off + 1U] | ((uint32_t)blk[off + 2U] << 8));
    }
    return seen;
}

/* Record types by their codes on the medium (the runtime's names are
 * internal): 0x01/0x02 superblock image/delta, 0x03 bitmap chunk, 0x10-0x12
 * leaf records, 0x20 pivot, 0x42 commit marker. */
static int fit_role_of(uint32_t block, uint32_t from, uint32_t to)
{
    const uint8_t *blk = flashsim_block(&sim, block);
    int shift = blk[0] == 0x20U ? FIT_ROLE_INNER_SHIFT : 0;
    if (blk[0] == 0x01U || blk[0] == 0x02U)
    {
        return FIT_ROLE_RING;
    }
    if (blk[0] == 0x03U)
    {
        return FIT_ROLE_BITMAP;
    }
    if (blk[0] < 0x10U || (blk[0] > 0x12U && blk[0] != 0x20U))
    {
        return FIT_ROLE_OTHER;
    }
    if (fit_wear.erased_in[block] == fit_wear.commit + 1U)
    {
        return FIT_ROLE_LEAF_NEW + shift;
    }
    return (fit_markers_only(blk, from, to) ? FIT_ROLE_LEAF_MARKERS : FIT_ROLE_LEAF_APPEND) + shift;
}

static vtor_status_t fit_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    vtor_status_t st = flashsim_vtor_write(block_id, offset, data, len, ctx);
    const uint32_t b = (uint32_t)block_id;
    const uint32_t page = VTOR_PROGRAM_PAGE_SIZE > 0U ? VTOR_PROGRAM_PAGE_SIZE : len;
    int role;
    if (!fit_wear.on || st != VTOR_OK || len == 0U)
    {
        return st;
    }
    role = fit_role_of(b, offset, offset + len);
    fit_wear.pages[role] += (len + page - 1U) / page;
    fit_wear.erases[role] += fit_wear.erase_owed[b];
    fit_wear.erase_owed[b] = 0U;
    return st;
}

static vtor_status_t fit_erase(uint64_t block_id, void *ctx)
{
    vtor_status_t st = flashsim_vtor_erase(block_id, ctx);
    const uint32_t b = (uint32_t)block_id;
    if (fit_wear.on)
    {
        /* Erased twice before a write: the first has no kind to go by. */
        fit_wear.erases[FIT_ROLE_OTHER] += fit_wear.erase_owed[b];
        fit_wear.erased_in[b] = fit_wear.commit + 1U;
        fit_wear.erase_owed[b] = 1U;
    }
    return st;
}

static void fit_wear_start(void)
{
    fit_wear.on = getenv("FIT_WEAR") != NULL && fit_wear.erased_in != NULL && fit_wear.erase_owed != NULL;
    fit_wear.commit = 0U;
    memset(fit_wear.pages, 0, sizeof fit_wear.pages);
    memset(fit_wear.erases, 0, sizeof fit_wear.erases);
}

static void fit_wear_print(uint32_t commits)
{
    int r;
    for (r = 0; fit_wear.on && r < FIT_ROLES; r++)
    {
        printf("    %-20s %7.3f pages, %6.3f erases per commit\n", fit_role_names[r],
               (double)fit_wear.pages[r] / commits, (double)fit_wear.erases[r] / commits);
    }
    fit_wear.on = false;
}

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
    st = vtor_init(&db, flashsim_vtor_read, fit_erase, fit_write, &sim, NULL);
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
    fit_wear_start();
    for (i = 0U; i < FIT_COMMITS; i++, fit_wear.commit++)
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
    fit_wear_print(FIT_COMMITS);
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
    int rc;
    printf("%s, cache %u blocks, program page %u bytes, %s\n", FIT_SCHEMA_NAME, (unsigned)VTOR_CACHE_BLOCKS,
           (unsigned)VTOR_PROGRAM_PAGE_SIZE, FIT_COMMIT_TABLE);
    print_ram();
    print_code_size();
    if (flashsim_init(&sim, &cfg) != FLASHSIM_OK)
    {
        return 1;
    }
    fit_wear.erased_in = calloc(cfg.block_count, sizeof fit_wear.erased_in[0]);
    fit_wear.erase_owed = calloc(cfg.block_count, 1U);
    memset(&db, 0, sizeof db);
    rc = vtor_format(&db, flashsim_vtor_read, fit_erase, fit_write, &sim, NULL, 7U) != VTOR_OK || fill(rows) != 0 ||
         measure_init(rows) != 0 || measure_commits("one-row insert", insert_fn, rows + 1U, 0U) != 0 ||
         measure_commits("indexed update", update_fn, rows + 1U, 1U) != 0;
    flashsim_destroy(&sim);
    free(fit_wear.erased_in);
    free(fit_wear.erase_owed);
    return rc;
}
