/* Repair beside writers and readers on other threads: one thread steps the
 * repair pass (and now and then runs a whole one) while two threads insert
 * and delete rows and one reads. No committed row is lost, every index
 * agrees with its table, and no lock is ever released by a thread that does
 * not hold it: the writer and cache locks are error-checking mutexes here,
 * and an unlock that fails, or a second lock by the holder, aborts (see
 * machine_threads_locks.h). Set MACHINE_THREADS_TXNS for longer runs. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "machine_model.h"

#include <pthread.h>
#include <sched.h>

#define WRITERS 2U

typedef struct
{
    uint32_t index;
    uint32_t txns;
    uint32_t committed;
    uint32_t busy;
    vtor_status_t failure;
    uint64_t rng;
    /* The writer's rows (its own range of entry ids) as committed. */
    bool present[ENTRIES + 1U];
    vtor_entry_row_t rows[ENTRIES + 1U];
} writer_t;

typedef struct
{
    writer_t *w;
    bool pending_present[ENTRIES + 1U];
    vtor_entry_row_t pending_rows[ENTRIES + 1U];
} writer_txn_t;

static writer_t writers[WRITERS];
static volatile int writers_done;
static uint32_t account_ids[ACCOUNTS];
static uint32_t account_count;

static uint32_t wrnd(writer_t *w, uint32_t n)
{
    return tk_rnd(&w->rng, n);
}

/* A few inserts and a delete in the writer's own id range. */
static vtor_status_t writer_cb(vtor_txn_t *txn, void *user)
{
    writer_txn_t *t = (writer_txn_t *)user;
    writer_t *w = t->w;
    uint32_t span = ENTRIES / WRITERS;
    uint32_t base = 1U + w->index * span;
    uint32_t i;
    for (i = 0U; i < 3U; i++)
    {
        uint16_t id = (uint16_t)(base + wrnd(w, span));
        vtor_status_t st;
        if (t->pending_present[id])
        {
            st = vtor_entry_delete(txn, id);
            if (st != VTOR_OK)
            {
                return st;
            }
            t->pending_present[id] = false;
        }
        else
        {
            vtor_entry_row_t r = mm_make_entry(id, account_ids[wrnd(w, account_count)]);
            st = vtor_entry_insert(txn, &r);
            if (st != VTOR_OK)
            {
                return st;
            }
            t->pending_rows[id] = r;
            t->pending_present[id] = true;
        }
    }
    /* Now and then a transaction that rolls back. */
    return wrnd(w, 8U) == 0U ? VTOR_ERR_CONSTRAINT : VTOR_OK;
}

static void *writer_main(void *arg)
{
    writer_t *w = (writer_t *)arg;
    static writer_txn_t txns[WRITERS];
    writer_txn_t *t = &txns[w->index];
    uint32_t n;
    for (n = 0U; n < w->txns && w->failure == VTOR_OK;)
    {
        vtor_status_t st;
        t->w = w;
        memcpy(t->pending_present, w->present, sizeof(w->present));
        memcpy(t->pending_rows, w->rows, sizeof(w->rows));
        st = vtor_transaction_write(&rf_db, writer_cb, t);
        if (st == VTOR_OK)
        {
            memcpy(w->present, t->pending_present, sizeof(w->present));
            memcpy(w->rows, t->pending_rows, sizeof(w->rows));
            w->committed++;
            n++;
        }
        else if (st == VTOR_ERR_BUSY)
        {
            /* Readers were registered and the lock was taken: try again. */
            w->busy++;
            sched_yield();
        }
        else if (st == VTOR_ERR_CONSTRAINT)
        {
            n++;
        }
        else
        {
            w->failure = st;
        }
    }
    __atomic_add_fetch(&writers_done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

typedef struct
{
    uint32_t steps;
    uint32_t passes;
    uint32_t busy;
    vtor_status_t failure;
} repairer_t;

static vtor_status_t count_cb(vtor_txn_t *txn, void *user)
{
    vtor_entry_iter_t it;
    vtor_entry_row_t r;
    uint32_t *n = (uint32_t *)user;
    vtor_status_t st = vtor_entry_scan_open(txn, &it);
    while (st == VTOR_OK && (st = vtor_entry_scan_next(txn, &it, &r)) == VTOR_OK)
    {
        (*n)++;
    }
    return st == VTOR_DONE ? VTOR_OK : st;
}

static void *repairer_main(void *arg)
{
    repairer_t *r = (repairer_t *)arg;
    while (__atomic_load_n(&writers_done, __ATOMIC_SEQ_CST) < (int)WRITERS && r->failure == VTOR_OK)
    {
        vtor_status_t st;
        if (r->steps % 64U == 63U)
        {
            st = vtor_repair_full(&rf_db);
            r->passes++;
        }
        else
        {
            st = vtor_repair_step(&rf_db);
        }
        r->steps++;
        if (st == VTOR_ERR_BUSY)
        {
            r->busy++;
            sched_yield();
        }
        else if (st != VTOR_OK)
        {
            r->failure = st;
        }
    }
    return NULL;
}

static void *reader_main(void *arg)
{
    vtor_status_t *failure = (vtor_status_t *)arg;
    while (__atomic_load_n(&writers_done, __ATOMIC_SEQ_CST) < (int)WRITERS && *failure == VTOR_OK)
    {
        uint32_t n = 0U;
        vtor_status_t st = vtor_transaction_read(&rf_db, count_cb, &n);
        if (st != VTOR_OK && st != VTOR_ERR_BUSY)
        {
            *failure = st;
        }
        sched_yield();
    }
    return NULL;
}

static void test_repair_beside_writers(void)
{
    pthread_t wt[WRITERS];
    pthread_t rt;
    pthread_t qt;
    repairer_t repairer;
    vtor_status_t reader_failure = VTOR_OK;
    uint32_t txns = 400U;
    const char *env = getenv("MACHINE_THREADS_TXNS");
    uint32_t i;
    uint32_t id;
    if (env != NULL && atoi(env) > 0)
    {
        txns = (uint32_t)atoi(env);
    }
    TK_REQUIRE(rf_open_fresh(71U) && mm_fill(&rf_db, 71U, 40U, 0U));
    account_count = 0U;
    for (id = 1U; id <= ACCOUNTS; id++)
    {
        if (mm.acc[id].present)
        {
            account_ids[account_count++] = id;
        }
    }
    TK_REQUIRE(account_count > 0U);
    memset(writers, 0, sizeof(writers));
    memset(&repairer, 0, sizeof(repairer));
    writers_done = 0;
    for (i = 0U; i < WRITERS; i++)
    {
        writers[i].index = i;
        writers[i].txns = txns;
        writers[i].rng = 0x9E3779B97F4A7C15ULL * (i + 3U);
        TK_REQUIRE(pthread_create(&wt[i], NULL, writer_main, &writers[i]) == 0);
    }
    TK_REQUIRE(pthread_create(&rt, NULL, repairer_main, &repairer) == 0);
    TK_REQUIRE(pthread_create(&qt, NULL, reader_main, &reader_failure) == 0);
    for (i = 0U; i < WRITERS; i++)
    {
        pthread_join(wt[i], NULL);
    }
    pthread_join(rt, NULL);
    pthread_join(qt, NULL);
    for (i = 0U; i < WRITERS; i++)
    {
        TK_CHECK_EQ(writers[i].failure, VTOR_OK);
        TK_CHECK(writers[i].committed > 0U);
    }
    TK_CHECK_EQ(repairer.failure, VTOR_OK);
    TK_CHECK_EQ(reader_failure, VTOR_OK);
    TK_CHECK(repairer.steps > 0U);
    printf("%u and %u commits (%u, %u busy), %u repair steps (%u passes, %u busy)\n",
           (unsigned)writers[0].committed, (unsigned)writers[1].committed, (unsigned)writers[0].busy,
           (unsigned)writers[1].busy, (unsigned)repairer.steps, (unsigned)repairer.passes, (unsigned)repairer.busy);
    /* Every committed row is there, and every index agrees with its table. */
    for (id = 1U; id <= ENTRIES; id++)
    {
        const writer_t *w = &writers[(id - 1U) / (ENTRIES / WRITERS)];
        mm.ent[id].present = w->present[id];
        mm.ent[id].row = w->rows[id];
    }
    TK_CHECK(mm_matches(&rf_db, &mm, false));
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
    TK_CHECK_EQ(rf_data_loss, 0U);
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

TK_MAIN(TK_CASE(test_repair_beside_writers))
