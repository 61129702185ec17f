/* tree/shrink.c: trees give room back after deletes: a leaf left without
 * live records leaves its parent and is freed, a sparse leaf joins a
 * neighbour, and a root left with one child hands the tree to it (in
 * vtor_runtime.c). Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/insert.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: shrinking after deletes ------------------------------------
 * Everything here is written the way a split is: new nodes in fresh blocks,
 * their parents rewritten or given a pivot, the nodes replaced retired (free
 * once the commit is published and no snapshot reaches them). Until the
 * commit's markers are in place none of it counts, so a power cut leaves the
 * tree as the last commit left it. */

/* A leaf whose records lay out below this offset is sparse and looks for a
 * neighbour to join; two leaves join only when the joint node ends at or
 * below the second bound, so that it takes further records before it has to
 * be rewritten again. */
#define VTOR_BETREE_SPARSE_END_ ((uint32_t)VTOR_BLOCK_SIZE / 4U)
#define VTOR_BETREE_JOIN_END_   ((uint32_t)VTOR_BLOCK_SIZE * 3U / 4U)

/* The entry of a tree's shrink memories: the same index in betree_live_,
 * betree_hint_ and betree_join_miss_ (VTOR_BETREE_MEMO_COUNT: the tree has
 * none). With claim a tree without one takes the tree's own, else a free
 * one, else one in turn, whose memories of the tree that held it are
 * forgotten: each memory then holds for one tree only. */
static uint32_t vtor_betree_shrink_entry_(vtor_db_t *db, uint16_t owner_id, bool claim)
{
    const uint32_t tag = (uint32_t)owner_id + 1U;
    uint32_t free_at = VTOR_BETREE_MEMO_COUNT;
    uint32_t i;
    for (i = 0U; i < VTOR_BETREE_MEMO_COUNT; i++)
    {
        if (db->betree_shrink_tree_[i] == tag)
        {
            return i;
        }
        if (db->betree_shrink_tree_[i] == 0U && free_at == VTOR_BETREE_MEMO_COUNT)
        {
            free_at = i;
        }
    }
    if (!claim)
    {
        return VTOR_BETREE_MEMO_COUNT;
    }
    if (free_at == VTOR_BETREE_MEMO_COUNT)
    {
        free_at = db->betree_memo_clock_ % VTOR_BETREE_MEMO_COUNT;
    }
    db->betree_shrink_tree_[free_at] = tag;
    db->betree_live_[free_at].block = 0U;
    db->betree_hint_[free_at].block = 0U;
    db->betree_join_miss_[free_at].leaf = 0U;
    return free_at;
}

/* The note of the live entries of a tree's leaf (see vtor_betree_live_note_t),
 * NULL for none (always with compact code, see vtor_betree_live_note_keep_). */
static vtor_betree_live_note_t *vtor_betree_live_note_of_(vtor_db_t *db, uint64_t block, uint16_t owner_id)
{
    uint32_t i = vtor_betree_shrink_entry_(db, owner_id, false);
    vtor_betree_live_note_t *note;
#if VTOR_COMPACT_CODE
    return NULL;
#endif
    if (i == VTOR_BETREE_MEMO_COUNT)
    {
        return NULL;
    }
    note = &db->betree_live_[i];
    return note->block != 0U && note->block == block && note->owner_id == owner_id ? note : NULL;
}

/* The low half of the sequence of a cached node's record 0 (0 when it
 * does not read): a block that holds another node since has another one. */
static uint32_t vtor_betree_slot_seq0_(const vtor_rcache_slot_t *slot)
{
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    return vtor_rd_slot_record_(slot, 0U, &hdr, &p) ? (uint32_t)hdr.commit_seq : 0U;
}

/* Keeps what a shrink check counted, in the tree's entry. The note spares
 * the record walks of deletes that cannot make a shrink act: compact code
 * keeps none, and every such delete is checked in full. */
static void vtor_betree_live_note_keep_(vtor_db_t *db, uint64_t block, uint16_t owner_id, uint32_t records, uint32_t live, uint32_t seq0, uint16_t run_next)
{
    vtor_betree_live_note_t *note;
#if VTOR_COMPACT_CODE
    return;
#endif
    note = &db->betree_live_[vtor_betree_shrink_entry_(db, owner_id, true)];
    note->block = block;
    note->owner_id = owner_id;
    note->records = records;
    note->live = live;
    note->run_next = run_next;
    note->seq0 = seq0;
}

/* Notes that a leaf as it stands holds live entries (the cache tells its
 * records and the sequence of its first). from_below: the leaf was just
 * written with its live entries as its last records, in key order, by a
 * rewrite of a leaf eaten from below, so the note starts the run at the
 * first of them (see vtor_betree_live_note_t): the deletes that go on
 * taking its lowest keys need no check that reads it. */
static void vtor_betree_live_note_take_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t live, bool from_below)
{
    uint32_t records = 0U;
    uint64_t seq0 = 0U;
    uint8_t type0 = 0U;
    if (!VTOR_COMPACT_CODE && vtor_cache_record_count(&db->rcache, leaf, replica_count, owner_id, &records) == VTOR_CACHE_OK &&
        vtor_cache_read_record(&db->rcache, leaf, replica_count, owner_id, 0U, &type0, NULL, 0U, NULL, &seq0) == VTOR_CACHE_OK)
    {
        uint16_t run_next = from_below && records >= live ? (uint16_t)(records - live + 1U) : 0U;
        vtor_betree_live_note_keep_(db, leaf->replicas[0], owner_id, records, live, (uint32_t)seq0, run_next);
    }
}

#if !VTOR_COMPACT_CODE
/* Whether deletion record i of a leaf names the key of its record at, an
 * entry's. */
static bool vtor_betree_deletes_record_(const vtor_rcache_slot_t *slot, uint32_t i, uint32_t at)
{
    const uint8_t *deleted = NULL;
    const uint8_t *entry = NULL;
    uint32_t off;
    uint8_t dl;
    uint8_t el;
    if (at >= slot->valid_records || at >= VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    off = VTOR_RCACHE_REC_OFF_(slot, at);
    if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD ||
        (slot->data[off] != (uint8_t)VTOR_REC_LEAF_INSERT && slot->data[off] != (uint8_t)VTOR_REC_LEAF_INSERT_OVF))
    {
        return false;
    }
    dl = vtor_rd_rec_key_(slot, i, &deleted);
    el = vtor_rd_rec_key_(slot, at, &entry);
    return vtor_betree_key_cmp_(deleted, dl, entry, el) == 0;
}
#endif

/* Brings a leaf's note up to its slot (lock held): the deletions since the
 * note counted it come off its live count, so that the next check looks
 * only at the records after them; a leaf noted as eaten from below stays
 * so while each deletion takes its lowest live entry. False when the note
 * does not fit the slot, or a record other than a deletion or a commit
 * marker followed (each deletion names a live key: every delete names a
 * key an insert brought); a note that counts more deletions than live
 * entries is dropped. */
static bool vtor_betree_live_note_advance_(vtor_betree_live_note_t *note, const vtor_rcache_slot_t *slot)
{
    uint32_t gone = 0U;
    uint32_t i;
    if (note->records > slot->valid_records || slot->valid_records > VTOR_MAX_RECORDS_PER_BLOCK ||
        note->seq0 != vtor_betree_slot_seq0_(slot))
    {
        return false;
    }
    for (i = note->records; i < slot->valid_records; i++)
    {
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
        {
            return false;
        }
        if (slot->data[off] == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            gone++;
#if !VTOR_COMPACT_CODE
            note->run_next = note->run_next != 0U && vtor_betree_deletes_record_(slot, i, note->run_next - 1U) ? (uint16_t)(note->run_next + 1U) : 0U;
#endif
        }
        else if (slot->data[off] != (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            return false;
        }
    }
    if (gone > note->live)
    {
        note->block = 0U;
        return false;
    }
    note->records = slot->valid_records;
    note->live -= gone;
    return true;
}

/* Whether the note of a leaf tells that, after more_deletes further
 * deletions, it will hold a live count that no shrink acts on (not zero,
 * and not a power of two unless it is eaten from below, see
 * vtor_betree_shrink_). A note that does not
 * fit the slot tells nothing; should the count still be off, only the
 * moment a leaf gives room back moves. */
static bool vtor_betree_live_note_rules_out_(vtor_db_t *db, const vtor_rcache_slot_t *slot, uint64_t block, uint16_t owner_id, uint32_t more_deletes)
{
    vtor_betree_live_note_t *note = vtor_betree_live_note_of_(db, block, owner_id);
    uint32_t left;
    if (note == NULL || !vtor_betree_live_note_advance_(note, slot) || more_deletes >= note->live)
    {
        return false;
    }
    left = note->live - more_deletes;
    return note->run_next != 0U || (left & (left - 1U)) != 0U;
}

/* The live entries of a leaf as its note tells them (see
 * vtor_betree_live_note_rules_out_): false when the note cannot tell. None
 * is told only by a note of a leaf eaten from below whose every deletion
 * since took the next entry of the run: each one named an entry by its key,
 * so the count does not rest on deletions naming live keys. */
static bool vtor_betree_live_note_count_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t *out_live)
{
    vtor_betree_live_note_t *note = vtor_betree_live_note_of_(db, leaf->replicas[0], owner_id);
    const vtor_rcache_slot_t *slot;
    bool told = false;
    if (note == NULL || !VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return false;
    }
    slot = vtor_rd_node_find_as_(db, leaf->replicas[0], owner_id, false);
    if (slot == NULL)
    {
        vtor_rd_node_release_(db);
        return false;
    }
    if (slot->replica_count == replica_count && vtor_betree_live_note_advance_(note, slot) &&
        (note->live > 0U || note->run_next != 0U))
    {
        told = true;
        *out_live = note->live;
    }
    vtor_rd_node_release_(db);
    return told;
}

/* The count of a tree's last sparse check, in the tree's entry (the
 * caller fills it). */
static vtor_betree_hint_count_t *vtor_betree_hint_count_of_(vtor_db_t *db, uint16_t owner_id)
{
    return &db->betree_hint_[vtor_betree_shrink_entry_(db, owner_id, true)];
}

#if !VTOR_COMPACT_CODE
/* Gives a leaf the note its tree's count was seeded with at a rewrite (see
 * vtor_betree_hint_count_t), lock held: true when it did. */
static bool vtor_betree_hint_run_take_(vtor_db_t *db, const vtor_rcache_slot_t *slot, uint64_t block, uint16_t owner_id)
{
    vtor_betree_hint_count_t *count = vtor_betree_hint_count_of_(db, owner_id);
    if (count->run == 0U || count->block != block || count->owner_id != owner_id || count->deletes != 0U ||
        count->records > slot->valid_records)
    {
        return false;
    }
    vtor_betree_live_note_keep_(db, block, owner_id, count->records, count->inserts, vtor_betree_slot_seq0_(slot), count->run);
    count->run = 0U;
    return true;
}
#endif

/* What a leaf's note tells a sparse check without a look at its records
 * (lock held): false when it tells nothing, else *out_hint. The deletions
 * that end a note's run leave the leaf empty; a leaf its tree's count was
 * seeded for takes its note at the first look. */
static bool vtor_betree_live_note_tells_(vtor_db_t *db, const vtor_rcache_slot_t *slot, uint64_t block, uint16_t owner_id, uint32_t more_deletes, bool *out_hint)
{
#if !VTOR_COMPACT_CODE
    vtor_betree_live_note_t *note;
#endif
    *out_hint = false;
    if (vtor_betree_live_note_rules_out_(db, slot, block, owner_id, more_deletes))
    {
        return true;
    }
#if !VTOR_COMPACT_CODE
    note = vtor_betree_live_note_of_(db, block, owner_id);
    if (note != NULL && note->run_next != 0U && vtor_betree_live_note_advance_(note, slot) && more_deletes >= note->live)
    {
        /* The count stays the one of the leaf it was taken for. */
        *out_hint = true;
        return true;
    }
    return vtor_betree_hint_run_take_(db, slot, block, owner_id) &&
           vtor_betree_live_note_rules_out_(db, slot, block, owner_id, more_deletes);
#else
    return false;
#endif
}

/* Whether a leaf that takes more_deletes further deletions may be empty or
 * sparse: a look at its record types and sizes only (every delete names a
 * key an insert brought), and at the count its last shrink check left. The
 * check that decides reads the keys (vtor_betree_shrink_); a leaf the cache
 * does not hold is left alone. */
static bool vtor_betree_leaf_sparse_hint_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t more_deletes)
{
    vtor_rcache_slot_t *slot;
    vtor_betree_hint_count_t *count;
    uint32_t inserts = 0U;
    uint32_t deletes = more_deletes;
    uint32_t insert_bytes = 0U;
    uint32_t i;
    bool hint;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return false;
    }
    slot = vtor_rd_node_find_as_(db, leaf->replicas[0], owner_id, false);
    if (slot == NULL || slot->replica_count != replica_count || slot->valid_records > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        vtor_rd_node_release_(db);
        return false;
    }
    if (vtor_betree_live_note_tells_(db, slot, leaf->replicas[0], owner_id, more_deletes, &hint))
    {
        /* Known without a look at every record. */
        vtor_rd_node_release_(db);
        return hint;
    }
    count = vtor_betree_hint_count_of_(db, owner_id);
    /* Compact code counts every record again at each look. */
    if (!VTOR_COMPACT_CODE && count->block == leaf->replicas[0] && count->owner_id == owner_id && count->records <= slot->valid_records)
    {
        /* Only the records that arrived since the last look. */
        i = count->records;
        inserts = count->inserts;
        deletes += count->deletes;
        insert_bytes = count->insert_bytes;
    }
    else
    {
        i = 0U;
    }
    for (; i < slot->valid_records; i++)
    {
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        uint8_t type;
        if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
        {
            break;
        }
        type = slot->data[off];
        if (type == (uint8_t)VTOR_REC_LEAF_INSERT || type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            inserts++;
            insert_bytes += (uint32_t)VTOR_RECORD_OVERHEAD + vtor_record_length_get_(&slot->data[off]);
        }
        else if (type == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            deletes++;
        }
    }
    count->block = leaf->replicas[0];
    count->owner_id = owner_id;
    count->records = i;
    count->inserts = inserts;
    count->deletes = deletes - more_deletes;
    count->insert_bytes = insert_bytes;
    if (!VTOR_COMPACT_CODE)
    {
        /* Compact code seeds no count. */
        count->run = 0U;
    }
    if (deletes == 0U)
    {
        hint = false;
    }
    else if (2U * deletes >= inserts)
    {
        hint = true;
    }
    else
    {
        /* The inserts not yet deleted, at the inserts' mean size. */
        hint = (uint64_t)insert_bytes * (uint64_t)(inserts - deletes) < (uint64_t)VTOR_BETREE_SPARSE_END_ * (uint64_t)inserts;
    }
    vtor_rd_node_release_(db);
    return hint;
}

/* Seeds a tree's count with a leaf of live entries that the rewrite of a
 * leaf eaten from below has just written beside the one its deletions
 * reach first, so that the first look at it gives it its note of the run
 * (see vtor_betree_hint_count_t) rather than a check that reads it. */
static void vtor_betree_hint_seed_run_(vtor_db_t *db, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t live)
{
    vtor_betree_hint_count_t *count;
    if (VTOR_COMPACT_CODE)
    {
        return;
    }
    (void)vtor_betree_leaf_sparse_hint_(db, leaf, replica_count, owner_id, 0U);
    count = vtor_betree_hint_count_of_(db, owner_id);
    if (count->block == leaf->replicas[0] && count->owner_id == owner_id && count->inserts == live && count->deletes == 0U &&
        count->records >= live)
    {
        count->run = (uint16_t)(count->records - live + 1U);
    }
}

/* Lays leaf entries [0, n) out from offset start; false when they do not
 * all fit one node, else *out_end is the offset after the last one. */
static bool vtor_betree_leaf_layout_from_(const vtor_lc_entry_t *e, uint32_t n, uint32_t start, uint32_t *out_end)
{
    uint32_t off = start;
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        if (!vtor_tree_record_fits_after_(off, e[i].type, e[i].packed_len, &off))
        {
            return false;
        }
    }
    *out_end = off;
    return true;
}

/* The live entries of a leaf, with a pending deletion of del_key applied
 * (del_key NULL for none), into the compaction's entry array. */
static vtor_status_t vtor_betree_shrink_entries_(vtor_txn_t *txn, const vtor_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, const uint8_t *del_key, uint8_t del_klen, uint32_t *out_n)
{
    vtor_lc_entry_t *e = (vtor_lc_entry_t *)(void *)txn->db->betree_compact_entries_buf_;
    bool clean = false;
    uint32_t i;
    vtor_status_t st = vtor_betree_leaf_entries_(txn, leaf, replica_count, owner_id, del_key != NULL ? (uint8_t)VTOR_MSG_DELETE : 0U, del_key, del_klen, 0U, e, out_n, &clean);
    if (st != VTOR_OK)
    {
        return st;
    }
    for (i = 0U; i < *out_n; i++)
    {
        if (e[i].packed_len == 0U)
        {
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(txn->db, owner_id, leaf);
        }
    }
    return VTOR_OK;
}

/* The states of an emptied leaf's entry (vtor_betree_emptied_t). */
#define VTOR_BETREE_EMPTIED_PENDING 0U
#define VTOR_BETREE_EMPTIED_BATCH   1U /* in the parent rewrite under way */
#define VTOR_BETREE_EMPTIED_TAKEN   2U /* out of its parent */
#define VTOR_BETREE_EMPTIED_DONE    3U /* taken and retired, or left as it is */

/* Removes the pivot at pos from the resolved pivots of a node. The first
 * pivot hands its key to the next one: the node keeps covering every key
 * from its first pivot key on (the removed child held no live key). */
static void vtor_betree_ip_remove_(vtor_ip_entry_t *e, uint32_t *n, uint32_t pos)
{
    if (pos == 0U && *n > 1U)
    {
        e[1].klen = e[0].klen;
        e[1].key_off = e[0].key_off;
    }
    memmove(&e[pos], &e[pos + 1U], (size_t)(*n - pos - 1U) * sizeof(vtor_ip_entry_t));
    (*n)--;
}

/* Takes the pivots whose child is a leaf of the emptied-leaf batch (state
 * VTOR_BETREE_EMPTIED_BATCH, this tree) out of the resolved pivots of a
 * node, and retires those leaves and marks them taken; the count taken. From the last pivot
 * down, so that a first pivot taken hands its key to a pivot that stays. */
static uint32_t vtor_betree_ip_drop_emptied_(vtor_db_t *db, vtor_ip_entry_t *e, uint32_t *n, uint8_t replica_count, uint16_t owner_id)
{
    uint32_t taken = 0U;
    uint32_t pos = *n;
    while (pos > 0U)
    {
        vtor_block_ref_t child;
        uint32_t k;
        pos--;
        vtor_block_ref_unpack(vtor_betree_ip_fat_(db, &e[pos]), replica_count, &child);
        for (k = 0U; k < db->betree_emptied_count_; k++)
        {
            vtor_betree_emptied_t *x = &db->betree_emptied_[k];
            if (x->state == (uint8_t)VTOR_BETREE_EMPTIED_BATCH && x->owner_id == owner_id && x->leaf == child.replicas[0])
            {
                /* Free once the commit is published, as any node replaced. */
                (void)vtor_record_retired_ref_(db, &child, replica_count);
                x->state = (uint8_t)VTOR_BETREE_EMPTIED_TAKEN;
                vtor_betree_ip_remove_(e, n, pos);
                taken++;
                break;
            }
        }
    }
    return taken;
}

/* What rewriting an internal node gave. */
typedef struct
{
    uint32_t count;           /* live pivots left */
    vtor_block_ref_t left;    /* the node written (zero when none was) */
    vtor_block_ref_t right;   /* its right half when it had to be split */
    uint8_t split_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t split_klen;
    vtor_block_ref_t only;    /* the child of the one pivot left at the root */
    uint32_t end;             /* where the node written alone ends (0: split) */
} vtor_betree_rewrite_t;

/* Rewrites an internal node without the pivot of del_key (has_del), and
 * with drop_emptied without the pivots of the emptied leaves of the batch
 * being taken out (see vtor_betree_emptied_flush_), with the pivot of
 * upd_key leading to upd_child (upd_child not NULL). At the
 * root the first pivot takes the empty key, and a root left with one pivot
 * is not written: the caller hands the tree to its child. A node left
 * without pivots is not written either. The old node is retired whenever it
 * is replaced; a root that needs no change is given back as it is (left is
 * the old node, nothing retired). */
static vtor_status_t vtor_betree_internal_rewrite_(vtor_txn_t *txn, const vtor_block_ref_t *old_ref, uint8_t replica_count, uint16_t owner_id, bool has_del, const uint8_t *del_key, uint8_t del_klen, bool drop_emptied, const uint8_t *upd_key, uint8_t upd_klen, const vtor_block_ref_t *upd_child, bool at_root, vtor_betree_rewrite_t *out)
{
    vtor_db_t *db = txn->db;
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    vtor_block_ref_t old = *old_ref;
    uint32_t n = 0U;
    uint32_t pos = 0U;
    uint32_t split;
    bool changed = has_del || drop_emptied || upd_child != NULL;
    vtor_status_t st;
    memset(out, 0, sizeof(*out));
    st = vtor_betree_pivots_start_(txn, &old, replica_count, owner_id, &n);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (has_del)
    {
        if (!vtor_betree_ip_find_(db, e, n, del_key, del_klen, &pos))
        {
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(db, owner_id, &old);
        }
        vtor_betree_ip_remove_(e, &n, pos);
    }
    if (drop_emptied && vtor_betree_ip_drop_emptied_(db, e, &n, replica_count, owner_id) == 0U)
    {
        /* The batch's first leaf was found under this very node. */
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
    if (upd_child != NULL)
    {
        if (!vtor_betree_ip_find_(db, e, n, upd_key, upd_klen, &pos))
        {
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(db, owner_id, &old);
        }
        (void)vtor_block_ref_pack(upd_child, replica_count, vtor_betree_ip_fat_(db, &e[pos]));
    }
    out->count = n;
    if (n == 0U || (at_root && n == 1U))
    {
        if (n == 1U)
        {
            vtor_block_ref_unpack(vtor_betree_ip_fat_(db, &e[0]), replica_count, &out->only);
        }
        (void)vtor_record_retired_ref_(db, &old, replica_count);
        return VTOR_OK;
    }
    if (at_root && e[0].klen > 0U)
    {
        e[0].klen = 0U;
        changed = true;
    }
    if (!changed)
    {
        out->left = old;
        return VTOR_OK;
    }
    if (!vtor_betree_ip_pack_all_(db, e, n, replica_count))
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
    split = vtor_betree_split_point_(e, n, 0xFFFFFFFFU, vtor_betree_ip_size_);
    if (split == 0U)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, &old);
    }
    if (split == n)
    {
        (void)vtor_betree_layout_fits_(e, 0U, n, vtor_betree_ip_size_, &out->end);
    }
    st = vtor_betree_internal_write_(db, &old, replica_count, owner_id, e, 0U, split, &out->left);
    if (st == VTOR_OK && split < n)
    {
        st = vtor_betree_internal_write_(db, &old, replica_count, owner_id, e, split, n, &out->right);
        out->split_klen = e[split].klen;
        memcpy(out->split_key, vtor_betree_key_at_(db, e[split].key_off), e[split].klen);
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    (void)vtor_record_retired_ref_(db, &old, replica_count);
    return VTOR_OK;
}

/* Whether a node is internal (its record 0 a pivot); false for a leaf. */
static vtor_status_t vtor_betree_node_is_internal_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, bool *out_internal)
{
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint64_t seq = 0U;
    vtor_rcache_status_t cs = vtor_cache_read_record(&db->rcache, ref, replica_count, owner_id, 0U, &type, NULL, 0U, &len, &seq);
    *out_internal = false;
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs != VTOR_CACHE_OK)
    {
        return VTOR_ERR_CORRUPT;
    }
    *out_internal = type == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
    return VTOR_OK;
}

/* The root was left with one child: the child becomes the root, rewritten
 * when its first pivot does not take the empty key (a root covers every
 * key), and so on down while the new root has one child itself. */
static vtor_status_t vtor_betree_hand_root_down_(vtor_txn_t *txn, vtor_block_ref_t child, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_root)
{
    uint32_t guard;
    for (guard = 0U; guard <= (uint32_t)VTOR_BETREE_MAX_DEPTH; guard++)
    {
        vtor_betree_rewrite_t rw;
        bool internal = false;
        vtor_status_t st = vtor_betree_node_is_internal_(txn->db, &child, replica_count, owner_id, &internal);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!internal)
        {
            *io_root = child;
            return VTOR_OK;
        }
        st = vtor_betree_internal_rewrite_(txn, &child, replica_count, owner_id, false, NULL, 0U, false, NULL, 0U, NULL, true, &rw);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (rw.count == 0U)
        {
            /* No live pivot under a live one: the tree is damaged. */
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(txn->db, owner_id, &child);
        }
        if (rw.count == 1U)
        {
            child = rw.only;
            continue;
        }
        if (rw.right.replicas[0] != 0U)
        {
            /* Cannot happen: the node only lost a key's bytes. */
            VTOR_ASSERT(false);
            return vtor_betree_node_corrupt_(txn->db, owner_id, &child);
        }
        *io_root = rw.left;
        return VTOR_OK;
    }
    return vtor_betree_node_corrupt_(txn->db, owner_id, &child);
}

/* A neighbour a sparse node may join: the child of the live pivot next to
 * its own in their parent, and that pivot's key. */
typedef struct
{
    vtor_block_ref_t ref;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t klen;
    bool have;
} vtor_betree_side_t;

/* Takes a pivot (key k, child fat) as a side's neighbour. */
static void vtor_betree_side_take_(vtor_betree_side_t *side, const uint8_t *k, uint8_t klen, const uint8_t *fat, uint8_t replica_count)
{
    side->klen = klen;
    memcpy(side->key, k, klen);
    vtor_block_ref_unpack(fat, replica_count, &side->ref);
}

/* Takes a pivot (key k, child fat) into the side it may be next to sep on:
 * the closest key wins, and of one key the latest record (as the live
 * pivots resolve). */
static void vtor_betree_side_offer_(vtor_betree_side_t *side, bool right, const uint8_t *sep, uint8_t sep_klen, const uint8_t *k, uint8_t klen, const uint8_t *fat, uint8_t replica_count, bool *io_seen)
{
    int c = vtor_betree_key_cmp_(k, klen, sep, sep_klen);
    int to_best;
    if (right ? c <= 0 : c >= 0)
    {
        return;
    }
    to_best = *io_seen ? vtor_betree_key_cmp_(k, klen, side->key, side->klen) : 0;
    if (*io_seen && (right ? to_best > 0 : to_best < 0))
    {
        return;
    }
    *io_seen = true;
    vtor_betree_side_take_(side, k, klen, fat, replica_count);
}

/* The neighbours of sep in one pass over the parent's records (lock held;
 * see vtor_betree_neighbours_); false when sep has no live pivot there. */
static bool vtor_betree_neighbours_by_records_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, const uint8_t *sep, uint8_t sep_klen, uint8_t replica_count, vtor_betree_side_t *right, vtor_betree_side_t *left)
{
    bool seen_right = false;
    bool seen_left = false;
    bool own = false;
    uint32_t i;
    for (i = 0U; i < slot->valid_records; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *p = NULL;
        const uint8_t *k = NULL;
        const uint8_t *fat = NULL;
        uint8_t klen = 0U;
        if (!vtor_rd_slot_record_(slot, i, &hdr, &p) || hdr.type != (uint8_t)VTOR_REC_INTERNAL_PIVOT ||
            hdr.commit_seq > txn->sb->commit_seq || hdr.length > (uint16_t)VTOR_INTERNAL_PIVOT_MAX_PAYLOAD ||
            !vtor_rd_slot_committed_(txn, slot, hdr.commit_seq) ||
            !vtor_unpack_internal_pivot(p, hdr.length, replica_count, &klen, &k, &fat) || klen > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            continue;
        }
        own = own || vtor_betree_key_cmp_(k, klen, sep, sep_klen) == 0;
        vtor_betree_side_offer_(right, true, sep, sep_klen, k, klen, fat, replica_count, &seen_right);
        vtor_betree_side_offer_(left, false, sep, sep_klen, k, klen, fat, replica_count, &seen_left);
    }
    return own;
}

/* vtor_betree_order_pivot_ taken into side (lock held). */
static bool vtor_betree_side_at_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, uint32_t j, uint8_t replica_count, vtor_betree_side_t *side, uint32_t *out_next)
{
    const uint8_t *k = NULL;
    const uint8_t *fat = NULL;
    uint8_t klen = 0U;
    if (!vtor_betree_order_pivot_(txn, slot, j, replica_count, &k, &klen, &fat, out_next))
    {
        return false;
    }
    vtor_betree_side_take_(side, k, klen, fat, replica_count);
    return true;
}

/* The neighbours of sep through the parent's key order (lock held, the
 * order usable): the records of each key lie together there, so sep's own
 * are found by one search, and the neighbours are the nearest keys on
 * either side that have a live pivot. False when sep has none. */
static bool vtor_betree_neighbours_by_order_(const vtor_txn_t *txn, const vtor_rcache_slot_t *slot, const uint8_t *sep, uint8_t sep_klen, uint8_t replica_count, vtor_betree_side_t *right, vtor_betree_side_t *left)
{
    const uint32_t m = VTOR_RCACHE_ORDER_COUNT_(slot);
    const uint32_t at = vtor_rd_order_search_(slot, sep, sep_klen, true);
    vtor_betree_side_t own;
    uint32_t j = at;
    uint32_t next = at;
    if (at >= m || !vtor_betree_side_at_(txn, slot, at, replica_count, &own, &next) ||
        vtor_betree_key_cmp_(own.key, own.klen, sep, sep_klen) != 0)
    {
        return false;
    }
    for (j = next; j < m; j = next)
    {
        if (vtor_betree_side_at_(txn, slot, j, replica_count, right, &next))
        {
            break;
        }
    }
    j = at;
    while (j > 0U)
    {
        /* Back to the first entry of the key before. */
        do
        {
            j--;
        } while (j > 0U && vtor_rd_order_same_(slot, j));
        if (vtor_betree_side_at_(txn, slot, j, replica_count, left, &next))
        {
            break;
        }
    }
    return true;
}

/* The neighbours a sparse node may join: the live pivots just after
 * (right) and just before (left) its own pivot sep in the parent, through
 * the parent's key order where it keeps one, else in one pass over its
 * records. A side's have is false when the parent holds none there. */
static vtor_status_t vtor_betree_neighbours_(vtor_txn_t *txn, const vtor_block_ref_t *parent, const uint8_t *sep, uint8_t sep_klen, uint8_t replica_count, uint16_t owner_id, vtor_betree_side_t *right, vtor_betree_side_t *left)
{
    vtor_db_t *db = txn->db;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t cst = VTOR_CACHE_OK;
    bool own;
    memset(right, 0, sizeof(*right));
    memset(left, 0, sizeof(*left));
    if (vtor_rd_node_acquire_(db, parent, replica_count, owner_id, &slot, &cst) != VTOR_OK)
    {
        return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_CORRUPT;
    }
    own = vtor_rd_order_usable_(slot, replica_count, VTOR_RD_ORDER_INTERNAL)
              ? vtor_betree_neighbours_by_order_(txn, slot, sep, sep_klen, replica_count, right, left)
              : vtor_betree_neighbours_by_records_(txn, slot, sep, sep_klen, replica_count, right, left);
    vtor_rd_node_release_(db);
    if (!own)
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, parent);
    }
    right->have = right->ref.replicas[0] != 0U;
    left->have = left->ref.replicas[0] != 0U;
    return VTOR_OK;
}

/* The live pivots of an internal node appended to those already in e (n of
 * them); from: the least key routed to the node, which its first pivot
 * takes when that lies below it (the node's own first pivot may carry the
 * empty key or a key below its range). False when they do not all fit. */
static vtor_status_t vtor_betree_ip_append_node_(vtor_txn_t *txn, const vtor_block_ref_t *node, uint8_t replica_count, uint16_t owner_id, const uint8_t *from, uint8_t from_klen, vtor_ip_entry_t *e, uint32_t *n, uint32_t max_entries, bool *out_fits)
{
    uint32_t m = 0U;
    uint32_t count = 0U;
    vtor_status_t st;
    vtor_rcache_status_t cs = vtor_cache_record_count(&txn->db->rcache, node, replica_count, owner_id, &count);
    *out_fits = false;
    if (cs == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cs != VTOR_CACHE_OK)
    {
        return VTOR_ERR_CORRUPT;
    }
    if (count > max_entries - *n)
    {
        /* Possibly more pivots than the array holds beside the others. */
        return VTOR_OK;
    }
    st = vtor_betree_resolve_live_pivots_(txn, node, replica_count, owner_id, e + *n, max_entries - *n, &m);
    if (st == VTOR_ERR_FULL)
    {
        /* More pivots, or key bytes, than the entries hold beside the others. */
        return VTOR_OK;
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    if (m > 0U && vtor_betree_key_cmp_(vtor_betree_key_at_(txn->db, e[*n].key_off), e[*n].klen, from, from_klen) < 0)
    {
        if (!vtor_betree_key_put_(txn->db, from, from_klen, &e[*n].key_off))
        {
            return VTOR_OK;
        }
        e[*n].klen = from_klen;
    }
    *n += m;
    *out_fits = true;
    return VTOR_OK;
}

/* A sparse internal node (just written as node, at path level `level`, the
 * pivot key sep in its parent) joins a neighbour under the same parent when
 * the two fit one node with room to spare. On a join *out_joint is the
 * joint node, both nodes are retired, and the parent is still to lose the
 * upper of the two pivots (*out_upper) while the lower (*out_lower) leads to
 * the joint node. */
static vtor_status_t vtor_betree_internal_join_side_(vtor_txn_t *txn, const vtor_betree_side_t *side, const vtor_block_ref_t *node, const uint8_t *sep, uint8_t sep_klen, bool right, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *out_joint, uint8_t *out_lower, uint8_t *out_lower_klen, uint8_t *out_upper, uint8_t *out_upper_klen, bool *out_joined)
{
    vtor_db_t *db = txn->db;
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    const uint32_t max_entries = VTOR_PIVOT_COMPACT_MAX_ENTRIES;
    const vtor_block_ref_t other = side->ref;
    const uint8_t *other_key = side->key;
    const uint8_t other_klen = side->klen;
    const vtor_block_ref_t *first;
    const vtor_block_ref_t *second;
    const uint8_t *second_from;
    uint8_t second_from_klen;
    uint32_t n = 0U;
    uint32_t end = 0U;
    bool fits = false;
    vtor_status_t st;
    *out_joined = false;
    if (!side->have)
    {
        return VTOR_OK;
    }
    first = right ? node : &other;
    second = right ? &other : node;
    second_from = right ? other_key : sep;
    second_from_klen = right ? other_klen : sep_klen;
    /* The first keeps its own first key: the joint node covers what it did. */
    db->betree_keys_used_ = 0U;
    st = vtor_betree_ip_append_node_(txn, first, replica_count, owner_id, NULL, 0U, e, &n, max_entries, &fits);
    if (st == VTOR_OK && fits)
    {
        st = vtor_betree_ip_append_node_(txn, second, replica_count, owner_id, second_from, second_from_klen, e, &n, max_entries, &fits);
    }
    if (st != VTOR_OK || !fits || n == 0U)
    {
        return st;
    }
    if (!vtor_betree_ip_pack_all_(db, e, n, replica_count))
    {
        VTOR_ASSERT(false);
        return vtor_betree_node_corrupt_(db, owner_id, node);
    }
    if (!vtor_betree_layout_fits_(e, 0U, n, vtor_betree_ip_size_, &end) || end > VTOR_BETREE_JOIN_END_)
    {
        return VTOR_OK;
    }
    st = vtor_betree_internal_write_(db, node, replica_count, owner_id, e, 0U, n, out_joint);
    if (st != VTOR_OK)
    {
        return st;
    }
    (void)vtor_record_retired_ref_(db, node, replica_count);
    (void)vtor_record_retired_ref_(db, &other, replica_count);
    *out_lower_klen = right ? sep_klen : other_klen;
    memcpy(out_lower, right ? sep : other_key, *out_lower_klen);
    *out_upper_klen = right ? other_klen : sep_klen;
    memcpy(out_upper, right ? other_key : sep, *out_upper_klen);
    *out_joined = true;
    return VTOR_OK;
}

/* vtor_betree_internal_join_side_ with the right neighbour, else the left
 * one: nodes thinned in key order find the next one still full. */
static vtor_status_t vtor_betree_internal_join_(vtor_txn_t *txn, const vtor_betree_path_t *path, uint32_t level, const vtor_block_ref_t *node, const uint8_t *sep, uint8_t sep_klen, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *out_joint, uint8_t *out_lower, uint8_t *out_lower_klen, uint8_t *out_upper, uint8_t *out_upper_klen, bool *out_joined)
{
    vtor_betree_side_t right;
    vtor_betree_side_t left;
    vtor_status_t st = vtor_betree_neighbours_(txn, &path->parents[level - 1U], sep, sep_klen, replica_count, owner_id, &right, &left);
    *out_joined = false;
    if (st == VTOR_OK)
    {
        st = vtor_betree_internal_join_side_(txn, &right, node, sep, sep_klen, true, replica_count, owner_id, out_joint, out_lower, out_lower_klen, out_upper, out_upper_klen, out_joined);
    }
    if (st == VTOR_OK && !*out_joined)
    {
        st = vtor_betree_internal_join_side_(txn, &left, node, sep, sep_klen, false, replica_count, owner_id, out_joint, out_lower, out_lower_klen, out_upper, out_upper_klen, out_joined);
    }
    return st;
}

/* Takes the child at path level `level` (a leaf at the path's depth, or an
 * internal node above it) out of its parent: the pivot del_key goes (with
 * drop_emptied instead the pivots of the emptied-leaf batch, del_key NULL),
 * and when upd_child is given the pivot upd_key leads to it. A parent left
 * without pivots leaves its own parent the same way; a root left with one
 * child hands the tree to it; any other rewritten parent is carried upward
 * as a split carries its nodes. */
static vtor_status_t vtor_betree_unlink_(vtor_txn_t *txn, const vtor_betree_path_t *path, uint32_t level, bool drop_emptied, const uint8_t *del_key, uint8_t del_klen, const uint8_t *upd_key, uint8_t upd_klen, const vtor_block_ref_t *upd_child, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_root)
{
    uint8_t dk[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t dkl = del_klen;
    uint8_t uk[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t ukl = upd_klen;
    vtor_block_ref_t joint;
    memset(uk, 0, sizeof(uk));
    memset(&joint, 0, sizeof(joint));
    if (del_key != NULL)
    {
        memcpy(dk, del_key, del_klen);
    }
    if (upd_child != NULL)
    {
        memcpy(uk, upd_key, upd_klen);
        joint = *upd_child;
    }
    while (level > 0U)
    {
        uint32_t pd = level - 1U;
        vtor_block_ref_t parent = path->parents[pd];
        vtor_betree_rewrite_t rw;
        vtor_block_ref_t child;
        bool joined = false;
        vtor_status_t st = vtor_betree_internal_rewrite_(txn, &parent, replica_count, owner_id, !drop_emptied, dk, dkl, drop_emptied, uk, ukl, upd_child != NULL ? &joint : NULL, pd == 0U, &rw);
        /* Levels above lose one pivot at a time. */
        drop_emptied = false;
        if (st != VTOR_OK)
        {
            return st;
        }
        if (rw.count == 0U)
        {
            if (pd == 0U)
            {
                /* The tree is empty. */
                memset(io_root, 0, sizeof(*io_root));
                return VTOR_OK;
            }
            level = pd;
            dkl = path->sep_klen[pd - 1U];
            memcpy(dk, path->sep_key[pd - 1U], dkl);
            upd_child = NULL;
            continue;
        }
        if (pd == 0U && rw.count == 1U)
        {
            return vtor_betree_hand_root_down_(txn, rw.only, replica_count, owner_id, io_root);
        }
        if (pd > 0U && rw.right.replicas[0] == 0U && rw.end < VTOR_BETREE_SPARSE_END_)
        {
            /* The parent became sparse: it may join a neighbour, and its
             * own parent then changes the same way. */
            st = vtor_betree_internal_join_(txn, path, pd, &rw.left, path->sep_key[pd - 1U], path->sep_klen[pd - 1U], replica_count, owner_id, &joint, uk, &ukl, dk, &dkl, &joined);
            if (st != VTOR_OK)
            {
                return st;
            }
        }
        if (joined)
        {
            upd_child = &joint;
            level = pd;
            continue;
        }
        if (pd == 0U)
        {
            *io_root = rw.left;
        }
        child = rw.left;
        return vtor_betree_carry_up_(txn, path, pd, &child, parent.replicas[0], &rw.right, rw.split_key, rw.split_klen, replica_count, owner_id, io_root);
    }
    return VTOR_OK;
}

/* Appends the live entries of one old leaf (with the pending deletion for
 * the leaf that took it) to the joint node being written. */
static vtor_status_t vtor_betree_join_put_(vtor_txn_t *txn, const vtor_block_ref_t *old, const uint8_t *del_key, uint8_t del_klen, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *joint)
{
    vtor_lc_entry_t *e = (vtor_lc_entry_t *)(void *)txn->db->betree_compact_entries_buf_;
    uint32_t n = 0U;
    vtor_status_t st = vtor_betree_shrink_entries_(txn, old, replica_count, owner_id, del_key, del_klen, &n);
    if (st != VTOR_OK || n == 0U)
    {
        return st;
    }
    return vtor_betree_leaf_put_(txn, old, replica_count, owner_id, e, 0U, n, NULL, 0U, NULL, 0U, joint);
}

/* What a neighbour's live entries [0, n) take (see
 * vtor_betree_join_miss_t): their records' sizes summed, and where they end
 * laid out from offset 0. A layout from any offset ends at least the sum
 * past it: records only ever move on, to a page boundary. */
static void vtor_betree_join_figures_(const vtor_lc_entry_t *e, uint32_t n, uint32_t *out_bytes, uint32_t *out_end)
{
    uint32_t bytes = 0U;
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        bytes += (uint32_t)VTOR_RECORD_HEADER_BYTES + (uint32_t)e[i].packed_len + (uint32_t)VTOR_RECORD_CRC_BYTES;
    }
    *out_bytes = bytes;
    if (!vtor_betree_leaf_layout_from_(e, n, 0U, out_end))
    {
        *out_end = UINT32_MAX;
    }
}

/* The record count of a tree node the cache holds (primary id block); false
 * when it holds none of this tree under that id. */
static bool vtor_betree_cached_records_(vtor_db_t *db, uint64_t block, uint16_t owner_id, uint32_t *out_records)
{
    const vtor_rcache_slot_t *slot;
    bool found;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return false;
    }
    slot = vtor_rcache_find_(&db->rcache, block);
    found = slot != NULL && slot->owner_id == owner_id;
    *out_records = found ? slot->valid_records : 0U;
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    return found;
}

/* The join miss kept for a tree, NULL for none. */
static vtor_betree_join_miss_t *vtor_betree_join_miss_of_(vtor_db_t *db, uint16_t owner_id)
{
    uint32_t i = vtor_betree_shrink_entry_(db, owner_id, false);
    if (i == VTOR_BETREE_MEMO_COUNT || db->betree_join_miss_[i].leaf == 0U || db->betree_join_miss_[i].owner_id != owner_id)
    {
        return NULL;
    }
    return &db->betree_join_miss_[i];
}

/* Whether the join of a leaf (its live entries now ending at leaf_end, laid
 * out from 0) is known to fail from the miss its last try left: the leaf,
 * its parent and both neighbours took no record since, so the neighbours
 * are the same with the same entries; a right neighbour's entries cannot
 * follow the leaf's below the joint bound, a left one's alone end above it.
 * Only ever a refusal: a try it does not rule out runs in full. Compact
 * code keeps no misses (see vtor_betree_join_miss_keep_) and rules out
 * nothing. */
static bool vtor_betree_join_miss_rules_out_(vtor_db_t *db, const vtor_betree_path_t *path, uint32_t depth, const vtor_block_ref_t *leaf, uint32_t leaf_end, uint16_t owner_id)
{
    const vtor_betree_join_miss_t *miss = vtor_betree_join_miss_of_(db, owner_id);
    uint32_t records = 0U;
    uint32_t k;
#if VTOR_COMPACT_CODE
    return false;
#endif
    /* A node the transaction retired has left the tree: what the miss
     * counted of it tells nothing. */
    if (miss == NULL || miss->leaf != leaf->replicas[0] || miss->parent != path->parents[depth - 1U].replicas[0] ||
        vtor_block_bit_test_(db->retire_bitmap_txn, miss->parent) ||
        !vtor_betree_cached_records_(db, miss->parent, owner_id, &records) || records != miss->parent_records)
    {
        return false;
    }
    for (k = 0U; k < 2U; k++)
    {
        if (miss->side[k] == 0U)
        {
            continue;
        }
        if (vtor_block_bit_test_(db->retire_bitmap_txn, miss->side[k]) ||
            !vtor_betree_cached_records_(db, miss->side[k], owner_id, &records) || records != miss->side_records[k])
        {
            return false;
        }
        if (k == 0U ? (uint64_t)leaf_end + miss->side_bytes[k] <= (uint64_t)VTOR_BETREE_JOIN_END_
                    : miss->side_end[k] <= VTOR_BETREE_JOIN_END_)
        {
            return false;
        }
    }
    return true;
}

/* Keeps a join that found no neighbour to fit, in the tree's entry. A
 * node whose count cannot be told keeps nothing, and the tree's earlier
 * miss is forgotten all the same. The miss saves the neighbours' reads of a
 * join that would fail again: compact code keeps none, and the join is
 * tried in full. */
static void vtor_betree_join_miss_keep_(vtor_db_t *db, const vtor_betree_path_t *path, uint32_t depth, const vtor_block_ref_t *leaf, const vtor_betree_side_t *sides, const uint32_t *bytes, const uint32_t *ends, uint16_t owner_id)
{
    vtor_betree_join_miss_t *miss;
    vtor_betree_join_miss_t kept;
    uint32_t k;
#if VTOR_COMPACT_CODE
    return;
#endif
    miss = &db->betree_join_miss_[vtor_betree_shrink_entry_(db, owner_id, true)];
    miss->leaf = 0U;
    memset(&kept, 0, sizeof(kept));
    kept.leaf = leaf->replicas[0];
    kept.parent = path->parents[depth - 1U].replicas[0];
    kept.owner_id = owner_id;
    if (!vtor_betree_cached_records_(db, kept.parent, owner_id, &kept.parent_records))
    {
        return;
    }
    for (k = 0U; k < 2U; k++)
    {
        if (!sides[k].have)
        {
            continue;
        }
        kept.side[k] = sides[k].ref.replicas[0];
        kept.side_bytes[k] = bytes[k];
        kept.side_end[k] = ends[k];
        if (!vtor_betree_cached_records_(db, kept.side[k], owner_id, &kept.side_records[k]))
        {
            return;
        }
    }
    *miss = kept;
}

/* A sparse leaf joins a neighbour under the same parent when the two fit
 * one node with room to spare: the joint node is written from both (in key
 * order), both are retired, and the parent loses the upper pivot while the
 * lower one leads to the joint node. *out_done false when no neighbour
 * fits. */
static vtor_status_t vtor_betree_join_side_(vtor_txn_t *txn, const vtor_betree_path_t *path, uint32_t depth, const vtor_betree_side_t *side, const vtor_block_ref_t *leaf, const uint8_t *del_key, uint8_t del_klen, uint32_t leaf_end, bool right, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_root, bool *out_done, uint32_t *out_bytes, uint32_t *out_end)
{
    vtor_db_t *db = txn->db;
    vtor_lc_entry_t *e = (vtor_lc_entry_t *)(void *)db->betree_compact_entries_buf_;
    const uint8_t *sep = path->sep_key[depth - 1U];
    uint8_t sep_klen = path->sep_klen[depth - 1U];
    const vtor_block_ref_t other = side->ref;
    const uint8_t *other_key = side->key;
    const uint8_t other_klen = side->klen;
    vtor_block_ref_t joint;
    const vtor_block_ref_t *first;
    const vtor_block_ref_t *second;
    uint32_t n = 0U;
    uint32_t end = 0U;
    vtor_status_t st;
    if (!side->have)
    {
        return VTOR_OK;
    }
    st = vtor_betree_shrink_entries_(txn, &other, replica_count, owner_id, NULL, 0U, &n);
    if (st != VTOR_OK)
    {
        return st;
    }
    vtor_betree_join_figures_(e, n, out_bytes, out_end);
    /* The joint node laid out as it will be written, in key order (with
     * program pages the order changes where records start). */
    if (right)
    {
        if (!vtor_betree_leaf_layout_from_(e, n, leaf_end, &end) || end > VTOR_BETREE_JOIN_END_)
        {
            return VTOR_OK;
        }
    }
    else
    {
        uint32_t other_end = 0U;
        if (!vtor_betree_leaf_layout_from_(e, n, 0U, &other_end) || other_end > VTOR_BETREE_JOIN_END_)
        {
            return VTOR_OK;
        }
        st = vtor_betree_shrink_entries_(txn, leaf, replica_count, owner_id, del_key, del_klen, &n);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!vtor_betree_leaf_layout_from_(e, n, other_end, &end) || end > VTOR_BETREE_JOIN_END_)
        {
            return VTOR_OK;
        }
    }
    first = right ? leaf : &other;
    second = right ? &other : leaf;
    st = vtor_betree_new_node_(db, replica_count, owner_id, true, &joint);
    if (st == VTOR_OK)
    {
        st = vtor_betree_join_put_(txn, first, right ? del_key : NULL, del_klen, replica_count, owner_id, &joint);
    }
    if (st == VTOR_OK)
    {
        st = vtor_betree_join_put_(txn, second, right ? NULL : del_key, del_klen, replica_count, owner_id, &joint);
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    (void)vtor_record_retired_ref_(db, leaf, replica_count);
    (void)vtor_record_retired_ref_(db, &other, replica_count);
    *out_done = true;
    if (right)
    {
        return vtor_betree_unlink_(txn, path, depth, false, other_key, other_klen, sep, sep_klen, &joint, replica_count, owner_id, io_root);
    }
    return vtor_betree_unlink_(txn, path, depth, false, sep, sep_klen, other_key, other_klen, &joint, replica_count, owner_id, io_root);
}

/* Whether a leaf is on the list of emptied leaves that wait for their
 * parent's rewrite. */
static bool vtor_betree_emptied_listed_(const vtor_db_t *db, const vtor_block_ref_t *leaf)
{
    uint32_t k;
    for (k = 0U; k < db->betree_emptied_count_; k++)
    {
        if (db->betree_emptied_[k].leaf == leaf->replicas[0])
        {
            return true;
        }
    }
    return false;
}

/* vtor_betree_join_side_ with the right neighbour, else the left one. A
 * leaf emptied key by key tries at every power of two of its live count: a
 * try known to fail from the last one's miss reads nothing. */
static vtor_status_t vtor_betree_join_(vtor_txn_t *txn, const vtor_betree_path_t *path, uint32_t depth, const vtor_block_ref_t *leaf, const uint8_t *del_key, uint8_t del_klen, uint32_t leaf_end, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_root, bool *out_done)
{
    vtor_betree_side_t sides[2]; /* right, left */
    uint32_t bytes[2] = {0U, 0U};
    uint32_t ends[2] = {0U, 0U};
    uint32_t k;
    vtor_status_t st;
    if (vtor_betree_join_miss_rules_out_(txn->db, path, depth, leaf, leaf_end, owner_id))
    {
        return VTOR_OK;
    }
    st = vtor_betree_neighbours_(txn, &path->parents[depth - 1U], path->sep_key[depth - 1U], path->sep_klen[depth - 1U], replica_count, owner_id, &sides[0], &sides[1]);
    /* A listed emptied neighbour leaves with its batch: a join with it
     * would rewrite the parent for a leaf that gains nothing. */
    for (k = 0U; k < 2U; k++)
    {
        sides[k].have = sides[k].have && !vtor_betree_emptied_listed_(txn->db, &sides[k].ref);
    }
    if (st == VTOR_OK)
    {
        st = vtor_betree_join_side_(txn, path, depth, &sides[0], leaf, del_key, del_klen, leaf_end, true, replica_count, owner_id, io_root, out_done, &bytes[0], &ends[0]);
    }
    if (st == VTOR_OK && !*out_done)
    {
        st = vtor_betree_join_side_(txn, path, depth, &sides[1], leaf, del_key, del_klen, leaf_end, false, replica_count, owner_id, io_root, out_done, &bytes[1], &ends[1]);
    }
    if (st == VTOR_OK && !*out_done)
    {
        vtor_betree_join_miss_keep_(txn->db, path, depth, leaf, sides, bytes, ends, owner_id);
    }
    return st;
}

/* The shrink step for the leaf a delete reached (path: its descent, depth
 * its level; del_key: a deletion that did not fit the leaf, NULL when it is
 * in the leaf already). A leaf without live entries is retired and leaves
 * its parent (the tree becomes empty when it was the root); a sparse leaf
 * joins a neighbour when they fit. *out_done false when the leaf stays as
 * it is (a deletion that did not fit is then still to be written); with
 * *io_emptied true on entry an emptied leaf that took its deletion stays in
 * its parent for the caller to list (vtor_betree_emptied_keep_), and
 * *io_emptied tells on return whether it did. Then
 * *out_kept, when not 0, is the number of the leaf's live entries, with
 * the deletion applied, that the compaction's entry array still holds in
 * key order, so that the rewrite that follows need not work them out
 * again. */
static vtor_status_t vtor_betree_shrink_(vtor_txn_t *txn, vtor_betree_path_t *path, uint32_t depth, const vtor_block_ref_t *leaf, const uint8_t *del_key, uint8_t del_klen, uint8_t replica_count, uint16_t owner_id, vtor_block_ref_t *io_root, bool *out_done, uint32_t *out_kept, bool *io_emptied)
{
    const bool may_stay = *io_emptied;
    vtor_db_t *db = txn->db;
    vtor_lc_entry_t *e = (vtor_lc_entry_t *)(void *)db->betree_compact_entries_buf_;
    uint32_t n = 0U;
    uint32_t end = 0U;
    bool told;
    vtor_status_t st;
    *out_done = false;
    *out_kept = 0U;
    *io_emptied = false;
    if (depth > (uint32_t)VTOR_BETREE_MAX_DEPTH)
    {
        return VTOR_OK;
    }
    vtor_betree_path_seps_(path);
    told = del_key == NULL && depth > 0U && vtor_betree_live_note_count_(db, leaf, replica_count, owner_id, &n);
    if (told && n > 0U && vtor_betree_join_miss_rules_out_(db, path, depth, leaf, 0U, owner_id))
    {
        /* Still live entries, and no neighbour that the leaf, however few
         * bytes they take, could join: nothing to read. */
        return VTOR_OK;
    }
    /* A leaf its note tells empty leaves without its entries read. */
    st = told && n == 0U ? VTOR_OK : vtor_betree_shrink_entries_(txn, leaf, replica_count, owner_id, del_key, del_klen, &n);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (del_key == NULL)
    {
        vtor_betree_live_note_take_(db, leaf, replica_count, owner_id, n, false);
    }
    if (n == 0U && may_stay && del_key == NULL && depth > 0U)
    {
        /* Its parent loses it later, with the other leaves emptied there. */
        *io_emptied = true;
        return VTOR_OK;
    }
    if (n == 0U)
    {
        (void)vtor_record_retired_ref_(db, leaf, replica_count);
        *out_done = true;
        if (depth == 0U)
        {
            memset(io_root, 0, sizeof(*io_root));
            return VTOR_OK;
        }
        return vtor_betree_unlink_(txn, path, depth, false, path->sep_key[depth - 1U], path->sep_klen[depth - 1U], NULL, 0U, NULL, replica_count, owner_id, io_root);
    }
    if (depth == 0U || !vtor_betree_leaf_layout_from_(e, n, 0U, &end) || end >= VTOR_BETREE_SPARSE_END_)
    {
        *out_kept = n;
        return VTOR_OK;
    }
#if !VTOR_COMPACT_CODE
    if (vtor_betree_eaten_from_below_(e, n))
    {
        /* Eaten from below: it leaves the tree once the deletes reach
         * its last entries, where a join would rewrite its neighbour now.
         * Its note spares the checks until then, so it is noted at the
         * first check that finds it so, not only at a power of two. */
        vtor_betree_live_note_t *note = del_key == NULL ? vtor_betree_live_note_of_(db, leaf->replicas[0], owner_id) : NULL;
        if (note != NULL)
        {
            note->run_next = (uint16_t)(e[0].src_idx + 1U);
        }
        *out_kept = n;
        return VTOR_OK;
    }
#endif
    if (del_key == NULL && (n & (n - 1U)) != 0U)
    {
        /* A leaf that took its delete in place looks for a neighbour only
         * when its live entries fall to a power of two: a leaf emptied row
         * by row reads its neighbours a few times, not at every delete
         * (a failed join costs two neighbour reads). */
        return VTOR_OK;
    }
    return vtor_betree_join_(txn, path, depth, leaf, del_key, del_klen, end, replica_count, owner_id, io_root, out_done);
}

/* ---- Emptied leaves, taken out of their parents in batches -------------------
 * A leaf a delete emptied in place stays in its parent (it reads as empty)
 * and is listed; before the commit, or when the list is full, each parent
 * that holds listed leaves is rewritten once without all of them. Everything
 * happens inside the transaction, written as a split is: a power cut before
 * the commit's record leaves the tree as the last commit left it. */

/* Whether a listed leaf is still in the tree as it was listed: not replaced,
 * still cached, and no record since (a record may be an insert). */
static bool vtor_betree_emptied_holds_(vtor_db_t *db, const vtor_betree_emptied_t *x)
{
    uint32_t records = 0U;
    return !vtor_block_bit_test_(db->retire_bitmap_txn, x->leaf) && vtor_betree_cached_records_(db, x->leaf, x->owner_id, &records) &&
           records == x->records;
}

/* The root slot of a listed leaf's tree. */
static vtor_block_ref_t *vtor_betree_emptied_root_(vtor_db_t *db, const vtor_betree_emptied_t *x)
{
    uint8_t rc = 0U;
    uint16_t owner = 0U;
    /* The working superblock is the handle's own: writable. */
    return (vtor_block_ref_t *)(uintptr_t)vtor_sb_root_at_(&db->superblock, x->root_slot, &rc, &owner);
}

/* Takes listed leaf `first` out of its parent, together with every other
 * listed leaf of the tree under the same parent; path is scratch. A leaf
 * that no longer is as listed, or that became the root, stays as it is (an
 * empty leaf in a tree is allowed, only wasteful). */
static vtor_status_t vtor_betree_emptied_leave_(vtor_txn_t *txn, uint32_t first, vtor_betree_path_t *path)
{
    vtor_db_t *db = txn->db;
    vtor_betree_emptied_t *f = &db->betree_emptied_[first];
    vtor_block_ref_t *root = vtor_betree_emptied_root_(db, f);
    vtor_block_ref_t result = *root;
    const uint64_t old_root = root->replicas[0];
    const uint8_t replica_count = f->replica_count;
    const uint16_t owner_id = f->owner_id;
    uint32_t k;
    vtor_status_t st;
    f->state = (uint8_t)VTOR_BETREE_EMPTIED_DONE;
    if (old_root == 0U || !vtor_betree_emptied_holds_(db, f))
    {
        return VTOR_OK;
    }
    st = vtor_betree_descend_(txn, root, replica_count, owner_id, f->key, f->klen, path, NULL, 0U, NULL);
    if (st == VTOR_ERR_NOT_FOUND)
    {
        st = VTOR_OK;
    }
    if (st != VTOR_OK || path->depth == 0U || path->depth > (uint32_t)VTOR_BETREE_MAX_DEPTH ||
        path->leaf.replicas[0] != f->leaf)
    {
        return st;
    }
    vtor_betree_path_seps_(path);
    f->state = (uint8_t)VTOR_BETREE_EMPTIED_BATCH;
    for (k = first + 1U; k < db->betree_emptied_count_; k++)
    {
        vtor_betree_emptied_t *x = &db->betree_emptied_[k];
        if (x->state == (uint8_t)VTOR_BETREE_EMPTIED_PENDING && x->root_slot == f->root_slot && x->owner_id == owner_id && vtor_betree_emptied_holds_(db, x))
        {
            x->state = (uint8_t)VTOR_BETREE_EMPTIED_BATCH;
        }
    }
    st = vtor_betree_unlink_(txn, path, path->depth, true, NULL, 0U, NULL, 0U, NULL, replica_count, owner_id, &result);
    for (k = first; k < db->betree_emptied_count_; k++)
    {
        vtor_betree_emptied_t *x = &db->betree_emptied_[k];
        if (x->state == (uint8_t)VTOR_BETREE_EMPTIED_TAKEN)
        {
            x->state = (uint8_t)VTOR_BETREE_EMPTIED_DONE;
        }
        else if (x->state == (uint8_t)VTOR_BETREE_EMPTIED_BATCH)
        {
            /* Under another parent: a batch of its own. */
            x->state = (uint8_t)VTOR_BETREE_EMPTIED_PENDING;
        }
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    *root = result;
    if (result.replicas[0] != old_root)
    {
        vtor_marker_stacks_root_replaced_(db, old_root, result.replicas[0]);
    }
    return VTOR_OK;
}

/* Takes every listed leaf out of its parent, a parent at a time, and empties
 * the list. A failure leaves the transaction to be rolled back, as any
 * failed write does; a derived tree's is reported as its writes report it. */
static vtor_status_t vtor_betree_emptied_flush_(vtor_txn_t *txn, vtor_betree_path_t *path)
{
    vtor_db_t *db = txn->db;
    vtor_status_t st = VTOR_OK;
    uint32_t i;
    for (i = 0U; i < db->betree_emptied_count_ && st == VTOR_OK; i++)
    {
        const vtor_betree_emptied_t *x = &db->betree_emptied_[i];
        if (x->state == (uint8_t)VTOR_BETREE_EMPTIED_PENDING)
        {
            const vtor_block_ref_t *root = vtor_betree_emptied_root_(db, x);
            const uint64_t root_id = root->replicas[0];
            const uint16_t offset = (uint16_t)((const uint8_t *)root - (const uint8_t *)&db->superblock);
            st = vtor_derived_outcome_(db, offset, root_id, vtor_betree_emptied_leave_(txn, i, path));
        }
    }
    db->betree_emptied_count_ = 0U;
    return st;
}

/* The flush above for the commit, with a path of its own. */
static vtor_status_t vtor_betree_emptied_flush_all_(vtor_txn_t *txn)
{
    vtor_betree_path_t path;
    if (txn->db->betree_emptied_count_ == 0U)
    {
        return VTOR_OK;
    }
    return vtor_betree_emptied_flush_(txn, &path);
}

/* The slot of the working superblock that root is, for an emptied leaf
 * that may stay in its parent for a later batch (the commit finds the tree
 * there); VTOR_SB_ROOT_SLOTS_ when root is no such slot: the leaf leaves
 * at once. */
static uint32_t vtor_betree_emptied_slot_(vtor_db_t *db, const vtor_block_ref_t *root, uint16_t owner_id)
{
    uint32_t s;
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = 0U;
        if (vtor_sb_root_at_(&db->superblock, s, &rc, &owner) == root)
        {
            return owner == owner_id ? s : VTOR_SB_ROOT_SLOTS_;
        }
    }
    return VTOR_SB_ROOT_SLOTS_;
}

/* Lists a leaf the delete of key emptied and left in its parent (see
 * vtor_betree_shrink_); a full list is flushed first, with path as scratch
 * (the caller is done with it). */
static vtor_status_t vtor_betree_emptied_keep_(vtor_txn_t *txn, const vtor_block_ref_t *leaf, uint32_t root_slot, uint8_t replica_count, uint16_t owner_id, const uint8_t *key, uint8_t klen, vtor_betree_path_t *path)
{
    vtor_db_t *db = txn->db;
    vtor_betree_emptied_t *x = NULL;
    uint32_t records = 0U;
    uint32_t k;
    vtor_status_t st;
    if (!vtor_betree_cached_records_(db, leaf->replicas[0], owner_id, &records))
    {
        /* Not listed: the leaf stays, empty, in the tree. */
        return VTOR_OK;
    }
    for (k = 0U; k < db->betree_emptied_count_ && x == NULL; k++)
    {
        if (db->betree_emptied_[k].leaf == leaf->replicas[0])
        {
            x = &db->betree_emptied_[k];
        }
    }
    if (x == NULL && db->betree_emptied_count_ == VTOR_BETREE_EMPTIED_COUNT)
    {
        st = vtor_betree_emptied_flush_(txn, path);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    if (x == NULL)
    {
        x = &db->betree_emptied_[db->betree_emptied_count_++];
    }
    x->leaf = leaf->replicas[0];
    x->root_slot = (uint16_t)root_slot;
    x->records = records;
    x->owner_id = owner_id;
    x->replica_count = replica_count;
    x->klen = klen;
    x->state = (uint8_t)VTOR_BETREE_EMPTIED_PENDING;
    memcpy(x->key, key, klen);
    return VTOR_OK;
}
