/* table/writer.c: whether a table write may run its worker in the
 * transaction it was given (in vtor_tables.c, ahead of the first table).
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
/* A table write runs its worker directly only inside the handle's open write
 * transaction, on the thread that runs it. The writer's transaction works on
 * the handle's own superblock, a reader's on a published snapshot, so a read
 * transaction never qualifies. Every other call goes through a write
 * transaction of its own, which waits for or is refused by the writer lock:
 * there is never a second writer. */
static inline bool vtor_table_txn_is_writer_(const vtor_txn_t *txn)
{
    const vtor_db_t *db = txn->db;
    if (txn->sb != &db->superblock)
    {
        return false;
    }
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    return VTOR_THREAD_REENTRANT(db);
#else
    return VTOR_FLAG_LOAD(&db->active_writer_);
#endif
}

