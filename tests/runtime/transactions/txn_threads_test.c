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
#include "vtor_block.c"
#include "vtor_runtime.c"

#include <pthread.h>

#include "txn_harness.h"

#define READERS 4U
#define KEPT 16U

/* Models of recent commit sequences, guarded by models_mu. */
static pthread_mutex_t models_mu = PTHREAD_MUTEX_INITIALIZER;
static uint64_t kept_seq[KEPT];
static txh_model_t kept[KEPT];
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
    pthread_mutex_lock(&models_mu);
    kept_seq[seq % KEPT] = seq;
    memcpy(&kept[seq % KEPT], m, sizeof *m);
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
    found = kept_seq[seq % KEPT] == seq;
    if (found)
    {
        memcpy(&m, &kept[seq % KEPT], sizeof m);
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
    memset(kept_seq, 0, sizeof kept_seq);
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
}

static void test_readers_beside_writer(void)
{
    run_threads(21U, 0U);
}

static void test_readers_beside_writer_overflow(void)
{
    run_threads(22U, 40U);
}

TK_MAIN(TK_CASE(test_readers_beside_writer), TK_CASE(test_readers_beside_writer_overflow))
