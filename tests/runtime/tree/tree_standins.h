/* Stand-ins for the tree's overflow-chain writer and pivot router, which the
 * read side of the tree engine defines. They serve these tests until those
 * functions are part of the generated runtime; delete each block once its
 * function is generated. Routing goes by key order: the pivot with the
 * greatest key not above the search key, the later record among equals. */
#ifndef TREE_STANDINS_H
#define TREE_STANDINS_H

/* Splits a long value over a chain of blocks, and picks the child to follow from an internal node.
   The chain writer allocates every block before writing the first, because each chunk record
   carries the reference of its successor. The router scans a node's records, drops those that are
   not visible committed pivots, and keeps the best match so far. Both work through the block cache
   of txn->db; the writer also packs in betree_work_buf_[0], so the value must not lie in that
   buffer. */
#define TREE_STANDIN_OVF_CHUNK_BYTES ((uint32_t)VTOR_BLOCK_SIZE / 2U)

vtor_status_t vtor_emit_ovf_chain_(vtor_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count,
                                   uint16_t owner_id, uint8_t *out_ovf_ref)
{
    vtor_db_t *db = txn->db;
    vtor_block_ref_t refs[16];
    /* Rounds up. With 4096-byte blocks a chunk holds 2048 bytes, so 5000 bytes give 7047 / 2048 =
       3 chunks of 2048, 2048 and 904. */
    uint32_t chunks = (total_len + TREE_STANDIN_OVF_CHUNK_BYTES - 1U) / TREE_STANDIN_OVF_CHUNK_BYTES;
    uint32_t i;
    /* An empty value still gets one block, so refs[0] is set when it is packed at the end. */
    if (chunks == 0U)
    {
        chunks = 1U;
    }
    if (chunks > 16U)
    {
        return VTOR_ERR_PARAM;
    }
    for (i = 0U; i < chunks; i++)
    {
        vtor_status_t st = vtor_alloc_block_ref(db, replica_count, &refs[i]);
        if (st != VTOR_OK)
        {
            return st;
        }
        /* Must be set before the next loop, which packs this reference into the preceding chunk;
           it matches the sequence the chunk record is appended with. */
        refs[i].tag = db->superblock.commit_seq;
    }
    for (i = 0U; i < chunks; i++)
    {
        uint8_t next[VTOR_BLOCK_REF_BYTES_MAX];
        vtor_block_ref_t zero;
        uint32_t off = i * TREE_STANDIN_OVF_CHUNK_BYTES;
        uint32_t len = total_len - off < TREE_STANDIN_OVF_CHUNK_BYTES ? total_len - off : TREE_STANDIN_OVF_CHUNK_BYTES;
        uint16_t plen;
        /* The last chunk has no successor and stores an all-zero reference. */
        memset(&zero, 0, sizeof zero);
        (void)vtor_block_ref_pack(i + 1U < chunks ? &refs[i + 1U] : &zero, replica_count, next);
        plen = vtor_pack_ovf_chunk(db->betree_work_buf_[0], VTOR_BLOCK_SIZE, next, replica_count,
                                   (const uint8_t *)value + off, (uint16_t)len);
        if (plen == 0U || vtor_cache_init_block(&db->rcache, &refs[i], replica_count, owner_id) != VTOR_CACHE_OK ||
            vtor_cache_append_record(&db->rcache, &refs[i], replica_count, owner_id, (uint8_t)VTOR_REC_OVF_CHUNK,
                                     db->betree_work_buf_[0], plen, db->superblock.commit_seq, NULL) != VTOR_CACHE_OK)
        {
            return VTOR_ERR_IO;
        }
    }
    /* Written only once the whole chain is in place, so a failure leaves out_ovf_ref untouched. */
    vtor_rf_put_u32_(out_ovf_ref, total_len);
    (void)vtor_block_ref_pack(&refs[0], replica_count, out_ovf_ref + 4U);
    return VTOR_OK;
}

static vtor_status_t vtor_retire_ovf_chain_(vtor_txn_t *txn, const vtor_block_ref_t *first_ovf_chain_ref,
                                            uint8_t replica_count, uint16_t owner_id)
{
    (void)txn;
    (void)first_ovf_chain_ref;
    (void)replica_count;
    (void)owner_id;
    return VTOR_OK;
}

static vtor_status_t vtor_betree_route_pivot_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count,
                                              uint16_t owner_id, const void *key, uint32_t key_len, uint32_t count,
                                              vtor_block_ref_t *out_child_ref, uint8_t *out_sep_key,
                                              uint8_t *out_sep_klen, bool *out_have)
{
    vtor_db_t *db = txn->db;
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint8_t best_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t best_fat[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t best_klen = 0U;
    bool have = false;
    uint32_t i;
    *out_have = false;
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint64_t seq = 0U;
        bool committed = false;
        uint8_t klen = 0U;
        const uint8_t *k = NULL;
        const uint8_t *fat = NULL;
        vtor_status_t st;
        vtor_rcache_status_t cs =
            vtor_cache_read_record(&db->rcache, node_ref, replica_count, owner_id, i, &type, buf, sizeof buf, &len, &seq);
        /* Busy ends the search instead of skipping the record, which might be the right pivot. */
        if (cs == VTOR_CACHE_ERR_BUSY)
        {
            return VTOR_ERR_BUSY;
        }
        if (cs != VTOR_CACHE_OK || type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || seq > txn->sb->commit_seq)
        {
            continue;
        }
        st = vtor_record_committed_(db, node_ref, replica_count, owner_id, seq, &committed);
        if (st != VTOR_OK)
        {
            return st;
        }
        /* The length bound keeps the copy into best_key inside its array. */
        if (!committed || !vtor_unpack_internal_pivot(buf, (uint16_t)len, replica_count, &klen, &k, &fat) ||
            klen > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            continue;
        }
        /* Goes on rather than stopping, as pivots need not be stored in key order. */
        if (vtor_betree_key_cmp_((const uint8_t *)key, key_len, k, klen) < 0)
        {
            continue;
        }
        /* Searching "f" among "b", "m", "d", "d": "b" is taken, "m" skipped, the first "d"
           replaces "b" and the second replaces the first. */
        if (!have || vtor_betree_key_cmp_(k, klen, best_key, best_klen) >= 0)
        {
            have = true;
            best_klen = klen;
            if (klen > 0U)
            {
                memcpy(best_key, k, klen);
            }
            memcpy(best_fat, fat, VTOR_FAT_PTR_BYTES(replica_count));
        }
    }
    /* No match is also VTOR_OK, so callers must test *out_have before using the child. */
    if (!have)
    {
        return VTOR_OK;
    }
    vtor_block_ref_unpack(best_fat, replica_count, out_child_ref);
    if (out_sep_key != NULL && best_klen > 0U)
    {
        memcpy(out_sep_key, best_key, best_klen);
    }
    if (out_sep_klen != NULL)
    {
        *out_sep_klen = best_klen;
    }
    *out_have = true;
    return VTOR_OK;
}

#endif /* TREE_STANDINS_H */
