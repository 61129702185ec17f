/* tree/lookup.c: the tree's read side up to the point lookup: shared read
 * helpers, overflow chains for values too large for a leaf record, pivot
 * routing and the lookups (in vtor_runtime.c, after the insert code).
 * Holes: none. */
#define VTOR_TREE_STANDALONE_HAS_ROUTE
#include "tree/shrink.c"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree read side: shared helpers ---------------------------------------- */

/* A tree block that could not be read or holds what no writer writes: the
 * application hears of it before the caller gets the error. */
static void vtor_rd_report_(vtor_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    vtor_report_tree_damage_(db, owner_id, block_id);
}

/* Status of a failed cache read of a tree block. Busy is only contention;
 * a failed read of the device is the caller's VTOR_ERR_IO (the block may
 * read again: nothing is lost yet); anything else means the block holds
 * what no writer wrote, and is reported. */
static vtor_status_t vtor_rd_read_failed_(vtor_db_t *db, uint16_t owner_id, vtor_rcache_status_t cst, uint64_t block_id)
{
    if (cst == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cst == VTOR_CACHE_ERR_PARAM)
    {
        return VTOR_ERR_PARAM;
    }
    if (cst == VTOR_CACHE_ERR_IO)
    {
        return VTOR_ERR_IO;
    }
    vtor_rd_report_(db, owner_id, block_id);
    return VTOR_ERR_CORRUPT;
}

/* ---- Node access under the cache lock -----------------------------------------
 * The read side takes a node's records straight out of its cache slot under
 * one hold of the cache lock: one slot lookup per node instead of one per
 * record, and no second checksum pass over records the cache checked when it
 * loaded the block (or built itself on append). The visibility rule is
 * evaluated on the slot's own baseline and marker list, the data the cache's
 * visibility query answers from. Nothing is reported while the lock is held:
 * the report takes it. */

static bool vtor_rd_leaf_parse_(uint8_t type, const uint8_t *p, uint16_t len, uint8_t replica_count,
                                const uint8_t **key, uint8_t *kl, const uint8_t **val, uint16_t *vl,
                                const uint8_t **ovf);
static bool vtor_rd_is_leaf_type_(uint8_t type);

/* The key of a leaf record whose payload (len bytes) follows the leaf
 * codecs' length rules, inlined for the walks over a whole node (its sorted
 * run and its key order); vtor_rd_leaf_parse_ adds the value to it. False
 * for a payload no writer produces. */
static inline bool vtor_rd_leaf_key_(uint8_t type, const uint8_t *p, uint32_t len, uint8_t replica_count,
                                     const uint8_t **out_key, uint8_t *out_kl)
{
    uint32_t k;
    if (len < 1U)
    {
        return false;
    }
    k = p[0];
    if (k > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    if (type == (uint8_t)VTOR_REC_LEAF_INSERT)
    {
        if (len < 3U || 3U + k + vtor_leaf_value_length_get_(p) != len)
        {
            return false;
        }
        *out_key = p + 3;
    }
    else if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
    {
        if (1U + k != len)
        {
            return false;
        }
        *out_key = p + 1;
    }
    else if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        uint32_t r = VTOR_OVF_REF_BYTES(replica_count);
        if (len < 1U + r || 1U + k + r != len)
        {
            return false;
        }
        *out_key = p + 1;
    }
    else
    {
        return false;
    }
    *out_kl = (uint8_t)k;
    return true;
}

/* Record i of a cached node, when its header and payload lie inside the
 * block: *out_rec points at its header, *out_len is its payload length. */
static bool vtor_rd_slot_rec_span_(const vtor_rcache_slot_t *slot, uint32_t i, const uint8_t **out_rec,
                                   uint32_t *out_len)
{
    uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
    const uint8_t *rec;
    uint32_t len;
    if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
    {
        return false;
    }
    rec = slot->data + off;
    len = vtor_record_length_get_(rec);
    if (len > VTOR_BLOCK_SIZE - off - VTOR_RECORD_OVERHEAD)
    {
        return false;
    }
    *out_rec = rec;
    *out_len = len;
    return true;
}

/* Whether a pivot record of payload length len holds a key of at most
 * VTOR_BETREE_MAX_PIVOT_BYTES bytes and exactly one child reference. */
static bool vtor_rd_pivot_well_formed_(const vtor_rcache_slot_t *slot, const uint8_t *rec, uint32_t len)
{
    uint32_t kl = rec[VTOR_RECORD_HEADER_BYTES];
    return len >= 1U && kl <= VTOR_BETREE_MAX_PIVOT_BYTES && 1U + kl + VTOR_FAT_PTR_BYTES(slot->replica_count) == len;
}

/* Key of record i of a node, for the sorted run: a well-formed pivot, or a
 * well-formed leaf record with a key of 1 to VTOR_BETREE_MAX_PIVOT_BYTES
 * bytes; *out_leaf tells which. False for anything else. */
static bool vtor_rd_run_record_(const vtor_rcache_slot_t *slot, uint32_t i, uint64_t *out_seq, bool *out_leaf,
                                const uint8_t **out_key, uint8_t *out_kl)
{
    const uint8_t *rec;
    uint32_t len;
    if (!vtor_rd_slot_rec_span_(slot, i, &rec, &len))
    {
        return false;
    }
    *out_seq = vtor_rf_get_u64_(rec + 3);
    if (rec[0] == (uint8_t)VTOR_REC_INTERNAL_PIVOT)
    {
        if (!vtor_rd_pivot_well_formed_(slot, rec, len))
        {
            return false;
        }
        *out_leaf = false;
        *out_key = rec + VTOR_RECORD_HEADER_BYTES + 1U;
        *out_kl = rec[VTOR_RECORD_HEADER_BYTES];
        return true;
    }
    if (!vtor_rd_leaf_key_(rec[0], rec + VTOR_RECORD_HEADER_BYTES, len, slot->replica_count, out_key, out_kl)
        || *out_kl == 0U)
    {
        return false;
    }
    *out_leaf = true;
    return true;
}

static uint8_t vtor_rd_run_key_(const vtor_rcache_slot_t *slot, uint32_t i, const uint8_t **out_key);

/* Whether key a lies below key b: their first eight bytes decide as two
 * words when they differ (they mostly do between neighbours of a node, whose
 * keys often share their first four). */
static inline bool vtor_rd_key_below_(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen)
{
    uint32_t i;
    for (i = 0U; i < 8U && alen >= i + 4U && blen >= i + 4U; i += 4U)
    {
        uint32_t x = vtor_betree_key_word_(a + i);
        uint32_t y = vtor_betree_key_word_(b + i);
        if (x != y)
        {
            return x < y;
        }
    }
    if (alen == i && blen == i)
    {
        /* The same key of one or two words. */
        return false;
    }
    return vtor_betree_key_cmp_(a, alen, b, blen) < 0;
}

/* Grows a node's sorted run over the records that arrived since it was last
 * grown (lock held): records of record 0's kind and sequence whose keys go
 * on ascending. The first record that does not ends the run for good.
 * Compact code grows none: a run of 0 sends its readers through every
 * record, newest first, which is what they do past a run. */
static void vtor_rd_slot_run_extend_(vtor_rcache_slot_t *slot)
{
    uint64_t seq0 = 0U;
    bool leaf0 = false;
    const uint8_t *prev = NULL;
    uint8_t prev_kl = 0U;
    uint32_t i = slot->sorted_run_;
    uint32_t n = slot->valid_records < VTOR_MAX_RECORDS_PER_BLOCK ? slot->valid_records : VTOR_MAX_RECORDS_PER_BLOCK;
#if VTOR_COMPACT_CODE
    return;
#endif
    if (!slot->sorted_open_ || i >= n)
    {
        return;
    }
    if (slot->replica_count == 0U || slot->replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        slot->sorted_open_ = false;
        return;
    }
    if (i > 0U)
    {
        /* The run so far holds only well-formed records of one kind and
         * sequence: its last record gives them and the key to go on from. */
        const uint8_t *last = slot->data + VTOR_RCACHE_REC_OFF_(slot, i - 1U);
        seq0 = vtor_rf_get_u64_(last + 3);
        leaf0 = last[0] != (uint8_t)VTOR_REC_INTERNAL_PIVOT;
        prev_kl = vtor_rd_run_key_(slot, i - 1U, &prev);
    }
    for (; i < n; i++)
    {
        uint64_t seq = 0U;
        bool leaf = false;
        const uint8_t *k = NULL;
        uint8_t kl = 0U;
        if (!vtor_rd_run_record_(slot, i, &seq, &leaf, &k, &kl)
            || (i > 0U && (seq != seq0 || leaf != leaf0 || !vtor_rd_key_below_(prev, prev_kl, k, kl))))
        {
            slot->sorted_open_ = false;
            return;
        }
        seq0 = seq;
        leaf0 = leaf;
        prev = k;
        prev_kl = kl;
        slot->sorted_run_ = i + 1U;
    }
}

/* The sorted run of a node for reads with this replica count and record
 * count (lock held): 0 when the run was worked out for another count. */
static uint32_t vtor_rd_slot_run_(const vtor_rcache_slot_t *slot, uint8_t replica_count, uint32_t count)
{
#if VTOR_COMPACT_CODE
    (void)slot;
    (void)replica_count;
    (void)count;
    return 0U;
#else
    if (slot->replica_count != replica_count)
    {
        return 0U;
    }
    return slot->sorted_run_ < count ? slot->sorted_run_ : count;
#endif
}

/* Key of record i of a sorted run (which holds only well-formed records). */
static uint8_t vtor_rd_run_key_(const vtor_rcache_slot_t *slot, uint32_t i, const uint8_t **out_key)
{
    const uint8_t *rec = slot->data + VTOR_RCACHE_REC_OFF_(slot, i);
    const uint8_t *p = rec + VTOR_RECORD_HEADER_BYTES;
    *out_key = p + (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT ? 3U : 1U);
    return p[0];
}

/* Bisection of a sorted run: the first record whose key lies above key, or
 * at or above it when at_or_above; run when there is none. */
static uint32_t vtor_rd_run_search_(const vtor_rcache_slot_t *slot, uint32_t run, const uint8_t *key, uint32_t kl,
                                    bool at_or_above)
{
    uint32_t lo = 0U;
    uint32_t hi = run;
    while (lo < hi)
    {
        uint32_t mid = lo + ((hi - lo) >> 1);
        const uint8_t *mk = NULL;
        uint8_t mkl = vtor_rd_run_key_(slot, mid, &mk);
        int c = vtor_betree_key_cmp_(mk, mkl, key, kl);
        if (c < 0 || (c == 0 && !at_or_above))
        {
            lo = mid + 1U;
        }
        else
        {
            hi = mid;
        }
    }
    return lo;
}

/* ---- Key order of a cached node ------------------------------------------------
 * Every node keeps, in its cache slot, the numbers of its key records sorted
 * by key (records of equal keys in record order): pivots in an internal
 * node, leaf records with a key of 1 to VTOR_BETREE_MAX_PIVOT_BYTES bytes in
 * a leaf. Reads bisect it, then test visibility only on the records of the
 * key they land on. It is grown under the cache lock as records arrive (a
 * node only takes appends while its image is cached). A node that holds a
 * record of its kind that no writer produces keeps no order: reads then go
 * through its records one by one and meet the damage where it matters. Its
 * kinds, VTOR_RD_ORDER_*, are defined in tree/node.c. */

/* Key of record r of a node whose order holds it (which holds only
 * well-formed records). */
static uint8_t vtor_rd_rec_key_(const vtor_rcache_slot_t *slot, uint32_t r, const uint8_t **out_key)
{
    const uint8_t *rec = slot->data + VTOR_RCACHE_REC_OFF_(slot, r);
    const uint8_t *p = rec + VTOR_RECORD_HEADER_BYTES;
    *out_key = p + (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT ? 3U : 1U);
    return p[0];
}

/* Sequence of record r (well-formed, as above). */
static uint64_t vtor_rd_rec_seq_(const vtor_rcache_slot_t *slot, uint32_t r)
{
    return vtor_rf_get_u64_(slot->data + VTOR_RCACHE_REC_OFF_(slot, r) + 3U);
}

/* Entry j of a node's order as kept (compact code keeps no order: this
 * never runs there), its record number, and whether the entry holds the
 * same key as entry j - 1. */
static uint32_t vtor_rd_order_pos_(const vtor_rcache_slot_t *slot, uint32_t j)
{
    (void)j;
    return VTOR_COMPACT_OR_INLINE_(((void)slot, 0U), (uint32_t)slot->key_order_pos_[j]);
}

static uint32_t vtor_rd_order_rec_(const vtor_rcache_slot_t *slot, uint32_t j)
{
    return vtor_rd_order_pos_(slot, j) & ~(uint32_t)VTOR_RCACHE_POS_FLAG;
}

static bool vtor_rd_order_same_(const vtor_rcache_slot_t *slot, uint32_t j)
{
    return (vtor_rd_order_pos_(slot, j) & (uint32_t)VTOR_RCACHE_POS_FLAG) != 0U;
}

/* The window of a key: its four bytes from offset c on, 0 past its end. Two
 * keys that share their first c bytes and have different windows compare as
 * their windows do (a byte past a key's end counts as 0, and on equal bytes
 * the shorter key comes first, so a difference there still orders them). */
static inline uint32_t vtor_rd_key_window_(const uint8_t *key, uint32_t kl, uint32_t c)
{
    uint32_t b0;
    uint32_t b1;
    uint32_t b2;
    uint32_t b3;
    if (kl >= c + 4U)
    {
        return vtor_betree_key_word_(key + c);
    }
    if (kl >= 4U && kl > c)
    {
        /* The key's last four bytes, moved up past the bytes before c. */
        return vtor_betree_key_word_(key + kl - 4U) << (8U * (c + 4U - kl));
    }
    b0 = kl > c ? key[c] : 0U;
    b1 = kl > c + 1U ? key[c + 1U] : 0U;
    b2 = kl > c + 2U ? key[c + 2U] : 0U;
    b3 = kl > c + 3U ? key[c + 3U] : 0U;
    return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}

/* Compact code builds no order, so its slots keep no windows: these never
 * run there. */
static uint32_t vtor_rd_order_win_(const vtor_rcache_slot_t *slot, uint32_t j)
{
    (void)j;
    return VTOR_COMPACT_OR_INLINE_(((void)slot, 0U), slot->key_order_win_[j]);
}

static void vtor_rd_order_set_(vtor_rcache_slot_t *slot, uint32_t j, uint32_t pos, uint32_t w)
{
#if VTOR_COMPACT_CODE
    (void)slot;
    (void)j;
    (void)pos;
    (void)w;
#else
    slot->key_order_pos_[j] = (vtor_rcache_pos_t)pos;
    slot->key_order_win_[j] = w;
#endif
}

/* Puts an entry at j of a node's order, the entries from j on moving up one. */
static void vtor_rd_order_insert_(vtor_rcache_slot_t *slot, uint32_t j, uint32_t pos, uint32_t w)
{
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    if (j < m)
    {
#if !VTOR_COMPACT_CODE
        memmove(&slot->key_order_win_[j + 1U], &slot->key_order_win_[j], (m - j) * sizeof(slot->key_order_win_[0]));
        memmove(&slot->key_order_pos_[j + 1U], &slot->key_order_pos_[j], (m - j) * sizeof(slot->key_order_pos_[0]));
#endif
    }
    vtor_rd_order_set_(slot, j, pos, w);
    slot->key_order_count_ = m + 1U;
}

/* Where a key stands against the node's common prefix: -1 below every
 * non-empty key of the order, 1 above all of them, 0 when it starts with
 * the prefix (so windows decide against each entry). */
static inline int vtor_rd_order_common_cmp_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl)
{
    uint32_t c = slot->key_common_len_;
    uint32_t n = kl < c ? kl : c;
    int side;
    if (n <= 4U && kl >= 4U && sizeof(slot->key_common_) >= 4U)
    {
        /* The prefix mostly ends inside the first word: that word of both,
         * the bytes past the prefix masked off. */
        uint32_t mask = (uint32_t)(UINT64_C(0xFFFFFFFF00000000) >> (8U * n));
        uint32_t x = vtor_betree_key_word_(key) & mask;
        uint32_t y = vtor_betree_key_word_(slot->key_common_) & mask;
        side = x == y ? 0 : (x < y ? -1 : 1);
    }
    else
    {
        side = vtor_betree_bytes_cmp_(key, slot->key_common_, n);
    }
    if (side != 0)
    {
        return side;
    }
    /* A proper prefix of the common bytes is shorter than every key. */
    return kl < c ? -1 : 0;
}

/* Entry j of the order against a key of window w that starts with the
 * common prefix: the windows decide unless they are equal. */
static int vtor_rd_order_cmp_(const vtor_rcache_slot_t *slot, uint32_t j, const uint8_t *key, uint32_t kl, uint32_t w)
{
    uint32_t ew = vtor_rd_order_win_(slot, j);
    const uint8_t *mk = NULL;
    uint8_t mkl;
    if (ew != w)
    {
        return ew < w ? -1 : 1;
    }
    mkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &mk);
    return vtor_betree_key_cmp_(mk, mkl, key, kl);
}

/* Whether record i belongs in the order of a node of the given kind: *out_in
 * tells whether it does; false for a record of that kind that no writer
 * produces (or one that is not there). */
static bool vtor_rd_order_record_(const vtor_rcache_slot_t *slot, uint32_t i, uint8_t kind, bool *out_in)
{
    const uint8_t *rec;
    uint32_t len;
    *out_in = false;
    if (!vtor_rd_slot_rec_span_(slot, i, &rec, &len))
    {
        return false;
    }
    if (kind == VTOR_RD_ORDER_INTERNAL)
    {
        if (rec[0] != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
        {
            return true;
        }
        if (!vtor_rd_pivot_well_formed_(slot, rec, len))
        {
            return false;
        }
        *out_in = true;
        return true;
    }
    if (!vtor_rd_is_leaf_type_(rec[0]))
    {
        return true;
    }
    {
        const uint8_t *k = NULL;
        uint8_t kl = 0U;
        if (!vtor_rd_leaf_key_(rec[0], rec + VTOR_RECORD_HEADER_BYTES, len, slot->replica_count, &k, &kl))
        {
            return false;
        }
        /* No lookup asks for an empty key and no scan returns one. */
        *out_in = kl > 0U;
    }
    return true;
}

static uint32_t vtor_rd_order_search_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl,
                                      bool at_or_above);

/* Whether a node holds a commit marker of seq (lock held). */
static bool vtor_rd_marker_seen_(const vtor_rcache_slot_t *slot, uint64_t seq)
{
    return VTOR_COMPACT_OR_INLINE_(vtor_cache_marker_seen, vtor_rcache_marker_seen_)(slot, seq);
}

/* The first build of a node's order takes the node's sorted run, grown
 * first (lock held; the order is empty): its records are well-formed
 * records of the node's kind with strictly ascending keys, so entry j is
 * record j, no two keys are equal, only record 0 can hold the empty key,
 * and the common prefix of all its keys is that of the first and the last.
 * Returns the number of records taken, at most n. */
static uint32_t vtor_rd_order_from_run_(vtor_rcache_slot_t *slot, uint32_t n)
{
    uint32_t run;
    uint32_t e = 0U;
    uint32_t c = 0U;
    uint32_t j;
    const uint8_t *first = NULL;
    const uint8_t *last = NULL;
    uint8_t fl;
    uint8_t ll;
    vtor_rd_slot_run_extend_(slot);
    run = slot->sorted_run_ < n ? slot->sorted_run_ : n;
    /* The order's entries stay clear of the markers' record numbers. */
    if (run == 0U || run > VTOR_RCACHE_ORDER_MAX_ || run + (uint32_t)slot->markers_count > (uint32_t)VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return 0U;
    }
    if (vtor_rd_rec_key_(slot, 0U, &first) == 0U)
    {
        vtor_rd_order_set_(slot, 0U, 0U, 0U);
        e = 1U;
    }
    if (run > e)
    {
        fl = vtor_rd_rec_key_(slot, e, &first);
        ll = vtor_rd_rec_key_(slot, run - 1U, &last);
        while (c < fl && c < ll && first[c] == last[c])
        {
            c++;
        }
        memcpy(slot->key_common_, first, c);
        slot->key_common_len_ = (uint8_t)c;
    }
    for (j = e; j < run; j++)
    {
        const uint8_t *k = NULL;
        uint8_t kl = vtor_rd_rec_key_(slot, j, &k);
        vtor_rd_order_set_(slot, j, j, vtor_rd_key_window_(k, kl, c));
    }
    slot->key_order_empty_ = e;
    slot->key_order_count_ = run;
    return run;
}

static uint32_t vtor_rd_order_stretch_search_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl,
                                              bool at_or_above, uint32_t lo, uint32_t end);

/* Where a key of window w that starts with the node's common prefix goes
 * into the order (lock held): after every entry whose key lies at or below
 * it, among entries e to m - 1 (those past the empty keys). The windows
 * decide, as one bisection without branches; only keys of the same window
 * are compared, by a bisection of their stretch. */
static uint32_t vtor_rd_order_place_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl, uint32_t w,
                                     uint32_t e, uint32_t m)
{
    uint32_t hi = e;
    uint32_t lo;
    uint32_t n = m - e;
    if (n == 0U)
    {
        return m;
    }
    /* Entries before hi + n hold windows above w from the first that does
     * on; hi ends on the first of them (m when there is none). */
    while (n > 1U)
    {
        uint32_t half = n >> 1;
        hi = vtor_rd_order_win_(slot, hi + half) <= w ? hi + half : hi;
        n -= half;
    }
    hi += vtor_rd_order_win_(slot, hi) <= w ? 1U : 0U;
    if (hi == e || vtor_rd_order_win_(slot, hi - 1U) != w)
    {
        return hi;
    }
    /* The stretch of window w ends at hi: where it starts, then the keys. */
    lo = e;
    n = hi - e;
    while (n > 1U)
    {
        uint32_t half = n >> 1;
        lo = vtor_rd_order_win_(slot, lo + half) < w ? lo + half : lo;
        n -= half;
    }
    lo += vtor_rd_order_win_(slot, lo) < w ? 1U : 0U;
    return vtor_rd_order_stretch_search_(slot, key, kl, false, lo, hi);
}

/* Grows a node's key order over the records that arrived since the last
 * look (lock held, or the slot reserved by a reader's load without the
 * lock). Compact code builds none: the order is a speed path, and every
 * search has the record walk that serves a node without one. */
static void vtor_rd_order_extend_(vtor_rcache_slot_t *slot)
{
    uint32_t n = slot->valid_records < VTOR_MAX_RECORDS_PER_BLOCK ? slot->valid_records : VTOR_MAX_RECORDS_PER_BLOCK;
    uint32_t i = VTOR_RCACHE_ORDER_SEEN_(slot);
    bool restarted = false;
    uint8_t kind;
#if VTOR_COMPACT_CODE
    return;
#endif
    if (i > n)
    {
        /* Records were taken back out of the image: start again. */
        slot->key_order_count_ = 0U;
        slot->key_order_seen_ = 0U;
        slot->key_order_kind_ = VTOR_RD_ORDER_UNKNOWN;
        i = 0U;
        restarted = true;
    }
    kind = VTOR_RCACHE_ORDER_KIND_(slot);
    if (kind == VTOR_RD_ORDER_NONE || i >= n)
    {
        return;
    }
    if (kind == VTOR_RD_ORDER_UNKNOWN)
    {
        uint32_t off = VTOR_RCACHE_REC0_OFF_(slot);
        uint8_t t0 = off <= VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD ? slot->data[off] : 0U;
        kind = VTOR_RD_ORDER_NONE;
        if (slot->replica_count > 0U && slot->replica_count <= VTOR_MAX_DATA_REPLICAS)
        {
            if (t0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT)
            {
                kind = VTOR_RD_ORDER_INTERNAL;
            }
            else if (vtor_rd_is_leaf_type_(t0))
            {
                kind = VTOR_RD_ORDER_LEAF;
            }
        }
        slot->key_order_kind_ = kind;
        slot->key_order_empty_ = 0U;
        slot->key_common_len_ = 0U;
        if (kind == VTOR_RD_ORDER_NONE)
        {
            return;
        }
        if (!restarted)
        {
            i = vtor_rd_order_from_run_(slot, n);
        }
    }
    for (; i < n; i++)
    {
        bool in = false;
        const uint8_t *k = NULL;
        uint8_t kl;
        uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
        uint32_t e = slot->key_order_empty_;
        uint32_t lo;
        bool same;
        uint32_t w = 0U;
        if (!vtor_rd_order_record_(slot, i, kind, &in))
        {
            slot->key_order_kind_ = VTOR_RD_ORDER_NONE;
            slot->key_order_count_ = 0U;
            return;
        }
        if (!in)
        {
            continue;
        }
        if (m >= VTOR_RCACHE_ORDER_MAX_ || m + (uint32_t)slot->markers_count >= (uint32_t)VTOR_MAX_RECORDS_PER_BLOCK)
        {
            /* No room beside the markers' record numbers (or more keys than
             * a well-formed node holds): no order. */
            slot->key_order_kind_ = VTOR_RD_ORDER_NONE;
            slot->key_order_count_ = 0U;
            return;
        }
        kl = vtor_rd_rec_key_(slot, i, &k);
        if (kl == 0U)
        {
            /* The leftmost pivot: after the empty keys already held. */
            lo = e;
            same = e > 0U;
            slot->key_order_empty_ = e + 1U;
        }
        else
        {
            if (e == m)
            {
                /* The first key sets the common prefix. */
                memcpy(slot->key_common_, k, kl);
                slot->key_common_len_ = kl;
            }
            else
            {
                uint32_t c = slot->key_common_len_;
                uint32_t n2 = 0U;
                while (n2 < c && n2 < kl && slot->key_common_[n2] == k[n2])
                {
                    n2++;
                }
                if (n2 < c)
                {
                    /* The common prefix shrinks: every window moves. */
                    uint32_t j;
                    slot->key_common_len_ = (uint8_t)n2;
                    for (j = e; j < m; j++)
                    {
                        const uint8_t *jk = NULL;
                        uint8_t jkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &jk);
                        vtor_rd_order_set_(slot, j, vtor_rd_order_pos_(slot, j), vtor_rd_key_window_(jk, jkl, n2));
                    }
                }
            }
            w = vtor_rd_key_window_(k, kl, slot->key_common_len_);
            /* After every record of an equal or lower key: most records
             * arrive in ascending key order (compaction, ascending appends). */
            if (m > e && vtor_rd_order_cmp_(slot, m - 1U, k, kl, w) <= 0)
            {
                lo = m;
            }
            else
            {
                lo = vtor_rd_order_place_(slot, k, kl, w, e, m);
            }
            same = lo > e && vtor_rd_order_cmp_(slot, lo - 1U, k, kl, w) == 0;
        }
        vtor_rd_order_insert_(slot, lo, i | (same ? (uint32_t)VTOR_RCACHE_POS_FLAG : 0U), w);
    }
    slot->key_order_seen_ = n;
}

/* A record the writer appended to a leaf whose key order was current when
 * the writer located the record's key there (lock held): the key's records
 * end before entry at, so the new one, the key's latest, goes there with
 * the window of the key's other entries. The next read then finds the order
 * current instead of placing the record by a search of its own. Nothing is
 * done unless the order is still the one the locate searched, rec is the
 * only record it has not seen, and entry at - 1 holds the key; the next
 * read then takes the record the usual way. */
#if !VTOR_COMPACT_CODE
static void vtor_rd_order_note_append_(vtor_rcache_slot_t *slot, uint32_t at, uint32_t rec, const uint8_t *key, uint32_t kl)
{
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    const uint8_t *k = NULL;
    uint8_t l;
    if (VTOR_RCACHE_ORDER_KIND_(slot) != VTOR_RD_ORDER_LEAF || VTOR_RCACHE_ORDER_SEEN_(slot) != rec || slot->valid_records != rec + 1U ||
        at == 0U || at > m || m >= VTOR_RCACHE_ORDER_MAX_ || m + (uint32_t)slot->markers_count >= (uint32_t)VTOR_MAX_RECORDS_PER_BLOCK ||
        (at < m && vtor_rd_order_same_(slot, at)))
    {
        return;
    }
    l = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, at - 1U), &k);
    if (vtor_betree_key_cmp_(k, l, key, kl) != 0)
    {
        return;
    }
    vtor_rd_order_insert_(slot, at, rec | (uint32_t)VTOR_RCACHE_POS_FLAG, vtor_rd_order_win_(slot, at - 1U));
    slot->key_order_seen_ = rec + 1U;
}
#endif

/* Whether reads with this replica count may use the node's order, and the
 * node is of this kind (lock held). */
static bool vtor_rd_order_usable_(const vtor_rcache_slot_t *slot, uint8_t replica_count, uint8_t kind)
{
#if VTOR_COMPACT_CODE
    /* Compact code builds no order (vtor_rd_order_extend_). */
    (void)slot;
    (void)replica_count;
    (void)kind;
    return false;
#else
    return slot->replica_count == replica_count && VTOR_RCACHE_ORDER_KIND_(slot) == kind
           && VTOR_RCACHE_ORDER_SEEN_(slot) >= slot->valid_records;
#endif
}

/* A test that fails only now and then, where a compiler would otherwise
 * judge the path it guards cold and keep it small (calls instead of code in
 * place). */
#if (defined(__GNUC__) || defined(__clang__)) && !VTOR_COMPACT_CODE
#define VTOR_RD_RARELY_(c) __builtin_expect(!!(c), 0)
#else
#define VTOR_RD_RARELY_(c) (c)
#endif

/* (The search of a node's order is the inner loop of every descent: kept
 * in its callers.) Where the stretch of a key's window starts in a node's
 * order, for a key of 1 or more bytes: *out_lo is the first entry whose key is not below it
 * by the window alone, *out_w the key's window. True when entry *out_lo
 * holds that window (the stretch is not empty); false when *out_lo alone
 * decides: every key before it lies below the key, every key from it on
 * above. The empty key lies below every other key (the first
 * key_order_empty_ entries). */
static VTOR_SPEED_INLINE_ bool vtor_rd_order_stretch_lo_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl,
                                                      uint32_t *out_lo, uint32_t *out_w)
{
    uint32_t lo = slot->key_order_empty_;
    uint32_t hi = VTOR_RCACHE_ORDER_COUNT_(slot);
    uint32_t w;
    uint32_t n;
    int side;
    *out_w = 0U;
    if (lo >= hi)
    {
        *out_lo = hi;
        return false;
    }
    side = vtor_rd_order_common_cmp_(slot, key, kl);
    if (side != 0)
    {
        *out_lo = side < 0 ? lo : hi;
        return false;
    }
    w = vtor_rd_key_window_(key, kl, slot->key_common_len_);
    /* A bisection without branches on the windows: a probe's outcome is a
     * coin toss, so a branch on it would be mispredicted every other step,
     * which costs more than waiting for lines that are in the cache or on
     * their way (a leaf's order is asked for before). Entries before lo
     * lie below w, those from lo + n on do not. */
    n = hi - lo;
    while (n > 1U)
    {
        uint32_t half = n >> 1;
        lo = vtor_rd_order_win_(slot, lo + half) < w ? lo + half : lo;
        n -= half;
    }
    lo += vtor_rd_order_win_(slot, lo) < w ? 1U : 0U;
    *out_lo = lo;
    *out_w = w;
    return lo < hi && vtor_rd_order_win_(slot, lo) == w;
}

/* The end of the stretch of window w that starts at entry lo: a doubling
 * step, then halving back. */
static inline uint32_t vtor_rd_order_stretch_end_(const vtor_rcache_slot_t *slot, uint32_t w, uint32_t lo)
{
    uint32_t hi = VTOR_RCACHE_ORDER_COUNT_(slot);
    uint32_t in = lo;
    uint32_t end = lo + 1U;
    uint32_t step = 1U;
    while (end < hi && vtor_rd_order_win_(slot, end) == w)
    {
        in = end;
        step <<= 1;
        end = hi - in > step ? in + step : hi;
    }
    in++;
    while (in < end)
    {
        uint32_t mid = in + ((end - in) >> 1);
        if (vtor_rd_order_win_(slot, mid) == w)
        {
            in = mid + 1U;
        }
        else
        {
            end = mid;
        }
    }
    return end;
}

/* The entries of a node's order that may hold key: *out_lo is the first
 * whose key is not below it by the window alone, *out_end the first from
 * which on every key lies above it. Windows rise with the keys, so those of
 * the key's window form one stretch. */
static inline void vtor_rd_order_stretch_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl,
                                          uint32_t *out_lo, uint32_t *out_end)
{
    uint32_t w = 0U;
    if (kl == 0U)
    {
        *out_lo = 0U;
        *out_end = slot->key_order_empty_;
        return;
    }
    *out_end = vtor_rd_order_stretch_lo_(slot, key, kl, out_lo, &w) ? vtor_rd_order_stretch_end_(slot, w, *out_lo)
                                                                     : *out_lo;
}

/* Bisection of the keys of entries [lo, end) of a node's order, a stretch
 * of vtor_rd_order_stretch_: the first entry whose key lies above key, or at
 * or above it when at_or_above; end when there is none. */
static uint32_t vtor_rd_order_stretch_search_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl,
                                              bool at_or_above, uint32_t lo, uint32_t end)
{
    while (lo < end)
    {
        uint32_t mid = lo + ((end - lo) >> 1);
        const uint8_t *mk = NULL;
        uint8_t mkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, mid), &mk);
        int c = vtor_betree_key_cmp_(mk, mkl, key, kl);
        if (c < 0 || (c == 0 && !at_or_above))
        {
            lo = mid + 1U;
        }
        else
        {
            end = mid;
        }
    }
    return lo;
}

/* Whether the key of entry j of a node's order lies at or above (above,
 * without at_or_above) a key of length kl that ends inside the window they
 * share (see vtor_rd_order_search_). */
static inline bool vtor_rd_order_len_past_(const vtor_rcache_slot_t *slot, uint32_t j, uint32_t kl, bool at_or_above)
{
    const uint8_t *mk = NULL;
    uint32_t mkl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, j), &mk);
    return at_or_above ? mkl >= kl : mkl > kl;
}

/* vtor_rd_order_search_ within the stretch of window w that starts at entry
 * lo. When the key ends inside its window (within 4 bytes past the common
 * prefix), every key of the stretch holds the key's bytes, with zeros up to
 * the window's end where it is shorter: a shorter one is a prefix of the
 * key, a longer one starts with it. Their lengths then compare them with
 * the key, and rise along the stretch; mostly its first key already lies
 * past the key (a prefix searched among longer keys). */
static uint32_t vtor_rd_order_search_stretch_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl,
                                              bool at_or_above, uint32_t lo, uint32_t w)
{
    uint32_t end;
    if (kl > (uint32_t)slot->key_common_len_ + 4U)
    {
        return vtor_rd_order_stretch_search_(slot, key, kl, at_or_above, lo, vtor_rd_order_stretch_end_(slot, w, lo));
    }
    if (vtor_rd_order_len_past_(slot, lo, kl, at_or_above))
    {
        return lo;
    }
    end = vtor_rd_order_stretch_end_(slot, w, lo);
    lo++;
    while (lo < end)
    {
        uint32_t mid = lo + ((end - lo) >> 1);
        if (vtor_rd_order_len_past_(slot, mid, kl, at_or_above))
        {
            end = mid;
        }
        else
        {
            lo = mid + 1U;
        }
    }
    return lo;
}

/* Bisection of a node's order: the first entry whose key lies above key, or
 * at or above it when at_or_above; the entry count when there is none. Only
 * the keys of the key's stretch are compared, and mostly the windows alone
 * decide. The point lookup's descent takes it in place, the other callers
 * as a call (vtor_rd_order_search_). */
static VTOR_SPEED_INLINE_ uint32_t vtor_rd_order_search_in_(const vtor_rcache_slot_t *slot, const uint8_t *key,
                                                            uint32_t kl, bool at_or_above)
{
    uint32_t lo = 0U;
    uint32_t w = 0U;
    if (kl == 0U)
    {
        /* Only the empty keys equal it. */
        return at_or_above ? 0U : slot->key_order_empty_;
    }
    if (!vtor_rd_order_stretch_lo_(slot, key, kl, &lo, &w))
    {
        return lo;
    }
    return vtor_rd_order_search_stretch_(slot, key, kl, at_or_above, lo, w);
}

static uint32_t vtor_rd_order_search_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl, bool at_or_above)
{
    return vtor_rd_order_search_in_(slot, key, kl, at_or_above);
}

/* Records of one key in a node's order start at entry j: the latest of
 * them below count that is visible at snap_seq (UINT32_MAX when none is),
 * with *out_next the first entry of the next key (lock held). */
static bool vtor_rd_slot_committed_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t seq);
static uint32_t vtor_rd_order_key_state_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                         uint32_t count, uint32_t j, uint32_t *out_next)
{
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    uint32_t best = UINT32_MAX;
    uint32_t start = j;
    for (; j < m && (j == start || vtor_rd_order_same_(slot, j)); j++)
    {
        uint32_t r = vtor_rd_order_rec_(slot, j);
        uint64_t seq;
        if (r >= count)
        {
            continue;
        }
        seq = vtor_rd_rec_seq_(slot, r);
        if (seq <= snap_seq && vtor_rd_slot_committed_(txn, slot, seq))
        {
            best = r;
        }
    }
    *out_next = j;
    return best;
}

/* A leaf visit waits on memory more than on anything else: asking at once
 * for the lines that its bisection and record reads will touch lets them
 * load together instead of one after another. A hint that changes no
 * result; a compiler without one, and compact code, do nothing. */
#if (defined(__GNUC__) || defined(__clang__)) && !VTOR_COMPACT_CODE
#define VTOR_RD_PREFETCH_(p) __builtin_prefetch(p)
#else
#define VTOR_RD_PREFETCH_(p) ((void)(p))
#endif
/* Entries of a leaf's order asked for before its size is read: about what
 * a leaf holds. */
#define VTOR_RD_PREFETCH_SPAN \
    (VTOR_RCACHE_ORDER_MAX_ < 112U ? VTOR_RCACHE_ORDER_MAX_ : 112U)

/* A leaf about to be searched (lock held): the lines of its common prefix,
 * of its order (windows and record numbers) and of its record offsets, 64
 * bytes apart. The first loop has a fixed count, so a compiler unrolls it
 * into the bare prefetches. A statement rather than a function: a compiler
 * may drop a call to a function that returns nothing and writes nothing.
 * Compact code asks for nothing (its slots keep no windows). */
#if VTOR_COMPACT_CODE
#define VTOR_RD_PREFETCH_LEAF_(s) ((void)(s))
#else
#define VTOR_RD_PREFETCH_LEAF_(s)                                                                                   \
    do                                                                                                             \
    {                                                                                                              \
        uint32_t pf_count_ = (s)->key_order_count_;                                                                \
        uint32_t pf_k_;                                                                                            \
        VTOR_RD_PREFETCH_(&(s)->key_common_[0]);                                                                   \
        for (pf_k_ = 0U; pf_k_ < VTOR_RD_PREFETCH_SPAN; pf_k_ += 32U)                                              \
        {                                                                                                          \
            VTOR_RD_PREFETCH_(&(s)->key_order_win_[pf_k_]);                                                        \
            VTOR_RD_PREFETCH_(&(s)->record_offsets[pf_k_]);                                                        \
            VTOR_RD_PREFETCH_(&(s)->key_order_pos_[pf_k_]);                                                        \
            if (pf_k_ + 16U < VTOR_RD_PREFETCH_SPAN)                                                               \
            {                                                                                                      \
                VTOR_RD_PREFETCH_(&(s)->key_order_win_[pf_k_ + 16U]);                                              \
                VTOR_RD_PREFETCH_(&(s)->record_offsets[pf_k_ + 16U]);                                              \
            }                                                                                                      \
        }                                                                                                          \
        VTOR_RD_PREFETCH_(&(s)->key_order_win_[VTOR_RD_PREFETCH_SPAN - 1U]);                                       \
        VTOR_RD_PREFETCH_(&(s)->record_offsets[VTOR_RD_PREFETCH_SPAN - 1U]);                                       \
        VTOR_RD_PREFETCH_(&(s)->key_order_pos_[VTOR_RD_PREFETCH_SPAN - 1U]);                                       \
        for (pf_k_ = VTOR_RD_PREFETCH_SPAN; pf_k_ < pf_count_ && pf_k_ < VTOR_RCACHE_ORDER_MAX_;                    \
             pf_k_ += 16U)                                                                                         \
        {                                                                                                          \
            VTOR_RD_PREFETCH_(&(s)->key_order_win_[pf_k_]);                                                        \
            VTOR_RD_PREFETCH_(&(s)->record_offsets[pf_k_]);                                                        \
            VTOR_RD_PREFETCH_(&(s)->key_order_pos_[pf_k_]);                                                        \
        }                                                                                                          \
    } while (0)
#endif

/* Whether a slot's image starts with a leaf record (lock held). */
static bool vtor_rd_slot_is_leaf_(const vtor_rcache_slot_t *s)
{
    uint32_t off = VTOR_RCACHE_REC0_OFF_(s);
    return s->valid_records > 0U && off <= VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD && vtor_rd_is_leaf_type_(s->data[off]);
}

/* Grows a held node's key order over its new records, unless it is a leaf
 * and leaf_order is false (see vtor_rd_node_acquire_as_). */
static void vtor_rd_node_order_(vtor_rcache_slot_t *s, bool leaf_order)
{
    if (VTOR_RCACHE_ORDER_SEEN_(s) != s->valid_records && (leaf_order || !vtor_rd_slot_is_leaf_(s)))
    {
        vtor_rd_order_extend_(s);
    }
}

/* The slot of a node when the cache holds it (lock held, and still held
 * after): stamped, and its key order grown (vtor_rd_node_order_); NULL when
 * it is not cached. */
static vtor_rcache_slot_t *vtor_rd_node_find_as_(vtor_db_t *db, uint64_t logical_block_id, uint16_t owner_id,
                                                 bool leaf_order)
{
    uint32_t n = 0U;
    vtor_rcache_slot_t *s = vtor_rcache_find_at_(&db->rcache, logical_block_id, &n);
    if (s == NULL || s->owner_id != owner_id)
    {
        return NULL;
    }
    vtor_rcache_stamp_at_(&db->rcache, s, n);
    vtor_rd_node_order_(s, leaf_order);
    return s;
}

/* Takes the cache lock with the node's image in a slot. On VTOR_OK the lock
 * is held; otherwise it is not, and *out_cst holds the cache's status (busy
 * when the lock could not be had). A node that is not cached is loaded under
 * the same hold of the lock, so no other thread's load can take its slot
 * before it is read: a read never fails for want of a slot. Without
 * leaf_order a leaf's key order is left as it is, for a caller that reads
 * none of the leaf's keys (it is grown from where it stopped by the next
 * caller that does): a loaded leaf that only takes blind writes before it is
 * evicted again is never sorted. */
static vtor_status_t vtor_rd_node_acquire_as_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count,
                                              uint16_t owner_id, vtor_rcache_slot_t **out_slot,
                                              vtor_rcache_status_t *out_cst, bool leaf_order)
{
    vtor_rcache_slot_t *s;
    vtor_rcache_status_t cst;
    *out_slot = NULL;
    *out_cst = VTOR_CACHE_ERR_BUSY;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return VTOR_ERR_BUSY;
    }
    s = vtor_rd_node_find_as_(db, ref->replicas[0], owner_id, leaf_order);
    if (s == NULL)
    {
        /* Not cached: the cache loads it (replica choice, read repair). */
        cst = vtor_cache_load_held(&db->rcache, ref, replica_count, owner_id, &s);
        if (cst != VTOR_CACHE_OK)
        {
            VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
            *out_cst = cst;
            return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
        vtor_rd_node_order_(s, leaf_order);
    }
    *out_slot = s;
    *out_cst = VTOR_CACHE_OK;
    return VTOR_OK;
}

static vtor_status_t vtor_rd_node_acquire_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count,
                                           uint16_t owner_id, vtor_rcache_slot_t **out_slot,
                                           vtor_rcache_status_t *out_cst)
{
    return vtor_rd_node_acquire_as_(db, ref, replica_count, owner_id, out_slot, out_cst, true);
}

static void vtor_rd_node_release_(vtor_db_t *db)
{
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
}

/* vtor_rd_node_acquire_ for a node that transaction txn reads: a reader's
 * load of a node that is not cached reads the device and builds the node's
 * key order without the cache lock (vtor_cache_load_apart), so that the
 * writer does not wait for either. */
#if VTOR_SHARED_READS
static inline bool vtor_rd_slot_sharable_(const vtor_rcache_slot_t *s, uint64_t tag, uint16_t owner_id,
                                          uint8_t replica_count);
#endif

/* The load ends holding the cache beside readers that share it. A caller
 * that goes on to read the node shared (share) keeps that hold when the node
 * may be read so; any other caller gets the cache alone, as it may change
 * the node or others. */
static vtor_status_t vtor_rd_node_acquire_for_as_(const vtor_txn_t *txn, const vtor_block_ref_t *ref,
                                                  uint8_t replica_count, uint16_t owner_id,
                                                  vtor_rcache_slot_t **out_slot, vtor_rcache_status_t *out_cst,
                                                  bool share)
{
    vtor_db_t *db = txn->db;
    if (txn->sb == &db->superblock)
    {
        return vtor_rd_node_acquire_(db, ref, replica_count, owner_id, out_slot, out_cst);
    }
    *out_slot = NULL;
    *out_cst = vtor_cache_load_apart(&db->rcache, ref, replica_count, owner_id, vtor_rd_order_extend_, out_slot);
    if (*out_cst != VTOR_CACHE_OK)
    {
        return *out_cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
    }
#if VTOR_SHARED_READS
    if (!share || !vtor_rd_slot_sharable_(*out_slot, ref->tag, owner_id, replica_count))
    {
        vtor_rcache_widen_(&db->rcache);
    }
#else
    (void)share;
#endif
    vtor_rd_node_order_(*out_slot, true);
    return VTOR_OK;
}

static vtor_status_t vtor_rd_node_acquire_for_(const vtor_txn_t *txn, const vtor_block_ref_t *ref,
                                               uint8_t replica_count, uint16_t owner_id,
                                               vtor_rcache_slot_t **out_slot, vtor_rcache_status_t *out_cst)
{
    return vtor_rd_node_acquire_for_as_(txn, ref, replica_count, owner_id, out_slot, out_cst, false);
}

/* The child of a held node when the cache holds it (lock held, and still
 * held after): found by its first replica alone, stamped, and a leaf's lines
 * asked for when prefetch says so; NULL when it is not cached. Small, so
 * that a descent keeps its state in registers on this, its common path; the
 * point lookup takes it in place (vtor_rd_node_cached_in_), the other
 * descents as a call. */
static VTOR_SPEED_INLINE_ vtor_rcache_slot_t *vtor_rd_node_cached_in_(vtor_db_t *db, uint64_t logical_block_id,
                                                                  uint16_t owner_id, bool prefetch)
{
    uint32_t n = 0U;
    vtor_rcache_slot_t *s = vtor_rcache_find_at_(&db->rcache, logical_block_id, &n);
    if (s == NULL || s->owner_id != owner_id)
    {
        return NULL;
    }
    /* Only leaves: the few internal nodes stay in the processor's caches
     * anyway. */
    if (prefetch && VTOR_RCACHE_ORDER_KIND_(s) == VTOR_RD_ORDER_LEAF)
    {
        VTOR_RD_PREFETCH_LEAF_(s);
    }
    /* Stamped with the slot number the find had, and the order grown over
     * the records that arrived since the last look. The sorted run is grown
     * only by the writer's probes that read it (nodes without a usable
     * order). */
    vtor_rcache_stamp_at_(&db->rcache, s, n);
    if (VTOR_RCACHE_ORDER_SEEN_(s) != s->valid_records)
    {
        vtor_rd_order_extend_(s);
    }
    return s;
}

/* Has the cache load the next node of a descent that is not cached: while
 * the parent is held, its full reference is first unpacked from the parent's
 * record (vtor_rd_node_acquire_for_as_, with share). On VTOR_OK the lock is
 * held; otherwise it is not. */
static vtor_status_t vtor_rd_node_load_(const vtor_txn_t *txn, vtor_block_ref_t *cur, const uint8_t **packed,
                                        uint8_t replica_count, uint16_t owner_id, bool *held,
                                        vtor_rcache_slot_t **slot, bool share)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_status_t cst;
    if (*held)
    {
        if (*packed != NULL)
        {
            vtor_block_ref_unpack_step_(*packed, replica_count, cur);
        }
        vtor_rd_node_release_(db);
        *held = false;
    }
    *packed = NULL;
    if (vtor_rd_node_acquire_for_as_(txn, cur, replica_count, owner_id, slot, &cst, share) != VTOR_OK)
    {
        return vtor_rd_read_failed_(db, owner_id, cst, cur->replicas[0]);
    }
    *held = true;
    return VTOR_OK;
}

#if !VTOR_COMPACT_CODE
static inline vtor_rcache_slot_t *vtor_rd_node_cached_(vtor_db_t *db, uint64_t logical_block_id, uint16_t owner_id)
{
    return vtor_rd_node_cached_in_(db, logical_block_id, owner_id, true);
}

/* Enters the next node of a descent. While the parent's hold lasts, a cached
 * child is found by its first replica alone; otherwise its full reference is
 * unpacked from the parent's record (still held) and the cache loads it.
 * On VTOR_OK the lock is held; otherwise it is not. */
static vtor_status_t vtor_rd_node_enter_(const vtor_txn_t *txn, vtor_block_ref_t *cur, const uint8_t **packed,
                                         uint8_t replica_count, uint16_t owner_id, bool *held,
                                         vtor_rcache_slot_t **slot)
{
    if (*held)
    {
        vtor_rcache_slot_t *s = vtor_rd_node_cached_(txn->db, cur->replicas[0], owner_id);
        if (s != NULL)
        {
            *slot = s;
            *packed = NULL;
            return VTOR_OK;
        }
    }
    return vtor_rd_node_load_(txn, cur, packed, replica_count, owner_id, held, slot, false);
}
#endif

/* Header and payload of record i of a slot (lock held). */
static bool vtor_rd_slot_record_(const vtor_rcache_slot_t *slot, uint32_t i, vtor_record_header_t *hdr,
                                 const uint8_t **payload)
{
    return VTOR_COMPACT_OR_INLINE_(vtor_cache_slot_record, vtor_cache_slot_record_in_)(slot, i, hdr, payload);
}

/* The visibility rule for a record of sequence seq in a cached node (lock
 * held): at or below the node's baseline, or a commit marker of seq in the
 * node, or seq is the transaction's own sequence. For the writer that is the
 * handle's sequence; for a reader it is the sequence of the committed
 * snapshot it reads, whose records are committed even while their markers
 * are still to be written. Readers skip newer records before they get here.
 * seq is the sequence of one of the node's records. */
static bool vtor_rd_slot_committed_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t seq)
{
    if (seq <= slot->block_baseline || seq == txn->sb->commit_seq)
    {
        return true;
    }
    /* seq is a record's: at or below the commit mark, when the mark covers
     * every record of the image, it has its marker. */
    if (seq <= slot->commit_mark_ && VTOR_RCACHE_MARK_HOLDS_(slot))
    {
        return true;
    }
    return vtor_rd_marker_seen_(slot, seq);
}

/* Brings a node's commit mark up to its records and markers (lock held).
 * The mark ends just below the smallest sequence above the baseline that a
 * record carries without a marker. Records only come after those already
 * looked at, so the new ones can only lower it; new markers can raise it,
 * and then the records from the first one found without a marker are
 * looked at again (those before it, and those at or below the old mark,
 * had their markers already, and markers stay). Compact code keeps none
 * (VTOR_RCACHE_MARK_HOLDS_ is false there). */
static void vtor_rd_mark_extend_(vtor_rcache_slot_t *s)
{
    uint32_t n = s->valid_records < VTOR_MAX_RECORDS_PER_BLOCK ? s->valid_records : VTOR_MAX_RECORDS_PER_BLOCK;
    uint32_t seen = s->commit_mark_seen_;
    uint32_t from = s->commit_mark_from_;
    uint64_t old = s->commit_mark_;
    uint64_t mark = old;
    uint64_t last_seq = 0U;
    bool last_seen = true;
    uint32_t first;
    uint32_t i;
#if VTOR_COMPACT_CODE
    /* Compact code keeps no mark: its readers ask the markers. */
    return;
#endif
    if (seen > n || from > seen)
    {
        /* Records were taken back out of the image: start again. */
        seen = 0U;
        from = 0U;
        old = 0U;
        mark = UINT64_MAX;
    }
    if (s->commit_mark_markers_ != s->markers_count)
    {
        mark = UINT64_MAX;
        i = from;
        first = n;
    }
    else
    {
        i = seen;
        first = from < seen ? from : n;
    }
    for (; i < n; i++)
    {
        uint32_t off = VTOR_RCACHE_REC_OFF_(s, i);
        const uint8_t *rec;
        uint64_t seq;
        if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
        {
            /* Not a record this image holds: the mark vouches for none. */
            mark = 0U;
            first = i;
            break;
        }
        rec = s->data + off;
        if (rec[0] == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            continue;
        }
        seq = vtor_rf_get_u64_(rec + 3U);
        if (seq <= s->block_baseline || (i < seen && seq <= old) || (seq > mark && first < i))
        {
            /* Committed as far as already known, or of no consequence. */
            continue;
        }
        /* Neighbours mostly come from one commit: its marker is searched
         * for once (sequence 0, the start, lies at or below any baseline). */
        if (seq != last_seq)
        {
            last_seq = seq;
            last_seen = vtor_rd_marker_seen_(s, seq);
        }
        if (!last_seen)
        {
            if (seq <= mark)
            {
                mark = seq - 1U;
            }
            if (first > i)
            {
                first = i;
            }
        }
    }
    s->commit_mark_ = mark;
    s->commit_mark_seen_ = n;
    s->commit_mark_from_ = first < n ? first : n;
    s->commit_mark_markers_ = s->markers_count;
}

/* The record at position j of a node's key order when it lies below limit
 * and is visible at snap_seq (lock held); UINT32_MAX otherwise. */
static uint32_t vtor_rd_order_visible_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                       uint32_t limit, uint32_t j)
{
    uint32_t r = vtor_rd_order_rec_(slot, j);
    uint64_t seq;
    if (r >= limit)
    {
        return UINT32_MAX;
    }
    seq = vtor_rd_rec_seq_(slot, r);
    return seq <= snap_seq && vtor_rd_slot_committed_(txn, slot, seq) ? r : UINT32_MAX;
}

/* Whether record r of an internal node whose order holds it is visible at
 * snap_seq without a look at its markers (lock held): its sequence lies at
 * or below the node's baseline or its commit mark (vtor_rd_mark_extend_).
 * False says nothing; vtor_rd_order_visible_ then decides. */
static inline bool vtor_rd_pivot_settled_(const vtor_rcache_slot_t *slot, uint64_t snap_seq, uint32_t r)
{
    uint64_t seq;
    if (r >= slot->valid_records)
    {
        return false;
    }
    seq = vtor_rd_rec_seq_(slot, r);
    return seq <= snap_seq
           && (seq <= slot->block_baseline || (seq <= slot->commit_mark_ && VTOR_RCACHE_MARK_HOLDS_(slot)));
}

/* The first visible record below position p of a node's key order, going
 * down (lock held): the latest visible record of the greatest key there;
 * UINT32_MAX when there is none. */
static uint32_t vtor_rd_order_visible_below_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot,
                                             uint64_t snap_seq, uint32_t limit, uint32_t p)
{
    while (p > 0U)
    {
        uint32_t r = vtor_rd_order_visible_(txn, slot, snap_seq, limit, --p);
        if (r != UINT32_MAX)
        {
            return r;
        }
    }
    return UINT32_MAX;
}

/* Key (and value or overflow reference) of a leaf record's payload; false
 * for a payload no writer produces. The three leaf codecs of vtor_records.c,
 * inlined for the read paths: every length must add up. */
static bool vtor_rd_leaf_parse_(uint8_t type, const uint8_t *p, uint16_t len, uint8_t replica_count,
                                const uint8_t **key, uint8_t *kl, const uint8_t **val, uint16_t *vl,
                                const uint8_t **ovf)
{
    *val = NULL;
    *vl = 0U;
    *ovf = NULL;
    if (!vtor_rd_leaf_key_(type, p, len, replica_count, key, kl))
    {
        return false;
    }
    /* The value follows the key. */
    if (type == (uint8_t)VTOR_REC_LEAF_INSERT)
    {
        *val = *key + *kl;
        *vl = (uint16_t)vtor_leaf_value_length_get_(p);
    }
    else if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        *ovf = *key + *kl;
    }
    return true;
}

static bool vtor_rd_is_leaf_type_(uint8_t type)
{
    return type == (uint8_t)VTOR_REC_LEAF_INSERT || type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF
           || type == (uint8_t)VTOR_REC_LEAF_DELETE;
}

/* ---- Overflow chains --------------------------------------------------------- */
/* Outcome of reading one chunk block. */
#define VTOR_RD_CHUNK_OK 0U
#define VTOR_RD_CHUNK_UNREADABLE 1U /* record 0 missing or of another type */
#define VTOR_RD_CHUNK_SHORT 2U      /* payload shorter than a block reference */

#if VTOR_WITH_OVERFLOW_CHAINS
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

/* Reads record 0 of a chunk block out of its cache slot, for transaction
 * txn: the chunk bytes go to dst (at most dst_cap of them), its successor to
 * out_next. No shared buffer is involved, so readers and the writer follow
 * chains at the same time, and a reader's miss reads the device without the
 * cache lock (vtor_rd_node_acquire_for_). A failed load gives its status
 * (busy, IO or corrupt). */
static vtor_status_t vtor_rd_ovf_chunk_read_(const vtor_txn_t *txn, const vtor_block_ref_t *ref,
                                             uint8_t replica_count, uint16_t owner_id, uint8_t *dst, uint32_t dst_cap,
                                             vtor_block_ref_t *out_next, uint32_t *out_chunk_len,
                                             uint8_t *out_outcome)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    vtor_record_header_t hdr;
    const uint8_t *payload = NULL;
    const uint8_t *next_ref = NULL;
    const uint8_t *chunk = NULL;
    uint16_t chunk_len = 0U;
    memset(out_next, 0, sizeof(*out_next));
    *out_chunk_len = 0U;
    *out_outcome = VTOR_RD_CHUNK_UNREADABLE;
    if (vtor_rd_node_acquire_for_(txn, ref, replica_count, owner_id, &slot, &cst) != VTOR_OK)
    {
        return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : (cst == VTOR_CACHE_ERR_IO ? VTOR_ERR_IO : VTOR_ERR_CORRUPT);
    }
    if (vtor_rd_slot_record_(slot, 0U, &hdr, &payload) && hdr.type == (uint8_t)VTOR_REC_OVF_CHUNK)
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
    vtor_rd_node_release_(db);
    return VTOR_OK;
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
        vtor_rd_report_(db, owner_id, 0U);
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
            vtor_rd_report_(db, owner_id, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        steps++;
        if (out != NULL && copied < (uint64_t)val_capacity)
        {
            room = val_capacity - (uint32_t)copied;
        }
        st = vtor_rd_ovf_chunk_read_(txn, &cur, table_replica_count, owner_id, room > 0U ? out + copied : NULL,
                                     room, &next, &chunk_len, &outcome);
        if (st == VTOR_ERR_BUSY || st == VTOR_ERR_PARAM)
        {
            return st;
        }
        if (st != VTOR_OK || outcome != VTOR_RD_CHUNK_OK || next.replicas[0] == cur.replicas[0])
        {
            vtor_rd_report_(db, owner_id, cur.replicas[0]);
            return st == VTOR_ERR_IO ? VTOR_ERR_IO : VTOR_ERR_CORRUPT;
        }
        copied += chunk_len;
        if (copied > (uint64_t)total)
        {
            /* More bytes than stored: a chain that loops or was relinked. */
            vtor_rd_report_(db, owner_id, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        last_id = cur.replicas[0];
        cur = next;
    }
    if (copied != (uint64_t)total)
    {
        vtor_rd_report_(db, owner_id, last_id);
        return VTOR_ERR_CORRUPT;
    }
    return VTOR_OK;
}

/* Retires every block of a chain, for reclaim after the commit: at most
 * max_chunks blocks, the chunks its stored total fills. A block that cannot
 * be read ends the walk: what follows it is left alone. A block this
 * transaction already retired ends it too: the chain loops back into itself
 * (or into a chain retired before), and what lies beyond is retired once
 * already. A chain that goes on past its chunks ran into blocks it does not
 * own (another value's, perhaps), and one that names a block outside the
 * data area leaves it: reported, and left alone, and the retirement ends
 * there without failing, so a row whose chain is damaged can still go. */
static vtor_status_t vtor_retire_ovf_chain_(vtor_txn_t *txn, const vtor_block_ref_t *first_ovf_chain_ref,
                                            uint8_t replica_count, uint16_t owner_id, uint32_t max_chunks)
{
    vtor_db_t *db = txn->db;
    vtor_block_ref_t cur;
    uint32_t steps = 0U;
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
        if (cur.replicas[0] < VTOR_BLOCK_COUNT && vtor_block_bit_test_(db->retire_bitmap_txn, cur.replicas[0]))
        {
            return VTOR_OK;
        }
        if (cur.replicas[0] >= VTOR_BLOCK_COUNT || cur.replicas[0] < (uint64_t)VTOR_METADATA_BLOCKS
            || steps >= max_chunks)
        {
            /* Nothing beyond is this chain's: left alone, and the row that
             * named it can still go. */
            vtor_rd_report_(db, owner_id, cur.replicas[0]);
            return VTOR_OK;
        }
        steps++;
        st = vtor_rd_ovf_chunk_read_(txn, &cur, replica_count, owner_id, NULL, 0U, &next, &chunk_len, &outcome);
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
    uint32_t total;
    uint32_t cap;
    uint32_t chunks;
    if (ovf_ref == NULL || replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_OK;
    }
    total = vtor_rf_get_u32_(ovf_ref);
    cap = vtor_rd_ovf_chunk_capacity_(replica_count);
    /* As the chain was written: an empty value has one chunk too. */
    chunks = total == 0U || cap == 0U ? 1U : (uint32_t)(((uint64_t)total + cap - 1U) / cap);
    vtor_block_ref_unpack(ovf_ref + 4, replica_count, &first);
    return vtor_retire_ovf_chain_(txn, &first, replica_count, owner_id, chunks);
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
        plen = vtor_pack_ovf_chunk(db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], VTOR_BLOCK_SIZE, succ_buf, replica_count,
                                   len > 0U ? src + off : NULL, (uint16_t)len);
        if (plen == 0U)
        {
            return VTOR_ERR_PARAM;
        }
        cst = vtor_cache_append_record(&db->rcache, &ref, replica_count, owner_id, (uint8_t)VTOR_REC_OVF_CHUNK,
                                       db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], plen, db->superblock.commit_seq, NULL);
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

#else /* !VTOR_WITH_OVERFLOW_CHAINS */
/* No entry of this schema outgrows a leaf record, so no chain was written by
 * it: a record that names one is damage. Its value cannot be read (the
 * row's reads answer VTOR_ERR_CORRUPT), and nothing of it is retired: this
 * build never follows a chain, so its blocks hold nothing it reads. */
static vtor_status_t vtor_read_row_overflow_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t table_replica_count,
                                             uint16_t owner_id, void *out_val, uint32_t val_capacity,
                                             uint32_t *out_len)
{
    (void)ovf_ref;
    (void)table_replica_count;
    (void)out_val;
    (void)val_capacity;
    if (out_len != NULL)
    {
        *out_len = 0U;
    }
    vtor_rd_report_(txn->db, owner_id, 0U);
    return VTOR_ERR_CORRUPT;
}

vtor_status_t vtor_retire_ovf_ref_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count, uint16_t owner_id)
{
    (void)txn;
    (void)ovf_ref;
    (void)replica_count;
    (void)owner_id;
    return VTOR_OK;
}

vtor_status_t vtor_emit_ovf_chain_(vtor_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count,
                                   uint16_t owner_id, uint8_t *out_ovf_ref)
{
    (void)txn;
    (void)value;
    (void)total_len;
    (void)replica_count;
    (void)owner_id;
    (void)out_ovf_ref;
    return VTOR_ERR_PARAM;
}
#endif /* VTOR_WITH_OVERFLOW_CHAINS */

/* ---- Pivot routing and point lookup ---------------------------------------- */

/* Routing over a cached internal node (lock held): the visible pivot with the
 * greatest key at or below the search key in key order (the empty key lies
 * below every key); of equal keys the later record wins. A record that is
 * missing or a malformed pivot sets *out_bad: an answer routed past it could
 * be wrong. */
static void vtor_rd_route_locked_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint8_t replica_count,
                                  const uint8_t *search, uint32_t key_len, uint32_t count,
                                  vtor_block_ref_t *out_child_ref, uint8_t *out_sep_key, uint8_t *out_sep_klen,
                                  bool *out_have, bool *out_bad)
{
    uint64_t snap_seq = txn->sb->commit_seq;
    uint32_t fat = VTOR_FAT_PTR_BYTES(replica_count);
    const uint8_t *best_key = NULL;
    const uint8_t *best_child = NULL;
    uint8_t best_kl = 0U;
    uint32_t i;
    *out_have = false;
    *out_bad = false;
    if (count > slot->valid_records || count > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        *out_bad = true;
        return;
    }
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
    {
        /* Down from the last pivot at or below the search key: the first
         * visible one has the greatest such key, and is the latest record
         * of it that is visible. */
        uint32_t r = vtor_rd_order_visible_below_(txn, slot, snap_seq, count,
                                                  vtor_rd_order_search_(slot, search, key_len, false));
        if (r != UINT32_MAX)
        {
            best_kl = vtor_rd_rec_key_(slot, r, &best_key);
            best_child = best_key + best_kl;
        }
        i = count;
    }
    else
    {
        i = 0U;
    }
    /* The pivot codec inlined: key length, key, child reference, and the
     * lengths must add up. The cheap key tests come before the visibility
     * test, which only decides between candidates. */
    for (; i < count; i++)
    {
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        const uint8_t *rec;
        const uint8_t *kp;
        uint32_t len;
        uint32_t kl;
        uint64_t seq;
        if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
        {
            *out_bad = true;
            return;
        }
        rec = slot->data + off;
        len = vtor_record_length_get_(rec);
        if (len > VTOR_BLOCK_SIZE - off - VTOR_RECORD_OVERHEAD)
        {
            *out_bad = true;
            return;
        }
        if (rec[0] != (uint8_t)VTOR_REC_INTERNAL_PIVOT)
        {
            continue;
        }
        seq = vtor_rf_get_u64_(rec + 3);
        if (seq > snap_seq)
        {
            continue;
        }
        kl = rec[VTOR_RECORD_HEADER_BYTES];
        kp = rec + VTOR_RECORD_HEADER_BYTES + 1U;
        if (len < 1U + fat || 1U + kl + fat != len || kl > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            if (vtor_rd_slot_committed_(txn, slot, seq))
            {
                *out_bad = true;
                return;
            }
            continue;
        }
        if ((kl > 0U && vtor_betree_key_cmp_(search, key_len, kp, kl) < 0)
            || (best_child != NULL && vtor_betree_key_cmp_(kp, kl, best_key, best_kl) < 0)
            || !vtor_rd_slot_committed_(txn, slot, seq))
        {
            continue;
        }
        best_key = kp;
        best_kl = (uint8_t)kl;
        best_child = kp + kl;
    }
    if (best_child == NULL)
    {
        return;
    }
    vtor_block_ref_unpack_step_(best_child, replica_count, out_child_ref);
    if (out_sep_key != NULL && best_kl > 0U)
    {
        memcpy(out_sep_key, best_key, best_kl);
    }
    if (out_sep_klen != NULL)
    {
        *out_sep_klen = best_kl;
    }
    *out_have = true;
}

/* Chooses the child of an internal node for a key (see above). A node that
 * cannot be read or holds a damaged record is an error with a report. The
 * insert descent calls it; the lookup routes under its own hold of the lock
 * (so a build without the insert code does not use it). */
static VTOR_UNUSED vtor_status_t vtor_betree_route_pivot_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count,
                                              uint16_t owner_id, const void *key, uint32_t key_len, uint32_t count,
                                              vtor_block_ref_t *out_child_ref, uint8_t *out_sep_key,
                                              uint8_t *out_sep_klen, bool *out_have)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    bool bad = false;
    *out_have = false;
    if (vtor_rd_node_acquire_for_(txn, node_ref, replica_count, owner_id, &slot, &cst) != VTOR_OK)
    {
        return vtor_rd_read_failed_(db, owner_id, cst, node_ref->replicas[0]);
    }
    vtor_rd_route_locked_(txn, slot, replica_count, (const uint8_t *)key, key_len, count, out_child_ref, out_sep_key,
                          out_sep_klen, out_have, &bad);
    vtor_rd_node_release_(db);
    if (bad)
    {
        *out_have = false;
        vtor_rd_report_(db, owner_id, node_ref->replicas[0]);
        return VTOR_ERR_CORRUPT;
    }
    return VTOR_OK;
}

/* What a cached node is (VTOR_RD_ORDER_LEAF, _INTERNAL or _NONE: record 0
 * is of no node kind) and the sequence of its record 0 (lock held); false
 * when it has no record 0 to read. A node whose key order is complete was
 * told apart by its record 0 already, whose sequence the slot keeps. */
static bool vtor_rd_node_head_(const vtor_rcache_slot_t *slot, uint8_t replica_count, uint8_t *out_kind,
                               uint64_t *out_seq)
{
    vtor_record_header_t hdr0;
    const uint8_t *p0 = NULL;
    if ((vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF)
         || vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
        && slot->valid_records > 0U)
    {
        *out_kind = VTOR_RCACHE_ORDER_KIND_(slot);
        *out_seq = slot->record0_seq;
        return true;
    }
    if (!vtor_rd_slot_record_(slot, 0U, &hdr0, &p0))
    {
        return false;
    }
    *out_kind = hdr0.type == (uint8_t)VTOR_REC_INTERNAL_PIVOT
                    ? VTOR_RD_ORDER_INTERNAL
                    : (vtor_rd_is_leaf_type_(hdr0.type) ? VTOR_RD_ORDER_LEAF : VTOR_RD_ORDER_NONE);
    *out_seq = hdr0.commit_seq;
    return true;
}

/* The first replica id of a packed block reference. */
static inline uint64_t vtor_rd_ref_id_(const uint8_t *p)
{
    uint64_t id = 0U;
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES; ++i)
    {
        id |= (uint64_t)p[i] << (8U * i);
    }
    return id;
}

/* A child reference whose replica ids disagree on being null: the first is
 * null (bits flipped in the parent, under a valid checksum, or a write gone
 * wrong) while another names a data block. Every unusable id then takes the
 * first usable one, so the node is read from the replica that is valid (the
 * cache names a node by its first id); true when that was done. Nothing may
 * be appended through such a reference: the writer's descent still refuses
 * it, and the repair copies the node to fresh replicas and re-points the
 * parent. */
static bool vtor_rd_ref_mend_(vtor_block_ref_t *ref, uint8_t replica_count)
{
    uint64_t good = 0U;
    uint8_t r;
    if (ref->replicas[0] != 0U)
    {
        return false;
    }
    for (r = 1U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS && good == 0U; r++)
    {
        if (ref->replicas[r] >= (uint64_t)VTOR_METADATA_BLOCKS && ref->replicas[r] < VTOR_BLOCK_COUNT)
        {
            good = ref->replicas[r];
        }
    }
    if (good == 0U)
    {
        return false;
    }
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (ref->replicas[r] < (uint64_t)VTOR_METADATA_BLOCKS || ref->replicas[r] >= VTOR_BLOCK_COUNT)
        {
            ref->replicas[r] = good;
        }
    }
    return true;
}

/* What one node visit of a lookup decided. */
#define VTOR_RD_STEP_DESCEND 0U  /* go on with the child */
#define VTOR_RD_STEP_DONE 1U     /* the result is decided */
#define VTOR_RD_STEP_OVERFLOW 2U /* the value lies in an overflow chain */
#define VTOR_RD_STEP_DAMAGED 3U  /* the node is damaged */
#define VTOR_RD_STEP_MENDED 4U   /* go on with a child whose reference was mended */

/* Whether a record of sequence seq counts for the range check of a leaf:
 * records of later commits were written under the ranges of their own
 * snapshot, and with a transaction given, records no commit published (a
 * rolled-back transaction's) were never part of the tree. */
static inline bool vtor_rd_outside_counts_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                           uint64_t seq)
{
    return seq <= snap_seq && (txn == NULL || vtor_rd_slot_committed_(txn, slot, seq));
}

/* Whether every key of a leaf's order, visible or not, lies in [low, high):
 * then no key that counts lies outside, found from the order's two ends
 * without a look at sequences. The low end is mostly the pivot's own key,
 * the high end mostly differs from the next pivot in its first words: both
 * are settled by word comparisons in place. False also where the ends do
 * not settle it: an empty key, or a key outside that a later commit wrote
 * (the full check passes over it). */
static VTOR_SPEED_INLINE_ bool vtor_rd_order_within_(const vtor_rcache_slot_t *slot, const uint8_t *low,
                                                     uint8_t low_kl, const uint8_t *high, uint8_t high_kl,
                                                     bool has_high)
{
    uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    const uint8_t *k = NULL;
    uint8_t kl;
    if (m == 0U || slot->key_order_empty_ != 0U)
    {
        return false;
    }
    if (low_kl > 0U)
    {
        kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, 0U), &k);
        if (vtor_rd_key_below_(k, kl, low, low_kl))
        {
            return false;
        }
    }
    if (!has_high)
    {
        return true;
    }
    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, m - 1U), &k);
    return vtor_rd_key_below_(k, kl, high, high_kl);
}

/* The lookup of both entry points. A failed read is never an answer: only a
 * leaf that was read completely and holds no visible record of the key gives
 * VTOR_ERR_NOT_FOUND. */
/* Whether a leaf holds a key outside the range [low, high) that the pivots
 * above it give it (partly: one such key; else only when every key lies
 * outside, on one side). Writers keep every key of a node at or above its
 * pivot key and below the next one (splits, joins and removals alike), so
 * such a key means the pivot names a node that is not its child: another
 * pivot's child, or an older copy of one, and the rows the pivot should lead
 * to are out of reach. The lookup asks (partly) of every leaf it answers
 * from, found or not: a row found in a misplaced leaf may be an older
 * version, and with the leaf's order the ends are two records away, so a
 * found row costs two key comparisons; the scans ask (partly) once for each
 * leaf they load, from the two ends of its key order. Records of later
 * commits are passed over: they were written under the ranges of their own
 * snapshot. */
static bool vtor_rd_leaf_outside_walk_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint8_t replica_count,
                                       uint64_t snap_seq, bool partly, const uint8_t *low, uint8_t low_kl,
                                       const uint8_t *high, uint8_t high_kl, bool has_high);

/* The order's two ends settle it in place mostly (every leaf a lookup or a
 * scan answers from asks); the walk over the visible ends is a call. */
static VTOR_SPEED_INLINE_ bool vtor_rd_leaf_outside_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot,
                                                     uint8_t replica_count, uint64_t snap_seq, bool partly,
                                                     const uint8_t *low, uint8_t low_kl, const uint8_t *high,
                                                     uint8_t high_kl, bool has_high)
{
    if (partly && vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF)
        && vtor_rd_order_within_(slot, low, low_kl, high, high_kl, has_high))
    {
        return false;
    }
    return vtor_rd_leaf_outside_walk_(txn, slot, replica_count, snap_seq, partly, low, low_kl, high, high_kl,
                                      has_high);
}

static bool vtor_rd_leaf_outside_walk_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint8_t replica_count,
                                       uint64_t snap_seq, bool partly, const uint8_t *low, uint8_t low_kl,
                                       const uint8_t *high, uint8_t high_kl, bool has_high)
{
    const uint8_t *kmin = NULL;
    const uint8_t *kmax = NULL;
    uint8_t kmin_l = 0U;
    uint8_t kmax_l = 0U;
    uint32_t i;
    if (low_kl == 0U && !has_high)
    {
        return false;
    }
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF))
    {
        /* The order's ends are the smallest and the greatest key. */
        uint32_t lo = 0U;
        uint32_t hi = VTOR_RCACHE_ORDER_COUNT_(slot);
        while (lo < hi && !vtor_rd_outside_counts_(txn, slot, snap_seq, vtor_rd_rec_seq_(slot, vtor_rd_order_rec_(slot, lo))))
        {
            lo++;
        }
        while (hi > lo
               && !vtor_rd_outside_counts_(txn, slot, snap_seq, vtor_rd_rec_seq_(slot, vtor_rd_order_rec_(slot, hi - 1U))))
        {
            hi--;
        }
        if (lo < hi)
        {
            kmin_l = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, lo), &kmin);
            kmax_l = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, hi - 1U), &kmax);
        }
    }
    else
    {
        for (i = 0U; i < slot->valid_records; i++)
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            const uint8_t *kp = NULL;
            const uint8_t *vp = NULL;
            const uint8_t *op = NULL;
            uint8_t kl = 0U;
            uint16_t vl = 0U;
            if (!vtor_rd_slot_record_(slot, i, &hdr, &p) || !vtor_rd_is_leaf_type_(hdr.type) ||
                !vtor_rd_outside_counts_(txn, slot, snap_seq, hdr.commit_seq) ||
                !vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &kp, &kl, &vp, &vl, &op))
            {
                continue;
            }
            if (kmin == NULL || vtor_betree_key_cmp_(kp, kl, kmin, kmin_l) < 0)
            {
                kmin = kp;
                kmin_l = kl;
            }
            if (kmax == NULL || vtor_betree_key_cmp_(kp, kl, kmax, kmax_l) > 0)
            {
                kmax = kp;
                kmax_l = kl;
            }
        }
    }
    if (kmin == NULL)
    {
        return false;
    }
    if (partly)
    {
        return (low_kl > 0U && vtor_betree_key_cmp_(kmin, kmin_l, low, low_kl) < 0) ||
               (has_high && vtor_betree_key_cmp_(kmax, kmax_l, high, high_kl) >= 0);
    }
    return (low_kl > 0U && vtor_betree_key_cmp_(kmax, kmax_l, low, low_kl) < 0) ||
           (has_high && vtor_betree_key_cmp_(kmin, kmin_l, high, high_kl) >= 0);
}

/* The key of the first pivot visible at snap_seq above the search key in an
 * internal node (lock held): the chosen child's keys lie below it. p is the
 * position of the first key above the search key in the node's order when
 * the caller found it (UINT32_MAX: look it up). NULL without such a pivot
 * (the bound of the level above stays); else the key, in the node's image,
 * *out_kl its length. */
static const uint8_t *vtor_rd_route_high_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot,
                                          uint8_t replica_count, const uint8_t *search, uint32_t key_len, uint32_t p,
                                          uint8_t *out_kl)
{
    uint64_t snap_seq = txn->sb->commit_seq;
    const uint8_t *best = NULL;
    uint8_t best_kl = 0U;
    if (vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
    {
        uint32_t n = VTOR_RCACHE_ORDER_COUNT_(slot);
        if (p == UINT32_MAX)
        {
            p = vtor_rd_order_search_(slot, search, key_len, false);
        }
        for (; p < n && best == NULL; p++)
        {
            uint32_t r = vtor_rd_order_visible_(txn, slot, snap_seq, slot->valid_records, p);
            if (r != UINT32_MAX)
            {
                best_kl = vtor_rd_rec_key_(slot, r, &best);
            }
        }
    }
    else
    {
        uint32_t fat = VTOR_FAT_PTR_BYTES(replica_count);
        uint32_t i;
        for (i = 0U; i < slot->valid_records && i < VTOR_MAX_RECORDS_PER_BLOCK; i++)
        {
            vtor_record_header_t hdr;
            const uint8_t *pl = NULL;
            if (!vtor_rd_slot_record_(slot, i, &hdr, &pl) || hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT ||
                hdr.commit_seq > snap_seq || hdr.length < 1U + fat || (uint32_t)pl[0] + 1U + fat != hdr.length ||
                pl[0] == 0U || pl[0] > VTOR_BETREE_MAX_PIVOT_BYTES ||
                vtor_betree_key_cmp_(pl + 1U, pl[0], search, key_len) <= 0 ||
                (best != NULL && vtor_betree_key_cmp_(pl + 1U, pl[0], best, best_kl) >= 0) ||
                !vtor_rd_slot_committed_(txn, slot, hdr.commit_seq))
            {
                continue;
            }
            best = pl + 1U;
            best_kl = pl[0];
        }
    }
    *out_kl = best_kl;
    return best_kl > 0U && best_kl <= VTOR_BETREE_MAX_PIVOT_BYTES ? best : NULL;
}

/* A bound of a descent (low or high) points into the image of a node it
 * holds until the hold ends: then it is copied into its own buffer, since a
 * load may give that node's slot to another block. */
static void vtor_rd_bound_keep_(uint8_t *buf, const uint8_t **at, uint8_t kl)
{
    if (*at != buf)
    {
        memcpy(buf, *at, kl);
        *at = buf;
    }
}

/* Both bounds of a descent whose hold ends (vtor_rd_bound_keep_). Compact
 * code's lie in their buffers already: it descends only through the record
 * walk (it builds no order), which copies them. */
static inline void vtor_rd_bounds_keep_(uint8_t *low, const uint8_t **lowp, uint8_t low_kl, uint8_t *high,
                                        const uint8_t **highp, uint8_t high_kl)
{
    if (!VTOR_COMPACT_CODE)
    {
        vtor_rd_bound_keep_(low, lowp, low_kl);
        vtor_rd_bound_keep_(high, highp, high_kl);
    }
}

/* A leaf reached through a pivot whose range it does not hold: reported,
 * the tree queued for the repair, which cuts the wrong child out. */
static vtor_status_t vtor_rd_out_of_range_(vtor_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    vtor_rd_report_(db, owner_id, block_id);
    vtor_flag_tree_corrupt_for_repair_(db, owner_id);
    return VTOR_ERR_CORRUPT;
}

/* Ends a descent's hold of the cache: shared (shared names the slots it
 * pinned, which it unpins) or alone (shared is NULL). */
static inline void vtor_rd_node_release_as_(vtor_db_t *db, vtor_rcache_pins_t *shared)
{
#if VTOR_SHARED_READS
    if (shared != NULL)
    {
        vtor_rcache_unpin_all_(shared);
        vtor_rcache_unlock_shared_(&db->rcache);
        return;
    }
#else
    (void)shared;
#endif
    vtor_rd_node_release_(db);
}

/* A descent goes on with a child reference it mended: the node's hold ends
 * (*held, *shared and *packed say so), *cur becomes child, and that is said,
 * naming the block read, and the tree is queued for the repair, which
 * rewrites the reference. */
static void vtor_rd_descend_mended_(vtor_db_t *db, uint16_t owner_id, bool *held, vtor_rcache_pins_t **shared,
                                    const uint8_t **packed, vtor_block_ref_t *cur, const vtor_block_ref_t *child)
{
    vtor_rd_node_release_as_(db, *shared);
    *held = false;
    *shared = NULL;
    *packed = NULL;
    *cur = *child;
    vtor_corruption_report_(db, VTOR_CORRUPTION_REPLICA_REPAIRED, vtor_owner_table_id_(owner_id), cur->replicas[0], 0U);
    vtor_flag_tree_corrupt_for_repair_(db, owner_id);
}

#if VTOR_SHARED_READS
static inline bool vtor_rd_lock_shared_(vtor_db_t *db)
{
    return vtor_rcache_lock_shared_(&db->rcache);
}
#else
static inline bool vtor_rd_lock_shared_(vtor_db_t *db)
{
    (void)db;
    return false;
}
#endif

#if VTOR_SHARED_READS
/* Whether a point lookup may read a cached node's slot while sharing the
 * cache with other readers: its order complete (and an internal node's
 * commit mark), so that the read changes nothing in the slot. */
static inline bool vtor_rd_slot_sharable_(const vtor_rcache_slot_t *s, uint64_t tag, uint16_t owner_id,
                                          uint8_t replica_count)
{
    uint32_t count = s->valid_records;
    if (s->owner_id != owner_id || s->replica_count != replica_count || count == 0U
        || VTOR_RCACHE_ORDER_SEEN_(s) < count || s->record0_seq != tag)
    {
        return false;
    }
    return VTOR_RCACHE_ORDER_KIND_(s) == VTOR_RD_ORDER_LEAF
           || (VTOR_RCACHE_ORDER_KIND_(s) == VTOR_RD_ORDER_INTERNAL && s->commit_mark_seen_ == count);
}
#endif

/* The slot of a node that a point lookup may read while sharing the cache
 * with other readers (vtor_rd_slot_sharable_), pinned among the hold's pins;
 * NULL otherwise, and the lookup then holds the cache alone. The slot is
 * marked used instead of stamped; a leaf's lines are asked for when prefetch
 * says so (vtor_rd_node_cached_in_). */
static inline vtor_rcache_slot_t *vtor_rd_node_shared_(vtor_db_t *db, vtor_rcache_pins_t *pins,
                                                       uint64_t logical_block_id, uint64_t tag, uint16_t owner_id,
                                                       uint8_t replica_count, bool prefetch)
{
#if VTOR_SHARED_READS
    vtor_rcache_slot_t *s = vtor_rcache_find_pinned_(&db->rcache, logical_block_id, pins);
    if (s == NULL)
    {
        return NULL;
    }
    if (!vtor_rd_slot_sharable_(s, tag, owner_id, replica_count))
    {
        vtor_rcache_unpin_last_(pins);
        return NULL;
    }
    if (prefetch && VTOR_RCACHE_ORDER_KIND_(s) == VTOR_RD_ORDER_LEAF)
    {
        VTOR_RD_PREFETCH_LEAF_(s);
    }
    vtor_rcache_mark_used_(s);
    return s;
#else
    (void)db;
    (void)pins;
    (void)logical_block_id;
    (void)tag;
    (void)owner_id;
    (void)replica_count;
    (void)prefetch;
    return NULL;
#endif
}

/* After a reader's load (the cache held beside the readers, or alone):
 * when the node may be read shared, it is pinned (pins holds none yet) and
 * the hold becomes shared, so the rest of the descent keeps neither the
 * writer nor the other readers out of the cache. The pins when it did; NULL,
 * and the cache held alone, when it did not. */
static inline vtor_rcache_pins_t *vtor_rd_load_shares_(const vtor_txn_t *txn, vtor_rcache_slot_t *slot, uint64_t tag,
                                                       uint16_t owner_id, uint8_t replica_count,
                                                       vtor_rcache_pins_t *pins)
{
#if VTOR_SHARED_READS
    if (txn->sb == &txn->db->superblock || !vtor_rd_slot_sharable_(slot, tag, owner_id, replica_count))
    {
        return NULL;
    }
    if (!vtor_rcache_pin_(pins, slot))
    {
        vtor_rcache_widen_(&txn->db->rcache);
        return NULL;
    }
    vtor_rcache_alone_to_shared_(&txn->db->rcache);
    return pins;
#else
    (void)txn;
    (void)slot;
    (void)tag;
    (void)owner_id;
    (void)replica_count;
    (void)pins;
    return NULL;
#endif
}

/* Whether the records of a key end at entry e + 1 of a node's order (lock
 * held, the order complete): entry e holds the key and the next entry, if
 * any, another one, which in key order lies above it. */
static inline bool vtor_rd_order_key_ends_at_(const vtor_rcache_slot_t *slot, uint32_t e, const uint8_t *key,
                                              uint32_t key_len)
{
    uint32_t count = VTOR_RCACHE_ORDER_COUNT_(slot);
    const uint8_t *k = NULL;
    uint8_t kl;
#if VTOR_COMPACT_CODE
    /* Compact code searches every time (it builds no order anyway). */
    count = 0U;
#endif
    if (e >= count)
    {
        return false;
    }
    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, e), &k);
    if (!vtor_rd_key_equal_(k, kl, key, key_len))
    {
        return false;
    }
    if (e + 1U == count)
    {
        return true;
    }
    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, e + 1U), &k);
    return !vtor_rd_key_equal_(k, kl, key, key_len);
}

/* The answer of a leaf with a complete order to a point lookup (lock held):
 * VTOR_RD_STEP_DONE with *result VTOR_OK (the value copied out) or
 * VTOR_ERR_NOT_FOUND, or VTOR_RD_STEP_OVERFLOW with the chain's reference in
 * ovf. The caller ends the hold and finishes through vtor_rd_answer_end_.
 * With io_next, *io_next is an entry of the order that may hold the key
 * (tested first, so any value is safe), and becomes the entry just past
 * the key's records: ascending gets find their key there. */
static VTOR_SPEED_INLINE_ uint8_t vtor_rd_leaf_answer_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot,
                                                    uint8_t replica_count, uint64_t snap_seq, const uint8_t *key,
                                                    uint32_t key_len, void *out_val, uint32_t val_capacity,
                                                    uint32_t *out_len, uint8_t *out_prev_msg_type, uint8_t *ovf,
                                                    vtor_status_t *result, uint32_t *io_next)
{
    /* Newest first, from the last record at or below the key.
     * Its records all lie in the stretch of its window: with no
     * other key there, the test below tells them apart. */
    uint32_t i = 0U;
    uint32_t end = 0U;
    uint8_t step = VTOR_RD_STEP_DONE;
    if (io_next != NULL && vtor_rd_order_key_ends_at_(slot, *io_next, key, key_len))
    {
        i = *io_next + 1U;
    }
    else
    {
        vtor_rd_order_stretch_(slot, key, key_len, &i, &end);
        if (end - i > 1U)
        {
            end = vtor_rd_order_stretch_search_(slot, key, key_len, false, i, end);
        }
        i = end > i ? end : 0U;
    }
    if (io_next != NULL)
    {
        *io_next = i;
    }
    *result = VTOR_ERR_NOT_FOUND;
    while (i > 0U)
    {
        uint32_t r = vtor_rd_order_rec_(slot, --i);
        const uint8_t *rec = slot->data + VTOR_RCACHE_REC_OFF_(slot, r);
        const uint8_t *kp = NULL;
        uint8_t kl = vtor_rd_rec_key_(slot, r, &kp);
        uint64_t seq;
        if (!vtor_rd_key_equal_(kp, kl, key, key_len))
        {
            /* Below the records of the key. */
            break;
        }
        seq = vtor_rf_get_u64_(rec + 3U);
        if (seq > snap_seq || !vtor_rd_slot_committed_(txn, slot, seq))
        {
            continue;
        }
        if (rec[0] == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            if (out_prev_msg_type != NULL)
            {
                *out_prev_msg_type = (uint8_t)VTOR_MSG_DELETE;
            }
            break;
        }
        if (rec[0] == (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            uint32_t vl = vtor_leaf_value_length_get_(rec + VTOR_RECORD_HEADER_BYTES);
            if (out_prev_msg_type != NULL)
            {
                *out_prev_msg_type = (uint8_t)VTOR_MSG_INSERT;
            }
            if (out_val != NULL && val_capacity > 0U && vl > 0U)
            {
                if (vl == 4U && val_capacity >= 4U)
                {
                    /* A primary key of a 32-bit column, the value
                     * of most index entries: no call. */
                    memcpy(out_val, kp + kl, 4U);
                }
                else
                {
                    memcpy(out_val, kp + kl, vl < val_capacity ? vl : val_capacity);
                }
            }
            if (out_len != NULL)
            {
                *out_len = vl;
            }
            *result = VTOR_OK;
            break;
        }
        if (out_prev_msg_type != NULL)
        {
            *out_prev_msg_type = (uint8_t)VTOR_MSG_INSERT_OVF;
        }
        memcpy(ovf, kp + kl, VTOR_OVF_REF_BYTES(replica_count));
        step = VTOR_RD_STEP_OVERFLOW;
        break;
    }
    return step;
}

/* A point lookup's end once the leaf's hold is over: the decided result, or
 * the value read from its overflow chain. */
static vtor_status_t vtor_rd_answer_end_(vtor_txn_t *txn, uint8_t step, vtor_status_t result, const uint8_t *ovf,
                                         uint8_t replica_count, uint16_t owner_id, void *out_val,
                                         uint32_t val_capacity, uint32_t *out_len, uint8_t *out_prev_ovf_ref)
{
    if (step == VTOR_RD_STEP_DONE)
    {
        return result;
    }
    if (out_prev_ovf_ref != NULL)
    {
        memcpy(out_prev_ovf_ref, ovf, VTOR_OVF_REF_BYTES(replica_count));
    }
    return vtor_read_row_overflow_(txn, ovf, replica_count, owner_id, out_val, val_capacity, out_len);
}

/* Whether a transaction reads a published snapshot, which no write changes
 * while it lasts (the writer's own superblock changes under its gets). */
static inline bool vtor_rd_txn_reads_snapshot_(const vtor_txn_t *txn)
{
    return txn->sb != &txn->db->superblock;
}

/* Keeps in a hint the leaf a reader's lookup answered from (lock held; the
 * leaf's keys were found within the range its pivots give it). Compact code
 * keeps none: a hint's leaf answers only with a key order
 * (vtor_rd_hint_leaf_), which compact code never builds. */
static inline void vtor_rd_hint_keep_(const vtor_txn_t *txn, vtor_leaf_hint_t *hint, const vtor_block_ref_t *root_ref,
                                      const vtor_block_ref_t *leaf, uint16_t owner_id, uint32_t next)
{
    if (!VTOR_COMPACT_CODE && hint != NULL && vtor_rd_txn_reads_snapshot_(txn))
    {
        hint->_snap_seq = txn->sb->commit_seq;
        hint->_root = root_ref->replicas[0];
        hint->_leaf = leaf->replicas[0];
        hint->_leaf_tag = leaf->tag;
        hint->_owner_id = owner_id;
        hint->_next = (uint16_t)next;
        hint->_valid = 1U;
    }
}

static vtor_status_t vtor_rd_lookup_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                     const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                     uint32_t *out_len, uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref,
                                     uint16_t owner_id, vtor_leaf_hint_t *hint)
{
    vtor_db_t *db;
    vtor_block_ref_t cur;
    uint64_t snap_seq;
    uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
    uint32_t depth;
    bool held = false;
    /* The pins of a hold shared with other readers (see
     * vtor_rd_node_shared_), NULL while the hold is alone or ended. */
    vtor_rcache_pins_t pins;
    vtor_rcache_pins_t *shared = NULL;
    const uint8_t *packed = NULL;
    /* The range [low, high) the pivots give the node reached: the keys lie
     * in the held nodes' images, or in these buffers (vtor_rd_bound_keep_). */
    uint8_t low[VTOR_BETREE_MAX_PIVOT_BYTES];
    const uint8_t *lowp = low;
    uint8_t low_kl = 0U;
    uint8_t high[VTOR_BETREE_MAX_PIVOT_BYTES];
    const uint8_t *highp = high;
    uint8_t high_kl = 0U;
    bool has_high = false;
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
    pins.count = 0U;
    for (depth = 0U;; depth++)
    {
        vtor_rcache_slot_t *slot = NULL;
        uint8_t kind0 = VTOR_RD_ORDER_NONE;
        uint64_t seq0 = 0U;
        vtor_block_ref_t child;
        uint8_t step = VTOR_RD_STEP_DAMAGED;
        vtor_status_t result = VTOR_ERR_NOT_FOUND;
        if (depth > VTOR_BETREE_MAX_DEPTH + 2U)
        {
            if (held)
            {
                vtor_rd_node_release_as_(db, shared);
            }
            vtor_rd_report_(db, owner_id, cur.replicas[0]);
            return VTOR_ERR_CORRUPT;
        }
        /* vtor_rd_node_enter_, with its common path written out here; the
         * root takes it too once the lock is had. */
        if (!held && depth == 0U && VTOR_SHARED_READS && vtor_rd_lock_shared_(db))
        {
            held = true;
            shared = &pins;
        }
        if (!held && VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
        {
            held = true;
        }
        if (!held)
        {
            slot = NULL;
        }
        else if (shared != NULL)
        {
            slot = vtor_rd_node_shared_(db, shared, cur.replicas[0], cur.tag, owner_id, replica_count, true);
        }
        else
        {
            slot = vtor_rd_node_cached_in_(db, cur.replicas[0], owner_id, true);
        }
        if (slot != NULL)
        {
            packed = NULL;
        }
        else
        {
            vtor_rd_bounds_keep_(low, &lowp, low_kl, high, &highp, high_kl);
            if (shared != NULL)
            {
                /* The node needs the cache held alone (loaded, or its order
                 * grown): the shared hold ends, with the reference taken
                 * from the parent while it still holds. */
                if (packed != NULL)
                {
                    vtor_block_ref_unpack_step_(packed, replica_count, &cur);
                    packed = NULL;
                }
                vtor_rd_node_release_as_(db, shared);
                held = false;
                shared = NULL;
                if (txn->sb != &db->superblock)
                {
                    /* A reader's load gives way to the writer. */
                    vtor_rcache_defer_to_waiters_(&db->rcache);
                }
            }
            result = vtor_rd_node_load_(txn, &cur, &packed, replica_count, owner_id, &held, &slot, true);
            if (result != VTOR_OK)
            {
                return result;
            }
            shared = vtor_rd_load_shares_(txn, slot, cur.tag, owner_id, replica_count, &pins);
            result = VTOR_ERR_NOT_FOUND;
        }
        /* A node with a complete order: its kind and record 0's sequence are
         * known, and the order holds only well-formed records, so the key's
         * records are read straight through it. */
        if (slot->replica_count == replica_count && VTOR_RCACHE_ORDER_SEEN_(slot) >= slot->valid_records
            && slot->valid_records > 0U && slot->record0_seq == cur.tag)
        {
            if (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_INTERNAL)
            {
                uint32_t r;
                const uint8_t *hk;
                uint8_t hkl = 0U;
                if (!VTOR_RCACHE_MARK_HOLDS_(slot))
                {
                    /* Then the visibility test of its pivots needs no search
                     * of its markers, mostly: a node high in the tree takes
                     * pivots of many commits. */
                    vtor_rd_mark_extend_(slot);
                }
                r = vtor_rd_order_search_in_(slot, (const uint8_t *)key, key_len, false);
                /* Mostly the pivots just above and just below are visible:
                 * settled in place (vtor_rd_pivot_settled_). */
                hk = NULL;
                if (r < VTOR_RCACHE_ORDER_COUNT_(slot))
                {
                    uint32_t hr = vtor_rd_order_rec_(slot, r);
                    if (vtor_rd_pivot_settled_(slot, snap_seq, hr))
                    {
                        hkl = vtor_rd_rec_key_(slot, hr, &hk);
                    }
                }
                if (hk == NULL || hkl > VTOR_BETREE_MAX_PIVOT_BYTES)
                {
                    hk = vtor_rd_route_high_(txn, slot, replica_count, (const uint8_t *)key, key_len, r, &hkl);
                }
                if (hk != NULL)
                {
                    highp = hk;
                    high_kl = hkl;
                    has_high = true;
                }
                if (r > 0U)
                {
                    uint32_t pr = vtor_rd_order_rec_(slot, r - 1U);
                    r = vtor_rd_pivot_settled_(slot, snap_seq, pr)
                            ? pr
                            : vtor_rd_order_visible_below_(txn, slot, snap_seq, slot->valid_records, r);
                }
                else
                {
                    r = UINT32_MAX;
                }
                if (r != UINT32_MAX)
                {
                    /* The child's first replica and tag find it in the cache;
                     * the rest of its reference is read only if it must be
                     * loaded, while the lock still holds this node. */
                    const uint8_t *pk = NULL;
                    uint8_t pkl = vtor_rd_rec_key_(slot, r, &pk);
                    uint64_t id = vtor_rd_ref_id_(pk + pkl);
                    low_kl = pkl <= VTOR_BETREE_MAX_PIVOT_BYTES ? pkl : 0U;
                    lowp = pk;
                    if (id != 0U)
                    {
                        packed = pk + pkl;
                        cur.replicas[0] = id;
                        cur.tag = vtor_rf_get_u64_(packed + (uint32_t)replica_count * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES);
                        continue;
                    }
                    vtor_block_ref_unpack_step_(pk + pkl, replica_count, &child);
                    if (vtor_rd_ref_mend_(&child, replica_count))
                    {
                        vtor_rd_bounds_keep_(low, &lowp, low_kl, high, &highp, high_kl);
                        vtor_rd_descend_mended_(db, owner_id, &held, &shared, &packed, &cur, &child);
                        continue;
                    }
                }
                vtor_rd_node_release_as_(db, shared);
                vtor_rd_report_(db, owner_id, cur.replicas[0]);
                return VTOR_ERR_CORRUPT;
            }
            if (VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF)
            {
                /* No guess yet: the search runs. */
                uint32_t next = UINT32_MAX;
                step = vtor_rd_leaf_answer_(txn, slot, replica_count, snap_seq, (const uint8_t *)key, key_len,
                                            out_val, val_capacity, out_len, out_prev_msg_type, ovf, &result,
                                            hint != NULL ? &next : NULL);
                if (vtor_rd_leaf_outside_(txn, slot, replica_count, snap_seq, true, lowp, low_kl, highp, high_kl,
                                          has_high))
                {
                    step = VTOR_RD_STEP_DAMAGED;
                }
                else
                {
                    vtor_rd_hint_keep_(txn, hint, root_ref, &cur, owner_id, next);
                }
                vtor_rd_node_release_as_(db, shared);
                if (step == VTOR_RD_STEP_DAMAGED)
                {
                    return vtor_rd_out_of_range_(db, owner_id, cur.replicas[0]);
                }
                return vtor_rd_answer_end_(txn, step, result, ovf, replica_count, owner_id, out_val, val_capacity,
                                           out_len, out_prev_ovf_ref);
            }
        }
        memset(&child, 0, sizeof(child));
        /* A node must hold record 0, written under the sequence its reference
         * carries; otherwise the block was lost or written again. */
        if (vtor_rd_node_head_(slot, replica_count, &kind0, &seq0) && seq0 == cur.tag)
        {
            uint32_t count = slot->valid_records;
            if (kind0 == VTOR_RD_ORDER_INTERNAL)
            {
                bool have = false;
                bool bad = false;
                const uint8_t *hk;
                uint8_t hkl = 0U;
                vtor_rd_route_locked_(txn, slot, replica_count, (const uint8_t *)key, key_len, count, &child, low,
                                      &low_kl, &have, &bad);
                lowp = low;
                hk = vtor_rd_route_high_(txn, slot, replica_count, (const uint8_t *)key, key_len, UINT32_MAX, &hkl);
                if (hk != NULL)
                {
                    /* Into its buffer at once: see vtor_rd_bounds_keep_. */
                    memcpy(high, hk, hkl);
                    highp = high;
                    high_kl = hkl;
                    has_high = true;
                }
                step = (bad || !have || child.replicas[0] == 0U) ? VTOR_RD_STEP_DAMAGED : VTOR_RD_STEP_DESCEND;
                if (!bad && have && vtor_rd_ref_mend_(&child, replica_count))
                {
                    step = VTOR_RD_STEP_MENDED;
                }
            }
            else if (kind0 == VTOR_RD_ORDER_LEAF)
            {
                /* Newest first: the records of the key in the node's order
                 * (from the last one), or every record when it keeps none. */
                bool ordered = vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF);
                uint32_t i = count;
                step = VTOR_RD_STEP_DONE;
                if (ordered)
                {
                    i = vtor_rd_order_search_(slot, (const uint8_t *)key, key_len, false);
                }
                while (i > 0U)
                {
                    vtor_record_header_t hdr;
                    const uint8_t *p = NULL;
                    const uint8_t *kp = NULL;
                    const uint8_t *vp = NULL;
                    const uint8_t *op = NULL;
                    uint8_t kl = 0U;
                    uint16_t vl = 0U;
                    uint32_t idx;
                    i--;
                    idx = ordered ? vtor_rd_order_rec_(slot, i) : i;
                    if (!vtor_rd_slot_record_(slot, idx, &hdr, &p))
                    {
                        step = VTOR_RD_STEP_DAMAGED;
                        break;
                    }
                    if (!vtor_rd_is_leaf_type_(hdr.type) || hdr.commit_seq > snap_seq)
                    {
                        continue;
                    }
                    if (!vtor_rd_leaf_parse_(hdr.type, p, hdr.length, replica_count, &kp, &kl, &vp, &vl, &op))
                    {
                        step = VTOR_RD_STEP_DAMAGED;
                        break;
                    }
                    if (vtor_betree_key_cmp_(kp, kl, (const uint8_t *)key, key_len) != 0)
                    {
                        if (ordered)
                        {
                            /* Below the records of the key. */
                            break;
                        }
                        continue;
                    }
                    if (!vtor_rd_slot_committed_(txn, slot, hdr.commit_seq))
                    {
                        continue;
                    }
                    if (hdr.type == (uint8_t)VTOR_REC_LEAF_DELETE)
                    {
                        if (out_prev_msg_type != NULL)
                        {
                            *out_prev_msg_type = (uint8_t)VTOR_MSG_DELETE;
                        }
                        break;
                    }
                    if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT)
                    {
                        if (out_prev_msg_type != NULL)
                        {
                            *out_prev_msg_type = (uint8_t)VTOR_MSG_INSERT;
                        }
                        if (out_val != NULL && val_capacity > 0U && vl > 0U)
                        {
                            memcpy(out_val, vp, vl < val_capacity ? vl : val_capacity);
                        }
                        if (out_len != NULL)
                        {
                            *out_len = vl;
                        }
                        result = VTOR_OK;
                        break;
                    }
                    if (out_prev_msg_type != NULL)
                    {
                        *out_prev_msg_type = (uint8_t)VTOR_MSG_INSERT_OVF;
                    }
                    memcpy(ovf, op, VTOR_OVF_REF_BYTES(replica_count));
                    step = VTOR_RD_STEP_OVERFLOW;
                    break;
                }
            }
        }
        if (step == VTOR_RD_STEP_DESCEND)
        {
            /* The lock stays held for the child. */
            cur = child;
            continue;
        }
        if (step == VTOR_RD_STEP_MENDED)
        {
            vtor_rd_bounds_keep_(low, &lowp, low_kl, high, &highp, high_kl);
            vtor_rd_descend_mended_(db, owner_id, &held, &shared, &packed, &cur, &child);
            continue;
        }
        if ((step == VTOR_RD_STEP_DONE || step == VTOR_RD_STEP_OVERFLOW) && kind0 == VTOR_RD_ORDER_LEAF
            && vtor_rd_leaf_outside_(txn, slot, replica_count, snap_seq, true, lowp, low_kl, highp, high_kl,
                                     has_high))
        {
            vtor_rd_node_release_as_(db, shared);
            return vtor_rd_out_of_range_(db, owner_id, cur.replicas[0]);
        }
        vtor_rd_node_release_as_(db, shared);
        if (step == VTOR_RD_STEP_DONE)
        {
            return result;
        }
        if (step == VTOR_RD_STEP_OVERFLOW)
        {
            if (out_prev_ovf_ref != NULL)
            {
                memcpy(out_prev_ovf_ref, ovf, VTOR_OVF_REF_BYTES(replica_count));
            }
            return vtor_read_row_overflow_(txn, ovf, replica_count, owner_id, out_val, val_capacity, out_len);
        }
        vtor_rd_report_(db, owner_id, cur.replicas[0]);
        return VTOR_ERR_CORRUPT;
    }
}

vtor_status_t vtor_betree_lookup(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                 uint32_t *out_len, uint16_t owner_id)
{
    return vtor_rd_lookup_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL, NULL,
                           owner_id, NULL);
}

#if VTOR_WITH_TEST_ENTRY_POINTS
/* The lookup with what the key's last record is: only the tests ask. */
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
                           out_prev_msg_type, out_prev_ovf_ref, owner_id, NULL);
}
#endif

/* Whether key lies between the smallest and the greatest key of a leaf's
 * records visible at snap_seq (lock held, the leaf's order complete). Every
 * such key routes to that leaf in that snapshot: the leaf's keys lie within
 * the range its pivots give it (asked when the hint was kept), and that range
 * holds every key between two of its keys. */
static bool vtor_rd_leaf_spans_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                const uint8_t *key, uint32_t key_len)
{
    uint32_t lo = 0U;
    uint32_t hi = VTOR_RCACHE_ORDER_COUNT_(slot);
    const uint8_t *k = NULL;
    uint8_t kl;
    /* A key that leaves the common prefix of all the leaf's keys lies below
     * or above them all, visible or not: the usual answer when a reader's
     * gets move on to another leaf, found without a look at sequences. */
    if (vtor_rd_order_common_cmp_(slot, key, key_len) != 0)
    {
        return false;
    }
    while (lo < hi && !vtor_rd_outside_counts_(txn, slot, snap_seq, vtor_rd_rec_seq_(slot, vtor_rd_order_rec_(slot, lo))))
    {
        lo++;
    }
    while (hi > lo
           && !vtor_rd_outside_counts_(txn, slot, snap_seq, vtor_rd_rec_seq_(slot, vtor_rd_order_rec_(slot, hi - 1U))))
    {
        hi--;
    }
    if (lo >= hi)
    {
        return false;
    }
    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, lo), &k);
    if (vtor_betree_key_cmp_(key, key_len, k, kl) < 0)
    {
        return false;
    }
    kl = vtor_rd_rec_key_(slot, vtor_rd_order_rec_(slot, hi - 1U), &k);
    return vtor_betree_key_cmp_(key, key_len, k, kl) <= 0;
}

/* The hint's leaf, when it may still answer in this transaction: the same
 * snapshot and tree, the leaf cached under the same block and tag with its
 * order complete. It answers for a key only within its visible keys
 * (vtor_rd_leaf_spans_), which the caller asks when the leaf holds no
 * visible record of the key: one that does lies within them. On true the
 * cache lock is held (*shared says how) and *out_slot is the leaf; on false
 * it is not held. */
static bool vtor_rd_hint_leaf_(vtor_txn_t *txn, const vtor_leaf_hint_t *hint, const vtor_block_ref_t *root_ref,
                               uint8_t replica_count, uint16_t owner_id, vtor_rcache_pins_t *pins,
                               vtor_rcache_pins_t **shared, vtor_rcache_slot_t **out_slot)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot;
    uint64_t snap_seq = txn->sb->commit_seq;
    /* A reader's gets after its first find the hint kept: its leaf is
     * looked up on the common path. */
    if (VTOR_RD_RARELY_(hint->_valid == 0U || hint->_snap_seq != snap_seq || hint->_root != root_ref->replicas[0]
                        || hint->_owner_id != owner_id || !vtor_rd_txn_reads_snapshot_(txn)))
    {
        return false;
    }
    /* The leaf answered this reader's last lookup: its lines are likely
     * still in the processor's caches, and asking for them again costs more
     * than it saves. */
    pins->count = 0U;
    *shared = VTOR_SHARED_READS && vtor_rd_lock_shared_(db) ? pins : NULL;
    if (*shared != NULL)
    {
        slot = vtor_rd_node_shared_(db, pins, hint->_leaf, hint->_leaf_tag, owner_id, replica_count, false);
    }
    else if (VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        slot = vtor_rd_node_cached_in_(db, hint->_leaf, owner_id, false);
    }
    else
    {
        return false;
    }
    if (slot != NULL && slot->replica_count == replica_count && slot->valid_records > 0U
        && slot->record0_seq == hint->_leaf_tag && VTOR_RCACHE_ORDER_KIND_(slot) == VTOR_RD_ORDER_LEAF
        && VTOR_RCACHE_ORDER_SEEN_(slot) >= slot->valid_records)
    {
        *out_slot = slot;
        return true;
    }
    vtor_rd_node_release_as_(db, *shared);
    return false;
}

vtor_status_t vtor_betree_lookup_hinted_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                         const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                         uint32_t *out_len, uint16_t owner_id, vtor_leaf_hint_t *hint)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_pins_t pins;
    vtor_rcache_pins_t *shared = NULL;
    /* Compact code keeps no hint (vtor_rd_hint_keep_). A caller without one
     * normally takes the plain lookup (vtor_betree_lookup_near_); one that
     * comes here still gets the descent. */
    if (VTOR_COMPACT_CODE || hint == NULL)
    {
        return vtor_rd_lookup_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL,
                               NULL, owner_id, NULL);
    }
    if (txn != NULL && txn->db != NULL && txn->sb != NULL && root_ref != NULL && key != NULL
        && key_len > 0U && key_len <= VTOR_BETREE_MAX_PIVOT_BYTES && replica_count > 0U
        && replica_count <= VTOR_MAX_DATA_REPLICAS
        && vtor_rd_hint_leaf_(txn, hint, root_ref, replica_count, owner_id, &pins, &shared, &slot))
    {
        uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
        vtor_status_t result = VTOR_ERR_NOT_FOUND;
        uint8_t prev = 0U;
        uint64_t snap_seq = txn->sb->commit_seq;
        uint32_t next = hint->_next;
        uint8_t step = vtor_rd_leaf_answer_(txn, slot, replica_count, snap_seq, (const uint8_t *)key, key_len,
                                            out_val, val_capacity, out_len, &prev, ovf, &result, &next);
        hint->_next = (uint16_t)next;
        /* No visible record of the key: the leaf's word counts only for a
         * key within its visible keys; any other key may route elsewhere. */
        if (prev != 0U || vtor_rd_leaf_spans_(txn, slot, snap_seq, (const uint8_t *)key, key_len))
        {
            vtor_rd_node_release_as_(txn->db, shared);
            return vtor_rd_answer_end_(txn, step, result, ovf, replica_count, owner_id, out_val, val_capacity,
                                       out_len, NULL);
        }
        vtor_rd_node_release_as_(txn->db, shared);
    }
    return vtor_rd_lookup_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL, NULL,
                           owner_id, hint);
}
