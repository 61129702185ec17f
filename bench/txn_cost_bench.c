/* Flash cost of a commit: 10,000 write transactions of one row each (a new
 * key with a 12-byte row, as the sensor table stores it) on the simulated
 * device, counting the bytes programmed and the blocks erased per committed
 * transaction, beside SQLite (WAL, synchronous=FULL) on the same rows: the
 * pages it writes per commit times its page size. Built once for byte mode
 * and once for program-page mode. A program, not a test: it prints figures. */
/* The generated files are compiled on their own: only the public API of
 * vtor.h is used, on the simulated device of the tests (for its counters). */
#include "vtor.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "flashsim.h"
#include "flashsim_vtor.h"

#define COMMITS 10000U

static vtor_db_t db;

typedef struct
{
    uint32_t key;
} one_row_t;

/* One new row of table sensor (id, reading, label). */
static vtor_status_t insert_one(vtor_txn_t *txn, void *ctx)
{
    const one_row_t *r = (const one_row_t *)ctx;
    vtor_sensor_row_t row;
    memset(&row, 0, sizeof row);
    row.id = r->key;
    row.reading = 7;
    memcpy(row.label, "labelabc", sizeof row.label);
    return vtor_sensor_insert(txn, &row);
}

static uint32_t key_of(uint32_t i, int random_keys)
{
    /* A fixed odd multiplier scatters the keys without repeats (key 0 is
     * left out). */
    return random_keys != 0 ? (i + 1U) * 2654435761U : i + 1U;
}

static int run_vtor(int random_keys, double *bytes_per, double *erases_per)
{
    flashsim_t sim;
    flashsim_config_t cfg = flashsim_vtor_config(1U);
    uint32_t i;
    uint64_t bytes0;
    uint64_t erases0;
    if (flashsim_init(&sim, &cfg) != FLASHSIM_OK)
    {
        return 1;
    }
    memset(&db, 0, sizeof db);
    if (vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL, 7U) != VTOR_OK)
    {
        fprintf(stderr, "format failed\n");
        return 1;
    }
    bytes0 = sim.counters.bytes_programmed;
    erases0 = sim.counters.erases;
    for (i = 0U; i < COMMITS; i++)
    {
        one_row_t r;
        vtor_status_t st;
        r.key = key_of(i, random_keys);
        st = vtor_transaction_write(&db, insert_one, &r);
        if (st != VTOR_OK)
        {
            fprintf(stderr, "commit %u failed: %d\n", (unsigned)i, (int)st);
            flashsim_destroy(&sim);
            return 1;
        }
    }
    *bytes_per = (double)(sim.counters.bytes_programmed - bytes0) / COMMITS;
    *erases_per = (double)(sim.counters.erases - erases0) / COMMITS;
    flashsim_destroy(&sim);
    return 0;
}

/* SQLite on the same rows: bytes of the pages it writes per commit. */
static int run_sqlite(int random_keys, double *bytes_per)
{
    sqlite3 *s = NULL;
    sqlite3_stmt *ins = NULL;
    char path[] = "/tmp/vtor_txn_cost_XXXXXX";
    int fd = mkstemp(path);
    int cur = 0;
    int hi = 0;
    int page = 4096;
    uint32_t i;
    char wal[64];
    if (fd < 0)
    {
        return 1;
    }
    close(fd);
    if (sqlite3_open(path, &s) != SQLITE_OK ||
        sqlite3_exec(s, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE sensor(id INTEGER PRIMARY KEY, reading INTEGER NOT NULL, label BLOB);",
                     NULL, NULL, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(s, "INSERT INTO sensor VALUES(?, ?, ?)", -1, &ins, NULL) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(s));
        sqlite3_close(s);
        return 1;
    }
    (void)sqlite3_db_status(s, SQLITE_DBSTATUS_CACHE_WRITE, &cur, &hi, 1);
    for (i = 0U; i < COMMITS; i++)
    {
        sqlite3_bind_int64(ins, 1, (sqlite3_int64)key_of(i, random_keys));
        sqlite3_bind_int(ins, 2, 7);
        sqlite3_bind_blob(ins, 3, "labelabc", 8, SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE)
        {
            fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(s));
            break;
        }
        sqlite3_reset(ins);
    }
    (void)sqlite3_db_status(s, SQLITE_DBSTATUS_CACHE_WRITE, &cur, &hi, 0);
    /* Every written page goes to the WAL as a frame of a 24-byte header and
     * the page. */
    *bytes_per = (double)cur * (double)(page + 24) / COMMITS;
    sqlite3_finalize(ins);
    sqlite3_close(s);
    snprintf(wal, sizeof wal, "%s-wal", path);
    remove(wal);
    snprintf(wal, sizeof wal, "%s-shm", path);
    remove(wal);
    remove(path);
    return 0;
}

int main(void)
{
    int random_keys;
    printf("Flash cost per committed one-row write transaction, %u commits, %s mode (program page %u bytes)\n",
           (unsigned)COMMITS, VTOR_PROGRAM_PAGE_SIZE > 0U ? "program-page" : "byte", (unsigned)VTOR_PROGRAM_PAGE_SIZE);
    for (random_keys = 0; random_keys < 2; random_keys++)
    {
        double bytes = 0.0;
        double erases = 0.0;
        double sq = 0.0;
        if (run_vtor(random_keys, &bytes, &erases) != 0)
        {
            return 1;
        }
        if (run_sqlite(random_keys, &sq) != 0)
        {
            return 1;
        }
        printf("  %-15s vantorel: %8.1f bytes programmed, %.4f erases per commit | SQLite WAL: %8.1f bytes per commit"
               " | ratio %.3f\n",
               random_keys != 0 ? "scattered keys" : "ascending keys", bytes, erases, sq, sq > 0.0 ? bytes / sq : 0.0);
    }
    return 0;
}
