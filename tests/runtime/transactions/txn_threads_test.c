/* Readers beside one writer: several threads run read transactions without
 * pause while one thread commits (and rolls back) scripted write
 * transactions. Every snapshot a reader gets must be exactly the state of
 * one committed transaction: the writer files the model of each transaction
 * under its commit sequence before committing it, and the reader compares
 * both trees of its snapshot with the model of the snapshot's sequence.
 * No read is refused: VTOR_ERR_BUSY from a reader fails the test.
 *
 * No device write happens on a reader thread.
 *
 * TXN_THREADS_TXNS sets the number of write transactions (default 300). */
/* The harness stores values of every size, beyond what the schema's rows need:
 * overflow chains are compiled whatever the schema. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include <pthread.h>
#include <time.h>

#include "txn_harness.h"

#define READERS 4U

/* The model of every commit sequence of the run (kept_cap of them), guarded
 * by models_mu: the writer never waits for a reader, so a reader may look
 * up a sequence many commits old. */
static pthread_mutex_t models_mu = PTHREAD_MUTEX_INITIALIZER;
static bool *kept_valid;
static txh_model_t *kept;
static uint64_t kept_cap;
static txh_model_t current;
static volatile int writer_done;

typedef struct
{
    uint64_t reads;
    uint64_t distinct;
    int bad;
    char why[200];
} reader_t;

static void file_model(uint64_t seq, const txh_model_t *m)
{
    TK_REQUIRE(seq < kept_cap);
    pthread_mutex_lock(&models_mu);
    kept_valid[seq] = true;
    memcpy(&kept[seq], m, sizeof *m);
    pthread_mutex_unlock(&models_mu);
}

/* Device writes made on a reader thread. Only the writer programs and
 * erases: a reader that needs a cache slot must not write the writer's
 * pending page (the device is healthy here, so no read repair writes). */
static _Thread_local int on_reader_thread;
static volatile unsigned reader_writes;

static vtor_status_t writer_only_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    if (on_reader_thread)
    {
        __atomic_add_fetch(&reader_writes, 1U, __ATOMIC_RELAXED);
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

static vtor_status_t writer_only_erase(uint64_t block_id, void *ctx)
{
    if (on_reader_thread)
    {
        __atomic_add_fetch(&reader_writes, 1U, __ATOMIC_RELAXED);
    }
    return flashsim_vtor_erase(block_id, ctx);
}

static txh_model_t pending;
static const txh_txn_t *pending_txn;
static uint32_t pending_ver;

/* The script transaction, then the model it commits filed under its sequence. */
static vtor_status_t writer_cb(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = txh_apply_cb(txn, ctx);
    if (st == VTOR_OK)
    {
        memcpy(&pending, &current, sizeof pending);
        txh_model_apply(&pending, pending_txn, pending_ver);
        file_model(txn->sb->commit_seq, &pending);
    }
    return st;
}

typedef struct
{
    reader_t *r;
    uint64_t last_seq;
} read_ctx_t;

static vtor_status_t reader_cb(vtor_txn_t *txn, void *ctx)
{
    read_ctx_t *c = (read_ctx_t *)ctx;
    static _Thread_local txh_model_t m;
    uint64_t seq = txn->sb->commit_seq;
    bool found;
    int rc;
    pthread_mutex_lock(&models_mu);
    found = seq < kept_cap && kept_valid[seq];
    if (found)
    {
        memcpy(&m, &kept[seq], sizeof m);
    }
    pthread_mutex_unlock(&models_mu);
    if (!found)
    {
        snprintf(c->r->why, sizeof c->r->why, "snapshot of sequence %llu was never committed",
                 (unsigned long long)seq);
        c->r->bad = 1;
        return VTOR_OK;
    }
    /* Every answer, VTOR_ERR_BUSY included, is a failure: a read waits for
     * the cache slots the other threads' loads hold, it is not refused. */
    rc = txh_compare_txn(txn, &m, c->r->why, sizeof c->r->why);
    if (rc != 0)
    {
        c->r->bad = 1;
        return VTOR_OK;
    }
    /* The snapshot did not change while it was read. */
    if (txn->sb->commit_seq != seq)
    {
        snprintf(c->r->why, sizeof c->r->why, "snapshot changed under its reader");
        c->r->bad = 1;
    }
    if (seq != c->last_seq)
    {
        c->r->distinct++;
        c->last_seq = seq;
    }
    return VTOR_OK;
}

static void *reader_main(void *arg)
{
    reader_t *r = (reader_t *)arg;
    read_ctx_t c;
    c.r = r;
    c.last_seq = 0U;
    on_reader_thread = 1;
    while (!__atomic_load_n(&writer_done, __ATOMIC_ACQUIRE) && r->bad == 0)
    {
        vtor_status_t st = vtor_transaction_read(&txh_db, reader_cb, &c);
        if (st != VTOR_OK)
        {
            snprintf(r->why, sizeof r->why, "read transaction gave %d", (int)st);
            r->bad = 1;
        }
        r->reads++;
    }
    return NULL;
}

static void run_threads(uint64_t seed, uint32_t ovf_permille)
{
    pthread_t th[READERS];
    reader_t rd[READERS];
    const char *env = getenv("TXN_THREADS_TXNS");
    uint32_t n = (env != NULL && *env != '\0') ? (uint32_t)strtoul(env, NULL, 10) : 300U;
    uint32_t i;
    uint32_t committed = 0U;
    txh_ovf_permille = ovf_permille;
    /* Many rollbacks: in program-page mode each drops records the readers
     * may already have counted in a node. */
    txh_rollback_pct = 30U;
    txh_max_ops = 6U;
    memset(&current, 0, sizeof current);
    /* Each transaction takes one sequence; a new range of them takes one more. */
    kept_cap = 2U * (uint64_t)n + 64U;
    kept_valid = (bool *)calloc((size_t)kept_cap, sizeof *kept_valid);
    kept = (txh_model_t *)calloc((size_t)kept_cap, sizeof *kept);
    TK_REQUIRE(kept_valid != NULL && kept != NULL);
    memset(rd, 0, sizeof rd);
    txh_write_fn = writer_only_write;
    txh_erase_fn = writer_only_erase;
    __atomic_store_n(&reader_writes, 0U, __ATOMIC_RELAXED);
    txh_device(txh_medium(), seed);
    TK_REQUIRE(txh_format() == VTOR_OK);
    file_model(txh_db.committed_sb[txh_db.commit_epoch & 1U].commit_seq, &current);
    __atomic_store_n(&writer_done, 0, __ATOMIC_RELEASE);
    for (i = 0U; i < READERS; i++)
    {
        TK_REQUIRE(pthread_create(&th[i], NULL, reader_main, &rd[i]) == 0);
    }
    for (i = 0U; i < n; i++)
    {
        txh_txn_t t;
        txh_work_t w;
        vtor_status_t st;
        txh_script(seed, i, &t);
        w.t = &t;
        w.ver = i + 1U;
        pending_txn = &t;
        pending_ver = i + 1U;
        st = vtor_transaction_write(&txh_db, writer_cb, &w);
        if (st != (t.rollback ? TXH_ROLLBACK_ST : VTOR_OK))
        {
            TK_FAIL("write transaction %u gave %d", (unsigned)i, (int)st);
            break;
        }
        if (st == VTOR_OK)
        {
            txh_model_apply(&current, &t, i + 1U);
            committed++;
        }
    }
    __atomic_store_n(&writer_done, 1, __ATOMIC_RELEASE);
    for (i = 0U; i < READERS; i++)
    {
        pthread_join(th[i], NULL);
        if (rd[i].bad != 0)
        {
            TK_FAIL("reader %u: %s", (unsigned)i, rd[i].why);
        }
        TK_CHECK(rd[i].reads > 0U);
    }
    fprintf(stderr, "%u commits; reads per reader:", (unsigned)committed);
    for (i = 0U; i < READERS; i++)
    {
        fprintf(stderr, " %llu (%llu snapshots)", (unsigned long long)rd[i].reads,
                (unsigned long long)rd[i].distinct);
    }
    fprintf(stderr, "\n");
    TK_CHECK_EQ_U(__atomic_load_n(&reader_writes, __ATOMIC_RELAXED), 0U);
    TK_CHECK_EQ_U(txh_db.query_count[0] + txh_db.query_count[1], 0U);
    TK_CHECK(txh_compare(&current, "after the run") == 0);
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&current, "after a restart") == 0);
    free(kept_valid);
    free(kept);
    kept_valid = NULL;
    kept = NULL;
}

static void test_readers_beside_writer(void)
{
    run_threads(21U, 0U);
}

static void test_readers_beside_writer_overflow(void)
{
    run_threads(22U, 40U);
}

/* ---- One long read beside commits ------------------------------------------
 * A reader stays inside its read transaction while the writer commits
 * transaction after transaction, which replace the nodes the reader's
 * snapshot names: no commit waits for the reader, and once they are done the
 * reader still reads exactly its snapshot (the blocks it may reach were not
 * freed and written over). */

#define LONG_READ_COMMITS 24U

static pthread_mutex_t long_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t long_cv = PTHREAD_COND_INITIALIZER;
static int long_entered;
static int long_go;

typedef struct
{
    txh_model_t model;
    uint64_t seq;
    int waited_out;
    int bad;
    char why[200];
} long_reader_t;

static vtor_status_t long_read_cb(vtor_txn_t *txn, void *ctx)
{
    long_reader_t *r = (long_reader_t *)ctx;
    struct timespec until;
    r->seq = txn->sb->commit_seq;
    (void)timespec_get(&until, TIME_UTC);
    until.tv_sec += 20;
    pthread_mutex_lock(&long_mu);
    long_entered = 1;
    pthread_cond_broadcast(&long_cv);
    /* A writer that waited for this reader would never say go. */
    while (!long_go && !r->waited_out)
    {
        r->waited_out = pthread_cond_timedwait(&long_cv, &long_mu, &until) != 0;
    }
    pthread_mutex_unlock(&long_mu);
    if (txh_compare_txn(txn, &r->model, r->why, sizeof r->why) != 0)
    {
        r->bad = 1;
    }
    if (txn->sb->commit_seq != r->seq)
    {
        snprintf(r->why, sizeof r->why, "snapshot changed under its reader");
        r->bad = 1;
    }
    return VTOR_OK;
}

static void *long_reader_main(void *arg)
{
    long_reader_t *r = (long_reader_t *)arg;
    on_reader_thread = 1;
    if (vtor_transaction_read(&txh_db, long_read_cb, r) != VTOR_OK)
    {
        snprintf(r->why, sizeof r->why, "read transaction failed");
        r->bad = 1;
    }
    return NULL;
}

static void test_long_reader_keeps_its_snapshot(void)
{
    static long_reader_t r;
    pthread_t th;
    uint32_t i;
    memset(&r, 0, sizeof r);
    memset(&current, 0, sizeof current);
    txh_ovf_permille = 40U;
    txh_rollback_pct = 0U;
    txh_max_ops = 6U;
    txh_write_fn = writer_only_write;
    txh_erase_fn = writer_only_erase;
    __atomic_store_n(&reader_writes, 0U, __ATOMIC_RELAXED);
    txh_device(txh_medium(), 23U);
    TK_REQUIRE(txh_format() == VTOR_OK);
    for (i = 0U; i < 12U; i++)
    {
        txh_txn_t t;
        TK_REQUIRE(txh_run(23U, i, i + 1U, &t) == VTOR_OK);
        txh_model_apply(&current, &t, i + 1U);
    }
    memcpy(&r.model, &current, sizeof r.model);
    long_entered = 0;
    long_go = 0;
    TK_REQUIRE(pthread_create(&th, NULL, long_reader_main, &r) == 0);
    pthread_mutex_lock(&long_mu);
    while (!long_entered)
    {
        pthread_cond_wait(&long_cv, &long_mu);
    }
    pthread_mutex_unlock(&long_mu);
    for (i = 12U; i < 12U + LONG_READ_COMMITS; i++)
    {
        txh_txn_t t;
        vtor_status_t st = txh_run(23U, i, i + 1U, &t);
        if (st != VTOR_OK)
        {
            TK_FAIL("commit %u beside the long reader gave %d", (unsigned)i, (int)st);
            break;
        }
        txh_model_apply(&current, &t, i + 1U);
    }
    pthread_mutex_lock(&long_mu);
    long_go = 1;
    pthread_cond_broadcast(&long_cv);
    pthread_mutex_unlock(&long_mu);
    pthread_join(th, NULL);
    TK_CHECK(!r.waited_out);
    if (r.bad != 0)
    {
        TK_FAIL("long reader: %s", r.why);
    }
    TK_CHECK_EQ_U(__atomic_load_n(&reader_writes, __ATOMIC_RELAXED), 0U);
    TK_CHECK(txh_compare(&current, "after the long read") == 0);
    TK_REQUIRE(txh_mount() == VTOR_OK);
    TK_CHECK(txh_compare(&current, "after a restart") == 0);
}

TK_MAIN(TK_CASE(test_readers_beside_writer), TK_CASE(test_readers_beside_writer_overflow),
        TK_CASE(test_long_reader_keeps_its_snapshot))
