/* tree/markers.c: the commit-marker writer of the running transaction (in
 * vtor_runtime.c). Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/inuse.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: commit markers of the running transaction ------------- */

static vtor_status_t vtor_recovery_stamp_all_roots_(vtor_db_t *db, uint64_t stamp_seq);

#if !VTOR_COMPACT_CODE
/* The marker of commit_seq for the leaf a cache slot holds, when the slot
 * is one the commit's walk would enter and mark (lock held): a leaf the
 * transaction wrote, still in its tree, whose newest records carry the
 * sequence. True when the walk need not enter it any more: it holds the
 * marker now, or needs none. A failed append leaves it to the walk, which
 * relocates a node that takes no more appends. */
static bool vtor_markers_slot_leaf_(vtor_db_t *db, vtor_rcache_slot_t *s, uint64_t commit_seq)
{
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    if (!s->valid || s->loading_ != 0U || s->owner_id >= VTOR_OWNER_SB || s->logical_block_id >= VTOR_BLOCK_COUNT ||
        !vtor_block_bit_test_(db->touched_ancestor_bitmap_txn, s->logical_block_id) ||
        vtor_block_bit_test_(db->retire_bitmap_txn, s->logical_block_id) || !vtor_in_use_bitmap_test_(db, s->logical_block_id) ||
        !vtor_rd_slot_record_(s, 0U, &hdr, &p) || !vtor_rd_is_leaf_type_(hdr.type))
    {
        return false;
    }
    if (!vtor_walk_slot_leaf_needs_marker_(s, s->valid_records, commit_seq))
    {
        return true;
    }
    return vtor_cache_mark_slot_held(&db->rcache, s, commit_seq) == VTOR_CACHE_OK;
}

/* Before the walk over every tree that a commit whose touched list ran over
 * needs: the leaves it wrote that are still cached take their markers from
 * their slots, and their touched bits are cleared, so the walk passes them
 * by. It then enters only the internal nodes of the paths (and nodes the
 * cache gave up), where it used to enter every written leaf. The slots are looked at
 * under holds of the cache lock that end after each leaf taken, so readers
 * wait no longer than for one append; a lock not had leaves the rest to the
 * walk. Only the commit calls it: its retired nodes are known then. */
static void vtor_markers_place_cached_leaves_(vtor_db_t *db)
{
    uint32_t i = 0U;
    if (!db->touched_overflowed)
    {
        return;
    }
    while (i < (uint32_t)VTOR_CACHE_BLOCKS)
    {
        if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
        {
            return;
        }
        for (; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
        {
            vtor_rcache_slot_t *s = &db->rcache.slots[i];
            bool marked = vtor_markers_slot_leaf_(db, s, db->superblock.commit_seq);
            if (marked)
            {
                /* The walk tests a node's first replica only. */
                vtor_block_bit_clear_(db->touched_ancestor_bitmap_txn, s->logical_block_id);
                i++;
                break;
            }
        }
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
}
#endif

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
