/* tree/insert.c: the insert and delete messages of every tree (in
 * vtor_runtime.c). Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/split.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: insert and delete messages ----------------------------- */

static vtor_status_t vtor_pack_or_promote_(vtor_txn_t *txn, uint8_t replica_count, uint16_t owner_id, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, uint8_t *payload_buf, uint8_t *ovf_ref_buf, uint8_t *out_rec_type, uint16_t *out_plen)
{
    uint8_t type;
    uint16_t plen;
    *out_plen = 0U;
    switch (msg_type)
    {
    case (uint8_t)VTOR_MSG_INSERT:
    {
        uint32_t cap;
        if (val == NULL && val_len > 0U)
        {
            return VTOR_ERR_PARAM;
        }
        cap = (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(key_len, replica_count);
        if (val_len <= (uint32_t)VTOR_RECORD_MAX_PAYLOAD && 3U + key_len + val_len <= cap &&
            3U + key_len + val_len <= (uint32_t)VTOR_RECORD_MAX_PAYLOAD)
        {
            /* The leaf-insert codec's bytes, packed here: key length, value
             * length (little-endian), key, value. The sizes were checked
             * above, and this runs for every row written. */
            type = (uint8_t)VTOR_REC_LEAF_INSERT;
            payload_buf[0] = (uint8_t)key_len;
            payload_buf[1] = (uint8_t)val_len;
            payload_buf[2] = (uint8_t)(val_len >> 8);
            memcpy(payload_buf + 3, key, key_len);
            if (val_len > 0U)
            {
                memcpy(payload_buf + 3U + key_len, val, val_len);
            }
            plen = (uint16_t)(3U + key_len + val_len);
        }
        else
        {
            /* The chain writer uses the payload row as its scratch, so the
             * chain is written before the record is packed there. */
            vtor_status_t st = vtor_emit_ovf_chain_(txn, val, val_len, replica_count, owner_id, ovf_ref_buf);
            if (st != VTOR_OK)
            {
                return st;
            }
            type = (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
            plen = vtor_pack_leaf_insert_ovf(payload_buf, VTOR_LEAF_RECORD_PAYLOAD_MAX, key, (uint8_t)key_len, ovf_ref_buf, replica_count);
        }
        break;
    }
    case (uint8_t)VTOR_MSG_DELETE:
        type = (uint8_t)VTOR_REC_LEAF_DELETE;
        plen = vtor_pack_leaf_delete(payload_buf, VTOR_LEAF_RECORD_PAYLOAD_MAX, key, (uint8_t)key_len);
        break;
    case (uint8_t)VTOR_MSG_INSERT_OVF:
        if (val == NULL || val_len != (uint32_t)VTOR_OVF_REF_BYTES(replica_count))
        {
            return VTOR_ERR_PARAM;
        }
        type = (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
        plen = vtor_pack_leaf_insert_ovf(payload_buf, VTOR_LEAF_RECORD_PAYLOAD_MAX, key, (uint8_t)key_len, val, replica_count);
        break;
    default:
        return VTOR_ERR_PARAM;
    }
    *out_rec_type = type;
    *out_plen = plen;
    return VTOR_OK;
}

/* More of the read side (tree/lookup.c) than tree/node.c declares. */
static bool vtor_rd_is_leaf_type_(uint8_t type);
static vtor_status_t vtor_rd_read_failed_(vtor_db_t *db, uint16_t owner_id, vtor_rcache_status_t cst, uint64_t block_id);

static vtor_status_t vtor_read_row_overflow_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t table_replica_count,
                                             uint16_t owner_id, void *out_val, uint32_t val_capacity,
                                             uint32_t *out_len);
static uint32_t vtor_rd_slot_run_(const vtor_rcache_slot_t *slot, uint8_t replica_count, uint32_t count);
static void vtor_rd_slot_run_extend_(vtor_rcache_slot_t *slot);
static uint32_t vtor_rd_run_search_(const vtor_rcache_slot_t *slot, uint32_t run, const uint8_t *key, uint32_t kl,
                                    bool at_or_above);
static uint8_t vtor_rd_run_key_(const vtor_rcache_slot_t *slot, uint32_t i, const uint8_t **out_key);
static uint8_t vtor_rd_rec_key_(const vtor_rcache_slot_t *slot, uint32_t r, const uint8_t **out_key);
#if !VTOR_COMPACT_CODE
static void vtor_rd_order_note_append_(vtor_rcache_slot_t *slot, uint32_t at, uint32_t rec, const uint8_t *key, uint32_t kl);
#endif
static vtor_rcache_slot_t *vtor_rd_node_find_as_(vtor_db_t *db, uint64_t logical_block_id, uint16_t owner_id,
                                                 bool leaf_order);
static void vtor_rd_route_locked_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint8_t replica_count,
                                  const uint8_t *search, uint32_t key_len, uint32_t count,
                                  vtor_block_ref_t *out_child_ref, uint8_t *out_sep_key, uint8_t *out_sep_klen,
                                  bool *out_have, bool *out_bad);
static void vtor_rd_mark_extend_(vtor_rcache_slot_t *s);

/* The sorted run of a node probed without a usable key order (lock held),
 * first grown over the records that arrived since it was last grown: only
 * these probes read it, so nothing else keeps it current. */
static uint32_t vtor_betree_slot_run_locked_(vtor_rcache_slot_t *slot, uint8_t replica_count, uint32_t count)
{
    if (slot->sorted_open_ && slot->sorted_run_ < slot->valid_records)
    {
        vtor_rd_slot_run_extend_(slot);
    }
    return vtor_rd_slot_run_(slot, replica_count, count);
}

/* What record i of a cached leaf holds, into the probe's outputs (lock
 * held). False when the record is malformed. */
static bool vtor_betree_leaf_probe_take_(const vtor_rcache_slot_t *slot, uint8_t replica_count, uint32_t i,
                                         uint8_t *out_type, uint8_t *out_ovf_ref, void *out_val,
                                         uint32_t val_capacity, uint32_t *out_len)
{
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    const uint8_t *kp = NULL;
    const uint8_t *vp = NULL;
    const uint8_t *op = NULL;
    uint8_t kl = 0U;
    uint16_t vl = 0U;
    if (!vtor_rd_slot_record_(slot, i, &hdr, &p) ||
        !vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &kp, &kl, &vp, &vl, &op))
    {
        return false;
    }
    *out_type = hdr.type;
    if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF && op != NULL)
    {
        memcpy(out_ovf_ref, op, VTOR_OVF_REF_BYTES(replica_count));
    }
    if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT)
    {
        if (out_val != NULL && val_capacity > 0U && vl > 0U)
        {
            memcpy(out_val, vp, vl < val_capacity ? vl : val_capacity);
        }
        if (out_len != NULL)
        {
            *out_len = vl;
        }
    }
    return true;
}

/* The probe of a leaf and the check of a cursor's path are each the step of
 * two writer paths (the descent and the write at a cursor, and the start
 * from an earlier cursor): kept in both in the speed build, where a call
 * would cost the one-row writes that take them once each. */

/* Whether entry j of a leaf's key order (lock held, the order complete, j
 * one of its entries) is the first of a key's records: it holds the key,
 * and the entry before it, if any, another one, which the order's mark of
 * a key's later records tells without reading that entry's key. */
static bool vtor_betree_order_starts_key_(const vtor_rcache_slot_t *slot, uint32_t j, const uint8_t *key, uint32_t key_len)
{
    const uint8_t *k = NULL;
    uint8_t kl;
    if (j > 0U && vtor_rd_order_same_(slot, j))
    {
        return false;
    }
    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &k);
    return vtor_rd_key_equal_(k, kl, key, key_len);
}

/* The newest record of key in a cached leaf that the writer sees (committed
 * records and its own), lock held: its type in *out_type (0 when the leaf
 * holds none) and, for a value kept in an overflow chain, the chain's
 * reference; an inline value is copied to out_val (at most val_capacity
 * bytes; NULL for none) with its length in *out_len. False when the leaf's
 * record of the key (or a record header) is malformed. A leaf whose slot
 * keeps its key order is bisected there. Otherwise the records after the
 * sorted run are read newest first, a record whose key bytes are not the
 * key's passed over undecoded; then the run, whose keys are distinct and
 * older than every record after it, by bisection. *io_at is, on entry, an
 * entry of the key order that may start the key's records (tested before
 * it is used, so any value is safe: UINT32_MAX for none); on return, the
 * entry where the key's next record goes when the order holds the key
 * (UINT32_MAX otherwise). */
static VTOR_SPEED_INLINE_ bool vtor_betree_leaf_probe_locked_(const vtor_txn_t *txn, vtor_rcache_slot_t *slot,
                                                               uint8_t replica_count, const void *key, uint32_t key_len,
                                                               uint8_t *out_type, uint8_t *out_ovf_ref, void *out_val,
                                                               uint32_t val_capacity, uint32_t *out_len, uint32_t *io_at)
{
    uint64_t snap_seq = txn->sb->commit_seq;
    const uint8_t *want = (const uint8_t *)key;
    uint32_t guess = *io_at;
    uint32_t run;
    uint32_t i;
    *out_type = 0U;
    *io_at = UINT32_MAX;
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF))
    {
        /* The node's key order holds every key record, all well formed: the
         * key's records follow one another there, in record order. The
         * search decides on the order's windows before it reads a record:
         * a key above the greatest one (ascending writes) costs no record
         * read, and a leaf that is not in the processor's caches is not
         * made to load the lines of its last record first. */
        uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
        uint32_t next = 0U;
        uint32_t j;
        const uint8_t *k = NULL;
        uint8_t kl;
        if (m == 0U)
        {
            return true;
        }
        j = guess;
        if (j >= m || !vtor_betree_order_starts_key_(slot, j, want, key_len))
        {
            j = vtor_rd_order_search_(slot, want, key_len, true);
            if (j >= m)
            {
                return true;
            }
            kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &k);
            if (vtor_betree_key_cmp_(k, kl, want, key_len) != 0)
            {
                return true;
            }
        }
        i = vtor_rd_order_key_state_(txn, slot, snap_seq, slot->valid_records, j, &next);
        *io_at = next;
        return i == UINT32_MAX || vtor_betree_leaf_probe_take_(slot, replica_count, i, out_type, out_ovf_ref, out_val, val_capacity, out_len);
    }
    run = vtor_betree_slot_run_locked_(slot, replica_count, slot->valid_records);
    for (i = slot->valid_records; i > 0U; i--)
    {
        uint32_t idx = i - 1U;
        uint32_t koff;
        uint32_t j;
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        const uint8_t *kp = NULL;
        const uint8_t *vp = NULL;
        const uint8_t *op = NULL;
        uint8_t kl = 0U;
        uint16_t vl = 0U;
        if (idx < run)
        {
            /* The run's only record of the key, if it holds one. */
            idx = vtor_rd_run_search_(slot, run, want, key_len, true);
            i = 1U;
            if (idx >= run)
            {
                break;
            }
        }
        if (!vtor_rd_slot_record_(slot, idx, &hdr, &p))
        {
            return false;
        }
        if (!vtor_rd_is_leaf_type_(hdr.type) || hdr.commit_seq > snap_seq)
        {
            continue;
        }
        /* Most records hold other keys: their key is compared where it lies
         * (length byte first, the key after the value length of an inline
         * insert) before the record is decoded as a whole. */
        koff = hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT ? 3U : 1U;
        if (hdr.length < koff + key_len || (uint32_t)p[0] != key_len)
        {
            continue;
        }
        for (j = 0U; j < key_len && p[koff + j] == want[j]; j++)
        {
        }
        if (j != key_len)
        {
            continue;
        }
        if (!vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &kp, &kl, &vp, &vl, &op))
        {
            return false;
        }
        if (!vtor_rd_slot_committed_(txn, slot, hdr.commit_seq))
        {
            continue;
        }
        return vtor_betree_leaf_probe_take_(slot, replica_count, idx, out_type, out_ovf_ref, out_val, val_capacity, out_len);
    }
    return true;
}

/* Whether the newest record of key in a cached leaf certainly holds no
 * value in an overflow chain (lock held): no record after the sorted run is
 * one, and the run's record of the key, if any, is not one either. A write
 * that replaces a key blindly needs to know no more (it retires the chain
 * of the value it replaces); false sends it to the full probe. */
static bool vtor_betree_leaf_no_ovf_locked_(vtor_rcache_slot_t *slot, uint8_t replica_count, const void *key, uint32_t key_len)
{
    uint32_t n = slot->valid_records;
    uint32_t run;
    uint32_t i;
    const uint8_t *k = NULL;
    uint8_t kl;
    if (n > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    run = vtor_betree_slot_run_locked_(slot, replica_count, n);
    for (i = run; i < n; i++)
    {
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        if (off >= VTOR_BLOCK_SIZE || slot->data[off] == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            return false;
        }
    }
    if (run == 0U)
    {
        return true;
    }
    i = vtor_rd_run_search_(slot, run, (const uint8_t *)key, key_len, true);
    if (i >= run)
    {
        return true;
    }
    kl = vtor_rd_run_key_(slot, i, &k);
    return vtor_betree_key_cmp_(k, kl, (const uint8_t *)key, key_len) != 0 ||
           slot->data[VTOR_RCACHE_REC_OFF_(slot, i)] != (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
}

/* Appends the pivot sep -> child to a parent. */
static vtor_rcache_status_t vtor_betree_append_pivot_(vtor_db_t *db, const vtor_block_ref_t *parent, uint8_t replica_count, uint16_t owner_id, const uint8_t *sep, uint8_t sep_klen, const vtor_block_ref_t *child, uint8_t *buf, uint32_t cap, bool *out_packed)
{
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
    uint16_t plen;
    (void)vtor_block_ref_pack(child, replica_count, fat);
    plen = vtor_pack_internal_pivot(buf, cap, sep_klen > 0U ? sep : NULL, sep_klen, fat, replica_count);
    *out_packed = plen > 0U;
    if (plen == 0U)
    {
        return VTOR_CACHE_ERR_CORRUPT;
    }
    return vtor_cache_append_record(&db->rcache, parent, replica_count, owner_id, (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, plen, db->superblock.commit_seq, NULL);
}

/* Appends the pivot sep -> child to a parent on the way up and records the
 * parent for the commit markers; *out_cs is the cache's answer. A pivot that
 * cannot be packed marks the parent corrupt. */
static vtor_status_t vtor_betree_carry_pivot_(vtor_db_t *db, const vtor_block_ref_t *parent, uint8_t replica_count, uint16_t owner_id, const uint8_t *sep, uint8_t sep_klen, const vtor_block_ref_t *child, uint8_t *buf, uint32_t cap, vtor_rcache_status_t *out_cs)
{
    bool packed = false;
    *out_cs = vtor_betree_append_pivot_(db, parent, replica_count, owner_id, sep, sep_klen, child, buf, cap, &packed);
    if (!packed)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, parent);
    }
    if (*out_cs == VTOR_CACHE_OK)
    {
        vtor_touched_blocks_record_(db, parent, replica_count, owner_id);
        vtor_marker_stacks_record_tree_(db, owner_id);
    }
    return VTOR_OK;
}

/* ---- Ascending splits ---------------------------------------------------------
 * A full leaf that refuses a key above all of its keys, and holds nothing a
 * rewrite would drop, is kept as the left node of its split: only the new
 * right leaf is written (vtor_betree_leaf_compact_ decides the same after
 * sorting the leaf's entries). The common form of such a leaf, its records
 * in ascending key order, is recognised here in one pass over its slot. */

/* Whether a leaf refusing a record (type rec_type, payload plen) of key for
 * room is split with the leaf kept as it stands: every record is a
 * committed insert the writer sees, in strictly ascending key order below
 * the key, apart from commit markers; and the split point of the compaction
 * falls just before the new entry (one node would not hold all of them with
 * room to spare, the new one alone fits). False sends the leaf to the
 * compaction, which decides for itself. */
static bool vtor_betree_leaf_grows_above_locked_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint8_t replica_count, const uint8_t *key, uint32_t key_len, uint8_t rec_type, uint16_t plen)
{
    uint64_t own = txn->sb->commit_seq;
    uint32_t n = slot->valid_records;
    uint32_t off = 0U;
    uint32_t end = 0U;
    const uint8_t *prev = NULL;
    uint8_t prev_kl = 0U;
    bool ordered = false;
    uint32_t j = 0U;
    uint32_t i;
    if (n > VTOR_MAX_RECORDS_PER_BLOCK || slot->replica_count != replica_count || plen == 0U ||
        (rec_type != (uint8_t)VTOR_REC_LEAF_INSERT && rec_type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF))
    {
        return false;
    }
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF) && VTOR_RCACHE_ORDER_COUNT_(slot) > 0U)
    {
        /* Records in ascending key order end with the greatest key: a leaf
         * whose key order ends elsewhere (random writes) is refused at once. */
        uint32_t last = n;
        while (last > 0U && VTOR_RCACHE_REC_OFF_(slot, last - 1U) < VTOR_BLOCK_SIZE &&
               slot->data[VTOR_RCACHE_REC_OFF_(slot, last - 1U)] == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            last--;
        }
        if (last == 0U || vtor_rd_order_rec_(slot, VTOR_RCACHE_ORDER_COUNT_(slot) - 1U) != last - 1U)
        {
            return false;
        }
        /* The order's last key is the greatest: a key not above it (a row
         * that is there already, as an UPDATE writes) is refused before the
         * pass reads every record of a leaf the compaction reads again. */
        prev_kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, VTOR_RCACHE_ORDER_COUNT_(slot) - 1U), &prev);
        if (vtor_betree_key_cmp_(prev, prev_kl, key, key_len) >= 0)
        {
            return false;
        }
        ordered = true;
    }
    for (i = 0U; ordered && i < n; i++)
    {
        /* The order holds every key record, all well formed, sorted by key
         * with equal keys in record order: the records ascend strictly
         * exactly when entry j is the j-th record that is not a commit
         * marker and its key differs from entry j - 1's. A record's payload
         * length is then the size the compaction would give it. */
        uint32_t ro = VTOR_RCACHE_REC_OFF_(slot, i);
        const uint8_t *rec;
        uint32_t len;
        uint64_t seq;
        if (ro > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
        {
            return false;
        }
        rec = slot->data + ro;
        if (rec[0] == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            continue;
        }
        if (j >= VTOR_RCACHE_ORDER_COUNT_(slot) || vtor_rd_order_rec_(slot, j) != i || (j > 0U && vtor_rd_order_same_(slot, j)) ||
            (rec[0] != (uint8_t)VTOR_REC_LEAF_INSERT && rec[0] != (uint8_t)VTOR_REC_LEAF_INSERT_OVF))
        {
            return false;
        }
        len = vtor_record_length_get_(rec);
        seq = vtor_rf_get_u64_(rec + 3);
        if (seq > own || (seq < own && !vtor_rd_slot_committed_(txn, slot, seq)) ||
            (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT &&
             len > (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(rec[VTOR_RECORD_HEADER_BYTES], replica_count)) ||
            !vtor_tree_record_fits_after_(off, rec[0], (uint16_t)len, &off))
        {
            return false;
        }
        j++;
    }
    if (ordered)
    {
        if (j != VTOR_RCACHE_ORDER_COUNT_(slot))
        {
            return false;
        }
    }
    else
    {
        /* Keys written in no order mostly show it among the last records
         * already: those are looked at first, from the end. */
        const uint8_t *next = NULL;
        uint8_t next_kl = 0U;
        uint32_t seen = 0U;
        for (i = n; i > 0U && seen < 32U; i--)
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            const uint8_t *k = NULL;
            const uint8_t *vp = NULL;
            const uint8_t *op = NULL;
            uint8_t kl = 0U;
            uint16_t vl = 0U;
            if (!vtor_rd_slot_record_(slot, i - 1U, &hdr, &p))
            {
                return false;
            }
            if (hdr.type == (uint8_t)VTOR_REC_COMMIT_MARKER)
            {
                continue;
            }
            if ((hdr.type != (uint8_t)VTOR_REC_LEAF_INSERT && hdr.type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF) ||
                !vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &k, &kl, &vp, &vl, &op) ||
                (next != NULL && vtor_betree_key_cmp_(k, kl, next, next_kl) >= 0))
            {
                return false;
            }
            next = k;
            next_kl = kl;
            seen++;
        }
    }
    for (i = 0U; !ordered && i < n; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        const uint8_t *k = NULL;
        const uint8_t *vp = NULL;
        const uint8_t *op = NULL;
        uint8_t kl = 0U;
        uint16_t vl = 0U;
        uint32_t packed;
        if (!vtor_rd_slot_record_(slot, i, &hdr, &p))
        {
            return false;
        }
        if (hdr.type == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            continue;
        }
        if ((hdr.type != (uint8_t)VTOR_REC_LEAF_INSERT && hdr.type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF) || hdr.commit_seq > own ||
            !vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &k, &kl, &vp, &vl, &op) || kl == 0U ||
            kl > VTOR_BETREE_MAX_PIVOT_BYTES || (hdr.commit_seq < own && !vtor_rd_slot_committed_(txn, slot, hdr.commit_seq)) ||
            (prev != NULL && vtor_betree_key_cmp_(prev, prev_kl, k, kl) >= 0))
        {
            return false;
        }
        /* The size the compaction would give the entry. */
        if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            packed = 3U + (uint32_t)kl + (uint32_t)vl;
            if (packed > (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(kl, replica_count))
            {
                return false;
            }
        }
        else
        {
            packed = 1U + (uint32_t)kl + (uint32_t)VTOR_OVF_REF_BYTES(replica_count);
        }
        if (!vtor_tree_record_fits_after_(off, hdr.type, (uint16_t)packed, &off))
        {
            return false;
        }
        prev = k;
        prev_kl = kl;
    }
    if (prev == NULL || vtor_betree_key_cmp_(prev, prev_kl, key, key_len) >= 0)
    {
        return false;
    }
    if (vtor_tree_record_fits_after_(off, rec_type, plen, &end) && end + VTOR_BETREE_COMPACT_ROOM_ <= (uint32_t)VTOR_BLOCK_SIZE)
    {
        return false;
    }
    return vtor_tree_record_fits_after_(0U, rec_type, plen, NULL);
}

static bool vtor_betree_leaf_grows_above_(vtor_txn_t *txn, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, const void *key, uint32_t key_len, uint8_t rec_type, uint16_t plen)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    bool kept;
    /* Without a complete key order the records are checked one by one: a
     * leaf of keys written in no order fails at the first that descends,
     * sooner than sorting it would take. */
    if (vtor_rd_node_acquire_as_(db, leaf, replica_count, owner_id, &slot, &cst, false) != VTOR_OK)
    {
        return false;
    }
    kept = vtor_betree_leaf_grows_above_locked_(txn, slot, replica_count, (const uint8_t *)key, key_len, rec_type, plen);
    vtor_rd_node_release_(db);
    return kept;
}

/* Writes the right leaf of a split that keeps the old leaf: the one record
 * the old leaf refused. */
static vtor_status_t vtor_betree_leaf_start_right_(vtor_db_t *db, const vtor_block_ref_t *old, uint8_t replica_count, uint16_t owner_id, uint8_t rec_type, const uint8_t *payload, uint16_t plen, vtor_block_ref_t *out_right)
{
    vtor_rcache_status_t cs;
    vtor_status_t st = vtor_betree_new_node_(db, replica_count, owner_id, false, out_right);
    if (st != VTOR_OK)
    {
        return st;
    }
    cs = vtor_cache_append_record(&db->rcache, out_right, replica_count, owner_id, rec_type, payload, plen, db->superblock.commit_seq, NULL);
    vtor_touched_blocks_record_(db, out_right, replica_count, owner_id);
    vtor_marker_stacks_record_tree_(db, owner_id);
    return vtor_betree_new_node_append_status_(db, owner_id, old, cs);
}

/* One descent: the internal nodes from the root down with the key of the
 * pivot followed in each (length 0 for the leftmost pivot), the leaf, its
 * record count, and what the leaf holds for the key. */
typedef struct
{
    vtor_block_ref_t parents[VTOR_BETREE_MAX_DEPTH];
    uint32_t counts[VTOR_BETREE_MAX_DEPTH];
    uint8_t sep_key[VTOR_BETREE_MAX_DEPTH][VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_klen[VTOR_BETREE_MAX_DEPTH];
    uint32_t depth;
    vtor_block_ref_t leaf;
    uint32_t leaf_count;
    uint8_t prev_type;
    uint8_t prev_ovf_ref[VTOR_OVF_REF_BYTES_MAX];
#if !VTOR_COMPACT_CODE
    /* Where the key's next record goes in the leaf's key order (see
     * vtor_betree_leaf_probe_locked_). */
    uint32_t order_at;
#endif
    /* The leaf is not cached and the cache remembers it: a blind write
     * appends to it without loading it (vtor_betree_leaf_append_). */
    bool leaf_evicted;
    /* The writer's memo that holds this very path (NULL for none). */
    vtor_betree_memo_t *memo;
    /* A descent through a memo leaves the pivot keys of the memo's levels
     * in the memo until a split needs them (vtor_betree_path_seps_); NULL
     * once they are in the path. */
    const vtor_betree_memo_t *sep_memo;
} vtor_betree_path_t;

/* Copies the pivot keys a descent through a memo left in the memo into the
 * path. Only a descent changes a memo, so they are still the ones it
 * followed. */
static void vtor_betree_path_seps_(vtor_betree_path_t *path)
{
    const vtor_betree_memo_t *m = path->sep_memo;
    uint32_t d;
    if (m == NULL)
    {
        return;
    }
    for (d = 0U; d < m->depth && d < VTOR_BETREE_MEMO_DEPTH; d++)
    {
        path->sep_klen[d] = m->sep_klen[d];
        memcpy(path->sep_key[d], m->sep_key[d], m->sep_klen[d]);
    }
    path->sep_memo = NULL;
}

/* ---- The writer's route memo ------------------------------------------------
 * Keys written one after another mostly land in the leaf of the key before
 * (ascending keys above all), and routing through the unsorted tails of
 * internal nodes costs more than anything else of a write. So the writer
 * keeps its last descent of each tree and goes straight to its leaf while
 * that route provably still holds: the same transaction (whose sequence
 * decides what the writer sees), the same root, no record added to any
 * internal node of the path (a node gains a pivot whenever a child below it
 * is replaced or split, and a replaced node changes its parent or the root),
 * and a key inside the range the route covers. */

/* The least pivot key above the search key in a cached internal node (lock
 * held), whatever the pivot's sequence: every key from the followed pivot's
 * key up to, not including, this one routes as the search key does. False
 * when a record is malformed; *out_have false when no pivot lies above. */
static bool vtor_betree_pivot_above_locked_(vtor_rcache_slot_t *slot, uint8_t replica_count, const uint8_t *search, uint32_t key_len, uint32_t count, uint8_t *out_key, uint8_t *out_kl, bool *out_have)
{
    uint32_t fat = VTOR_FAT_PTR_BYTES(replica_count);
    uint32_t run;
    const uint8_t *best = NULL;
    uint8_t best_kl = 0U;
    uint32_t i;
    *out_have = false;
    if (count > slot->valid_records || count > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    if (count == slot->valid_records && vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
    {
        /* The node's key order holds every pivot, all well formed. */
        uint32_t j = vtor_rd_order_search_(slot, search, key_len, false);
        if (j < VTOR_RCACHE_ORDER_COUNT_(slot))
        {
            best_kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &best);
            memcpy(out_key, best, best_kl);
            *out_kl = best_kl;
            *out_have = true;
        }
        return true;
    }
    run = vtor_betree_slot_run_locked_(slot, replica_count, count);
    if (run > 0U)
    {
        uint32_t above = vtor_rd_run_search_(slot, run, search, key_len, false);
        if (above < run)
        {
            best_kl = vtor_rd_run_key_(slot, above, &best);
        }
    }
    for (i = run; i < count; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        uint32_t kl;
        if (!vtor_rd_slot_record_(slot, i, &hdr, &p))
        {
            return false;
        }
        if (hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
        {
            continue;
        }
        kl = p[0];
        if (hdr.length < 1U + fat || 1U + kl + fat != hdr.length || kl > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            return false;
        }
        if (vtor_betree_key_cmp_(p + 1U, kl, search, key_len) > 0 && (best == NULL || vtor_betree_key_cmp_(p + 1U, kl, best, best_kl) < 0))
        {
            best = p + 1U;
            best_kl = (uint8_t)kl;
        }
    }
    if (best != NULL)
    {
        memcpy(out_key, best, best_kl);
        *out_kl = best_kl;
        *out_have = true;
    }
    return true;
}

#if !VTOR_COMPACT_CODE
/* The memo saves descents within a transaction: compact code keeps none,
 * and its handle has none (the stand-ins below the group). */
static bool vtor_betree_memo_same_ref_(const vtor_block_ref_t *a, const vtor_block_ref_t *b)
{
    uint32_t r;
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (a->replicas[r] != b->replicas[r])
        {
            return false;
        }
    }
    return a->tag == b->tag;
}

/* Whether every internal node of a path still holds the records it held
 * when it was routed through, all looked at under one hold of the cache
 * lock. A node that is not cached any more sends the key down the tree. */
static bool vtor_betree_memo_counts_hold_(vtor_db_t *db, const vtor_block_ref_t *parents, const uint32_t *counts, uint32_t depth, uint8_t replica_count, uint16_t owner_id)
{
    vtor_rcache_t *cache = &db->rcache;
    bool same = true;
    uint32_t d;
    if (depth == 0U)
    {
        return true;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return false;
    }
    for (d = 0U; d < depth && same; d++)
    {
        vtor_rcache_slot_t *slot = vtor_rcache_find_(cache, parents[d].replicas[0]);
        same = slot != NULL && slot->owner_id == owner_id && slot->replica_count == replica_count &&
               slot->valid_records == counts[d];
        if (same)
        {
            vtor_rcache_stamp_(cache, slot);
        }
    }
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return same;
}

/* The memo of a tree that the running transaction made (NULL for none). */
static vtor_betree_memo_t *vtor_betree_memo_of_(vtor_db_t *db, uint16_t owner_id, uint8_t replica_count, const vtor_block_ref_t *root)
{
    uint32_t i;
    for (i = 0U; i < VTOR_BETREE_MEMO_COUNT; i++)
    {
        vtor_betree_memo_t *m = &db->betree_memo_[i];
        if (m->seq != 0U && m->seq == db->superblock.commit_seq && m->owner_id == owner_id && m->replica_count == replica_count &&
            m->depth <= VTOR_BETREE_MEMO_DEPTH && vtor_betree_memo_same_ref_(&m->root, root))
        {
            return m;
        }
    }
    return NULL;
}

/* Whether a memo leads the key straight to its leaf (see above). */
static bool vtor_betree_memo_holds_(vtor_db_t *db, const vtor_betree_memo_t *m, uint8_t replica_count, uint16_t owner_id, const uint8_t *key, uint32_t key_len)
{
    if (m == NULL || (m->state & VTOR_BETREE_MEMO_BOUNDED) == 0U)
    {
        return false;
    }
    if ((m->has_lo && vtor_betree_key_cmp_(key, key_len, m->lo_key, m->lo_klen) < 0) ||
        (m->has_hi && vtor_betree_key_cmp_(key, key_len, m->hi_key, m->hi_klen) >= 0))
    {
        return false;
    }
    return vtor_betree_memo_counts_hold_(db, m->parents, m->parent_counts, m->depth, replica_count, owner_id);
}

/* Works out the key range of a route: from the greatest key of the pivots
 * followed, up to the least pivot key above the search key in any node of
 * the path. False when a node cannot be read as it was routed. */
static bool vtor_betree_memo_bound_(vtor_db_t *db, vtor_betree_memo_t *m, uint8_t replica_count, uint16_t owner_id, const uint8_t *key, uint32_t key_len)
{
    uint32_t d;
    m->has_lo = false;
    m->has_hi = false;
    for (d = 0U; d < m->depth; d++)
    {
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint8_t above[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t above_kl = 0U;
        bool have = false;
        bool ok;
        if (m->sep_klen[d] > 0U && (!m->has_lo || vtor_betree_key_cmp_(m->sep_key[d], m->sep_klen[d], m->lo_key, m->lo_klen) > 0))
        {
            memcpy(m->lo_key, m->sep_key[d], m->sep_klen[d]);
            m->lo_klen = m->sep_klen[d];
            m->has_lo = true;
        }
        if (vtor_rd_node_acquire_(db, &m->parents[d], replica_count, owner_id, &slot, &cst) != VTOR_OK)
        {
            return false;
        }
        ok = slot->valid_records == m->parent_counts[d] &&
             vtor_betree_pivot_above_locked_(slot, replica_count, key, key_len, m->parent_counts[d], above, &above_kl, &have);
        vtor_rd_node_release_(db);
        if (!ok)
        {
            return false;
        }
        if (have && (!m->has_hi || vtor_betree_key_cmp_(above, above_kl, m->hi_key, m->hi_klen) < 0))
        {
            memcpy(m->hi_key, above, above_kl);
            m->hi_klen = above_kl;
            m->has_hi = true;
        }
    }
    return true;
}

/* Keeps a descent that did not come from the memo. The range is worked out
 * only when the descent before reached the same leaf the same way, so trees
 * written at random keys do not pay for it. */
static vtor_betree_memo_t *vtor_betree_memo_note_(vtor_db_t *db, vtor_betree_memo_t *m, const vtor_block_ref_t *root, const vtor_betree_path_t *path, uint8_t replica_count, uint16_t owner_id, const uint8_t *key, uint32_t key_len)
{
    uint32_t d;
    bool same = m != NULL && m->depth == path->depth && vtor_betree_memo_same_ref_(&m->leaf, &path->leaf);
    if (path->depth > VTOR_BETREE_MEMO_DEPTH)
    {
        return NULL;
    }
    for (d = 0U; same && d < path->depth; d++)
    {
        same = m->parents[d].replicas[0] == path->parents[d].replicas[0] && m->parent_counts[d] == path->counts[d];
    }
    if (m == NULL)
    {
        /* The tree's own entry, else one of an earlier transaction, else
         * the one used longest ago. */
        uint32_t i;
        m = &db->betree_memo_[0];
        for (i = 1U; i < VTOR_BETREE_MEMO_COUNT && m->owner_id != owner_id; i++)
        {
            vtor_betree_memo_t *c = &db->betree_memo_[i];
            if (c->owner_id == owner_id ||
                (m->seq == db->superblock.commit_seq && (c->seq != db->superblock.commit_seq || c->used < m->used)))
            {
                m = c;
            }
        }
    }
    m->used = ++db->betree_memo_clock_;
    if (same)
    {
        /* The same path: whether it is in the marker stacks stays known. */
        m->state = (uint8_t)((m->state & VTOR_BETREE_MEMO_STACKED) |
                             (vtor_betree_memo_bound_(db, m, replica_count, owner_id, key, key_len) ? VTOR_BETREE_MEMO_BOUNDED : 0U));
        return m;
    }
    m->seq = db->superblock.commit_seq;
    m->root = *root;
    m->leaf = path->leaf;
    m->depth = path->depth;
    m->owner_id = owner_id;
    m->replica_count = replica_count;
    m->state = 0U;
    for (d = 0U; d < path->depth; d++)
    {
        m->parents[d] = path->parents[d];
        m->parent_counts[d] = path->counts[d];
        m->sep_klen[d] = path->sep_klen[d];
        memcpy(m->sep_key[d], path->sep_key[d], path->sep_klen[d]);
    }
    return m;
}
#else
/* Compact code: no memo is ever found or kept, so every write descends
 * from the root (and the paths that use a memo fold away). */
#define vtor_betree_memo_same_ref_(a, b)                               ((void)(a), (void)(b), false)
#define vtor_betree_memo_of_(db, owner_id, replica_count, root)        ((void)(root), (vtor_betree_memo_t *)NULL)
#define vtor_betree_memo_holds_(db, m, replica_count, owner_id, k, kl) ((void)(m), false)
#define vtor_betree_memo_note_(db, m, root, path, replica_count, owner_id, k, kl) ((void)(m), (vtor_betree_memo_t *)NULL)
#endif

/* The leaf step of a descent for a blind write, ahead of the node's load: a
 * leaf the cache gave up and still remembers (vtor_cache_evicted_leaf) is
 * the end of the descent, and takes the write without being loaded. One
 * whose record 0 does not carry the reference's sequence is left to the
 * load, which tells what is wrong with it. */
static bool vtor_betree_blind_leaf_step_(vtor_db_t *db, const vtor_block_ref_t *cur, uint8_t replica_count, uint16_t owner_id,
                                         vtor_betree_path_t *path)
{
#if VTOR_COMPACT_CODE
    /* The cache remembers no given-up nodes in compact code. */
    (void)db;
    (void)cur;
    (void)replica_count;
    (void)owner_id;
    (void)path;
    return false;
#else
    uint64_t record0_seq = 0U;
    uint32_t count = 0U;
    if (!vtor_cache_evicted_leaf(&db->rcache, cur, replica_count, owner_id, &record0_seq, &count) || record0_seq != cur->tag ||
        count == 0U)
    {
        return false;
    }
    path->leaf_count = count;
    path->leaf_evicted = true;
    return true;
#endif
}

/* Appends a message record to the leaf a descent reached: a leaf the descent
 * found given up by the cache takes it from what the cache remembers of it
 * (no load), unless that cannot be done; any other the usual way. */
static vtor_rcache_status_t vtor_betree_leaf_append_(vtor_db_t *db, const vtor_betree_path_t *path, const vtor_block_ref_t *leaf,
                                                     uint8_t replica_count, uint16_t owner_id, uint8_t rec_type, const uint8_t *payload,
                                                     uint16_t plen, uint32_t *out_index)
{
    vtor_rcache_status_t cs = VTOR_CACHE_ERR_NOT_FOUND;
#if VTOR_COMPACT_CODE
    /* Compact code's cache remembers no given-up leaf. */
    (void)path;
#else
    if (path->leaf_evicted)
    {
        cs = vtor_cache_append_evicted(&db->rcache, leaf, replica_count, owner_id, rec_type, payload, plen, db->superblock.commit_seq, out_index);
    }
#endif
    if (cs == VTOR_CACHE_ERR_NOT_FOUND)
    {
        cs = vtor_cache_append_tree_record(&db->rcache, leaf, replica_count, owner_id, rec_type, payload, plen, db->superblock.commit_seq, out_index);
    }
    return cs;
}

/* A node a descent is about to search waits on memory more than on
 * anything else when the loads of other nodes pushed it out of the
 * processor's caches: a bisection reads its windows one line after the
 * other. Asking for the lines of its order (windows, record numbers) and of
 * its record offsets at once lets them load together. A hint that changes
 * no result; a compiler without one, and compact code, do nothing. A
 * statement rather than a function, as the read side's own. */
#if (defined(__GNUC__) || defined(__clang__)) && !VTOR_COMPACT_CODE
#define VTOR_BETREE_PREFETCH_(p) __builtin_prefetch(p)
#else
#define VTOR_BETREE_PREFETCH_(p) ((void)(p))
#endif
#if VTOR_COMPACT_CODE
#define VTOR_BETREE_PREFETCH_ORDER_(s) ((void)(s))
#else
#define VTOR_BETREE_PREFETCH_ORDER_(s)                                                                             \
    do                                                                                                             \
    {                                                                                                              \
        uint32_t pf_n_ = VTOR_RCACHE_ORDER_COUNT_(s) < VTOR_RCACHE_ORDER_MAX_                                     \
                             ? VTOR_RCACHE_ORDER_COUNT_(s)                                                         \
                             : VTOR_RCACHE_ORDER_MAX_;                                                             \
        uint32_t pf_k_;                                                                                            \
        for (pf_k_ = 0U; pf_k_ < pf_n_; pf_k_ += 16U)                                                              \
        {                                                                                                          \
            VTOR_BETREE_PREFETCH_(&(s)->key_order_win_[pf_k_]);                                                    \
            VTOR_BETREE_PREFETCH_(&(s)->record_offsets[pf_k_]);                                                    \
            if ((pf_k_ & 16U) == 0U)                                                                               \
            {                                                                                                      \
                VTOR_BETREE_PREFETCH_(&(s)->key_order_pos_[pf_k_]);                                                \
            }                                                                                                      \
        }                                                                                                          \
    } while (0)
#endif

/* Descends from start to the leaf that covers the key, each node read under
 * one hold of the cache lock. Every read is checked: a node that cannot be
 * read is never taken for an empty leaf. An inline value of the key goes to
 * out_val as vtor_betree_leaf_probe_locked_ copies it. blind: the caller
 * only needs to know whether the key's newest record keeps its value in an
 * overflow chain (path->prev_type is then 0 when it certainly does not);
 * VTOR_BETREE_KEYS_ONLY: not even that, the leaf is not searched. */
#define VTOR_BETREE_KEYS_ONLY 2U
static vtor_status_t vtor_betree_descend_mode_(vtor_txn_t *txn, const vtor_block_ref_t *start, uint8_t replica_count,
                                               uint16_t owner_id, const void *key, uint32_t key_len, vtor_betree_path_t *path,
                                               void *out_val, uint32_t val_capacity, uint32_t *out_len, uint8_t blind)
{
    vtor_db_t *db = txn->db;
    vtor_block_ref_t cur = *start;
    vtor_betree_memo_t *memo = NULL;
    bool from_memo = false;
    /* The range of the route taken, worked out on the way down (see below). */
    bool bound_now = false;
    bool lo_have = false;
    bool hi_have = false;
    uint8_t hi_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t hi_klen = 0U;
    uint32_t lo_d = 0U;
    /* The slot of cur while the cache lock is held (a descent holds it from
     * a node to its child when the child is cached), NULL otherwise. */
    vtor_rcache_slot_t *slot = NULL;
    uint32_t order_at = UINT32_MAX;
    uint8_t r;
    uint32_t d;
    path->depth = 0U;
    path->leaf_count = 0U;
    path->prev_type = 0U;
    path->leaf_evicted = false;
    path->memo = NULL;
    path->sep_memo = NULL;
    if (txn->sb == &db->superblock)
    {
        memo = vtor_betree_memo_of_(db, owner_id, replica_count, start);
        from_memo = vtor_betree_memo_holds_(db, memo, replica_count, owner_id, (const uint8_t *)key, key_len);
        /* A key at or above a bounded route that no longer holds (ascending
         * writes that moved on to the next leaf, or past a split) will most
         * likely be followed by more keys of the new leaf: its range is
         * taken from the nodes while they are held anyway, so the next key
         * goes straight there. */
        bound_now = !from_memo && memo != NULL && (memo->state & VTOR_BETREE_MEMO_BOUNDED) != 0U &&
                    (!memo->has_lo || vtor_betree_key_cmp_((const uint8_t *)key, key_len, memo->lo_key, memo->lo_klen) >= 0);
    }
    if (from_memo)
    {
        /* The descent that made the memo, in this transaction, marked every
         * node of the route as touched already (the marks last as long as
         * the memo: both are cleared when a transaction starts). The pivot
         * keys stay in the memo: only a split needs them. */
        for (d = 0U; d < memo->depth; d++)
        {
            path->parents[d] = memo->parents[d];
            path->counts[d] = memo->parent_counts[d];
        }
        path->sep_memo = memo;
        path->depth = memo->depth;
        cur = memo->leaf;
    }
    /* The first node is looked for in the cache at once: one that is cached
     * needs neither the blind step below nor a second look. */
    if (VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        slot = vtor_rd_node_find_as_(db, cur.replicas[0], owner_id, blind != VTOR_BETREE_KEYS_ONLY);
        if (slot == NULL)
        {
            vtor_rd_node_release_(db);
        }
    }
    for (;;)
    {
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint64_t seq0 = 0U;
        bool leaf0;
        uint32_t count;
        vtor_block_ref_t next;
        bool have = false;
        bool bad = false;
        d = path->depth;
        /* A node that is not held (not cached, or the root): a blind write
         * may end at a leaf the cache gave up, without a load. */
        if (slot == NULL && blind == VTOR_BETREE_KEYS_ONLY && vtor_betree_blind_leaf_step_(db, &cur, replica_count, owner_id, path))
        {
            break;
        }
        if (slot == NULL &&
            vtor_rd_node_acquire_as_(db, &cur, replica_count, owner_id, &slot, &cst, blind != VTOR_BETREE_KEYS_ONLY) != VTOR_OK)
        {
            if (cst == VTOR_CACHE_ERR_BUSY)
            {
                return VTOR_ERR_BUSY;
            }
            if (cst == VTOR_CACHE_ERR_CORRUPT)
            {
                return vtor_betree_node_corrupt_(db, owner_id, &cur);
            }
            return VTOR_ERR_IO;
        }
        if (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_INTERNAL ||
            (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF && blind != VTOR_BETREE_KEYS_ONLY))
        {
            /* Searched next (a leaf unless the write is blind). */
            VTOR_BETREE_PREFETCH_ORDER_(slot);
        }
        count = slot->valid_records;
        if (count == 0U)
        {
            vtor_rd_node_release_(db);
            /* Only a node this transaction started may be empty: a stored
             * node always holds a record, so an empty one lost its content. */
            if (cur.tag != db->superblock.commit_seq)
            {
                return vtor_betree_node_corrupt_(db, owner_id, &cur);
            }
            break;
        }
        if (slot->replica_count == replica_count && VTOR_RCACHE_ORDER_SEEN_(slot) >= count &&
            (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF || VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_INTERNAL))
        {
            /* A complete key order was built from record 0's type, whose
             * sequence the slot keeps: record 0 need not be read again. */
            seq0 = slot->record0_seq;
            leaf0 = VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF;
        }
        else
        {
            vtor_record_header_t hdr0;
            const uint8_t *p0 = NULL;
            if (!vtor_rd_slot_record_(slot, 0U, &hdr0, &p0) || !vtor_betree_is_tree_type_(hdr0.type))
            {
                vtor_rd_node_release_(db);
                return vtor_betree_node_corrupt_(db, owner_id, &cur);
            }
            seq0 = hdr0.commit_seq;
            leaf0 = hdr0.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT;
        }
        if (seq0 != cur.tag)
        {
            vtor_rd_node_release_(db);
            return vtor_betree_node_corrupt_(db, owner_id, &cur);
        }
        if (leaf0)
        {
            /* The leaf: what the writer sees of the key decides whether an
             * insert-if-absent goes on, and which overflow chain the message
             * replaces. */
            bool ok = blind == VTOR_BETREE_KEYS_ONLY ||
                      (blind != 0U && !vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF) &&
                       vtor_betree_leaf_no_ovf_locked_(slot, replica_count, key, key_len)) ||
                      vtor_betree_leaf_probe_locked_(txn, slot, replica_count, key, key_len, &path->prev_type, path->prev_ovf_ref, out_val, val_capacity, out_len, &order_at);
            path->leaf_count = count;
            vtor_rd_node_release_(db);
            if (!ok)
            {
                return vtor_betree_node_corrupt_(db, owner_id, &cur);
            }
            break;
        }
        /* An internal node on the way: the commit's walk passes through it.
         * The leaf gets its bit only once written (the touched list's
         * record), so a clear bit tells that a leaf is not listed yet. */
        for (r = 0U; r < replica_count && !(from_memo && cur.replicas[0] == memo->leaf.replicas[0]); r++)
        {
            vtor_touched_ancestor_set_(db, cur.replicas[r]);
        }
        memset(&next, 0, sizeof(next));
#if !VTOR_COMPACT_CODE
        if (!VTOR_RCACHE_MARK_HOLDS_(slot))
        {
            /* As a reader's lookup does: the pivots' visibility then mostly
             * needs no search of the node's markers (it takes pivots of many
             * commits). Compact code keeps no mark. */
            vtor_rd_mark_extend_(slot);
        }
#endif
        vtor_rd_route_locked_(txn, slot, replica_count, (const uint8_t *)key, key_len, count, &next, path->sep_key[d < VTOR_BETREE_MAX_DEPTH ? d : 0U], &path->sep_klen[d < VTOR_BETREE_MAX_DEPTH ? d : 0U], &have, &bad);
        if (bound_now && !bad && have && d < VTOR_BETREE_MAX_DEPTH)
        {
            /* As vtor_betree_memo_bound_ works it out: the greatest key of
             * the pivots followed, the least pivot key above the key. */
            uint8_t above[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint8_t above_kl = 0U;
            bool above_have = false;
            if (!vtor_betree_pivot_above_locked_(slot, replica_count, (const uint8_t *)key, key_len, count, above, &above_kl, &above_have))
            {
                bound_now = false;
            }
            else
            {
                if (above_have && (!hi_have || vtor_betree_key_cmp_(above, above_kl, hi_key, hi_klen) < 0))
                {
                    memcpy(hi_key, above, above_kl);
                    hi_klen = above_kl;
                    hi_have = true;
                }
                if (path->sep_klen[d] > 0U &&
                    (!lo_have || vtor_betree_key_cmp_(path->sep_key[d], path->sep_klen[d], path->sep_key[lo_d], path->sep_klen[lo_d]) > 0))
                {
                    lo_d = d;
                    lo_have = true;
                }
            }
        }
        if (bad || !have || next.replicas[0] == 0U || d >= VTOR_BETREE_MAX_DEPTH)
        {
            vtor_rd_node_release_(db);
            if (bad)
            {
                return vtor_betree_node_corrupt_(db, owner_id, &cur);
            }
            if (!have || next.replicas[0] == 0U)
            {
                return VTOR_ERR_CORRUPT;
            }
            VTOR_ASSERT(false);
            (void)vtor_betree_node_corrupt_(db, owner_id, &cur);
            vtor_flag_tree_corrupt_for_repair_(db, owner_id);
            return VTOR_ERR_CORRUPT;
        }
        path->parents[d] = cur;
        path->counts[d] = count;
        path->depth = d + 1U;
        cur = next;
        /* While this node's hold lasts, a cached child is taken at once;
         * otherwise the lock is let go and the cache loads the child. */
        slot = vtor_rd_node_find_as_(db, cur.replicas[0], owner_id, blind != VTOR_BETREE_KEYS_ONLY);
        if (slot == NULL)
        {
            vtor_rd_node_release_(db);
        }
    }
    path->leaf = cur;
#if !VTOR_COMPACT_CODE
    path->order_at = order_at;
#else
    (void)order_at;
#endif
    if (txn->sb == &db->superblock)
    {
        if (!from_memo)
        {
            memo = vtor_betree_memo_note_(db, memo, start, path, replica_count, owner_id, (const uint8_t *)key, key_len);
            if (bound_now && memo != NULL && (memo->state & VTOR_BETREE_MEMO_BOUNDED) == 0U && memo->depth == path->depth &&
                vtor_betree_memo_same_ref_(&memo->leaf, &path->leaf))
            {
                memo->has_lo = lo_have;
                if (lo_have)
                {
                    memcpy(memo->lo_key, path->sep_key[lo_d], path->sep_klen[lo_d]);
                    memo->lo_klen = path->sep_klen[lo_d];
                }
                memo->has_hi = hi_have;
                if (hi_have)
                {
                    memcpy(memo->hi_key, hi_key, hi_klen);
                    memo->hi_klen = hi_klen;
                }
                memo->state = (uint8_t)(memo->state | VTOR_BETREE_MEMO_BOUNDED);
            }
        }
        if (memo != NULL && memo->depth == path->depth && (from_memo || vtor_betree_memo_same_ref_(&memo->leaf, &path->leaf)))
        {
            path->memo = memo;
        }
    }
    return VTOR_OK;
}

static vtor_status_t vtor_betree_descend_(vtor_txn_t *txn, const vtor_block_ref_t *start, uint8_t replica_count,
                                          uint16_t owner_id, const void *key, uint32_t key_len, vtor_betree_path_t *path,
                                          void *out_val, uint32_t val_capacity, uint32_t *out_len)
{
    return vtor_betree_descend_mode_(txn, start, replica_count, owner_id, key, key_len, path, out_val, val_capacity, out_len, 0U);
}

/* Carries the nodes that replaced a node of a descent's path upward: child
 * (which replaced the node whose primary id is replaced; the same id when
 * the node was kept) and a pending right sibling with its split key go into
 * the parent at depth - 1, then further up while a parent has to be
 * rewritten for want of room; a split root grows the tree by one level.
 * *io_result is the root after the change. */
static vtor_status_t vtor_betree_carry_up_(vtor_txn_t *txn, const vtor_betree_path_t *path, uint32_t depth, vtor_block_ref_t *io_child, uint64_t replaced, vtor_block_ref_t *io_right, uint8_t *pending_split_key, uint8_t pending_split_klen, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_result)
{
    vtor_db_t *db = txn->db;
    uint8_t pivot_buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    vtor_block_ref_t child = *io_child;
    vtor_block_ref_t pending_right_ref = *io_right;
    uint64_t pending_right_id = io_right->replicas[0];
    vtor_block_ref_t result = *io_result;
    vtor_status_t st;
    vtor_rcache_status_t cs;
    while (depth > 0U)
    {
        vtor_block_ref_t parent;
        const uint8_t *sep;
        uint8_t sep_klen;
        bool full = false;
        depth--;
        if (child.replicas[0] == replaced && pending_right_id == 0U)
        {
            break;
        }
        parent = path->parents[depth];
        sep = path->sep_key[depth];
        sep_klen = path->sep_klen[depth];
        if (child.replicas[0] == replaced)
        {
            /* The node was kept: its pivot still holds, only its new right
             * sibling needs one. */
            cs = VTOR_CACHE_OK;
        }
        else
        {
            st = vtor_betree_carry_pivot_(db, &parent, replica_count, owner_id, sep, sep_klen, &child, pivot_buf, sizeof(pivot_buf), &cs);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
        if (cs == VTOR_CACHE_OK)
        {
            if (pending_right_id != 0U)
            {
                st = vtor_betree_carry_pivot_(db, &parent, replica_count, owner_id, pending_split_key, pending_split_klen, &pending_right_ref, pivot_buf, sizeof(pivot_buf), &cs);
                if (st != VTOR_OK)
                {
                    return st;
                }
            }
        }
        if (cs == VTOR_CACHE_ERR_BUSY)
        {
            return VTOR_ERR_BUSY;
        }
        if (cs == VTOR_CACHE_ERR_FULL || cs == VTOR_CACHE_ERR_IO)
        {
            full = true;
        }
        else if (cs != VTOR_CACHE_OK)
        {
            return VTOR_ERR_IO;
        }
        if (!full)
        {
            pending_right_id = 0U;
            memset(&pending_right_ref, 0, sizeof(pending_right_ref));
            break;
        }
        {
            vtor_block_ref_t new_left;
            vtor_block_ref_t new_right;
            uint8_t split_key[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint8_t split_klen = 0U;
            memset(&new_left, 0, sizeof(new_left));
            memset(&new_right, 0, sizeof(new_right));
            st = vtor_betree_internal_compact_(txn, &parent, replica_count, owner_id, sep, sep_klen, &child, pending_right_id != 0U, pending_split_key, pending_split_klen, &pending_right_ref, &new_left, &new_right, split_key, &split_klen);
            if (st != VTOR_OK)
            {
                return st;
            }
            replaced = parent.replicas[0];
            child = new_left;
            pending_right_ref = new_right;
            pending_right_id = new_right.replicas[0];
            pending_split_klen = split_klen;
            if (split_klen > 0U)
            {
                memcpy(pending_split_key, split_key, split_klen);
            }
            if (depth == 0U)
            {
                result = child;
            }
        }
    }

    /* The root split: the tree grows one level. */
    if (pending_right_id != 0U)
    {
        vtor_block_ref_t root;
        bool packed = false;
        uint8_t *row = db->betree_work_buf_[VTOR_BETREE_ROW_SCRATCH_A];
        st = vtor_betree_new_node_(db, replica_count, owner_id, false, &root);
        if (st != VTOR_OK)
        {
            return st;
        }
        cs = vtor_betree_append_pivot_(db, &root, replica_count, owner_id, NULL, 0U, &child, row, VTOR_LEAF_RECORD_PAYLOAD_MAX, &packed);
        if (!packed)
        {
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(db, owner_id, &root);
        }
        if (cs == VTOR_CACHE_OK)
        {
            vtor_touched_blocks_record_(db, &root, replica_count, owner_id);
            vtor_marker_stacks_record_tree_(db, owner_id);
            cs = vtor_betree_append_pivot_(db, &root, replica_count, owner_id, pending_split_key, pending_split_klen, &pending_right_ref, row, VTOR_LEAF_RECORD_PAYLOAD_MAX, &packed);
            if (!packed)
            {
                VTOR_ASSERT(false);
                return vtor_betree_node_corrupt_(db, owner_id, &root);
            }
        }
        if (cs != VTOR_CACHE_OK)
        {
            return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
        result = root;
    }

    *io_child = child;
    *io_right = pending_right_ref;
    *io_result = result;
    return VTOR_OK;
}

/* The shrink step after a delete (tree/shrink.c, later in this file). */
static bool vtor_betree_leaf_sparse_hint_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t more_deletes);
static vtor_status_t vtor_betree_shrink_(vtor_txn_t *txn, vtor_betree_path_t *path, uint32_t depth, const vtor_block_ref_t *leaf, const uint8_t *del_key, uint8_t del_klen, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_root, bool *out_done, uint32_t *out_kept, bool *io_emptied);
static uint32_t vtor_betree_emptied_slot_(vtor_db_t *db, const vtor_block_ref_t *root, uint16_t owner_id);
static vtor_status_t vtor_betree_emptied_keep_(vtor_txn_t *txn, const vtor_block_ref_t *leaf, uint32_t root_slot, uint8_t replica_count, uint16_t owner_id, const uint8_t *key, uint8_t klen, vtor_betree_path_t *path);

/* The insert and delete messages. With if_absent an insert is refused with
 * VTOR_ERR_DUPLICATE, and nothing written, when the writer sees a value for
 * the key: the leaf the descent reaches answers that, so a caller that must
 * not replace a key needs no lookup of its own before the insert. */
static vtor_status_t vtor_betree_insert_core_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id, bool if_absent)
{
    vtor_db_t *db;
    vtor_betree_path_t path;
    uint8_t ovf_ref[VTOR_OVF_REF_BYTES_MAX];
    uint8_t prev_type = 0U;
    bool prev_ovf = false;
    vtor_block_ref_t cur;
    vtor_block_ref_t result;
    vtor_block_ref_t child;
    vtor_block_ref_t pending_right_ref;
    uint8_t pending_split_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t pending_split_klen = 0U;
    uint64_t old_root_primary = 0U;
    uint64_t replaced;
    uint32_t depth = 0U;
    uint32_t leaf_index = 0U;
    uint8_t rec_type = 0U;
    bool shrunk = false;
    /* The delete emptied its leaf, which stays in its parent for now. */
    bool emptied = false;
    uint32_t emptied_slot = 0U;
    /* Live entries of the leaf a shrink check left in the compaction's
     * entry array (0: none). */
    uint32_t kept_entries = 0U;
    uint16_t plen = 0U;
    vtor_status_t st;
    vtor_rcache_status_t cs;

    if (txn == NULL || txn->db == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    db = txn->db;
    VTOR_ASSERT(txn->sb == &db->superblock);
    if (key == NULL || key_len == 0U || key_len > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return VTOR_ERR_PARAM;
    }
    if (replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    memset(&pending_right_ref, 0, sizeof(pending_right_ref));

    /* Root: an empty tree gets a leaf of its own. */
    if (root_ref == NULL || root_ref->replicas[0] == 0U)
    {
        st = vtor_betree_new_node_(db, replica_count, owner_id, false, &cur);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    else
    {
        cur = *root_ref;
        old_root_primary = root_ref->replicas[0];
    }
    result = cur;

    {
        /* The entries of a derived tree hold keys alone (a non-unique index,
         * a reference tree) or a row's key (a unique index): never more than
         * VTOR_BETREE_MAX_PIVOT_BYTES value bytes. While such a value fits a
         * leaf record beside the key, none of them can keep it in an
         * overflow chain, and nothing in the leaf decides what an insert or
         * delete of such an entry replaces; an entry without a value belongs
         * to a tree of keys alone. */
        uint16_t kind = (uint16_t)(owner_id & 0xC000U);
        uint32_t cap = (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(key_len, replica_count);
        bool keys_only = !if_absent && (kind == 0x4000U || kind == 0x8000U) &&
                         ((msg_type == (uint8_t)VTOR_MSG_INSERT && val_len == 0U &&
                           3U + (uint32_t)VTOR_BETREE_MAX_PIVOT_BYTES <= cap) ||
                          ((msg_type == (uint8_t)VTOR_MSG_DELETE ||
                            (msg_type == (uint8_t)VTOR_MSG_INSERT && val_len <= (uint32_t)VTOR_BETREE_MAX_PIVOT_BYTES)) &&
                           3U + key_len + (uint32_t)VTOR_BETREE_MAX_PIVOT_BYTES <= cap));
        st = vtor_betree_descend_mode_(txn, &cur, replica_count, owner_id, key, key_len, &path, NULL, 0U, NULL,
                                       (uint8_t)(keys_only ? VTOR_BETREE_KEYS_ONLY : (if_absent ? 0U : 1U)));
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    cur = path.leaf;
    depth = path.depth;
    prev_type = path.prev_type;

    if (if_absent && (prev_type == (uint8_t)VTOR_REC_LEAF_INSERT || prev_type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF))
    {
        return VTOR_ERR_DUPLICATE;
    }
    /* A value the message replaces or deletes may hold an overflow chain;
     * it is retired once the message is in place. */
    prev_ovf = prev_type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
    if (prev_ovf && msg_type == (uint8_t)VTOR_MSG_INSERT_OVF && val != NULL &&
        val_len == (uint32_t)VTOR_OVF_REF_BYTES(replica_count) && memcmp(val, path.prev_ovf_ref, val_len) == 0)
    {
        /* The same chain stored again: it stays. */
        prev_ovf = false;
    }

    /* The message record. */
    st = vtor_pack_or_promote_(txn, replica_count, owner_id, msg_type, key, key_len, val, val_len, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], ovf_ref, &rec_type, &plen);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (plen == 0U)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &cur);
    }
    replaced = cur.replicas[0];
    cs = vtor_betree_leaf_append_(db, &path, &cur, replica_count, owner_id, rec_type, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], plen, &leaf_index);
    if (cs == VTOR_CACHE_OK && leaf_index == 0U)
    {
        cur.tag = db->superblock.commit_seq;
        if (depth == 0U)
        {
            result = cur;
        }
    }
    vtor_touched_blocks_record_(db, &cur, replica_count, owner_id);
    /* The stacks only ever widen within a transaction: a path recorded
     * once stays covered. */
    if (path.memo == NULL || (path.memo->state & VTOR_BETREE_MEMO_STACKED) == 0U)
    {
        uint64_t ids[VTOR_BETREE_MAX_DEPTH] = {0U};
        uint32_t d;
        for (d = 0U; d < depth && d < VTOR_BETREE_MAX_DEPTH; d++)
        {
            ids[d] = path.parents[d].replicas[0];
        }
        vtor_marker_stacks_record_path_(db, owner_id, ids, depth, cur.replicas[0]);
        if (path.memo != NULL)
        {
            path.memo->state = (uint8_t)(path.memo->state | VTOR_BETREE_MEMO_STACKED);
        }
    }
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    child = cur;
    /* A node that takes no more appends, or whose program just failed on
     * every copy, is rewritten with the message into a fresh block: its
     * committed records move with it. */
    if (cs == VTOR_CACHE_ERR_FULL || cs == VTOR_CACHE_ERR_IO)
    {
        /* A promoted value goes into the rewrite as the reference of the
         * chain already written. */
        uint8_t pending_type = msg_type;
        const void *pending_val = val;
        uint32_t pending_len = val_len;
        /* The new nodes are carried up the path below. */
        vtor_betree_path_seps_(&path);
        if (rec_type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF && msg_type == (uint8_t)VTOR_MSG_INSERT)
        {
            pending_type = (uint8_t)VTOR_MSG_INSERT_OVF;
            pending_val = ovf_ref;
            pending_len = (uint32_t)VTOR_OVF_REF_BYTES(replica_count);
        }
        if (cs == VTOR_CACHE_ERR_FULL && msg_type == (uint8_t)VTOR_MSG_DELETE)
        {
            /* A delete that does not fit may leave the leaf empty or sparse:
             * then the leaf goes, or joins a neighbour, instead of being
             * rewritten as it is. */
            st = vtor_betree_shrink_(txn, &path, depth, &cur, (const uint8_t *)key, (uint8_t)key_len, replica_count, owner_id, &result, &shrunk, &kept_entries, &emptied);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
        if (shrunk)
        {
            st = VTOR_OK;
        }
        /* The one-pass check is a speed path: the compaction takes the same
         * decision after sorting the leaf's entries, and compact code leaves
         * it to the compaction. */
        else if (cs == VTOR_CACHE_ERR_FULL && !VTOR_COMPACT_CODE && vtor_betree_leaf_grows_above_(txn, &cur, replica_count, owner_id, key, key_len, rec_type, plen))
        {
            /* The leaf stays as the left node; the record starts the right one. */
            st = vtor_betree_leaf_start_right_(db, &cur, replica_count, owner_id, rec_type, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], plen, &pending_right_ref);
            memcpy(pending_split_key, key, key_len);
            pending_split_klen = (uint8_t)key_len;
        }
        else
        {
            st = vtor_betree_leaf_compact_(txn, &cur, replica_count, owner_id, pending_type, key, (uint8_t)key_len, pending_val, (uint16_t)pending_len, cs == VTOR_CACHE_ERR_FULL, kept_entries, &child, &pending_right_ref, pending_split_key, &pending_split_klen);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!shrunk)
        {
            if (depth == 0U)
            {
                result = child;
            }
            st = vtor_betree_carry_up_(txn, &path, depth, &child, replaced, &pending_right_ref, pending_split_key, pending_split_klen, replica_count, owner_id, &result);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
    }
    else if (cs != VTOR_CACHE_OK)
    {
        return VTOR_ERR_IO;
    }
    else if (msg_type == (uint8_t)VTOR_MSG_DELETE && vtor_betree_leaf_sparse_hint_(db, &cur, replica_count, owner_id, 0U))
    {
        /* The delete may have left its leaf empty or sparse: the tree gives
         * the room back. */
        vtor_betree_path_seps_(&path);
        emptied_slot = new_root_ref == root_ref ? vtor_betree_emptied_slot_(db, new_root_ref, owner_id) : VTOR_SB_ROOT_SLOTS_;
        emptied = emptied_slot < VTOR_SB_ROOT_SLOTS_;
        st = vtor_betree_shrink_(txn, &path, depth, &cur, NULL, 0U, replica_count, owner_id, &result, &shrunk, &kept_entries, &emptied);
        if (st != VTOR_OK)
        {
            return st;
        }
    }

    if (result.replicas[0] != old_root_primary)
    {
        /* The stacks of this tree are named by the root the commit stores. */
        vtor_marker_stacks_root_replaced_(db, old_root_primary, result.replicas[0]);
    }
    if (new_root_ref != NULL)
    {
        *new_root_ref = result;
    }
    /* Its blocks become free once no snapshot reaches the old value. A chain
     * that cannot be walked now stays allocated until the next start, whose
     * rebuild leaves replaced values' chains out. */
    if (prev_ovf)
    {
        (void)vtor_retire_ovf_ref_(txn, path.prev_ovf_ref, replica_count, owner_id);
    }
    if (emptied)
    {
        return vtor_betree_emptied_keep_(txn, &cur, emptied_slot, replica_count, owner_id, (const uint8_t *)key, (uint8_t)key_len, &path);
    }
    return VTOR_OK;
}

vtor_status_t vtor_betree_insert_msg(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id)
{
    return vtor_betree_insert_core_(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id, false);
}

vtor_status_t vtor_betree_insert_if_absent_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, const void *key, uint32_t key_len, const void *val, uint32_t val_len, vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id)
{
    return vtor_betree_insert_core_(txn, root_ref, (uint8_t)VTOR_MSG_INSERT, key, key_len, val, val_len, new_root_ref, replica_count, owner_id, true);
}

/* The answer of a lookup by the writer whose leaf held a newest record of
 * the given type for the key (0: none): an inline value was copied out by
 * the probe, one in an overflow chain is read here. */
static vtor_status_t vtor_betree_located_(vtor_txn_t *txn, uint8_t prev_type, const uint8_t *prev_ovf_ref, uint8_t replica_count, uint16_t owner_id, void *out_val,
                                          uint32_t val_capacity, uint32_t *out_len)
{
    if (prev_type == (uint8_t)VTOR_REC_LEAF_INSERT)
    {
        return VTOR_OK;
    }
    if (prev_type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        return vtor_read_row_overflow_(txn, prev_ovf_ref, replica_count, owner_id, out_val, val_capacity, out_len);
    }
    return VTOR_ERR_NOT_FOUND;
}

/* A lookup by the writer that also keeps where the key lies (see
 * vtor_betree_cursor_t). Results as vtor_betree_lookup's. */
vtor_status_t vtor_betree_locate_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len, vtor_betree_cursor_t *cursor, uint16_t owner_id)
{
    vtor_db_t *db;
    vtor_betree_path_t path;
    vtor_status_t st;
    uint32_t d;
    if (cursor == NULL)
    {
        return VTOR_ERR_PARAM;
    }
    cursor->valid = false;
    if (root_ref == NULL || root_ref->replicas[0] == 0U || replica_count == 0U)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    if (txn == NULL || txn->db == NULL || txn->sb == NULL || (key == NULL && key_len > 0U) || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    if (key_len == 0U || key_len > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    db = txn->db;
    if (VTOR_COMPACT_CODE || txn->sb != &db->superblock)
    {
        /* A reader's snapshot: nothing to write there later. Compact code
         * keeps no cursor either: its vtor_betree_apply_at_ takes the
         * ordinary path, which reads none. */
        return vtor_betree_lookup(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, owner_id);
    }
    st = vtor_betree_descend_(txn, root_ref, replica_count, owner_id, key, key_len, &path, out_val, val_capacity, out_len);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (path.depth <= VTOR_BETREE_MAX_DEPTH && path.leaf_count > 0U)
    {
        cursor->root = *root_ref;
        cursor->leaf = path.leaf;
        cursor->depth = path.depth;
        for (d = 0U; d < path.depth; d++)
        {
            cursor->path_ids[d] = path.parents[d].replicas[0];
        }
        cursor->leaf_count = path.leaf_count;
        cursor->replica_count = replica_count;
        cursor->prev_type = path.prev_type;
        memcpy(cursor->prev_ovf_ref, path.prev_ovf_ref, sizeof(cursor->prev_ovf_ref));
#if !VTOR_COMPACT_CODE
        cursor->order_at = path.order_at;
#endif
        cursor->valid = true;
    }
    return vtor_betree_located_(txn, path.prev_type, path.prev_ovf_ref, replica_count, owner_id, out_val, val_capacity, out_len);
}

/* Whether a cursor's path may still name the leaf of its key: the tree has
 * the root the cursor started from and none of the nodes on its path was
 * replaced since (a replaced node is retired). Whether the leaf took no
 * record since is asked where the append holds the cache
 * (vtor_betree_cursor_append_). */
static VTOR_SPEED_INLINE_ bool vtor_betree_cursor_path_kept_(vtor_db_t *db, const vtor_betree_cursor_t *cursor, const vtor_block_ref_t *root_ref, uint8_t replica_count)
{
    uint32_t d;
    uint8_t r;
    if (!cursor->valid || root_ref == NULL || cursor->depth > VTOR_BETREE_MAX_DEPTH || cursor->replica_count != replica_count ||
        cursor->root.tag != root_ref->tag)
    {
        return false;
    }
    for (r = 0U; r < replica_count; r++)
    {
        if (cursor->root.replicas[r] != root_ref->replicas[r])
        {
            return false;
        }
    }
    if (vtor_block_bit_test_(db->retire_bitmap_txn, cursor->leaf.replicas[0]))
    {
        return false;
    }
    for (d = 0U; d < cursor->depth; d++)
    {
        if (vtor_block_bit_test_(db->retire_bitmap_txn, cursor->path_ids[d]))
        {
            return false;
        }
    }
    return true;
}

#if !VTOR_COMPACT_CODE
/* The cached slot of a cursor's leaf, lock held (NULL: not cached as the
 * cursor's tree). */
static vtor_rcache_slot_t *vtor_betree_cursor_slot_locked_(vtor_db_t *db, const vtor_betree_cursor_t *cursor, uint16_t owner_id)
{
    vtor_rcache_slot_t *slot = vtor_rcache_find_(&db->rcache, cursor->leaf.replicas[0]);
    return slot != NULL && slot->owner_id == owner_id && slot->replica_count == cursor->replica_count ? slot : NULL;
}

/* The key looked for in the leaf of an earlier locate, under one hold of
 * the cache: true when the leaf, still cached as that locate read it
 * (same record 0, its key order complete), holds a record of the key; the
 * cursor then tells where the key lies as a locate would. A key with a
 * record in a leaf of the tree lies in that leaf's range, so the leaf is
 * the key's own. The probe starts at the entry past the last key found
 * there: ascending keys need no search. */
static bool vtor_betree_cursor_probe_(vtor_txn_t *txn, vtor_betree_cursor_t *cursor, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                      uint32_t *out_len, uint16_t owner_id)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot;
    uint32_t at = cursor->order_at;
    bool found = false;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return false;
    }
    slot = vtor_rd_node_find_as_(db, cursor->leaf.replicas[0], owner_id, true);
    if (slot != NULL && slot->valid_records > 0U && slot->record0_seq == cursor->leaf.tag &&
        vtor_rd_order_usable_(slot, cursor->replica_count, VTOR_RD_ORDER_LEAF) &&
        vtor_betree_leaf_probe_locked_(txn, slot, cursor->replica_count, key, key_len, &cursor->prev_type, cursor->prev_ovf_ref, out_val, val_capacity, out_len, &at) &&
        cursor->prev_type != 0U)
    {
        cursor->leaf_count = slot->valid_records;
        cursor->order_at = at;
        found = true;
    }
    vtor_rd_node_release_(db);
    return found;
}

vtor_status_t vtor_betree_relocate_from_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val,
                                         uint32_t val_capacity, uint32_t *out_len, vtor_betree_cursor_t *cursor, uint16_t owner_id)
{
    if (cursor != NULL && txn != NULL && txn->db != NULL && txn->sb == &txn->db->superblock && key != NULL && key_len > 0U &&
        key_len <= VTOR_BETREE_MAX_PIVOT_BYTES && vtor_betree_cursor_path_kept_(txn->db, cursor, root_ref, replica_count) &&
        vtor_betree_cursor_probe_(txn, cursor, key, key_len, out_val, val_capacity, out_len, owner_id))
    {
        return vtor_betree_located_(txn, cursor->prev_type, cursor->prev_ovf_ref, replica_count, owner_id, out_val, val_capacity, out_len);
    }
    return vtor_betree_locate_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, cursor, owner_id);
}

/* Appends the packed record (work buffer, plen bytes) to a cursor's leaf in
 * one hold of the cache, which the writer would otherwise take three times
 * (each waiting for the readers inside): the leaf is looked at where it is
 * cached, as the locate left it (one that changed or is not cached any more
 * goes the ordinary way: *current false, nothing done), the record is
 * appended, and goes into the leaf's key order at once, where the locate
 * found the key's records end, so that the next locate in the leaf needs no
 * search to place it. */
static vtor_rcache_status_t vtor_betree_cursor_append_(vtor_db_t *db, const vtor_betree_cursor_t *cursor, uint16_t owner_id, uint8_t rec_type, uint16_t plen,
                                                       const void *key, uint32_t key_len, uint32_t *rec, bool *current)
{
    vtor_rcache_slot_t *slot;
    vtor_rcache_status_t cs;
    bool beside;
    *current = false;
    /* Beside the readers that share the cache: only the leaf changes. */
    if (!vtor_rcache_lock_beside_(&db->rcache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    slot = vtor_betree_cursor_slot_locked_(db, cursor, owner_id);
    if (slot == NULL || slot->valid_records != cursor->leaf_count)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
        return VTOR_CACHE_OK;
    }
    *current = true;
    beside = vtor_rcache_change_(&db->rcache, slot);
    cs = vtor_cache_append_tree_record_held(&db->rcache, &cursor->leaf, cursor->replica_count, owner_id, rec_type, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], plen, db->superblock.commit_seq, rec);
    if (cs == VTOR_CACHE_OK && cursor->order_at != UINT32_MAX && vtor_betree_cursor_slot_locked_(db, cursor, owner_id) == slot)
    {
        vtor_rd_order_note_append_(slot, cursor->order_at, *rec, (const uint8_t *)key, key_len);
    }
    vtor_rcache_changed_(slot, beside);
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    return cs;
}
#else
/* Compact code never appends at a cursor (vtor_betree_apply_at_). */
#define vtor_betree_cursor_append_(db, cursor, owner_id, rec_type, plen, key, key_len, rec, current) \
    ((void)(rec), *(current) = false, VTOR_CACHE_OK)
#endif

#if !VTOR_COMPACT_CODE && VTOR_PROGRAM_PAGE_SIZE == 0
/* Whether record r of a cursor's leaf is the running transaction's, still
 * waiting for its write (see vtor_cache_rewrite_waits_), and an inline
 * insert of the key with a value of val_len bytes (lock held). */
static bool vtor_betree_record_waits_for_(const vtor_db_t *db, const vtor_rcache_slot_t *slot, uint32_t r, uint32_t val_len,
                                          const void *key, uint32_t key_len)
{
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    const uint8_t *k = NULL;
    uint8_t kl;
    /* Record 0 may wait too (its block's erase waits), but with its
     * trailer written: it is never replaced. */
    if (r == 0U || r < slot->flushed_record_index || r >= slot->valid_records || VTOR_RCACHE_REC_OFF_(slot, r) < slot->flushed_offset ||
        !vtor_rd_slot_record_(slot, r, &hdr, &p) || hdr.type != (uint8_t)VTOR_REC_LEAF_INSERT ||
        (uint32_t)hdr.length != 3U + key_len + val_len || vtor_leaf_value_length_get_(p) != val_len ||
        hdr.commit_seq != db->superblock.commit_seq)
    {
        return false;
    }
    kl = vtor_rd_rec_key_(slot, r, &k);
    return vtor_rd_key_equal_(k, kl, (const uint8_t *)key, key_len);
}

/* A cursor's key whose newest record in its leaf still waits for its write
 * in the running transaction (a rewrite's copy of the row) takes a new
 * inline value of the same length in that record's place: the leaf does
 * not grow, and the replaced copy never reaches flash. The record keeps its
 * number, key and sequence, so the key order and the leaf's counts stay as
 * they are; its trailer is written when the leaf is sealed. Its key and
 * both lengths are already what packing the new value would write, so only
 * the value's bytes are copied, with no packing first. False when the
 * record cannot be replaced (the caller appends). */
static bool vtor_betree_cursor_replace_(vtor_db_t *db, const vtor_betree_cursor_t *cursor, uint16_t owner_id, const void *key,
                                        uint32_t key_len, const void *val, uint32_t val_len)
{
    vtor_rcache_slot_t *slot;
    bool done = false;
    /* Only a leaf this transaction started (its tag is the transaction's
     * sequence) can hold waiting records of its own. Beside the readers
     * that share the cache: only the leaf changes. */
    if (cursor->leaf.tag != db->superblock.commit_seq ||
        cursor->order_at == UINT32_MAX || cursor->order_at == 0U || !vtor_rcache_lock_beside_(&db->rcache))
    {
        return false;
    }
    /* As the append: only while the leaf is as the locate left it, so that
     * the record the locate found is still the key's newest. */
    slot = vtor_betree_cursor_slot_locked_(db, cursor, owner_id);
    if (slot != NULL && slot->valid_records == cursor->leaf_count && vtor_rd_order_usable_(slot, cursor->replica_count, VTOR_RD_ORDER_LEAF) &&
        cursor->order_at <= VTOR_RCACHE_ORDER_COUNT_(slot))
    {
        uint32_t r = vtor_rd_order_rec_(slot, cursor->order_at - 1U);
        if (vtor_betree_record_waits_for_(db, slot, r, val_len, key, key_len))
        {
            bool beside = vtor_rcache_change_(&db->rcache, slot);
            if (val_len > 0U)
            {
                memcpy(&slot->data[VTOR_RCACHE_REC_OFF_(slot, r) + VTOR_RECORD_HEADER_BYTES + 3U + key_len], val, val_len);
            }
            vtor_rcache_changed_(slot, beside);
            vtor_rcache_stamp_(&db->rcache, slot);
            done = true;
        }
    }
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    return done;
}
#endif

/* A write at a cursor leaves the tree's root as it was: the caller's new
 * root is the one it passed, which needs no copy where both name the same
 * place (as the generated writes do). */
static void vtor_betree_root_kept_(vtor_block_ref_t *new_root_ref, const vtor_block_ref_t *root_ref)
{
    if (new_root_ref != NULL && new_root_ref != root_ref)
    {
        *new_root_ref = *root_ref;
    }
}

/* The next record of the key a cursor located: appended to the cursor's
 * leaf while that still holds the key's place and has room; otherwise (or
 * when the value goes to an overflow chain) the message takes the ordinary
 * path with its own descent. Results as vtor_betree_insert_msg's. */
vtor_status_t vtor_betree_apply_at_(vtor_txn_t *txn, const vtor_betree_cursor_t *cursor, const vtor_block_ref_t *root_ref, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_db_t *db;
    vtor_block_ref_t leaf;
    vtor_rcache_status_t cs;
    uint8_t rec_type = 0U;
    uint16_t plen = 0U;
    bool inline_msg;
    bool current = false;
    uint32_t rec = 0U;
#if VTOR_COMPACT_CODE
    /* The append at the cursor spares the message its own descent to the
     * same leaf: compact code takes the ordinary path, which writes the same
     * record. */
    return vtor_betree_insert_msg(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id);
#endif
    if (txn == NULL || txn->db == NULL || cursor == NULL || key == NULL || key_len == 0U || key_len > VTOR_BETREE_MAX_PIVOT_BYTES ||
        replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return vtor_betree_insert_msg(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id);
    }
    db = txn->db;
    inline_msg = msg_type == (uint8_t)VTOR_MSG_DELETE ||
                 (msg_type == (uint8_t)VTOR_MSG_INSERT && (val != NULL || val_len == 0U) && val_len <= (uint32_t)VTOR_RECORD_MAX_PAYLOAD &&
                  3U + key_len + val_len <= (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(key_len, replica_count) &&
                  3U + key_len + val_len <= (uint32_t)VTOR_RECORD_MAX_PAYLOAD);
    /* A delete that may leave the leaf empty or sparse takes the ordinary
     * path too, whose descent knows the parents the leaf may leave. */
    if (txn->sb != &db->superblock || !inline_msg || !vtor_betree_cursor_path_kept_(db, cursor, root_ref, replica_count) ||
        (msg_type == (uint8_t)VTOR_MSG_DELETE && vtor_betree_leaf_sparse_hint_(db, &cursor->leaf, replica_count, owner_id, 1U)))
    {
        return vtor_betree_insert_msg(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id);
    }
#if !VTOR_COMPACT_CODE && VTOR_PROGRAM_PAGE_SIZE == 0
    /* An insert here keeps its value inline (inline_msg), as the packing
     * below would: one whose key waits in the leaf takes that record's place. */
    if (msg_type == (uint8_t)VTOR_MSG_INSERT && vtor_betree_cursor_replace_(db, cursor, owner_id, key, key_len, val, val_len))
    {
        vtor_betree_root_kept_(new_root_ref, root_ref);
        return VTOR_OK;
    }
#endif
    if (vtor_pack_or_promote_(txn, replica_count, owner_id, msg_type, key, key_len, val, val_len, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], NULL, &rec_type, &plen) != VTOR_OK || plen == 0U)
    {
        return vtor_betree_insert_msg(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id);
    }
    leaf = cursor->leaf;
    cs = vtor_betree_cursor_append_(db, cursor, owner_id, rec_type, plen, key, key_len, &rec, &current);
    if (!current || cs == VTOR_CACHE_ERR_FULL || cs == VTOR_CACHE_ERR_IO)
    {
        /* Nothing reached the leaf: the ordinary path rewrites it. */
        return vtor_betree_insert_msg(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id);
    }
    vtor_touched_blocks_record_(db, &leaf, replica_count, owner_id);
    vtor_marker_stacks_record_path_(db, owner_id, cursor->path_ids, cursor->depth, leaf.replicas[0]);
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs != VTOR_CACHE_OK)
    {
        return VTOR_ERR_IO;
    }
    vtor_betree_root_kept_(new_root_ref, root_ref);
    /* The value replaced or deleted may hold an overflow chain: its blocks
     * become free once no snapshot reaches it. */
    if (cursor->prev_type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        (void)vtor_retire_ovf_ref_(txn, cursor->prev_ovf_ref, replica_count, owner_id);
    }
    return VTOR_OK;
}
