/* Runtime-side use of the internal header: the lock, snapshot and counter
 * macros of the chosen strategy expand against the real handle, and the key
 * codecs and constants are there. */
#include "vtor_internal.h"

int vtor_headers_runtime_probe(void);

int vtor_headers_runtime_probe(void)
{
    static vtor_db_t db;
    uint32_t slot;
    VTOR_LOCK_INIT(&db.writer_lock);
    VTOR_COMMIT_DRAIN_INIT(&db);
    if (VTOR_THREAD_REENTRANT(&db))
    {
        return 10;
    }
    if (!VTOR_WRITE_ACQUIRE(&db.writer_lock))
    {
        return 11;
    }
    db.active_writer_ = true;
    db.writer_owner_ = VTOR_THREAD_ID();
    db.active_writer_ = false;
    VTOR_WRITE_RELEASE(&db.writer_lock);
    if (!VTOR_SNAPSHOT_LOCK(&db))
    {
        return 12;
    }
    slot = VTOR_SBSEQ_LOAD(&db.commit_epoch) & 1U;
    VTOR_QUERY_INC(&db.query_count[slot]);
    VTOR_SNAPSHOT_WAIT_DRAIN(&db, &db.query_count[slot ^ 1U]);
    VTOR_SBSEQ_STORE(&db.commit_epoch, slot + 1U);
    VTOR_SNAPSHOT_UNLOCK(&db);
    VTOR_QUERY_DEC_SIG(&db, &db.query_count[slot]);
    if (VTOR_QUERY_LOAD(&db.query_count[slot]) != 0U || VTOR_COMMITTED_SB(&db) != &db.committed_sb[1])
    {
        return 13;
    }
    if (VTOR_KEY_DEC_I32(VTOR_KEY_ENC_I32(-5)) != -5 || VTOR_INIT_MAGIC != 0x56544F49U)
    {
        return 14;
    }
    if (sizeof(vtor_metadata_record_t) < VTOR_SB_DISK_BYTES || VTOR_REPAIR_PHASE_DONE != 5U)
    {
        return 15;
    }
    return 0;
}
