/* repair/dead_nodes.c: cutting a dead node out of a table's tree: a dead root
 * becomes an empty tree, a dead child loses the pivot that leads to it (in
 * vtor_runtime.c, after the derived-tree rebuild). Each runs as a write
 * transaction of its own and reports the loss after its commit.
 * Holes: none. */
#include "repair/derived_rebuild.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Repair: dead roots and dead pivots --------------------------------------------- */

/* A cache answer that means "cannot look now": the caller tries again later
 * and acts on nothing it did not see. */
static bool vtor_repair_cache_busy_(vtor_rcache_status_t cs)
{
    return cs == VTOR_CACHE_ERR_BUSY || cs == VTOR_CACHE_ERR_FULL;
}

/* One record read as a pivot: key (at most VTOR_BETREE_MAX_PIVOT_BYTES
 * bytes) and fat, the packed child reference, point into the buffer it was
 * read into; pivot is false when the record cannot be read, is no pivot or
 * does not decode. */
typedef struct
{
    uint64_t seq;
    const uint8_t *key;
    const uint8_t *fat;
    uint8_t klen;
    bool pivot;
} vtor_repair_pivot_t;

/* Reads record idx of node as a pivot into buf (VTOR_BLOCK_SIZE bytes). A
 * busy cache or a full slot gives VTOR_ERR_BUSY. */
static vtor_status_t vtor_repair_read_pivot_(vtor_db_t *db, const vtor_block_ref_t *node, uint8_t replica_count,
                                             uint16_t owner_id, uint32_t idx, uint8_t *buf, vtor_repair_pivot_t *out)
{
    uint8_t type = 0U;
    uint32_t len = 0U;
    vtor_rcache_status_t cs = vtor_cache_read_record(&db->rcache, node, replica_count, owner_id, idx, &type, buf,
                                                     VTOR_BLOCK_SIZE, &len, &out->seq);
    out->pivot = false;
    out->klen = 0U;
    out->key = NULL;
    out->fat = NULL;
    if (vtor_repair_cache_busy_(cs))
    {
        return VTOR_ERR_BUSY;
    }
    out->pivot = cs == VTOR_CACHE_OK && type == (uint8_t)VTOR_REC_INTERNAL_PIVOT && len <= VTOR_BLOCK_SIZE
                 && vtor_unpack_internal_pivot(buf, (uint16_t)len, replica_count, &out->klen, &out->key, &out->fat)
                 && out->klen <= VTOR_BETREE_MAX_PIVOT_BYTES;
    return VTOR_OK;
}

/* Whether block_id is the first replica of a root in sb (table slots, then
 * index, then foreign-key slots), with that root's replica count, reference
 * and owner. */
static bool vtor_block_id_is_sb_root_with_ref_(const vtor_superblock_t *sb, uint64_t block_id,
                                               uint8_t *out_replica_count, vtor_block_ref_t *out_ref,
                                               uint16_t *out_owner_id)
{
    uint32_t s;
    if (out_replica_count != NULL)
    {
        *out_replica_count = 0U;
    }
    if (out_ref != NULL)
    {
        memset(out_ref, 0, sizeof(*out_ref));
    }
    if (out_owner_id != NULL)
    {
        *out_owner_id = VTOR_OWNER_UNKNOWN;
    }
    if (block_id == 0U)
    {
        return false;
    }
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = VTOR_OWNER_UNKNOWN;
        const vtor_block_ref_t *ref = vtor_sb_root_at_(sb, s, &rc, &owner);
        if (ref->replicas[0] != block_id)
        {
            continue;
        }
        if (out_replica_count != NULL)
        {
            *out_replica_count = rc;
        }
        if (out_ref != NULL)
        {
            *out_ref = *ref;
        }
        if (out_owner_id != NULL)
        {
            *out_owner_id = owner;
        }
        return true;
    }
    return false;
}

/* Whether block_id is the first replica of a table's root in sb. */
static bool vtor_block_id_is_primary_table_root_(const vtor_superblock_t *sb, uint64_t block_id,
                                                 vtor_table_id_t *out_table_id, uint16_t *out_root_sb_offset,
                                                 vtor_block_ref_t *out_ref, uint8_t *out_replica_count)
{
    uint32_t s;
    if (block_id == 0U)
    {
        return false;
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        if (sb->table_roots[s].replicas[0] != block_id)
        {
            continue;
        }
        if (out_table_id != NULL)
        {
            *out_table_id = (vtor_table_id_t)s;
        }
        if (out_root_sb_offset != NULL)
        {
            *out_root_sb_offset =
                (uint16_t)(offsetof(vtor_superblock_t, table_roots) + (size_t)s * sizeof(vtor_block_ref_t));
        }
        if (out_ref != NULL)
        {
            *out_ref = sb->table_roots[s];
        }
        if (out_replica_count != NULL)
        {
            *out_replica_count = vtor_sb_table_replica_count_(sb->schema_version, s);
        }
        return true;
    }
    return false;
}

/* Whether every replica id of ref names a block a tree may use. */
static bool vtor_drop_ref_in_range_(const vtor_block_ref_t *ref, uint8_t replica_count)
{
    uint8_t r;
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (ref->replicas[r] < (uint64_t)VTOR_METADATA_BLOCKS || ref->replicas[r] >= VTOR_BLOCK_COUNT)
        {
            return false;
        }
    }
    return true;
}

/* Whether the node at ref is dead now: every replica was read and none holds
 * the record 0 its reference names, or none can be read as a whole (the
 * cache finds records of it behind damage that no copy covers, or the
 * reference names blocks the tree may not use). Such a node answers
 * VTOR_ERR_CORRUPT to every reader however often it is read, so it is cut
 * out. A read error, a busy cache or a full cache slot is "cannot tell"
 * (VTOR_ERR_IO, VTOR_ERR_BUSY); a node that reads is not dead. */
static vtor_status_t vtor_node_is_dead_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count,
                                        uint16_t owner_id, bool *out_dead)
{
    uint32_t count = 0U;
    uint64_t seq = 0U;
    uint8_t type = 0U;
    vtor_rcache_status_t cs;
    *out_dead = false;
    cs = vtor_cache_record_count(&db->rcache, ref, replica_count, owner_id, &count);
    if (cs == VTOR_CACHE_OK && count > 0U)
    {
        cs = vtor_cache_read_record(&db->rcache, ref, replica_count, owner_id, 0U, &type, NULL, 0U, NULL, &seq);
    }
    if (vtor_repair_cache_busy_(cs))
    {
        return VTOR_ERR_BUSY;
    }
    if (cs == VTOR_CACHE_ERR_IO || cs == VTOR_CACHE_ERR_PARAM)
    {
        return VTOR_ERR_IO;
    }
    *out_dead = cs == VTOR_CACHE_ERR_CORRUPT || (cs == VTOR_CACHE_OK && (count == 0U || seq != ref->tag));
    return VTOR_OK;
}

/* ---- Repair: blocks that other references still name ---------------------------
 * A cut condemns a node by the reference that led to it, but damage can give
 * a block two references: two pivots naming one child, a stale pivot naming
 * a block that now holds another live node, a pivot into an overflow chain
 * or into another tree. Before a cut retires a block, every tree of the
 * working superblock is walked once (its live committed pivots and the
 * overflow chains of its leaves, as initialisation's in-use rebuild walks
 * them) and a block that something still names keeps its place. A walk that
 * cannot finish retires nothing: a block left in use costs space only until
 * the next initialisation rebuilds the in-use bitmap, a block freed under a
 * live reference would lose its rows. Cuts are rare (damage only), so the
 * walk's reads are paid rarely. */

/* The blocks a naming walk looks for: refs[k] is named when bit k of named
 * is set; all has a bit for each. */
typedef struct
{
    const vtor_block_ref_t *refs;
    uint32_t count;
    uint8_t replica_count;
    uint32_t named;
    uint32_t all;
} vtor_drop_named_t;

/* The naming walk's seen: sets the bit of every target that shares a block
 * with ref (rc replicas) and goes on past ref unless it is a target itself.
 * Once every target is named, nothing more is entered. */
static bool vtor_drop_named_seen_(vtor_db_t *db, vtor_walk_visit_t *v, const vtor_block_ref_t *ref, uint8_t rc, bool node)
{
    vtor_drop_named_t *q = (vtor_drop_named_t *)v->ctx;
    bool hit = false;
    uint32_t k;
    (void)db;
    (void)node;
    for (k = 0U; k < q->count; k++)
    {
        uint8_t a;
        for (a = 0U; a < rc && a < VTOR_MAX_DATA_REPLICAS; a++)
        {
            uint8_t b;
            for (b = 0U; b < q->replica_count && b < VTOR_MAX_DATA_REPLICAS; b++)
            {
                if (ref->replicas[a] != 0U && ref->replicas[a] == q->refs[k].replicas[b])
                {
                    q->named |= (uint32_t)1U << k;
                    hit = true;
                }
            }
        }
    }
    return !hit && q->named != q->all;
}

/* Which of refs[0..count) (replica_count replicas each, count at most 32)
 * a reference in the trees of the working superblock still names: bit k of
 * *out_named for refs[k]. The walk enters at most as many nodes as the device
 * has blocks (a damaged tree may point back into itself); one that cannot
 * finish (a busy cache, a read error, a tree that does not end) names them
 * all. */
static void vtor_drop_still_named_(vtor_db_t *db, const vtor_block_ref_t *refs, uint32_t count,
                                   uint8_t replica_count, uint32_t *out_named)
{
    vtor_drop_named_t q;
    vtor_walk_visit_t v;
    q.refs = refs;
    q.count = count < 32U ? count : 32U;
    q.replica_count = replica_count;
    q.named = 0U;
    q.all = count >= 32U ? 0xFFFFFFFFU : (((uint32_t)1U << count) - 1U);
    memset(&v, 0, sizeof(v));
    v.seen = vtor_drop_named_seen_;
    v.leaf = vtor_walk_leaf_chains_;
    v.ctx = &q;
    v.budget = (uint64_t)VTOR_BLOCK_COUNT;
    v.all_versions = true;
    v.quiet = true;
    *out_named = vtor_walk_every_tree_(db, &v) == VTOR_OK ? q.named : q.all;
}

/* Retires those of refs[0..count) that nothing in the working superblock's
 * trees names any more (see above). */
static void vtor_drop_retire_unnamed_(vtor_db_t *db, const vtor_block_ref_t *refs, uint32_t count,
                                      uint8_t replica_count)
{
    uint32_t named = 0U;
    uint32_t k;
    vtor_drop_still_named_(db, refs, count, replica_count, &named);
    for (k = 0U; k < count && k < 32U; k++)
    {
        if ((named & ((uint32_t)1U << k)) == 0U)
        {
            (void)vtor_record_retired_ref_(db, &refs[k], replica_count);
        }
    }
}

/* The write transaction of a drop, entered with the caller's writer lock:
 * the lock is given up for the drop's own transaction. */
static vtor_status_t vtor_drop_begin_(vtor_db_t *db, vtor_writer_ctx_t *wc, bool *out_lock_held)
{
    vtor_status_t st;
    VTOR_FLAG_STORE(&db->active_writer_, false);
    VTOR_WRITE_RELEASE(&db->writer_lock);
    *out_lock_held = false;
    st = vtor_transaction_write_begin_(db, wc);
    if (st != VTOR_OK && VTOR_WRITE_ACQUIRE(&db->writer_lock))
    {
        VTOR_FLAG_STORE(&db->active_writer_, true);
        db->writer_owner_ = VTOR_THREAD_ID();
        *out_lock_held = true;
    }
    return st;
}

/* Commits (or rolls back) a repair's change of a tree, reports what it did
 * (event) once it is committed, and takes the caller's lock back. */
static vtor_status_t vtor_drop_end_as_(vtor_db_t *db, vtor_writer_ctx_t *wc, vtor_status_t cb_st,
                                       vtor_corruption_event_t event, vtor_table_id_t table_id,
                                       uint64_t block_id, bool *out_lock_held)
{
    vtor_status_t st = vtor_transaction_write_commit_(db, wc, cb_st);
    if (st == VTOR_OK)
    {
        vtor_corruption_report_(db, event, table_id, block_id, 0U);
    }
    if (!VTOR_WRITE_ACQUIRE(&db->writer_lock))
    {
        *out_lock_held = false;
        return st == VTOR_OK ? VTOR_ERR_BUSY : st;
    }
    VTOR_FLAG_STORE(&db->active_writer_, true);
    db->writer_owner_ = VTOR_THREAD_ID();
    *out_lock_held = true;
    return st;
}

/* vtor_drop_end_as_ for a drop: the loss is reported. */
static vtor_status_t vtor_drop_end_(vtor_db_t *db, vtor_writer_ctx_t *wc, vtor_status_t cb_st,
                                    vtor_table_id_t table_id, uint64_t dead_block_id, bool *out_lock_held)
{
    return vtor_drop_end_as_(db, wc, cb_st, VTOR_CORRUPTION_DATA_LOSS, table_id, dead_block_id, out_lock_held);
}

/* Drops a dead table root: the table reads as empty afterwards. Entered with
 * the writer lock; *out_lock_held tells whether it is held on return (it can
 * be lost only where taking the lock is a single attempt). The drop commits
 * nothing (VTOR_ERR_BUSY) when the slot no longer holds that root or the
 * root reads again, and nothing (the read error) when it cannot be checked. */
static vtor_status_t vtor_replace_dead_primary_root_(vtor_db_t *db, vtor_table_id_t table_id, uint16_t root_sb_offset,
                                                     uint8_t replica_count, uint64_t old_block_id,
                                                     bool *out_lock_held)
{
    vtor_writer_ctx_t _wc;
    vtor_block_ref_t *slot_ref;
    vtor_block_ref_t old_ref;
    vtor_status_t cb_st;
    vtor_status_t st;
    bool dead = false;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_));
    VTOR_ASSERT(replica_count > 0U && replica_count <= VTOR_MAX_DATA_REPLICAS);
    st = vtor_drop_begin_(db, &_wc, out_lock_held);
    if (st != VTOR_OK)
    {
        return st;
    }
    slot_ref = vtor_live_root_slot_(db, root_sb_offset);
    cb_st = VTOR_OK;
    /* What was read before the lock was given up may be stale: another
     * writer may have replaced the root, and a node that reads now is not
     * dead. */
    if (slot_ref == NULL || slot_ref->replicas[0] != old_block_id || old_block_id == 0U)
    {
        cb_st = VTOR_ERR_BUSY;
    }
    else
    {
        old_ref = *slot_ref;
        cb_st = vtor_node_is_dead_(db, &old_ref, replica_count, VTOR_OWNER_TABLE(table_id), &dead);
        if (cb_st == VTOR_OK && !dead)
        {
            cb_st = VTOR_ERR_BUSY;
        }
        if (cb_st == VTOR_OK)
        {
            memset(slot_ref, 0, sizeof(*slot_ref));
            /* The blocks below a dead root cannot be found: they stay in use
             * until initialisation rebuilds the in-use bitmap. */
            if (vtor_drop_ref_in_range_(&old_ref, replica_count))
            {
                vtor_drop_retire_unnamed_(db, &old_ref, 1U, replica_count);
            }
        }
    }
    return vtor_drop_end_(db, &_wc, cb_st, table_id, old_block_id, out_lock_held);
}

/* Whether record idx of node is a committed pivot whose child is child_id
 * and that no later committed pivot of its key replaces. */
static vtor_status_t vtor_drop_pivot_leads_to_(vtor_db_t *db, const vtor_block_ref_t *node, uint8_t replica_count,
                                               uint16_t owner_id, uint32_t idx, uint64_t child_id, bool *out_ok)
{
    vtor_repair_pivot_t pv;
    uint32_t count = 0U;
    vtor_block_ref_t child;
    bool committed = false;
    bool live = false;
    vtor_rcache_status_t cs;
    vtor_status_t st;
    *out_ok = false;
    cs = vtor_cache_record_count(&db->rcache, node, replica_count, owner_id, &count);
    if (vtor_repair_cache_busy_(cs))
    {
        return VTOR_ERR_BUSY;
    }
    if (cs != VTOR_CACHE_OK || idx >= count)
    {
        return VTOR_OK;
    }
    st = vtor_repair_read_pivot_(db, node, replica_count, owner_id, idx, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], &pv);
    if (st != VTOR_OK || !pv.pivot)
    {
        return st;
    }
    vtor_block_ref_unpack(pv.fat, replica_count, &child);
    if (child.replicas[0] != child_id)
    {
        return VTOR_OK;
    }
    st = vtor_record_committed_(db, node, replica_count, owner_id, pv.seq, &committed);
    if (st != VTOR_OK || !committed)
    {
        return st;
    }
    {
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        memcpy(key, pv.key, pv.klen);
        st = vtor_betree_pivot_is_live_(db, node, replica_count, owner_id, db->superblock.commit_seq, idx, count, key,
                                        pv.klen, &live);
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    *out_ok = live;
    return VTOR_OK;
}

/* Copies parent, a node on a cut's path, to a fresh node of its live
 * committed pivots, the one its record target_idx holds naming *io_child
 * instead, or left out when *io_child is null: a node that loses its
 * leftmost pivot hands the empty key to its smallest key left, so every key
 * still has a child to go to. *io_child becomes the copy, or null when no
 * pivot is left (the pivot to the parent goes too). A pivot no commit
 * published may name a block that is free by now: it is never copied. The
 * original is not retired here. */
static vtor_status_t vtor_drop_copy_parent_(vtor_db_t *db, const vtor_block_ref_t *parent, uint32_t target_idx,
                                            uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_child)
{
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    uint8_t target_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t target_klen;
    vtor_repair_pivot_t pv;
    vtor_txn_t own;
    uint32_t count = 0U;
    uint32_t n = 0U;
    uint32_t pos = 0U;
    vtor_rcache_status_t cs = vtor_cache_record_count(&db->rcache, parent, replica_count, owner_id, &count);
    vtor_status_t st;
    if (vtor_repair_cache_busy_(cs))
    {
        return VTOR_ERR_BUSY;
    }
    st = vtor_repair_read_pivot_(db, parent, replica_count, owner_id, target_idx,
                                 db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], &pv);
    if (st != VTOR_OK)
    {
        return st;
    }
    own.db = db;
    own.sb = &db->superblock;
    target_klen = pv.klen;
    if (pv.pivot)
    {
        memcpy(target_key, pv.key, target_klen);
        st = vtor_betree_pivots_start_(&own, parent, replica_count, owner_id, &n);
    }
    /* The path was checked in this transaction: a target that is not
     * there now is left for a later pass. */
    if (st == VTOR_OK && (!pv.pivot || !vtor_betree_ip_find_(db, e, n, target_key, target_klen, &pos)))
    {
        st = VTOR_ERR_BUSY;
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    if (io_child->replicas[0] != 0U)
    {
        (void)vtor_block_ref_pack(io_child, replica_count, vtor_betree_ip_fat_(db, &e[pos]));
    }
    else
    {
        vtor_betree_ip_remove_(e, &n, pos);
        if (target_klen == 0U && n > 0U)
        {
            e[0].klen = 0U;
        }
    }
    if (n == 0U)
    {
        memset(io_child, 0, sizeof(*io_child));
        return VTOR_OK;
    }
    if (!vtor_betree_ip_pack_all_(db, e, n, replica_count))
    {
        VTOR_ASSERT(false);
        return VTOR_ERR_CORRUPT;
    }
    return vtor_betree_internal_write_(db, parent, replica_count, owner_id, e, 0U, n, io_child);
}

/* Cuts a child out of a table's tree: the pivot leading to it is left out
 * of a copy of its parent, and every node on the path up to the root is
 * copied to re-point its parent; a node left without pivots goes too, with
 * the pivot to it one level up. Only committed pivots are copied. When the
 * dropped pivot was a node's leftmost one, the smallest key left becomes the
 * leftmost, so every key still has a child to go to. path_refs[0] is the
 * root, path_refs[path_depth - 1] the child's parent, path_pivot_idx[l] the
 * record of path_refs[l] that was followed. Entered with the writer lock;
 * *out_lock_held tells whether it is held on return. Commits nothing
 * (VTOR_ERR_BUSY) when the root slot or the path changed since the caller
 * read them. With child_must_be_dead the child must be provably dead now:
 * nothing is committed when it reads again (VTOR_ERR_BUSY) or cannot be
 * checked (the read error). Without it the caller condemned a child that
 * reads (misplaced keys, a pivot back into the path, a path too deep): an
 * unchanged path keeps that finding true, since nodes only gain records.
 * With mended_child (the child's reference with its null ids mended, see
 * vtor_rd_ref_mend_) nothing is cut: the child is copied to fresh replicas
 * and the parent's copy names the copy, reported as a replica repaired. */
static vtor_status_t vtor_replace_child_(vtor_db_t *db, const vtor_block_ref_t *path_refs,
                                         const uint32_t *path_pivot_idx, uint32_t path_depth,
                                         const vtor_block_ref_t *dead_child_ref, uint64_t dead_child_block_id,
                                         uint16_t root_sb_offset, vtor_table_id_t table_id, uint8_t replica_count,
                                         uint16_t owner_id, bool child_must_be_dead,
                                         const vtor_block_ref_t *mended_child, bool *out_lock_held)
{
    vtor_writer_ctx_t _wc;
    vtor_block_ref_t _child_to_install;
    vtor_block_ref_t *slot_ref;
    vtor_status_t cb_st = VTOR_OK;
    vtor_status_t st;
    uint32_t level;
    bool dead = false;
    VTOR_ASSERT(path_depth >= 1U && path_depth <= VTOR_BETREE_MAX_DEPTH);
    VTOR_ASSERT(replica_count > 0U && replica_count <= VTOR_MAX_DATA_REPLICAS);
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_));
    st = vtor_drop_begin_(db, &_wc, out_lock_held);
    if (st != VTOR_OK)
    {
        return st;
    }
    /* Re-checked inside this transaction: the path must still lead from the
     * root slot to the dead child through live committed pivots. */
    slot_ref = vtor_live_root_slot_(db, root_sb_offset);
    if (slot_ref == NULL || path_depth == 0U || path_depth > VTOR_BETREE_MAX_DEPTH
        || slot_ref->replicas[0] != path_refs[0].replicas[0] || dead_child_ref->replicas[0] != dead_child_block_id)
    {
        cb_st = VTOR_ERR_BUSY;
    }
    for (level = 0U; cb_st == VTOR_OK && level < path_depth; level++)
    {
        bool ok = false;
        uint64_t next_id = level + 1U < path_depth ? path_refs[level + 1U].replicas[0] : dead_child_block_id;
        cb_st = vtor_drop_pivot_leads_to_(db, &path_refs[level], replica_count, owner_id, path_pivot_idx[level],
                                          next_id, &ok);
        if (cb_st == VTOR_OK && !ok)
        {
            cb_st = VTOR_ERR_BUSY;
        }
    }
    if (cb_st == VTOR_OK && child_must_be_dead)
    {
        cb_st = vtor_node_is_dead_(db, dead_child_ref, replica_count, owner_id, &dead);
        if (cb_st == VTOR_OK && !dead)
        {
            cb_st = VTOR_ERR_BUSY;
        }
    }

    memset(&_child_to_install, 0, sizeof(_child_to_install));
    if (cb_st == VTOR_OK && mended_child != NULL)
    {
        /* The child is copied, from the replica its mended reference
         * names, to fresh replicas that the parent's copy names. */
        vtor_walk_level_t copy;
        memset(&copy, 0, sizeof(copy));
        copy.ref = *mended_child;
        copy.wref = *mended_child;
        cb_st = vtor_walk_relocate_(db, &copy, replica_count, owner_id);
        _child_to_install = copy.wref;
    }
    for (level = path_depth; cb_st == VTOR_OK && level > 0U; level--)
    {
        cb_st = vtor_drop_copy_parent_(db, &path_refs[level - 1U], path_pivot_idx[level - 1U], replica_count, owner_id,
                                       &_child_to_install);
    }
    if (cb_st == VTOR_OK)
    {
        vtor_block_ref_t gone[VTOR_BETREE_MAX_DEPTH + 1U];
        uint32_t n_gone = 0U;
        uint64_t old_root = slot_ref->replicas[0];
        *slot_ref = _child_to_install;
        vtor_marker_stacks_root_replaced_(db, old_root, _child_to_install.replicas[0]);
        for (level = 0U; level < path_depth; level++)
        {
            gone[n_gone++] = path_refs[level];
        }
        /* A reference that names blocks no tree may use (ring blocks, ids
         * past the device) frees nothing. */
        if (mended_child != NULL)
        {
            gone[n_gone++] = *mended_child;
        }
        else if (vtor_drop_ref_in_range_(dead_child_ref, replica_count))
        {
            gone[n_gone++] = *dead_child_ref;
        }
        vtor_drop_retire_unnamed_(db, gone, n_gone, replica_count);
    }
    if (mended_child != NULL)
    {
        return vtor_drop_end_as_(db, &_wc, cb_st, VTOR_CORRUPTION_REPLICA_REPAIRED, table_id,
                                 _child_to_install.replicas[0], out_lock_held);
    }
    return vtor_drop_end_(db, &_wc, cb_st, table_id, dead_child_block_id, out_lock_held);
}
