/* repair/derived_queue.c: the derived-tree rebuild queue and the lookup and
 * insert through which table, index and query code reach index and
 * foreign-key trees (in vtor_runtime.c, after the write transactions).
 * Holes: none. */
#include "txn/write_txn.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Derived trees: the rebuild queue --------------------------------------- */
/* Index and foreign-key trees hold nothing their tables do not hold too. A
 * damaged one is never mended node by node: it is queued here (one flag per
 * slot, in RAM only) and a repair step builds it again from its table. A
 * derived tree is named by the byte offset of its root inside the superblock
 * structure. */

/* Root slot offsets are 16-bit: every root array must end below 64 KiB. */
typedef char vtor_derived_offsets_fit_[(offsetof(vtor_superblock_t, fk_roots)
                                        + sizeof(((vtor_superblock_t *)0)->fk_roots) <= 0xFFFFU
                                        && offsetof(vtor_superblock_t, index_roots)
                                        + sizeof(((vtor_superblock_t *)0)->index_roots) <= 0xFFFFU)
                                           ? 1
                                           : -1];

/* Whether root_sb_offset starts an element of the root array at base with
 * count elements; its slot in *out_slot. */
static bool vtor_root_offset_slot_(uint16_t root_sb_offset, uint16_t base, uint16_t count, uint16_t *out_slot)
{
    uint16_t elem = (uint16_t)sizeof(vtor_block_ref_t);
    uint16_t dist;
    if (root_sb_offset < base)
    {
        return false;
    }
    dist = (uint16_t)(root_sb_offset - base);
    if (dist / elem >= count || dist % elem != 0U)
    {
        return false;
    }
    *out_slot = (uint16_t)(dist / elem);
    return true;
}

static bool vtor_root_offset_index_slot_(uint16_t root_sb_offset, uint16_t *out_slot)
{
    return vtor_root_offset_slot_(root_sb_offset, (uint16_t)offsetof(vtor_superblock_t, index_roots),
                                  (uint16_t)VTOR_SB_INDEX_CAPACITY, out_slot);
}

static bool vtor_root_offset_fk_slot_(uint16_t root_sb_offset, uint16_t *out_slot)
{
    return vtor_root_offset_slot_(root_sb_offset, (uint16_t)offsetof(vtor_superblock_t, fk_roots),
                                  (uint16_t)VTOR_SB_FK_CAPACITY, out_slot);
}

static bool vtor_root_sb_offset_is_derived_(uint16_t root_sb_offset)
{
    uint16_t slot = 0U;
    return vtor_root_offset_index_slot_(root_sb_offset, &slot) || vtor_root_offset_fk_slot_(root_sb_offset, &slot);
}

/* Root kinds of vtor_root_offset_locate_. */
#define VTOR_ROOT_KIND_TABLE_ 0U
#define VTOR_ROOT_KIND_INDEX_ 1U
#define VTOR_ROOT_KIND_FK_ 2U

/* Which root array and slot a root slot offset names; false when it starts
 * no element of the table, index or foreign-key roots. */
static bool vtor_root_offset_locate_(uint16_t root_sb_offset, uint8_t *out_kind, uint16_t *out_slot)
{
    if (vtor_root_offset_slot_(root_sb_offset, (uint16_t)offsetof(vtor_superblock_t, table_roots),
                               (uint16_t)VTOR_SB_TABLE_CAPACITY, out_slot))
    {
        *out_kind = VTOR_ROOT_KIND_TABLE_;
        return true;
    }
    if (vtor_root_offset_index_slot_(root_sb_offset, out_slot))
    {
        *out_kind = VTOR_ROOT_KIND_INDEX_;
        return true;
    }
    if (vtor_root_offset_fk_slot_(root_sb_offset, out_slot))
    {
        *out_kind = VTOR_ROOT_KIND_FK_;
        return true;
    }
    return false;
}

static const vtor_block_ref_t *vtor_root_in_(const vtor_superblock_t *sb, uint8_t kind, uint16_t slot)
{
    return kind == VTOR_ROOT_KIND_TABLE_ ? &sb->table_roots[slot]
                                         : (kind == VTOR_ROOT_KIND_INDEX_ ? &sb->index_roots[slot] : &sb->fk_roots[slot]);
}

static vtor_block_ref_t *vtor_root_in_mut_(vtor_superblock_t *sb, uint8_t kind, uint16_t slot)
{
    return kind == VTOR_ROOT_KIND_TABLE_ ? &sb->table_roots[slot]
                                         : (kind == VTOR_ROOT_KIND_INDEX_ ? &sb->index_roots[slot] : &sb->fk_roots[slot]);
}

/* The root slot at root_sb_offset of the working superblock, or NULL. */
static vtor_block_ref_t *vtor_live_root_slot_(vtor_db_t *db, uint16_t root_sb_offset)
{
    uint8_t kind = 0U;
    uint16_t slot = 0U;
    if (!vtor_root_offset_locate_(root_sb_offset, &kind, &slot))
    {
        return NULL;
    }
    return vtor_root_in_mut_(&db->superblock, kind, slot);
}

/* Queues the derived tree of a root slot offset; a table root or an offset
 * that starts no root is ignored. Any thread may call it without a lock. */
void vtor_enqueue_derived_rebuild_(vtor_db_t *db, uint16_t root_sb_offset)
{
    uint16_t slot = 0U;
    if (db == NULL)
    {
        return;
    }
    if (vtor_root_offset_index_slot_(root_sb_offset, &slot))
    {
        VTOR_FLAG_STORE(&db->derived_rebuild_pending_index[slot], 1U);
        return;
    }
    if (vtor_root_offset_fk_slot_(root_sb_offset, &slot))
    {
        VTOR_FLAG_STORE(&db->derived_rebuild_pending_fk[slot], 1U);
    }
}

/* A tree walk or insert found the tree of owner_id damaged beyond what it can
 * handle: a table tree gets the structural repair walk, a derived tree is
 * queued for rebuild, metadata owners are left alone. */
static void vtor_flag_tree_corrupt_for_repair_(vtor_db_t *db, uint16_t owner_id)
{
    uint16_t kind = (uint16_t)(owner_id & 0xC000U);
    uint16_t slot = (uint16_t)(owner_id & 0x3FFFU);
    if (db == NULL)
    {
        return;
    }
    if (kind == 0x0000U)
    {
        VTOR_FLAG_STORE(&db->retire_pending_remap_, true);
    }
    else if (kind == 0x4000U)
    {
        if (slot < (uint16_t)VTOR_SB_INDEX_CAPACITY)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_index[slot], 1U);
        }
    }
    else if (kind == 0x8000U)
    {
        if (slot < (uint16_t)VTOR_SB_FK_CAPACITY)
        {
            VTOR_FLAG_STORE(&db->derived_rebuild_pending_fk[slot], 1U);
        }
    }
}

/* A derived tree that cannot be read turns into a queued rebuild and
 * VTOR_ERR_CORRUPT_NEEDS_REPAIR. An empty root or a table tree gives its
 * status unchanged. */
vtor_status_t vtor_derived_outcome_(vtor_db_t *db, uint16_t root_sb_offset, uint64_t root_id, vtor_status_t st)
{
    if ((st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO) && root_id != 0U
        && vtor_root_sb_offset_is_derived_(root_sb_offset))
    {
        vtor_enqueue_derived_rebuild_(db, root_sb_offset);
        return VTOR_ERR_CORRUPT_NEEDS_REPAIR;
    }
    return st;
}

/* Point lookup in the tree at root_sb_offset of the transaction's superblock.
 * A node that cannot be read is never an absent key. */
vtor_status_t vtor_derived_lookup_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id)
{
    /* The writer's descent: a write that probes an index (a unique check)
     * writes the same key's leaf next, and its route memo goes there straight. */
    vtor_betree_cursor_t at;
    return vtor_derived_locate_with_rebuild(txn, root_sb_offset, replica_count, key, key_len, out_val, val_capacity,
                                            out_len, &at, owner_id);
}

/* The point lookup above that also keeps, for the writer, where the key lies
 * (cursor->valid false otherwise): the key's next entry written through
 * vtor_derived_apply_at_with_rebuild then needs no descent of its own. */
vtor_status_t vtor_derived_locate_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, vtor_betree_cursor_t *cursor,
                                               uint16_t owner_id)
{
    vtor_db_t *db;
    const vtor_block_ref_t *root;
    uint64_t root_id;
    uint8_t kind = 0U;
    uint16_t slot = 0U;
    vtor_status_t st;
    if (cursor == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    cursor->valid = false;
    if (txn == NULL || txn->db == NULL || txn->db->init_magic != VTOR_INIT_MAGIC || txn->sb == NULL
        || !vtor_root_offset_locate_(root_sb_offset, &kind, &slot))
    {
        return VTOR_ERR_PARAM;
    }
    db = txn->db;
    root = vtor_root_in_(txn->sb, kind, slot);
    root_id = root->replicas[0];
    if (txn->sb == &db->superblock)
    {
        st = vtor_betree_locate_(txn, root, replica_count, key, key_len, out_val, val_capacity, out_len, cursor, owner_id);
    }
    else
    {
        st = vtor_betree_lookup(txn, root, replica_count, key, key_len, out_val, val_capacity, out_len, owner_id);
    }
    return vtor_derived_outcome_(db, root_sb_offset, root_id, st);
}

/* One insert or delete message to the tree at root_sb_offset of the working
 * superblock, whose slot takes the new root in place: appended to the leaf a
 * cursor of vtor_derived_locate_with_rebuild located while that still holds
 * the key's place, else written by a descent of its own (cursor NULL). */
static vtor_status_t vtor_derived_write_(vtor_txn_t *txn, uint16_t root_sb_offset, const vtor_betree_cursor_t *cursor,
                                         uint8_t msg_type, const void *key, uint32_t key_len, const void *val,
                                         uint32_t val_len, uint8_t replica_count, uint16_t owner_id)
{
    vtor_block_ref_t *root;
    uint64_t root_id;
    vtor_status_t st;
    if (txn == NULL || txn->db == NULL || txn->db->init_magic != VTOR_INIT_MAGIC)
    {
        return VTOR_ERR_PARAM;
    }
    root = vtor_live_root_slot_(txn->db, root_sb_offset);
    if (root == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    root_id = root->replicas[0];
    if (cursor != NULL)
    {
        st = vtor_betree_apply_at_(txn, cursor, root, msg_type, key, key_len, val, val_len, root, replica_count,
                                   owner_id);
    }
    else
    {
        st = vtor_betree_insert_msg(txn, root, msg_type, key, key_len, val, val_len, root, replica_count, owner_id);
    }
    return vtor_derived_outcome_(txn->db, root_sb_offset, root_id, st);
}

vtor_status_t vtor_derived_insert_msg_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t msg_type,
                                                   const void *key, uint32_t key_len, const void *val,
                                                   uint32_t val_len, uint8_t replica_count, uint16_t owner_id)
{
    return vtor_derived_write_(txn, root_sb_offset, NULL, msg_type, key, key_len, val, val_len, replica_count,
                               owner_id);
}

/* The message above for the key a cursor of vtor_derived_locate_with_rebuild
 * located in the same tree. */
vtor_status_t vtor_derived_apply_at_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset,
                                                 const vtor_betree_cursor_t *cursor, uint8_t msg_type, const void *key,
                                                 uint32_t key_len, const void *val, uint32_t val_len,
                                                 uint8_t replica_count, uint16_t owner_id)
{
    return vtor_derived_write_(txn, root_sb_offset, (cursor != NULL && cursor->valid) ? cursor : NULL, msg_type,
                               key, key_len, val, val_len, replica_count, owner_id);
}
