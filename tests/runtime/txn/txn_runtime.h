/* The generated vtor_runtime.c with the superblock code after it, as the
 * runtime emitter will place it, and stand-ins for the transaction statics
 * that file declares and that are not built yet. Include first. */
#ifndef TXN_RUNTIME_H
#define TXN_RUNTIME_H

#include "txn_prelude.h"
#include "vtor_runtime.c"

#define VTOR_TXN_AFTER_RUNTIME
#include "../../../src/runtime/txn/superblock_io.c"

static void vtor_assert_superblock_sane_(const vtor_txn_t *txn)
{
    (void)txn;
}
static void vtor_assert_db_sane_(vtor_txn_t *txn)
{
    (void)txn;
}
static bool vtor_root_sb_offset_is_derived_(uint16_t root_sb_offset)
{
    return root_sb_offset != 0U;
}
static vtor_status_t vtor_transaction_write_begin_(vtor_db_t *db, vtor_writer_ctx_t *wc)
{
    (void)db;
    (void)wc;
    return VTOR_OK;
}
static vtor_status_t vtor_transaction_write_commit_(vtor_db_t *db, vtor_writer_ctx_t *wc, vtor_status_t user_st)
{
    (void)db;
    (void)wc;
    return user_st;
}
static vtor_status_t vtor_rebuild_derived_root_locked_(vtor_txn_t *txn, uint16_t root_sb_offset)
{
    (void)txn;
    (void)root_sb_offset;
    return VTOR_OK;
}
static void vtor_flag_tree_corrupt_for_repair_(vtor_db_t *db, uint16_t owner_id)
{
    (void)db;
    (void)owner_id;
}

#endif /* TXN_RUNTIME_H */
