/* tree/lookup.c: the tree's read side up to the point lookup: shared read
 * helpers, overflow chains for values too large for a leaf record, pivot
 * routing and the lookups (in vtor_runtime.c, after the insert code).
 * Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
/* Defined by the tree's write side, earlier in the same output file. */
vtor_status_t vtor_record_committed_(vtor_db_t *db, const vtor_block_ref_t *block_ref, uint8_t replica_count,
                                     uint16_t owner_id, uint64_t rec_seq, bool *out_committed);
vtor_status_t vtor_record_retired_ref_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count);
/* VTOR_TEMPLATE_BODY */
/* ---- Tree read side: shared helpers ---------------------------------------- */

/* Key order of the tree: bytewise over the shorter length, then the shorter
 * key first. */
static int vtor_rd_key_cmp_(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen)
{
    uint32_t n = alen < blen ? alen : blen;
    int c = n > 0U ? memcmp(a, b, n) : 0;
    if (c != 0)
    {
        return c;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

/* A tree block that could not be read or holds what no writer writes: the
 * application hears of it before the caller gets the error. */
static void vtor_rd_report_(vtor_db_t *db, uint64_t block_id)
{
    vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, VTOR_TABLE_NONE, block_id, 0U);
}

/* Status of a failed cache read of a tree block. Busy is only contention;
 * anything else means the block is not readable and is reported. */
static vtor_status_t vtor_rd_read_failed_(vtor_db_t *db, vtor_rcache_status_t cst, uint64_t block_id)
{
    if (cst == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cst == VTOR_CACHE_ERR_PARAM)
    {
        return VTOR_ERR_PARAM;
    }
    vtor_rd_report_(db, block_id);
    return cst == VTOR_CACHE_ERR_IO ? VTOR_ERR_IO : VTOR_ERR_CORRUPT;
}

/* ---- Overflow chains --------------------------------------------------------- */

/* Chunk bytes per chain block: a full chunk record fills its block, and a
 * payload never exceeds what one record can carry (logical blocks above
 * 64 KiB then hold a smaller, still whole, chunk). */
static uint32_t vtor_rd_ovf_chunk_capacity_(uint8_t replica_count)
{
    uint32_t ref_len = VTOR_BLOCK_REF_BYTES(replica_count);
    uint32_t cap = 0U;
    if ((uint32_t)VTOR_BLOCK_SIZE > (uint32_t)VTOR_RECORD_OVERHEAD + ref_len)
    {
        cap = (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD - ref_len;
    }
    if (cap > (uint32_t)VTOR_RECORD_MAX_PAYLOAD - ref_len)
    {
        cap = (uint32_t)VTOR_RECORD_MAX_PAYLOAD - ref_len;
    }
    return cap;
}

/* Outcome of reading one chunk block. */
#define VTOR_RD_CHUNK_OK 0U
#define VTOR_RD_CHUNK_UNREADABLE 1U /* record 0 missing or of another type */
#define VTOR_RD_CHUNK_SHORT 2U      /* payload shorter than a block reference */

/* Reads record 0 of a chunk block straight out of its cache slot, under the
 * cache lock: the chunk bytes go to dst (at most dst_cap of them), its
 * successor to out_next. No shared buffer is involved, so readers and the
 * writer follow chains at the same time. The slot can be evicted between the
 * load and the lock; the load is then repeated a few times. */
static vtor_status_t vtor_rd_ovf_chunk_read_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count,
                                             uint16_t owner_id, uint8_t *dst, uint32_t dst_cap,
                                             vtor_block_ref_t *out_next, uint32_t *out_chunk_len,
                                             uint8_t *out_outcome)
{
    uint32_t attempt;
    memset(out_next, 0, sizeof(*out_next));
    *out_chunk_len = 0U;
    *out_outcome = VTOR_RD_CHUNK_UNREADABLE;
    for (attempt = 0U; attempt < 4U; attempt++)
    {
        uint32_t count = 0U;
        uint32_t i;
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = vtor_cache_record_count(&db->rcache, ref, replica_count, owner_id, &count);
        if (cst != VTOR_CACHE_OK)
        {
            return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : (cst == VTOR_CACHE_ERR_IO ? VTOR_ERR_IO : VTOR_ERR_CORRUPT);
        }
        if (count == 0U)
        {
            return VTOR_OK;
        }
        if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
        {
            return VTOR_ERR_BUSY;
        }
        for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
        {
            vtor_rcache_slot_t *s = &db->rcache.slots[i];
            if (s->valid && s->logical_block_id == ref->replicas[0] && s->owner_id == owner_id)
            {
                slot = s;
                break;
            }
        }
        if (slot != NULL)
        {
            vtor_record_header_t hdr;
            const uint8_t *payload = NULL;
            const uint8_t *next_ref = NULL;
            const uint8_t *chunk = NULL;
            uint16_t chunk_len = 0U;
            if (slot->valid_records > 0U
                && vtor_record_step(slot->database_id, slot->owner_id, slot->data, VTOR_BLOCK_SIZE,
                                    slot->chosen_physical_id, slot->record0_seq, 0U, slot->record_offsets[0],
                                    &hdr, &payload) != 0U
                && payload != NULL && hdr.type == (uint8_t)VTOR_REC_OVF_CHUNK)
            {
                if (vtor_unpack_ovf_chunk(payload, hdr.length, replica_count, &next_ref, &chunk, &chunk_len))
                {
                    vtor_block_ref_unpack(next_ref, replica_count, out_next);
                    *out_chunk_len = chunk_len;
                    if (dst != NULL && dst_cap > 0U && chunk_len > 0U)
                    {
                        memcpy(dst, chunk, chunk_len < dst_cap ? chunk_len : dst_cap);
                    }
                    *out_outcome = VTOR_RD_CHUNK_OK;
                }
                else
                {
                    *out_outcome = VTOR_RD_CHUNK_SHORT;
                }
            }
            VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
            return VTOR_OK;
        }
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
    return VTOR_ERR_BUSY;
}

/* Reads the value an overflow reference names. The chain must deliver
 * exactly the stored total: a cut, looping, overlong or damaged chain is
 * reported and gives VTOR_ERR_CORRUPT. *out_len is the stored total. */
static vtor_status_t vtor_read_row_overflow_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t table_replica_count,
                                             uint16_t owner_id, void *out_val, uint32_t val_capacity,
                                             uint32_t *out_len)
{
    vtor_db_t *db = txn->db;
    uint8_t *out = (uint8_t *)out_val;
    vtor_block_ref_t cur;
    uint64_t copied = 0U;
    uint64_t steps = 0U;
    uint64_t last_id;
    uint32_t total;
    if (ovf_ref == NULL || table_replica_count == 0U || table_replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    total = vtor_rf_get_u32_(ovf_ref);
    vtor_block_ref_unpack(ovf_ref + 4, table_replica_count, &cur);
    if (out_len != NULL)
    {
        *out_len = total;
    }
    last_id = cur.replicas[0];
    if (cur.replicas[0] == 0U)
    {
        /* Even an empty value has one chunk block. */
        vtor_rd_report_(db, 0U);
        return VTOR_ERR_CORRUPT;
    }
    while (cur.replicas[0] != 0U)
    {
        vtor_block_ref_t next;
        uint32_t chunk_len = 0U;
        uint8_t outcome = VTOR_RD_CHUNK_UNREADABLE;
        uint32_t room = 0U;
        vtor_status_t st;
        if (steps >= VTOR_BLOCK_COUNT || cur.replicas[0] >= VTOR_BLOCK_COUNT)
        {
            vtor_rd_report_(db, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        steps++;
        if (out != NULL && copied < (uint64_t)val_capacity)
        {
            room = val_capacity - (uint32_t)copied;
        }
        st = vtor_rd_ovf_chunk_read_(db, &cur, table_replica_count, owner_id, room > 0U ? out + copied : NULL,
                                     room, &next, &chunk_len, &outcome);
        if (st == VTOR_ERR_BUSY || st == VTOR_ERR_PARAM)
        {
            return st;
        }
        if (st != VTOR_OK || outcome != VTOR_RD_CHUNK_OK || next.replicas[0] == cur.replicas[0])
        {
            vtor_rd_report_(db, cur.replicas[0]);
            return st == VTOR_ERR_IO ? VTOR_ERR_IO : VTOR_ERR_CORRUPT;
        }
        copied += chunk_len;
        if (copied > (uint64_t)total)
        {
            /* More bytes than stored: a chain that loops or was relinked. */
            vtor_rd_report_(db, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        last_id = cur.replicas[0];
        cur = next;
    }
    if (copied != (uint64_t)total)
    {
        vtor_rd_report_(db, last_id);
        return VTOR_ERR_CORRUPT;
    }
    return VTOR_OK;
}

/* Retires every block of a chain, for reclaim after the commit. A block that
 * cannot be read ends the walk: what follows it is left alone. */
static vtor_status_t vtor_retire_ovf_chain_(vtor_txn_t *txn, const vtor_block_ref_t *first_ovf_chain_ref,
                                            uint8_t replica_count, uint16_t owner_id)
{
    vtor_db_t *db = txn->db;
    vtor_block_ref_t cur;
    uint64_t steps = 0U;
    if (first_ovf_chain_ref == NULL || replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_OK;
    }
    cur = *first_ovf_chain_ref;
    while (cur.replicas[0] != 0U)
    {
        vtor_block_ref_t next;
        uint32_t chunk_len = 0U;
        uint8_t outcome = VTOR_RD_CHUNK_UNREADABLE;
        vtor_status_t st;
        if (steps >= VTOR_BLOCK_COUNT || cur.replicas[0] >= VTOR_BLOCK_COUNT)
        {
            vtor_rd_report_(db, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        steps++;
        st = vtor_rd_ovf_chunk_read_(db, &cur, replica_count, owner_id, NULL, 0U, &next, &chunk_len, &outcome);
        if (st == VTOR_ERR_BUSY)
        {
            return st;
        }
        if (st != VTOR_OK || outcome == VTOR_RD_CHUNK_UNREADABLE)
        {
            return VTOR_OK;
        }
        if (outcome == VTOR_RD_CHUNK_SHORT || next.replicas[0] == cur.replicas[0])
        {
            memset(&next, 0, sizeof(next));
        }
        st = vtor_record_retired_ref_(db, &cur, replica_count);
        if (st != VTOR_OK)
        {
            return st;
        }
        cur = next;
    }
    return VTOR_OK;
}

vtor_status_t vtor_retire_ovf_ref_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_block_ref_t first;
    if (ovf_ref == NULL || replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_OK;
    }
    vtor_block_ref_unpack(ovf_ref + 4, replica_count, &first);
    return vtor_retire_ovf_chain_(txn, &first, replica_count, owner_id);
}

/* Writes a value as a chain, last chunk first, so that every block is written
 * once already holding its successor's reference. On failure the blocks
 * written so far are left to the transaction's rollback. */
vtor_status_t vtor_emit_ovf_chain_(vtor_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count,
                                   uint16_t owner_id, uint8_t *out_ovf_ref)
{
    vtor_db_t *db = txn->db;
    const uint8_t *src = (const uint8_t *)value;
    uint8_t succ_buf[VTOR_BLOCK_REF_BYTES_MAX];
    vtor_block_ref_t succ;
    uint32_t cap;
    uint32_t chunks;
    uint32_t c;
    if (out_ovf_ref == NULL || (value == NULL && total_len > 0U) || replica_count == 0U
        || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    cap = vtor_rd_ovf_chunk_capacity_(replica_count);
    if (cap == 0U)
    {
        return VTOR_ERR_PARAM;
    }
    chunks = total_len == 0U ? 1U : (uint32_t)(((uint64_t)total_len + cap - 1U) / cap);
    memset(&succ, 0, sizeof(succ));
    for (c = chunks; c > 0U; c--)
    {
        vtor_block_ref_t ref;
        uint32_t off = (c - 1U) * cap;
        uint32_t len = total_len - off < cap ? total_len - off : cap;
        uint16_t plen;
        vtor_rcache_status_t cst;
        vtor_status_t st = vtor_alloc_block_ref(db, replica_count, &ref);
        if (st != VTOR_OK)
        {
            return st;
        }
        ref.tag = db->superblock.commit_seq;
        cst = vtor_cache_init_block(&db->rcache, &ref, replica_count, owner_id);
        if (cst != VTOR_CACHE_OK)
        {
            return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
        (void)vtor_block_ref_pack(&succ, replica_count, succ_buf);
        plen = vtor_pack_ovf_chunk(db->betree_work_buf_[0], VTOR_BLOCK_SIZE, succ_buf, replica_count,
                                   len > 0U ? src + off : NULL, (uint16_t)len);
        if (plen == 0U)
        {
            return VTOR_ERR_PARAM;
        }
        cst = vtor_cache_append_record(&db->rcache, &ref, replica_count, owner_id, (uint8_t)VTOR_REC_OVF_CHUNK,
                                       db->betree_work_buf_[0], plen, db->superblock.commit_seq, NULL);
        if (cst != VTOR_CACHE_OK)
        {
            return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
        succ = ref;
    }
    vtor_rf_put_u32_(out_ovf_ref, total_len);
    (void)vtor_block_ref_pack(&succ, replica_count, out_ovf_ref + 4);
    return VTOR_OK;
}

/* ---- Pivot routing and point lookup ---------------------------------------- */

/* Chooses the child of an internal node for a key: the visible pivot with the
 * greatest key at or below the search key in key order (the empty key lies
 * below every key); of equal keys the later record wins. A record that cannot
 * be read or a malformed pivot makes the node unusable: an answer routed past
 * it could be wrong. */
static vtor_status_t vtor_betree_route_pivot_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count,
                                              uint16_t owner_id, const void *key, uint32_t key_len, uint32_t count,
                                              vtor_block_ref_t *out_child_ref, uint8_t *out_sep_key,
                                              uint8_t *out_sep_klen, bool *out_have)
{
    vtor_db_t *db = txn->db;
    const uint8_t *search = (const uint8_t *)key;
    uint64_t snap_seq = txn->sb->commit_seq;
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint8_t best_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t best_child[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t best_kl = 0U;
    bool have = false;
    uint32_t i;
    *out_have = false;
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint32_t plen = 0U;
        uint64_t seq = 0U;
        bool committed = false;
        uint8_t kl = 0U;
        const uint8_t *kp = NULL;
        const uint8_t *child = NULL;
        int c;
        vtor_status_t st;
        vtor_rcache_status_t cst = vtor_cache_read_record(&db->rcache, node_ref, replica_count, owner_id, i, &type,
                                                          buf, (uint32_t)sizeof(buf), &plen, &seq);
        if (cst != VTOR_CACHE_OK)
        {
            return vtor_rd_read_failed_(db, cst, node_ref->replicas[0]);
        }
        if (type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || seq > snap_seq)
        {
            continue;
        }
        st = vtor_record_committed_(db, node_ref, replica_count, owner_id, seq, &committed);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!committed)
        {
            continue;
        }
        if (plen > (uint32_t)sizeof(buf)
            || !vtor_unpack_internal_pivot(buf, (uint16_t)plen, replica_count, &kl, &kp, &child)
            || kl > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            vtor_rd_report_(db, node_ref->replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        if (kl > 0U && vtor_rd_key_cmp_(search, key_len, kp, kl) < 0)
        {
            continue;
        }
        c = have ? vtor_rd_key_cmp_(kp, kl, best_key, best_kl) : 1;
        if (c < 0)
        {
            continue;
        }
        if (c > 0)
        {
            if (kl > 0U)
            {
                memcpy(best_key, kp, kl);
            }
            best_kl = kl;
        }
        memcpy(best_child, child, VTOR_FAT_PTR_BYTES(replica_count));
        have = true;
    }
    if (!have)
    {
        return VTOR_OK;
    }
    vtor_block_ref_unpack(best_child, replica_count, out_child_ref);
    if (out_sep_key != NULL && best_kl > 0U)
    {
        memcpy(out_sep_key, best_key, best_kl);
    }
    if (out_sep_klen != NULL)
    {
        *out_sep_klen = best_kl;
    }
    *out_have = true;
    return VTOR_OK;
}

/* The lookup of both entry points. A failed read is never an answer: only a
 * leaf that was read completely and holds no visible record of the key gives
 * VTOR_ERR_NOT_FOUND. */
static vtor_status_t vtor_rd_lookup_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                     const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                     uint32_t *out_len, uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref,
                                     uint16_t owner_id)
{
    vtor_db_t *db;
    vtor_block_ref_t cur;
    uint64_t snap_seq;
    uint32_t depth;
    if (root_ref == NULL || root_ref->replicas[0] == 0U || replica_count == 0U)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    if (txn == NULL || txn->db == NULL || txn->sb == NULL || (key == NULL && key_len > 0U)
        || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    if (key_len == 0U || key_len > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        /* Stored keys are 1 to VTOR_BETREE_MAX_PIVOT_BYTES bytes long. */
        return VTOR_ERR_NOT_FOUND;
    }
    db = txn->db;
    snap_seq = txn->sb->commit_seq;
    cur = *root_ref;
    for (depth = 0U;; depth++)
    {
        uint32_t count = 0U;
        uint8_t type0 = 0U;
        uint64_t seq0 = 0U;
        vtor_rcache_status_t cst;
        if (depth > VTOR_BETREE_MAX_DEPTH + 2U)
        {
            vtor_rd_report_(db, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        cst = vtor_cache_record_count(&db->rcache, &cur, replica_count, owner_id, &count);
        if (cst != VTOR_CACHE_OK)
        {
            return vtor_rd_read_failed_(db, cst, cur.replicas[0]);
        }
        if (count == 0U)
        {
            vtor_rd_report_(db, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        cst = vtor_cache_read_record(&db->rcache, &cur, replica_count, owner_id, 0U, &type0, NULL, 0U, NULL, &seq0);
        if (cst != VTOR_CACHE_OK)
        {
            return vtor_rd_read_failed_(db, cst, cur.replicas[0]);
        }
        if (seq0 != cur.tag)
        {
            /* The block was written again since the reference was made. */
            vtor_rd_report_(db, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        if (type0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT)
        {
            vtor_block_ref_t child;
            bool have = false;
            vtor_status_t st = vtor_betree_route_pivot_(txn, &cur, replica_count, owner_id, key, key_len, count,
                                                        &child, NULL, NULL, &have);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (!have || child.replicas[0] == 0U)
            {
                vtor_rd_report_(db, cur.replicas[0]);
                return VTOR_ERR_CORRUPT;
            }
            cur = child;
            continue;
        }
        if (type0 == (uint8_t)VTOR_REC_LEAF_INSERT || type0 == (uint8_t)VTOR_REC_LEAF_INSERT_OVF
            || type0 == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            uint32_t i;
            for (i = count; i > 0U; i--)
            {
                uint8_t type = 0U;
                uint64_t seq = 0U;
                uint8_t kbuf[VTOR_BETREE_MAX_PIVOT_BYTES];
                uint8_t kl = 0U;
                uint16_t vlen = 0U;
                uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
                bool committed = false;
                vtor_status_t st;
                cst = vtor_cache_read_leaf_kv(&db->rcache, &cur, replica_count, owner_id, i - 1U, &type, &seq, kbuf,
                                              &kl, (uint8_t *)out_val, out_val != NULL ? val_capacity : 0U, &vlen,
                                              ovf);
                if (cst != VTOR_CACHE_OK)
                {
                    return vtor_rd_read_failed_(db, cst, cur.replicas[0]);
                }
                if ((type != (uint8_t)VTOR_REC_LEAF_INSERT && type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF
                     && type != (uint8_t)VTOR_REC_LEAF_DELETE)
                    || seq > snap_seq || (uint32_t)kl != key_len || memcmp(kbuf, key, key_len) != 0)
                {
                    continue;
                }
                st = vtor_record_committed_(db, &cur, replica_count, owner_id, seq, &committed);
                if (st != VTOR_OK)
                {
                    return st;
                }
                if (!committed)
                {
                    continue;
                }
                if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
                {
                    if (out_prev_msg_type != NULL)
                    {
                        *out_prev_msg_type = (uint8_t)VTOR_MSG_DELETE;
                    }
                    return VTOR_ERR_NOT_FOUND;
                }
                if (type == (uint8_t)VTOR_REC_LEAF_INSERT)
                {
                    if (out_prev_msg_type != NULL)
                    {
                        *out_prev_msg_type = (uint8_t)VTOR_MSG_INSERT;
                    }
                    if (out_len != NULL)
                    {
                        *out_len = vlen;
                    }
                    return VTOR_OK;
                }
                if (out_prev_msg_type != NULL)
                {
                    *out_prev_msg_type = (uint8_t)VTOR_MSG_INSERT_OVF;
                }
                if (out_prev_ovf_ref != NULL)
                {
                    memcpy(out_prev_ovf_ref, ovf, VTOR_OVF_REF_BYTES(replica_count));
                }
                return vtor_read_row_overflow_(txn, ovf, replica_count, owner_id, out_val, val_capacity, out_len);
            }
            return VTOR_ERR_NOT_FOUND;
        }
        vtor_rd_report_(db, cur.replicas[0]);
        return VTOR_ERR_CORRUPT;
    }
}

vtor_status_t vtor_betree_lookup(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                 uint32_t *out_len, uint16_t owner_id)
{
    return vtor_rd_lookup_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL, NULL,
                           owner_id);
}

vtor_status_t vtor_betree_lookup_with_meta_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                            uint8_t replica_count, const void *key, uint32_t key_len,
                                            void *out_val, uint32_t val_capacity, uint32_t *out_len,
                                            uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref,
                                            uint16_t owner_id)
{
    if (out_prev_msg_type != NULL)
    {
        *out_prev_msg_type = 0U;
    }
    return vtor_rd_lookup_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len,
                           out_prev_msg_type, out_prev_ovf_ref, owner_id);
}
