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

/* The table a report names for a block of owner_id: a table tree's own
 * slot; no table for the other trees and the metadata. */
static vtor_table_id_t vtor_owner_table_id_(uint16_t owner_id)
{
    return (owner_id & 0xC000U) == 0U && (uint32_t)owner_id < (uint32_t)VTOR_SB_TABLE_CAPACITY ? (vtor_table_id_t)owner_id
                                                                                              : VTOR_TABLE_NONE;
}

/* Raises the application's event, if it set a callback (cache lock held). */
static void vtor_corruption_call_(vtor_db_t *db, vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id, uint8_t replica_idx)
{
    if (db->corruption_fn != NULL)
    {
        vtor_corruption_enter_(db);
        db->corruption_fn(event, table_id, block_id, replica_idx, db->io_ctx);
        vtor_corruption_leave_(db);
    }
}

void vtor_corruption_report_(vtor_db_t *db, vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id, uint8_t replica_idx)
{
    bool locked;
    if (db == NULL || db->corruption_fn == NULL)
    {
        return;
    }
    locked = VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache);
    vtor_corruption_call_(db, event, table_id, block_id, replica_idx);
    if (locked)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
}

/* Damage in a tree block that its copies cannot mend. In a table the rows
 * there are lost, and the report names the table. An index or foreign-key
 * tree loses nothing (it is rebuilt from its table), so it is queued for the
 * rebuild, which reports once it has replaced the tree. */
static void vtor_report_tree_damage_(vtor_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    uint16_t slot = (uint16_t)(owner_id & 0x3FFFU);
    switch (owner_id & 0xC000U)
    {
    case 0x4000U:
        if (slot < (uint16_t)VTOR_SB_INDEX_CAPACITY)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_index[slot], 1U);
            return;
        }
        break;
    case 0x8000U:
        if (slot < (uint16_t)VTOR_SB_FK_CAPACITY)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_fk[slot], 1U);
            return;
        }
        break;
    default:
        break;
    }
    vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, vtor_owner_table_id_(owner_id), block_id, 0U);
}
