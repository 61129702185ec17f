/* The writer beside reading threads, on a RAM device: one thread commits
 * one-row updates for a fixed time, alone and beside 1, 2 and 4 threads that
 * read random rows without pause, either one get per read transaction (the
 * auto-transaction get) or 16 gets per read transaction; side by side in one
 * run with SQLite on a RAM file (WAL, synchronous NORMAL, one connection per
 * thread) doing the same. A program, not a test: it prints the writer's
 * commit rate, the readers' get rate, and each commit rate as a share of the
 * rate alone; beside them the writer's processor time as a share of the wall
 * time and its commits per second of that time, which tell a writer that
 * waits for readers from one that only shares the processors with them.
 * Built once per writer-lock strategy (READERS_BENCH_LOCK names it).
 * READERS_BENCH_ONLY=<readers>:<gets> (readers 0-4, gets 1 or 16) runs only
 * this runtime's figure of that shape, for five seconds, for a profiler. */
#include "vtor.h"

#include <pthread.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef READERS_BENCH_LOCK
#define READERS_BENCH_LOCK "?"
#endif

#define ROWS 20000U
#define FILL_BATCH 1000U
/* Gets per read transaction of the long reads. */
#define LONG_READ_GETS 16U
/* Seconds each figure runs for (five for READERS_BENCH_ONLY). */
#define RUN_SECONDS 1.0
static double run_seconds = RUN_SECONDS;
#define MAX_READERS 4U

static const uint32_t reader_counts[] = {0U, 1U, 2U, 4U};
#define RUNS (sizeof(reader_counts) / sizeof(reader_counts[0]))

/* Gets per read transaction in the current run (read by the readers after
 * they are started). */
static uint32_t read_gets;

/* Wall-clock seconds: the threads run side by side. */
static double wall(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void die(const char *what, long code)
{
    fprintf(stderr, "benchmark: %s failed (%ld)\n", what, code);
    exit(1);
}

static uint32_t rnd_key(uint64_t *rng)
{
    *rng ^= *rng << 13;
    *rng ^= *rng >> 7;
    *rng ^= *rng << 17;
    return 1U + (uint32_t)(*rng % ROWS);
}

static void make_row(uint32_t i, int32_t reading, vtor_sensor_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->reading = reading;
    memcpy(r->label, "sensor", 6);
}

/* Processor seconds of the calling thread. */
static double thread_cpu(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* What one run measured: the writer's commits per second of wall time and
 * of its own processor time, its processor time as a share of the wall
 * time, and the readers' gets per second. */
typedef struct
{
    double commits_per_s;
    double commits_per_cpu_s;
    double writer_cpu_share;
    double gets_per_s;
} run_result_t;

/* The stop flag and the readers' counts of one run. */
static volatile int stop_readers;
static uint64_t reader_gets[MAX_READERS];

static int should_stop(void)
{
    return __atomic_load_n(&stop_readers, __ATOMIC_ACQUIRE);
}

/* One run: the readers started, the writer timed, the readers stopped. */
static run_result_t run(uint32_t readers, void *(*reader_main)(void *), uint32_t (*writer_commits)(double seconds))
{
    pthread_t th[MAX_READERS];
    uintptr_t i;
    uint64_t gets = 0U;
    uint32_t commits;
    double t0;
    double dt;
    double c0;
    double dc;
    run_result_t res;
    __atomic_store_n(&stop_readers, 0, __ATOMIC_RELEASE);
    for (i = 0U; i < readers; i++)
    {
        reader_gets[i] = 0U;
        if (pthread_create(&th[i], NULL, reader_main, (void *)i) != 0)
        {
            die("pthread_create", (long)i);
        }
    }
    t0 = wall();
    c0 = thread_cpu();
    commits = writer_commits(run_seconds);
    dc = thread_cpu() - c0;
    dt = wall() - t0;
    __atomic_store_n(&stop_readers, 1, __ATOMIC_RELEASE);
    for (i = 0U; i < readers; i++)
    {
        pthread_join(th[i], NULL);
        gets += reader_gets[i];
    }
    res.commits_per_s = (double)commits / dt;
    res.commits_per_cpu_s = dc > 0.0 ? (double)commits / dc : 0.0;
    res.writer_cpu_share = dc / dt;
    res.gets_per_s = (double)gets / dt;
    return res;
}

/* ---- This runtime on a RAM device ------------------------------------------------ */

static uint8_t *dev;
static vtor_db_t db;

/* The device callbacks: the runtime never reads a block while it writes it. */
static vtor_status_t ram_read(uint64_t block, uint32_t off, void *buf, uint32_t len, void *ctx)
{
    (void)ctx;
    memcpy(buf, dev + block * VTOR_PHYSICAL_BLOCK_SIZE + off, len);
    return VTOR_OK;
}

static vtor_status_t ram_write(uint64_t block, uint32_t off, const void *buf, uint32_t len, void *ctx)
{
    (void)ctx;
    memcpy(dev + block * VTOR_PHYSICAL_BLOCK_SIZE + off, buf, len);
    return VTOR_OK;
}

static vtor_status_t ram_erase(uint64_t block, void *ctx)
{
    (void)ctx;
    memset(dev + block * VTOR_PHYSICAL_BLOCK_SIZE, 0xFF, VTOR_PHYSICAL_BLOCK_SIZE);
    return VTOR_OK;
}

static vtor_status_t vt_fill_fn(vtor_txn_t *txn, void *ctx)
{
    uint32_t first = *(const uint32_t *)ctx;
    for (uint32_t i = first; i < first + FILL_BATCH && i <= ROWS; i++)
    {
        vtor_sensor_row_t row;
        vtor_status_t st;
        make_row(i, (int32_t)i, &row);
        st = vtor_sensor_insert(txn, &row);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void vt_open(void)
{
    size_t bytes = (size_t)VTOR_PHYSICAL_BLOCK_COUNT * VTOR_PHYSICAL_BLOCK_SIZE;
    vtor_status_t st;
    dev = (uint8_t *)malloc(bytes);
    if (dev == NULL)
    {
        die("malloc", 0);
    }
    memset(dev, 0xFF, bytes);
    st = vtor_format(&db, ram_read, ram_erase, ram_write, NULL, NULL, 0xBE7C4ULL);
    if (st != VTOR_OK)
    {
        die("vtor_format", st);
    }
    for (uint32_t first = 1U; first <= ROWS; first += FILL_BATCH)
    {
        st = vtor_transaction_write(&db, vt_fill_fn, &first);
        if (st != VTOR_OK)
        {
            die("vtor fill", st);
        }
    }
}

typedef struct
{
    uint64_t *rng;
    uint64_t gets;
} vt_read_ctx_t;

static vtor_status_t vt_read_fn(vtor_txn_t *txn, void *ctx)
{
    vt_read_ctx_t *c = (vt_read_ctx_t *)ctx;
    for (uint32_t i = 0U; i < LONG_READ_GETS; i++)
    {
        vtor_sensor_row_t row;
        uint32_t key = rnd_key(c->rng);
        vtor_status_t st = vtor_sensor_get(txn, key, &row);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (row.id != key)
        {
            return VTOR_ERR_CORRUPT;
        }
        c->gets++;
    }
    return VTOR_OK;
}

static void *vt_reader(void *arg)
{
    uintptr_t me = (uintptr_t)arg;
    uint64_t rng = 0x9E3779B97F4A7C15ULL * (me + 1U);
    vt_read_ctx_t c = {&rng, 0U};
    while (!should_stop())
    {
        vtor_status_t st;
        if (read_gets == 1U)
        {
            vtor_sensor_row_t row;
            uint32_t key = rnd_key(&rng);
            st = vtor_sensor_get_auto(&db, key, &row);
            c.gets++;
            if (st == VTOR_OK && row.id != key)
            {
                st = VTOR_ERR_CORRUPT;
            }
        }
        else
        {
            st = vtor_transaction_read(&db, vt_read_fn, &c);
        }
        if (st != VTOR_OK)
        {
            die("vtor read transaction", st);
        }
    }
    reader_gets[me] = c.gets;
    return NULL;
}

static vtor_status_t vt_update_fn(vtor_txn_t *txn, void *ctx)
{
    const vtor_sensor_row_t *row = (const vtor_sensor_row_t *)ctx;
    return vtor_sensor_update(txn, row);
}

static uint32_t vt_writer(double seconds)
{
    static uint64_t rng = 0x2545F4914F6CDD1DULL;
    static int32_t version;
    uint32_t commits = 0U;
    double end = wall() + seconds;
    while ((commits & 15U) != 0U || wall() < end)
    {
        vtor_sensor_row_t row;
        vtor_status_t st;
        make_row(rnd_key(&rng), ++version, &row);
        st = vtor_transaction_write(&db, vt_update_fn, &row);
        if (st != VTOR_OK)
        {
            die("vtor update transaction", st);
        }
        commits++;
    }
    return commits;
}

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

static char sq_path[256];

static sqlite3 *sq_connect(void)
{
    sqlite3 *c = NULL;
    if (sqlite3_open_v2(sq_path, &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) !=
        SQLITE_OK)
    {
        die("sqlite3_open", 0);
    }
    sqlite3_busy_timeout(c, 10000);
    return c;
}

static void sq_exec(sqlite3 *c, const char *sql)
{
    char *err = NULL;
    if (sqlite3_exec(c, sql, NULL, NULL, &err) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, err != NULL ? err : "?");
        exit(1);
    }
}

static sqlite3_stmt *sq_prep(sqlite3 *c, const char *sql)
{
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(c, sql, -1, &st, NULL) != SQLITE_OK)
    {
        die("sqlite3_prepare_v2", 0);
    }
    return st;
}

static void sq_step_done(sqlite3_stmt *st, const char *what)
{
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE)
    {
        die(what, rc);
    }
    sqlite3_reset(st);
}

static sqlite3 *sq_writer_db;

static void sq_open(void)
{
    char side[300];
    sqlite3_stmt *ins;
    unlink(sq_path);
    snprintf(side, sizeof(side), "%s-wal", sq_path);
    unlink(side);
    snprintf(side, sizeof(side), "%s-shm", sq_path);
    unlink(side);
    sq_writer_db = sq_connect();
    sq_exec(sq_writer_db, "PRAGMA journal_mode = WAL");
    sq_exec(sq_writer_db, "PRAGMA synchronous = NORMAL");
    sq_exec(sq_writer_db, "CREATE TABLE sensor (id INTEGER PRIMARY KEY, reading INTEGER NOT NULL, label BLOB)");
    ins = sq_prep(sq_writer_db, "INSERT INTO sensor VALUES (?, ?, ?)");
    sq_exec(sq_writer_db, "BEGIN");
    for (uint32_t i = 1U; i <= ROWS; i++)
    {
        vtor_sensor_row_t row;
        make_row(i, (int32_t)i, &row);
        sqlite3_bind_int64(ins, 1, row.id);
        sqlite3_bind_int64(ins, 2, row.reading);
        sqlite3_bind_blob(ins, 3, row.label, (int)sizeof(row.label), SQLITE_STATIC);
        sq_step_done(ins, "sqlite fill");
    }
    sq_exec(sq_writer_db, "COMMIT");
    sqlite3_finalize(ins);
}

static void *sq_reader(void *arg)
{
    uintptr_t me = (uintptr_t)arg;
    uint64_t rng = 0x9E3779B97F4A7C15ULL * (me + 1U);
    uint64_t gets = 0U;
    sqlite3 *c = sq_connect();
    sqlite3_stmt *begin = sq_prep(c, "BEGIN");
    sqlite3_stmt *commit = sq_prep(c, "COMMIT");
    sqlite3_stmt *q = sq_prep(c, "SELECT id, reading, label FROM sensor WHERE id = ?");
    while (!should_stop())
    {
        if (read_gets > 1U)
        {
            sq_step_done(begin, "sqlite begin");
        }
        for (uint32_t i = 0U; i < read_gets; i++)
        {
            vtor_sensor_row_t row;
            uint32_t key = rnd_key(&rng);
            sqlite3_bind_int64(q, 1, key);
            if (sqlite3_step(q) != SQLITE_ROW)
            {
                die("sqlite get", key);
            }
            memset(&row, 0, sizeof(row));
            row.id = (uint32_t)sqlite3_column_int64(q, 0);
            row.reading = (int32_t)sqlite3_column_int64(q, 1);
            memcpy(row.label, sqlite3_column_blob(q, 2), sizeof(row.label));
            if (row.id != key)
            {
                die("sqlite get row", key);
            }
            sqlite3_reset(q);
            gets++;
        }
        if (read_gets > 1U)
        {
            sq_step_done(commit, "sqlite read commit");
        }
    }
    sqlite3_finalize(q);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_close(c);
    reader_gets[me] = gets;
    return NULL;
}

static uint32_t sq_writer(double seconds)
{
    static uint64_t rng = 0x2545F4914F6CDD1DULL;
    static int32_t version;
    sqlite3_stmt *begin = sq_prep(sq_writer_db, "BEGIN IMMEDIATE");
    sqlite3_stmt *commit = sq_prep(sq_writer_db, "COMMIT");
    sqlite3_stmt *up = sq_prep(sq_writer_db, "UPDATE sensor SET reading = ?, label = ? WHERE id = ?");
    uint32_t commits = 0U;
    double end = wall() + seconds;
    while ((commits & 15U) != 0U || wall() < end)
    {
        vtor_sensor_row_t row;
        make_row(rnd_key(&rng), ++version, &row);
        sq_step_done(begin, "sqlite begin immediate");
        sqlite3_bind_int64(up, 1, row.reading);
        sqlite3_bind_blob(up, 2, row.label, (int)sizeof(row.label), SQLITE_STATIC);
        sqlite3_bind_int64(up, 3, row.id);
        sq_step_done(up, "sqlite update");
        if (sqlite3_changes(sq_writer_db) != 1)
        {
            die("sqlite update changes", 0);
        }
        sq_step_done(commit, "sqlite commit");
        commits++;
    }
    sqlite3_finalize(up);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    return commits;
}

/* ---- Report ---------------------------------------------------------------------------- */

/* The figures of one reader shape: each reader count beside SQLite. */
static void report(const char *what, const run_result_t *vt, const run_result_t *sq)
{
    size_t r;
    printf("%s\n", what);
    printf("%-10s %12s %7s %12s %7s %8s %12s %12s %6s %12s %7s\n", "readers", "commits/s", "share", "SQLite", "share",
           "ratio", "gets/s", "SQLite", "cpu", "per cpu s", "share");
    for (r = 0U; r < RUNS; r++)
    {
        printf("%-10u %12.0f %6.0f%% %12.0f %6.0f%% %7.2fx %12.0f %12.0f %5.0f%% %12.0f %6.0f%%\n",
               (unsigned)reader_counts[r], vt[r].commits_per_s, 100.0 * vt[r].commits_per_s / vt[0].commits_per_s,
               sq[r].commits_per_s, 100.0 * sq[r].commits_per_s / sq[0].commits_per_s,
               vt[r].commits_per_s / sq[r].commits_per_s, vt[r].gets_per_s, sq[r].gets_per_s,
               100.0 * vt[r].writer_cpu_share, vt[r].commits_per_cpu_s,
               100.0 * vt[r].commits_per_cpu_s / vt[0].commits_per_cpu_s);
    }
    printf("\n");
}

/* READERS_BENCH_ONLY: one figure of this runtime alone, printed on one line. */
static int run_only(const char *spec)
{
    unsigned readers = 0U;
    unsigned gets = 0U;
    run_result_t res;
    if (sscanf(spec, "%u:%u", &readers, &gets) != 2 || readers > MAX_READERS || (gets != 1U && gets != LONG_READ_GETS))
    {
        fprintf(stderr, "READERS_BENCH_ONLY=<readers 0-%u>:<gets 1 or %u>\n", MAX_READERS, LONG_READ_GETS);
        return 2;
    }
    vt_open();
    read_gets = gets;
    run_seconds = 5.0;
    res = run(readers, vt_reader, vt_writer);
    printf("--lock %s, %u readers, %u gets per read transaction: %.0f commits/s, writer cpu %.0f%%, %.0f commits per "
           "cpu s, %.0f gets/s\n",
           READERS_BENCH_LOCK, readers, gets, res.commits_per_s, 100.0 * res.writer_cpu_share, res.commits_per_cpu_s,
           res.gets_per_s);
    return 0;
}

int main(void)
{
    static const uint32_t shapes[] = {1U, LONG_READ_GETS};
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const char *only = getenv("READERS_BENCH_ONLY");
    if (only != NULL)
    {
        return run_only(only);
    }
    run_result_t vt[2][RUNS];
    run_result_t sq[2][RUNS];
    size_t k;
    size_t r;
    snprintf(sq_path, sizeof(sq_path), "%s/vtor_readers_bench_%ld.sqlite", dir, (long)getpid());
    vt_open();
    sq_open();
    for (k = 0U; k < 2U; k++)
    {
        read_gets = shapes[k];
        for (r = 0U; r < RUNS; r++)
        {
            vt[k][r] = run(reader_counts[r], vt_reader, vt_writer);
            sq[k][r] = run(reader_counts[r], sq_reader, sq_writer);
        }
    }
    sqlite3_close(sq_writer_db);
    unlink(sq_path);

    printf("Writer beside readers, --lock %s: %u rows of table sensor, RAM device with a %u-block cache vs a file "
           "in %s\n",
           READERS_BENCH_LOCK, ROWS, (unsigned)VTOR_CACHE_BLOCKS, dir);
    printf("SQLite %s: WAL, synchronous=NORMAL, one connection per thread\n", sqlite3_libversion());
    printf("writer: one-row update per transaction; readers: random gets without pause\n");
    printf("commits/s and gets/s over %.1f s of wall time; share = commit rate / commit rate alone; ratio = this "
           "runtime / SQLite;\ncpu = this runtime's writer's processor time / wall time; per cpu s = its commits per "
           "second of that time (share: of that rate alone)\n\n",
           RUN_SECONDS);
    report("readers: one get per read transaction (vtor_sensor_get_auto)", vt[0], sq[0]);
    report("readers: 16 gets per read transaction", vt[1], sq[1]);
    printf("goal: with 4 readers the writer keeps at least half its commit rate alone\n");
    return 0;
}
