/* tree/markers.c: the commit-marker writer of the running transaction (in
 * vtor_runtime.c). Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/inuse.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: commit markers of the running transaction ------------- */

static vtor_status_t vtor_recovery_stamp_all_roots_(vtor_db_t *db, uint64_t stamp_seq);

static vtor_status_t vtor_write_commit_markers_(vtor_db_t *db)
{
    uint64_t commit_seq = db->superblock.commit_seq;
    uint16_t i;
    /* A listed node that takes no more appends (bytes torn behind its last
     * record by an earlier failure, or a program that failed on every copy,
     * after which its cached image writes no more) is relocated by the tree
     * walk. */
    for (i = 0U; i < db->touched_blocks_count && !db->touched_overflowed; i++)
    {
        vtor_block_ref_t ref;
        vtor_status_t st;
        vtor_touched_ref_unpack_(&ref, &db->touched_blocks[i]);
        st = vtor_walk_marker_append_(db, &ref, db->touched_blocks_replica_count[i], db->touched_blocks_owner_id[i], commit_seq);
        if (st == VTOR_ERR_FULL || st == VTOR_ERR_IO)
        {
            db->touched_overflowed = true;
        }
        else if (st != VTOR_OK)
        {
            return st;
        }
    }
    if (db->touched_overflowed)
    {
        vtor_status_t st;
        /* The walk may copy a node to a fresh block, which no superblock
         * record lists: first a record says that the stored bitmap is not
         * to be trusted, until an image with current chunks follows. */
        if ((db->sb_log_flags_ & (uint8_t)VTOR_SB_LOG_UNTRUSTED) == 0U)
        {
            db->sb_log_flags_ |= (uint8_t)VTOR_SB_LOG_UNTRUSTED;
            st = vtor_superblock_write(db);
            if (st != VTOR_OK)
            {
                db->sb_log_flags_ = (uint8_t)(db->sb_log_flags_ & ~(uint32_t)VTOR_SB_LOG_UNTRUSTED);
                return st;
            }
        }
        return vtor_recovery_stamp_all_roots_(db, commit_seq);
    }
    return VTOR_OK;
}
