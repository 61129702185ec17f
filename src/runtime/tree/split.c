/* tree/split.c: the node fit test, leaf and internal-node compaction and the
 * split point (in vtor_runtime.c). Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/markers.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: node fit, compaction and split -------------------------- */
/* A node that runs out of room is rewritten: its live content and the change
 * that did not fit go into one fresh node, or two when that is too much for
 * one block; the old node is retired. */

/* The note of a leaf's live entries, and the seed of its tree's count
 * (tree/shrink.c, later in this file). */
static void vtor_betree_live_note_take_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t live, bool from_below);
static void vtor_betree_hint_seed_run_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t live);
/* The search of a node's key order (tree/lookup.c, later in this file). */
static uint32_t vtor_rd_order_search_(const vtor_rcache_slot_t *slot, const uint8_t *key, uint32_t kl, bool at_or_above);
static uint32_t vtor_rd_order_key_state_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t snap_seq,
                                         uint32_t count, uint32_t j, uint32_t *out_next);
/* The key of a leaf record's payload (tree/lookup.c, later in this file,
 * inline there: a part compiled alone must not declare an inline function
 * it does not define). */
static bool vtor_rd_leaf_key_(uint8_t type, const uint8_t *p, uint32_t len, uint8_t replica_count,
                              const uint8_t **out_key, uint8_t *out_kl);

/* The sort of a leaf compaction takes the node row and the row above it
 * as one run of bytes. */
typedef char vtor_static_assert_betree_rows_[(VTOR_BETREE_ROW_SCRATCH_A == VTOR_BETREE_ROW_NODE + 1U &&
                                              VTOR_BETREE_ROW_SCRATCH_A < VTOR_BETREE_WORK_ROWS) ? 1 : -1];

/* Takes len bytes of the key row for an entry of the node rewrite under
 * way, at *out_off; false when the row has no room left (the rewrite then
 * fails as full). The row starts empty with each rewrite's entries. */
static bool vtor_betree_key_take_(vtor_db_t *db, uint32_t len, uint16_t *out_off)
{
    if (len > (uint32_t)VTOR_BLOCK_SIZE - db->betree_keys_used_)
    {
        return false;
    }
    *out_off = (uint16_t)db->betree_keys_used_;
    db->betree_keys_used_ += len;
    return true;
}

/* Copies a key into the key row (see vtor_betree_key_take_). */
static bool vtor_betree_key_put_(vtor_db_t *db, const uint8_t *key, uint8_t klen, uint16_t *out_off)
{
    if (!vtor_betree_key_take_(db, klen, out_off))
    {
        return false;
    }
    if (klen > 0U)
    {
        memcpy(&db->betree_work_buf_[VTOR_BETREE_ROW_KEYS][*out_off], key, klen);
    }
    return true;
}

/* The bytes of the key row at off. */
static inline uint8_t *vtor_betree_key_at_(vtor_db_t *db, uint16_t off)
{
    return &db->betree_work_buf_[VTOR_BETREE_ROW_KEYS][off];
}

/* Four key bytes as one big-endian word: words compare as the bytes do.
 * (Compilers turn the shifts into one load and a byte swap where the target
 * has them.) */
static inline uint32_t vtor_betree_key_word_(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* Whether the first n bytes of a and b are the same: four at a time, as keys
 * are compared, then one by one. */
static inline bool vtor_rd_same_bytes_(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    uint32_t i = 0U;
    for (; i + 4U <= n; i += 4U)
    {
        if (vtor_betree_key_word_(a + i) != vtor_betree_key_word_(b + i))
        {
            return false;
        }
    }
    for (; i < n; i++)
    {
        if (a[i] != b[i])
        {
            return false;
        }
    }
    return true;
}

/* Whether two keys are the same bytes. */
static VTOR_SPEED_INLINE_ bool vtor_rd_key_equal_(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen)
{
    if (alen != blen)
    {
        return false;
    }
    if (alen == 4U)
    {
        /* A key of one 32-bit column, as one word without a call. */
        return vtor_betree_key_word_(a) == vtor_betree_key_word_(b);
    }
    if (alen == 8U)
    {
        /* Two words: a 64-bit column, or two 32-bit ones. */
        return ((vtor_betree_key_word_(a) ^ vtor_betree_key_word_(b))
                | (vtor_betree_key_word_(a + 4U) ^ vtor_betree_key_word_(b + 4U)))
               == 0U;
    }
    return vtor_rd_same_bytes_(a, b, alen);
}

/* How the first n bytes of a and b compare (-1, 0 or 1). Keys are at most
 * 32 bytes and often share their first bytes: compared four bytes at a
 * time, then byte by byte. Inline, for the scans that ask it of every key
 * against a bound of fixed length. */
static inline int vtor_betree_bytes_cmp_(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    uint32_t i = 0U;
    for (; i + 4U <= n; i += 4U)
    {
        uint32_t x = vtor_betree_key_word_(a + i);
        uint32_t y = vtor_betree_key_word_(b + i);
        if (x != y)
        {
            return x < y ? -1 : 1;
        }
    }
    for (; i < n; i++)
    {
        if (a[i] != b[i])
        {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

/* Key order: bytes of the common length, then the shorter key first. */
static int vtor_betree_key_cmp_(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen)
{
    int c = vtor_betree_bytes_cmp_(a, b, alen < blen ? alen : blen);
    if (c != 0)
    {
        return c;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

/* The room a compaction leaves free in a node it rewrites whole: a fuller
 * node is cut in two instead, while it still can be, since the next few
 * records would have it rewritten again. With a program page every commit
 * that writes to a node takes at least one whole page of it, so there the
 * room is counted in commits' pages, not in records: half the block. An
 * internal node gets its own page each time a child is replaced, and every
 * rewrite of it adds a page to its parent in turn, so it keeps seven pages
 * free where half its block is fewer and a page still holds its pivots;
 * internal nodes are few, so that room costs little flash. */
#if VTOR_PROGRAM_PAGE_SIZE > 0
#define VTOR_BETREE_COMPACT_ROOM_ ((uint32_t)VTOR_BLOCK_SIZE / 2U)
#define VTOR_BETREE_INTERNAL_PAGES_ 7U
#define VTOR_BETREE_INTERNAL_ROOM_                                                                                  \
    (VTOR_BETREE_INTERNAL_PAGES_ * (uint32_t)VTOR_PROGRAM_PAGE_SIZE > (uint32_t)VTOR_BLOCK_SIZE / 2U &&             \
             (VTOR_BETREE_INTERNAL_PAGES_ + 1U) * (uint32_t)VTOR_PROGRAM_PAGE_SIZE <= (uint32_t)VTOR_BLOCK_SIZE      \
         ? VTOR_BETREE_INTERNAL_PAGES_ * (uint32_t)VTOR_PROGRAM_PAGE_SIZE                                          \
         : (uint32_t)VTOR_BLOCK_SIZE / 2U)
#else
#define VTOR_BETREE_COMPACT_ROOM_ ((uint32_t)VTOR_BLOCK_SIZE / 8U)
#define VTOR_BETREE_INTERNAL_ROOM_ ((uint32_t)VTOR_BLOCK_SIZE / 8U)
#endif

static bool vtor_betree_is_tree_type_(uint8_t type)
{
    return type == (uint8_t)VTOR_REC_LEAF_INSERT || type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF ||
           type == (uint8_t)VTOR_REC_LEAF_DELETE || type == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
}

static bool vtor_tree_record_fits_after_(uint32_t after_offset, uint8_t type, uint16_t payload_len, uint32_t *out_after_offset)
{
    uint32_t need = (uint32_t)VTOR_RECORD_HEADER_BYTES + (uint32_t)payload_len + (uint32_t)VTOR_RECORD_CRC_BYTES;
    uint32_t reserve = vtor_betree_is_tree_type_(type) ? (uint32_t)VTOR_RECORD_OVERHEAD : 0U;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* A record that would cross a page boundary starts on the next page, and
     * a whole page stays free behind a tree record for its commit marker. */
    const uint32_t p = (uint32_t)VTOR_PROGRAM_PAGE_SIZE;
    uint32_t start = after_offset;
    uint32_t record_end;
    uint32_t end;
    if (after_offset > (uint32_t)VTOR_BLOCK_SIZE)
    {
        return false;
    }
    if (after_offset / p != (after_offset + need - 1U) / p && (after_offset & (p - 1U)) != 0U)
    {
        start = (after_offset + p - 1U) & ~(p - 1U);
    }
    record_end = (start + need + p - 1U) & ~(p - 1U);
    end = reserve > 0U ? record_end + p : record_end;
    if (end > (uint32_t)VTOR_BLOCK_SIZE)
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = start + need;
    }
    return true;
#else
    if (after_offset > (uint32_t)VTOR_BLOCK_SIZE || need + reserve > (uint32_t)VTOR_BLOCK_SIZE - after_offset)
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + need;
    }
    return true;
#endif
}

/* Damage found while rewriting a node: reported, and the rewrite stops. */
static vtor_status_t vtor_betree_node_corrupt_(vtor_db_t *db, uint16_t owner_id, const vtor_block_ref_t *ref)
{
    vtor_report_tree_damage_(db, owner_id, ref->replicas[0]);
    return VTOR_ERR_CORRUPT;
}

/* Packs the message's own entry of a compaction into out_payload. */
static vtor_status_t vtor_betree_leaf_compact_pack_entry_(uint8_t replica_count, uint8_t type, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint8_t *out_payload, uint8_t *out_type, uint16_t *out_plen)
{
    const uint8_t *key = (const uint8_t *)new_key;
    const uint8_t klen = new_key_len;
    const uint8_t *val = (const uint8_t *)new_val;
    const uint16_t vlen = new_val_len;
    uint16_t plen;
    *out_plen = 0U;
    *out_type = type;
    switch (type)
    {
    case (uint8_t)VTOR_REC_LEAF_INSERT:
        plen = vtor_pack_leaf_insert(out_payload, VTOR_LEAF_DIRECT_PAYLOAD_CAP_(klen, replica_count), key, klen, val, vlen);
        break;
    case (uint8_t)VTOR_REC_LEAF_INSERT_OVF:
        plen = vtor_pack_leaf_insert_ovf(out_payload, VTOR_LEAF_RECORD_PAYLOAD_MAX, key, klen, val, replica_count);
        break;
    case (uint8_t)VTOR_REC_LEAF_DELETE:
        plen = vtor_pack_leaf_delete(out_payload, VTOR_LEAF_RECORD_PAYLOAD_MAX, key, klen);
        break;
    default:
        return VTOR_ERR_CORRUPT;
    }
    *out_type = type;
    *out_plen = plen;
    return VTOR_OK;
}

/* Type and packed length of entry i, for the split point. */
typedef void (*vtor_betree_entry_size_fn_)(const void *entries, uint32_t i, uint8_t *out_type, uint16_t *out_len);

/* Lays entries [from, to) out from offset 0; *out_end receives the offset
 * after the last one. false when they do not all fit one node. */
static bool vtor_betree_layout_fits_(const void *entries, uint32_t from, uint32_t to, vtor_betree_entry_size_fn_ size_of, uint32_t *out_end)
{
    uint32_t off = 0U;
    uint32_t i;
    for (i = from; i < to; i++)
    {
        uint8_t type = 0U;
        uint16_t len = 0U;
        size_of(entries, i, &type, &len);
        if (!vtor_tree_record_fits_after_(off, type, len, &off))
        {
            return false;
        }
    }
    *out_end = off;
    return true;
}

/* new_idx of a change that replaced an entry: the node does not grow, yet
 * the next versions of its keys are appended to it, so a nearly full node is
 * still cut, in the middle: an entry replaced at either end says nothing of
 * where later keys arrive (an update of a full leaf's first row would else
 * leave that row alone on the left and the rest full on the right). */
#define VTOR_BETREE_SPLIT_REPLACED_ 0xFFFFFFFEU

/* Where n entries are cut into a left and a right node: n when one node
 * takes them all. New entries at the upper end keep the left node full (keys
 * that arrive in ascending order fill their nodes), new entries at the lower
 * end keep the right node full, anything else cuts in the middle so that
 * both halves have room for further records. 0 when two nodes cannot hold
 * them. new_idx is the new entry's index, 0xFFFFFFFF when the change adds
 * none, or VTOR_BETREE_SPLIT_REPLACED_; room is what one node taking them all
 * must keep free. */
static uint32_t vtor_betree_split_point_room_(const void *entries, uint32_t n, uint32_t new_idx, vtor_betree_entry_size_fn_ size_of, uint32_t room)
{
    uint32_t off = 0U;
    uint32_t max_left = n;
    uint32_t min_left;
    uint32_t split;
    uint32_t i;
    uint32_t end = 0U;
    for (i = 0U; i < n; i++)
    {
        uint8_t type = 0U;
        uint16_t len = 0U;
        size_of(entries, i, &type, &len);
        if (!vtor_tree_record_fits_after_(off, type, len, &off))
        {
            max_left = i;
            break;
        }
    }
    if (max_left == n)
    {
        /* One node holds everything; a node left almost full would be
         * rewritten again by the next few records, so such a node is cut in
         * two while it still can be. Not when the change adds no entry (a
         * delete): a cut made by deletes would leave two part-empty nodes
         * for the shrink step to join again. */
        if (n < 2U || off + room <= (uint32_t)VTOR_BLOCK_SIZE || new_idx == 0xFFFFFFFFU)
        {
            return n;
        }
#if !VTOR_COMPACT_CODE
        /* Entries that all fit one node fit it from any one of them on (a
         * record laid out from an earlier offset never ends later), so no
         * right part needs a check: the cut below, without its walks.
         * Compact code takes the walks, for less code. */
        return new_idx == n - 1U ? n - 1U : (new_idx == 0U ? 1U : n / 2U);
#endif
    }
    if (max_left == 0U)
    {
        return 0U;
    }
    if (max_left == n)
    {
        max_left = n - 1U;
    }
    /* The smallest left part whose right part fits one node. */
    min_left = max_left;
    if (!vtor_betree_layout_fits_(entries, max_left, n, size_of, &end))
    {
        return 0U;
    }
    if (new_idx == n - 1U)
    {
        return max_left;
    }
    if (new_idx != 0U && n / 2U >= 1U && vtor_betree_layout_fits_(entries, n / 2U, n, size_of, &end))
    {
        /* A cut in the middle whose right part fits: both parts fit. */
        return n / 2U < max_left ? n / 2U : max_left;
    }
    {
        uint32_t lo = 1U;
        uint32_t hi = max_left;
        while (lo < hi)
        {
            uint32_t mid = lo + (hi - lo) / 2U;
            if (vtor_betree_layout_fits_(entries, mid, n, size_of, &end))
            {
                hi = mid;
            }
            else
            {
                lo = mid + 1U;
            }
        }
        min_left = lo;
    }
    if (new_idx == 0U)
    {
        return min_left;
    }
    split = n / 2U;
    if (split < min_left)
    {
        split = min_left;
    }
    if (split > max_left)
    {
        split = max_left;
    }
    return split;
}

/* The split point of a leaf. */
static uint32_t vtor_betree_split_point_(const void *entries, uint32_t n, uint32_t new_idx, vtor_betree_entry_size_fn_ size_of)
{
    return vtor_betree_split_point_room_(entries, n, new_idx, size_of, VTOR_BETREE_COMPACT_ROOM_);
}

/* One surviving leaf entry of a compaction: src_idx is the record of the
 * old leaf it copies (VTOR_LC_OWN_ for the message's own entry), key_off
 * where its key lies in the key row. */
typedef struct
{
    uint8_t type;
    uint8_t klen;
    uint16_t packed_len;
    uint16_t src_idx;
    uint16_t packed_off;
    uint16_t key_off;
} vtor_lc_entry_t;
#define VTOR_LC_OWN_ 0xFFFFU

typedef char vtor_static_assert_lc_entry_size_[(sizeof(vtor_lc_entry_t) == VTOR_LEAF_COMPACT_ENTRY_BYTES) ? 1 : -1];

static void vtor_betree_lc_size_(const void *entries, uint32_t i, uint8_t *out_type, uint16_t *out_len)
{
    const vtor_lc_entry_t *e = (const vtor_lc_entry_t *)entries + i;
    *out_type = e->type;
    *out_len = e->packed_len;
}

/* Binary search in the sorted entries: true with *out_pos on an equal key,
 * false with *out_pos at the insert position. */
static bool vtor_betree_lc_find_(vtor_db_t *db, const vtor_lc_entry_t *e, uint32_t n, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    uint32_t lo = 0U;
    uint32_t hi = n;
    while (lo < hi)
    {
        uint32_t mid = (lo + hi) / 2U;
        int c = vtor_betree_key_cmp_(vtor_betree_key_at_(db, e[mid].key_off), e[mid].klen, key, klen);
        if (c == 0)
        {
            *out_pos = mid;
            return true;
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
    *out_pos = lo;
    return false;
}

/* Applies one leaf message to the sorted entries. */
static vtor_status_t vtor_betree_lc_apply_(vtor_db_t *db, vtor_lc_entry_t *e, uint32_t *n, uint8_t type, const uint8_t *key, uint8_t klen, uint32_t src_idx, uint16_t packed_len)
{
    uint32_t pos = 0U;
    bool found = vtor_betree_lc_find_(db, e, *n, key, klen, &pos);
    if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
    {
        if (found)
        {
            memmove(&e[pos], &e[pos + 1U], (size_t)(*n - pos - 1U) * sizeof(vtor_lc_entry_t));
            (*n)--;
        }
        return VTOR_OK;
    }
    if (!found)
    {
        uint16_t key_off = 0U;
        if (*n >= VTOR_LEAF_COMPACT_MAX_ENTRIES || !vtor_betree_key_put_(db, key, klen, &key_off))
        {
            return VTOR_ERR_FULL;
        }
        memmove(&e[pos + 1U], &e[pos], (size_t)(*n - pos) * sizeof(vtor_lc_entry_t));
        (*n)++;
        e[pos].klen = klen;
        e[pos].key_off = key_off;
    }
    e[pos].type = type;
    e[pos].src_idx = (uint16_t)src_idx;
    e[pos].packed_len = packed_len;
    e[pos].packed_off = 0U;
    return VTOR_OK;
}

/* Maps the status of an append into a node being written by a compaction. */
static vtor_status_t vtor_betree_new_node_append_status_(vtor_db_t *db, uint16_t owner_id, const vtor_block_ref_t *old_ref, vtor_rcache_status_t cs)
{
    if (cs == VTOR_CACHE_OK)
    {
        return VTOR_OK;
    }
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs == VTOR_CACHE_ERR_FULL)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, old_ref);
    }
    return VTOR_ERR_IO;
}

/* Ends the write of a new node's records: the node is listed for its
 * commit marker whatever the append's outcome (a partly written node still
 * holds records of this transaction), then the outcome becomes a status. A
 * record that is not what the measuring pass found means the old node's
 * image changed under the compaction. */
static vtor_status_t vtor_betree_new_node_written_(vtor_db_t *db, const vtor_block_ref_t *old_ref, const vtor_block_ref_t *out_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_status_t cs)
{
    vtor_touched_blocks_record_(db, out_ref, replica_count, owner_id);
    vtor_marker_stacks_record_tree_(db, owner_id);
    if (cs == VTOR_CACHE_ERR_PARAM)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, old_ref);
    }
    return vtor_betree_new_node_append_status_(db, owner_id, old_ref, cs);
}

/* Allocates and starts one node of a compaction; a left node passes the
 * allocator's status on, any other node reports every failure as full. */
static vtor_status_t vtor_betree_new_node_(vtor_db_t *db, uint8_t replica_count, uint16_t owner_id, bool left, vtor_block_ref_t *out_ref)
{
    vtor_rcache_status_t cs;
    vtor_status_t st = vtor_alloc_block_ref(db, replica_count, out_ref);
    if (st != VTOR_OK)
    {
        return left ? st : VTOR_ERR_FULL;
    }
    out_ref->tag = db->superblock.commit_seq;
    cs = vtor_cache_init_block(&db->rcache, out_ref, replica_count, owner_id);
    if (cs != VTOR_CACHE_OK)
    {
        return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
    }
    return VTOR_OK;
}

/* Entries [from, to) of a compaction as packed into the packing buffer,
 * for the cache's bulk append. */
typedef struct
{
    const vtor_lc_entry_t *e;
    uint32_t from;
    const uint8_t *buf;
} vtor_betree_lc_batch_t;

static bool vtor_betree_lc_batch_record_(const void *ctx, uint32_t i, uint8_t *out_type, const uint8_t **out_payload, uint16_t *out_len)
{
    const vtor_betree_lc_batch_t *b = (const vtor_betree_lc_batch_t *)ctx;
    const vtor_lc_entry_t *e = &b->e[b->from + i];
    *out_type = e->type;
    *out_payload = b->buf + e->packed_off;
    *out_len = e->packed_len;
    return true;
}

/* Packs leaf entries [from, to) one after the other into buf, each as the
 * measuring pass sized it. A surviving record is copied from the old leaf's
 * cache slot as it is stored, under one hold of the cache lock: a stored
 * payload is exactly what packing its key and value again gives. Only the
 * message's own entry is packed. */
static vtor_status_t vtor_betree_leaf_pack_run_(vtor_txn_t *txn, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, vtor_lc_entry_t *e, uint32_t from, uint32_t to, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint8_t *buf)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    uint32_t off = 0U;
    uint32_t i;
    bool held = false;
    bool mismatch = false;
    vtor_status_t st = VTOR_OK;
    for (i = from; i < to && st == VTOR_OK && !mismatch; i++)
    {
        uint16_t plen = 0U;
        if (e[i].src_idx == VTOR_LC_OWN_)
        {
            uint8_t type = 0U;
            st = vtor_betree_leaf_compact_pack_entry_(replica_count, e[i].type, new_key, new_key_len, new_val, new_val_len, db->betree_work_buf_[VTOR_BETREE_ROW_SCRATCH_A], &type, &plen);
            mismatch = st == VTOR_OK && (type != e[i].type || plen != e[i].packed_len || plen == 0U || (uint32_t)plen > (uint32_t)VTOR_BLOCK_SIZE - off);
            if (st == VTOR_OK && !mismatch)
            {
                memcpy(buf + off, db->betree_work_buf_[VTOR_BETREE_ROW_SCRATCH_A], plen);
            }
        }
        else
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            if (!held)
            {
                vtor_rcache_status_t cst = VTOR_CACHE_OK;
                if (vtor_rd_node_acquire_as_(db, old_ref, replica_count, owner_id, &slot, &cst, false) != VTOR_OK)
                {
                    st = cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_CORRUPT;
                    break;
                }
                held = true;
            }
            if (!vtor_rd_slot_record_(slot, e[i].src_idx, &hdr, &p))
            {
                st = VTOR_ERR_CORRUPT;
                break;
            }
            /* The measuring pass parsed this very record; its type, length
             * and key length must still be the ones it found. */
            plen = hdr.length;
            mismatch = hdr.type != e[i].type || plen != e[i].packed_len || plen == 0U || (uint32_t)plen > (uint32_t)VTOR_BLOCK_SIZE - off ||
                       p[0] != e[i].klen;
            if (!mismatch)
            {
                memcpy(buf + off, p, plen);
            }
        }
        e[i].packed_off = (uint16_t)off;
        off += plen;
    }
    if (held)
    {
        vtor_rd_node_release_(db);
    }
    if (mismatch)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, old_ref);
    }
    return st;
}

/* Entries [from, to) of a compaction as copies of the old leaf's records,
 * for the cache's bulk append out of the old leaf's image; own: the
 * message's packed payload. */
typedef struct
{
    const vtor_lc_entry_t *e;
    uint32_t from;
    const uint8_t *own;
} vtor_betree_lc_copy_t;

static bool vtor_betree_lc_copy_record_(const void *ctx, const vtor_rcache_slot_t *old, uint32_t i, uint8_t *out_type, const uint8_t **out_payload, uint16_t *out_len, uint32_t *out_from_record)
{
    const vtor_betree_lc_copy_t *c = (const vtor_betree_lc_copy_t *)ctx;
    const vtor_lc_entry_t *e = &c->e[c->from + i];
    const uint8_t *rec;
    uint32_t off;
    *out_type = e->type;
    *out_len = e->packed_len;
    *out_from_record = e->src_idx;
    if (e->src_idx == VTOR_LC_OWN_)
    {
        *out_from_record = UINT32_MAX;
        *out_payload = c->own;
        return true;
    }
    /* The measuring pass parsed this very record; its type, length and key
     * length must still be the ones it found. The cache copies the stored
     * header on the strength of this check alone. */
    if (e->src_idx >= old->valid_records || e->src_idx >= VTOR_MAX_RECORDS_PER_BLOCK || e->packed_len == 0U)
    {
        return false;
    }
    off = VTOR_RCACHE_REC_OFF_(old, e->src_idx);
    if (off > VTOR_BLOCK_SIZE || VTOR_BLOCK_SIZE - off < VTOR_RECORD_OVERHEAD + (uint32_t)e->packed_len)
    {
        return false;
    }
    rec = old->data + off;
    if (rec[0] != e->type || vtor_record_length_get_(rec) != (uint32_t)e->packed_len ||
        rec[VTOR_RECORD_HEADER_BYTES] != e->klen)
    {
        return false;
    }
    *out_payload = rec + VTOR_RECORD_HEADER_BYTES;
    return true;
}

/* Appends leaf entries [from, to) of one old leaf to a node being written:
 * a surviving record is copied out of the old leaf's image as it is stored
 * (a stored payload is exactly what packing its key and value again gives),
 * under one hold of the cache lock with the new node; only the message's
 * own entry is packed. When either node left the cache meanwhile, the
 * payloads go through the packing buffer (VTOR_BETREE_ROW_NODE) first. */
#if !VTOR_COMPACT_CODE
/* A new node that a compaction's entries filled holds their records in key
 * order, each key once, all of the running transaction's sequence: the
 * whole node is its sorted run, which its first read would otherwise check
 * record by record (vtor_rd_slot_run_extend_) before it builds the node's
 * key order from it. Compact code keeps no runs. */
static void vtor_betree_new_node_sorted_(vtor_db_t *db, const vtor_block_ref_t *ref, uint16_t owner_id, uint32_t appended)
{
    vtor_rcache_slot_t *slot;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return;
    }
    slot = vtor_rcache_find_(&db->rcache, ref->replicas[0]);
    if (slot != NULL && slot->owner_id == owner_id && slot->sorted_open_ && slot->sorted_run_ == 0U &&
        slot->valid_records == appended)
    {
        slot->sorted_run_ = appended;
    }
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
}
#else
#define vtor_betree_new_node_sorted_(db, ref, owner_id, appended) ((void)(appended))
#endif

static vtor_status_t vtor_betree_leaf_put_(vtor_txn_t *txn, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, vtor_lc_entry_t *e, uint32_t from, uint32_t to, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, vtor_block_ref_t *out_ref)
{
    vtor_db_t *db = txn->db;
    uint8_t *buf = db->betree_work_buf_[VTOR_BETREE_ROW_NODE];
    vtor_betree_lc_batch_t batch;
    vtor_betree_lc_copy_t copy;
    vtor_rcache_status_t cs;
    uint32_t appended = 0U;
    uint32_t i;
    vtor_status_t st;
    for (i = from; i < to; i++)
    {
        if (e[i].src_idx == VTOR_LC_OWN_)
        {
            uint8_t type = 0U;
            uint16_t plen = 0U;
            st = vtor_betree_leaf_compact_pack_entry_(replica_count, e[i].type, new_key, new_key_len, new_val, new_val_len, db->betree_work_buf_[VTOR_BETREE_ROW_SCRATCH_A], &type, &plen);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (type != e[i].type || plen != e[i].packed_len || plen == 0U)
            {
                VTOR_ASSERT(false);
                return vtor_betree_node_corrupt_(db, owner_id, old_ref);
            }
        }
    }
    copy.e = e;
    copy.from = from;
    copy.own = db->betree_work_buf_[VTOR_BETREE_ROW_SCRATCH_A];
    cs = vtor_cache_append_records_from(&db->rcache, out_ref, replica_count, owner_id, old_ref->replicas[0], to - from, vtor_betree_lc_copy_record_, &copy, db->superblock.commit_seq, &appended);
    if (cs == VTOR_CACHE_ERR_NOT_FOUND)
    {
        st = vtor_betree_leaf_pack_run_(txn, old_ref, replica_count, owner_id, e, from, to, new_key, new_key_len, new_val, new_val_len, buf);
        if (st != VTOR_OK)
        {
            return st;
        }
        batch.e = e;
        batch.from = from;
        batch.buf = buf;
        cs = vtor_cache_append_records(&db->rcache, out_ref, replica_count, owner_id, to - from, vtor_betree_lc_batch_record_, &batch, db->superblock.commit_seq, &appended);
    }
    if (cs == VTOR_CACHE_OK && appended == to - from)
    {
        vtor_betree_new_node_sorted_(db, out_ref, owner_id, appended);
    }
    return vtor_betree_new_node_written_(db, old_ref, out_ref, replica_count, owner_id, cs);
}

/* Writes leaf entries [from, to) into a new node (see vtor_betree_leaf_put_). */
static vtor_status_t vtor_betree_leaf_write_(vtor_txn_t *txn, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, vtor_lc_entry_t *e, uint32_t from, uint32_t to, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, bool left, vtor_block_ref_t *out_ref)
{
    vtor_status_t st = vtor_betree_new_node_(txn->db, replica_count, owner_id, left, out_ref);
    if (st != VTOR_OK)
    {
        return st;
    }
    return vtor_betree_leaf_put_(txn, old_ref, replica_count, owner_id, e, from, to, new_key, new_key_len, new_val, new_val_len, out_ref);
}

#if !VTOR_COMPACT_CODE
/* One leaf record in the sort of a compaction's scan: its key's first eight
 * bytes as two words (0 past the key's end, so words order as the keys do
 * where they differ), its length, the record's number and type. */
typedef struct
{
    uint32_t w;
    uint32_t w2;
    uint16_t rec;
    uint8_t kl;
    uint8_t type;
} vtor_lc_sort_t;

/* The sort, its merge space and its run bounds lie one after the other in
 * the node row and the scratch row above it, taken as one run of bytes. */
#define VTOR_LC_SORT_MERGE_AT_ (sizeof(vtor_lc_sort_t) * VTOR_MAX_RECORDS_PER_BLOCK)
#define VTOR_LC_SORT_BOUNDS_AT_ (2U * VTOR_LC_SORT_MERGE_AT_)
typedef char vtor_static_assert_lc_sort_rows_[(VTOR_LC_SORT_BOUNDS_AT_ + sizeof(uint16_t) * (VTOR_MAX_RECORDS_PER_BLOCK + 1U) <=
                                               2U * (size_t)VTOR_BLOCK_SIZE) ? 1 : -1];

/* The first byte of the sort's run of bytes: the node row's, addressed
 * through the whole buffer, as the run goes on into the row above it. */
static uint8_t *vtor_betree_lc_sort_space_(vtor_db_t *db)
{
    return (uint8_t *)(void *)&db->betree_work_buf_ + (size_t)VTOR_BETREE_ROW_NODE * VTOR_BLOCK_SIZE;
}

/* Key of a sorted record (a well-formed leaf record of the slot). */
static const uint8_t *vtor_betree_lc_sort_key_(const vtor_rcache_slot_t *slot, const vtor_lc_sort_t *a)
{
    return slot->data + VTOR_RCACHE_REC_OFF_(slot, a->rec) + VTOR_RECORD_HEADER_BYTES + (a->type == (uint8_t)VTOR_REC_LEAF_INSERT ? 3U : 1U);
}

static int vtor_betree_lc_sort_cmp_(const vtor_rcache_slot_t *slot, const vtor_lc_sort_t *a, const vtor_lc_sort_t *b)
{
    if (a->w != b->w)
    {
        return a->w < b->w ? -1 : 1;
    }
    if (a->w2 != b->w2)
    {
        return a->w2 < b->w2 ? -1 : 1;
    }
    if (a->kl <= 8U && b->kl <= 8U)
    {
        /* Equal up to the shorter one's end: the shorter key first. */
        return a->kl < b->kl ? -1 : (a->kl > b->kl ? 1 : 0);
    }
    return vtor_betree_key_cmp_(vtor_betree_lc_sort_key_(slot, a), a->kl, vtor_betree_lc_sort_key_(slot, b), b->kl);
}

/* Sorts the n records of a by key, records of equal keys kept in record
 * order: the runs the records already form (a compacted leaf's records come
 * sorted, and appends often arrive in key order) are merged pairwise until
 * one is left. b is as large as a; bounds holds n + 1 run bounds. Returns
 * the array that holds the result (a or b). */
static vtor_lc_sort_t *vtor_betree_lc_sort_(const vtor_rcache_slot_t *slot, vtor_lc_sort_t *a, vtor_lc_sort_t *b, uint32_t n, uint16_t *bounds)
{
    uint32_t runs = 0U;
    uint32_t i;
    bounds[0] = 0U;
    for (i = 1U; i < n; i++)
    {
        if (vtor_betree_lc_sort_cmp_(slot, &a[i - 1U], &a[i]) > 0)
        {
            bounds[++runs] = (uint16_t)i;
        }
    }
    bounds[++runs] = (uint16_t)n;
    while (runs > 1U)
    {
        uint32_t out = 0U;
        uint32_t r;
        vtor_lc_sort_t *t;
        for (r = 0U; r < runs; r += 2U)
        {
            uint32_t x = bounds[r];
            uint32_t xe = bounds[r + 1U];
            uint32_t y = xe;
            uint32_t ye = r + 2U <= runs ? bounds[r + 2U] : xe;
            uint32_t k = x;
            while (x < xe && y < ye)
            {
                /* On equal keys the earlier run goes first. */
                if (vtor_betree_lc_sort_cmp_(slot, &a[y], &a[x]) < 0)
                {
                    b[k++] = a[y++];
                }
                else
                {
                    b[k++] = a[x++];
                }
            }
            while (x < xe)
            {
                b[k++] = a[x++];
            }
            while (y < ye)
            {
                b[k++] = a[y++];
            }
            bounds[out++] = bounds[r];
        }
        bounds[out] = (uint16_t)n;
        runs = out;
        t = a;
        a = b;
        b = t;
    }
    return a;
}

/* The scan of a leaf compaction for a leaf whose key order is not complete
 * (lock held, slot holds the leaf's count records): the records the writer
 * sees (committed, or its own) are sorted by key, and each key's latest one
 * gives its entry (none for a deletion), as the record-by-record scan
 * leaves them. *clean as that scan works it out. False, with nothing
 * done, for a leaf holding a record that no writer produces (the caller
 * then scans record by record). *out_full: more entries, or key bytes, than
 * the rewrite has room for. */
static bool vtor_betree_lc_scan_sorted_(vtor_txn_t *txn, vtor_rcache_slot_t *slot, uint8_t replica_count, uint32_t count, vtor_lc_entry_t *e, uint32_t *out_n, bool *clean, bool *out_full)
{
    vtor_db_t *db = txn->db;
    const uint64_t own = txn->sb->commit_seq;
    const uint32_t cap_ovf = (uint32_t)VTOR_OVF_REF_BYTES(replica_count);
    uint8_t *space = vtor_betree_lc_sort_space_(db);
    vtor_lc_sort_t *s = (vtor_lc_sort_t *)(void *)space;
    vtor_lc_sort_t *sorted;
    uint32_t m = 0U;
    uint32_t n = 0U;
    uint32_t i;
    uint32_t j;
    bool all_clean = *clean;
    if (count > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    for (i = 0U; i < count; i++)
    {
        /* The record's frame and leaf codec checked here, as the read
         * paths check them: this runs for every record of the leaf. */
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        const uint8_t *rec;
        const uint8_t *p;
        const uint8_t *k;
        uint32_t len;
        uint32_t kl;
        uint64_t seq;
        uint8_t type;
        uint32_t w = 0U;
        uint32_t w2 = 0U;
        uint32_t b;
        if (off > VTOR_BLOCK_SIZE || VTOR_BLOCK_SIZE - off < VTOR_RECORD_OVERHEAD)
        {
            return false;
        }
        rec = slot->data + off;
        type = rec[0];
        len = vtor_record_length_get_(rec);
        if (len > VTOR_BLOCK_SIZE - off - VTOR_RECORD_OVERHEAD)
        {
            return false;
        }
        if (type == (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            continue;
        }
        p = rec + VTOR_RECORD_HEADER_BYTES;
        kl = len >= 1U ? (uint32_t)p[0] : 0U;
        if (type == (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            if (len < 3U || 3U + kl + vtor_leaf_value_length_get_(p) != len)
            {
                return false;
            }
            k = p + 3;
        }
        else if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            if (len < 1U + cap_ovf || 1U + kl + cap_ovf != len)
            {
                return false;
            }
            k = p + 1;
        }
        else if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            if (1U + kl != len)
            {
                return false;
            }
            k = p + 1;
        }
        else
        {
            return false;
        }
        if (kl == 0U || kl > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            return false;
        }
        seq = vtor_rf_get_u64_(rec + 3);
        if (seq > own || (seq != own && !vtor_rd_slot_committed_(txn, slot, seq)))
        {
            /* A record the writer does not see. */
            all_clean = false;
            continue;
        }
        if (kl >= 8U)
        {
            w = vtor_betree_key_word_(k);
            w2 = vtor_betree_key_word_(k + 4U);
        }
        else
        {
            /* Only the key's own bytes, each into its place; the rest stay
             * zero. A four-byte key (an integer key) is one word. */
            b = 0U;
            if (kl >= 4U)
            {
                w = vtor_betree_key_word_(k);
                b = 4U;
            }
            for (; b < kl; b++)
            {
                if (b < 4U)
                {
                    w |= (uint32_t)k[b] << (24U - 8U * b);
                }
                else
                {
                    w2 |= (uint32_t)k[b] << (56U - 8U * b);
                }
            }
        }
        s[m].w = w;
        s[m].w2 = w2;
        s[m].rec = (uint16_t)i;
        s[m].kl = (uint8_t)kl;
        s[m].type = type;
        m++;
    }
    sorted = vtor_betree_lc_sort_(slot, s, (vtor_lc_sort_t *)(void *)(space + VTOR_LC_SORT_MERGE_AT_), m,
                                  (uint16_t *)(void *)(space + VTOR_LC_SORT_BOUNDS_AT_));
    *out_full = false;
    for (j = 0U; j < m;)
    {
        const vtor_lc_sort_t *best = &sorted[j];
        uint32_t plen;
        j++;
        while (j < m && vtor_betree_lc_sort_cmp_(slot, best, &sorted[j]) == 0)
        {
            /* A later record of the same key: it wins, and the earlier one
             * is left behind dead. */
            best = &sorted[j];
            all_clean = false;
            j++;
        }
        if (best->type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            all_clean = false;
            continue;
        }
        if (n >= VTOR_LEAF_COMPACT_MAX_ENTRIES)
        {
            *out_full = true;
            return true;
        }
        if (best->type == (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            /* A well-formed insert's payload is its key and value packed. */
            plen = vtor_record_length_get_(slot->data + VTOR_RCACHE_REC_OFF_(slot, best->rec));
            if (plen > (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(best->kl, replica_count))
            {
                plen = 0U;
            }
        }
        else
        {
            plen = 1U + (uint32_t)best->kl + cap_ovf;
        }
        e[n].type = best->type;
        e[n].klen = best->kl;
        e[n].packed_len = (uint16_t)plen;
        e[n].src_idx = best->rec;
        e[n].packed_off = 0U;
        n++;
    }
    /* The keys go to the key row only now: the sort's run of bytes takes
     * that row too. */
    for (j = 0U; j < n; j++)
    {
        vtor_lc_sort_t a;
        a.rec = e[j].src_idx;
        a.type = e[j].type;
        if (!vtor_betree_key_put_(db, vtor_betree_lc_sort_key_(slot, &a), e[j].klen, &e[j].key_off))
        {
            *out_full = true;
            return true;
        }
    }
    *clean = all_clean;
    *out_n = n;
    return true;
}

/* The scan of a leaf compaction through the key order its slot keeps: the
 * records of each key lie together there, in record order, so the entries
 * come out sorted, each from the latest record of its key that the writer
 * sees (committed, or its own); a key whose latest such record is a
 * deletion has none. *clean as the record-by-record scan works it out,
 * except that it is cleared at once where the leaf could not be kept anyway
 * (see vtor_betree_leaf_compact_): when the message's key (above, NULL for
 * none) does not lie above every live key, which spares the check of the
 * records outside the order. A leaf whose order is not complete is sorted
 * instead. False when neither can be had (the caller scans record by
 * record); otherwise *out_st holds the outcome. */
static bool vtor_betree_lc_scan_order_(vtor_txn_t *txn, const vtor_block_ref_t *old, uint8_t replica_count, uint16_t owner_id, uint32_t count, const uint8_t *above, uint8_t above_len, vtor_lc_entry_t *e, uint32_t *out_n, bool *clean, vtor_status_t *out_st)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    const uint64_t own = txn->sb->commit_seq;
    uint32_t n = 0U;
    uint32_t m;
    uint32_t j = 0U;
    bool full = false;
    *out_st = VTOR_OK;
    /* A leaf's order is not grown here: a leaf that took only blind writes
     * is sorted once, below, rather than record by record into its order. */
    if (vtor_rd_node_acquire_as_(db, old, replica_count, owner_id, &slot, &cst, false) != VTOR_OK)
    {
        return false;
    }
    if (slot->valid_records != count)
    {
        vtor_rd_node_release_(db);
        return false;
    }
    if (!vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_LEAF))
    {
        bool sorted = vtor_betree_lc_scan_sorted_(txn, slot, replica_count, count, e, out_n, clean, &full);
        vtor_rd_node_release_(db);
        if (sorted && full)
        {
            *out_st = VTOR_ERR_FULL;
        }
        return sorted;
    }
    m = VTOR_RCACHE_ORDER_COUNT_(slot);
    while (j < m && !full)
    {
        uint32_t start = j;
        uint32_t best = UINT32_MAX;
        bool group_clean = true;
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        const uint8_t *k = NULL;
        uint8_t kl = 0U;
        uint32_t plen;
        uint8_t best_type = 0U;
        uint16_t best_len = 0U;
        const uint8_t *best_p = NULL;
        for (; j < m && (j == start || vtor_rd_order_same_(slot, j)); j++)
        {
            /* Each record of the key is read once: the latest one the
             * writer sees is the key's entry. */
            uint32_t r = vtor_rd_order_rec_(slot, j);
            bool seen = r < count && vtor_rd_slot_record_(slot, r, &hdr, &p) && hdr.commit_seq <= own &&
                        (hdr.commit_seq == own || vtor_rd_slot_committed_(txn, slot, hdr.commit_seq));
            if (j != start || !seen)
            {
                /* A second record of the key, or one the writer does not see. */
                group_clean = false;
            }
            if (seen)
            {
                best = r;
                best_type = hdr.type;
                best_len = hdr.length;
                best_p = p;
            }
        }
        *clean = *clean && group_clean;
        /* None the writer sees, a payload no writer produces, or the key's
         * latest record deletes it: no entry. */
        if (best == UINT32_MAX || !vtor_rd_leaf_key_(best_type, best_p, best_len, replica_count, &k, &kl) || kl == 0U ||
            best_type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            *clean = false;
            continue;
        }
        /* The key check held the payload to the length its key and value
         * (or overflow reference) pack to. */
        plen = best_len;
        if (best_type == (uint8_t)VTOR_REC_LEAF_INSERT && plen > (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(kl, replica_count))
        {
            plen = 0U;
        }
        if (n >= VTOR_LEAF_COMPACT_MAX_ENTRIES)
        {
            full = true;
            break;
        }
        if (!vtor_betree_key_put_(db, k, kl, &e[n].key_off))
        {
            full = true;
            break;
        }
        e[n].type = best_type;
        e[n].klen = kl;
        e[n].packed_len = (uint16_t)plen;
        e[n].src_idx = (uint16_t)best;
        e[n].packed_off = 0U;
        n++;
    }
    if (*clean && !full &&
        (n == 0U || above == NULL || vtor_betree_key_cmp_(above, above_len, vtor_betree_key_at_(db, e[n - 1U].key_off), e[n - 1U].klen) <= 0))
    {
        *clean = false;
    }
    if (*clean && !full)
    {
        /* Every record outside the order must be a commit marker. */
        uint32_t markers = 0U;
        uint32_t i;
        for (i = 0U; i < count; i++)
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            if (vtor_rd_slot_record_(slot, i, &hdr, &p) && hdr.type == (uint8_t)VTOR_REC_COMMIT_MARKER)
            {
                markers++;
            }
        }
        *clean = m + markers == count;
    }
    vtor_rd_node_release_(db);
    if (full)
    {
        /* More entries or key bytes than the rewrite has room for. */
        *out_st = VTOR_ERR_FULL;
        return true;
    }
    *out_n = n;
    return true;
}

#endif

/* The entries a leaf rewrite keeps: for each key the latest record the
 * writer sees (committed, or its own), none for a deletion, with the message
 * new_msg_type (0 for none) applied last; sorted by key into e, their number
 * in *out_n. *io_clean is cleared unless every record is a live entry of its
 * own key and the message adds a new one (see vtor_betree_leaf_compact_).
 * *out_added: the message added an entry (a key the leaf did not hold). */
static vtor_status_t vtor_betree_leaf_entries_added_(vtor_txn_t *txn, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, uint8_t new_msg_type, const void *new_key, uint8_t new_key_len, uint16_t new_val_len, vtor_lc_entry_t *e, uint32_t *out_n, bool *io_clean, bool *out_added)
{
    vtor_db_t *db = txn->db;
    vtor_block_ref_t old = *old_ref;
    uint32_t count = 0U;
    uint32_t n = 0U;
    uint32_t i;
    const uint32_t cap_ovf = (uint32_t)VTOR_OVF_REF_BYTES(replica_count);
    bool clean = *io_clean;
    bool ordered;
    vtor_status_t st;
    vtor_rcache_status_t cs;
    *out_n = 0U;
    *out_added = false;
    db->betree_keys_used_ = 0U;
    cs = vtor_cache_record_count(&db->rcache, &old, replica_count, owner_id, &count);
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs != VTOR_CACHE_OK)
    {
        return VTOR_ERR_CORRUPT;
    }
#if VTOR_COMPACT_CODE
    ordered = false;
#else
    ordered = vtor_betree_lc_scan_order_(txn, &old, replica_count, owner_id, count, new_msg_type == (uint8_t)VTOR_MSG_DELETE ? NULL : (const uint8_t *)new_key, new_key_len, e, &n, &clean, &st);
    if (ordered && st != VTOR_OK)
    {
        return st;
    }
#endif
    /* Without the order (and always with compact code): record by record,
     * oldest first, so that the later record of a key wins. */
    for (i = 0U; !ordered && i < count; i++)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        uint32_t plen;
        cs = vtor_cache_read_leaf_kv(&db->rcache, &old, replica_count, owner_id, i, &type, &seq, key, &klen, NULL, 0U, &vlen, NULL);
        if (cs == VTOR_CACHE_ERR_BUSY)
        {
            return VTOR_ERR_BUSY;
        }
        if (cs != VTOR_CACHE_OK || seq > txn->sb->commit_seq || klen == 0U || klen > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            clean = clean && cs == VTOR_CACHE_OK && type == (uint8_t)VTOR_REC_COMMIT_MARKER;
            continue;
        }
        if (type == (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            plen = 3U + (uint32_t)klen + (uint32_t)vlen;
            if (plen > (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(klen, replica_count))
            {
                plen = 0U;
            }
        }
        else if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            plen = 1U + (uint32_t)klen + cap_ovf;
        }
        else if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            plen = 0U;
            clean = false;
        }
        else
        {
            clean = false;
            continue;
        }
        if (seq < db->superblock.commit_seq)
        {
            bool committed = false;
            st = vtor_record_committed_(db, &old, replica_count, owner_id, seq, &committed);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (!committed)
            {
                clean = false;
                continue;
            }
        }
        {
            uint32_t before = n;
            st = vtor_betree_lc_apply_(db, e, &n, type, key, klen, i, (uint16_t)plen);
            if (st != VTOR_OK)
            {
                return st;
            }
            /* A record that replaced an entry leaves a dead one behind. */
            clean = clean && n == before + 1U;
        }
    }
    /* The message that did not fit goes last. */
    if (new_msg_type == (uint8_t)VTOR_MSG_INSERT || new_msg_type == (uint8_t)VTOR_MSG_INSERT_OVF || new_msg_type == (uint8_t)VTOR_MSG_DELETE)
    {
        uint8_t type = (uint8_t)VTOR_REC_LEAF_DELETE;
        uint32_t plen = 0U;
        uint32_t before = n;
        if (new_msg_type == (uint8_t)VTOR_MSG_INSERT)
        {
            type = (uint8_t)VTOR_REC_LEAF_INSERT;
            plen = 3U + (uint32_t)new_key_len + (uint32_t)new_val_len;
            if (plen > (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(new_key_len, replica_count))
            {
                plen = 0U;
            }
        }
        else if (new_msg_type == (uint8_t)VTOR_MSG_INSERT_OVF)
        {
            type = (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
            plen = new_val_len == cap_ovf ? 1U + (uint32_t)new_key_len + cap_ovf : 0U;
        }
        st = vtor_betree_lc_apply_(db, e, &n, type, (const uint8_t *)new_key, new_key_len, 0xFFFFFFFFU, (uint16_t)plen);
        if (st != VTOR_OK)
        {
            return st;
        }
        /* Only a key the leaf does not hold yet leaves its records as they are. */
        clean = clean && n == before + 1U;
        *out_added = n == before + 1U;
    }
    *out_n = n;
    *io_clean = clean;
    return VTOR_OK;
}

static vtor_status_t vtor_betree_leaf_entries_(vtor_txn_t *txn, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, uint8_t new_msg_type, const void *new_key, uint8_t new_key_len, uint16_t new_val_len, vtor_lc_entry_t *e, uint32_t *out_n, bool *io_clean)
{
    bool added = false;
    return vtor_betree_leaf_entries_added_(txn, old_ref, replica_count, owner_id, new_msg_type, new_key, new_key_len, new_val_len, e, out_n, io_clean, &added);
}

#if !VTOR_COMPACT_CODE
/* Whether the n entries a leaf keeps, two or more, are one unbroken run of
 * its records past its first two: deletes took its lowest keys, this one
 * and one before it at least, as they take the oldest rows of a log, and
 * the ones that follow will likely empty it from below. (A single entry
 * says nothing: it is what a leaf thinned anywhere ends with.) */
static bool vtor_betree_eaten_from_below_(const vtor_lc_entry_t *e, uint32_t n)
{
    uint32_t i;
    for (i = 1U; i < n; i++)
    {
        if ((uint32_t)e[i].src_idx != (uint32_t)e[i - 1U].src_idx + 1U)
        {
            return false;
        }
    }
    return n >= 2U && e[0].src_idx >= 2U;
}
#endif

#if !VTOR_COMPACT_CODE && VTOR_PROGRAM_PAGE_SIZE == 0
/* The cut of a full leaf rewritten because its first entry was replaced (an
 * UPDATE that walks the keys upward reaches each leaf at its first row):
 * where the middle cut leaves one half an entry more, the left half takes
 * it. Records pack tightly here, so a half of a full leaf has room for
 * about as many records as it holds; the first entry has just taken its new
 * version, each other entry may take one from the same statement, so the
 * halves are even in the entries yet to come and neither fills before the
 * statement has passed the leaf. Any other update keeps the middle cut; so
 * do program pages, where a commit takes whole pages and room is counted in
 * commits, and compact code. */
static uint32_t vtor_betree_split_past_first_(const vtor_lc_entry_t *e, uint32_t n, uint32_t split)
{
    uint32_t end = 0U;
    if ((n & 1U) == 0U || split != n / 2U || !vtor_betree_layout_fits_(e, 0U, split + 1U, vtor_betree_lc_size_, &end))
    {
        return split;
    }
    return split + 1U;
}
#endif

/* Compacts a leaf with the message that did not fit. may_keep: the leaf
 * refused the message only for want of room (its blocks took every earlier
 * program). Such a leaf in which every record is a live entry of its own key,
 * with the message's new key above all of them, is kept as the left node and
 * only the right node is written: the rewrite would copy it unchanged, and
 * keys that arrive in ascending order would copy every leaf once more.
 * kept: for a deletion, the number of entries a shrink check of this leaf
 * left in the entry array with the deletion applied (0: none, they are
 * worked out here). */
static vtor_status_t vtor_betree_leaf_compact_(vtor_txn_t *txn, const vtor_block_ref_t *old_leaf_ref_in, uint8_t replica_count, uint16_t owner_id, uint8_t new_msg_type, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, bool may_keep, uint32_t kept, vtor_block_ref_t *out_left_leaf_ref, vtor_block_ref_t *out_right_leaf_ref, uint8_t *out_split_key, uint8_t *out_split_klen)
{
    vtor_db_t *db = txn->db;
    vtor_lc_entry_t *e = (vtor_lc_entry_t *)(void *)db->betree_compact_entries_buf_;
    vtor_block_ref_t old = *old_leaf_ref_in;
    vtor_block_ref_t left;
    vtor_block_ref_t right;
    uint32_t n = 0U;
    uint32_t i;
    uint32_t split;
    uint32_t new_idx = 0xFFFFFFFFU;
    /* The message's own entry (none for a deletion). */
    uint32_t own_at = UINT32_MAX;
    bool clean = may_keep;
    bool added = false;
    bool from_below = false;
    vtor_status_t st;
    VTOR_ASSERT(txn->sb == &db->superblock);
    memset(&left, 0, sizeof(left));
    memset(&right, 0, sizeof(right));
    if (kept > 0U && new_msg_type == (uint8_t)VTOR_MSG_DELETE)
    {
        /* A deletion's rewrite keeps none of the leaf as it stands. */
        n = kept;
        clean = false;
    }
    else
    {
        st = vtor_betree_leaf_entries_added_(txn, &old, replica_count, owner_id, new_msg_type, new_key, new_key_len, new_val_len, e, &n, &clean, &added);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    if (n == 0U && new_msg_type == (uint8_t)VTOR_MSG_DELETE)
    {
        /* A leaf never becomes empty: it keeps the deletion it took last. */
        if (!vtor_betree_key_put_(db, (const uint8_t *)new_key, new_key_len, &e[0].key_off))
        {
            return VTOR_ERR_FULL;
        }
        e[0].type = (uint8_t)VTOR_REC_LEAF_DELETE;
        e[0].klen = new_key_len;
        e[0].src_idx = VTOR_LC_OWN_;
        e[0].packed_len = (uint16_t)(1U + (uint32_t)new_key_len);
        e[0].packed_off = 0U;
        n = 1U;
    }
    for (i = 0U; i < n; i++)
    {
        if (e[i].packed_len == 0U)
        {
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(db, owner_id, &old);
        }
        if (e[i].src_idx == VTOR_LC_OWN_)
        {
            new_idx = added ? i : VTOR_BETREE_SPLIT_REPLACED_;
            own_at = i;
        }
    }
    if (n == 0U)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
#if !VTOR_COMPACT_CODE
    if (new_msg_type == (uint8_t)VTOR_MSG_DELETE && vtor_betree_eaten_from_below_(e, n))
    {
        /* Deletes that eat a leaf from below would rewrite it again each
         * time they have filled the room the last rewrite left; cut in two
         * (when almost full), each half holds the deletes of all its entries
         * and leaves the tree when they have come. */
        new_idx = VTOR_BETREE_SPLIT_REPLACED_;
        from_below = true;
    }
#endif
    split = vtor_betree_split_point_(e, n, new_idx, vtor_betree_lc_size_);
    if (split == 0U)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
#if !VTOR_COMPACT_CODE && VTOR_PROGRAM_PAGE_SIZE == 0
    if (new_idx == VTOR_BETREE_SPLIT_REPLACED_ && own_at == 0U)
    {
        split = vtor_betree_split_past_first_(e, n, split);
    }
#else
    (void)own_at;
#endif
    /* The split key leaves the key row before the packing takes that row. */
    if (out_split_key != NULL && out_split_klen != NULL)
    {
        *out_split_klen = split < n ? e[split].klen : 0U;
        if (split < n)
        {
            memcpy(out_split_key, vtor_betree_key_at_(db, e[split].key_off), e[split].klen);
        }
    }
    /* Left is the old leaf as it stands when only the new key goes right. */
    clean = clean && new_msg_type != (uint8_t)VTOR_MSG_DELETE && split == n - 1U && new_idx == n - 1U;
    if (clean)
    {
        left = old;
    }
    else
    {
        st = vtor_betree_leaf_write_(txn, &old, replica_count, owner_id, e, 0U, split, new_key, new_key_len, new_val, new_val_len, true, &left);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    if (split < n)
    {
        st = vtor_betree_leaf_write_(txn, &old, replica_count, owner_id, e, split, n, new_key, new_key_len, new_val, new_val_len, false, &right);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    if (new_msg_type == (uint8_t)VTOR_MSG_DELETE && e[0].type != (uint8_t)VTOR_REC_LEAF_DELETE && (split >= n || from_below))
    {
        /* The deletes that follow in this leaf count down from here rather
         * than walk its records; those that eat it from below go on to its
         * left half first, then to its right half, whose first look takes
         * the note the count is seeded with. */
        vtor_betree_live_note_take_(db, &left, replica_count, owner_id, split < n ? split : n, from_below);
        if (from_below && split < n)
        {
            vtor_betree_hint_seed_run_(db, &right, replica_count, owner_id, n - split);
        }
    }
    if (!clean)
    {
        /* The old leaf stays readable for older snapshots until reclaimed. */
        (void)vtor_record_retired_ref_(db, &old, replica_count);
    }
    if (out_left_leaf_ref != NULL)
    {
        *out_left_leaf_ref = left;
    }
    if (out_right_leaf_ref != NULL)
    {
        *out_right_leaf_ref = right;
    }
    return VTOR_OK;
}

/* One live pivot of an internal node: its key and its child's reference
 * lie in the key row. */
typedef struct
{
    uint16_t key_off;
    uint16_t fat_off;
    uint16_t packed_len;
    uint8_t klen;
} vtor_ip_entry_t;

typedef char vtor_static_assert_ip_entry_size_[(sizeof(vtor_ip_entry_t) == VTOR_PIVOT_COMPACT_ENTRY_BYTES) ? 1 : -1];

/* The child reference of a pivot entry. */
static inline uint8_t *vtor_betree_ip_fat_(vtor_db_t *db, const vtor_ip_entry_t *e)
{
    return vtor_betree_key_at_(db, e->fat_off);
}

static bool vtor_betree_ip_find_(vtor_db_t *db, const vtor_ip_entry_t *e, uint32_t n, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    uint32_t lo = 0U;
    uint32_t hi = n;
    while (lo < hi)
    {
        uint32_t mid = (lo + hi) / 2U;
        int c = vtor_betree_key_cmp_(vtor_betree_key_at_(db, e[mid].key_off), e[mid].klen, key, klen);
        if (c == 0)
        {
            *out_pos = mid;
            return true;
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
    *out_pos = lo;
    return false;
}

/* Places a new entry of key (with room for a child reference of fat_len
 * bytes) at pos among e's n entries (room for max). False when the entries
 * or the key row have no room. */
static bool vtor_betree_ip_insert_(vtor_db_t *db, vtor_ip_entry_t *e, uint32_t *n, uint32_t max, uint32_t pos, const uint8_t *key, uint8_t klen, uint32_t fat_len)
{
    uint16_t key_off = 0U;
    uint16_t fat_off = 0U;
    if (*n >= max || !vtor_betree_key_put_(db, key, klen, &key_off) || !vtor_betree_key_take_(db, fat_len, &fat_off))
    {
        return false;
    }
    memmove(&e[pos + 1U], &e[pos], (size_t)(*n - pos) * sizeof(vtor_ip_entry_t));
    (*n)++;
    e[pos].klen = klen;
    e[pos].key_off = key_off;
    e[pos].fat_off = fat_off;
    e[pos].packed_len = 0U;
    return true;
}

/* The entry of key among e's n entries (room for max), placed in key order
 * when there is none, at *out_pos. False when there is none and no room. */
static bool vtor_betree_ip_place_(vtor_db_t *db, vtor_ip_entry_t *e, uint32_t *n, uint32_t max, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    uint32_t pos = 0U;
    if (!vtor_betree_ip_find_(db, e, *n, key, klen, &pos) && !vtor_betree_ip_insert_(db, e, n, max, pos, key, klen, VTOR_FAT_PTR_BYTES_MAX))
    {
        return false;
    }
    *out_pos = pos;
    return true;
}

static void vtor_betree_ip_size_(const void *entries, uint32_t i, uint8_t *out_type, uint16_t *out_len)
{
    const vtor_ip_entry_t *e = (const vtor_ip_entry_t *)entries + i;
    *out_type = (uint8_t)VTOR_REC_INTERNAL_PIVOT;
    *out_len = e->packed_len;
}

/* The live pivot of the key whose records start at entry j of an internal
 * node's key order, as the writer sees it (lock held): its key and child;
 * false when the key has none. *out_next: the entry of the next key. */
static bool vtor_betree_order_pivot_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint32_t j, uint8_t replica_count, const uint8_t **out_k, uint8_t *out_klen, const uint8_t **out_fat, uint32_t *out_next)
{
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    uint32_t r = vtor_rd_order_key_state_(txn, slot, txn->sb->commit_seq, slot->valid_records, j, out_next);
    return r != UINT32_MAX && vtor_rd_slot_record_(slot, r, &hdr, &p) && hdr.length <= (uint16_t)VTOR_INTERNAL_PIVOT_MAX_PAYLOAD &&
           vtor_unpack_internal_pivot(p, hdr.length, replica_count, out_klen, out_k, out_fat) && *out_klen <= VTOR_BETREE_MAX_PIVOT_BYTES;
}

/* The live pivots of an internal node through the key order its slot keeps:
 * the records of each key lie together there, in record order, so the
 * latest one the writer sees is the key's pivot, and the pivots come out
 * sorted without a search per record. False when the node keeps no usable
 * order or the reader is not the writer (the caller resolves record by
 * record); otherwise *out_st holds the outcome. */
static bool vtor_betree_resolve_by_order_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, vtor_ip_entry_t *entries, uint32_t max_entries, uint32_t *out_count, vtor_status_t *out_st)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    uint32_t n = 0U;
    uint32_t j = 0U;
    uint32_t m;
    const uint32_t fat_len = (uint32_t)VTOR_FAT_PTR_BYTES(replica_count);
    *out_st = VTOR_OK;
    if (VTOR_COMPACT_CODE || txn->sb != &db->superblock || vtor_rd_node_acquire_(db, node_ref, replica_count, owner_id, &slot, &cst) != VTOR_OK)
    {
        return false;
    }
    if (!vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
    {
        vtor_rd_node_release_(db);
        return false;
    }
    m = VTOR_RCACHE_ORDER_COUNT_(slot);
    while (j < m && *out_st == VTOR_OK)
    {
        const uint8_t *k = NULL;
        const uint8_t *fat = NULL;
        uint8_t klen = 0U;
        if (!vtor_betree_order_pivot_(txn, slot, j, replica_count, &k, &klen, &fat, &j))
        {
            continue;
        }
        /* The keys come sorted: each one goes after the last. */
        if (!vtor_betree_ip_insert_(db, entries, &n, max_entries, n, k, klen, fat_len))
        {
            /* More pivots, or key bytes, than the rewrite has room for. */
            *out_st = VTOR_ERR_FULL;
            break;
        }
        memcpy(vtor_betree_ip_fat_(db, &entries[n - 1U]), fat, fat_len);
    }
    vtor_rd_node_release_(db);
    *out_count = *out_st == VTOR_OK ? n : 0U;
    return true;
}

/* The live pivots of an internal node record by record, oldest first: a
 * later record of a key takes the place of an earlier one. */
static vtor_status_t vtor_betree_resolve_by_records_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, vtor_ip_entry_t *entries, uint32_t max_entries, uint32_t *out_count)
{
    vtor_db_t *db = txn->db;
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t count = 0U;
    uint32_t n = 0U;
    uint32_t i;
    vtor_status_t st;
    const uint32_t fat_len = (uint32_t)VTOR_FAT_PTR_BYTES(replica_count);
    vtor_rcache_status_t cs = vtor_cache_record_count(&db->rcache, node_ref, replica_count, owner_id, &count);
    *out_count = 0U;
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs != VTOR_CACHE_OK)
    {
        return VTOR_ERR_CORRUPT;
    }
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint64_t seq = 0U;
        uint8_t klen = 0U;
        const uint8_t *k = NULL;
        const uint8_t *fat = NULL;
        uint32_t pos = 0U;
        bool committed = false;
        cs = vtor_cache_read_record(&db->rcache, node_ref, replica_count, owner_id, i, &type, buf, sizeof(buf), &len, &seq);
        if (cs == VTOR_CACHE_ERR_BUSY)
        {
            return VTOR_ERR_BUSY;
        }
        /* The node was counted a moment ago; when another thread's load
         * evicted it and it cannot be read again, leaving a pivot out would
         * drop its child from the node written from these entries. */
        if (cs != VTOR_CACHE_OK && cs != VTOR_CACHE_ERR_TRUNCATED)
        {
            return cs == VTOR_CACHE_ERR_IO || cs == VTOR_CACHE_ERR_FULL ? VTOR_ERR_IO : VTOR_ERR_CORRUPT;
        }
        if (cs != VTOR_CACHE_OK || type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || seq > txn->sb->commit_seq || len > sizeof(buf))
        {
            continue;
        }
        st = vtor_record_committed_(db, node_ref, replica_count, owner_id, seq, &committed);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!committed || !vtor_unpack_internal_pivot(buf, (uint16_t)len, replica_count, &klen, &k, &fat) || klen > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            continue;
        }
        if (!vtor_betree_ip_find_(db, entries, n, k, klen, &pos) && !vtor_betree_ip_insert_(db, entries, &n, max_entries, pos, k, klen, fat_len))
        {
            /* More pivots, or key bytes, than the rewrite has room for. */
            return VTOR_ERR_FULL;
        }
        memcpy(vtor_betree_ip_fat_(db, &entries[pos]), fat, fat_len);
    }
    *out_count = n;
    return VTOR_OK;
}

/* The live pivots of an internal node, sorted by key, into entries (room
 * for max_entries), their number in *out_count: through the node's key
 * order where it keeps one, else record by record. */
static vtor_status_t vtor_betree_resolve_live_pivots_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, vtor_ip_entry_t *entries, uint32_t max_entries, uint32_t *out_count)
{
    vtor_status_t st = VTOR_OK;
    if (vtor_betree_resolve_by_order_(txn, node_ref, replica_count, owner_id, entries, max_entries, out_count, &st))
    {
        return st;
    }
    return vtor_betree_resolve_by_records_(txn, node_ref, replica_count, owner_id, entries, max_entries, out_count);
}

/* The live pivots of a node as the first entries of a rewrite (the key row
 * starts empty), at most a node's records and the one a rewrite adds. */
static vtor_status_t vtor_betree_pivots_start_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, uint32_t *out_count)
{
    txn->db->betree_keys_used_ = 0U;
    return vtor_betree_resolve_live_pivots_(txn, node_ref, replica_count, owner_id, (vtor_ip_entry_t *)(void *)txn->db->betree_compact_entries_buf_,
                                            VTOR_PIVOT_COMPACT_MAX_ENTRIES, out_count);
}

static uint16_t vtor_betree_ip_pack_(vtor_db_t *db, const vtor_ip_entry_t *e, uint8_t replica_count, uint8_t *buf)
{
    return vtor_pack_internal_pivot(buf, VTOR_INTERNAL_PIVOT_MAX_PAYLOAD, e->klen > 0U ? vtor_betree_key_at_(db, e->key_off) : NULL, e->klen,
                                    vtor_betree_ip_fat_(db, e), replica_count);
}

/* Sizes every entry as packed (packed_len); false when one does not pack. */
static bool vtor_betree_ip_pack_all_(vtor_db_t *db, vtor_ip_entry_t *e, uint32_t n, uint8_t replica_count)
{
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        e[i].packed_len = vtor_betree_ip_pack_(db, &e[i], replica_count, buf);
        if (e[i].packed_len == 0U)
        {
            return false;
        }
    }
    return true;
}

/* Writes pivots [from, to) into a new internal node. */
/* The pivots an internal node is written from, for the cache's batch
 * append: each packed as the cache asks for it (it copies the record before
 * it asks for the next). */
typedef struct
{
    vtor_db_t *db;
    const vtor_ip_entry_t *e;
    uint32_t from;
    uint8_t replica_count;
    uint8_t *buf; /* VTOR_INTERNAL_PIVOT_MAX_PAYLOAD bytes */
} vtor_betree_ip_batch_t;

static bool vtor_betree_ip_batch_record_(const void *ctx, uint32_t i, uint8_t *out_type, const uint8_t **out_payload, uint16_t *out_len)
{
    const vtor_betree_ip_batch_t *b = (const vtor_betree_ip_batch_t *)ctx;
    const vtor_ip_entry_t *e = &b->e[b->from + i];
    uint16_t plen = vtor_betree_ip_pack_(b->db, e, b->replica_count, b->buf);
    if (plen == 0U || plen != e->packed_len)
    {
        /* Not what the measuring pass sized. */
        return false;
    }
    *out_type = (uint8_t)VTOR_REC_INTERNAL_PIVOT;
    *out_payload = b->buf;
    *out_len = plen;
    return true;
}

static vtor_status_t vtor_betree_internal_write_(vtor_db_t *db, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, const vtor_ip_entry_t *e, uint32_t from, uint32_t to, vtor_block_ref_t *out_ref)
{
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    vtor_betree_ip_batch_t batch;
    vtor_rcache_status_t cs;
    uint32_t appended = 0U;
    vtor_status_t st = vtor_betree_new_node_(db, replica_count, owner_id, false, out_ref);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (to <= from)
    {
        return VTOR_OK;
    }
    /* One batch: the records' checksums are taken together and the node's
     * image is written once. */
    batch.db = db;
    batch.e = e;
    batch.from = from;
    batch.replica_count = replica_count;
    batch.buf = buf;
    cs = vtor_cache_append_records(&db->rcache, out_ref, replica_count, owner_id, to - from, vtor_betree_ip_batch_record_, &batch, db->superblock.commit_seq, &appended);
    return vtor_betree_new_node_written_(db, old_ref, out_ref, replica_count, owner_id, cs);
}

/* Rewrites an internal node of the tree walk that takes no more appends (it
 * is full, or its program failed) when it must take the pivot of a
 * relocated child (child not NULL) or its marker: its live pivots, the
 * child's naming the copy, go to a fresh node, which then stands in for it.
 * A copy record by record would be as full as the node. The live pivots of
 * one node always fit one node, with room behind them for the marker, so
 * this never splits. The tree walk places the copy's marker and names it in
 * the parent or the root slot; a copy made earlier by the walk is retired. */
static vtor_status_t vtor_walk_rewrite_parent_(vtor_db_t *db, vtor_walk_level_t *parent, const vtor_walk_level_t *child, uint8_t replica_count, uint16_t owner_id)
{
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    vtor_block_ref_t copy;
    vtor_txn_t own;
    uint32_t n = 0U;
    uint32_t pos = 0U;
    uint32_t end = 0U;
    uint32_t i;
    vtor_status_t st;
    own.db = db;
    own.sb = &db->superblock;
    st = vtor_betree_pivots_start_(&own, &parent->wref, replica_count, owner_id, &n);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (child != NULL && child->sep_klen > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return vtor_betree_node_corrupt_(db, owner_id, &parent->ref);
    }
    if (child != NULL && !vtor_betree_ip_place_(db, e, &n, VTOR_PIVOT_COMPACT_MAX_ENTRIES, child->sep_key, child->sep_klen, &pos))
    {
        return VTOR_ERR_FULL;
    }
    if (child != NULL)
    {
        (void)vtor_block_ref_pack(&child->wref, replica_count, vtor_betree_ip_fat_(db, &e[pos]));
    }
    if (!vtor_betree_ip_pack_all_(db, e, n, replica_count))
    {
        return vtor_betree_node_corrupt_(db, owner_id, &parent->ref);
    }
    if (!vtor_betree_layout_fits_(e, 0U, n, vtor_betree_ip_size_, &end))
    {
        return VTOR_ERR_FULL;
    }
    st = vtor_betree_new_node_(db, replica_count, owner_id, true, &copy);
    for (i = 0U; i < n && st == VTOR_OK; i++)
    {
        (void)vtor_betree_ip_pack_(db, &e[i], replica_count, buf);
        st = vtor_betree_new_node_append_status_(db, owner_id, &parent->ref,
                                                 vtor_cache_append_record(&db->rcache, &copy, replica_count, owner_id, (uint8_t)VTOR_REC_INTERNAL_PIVOT,
                                                                          buf, e[i].packed_len, db->superblock.commit_seq, NULL));
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    if (parent->relocated)
    {
        (void)vtor_record_retired_ref_(db, &parent->wref, replica_count);
    }
    parent->wref = copy;
    parent->relocated = true;
    parent->needs_marker = true;
    return VTOR_OK;
}

static vtor_status_t vtor_betree_internal_compact_(vtor_txn_t *txn, const vtor_block_ref_t *old_node_ref, uint8_t replica_count, uint16_t owner_id, const uint8_t *upd_key, uint8_t upd_klen, const vtor_block_ref_t *upd_child, bool has_insert, const uint8_t *ins_key, uint8_t ins_klen, const vtor_block_ref_t *ins_child, vtor_block_ref_t *out_left_ref, vtor_block_ref_t *out_right_ref, uint8_t *out_split_key, uint8_t *out_split_klen)
{
    vtor_db_t *db = txn->db;
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    vtor_block_ref_t old = *old_node_ref;
    vtor_block_ref_t left;
    vtor_block_ref_t right;
    uint32_t n = 0U;
    uint32_t pos = 0U;
    uint32_t split;
    uint32_t new_idx = 0xFFFFFFFFU;
    vtor_status_t st;
    VTOR_ASSERT(txn->sb == &db->superblock);
    memset(&left, 0, sizeof(left));
    memset(&right, 0, sizeof(right));
    st = vtor_betree_pivots_start_(txn, &old, replica_count, owner_id, &n);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (upd_klen > VTOR_BETREE_MAX_PIVOT_BYTES || !vtor_betree_ip_find_(db, e, n, upd_key, upd_klen, &pos))
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
    (void)vtor_block_ref_pack(upd_child, replica_count, vtor_betree_ip_fat_(db, &e[pos]));
    if (has_insert)
    {
        if (ins_klen > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(db, owner_id, &old);
        }
        if (!vtor_betree_ip_place_(db, e, &n, VTOR_PIVOT_COMPACT_MAX_ENTRIES, ins_key, ins_klen, &pos))
        {
            return VTOR_ERR_FULL;
        }
        (void)vtor_block_ref_pack(ins_child, replica_count, vtor_betree_ip_fat_(db, &e[pos]));
        new_idx = pos;
    }
    if (!vtor_betree_ip_pack_all_(db, e, n, replica_count))
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
    split = vtor_betree_split_point_room_(e, n, new_idx, vtor_betree_ip_size_, VTOR_BETREE_INTERNAL_ROOM_);
    if (split == 0U)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
    st = vtor_betree_internal_write_(db, &old, replica_count, owner_id, e, 0U, split, &left);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (split < n)
    {
        st = vtor_betree_internal_write_(db, &old, replica_count, owner_id, e, split, n, &right);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    (void)vtor_record_retired_ref_(db, &old, replica_count);
    if (out_left_ref != NULL)
    {
        *out_left_ref = left;
    }
    if (out_right_ref != NULL)
    {
        *out_right_ref = right;
    }
    if (out_split_key != NULL && out_split_klen != NULL)
    {
        *out_split_klen = split < n ? e[split].klen : 0U;
        if (split < n && e[split].klen > 0U)
        {
            memcpy(out_split_key, vtor_betree_key_at_(db, e[split].key_off), e[split].klen);
        }
    }
    return VTOR_OK;
}
