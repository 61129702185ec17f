/* table/cascade_fk.c: how ON DELETE actions find the rows that reference a
 * row (in vtor_tables.c after table/cascade.c, when a table has a reference
 * column).
 * Holes: none. */
#include "table/cascade.c"
/* VTOR_TEMPLATE_BODY */
/* Whether the row of table_id with this key is being deleted by the chain
 * ending at frame: an ON DELETE action leaves such a row to its own delete. */
static inline bool vtor_del_in_progress_(const struct vtor_del_frame_ *frame, uint32_t table_id, const void *key,
                                         uint32_t key_len)
{
    for (; frame != NULL; frame = frame->up)
    {
        if (frame->table_id == table_id && frame->key_len == key_len && memcmp(frame->key, key, key_len) == 0)
        {
            return true;
        }
    }
    return false;
}

/* Child keys an ON DELETE action takes from an FK tree per pass. */
#define VTOR_FK_BATCH_ 32U

/* Root offset of FK tree fk_slot inside the superblock. */
static inline uint16_t vtor_fk_root_offset_(uint32_t fk_slot)
{
    return (uint16_t)(offsetof(vtor_superblock_t, fk_roots) + fk_slot * sizeof(((vtor_superblock_t *)0)->fk_roots[0]));
}

/* Collects, into keys, up to VTOR_FK_BATCH_ encoded child keys (child_len
 * bytes each) of the entries of FK tree fk_slot under prefix (the encoded
 * parent key), leaving out the rows whose delete is in progress in chain.
 * last (child_len bytes) carries the first key of the previous pass: the
 * action removed every entry it took, so meeting one again means the tree did
 * not change, and the action stops with a rebuild queued rather than loop.
 * Returns VTOR_OK with *count set (0: nothing left to act on), or the error
 * of the scan: a failed scan is never taken for "no children", and a tree
 * that cannot be read is queued for rebuild. */
static inline vtor_status_t vtor_fk_children_(vtor_txn_t *txn, uint32_t fk_slot, uint16_t owner_id,
                                              const uint8_t *prefix, uint32_t prefix_len, uint32_t child_table_id,
                                              uint32_t child_len, const struct vtor_del_frame_ *chain, uint8_t *keys,
                                              uint8_t *last, bool *has_last, uint32_t *count)
{
    vtor_db_t *db = txn->db;
    vtor_prefix_iter_t *iter = &db->cascade_iter_;
    const uint16_t root_off = vtor_fk_root_offset_(fk_slot);
    uint8_t key[16];
    uint32_t n = 0U;
    uint32_t i;
    vtor_status_t st;
    *count = 0U;
    if (prefix_len + child_len > (uint32_t)sizeof(key))
    {
        return VTOR_ERR_PARAM;
    }
    if (!*has_last)
    {
        /* Most rows have no children: one descent says so, without opening
         * a scan. A failed read is an error here as in the scan. */
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        st = vtor_prefix_first_unchecked_(txn, &txn->sb->fk_roots[fk_slot],
                                          vtor_sb_fk_replica_count_(txn->sb->schema_version, fk_slot), owner_id, prefix,
                                          (uint8_t)prefix_len, key, (uint32_t)sizeof(key), &kl, NULL, 0U, &vl);
        if (st == VTOR_DONE)
        {
            return VTOR_OK;
        }
        if (st != VTOR_OK)
        {
            return vtor_derived_outcome_(db, root_off, txn->sb->fk_roots[fk_slot].replicas[0], st);
        }
    }
    st = vtor_prefix_scan_open(txn, &txn->sb->fk_roots[fk_slot], vtor_sb_fk_replica_count_(txn->sb->schema_version, fk_slot),
                               root_off, owner_id, prefix, (uint8_t)prefix_len, iter);
    if (st != VTOR_OK)
    {
        return vtor_derived_outcome_(db, root_off, txn->sb->fk_roots[fk_slot].replicas[0], st);
    }
    while (n < VTOR_FK_BATCH_)
    {
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        st = vtor_prefix_scan_next(txn, iter, key, (uint32_t)sizeof(key), &kl, NULL, 0U, &vl);
        if (st == VTOR_DONE)
        {
            break;
        }
        if (st != VTOR_OK)
        {
            return vtor_derived_outcome_(db, root_off, txn->sb->fk_roots[fk_slot].replicas[0], st);
        }
        if (kl != prefix_len + child_len || vl != 0U)
        {
            /* Not an entry this tree can hold: the tree is damaged. */
            vtor_enqueue_derived_rebuild_(db, root_off);
            return VTOR_ERR_CORRUPT_NEEDS_REPAIR;
        }
        if (vtor_del_in_progress_(chain, child_table_id, key + prefix_len, child_len))
        {
            continue;
        }
        memcpy(keys + n * child_len, key + prefix_len, child_len);
        n++;
    }
    for (i = 0U; i < n && *has_last; i++)
    {
        if (memcmp(keys + i * child_len, last, child_len) == 0)
        {
            vtor_enqueue_derived_rebuild_(db, root_off);
            return VTOR_ERR_CORRUPT_NEEDS_REPAIR;
        }
    }
    if (n > 0U)
    {
        memcpy(last, keys, child_len);
        *has_last = true;
    }
    *count = n;
    return VTOR_OK;
}

/* Removes the entry of child key child (encoded, child_len bytes) under prefix
 * from FK tree fk_slot: an entry whose row no longer references the parent. */
static inline vtor_status_t vtor_fk_scrub_(vtor_txn_t *txn, uint32_t fk_slot, uint16_t owner_id,
                                           const uint8_t *prefix, uint32_t prefix_len, const uint8_t *child,
                                           uint32_t child_len)
{
    uint8_t key[16];
    if (prefix_len + child_len > (uint32_t)sizeof(key))
    {
        return VTOR_ERR_PARAM;
    }
    memcpy(key, prefix, prefix_len);
    memcpy(key + prefix_len, child, child_len);
    return vtor_derived_insert_msg_with_rebuild(txn, vtor_fk_root_offset_(fk_slot), VTOR_MSG_DELETE, key,
                                                prefix_len + child_len, NULL, 0U,
                                                vtor_sb_fk_replica_count_(txn->sb->schema_version, fk_slot),
                                                owner_id);
}
