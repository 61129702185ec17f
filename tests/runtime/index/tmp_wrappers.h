/* TEMPORARY: not committed */
void vtor_enqueue_derived_rebuild_(vtor_db_t *db, uint16_t off)
{
    const uint16_t ia = (uint16_t)offsetof(vtor_superblock_t, index_roots);
    const uint16_t fa = (uint16_t)offsetof(vtor_superblock_t, fk_roots);
    const uint16_t es = (uint16_t)sizeof(vtor_block_ref_t);
    /* Only an offset on an element boundary inside the array counts: ia + 2 * es sets slot 2,
       while ia + 2 * es + 1 sets nothing. Setting a flag twice is harmless. */
    if (off >= ia && off < ia + es * VTOR_SB_INDEX_CAPACITY && (off - ia) % es == 0) { db->derived_rebuild_pending_index[(off - ia) / es] = 1; return; }
    if (off >= fa && off < fa + es * VTOR_SB_FK_CAPACITY && (off - fa) % es == 0) { db->derived_rebuild_pending_fk[(off - fa) / es] = 1; }
}
vtor_status_t vtor_derived_lookup_with_rebuild(vtor_txn_t *txn, uint16_t off, uint8_t rc, const void *key, uint32_t kl, void *ov, uint32_t cap, uint32_t *ol, uint16_t owner)
{
    /* Lookups resolve the root in the transaction's own superblock view; the insert below works on
       the database's superblock. */
    const vtor_block_ref_t *root = (const vtor_block_ref_t *)((const uint8_t *)txn->sb + off);
    uint64_t id = root->replicas[0];
    vtor_status_t st = vtor_betree_lookup(txn, root, rc, key, kl, ov, cap, ol, owner);
    /* A root whose first replica id is 0 queues no rebuild, and its error reaches the caller
       unchanged. */
    if ((st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO) && id != 0U) { vtor_enqueue_derived_rebuild_(txn->db, off); return VTOR_ERR_CORRUPT_NEEDS_REPAIR; }
    return st;
}
vtor_status_t vtor_derived_insert_msg_with_rebuild(vtor_txn_t *txn, uint16_t off, uint8_t mt, const void *key, uint32_t kl, const void *v, uint32_t vl, uint8_t rc, uint16_t owner)
{
    vtor_block_ref_t *root = (vtor_block_ref_t *)((uint8_t *)&txn->db->superblock + off);
    /* Read before the insert, which receives root as a writable pointer, so the test below uses
       the id held on entry. */
    uint64_t id = root->replicas[0];
    vtor_status_t st = vtor_betree_insert_msg(txn, root, mt, key, kl, v, vl, root, rc, owner);
    if ((st == VTOR_ERR_CORRUPT || st == VTOR_ERR_IO) && id != 0U) { vtor_enqueue_derived_rebuild_(txn->db, off); return VTOR_ERR_CORRUPT_NEEDS_REPAIR; }
    return st;
}
