/* tree/count.c: counting the keys of a key range in the leaves' cached key
 * order, without a scan (in vtor_runtime.c, after the scans; compiled only
 * where a query counts index entries).
 * Holes: none. */
#include "tree/scan.c"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
#if VTOR_WITH_INDEX_COUNT
/* ---- Key counts --------------------------------------------------------------
 * A count of the entries a range scan would hand out, taken leaf by leaf: one
 * descent to the leaf holding the range's start, two searches in its key
 * order for the ends, and a walk that counts keys whose last record is a live
 * entry; then the next leaf, from the leaf's hi, while the range goes on.
 * Only in a reader's published snapshot and only over leaves whose records
 * that snapshot sees all (the condition of the scan's steps through a leaf),
 * so that each key's last record decides; anything else (a node not cached,
 * a leaf with a later or an unacknowledged record, an entry not of the
 * expected shape, a leaf outside its range) leaves the count to the scan,
 * which gives every answer and reports every fault the usual way. */

#if !VTOR_COMPACT_CODE
/* The keys of one leaf from target on, below hi and the stop (lock held;
 * the snapshot sees all its records). False: an entry that is not an inline
 * entry of key_len key bytes and val_len value bytes, which only the scan
 * judges. */
static bool vtor_rd_count_leaf_locked_(const vtor_rcache_slot_t *slot, const uint8_t *target, uint8_t target_kl,
                                       const vtor_rd_bound_t *stop, const uint8_t *hi, uint8_t hi_kl,
                                       uint8_t key_len, uint8_t val_len, uint64_t *n)
{
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    uint32_t end = m;
    uint32_t j = vtor_rd_order_search_(slot, target, target_kl, true);
    if (hi != NULL)
    {
        end = vtor_rd_order_cut_(slot, end, hi, hi_kl, false);
    }
    if (stop->has != 0U)
    {
        end = vtor_rd_order_cut_(slot, end, stop->key, stop->kl, stop->inclusive != 0U);
    }
    while (j < end)
    {
        const uint8_t *rec = vtor_raw_leaf_entry_(slot, &j, m);
        if (rec[0] == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            continue;
        }
        if (rec[0] != (uint8_t)VTOR_REC_LEAF_INSERT || rec[VTOR_RECORD_HEADER_BYTES] != key_len
            || rec[VTOR_RECORD_HEADER_BYTES + 1U] != val_len || rec[VTOR_RECORD_HEADER_BYTES + 2U] != 0U)
        {
            return false;
        }
        (*n)++;
    }
    return true;
}

/* Outcome of one descent of a count. */
#define VTOR_RD_COUNT_ENDED 0U /* the range ends in the leaf reached */
#define VTOR_RD_COUNT_ON 1U    /* it goes on from the leaf's hi (in next) */
#define VTOR_RD_COUNT_SCAN 2U  /* the scan has to count */

/* One descent from the root to the leaf that holds target, through cached
 * nodes only, and the count of that leaf's keys in the range. */
static uint32_t vtor_rd_count_descent_(const vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                       uint8_t replica_count, uint16_t owner_id, const uint8_t *target,
                                       uint8_t target_kl, const vtor_rd_bound_t *stop, uint8_t key_len,
                                       uint8_t val_len, uint8_t *next, uint8_t *next_kl, uint64_t *n)
{
    vtor_db_t *db = txn->db;
    uint64_t snap_seq = txn->sb->commit_seq;
    vtor_rcache_slot_t *slot;
    const uint8_t *lo = NULL;
    const uint8_t *hi = NULL;
    uint8_t lo_kl = 0U;
    uint8_t hi_kl = 0U;
    uint32_t depth;
    uint32_t out = VTOR_RD_COUNT_SCAN;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return VTOR_RD_COUNT_SCAN;
    }
    slot = vtor_rd_node_cached_(db, root_ref->replicas[0], owner_id);
    for (depth = 0U; slot != NULL && depth < VTOR_RD_SCAN_LEVELS; depth++)
    {
        uint32_t count = slot->valid_records;
        if (slot->commit_mark_seen_ != count)
        {
            vtor_rd_mark_extend_(slot);
        }
        if (count == 0U || slot->replica_count != replica_count || VTOR_RCACHE_ORDER_SEEN_(slot) < count)
        {
            break;
        }
        if (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_INTERNAL)
        {
            uint64_t id = vtor_rd_route_child_(txn, slot, snap_seq, count, target, target_kl, &lo, &lo_kl, &hi, &hi_kl);
            slot = id != 0U ? vtor_rd_node_cached_(db, id, owner_id) : NULL;
            continue;
        }
        if (VTOR_RCACHE_ORDER_KIND_(slot) != VTOR_RD_ORDER_LEAF || !vtor_rd_leaf_all_visible_(slot, snap_seq, count)
            || vtor_rd_leaf_outside_(txn, slot, replica_count, snap_seq, true, lo, lo_kl, hi, hi_kl, hi != NULL)
            || !vtor_rd_count_leaf_locked_(slot, target, target_kl, stop, hi, hi_kl, key_len, val_len, n))
        {
            break;
        }
        out = VTOR_RD_COUNT_ENDED;
        /* The range goes on past this leaf while hi lies below its stop
         * (and above target: each descent moves on). */
        if (hi != NULL && (stop->has == 0U || vtor_betree_key_cmp_(hi, hi_kl, stop->key, stop->kl) < 0)
            && vtor_betree_key_cmp_(hi, hi_kl, target, target_kl) > 0)
        {
            memcpy(next, hi, hi_kl);
            *next_kl = hi_kl;
            out = VTOR_RD_COUNT_ON;
        }
        break;
    }
    vtor_rd_node_release_(db);
    return out;
}
#endif /* !VTOR_COMPACT_CODE */

/* The entries a range scan with these bounds would hand out, counted into
 * *out_count: true when counted, false when the scan has to count them (see
 * above). Every entry must have key_len key bytes and val_len value bytes. */
bool vtor_index_count_(const vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                       uint16_t owner_id, const void *lower, uint8_t lower_len, bool lower_inclusive,
                       bool has_lower, const void *upper, uint8_t upper_len, bool upper_inclusive, bool has_upper,
                       uint8_t key_len, uint8_t val_len, uint64_t *out_count)
{
    uint8_t target[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t target_kl = 0U;
    vtor_rd_bound_t stop;
    uint64_t n = 0U;
#if VTOR_COMPACT_CODE
    /* Compact code keeps no key order. */
    (void)txn; (void)root_ref; (void)replica_count; (void)owner_id; (void)lower; (void)lower_len;
    (void)lower_inclusive; (void)has_lower; (void)upper; (void)upper_len; (void)upper_inclusive; (void)has_upper;
    (void)key_len; (void)val_len; (void)out_count; (void)target; (void)target_kl; (void)stop; (void)n;
    return false;
#else
    if (txn == NULL || txn->db == NULL || txn->sb == NULL || root_ref == NULL || out_count == NULL
        || !vtor_rd_txn_reads_snapshot_(txn) || key_len == 0U || key_len > VTOR_BETREE_MAX_PIVOT_BYTES
        || (has_lower && (lower_len > key_len || (lower == NULL && lower_len > 0U)))
        || (has_upper && (upper_len > key_len || (upper == NULL && upper_len > 0U))))
    {
        return false;
    }
    *out_count = 0U;
    if (root_ref->replicas[0] == 0U)
    {
        return true;
    }
    /* The keys the bounds admit (each key holds key_len bytes, at least
     * either bound's) are those in [target, stop): the lower bound, or the
     * first key past every key it starts; the upper bound, or the first key
     * past every key it starts. A bound no key lies past admits none. */
    if (has_lower && lower_len > 0U)
    {
        vtor_rd_prefix_stop_((const uint8_t *)lower, lower_len, &stop);
        if (lower_inclusive)
        {
            memcpy(target, lower, lower_len);
            target_kl = lower_len;
        }
        else if (stop.has != 0U)
        {
            memcpy(target, stop.key, stop.kl);
            target_kl = stop.kl;
        }
        else
        {
            return true;
        }
    }
    else if (has_lower && !lower_inclusive)
    {
        return true;
    }
    memset(&stop, 0, sizeof(stop));
    if (has_upper && upper_len > 0U)
    {
        if (upper_inclusive)
        {
            vtor_rd_prefix_stop_((const uint8_t *)upper, upper_len, &stop);
        }
        else
        {
            memcpy(stop.key, upper, upper_len);
            stop.kl = upper_len;
            stop.has = 1U;
        }
    }
    else if (has_upper && !upper_inclusive)
    {
        return true;
    }
    if (replica_count == 0U)
    {
        replica_count = 1U;
    }
    for (;;)
    {
        uint32_t r;
        if (stop.has != 0U && vtor_betree_key_cmp_(target, target_kl, stop.key, stop.kl) >= 0)
        {
            break;
        }
        r = vtor_rd_count_descent_(txn, root_ref, replica_count, owner_id, target, target_kl, &stop, key_len, val_len,
                                   target, &target_kl, &n);
        if (r == VTOR_RD_COUNT_SCAN)
        {
            return false;
        }
        if (r == VTOR_RD_COUNT_ENDED)
        {
            break;
        }
    }
    *out_count = n;
    return true;
#endif
}
#endif /* VTOR_WITH_INDEX_COUNT */
