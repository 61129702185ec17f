/* The whole generated runtime of the schema, compiled into the test (so that
 * the static row codec is reachable), on the tree tests' harness: its format,
 * restart, commit and rollback stand in for the runtime's own. Every table of
 * a schema used here has the harness's replica count, 2. Include first. */
#ifndef ROWS_DB_H
#define ROWS_DB_H

#include <string.h>

#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../tree/tree_harness.h"

/* The tables (and the tests) open transactions through the harness. */
#define vtor_transaction_write rows_transaction_write
#define vtor_transaction_read rows_transaction_read
static vtor_status_t rows_transaction_write(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx);
static vtor_status_t rows_transaction_read(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx);

#include "vtor_tables.c"

#define rows_db th_db

typedef void (*rows_corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                                   uint8_t replica_idx, void *ctx);

static vtor_status_t rows_transaction_write(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx)
{
    vtor_status_t st;
    if (db == NULL || fn == NULL || db->active_writer_)
    {
        return VTOR_ERR_PARAM;
    }
    st = th_begin();
    if (st != VTOR_OK)
    {
        return st;
    }
    db->writer_owner_ = VTOR_THREAD_ID(); /* the harness does not record the writer */
    st = fn(&th_txn, user_ctx);
    if (st != VTOR_OK)
    {
        th_rollback();
        return st;
    }
    return th_commit();
}

static vtor_status_t rows_transaction_read(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx)
{
    vtor_txn_t txn;
    if (db == NULL || fn == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    txn.db = db;
    txn.sb = &db->committed_sb[db->commit_epoch & 1U];
    return fn(&txn, user_ctx);
}

/* The device the database runs on. */
static inline flashsim_t *rows_dev(void)
{
    return th_dev;
}

/* A fresh device, formatted. */
static inline vtor_status_t rows_format(rows_corruption_fn cfn, uint64_t seed)
{
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    th_db.corruption_fn = cfn;
    return VTOR_OK;
}

/* The handle opened again on the same device: a restart, an empty cache. */
static inline vtor_status_t rows_open(rows_corruption_fn cfn)
{
    vtor_status_t st = th_mount();
    th_db.corruption_fn = cfn;
    return st;
}

#endif /* ROWS_DB_H */
