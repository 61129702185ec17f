/* The public write and read transactions over the tree harness's begin,
 * commit and rollback, for the code above the trees (the generated tables)
 * and the tests that drive it. The runtime's own entry points are renamed to
 * these, whether or not the runtime has transactions of its own, so that
 * everything the test compiles after this header commits through the
 * harness.
 *
 * Include after "vtor_block.c" and "vtor_runtime.c", and before any
 * generated file that opens transactions ("vtor_tables.c"). */
#ifndef HARNESS_TXN_H
#define HARNESS_TXN_H

#include "tree_harness.h"

static inline vtor_status_t th_transaction_write(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx)
{
    vtor_status_t st;
    if (db != &th_db || fn == NULL || db->active_writer_)
    {
        return VTOR_ERR_PARAM;
    }
    st = th_begin();
    if (st != VTOR_OK)
    {
        return st;
    }
    db->writer_owner_ = VTOR_THREAD_ID(); /* th_begin does not record the writer */
    st = fn(&th_txn, user_ctx);
    if (st != VTOR_OK)
    {
        th_rollback();
        return st;
    }
    return th_commit();
}

static inline vtor_status_t th_transaction_read(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx)
{
    vtor_txn_t txn;
    if (db == NULL || fn == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    memset(&txn, 0, sizeof txn);
    txn.db = db;
    txn.sb = &db->committed_sb[db->commit_epoch & 1U];
    return fn(&txn, user_ctx);
}

#define vtor_transaction_write th_transaction_write
#define vtor_transaction_read th_transaction_read

#endif /* HARNESS_TXN_H */
