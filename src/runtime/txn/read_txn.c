/* txn/read_txn.c: vtor_transaction_read, a callback on the last published
 * snapshot (in vtor_runtime.c, after the derived-tree repair helpers).
 * Holes: none. */
#include "write_txn.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Read transactions --------------------------------------------------------- */
/* A reader registers in the current reader phase and copies the published
 * snapshot, both under the snapshot lock: a commit replaces the snapshot
 * without waiting for readers (unless their blocks take the space it needs),
 * and the phase keeps the blocks the copy names from being freed while the
 * reader runs. */

vtor_status_t vtor_transaction_read(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx)
{
    vtor_txn_t txn;
    vtor_superblock_t snapshot;
    VTOR_THREAD_TXN_FRAME_(frame);
    uint32_t slot;
    vtor_status_t st;
    if (db == NULL || fn == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return VTOR_ERR_PARAM;
    }
    if (vtor_in_own_corruption_fn_(db))
    {
        return VTOR_ERR_PARAM;
    }
    if (!VTOR_SNAPSHOT_LOCK(db))
    {
        return VTOR_ERR_BUSY;
    }
    slot = VTOR_SBSEQ_LOAD(&db->commit_epoch) & 1U;
    VTOR_QUERY_INC(&db->query_count[slot]);
    memcpy(&snapshot, &db->committed_sb[slot], sizeof(snapshot));
    VTOR_SNAPSHOT_UNLOCK(db);
    txn.db = db;
    txn.sb = &snapshot;
    vtor_assert_superblock_sane_(&txn);
    VTOR_THREAD_TXN_PUSH_(frame, db);
    st = fn(&txn, user_ctx);
    VTOR_THREAD_TXN_POP_(frame);
    /* The last reader of a phase wakes a commit that waits for it. */
    VTOR_QUERY_DEC_SIG(db, &db->query_count[slot]);
    return st;
}
