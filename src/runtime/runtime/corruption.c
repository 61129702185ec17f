/* runtime/corruption.c: reporting corruption to the application's callback
 * (in vtor_runtime.c), with the re-entry test of the callback's own thread.
 * Holes: none. */
#include "runtime/prologue.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Corruption reporting ----------------------------------------------- */

/* The application's corruption callback runs one call at a time, under the
 * cache lock, with the calling thread recorded, so that only re-entry from
 * that very thread is refused. */
static void vtor_corruption_enter_(vtor_db_t *db)
{
    db->in_corruption_fn_ = true;
    db->rcache.corruption_owner_ = VTOR_THREAD_ID();
    VTOR_SBSEQ_STORE(&db->rcache.corruption_active_, 1U);
}

static void vtor_corruption_leave_(vtor_db_t *db)
{
    VTOR_SBSEQ_STORE(&db->rcache.corruption_active_, 0U);
    db->in_corruption_fn_ = false;
}

/* Whether the calling thread is inside the corruption callback: the public
 * entry points refuse only that thread. */
bool vtor_in_own_corruption_fn_(vtor_db_t *db);
bool vtor_in_own_corruption_fn_(vtor_db_t *db)
{
    if (VTOR_SBSEQ_LOAD(&db->rcache.corruption_active_) == 0U)
    {
        return false;
    }
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
    return thrd_equal(db->rcache.corruption_owner_, thrd_current()) != 0;
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    return pthread_equal(db->rcache.corruption_owner_, pthread_self()) != 0;
#else
    return true;
#endif
}

void vtor_corruption_report_(vtor_db_t *db, vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id, uint8_t replica_idx)
{
    bool locked;
    if (db == NULL || db->corruption_fn == NULL)
    {
        return;
    }
    locked = VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache);
    vtor_corruption_enter_(db);
    db->corruption_fn(event, table_id, block_id, replica_idx, db->io_ctx);
    vtor_corruption_leave_(db);
    if (locked)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
}

