/* repair/derived_rebuild.c: a derived tree built again from its table (the
 * new root installed, the whole old tree retired) and the two repair units
 * that consume the rebuild queue (in vtor_runtime.c, after the queue).
 * Holes: VTOR_HOLE_REBUILD_PROTOTYPES (the prototypes of the per-tree rebuild
 * functions of vtor_tables.c, one per line; nothing without derived trees),
 * VTOR_HOLE_REBUILD_DISPATCH (the statement that sets st from the rebuild
 * function of root_sb_offset into new_root: a switch with one case per
 * derived tree and VTOR_ERR_CORRUPT otherwise, or that assignment alone). */
#include "repair/derived_queue.c"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* ---- Derived trees: rebuild ----------------------------------------------------- */

VTOR_HOLE_REBUILD_PROTOTYPES

/* What the walk that retires a discarded tree carries. */
typedef struct
{
    vtor_txn_t *txn;
    uint16_t owner_id;
    bool busy;
} vtor_derived_retire_t;

/* The retiring walk's leaf: retires the overflow chains the leaf still
 * owns. A record that cannot be proved to own its chain keeps it: retiring
 * a chain a later record already released would free its blocks twice. */
static vtor_status_t vtor_derived_retire_leaf_chains_(vtor_db_t *db, vtor_walk_visit_t *v, vtor_walk_level_t *leaf,
                                                      uint8_t replica_count, uint16_t owner_id, uint64_t seq)
{
#if VTOR_WITH_OVERFLOW_CHAINS
    const vtor_derived_retire_t *r = (const vtor_derived_retire_t *)v->ctx;
    uint32_t i;
    (void)seq;
    for (i = 0U; i < leaf->count; i++)
    {
        uint8_t ovf_ref[VTOR_OVF_REF_BYTES_MAX];
        bool owns = false;
        vtor_status_t st =
            vtor_in_use_leaf_chain_(db, &leaf->ref, replica_count, owner_id, i, leaf->count, true, ovf_ref, &owns);
        if (st == VTOR_OK && owns)
        {
            st = vtor_retire_ovf_ref_(r->txn, ovf_ref, replica_count, owner_id);
        }
        if (st == VTOR_ERR_BUSY)
        {
            return st;
        }
        /* A looping or unreadable chain keeps what could not be reached. */
    }
#else
    /* This schema's trees hold no chains. */
    (void)db;
    (void)v;
    (void)leaf;
    (void)replica_count;
    (void)owner_id;
    (void)seq;
#endif
    return VTOR_OK;
}

/* The retiring walk's seen: each node once (a damaged tree that points back
 * into itself ends with the device), retired whether it reads or not (its
 * replicas are known from its parent). The first node that every replica
 * was read for and none holds (a read error proves nothing) is noted as the
 * tree's damage. */
static bool vtor_derived_retire_seen_(vtor_db_t *db, vtor_walk_visit_t *v, const vtor_block_ref_t *ref, uint8_t rc,
                                      bool node)
{
    vtor_derived_retire_t *r = (vtor_derived_retire_t *)v->ctx;
    uint32_t count = 0U;
    vtor_rcache_status_t cs;
    (void)node;
    if (r->busy || ref->replicas[0] == 0U || ref->replicas[0] >= VTOR_BLOCK_COUNT
        || vtor_block_bit_test_(db->retire_bitmap_txn, ref->replicas[0]))
    {
        return false;
    }
    cs = vtor_cache_record_count(&db->rcache, ref, rc, r->owner_id, &count);
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        r->busy = true;
        return false;
    }
    if (((cs == VTOR_CACHE_OK && count == 0U) || cs == VTOR_CACHE_ERR_CORRUPT)
        && db->derived_rebuild_damaged_block_ == 0U)
    {
        db->derived_rebuild_damaged_block_ = ref->replicas[0];
    }
    (void)vtor_record_retired_ref_(db, ref, rc);
    return true;
}

/* Retires every node of a discarded derived tree, all replicas, and its
 * overflow chains, for reclaim after the commit. Only committed live pivots
 * are followed. A node that cannot be read is retired all the same but not
 * entered: what lies below it stays in use until initialisation rebuilds
 * the in-use bitmap. Only a busy cache stops the walk, so the caller can try
 * again. */
static vtor_status_t vtor_derived_retire_tree_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                               uint8_t replica_count, uint16_t owner_id)
{
    vtor_derived_retire_t r;
    vtor_walk_visit_t v;
    vtor_status_t st;
    if (replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        replica_count = 1U;
    }
    r.txn = txn;
    r.owner_id = owner_id;
    r.busy = false;
    memset(&v, 0, sizeof(v));
    v.seen = vtor_derived_retire_seen_;
    v.leaf = vtor_derived_retire_leaf_chains_;
    v.ctx = &r;
    /* Each node is entered once: the device bounds the walk. */
    v.budget = (uint64_t)VTOR_BLOCK_COUNT;
    v.quiet = true;
    v.persist = true;
    st = vtor_walk_tree_(txn->db, root_ref, replica_count, owner_id, txn->db->superblock.commit_seq, &v);
    return r.busy || st == VTOR_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_OK;
}

/* Builds the derived tree at root_sb_offset again from its table inside the
 * caller's write transaction, installs the new root and retires the whole old
 * tree. On failure the root slot is unchanged, unless the retirement failed
 * (busy cache): then the caller's commit rolls everything back. */
static vtor_status_t vtor_rebuild_derived_root_locked_(vtor_txn_t *txn, uint16_t root_sb_offset)
{
    vtor_db_t *db;
    vtor_block_ref_t *slot_ref;
    vtor_block_ref_t old_root;
    vtor_block_ref_t new_root;
    uint8_t kind = 0U;
    uint16_t slot = 0U;
    vtor_status_t st;
    if (txn == NULL || txn->db == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    db = txn->db;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_) || db->init_magic != VTOR_INIT_MAGIC);
    VTOR_ASSERT(txn->sb == &db->superblock);
    if (!vtor_root_offset_locate_(root_sb_offset, &kind, &slot) || kind == VTOR_ROOT_KIND_TABLE_)
    {
        return VTOR_ERR_CORRUPT;
    }
    slot_ref = vtor_root_in_mut_(&db->superblock, kind, slot);
    old_root = *slot_ref;
    memset(&new_root, 0, sizeof(new_root));
    VTOR_HOLE_REBUILD_DISPATCH
    if (st != VTOR_OK)
    {
        return st;
    }
    *slot_ref = new_root;
    if (old_root.replicas[0] != 0U && old_root.replicas[0] != new_root.replicas[0])
    {
        uint32_t version = db->superblock.schema_version;
        uint8_t old_replicas = kind == VTOR_ROOT_KIND_INDEX_ ? vtor_sb_index_replica_count_(version, slot)
                                                             : vtor_sb_fk_replica_count_(version, slot);
        uint16_t owner = kind == VTOR_ROOT_KIND_INDEX_ ? VTOR_OWNER_INDEX(slot) : VTOR_OWNER_FK(slot);
        return vtor_derived_retire_tree_(txn, &old_root, old_replicas, owner);
    }
    return VTOR_OK;
}

/* Pins the published snapshot the way a read transaction does: registered
 * in the reader phase, so that no block it names is freed until it is
 * unpinned, and copied into *out_sb, so that a commit may replace it
 * meanwhile; the writer's working superblock, which another thread may be
 * changing, is never read. False when the snapshot lock is refused. */
static bool vtor_snapshot_pin_(vtor_db_t *db, uint32_t *out_slot, vtor_superblock_t *out_sb)
{
    if (!VTOR_SNAPSHOT_LOCK(db))
    {
        return false;
    }
    *out_slot = VTOR_SBSEQ_LOAD(&db->commit_epoch) & 1U;
    VTOR_QUERY_INC(&db->query_count[*out_slot]);
    memcpy(out_sb, &db->committed_sb[*out_slot], sizeof(*out_sb));
    VTOR_SNAPSHOT_UNLOCK(db);
    return true;
}

static void vtor_snapshot_unpin_(vtor_db_t *db, uint32_t slot)
{
    VTOR_QUERY_DEC_SIG(db, &db->query_count[slot]);
}

/* Adds the slot offsets of the roots[0 .. n) that hold a tree (base: the
 * offset of roots[0] in the superblock) to the count found so far. */
static size_t vtor_collect_root_slots_(const vtor_block_ref_t *roots, uint32_t n, size_t base, uint16_t *out_offsets,
                                       size_t offset_capacity, size_t count)
{
    uint32_t s;
    for (s = 0U; s < n; s++)
    {
        if (roots[s].replicas[0] != 0U)
        {
            if (count < offset_capacity)
            {
                out_offsets[count] = (uint16_t)(base + (size_t)s * sizeof(vtor_block_ref_t));
            }
            count++;
        }
    }
    return count;
}

/* The root slot offsets of every derived tree that has a root in sb, index
 * slots first; returns how many there are, which may exceed offset_capacity
 * (only that many are stored). */
static size_t vtor_collect_present_derived_roots_(const vtor_superblock_t *sb, uint16_t *out_offsets,
                                                  size_t offset_capacity)
{
    size_t count = vtor_collect_root_slots_(sb->index_roots, (uint32_t)VTOR_SB_INDEX_CAPACITY,
                                            offsetof(vtor_superblock_t, index_roots), out_offsets, offset_capacity,
                                            0U);
    return vtor_collect_root_slots_(sb->fk_roots, (uint32_t)VTOR_SB_FK_CAPACITY, offsetof(vtor_superblock_t, fk_roots),
                                    out_offsets, offset_capacity, count);
}

/* One rebuild in a write transaction of its own; the commit rolls it back
 * when the rebuild failed. A rebuild that replaced a damaged tree is
 * reported once it has committed. */
static vtor_status_t vtor_repair_rebuild_one_(vtor_db_t *db, uint16_t root_sb_offset)
{
    vtor_writer_ctx_t wc;
    uint64_t damaged;
    vtor_status_t st = vtor_transaction_write_begin_(db, &wc);
    if (st != VTOR_OK)
    {
        return st;
    }
    db->derived_rebuild_damaged_block_ = 0U;
    st = vtor_rebuild_derived_root_locked_(&wc.txn, root_sb_offset);
    damaged = db->derived_rebuild_damaged_block_;
    db->derived_rebuild_damaged_block_ = 0U;
    st = vtor_transaction_write_commit_(db, &wc, st);
    if (st == VTOR_OK && damaged != 0U)
    {
        vtor_corruption_report_(db, VTOR_CORRUPTION_DERIVED_REBUILT, VTOR_TABLE_NONE, damaged, 0U);
    }
    return st;
}

/* One unit of the phase that serves the rebuild queue: the next queued index
 * tree, else the next queued foreign-key tree, one per call, in slot order.
 * The flag is taken before the rebuild runs: a failed rebuild drops the
 * request (the rebuild of every present tree later in the pass covers it).
 * With nothing queued past the cursors the phase ends. */
static vtor_status_t vtor_repair_drain_rebuilds_step_(vtor_db_t *db)
{
    uint32_t i;
    for (i = db->repair_drain_idx_cursor; i < (uint32_t)VTOR_SB_INDEX_CAPACITY; i++)
    {
        if (VTOR_FLAG_LOAD(&db->derived_rebuild_pending_index[i]) != 0U)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_index[i], 0U);
            db->repair_drain_idx_cursor = (uint16_t)(i + 1U);
            return vtor_repair_rebuild_one_(
                db, (uint16_t)(offsetof(vtor_superblock_t, index_roots) + (size_t)i * sizeof(vtor_block_ref_t)));
        }
    }
    db->repair_drain_idx_cursor = (uint16_t)VTOR_SB_INDEX_CAPACITY;
    for (i = db->repair_drain_fk_cursor; i < (uint32_t)VTOR_SB_FK_CAPACITY; i++)
    {
        if (VTOR_FLAG_LOAD(&db->derived_rebuild_pending_fk[i]) != 0U)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_fk[i], 0U);
            db->repair_drain_fk_cursor = (uint16_t)(i + 1U);
            return vtor_repair_rebuild_one_(
                db, (uint16_t)(offsetof(vtor_superblock_t, fk_roots) + (size_t)i * sizeof(vtor_block_ref_t)));
        }
    }
    db->repair_drain_idx_cursor = 0U;
    db->repair_drain_fk_cursor = 0U;
    db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_SCRUB;
    db->repair_cursor = (uint64_t)VTOR_METADATA_BLOCKS;
    db->repair_walk_table_idx = 0U;
    db->repair_walk_depth = 0U;
    return VTOR_OK;
}

/* One unit of the phase that rebuilds every derived tree present when the
 * phase began, one per call; then the queue is emptied (everything in it is
 * covered) and the index verification follows. Which trees are present is
 * read from the published snapshot: the repair holds no writer lock here,
 * and another thread may be committing. VTOR_ERR_BUSY when the snapshot
 * lock is refused (nothing moves). */
static vtor_status_t vtor_repair_rebuild_present_step_(vtor_db_t *db)
{
    vtor_superblock_t pinned;
    const vtor_superblock_t *sb = &pinned;
    uint32_t slot_pin = 0U;
    uint16_t off = 0U;
    bool have = false;
    bool present = false;
    if (!vtor_snapshot_pin_(db, &slot_pin, &pinned))
    {
        return VTOR_ERR_BUSY;
    }
    if (db->repair_rebuild_idx == 0U && db->repair_rebuild_count == 0U)
    {
        size_t n = vtor_collect_present_derived_roots_(sb, db->repair_rebuild_offsets,
                                                       VTOR_ARRAY_LEN(db->repair_rebuild_offsets));
        if (n > VTOR_ARRAY_LEN(db->repair_rebuild_offsets))
        {
            n = VTOR_ARRAY_LEN(db->repair_rebuild_offsets);
        }
        db->repair_rebuild_count = (uint16_t)n;
    }
    if (db->repair_rebuild_idx < db->repair_rebuild_count)
    {
        uint8_t kind = 0U;
        uint16_t slot = 0U;
        off = db->repair_rebuild_offsets[db->repair_rebuild_idx];
        have = true;
        /* The tree may have gone since the list was made. */
        present = vtor_root_offset_locate_(off, &kind, &slot) && vtor_root_in_(sb, kind, slot)->replicas[0] != 0U;
    }
    /* Unpinned before the rebuild: its commit may have to reuse this slot. */
    vtor_snapshot_unpin_(db, slot_pin);
    if (have)
    {
        db->repair_rebuild_idx++;
        return present ? vtor_repair_rebuild_one_(db, off) : VTOR_OK;
    }
    {
        uint32_t i;
        for (i = 0U; i < (uint32_t)VTOR_SB_INDEX_CAPACITY; i++)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_index[i], 0U);
        }
        for (i = 0U; i < (uint32_t)VTOR_SB_FK_CAPACITY; i++)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_fk[i], 0U);
        }
    }
    db->repair_rebuild_idx = 0U;
    db->repair_rebuild_count = 0U;
    db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_INDEX_VERIFY;
    db->repair_verify_table_idx = 0U;
    db->repair_verify_last_kl = 0U;
    return VTOR_OK;
}
