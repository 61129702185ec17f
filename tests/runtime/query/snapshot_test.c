/* Named-query iterators keep the snapshot they were opened on while a writer
 * commits: reader threads read the table with its scan, open the queries in
 * the same read transaction, read part of a result, wait for the writer to
 * commit, read the rest, and compare every result with the scan. The writer
 * moves balances between accounts, moves accounts between groups, and
 * replaces accounts by new ones, so that any mixing of two states breaks the
 * sums (zero) and the count of rows (constant). Built with --lock pthread,
 * and again with ThreadSanitizer. QUERY_SNAPSHOT_TXNS sets the writer's
 * transactions (default 150). */
#define _POSIX_C_SOURCE 200809L

#include "vtor.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

/* The row count holds across commits: a transaction deletes one row and inserts one. Readers size
   their buffers one larger, so a surplus row shows up as a wrong count. */
#define ACCOUNTS 64U
#define GROUPS 8U
#define READERS 3

static vtor_db_t db;
static flashsim_t sim;
static unsigned commits;     /* committed write transactions (atomic) */
static int writer_done;      /* atomic */
static unsigned mid_commits; /* commits seen between two next calls of one iterator (atomic) */

/* The common form in which scan rows, query rows and the writer's own state are compared. When
   tag_null is set, tag may still hold leftover text and means nothing. */
typedef struct
{
    uint32_t id;
    uint16_t grp;
    int64_t bal;
    char tag[8];
    bool tag_null;
} acct_t;

/* A xorshift step. The state must not be zero, since zero maps to itself. Each thread passes its
   own state, so no locking is needed. */
static uint64_t next_rand(uint64_t *s)
{
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return *s;
}

/* Compares instead of subtracting, because the difference of two uint32_t ids need not fit the
   sign of an int. */
static int by_id(const void *a, const void *b)
{
    uint32_t x = ((const acct_t *)a)->id, y = ((const acct_t *)b)->id;
    return x < y ? -1 : x > y;
}

/* Tag bytes are skipped for nulls: the writer formats a tag text even for a row it marks null, and
   that text is not part of the row's value. */
static bool same(const acct_t *a, const acct_t *b)
{
    return a->id == b->id && a->grp == b->grp && a->bal == b->bal && a->tag_null == b->tag_null &&
           (a->tag_null || strncmp(a->tag, b->tag, sizeof(a->tag)) == 0);
}

/* ---- the writer ---- */

typedef struct
{
    /* The index is a position, not an id; from, to, moved and replaced are such positions. A
       replaced account keeps its position under a new, higher id, so these rows do not stay sorted
       by id. */
    acct_t rows[ACCOUNTS]; /* the committed state, by position */
    /* Moves on only after a commit, so a failed attempt leaves no gap and no committed id is used
       twice. */
    uint32_t next_id;
    /* the transaction being tried */
    unsigned from, to, moved, replaced;
    int64_t amount;
    uint16_t new_grp;
    uint32_t new_id;
    char new_tag[8];
    bool new_tag_null;
} writer_t;

static void to_row(const acct_t *a, vtor_acct_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = a->id;
    r->grp = a->grp;
    r->bal = a->bal;
    if (a->tag_null)
    {
        vtor_acct_set_null_tag(r);
    }
    else
    {
        memcpy(r->tag, a->tag, sizeof(r->tag));
    }
}

/* The next state of the rows the transaction changes, written to out. */
static void plan_state(const writer_t *w, acct_t *out)
{
    memcpy(out, w->rows, sizeof(w->rows));
    /* Taking and giving the same amount keeps the sum at zero. With amount 300, balances 100 and
       -100 become -200 and 200. If from and to are the same position, the two steps cancel out. */
    out[w->from].bal -= w->amount;
    out[w->to].bal += w->amount;
    out[w->moved].grp = w->new_grp;
    /* Only the id and tag change here. The replacement inherits balance and group, including
       changes made just above when the positions coincide, so neither the sum nor the row count
       moves. */
    out[w->replaced].id = w->new_id;
    memcpy(out[w->replaced].tag, w->new_tag, sizeof(w->new_tag));
    out[w->replaced].tag_null = w->new_tag_null;
}

/* Computes the whole next state first, then writes only the rows that differ. The plan in w stays
   untouched, so the caller can apply it to its own rows once the commit has succeeded. */
static vtor_status_t write_fn(vtor_txn_t *txn, void *ctx)
{
    writer_t *w = (writer_t *)ctx;
    acct_t next[ACCOUNTS];
    plan_state(w, next);
    /* If the delete fails, the loop condition keeps any other row from being written and the error
       is returned. */
    vtor_status_t st = vtor_acct_delete(txn, w->rows[w->replaced].id);
    for (unsigned i = 0; i < ACCOUNTS && st == VTOR_OK; i++)
    {
        vtor_acct_row_t r;
        to_row(&next[i], &r);
        /* Tested before the update case because the replaced position may also be from, to or
           moved. Its old row is already deleted, so it has to be inserted; next[i] already carries
           the other changes. */
        if (i == w->replaced)
        {
            st = vtor_acct_insert(txn, &r);
        }
        else if (i == w->from || i == w->to || i == w->moved)
        {
            st = vtor_acct_update(txn, &r);
        }
    }
    return st;
}

static void *writer_main(void *arg)
{
    writer_t *w = (writer_t *)arg;
    uint64_t s = 0x9E3779B97F4A7C15ULL;
    const char *env = getenv("QUERY_SNAPSHOT_TXNS");
    /* With the default of 150, the writer stops at 150 commits if mid_commits is above 10 by then;
       otherwise it goes on until that happens or 3000 commits are reached. */
    unsigned txns = env != NULL ? (unsigned)atoi(env) : 150U;
    /* Past its count the writer goes on (boundedly) until commits have landed
     * under open iterators: on a loaded machine the readers may be slow to
     * open them. */
    for (unsigned done = 0;
         done < txns || (__atomic_load_n(&mid_commits, __ATOMIC_ACQUIRE) <= 10U && done < 20U * txns);)
    {
        w->from = (unsigned)(next_rand(&s) % ACCOUNTS);
        w->to = (unsigned)(next_rand(&s) % ACCOUNTS);
        w->moved = (unsigned)(next_rand(&s) % ACCOUNTS);
        w->replaced = (unsigned)(next_rand(&s) % ACCOUNTS);
        /* Gives -500 to 499; a draw of 120 becomes -380, which moves money the other way. The cast
           comes before the subtraction so that it is done in signed arithmetic. */
        w->amount = (int64_t)(next_rand(&s) % 1000U) - 500;
        w->new_grp = (uint16_t)(next_rand(&s) % GROUPS);
        w->new_id = w->next_id;
        w->new_tag_null = next_rand(&s) % 4U == 0U;
        /* Clears the bytes behind the terminator too, since to_row copies the full array into the
           row. */
        memset(w->new_tag, 0, sizeof(w->new_tag));
        (void)snprintf(w->new_tag, sizeof(w->new_tag), "t%u", (unsigned)(next_rand(&s) % 1000U));
        vtor_status_t st = vtor_transaction_write(&db, write_fn, w);
        /* After VTOR_ERR_BUSY neither the rows, next_id nor done advance; the next turn draws a
           fresh plan with the same new id. Any other error ends the writer. */
        if (st == VTOR_OK)
        {
            plan_state(w, w->rows);
            w->next_id++;
            done++;
            /* Counted only after the transaction has returned, so a reader that sees the new count
               knows that the commit is complete. */
            __atomic_add_fetch(&commits, 1U, __ATOMIC_RELEASE);
        }
        else if (st != VTOR_ERR_BUSY)
        {
            fprintf(stderr, "writer: %d\n", (int)st);
            break;
        }
    }
    /* Reached after an error as well. Readers loop until this is set, so leaving it out on any
       path would hang the joins. */
    __atomic_store_n(&writer_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* ---- the readers ---- */

typedef struct
{
    /* Each reader thread has its own record. The main thread looks at it only after the join, so
       its fields need no atomics. */
    uint64_t seed;
    unsigned rounds;
    unsigned failures;
    char first_failure[200];
} reader_t;

/* Records a failure without stopping the thread; the test reports it after the join. Only the
   first text is kept, later failures are just counted. */
static void fail(reader_t *r, const char *what)
{
    if (r->failures++ == 0)
    {
        (void)snprintf(r->first_failure, sizeof(r->first_failure), "%s", what);
    }
}

static void pause_for_commit(void)
{
    unsigned before = __atomic_load_n(&commits, __ATOMIC_ACQUIRE);
    /* bounded: a commit that would replace this reader's snapshot waits for it */
    for (int i = 0; i < 200 && __atomic_load_n(&commits, __ATOMIC_ACQUIRE) == before; i++)
    {
        /* 100 microseconds per sleep, so 200 turns wait about 20 ms or somewhat longer before
           giving up. */
        struct timespec ts = {0, 100000};
        nanosleep(&ts, NULL);
    }
    /* Read once more so that a commit during the last sleep still counts. A pause adds at most
       one, however many commits it saw, and several readers may count the same commit. */
    if (__atomic_load_n(&commits, __ATOMIC_ACQUIRE) != before)
    {
        __atomic_add_fetch(&mid_commits, 1U, __ATOMIC_RELAXED);
    }
}

/* Takes the rows of an opened query into out (at most cap), pausing for a
 * commit after the first row; the count, or -1 after an error. */
#define TAKE_ROWS(q, txn, it, out, cap, n)                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        vtor_query_##q##_row_t row_;                                                                                   \
        vtor_status_t st_;                                                                                             \
        (n) = 0;                                                                                                       \
        while ((st_ = vtor_query_##q##_next((txn), &(it), &row_)) == VTOR_OK && (n) < (int)(cap))                     \
        {                                                                                                              \
            acct_t *a_ = &(out)[(n)++];                                                                                \
            a_->id = row_.id;                                                                                          \
            a_->grp = row_.grp;                                                                                        \
            a_->bal = row_.bal;                                                                                        \
            a_->tag_null = row_.tag_is_null;                                                                           \
            memcpy(a_->tag, row_.tag, sizeof(a_->tag));                                                                \
            if ((n) == 1)                                                                                              \
            {                                                                                                          \
                pause_for_commit();                                                                                    \
            }                                                                                                          \
        }                                                                                                              \
        if (st_ != VTOR_DONE)                                                                                          \
        {                                                                                                              \
            (n) = -1;                                                                                                  \
        }                                                                                                              \
    } while (0)

/* The rows of snap that pass keep, sorted, against the query's rows. */
static void expect_rows(reader_t *r, const acct_t *snap, int nsnap, acct_t *got, int ngot, bool (*keep)(const acct_t *, const void *),
                        const void *arg, const char *what)
{
    /* Filled in the order of snap and not sorted here, so the comparison by position relies on the
       table scan returning ascending ids. It cannot overflow: read_fn gets this far only with
       exactly ACCOUNTS rows. */
    acct_t want[ACCOUNTS];
    int nwant = 0;
    for (int i = 0; i < nsnap; i++)
    {
        if (keep(&snap[i], arg))
        {
            want[nwant++] = snap[i];
        }
    }
    /* Also catches the -1 that TAKE_ROWS leaves after an error, before it could reach qsort as a
       huge size. */
    if (ngot != nwant)
    {
        fail(r, what);
        return;
    }
    /* Query rows may come in another order than by id; sorting means that their order is not
       tested, only their contents. */
    qsort(got, (size_t)ngot, sizeof(acct_t), by_id);
    for (int i = 0; i < ngot; i++)
    {
        if (!same(&got[i], &want[i]))
        {
            fail(r, what);
            return;
        }
    }
}

static bool keep_all(const acct_t *a, const void *arg)
{
    (void)a;
    (void)arg;
    return true;
}

static bool keep_group(const acct_t *a, const void *arg)
{
    return a->grp == *(const uint16_t *)arg;
}

/* Both bounds are inclusive. The upper one may lie past the last group: 7 to 9 simply matches
   group 7. */
static bool keep_groups(const acct_t *a, const void *arg)
{
    const uint16_t *lohi = (const uint16_t *)arg;
    return a->grp >= lohi[0] && a->grp <= lohi[1];
}

static bool keep_id(const acct_t *a, const void *arg)
{
    return a->id == *(const uint32_t *)arg;
}

/* The table scan sets the reference, and each query opened later in the same transaction must
   match it despite commits in between. Failed checks go through fail() and still return VTOR_OK,
   so reader_main's status check reports only errors of the transaction itself. */
static vtor_status_t read_fn(vtor_txn_t *txn, void *ctx)
{
    reader_t *r = (reader_t *)ctx;
    acct_t snap[ACCOUNTS + 1];
    int n = 0;
    int64_t sum = 0;
    vtor_acct_iter_t scan;
    vtor_acct_row_t row;
    vtor_status_t st = vtor_acct_scan_open(txn, &scan);
    while (st == VTOR_OK && (st = vtor_acct_scan_next(txn, &scan, &row)) == VTOR_OK && n <= (int)ACCOUNTS)
    {
        acct_t *a = &snap[n++];
        a->id = row.id;
        a->grp = row.grp;
        a->bal = row.bal;
        a->tag_null = vtor_acct_is_null_tag(&row) != 0;
        memcpy(a->tag, row.tag, sizeof(a->tag));
        sum += row.bal;
    }
    /* All three must hold: the scan ended normally, no row is missing or surplus, and the balances
       cancel out. A half-seen transfer would break the sum, a half-seen replacement the count. */
    if (st != VTOR_DONE || n != (int)ACCOUNTS || sum != 0)
    {
        fail(r, "the table scan does not hold one committed state");
        return VTOR_OK;
    }

    acct_t got[ACCOUNTS + 1];
    int ngot;
    vtor_query_all_accts_iter_t all;
    vtor_query_in_group_iter_t group;
    vtor_query_in_groups_iter_t groups;
    vtor_query_one_acct_iter_t one;
    uint16_t g = (uint16_t)(next_rand(&r->seed) % GROUPS);
    uint16_t lohi[2] = {(uint16_t)(next_rand(&r->seed) % GROUPS), 0};
    lohi[1] = (uint16_t)(lohi[0] + next_rand(&r->seed) % 3U);
    /* Taken from the snapshot, so exactly one row is due even if the writer has since replaced
       that account. */
    uint32_t id = snap[next_rand(&r->seed) % ACCOUNTS].id;

    if (vtor_query_all_accts_open(txn, &all) != VTOR_OK)
    {
        fail(r, "AllAccts open");
        return VTOR_OK;
    }
    TAKE_ROWS(all_accts, txn, all, got, ACCOUNTS + 1, ngot);
    expect_rows(r, snap, n, got, ngot, keep_all, NULL, "AllAccts left the snapshot");
    if (vtor_query_in_group_open(txn, g, &group) != VTOR_OK)
    {
        fail(r, "InGroup open");
        return VTOR_OK;
    }
    /* A group can be empty after moves. Then there is no first row and no pause, and the expected
       count is zero too. */
    TAKE_ROWS(in_group, txn, group, got, ACCOUNTS + 1, ngot);
    expect_rows(r, snap, n, got, ngot, keep_group, &g, "InGroup left the snapshot");
    if (vtor_query_in_groups_open(txn, lohi[0], lohi[1], &groups) != VTOR_OK)
    {
        fail(r, "InGroups open");
        return VTOR_OK;
    }
    TAKE_ROWS(in_groups, txn, groups, got, ACCOUNTS + 1, ngot);
    expect_rows(r, snap, n, got, ngot, keep_groups, lohi, "InGroups left the snapshot");
    if (vtor_query_one_acct_open(txn, id, &one) != VTOR_OK)
    {
        fail(r, "OneAcct open");
        return VTOR_OK;
    }
    /* The result has a single row, so the pause inside TAKE_ROWS comes only after it was fetched.
       This one lets a commit land before the row is read. */
    pause_for_commit(); /* between open and the first next */
    TAKE_ROWS(one_acct, txn, one, got, ACCOUNTS + 1, ngot);
    expect_rows(r, snap, n, got, ngot, keep_id, &id, "OneAcct left the snapshot");
    return VTOR_OK;
}

static void *reader_main(void *arg)
{
    reader_t *r = (reader_t *)arg;
    while (!__atomic_load_n(&writer_done, __ATOMIC_ACQUIRE))
    {
        vtor_status_t st = vtor_transaction_read(&db, read_fn, r);
        /* A busy transaction is no failure; it still counts as a round and the loop tries again. */
        if (st != VTOR_OK && st != VTOR_ERR_BUSY)
        {
            fail(r, "read transaction failed");
        }
        r->rounds++;
    }
    return NULL;
}

/* ---- the test ---- */

static vtor_status_t load_fn(vtor_txn_t *txn, void *ctx)
{
    writer_t *w = (writer_t *)ctx;
    for (unsigned i = 0; i < ACCOUNTS; i++)
    {
        vtor_acct_row_t r;
        to_row(&w->rows[i], &r);
        vtor_status_t st = vtor_acct_insert(txn, &r);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void test_iterators_keep_their_snapshot(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(5);
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5AA95E0000000001)) == VTOR_OK);
    static writer_t w;
    memset(&w, 0, sizeof(w));
    for (unsigned i = 0; i < ACCOUNTS; i++)
    {
        w.rows[i].id = i + 1U;
        w.rows[i].grp = (uint16_t)(i % GROUPS);
        /* 32 accounts at 100 and 32 at -100 give the zero sum that every later state must keep. */
        w.rows[i].bal = (int64_t)(i % 2U == 0U ? 100 : -100);
        w.rows[i].tag_null = i % 3U == 0U;
        (void)snprintf(w.rows[i].tag, sizeof(w.rows[i].tag), "a%u", i);
    }
    w.next_id = ACCOUNTS + 1U;
    /* Loaded before any thread starts, so readers never meet an empty table; this commit is not
       included in commits. */
    TK_REQUIRE(vtor_transaction_write(&db, load_fn, &w) == VTOR_OK);

    pthread_t writer;
    pthread_t readers[READERS];
    static reader_t rd[READERS];
    for (int i = 0; i < READERS; i++)
    {
        memset(&rd[i], 0, sizeof(rd[i]));
        rd[i].seed = 0x1234567ULL + (uint64_t)i;
        TK_REQUIRE(pthread_create(&readers[i], NULL, reader_main, &rd[i]) == 0);
    }
    /* Started after the readers, which do no rounds at all if they find writer_done already set. */
    TK_REQUIRE(pthread_create(&writer, NULL, writer_main, &w) == 0);
    /* Joined first, because the readers end only once the writer has set writer_done. */
    TK_REQUIRE(pthread_join(writer, NULL) == 0);
    for (int i = 0; i < READERS; i++)
    {
        TK_REQUIRE(pthread_join(readers[i], NULL) == 0);
        if (rd[i].failures != 0)
        {
            TK_FAIL("reader %d: %u failures, the first: %s", i, rd[i].failures, rd[i].first_failure);
        }
        TK_CHECK(rd[i].rounds > 0U);
    }
    printf("commits %u, commits during an open iterator %u\n", __atomic_load_n(&commits, __ATOMIC_ACQUIRE),
           __atomic_load_n(&mid_commits, __ATOMIC_ACQUIRE));
    TK_CHECK(__atomic_load_n(&commits, __ATOMIC_ACQUIRE) > 0U);
    /* the test means something only where commits landed under open iterators */
    TK_CHECK(__atomic_load_n(&mid_commits, __ATOMIC_ACQUIRE) > 10U);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_iterators_keep_their_snapshot))
