/* tree/node.c: commit bookkeeping of write transactions, the visibility
 * test, pivot liveness and the commit-marker walk (in vtor_runtime.c).
 * Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/alloc.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: commit bookkeeping, visibility and the marker walk ----- */
/* A record in a node counts as committed when the node holds a commit marker
 * of its sequence, when the node's baseline covers it (a compacted node whose
 * marker of its record-0 sequence is in place), or when it belongs to the
 * sequence the handle works at. Every write transaction lists the nodes it
 * appended to and the paths it wrote, so the commit can place the markers and
 * recovery can find the nodes again. */

/* Primary id of the tree's root in the working superblock, by owner; 0 when
 * the owner names no slot or the tree is empty. */
static uint64_t vtor_marker_root_of_owner_(const vtor_db_t *db, uint16_t owner_id)
{
    uint32_t slot = (uint32_t)owner_id & 0x3FFFU;
    switch (owner_id & 0xC000U)
    {
    case 0x0000U:
        return slot < VTOR_SB_TABLE_CAPACITY ? db->superblock.table_roots[slot].replicas[0] : 0U;
    case 0x4000U:
        return slot < VTOR_SB_INDEX_CAPACITY ? db->superblock.index_roots[slot].replicas[0] : 0U;
    case 0x8000U:
        return slot < VTOR_SB_FK_CAPACITY ? db->superblock.fk_roots[slot].replicas[0] : 0U;
    default:
        return 0U;
    }
}

/* From the root's level down: any other stack names its root there, so the
 * test mostly ends at its first step (it runs at every write). */
static bool vtor_marker_stack_is_wildcard_(const vtor_marker_stack_t *s)
{
    uint32_t k;
    for (k = VTOR_BETREE_MAX_DEPTH; k > 0U; k--)
    {
        if (s->levels[k - 1U] != 0U)
        {
            return false;
        }
    }
    return true;
}

/* Adds a stack to the pending ones; when all are taken, one stack with every
 * level 0 names every tree instead. */
static void vtor_marker_stacks_push_(vtor_db_t *db, const vtor_marker_stack_t *s)
{
    if (db->marker_stacks_pending_count < VTOR_MARKER_STACK_COUNT)
    {
        db->marker_stacks_pending[db->marker_stacks_pending_count] = *s;
        db->marker_stacks_pending_count++;
        return;
    }
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 1U;
}

/* path_ids: the primary id of each node above the leaf, the root's first. */
static void vtor_marker_stacks_record_path_(vtor_db_t *db, uint16_t owner_id, const uint64_t *path_ids, uint32_t path_depth, uint64_t leaf_primary)
{
    vtor_marker_stack_t st;
    uint64_t root = vtor_marker_root_of_owner_(db, owner_id);
    uint32_t k;
    uint8_t i;
    if (root == 0U)
    {
        return;
    }
    if (db->marker_stacks_pending_count == 1U && vtor_marker_stack_is_wildcard_(&db->marker_stacks_pending[0]))
    {
        return;
    }
    /* A pending stack that names the whole tree (its root alone) covers any
     * path of it: the common case once a compaction touched the tree. */
    for (i = 0U; i < db->marker_stacks_pending_count; i++)
    {
        const vtor_marker_stack_t *p = &db->marker_stacks_pending[i];
        if (p->levels[VTOR_BETREE_MAX_DEPTH - 1U] == root && p->levels[VTOR_BETREE_MAX_DEPTH - 2U] == 0U)
        {
            return;
        }
    }
    memset(&st, 0, sizeof(st));
    st.levels[VTOR_BETREE_MAX_DEPTH - 1U] = vtor_disk_block_id_narrow_(root);
    if (path_ids != NULL && path_depth > 0U)
    {
        for (k = 1U; k < path_depth && k < VTOR_BETREE_MAX_DEPTH; k++)
        {
            st.levels[VTOR_BETREE_MAX_DEPTH - 1U - k] = vtor_disk_block_id_narrow_(path_ids[k]);
        }
        if (path_depth < VTOR_BETREE_MAX_DEPTH && leaf_primary != 0U)
        {
            st.levels[VTOR_BETREE_MAX_DEPTH - 1U - path_depth] = vtor_disk_block_id_narrow_(leaf_primary);
        }
    }
    for (i = 0U; i < db->marker_stacks_pending_count; i++)
    {
        vtor_marker_stack_t *p = &db->marker_stacks_pending[i];
        uint32_t level = VTOR_BETREE_MAX_DEPTH - 1U;
        if (p->levels[VTOR_BETREE_MAX_DEPTH - 1U] != root)
        {
            continue;
        }
        /* Keep the common ancestry: a stack names everything below its
         * deepest block, so both paths stay covered. */
        while (level > 0U && p->levels[level - 1U] != 0U && p->levels[level - 1U] == st.levels[level - 1U])
        {
            level--;
        }
        if (level > 0U)
        {
            for (k = 0U; k < level; k++)
            {
                p->levels[k] = 0U;
            }
        }
        return;
    }
    vtor_marker_stacks_push_(db, &st);
}

static void vtor_marker_stacks_record_tree_(vtor_db_t *db, uint16_t owner_id)
{
    vtor_marker_stacks_record_path_(db, owner_id, NULL, 0U, 0U);
}

/* The root of a tree was created or replaced by the running transaction:
 * the tree's stack is named by the new root (which the superblock holds at
 * commit) and covers the whole tree. */
static void vtor_marker_stacks_root_replaced_(vtor_db_t *db, uint64_t old_primary, uint64_t new_primary)
{
    vtor_marker_stack_t st;
    bool found = false;
    uint8_t i = 0U;
    if (db->marker_stacks_pending_count == 1U && vtor_marker_stack_is_wildcard_(&db->marker_stacks_pending[0]))
    {
        return;
    }
    memset(&st, 0, sizeof(st));
    st.levels[VTOR_BETREE_MAX_DEPTH - 1U] = vtor_disk_block_id_narrow_(new_primary);
    /* The first stack of the tree becomes the new root's; any other is
     * dropped, and all of them when the tree became empty (nothing of it is
     * left to mark). */
    while (i < db->marker_stacks_pending_count)
    {
        vtor_marker_stack_t *p = &db->marker_stacks_pending[i];
        uint64_t top = p->levels[VTOR_BETREE_MAX_DEPTH - 1U];
        if ((old_primary != 0U && top == old_primary) || (new_primary != 0U && top == new_primary))
        {
            if (found || new_primary == 0U)
            {
                db->marker_stacks_pending_count--;
                memmove(p, p + 1, (size_t)(db->marker_stacks_pending_count - i) * sizeof(*p));
                continue;
            }
            *p = st;
            found = true;
        }
        i++;
    }
    if (!found && new_primary != 0U)
    {
        vtor_marker_stacks_push_(db, &st);
    }
}

/* A reference in the touched list's form; false when one of its ids does
 * not fit that form (no node the allocator hands out is such). */
static bool vtor_touched_ref_pack_(vtor_touched_ref_t *out, const vtor_block_ref_t *ref)
{
    uint8_t r;
    out->tag = ref->tag;
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        out->replicas[r] = (vtor_touched_bid_t)ref->replicas[r];
        if ((uint64_t)out->replicas[r] != ref->replicas[r])
        {
            return false;
        }
    }
    return true;
}

static void vtor_touched_ref_unpack_(vtor_block_ref_t *out, const vtor_touched_ref_t *entry)
{
    uint8_t r;
    out->tag = entry->tag;
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        out->replicas[r] = (uint64_t)entry->replicas[r];
    }
}

/* Whether the touched list's newest entry, or one of the places found
 * last, is the node whose first replica is primary: a write mostly goes to
 * a node written a moment ago (the current leaf of each tree a row
 * changes). */
static bool vtor_touched_blocks_recent_(const vtor_db_t *db, uint64_t primary)
{
    uint16_t i;
    if (db->touched_blocks_count > 0U && db->touched_blocks[db->touched_blocks_count - 1U].replicas[0] == primary)
    {
        return true;
    }
    for (i = 0U; i < 4U; i++)
    {
        uint16_t at = db->touched_recent_[i];
        if (at < db->touched_blocks_count && db->touched_blocks[at].replicas[0] == primary)
        {
            return true;
        }
    }
    return false;
}

/* Whether any entry of the touched list is that node; a hit becomes a place
 * found last. */
static bool vtor_touched_blocks_search_(vtor_db_t *db, uint64_t primary)
{
    uint16_t i;
    /* Newest first: consecutive writes mostly go to the same node. */
    for (i = db->touched_blocks_count; i > 0U; i--)
    {
        if (db->touched_blocks[i - 1U].replicas[0] == primary)
        {
            db->touched_recent_[db->touched_recent_next_ & 3U] = (uint16_t)(i - 1U);
            db->touched_recent_next_ = (uint8_t)(db->touched_recent_next_ + 1U);
            return true;
        }
    }
    return false;
}

static void vtor_touched_blocks_record_(vtor_db_t *db, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    uint64_t primary;
    bool maybe_listed;
    uint8_t r;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_) || db->init_magic != VTOR_INIT_MAGIC);
    if (block_ref == NULL || replica_count == 0U)
    {
        return;
    }
    primary = block_ref->replicas[0];
    /* A listed node has its bits set already. */
    if (!db->touched_overflowed && vtor_touched_blocks_recent_(db, primary))
    {
        return;
    }
    /* Only this function and a writer's descent through an internal node
     * set a bit, and the list empties whenever the bits clear: a clear bit
     * is a node the list does not hold, no search needed (a set one may be
     * an ancestor only, and is searched). */
    maybe_listed = vtor_block_bit_test_(db->touched_ancestor_bitmap_txn, primary);
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        vtor_touched_ancestor_set_(db, block_ref->replicas[r]);
    }
    if (db->touched_overflowed)
    {
        return;
    }
    if (maybe_listed && vtor_touched_blocks_search_(db, primary))
    {
        return;
    }
    /* A full list, or a node the list cannot name, leaves the markers to
     * the walk over every tree at commit. */
    if (db->touched_blocks_count >= VTOR_TOUCHED_BLOCKS_CAPACITY ||
        !vtor_touched_ref_pack_(&db->touched_blocks[db->touched_blocks_count], block_ref))
    {
        db->touched_overflowed = true;
        return;
    }
    db->touched_recent_[db->touched_recent_next_ & 3U] = db->touched_blocks_count;
    db->touched_recent_next_ = (uint8_t)(db->touched_recent_next_ + 1U);
    db->touched_blocks_replica_count[db->touched_blocks_count] = replica_count;
    db->touched_blocks_owner_id[db->touched_blocks_count] = owner_id;
    db->touched_blocks_count++;
}

/* What a walk makes of a failed cache read: contention and an unreadable
 * medium stop it (a block read later may hold records it must not miss);
 * only a record or node that is provably damaged is passed over. VTOR_OK
 * means pass over. */
static vtor_status_t vtor_walk_read_failed_(vtor_rcache_status_t cs)
{
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs == VTOR_CACHE_ERR_IO)
    {
        return VTOR_ERR_IO;
    }
    return VTOR_OK;
}

/* The visibility test with the sequence whose records count as committed
 * without a marker given by the caller: its own transaction's sequence for a
 * writer, the snapshot's sequence for a reader. Nothing here reads the
 * handle's working superblock, which the writer changes while readers run. */
static vtor_status_t vtor_record_committed_at_(vtor_db_t *db, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t rec_seq, uint64_t own_seq, bool *out_committed)
{
    uint64_t baseline = 0U;
    bool has_marker = false;
    vtor_rcache_status_t cs;
    *out_committed = false;
    cs = vtor_cache_block_visibility(&db->rcache, block_ref, replica_count, owner_id, rec_seq, &baseline, &has_marker);
    if (cs != VTOR_CACHE_OK)
    {
        return vtor_walk_read_failed_(cs);
    }
    *out_committed = rec_seq <= baseline || has_marker || rec_seq == own_seq;
    return VTOR_OK;
}

/* The visibility test of the writer and of initialisation, which own the
 * working superblock. */
static vtor_status_t vtor_record_committed_(vtor_db_t *db, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t rec_seq, bool *out_committed)
{
    return vtor_record_committed_at_(db, block_ref, replica_count, owner_id, rec_seq, db->superblock.commit_seq, out_committed);
}

static vtor_status_t vtor_betree_route_pivot_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, const void *key, uint32_t key_len, uint32_t count, vtor_block_ref_t *out_child_ref, uint8_t *out_sep_key, uint8_t *out_sep_klen, bool *out_have);

/* The read side's access to cached nodes, defined in tree/lookup.c; these
 * declarations serve this part and the tree parts after it. */
static vtor_status_t vtor_rd_node_acquire_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count,
                                           uint16_t owner_id, vtor_rcache_slot_t **out_slot,
                                           vtor_rcache_status_t *out_cst);
static vtor_status_t vtor_rd_node_acquire_as_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count,
                                              uint16_t owner_id, vtor_rcache_slot_t **out_slot,
                                              vtor_rcache_status_t *out_cst, bool leaf_order);
static void vtor_rd_node_release_(vtor_db_t *db);
static bool vtor_rd_slot_record_(const vtor_rcache_slot_t *slot, uint32_t i, vtor_record_header_t *hdr,
                                 const uint8_t **payload);
static bool vtor_rd_slot_committed_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint64_t seq);
static bool vtor_rd_marker_seen_(const vtor_rcache_slot_t *slot, uint64_t seq);
static bool vtor_rd_is_leaf_type_(uint8_t type);
static uint64_t vtor_rd_ref_id_(const uint8_t *p);
static bool vtor_rd_ref_mend_(vtor_block_ref_t *ref, uint8_t replica_count);
static bool vtor_rd_leaf_parse_(uint8_t type, const uint8_t *p, uint16_t len, uint8_t replica_count,
                                const uint8_t **key, uint8_t *kl, const uint8_t **val, uint16_t *vl,
                                const uint8_t **ovf);
static bool vtor_rd_order_usable_(const vtor_rcache_slot_t *slot, uint8_t replica_count, uint8_t kind);
static uint32_t vtor_rd_order_rec_(const vtor_rcache_slot_t *slot, uint32_t j);
static bool vtor_rd_order_same_(const vtor_rcache_slot_t *slot, uint32_t j);

/* The kinds of key order a node's cache slot keeps (tree/lookup.c builds and
 * searches them). */
#define VTOR_RD_ORDER_UNKNOWN 0U
#define VTOR_RD_ORDER_LEAF 1U
#define VTOR_RD_ORDER_INTERNAL 2U
#define VTOR_RD_ORDER_NONE 3U

/* Whether the pivot at after_idx is the latest visible pivot of its key: no
 * later committed pivot of the node, visible at vis_seq, has the same key.
 * The later records are looked at straight in the node's cache slot, under
 * one hold of the cache lock per candidate; only a record of the same key is
 * tested for visibility (which takes the lock itself). */
static vtor_status_t vtor_betree_pivot_is_live_(vtor_db_t *db, const vtor_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, uint64_t vis_seq, uint32_t after_idx, uint32_t count, const uint8_t *sep_key, uint8_t sep_klen, bool *out_live)
{
    uint32_t j = after_idx + 1U;
    *out_live = true;
    while (j < count)
    {
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint64_t cand_seq = 0U;
        bool cand = false;
        bool committed = false;
        vtor_status_t st;
        if (vtor_rd_node_acquire_(db, node_ref, replica_count, owner_id, &slot, &cst) != VTOR_OK)
        {
            return vtor_walk_read_failed_(cst) != VTOR_OK ? vtor_walk_read_failed_(cst) : VTOR_OK;
        }
        for (; j < count && !cand; j++)
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            uint8_t klen = 0U;
            const uint8_t *k = NULL;
            const uint8_t *fat = NULL;
            if (!vtor_rd_slot_record_(slot, j, &hdr, &p) || hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT ||
                hdr.commit_seq > vis_seq || (uint32_t)hdr.length > VTOR_INTERNAL_PIVOT_MAX_PAYLOAD)
            {
                continue;
            }
            if (!vtor_unpack_internal_pivot(p, hdr.length, replica_count, &klen, &k, &fat) || klen != sep_klen ||
                (klen > 0U && memcmp(k, sep_key, klen) != 0))
            {
                continue;
            }
            cand = true;
            cand_seq = hdr.commit_seq;
        }
        vtor_rd_node_release_(db);
        if (!cand)
        {
            break;
        }
        st = vtor_record_committed_at_(db, node_ref, replica_count, owner_id, cand_seq, vis_seq, &committed);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (committed)
        {
            *out_live = false;
            return VTOR_OK;
        }
    }
    return VTOR_OK;
}

/* One level of a tree walk: the node, its record count at entry, the next
 * record to look at. The walks keep one such cursor per level, so a tree of
 * any width walks in bounded memory. */
typedef struct
{
    vtor_block_ref_t ref;
    /* Where appends go: ref, or its copy once the node was relocated. */
    vtor_block_ref_t wref;
    uint32_t count;
    uint32_t next;
    /* The stamping walk has asked for the cache lines of the children of
     * the records before this one. */
    uint32_t ahead;
    bool internal;
    bool needs_marker;
    /* A leaf seen in its cache slot at entry: needs_marker is known, and
     * when set the slot held no marker of the walk's sequence. */
    bool marker_known;
    bool relocated;
    /* When not NULL, the live pivots among the first count records: bit i
     * is set for each (a row of walk_live_). */
    const uint64_t *live;
    /* Key of the parent's pivot that led here (0 bytes: leftmost). */
    uint8_t sep_klen;
    uint8_t sep_key[VTOR_BETREE_MAX_PIVOT_BYTES];
} vtor_walk_level_t;

#define VTOR_WALK_LEVELS (VTOR_BETREE_MAX_DEPTH + 1U)

/* Works out in one pass, under one hold of the cache lock, which pivots of
 * an internal level are live at vis_seq: the records of each key lie
 * together in the node's key order, in record order, and of them the latest
 * one below the level's record count that is visible at vis_seq and
 * committed is live; every earlier one is dead. This takes the place of a
 * liveness test per pivot, which reads all later records. False when the
 * node keeps no usable order (the walk then tests each pivot). */
static bool vtor_walk_live_pivots_(vtor_db_t *db, const vtor_walk_level_t *lv, uint64_t *live, uint8_t replica_count, uint16_t owner_id, uint64_t vis_seq)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    vtor_txn_t own;
    uint32_t m;
    uint32_t j = 0U;
    /* The visibility rule with vis_seq as the sequence seen without a
     * marker: the working superblock's, which every caller walks at. */
    if (vis_seq != db->superblock.commit_seq || lv->count > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    own.db = db;
    own.sb = &db->superblock;
    if (vtor_rd_node_acquire_(db, &lv->ref, replica_count, owner_id, &slot, &cst) != VTOR_OK)
    {
        return false;
    }
    if (!vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL))
    {
        vtor_rd_node_release_(db);
        return false;
    }
    memset(live, 0, sizeof(db->walk_live_[0]));
    m = VTOR_RCACHE_ORDER_COUNT_(slot);
    while (j < m)
    {
        uint32_t best = UINT32_MAX;
        do
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            uint32_t r = vtor_rd_order_rec_(slot, j);
            if (r < lv->count && vtor_rd_slot_record_(slot, r, &hdr, &p) && hdr.type == (uint8_t)VTOR_REC_INTERNAL_PIVOT &&
                hdr.commit_seq <= vis_seq && (best == UINT32_MAX || r > best) && vtor_rd_slot_committed_(&own, slot, hdr.commit_seq))
            {
                best = r;
            }
            j++;
        } while (j < m && vtor_rd_order_same_(slot, j));
        if (best != UINT32_MAX)
        {
            live[best / 64U] |= (uint64_t)1U << (best % 64U);
        }
    }
    vtor_rd_node_release_(db);
    return true;
}

/* Compact code has no look ahead: it is only a hint. */
#if !VTOR_COMPACT_CODE
#if defined(__GNUC__) || defined(__clang__)
#define VTOR_WALK_PREFETCH_(p) __builtin_prefetch(p)
#else
#define VTOR_WALK_PREFETCH_(p) ((void)(p))
#endif
/* Children whose lines one look ahead asks for. */
#define VTOR_WALK_AHEAD 8U

/* The stamping walk waits on memory more than on anything else: every child
 * it enters is a slot not touched for a while. Before the children of the
 * next pivots worth entering are entered, the lines of their slots are asked
 * for in two rounds: those that name the slot and hold its sizes, then, read
 * from them, those of its newest records and markers. Only a hint, which
 * changes no result (lock held, node in its slot). */
static void vtor_walk_look_ahead_(vtor_db_t *db, const vtor_rcache_slot_t *node, vtor_walk_level_t *lv, uint8_t replica_count, uint64_t vis_seq)
{
    const vtor_rcache_slot_t *found[VTOR_WALK_AHEAD];
    uint64_t ids[VTOR_WALK_AHEAD];
    uint32_t n = 0U;
    uint32_t i = lv->next;
    uint32_t j;
    while (i < lv->count && n < VTOR_WALK_AHEAD)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        const uint8_t *k = NULL;
        const uint8_t *f = NULL;
        const vtor_rcache_slot_t *c;
        uint8_t klen = 0U;
        uint32_t sn;
        uint64_t id;
        uint32_t r = i++;
        if (lv->live != NULL && (lv->live[r / 64U] & ((uint64_t)1U << (r % 64U))) == 0U)
        {
            continue;
        }
        if (!vtor_rd_slot_record_(node, r, &hdr, &p) || hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || hdr.commit_seq > vis_seq ||
            (uint32_t)hdr.length > VTOR_INTERNAL_PIVOT_MAX_PAYLOAD || !vtor_unpack_internal_pivot(p, hdr.length, replica_count, &klen, &k, &f))
        {
            continue;
        }
        id = vtor_rd_ref_id_(f);
        if (!vtor_block_bit_test_(db->touched_ancestor_bitmap_txn, id))
        {
            continue;
        }
        sn = db->rcache.slot_index_[vtor_rcache_bucket_(id)];
        if (sn == 0U || sn > (uint32_t)VTOR_CACHE_BLOCKS)
        {
            continue;
        }
        c = &db->rcache.slots[sn - 1U];
        VTOR_WALK_PREFETCH_(&c->logical_block_id);
        VTOR_WALK_PREFETCH_((const uint8_t *)c + 64);
        VTOR_WALK_PREFETCH_((const uint8_t *)c + 128);
        VTOR_WALK_PREFETCH_(&VTOR_RCACHE_MARKER_AT_(c, 0U));
        VTOR_WALK_PREFETCH_(&c->record_offsets[0]);
        VTOR_WALK_PREFETCH_(&c->owner_id);
        VTOR_WALK_PREFETCH_(&c->data[0]);
        VTOR_WALK_PREFETCH_(&c->write_skip_mask_);
        found[n] = c;
        ids[n] = id;
        n++;
    }
    lv->ahead = i;
    for (j = 0U; j < n; j++)
    {
        const vtor_rcache_slot_t *c = found[j];
        uint32_t count;
        uint32_t end;
        /* A slot that is not valid may be one a reader fills without the
         * lock: nothing else of it is read. */
        if (!c->valid || c->logical_block_id != ids[j])
        {
            continue;
        }
        count = c->valid_records;
        end = c->after_offset;
        if (count == 0U || count > VTOR_MAX_RECORDS_PER_BLOCK)
        {
            continue;
        }
        VTOR_WALK_PREFETCH_(&c->record_offsets[count - 1U]);
        if (c->markers_count > 0U && c->markers_count <= VTOR_MAX_MARKERS_PER_BLOCK)
        {
            VTOR_WALK_PREFETCH_(&VTOR_RCACHE_MARKER_AT_(c, c->markers_count - 1U));
        }
        if (end >= 64U && end <= VTOR_BLOCK_SIZE)
        {
            VTOR_WALK_PREFETCH_(&c->data[end - 64U]);
            VTOR_WALK_PREFETCH_(&c->data[end - 1U]);
        }
    }
}
#endif

/* Reads the next live committed pivot of an internal level at or before
 * vis_seq into *out_child; *out_have false when the level has none left.
 * The node's records are looked at in its cache slot under one hold of the
 * cache lock until a pivot worth entering turns up; only that one is tested
 * for visibility and liveness (which take the lock themselves). */
static vtor_status_t vtor_walk_next_child_(vtor_db_t *db, vtor_walk_level_t *lv, uint8_t replica_count, uint16_t owner_id, uint64_t vis_seq, uint64_t marker_seq, vtor_block_ref_t *out_child, uint8_t *out_sep_key, uint8_t *out_sep_klen, bool *out_have)
{
    *out_have = false;
    while (lv->next < lv->count)
    {
        vtor_rcache_slot_t *slot = NULL;
        vtor_rcache_status_t cst = VTOR_CACHE_OK;
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
        uint8_t klen = 0U;
        uint32_t i = 0U;
        uint64_t seq = 0U;
        bool cand = false;
        bool ok = false;
        vtor_status_t st;
        if (vtor_rd_node_acquire_(db, &lv->ref, replica_count, owner_id, &slot, &cst) != VTOR_OK)
        {
            /* Contention or an unreadable medium stops the walk; a node that
             * is damaged beyond reading has no records to follow. */
            st = vtor_walk_read_failed_(cst);
            if (st != VTOR_OK)
            {
                return st;
            }
            lv->next = lv->count;
            return VTOR_OK;
        }
#if !VTOR_COMPACT_CODE
        if (marker_seq != 0U && lv->next >= lv->ahead)
        {
            vtor_walk_look_ahead_(db, slot, lv, replica_count, vis_seq);
        }
#endif
        while (lv->next < lv->count && !cand)
        {
            vtor_record_header_t hdr;
            const uint8_t *p = NULL;
            const uint8_t *k = NULL;
            const uint8_t *f = NULL;
            i = lv->next;
            lv->next++;
            if (!vtor_rd_slot_record_(slot, i, &hdr, &p) || (uint32_t)hdr.length > VTOR_INTERNAL_PIVOT_MAX_PAYLOAD)
            {
                continue;
            }
            if (hdr.type == (uint8_t)VTOR_REC_INTERNAL_PIVOT && hdr.commit_seq == marker_seq && marker_seq != 0U)
            {
                lv->needs_marker = true;
            }
            if (hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || hdr.commit_seq > vis_seq)
            {
                continue;
            }
            if (lv->live != NULL && (lv->live[i / 64U] & ((uint64_t)1U << (i % 64U))) == 0U)
            {
                continue;
            }
            if (!vtor_unpack_internal_pivot(p, hdr.length, replica_count, &klen, &k, &f) || klen > VTOR_BETREE_MAX_PIVOT_BYTES)
            {
                continue;
            }
            /* The stamping walk (marker_seq set) enters only the children the
             * transaction touched: a pivot to any other child is passed over
             * before its visibility and liveness are worked out. */
            if (marker_seq != 0U)
            {
                vtor_block_ref_unpack(f, replica_count, out_child);
                if (!vtor_block_bit_test_(db->touched_ancestor_bitmap_txn, out_child->replicas[0]))
                {
                    continue;
                }
            }
            if (klen > 0U)
            {
                memcpy(key, k, klen);
            }
            memcpy(fat, f, (size_t)VTOR_FAT_PTR_BYTES(replica_count));
            seq = hdr.commit_seq;
            cand = true;
        }
        vtor_rd_node_release_(db);
        if (!cand)
        {
            return VTOR_OK;
        }
        if (lv->live == NULL)
        {
            st = vtor_record_committed_at_(db, &lv->ref, replica_count, owner_id, seq, vis_seq, &ok);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (!ok)
            {
                continue;
            }
            st = vtor_betree_pivot_is_live_(db, &lv->ref, replica_count, owner_id, vis_seq, i, lv->count, key, klen, &ok);
            if (st != VTOR_OK)
            {
                return st;
            }
            if (!ok)
            {
                continue;
            }
        }
        vtor_block_ref_unpack(fat, replica_count, out_child);
        /* A child whose first id alone is null is followed through the
         * replica that is valid (the repair rewrites its reference). */
        (void)vtor_rd_ref_mend_(out_child, replica_count);
        if (out_child->replicas[0] == 0U)
        {
            continue;
        }
        *out_sep_klen = klen;
        if (klen > 0U)
        {
            memcpy(out_sep_key, key, klen);
        }
        *out_have = true;
        return VTOR_OK;
    }
    return VTOR_OK;
}

/* Whether the records of a leaf image held in its slot (lock held) need the
 * marker of seq: records go into a node in sequence order, so only its
 * newest records can carry seq; a marker of seq placed already means none. */
static bool vtor_walk_slot_leaf_needs_marker_(const vtor_rcache_slot_t *slot, uint32_t count, uint64_t seq)
{
    uint32_t i = count;
    if (vtor_rd_marker_seen_(slot, seq))
    {
        return false;
    }
    while (i > 0U)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        i--;
        if (!vtor_rd_slot_record_(slot, i, &hdr, &p) || hdr.commit_seq > seq)
        {
            continue;
        }
        if (hdr.commit_seq < seq)
        {
            return false;
        }
        if (vtor_rd_is_leaf_type_(hdr.type))
        {
            return true;
        }
    }
    return false;
}

/* Enters a node for the stamping walk when the cache holds it: its record
 * count and kind, and for a leaf whether it needs the marker of seq, all
 * read in its slot under one hold of the cache lock. False (nothing filled
 * in) when the node is not cached or its reference is not one the cache
 * would take: the caller then goes the way that may load it. */
/* The slot of a node the cache holds, with the cache lock held beside the
 * readers that share the cache (the slot is read, or changed as
 * vtor_rcache_change_ lets); NULL, and the lock not held, when it is not
 * cached or its reference is not one the cache would take. */
static vtor_rcache_slot_t *vtor_walk_slot_locked_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_rcache_slot_t *s;
    uint8_t r;
    for (r = 0U; r < replica_count; r++)
    {
        if (ref->replicas[r] < (uint64_t)VTOR_METADATA_BLOCKS || ref->replicas[r] >= VTOR_BLOCK_COUNT)
        {
            return NULL;
        }
    }
    if (!vtor_rcache_lock_beside_(&db->rcache))
    {
        return NULL;
    }
    s = vtor_rcache_find_(&db->rcache, ref->replicas[0]);
    if (s == NULL || s->owner_id != owner_id)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
        return NULL;
    }
    return s;
}

static bool vtor_walk_enter_cached_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint64_t seq, vtor_walk_level_t *lv)
{
    vtor_rcache_slot_t *s;
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    s = vtor_walk_slot_locked_(db, ref, replica_count, owner_id);
    if (s == NULL)
    {
        return false;
    }
    vtor_rcache_stamp_(&db->rcache, s);
    lv->count = s->valid_records;
    lv->internal = lv->count > 0U && vtor_rd_slot_record_(s, 0U, &hdr, &p) && hdr.type == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
    lv->marker_known = !lv->internal;
    lv->needs_marker = !lv->internal && vtor_walk_slot_leaf_needs_marker_(s, lv->count, seq);
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    return true;
}

/* A walk that meets more levels than a tree can have is on a damaged tree. */
static vtor_status_t vtor_walk_too_deep_(vtor_db_t *db, const vtor_block_ref_t *ref, uint16_t owner_id)
{
    VTOR_ASSERT(false);
    vtor_report_tree_damage_(db, owner_id, ref->replicas[0]);
    vtor_flag_tree_corrupt_for_repair_(db, owner_id);
    return VTOR_ERR_CORRUPT;
}

/* Whether the cache holds the node, and then whether its slot holds the
 * marker of seq; false (nothing set) when it is not cached or its reference
 * is not one the cache would take. A marker the slot lacks is appended in
 * the same hold of the cache (*out_appended, with the append's status in
 * *out_cs), which the writer would otherwise take again, waiting again for
 * the readers inside (compact code appends it the ordinary way). */
static bool vtor_walk_cached_marker_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint64_t seq, bool *out_has,
                                     bool *out_appended, vtor_rcache_status_t *out_cs)
{
    vtor_rcache_slot_t *s;
    s = vtor_walk_slot_locked_(db, ref, replica_count, owner_id);
    if (s == NULL)
    {
        return false;
    }
    *out_has = vtor_rd_marker_seen_(s, seq);
#if !VTOR_COMPACT_CODE
    if (!*out_has)
    {
        bool beside = vtor_rcache_change_(&db->rcache, s);
        *out_cs = vtor_cache_mark_slot_held(&db->rcache, s, seq);
        vtor_rcache_changed_(s, beside);
        *out_appended = true;
    }
#else
    (void)out_appended;
    (void)out_cs;
#endif
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    return true;
}

/* Places the marker of commit_seq in a node. In program-page builds it waits
 * in the node's cached page for the next commit's records to the node; the
 * page is written before the next superblock record at the latest. */
static vtor_status_t vtor_walk_marker_append_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq)
{
    uint64_t baseline = 0U;
    bool has = false;
    bool appended = false;
    vtor_rcache_status_t cs = VTOR_CACHE_OK;
    /* Mostly the node is still cached: its slot tells at once whether the
     * marker is there, and takes it when it is not. */
    if (!vtor_walk_cached_marker_(db, ref, replica_count, owner_id, commit_seq, &has, &appended, &cs))
    {
#if VTOR_PROGRAM_PAGE_SIZE == 0 && !VTOR_COMPACT_CODE
        /* A node the cache gave up since it was written takes its marker
         * without being loaded again. (With a program page it is loaded:
         * the marker then waits in its page for the next commit's records
         * instead of taking a page of its own. Compact code's cache
         * remembers no such node.) */
        cs = vtor_cache_mark_evicted(&db->rcache, ref, replica_count, owner_id, commit_seq, false, &has);
        if (cs == VTOR_CACHE_ERR_BUSY)
        {
            return VTOR_ERR_BUSY;
        }
        if (!has)
#endif
        {
            cs = vtor_cache_block_visibility(&db->rcache, ref, replica_count, owner_id, commit_seq, &baseline, &has);
            if (cs == VTOR_CACHE_ERR_BUSY)
            {
                return VTOR_ERR_BUSY;
            }
            /* Placed already, by an earlier attempt. */
            has = cs == VTOR_CACHE_OK && has;
        }
    }
    if (has)
    {
        return VTOR_OK;
    }
    if (!appended)
    {
        cs = vtor_cache_append_tree_record(&db->rcache, ref, replica_count, owner_id, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, commit_seq, NULL);
    }
    if (cs == VTOR_CACHE_OK)
    {
        return VTOR_OK;
    }
    return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : (cs == VTOR_CACHE_ERR_FULL ? VTOR_ERR_FULL : VTOR_ERR_IO);
}

/* The slot of the working superblock that holds the tree's root. */
static vtor_block_ref_t *vtor_walk_root_slot_(vtor_db_t *db, uint16_t owner_id)
{
    uint32_t slot = (uint32_t)owner_id & 0x3FFFU;
    switch (owner_id & 0xC000U)
    {
    case 0x0000U:
        return slot < VTOR_SB_TABLE_CAPACITY ? &db->superblock.table_roots[slot] : NULL;
    case 0x4000U:
        return slot < VTOR_SB_INDEX_CAPACITY ? &db->superblock.index_roots[slot] : NULL;
    case 0x8000U:
        return slot < VTOR_SB_FK_CAPACITY ? &db->superblock.fk_roots[slot] : NULL;
    default:
        return NULL;
    }
}

/* A node that takes no more appends (a power cut tore bytes behind its last
 * record, and programming over them is not possible) cannot receive the
 * marker it needs. It is copied record by record, sequences and markers
 * included, into a fresh block, which then stands in for it; the parent is
 * re-pointed by the caller. */
static vtor_status_t vtor_walk_relocate_(vtor_db_t *db, vtor_walk_level_t *f, uint8_t replica_count, uint16_t owner_id)
{
    vtor_block_ref_t copy;
    uint8_t *buf = db->betree_work_buf_[VTOR_BETREE_ROW_RECORD];
    uint32_t count = 0U;
    uint32_t i;
    vtor_rcache_status_t cs = vtor_cache_record_count(&db->rcache, &f->wref, replica_count, owner_id, &count);
    vtor_status_t st;
    if (cs != VTOR_CACHE_OK)
    {
        return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
    }
    st = vtor_alloc_block_ref(db, replica_count, &copy);
    if (st != VTOR_OK)
    {
        return st;
    }
    copy.tag = f->wref.tag;
    cs = vtor_cache_init_block(&db->rcache, &copy, replica_count, owner_id);
    if (cs != VTOR_CACHE_OK)
    {
        return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
    }
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint64_t seq = 0U;
        cs = vtor_cache_read_record(&db->rcache, &f->wref, replica_count, owner_id, i, &type, buf, VTOR_BLOCK_SIZE, &len, &seq);
        if (cs == VTOR_CACHE_OK && len <= VTOR_BLOCK_SIZE)
        {
            if (i == 0U)
            {
                copy.tag = seq;
            }
#if VTOR_PROGRAM_PAGE_SIZE > 0
            /* As the commits that wrote them: a leaf's copied markers wait
             * in their page for the records after them. Sealing the page at
             * each one would pad the copy past the original, which packed
             * a commit's records behind the marker before them, and a full
             * original would then not fit its copy. */
            cs = vtor_cache_append_tree_record(&db->rcache, &copy, replica_count, owner_id, type, buf, (uint16_t)len, seq, NULL);
#else
            cs = vtor_cache_append_record(&db->rcache, &copy, replica_count, owner_id, type, buf, (uint16_t)len, seq, NULL);
#endif
        }
        if (cs != VTOR_CACHE_OK)
        {
            return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
        }
    }
    f->wref = copy;
    f->relocated = true;
    return VTOR_OK;
}

/* The original of a relocated node, once its parent or root slot names the
 * copy. The durable superblock may still name it (as a root, or through a
 * parent whose new pivot counts only with the marker this walk places): it
 * is freed only after a later commit's record, which names the copy. */
static void vtor_walk_retire_original_(vtor_db_t *db, const vtor_block_ref_t *original, uint8_t replica_count)
{
    (void)vtor_record_retired_ref_(db, original, replica_count);
    if (db->last_drain_seq < db->superblock.commit_seq)
    {
        db->last_drain_seq = db->superblock.commit_seq;
    }
}

static vtor_status_t vtor_walk_rewrite_parent_(vtor_db_t *db, vtor_walk_level_t *parent, const vtor_walk_level_t *child, uint8_t replica_count, uint16_t owner_id);

/* Appends the pivot sep -> child to the node of a walk level, or rewrites
 * the node when it takes no more appends. */
static vtor_status_t vtor_walk_repoint_(vtor_db_t *db, vtor_walk_level_t *parent, const vtor_walk_level_t *child, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq)
{
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint16_t plen;
    vtor_rcache_status_t cs;
    (void)vtor_block_ref_pack(&child->wref, replica_count, fat);
    plen = vtor_pack_internal_pivot(buf, sizeof(buf), child->sep_klen > 0U ? child->sep_key : NULL, child->sep_klen, fat, replica_count);
    if (plen == 0U)
    {
        return VTOR_ERR_CORRUPT;
    }
    cs = vtor_cache_append_record(&db->rcache, &parent->wref, replica_count, owner_id, (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, plen, commit_seq, NULL);
    if (cs == VTOR_CACHE_ERR_FULL || cs == VTOR_CACHE_ERR_IO)
    {
        /* A full parent: a copy of its records would be as full. */
        return vtor_walk_rewrite_parent_(db, parent, child, replica_count, owner_id);
    }
    if (cs != VTOR_CACHE_OK)
    {
        return cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : (cs == VTOR_CACHE_ERR_FULL ? VTOR_ERR_FULL : VTOR_ERR_IO);
    }
    parent->needs_marker = true;
    return VTOR_OK;
}

/* The last step of a level: its marker, and when the node was relocated,
 * the pivot (or the root slot) that names its copy. */
static vtor_status_t vtor_walk_finish_level_(vtor_db_t *db, vtor_walk_level_t *lv, uint32_t depth, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq)
{
    vtor_walk_level_t *f = &lv[depth - 1U];
    vtor_status_t st;
    if (f->needs_marker)
    {
        if (f->marker_known && !f->relocated)
        {
            /* Seen in its slot without the marker a moment ago. */
            vtor_rcache_status_t cs = vtor_cache_append_tree_record(&db->rcache, &f->wref, replica_count, owner_id, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, commit_seq, NULL);
            st = cs == VTOR_CACHE_OK ? VTOR_OK : (cs == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : (cs == VTOR_CACHE_ERR_FULL ? VTOR_ERR_FULL : VTOR_ERR_IO));
        }
        else
        {
            st = vtor_walk_marker_append_(db, &f->wref, replica_count, owner_id, commit_seq);
        }
        /* A node that takes no more appends, or whose program failed, gets a
         * fresh copy that can take the marker. */
        if ((st == VTOR_ERR_FULL || st == VTOR_ERR_IO) && !f->relocated)
        {
            st = vtor_walk_relocate_(db, f, replica_count, owner_id);
            if (st != VTOR_OK)
            {
                return st;
            }
            st = vtor_walk_marker_append_(db, &f->wref, replica_count, owner_id, commit_seq);
        }
        /* An internal node whose copy took pivots of relocated children up
         * to its last byte: its live pivots leave room for the marker. */
        if ((st == VTOR_ERR_FULL || st == VTOR_ERR_IO) && f->internal)
        {
            st = vtor_walk_rewrite_parent_(db, f, NULL, replica_count, owner_id);
            if (st != VTOR_OK)
            {
                return st;
            }
            st = vtor_walk_marker_append_(db, &f->wref, replica_count, owner_id, commit_seq);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    if (!f->relocated)
    {
        return VTOR_OK;
    }
    if (depth == 1U)
    {
        vtor_block_ref_t *slot = vtor_walk_root_slot_(db, owner_id);
        if (slot == NULL || slot->replicas[0] != f->ref.replicas[0])
        {
            return VTOR_OK;
        }
        *slot = f->wref;
    }
    else
    {
        st = vtor_walk_repoint_(db, &lv[depth - 2U], f, replica_count, owner_id, commit_seq);
        if (st != VTOR_OK)
        {
            /* The tree still names the original: it stays. */
            return st;
        }
    }
    vtor_walk_retire_original_(db, &f->ref, replica_count);
    return VTOR_OK;
}

typedef struct vtor_walk_visit vtor_walk_visit_t;

/* What a tree walk does at a leaf, once per leaf it enters. */
typedef vtor_status_t (*vtor_walk_leaf_fn_t)(vtor_db_t *db, vtor_walk_visit_t *v, vtor_walk_level_t *leaf, uint8_t replica_count, uint16_t owner_id, uint64_t seq);

/* Whether a reading walk goes into the block at ref (a node, or with node
 * false a block of an overflow chain); it may note or mark the block. */
typedef bool (*vtor_walk_seen_fn_t)(vtor_db_t *db, vtor_walk_visit_t *v, const vtor_block_ref_t *ref, uint8_t replica_count, bool node);

/* What one walk does: stamping when seen is NULL (only the touched nodes,
 * markers given); else a reading walk that enters each node seen lets it,
 * hands every leaf to leaf, and stops once budget nodes are entered. A quiet
 * walk (a repair's) passes over a node it cannot read or a tree deeper than
 * any tree can be without a report of its own. */
struct vtor_walk_visit
{
    vtor_walk_seen_fn_t seen;
    vtor_walk_leaf_fn_t leaf;
    void *ctx;
    uint64_t budget;
    /* Overflow chains of every committed version, not just the current one. */
    bool all_versions;
    bool quiet;
    /* Only a busy cache stops the walk: a node that does not read (or whose
     * pivots do not) is passed over, as a walk that retires a tree needs. */
    bool persist;
};

/* vtor_walk_read_failed_ as the visit v takes it (see persist). */
static vtor_status_t vtor_walk_visit_failed_(const vtor_walk_visit_t *v, vtor_rcache_status_t cs)
{
    vtor_status_t st = vtor_walk_read_failed_(cs);
    return v->persist && st != VTOR_ERR_BUSY ? VTOR_OK : st;
}

/* Marks a leaf that holds a record of this commit as needing its marker.
 * Records go into a node in sequence order: only its newest records can
 * carry the commit's sequence. */
static vtor_status_t vtor_walk_leaf_needs_marker_(vtor_db_t *db, vtor_walk_visit_t *v, vtor_walk_level_t *leaf, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq)
{
    uint32_t i = leaf->count;
    (void)v;
    while (i > 0U)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        vtor_rcache_status_t cs;
        i--;
        cs = vtor_cache_read_record(&db->rcache, &leaf->ref, replica_count, owner_id, i, &type, NULL, 0U, NULL, &seq);
        if (cs != VTOR_CACHE_OK && vtor_walk_read_failed_(cs) != VTOR_OK)
        {
            return vtor_walk_read_failed_(cs);
        }
        if (cs != VTOR_CACHE_OK || seq > commit_seq)
        {
            continue;
        }
        if (seq < commit_seq)
        {
            break;
        }
        if (type == (uint8_t)VTOR_REC_LEAF_INSERT || type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF || type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            leaf->needs_marker = true;
            break;
        }
    }
    return VTOR_OK;
}

/* The rest of a level entered with its count, kind and marker need set:
 * its references, cursor, separator key and, for an internal node, which of
 * its pivots are live. */
static void vtor_walk_level_init_(vtor_db_t *db, vtor_walk_level_t *lv, uint64_t *live_row, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint64_t seq, const uint8_t *sep_key, uint8_t sep_klen)
{
    lv->ref = *ref;
    lv->wref = *ref;
    lv->next = 0U;
    lv->ahead = 0U;
    lv->relocated = false;
    lv->live = NULL;
    if (lv->internal && vtor_walk_live_pivots_(db, lv, live_row, replica_count, owner_id, seq))
    {
        lv->live = live_row;
    }
    lv->sep_klen = sep_klen;
    if (sep_klen > 0U)
    {
        memcpy(lv->sep_key, sep_key, sep_klen);
    }
}

/* Whether the stamping walk enters the node at next, and whether it did so
 * from the node's cache slot (lv then holds its count, kind and marker
 * need); guard bounds the nodes it looks at. */
static vtor_status_t vtor_walk_stamp_enter_(vtor_db_t *db, const vtor_block_ref_t *next, uint8_t replica_count, uint16_t owner_id, uint64_t seq, vtor_walk_level_t *lv, uint32_t depth, uint64_t *guard, bool *out_enter, bool *out_cached)
{
    bool enter;
    bool cached = false;
    if (*guard > VTOR_BLOCK_COUNT)
    {
        return VTOR_ERR_CORRUPT;
    }
    (*guard)++;
    enter = vtor_block_bit_test_(db->touched_ancestor_bitmap_txn, next->replicas[0]);
    /* Most nodes a transaction wrote are still cached: they are read in
     * their slots, once. */
    cached = enter && depth < VTOR_WALK_LEVELS && vtor_walk_enter_cached_(db, next, replica_count, owner_id, seq, &lv[depth]);
#if !VTOR_COMPACT_CODE
    if (enter && !cached)
    {
        /* A leaf the cache gave up since it was written gets its marker, if
         * it needs one, without being loaded again (compact code's cache
         * remembers none). */
        bool done = false;
        if (vtor_cache_mark_evicted(&db->rcache, next, replica_count, owner_id, seq, true, &done) == VTOR_CACHE_ERR_BUSY)
        {
            return VTOR_ERR_BUSY;
        }
        enter = !done;
    }
#endif
    *out_enter = enter;
    *out_cached = cached;
    return VTOR_OK;
}

/* Whether a reading walk enters the node at ref: its seen lets it, within
 * the walk's budget, and the reference lies on the device. */
static vtor_status_t vtor_walk_visit_enter_(vtor_db_t *db, vtor_walk_visit_t *v, const vtor_block_ref_t *ref, uint8_t replica_count, bool *out_enter)
{
    *out_enter = false;
    if (!v->seen(db, v, ref, replica_count, true))
    {
        return VTOR_OK;
    }
    if (v->budget == 0U)
    {
        return VTOR_ERR_CORRUPT;
    }
    v->budget--;
    *out_enter = ref->replicas[0] < VTOR_BLOCK_COUNT;
    return VTOR_OK;
}

/* Enters the node at ref as level *depth by reading its count and kind; a
 * node without records, or one that does not read, is not entered. */
static vtor_status_t vtor_walk_enter_read_(vtor_db_t *db, const vtor_walk_visit_t *v, vtor_walk_level_t *lv, uint32_t *depth, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint64_t seq, const uint8_t *sep_key, uint8_t sep_klen)
{
    uint32_t count = 0U;
    uint8_t type0 = 0U;
    vtor_rcache_status_t cs;
    if (*depth >= VTOR_WALK_LEVELS)
    {
        /* A quiet walk enters no node twice only within its budget: a tree
         * that points back into itself ends here. */
        return v->quiet ? VTOR_OK : vtor_walk_too_deep_(db, &lv[*depth - 1U].ref, owner_id);
    }
    cs = vtor_cache_record_count(&db->rcache, ref, replica_count, owner_id, &count);
    if (cs != VTOR_CACHE_OK)
    {
        if (vtor_walk_visit_failed_(v, cs) != VTOR_OK)
        {
            return vtor_walk_visit_failed_(v, cs);
        }
        /* Damaged beyond what its copies can mend: in a table what lies
         * below it is lost, and said so; an index or foreign-key tree is
         * rebuilt from its table. */
        if (!v->quiet)
        {
            vtor_report_tree_damage_(db, owner_id, ref->replicas[0]);
        }
        return VTOR_OK;
    }
    if (count == 0U)
    {
        return VTOR_OK;
    }
    cs = vtor_cache_read_record(&db->rcache, ref, replica_count, owner_id, 0U, &type0, NULL, 0U, NULL, NULL);
    if (cs != VTOR_CACHE_OK && vtor_walk_visit_failed_(v, cs) != VTOR_OK)
    {
        return vtor_walk_visit_failed_(v, cs);
    }
    lv[*depth].count = count;
    lv[*depth].internal = cs == VTOR_CACHE_OK && type0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
    lv[*depth].needs_marker = false;
    lv[*depth].marker_known = false;
    vtor_walk_level_init_(db, &lv[*depth], db->walk_live_[*depth], ref, replica_count, owner_id, seq, sep_key, sep_klen);
    (*depth)++;
    return VTOR_OK;
}

/* The one walk over a tree's live committed pivots at seq, depth first with
 * a cursor per level, as v says (vtor_walk_visit_t): stamping enters only
 * the nodes the transaction touched, finds the nodes that need the marker of
 * seq and gives it to them, relocating nodes that take no more appends; a
 * reading walk (the in-use rebuild, a repair's search for references) enters
 * the nodes its seen lets it and hands every leaf to its leaf. A node whose
 * image cannot be read is not entered. */
static vtor_status_t vtor_walk_tree_(vtor_db_t *db, const vtor_block_ref_t *root_ref, uint8_t replica_count, uint16_t owner_id, uint64_t seq, vtor_walk_visit_t *v)
{
    vtor_walk_level_t lv[VTOR_WALK_LEVELS];
    const bool stamp = v->seen == NULL;
    uint32_t depth = 0U;
    uint64_t guard = 0U;
    vtor_block_ref_t next;
    uint8_t next_sep_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t next_sep_klen = 0U;
    bool have_next;
    if (root_ref == NULL || root_ref->replicas[0] == 0U || replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_OK;
    }
    next = *root_ref;
    have_next = true;
    for (;;)
    {
        vtor_walk_level_t *cur;
        vtor_status_t st;
        if (have_next)
        {
            bool enter = false;
            bool cached = false;
            have_next = false;
            st = stamp ? vtor_walk_stamp_enter_(db, &next, replica_count, owner_id, seq, lv, depth, &guard, &enter, &cached)
                       : vtor_walk_visit_enter_(db, v, &next, replica_count, &enter);
            if (st == VTOR_OK && cached && lv[depth].count > 0U)
            {
                vtor_walk_level_init_(db, &lv[depth], db->walk_live_[depth], &next, replica_count, owner_id, seq, next_sep_key, next_sep_klen);
                depth++;
            }
            else if (st == VTOR_OK && enter && !cached)
            {
                st = vtor_walk_enter_read_(db, v, lv, &depth, &next, replica_count, owner_id, seq, next_sep_key, next_sep_klen);
            }
            if (st != VTOR_OK)
            {
                return st;
            }
        }
        if (depth == 0U)
        {
            return VTOR_OK;
        }
        cur = &lv[depth - 1U];
        if (cur->internal)
        {
            st = vtor_walk_next_child_(db, cur, replica_count, owner_id, seq, stamp ? seq : 0U, &next, next_sep_key, &next_sep_klen, &have_next);
            if (st != VTOR_OK && (st == VTOR_ERR_BUSY || !v->persist))
            {
                return st;
            }
            if (st == VTOR_OK && have_next)
            {
                continue;
            }
            have_next = false;
        }
        else
        {
            if (!cur->marker_known)
            {
                st = v->leaf(db, v, cur, replica_count, owner_id, seq);
                if (st != VTOR_OK)
                {
                    return st;
                }
            }
            cur->next = cur->count;
        }
        if (stamp)
        {
            st = vtor_walk_finish_level_(db, lv, depth, replica_count, owner_id, seq);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
        depth--;
    }
}

static vtor_status_t vtor_walk_tree_for_markers_(vtor_db_t *db, const vtor_block_ref_t *root_ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq)
{
    vtor_walk_visit_t v;
    memset(&v, 0, sizeof(v));
    v.leaf = vtor_walk_leaf_needs_marker_;
    return vtor_walk_tree_(db, root_ref, replica_count, owner_id, commit_seq, &v);
}
