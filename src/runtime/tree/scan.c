/* tree/scan.c: the raw tree scan, ascending and descending, and the prefix
 * and range scans on top of it (in vtor_runtime.c, after the lookup).
 * Holes: none. */
#include "tree/lookup.c"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* ---- Raw scan -------------------------------------------------------------------
 * A refill walks the tree from the root recorded at open, in key order, with
 * one cursor per level on the stack (no walk stack shared with other walks):
 * it enters only children whose key range can hold keys beyond the resume
 * point and short of the batch's drop threshold, so a full scan reads each
 * node a bounded number of times whatever the size of the tree. Each level
 * knows its node's key range from the pivots above it; a leaf contributes
 * only keys of its own range, the keys a lookup finds there. */

/* Where a refill starts: keys above (ascending) or below (descending) key,
 * or also equal to it when inclusive. */
typedef struct
{
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t kl;
    uint8_t has;
    uint8_t inclusive;
} vtor_rd_bound_t;

/* One level of a refill walk: the node, its key range [lo, hi) and the pivot
 * key of the child the walk is in. An empty lo is the lowest key. */
typedef struct
{
    vtor_block_ref_t ref;
    uint32_t count;
    uint8_t lo[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t hi[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t cur[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t lo_kl;
    uint8_t hi_kl;
    uint8_t cur_kl;
    uint8_t has_hi;
    uint8_t started;
    uint8_t loaded;
} vtor_rd_level_t;

/* Nodes one descent may pass, as for the lookup. */
#define VTOR_RD_SCAN_LEVELS (VTOR_BETREE_MAX_DEPTH + 3U)

/* Clears an iterator's state for a new scan. The batch's key and value
 * storage is left as it is: nothing reads an entry at or past _batch_count,
 * and clearing it would cost more than the rest of the open (a query's open
 * has often just cleared the whole iterator). keep_leaf keeps the leaf the
 * last refill reached with its range (the fields from _leaf_ref on, up to the
 * batch) and the internal node above it, both checked again where they
 * are used. The row hint is cleared: a re-open mostly moves on to rows that
 * another table leaf holds (an index join's next outer row), where a
 * failed try of the hint costs more than it saves. Compact code clears
 * everything, in one call. */
static void vtor_rd_scan_reset_(vtor_raw_iter_t *iter, bool keep_leaf)
{
#if VTOR_COMPACT_CODE
    (void)keep_leaf;
    memset(iter, 0, sizeof(*iter));
#else
    memset(iter, 0, keep_leaf ? offsetof(vtor_raw_iter_t, _leaf_ref) : offsetof(vtor_raw_iter_t, _batch_keys));
    memset(&iter->_batch_count, 0, offsetof(vtor_raw_iter_t, _batch_val_kind) - offsetof(vtor_raw_iter_t, _batch_count));
    memset(&iter->_batch_vals_used, 0, offsetof(vtor_raw_iter_t, _batch_vals) - offsetof(vtor_raw_iter_t, _batch_vals_used));
    if (keep_leaf)
    {
        iter->_leaf_end = 0U;
        memset(&iter->_row_hint, 0, sizeof(iter->_row_hint));
        iter->_place_only = 0U;
    }
    else
    {
        memset(&iter->_leaf_end, 0, sizeof(*iter) - offsetof(vtor_raw_iter_t, _leaf_end));
    }
#endif
}

/* keep_leaf: the iterator keeps the leaf its last refill reached (a re-open
 * of the same tree in the same snapshot). */
static vtor_status_t vtor_rd_scan_open_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                        uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter,
                                        bool keep_leaf)
{
    if (txn == NULL || iter == NULL || root_ref == NULL || txn->db == NULL || txn->db->init_magic != VTOR_INIT_MAGIC)
    {
        return VTOR_ERR_PARAM;
    }
    if (replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    vtor_rd_scan_reset_(iter, keep_leaf);
    iter->_root = root_ref->replicas[0];
    iter->_root_sb_offset = root_sb_offset;
    iter->_owner_id = owner_id;
    iter->_replica_count = replica_count == 0U ? 1U : replica_count;
    iter->_opened_sb = txn->sb;
    iter->_opened_commit_seq = txn->sb != NULL ? txn->sb->commit_seq : 0U;
    if (iter->_root != 0U)
    {
        iter->_root_ref = *root_ref;
        iter->_has_root_ref = 1U;
    }
    return VTOR_OK;
}

#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_status_t vtor_raw_scan_open_with_replicas(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                               uint16_t root_sb_offset, uint8_t replica_count, uint16_t owner_id,
                                               vtor_raw_iter_t *iter)
{
    return vtor_rd_scan_open_(txn, root_ref, replica_count, root_sb_offset, owner_id, iter, false);
}
#endif

vtor_status_t vtor_raw_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter)
{
    return vtor_rd_scan_open_(txn, root_ref, replica_count, root_sb_offset, owner_id, iter, false);
}

vtor_status_t vtor_raw_scan_open_desc(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                      uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter)
{
    vtor_status_t st = vtor_rd_scan_open_(txn, root_ref, replica_count, root_sb_offset, owner_id, iter, false);
    if (st == VTOR_OK)
    {
        iter->_reverse = 1U;
    }
    return st;
}

/* Whether a key lies on the scan's side of a bound. */
static bool vtor_rd_past_bound_(const vtor_raw_iter_t *iter, const vtor_rd_bound_t *b, const uint8_t *k, uint32_t kl)
{
    int c;
    if (!b->has)
    {
        return true;
    }
    c = vtor_betree_key_cmp_(k, kl, b->key, b->kl);
    if (iter->_reverse != 0U)
    {
        c = -c;
    }
    return c > 0 || (c == 0 && b->inclusive != 0U);
}

/* Whether a key lies beyond an ascending scan's end: past the stop key, or
 * at it when the stop is exclusive. No stop (NULL or unset): never. */
static bool vtor_rd_beyond_stop_(const vtor_rd_bound_t *stop, const uint8_t *k, uint32_t kl)
{
    int c;
    if (stop == NULL || stop->has == 0U)
    {
        return false;
    }
    c = vtor_betree_key_cmp_(k, kl, stop->key, stop->kl);
    return c > 0 || (c == 0 && stop->inclusive == 0U);
}

/* Whether a key comes before the drop threshold in scan order. */
static bool vtor_rd_before_threshold_(const vtor_raw_iter_t *iter, const uint8_t *k, uint32_t kl)
{
    int c;
    if (iter->_has_threshold == 0U)
    {
        return true;
    }
    c = vtor_betree_key_cmp_(k, kl, iter->_drop_threshold, iter->_threshold_kl);
    return iter->_reverse != 0U ? c > 0 : c < 0;
}

/* A key dropped from the full batch: keys at or beyond the nearest dropped
 * one are left to a later refill. */
static void vtor_rd_drop_(vtor_raw_iter_t *iter, const uint8_t *k, uint32_t kl)
{
    int c = iter->_has_threshold != 0U ? vtor_betree_key_cmp_(k, kl, iter->_drop_threshold, iter->_threshold_kl) : 0;
    if (iter->_has_threshold == 0U || (iter->_reverse != 0U ? c > 0 : c < 0))
    {
        memcpy(iter->_drop_threshold, k, kl);
        iter->_threshold_kl = (uint8_t)kl;
        iter->_has_threshold = 1U;
    }
}

/* Sets batch entry pos (lock held, so the value comes from the same image
 * as the key): the value, or an overflow value's reference, goes into the
 * batch's value bytes while they have room; otherwise the key's value is
 * looked up again in the scan's snapshot when it is handed out. */
static void vtor_rd_batch_set_(vtor_raw_iter_t *iter, uint32_t pos, const uint8_t *k, uint32_t kl,
                               const uint8_t *vp, uint32_t vl, const uint8_t *op)
{
    uint32_t used = iter->_batch_vals_used;
    const uint8_t *src = op != NULL ? op : vp;
    uint32_t n = op != NULL ? VTOR_OVF_REF_BYTES(iter->_replica_count) : vl;
    memcpy(iter->_batch_keys[pos], k, kl);
    iter->_batch_kls[pos] = (uint8_t)kl;
    if (used <= VTOR_RAW_SCAN_VALUE_BYTES && n <= VTOR_RAW_SCAN_VALUE_BYTES - used)
    {
        if (n > 0U)
        {
            memcpy(&iter->_batch_vals[used], src, n);
        }
        iter->_batch_val_kind[pos] = (uint8_t)(op != NULL ? VTOR_RAW_VAL_OVF : VTOR_RAW_VAL_INLINE);
        iter->_batch_val_offs[pos] = (uint16_t)used;
        iter->_batch_val_lens[pos] = (uint16_t)n;
        iter->_batch_vals_used = (uint16_t)(used + n);
    }
    else
    {
        iter->_batch_val_kind[pos] = (uint8_t)VTOR_RAW_VAL_REREAD;
        iter->_batch_val_offs[pos] = 0U;
        iter->_batch_val_lens[pos] = 0U;
    }
}

/* Moves n batch entries from position from to position to (every per-key
 * array; the value bytes stay where they are). */
static void vtor_rd_batch_move_(vtor_raw_iter_t *iter, uint32_t to, uint32_t from, uint32_t n)
{
    if (n == 0U)
    {
        return;
    }
    memmove(&iter->_batch_keys[to], &iter->_batch_keys[from], n * sizeof(iter->_batch_keys[0]));
    memmove(&iter->_batch_kls[to], &iter->_batch_kls[from], n * sizeof(iter->_batch_kls[0]));
    memmove(&iter->_batch_val_kind[to], &iter->_batch_val_kind[from], n * sizeof(iter->_batch_val_kind[0]));
    memmove(&iter->_batch_val_offs[to], &iter->_batch_val_offs[from], n * sizeof(iter->_batch_val_offs[0]));
    memmove(&iter->_batch_val_lens[to], &iter->_batch_val_lens[from], n * sizeof(iter->_batch_val_lens[0]));
}

/* An empty batch with all its value bytes free. */
static void vtor_rd_batch_clear_(vtor_raw_iter_t *iter)
{
    iter->_last_batch = 0U;
    iter->_batch_index = 0U;
    iter->_batch_count = 0U;
    iter->_has_threshold = 0U;
    iter->_batch_vals_used = 0U;
    iter->_batch_from_top = 0U;
    iter->_leaf_records = 0U;
}

/* Marks the batch as the scan's last when no key beyond it was left out for
 * room: a walk that ends there has passed every key up to the scan's end,
 * so the step after the batch needs no refill to find none. */
static void vtor_rd_batch_ends_scan_(vtor_raw_iter_t *iter)
{
    if (iter->_has_threshold == 0U && iter->_batch_count < VTOR_RAW_SCAN_BATCH_SIZE)
    {
        iter->_last_batch = 1U;
    }
}

/* Moves a batch grown from the top of its arrays down to their start. */
static void vtor_rd_batch_settle_(vtor_raw_iter_t *iter)
{
    if (iter->_batch_from_top != 0U)
    {
        uint32_t n = iter->_batch_count <= VTOR_RAW_SCAN_BATCH_SIZE ? iter->_batch_count : VTOR_RAW_SCAN_BATCH_SIZE;
        vtor_rd_batch_move_(iter, 0U, VTOR_RAW_SCAN_BATCH_SIZE - n, n);
        iter->_batch_from_top = 0U;
    }
}

/* Applies one visible leaf record to the batch (kept sorted ascending). */
static void vtor_rd_batch_apply_(vtor_raw_iter_t *iter, uint8_t type, const uint8_t *k, uint32_t kl,
                                 const uint8_t *vp, uint32_t vl, const uint8_t *op)
{
    uint32_t lo = 0U;
    uint32_t hi;
    uint32_t n;
    vtor_rd_batch_settle_(iter);
    hi = iter->_batch_count;
    n = iter->_batch_count;
    if (n > 0U && vtor_betree_key_cmp_(iter->_batch_keys[n - 1U], iter->_batch_kls[n - 1U], k, kl) < 0)
    {
        /* Above every batch key, as keys come in an ascending walk. */
        lo = n;
        hi = n;
    }
    while (lo < hi)
    {
        uint32_t mid = (lo + hi) / 2U;
        int c = vtor_betree_key_cmp_(iter->_batch_keys[mid], iter->_batch_kls[mid], k, kl);
        if (c == 0)
        {
            if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
            {
                vtor_rd_batch_move_(iter, mid, mid + 1U, n - mid - 1U);
                iter->_batch_count = (uint16_t)(n - 1U);
            }
            else
            {
                vtor_rd_batch_set_(iter, mid, k, kl, vp, vl, op);
            }
            return;
        }
        if (c < 0)
        {
            lo = mid + 1U;
        }
        else
        {
            hi = mid;
        }
    }
    if (type == (uint8_t)VTOR_REC_LEAF_DELETE || !vtor_rd_before_threshold_(iter, k, kl))
    {
        return;
    }
    if (n >= VTOR_RAW_SCAN_BATCH_SIZE)
    {
        if (iter->_reverse == 0U)
        {
            if (lo >= n)
            {
                vtor_rd_drop_(iter, k, kl);
                return;
            }
            vtor_rd_drop_(iter, iter->_batch_keys[n - 1U], iter->_batch_kls[n - 1U]);
            n--;
        }
        else
        {
            if (lo == 0U)
            {
                vtor_rd_drop_(iter, k, kl);
                return;
            }
            vtor_rd_drop_(iter, iter->_batch_keys[0], iter->_batch_kls[0]);
            /* Entries below the insertion position move down by one. */
            vtor_rd_batch_move_(iter, 0U, 1U, lo - 1U);
            vtor_rd_batch_set_(iter, lo - 1U, k, kl, vp, vl, op);
            return;
        }
    }
    vtor_rd_batch_move_(iter, lo + 1U, lo, n - lo);
    vtor_rd_batch_set_(iter, lo, k, kl, vp, vl, op);
    iter->_batch_count = (uint16_t)(n + 1U);
}

/* Key, value and overflow reference of record r of a leaf whose order holds
 * it (so the record is well formed: its lengths add up). */
static void vtor_rd_order_leaf_rec_(const vtor_rcache_slot_t *slot, uint32_t r, const uint8_t **k, uint8_t *kl,
                                    const uint8_t **vp, uint32_t *vl, const uint8_t **op)
{
    const uint8_t *rec = slot->data + VTOR_RCACHE_REC_OFF_(slot, r);
    const uint8_t *p = rec + VTOR_RECORD_HEADER_BYTES;
    *kl = p[0];
    *vp = NULL;
    *vl = 0U;
    *op = NULL;
    if (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT)
    {
        *k = p + 3;
        *vp = p + 3U + p[0];
        *vl = vtor_leaf_value_length_get_(p);
    }
    else
    {
        *k = p + 1;
        if (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            *op = p + 1U + p[0];
        }
    }
}

/* Whether a scan at snap_seq sees every one of a leaf's count records (lock
 * held), so that each key's last record decides. A leaf's records are
 * appended in non-decreasing sequence order, but a commit marker may follow
 * records of a later sequence: after a restart the open places the newest
 * commit's markers behind what a transaction that never committed left in
 * the leaf. So the newest record is the last one that is not a marker; the
 * scan sees them all when it lies at or below the snapshot and at or below
 * the node's baseline or its commit mark (every record up to the mark has
 * its commit marker). */
static bool vtor_rd_leaf_all_visible_(const vtor_rcache_slot_t *slot, uint64_t snap_seq, uint32_t count)
{
    uint64_t newest;
    uint32_t r = count;
    if (count == 0U || count != slot->valid_records)
    {
        return false;
    }
    do
    {
        r--;
    } while (r > 0U && slot->data[VTOR_RCACHE_REC_OFF_(slot, r)] == (uint8_t)VTOR_REC_COMMIT_MARKER);
    newest = vtor_rd_rec_seq_(slot, r);
    return newest <= snap_seq
           && (newest <= slot->block_baseline
               || (newest <= slot->commit_mark_ && VTOR_RCACHE_MARK_HOLDS_(slot)));
}

/* The first entry of a leaf's order at or beyond a bound, as the scan's
 * stop or the leaf's hi: entries from there on are not collected. */
static uint32_t vtor_rd_order_cut_(const vtor_rcache_slot_t *slot, uint32_t end, const uint8_t *key, uint32_t kl,
                                   bool inclusive)
{
    uint32_t e;
    if (end == 0U)
    {
        return 0U;
    }
    /* Mostly the whole leaf lies short of the bound: one look at its
     * greatest key spares the bisection. */
    {
        const uint8_t *lk = NULL;
        uint8_t lkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, end - 1U), &lk);
        int c = vtor_betree_key_cmp_(lk, lkl, key, kl);
        if (c < 0 || (c == 0 && inclusive))
        {
            return end;
        }
    }
    e = vtor_rd_order_search_(slot, key, kl, !inclusive);
    return e < end ? e : end;
}

/* A key of kl bytes (1 to VTOR_BETREE_MAX_PIVOT_BYTES) into dst. The speed
 * build copies a key of 4 to 16 bytes as two fixed copies of a word or two,
 * overlapping where the key is shorter than both, which compilers inline (a
 * copy of variable length goes a byte at a time, or through a call);
 * compact code keeps the one call. */
static inline void vtor_rd_key_copy_(uint8_t *dst, const uint8_t *src, uint32_t kl)
{
#if !VTOR_COMPACT_CODE
    if (kl >= 8U && kl <= 16U)
    {
        memcpy(dst, src, 8U);
        memcpy(dst + kl - 8U, src + kl - 8U, 8U);
        return;
    }
    if (kl >= 4U && kl < 8U)
    {
        memcpy(dst, src, 4U);
        memcpy(dst + kl - 4U, src + kl - 4U, 4U);
        return;
    }
#endif
    memcpy(dst, src, kl);
}

/* A value of vl bytes (at most VTOR_RAW_SCAN_VALUE_BYTES) of a cached
 * block's record into the batch's value bytes at used: a short one as one
 * fixed 32-byte copy where both the block image and the value bytes have
 * room for it (the bytes past the value are spare batch bytes, taken by the
 * next value or by none), so that a small row costs a few moves instead of
 * a call. */
static inline void vtor_rd_val_copy_(vtor_raw_iter_t *iter, uint32_t used, const vtor_rcache_slot_t *slot,
                                     const uint8_t *src, uint32_t vl)
{
    uint8_t *dst = &iter->_batch_vals[used];
    if (vl <= 32U && used + 32U <= VTOR_RAW_SCAN_VALUE_BYTES && (size_t)(&slot->data[VTOR_BLOCK_SIZE] - src) >= 32U)
    {
        memcpy(dst, src, 32U);
        return;
    }
    memcpy(dst, src, vl);
}

/* Whether a scan refills its batch from the rest of the leaf its refill
 * stopped in (vtor_rd_leaf_keep_place_, vtor_rd_leaf_fill_): a speed path,
 * so not in compact code (which remembers no leaf either), and so far only
 * without a cache lock (measured only there). */
#define VTOR_RD_LEAF_STEPS_ (!VTOR_COMPACT_CODE && VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE)

/* Whether a refill's batch takes no more keys: full, short of keys it
 * dropped for room, or (a refill for a leaf run) with a place kept in the
 * leaf whose keys are next, where the run reads them. */
static bool vtor_rd_batch_done_(const vtor_raw_iter_t *iter)
{
    return iter->_has_threshold != 0U || iter->_batch_count >= VTOR_RAW_SCAN_BATCH_SIZE
           || (VTOR_RD_LEAF_STEPS_ && iter->_place_only != 0U && iter->_leaf_records != 0U);
}

/* Whether block id holds a node that the running write transaction
 * replaced (retired), for an iterator the writer opened (its view is the
 * live superblock): the image may still be cached as it was, but the tree
 * no longer leads there. A reader's snapshot is never written, so its
 * nodes stay. */
static bool vtor_rd_writer_replaced_(const vtor_db_t *db, const vtor_raw_iter_t *iter, uint64_t id)
{
    return iter->_opened_sb == &db->superblock && vtor_block_bit_test_(db->retire_bitmap_txn, id);
}

/* The writer's own scan walks from the tree's live root: a change its
 * transaction made since the open may have replaced the root it opened on,
 * and that node (retired, its image possibly still cached with the
 * transaction's records) can lead to nodes the transaction started and
 * dropped again, which the medium never held. A reader's snapshot keeps
 * its root. */
static void vtor_rd_root_follow_(vtor_db_t *db, vtor_raw_iter_t *iter)
{
    const vtor_block_ref_t *live;
    if (iter->_opened_sb != &db->superblock)
    {
        return;
    }
    live = vtor_live_root_slot_(db, iter->_root_sb_offset);
    if (live != NULL && live->replicas[0] != iter->_root)
    {
        iter->_root = live->replicas[0];
        iter->_root_ref = *live;
        iter->_has_root_ref = 1U;
    }
}

/* Keeps the place in a leaf where a full batch stopped (lock held): entry
 * at of its key order is the first key left out, end the end of the scan's
 * keys there. Only for a leaf whose records the scan sees all, so that each
 * key's last record decides, as in vtor_rd_scan_leaf_asc_locked_. In a
 * reader's published snapshot no write changes the leaf; in the writer's
 * own view, each use of the place checks that the writer neither appended
 * to the leaf nor replaced it (vtor_rd_leaf_kept_slot_). */
static void vtor_rd_leaf_keep_place_(const vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_level_t *lv,
                                     const vtor_rcache_slot_t *slot, uint32_t count, uint32_t at, uint32_t end)
{
#if !VTOR_RD_LEAF_STEPS_
    (void)txn; (void)iter; (void)lv; (void)slot; (void)count; (void)at; (void)end;
    return;
#endif
    (void)txn;
    if (iter->_reverse == 0U && lv->ref.tag == slot->record0_seq
        && count == slot->valid_records && count > 0U && count <= UINT16_MAX && at < end && end <= UINT16_MAX)
    {
        iter->_leaf_at = (uint16_t)at;
        iter->_leaf_end = (uint16_t)end;
        iter->_leaf_records = (uint16_t)count;
    }
}

/* An ascending refill's pass over a leaf with a key order (lock held), from
 * entry j. The leaf's keys come in ascending order and, the walk going in
 * key order, above the keys of the leaves before it: they go to the end of
 * the batch, with no search, until it is full. Where the leaf's range and
 * the stop end is found once by bisection. */
static void vtor_rd_scan_leaf_asc_locked_(const vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_level_t *lv,
                                          const vtor_rcache_slot_t *slot, const vtor_rd_bound_t *stop, uint32_t j)
{
    uint64_t snap_seq = iter->_opened_commit_seq;
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    uint32_t end = m;
    uint32_t count = lv->count;
    bool all_visible = false;
    /* Whether the keys from here on lie above every batch key. */
    bool at_tail = false;
    if (lv->has_hi != 0U)
    {
        end = vtor_rd_order_cut_(slot, end, lv->hi, lv->hi_kl, false);
    }
    if (stop != NULL && stop->has != 0U)
    {
        end = vtor_rd_order_cut_(slot, end, stop->key, stop->kl, stop->inclusive != 0U);
    }
    all_visible = vtor_rd_leaf_all_visible_(slot, snap_seq, count);
    while (j < end)
    {
        uint32_t next = j + 1U;
        uint32_t r;
        const uint8_t *rec;
        const uint8_t *k;
        const uint8_t *vp = NULL;
        const uint8_t *op = NULL;
        uint8_t kl;
        uint32_t vl = 0U;
        uint8_t type;
        uint32_t n;
        uint32_t used;
        uint32_t at;
        if (all_visible)
        {
            next = j;
            rec = vtor_raw_leaf_entry_(slot, &next, m);
        }
        else
        {
            r = vtor_rd_order_key_state_(txn, slot, snap_seq, count, j, &next);
            rec = r == UINT32_MAX ? NULL : slot->data + VTOR_RCACHE_REC_OFF_(slot, r);
        }
        at = j;
        j = next;
        if (rec == NULL)
        {
            continue;
        }
        type = rec[0];
        kl = rec[VTOR_RECORD_HEADER_BYTES];
        if (type == (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            k = rec + VTOR_RECORD_HEADER_BYTES + 3U;
            vp = k + kl;
            vl = vtor_leaf_value_length_get_(rec + VTOR_RECORD_HEADER_BYTES);
        }
        else
        {
            k = rec + VTOR_RECORD_HEADER_BYTES + 1U;
            if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
            {
                op = k + kl;
                vp = op;
                vl = VTOR_OVF_REF_BYTES(iter->_replica_count);
            }
        }
        n = iter->_batch_count;
        if (!at_tail)
        {
            at_tail = n == 0U || vtor_betree_key_cmp_(iter->_batch_keys[n - 1U], iter->_batch_kls[n - 1U], k, kl) < 0;
        }
        if (!at_tail || iter->_has_threshold != 0U)
        {
            /* Keys already in the batch, or a threshold set on the way:
             * the batch rules in full. */
            vtor_rd_batch_apply_(iter, type, k, kl, op != NULL ? NULL : vp, op != NULL ? 0U : vl, op);
            at_tail = false;
            continue;
        }
        if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            continue;
        }
        if (VTOR_RD_LEAF_STEPS_ && iter->_place_only != 0U && n == 0U && all_visible && op == NULL)
        {
            /* For a leaf run: the place of the first key, no key taken. */
            vtor_rd_leaf_keep_place_(txn, iter, lv, slot, count, at, end);
            if (iter->_leaf_records != 0U)
            {
                return;
            }
        }
        used = iter->_batch_vals_used;
        if (n >= VTOR_RAW_SCAN_BATCH_SIZE || used > VTOR_RAW_SCAN_VALUE_BYTES || vl > VTOR_RAW_SCAN_VALUE_BYTES - used)
        {
            if (n > 0U)
            {
                /* Full (or its value bytes are): this key and every later
                 * one waits for the next refill, or for the steps that read
                 * them from this leaf where it allows. */
                vtor_rd_drop_(iter, k, kl);
                if (all_visible)
                {
                    vtor_rd_leaf_keep_place_(txn, iter, lv, slot, count, at, end);
                }
                return;
            }
            /* A value larger than all the value bytes: read again when
             * handed out. */
            vtor_rd_batch_set_(iter, 0U, k, kl, op != NULL ? NULL : vp, op != NULL ? 0U : vl, op);
            iter->_batch_count = 1U;
            continue;
        }
        vtor_rd_key_copy_(iter->_batch_keys[n], k, kl);
        iter->_batch_kls[n] = (uint8_t)kl;
        if (vl > 0U)
        {
            vtor_rd_val_copy_(iter, used, slot, vp, vl);
        }
        iter->_batch_val_kind[n] = (uint8_t)(op != NULL ? VTOR_RAW_VAL_OVF : VTOR_RAW_VAL_INLINE);
        iter->_batch_val_offs[n] = (uint16_t)used;
        iter->_batch_val_lens[n] = (uint16_t)vl;
        iter->_batch_vals_used = (uint16_t)(used + vl);
        iter->_batch_count = (uint16_t)(n + 1U);
    }
}

/* A descending refill's pass over a leaf with a key order (lock held), its
 * keys from entry j_lo (the leaf's lo) up to its hi and the resume point,
 * greatest first. The walk going down in key order, each key lies below the
 * keys of the leaves before it: the batch grows downwards from the top of
 * its arrays (moved to their start when the refill ends), with no search and
 * no shifting, until it is full. */
static void vtor_rd_scan_leaf_desc_locked_(const vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_level_t *lv,
                                           const vtor_rcache_slot_t *slot, const vtor_rd_bound_t *lim, uint32_t j_lo)
{
    uint64_t snap_seq = iter->_opened_commit_seq;
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    uint32_t end = m;
    uint32_t count = lv->count;
    bool all_visible = false;
    /* Whether the keys from here on lie below every batch key. */
    bool at_bottom = false;
    if (lv->has_hi != 0U)
    {
        end = vtor_rd_order_cut_(slot, end, lv->hi, lv->hi_kl, false);
    }
    if (lim->has != 0U)
    {
        end = vtor_rd_order_cut_(slot, end, lim->key, lim->kl, lim->inclusive != 0U);
    }
    all_visible = vtor_rd_leaf_all_visible_(slot, snap_seq, count);
    while (end > j_lo)
    {
        uint32_t last = end - 1U;
        uint32_t first = last;
        uint32_t r;
        const uint8_t *k = NULL;
        const uint8_t *vp = NULL;
        const uint8_t *op = NULL;
        uint8_t kl = 0U;
        uint32_t vl = 0U;
        uint8_t type;
        uint32_t n;
        uint32_t bottom;
        /* The records of one key: entries first .. last. */
        while (first > 0U && vtor_rd_order_same_(slot, first))
        {
            first--;
        }
        end = first;
        if (all_visible)
        {
            r = vtor_rd_order_rec_(slot, last);
        }
        else
        {
            uint32_t next = first;
            r = vtor_rd_order_key_state_(txn, slot, snap_seq, count, first, &next);
        }
        if (r == UINT32_MAX)
        {
            continue;
        }
        type = slot->data[VTOR_RCACHE_REC_OFF_(slot, r)];
        vtor_rd_order_leaf_rec_(slot, r, &k, &kl, &vp, &vl, &op);
        if (op != NULL)
        {
            vp = op;
            vl = VTOR_OVF_REF_BYTES(iter->_replica_count);
        }
        n = iter->_batch_count;
        bottom = iter->_batch_from_top != 0U ? VTOR_RAW_SCAN_BATCH_SIZE - n : 0U;
        if (!at_bottom)
        {
            at_bottom = n == 0U
                        || (iter->_batch_from_top != 0U
                            && vtor_betree_key_cmp_(k, kl, iter->_batch_keys[bottom], iter->_batch_kls[bottom]) < 0);
        }
        if (!at_bottom || iter->_has_threshold != 0U)
        {
            /* Keys already in the batch, a batch already in place, or a
             * threshold set on the way: the batch rules in full. */
            vtor_rd_batch_apply_(iter, type, k, kl, op != NULL ? NULL : vp, op != NULL ? 0U : vl, op);
            at_bottom = false;
            continue;
        }
        if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            continue;
        }
        if (n >= VTOR_RAW_SCAN_BATCH_SIZE
            || (n > 0U && (iter->_batch_vals_used > VTOR_RAW_SCAN_VALUE_BYTES
                           || vl > VTOR_RAW_SCAN_VALUE_BYTES - iter->_batch_vals_used)))
        {
            /* Full (or its value bytes are): this key and every later one
             * waits for the next refill. */
            vtor_rd_drop_(iter, k, kl);
            return;
        }
        iter->_batch_from_top = 1U;
        vtor_rd_batch_set_(iter, VTOR_RAW_SCAN_BATCH_SIZE - 1U - n, k, kl, op != NULL ? NULL : vp,
                           op != NULL ? 0U : vl, op);
        iter->_batch_count = (uint16_t)(n + 1U);
    }
}

/* Reads every record of a cached leaf, oldest first, into the batch (lock
 * held). False when a record is missing or malformed. */
static bool vtor_rd_scan_leaf_locked_(const vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_level_t *lv,
                                      const vtor_rcache_slot_t *slot, const vtor_rd_bound_t *lim,
                                      const vtor_rd_bound_t *stop)
{
    uint64_t snap_seq = iter->_opened_commit_seq;
    uint32_t i = 0U;
    if (vtor_rd_order_usable_(slot, iter->_replica_count, VTOR_RD_ORDER_LEAF))
    {
        /* Key by key, each by its latest visible record, from the leaf's
         * lo (and, ascending, past the start) up to its hi. */
        uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
        uint32_t j = 0U;
        if (m > 0U)
        {
            /* Mostly the leaf's keys all lie at or above its lo, and an
             * ascending scan's start (the leaf's lo, where the scan comes
             * from the leaf before) at or below its first key: no search. */
            const uint8_t *fk = NULL;
            uint8_t fkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, 0U), &fk);
            if (vtor_betree_key_cmp_(fk, fkl, lv->lo, lv->lo_kl) < 0)
            {
                j = vtor_rd_order_search_(slot, lv->lo, lv->lo_kl, true);
            }
            if (iter->_reverse == 0U && lim->has != 0U)
            {
                int c = vtor_betree_key_cmp_(fk, fkl, lim->key, lim->kl);
                if (c < 0 || (c == 0 && lim->inclusive == 0U))
                {
                    uint32_t jl = vtor_rd_order_search_(slot, lim->key, lim->kl, lim->inclusive != 0U);
                    j = jl > j ? jl : j;
                }
            }
        }
        if (iter->_reverse == 0U)
        {
            vtor_rd_scan_leaf_asc_locked_(txn, iter, lv, slot, stop, j);
        }
        else
        {
            vtor_rd_scan_leaf_desc_locked_(txn, iter, lv, slot, lim, j);
        }
        return true;
    }
    for (; i < lv->count; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        const uint8_t *k = NULL;
        const uint8_t *vp = NULL;
        const uint8_t *op = NULL;
        uint8_t kl = 0U;
        uint16_t vl = 0U;
        if (!vtor_rd_slot_record_(slot, i, &hdr, &p))
        {
            return false;
        }
        if (!vtor_rd_is_leaf_type_(hdr.type) || hdr.commit_seq > snap_seq)
        {
            continue;
        }
        if (!vtor_rd_leaf_parse_(hdr.type, p, hdr.length, iter->_replica_count, &k, &kl, &vp, &vl, &op))
        {
            return false;
        }
        /* Only keys on the scan's side of the start and short of its stop,
         * of this leaf's range. */
        if (kl == 0U || !vtor_rd_past_bound_(iter, lim, k, kl) || vtor_rd_beyond_stop_(stop, k, kl)
            || vtor_betree_key_cmp_(k, kl, lv->lo, lv->lo_kl) < 0
            || (lv->has_hi != 0U && vtor_betree_key_cmp_(k, kl, lv->hi, lv->hi_kl) >= 0)
            || !vtor_rd_slot_committed_(txn, slot, hdr.commit_seq))
        {
            continue;
        }
        vtor_rd_batch_apply_(iter, hdr.type, k, kl, vp, vl, op);
    }
    return true;
}

/* Keeps the pivot (key, child) when it is the best for one selection: the
 * greatest below-or-at key (best_low) or the two smallest keys above
 * (first_high, second_high). Of equal keys the later record wins. */
typedef struct
{
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t child[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t kl;
    uint8_t has;
} vtor_rd_pick_t;

static void vtor_rd_pick_set_(vtor_rd_pick_t *p, const uint8_t *k, uint8_t kl, const uint8_t *child, uint32_t clen)
{
    if (kl > 0U)
    {
        memcpy(p->key, k, kl);
    }
    p->kl = kl;
    if (child != NULL)
    {
        memcpy(p->child, child, clen);
    }
    p->has = 1U;
}

/* One pass over a cached internal node (lock held): among the pivots visible
 * at snap_seq, the greatest key at or below the target (below it when
 * strict) and the two smallest keys above it. tmode 0: the target is t; 1:
 * below every key; 2: above every key. Only records below limit count. False
 * when a record is missing or a visible pivot is malformed. */
static bool vtor_rd_pivots_locked_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                   uint8_t replica_count, uint32_t limit, uint8_t tmode, const uint8_t *t,
                                   uint8_t tkl, bool strict, vtor_rd_pick_t *low, vtor_rd_pick_t *high1,
                                   vtor_rd_pick_t *high2)
{
    uint32_t clen = VTOR_FAT_PTR_BYTES(replica_count);
    uint32_t i;
    low->has = 0U;
    high1->has = 0U;
    high2->has = 0U;
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
    {
        /* Down from the split point, the first visible pivot is the low
         * pick (the latest visible record of the greatest key); up from it,
         * the first two keys with a visible pivot are the high picks. */
        uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
        uint32_t p = tmode == 0U ? vtor_rd_order_search_(slot, t, tkl, strict) : (tmode == 1U ? 0U : m);
        uint32_t j;
        uint32_t lr = vtor_rd_order_visible_below_(txn, slot, snap_seq, limit, p);
        if (lr != UINT32_MAX)
        {
            const uint8_t *k = NULL;
            uint8_t kl = vtor_rd_rec_key_(slot, lr, &k);
            vtor_rd_pick_set_(low, k, kl, k + kl, clen);
        }
        j = p;
        while (j < m && high2->has == 0U)
        {
            uint32_t next = j;
            uint32_t r = vtor_rd_order_key_state_(txn, slot, snap_seq, limit, j, &next);
            if (r != UINT32_MAX)
            {
                const uint8_t *k = NULL;
                uint8_t kl = vtor_rd_rec_key_(slot, r, &k);
                vtor_rd_pick_set_(high1->has == 0U ? high1 : high2, k, kl, k + kl, clen);
            }
            j = next;
        }
        return true;
    }
    for (i = 0U; i < limit; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        uint8_t kl = 0U;
        const uint8_t *kp = NULL;
        const uint8_t *child = NULL;
        bool is_low;
        if (!vtor_rd_slot_record_(slot, i, &hdr, &p))
        {
            return false;
        }
        if (hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || hdr.commit_seq > snap_seq
            || !vtor_rd_slot_committed_(txn, slot, hdr.commit_seq))
        {
            continue;
        }
        if (!vtor_unpack_internal_pivot(p, hdr.length, replica_count, &kl, &kp, &child)
            || kl > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            return false;
        }
        if (tmode == 2U)
        {
            is_low = true;
        }
        else if (tmode == 1U)
        {
            is_low = false;
        }
        else
        {
            int c = vtor_betree_key_cmp_(kp, kl, t, tkl);
            is_low = strict ? c < 0 : c <= 0;
        }
        if (is_low)
        {
            if (low->has == 0U || vtor_betree_key_cmp_(kp, kl, low->key, low->kl) >= 0)
            {
                vtor_rd_pick_set_(low, kp, kl, child, clen);
            }
            continue;
        }
        if (high1->has == 0U)
        {
            vtor_rd_pick_set_(high1, kp, kl, child, clen);
        }
        else
        {
            int c1 = vtor_betree_key_cmp_(kp, kl, high1->key, high1->kl);
            if (c1 == 0)
            {
                vtor_rd_pick_set_(high1, kp, kl, child, clen);
            }
            else if (c1 < 0)
            {
                *high2 = *high1;
                vtor_rd_pick_set_(high1, kp, kl, child, clen);
            }
            else if (high2->has == 0U || vtor_betree_key_cmp_(kp, kl, high2->key, high2->kl) < 0)
            {
                vtor_rd_pick_set_(high2, kp, kl, NULL, 0U);
            }
        }
    }
    return true;
}

/* A refill walk's node with the cache lock held: a node the cache holds is
 * found under one take of the lock, as a descent finds a cached child; only
 * one it lacks goes through the reader's load. Compact code always takes
 * the load, which finds a cached node as well. */
static vtor_status_t vtor_rd_scan_acquire_(const vtor_txn_t *txn, const vtor_raw_iter_t *iter,
                                           const vtor_block_ref_t *ref, vtor_rcache_slot_t **slot,
                                           vtor_rcache_status_t *cst)
{
#if !VTOR_COMPACT_CODE
    vtor_db_t *db = txn->db;
    if (VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        *slot = vtor_rd_node_find_as_(db, ref->replicas[0], iter->_owner_id, true);
        if (*slot != NULL)
        {
            *cst = VTOR_CACHE_OK;
            return VTOR_OK;
        }
        vtor_rd_node_release_(db);
    }
#endif
    return vtor_rd_node_acquire_for_(txn, ref, iter->_replica_count, iter->_owner_id, slot, cst);
}

/* The pivot pass of a refill walk over a level's node (see above). */
static vtor_status_t vtor_rd_scan_pivots_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_level_t *lv,
                                          uint8_t tmode, const uint8_t *t, uint8_t tkl, bool strict,
                                          vtor_rd_pick_t *low, vtor_rd_pick_t *high1, vtor_rd_pick_t *high2)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    uint32_t limit;
    bool ok;
    low->has = 0U;
    high1->has = 0U;
    high2->has = 0U;
    if (vtor_rd_scan_acquire_(txn, iter, &lv->ref, &slot, &cst) != VTOR_OK)
    {
        return vtor_rd_read_failed_(db, iter->_owner_id, cst, lv->ref.replicas[0]);
    }
    /* The count was taken in an earlier hold of the lock. Since then a
     * rollback may have dropped the writer's unwritten page bytes, and with
     * them records past the node's current count: those were the rolled-back
     * transaction's, which no snapshot sees. */
    limit = lv->count < slot->valid_records ? lv->count : slot->valid_records;
    if (slot->commit_mark_seen_ != slot->valid_records)
    {
        /* As for a leaf: the mark settles most pivots' visibility without a
         * search of the node's markers. */
        vtor_rd_mark_extend_(slot);
    }
    ok = vtor_rd_pivots_locked_(txn, slot, iter->_opened_commit_seq, iter->_replica_count, limit, tmode, t, tkl,
                                strict, low, high1, high2);
    vtor_rd_node_release_(db);
    if (!ok)
    {
        vtor_rd_report_(db, iter->_owner_id, lv->ref.replicas[0]);
        return VTOR_ERR_CORRUPT;
    }
    return VTOR_OK;
}

/* Loads a level's node: its record count and kind; a leaf goes into the
 * batch at once, under the same hold of the cache lock. in_range: the node
 * is a leaf whose keys this scan already found within lv's range in the
 * same published snapshot, which no write changes: not asked again. */
static vtor_status_t vtor_rd_scan_load_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_rd_level_t *lv,
                                        const vtor_rd_bound_t *lim, const vtor_rd_bound_t *stop, bool in_range,
                                        bool *out_leaf)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    vtor_record_header_t hdr0;
    const uint8_t *p0 = NULL;
    bool ok = false;
    *out_leaf = false;
    if (vtor_rd_scan_acquire_(txn, iter, &lv->ref, &slot, &cst) != VTOR_OK)
    {
        return vtor_rd_read_failed_(db, iter->_owner_id, cst, lv->ref.replicas[0]);
    }
    lv->count = slot->valid_records;
    if (vtor_rd_slot_record_(slot, 0U, &hdr0, &p0))
    {
        if (vtor_rd_is_leaf_type_(hdr0.type))
        {
            *out_leaf = true;
            /* Any key outside the range means the pivot leads to a node that
             * is not its child: passing over such keys would end the scan
             * with rows missing and no word of it. */
            if (!in_range
                && vtor_rd_leaf_outside_(txn, slot, iter->_replica_count, iter->_opened_commit_seq, true, lv->lo,
                                         lv->lo_kl, lv->hi, lv->hi_kl, lv->has_hi != 0U))
            {
                vtor_rd_node_release_(db);
                if (iter->_batch_count > 0U && (iter->_reverse != 0U ? lv->has_hi != 0U : lv->lo_kl > 0U))
                {
                    /* The keys before this leaf go out first: the batch ends
                     * at its range, and the next refill fails here. */
                    if (iter->_reverse != 0U)
                    {
                        vtor_rd_drop_(iter, lv->hi, lv->hi_kl);
                    }
                    else
                    {
                        vtor_rd_drop_(iter, lv->lo, lv->lo_kl);
                    }
                    return VTOR_OK;
                }
                return vtor_rd_out_of_range_(db, iter->_owner_id, lv->ref.replicas[0]);
            }
            if (!VTOR_RCACHE_MARK_HOLDS_(slot))
            {
                /* Brought up to the leaf's records, the commit mark settles
                 * most visibility tests without a search of the markers. */
                vtor_rd_mark_extend_(slot);
            }
            ok = vtor_rd_scan_leaf_locked_(txn, iter, lv, slot, lim, stop);
        }
        else
        {
            ok = hdr0.type == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
        }
    }
    vtor_rd_node_release_(db);
    if (!ok)
    {
        vtor_rd_report_(db, iter->_owner_id, lv->ref.replicas[0]);
        return VTOR_ERR_CORRUPT;
    }
    return VTOR_OK;
}

/* Keeps the leaf a refill walk reached, for the next refill to resume in,
 * and the internal node above it (parent; NULL: none, or with keep_parent
 * the one kept already, whose child the walk started in), for the refill
 * after the leaf's keys (a speed path: compact code keeps none, and every
 * refill walks from the root). */
static void vtor_rd_leaf_remember_(vtor_raw_iter_t *iter, const vtor_rd_level_t *lv, const vtor_rd_level_t *parent,
                                   bool keep_parent)
{
#if VTOR_COMPACT_CODE
    (void)parent;
    (void)keep_parent;
    return;
#endif
    if (parent != NULL && parent->loaded != 0U && parent->count > 0U && parent->count <= UINT16_MAX
        && parent->ref.replicas[0] <= UINT32_MAX)
    {
        iter->_parent_block = (uint32_t)parent->ref.replicas[0];
        iter->_parent_tag = parent->ref.tag;
        iter->_parent_count = (uint16_t)parent->count;
    }
    else if (!keep_parent)
    {
        iter->_parent_count = 0U;
    }
    iter->_leaf_ref = lv->ref;
    memcpy(iter->_leaf_lo, lv->lo, lv->lo_kl);
    iter->_leaf_lo_kl = lv->lo_kl;
    memcpy(iter->_leaf_hi, lv->hi, lv->hi_kl);
    iter->_leaf_hi_kl = lv->hi_kl;
    iter->_leaf_has_hi = lv->has_hi;
    iter->_has_leaf = 1U;
    iter->_leaf_spent = 0U;
}

/* Fills the batch with the next keys beyond lim (and, ascending, short of
 * stop), walking only the subtrees that can hold them: from the root, or
 * (from not NULL) only within the subtree of node from, with its key range;
 * *from_spent then tells that the walk passed all of that subtree's keys
 * beyond lim without a full batch, and the keys from its hi on are still to
 * be walked. */
static vtor_status_t vtor_rd_scan_collect_in_(vtor_txn_t *txn, vtor_raw_iter_t *iter, uint64_t root_block_id,
                                              const vtor_rd_bound_t *lim, const vtor_rd_bound_t *stop,
                                              const vtor_rd_level_t *from, bool *from_spent)
{
    vtor_db_t *db = txn->db;
    vtor_rd_level_t lv[VTOR_RD_SCAN_LEVELS];
    uint32_t top;
    uint64_t taken = 0U;
    bool rev = iter->_reverse != 0U;
    if (root_block_id == 0U)
    {
        return VTOR_OK;
    }
    memset(&lv[0], 0, sizeof(lv[0]));
    if (iter->_has_root_ref != 0U && iter->_root == root_block_id)
    {
        lv[0].ref = iter->_root_ref;
    }
    else
    {
        lv[0].ref.replicas[0] = root_block_id;
    }
#if VTOR_COMPACT_CODE
    /* Compact code keeps no node to resume in: every walk is from the root. */
    (void)from;
    (void)from_spent;
#else
    if (from != NULL)
    {
        lv[0] = *from;
    }
#endif
    top = 1U;
    while (top > 0U)
    {
        vtor_rd_level_t *cur = &lv[top - 1U];
        vtor_rd_level_t *next;
        vtor_rd_pick_t low;
        vtor_rd_pick_t high1;
        vtor_rd_pick_t high2;
        const vtor_rd_pick_t *chosen = NULL;
        const vtor_rd_pick_t *upper = NULL;
        vtor_status_t st;
        if (cur->loaded == 0U)
        {
            bool leaf = false;
            if (taken > VTOR_BLOCK_COUNT)
            {
                vtor_corruption_report_(db, VTOR_CORRUPTION_PARTIAL_RESULT, VTOR_TABLE_NONE, iter->_root, 0U);
                return VTOR_ERR_CORRUPT;
            }
            taken++;
            st = vtor_rd_scan_load_(txn, iter, cur, lim, stop, false, &leaf);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (leaf)
            {
                vtor_rd_leaf_remember_(iter, cur, top >= 2U ? &lv[top - 2U] : NULL, from != NULL && top == 1U);
                /* Keys after this leaf are at or above its hi: none is left
                 * short of the stop once the hi lies beyond it. */
                if (!rev && stop != NULL && stop->has != 0U
                    && (cur->has_hi == 0U || vtor_rd_beyond_stop_(stop, cur->hi, cur->hi_kl)))
                {
                    vtor_rd_batch_ends_scan_(iter);
                    return VTOR_OK;
                }
                /* A full batch, or one that dropped keys, takes none of the
                 * leaves after this one in scan order (their keys lie beyond
                 * it): the walk back up would only pass over them. */
                if (vtor_rd_batch_done_(iter))
                {
                    return VTOR_OK;
                }
                top--;
                continue;
            }
            cur->loaded = 1U;
        }
        /* The next child of this internal node in scan order. */
        if (cur->started == 0U)
        {
            uint8_t tmode = lim->has != 0U ? 0U : (rev ? 2U : 1U);
            st = vtor_rd_scan_pivots_(txn, iter, cur, tmode, lim->key, lim->kl, false, &low, &high1, &high2);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (low.has != 0U)
            {
                chosen = &low;
                upper = &high1;
            }
            else if (!rev)
            {
                chosen = &high1;
                upper = &high2;
            }
        }
        else
        {
            st = vtor_rd_scan_pivots_(txn, iter, cur, 0U, cur->cur, cur->cur_kl, rev, &low, &high1, &high2);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (rev)
            {
                chosen = &low;
                upper = &high1;
            }
            else
            {
                chosen = &high1;
                upper = &high2;
            }
        }
        if (chosen == NULL || chosen->has == 0U)
        {
            top--;
            continue;
        }
        cur->started = 1U;
        if (chosen->kl > 0U)
        {
            memcpy(cur->cur, chosen->key, chosen->kl);
        }
        cur->cur_kl = chosen->kl;
        if (top >= VTOR_RD_SCAN_LEVELS)
        {
            /* Deeper than any tree the writer builds: a loop of references. */
            vtor_rd_report_(db, iter->_owner_id, cur->ref.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        next = &lv[top];
        memset(next, 0, sizeof(*next));
        vtor_block_ref_unpack(chosen->child, iter->_replica_count, &next->ref);
        if (next->ref.replicas[0] == 0U)
        {
            vtor_rd_report_(db, iter->_owner_id, cur->ref.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        /* The child's range: its pivot key up to the next one, within ours. */
        if (vtor_betree_key_cmp_(chosen->key, chosen->kl, cur->lo, cur->lo_kl) > 0)
        {
            memcpy(next->lo, chosen->key, chosen->kl);
            next->lo_kl = chosen->kl;
        }
        else
        {
            memcpy(next->lo, cur->lo, cur->lo_kl);
            next->lo_kl = cur->lo_kl;
        }
        if (upper != NULL && upper->has != 0U
            && (cur->has_hi == 0U || vtor_betree_key_cmp_(upper->key, upper->kl, cur->hi, cur->hi_kl) < 0))
        {
            memcpy(next->hi, upper->key, upper->kl);
            next->hi_kl = upper->kl;
            next->has_hi = 1U;
        }
        else if (cur->has_hi != 0U)
        {
            memcpy(next->hi, cur->hi, cur->hi_kl);
            next->hi_kl = cur->hi_kl;
            next->has_hi = 1U;
        }
        if (next->has_hi != 0U && vtor_betree_key_cmp_(next->lo, next->lo_kl, next->hi, next->hi_kl) >= 0)
        {
            continue;
        }
        if (!rev)
        {
            /* Every key of the child is at or above its lo. */
            if (iter->_has_threshold != 0U
                && vtor_betree_key_cmp_(next->lo, next->lo_kl, iter->_drop_threshold, iter->_threshold_kl) >= 0)
            {
                top--;
                continue;
            }
            if (iter->_batch_count >= VTOR_RAW_SCAN_BATCH_SIZE
                && vtor_betree_key_cmp_(next->lo, next->lo_kl, iter->_batch_keys[VTOR_RAW_SCAN_BATCH_SIZE - 1U],
                                    iter->_batch_kls[VTOR_RAW_SCAN_BATCH_SIZE - 1U]) > 0)
            {
                top--;
                continue;
            }
            if (lim->has != 0U && next->has_hi != 0U && vtor_betree_key_cmp_(next->hi, next->hi_kl, lim->key, lim->kl) <= 0)
            {
                continue;
            }
            /* Nor are the children from here on, when the scan ends below it. */
            if (vtor_rd_beyond_stop_(stop, next->lo, next->lo_kl))
            {
                top--;
                continue;
            }
        }
        else
        {
            /* Every key of the child is below its hi. */
            if (next->has_hi != 0U && iter->_has_threshold != 0U
                && vtor_betree_key_cmp_(next->hi, next->hi_kl, iter->_drop_threshold, iter->_threshold_kl) <= 0)
            {
                top--;
                continue;
            }
            if (next->has_hi != 0U && iter->_batch_count >= VTOR_RAW_SCAN_BATCH_SIZE
                && vtor_betree_key_cmp_(next->hi, next->hi_kl, iter->_batch_keys[0], iter->_batch_kls[0]) <= 0)
            {
                top--;
                continue;
            }
            if (lim->has != 0U)
            {
                int c = vtor_betree_key_cmp_(next->lo, next->lo_kl, lim->key, lim->kl);
                if (c > 0 || (c == 0 && lim->inclusive == 0U))
                {
                    continue;
                }
            }
        }
        top++;
    }
#if !VTOR_COMPACT_CODE
    if (from != NULL)
    {
        *from_spent = true;
        return VTOR_OK;
    }
#endif
    /* Every subtree beyond the start was walked. */
    vtor_rd_batch_ends_scan_(iter);
    return VTOR_OK;
}

static vtor_status_t vtor_rd_scan_collect_(vtor_txn_t *txn, vtor_raw_iter_t *iter, uint64_t root_block_id,
                                           const vtor_rd_bound_t *lim, const vtor_rd_bound_t *stop)
{
    return vtor_rd_scan_collect_in_(txn, iter, root_block_id, lim, stop, NULL, NULL);
}

/* One refill from the resume point the iterator records. */
static vtor_status_t vtor_rd_scan_collect_from_last_(vtor_txn_t *txn, vtor_raw_iter_t *iter, uint64_t root_block_id,
                                                     const vtor_rd_bound_t *stop)
{
    vtor_rd_bound_t lim;
    memset(&lim, 0, sizeof(lim));
    if (iter->_has_last != 0U && iter->_last_kl > 0U && iter->_last_kl <= VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        memcpy(lim.key, iter->_last_key, iter->_last_kl);
        lim.kl = (uint8_t)iter->_last_kl;
        lim.has = 1U;
    }
    return vtor_rd_scan_collect_(txn, iter, root_block_id, &lim, stop);
}

static vtor_status_t vtor_raw_scan_collect_block_(vtor_txn_t *txn, vtor_raw_iter_t *iter, uint64_t root_block_id,
                                                  uint8_t replica_count)
{
    (void)replica_count;
    return vtor_rd_scan_collect_from_last_(txn, iter, root_block_id, NULL);
}

/* Whether an ascending scan's resume point lies in the key range of the
 * leaf the last refill reached: then the keys after it are that leaf's
 * keys up to its hi, followed by the keys from its hi on. */
static bool vtor_rd_leaf_holds_last_(const vtor_raw_iter_t *iter)
{
#if VTOR_COMPACT_CODE
    return false;
#endif
    if (iter->_has_leaf == 0U || iter->_reverse != 0U || iter->_has_last == 0U || iter->_last_kl == 0U
        || iter->_last_kl > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    if (vtor_betree_key_cmp_(iter->_last_key, iter->_last_kl, iter->_leaf_lo, iter->_leaf_lo_kl) < 0)
    {
        return false;
    }
    return iter->_leaf_has_hi == 0U
           || vtor_betree_key_cmp_(iter->_last_key, iter->_last_kl, iter->_leaf_hi, iter->_leaf_hi_kl) < 0;
}

/* The level of the child that holds lim among the children of the internal
 * node kept above the last leaf a walk reached, from the node's cached
 * image, found by a plain find (no acquire, no read of the medium): only
 * while the cache holds that node's image as it was read (same block, owner
 * and tag, and at least the records it had then); its pivots are read as
 * the walk reads them, visible in the scan's snapshot among those records.
 * A published snapshot is never written; in the writer's own view the node
 * must also hold no record more (a child replaced since adds its pivot) and
 * not be replaced itself. The child's
 * pivot must lie at or above floor, a key at which one of the node's
 * children starts (the kept leaf's hi), so that the child lies within the
 * node's range: with floor at lim, the child is the next sibling of the
 * leaf whose hi lim is. False where any of this fails, and where the child
 * is the node's last, whose upper bound is the node's own (not kept): the
 * walk from the root goes on then. */
static bool vtor_rd_kept_child_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t *floor, uint8_t floor_kl,
                                const vtor_rd_bound_t *lim, vtor_rd_level_t *out)
{
#if VTOR_COMPACT_CODE
    (void)txn;
    (void)iter;
    (void)floor;
    (void)floor_kl;
    (void)lim;
    (void)out;
    return false;
#else
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot;
    vtor_rd_pick_t low;
    vtor_rd_pick_t high1;
    vtor_rd_pick_t high2;
    bool ok = false;
    bool writer = !vtor_rd_txn_reads_snapshot_(txn);
    if (iter->_parent_count == 0U || iter->_reverse != 0U || lim->has == 0U
        || (writer && vtor_rd_writer_replaced_(db, iter, iter->_parent_block)))
    {
        return false;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return false;
    }
    slot = vtor_rcache_find_(&db->rcache, iter->_parent_block);
    if (slot != NULL && slot->owner_id == iter->_owner_id && slot->record0_seq == iter->_parent_tag
        && slot->valid_records >= iter->_parent_count && (!writer || slot->valid_records == iter->_parent_count))
    {
        if (slot->commit_mark_seen_ != slot->valid_records)
        {
            vtor_rd_mark_extend_(slot);
        }
        ok = vtor_rd_pivots_locked_(txn, slot, iter->_opened_commit_seq, iter->_replica_count, iter->_parent_count,
                                    0U, lim->key, lim->kl, false, &low, &high1, &high2)
             && low.has != 0U && high1.has != 0U && vtor_betree_key_cmp_(low.key, low.kl, floor, floor_kl) >= 0
             && vtor_betree_key_cmp_(high1.key, high1.kl, low.key, low.kl) > 0;
    }
    vtor_rd_node_release_(db);
    if (!ok)
    {
        return false;
    }
    memset(out, 0, sizeof(*out));
    vtor_block_ref_unpack(low.child, iter->_replica_count, &out->ref);
    memcpy(out->lo, low.key, low.kl);
    out->lo_kl = low.kl;
    memcpy(out->hi, high1.key, high1.kl);
    out->hi_kl = high1.kl;
    out->has_hi = 1U;
    return out->ref.replicas[0] != 0U;
#endif
}

/* An ascending walk from lim (inclusive), child after child of the kept
 * node while they leave the batch short, each walk entering only that
 * child's subtree; the first child's pivot lies at or above floor (see
 * vtor_rd_kept_child_). Where the kept node gives no child, the walk goes
 * on from the root. */
static vtor_status_t vtor_rd_scan_kept_children_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_rd_bound_t *lim,
                                                 const uint8_t *floor, uint8_t floor_kl,
                                                 const vtor_rd_bound_t *stop)
{
    for (;;)
    {
        vtor_rd_level_t sib;
        bool spent = false;
        vtor_status_t st;
        if (!vtor_rd_kept_child_(txn, iter, floor, floor_kl, lim, &sib))
        {
            break;
        }
        st = vtor_rd_scan_collect_in_(txn, iter, iter->_root, lim, stop, &sib, &spent);
        if (st != VTOR_OK || !spent || vtor_rd_batch_done_(iter))
        {
            return st;
        }
        if (vtor_rd_beyond_stop_(stop, sib.hi, sib.hi_kl))
        {
            vtor_rd_batch_ends_scan_(iter);
            return VTOR_OK;
        }
        memcpy(lim->key, sib.hi, sib.hi_kl);
        lim->kl = sib.hi_kl;
        lim->inclusive = 1U;
        /* From here on, the next sibling. */
        floor = lim->key;
        floor_kl = lim->kl;
    }
    return vtor_rd_scan_collect_(txn, iter, iter->_root, lim, stop);
}

/* A refill that starts in the leaf the iterator kept, at lim, instead of
 * descending from the root: what the walk from the root would collect
 * there, since the leaf holds every key of its range in the snapshot it was
 * found in. When the leaf's keys do not fill the batch, the walk goes on
 * from its hi, in the next leaf under the kept node where it can. in_range:
 * the leaf's keys are not checked against its range again. */
static vtor_status_t vtor_rd_scan_from_kept_leaf_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_rd_bound_t *lim,
                                                  const vtor_rd_bound_t *stop, bool in_range)
{
    vtor_rd_level_t lv;
    bool leaf = false;
    vtor_status_t st;
    memset(&lv, 0, sizeof(lv));
    lv.ref = iter->_leaf_ref;
    memcpy(lv.lo, iter->_leaf_lo, iter->_leaf_lo_kl);
    lv.lo_kl = iter->_leaf_lo_kl;
    memcpy(lv.hi, iter->_leaf_hi, iter->_leaf_hi_kl);
    lv.hi_kl = iter->_leaf_hi_kl;
    lv.has_hi = iter->_leaf_has_hi;
    st = vtor_rd_scan_load_(txn, iter, &lv, lim, stop, in_range, &leaf);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (!leaf)
    {
        /* Not a leaf any more: not the node the walk reached. */
        vtor_rd_report_(txn->db, iter->_owner_id, lv.ref.replicas[0]);
        return VTOR_ERR_CORRUPT;
    }
    if (vtor_rd_batch_done_(iter))
    {
        /* Full. */
        return VTOR_OK;
    }
    if (lv.has_hi == 0U || vtor_rd_beyond_stop_(stop, lv.hi, lv.hi_kl))
    {
        /* No key is left beyond this leaf. */
        vtor_rd_batch_ends_scan_(iter);
        return VTOR_OK;
    }
    memcpy(lim->key, lv.hi, lv.hi_kl);
    lim->kl = lv.hi_kl;
    lim->inclusive = 1U;
    return vtor_rd_scan_kept_children_(txn, iter, lim, lim->key, lim->kl, stop);
}

/* An ascending refill that starts in the remembered leaf, past the resume
 * point. */
static vtor_status_t vtor_rd_scan_resume_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_bound_t *stop)
{
    vtor_rd_bound_t lim;
    memset(&lim, 0, sizeof(lim));
    memcpy(lim.key, iter->_last_key, iter->_last_kl);
    lim.kl = (uint8_t)iter->_last_kl;
    lim.has = 1U;
    /* The resume point, a key handed out, lies in the leaf's range: it came
     * from this leaf (a leaf gives only keys of its own range), which gives
     * none unless its keys lie within that range. */
    return vtor_rd_scan_from_kept_leaf_(txn, iter, &lim, stop, vtor_rd_txn_reads_snapshot_(txn));
}

/* An ascending refill after a batch that took the last of the kept leaf's
 * keys in the scan's range: the next keys lie at or above the leaf's hi
 * (the remembered leaf, whose range the place was found in), so the walk
 * starts there without reading the leaf again. */
static vtor_status_t vtor_rd_scan_after_leaf_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_bound_t *stop)
{
    vtor_rd_bound_t lim;
    if (iter->_leaf_has_hi == 0U || vtor_rd_beyond_stop_(stop, iter->_leaf_hi, iter->_leaf_hi_kl))
    {
        vtor_rd_batch_ends_scan_(iter);
        return VTOR_OK;
    }
    memset(&lim, 0, sizeof(lim));
    memcpy(lim.key, iter->_leaf_hi, iter->_leaf_hi_kl);
    lim.kl = iter->_leaf_hi_kl;
    lim.has = 1U;
    lim.inclusive = 1U;
    return vtor_rd_scan_kept_children_(txn, iter, &lim, lim.key, lim.kl, stop);
}

/* Ends a refill: while it found no key and a threshold was dropped, collects
 * again from the threshold; then settles the batch. A failed refill leaves
 * the batch empty. */
static vtor_status_t vtor_rd_refill_finish_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const vtor_rd_bound_t *stop,
                                            vtor_status_t st)
{
    vtor_rd_bound_t lim;
    while (st == VTOR_OK && iter->_batch_count == 0U && iter->_has_threshold != 0U)
    {
        memset(&lim, 0, sizeof(lim));
        memcpy(lim.key, iter->_drop_threshold, iter->_threshold_kl);
        lim.kl = iter->_threshold_kl;
        lim.has = 1U;
        lim.inclusive = 1U;
        iter->_has_threshold = 0U;
        st = vtor_rd_scan_collect_(txn, iter, iter->_root, &lim, stop);
    }
    vtor_rd_batch_settle_(iter);
    if (st != VTOR_OK)
    {
        vtor_rd_batch_clear_(iter);
    }
    return st;
}

/* Refills until keys were found or the tree is exhausted. A refill whose
 * keys were all deleted again after some were dropped for room ends empty
 * with a threshold: the next one starts at that threshold. */
static vtor_status_t vtor_rd_scan_refill_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t *seek,
                                          uint8_t seek_kl, const vtor_rd_bound_t *stop)
{
    vtor_rd_bound_t lim;
    vtor_status_t st;
    bool spent = VTOR_RD_LEAF_STEPS_ && iter->_leaf_spent != 0U;
    vtor_rd_root_follow_(txn->db, iter);
    vtor_rd_batch_clear_(iter);
    if (spent)
    {
        iter->_leaf_spent = 0U;
    }
    if (spent && iter->_has_leaf != 0U && iter->_reverse == 0U)
    {
        st = vtor_rd_scan_after_leaf_(txn, iter, stop);
    }
    else if (vtor_rd_leaf_holds_last_(iter) && !vtor_rd_writer_replaced_(txn->db, iter, iter->_leaf_ref.replicas[0]))
    {
        st = vtor_rd_scan_resume_(txn, iter, stop);
    }
    else if (iter->_has_last != 0U || seek == NULL || seek_kl == 0U)
    {
        st = stop != NULL ? vtor_rd_scan_collect_from_last_(txn, iter, iter->_root, stop)
                          : vtor_raw_scan_collect_block_(txn, iter, iter->_root, iter->_replica_count);
    }
    else
    {
        memset(&lim, 0, sizeof(lim));
        memcpy(lim.key, seek, seek_kl);
        lim.kl = seek_kl;
        lim.has = 1U;
        lim.inclusive = 1U;
        st = vtor_rd_scan_collect_(txn, iter, iter->_root, &lim, stop);
    }
    return vtor_rd_refill_finish_(txn, iter, stop, st);
}

/* Records key k (of the batch) as handed out: the scan resumes after it.
 * Every key a scan hands out is copied here: the speed build copies it as
 * vtor_rd_key_copy_ does, compact code by the library's call. */
static VTOR_SPEED_INLINE_ void vtor_rd_hand_out_key_(vtor_raw_iter_t *iter, const uint8_t *k, uint8_t kl)
{
    iter->_batch_index++;
    VTOR_COMPACT_OR_INLINE_(memcpy, vtor_rd_key_copy_)(iter->_last_key, k, kl);
    iter->_last_kl = kl;
    iter->_has_last = 1U;
}

/* The value of batch entry pos into out_val (val_cap bytes), its whole
 * length in *out_len. VTOR_ERR_NOT_FOUND: the key is gone since the refill
 * (a write of this transaction), to be skipped. *stay is set on an error
 * after which the key stays next (a retry reads it again); after any other
 * error it counts as handed out, so the scan can go on past a damaged
 * value. */
static vtor_status_t vtor_rd_batch_value_(vtor_txn_t *txn, vtor_raw_iter_t *iter, uint32_t pos, void *out_val,
                                          uint32_t val_cap, uint32_t *out_len, bool *stay)
{
    uint32_t off = iter->_batch_val_offs[pos];
    uint32_t len = iter->_batch_val_lens[pos];
    uint8_t kind = iter->_batch_val_kind[pos];
    uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
    vtor_status_t st;
    *out_len = 0U;
    *stay = false;
    if (kind == (uint8_t)VTOR_RAW_VAL_REREAD)
    {
        /* A value the batch had no room for: the snapshot's value of the key. */
        vtor_rd_root_follow_(txn->db, iter);
        st = vtor_betree_lookup(txn, &iter->_root_ref, iter->_replica_count, iter->_batch_keys[pos],
                                iter->_batch_kls[pos], out_val, val_cap, out_len, iter->_owner_id);
        *stay = st == VTOR_ERR_BUSY || st == VTOR_ERR_IO;
        return st;
    }
    if (off > VTOR_RAW_SCAN_VALUE_BYTES || len > VTOR_RAW_SCAN_VALUE_BYTES - off
        || (kind == (uint8_t)VTOR_RAW_VAL_OVF && len != VTOR_OVF_REF_BYTES(iter->_replica_count)))
    {
        iter->_done = 1U;
        *stay = true;
        return VTOR_ERR_PARAM;
    }
    if (kind == (uint8_t)VTOR_RAW_VAL_INLINE)
    {
        /* Taken with its key, from the same image: no second read. */
        if (out_val != NULL && val_cap > 0U && len > 0U)
        {
            memcpy(out_val, &iter->_batch_vals[off], len < val_cap ? len : val_cap);
        }
        *out_len = len;
        return VTOR_OK;
    }
    memcpy(ovf, &iter->_batch_vals[off], len);
    st = vtor_read_row_overflow_(txn, ovf, iter->_replica_count, iter->_owner_id, out_val, val_cap, out_len);
    *stay = st == VTOR_ERR_BUSY;
    return st;
}

/* The key just handed out (the resume point) into out_key (key_cap bytes;
 * with whole_key_only, only when it fits whole) and its length. */
static void vtor_rd_give_key_(const vtor_raw_iter_t *iter, void *out_key, uint32_t key_cap, uint32_t *out_key_len,
                              bool whole_key_only)
{
    uint32_t kl = iter->_last_kl;
    if (out_key != NULL && kl > 0U)
    {
        if (!whole_key_only)
        {
            memcpy(out_key, iter->_last_key, kl < key_cap ? kl : key_cap);
        }
        else if (kl <= key_cap)
        {
            memcpy(out_key, iter->_last_key, kl);
        }
    }
    if (out_key_len != NULL)
    {
        *out_key_len = kl;
    }
}

/* The cached image of the leaf whose place the scan kept (cache lock held),
 * by a plain find (the refill stamped the leaf and grew its order): NULL
 * unless it is the image the place was found in (same block, tag and
 * records, so the same key order), and, for the writer's scan, a leaf the
 * writer has not replaced since. Kept in its callers, as the find was
 * before it had two. */
static VTOR_SPEED_INLINE_ vtor_rcache_slot_t *vtor_rd_leaf_kept_slot_(vtor_db_t *db, const vtor_raw_iter_t *iter)
{
    vtor_rcache_slot_t *slot = vtor_rcache_find_(&db->rcache, iter->_leaf_ref.replicas[0]);
    if (slot != NULL && slot->owner_id == iter->_owner_id && slot->record0_seq == iter->_leaf_ref.tag
        && slot->valid_records == iter->_leaf_records && VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF
        && VTOR_RCACHE_ORDER_SEEN_(slot) >= slot->valid_records && iter->_leaf_end <= VTOR_RCACHE_ORDER_COUNT_(slot)
        && !vtor_rd_writer_replaced_(db, iter, iter->_leaf_ref.replicas[0]))
    {
        return slot;
    }
    return NULL;
}

/* The batch as a step from the kept place leaves it: n keys of used value
 * bytes, none handed out, no threshold, not the scan's last. */
static void vtor_rd_leaf_batch_set_(vtor_raw_iter_t *iter, uint32_t n, uint32_t used)
{
    iter->_batch_index = 0U;
    iter->_batch_count = (uint16_t)n;
    iter->_batch_vals_used = (uint16_t)used;
    iter->_batch_from_top = 0U;
    iter->_has_threshold = 0U;
    iter->_last_batch = 0U;
}

/* The kept place after a step took the leaf's keys up to entry j (stopped:
 * at a key a step does not read). Where nothing more is to be taken there,
 * the place goes: the step after refills, from the leaf's hi where its keys
 * ran out, from the resume point where a key is left to a refill. */
static void vtor_rd_leaf_place_set_(vtor_raw_iter_t *iter, uint32_t j, uint32_t end, bool stopped)
{
    iter->_leaf_at = (uint16_t)j;
    if (stopped || j >= end)
    {
        iter->_leaf_records = 0U;
        iter->_leaf_spent = (uint8_t)(!stopped && j >= end);
    }
}

/* Refills the spent batch from the leaf whose place the last refill kept,
 * straight from its cached image instead of a walk from the root: the
 * leaf's next keys in the scan's range (up to a batch of them) with their
 * values, under one cache lock and one check of the image for the whole
 * batch rather than one per key. The image must be the one the place was
 * found in (same block, tag and records, so the same key order); the keys of
 * that leaf in the scan's range follow the batch with none between. Stops
 * before a key that only a refill reads (an overflow value, or one larger
 * than the batch's value bytes); the place is dropped where none is left,
 * so the next refill goes on from the resume point. False: nothing was
 * taken (place dropped). */
static bool vtor_rd_leaf_fill_(vtor_txn_t *txn, vtor_raw_iter_t *iter)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot;
    uint32_t j = iter->_leaf_at;
    uint32_t end = iter->_leaf_end;
    uint32_t n = 0U;
    uint32_t used = 0U;
    bool stopped = false;
#if !VTOR_RD_LEAF_STEPS_
    iter->_leaf_records = 0U;
    return false;
#endif
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        iter->_leaf_records = 0U;
        return false;
    }
    slot = vtor_rd_leaf_kept_slot_(db, iter);
    if (slot != NULL)
    {
        uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
        while (j < end && n < VTOR_RAW_SCAN_BATCH_SIZE)
        {
            uint32_t next = j;
            const uint8_t *rec = vtor_raw_leaf_entry_(slot, &next, m);
            uint32_t kl;
            uint32_t vl;
            if (rec[0] == (uint8_t)VTOR_REC_LEAF_DELETE)
            {
                j = next;
                continue;
            }
            kl = vtor_raw_leaf_rec_kv_(rec, &vl);
            if (kl == 0U || vl > VTOR_RAW_SCAN_VALUE_BYTES - used)
            {
                /* Left to a refill: this key heads the next batch, or (an
                 * overflow value, a large one, a record the step does not
                 * read) is where the place ends. */
                stopped = n == 0U;
                break;
            }
            vtor_rd_key_copy_(iter->_batch_keys[n], rec + VTOR_RECORD_HEADER_BYTES + 3U, kl);
            iter->_batch_kls[n] = (uint8_t)kl;
            if (vl > 0U)
            {
                vtor_rd_val_copy_(iter, used, slot, rec + VTOR_RECORD_HEADER_BYTES + 3U + kl, vl);
            }
            iter->_batch_val_kind[n] = (uint8_t)VTOR_RAW_VAL_INLINE;
            iter->_batch_val_offs[n] = (uint16_t)used;
            iter->_batch_val_lens[n] = (uint16_t)vl;
            used += vl;
            n++;
            j = next;
        }
    }
    else
    {
        stopped = true;
    }
    vtor_rd_node_release_(db);
    vtor_rd_leaf_batch_set_(iter, n, used);
    vtor_rd_leaf_place_set_(iter, j, end, stopped);
    return n > 0U;
}

#if VTOR_RD_LEAF_STEPS_
bool vtor_raw_leaf_run_refill_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_status_t *out_st)
{
    const vtor_superblock_t *sb = txn->sb;
    *out_st = VTOR_OK;
    if (sb == NULL || sb != iter->_opened_sb || sb->commit_seq != iter->_opened_commit_seq || iter->_done != 0U
        || iter->_root == 0U || iter->_reverse != 0U || iter->_last_batch != 0U || iter->_leaf_records != 0U
        || iter->_batch_index < iter->_batch_count)
    {
        /* Left to the step without a run, which meets the same. */
        return false;
    }
    iter->_place_only = 1U;
    *out_st = vtor_rd_scan_refill_(txn, iter, NULL, 0U, NULL);
    iter->_place_only = 0U;
    return *out_st == VTOR_OK && iter->_leaf_records != 0U && iter->_batch_count == 0U;
}

bool vtor_raw_leaf_run_begin_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run)
{
    const vtor_superblock_t *sb = txn->sb;
    vtor_rcache_slot_t *slot;
    if (sb == NULL || sb != iter->_opened_sb || sb->commit_seq != iter->_opened_commit_seq || iter->_done != 0U
        || iter->_root == 0U || !VTOR_RCACHE_LOCK_ACQUIRE(&txn->db->rcache))
    {
        /* Left to the step without a run, which meets the same. */
        return false;
    }
    slot = vtor_rd_leaf_kept_slot_(txn->db, iter);
    /* The keys the run takes stand for a batch taken from the leaf, as
     * vtor_rd_leaf_fill_ takes one, spent as the run goes. */
    vtor_rd_leaf_batch_set_(iter, 0U, 0U);
    if (slot == NULL)
    {
        vtor_rd_node_release_(txn->db);
        vtor_rd_leaf_place_set_(iter, iter->_leaf_at, iter->_leaf_end, true);
        return false;
    }
    run->slot = slot;
    run->last = NULL;
    run->at = iter->_leaf_at;
    run->end = iter->_leaf_end;
    run->count = VTOR_RCACHE_ORDER_COUNT_(slot);
    run->stopped = 0U;
    return true;
}

void vtor_raw_leaf_run_end_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run)
{
    if (run->last != NULL)
    {
        /* The resume point: the last key the run took. */
        uint32_t kl = run->last[VTOR_RECORD_HEADER_BYTES];
        memcpy(iter->_last_key, run->last + VTOR_RECORD_HEADER_BYTES + 3U, kl);
        iter->_last_kl = (uint16_t)kl;
        iter->_has_last = 1U;
    }
    vtor_rd_leaf_place_set_(iter, run->at, run->end, run->stopped != 0U);
    run->slot = NULL;
    vtor_rd_node_release_(txn->db);
}
#elif !VTOR_COMPACT_CODE
/* A cache lock that waits keeps no place in a leaf: no run begins. */
bool vtor_raw_leaf_run_refill_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_status_t *out_st)
{
    (void)txn;
    (void)iter;
    *out_st = VTOR_OK;
    return false;
}

bool vtor_raw_leaf_run_begin_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run)
{
    (void)txn;
    (void)iter;
    (void)run;
    return false;
}

void vtor_raw_leaf_run_end_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run)
{
    (void)txn;
    (void)iter;
    run->slot = NULL;
}
#endif

/* The next key of a scan; seek (ascending scans only) is where a scan that
 * has handed out nothing yet starts, inclusive, and stop (ascending only,
 * may be NULL) where it ends: the caller takes no key beyond it, so no
 * refill collects one. */
static vtor_status_t vtor_rd_scan_next_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t *seek, uint8_t seek_kl,
                                        const vtor_rd_bound_t *stop,
                                        void *out_key, uint32_t key_cap, uint32_t *out_key_len, void *out_val,
                                        uint32_t val_cap, uint32_t *out_val_len, bool whole_key_only)
{
    if (txn == NULL || iter == NULL || txn->db == NULL || txn->db->init_magic != VTOR_INIT_MAGIC)
    {
        return VTOR_ERR_PARAM;
    }
    if (txn->sb == NULL || txn->sb != iter->_opened_sb || txn->sb->commit_seq != iter->_opened_commit_seq)
    {
#if VTOR_WITH_INTERNAL_ASSERTS
        if (iter->_opened_sb != NULL)
        {
            fprintf(stderr, "vtor_raw_scan_next: iter advanced under a different txn snapshot (opened_seq=%llu live_seq=%llu)\n",
                    (unsigned long long)iter->_opened_commit_seq,
                    (unsigned long long)(txn->sb != NULL ? txn->sb->commit_seq : 0U));
        }
#endif
        iter->_done = 1U;
        return VTOR_ERR_PARAM;
    }
    for (;;)
    {
        uint32_t pos;
        const uint8_t *kp;
        uint8_t kl;
        uint32_t vlen = 0U;
        bool stay = false;
        vtor_status_t st;
        if (iter->_done != 0U)
        {
            return VTOR_DONE;
        }
        if (iter->_root == 0U)
        {
            iter->_done = 1U;
            return VTOR_DONE;
        }
        if (VTOR_RD_LEAF_STEPS_ && iter->_batch_index >= iter->_batch_count && iter->_leaf_records != 0U)
        {
            (void)vtor_rd_leaf_fill_(txn, iter);
        }
        if (iter->_batch_index >= iter->_batch_count)
        {
            if (iter->_last_batch != 0U)
            {
                iter->_done = 1U;
                return VTOR_DONE;
            }
            st = vtor_rd_scan_refill_(txn, iter, iter->_reverse == 0U ? seek : NULL, seek_kl,
                                      iter->_reverse == 0U ? stop : NULL);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (iter->_batch_count == 0U)
            {
                iter->_done = 1U;
                return VTOR_DONE;
            }
        }
        pos = iter->_reverse != 0U ? (uint32_t)iter->_batch_count - 1U - iter->_batch_index : iter->_batch_index;
        kp = iter->_batch_keys[pos];
        kl = (uint8_t)iter->_batch_kls[pos];
        st = vtor_rd_batch_value_(txn, iter, pos, out_val, val_cap, &vlen, &stay);
        if (st == VTOR_ERR_NOT_FOUND && iter->_batch_val_kind[pos] == (uint8_t)VTOR_RAW_VAL_REREAD)
        {
            vtor_rd_hand_out_key_(iter, kp, kl);
            continue;
        }
        if (stay)
        {
            return st;
        }
        if (out_val_len != NULL)
        {
            *out_val_len = vlen;
        }
        vtor_rd_hand_out_key_(iter, kp, kl);
        if (st != VTOR_OK)
        {
            return st;
        }
        vtor_rd_give_key_(iter, out_key, key_cap, out_key_len, whole_key_only);
        return VTOR_OK;
    }
}

vtor_status_t vtor_raw_scan_next(vtor_txn_t *txn, vtor_raw_iter_t *iter, void *out_key, uint32_t key_cap,
                                 uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    return vtor_rd_scan_next_(txn, iter, NULL, 0U, NULL, out_key, key_cap, out_key_len, out_val, val_cap,
                              out_val_len, false);
}

/* The full step behind vtor_raw_scan_next_view_ (declared with it). */
vtor_status_t vtor_raw_scan_next_view_full_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t **out_key,
                                            uint32_t *out_key_len, const uint8_t **out_val, void *buf,
                                            uint32_t buf_cap, uint32_t *out_val_len)
{
    uint32_t kl = 0U;
    uint32_t vl = 0U;
    vtor_status_t st = vtor_rd_scan_next_(txn, iter, NULL, 0U, NULL, NULL, 0U, &kl, buf, buf_cap, &vl, false);
    if (st == VTOR_OK)
    {
        *out_key = iter->_last_key;
        *out_key_len = kl;
        *out_val = (const uint8_t *)buf;
        *out_val_len = vl;
    }
    return st;
}

/* The step behind vtor_raw_scan_next_view_ once the batch is spent while
 * a place in a leaf is kept (declared with it): the batch is refilled from
 * that leaf, and its first key handed out as any batch key is. */
vtor_status_t vtor_raw_scan_next_view_leaf_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t **out_key,
                                            uint32_t *out_key_len, const uint8_t **out_val, void *buf,
                                            uint32_t buf_cap, uint32_t *out_val_len)
{
    if (VTOR_RD_LEAF_STEPS_ && iter->_root != 0U && vtor_rd_leaf_fill_(txn, iter))
    {
        uint32_t kl = iter->_batch_kls[0];
        vtor_raw_last_key_set_(iter->_last_key, iter->_batch_keys[0], kl);
        iter->_last_kl = (uint16_t)kl;
        iter->_has_last = 1U;
        iter->_batch_index = 1U;
        *out_key = iter->_last_key;
        *out_key_len = kl;
        *out_val = &iter->_batch_vals[0];
        *out_val_len = iter->_batch_val_lens[0];
        return VTOR_OK;
    }
    return vtor_raw_scan_next_view_full_(txn, iter, out_key, out_key_len, out_val, buf, buf_cap, out_val_len);
}

#if !VTOR_COMPACT_CODE
/* Compact code has none of this descent: the first key is the prefix
 * scan's first step (vtor_prefix_first_unchecked_). */
/* ---- First key at or above a bound ------------------------------------------
 * The first answer of an ascending scan without an iterator or a batch: one
 * descent to the leaf whose key range holds the bound, and there the
 * smallest key at or above it whose newest visible record is an insert. A
 * leaf that holds none sends the descent on from the leaf's upper bound, the
 * lower bound of the next leaf in key order. Each leaf contributes only keys
 * of its own range, as in a refill walk, so the answer is the first key such
 * a scan hands out. */

/* The smallest live key of a cached leaf at or above bound (above it when
 * not inclusive), below hi when has_hi; its deciding record's index in
 * *out_idx, UINT32_MAX when there is none. False when a record is missing or
 * malformed. */
static bool vtor_rd_leaf_first_locked_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint8_t replica_count,
                                       uint32_t count, const uint8_t *bound, uint8_t bound_kl, bool inclusive,
                                       const uint8_t *hi, uint8_t hi_kl, bool has_hi, uint32_t *out_idx)
{
    uint64_t snap_seq = txn->sb->commit_seq;
    uint8_t from[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t from_kl = bound_kl;
    bool from_incl = inclusive;
    uint32_t rounds;
    *out_idx = UINT32_MAX;
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF))
    {
        /* Key by key up from the bound, each by its latest visible record. */
        uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
        uint32_t j = vtor_rd_order_search_(slot, bound, bound_kl, inclusive);
        while (j < m)
        {
            uint32_t next = j;
            uint32_t r;
            const uint8_t *k = NULL;
            uint8_t kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &k);
            if (has_hi && vtor_betree_key_cmp_(k, kl, hi, hi_kl) >= 0)
            {
                break;
            }
            r = vtor_rd_order_key_state_(txn, slot, snap_seq, count, j, &next);
            if (r != UINT32_MAX && slot->data[VTOR_RCACHE_REC_OFF_(slot, r)] != (uint8_t)VTOR_REC_LEAF_DELETE)
            {
                *out_idx = r;
                return true;
            }
            j = next;
        }
        return true;
    }
    if (bound_kl > 0U)
    {
        memcpy(from, bound, bound_kl);
    }
    /* Each round settles the smallest candidate key, reading every record:
     * live ends the search, deleted or not visible moves the bound past it. */
    for (rounds = 0U; rounds <= count; rounds++)
    {
        const uint8_t *ck = NULL;
        uint8_t ckl = 0U;
        uint32_t decider = UINT32_MAX;
        uint8_t decider_type = 0U;
        uint32_t i;
        /* Newest first: the first record met of a key is its newest, so
         * the smallest key keeps its decider. */
        for (i = count; i > 0U; i--)
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            const uint8_t *k = NULL;
            const uint8_t *vp = NULL;
            const uint8_t *op = NULL;
            uint8_t kl = 0U;
            uint16_t vl = 0U;
            int c;
            if (!vtor_rd_slot_record_(slot, i - 1U, &hdr, &p))
            {
                return false;
            }
            if (!vtor_rd_is_leaf_type_(hdr.type) || hdr.commit_seq > snap_seq)
            {
                continue;
            }
            if (!vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &k, &kl, &vp, &vl, &op))
            {
                return false;
            }
            if (kl == 0U)
            {
                continue;
            }
            c = vtor_betree_key_cmp_(k, kl, from, from_kl);
            if (c < 0 || (c == 0 && !from_incl) || (has_hi && vtor_betree_key_cmp_(k, kl, hi, hi_kl) >= 0)
                || (ck != NULL && vtor_betree_key_cmp_(k, kl, ck, ckl) >= 0)
                || !vtor_rd_slot_committed_(txn, slot, hdr.commit_seq))
            {
                continue;
            }
            ck = k;
            ckl = kl;
            decider = i - 1U;
            decider_type = hdr.type;
        }
        if (ck == NULL)
        {
            return true;
        }
        if (decider != UINT32_MAX && decider_type != (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            *out_idx = decider;
            return true;
        }
        memcpy(from, ck, ckl);
        from_kl = ckl;
        from_incl = false;
    }
    return true;
}

/* Whether a key lacks a prefix. Of the keys at or above the prefix, those
 * with it come first: the first one without it ends a search for it. */
static bool vtor_rd_lacks_prefix_(const uint8_t *prefix, uint8_t prefix_len, const uint8_t *k, uint32_t kl)
{
    if (kl < prefix_len)
    {
        return true;
    }
    if (prefix_len == 4U)
    {
        /* A prefix of one 32-bit column, as one word without a call. */
        return vtor_betree_key_word_(k) != vtor_betree_key_word_(prefix);
    }
    return !vtor_rd_same_bytes_(k, prefix, prefix_len);
}

/* The first visible live key at or above from, which lies at or above the
 * prefix, when it has the prefix (an empty prefix: every key has it):
 * VTOR_OK with the key (out_key holds VTOR_BETREE_MAX_PIVOT_BYTES bytes)
 * and its value as a scan step gives them, VTOR_DONE when there is none, or
 * the error a refill walk would meet on the same nodes. */
static vtor_status_t vtor_rd_first_from_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                         uint16_t owner_id, const uint8_t *from, uint8_t from_kl,
                                         const uint8_t *prefix, uint8_t prefix_len, uint8_t *out_key, uint8_t *out_kl,
                                         void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    vtor_db_t *db = txn->db;
    uint64_t snap_seq = txn->sb->commit_seq;
    /* The key each descent looks for: from, then where the last one ended. */
    uint8_t next[VTOR_BETREE_MAX_PIVOT_BYTES];
    const uint8_t *target = from;
    uint8_t target_kl = from_kl;
    uint64_t taken = 0U;
    if (root_ref->replicas[0] == 0U)
    {
        return VTOR_DONE;
    }
    for (;;)
    {
        vtor_block_ref_t cur = *root_ref;
        /* The key range [lo, hi) of the node the descent is in. Each step
         * down takes the greatest pivot at or below the target, which
         * leaves lo at or below it, where it decides nothing (the target
         * bounds the leaf's keys, lies below hi and has the prefix). So
         * lo is kept only once it lies above the target: after a node with
         * no pivot at or below the target sent the descent to the first
         * one above it. */
        uint8_t lo[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t hi[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t lo_kl = 0U;
        uint8_t hi_kl = 0U;
        bool lo_above = false;
        bool has_hi = false;
        /* The greatest pivot key taken on the way: the lower end of the
         * leaf's range, against which its keys are checked. */
        uint8_t rlo[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t rlo_kl = 0U;
        /* held: the lock still holds the parent, so a child found in the
         * cache is entered without letting go; packed is the child's full
         * reference in the parent, read only when the child must be loaded. */
        bool held = false;
        const uint8_t *packed = NULL;
        uint32_t depth;
        /* Set when the descent ends without an answer: where the next one
         * starts (hi of the subtree just found empty). */
        bool found_none = false;
        for (depth = 0U; !found_none; depth++)
        {
            vtor_rcache_slot_t *slot = NULL;
            vtor_status_t entered;
            uint8_t kind = VTOR_RD_ORDER_NONE;
            uint64_t seq0 = 0U;
            uint32_t count;
            if (taken > VTOR_BLOCK_COUNT || depth >= VTOR_RD_SCAN_LEVELS)
            {
                if (held)
                {
                    vtor_rd_node_release_(db);
                }
                if (taken > VTOR_BLOCK_COUNT)
                {
                    vtor_corruption_report_(db, VTOR_CORRUPTION_PARTIAL_RESULT, VTOR_TABLE_NONE,
                                            root_ref->replicas[0], 0U);
                }
                else
                {
                    /* Deeper than any tree the writer builds: a loop of references. */
                    vtor_rd_report_(db, owner_id, cur.replicas[0]);
                }
                return VTOR_ERR_CORRUPT;
            }
            taken++;
            entered = vtor_rd_node_enter_(txn, &cur, &packed, replica_count, owner_id, &held, &slot);
            if (entered != VTOR_OK)
            {
                return entered;
            }
            count = slot->valid_records;
            if (count > 0U && slot->replica_count == replica_count && VTOR_RCACHE_ORDER_SEEN_(slot) >= count
                && (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF || VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_INTERNAL))
            {
                /* A complete order: record 0 told what the node is. */
                kind = VTOR_RCACHE_ORDER_KIND_(slot);
            }
            else if (!vtor_rd_node_head_(slot, replica_count, &kind, &seq0) || kind == VTOR_RD_ORDER_NONE)
            {
                vtor_rd_node_release_(db);
                vtor_rd_report_(db, owner_id, cur.replicas[0]);
                return VTOR_ERR_CORRUPT;
            }
            if (kind == VTOR_RD_ORDER_LEAF)
            {
                const uint8_t *k = NULL;
                const uint8_t *vp = NULL;
                const uint8_t *op = NULL;
                uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
                uint32_t vl = 0U;
                uint32_t idx = UINT32_MAX;
                bool ok;
                if (vtor_rd_leaf_outside_(txn, slot, replica_count, snap_seq, true, rlo, rlo_kl, hi, hi_kl, has_hi))
                {
                    vtor_rd_node_release_(db);
                    return vtor_rd_out_of_range_(db, owner_id, cur.replicas[0]);
                }
                ok = vtor_rd_leaf_first_locked_(txn, slot, replica_count, count, lo_above ? lo : target,
                                                     lo_above ? lo_kl : target_kl, true, hi, hi_kl, has_hi, &idx);
                if (ok && idx != UINT32_MAX)
                {
                    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF))
                    {
                        /* A record of the order is well formed. */
                        vtor_rd_order_leaf_rec_(slot, idx, &k, out_kl, &vp, &vl, &op);
                    }
                    else
                    {
                        vtor_record_header_t hdr;
                        const uint8_t *p = NULL;
                        uint16_t vl16 = 0U;
                        ok = vtor_rd_slot_record_(slot, idx, &hdr, &p)
                             && vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &k, out_kl, &vp, &vl16,
                                                    &op);
                        vl = vl16;
                    }
                }
                if (!ok)
                {
                    vtor_rd_node_release_(db);
                    vtor_rd_report_(db, owner_id, cur.replicas[0]);
                    return VTOR_ERR_CORRUPT;
                }
                if (idx == UINT32_MAX)
                {
                    vtor_rd_node_release_(db);
                    found_none = true;
                    break;
                }
                memcpy(out_key, k, *out_kl);
                if (vtor_rd_lacks_prefix_(prefix, prefix_len, k, *out_kl))
                {
                    vtor_rd_node_release_(db);
                    return VTOR_DONE;
                }
                if (op == NULL)
                {
                    if (out_val != NULL && val_cap > 0U && vl > 0U)
                    {
                        memcpy(out_val, vp, vl < val_cap ? vl : val_cap);
                    }
                    vtor_rd_node_release_(db);
                    if (out_val_len != NULL)
                    {
                        *out_val_len = vl;
                    }
                    return VTOR_OK;
                }
                memcpy(ovf, op, VTOR_OVF_REF_BYTES(replica_count));
                vtor_rd_node_release_(db);
                {
                    uint32_t total = 0U;
                    vtor_status_t st = vtor_read_row_overflow_(txn, ovf, replica_count, owner_id, out_val, val_cap,
                                                               &total);
                    if (out_val_len != NULL)
                    {
                        *out_val_len = total;
                    }
                    return st;
                }
            }
            {
                /* The child whose range holds the target, as the refill walk
                 * chooses it: the greatest key at or below it, else the
                 * first above it; and the key that ends its range. The
                 * keys point into the node until it is released. */
                vtor_rd_pick_t low;
                vtor_rd_pick_t high1;
                vtor_rd_pick_t high2;
                const uint8_t *ck = NULL;
                const uint8_t *uk = NULL;
                uint8_t ckl = 0U;
                uint8_t ukl = 0U;
                bool above = false;
                uint64_t node_id = cur.replicas[0];
                if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
                {
                    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
                    uint32_t j = vtor_rd_order_search_(slot, target, target_kl, false);
                    uint32_t r = vtor_rd_order_visible_below_(txn, slot, snap_seq, count, j);
                    if (r != UINT32_MAX)
                    {
                        ckl = vtor_rd_rec_key_(slot, r, &ck);
                        for (; j < m; j++)
                        {
                            r = vtor_rd_order_visible_(txn, slot, snap_seq, count, j);
                            if (r != UINT32_MAX)
                            {
                                ukl = vtor_rd_rec_key_(slot, r, &uk);
                                break;
                            }
                        }
                    }
                }
                if (ck == NULL)
                {
                    /* Without a pivot at or below the target the walk takes
                     * the first one above it, and needs the second. */
                    const vtor_rd_pick_t *chosen;
                    const vtor_rd_pick_t *upper;
                    if (!vtor_rd_pivots_locked_(txn, slot, snap_seq, replica_count, count, 0U, target, target_kl,
                                                false, &low, &high1, &high2))
                    {
                        vtor_rd_node_release_(db);
                        vtor_rd_report_(db, owner_id, node_id);
                        return VTOR_ERR_CORRUPT;
                    }
                    chosen = low.has != 0U ? &low : &high1;
                    upper = low.has != 0U ? &high1 : &high2;
                    if (chosen->has == 0U)
                    {
                        vtor_rd_node_release_(db);
                        found_none = true;
                        break;
                    }
                    above = low.has == 0U;
                    ck = chosen->key;
                    ckl = chosen->kl;
                    uk = upper->has != 0U ? upper->key : NULL;
                    ukl = upper->kl;
                    /* The child reference follows the key in the node, and
                     * in the pick. */
                    vtor_block_ref_unpack_step_(chosen->child, replica_count, &cur);
                }
                else
                {
                    packed = ck + ckl;
                    cur.replicas[0] = vtor_rd_ref_id_(packed);
                }
                if (vtor_betree_key_cmp_(ck, ckl, rlo, rlo_kl) > 0)
                {
                    memcpy(rlo, ck, ckl);
                    rlo_kl = ckl;
                }
                if (above && (!lo_above || vtor_betree_key_cmp_(ck, ckl, lo, lo_kl) > 0))
                {
                    memcpy(lo, ck, ckl);
                    lo_kl = ckl;
                    lo_above = true;
                }
                if (uk != NULL && (!has_hi || vtor_betree_key_cmp_(uk, ukl, hi, hi_kl) < 0))
                {
                    memcpy(hi, uk, ukl);
                    hi_kl = ukl;
                    has_hi = true;
                }
                if (cur.replicas[0] == 0U)
                {
                    vtor_rd_node_release_(db);
                    vtor_rd_report_(db, owner_id, node_id);
                    return VTOR_ERR_CORRUPT;
                }
            }
            if (lo_above
                && ((has_hi && vtor_betree_key_cmp_(lo, lo_kl, hi, hi_kl) >= 0)
                    || vtor_rd_lacks_prefix_(prefix, prefix_len, lo, lo_kl)))
            {
                /* An empty range, or one that starts past the keys with the
                 * prefix. */
                vtor_rd_node_release_(db);
                found_none = true;
            }
        }
        /* Nothing in the subtree below hi: the next descent starts there. */
        if (!has_hi || vtor_rd_lacks_prefix_(prefix, prefix_len, hi, hi_kl)
            || vtor_betree_key_cmp_(hi, hi_kl, target, target_kl) <= 0)
        {
            return VTOR_DONE;
        }
        memcpy(next, hi, hi_kl);
        target = next;
        target_kl = hi_kl;
    }
}

/* vtor_rd_first_from_ for the usual descent from a prefix: every node on
 * the way is cached and keeps a complete key order, and each internal node
 * holds a visible pivot at or below the target. Then the lock is held once
 * for the whole descent, the range's end is a key read in place in the node
 * that gave it, and no lower bound is needed (each pick lies at or below the
 * target). True when the result is settled (*out_st; on VTOR_OK the key and
 * value as vtor_prefix_first_ hands them out); false, with the lock released
 * and nothing reported, when the descent met anything else:
 * vtor_rd_first_from_ then reads the same nodes the general way. */
#define VTOR_RD_FIRST_ORDERED_DESCENTS 4U

/* Whether the descent's snapshot sees a record of sequence seq of a node:
 * the visibility rule, with its usual answers (at or below the baseline, or
 * below the commit mark that the descent works out for each node it enters)
 * settled in place. */
static inline bool vtor_rd_first_sees_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                       uint64_t seq)
{
    return seq <= snap_seq
           && (seq <= slot->block_baseline
               || (seq <= slot->commit_mark_ && VTOR_RCACHE_MARK_HOLDS_(slot))
               || vtor_rd_slot_committed_(txn, slot, seq));
}

/* vtor_rd_order_visible_ for the descent: the record at position j of a
 * node's order when it lies below limit and the snapshot sees it. */
static inline uint32_t vtor_rd_first_visible_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot,
                                              uint64_t snap_seq, uint32_t limit, uint32_t j)
{
    uint32_t r = vtor_rd_order_rec_(slot, j);
    return r < limit && vtor_rd_first_sees_(txn, slot, snap_seq, vtor_rd_rec_seq_(slot, r)) ? r : UINT32_MAX;
}

/* Key order for the descent's range ends: keys of one or two 32-bit words
 * (most index entries) settled by those words in place, others by the
 * general comparison. */
static inline int vtor_rd_first_cmp_(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen)
{
    if (alen >= 4U && blen >= 4U)
    {
        uint32_t x = vtor_betree_key_word_(a);
        uint32_t y = vtor_betree_key_word_(b);
        if (x != y)
        {
            return x < y ? -1 : 1;
        }
        if (alen == 4U && blen == 4U)
        {
            return 0;
        }
        if (alen >= 8U && blen >= 8U)
        {
            x = vtor_betree_key_word_(a + 4U);
            y = vtor_betree_key_word_(b + 4U);
            if (x != y)
            {
                return x < y ? -1 : 1;
            }
            if (alen == 8U && blen == 8U)
            {
                return 0;
            }
        }
    }
    return vtor_betree_key_cmp_(a, alen, b, blen);
}

/* The child a descent towards target takes in an internal node (lock held),
 * as the first-key descent picks it: mostly the pivot just below target.
 * Narrows [lo, hi) to the child's key range; 0 when no pivot leads there. */
static uint64_t vtor_rd_route_child_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                     uint32_t count, const uint8_t *target, uint8_t target_kl, const uint8_t **lo,
                                     uint8_t *lo_kl, const uint8_t **hi, uint8_t *hi_kl)
{
    const uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    const uint8_t *k = NULL;
    uint8_t kl;
    uint32_t j = vtor_rd_order_search_(slot, target, target_kl, false);
    uint32_t r = j > 0U ? vtor_rd_first_visible_(txn, slot, snap_seq, count, j - 1U) : UINT32_MAX;
    if (r == UINT32_MAX && j > 1U)
    {
        r = vtor_rd_order_visible_below_(txn, slot, snap_seq, count, j - 1U);
    }
    if (r == UINT32_MAX)
    {
        return 0U;
    }
    kl = vtor_rd_rec_key_(slot, r, &k);
    if (*lo == NULL || vtor_rd_first_cmp_(k, kl, *lo, *lo_kl) > 0)
    {
        *lo = k;
        *lo_kl = kl;
    }
    for (; j < m; j++)
    {
        uint32_t u = vtor_rd_first_visible_(txn, slot, snap_seq, count, j);
        if (u != UINT32_MAX)
        {
            const uint8_t *uk = NULL;
            uint8_t ukl = vtor_rd_rec_key_(slot, u, &uk);
            if (*hi == NULL || vtor_rd_first_cmp_(uk, ukl, *hi, *hi_kl) < 0)
            {
                *hi = uk;
                *hi_kl = ukl;
            }
            break;
        }
    }
    return vtor_rd_ref_id_(k + kl);
}

static bool vtor_rd_first_ordered_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                   uint16_t owner_id, const uint8_t *prefix, uint8_t prefix_len, void *out_key,
                                   uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                   uint32_t *out_val_len, vtor_status_t *out_st)
{
    vtor_db_t *db = txn->db;
    uint64_t snap_seq = txn->sb->commit_seq;
    uint8_t next[VTOR_BETREE_MAX_PIVOT_BYTES];
    const uint8_t *target = prefix;
    uint8_t target_kl = prefix_len;
    uint32_t descent;
    if (root_ref->replicas[0] == 0U)
    {
        *out_st = VTOR_DONE;
        return true;
    }
#if VTOR_COMPACT_CODE
    /* Compact code keeps no key order, which this descent reads. */
    return false;
#endif
    for (descent = 0U; descent < VTOR_RD_FIRST_ORDERED_DESCENTS; descent++)
    {
        vtor_block_ref_t cur = *root_ref;
        vtor_rcache_slot_t *slot = NULL;
        const uint8_t *packed = NULL;
        bool held = false;
        /* The ends of the node's key range, in nodes the lock still holds. */
        const uint8_t *lo = NULL;
        const uint8_t *hi = NULL;
        uint8_t lo_kl = 0U;
        uint8_t hi_kl = 0U;
        uint32_t depth;
        /* The root as a cached child is found, once the lock is had. */
        if (VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
        {
            held = true;
            slot = vtor_rd_node_cached_(db, cur.replicas[0], owner_id);
        }
        if (slot == NULL)
        {
            vtor_status_t entered = vtor_rd_node_load_(txn, &cur, &packed, replica_count, owner_id, &held, &slot, false);
            if (entered != VTOR_OK)
            {
                /* What the general descent meets at the root too. */
                *out_st = entered;
                return true;
            }
        }
        for (depth = 0U;; depth++)
        {
            uint32_t count = slot->valid_records;
            uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
            if (slot->commit_mark_seen_ != count)
            {
                /* Its visibility tests below then need no search of its
                 * markers, mostly. */
                vtor_rd_mark_extend_(slot);
            }
            uint32_t j;
            uint32_t r;
            const uint8_t *k = NULL;
            uint8_t kl;
            if (depth >= VTOR_RD_SCAN_LEVELS || count == 0U || slot->replica_count != replica_count
                || VTOR_RCACHE_ORDER_SEEN_(slot) < count)
            {
                break;
            }
            if (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_INTERNAL)
            {
                vtor_rcache_slot_t *child;
                uint64_t id = vtor_rd_route_child_(txn, slot, snap_seq, count, target, target_kl, &lo, &lo_kl, &hi, &hi_kl);
                /* Only a cached child keeps this node (and hi) in place. */
                child = id != 0U ? vtor_rd_node_cached_(db, id, owner_id) : NULL;
                if (child == NULL)
                {
                    break;
                }
                slot = child;
                continue;
            }
            if (VTOR_RCACHE_ORDER_KIND_(slot) != VTOR_RD_ORDER_LEAF)
            {
                break;
            }
            if (vtor_rd_leaf_outside_(txn, slot, replica_count, snap_seq, true, lo, lo_kl, hi, hi_kl, hi != NULL))
            {
                vtor_rd_node_release_(db);
                *out_st = vtor_rd_out_of_range_(db, owner_id, slot->logical_block_id);
                return true;
            }
            /* The smallest live key at or above the target, below hi. */
            j = vtor_rd_order_search_(slot, target, target_kl, true);
            r = UINT32_MAX;
            while (j < m)
            {
                uint32_t nj = j + 1U;
                const uint8_t *rec;
                r = vtor_rd_order_rec_(slot, j);
                if (r >= count || (nj < m && vtor_rd_order_same_(slot, nj)))
                {
                    /* Several records of the key, or one past the image:
                     * the key's state decides. */
                    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &k);
                    if (hi != NULL && vtor_rd_first_cmp_(k, kl, hi, hi_kl) >= 0)
                    {
                        r = UINT32_MAX;
                        break;
                    }
                    r = vtor_rd_order_key_state_(txn, slot, snap_seq, count, j, &nj);
                    if (r != UINT32_MAX && slot->data[VTOR_RCACHE_REC_OFF_(slot, r)] != (uint8_t)VTOR_REC_LEAF_DELETE)
                    {
                        break;
                    }
                    r = UINT32_MAX;
                    j = nj;
                    continue;
                }
                /* The key's only record: its key, and whether it is a live
                 * one this snapshot sees, read in one place. */
                rec = slot->data + VTOR_RCACHE_REC_OFF_(slot, r);
                kl = rec[VTOR_RECORD_HEADER_BYTES];
                k = rec + VTOR_RECORD_HEADER_BYTES + (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT ? 3U : 1U);
                if (hi != NULL && vtor_rd_first_cmp_(k, kl, hi, hi_kl) >= 0)
                {
                    r = UINT32_MAX;
                    break;
                }
                if (rec[0] != (uint8_t)VTOR_REC_LEAF_DELETE
                    && vtor_rd_first_sees_(txn, slot, snap_seq, vtor_rf_get_u64_(rec + 3U)))
                {
                    break;
                }
                r = UINT32_MAX;
                j = nj;
            }
            if (r != UINT32_MAX)
            {
                const uint8_t *rec = slot->data + VTOR_RCACHE_REC_OFF_(slot, r);
                const uint8_t *vp;
                uint32_t vl;
                if (rec[0] != (uint8_t)VTOR_REC_LEAF_INSERT)
                {
                    /* An overflow value: read the general way. */
                    break;
                }
                kl = rec[VTOR_RECORD_HEADER_BYTES];
                k = rec + VTOR_RECORD_HEADER_BYTES + 3U;
                vp = k + kl;
                vl = vtor_leaf_value_length_get_(rec + VTOR_RECORD_HEADER_BYTES);
                if (vtor_rd_lacks_prefix_(prefix, prefix_len, k, kl))
                {
                    vtor_rd_node_release_(db);
                    *out_st = VTOR_DONE;
                    return true;
                }
                if (out_key != NULL && kl <= key_cap)
                {
                    memcpy(out_key, k, kl);
                }
                if (out_val != NULL && val_cap > 0U && vl > 0U)
                {
                    memcpy(out_val, vp, vl < val_cap ? vl : val_cap);
                }
                vtor_rd_node_release_(db);
                if (out_key_len != NULL)
                {
                    *out_key_len = kl;
                }
                if (out_val_len != NULL)
                {
                    *out_val_len = vl;
                }
                *out_st = VTOR_OK;
                return true;
            }
            /* Nothing in the leaf: the next descent starts at hi. */
            if (hi == NULL || vtor_rd_lacks_prefix_(prefix, prefix_len, hi, hi_kl)
                || vtor_betree_key_cmp_(hi, hi_kl, target, target_kl) <= 0)
            {
                vtor_rd_node_release_(db);
                *out_st = VTOR_DONE;
                return true;
            }
            memcpy(next, hi, hi_kl);
            target = next;
            target_kl = hi_kl;
            vtor_rd_node_release_(db);
            slot = NULL;
            break;
        }
        if (slot != NULL)
        {
            vtor_rd_node_release_(db);
            return false;
        }
    }
    return false;
}

#endif /* !VTOR_COMPACT_CODE */

/* Where a prefix scan ends: keys with the prefix lie below the prefix with
 * its last byte that is not 0xFF raised by one (the rest cut). No stop when
 * every byte is 0xFF. */
static void vtor_rd_prefix_stop_(const uint8_t *prefix, uint8_t prefix_len, vtor_rd_bound_t *stop)
{
    uint32_t n = prefix_len;
    memset(stop, 0, sizeof(*stop));
    while (n > 0U && prefix[n - 1U] == 0xFFU)
    {
        n--;
    }
    if (n > 0U)
    {
        memcpy(stop->key, prefix, n);
        stop->key[n - 1U]++;
        stop->kl = (uint8_t)n;
        stop->has = 1U;
    }
}

#if VTOR_WITH_TEST_ENTRY_POINTS
/* The first key with a prefix and its value: what a prefix scan's first step
 * returns, read without an iterator, its arguments checked (generated code
 * calls the unchecked form). */
vtor_status_t vtor_prefix_first_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t owner_id, const void *prefix, uint8_t prefix_len, void *out_key,
                                 uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                 uint32_t *out_val_len)
{
    if (txn == NULL || root_ref == NULL || txn->db == NULL || txn->sb == NULL || txn->db->init_magic != VTOR_INIT_MAGIC
        || replica_count > VTOR_MAX_DATA_REPLICAS || prefix_len > VTOR_BETREE_MAX_PIVOT_BYTES
        || (prefix == NULL && prefix_len > 0U))
    {
        return VTOR_ERR_PARAM;
    }
    return vtor_prefix_first_unchecked_(txn, root_ref, replica_count, owner_id, prefix, prefix_len, out_key, key_cap,
                                        out_key_len, out_val, val_cap, out_val_len);
}
#endif

/* vtor_prefix_first_ for generated lookups, whose arguments are right by
 * construction (an open handle, a root of the snapshot, the index's own
 * replica count and key length): nothing tested again. */
vtor_status_t vtor_prefix_first_unchecked_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                           uint16_t owner_id, const void *prefix, uint8_t prefix_len, void *out_key,
                                           uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                           uint32_t *out_val_len)
{
#if VTOR_COMPACT_CODE
    /* The general path: the prefix scan's first step, on an iterator of its
     * own (more stack, no descent code of its own). */
    vtor_prefix_iter_t it;
    vtor_status_t st = vtor_prefix_scan_open(txn, root_ref, replica_count, 0U, owner_id, prefix, prefix_len, &it);
    if (st != VTOR_OK)
    {
        return st;
    }
    return vtor_prefix_scan_next(txn, &it, out_key, key_cap, out_key_len, out_val, val_cap, out_val_len);
#else
    uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t kl = 0U;
    uint32_t vl = 0U;
    vtor_status_t st;
    /* Keys with the prefix follow one another from the prefix on: the
     * first key at or above it has the prefix, or none has. */
    if (vtor_rd_first_ordered_(txn, root_ref, replica_count == 0U ? 1U : replica_count, owner_id,
                               (const uint8_t *)prefix, prefix_len, out_key, key_cap, out_key_len, out_val, val_cap,
                               out_val_len, &st))
    {
        return st;
    }
    st = vtor_rd_first_from_(txn, root_ref, replica_count == 0U ? 1U : replica_count, owner_id,
                             (const uint8_t *)prefix, prefix_len, (const uint8_t *)prefix, prefix_len, k, &kl, out_val,
                             val_cap, &vl);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (out_key != NULL && kl <= key_cap)
    {
        memcpy(out_key, k, kl);
    }
    if (out_key_len != NULL)
    {
        *out_key_len = kl;
    }
    if (out_val_len != NULL)
    {
        *out_val_len = vl;
    }
    return VTOR_OK;
#endif
}

/* The batch entry an ascending scan hands out next, when its value lies
 * inline in the batch and the iterator may step in this snapshot: then the
 * step needs neither a refill nor the cache lock. False sends the step
 * through vtor_rd_scan_next_, which handles every other case. */
static VTOR_SPEED_INLINE_ bool vtor_rd_batch_peek_inline_(const vtor_txn_t *txn, const vtor_raw_iter_t *iter, const uint8_t **k,
                                       uint8_t *kl, const uint8_t **v, uint32_t *vl)
{
    uint32_t pos = iter->_batch_index;
    uint32_t off;
    uint32_t len;
    if (txn == NULL || txn->db == NULL || txn->db->init_magic != VTOR_INIT_MAGIC || txn->sb == NULL
        || txn->sb != iter->_opened_sb || txn->sb->commit_seq != iter->_opened_commit_seq || iter->_done != 0U
        || iter->_reverse != 0U || pos >= iter->_batch_count || iter->_batch_count > VTOR_RAW_SCAN_BATCH_SIZE
        || iter->_batch_val_kind[pos] != (uint8_t)VTOR_RAW_VAL_INLINE)
    {
        return false;
    }
    off = iter->_batch_val_offs[pos];
    len = iter->_batch_val_lens[pos];
    if (off > VTOR_RAW_SCAN_VALUE_BYTES || len > VTOR_RAW_SCAN_VALUE_BYTES - off
        || iter->_batch_kls[pos] > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    *k = iter->_batch_keys[pos];
    *kl = (uint8_t)iter->_batch_kls[pos];
    *v = &iter->_batch_vals[off];
    *vl = len;
    return true;
}

/* Hands out the entry vtor_rd_batch_peek_inline_ found: the key, its value
 * (up to val_cap bytes; its whole length in *out_val_len) and the resume
 * point, as the full step would. */
static VTOR_SPEED_INLINE_ void vtor_rd_batch_take_inline_(vtor_raw_iter_t *iter, const uint8_t *k, uint8_t kl, const uint8_t *v,
                                       uint32_t vl, void *out_key, uint32_t key_cap, uint32_t *out_key_len,
                                       void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    if (out_val != NULL && val_cap > 0U && vl > 0U)
    {
        memcpy(out_val, v, vl < val_cap ? vl : val_cap);
    }
    if (out_key != NULL && kl > 0U && kl <= key_cap)
    {
        VTOR_COMPACT_OR_INLINE_(memcpy, vtor_rd_key_copy_)((uint8_t *)out_key, k, kl);
    }
    if (out_key_len != NULL)
    {
        *out_key_len = kl;
    }
    if (out_val_len != NULL)
    {
        *out_val_len = vl;
    }
    vtor_rd_hand_out_key_(iter, k, kl);
}

/* ---- Prefix and range scans --------------------------------------------------
 * Filters over the ascending raw scan. Both start at the first key that can
 * match (the prefix, or the lower bound), not at the smallest key of the
 * tree. A prefix or bound longer than any key is refused, never cut. */

/* A prefix scan's open; reopen: it starts in the leaf the iterator kept
 * (see vtor_prefix_scan_reopen_). */
static vtor_status_t vtor_rd_prefix_scan_start_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                                uint8_t replica_count, uint16_t root_sb_offset, uint16_t owner_id,
                                                const void *prefix, uint8_t prefix_len, vtor_prefix_iter_t *iter,
                                                bool reopen)
{
    vtor_status_t st;
    if (iter == NULL || prefix_len > VTOR_BETREE_MAX_PIVOT_BYTES || (prefix == NULL && prefix_len > 0U))
    {
        return VTOR_ERR_PARAM;
    }
    st = vtor_rd_scan_open_(txn, root_ref, replica_count, root_sb_offset, owner_id, &iter->_raw, reopen);
    if (st != VTOR_OK)
    {
        return st;
    }
    memset(iter->_prefix, 0, sizeof(iter->_prefix));
    if (prefix_len > 0U)
    {
        memcpy(iter->_prefix, prefix, prefix_len);
    }
    iter->_prefix_len = prefix_len;
#if !VTOR_COMPACT_CODE
    iter->_reopened = reopen ? 1U : 0U;
#endif
    return VTOR_OK;
}

vtor_status_t vtor_prefix_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                    uint16_t root_sb_offset, uint16_t owner_id, const void *prefix,
                                    uint8_t prefix_len, vtor_prefix_iter_t *iter)
{
    return vtor_rd_prefix_scan_start_(txn, root_ref, replica_count, root_sb_offset, owner_id, prefix, prefix_len,
                                      iter, false);
}

#if !VTOR_COMPACT_CODE
/* Whether the iterator's state belongs to a scan of the same tree in the
 * reader's snapshot txn reads now: a leaf it reached, with its key range,
 * is then still that snapshot's leaf of that range (a published snapshot
 * never changes). The writer's own transaction changes its tree in place
 * between reads of one commit sequence: never. */
static bool vtor_rd_scan_same_snapshot_(const vtor_txn_t *txn, const vtor_raw_iter_t *iter)
{
    return txn->sb != NULL && vtor_rd_txn_reads_snapshot_(txn) && iter->_opened_sb == txn->sb
           && iter->_opened_commit_seq == txn->sb->commit_seq;
}

vtor_status_t vtor_prefix_scan_reopen_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                       uint16_t root_sb_offset, uint16_t owner_id, const void *prefix,
                                       uint8_t prefix_len, vtor_prefix_iter_t *iter)
{
    const vtor_raw_iter_t *raw = iter != NULL ? &iter->_raw : NULL;
    /* The kept leaf serves only a prefix in the same tree of the same
     * snapshot, read the same way; anything else opens afresh. */
    bool keep = raw != NULL && txn != NULL && root_ref != NULL && txn->db != NULL
                && txn->db->init_magic == VTOR_INIT_MAGIC && prefix_len > 0U && raw->_has_leaf != 0U
                && raw->_reverse == 0U && raw->_root != 0U && raw->_root == root_ref->replicas[0]
                && raw->_owner_id == owner_id && raw->_replica_count == (replica_count == 0U ? 1U : replica_count)
                && vtor_rd_scan_same_snapshot_(txn, raw);
    return vtor_rd_prefix_scan_start_(txn, root_ref, replica_count, root_sb_offset, owner_id, prefix, prefix_len,
                                      iter, keep);
}

/* The first refill of a re-opened prefix scan, from the kept leaf when the
 * prefix lies in its range: the keys at or above the prefix start there
 * (the leaf holds every key of its range in this snapshot) and go on from
 * its hi, which is what a descent from the root would collect. A prefix
 * past the leaf starts in the child of the kept node above it that holds
 * the prefix, or else at the root. A prefix below the leaf, or a scan
 * outside the snapshot the leaf was found in: nothing is done and the step
 * descends as after any open. */
static vtor_status_t vtor_rd_prefix_refill_kept_(vtor_txn_t *txn, vtor_prefix_iter_t *piter,
                                                 const vtor_rd_bound_t *stop)
{
    vtor_raw_iter_t *iter = &piter->_raw;
    vtor_rd_bound_t lim;
    vtor_status_t st;
    piter->_reopened = 0U;
    if (txn == NULL || iter->_has_leaf == 0U || iter->_done != 0U || iter->_has_last != 0U || iter->_root == 0U
        || iter->_batch_count != 0U || piter->_prefix_len == 0U || txn->db == NULL
        || txn->db->init_magic != VTOR_INIT_MAGIC || !vtor_rd_scan_same_snapshot_(txn, iter))
    {
        return VTOR_OK;
    }
    if (vtor_betree_key_cmp_(piter->_prefix, piter->_prefix_len, iter->_leaf_lo, iter->_leaf_lo_kl) < 0)
    {
        return VTOR_OK;
    }
    vtor_rd_batch_clear_(iter);
    iter->_leaf_spent = 0U;
    memset(&lim, 0, sizeof(lim));
    memcpy(lim.key, piter->_prefix, piter->_prefix_len);
    lim.kl = piter->_prefix_len;
    lim.has = 1U;
    lim.inclusive = 1U;
    if (iter->_leaf_has_hi != 0U
        && vtor_betree_key_cmp_(piter->_prefix, piter->_prefix_len, iter->_leaf_hi, iter->_leaf_hi_kl) >= 0)
    {
        /* Past the leaf (prefixes that ascend, as an index join's outer
         * rows give them): a leaf after it under the node kept above it,
         * found without a descent from the root where the node holds it. */
        st = vtor_rd_scan_kept_children_(txn, iter, &lim, iter->_leaf_hi, iter->_leaf_hi_kl, stop);
    }
    else
    {
        /* The leaf was found in this snapshot's tree with this range, which
         * no write changes: its keys are not checked against the range
         * again. */
        st = vtor_rd_scan_from_kept_leaf_(txn, iter, &lim, stop, true);
    }
    st = vtor_rd_refill_finish_(txn, iter, stop, st);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (iter->_batch_count == 0U)
    {
        /* No key at or above the prefix short of its end. */
        iter->_done = 1U;
    }
    return VTOR_OK;
}
#endif

/* How the first n bytes of a key compare with a bound's n bytes. A scan asks
 * this of every key it hands out: in place, a word at a time; compact code
 * keeps the library's byte compare. */
static VTOR_SPEED_INLINE_ int vtor_rd_bound_cmp_(const uint8_t *k, const uint8_t *bound, uint32_t n)
{
#if VTOR_COMPACT_CODE
    return memcmp(k, bound, n);
#else
    return vtor_betree_bytes_cmp_(k, bound, n);
#endif
}

vtor_status_t vtor_prefix_scan_next(vtor_txn_t *txn, vtor_prefix_iter_t *iter, void *out_key, uint32_t key_cap,
                                    uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    vtor_rd_bound_t stop;
    const uint8_t *bk = NULL;
    const uint8_t *bv = NULL;
    uint8_t bkl = 0U;
    uint32_t bvl = 0U;
    if (iter == NULL || iter->_prefix_len > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return VTOR_ERR_PARAM;
    }
    /* Mostly the next key waits in the batch with the prefix: handed out
     * without the general step (which gives the same, as compact code has
     * it do). */
    if (!VTOR_COMPACT_CODE && vtor_rd_batch_peek_inline_(txn, &iter->_raw, &bk, &bkl, &bv, &bvl) && bkl >= iter->_prefix_len
        && vtor_rd_bound_cmp_(bk, iter->_prefix, iter->_prefix_len) == 0)
    {
        vtor_rd_batch_take_inline_(&iter->_raw, bk, bkl, bv, bvl, out_key, key_cap, out_key_len, out_val, val_cap,
                                   out_val_len);
        return VTOR_OK;
    }
    vtor_rd_prefix_stop_(iter->_prefix, iter->_prefix_len, &stop);
#if !VTOR_COMPACT_CODE
    if (iter->_reopened != 0U)
    {
        vtor_status_t st = vtor_rd_prefix_refill_kept_(txn, iter, &stop);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
#endif
    for (;;)
    {
        uint8_t k[2U * VTOR_BETREE_MAX_PIVOT_BYTES];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        int c;
        vtor_status_t st = vtor_rd_scan_next_(txn, &iter->_raw, iter->_prefix, iter->_prefix_len, &stop, k,
                                              (uint32_t)sizeof(k), &kl, out_val, val_cap, &vl, false);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (kl < iter->_prefix_len)
        {
            continue;
        }
        c = vtor_rd_bound_cmp_(k, iter->_prefix, iter->_prefix_len);
        if (c < 0)
        {
            continue;
        }
        if (c > 0)
        {
            return VTOR_DONE;
        }
        if (out_key != NULL && kl <= key_cap && kl > 0U)
        {
            memcpy(out_key, k, kl);
        }
        if (out_key_len != NULL)
        {
            *out_key_len = kl;
        }
        if (out_val_len != NULL)
        {
            *out_val_len = vl;
        }
        return VTOR_OK;
    }
}

#if VTOR_WITH_RANGE_SCAN
/* Range scans: only where a query of the schema reads a key range. */
vtor_status_t vtor_range_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                   uint16_t root_sb_offset, uint16_t owner_id, const void *lower,
                                   uint8_t lower_len, bool lower_inclusive, bool has_lower, const void *upper,
                                   uint8_t upper_len, bool upper_inclusive, bool has_upper,
                                   vtor_range_iter_t *iter)
{
    vtor_status_t st;
    if (iter == NULL || (has_lower && (lower_len > VTOR_BETREE_MAX_PIVOT_BYTES || (lower == NULL && lower_len > 0U)))
        || (has_upper && (upper_len > VTOR_BETREE_MAX_PIVOT_BYTES || (upper == NULL && upper_len > 0U))))
    {
        return VTOR_ERR_PARAM;
    }
    st = vtor_raw_scan_open(txn, root_ref, replica_count, root_sb_offset, owner_id, &iter->_raw);
    if (st != VTOR_OK)
    {
        return st;
    }
    memset(iter->_lower, 0, sizeof(iter->_lower));
    memset(iter->_upper, 0, sizeof(iter->_upper));
    iter->_has_lower = has_lower ? 1U : 0U;
    iter->_has_upper = has_upper ? 1U : 0U;
    iter->_lower_len = has_lower ? lower_len : 0U;
    iter->_upper_len = has_upper ? upper_len : 0U;
    iter->_lower_inclusive = lower_inclusive ? 1U : 0U;
    iter->_upper_inclusive = upper_inclusive ? 1U : 0U;
    if (iter->_lower_len > 0U)
    {
        memcpy(iter->_lower, lower, iter->_lower_len);
    }
    if (iter->_upper_len > 0U)
    {
        memcpy(iter->_upper, upper, iter->_upper_len);
    }
    memset(iter->_pad, 0, sizeof(iter->_pad));
    return VTOR_OK;
}

/* Where key k lies against a range scan's bounds: -1 below the lower bound
 * (skipped), 1 at or beyond the upper one (the scan ends), 0 inside. */
static VTOR_SPEED_INLINE_ int vtor_rd_range_admits_(const vtor_range_iter_t *iter, const uint8_t *k, uint32_t kl)
{
    if (iter->_has_lower != 0U)
    {
        int c;
        if (kl < iter->_lower_len)
        {
            return -1;
        }
        c = vtor_rd_bound_cmp_(k, iter->_lower, iter->_lower_len);
        if (c < 0 || (c == 0 && iter->_lower_inclusive == 0U))
        {
            return -1;
        }
    }
    if (iter->_has_upper != 0U)
    {
        int c;
        if (kl < iter->_upper_len)
        {
            return 1;
        }
        c = vtor_rd_bound_cmp_(k, iter->_upper, iter->_upper_len);
        if (c > 0 || (c == 0 && iter->_upper_inclusive == 0U))
        {
            return 1;
        }
    }
    return 0;
}

vtor_status_t vtor_range_scan_next(vtor_txn_t *txn, vtor_range_iter_t *iter, void *out_key, uint32_t key_cap,
                                   uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    vtor_rd_bound_t stop;
    const uint8_t *bk = NULL;
    const uint8_t *bv = NULL;
    uint8_t bkl = 0U;
    uint32_t bvl = 0U;
    if (iter == NULL || iter->_upper_len > VTOR_BETREE_MAX_PIVOT_BYTES || iter->_lower_len > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return VTOR_ERR_PARAM;
    }
    /* Mostly the next key waits in the batch inside the range (a speed
     * path, as for a prefix scan). */
    if (!VTOR_COMPACT_CODE && vtor_rd_batch_peek_inline_(txn, &iter->_raw, &bk, &bkl, &bv, &bvl) && vtor_rd_range_admits_(iter, bk, bkl) == 0)
    {
        vtor_rd_batch_take_inline_(&iter->_raw, bk, bkl, bv, bvl, out_key, key_cap, out_key_len, out_val, val_cap,
                                   out_val_len);
        return VTOR_OK;
    }
    /* A key is taken while its first _upper_len bytes are below the upper
     * bound (or equal, inclusive): keys from the bound on (exclusive), or
     * from the bound's prefix successor on (inclusive), end the scan. */
    memset(&stop, 0, sizeof(stop));
    if (iter->_has_upper != 0U && iter->_upper_len > 0U)
    {
        uint32_t n = iter->_upper_len;
        if (iter->_upper_inclusive != 0U)
        {
            while (n > 0U && iter->_upper[n - 1U] == 0xFFU)
            {
                n--;
            }
        }
        if (n > 0U)
        {
            memcpy(stop.key, iter->_upper, n);
            if (iter->_upper_inclusive != 0U)
            {
                stop.key[n - 1U]++;
            }
            stop.kl = (uint8_t)n;
            stop.has = 1U;
        }
    }
    for (;;)
    {
        uint8_t k[2U * VTOR_BETREE_MAX_PIVOT_BYTES];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        int admits;
        vtor_status_t st = vtor_rd_scan_next_(txn, &iter->_raw, iter->_has_lower != 0U ? iter->_lower : NULL,
                                              iter->_lower_len, &stop, k, (uint32_t)sizeof(k), &kl, out_val, val_cap,
                                              &vl, false);
        if (st != VTOR_OK)
        {
            return st;
        }
        admits = vtor_rd_range_admits_(iter, k, kl);
        if (admits < 0)
        {
            continue;
        }
        if (admits > 0)
        {
            return VTOR_DONE;
        }
        if (out_key != NULL && kl <= key_cap && kl > 0U)
        {
            memcpy(out_key, k, kl);
        }
        if (out_key_len != NULL)
        {
            *out_key_len = kl;
        }
        if (out_val_len != NULL)
        {
            *out_val_len = vl;
        }
        return VTOR_OK;
    }
}
#endif /* VTOR_WITH_RANGE_SCAN */
