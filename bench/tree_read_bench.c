/* Read-side benchmark of the generated tree on a RAM device: point lookups
 * of random keys and full scans at 10,000 and 100,000 rows, beside SQLite on
 * the same rows, and the RAM a user must give (handle and iterator sizes).
 * A program, not a test: it prints figures and ratios. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "bench_common.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

/* Used when build writes the nodes and again when run_vtor reads them. The one SEQ value goes into
   the records, the block tags and the superblock's commit sequence, so change it only here. */
#define OWNER VTOR_OWNER_TABLE(0)
#define SEQ UINT64_C(100)
#define VLEN 16U

static vtor_db_t g_db;

/* Puts the global handle together by hand instead of formatting a device. The memset wipes all
   state of the previous run, so the callbacks, the cache setup, the commit sequence and the init
   magic have to follow it. */
static void db_open(void)
{
    bench_ram_erase_all();
    memset(&g_db, 0, sizeof g_db);
    g_db.read_fn = bench_ram_read;
    g_db.erase_fn = bench_ram_erase;
    g_db.write_fn = bench_ram_write;
    if (vtor_rcache_setup_(&g_db) != VTOR_OK)
    {
        abort();
    }
    g_db.superblock.commit_seq = SEQ;
    g_db.init_magic = VTOR_INIT_MAGIC;
}

/* ---- A committed tree of n rows written record by record ---------------------- */
static void key_of(uint32_t i, uint8_t k[4])
{
    k[0] = (uint8_t)(i >> 24);
    k[1] = (uint8_t)(i >> 16);
    k[2] = (uint8_t)(i >> 8);
    k[3] = (uint8_t)i;
}

/* Allocates a block and starts it in the cache, ready for append. Failure aborts, so callers use
   the returned reference unchecked. */
static vtor_block_ref_t new_node(void)
{
    vtor_block_ref_t ref;
    if (vtor_alloc_block_ref(&g_db, 1U, &ref) != VTOR_OK
        || vtor_cache_init_block(&g_db.rcache, &ref, 1U, OWNER) != VTOR_CACHE_OK)
    {
        abort();
    }
    ref.tag = SEQ;
    return ref;
}

static void append(const vtor_block_ref_t *ref, uint8_t type, const void *p, uint16_t len)
{
    if (vtor_cache_append_record(&g_db.rcache, ref, 1U, OWNER, type, p, len, SEQ, NULL) != VTOR_CACHE_OK)
    {
        abort();
    }
}

/* Two levels of the tree under construction: one half holds the finished nodes, the other takes
   their parents, and the roles swap after each level. The leaf level is the widest and must fit in
   16384 entries; for 100,000 rows that takes at least 7 rows per leaf (14,286 leaves). */
static vtor_block_ref_t g_level[2][16384];
static uint8_t g_lkey[2][16384][4];

/* Builds bottom-up: full leaves first, then parent levels until a single node is left, which is
   the returned root. rows must be at least 1, as with no leaf there is no root to return. */
static vtor_block_ref_t build(uint32_t rows, uint32_t *out_depth)
{
    /* The space of two record overheads is held back before dividing, which leaves room for the
       empty commit marker after the last row. */
    uint32_t per_leaf = (VTOR_BLOCK_SIZE - 2U * VTOR_RECORD_OVERHEAD) / (VTOR_RECORD_OVERHEAD + 3U + 4U + VLEN);
    uint32_t fanout = VTOR_BETREE_MAX_FANOUT;
    uint32_t nodes = 0U;
    uint32_t i = 0U;
    uint32_t cur = 0U;
    uint32_t depth = 0U;
    uint8_t buf[64];
    while (i < rows)
    {
        vtor_block_ref_t leaf = new_node();
        uint32_t j;
        for (j = 0U; j < per_leaf && i < rows; j++, i++)
        {
            uint8_t k[4];
            uint8_t v[VLEN];
            uint16_t len;
            key_of(i, k);
            memset(v, (int)(i & 0xFFU), VLEN);
            if (j == 0U)
            {
                /* The leaf's smallest key is kept at the same index as its reference and later
                   becomes its pivot in the parent. */
                memcpy(g_lkey[cur][nodes], k, 4);
            }
            len = vtor_pack_leaf_insert(buf, sizeof buf, k, 4U, v, VLEN);
            append(&leaf, (uint8_t)VTOR_REC_LEAF_INSERT, buf, len);
        }
        append(&leaf, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U);
        g_level[cur][nodes++] = leaf;
    }
    /* With a fanout of 16, for example, 100 leaves shrink to 7 nodes and then to 1, giving depth
       2. A tree of one leaf skips the loop and has depth 0. */
    while (nodes > 1U)
    {
        uint32_t up = 0U;
        uint32_t c = 0U;
        while (c < nodes)
        {
            vtor_block_ref_t node = new_node();
            uint32_t j;
            for (j = 0U; j < fanout && c < nodes; j++, c++)
            {
                uint8_t packed[VTOR_FAT_PTR_BYTES_MAX];
                uint16_t len;
                if (j == 0U)
                {
                    /* The parent inherits the smallest key of its first child. It has to be saved
                       here because the pivot written for that child leaves the key out, and the
                       next level up needs it. */
                    memcpy(g_lkey[cur ^ 1U][up], g_lkey[cur][c], 4);
                }
                (void)vtor_block_ref_pack(&g_level[cur][c], 1U, packed);
                /* The first pivot has a zero-length key, which sorts before any other, so the
                   leftmost child has no lower bound. */
                len = vtor_pack_internal_pivot(buf, sizeof buf, g_lkey[cur][c], j == 0U ? 0U : 4U, packed, 1U);
                append(&node, (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, len);
            }
            append(&node, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U);
            g_level[cur ^ 1U][up++] = node;
        }
        nodes = up;
        cur ^= 1U;
        depth++;
    }
    *out_depth = depth;
    return g_level[cur][0];
}

/* Xorshift state, which must never be zero, since shifts and XORs would then yield zero forever.
   It runs on through all measurements, so the two engines look up different keys from one
   sequence. */
static uint32_t g_rng = 2463534242U;
static uint32_t rnd(void)
{
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return g_rng;
}

/* run_vtor and run_sqlite each fill their own fields of the same result, and main prints the
   ratios from it. */
typedef struct
{
    double lookup_ns;
    double scan_ns_per_row;
    double nodes_per_lookup;
    double scan_blocks_per_row;
    double scan_cold_ns_per_row;
    uint32_t depth;
    double sqlite_lookup_ns;
    double sqlite_scan_ns_per_row;
} result_t;

static void run_vtor(uint32_t rows, uint32_t lookups, result_t *r)
{
    vtor_txn_t txn;
    vtor_block_ref_t root;
    /* Borrows the iterator embedded in the handle, so only one scan at a time may use it. */
    vtor_raw_iter_t *it = &g_db.rebuild_scan_buf_;
    uint8_t val[64];
    uint32_t len = 0U;
    uint32_t i;
    uint32_t seen = 0U;
    double t0;
    uint64_t cold_reads = 0U;
    int pass;
    db_open();
    root = build(rows, &r->depth);
    txn.db = &g_db;
    txn.sb = &g_db.superblock;
    /* Nodes read per lookup: device reads from a cold cache. */
    for (i = 0U; i < 200U; i++)
    {
        uint8_t k[4];
        key_of(rnd() % rows, k);
        (void)vtor_cache_invalidate_all(&g_db.rcache);
        /* Cleared for each lookup, after the cache is emptied, so that only this lookup's reads
           are added to cold_reads. */
        bench_reads = 0U;
        if (vtor_betree_lookup(&txn, &root, 1U, k, 4U, val, sizeof val, &len, OWNER) != VTOR_OK)
        {
            fprintf(stderr, "lookup failed\n");
            exit(1);
        }
        cold_reads += bench_reads;
    }
    /* Device reads become nodes: with 2 device blocks per logical block, 1,200 reads over 200
       lookups give 3.00 nodes. */
    r->nodes_per_lookup = (double)cold_reads / 200.0 / (double)VTOR_BLOCKS_PER_LOGICAL;
    t0 = now();
    for (i = 0U; i < lookups; i++)
    {
        uint8_t k[4];
        key_of(rnd() % rows, k);
        if (vtor_betree_lookup(&txn, &root, 1U, k, 4U, val, sizeof val, &len, OWNER) != VTOR_OK)
        {
            fprintf(stderr, "lookup failed\n");
            exit(1);
        }
    }
    /* Seconds to nanoseconds per lookup: 0.05 s for 100,000 lookups is 500 ns. Key generation is
       inside the timed span, as it is for SQLite. */
    r->lookup_ns = (now() - t0) * 1e9 / lookups;
    /* Full scans: first from a cold cache (every node comes from the device),
     * then again with whatever the cache kept. */
    for (pass = 0; pass < 2; pass++)
    {
        seen = 0U;
        if (pass == 0)
        {
            (void)vtor_cache_invalidate_all(&g_db.rcache);
        }
        bench_reads = 0U;
        t0 = now();
        if (vtor_raw_scan_open(&txn, &root, 1U, 0U, OWNER, it) != VTOR_OK)
        {
            exit(1);
        }
        /* Any status other than VTOR_OK ends the loop, an error as well as the end of the data.
           The row count check below tells them apart. */
        while (vtor_raw_scan_next(&txn, it, NULL, 0U, NULL, val, sizeof val, &len) == VTOR_OK)
        {
            seen++;
        }
        if (pass == 0)
        {
            r->scan_cold_ns_per_row = (now() - t0) * 1e9 / rows;
            r->scan_blocks_per_row = (double)bench_reads / (double)VTOR_BLOCKS_PER_LOGICAL / (double)rows;
        }
        else
        {
            r->scan_ns_per_row = (now() - t0) * 1e9 / rows;
        }
        if (seen != rows)
        {
            fprintf(stderr, "scan returned %u of %u rows\n", (unsigned)seen, (unsigned)rows);
            exit(1);
        }
    }
}

/* Loads the same keys and value bytes into an in-memory database, inserting inside one
   transaction, then times lookups and an ordered scan. */
static void run_sqlite(uint32_t rows, uint32_t lookups, result_t *r)
{
    sqlite3 *db = NULL;
    sqlite3_stmt *st = NULL;
    uint8_t v[VLEN];
    uint32_t i;
    uint32_t seen = 0U;
    double t0;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK)
    {
        exit(1);
    }
    (void)sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB); BEGIN;", NULL, NULL, NULL);
    (void)sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, NULL);
    for (i = 0U; i < rows; i++)
    {
        memset(v, (int)(i & 0xFFU), VLEN);
        sqlite3_bind_int64(st, 1, i);
        /* SQLITE_STATIC makes SQLite keep the pointer rather than a copy, so v may change only
           after the step and reset of this row. */
        sqlite3_bind_blob(st, 2, v, VLEN, SQLITE_STATIC);
        (void)sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    (void)sqlite3_exec(db, "COMMIT;", NULL, NULL, NULL);
    (void)sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &st, NULL);
    t0 = now();
    for (i = 0U; i < lookups; i++)
    {
        sqlite3_bind_int64(st, 1, rnd() % rows);
        if (sqlite3_step(st) != SQLITE_ROW)
        {
            exit(1);
        }
        (void)sqlite3_column_blob(st, 0);
        /* The statement must be reset before the next key can be bound to it. */
        sqlite3_reset(st);
    }
    r->sqlite_lookup_ns = (now() - t0) * 1e9 / lookups;
    sqlite3_finalize(st);
    (void)sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &st, NULL);
    t0 = now();
    while (sqlite3_step(st) == SQLITE_ROW)
    {
        (void)sqlite3_column_blob(st, 1);
        seen++;
    }
    r->sqlite_scan_ns_per_row = (now() - t0) * 1e9 / rows;
    sqlite3_finalize(st);
    sqlite3_close(db);
    /* Also catches failed inserts, whose step results are ignored above. */
    if (seen != rows)
    {
        exit(1);
    }
}

int main(void)
{
    /* Smaller size first: the closing growth figures divide r[1] by r[0]. */
    const uint32_t sizes[2] = {10000U, 100000U};
    result_t r[2];
    int s;
    printf("tree read benchmark: %u-byte blocks, cache %u blocks, RAM device, 4-byte keys, %u-byte values\n",
           (unsigned)VTOR_BLOCK_SIZE, (unsigned)VTOR_CACHE_BLOCKS, (unsigned)VLEN);
    for (s = 0; s < 2; s++)
    {
        memset(&r[s], 0, sizeof r[s]);
        run_vtor(sizes[s], 100000U, &r[s]);
        run_sqlite(sizes[s], 100000U, &r[s]);
        printf("%6u rows: depth %u (internal levels), nodes read per lookup %.2f (limit depth+1 = %u)\n",
               (unsigned)sizes[s], (unsigned)r[s].depth, r[s].nodes_per_lookup, (unsigned)r[s].depth + 1U);
        printf("             lookup %8.0f ns   sqlite %8.0f ns   ratio %.2f\n", r[s].lookup_ns, r[s].sqlite_lookup_ns,
               r[s].lookup_ns / r[s].sqlite_lookup_ns);
        printf("             scan (cold cache) %6.0f ns/row, nodes loaded per row %.4f\n", r[s].scan_cold_ns_per_row,
               r[s].scan_blocks_per_row);
        printf("             scan (warm cache) %6.0f ns/row   sqlite %6.0f ns/row   ratio %.2f\n",
               r[s].scan_ns_per_row, r[s].sqlite_scan_ns_per_row, r[s].scan_ns_per_row / r[s].sqlite_scan_ns_per_row);
    }
    /* Cost per row, so a scan that grows linearly stays near 1x; 120 ns against 100 ns prints
       1.20x. */
    printf("full-scan cost per row, 100k vs 10k rows, cold cache: %.2fx (goal <= 1.5x); warm cache: %.2fx\n",
           r[1].scan_cold_ns_per_row / r[0].scan_cold_ns_per_row, r[1].scan_ns_per_row / r[0].scan_ns_per_row);
    /* The handle's size already includes the raw iterator embedded in it. */
    printf("RAM of this build: sizeof(vtor_db_t) %zu, vtor_raw_iter_t %zu, vtor_prefix_iter_t %zu, "
           "vtor_range_iter_t %zu bytes\n",
           sizeof(vtor_db_t), sizeof(vtor_raw_iter_t), sizeof(vtor_prefix_iter_t), sizeof(vtor_range_iter_t));
    return 0;
}
