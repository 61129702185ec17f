/* The SQLite side the benchmark programs share: one database file on a RAM
 * file system (WAL, synchronous NORMAL), statements that end the program on
 * failure, and the timed loop of a read statement. Include after
 * bench_common.h. */
#ifndef BENCH_SQLITE_H
#define BENCH_SQLITE_H

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static sqlite3 *sq;
static char sq_path[256];

/* Places the program's database file in /dev/shm (or /tmp); returns the
 * folder, which the figures name. */
static inline const char *sq_place(const char *program)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(sq_path, sizeof(sq_path), "%s/vtor_%s_%ld.sqlite", dir, program, (long)getpid());
    return dir;
}

static inline void sq_exec(const char *sql)
{
    char *err = NULL;
    if (sqlite3_exec(sq, sql, NULL, NULL, &err) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, err != NULL ? err : "?");
        exit(1);
    }
}

static inline sqlite3_stmt *sq_prep(const char *sql)
{
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(sq, sql, -1, &st, NULL) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(sq));
        exit(1);
    }
    return st;
}

/* Steps a statement that returns no rows (an insert) and resets it. */
static inline void sq_step_done(sqlite3_stmt *st, const char *what, long code)
{
    if (sqlite3_step(st) != SQLITE_DONE)
    {
        die(what, code);
    }
    sqlite3_reset(st);
}

/* A new, empty database in the placed file (any earlier one closed and its
 * files removed), in WAL mode with synchronous NORMAL. */
static inline void sq_open(void)
{
    char wal[300];
    char shm[300];
    if (sq != NULL)
    {
        sqlite3_close(sq);
    }
    snprintf(wal, sizeof(wal), "%s-wal", sq_path);
    snprintf(shm, sizeof(shm), "%s-shm", sq_path);
    unlink(sq_path);
    unlink(wal);
    unlink(shm);
    if (sqlite3_open(sq_path, &sq) != SQLITE_OK)
    {
        die("sqlite3_open", 0);
    }
    sq_exec("PRAGMA journal_mode = WAL");
    sq_exec("PRAGMA synchronous = NORMAL");
}

/* The database closed and its file removed. */
static inline void sq_close(void)
{
    sqlite3_close(sq);
    sq = NULL;
    unlink(sq_path);
}

/* Binds the parameters of the n-th execution, as the generated side gets them. */
typedef void (*sq_bind_fn)(sqlite3_stmt *q, uint32_t n);

/* Defines static double name(sql, bind, arg, runs, t): executions per second
 * of the statement (bound by bind, if not NULL), each stepped to its end in
 * one read transaction. on_run starts each execution; on_row takes each row,
 * with q, n, arg (const void *) and columns (the statement's) in scope. Both
 * expand inside the timed loop, so that no call is added to what it times. */
#define SQ_RATE(name, on_run, on_row)                                                                                  \
    static double name(const char *sql, sq_bind_fn bind, const void *arg, uint32_t runs, bench_tally_t *t)           \
    {                                                                                                                  \
        sqlite3_stmt *q = sq_prep(sql);                                                                                \
        const int columns = sqlite3_column_count(q);                                                                   \
        (void)arg;                                                                                                     \
        (void)columns;                                                                                                 \
        memset(t, 0, sizeof(*t));                                                                                      \
        t->runs = runs;                                                                                                \
        sq_exec("BEGIN");                                                                                              \
        double t0 = now();                                                                                             \
        for (uint32_t n = 0; n < runs; n++)                                                                            \
        {                                                                                                              \
            int rc;                                                                                                    \
            if (bind != NULL)                                                                                          \
            {                                                                                                          \
                bind(q, n);                                                                                            \
            }                                                                                                          \
            on_run;                                                                                                    \
            while ((rc = sqlite3_step(q)) == SQLITE_ROW)                                                               \
            {                                                                                                          \
                on_row;                                                                                                \
            }                                                                                                          \
            if (rc != SQLITE_DONE)                                                                                     \
            {                                                                                                          \
                die(sql, rc);                                                                                          \
            }                                                                                                          \
            sqlite3_reset(q);                                                                                          \
        }                                                                                                              \
        double dt = now() - t0;                                                                                        \
        sq_exec("COMMIT");                                                                                             \
        sqlite3_finalize(q);                                                                                           \
        return (double)runs / dt;                                                                                      \
    }

/* The signature of the functions SQ_RATE defines. */
typedef double (*sq_rate_fn)(const char *sql, sq_bind_fn bind, const void *arg, uint32_t runs, bench_tally_t *t);

/* One query figure: what it shows, the query here (a read transaction
 * function that gets the tally), the same SQL in SQLite and how its
 * executions bind, how many executions, and the size of the iterator here. */
typedef struct
{
    const char *what;
    vtor_txn_fn vt;
    const char *sql;
    sq_bind_fn bind;
    uint32_t runs;
    size_t iter_size;
} bench_query_t;

/* Both sides' rates (executions per second) and tallies of one figure. */
typedef struct
{
    double here;
    double sq;
    bench_tally_t here_tally;
    bench_tally_t sq_tally;
} bench_figure_t;

/* Runs the query runs * scale times here, then in SQLite with rate (given
 * arg); both must return the same rows, or the program ends. */
static inline bench_figure_t bench_figure(vtor_db_t *db, sq_rate_fn rate, const bench_query_t *c, const void *arg,
                                          uint32_t scale)
{
    bench_figure_t f;
    f.here = bench_read_rate(db, c->vt, c->runs * scale, &f.here_tally);
    f.sq = rate(c->sql, c->bind, arg, c->runs * scale, &f.sq_tally);
    bench_same_rows(c->what, &f.here_tally, &f.sq_tally);
    return f;
}

/* A row's share of the tally when the sum of all its columns is the checksum. */
#define SQ_TALLY_COLUMNS(q, t, columns)                                                                                \
    do                                                                                                                 \
    {                                                                                                                  \
        (t)->rows++;                                                                                                   \
        for (int c_ = 0; c_ < (columns); c_++)                                                                         \
        {                                                                                                              \
            (t)->sum += sqlite3_column_int64((q), c_);                                                                 \
        }                                                                                                              \
    } while (0)

#endif /* BENCH_SQLITE_H */
