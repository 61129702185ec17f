/* block/cache.c: the replicated block cache (in vtor_block.c): slot lookup
 * and eviction, loading and choosing among replicas, replica repair, record
 * reads, appends with page sealing in program-page mode, erase, visibility.
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
/* ---- Replicated block cache ---------------------------------------------- */

vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache);
static vtor_rcache_slot_t *vtor_cache_find_slot_(vtor_rcache_t *cache, uint64_t logical_block_id);
static vtor_rcache_slot_t *vtor_cache_evict_slot_(vtor_rcache_t *cache, bool may_seal);
static uint32_t vtor_cache_scan_replica_prefix_(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint64_t physical_block_id, uint32_t *out_after, uint64_t *out_prefix_seq, uint64_t *out_effective_db_id, vtor_rcache_offs_t *out_offsets);
static vtor_rcache_status_t vtor_cache_load_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, bool may_seal, vtor_rcache_slot_t **out_slot);
static vtor_rcache_status_t vtor_cache_repair_replica_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint8_t replica_idx);
static int vtor_cache_io_status_(int rc);
static int vtor_cache_flush_range_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint32_t flush_end);
static uint32_t vtor_cache_scope_prefix_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot);

#if VTOR_SHARED_READS
/* The hold of a call on one block: beside the readers that share the cache
 * for a block only the writer reads (the superblock ring, bitmap chunks, the
 * bad-block chain), else alone. */
static inline bool vtor_cache_lock_for_(vtor_rcache_t *cache, uint16_t owner_id)
{
    return owner_id >= VTOR_OWNER_SB ? vtor_rcache_lock_beside_(cache) : VTOR_RCACHE_LOCK_ACQUIRE(cache);
}
#else
#define vtor_cache_lock_for_(cache, owner_id) ((void)(owner_id), VTOR_RCACHE_LOCK_ACQUIRE(cache))
#endif

static inline bool vtor_cache_is_tree_type_(uint8_t type)
{
    return type == (uint8_t)VTOR_REC_LEAF_INSERT || type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF ||
           type == (uint8_t)VTOR_REC_LEAF_DELETE || type == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
}

#if VTOR_PROGRAM_PAGE_SIZE > 0
/* Records after which the program page is sealed at once. */
static inline bool vtor_cache_is_seal_type_(uint8_t type)
{
    return type == (uint8_t)VTOR_REC_COMMIT_MARKER || type == (uint8_t)VTOR_REC_SB_INIT ||
           type == (uint8_t)VTOR_REC_SB_DELTA || type == (uint8_t)VTOR_REC_BITMAP_CHUNK ||
           type == (uint8_t)VTOR_REC_OVF_CHUNK;
}

#endif
/* Reports one write or erase result (cache lock held). */
static inline void vtor_cache_report_io_(vtor_rcache_t *cache, uint64_t physical_id, int rc)
{
    if (cache->io_outcome_fn != NULL)
    {
        cache->io_outcome_fn(physical_id, rc, cache->io_ctx);
    }
}

static inline void vtor_cache_report_replica_(vtor_rcache_t *cache, uint64_t logical_block_id, uint8_t replica_idx, uint16_t owner_id)
{
    if (cache->corruption_fn != NULL)
    {
        cache->report_owner_ = owner_id;
        cache->corruption_fn(logical_block_id, replica_idx, cache->io_ctx);
        cache->report_owner_ = VTOR_OWNER_UNKNOWN;
    }
}

vtor_rcache_status_t vtor_cache_init(vtor_rcache_t *cache, vtor_rcache_read_fn_t read_fn, vtor_rcache_write_fn_t write_fn, vtor_rcache_erase_fn_t erase_fn, vtor_rcache_corruption_fn_t corruption_fn, vtor_rcache_io_outcome_fn_t io_outcome_fn, void *io_ctx, const uint32_t *bad_block_bitmap)
{
    uint32_t i;
    if (cache == NULL || read_fn == NULL || write_fn == NULL || erase_fn == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    memset(cache->slots, 0, sizeof(cache->slots));
    memset(cache->slot_index_, 0, sizeof(cache->slot_index_));
    cache->lru_counter = 0U;
    /* Free slots are taken in slot order. */
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        cache->lru_links_[i][0] = i;
        cache->lru_links_[i][1] = i + 1U < (uint32_t)VTOR_CACHE_BLOCKS ? i + 2U : 0U;
    }
    cache->lru_head_ = 1U;
    cache->lru_tail_ = (uint32_t)VTOR_CACHE_BLOCKS;
    cache->read_fn = read_fn;
    cache->write_fn = write_fn;
    cache->erase_fn = erase_fn;
    cache->corruption_fn = corruption_fn;
    cache->io_outcome_fn = io_outcome_fn;
    cache->io_ctx = io_ctx;
    cache->report_owner_ = VTOR_OWNER_UNKNOWN;
    cache->bad_block_bitmap = bad_block_bitmap;
    cache->pending_bad_count_ = 0U;
    memset(cache->fresh_ids_, 0, sizeof(cache->fresh_ids_));
    cache->fresh_count_ = 0U;
    cache->pending_slots_ = 0U;
    cache->deferred_count_ = 0U;
    memset(cache->defer_refused_, 0, sizeof(cache->defer_refused_));
    memset(cache->scope_memo_, 0, sizeof(cache->scope_memo_));
    cache->scope_memo_next_ = 0U;
    memset(cache->evicted_, 0, sizeof(cache->evicted_));
    cache->evicted_clock_ = 0U;
    cache->corruption_active_ = 0U;
    memset(cache->mended_reported_, 0, sizeof(cache->mended_reported_));
    cache->loss_fn = NULL;
    cache->torn_floor_seq = 0U;
    cache->sharers_ = 0U;
    cache->alone_ = 0U;
    cache->waiters_ = 0U;
    cache->loading_count_ = 0U;
    VTOR_LOCK_INIT(&cache->lock);
#if VTOR_LOCK_STRATEGY != VTOR_LOCK_NONE
    memset(cache->io_log_, 0, sizeof(cache->io_log_));
    cache->io_log_count_ = 0U;
    VTOR_LOCK_INIT(&cache->io_lock_);
#endif
    return VTOR_CACHE_OK;
}

static vtor_rcache_slot_t *vtor_cache_find_slot_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    return vtor_rcache_find_(cache, logical_block_id);
}

/* Takes a slot out of the index chain of the id it holds. */
static void vtor_cache_index_unlink_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    uint32_t self = (uint32_t)(slot - cache->slots) + 1U;
    uint32_t *link;
    uint32_t steps = 0U;
    if (!slot->indexed_)
    {
        return;
    }
    link = &cache->slot_index_[vtor_rcache_bucket_(slot->logical_block_id)];
    while (*link != 0U && *link != self && *link <= (uint32_t)VTOR_CACHE_BLOCKS && steps++ < (uint32_t)VTOR_CACHE_BLOCKS)
    {
        link = &cache->slots[*link - 1U].index_next_;
    }
    if (*link == self)
    {
        VTOR_RCACHE_NEXT_STORE_(link, slot->index_next_);
    }
    VTOR_RCACHE_NEXT_STORE_(&slot->index_next_, 0U);
    slot->indexed_ = false;
}

/* The first entry of the set where a logical block's entry goes. */
static inline vtor_rcache_evicted_t *vtor_cache_evicted_set_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    uint32_t set = (uint32_t)((logical_block_id * UINT64_C(0x9E3779B97F4A7C15)) >> 32) % VTOR_RCACHE_EVICTED_SETS;
    return &cache->evicted_[set * VTOR_RCACHE_EVICTED_WAYS];
}

/* A logical block's entry among the evicted nodes, or NULL (always with
 * compact code, which remembers none: see vtor_cache_evicted_keep_). */
static vtor_rcache_evicted_t *vtor_cache_evicted_at_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    vtor_rcache_evicted_t *set = vtor_cache_evicted_set_(cache, logical_block_id);
    uint32_t w;
#if VTOR_COMPACT_CODE
    return NULL;
#endif
    if (logical_block_id == 0U)
    {
        return NULL;
    }
    for (w = 0U; w < VTOR_RCACHE_EVICTED_WAYS; w++)
    {
        if (set[w].logical_block_id == logical_block_id)
        {
            return &set[w];
        }
    }
    return NULL;
}

static void vtor_cache_evicted_forget_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    vtor_rcache_evicted_t *e = vtor_cache_evicted_at_(cache, logical_block_id);
    if (e != NULL)
    {
        e->logical_block_id = 0U;
    }
}

/* The entry to fill for a logical block: its own, a free one, else the
 * oldest that waits for no commit marker (a commit needs the others), else
 * the oldest. */
static vtor_rcache_evicted_t *vtor_cache_evicted_place_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    vtor_rcache_evicted_t *set = vtor_cache_evicted_set_(cache, logical_block_id);
    vtor_rcache_evicted_t *oldest = NULL;
    vtor_rcache_evicted_t *oldest_marked = NULL;
    uint32_t w;
    for (w = 0U; w < VTOR_RCACHE_EVICTED_WAYS; w++)
    {
        if (set[w].logical_block_id == logical_block_id)
        {
            return &set[w];
        }
    }
    for (w = 0U; w < VTOR_RCACHE_EVICTED_WAYS; w++)
    {
        vtor_rcache_evicted_t *e = &set[w];
        uint16_t age;
        if (e->logical_block_id == 0U)
        {
            return e;
        }
        age = (uint16_t)(cache->evicted_clock_ - e->kept_at);
        if (oldest == NULL || age > (uint16_t)(cache->evicted_clock_ - oldest->kept_at))
        {
            oldest = e;
        }
        if ((e->flags & VTOR_RCACHE_EVICTED_MARKED) != 0U &&
            (oldest_marked == NULL || age > (uint16_t)(cache->evicted_clock_ - oldest_marked->kept_at)))
        {
            oldest_marked = e;
        }
    }
    return oldest_marked != NULL ? oldest_marked : oldest;
}

/* Remembers a slot about to be given up when it holds a tree node all
 * of whose image is on the medium and whose last record is a tree record or
 * a commit marker. The memory saves the reload of such a node for a commit
 * marker (or, in byte mode, a blind write): compact code keeps none, and
 * the node is loaded again as any other. */
static void vtor_cache_evicted_keep_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot)
{
    vtor_rcache_evicted_t *e;
    vtor_record_header_t last;
    uint32_t off;
    uint8_t chosen = 0xFFU;
    uint8_t type0;
    uint8_t r;
#if VTOR_COMPACT_CODE
    return;
#endif
    if (slot->owner_id >= VTOR_OWNER_SB || !slot->record0_is_tree || slot->logical_block_id == 0U ||
        slot->logical_block_id >= VTOR_BLOCK_COUNT || slot->valid_records == 0U ||
        slot->valid_records > VTOR_MAX_RECORDS_PER_BLOCK || slot->after_offset != slot->flushed_offset ||
        slot->after_offset > VTOR_BLOCK_SIZE || slot->database_id != cache->database_id || slot->replica_count == 0U ||
        slot->replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return;
    }
#if VTOR_PROGRAM_PAGE_SIZE > 0
    if ((slot->after_offset & (VTOR_PROGRAM_PAGE_SIZE - 1U)) != 0U)
    {
        return;
    }
#endif
    off = VTOR_RCACHE_REC_OFF_(slot, slot->valid_records - 1U);
    if (off + VTOR_RECORD_HEADER_BYTES > VTOR_BLOCK_SIZE || VTOR_RCACHE_REC0_OFF_(slot) + 1U > VTOR_BLOCK_SIZE)
    {
        return;
    }
    VTOR_RCACHE_HDR_GET_(&slot->data[off], &last);
    if ((!vtor_cache_is_tree_type_(last.type) && last.type != (uint8_t)VTOR_REC_COMMIT_MARKER) ||
        last.commit_seq < slot->record0_seq || last.commit_seq - slot->record0_seq > (uint64_t)UINT32_MAX)
    {
        return;
    }
    for (r = 0U; r < slot->replica_count; r++)
    {
        if (slot->replica_ids[r] >= VTOR_BLOCK_COUNT)
        {
            return;
        }
        if (chosen == 0xFFU && slot->replica_ids[r] == slot->chosen_physical_id)
        {
            chosen = r;
        }
    }
    if (chosen == 0xFFU)
    {
        return;
    }
    type0 = slot->data[VTOR_RCACHE_REC0_OFF_(slot)];
    e = vtor_cache_evicted_place_(cache, slot->logical_block_id);
    e->record0_seq = slot->record0_seq;
    e->logical_block_id = (vtor_rcache_bid_t)slot->logical_block_id;
    e->last_seq_above = (uint32_t)(last.commit_seq - slot->record0_seq);
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        e->replica_ids[r] = (vtor_rcache_bid_t)(r < slot->replica_count ? slot->replica_ids[r] : 0U);
    }
    e->owner_id = slot->owner_id;
    e->markers_count = slot->markers_count;
    e->kept_at = ++cache->evicted_clock_;
    e->valid_records = (vtor_rcache_pos_t)slot->valid_records;
    e->after_offset = (vtor_rcache_off_t)slot->after_offset;
    e->replica_count = slot->replica_count;
    e->chosen = chosen;
    e->write_skip_mask = slot->write_skip_mask_;
    e->flags = (uint8_t)((type0 != (uint8_t)VTOR_REC_INTERNAL_PIVOT ? VTOR_RCACHE_EVICTED_LEAF : 0U) |
                         (last.type == (uint8_t)VTOR_REC_COMMIT_MARKER ? VTOR_RCACHE_EVICTED_MARKED : 0U));
}

/* Gives a slot the logical block it is about to hold, in the index. The
 * block's image comes from the medium or a fresh start: an evicted entry of
 * it is forgotten. The chain's head is stored last: a reader sharing the
 * cache that finds the slot by it sees what was written to the slot before. */
static void vtor_cache_slot_bind_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint64_t logical_block_id)
{
    uint32_t b;
    vtor_cache_evicted_forget_(cache, logical_block_id);
    if (slot->indexed_ && slot->logical_block_id == logical_block_id)
    {
        return;
    }
    vtor_cache_index_unlink_(cache, slot);
    slot->logical_block_id = logical_block_id;
    b = vtor_rcache_bucket_(logical_block_id);
    VTOR_RCACHE_NEXT_STORE_(&slot->index_next_, cache->slot_index_[b]);
    slot->indexed_ = true;
    VTOR_RCACHE_INDEX_STORE_(&cache->slot_index_[b], (uint32_t)(slot - cache->slots) + 1U);
}

#if VTOR_PROGRAM_PAGE_SIZE > 0
/* Whether a slot holds appended bytes that reached no replica yet. */
static inline bool vtor_cache_slot_pending_(const vtor_rcache_slot_t *slot)
{
    return slot->valid && slot->after_offset > slot->flushed_offset;
}

/* Pads the slot's pending page and writes it; 0 or the write's status. */
static int vtor_cache_seal_slot_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    uint32_t seal_end = (slot->after_offset + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
    if (seal_end > slot->after_offset)
    {
        memset(&slot->data[slot->after_offset], 0xFF, seal_end - slot->after_offset);
    }
    slot->after_offset = seal_end;
    return vtor_cache_flush_range_(cache, slot, seal_end);
}

/* Keeps a slot free of pending bytes after an append made one more pending:
 * a reader then always finds a slot it can take without writing, so only the
 * writer ever programs its pages. The count is an upper bound (slots are
 * also dropped elsewhere); it is recounted only when it reaches the limit. */
static void vtor_cache_bound_pending_(vtor_rcache_t *cache, vtor_rcache_slot_t *appended)
{
    vtor_rcache_slot_t *oldest = NULL;
    uint32_t n = 0U;
    uint32_t i;
    cache->pending_slots_++;
    /* Slots that readers load into count as pending: they are not free. */
    if (cache->pending_slots_ + cache->loading_count_ < (uint32_t)VTOR_CACHE_BLOCKS)
    {
        return;
    }
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *s = &cache->slots[i];
        if (vtor_cache_slot_pending_(s))
        {
            n++;
            if (s != appended && (oldest == NULL || s->lru_seq < oldest->lru_seq))
            {
                oldest = s;
            }
        }
    }
    cache->pending_slots_ = n;
    if (n + cache->loading_count_ < (uint32_t)VTOR_CACHE_BLOCKS)
    {
        return;
    }
    /* Another slot's page is sealed: readers may be reading that slot. */
    vtor_rcache_widen_(cache);
    /* A one-slot cache seals the page it just appended to. When the write
     * fails the page stays pending for the commit's seal step, which fails. */
    if (vtor_cache_seal_slot_(cache, oldest != NULL ? oldest : appended) == 0)
    {
        cache->pending_slots_--;
    }
}

#else
/* Whether a slot holds tree records that reached no replica yet (appended by
 * vtor_cache_append_tree_record, without their trailers), or a started block
 * whose erase waits. */
static inline bool vtor_cache_slot_pending_(const vtor_rcache_slot_t *slot)
{
    return slot->valid && VTOR_RCACHE_UNWRITTEN_(slot);
}

/* Writes the trailers of a slot's waiting records, their checksums taken a
 * few at a time together, and then the records, as the appends one at a time
 * would have written them (a started block's erase first); 0 or the write's
 * status (the records then keep waiting, their trailers in place). */
static int vtor_cache_seal_slot_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    uint32_t n = slot->valid_records < VTOR_MAX_RECORDS_PER_BLOCK ? slot->valid_records : VTOR_MAX_RECORDS_PER_BLOCK;
    /* Record 0 is placed whole, trailer and all, even when it waits. */
    uint32_t i = slot->flushed_record_index > 0U ? slot->flushed_record_index : 1U;
    int rc;
    if (i < n)
    {
        uint32_t prefix = vtor_cache_scope_prefix_(cache, slot);
        while (i < n)
        {
            uint32_t c = n - i < VTOR_RECORD_RUN_MAX ? n - i : VTOR_RECORD_RUN_MAX;
            uint32_t at[VTOR_RECORD_RUN_MAX];
            uint32_t k;
            for (k = 0U; k < c; k++)
            {
                at[k] = VTOR_RCACHE_REC_OFF_(slot, i + k);
            }
            vtor_record_seal_run_after_prefix(prefix, slot->data, slot->chosen_physical_id, i, at, c);
            i += c;
        }
    }
    rc = vtor_cache_flush_range_(cache, slot, slot->after_offset);
    if (rc != 0)
    {
        memmove(&cache->defer_refused_[1], &cache->defer_refused_[0], sizeof(cache->defer_refused_) - sizeof(cache->defer_refused_[0]));
        cache->defer_refused_[0] = slot->logical_block_id;
    }
    return rc;
}

/* Whether a block's appends are written at once after its waiting records
 * reached no replica (see defer_refused_). */
static bool vtor_cache_defer_refused_(const vtor_rcache_t *cache, uint64_t logical_block_id)
{
    uint32_t i;
    if (cache->defer_refused_[0] == 0U)
    {
        /* Filled from the front: none refused (the common case). */
        return false;
    }
    for (i = 0U; i < sizeof(cache->defer_refused_) / sizeof(cache->defer_refused_[0]); i++)
    {
        if (cache->defer_refused_[i] == logical_block_id)
        {
            return true;
        }
    }
    return false;
}

/* Writes the waiting records of every listed slot and forgets their entries
 * (and those of slots that hold none any more); an entry whose write
 * reached no replica stays. 0, or -1 when a write failed. */
static int vtor_cache_deferred_write_(vtor_rcache_t *cache)
{
    uint32_t kept = 0U;
    uint32_t i;
    int result = 0;
    for (i = 0U; i < cache->deferred_count_ && i < VTOR_RCACHE_DEFERRED; i++)
    {
        uint32_t n = cache->deferred_[i];
        vtor_rcache_slot_t *slot = n >= 1U && n <= (uint32_t)VTOR_CACHE_BLOCKS ? &cache->slots[n - 1U] : NULL;
        if (slot == NULL || !vtor_cache_slot_pending_(slot) || vtor_cache_seal_slot_(cache, slot) == 0)
        {
            continue;
        }
        result = -1;
        cache->deferred_[kept++] = (uint16_t)n;
    }
    cache->deferred_count_ = kept;
    return result;
}

/* Takes a slot given up with its waiting records off the list: it is taken
 * next, and listed anew for its next block, its old entry (the oldest of a
 * full list) would write that block early. */
static void vtor_cache_deferred_forget_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot)
{
    const uint16_t me = (uint16_t)((uint32_t)(slot - cache->slots) + 1U);
    uint32_t kept = 0U;
    uint32_t i;
    for (i = 0U; i < cache->deferred_count_ && i < VTOR_RCACHE_DEFERRED; i++)
    {
        if (cache->deferred_[i] != me)
        {
            cache->deferred_[kept++] = cache->deferred_[i];
        }
    }
    cache->deferred_count_ = kept;
}

/* Lists a slot whose records start to wait; false when they cannot (the
 * record is then written at once). A full list first writes the records of
 * its oldest slot: the writer has mostly moved on from it. */
static bool vtor_cache_deferred_add_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot)
{
    if (VTOR_RCACHE_DEFER_LIMIT_ == 0U)
    {
        return false;
    }
    /* Written as a sum: with a one-slot cache the limit is 0, and "count >= 0"
     * is a comparison compilers reject as always true under -Wextra. */
    if (cache->deferred_count_ + 1U > VTOR_RCACHE_DEFER_LIMIT_)
    {
        uint32_t n = cache->deferred_[0];
        vtor_rcache_slot_t *oldest = n >= 1U && n <= (uint32_t)VTOR_CACHE_BLOCKS ? &cache->slots[n - 1U] : NULL;
        if (oldest != NULL && vtor_cache_slot_pending_(oldest) && vtor_cache_seal_slot_(cache, oldest) != 0)
        {
            /* It stays listed, for the commit's seal step. */
            return false;
        }
        cache->deferred_count_ = VTOR_RCACHE_DEFER_LIMIT_ - 1U;
        memmove(&cache->deferred_[0], &cache->deferred_[1], cache->deferred_count_ * sizeof(cache->deferred_[0]));
    }
    cache->deferred_[cache->deferred_count_] = (uint16_t)((uint32_t)(slot - cache->slots) + 1U);
    cache->deferred_count_++;
    return true;
}

#endif
/* The slot to load a block into: a free one, else the least recently used
 * one without pending page bytes. Only the writer's own appends (may_seal)
 * take a slot with pending bytes, writing its page first; a read never
 * writes the writer's page. NULL when no slot can be taken. The walk goes
 * from the least recently stamped end of the stamp order, where the slots
 * the cache frees wait: it stops at the first slot it can take, past only
 * slots with pending pages. */
static vtor_rcache_slot_t *vtor_cache_evict_slot_(vtor_rcache_t *cache, bool may_seal)
{
    uint32_t n = cache->lru_head_;
    uint32_t steps = 0U;
    vtor_rcache_slot_t *pending = NULL;
    /* Twice round: a slot that readers used while sharing the cache (they
     * do not stamp) is stamped here and passed over once. */
    while (n != 0U && n <= (uint32_t)VTOR_CACHE_BLOCKS && steps++ < 2U * (uint32_t)VTOR_CACHE_BLOCKS)
    {
        vtor_rcache_slot_t *s = &cache->slots[n - 1U];
        uint32_t next = cache->lru_links_[n - 1U][1];
        if (!s->valid)
        {
            if (s->loading_ == 0U)
            {
                return s;
            }
            n = next;
            continue;
        }
#if VTOR_SHARED_READS
        if (VTOR_RELAXED_LOAD(&s->used_) != 0U)
        {
            VTOR_RELAXED_STORE(&s->used_, 0U);
            vtor_rcache_stamp_at_(cache, s, n);
            n = next != 0U ? next : cache->lru_head_;
            continue;
        }
#endif
        if (VTOR_RCACHE_UNWRITTEN_(s))
        {
            if (pending == NULL)
            {
                pending = s;
            }
            n = next;
            continue;
        }
#if VTOR_SHARED_READS
        /* A reader reads it now (a load beside the readers). */
        if (!vtor_rcache_claim_(s))
        {
            n = next;
            continue;
        }
#endif
        vtor_cache_evicted_keep_(cache, s);
        return s;
    }
    if (may_seal && pending != NULL && vtor_cache_seal_slot_(cache, pending) == 0)
    {
        /* The sealed page (byte mode: the waiting records) reached a
         * replica; otherwise it stays pending for the commit's seal step. */
        vtor_cache_evicted_keep_(cache, pending);
        return pending;
    }
    return NULL;
}

/* Frees a slot. Records appended and not yet written (a pending program
 * page, waiting tree records) are sealed and written first; when that
 * reaches no replica the slot stays and VTOR_CACHE_ERR_IO is returned. */
static vtor_rcache_status_t vtor_cache_drop_slot_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    if (VTOR_RCACHE_UNWRITTEN_(slot) && vtor_cache_seal_slot_(cache, slot) != 0)
    {
        return VTOR_CACHE_ERR_IO;
    }
    vtor_rcache_free_slot_(cache, slot);
    return VTOR_CACHE_OK;
}

/* VTOR_CACHE_OK when no slot holds the block any more (or none did);
 * VTOR_CACHE_ERR_BUSY when the lock could not be taken and nothing was done. */
vtor_rcache_status_t vtor_cache_invalidate(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    vtor_rcache_slot_t *slot;
    vtor_rcache_status_t st = VTOR_CACHE_OK;
    if (cache == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    slot = vtor_cache_find_slot_(cache, logical_block_id);
    if (slot != NULL)
    {
        st = vtor_cache_drop_slot_(cache, slot);
    }
    vtor_cache_evicted_forget_(cache, logical_block_id);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

/* The writer stopped using a block (a node replaced by a compaction): its
 * slot becomes the next one given up, so that the blocks still in use keep
 * theirs. Nothing is dropped: a reader of an older snapshot still finds the
 * image until the slot is taken. A hint only: nothing happens when the lock
 * is not free. Byte mode: tree records of the block that wait for their
 * write and could not be written are dropped with the slot (readers load
 * the block again): they are the running transaction's, which the node's
 * replacement holds, and the commit must not fail on them. discard: so
 * are waiting records that could be written, of a node no one reads again
 * (a node the transaction started is then never erased or written). */
void vtor_cache_demote(vtor_rcache_t *cache, uint64_t logical_block_id, bool discard)
{
    vtor_rcache_slot_t *slot;
    if (cache == NULL || !VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return;
    }
    slot = vtor_cache_find_slot_(cache, logical_block_id);
    if (slot != NULL)
    {
#if VTOR_PROGRAM_PAGE_SIZE > 0
        (void)discard;
        vtor_rcache_lru_to_head_(cache, slot);
#else
        if (vtor_cache_slot_pending_(slot) && (discard || vtor_cache_defer_refused_(cache, logical_block_id)))
        {
            vtor_cache_deferred_forget_(cache, slot);
            vtor_rcache_free_slot_(cache, slot);
        }
        else
        {
            vtor_rcache_lru_to_head_(cache, slot);
        }
#endif
    }
    VTOR_RCACHE_LOCK_RELEASE(cache);
}

/* Whether the ids of a reference name blocks its owner may use: ring blocks
 * for the superblock ring, the data area for every tree and metadata block.
 * Anything else (a zero id where a replica must exist, an id past the end)
 * comes from a damaged reference and must never reach the medium. */
static bool vtor_cache_ref_in_range_(const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    uint8_t r;
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        uint64_t id = block_ref->replicas[r];
        if (owner_id == VTOR_OWNER_SB)
        {
            if (id >= (uint64_t)VTOR_SB_TOTAL)
            {
                return false;
            }
        }
        else if (owner_id == VTOR_OWNER_UNKNOWN)
        {
            if (id >= VTOR_BLOCK_COUNT)
            {
                return false;
            }
        }
        else if (id < (uint64_t)VTOR_METADATA_BLOCKS || id >= VTOR_BLOCK_COUNT)
        {
            return false;
        }
    }
    return true;
}

#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_rcache_status_t vtor_cache_invalidate_all(vtor_rcache_t *cache)
{
    vtor_rcache_status_t st = VTOR_CACHE_OK;
    uint32_t i;
    if (cache == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
#if VTOR_PROGRAM_PAGE_SIZE > 0
        /* A pending page may hold commit markers that wait for the next
         * commit: it is written first, as vtor_cache_invalidate does; a slot
         * whose page reaches no replica stays. */
        if (vtor_cache_slot_pending_(&cache->slots[i]) && vtor_cache_seal_slot_(cache, &cache->slots[i]) != 0)
        {
            st = VTOR_CACHE_ERR_IO;
            continue;
        }
#endif
        cache->slots[i].valid = false;
    }
    cache->deferred_count_ = 0U;
    memset(cache->evicted_, 0, sizeof(cache->evicted_));
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}
#endif

/* The writer retired a physical block as bad (cache lock held). A node
 * cached from it stays readable in its slot, but once none of its copies
 * takes writes it takes no appends there either: its next write moves it to
 * a fresh block, as after a load from a retired block. Bytes that wait for a
 * program are left to their seal, which fails and gives them up. */
void vtor_cache_block_retired_(vtor_rcache_t *cache, uint64_t physical_id)
{
    uint32_t i;
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *slot = &cache->slots[i];
        bool holds = false;
        bool writable = false;
        uint8_t r;
        if (!slot->valid || slot->owner_id >= VTOR_OWNER_SB || vtor_cache_slot_pending_(slot))
        {
            continue;
        }
        for (r = 0U; r < slot->replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
        {
            uint64_t pid = slot->replica_ids[r];
            holds = holds || pid == physical_id;
            writable = writable || ((slot->write_skip_mask_ & (uint8_t)(1U << r)) == 0U &&
                                    !vtor_bad_block_bitmap_test(cache->bad_block_bitmap, pid));
        }
        if (holds && !writable)
        {
            slot->after_offset = VTOR_BLOCK_SIZE;
            slot->flushed_offset = VTOR_BLOCK_SIZE;
        }
    }
}

uint32_t vtor_cache_take_pending_bad(vtor_rcache_t *cache, uint64_t *out_ids, uint32_t cap)
{
    uint32_t n = 0U;
    uint32_t i;
    if (cache == NULL || out_ids == NULL)
    {
        return 0U;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return 0U;
    }
    while (n < cap && n < cache->pending_bad_count_)
    {
        out_ids[n] = cache->pending_bad_[n];
        n++;
    }
    for (i = n; i < cache->pending_bad_count_; i++)
    {
        cache->pending_bad_[i - n] = cache->pending_bad_[i];
    }
    VTOR_RCACHE_COUNT_SET_(&cache->pending_bad_count_, cache->pending_bad_count_ - n);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return n;
}

/* Counts the valid records of one replica image; record 0 of a superblock ring
 * block carries the database id that the later records are checked with.
 * With out_offsets, the offset of every valid record is stored there (up to
 * VTOR_MAX_RECORDS_PER_BLOCK of them). */
static uint32_t vtor_cache_scan_replica_prefix_(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint64_t physical_block_id, uint32_t *out_after, uint64_t *out_prefix_seq, uint64_t *out_effective_db_id, vtor_rcache_offs_t *out_offsets)
{
    uint32_t walk = 0U;
    uint32_t end = 0U;
    uint32_t count = 0U;
    uint32_t i;
    uint64_t prefix_seq = 0U;
    uint64_t effective_db = database_id;
    /* Checksum state of the scope every record after record 0 shares. */
    uint32_t prefix_crc = 0U;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    const uint32_t page_skip = VTOR_PROGRAM_PAGE_SIZE;
#else
    const uint32_t page_skip = 0U;
#endif
    vtor_record_header_t hdr;
    /* Record 0, with the checksum state its block's later records share. */
    uint32_t next = vtor_record_step0_with_prefix(database_id, owner_id, block, VTOR_BLOCK_SIZE, physical_block_id, walk, &hdr, NULL, &effective_db, &prefix_crc);
#if VTOR_PROGRAM_PAGE_SIZE > 0
    while (next == 0U)
    {
        /* Skip the 0xFF padding that ends a sealed page. */
        uint32_t np = (walk + VTOR_PROGRAM_PAGE_SIZE) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
        if (np <= walk || np >= VTOR_BLOCK_SIZE)
        {
            break;
        }
        walk = np;
        next = vtor_record_step0_with_prefix(database_id, owner_id, block, VTOR_BLOCK_SIZE, physical_block_id, walk, &hdr, NULL, &effective_db, &prefix_crc);
    }
#endif
    if (next != 0U)
    {
        prefix_seq = hdr.commit_seq;
        if (out_offsets != NULL)
        {
            vtor_rcache_offs_put_(out_offsets, block, 0U, walk);
        }
        end = next;
        walk = next;
        count = 1U;
        /* The later records a few at a time, their checksums taken together. */
        for (;;)
        {
            uint32_t at[VTOR_RECORD_RUN_MAX];
            uint32_t n = vtor_record_step_run_after_prefix(prefix_crc, block, VTOR_BLOCK_SIZE, physical_block_id, count, walk, page_skip, at, &next);
            if (n == 0U)
            {
                break;
            }
            for (i = 0U; out_offsets != NULL && i < n && count + i < VTOR_MAX_RECORDS_PER_BLOCK; i++)
            {
                vtor_rcache_offs_put_(out_offsets, block, count + i, at[i]);
            }
            count += n;
            end = next;
            walk = next;
        }
    }
    if (out_after != NULL)
    {
        *out_after = end;
    }
    if (out_prefix_seq != NULL)
    {
        *out_prefix_seq = prefix_seq;
    }
    if (out_effective_db_id != NULL)
    {
        *out_effective_db_id = effective_db;
    }
    return count;
}

/* Whether valid records follow the end of a replica's valid prefix. A power
 * cut tears only the write in flight, so torn bytes are the last written
 * bytes of the image and no record after them checks out; a valid record
 * behind the damage means the damage hit records that were written, and the
 * records behind it would be lost unseen if the prefix were taken for the
 * whole block. Looks for records of the next few indices at every offset up
 * to the last written byte (a record whose trailer lies wholly in erased
 * bytes would have to carry an all-ones checksum). Returns the number of
 * records up to the last one found, 0 when none is found. */
#define VTOR_CACHE_DAMAGE_INDEX_SPAN_ 4U
static uint32_t vtor_cache_records_after_damage_(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint64_t physical_block_id, uint64_t record0_seq, uint32_t count, uint32_t after, uint32_t used_end)
{
    uint32_t o;
    if (count == 0U || used_end <= after)
    {
        return 0U;
    }
    for (o = after; o + VTOR_RECORD_OVERHEAD <= used_end + VTOR_RECORD_CRC_BYTES - 1U && o < VTOR_BLOCK_SIZE; o++)
    {
        vtor_record_header_t hdr;
        uint32_t idx;
        if (VTOR_BLOCK_SIZE - o < VTOR_RECORD_OVERHEAD)
        {
            break;
        }
        VTOR_RCACHE_HDR_GET_(&block[o], &hdr);
        if (o + VTOR_RECORD_OVERHEAD + (uint32_t)hdr.length > used_end + VTOR_RECORD_CRC_BYTES - 1U)
        {
            continue;
        }
        for (idx = count; idx < count + VTOR_CACHE_DAMAGE_INDEX_SPAN_; idx++)
        {
            uint32_t walk = o;
            uint32_t next = vtor_record_step(database_id, owner_id, block, VTOR_BLOCK_SIZE, physical_block_id, record0_seq, idx, walk, NULL, NULL);
            if (next == 0U)
            {
                continue;
            }
            /* Found one: the records go on from here. */
            for (;;)
            {
                idx++;
                walk = next;
                next = vtor_record_step(database_id, owner_id, block, VTOR_BLOCK_SIZE, physical_block_id, record0_seq, idx, walk, NULL, NULL);
#if VTOR_PROGRAM_PAGE_SIZE > 0
                while (next == 0U)
                {
                    uint32_t np = (walk + VTOR_PROGRAM_PAGE_SIZE) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
                    if (np <= walk || np >= VTOR_BLOCK_SIZE)
                    {
                        break;
                    }
                    walk = np;
                    next = vtor_record_step(database_id, owner_id, block, VTOR_BLOCK_SIZE, physical_block_id, record0_seq, idx, walk, NULL, NULL);
                }
#endif
                if (next == 0U || idx >= VTOR_MAX_RECORDS_PER_BLOCK)
                {
                    return idx;
                }
            }
        }
    }
    return 0U;
}

/* Puts into dst the checksum trailers of records first..count-1 of the
 * image hdrs (at offsets), taken from the image src and refolded for a
 * physical id delta away: those that lie whole below end and whose trailer
 * starts at or after start. The number of the first record it did not reach. */
static uint32_t vtor_cache_refold_(uint8_t *dst, const uint8_t *src, const uint8_t *hdrs, const vtor_rcache_offs_t *offsets, uint32_t first, uint32_t count, uint32_t start, uint32_t end, uint32_t delta)
{
    uint32_t i;
    for (i = first; i < count && i < VTOR_MAX_RECORDS_PER_BLOCK; i++)
    {
        vtor_record_header_t hdr;
        uint32_t off = vtor_rcache_offs_get_(offsets, hdrs, i);
        uint32_t crc_off;
        if (off + VTOR_RECORD_HEADER_BYTES > end)
        {
            break;
        }
        VTOR_RCACHE_HDR_GET_(&hdrs[off], &hdr);
        crc_off = off + VTOR_RECORD_HEADER_BYTES + (uint32_t)hdr.length;
        if (crc_off + VTOR_RECORD_CRC_BYTES > end)
        {
            break;
        }
        if (crc_off >= start)
        {
            vtor_rf_put_u32_(&dst[crc_off], vtor_rf_get_u32_(&src[crc_off]) ^ delta);
        }
    }
    return i;
}

/* Whether a replica image holds exactly the records of the chosen image,
 * whose walk checked count records at the given offsets: every byte equal
 * except the checksum trailers, which differ by the fold of the two physical
 * ids. Its own walk would then find the same records, the same end and the
 * same bytes behind it, so it is not checksummed a second time. The
 * replica's trailers are folded in place for the chosen copy's id (where
 * the chosen copy's records lie) and the whole images compared at once. An
 * image that differs is walked next, so its trailers are folded back; one
 * that holds the same records is read only past them, so a speed build
 * leaves it folded (compact code folds back always, for less code). */
static bool vtor_cache_same_records_(uint8_t *img, uint64_t img_phys, const uint8_t *chosen, uint64_t chosen_phys, const vtor_rcache_offs_t *offsets, uint32_t count)
{
    uint32_t delta = vtor_record_crc_id_fold(img_phys) ^ vtor_record_crc_id_fold(chosen_phys);
    bool same = vtor_cache_refold_(img, img, chosen, offsets, 0U, count, 0U, VTOR_BLOCK_SIZE, delta) == count
                && memcmp(img, chosen, VTOR_BLOCK_SIZE) == 0;
    if (VTOR_COMPACT_CODE || !same)
    {
        (void)vtor_cache_refold_(img, img, chosen, offsets, 0U, count, 0U, VTOR_BLOCK_SIZE, delta);
    }
    return same;
}

/* Offset just past the last byte of an image that is not 0xFF: bytes from
 * there on are erased and may be programmed. */
static uint32_t vtor_cache_used_end_(const uint8_t *block)
{
    uint32_t end = VTOR_BLOCK_SIZE;
    /* Most of a node's tail is erased: thirty-two bytes at a time first,
     * then eight. */
    while (end >= 32U)
    {
        uint64_t w[4];
        memcpy(w, &block[end - 32U], sizeof(w));
        if ((w[0] & w[1] & w[2] & w[3]) != UINT64_MAX)
        {
            break;
        }
        end -= 32U;
    }
    while (end >= 8U)
    {
        uint64_t w;
        memcpy(&w, &block[end - 8U], sizeof(w));
        if (w != UINT64_MAX)
        {
            break;
        }
        end -= 8U;
    }
    while (end > 0U && block[end - 1U] == 0xFFU)
    {
        end--;
    }
    return end;
}

/* Whether the bytes at offset o are a commit marker of record index with one
 * bit wrong; the bit is put right in the image when they are. A power cut
 * leaves the record in flight short of bits it was to clear, and only the
 * last record written; a marker that was written whole and lost a bit later
 * is not torn, and taking it for torn would hand the commit it marks back as
 * never made. A marker is short enough for its checksum to name any single
 * wrong bit (which a torn marker lacking one bit also gets mended by: it
 * belongs to a commit whose superblock was written before it). */
static bool vtor_cache_mend_marker_at_(uint64_t database_id, uint16_t owner_id, uint8_t *img, uint64_t physical_block_id, uint64_t record0_seq, uint32_t record_index, uint32_t o)
{
    uint32_t bit;
    if (o > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
    {
        return false;
    }
    for (bit = 0U; bit < VTOR_RECORD_OVERHEAD * 8U; bit++)
    {
        vtor_record_header_t hdr;
        uint8_t mask = (uint8_t)(1U << (bit & 7U));
        img[o + bit / 8U] ^= mask;
        if (vtor_record_step(database_id, owner_id, img, VTOR_BLOCK_SIZE, physical_block_id, record0_seq, record_index, o, &hdr, NULL) == o + VTOR_RECORD_OVERHEAD
            && hdr.type == (uint8_t)VTOR_REC_COMMIT_MARKER && hdr.length == 0U && hdr.commit_seq >= record0_seq)
        {
            return true;
        }
        img[o + bit / 8U] ^= mask;
    }
    return false;
}

/* Mends one commit marker where the walk of an image stopped before its
 * last written byte: at the end of its last valid record, or (program-page
 * builds) at a later page start, where the record after a sealed page
 * begins. */
static bool vtor_cache_mend_marker_(uint64_t database_id, uint16_t owner_id, uint8_t *img, uint64_t physical_block_id, uint64_t record0_seq, uint32_t record_index, uint32_t after, uint32_t used_end)
{
    if (vtor_cache_mend_marker_at_(database_id, owner_id, img, physical_block_id, record0_seq, record_index, after))
    {
        return true;
    }
#if VTOR_PROGRAM_PAGE_SIZE > 0
    {
        uint32_t o = after;
        for (;;)
        {
            uint32_t np = (o + VTOR_PROGRAM_PAGE_SIZE) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            if (np <= o || np >= used_end || np >= VTOR_BLOCK_SIZE)
            {
                break;
            }
            o = np;
            if (vtor_cache_mend_marker_at_(database_id, owner_id, img, physical_block_id, record0_seq, record_index, o))
            {
                return true;
            }
        }
    }
#else
    (void)used_end;
#endif
    return false;
}

/* vtor_cache_scan_replica_prefix_ over a tree node's image, whose commit
 * markers with one wrong bit are mended in the image first (a few at most);
 * *io_used_end follows the mended image, *out_mended tells whether a bit
 * was put right. */
static uint32_t vtor_cache_scan_mending_(uint64_t database_id, uint16_t owner_id, uint8_t *img, uint64_t physical_block_id, uint32_t *out_after, uint64_t *out_prefix_seq, uint64_t *out_effective_db_id, vtor_rcache_offs_t *out_offsets, uint32_t *io_used_end, bool *out_mended)
{
    uint32_t n = vtor_cache_scan_replica_prefix_(database_id, owner_id, img, physical_block_id, out_after, out_prefix_seq, out_effective_db_id, out_offsets);
    uint32_t round;
    *out_mended = false;
    for (round = 0U; round < VTOR_CACHE_DAMAGE_INDEX_SPAN_ && owner_id < VTOR_OWNER_SB && n > 0U && *io_used_end > *out_after; round++)
    {
        if (!vtor_cache_mend_marker_(*out_effective_db_id, owner_id, img, physical_block_id, *out_prefix_seq, n, *out_after, *io_used_end))
        {
            break;
        }
        *out_mended = true;
        n = vtor_cache_scan_replica_prefix_(database_id, owner_id, img, physical_block_id, out_after, out_prefix_seq, out_effective_db_id, out_offsets);
        *io_used_end = vtor_cache_used_end_(img);
    }
    return n;
}

/* Whether a block was reported mended or lost while the handle is open;
 * if not, it is noted as reported now. */
static bool vtor_cache_reported_once_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    uint32_t i;
    for (i = 0U; i < VTOR_ARRAY_LEN(cache->mended_reported_); i++)
    {
        if (cache->mended_reported_[i] == logical_block_id)
        {
            return true;
        }
    }
    memmove(&cache->mended_reported_[1], &cache->mended_reported_[0], sizeof(cache->mended_reported_) - sizeof(cache->mended_reported_[0]));
    cache->mended_reported_[0] = logical_block_id;
    return false;
}

/* Whether the bytes where the walk of an image stopped (at the end of its
 * last valid record, or at a later page start) hold the header of a commit
 * marker older than any append a power cut can have torn: a torn record
 * only lacks bits, so its fields read at least what was being written, and
 * what was being written carries the newest commit's sequence or a newer
 * one. Such a marker was written whole and damaged later. */
static bool vtor_cache_tail_is_lost_marker_(const vtor_rcache_t *cache, const uint8_t *img, uint64_t record0_seq, uint32_t after, uint32_t used_end)
{
    uint32_t o = after;
    for (;;)
    {
        vtor_record_header_t hdr;
        if (o > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD || o >= used_end)
        {
            return false;
        }
        VTOR_RCACHE_HDR_GET_(&img[o], &hdr);
        if (hdr.type == (uint8_t)VTOR_REC_COMMIT_MARKER && hdr.length == 0U && hdr.commit_seq >= record0_seq && hdr.commit_seq < cache->torn_floor_seq)
        {
            return true;
        }
#if VTOR_PROGRAM_PAGE_SIZE > 0
        {
            uint32_t np = (o + VTOR_PROGRAM_PAGE_SIZE) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            if (np <= o)
            {
                return false;
            }
            o = np;
        }
#else
        return false;
#endif
    }
}

/* The list of initialised blocks that hold no record yet, oldest first, each
 * id at most once. A started block mostly takes its first record next, so
 * the list stays short and is searched over its entries only, newest first. */
static bool vtor_cache_fresh_has_(const vtor_rcache_t *cache, uint64_t logical_block_id)
{
    uint32_t i;
    if (logical_block_id == 0U)
    {
        return false;
    }
    for (i = cache->fresh_count_; i > 0U; i--)
    {
        if (cache->fresh_ids_[i - 1U] == logical_block_id)
        {
            return true;
        }
    }
    return false;
}

static void vtor_cache_fresh_set_(vtor_rcache_t *cache, uint64_t logical_block_id, bool fresh)
{
    uint32_t n = cache->fresh_count_ < (uint32_t)VTOR_CACHE_BLOCKS ? cache->fresh_count_ : (uint32_t)VTOR_CACHE_BLOCKS;
    uint32_t i;
    if (logical_block_id == 0U)
    {
        return;
    }
    for (i = n; i > 0U; i--)
    {
        if (cache->fresh_ids_[i - 1U] == logical_block_id)
        {
            if (i < n)
            {
                memmove(&cache->fresh_ids_[i - 1U], &cache->fresh_ids_[i], (size_t)(n - i) * sizeof(cache->fresh_ids_[0]));
            }
            n--;
            break;
        }
    }
    if (fresh)
    {
        if (n >= (uint32_t)VTOR_CACHE_BLOCKS)
        {
            /* Full: the block started longest ago is forgotten and loads as
             * any other block would. */
            memmove(&cache->fresh_ids_[0], &cache->fresh_ids_[1], (size_t)(n - 1U) * sizeof(cache->fresh_ids_[0]));
            n--;
        }
        cache->fresh_ids_[n] = logical_block_id;
        n++;
    }
    cache->fresh_count_ = n;
}

static int vtor_cache_io_status_(int rc)
{
    return rc == 0 ? (int)VTOR_CACHE_OK : (int)VTOR_CACHE_ERR_IO;
}

/* Whether replica image a (generation seq_a, count_a) is a better copy than the
 * best so far: the reference's generation first, then the newest record 0,
 * then the longer prefix. A replica whose erase failed keeps an older
 * generation and so can never win over the current copy. */
static inline bool vtor_cache_replica_better_(uint64_t tag, uint64_t seq_a, uint32_t count_a, uint64_t seq_b, uint32_t count_b)
{
    if (tag != 0U)
    {
        bool match_a = seq_a == tag;
        bool match_b = seq_b == tag;
        if (match_a != match_b)
        {
            return match_a;
        }
    }
    if (seq_a != seq_b)
    {
        return seq_a > seq_b;
    }
    return count_a > count_b;
}

/* Whether the valid records of a replica (count of them) are the records of
 * the cached image: same offsets, headers and payloads (checksums differ by
 * the block they sit in). Reads the replica again into scratch_a. */
static bool vtor_cache_replica_is_copy_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot, uint64_t physical_id, uint32_t count)
{
    uint32_t i;
    if (cache->read_fn(physical_id, 0U, cache->scratch_a, VTOR_BLOCK_SIZE, cache->io_ctx) != 0)
    {
        return false;
    }
    for (i = 0U; i < count && i < slot->valid_records && i < VTOR_MAX_RECORDS_PER_BLOCK; i++)
    {
        vtor_record_header_t hdr;
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        uint32_t len;
        if (off > VTOR_BLOCK_SIZE || VTOR_BLOCK_SIZE - off < VTOR_RECORD_OVERHEAD)
        {
            return false;
        }
        VTOR_RCACHE_HDR_GET_(&slot->data[off], &hdr);
        len = VTOR_RECORD_HEADER_BYTES + (uint32_t)hdr.length;
        if (len > VTOR_BLOCK_SIZE - off || memcmp(&cache->scratch_a[off], &slot->data[off], len) != 0)
        {
            return false;
        }
    }
    return true;
}



/* What the choice among a block's replicas found: what each replica's image
 * held (phys, counts, seqs, readable, bad, used_end, later, mended) and the
 * best image so far (best_idx 0xFF: none yet). */
typedef struct
{
    uint64_t phys[VTOR_MAX_DATA_REPLICAS];
    uint32_t counts[VTOR_MAX_DATA_REPLICAS];
    uint64_t seqs[VTOR_MAX_DATA_REPLICAS];
    uint32_t used_end[VTOR_MAX_DATA_REPLICAS];
    uint32_t later[VTOR_MAX_DATA_REPLICAS];
    bool readable[VTOR_MAX_DATA_REPLICAS];
    bool bad[VTOR_MAX_DATA_REPLICAS];
    bool mended[VTOR_MAX_DATA_REPLICAS];
    bool best_mended;
    bool any_failed;
    bool any_bad;
    uint8_t best_idx;
    uint32_t best_count;
    uint32_t best_end;
    uint64_t best_seq;
    uint64_t best_phys;
    uint64_t best_db;
} vtor_rcache_pick_t;

/* Starts the choice among a block's replicas (cache lock held): their
 * physical ids and which of them are retired. */
static void vtor_cache_pick_start_(const vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, vtor_rcache_pick_t *p)
{
    uint8_t r;
    vtor_block_ref_resolve_physicals(block_ref, replica_count, p->phys);
    p->best_mended = false;
    p->any_failed = false;
    p->any_bad = false;
    p->best_idx = 0xFFU;
    p->best_count = 0U;
    p->best_end = 0U;
    p->best_seq = 0U;
    p->best_phys = 0U;
    p->best_db = cache->database_id;
    for (r = 0U; r < replica_count; r++)
    {
        p->counts[r] = 0U;
        p->seqs[r] = 0U;
        p->readable[r] = false;
        p->used_end[r] = VTOR_BLOCK_SIZE;
        p->later[r] = 0U;
        p->mended[r] = false;
        p->bad[r] = vtor_bad_block_bitmap_test(cache->bad_block_bitmap, p->phys[r]);
        p->any_bad = p->any_bad || p->bad[r];
    }
}

/* Reads and walks a block's replicas: the best image ends up in data, its
 * record offsets in offsets, and the other images pass through scratch.
 * Uses nothing of the cache that changes after it is set up (read_fn,
 * io_ctx, database_id), so a reader runs it without the cache lock into a
 * slot it reserved (vtor_cache_load_apart). */
static void vtor_cache_pick_read_(const vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_pick_t *p, uint8_t *data, vtor_rcache_offs_t *offsets, uint8_t *scratch)
{
    uint8_t pass;
    uint8_t r;
    /* Retired replicas are candidates only when no other copy holds the
     * block: a node whose only copy failed a program keeps its committed
     * records readable there, of the reference's own generation, until the
     * writer moves them to a fresh block (it takes no appends meanwhile). */
    for (pass = 0U; pass < 2U; pass++)
    {
        if (pass == 1U && (p->best_idx != 0xFFU || !p->any_bad || owner_id >= VTOR_OWNER_SB || block_ref->tag == 0U))
        {
            break;
        }
        for (r = 0U; r < replica_count; r++)
        {
            uint32_t after = 0U;
            uint64_t seq = 0U;
            uint64_t eff = cache->database_id;
            /* Until a replica holds records it is read straight into the
             * slot, where the best image ends up; the others go to scratch
             * and are compared with it there. */
            uint8_t *img = p->best_idx == 0xFFU ? data : scratch;
            if (p->bad[r] != (pass == 1U))
            {
                p->any_failed = p->any_failed || p->bad[r];
                continue;
            }
            if (cache->read_fn(p->phys[r], 0U, img, VTOR_BLOCK_SIZE, cache->io_ctx) != 0)
            {
                p->any_failed = true;
                continue;
            }
            p->readable[r] = true;
            /* Only behind an erased end do equal bytes mean equal records:
             * bytes the best copy's walk stopped at may check out here (a
             * wrong bit in a checksum can match the fold of this copy's
             * block), and a mended image is no copy of what is stored. */
            if (p->best_idx != 0xFFU && !p->best_mended && p->used_end[p->best_idx] <= p->best_end
                && vtor_cache_same_records_(img, p->phys[r], data, p->best_phys, offsets, p->best_count))
            {
                /* Same records as the best copy so far: the same walk result.
                 * Its bytes past them are the best copy's too, so is its last
                 * written byte wherever it lies past the records' end, and
                 * used_end is only ever compared with that end or beyond. */
                p->used_end[r] = p->used_end[p->best_idx];
                p->counts[r] = p->best_count;
                p->seqs[r] = p->best_seq;
                if (owner_id < VTOR_OWNER_SB && p->used_end[r] > p->best_end)
                {
                    p->later[r] = vtor_cache_records_after_damage_(p->best_db, owner_id, img, p->phys[r], p->best_seq, p->best_count, p->best_end, p->used_end[r]);
                }
                continue;
            }
            p->used_end[r] = vtor_cache_used_end_(img);
            /* The offsets are kept while this replica is the best so far; a
             * later better one (rare: damage or a lagging copy) is walked again. */
            p->counts[r] = vtor_cache_scan_mending_(cache->database_id, owner_id, img, p->phys[r], &after, &seq, &eff, p->best_idx == 0xFFU ? offsets : NULL, &p->used_end[r], &p->mended[r]);
            p->seqs[r] = seq;
            if (owner_id < VTOR_OWNER_SB && p->used_end[r] > after)
            {
                p->later[r] = vtor_cache_records_after_damage_(eff, owner_id, img, p->phys[r], seq, p->counts[r], after, p->used_end[r]);
            }
            if (pass == 1U && seq != block_ref->tag)
            {
                continue;
            }
            /* Of two images with the same records, the one stored intact wins. */
            if (p->counts[r] > 0U && (p->best_idx == 0xFFU || vtor_cache_replica_better_(block_ref->tag, seq, p->counts[r], p->best_seq, p->best_count)
                                   || (p->best_mended && !p->mended[r] && seq == p->best_seq && p->counts[r] == p->best_count)))
            {
                if (img != data)
                {
                    (void)vtor_cache_scan_replica_prefix_(cache->database_id, owner_id, img, p->phys[r], NULL, NULL, NULL, offsets);
                    memcpy(data, img, VTOR_BLOCK_SIZE);
                }
                p->best_count = p->counts[r];
                p->best_end = after;
                p->best_seq = seq;
                p->best_idx = r;
                p->best_phys = p->phys[r];
                p->best_db = eff;
                p->best_mended = p->mended[r];
            }
        }
    }
}

/* Forgets what a slot's record tables said of its former image: the key
 * order, the commit marks, record 0's facts and the markers. */
static void vtor_cache_slot_forget_tables_(vtor_rcache_slot_t *slot)
{
    slot->sorted_run_ = 0U;
    slot->sorted_open_ = true;
    slot->key_order_count_ = 0U;
    slot->key_order_seen_ = 0U;
    slot->key_order_kind_ = 0U;
    slot->commit_mark_ = 0U;
    slot->commit_mark_seen_ = 0U;
    slot->commit_mark_from_ = 0U;
    slot->commit_mark_markers_ = 0U;
    slot->block_baseline = 0U;
    slot->record0_seq = 0U;
    slot->record0_is_tree = false;
    slot->markers_count = 0U;
    VTOR_COMPACT_OR_INLINE_(memset(slot->marker_bits_, 0, sizeof(slot->marker_bits_)), (void)0);
}

/* Notes record i of a slot's image, of sequence seq, as its next commit
 * marker: a marker of record 0's own commit in a tree node sets the block's
 * baseline. False when the slot holds as many markers as a block can. */
static bool vtor_cache_marker_note_(vtor_rcache_slot_t *slot, uint32_t i, uint64_t seq)
{
    if (slot->markers_count >= VTOR_MAX_MARKERS_PER_BLOCK)
    {
        return false;
    }
#if VTOR_COMPACT_CODE
    slot->marker_bits_[i / 32U] |= 1U << (i % 32U);
#else
    vtor_rcache_marker_room_(slot);
    VTOR_RCACHE_MARKER_AT_(slot, slot->markers_count) = (vtor_rcache_pos_t)i;
#endif
    slot->markers_count++;
    if (slot->record0_is_tree && seq == slot->record0_seq)
    {
        slot->block_baseline = slot->record0_seq;
    }
    return true;
}

/* The record tables of the image a pick left in a slot, count records at
 * the offsets it took: record 0's sequence and kind and the commit markers,
 * with the read side's tables started afresh. It touches that slot alone,
 * so a reader runs it without the cache lock on a slot it reserved
 * (vtor_cache_load_apart). False when the image holds more records or
 * markers than a block can (the walk never takes so many). */
static bool vtor_cache_slot_tables_(vtor_rcache_slot_t *slot, uint8_t replica_count, uint32_t count)
{
    uint32_t i;
    slot->replica_count = replica_count;
    slot->valid_records = count;
    vtor_cache_slot_forget_tables_(slot);
    if (count > VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    /* The records were checked when their replica was walked: only their
     * headers are read again. */
    for (i = 0U; i < count; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *at = &slot->data[VTOR_RCACHE_REC_OFF_(slot, i)];
        /* Only record 0 and the markers need more than the type. */
        if (i != 0U && at[0] != (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            continue;
        }
        VTOR_RCACHE_HDR_GET_(at, &hdr);
        if (i == 0U)
        {
            slot->record0_seq = hdr.commit_seq;
            slot->record0_is_tree = vtor_cache_is_tree_type_(hdr.type);
        }
        if (hdr.type == (uint8_t)VTOR_REC_COMMIT_MARKER && !vtor_cache_marker_note_(slot, i, hdr.commit_seq))
        {
            return false;
        }
    }
    return true;
}

/* Takes the best image of a pick (already in slot->data, its offsets in
 * VTOR_RCACHE_OFFS_(slot)) into the slot, for the logical block the reference
 * names: the checks of a choice that found no good image, the slot's record
 * tables (unless tables_done: built over that image already), read repair
 * and the reports (cache lock held). On an error the slot is left free. */
static vtor_rcache_status_t vtor_cache_pick_install_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_pick_t *p, bool tables_done, vtor_rcache_slot_t *slot, vtor_rcache_slot_t **out_slot)
{
    uint64_t logical_id = block_ref->replicas[0];
    bool rewritten[VTOR_MAX_DATA_REPLICAS];
    bool sealed = false;
    uint8_t r;
    for (r = 0U; r < replica_count; r++)
    {
        rewritten[r] = false;
    }
    if (p->best_idx == 0xFFU)
    {
        p->best_idx = 0U;
        if (p->any_failed)
        {
            /* No valid image and a replica could not be read. A block this
             * cache initialised and has not appended to goes on as an empty
             * block on its readable, wholly erased replicas (the others get no
             * writes while it is cached). Any other block may hold records
             * only the unreadable replica has: report the I/O error and touch
             * nothing on the medium. */
            uint8_t erased = 0xFFU;
            if (!vtor_cache_fresh_has_(cache, logical_id))
            {
                return VTOR_CACHE_ERR_IO;
            }
            for (r = 0U; r < replica_count; r++)
            {
                if (!p->readable[r])
                {
                    continue;
                }
                if (p->used_end[r] != 0U)
                {
                    return VTOR_CACHE_ERR_IO;
                }
                if (erased == 0xFFU)
                {
                    erased = r;
                }
            }
            if (erased == 0xFFU)
            {
                return VTOR_CACHE_ERR_IO;
            }
            p->best_idx = erased;
        }
        p->best_phys = p->phys[p->best_idx];
        memset(slot->data, 0, VTOR_BLOCK_SIZE);
        p->best_count = 0U;
        p->best_end = 0U;
        p->best_db = cache->database_id;
    }
    /* Records that some copy of this generation holds behind damage, and no
     * copy holds intact, are lost: the block is corrupt, not merely torn. */
    for (r = 0U; r < replica_count; r++)
    {
        if (p->later[r] > p->best_count && p->seqs[r] == p->best_seq)
        {
            return VTOR_CACHE_ERR_CORRUPT;
        }
    }
    /* A tree reference names the generation its node was written under (the
     * sequence of record 0). When no copy holds that generation, the
     * reference does not match the blocks: nothing is read and nothing is
     * written through it. */
    if (owner_id < VTOR_OWNER_SB && block_ref->tag != 0U && p->best_count > 0U && p->best_seq != block_ref->tag)
    {
        return VTOR_CACHE_ERR_CORRUPT;
    }
    vtor_cache_slot_bind_(cache, slot, logical_id);
    slot->replica_count = replica_count;
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        slot->replica_ids[r] = r < replica_count ? p->phys[r] : 0U;
    }
    slot->chosen_physical_id = p->best_phys;
    slot->valid_records = p->best_count;
    slot->database_id = p->best_db;
    slot->owner_id = owner_id;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* A partly written page counts as sealed: the next append starts on a fresh page. */
    slot->after_offset = (p->best_end + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
#else
    slot->after_offset = p->best_end;
#endif
    slot->flushed_offset = slot->after_offset;
    slot->flushed_record_index = p->best_count;
    vtor_rcache_stamp_(cache, slot);
    slot->write_skip_mask_ = 0U;
    slot->erase_due_ = false;
    if (!tables_done && !vtor_cache_slot_tables_(slot, replica_count, p->best_count))
    {
        VTOR_ASSERT(false);
        vtor_rcache_free_slot_(cache, slot);
        return VTOR_CACHE_ERR_FULL;
    }
    /* Read repair: rewrite every usable replica that is unreadable, behind,
     * or of an older generation, from the valid image only. A tree copy that
     * holds other records of the image's generation or a newer one is never
     * written over: the reference may be wrong about that block, which may
     * then belong to another node. It gets no appends, so the node moves on
     * to fresh blocks. */
    if (p->best_count > 0U)
    {
        uint32_t attempts = (uint32_t)VTOR_READ_REPAIR_ATTEMPTS;
        for (r = 0U; r < replica_count; r++)
        {
            uint32_t a;
            if (r == p->best_idx || p->bad[r])
            {
                continue;
            }
            /* A replica as long as the image but with torn bytes past its
             * end is rewritten too, so appends can go on there. */
            if (p->readable[r] && !p->mended[r] && p->seqs[r] == p->best_seq && p->counts[r] >= p->best_count && p->used_end[r] <= slot->after_offset)
            {
                continue;
            }
            /* Records of an older generation are what a failed erase left of
             * the block's earlier use: rewritten. A newer generation, or
             * other records of this one, belong to another node. */
            /* A copy that needed a bit put right to hold this generation's
             * records is this node's, damaged: rewritten. */
            if (owner_id < VTOR_OWNER_SB && p->readable[r] && p->counts[r] > 0U &&
                (p->seqs[r] > p->best_seq || (p->seqs[r] == p->best_seq && !p->mended[r] && !vtor_cache_replica_is_copy_(cache, slot, p->phys[r], p->counts[r]))))
            {
                slot->write_skip_mask_ = (uint8_t)(slot->write_skip_mask_ | (uint8_t)(1U << r));
                sealed = true;
                continue;
            }
            for (a = 0U; a < attempts && !rewritten[r]; a++)
            {
                rewritten[r] = vtor_cache_repair_replica_(cache, slot, r) == VTOR_CACHE_OK;
            }
        }
    }
    /* A power cut during a write can leave torn bytes past the last valid
     * record. Programming over them would corrupt the new record (NOR can only
     * clear bits) or program a page twice, and the record walk stops at them
     * anyway: a block whose image or any replica that keeps its old bytes is
     * not erased from the append position on takes no more appends, so its
     * owner moves on to a fresh block. A replica in an unknown state (not
     * readable and not rewritten) gets no writes while this image is cached. */
    if (p->used_end[p->best_idx] > slot->after_offset || p->bad[p->best_idx])
    {
        sealed = true;
    }
    /* No copy holds the image as stored: the mended one is not written over
     * (it may be the only one), and the node moves on to fresh blocks at
     * its next write. */
    sealed = sealed || (p->best_mended && p->best_count > 0U);
    /* A marker past mending is no torn append either: the commit it marked
     * is lost in this block, and that is said (once, as a mend is; a block
     * reported mended is not reported lost too). */
    if (((p->best_mended && p->best_count > 0U)
         || (owner_id < VTOR_OWNER_SB && p->best_count > 0U && p->used_end[p->best_idx] > p->best_end && cache->loss_fn != NULL
             && vtor_cache_tail_is_lost_marker_(cache, slot->data, slot->record0_seq, p->best_end, p->used_end[p->best_idx])))
        && !vtor_cache_reported_once_(cache, logical_id))
    {
        if (p->best_mended)
        {
            vtor_cache_report_replica_(cache, logical_id, p->best_idx, owner_id);
        }
        else
        {
            cache->loss_fn(logical_id, owner_id, cache->io_ctx);
        }
    }
    for (r = 0U; r < replica_count; r++)
    {
        if (r == p->best_idx || p->bad[r] || rewritten[r])
        {
            continue;
        }
        if (!p->readable[r])
        {
            slot->write_skip_mask_ = (uint8_t)(slot->write_skip_mask_ | (uint8_t)(1U << r));
        }
        else if (p->used_end[r] > slot->after_offset)
        {
            sealed = true;
        }
    }
    if (sealed)
    {
        slot->after_offset = VTOR_BLOCK_SIZE;
        slot->flushed_offset = VTOR_BLOCK_SIZE;
    }
    /* Valid only now that the slot holds all of the image: a reader sharing
     * the cache may find it from here on. */
    VTOR_RCACHE_VALID_SET_(&slot->valid, true);
    *out_slot = slot;
    return VTOR_CACHE_OK;
}

/* vtor_cache_load_ past a hit: the block is not cached under its owner. */
static vtor_rcache_status_t vtor_cache_load_miss_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, bool may_seal, vtor_rcache_slot_t **out_slot)
{
    vtor_rcache_pick_t pick;
    vtor_rcache_slot_t *slot;
    if (replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!vtor_cache_ref_in_range_(block_ref, replica_count, owner_id))
    {
        return VTOR_CACHE_ERR_CORRUPT;
    }
    slot = vtor_cache_find_slot_(cache, block_ref->replicas[0]);
    if (slot != NULL && slot->owner_id == owner_id)
    {
        vtor_rcache_stamp_(cache, slot);
        *out_slot = slot;
        return VTOR_CACHE_OK;
    }
    /* A slot is given up or reused: no reader may be reading it. */
    vtor_rcache_widen_(cache);
    if (slot != NULL)
    {
        /* Loaded afresh under the new owner, after its pending records
         * (which only the writer writes). */
        if (!may_seal && VTOR_RCACHE_UNWRITTEN_(slot))
        {
            return VTOR_CACHE_ERR_BUSY;
        }
        if (vtor_cache_drop_slot_(cache, slot) != VTOR_CACHE_OK)
        {
            return VTOR_CACHE_ERR_IO;
        }
    }
    slot = vtor_cache_evict_slot_(cache, may_seal);
    if (slot == NULL)
    {
        /* Every slot holds pending pages: a read waits for the writer. */
        return may_seal ? VTOR_CACHE_ERR_IO : VTOR_CACHE_ERR_BUSY;
    }
    slot->valid = false;
    /* Physical ids only for a load: a hit above needs none. */
    vtor_cache_pick_start_(cache, block_ref, replica_count, &pick);
    vtor_cache_pick_read_(cache, block_ref, replica_count, owner_id, &pick, slot->data, VTOR_RCACHE_OFFS_(slot), cache->scratch_a);
    return vtor_cache_pick_install_(cache, block_ref, replica_count, owner_id, &pick, false, slot, out_slot);
}

/* A block cached under its owner is found and stamped without the frame a
 * load needs (every append and most reads take this way). */
static vtor_rcache_status_t vtor_cache_load_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, bool may_seal, vtor_rcache_slot_t **out_slot)
{
#if !VTOR_COMPACT_CODE
    /* Compact code lets the miss path find the hit as well. */
    if (replica_count != 0U && replica_count <= VTOR_MAX_DATA_REPLICAS)
    {
        uint32_t n = 0U;
        vtor_rcache_slot_t *slot = vtor_rcache_find_at_(cache, block_ref->replicas[0], &n);
        if (slot != NULL && slot->owner_id == owner_id && vtor_cache_ref_in_range_(block_ref, replica_count, owner_id))
        {
            vtor_rcache_stamp_at_(cache, slot, n);
            *out_slot = slot;
            return VTOR_CACHE_OK;
        }
    }
#endif
    return vtor_cache_load_miss_(cache, block_ref, replica_count, owner_id, may_seal, out_slot);
}

static vtor_rcache_status_t vtor_cache_repair_replica_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint8_t replica_idx)
{
    uint64_t target = slot->replica_ids[replica_idx];
    uint32_t repair_end = slot->flushed_offset;
    int rc;
    vtor_cache_report_replica_(cache, slot->logical_block_id, replica_idx, slot->owner_id);
    rc = cache->erase_fn(target, cache->io_ctx);
    vtor_cache_report_io_(cache, target, rc);
    if (rc != 0)
    {
        vtor_cache_report_replica_(cache, slot->logical_block_id, replica_idx, slot->owner_id);
        return VTOR_CACHE_ERR_IO;
    }
    if (repair_end > 0U)
    {
        uint32_t delta = vtor_record_crc_id_fold(slot->chosen_physical_id) ^ vtor_record_crc_id_fold(target);
        memcpy(cache->scratch_a, slot->data, repair_end);
        if (vtor_cache_refold_(cache->scratch_a, slot->data, slot->data, VTOR_RCACHE_OFFS_(slot), 0U, slot->valid_records, 0U, repair_end, delta) == VTOR_MAX_RECORDS_PER_BLOCK
            && slot->valid_records > VTOR_MAX_RECORDS_PER_BLOCK)
        {
            return VTOR_CACHE_ERR_CORRUPT;
        }
        rc = cache->write_fn(target, 0U, cache->scratch_a, repair_end, cache->io_ctx);
        vtor_cache_report_io_(cache, target, rc);
    }
    return (vtor_rcache_status_t)vtor_cache_io_status_(rc);
}

bool vtor_cache_slot_record(const vtor_rcache_slot_t *slot, uint32_t i, vtor_record_header_t *hdr, const uint8_t **payload)
{
    return vtor_cache_slot_record_in_(slot, i, hdr, payload);
}

bool vtor_cache_marker_seen(const vtor_rcache_slot_t *slot, uint64_t seq)
{
#if VTOR_COMPACT_CODE
    /* One bit per record marks the markers, whose sequences ascend with
     * them: looked through newest first, as most asks are of recent commits. */
    uint32_t i = slot->valid_records < VTOR_MAX_RECORDS_PER_BLOCK ? slot->valid_records : VTOR_MAX_RECORDS_PER_BLOCK;
    while (i > 0U)
    {
        i--;
        if (((slot->marker_bits_[i / 32U] >> (i % 32U)) & 1U) != 0U)
        {
            uint64_t mseq = vtor_rf_get_u64_(slot->data + vtor_cache_rec_off(slot, i) + 3U);
            if (mseq <= seq)
            {
                return mseq == seq;
            }
        }
    }
    return false;
#else
    return vtor_rcache_marker_seen_(slot, seq);
#endif
}

#if VTOR_COMPACT_CODE
uint32_t vtor_cache_rec_off(const vtor_rcache_slot_t *slot, uint32_t i)
{
    return vtor_rcache_offs_get_(&slot->record_marks_, slot->data, i);
}
#endif

/* Header and payload of record record_index of a block, loaded on a miss
 * (lock held): VTOR_CACHE_ERR_NOT_FOUND past its records. */
static vtor_rcache_status_t vtor_cache_record_at_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, vtor_record_header_t *hdr, const uint8_t **payload)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, &slot);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    return vtor_cache_slot_record(slot, record_index, hdr, payload) ? VTOR_CACHE_OK : VTOR_CACHE_ERR_NOT_FOUND;
}

static vtor_rcache_status_t vtor_cache_read_record_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, void *out_payload, uint32_t out_capacity, uint32_t *out_payload_len, uint64_t *out_commit_seq)
{
    vtor_record_header_t hdr;
    const uint8_t *payload = NULL;
    vtor_rcache_status_t st = vtor_cache_record_at_(cache, block_ref, replica_count, owner_id, record_index, &hdr, &payload);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    if (out_type != NULL)
    {
        *out_type = hdr.type;
    }
    if (out_commit_seq != NULL)
    {
        *out_commit_seq = hdr.commit_seq;
    }
    if (out_payload_len != NULL)
    {
        *out_payload_len = hdr.length;
    }
    if (out_payload != NULL && (uint32_t)hdr.length > 0U && payload != NULL)
    {
        uint32_t n = (uint32_t)hdr.length < out_capacity ? (uint32_t)hdr.length : out_capacity;
        if (n > 0U)
        {
            memcpy(out_payload, payload, n);
        }
        if ((uint32_t)hdr.length > out_capacity)
        {
            return VTOR_CACHE_ERR_TRUNCATED;
        }
    }
    return VTOR_CACHE_OK;
}

vtor_rcache_status_t vtor_cache_read_record(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, void *out_payload, uint32_t out_capacity, uint32_t *out_payload_len, uint64_t *out_commit_seq)
{
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_read_record_locked_(cache, block_ref, replica_count, owner_id, record_index, out_type, out_payload, out_capacity, out_payload_len, out_commit_seq);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

static vtor_rcache_status_t vtor_cache_read_leaf_kv_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, uint64_t *out_commit_seq, uint8_t *key_buf, uint8_t *out_key_len, uint8_t *value_buf, uint32_t value_cap, uint16_t *out_value_len, uint8_t *ovf_ref_buf)
{
    vtor_record_header_t hdr;
    const uint8_t *p = NULL;
    uint32_t plen;
    vtor_rcache_status_t st;
    *out_key_len = 0U;
    *out_value_len = 0U;
    st = vtor_cache_record_at_(cache, block_ref, replica_count, owner_id, record_index, &hdr, &p);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    *out_type = hdr.type;
    if (out_commit_seq != NULL)
    {
        *out_commit_seq = hdr.commit_seq;
    }
    plen = (uint32_t)hdr.length;
    if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT || hdr.type == (uint8_t)VTOR_REC_LEAF_DELETE ||
        hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        /* One layout for the three: key length, a value length for an
         * insert, the key, then the value, the overflow reference or
         * nothing; the lengths add up to the payload. */
        bool inline_val = hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT;
        uint32_t head = inline_val ? 3U : 1U;
        uint32_t klen;
        uint32_t tail = 0U;
        if (plen < head)
        {
            return VTOR_CACHE_ERR_CORRUPT;
        }
        klen = p[0];
        if (inline_val)
        {
            tail = vtor_leaf_value_length_get_(p);
        }
        else if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            tail = (uint32_t)VTOR_OVF_REF_BYTES(replica_count);
        }
        if (plen != head + klen + tail || klen > VTOR_BETREE_MAX_PIVOT_BYTES)
        {
            return VTOR_CACHE_ERR_CORRUPT;
        }
        if (klen > 0U)
        {
            memcpy(key_buf, &p[head], klen);
        }
        *out_key_len = (uint8_t)klen;
        if (inline_val)
        {
            uint32_t n = tail < value_cap ? tail : value_cap;
            *out_value_len = (uint16_t)tail;
            if (value_buf != NULL && n > 0U)
            {
                memcpy(value_buf, &p[head + klen], n);
            }
        }
        else if (hdr.type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF && ovf_ref_buf != NULL)
        {
            memcpy(ovf_ref_buf, &p[head + klen], tail);
        }
    }
    return VTOR_CACHE_OK;
}

vtor_rcache_status_t vtor_cache_read_leaf_kv(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, uint64_t *out_commit_seq, uint8_t *key_buf, uint8_t *out_key_len, uint8_t *value_buf, uint32_t value_cap, uint16_t *out_value_len, uint8_t *ovf_ref_buf)
{
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL || key_buf == NULL || out_key_len == NULL || out_value_len == NULL || out_type == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_read_leaf_kv_locked_(cache, block_ref, replica_count, owner_id, record_index, out_type, out_commit_seq, key_buf, out_key_len, value_buf, value_cap, out_value_len, ovf_ref_buf);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

/* Counts the slot's records that lie whole below end as flushed. Records
 * are placed whole, so where end reaches the end of its records that is
 * all of them; otherwise (a flush of part of the image) a walk over their
 * headers finds them. Builds with internal assertions take the walk always
 * and check that claim; compact code takes it always, for less code. */
static void vtor_cache_flushed_records_to_(vtor_rcache_slot_t *slot, uint32_t end)
{
#if !VTOR_COMPACT_CODE && !VTOR_WITH_INTERNAL_ASSERTS
    if (end >= slot->after_offset)
    {
        uint32_t n = slot->valid_records < VTOR_MAX_RECORDS_PER_BLOCK ? slot->valid_records : VTOR_MAX_RECORDS_PER_BLOCK;
        if (slot->flushed_record_index < n)
        {
            slot->flushed_record_index = n;
        }
        return;
    }
#endif
    while (slot->flushed_record_index < slot->valid_records && slot->flushed_record_index < VTOR_MAX_RECORDS_PER_BLOCK)
    {
        vtor_record_header_t hdr;
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, slot->flushed_record_index);
        if (off + VTOR_RECORD_HEADER_BYTES > end)
        {
            break;
        }
        VTOR_RCACHE_HDR_GET_(&slot->data[off], &hdr);
        if (off + VTOR_RECORD_OVERHEAD + (uint32_t)hdr.length > end)
        {
            break;
        }
        slot->flushed_record_index++;
    }
#if !VTOR_COMPACT_CODE
    VTOR_ASSERT(end < slot->after_offset || slot->flushed_record_index >= slot->valid_records ||
                slot->flushed_record_index >= VTOR_MAX_RECORDS_PER_BLOCK);
#endif
}

/* The replicas of a slot's block that take writes (not listed bad, not
 * skipped), each erased first with erase (lock held): a replica whose erase
 * fails still holds its old pages, so it is reported and skipped from then
 * on. With pick, the image's checksums are folded for the first of them.
 * Returns how many there are. */
static uint32_t vtor_cache_erase_replicas_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, bool erase, bool pick)
{
    uint32_t usable = 0U;
    uint8_t r;
    for (r = 0U; r < slot->replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        uint64_t pid = slot->replica_ids[r];
        if ((slot->write_skip_mask_ & (uint8_t)(1U << r)) != 0U || vtor_bad_block_bitmap_test(cache->bad_block_bitmap, pid))
        {
            continue;
        }
        if (erase)
        {
            int rc = cache->erase_fn(pid, cache->io_ctx);
            vtor_cache_report_io_(cache, pid, rc);
            if (rc != 0)
            {
                slot->write_skip_mask_ = (uint8_t)(slot->write_skip_mask_ | (uint8_t)(1U << r));
                vtor_cache_report_replica_(cache, slot->logical_block_id, r, slot->owner_id);
                continue;
            }
        }
        if (pick && usable == 0U)
        {
            slot->chosen_physical_id = pid;
        }
        usable++;
    }
    return usable;
}

/* Writes data[flushed_offset, flush_end) of the slot to every usable replica,
 * each record's CRC field re-folded for the replica it goes to. A started
 * block whose erase waits is erased first, even with nothing to write: the
 * slot is then given up, and the block must load as empty. */
static int vtor_cache_flush_range_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint32_t flush_end)
{
    uint32_t fstart;
    uint32_t length;
    int last = -1;
    uint32_t successes = 0U;
    uint8_t r;
    if (VTOR_RCACHE_ERASE_DUE_(slot))
    {
        /* The image keeps the fold it was built with: an erase that fails on
         * its replica leaves it the fold only (each write refolds). */
        slot->erase_due_ = false;
        if (vtor_cache_erase_replicas_(cache, slot, true, false) == 0U)
        {
            /* Every replica is skipped from now on: each write fails as this. */
            return -1;
        }
    }
    if (flush_end <= slot->flushed_offset)
    {
        return 0;
    }
    fstart = slot->flushed_offset;
    length = flush_end - fstart;
    for (r = 0U; r < slot->replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        uint64_t pid = slot->replica_ids[r];
        const uint8_t *src = &slot->data[fstart];
        int rc;
        if ((slot->write_skip_mask_ & (uint8_t)(1U << r)) != 0U || vtor_bad_block_bitmap_test(cache->bad_block_bitmap, pid))
        {
            continue;
        }
        if (pid != slot->chosen_physical_id)
        {
            uint32_t delta = vtor_record_crc_id_fold(slot->chosen_physical_id) ^ vtor_record_crc_id_fold(pid);
            memcpy(&cache->scratch_a[fstart], &slot->data[fstart], length);
            (void)vtor_cache_refold_(cache->scratch_a, slot->data, slot->data, VTOR_RCACHE_OFFS_(slot), slot->flushed_record_index, slot->valid_records, fstart, flush_end, delta);
            src = &cache->scratch_a[fstart];
        }
        rc = cache->write_fn(pid, fstart, src, length, cache->io_ctx);
        vtor_cache_report_io_(cache, pid, rc);
        if (rc != 0)
        {
            /* This replica lags from here on; the next load repairs it. No page
             * of it is programmed again while this image stays cached. */
            last = rc;
            slot->write_skip_mask_ = (uint8_t)(slot->write_skip_mask_ | (uint8_t)(1U << r));
            vtor_cache_report_replica_(cache, slot->logical_block_id, r, slot->owner_id);
        }
        else
        {
            successes++;
        }
    }
    if (successes == 0U)
    {
        return last;
    }
    vtor_cache_flushed_records_to_(slot, flush_end);
    slot->flushed_offset = flush_end;
    return 0;
}

#if VTOR_PROGRAM_PAGE_SIZE > 0
/* Cuts the records of seq and later out of a slot's pending bytes (those of
 * an earlier sequence that wait there stay). Records already written stay
 * as they are. */
static void vtor_cache_cut_from_seq_(vtor_rcache_slot_t *slot, uint64_t seq)
{
    uint32_t i;
    for (i = slot->flushed_record_index; i < slot->valid_records && i < VTOR_MAX_RECORDS_PER_BLOCK; i++)
    {
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        vtor_record_header_t hdr;
        if (off < slot->flushed_offset || off + VTOR_RECORD_HEADER_BYTES > VTOR_BLOCK_SIZE)
        {
            continue;
        }
        VTOR_RCACHE_HDR_GET_(&slot->data[off], &hdr);
        if (hdr.commit_seq >= seq)
        {
            memset(&slot->data[off], 0xFF, slot->after_offset - off);
            slot->after_offset = off;
            slot->valid_records = i;
            return;
        }
    }
}

/* Seals and writes every pending page; with cut, a rolled-back transaction's
 * records (sequence seq and later) are first cut off each image, and a page
 * left with nothing new is not written. */
static vtor_rcache_status_t vtor_cache_seal_pending_(vtor_rcache_t *cache, bool cut, uint64_t seq)
{
    vtor_rcache_status_t st = VTOR_CACHE_OK;
    uint32_t i;
    if (cache == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        vtor_rcache_slot_t *slot = &cache->slots[i];
        if (!vtor_cache_slot_pending_(slot))
        {
            continue;
        }
        if (cut)
        {
            vtor_cache_cut_from_seq_(slot, seq);
            if (slot->after_offset <= slot->flushed_offset)
            {
                continue;
            }
        }
        if (vtor_cache_seal_slot_(cache, slot) != 0)
        {
            /* The page stays pending and the commit must fail. */
            st = VTOR_CACHE_ERR_IO;
        }
    }
    if (st == VTOR_CACHE_OK)
    {
        cache->pending_slots_ = 0U;
    }
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

vtor_rcache_status_t vtor_cache_seal_before_seq_(vtor_rcache_t *cache, uint64_t seq)
{
    return vtor_cache_seal_pending_(cache, true, seq);
}

vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache)
{
    return vtor_cache_seal_pending_(cache, false, 0U);
}

#else
vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache)
{
    /* Appends are written through synchronously, except the tree records
     * that wait in the listed slots. Their write changes nothing a reader
     * sharing the cache reads (the records' trailers, what was written): it
     * runs beside such readers. */
    vtor_rcache_status_t st = VTOR_CACHE_OK;
    if (cache == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!vtor_rcache_lock_beside_(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    if (cache->deferred_count_ > 0U && vtor_cache_deferred_write_(cache) != 0)
    {
        /* The records keep waiting and the commit must fail. */
        st = VTOR_CACHE_ERR_IO;
    }
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

#endif
/* vtor_record_scope_prefix_crc of a slot's block, from the cache's memo. */
static uint32_t vtor_cache_scope_prefix_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot)
{
    vtor_rcache_scope_memo_t *m = NULL;
    uint32_t i;
#if VTOR_COMPACT_CODE
    /* The memo spares a fold per append: compact code folds every time. */
    return vtor_record_scope_prefix_crc(slot->database_id, slot->owner_id, slot->record0_seq);
#endif
    for (i = 0U; i < VTOR_RCACHE_SCOPE_MEMO; i++)
    {
        vtor_rcache_scope_memo_t *c = &cache->scope_memo_[i];
        if (c->valid && c->database_id == slot->database_id && c->record0_seq == slot->record0_seq && c->owner_id == slot->owner_id)
        {
            m = c;
            break;
        }
    }
    if (m == NULL)
    {
        m = &cache->scope_memo_[cache->scope_memo_next_ % VTOR_RCACHE_SCOPE_MEMO];
        cache->scope_memo_next_ = (cache->scope_memo_next_ + 1U) % VTOR_RCACHE_SCOPE_MEMO;
        m->database_id = slot->database_id;
        m->record0_seq = slot->record0_seq;
        m->owner_id = slot->owner_id;
        m->prefix_crc = vtor_record_scope_prefix_crc(slot->database_id, slot->owner_id, slot->record0_seq);
        m->valid = true;
    }
    return m->prefix_crc;
}

/* Writes a record into a slot's image at after_offset as vtor_record_append
 * does (lock held); a record after record 0 takes its block's checksum scope
 * prefix from the cache's memo. */
static bool vtor_cache_record_put_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint32_t record_index, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_rec_end)
{
    if (record_index == 0U || type == (uint8_t)VTOR_REC_SB_INIT)
    {
        return vtor_record_append(slot->database_id, slot->owner_id, slot->data, VTOR_BLOCK_SIZE, slot->chosen_physical_id, slot->record0_seq, record_index, slot->after_offset, type, payload_len, commit_seq, payload, out_rec_end);
    }
    return vtor_record_append_after_prefix(vtor_cache_scope_prefix_(cache, slot), slot->data, VTOR_BLOCK_SIZE, slot->chosen_physical_id, record_index, slot->after_offset, type, payload_len, commit_seq, payload, out_rec_end);
}

#if VTOR_PROGRAM_PAGE_SIZE > 0
/* Program-page builds write tree records at once: none waits. */
#else
/* Header and payload of a waiting tree record at the slot's after_offset,
 * the bytes vtor_record_place_after_prefix writes for it (lock held; record
 * index above 0, payload given when len is not 0): type, length and sequence
 * little-endian, payload. False when it does not fit the block. */
static bool vtor_cache_place_(vtor_rcache_slot_t *slot, uint8_t type, const void *payload, uint16_t len, uint64_t seq, uint32_t *out_end)
{
    uint8_t *at;
    if (slot->after_offset > VTOR_BLOCK_SIZE || VTOR_RECORD_OVERHEAD + (uint32_t)len > VTOR_BLOCK_SIZE - slot->after_offset)
    {
        return false;
    }
    at = &slot->data[slot->after_offset];
    at[0] = type;
    at[1] = (uint8_t)len;
    at[2] = (uint8_t)(len >> 8);
    at[3] = (uint8_t)seq;
    at[4] = (uint8_t)(seq >> 8);
    at[5] = (uint8_t)(seq >> 16);
    at[6] = (uint8_t)(seq >> 24);
    at[7] = (uint8_t)(seq >> 32);
    at[8] = (uint8_t)(seq >> 40);
    at[9] = (uint8_t)(seq >> 48);
    at[10] = (uint8_t)(seq >> 56);
    if (len > 0U)
    {
        memcpy(at + VTOR_RECORD_HEADER_BYTES, payload, len);
    }
    *out_end = slot->after_offset + VTOR_RECORD_OVERHEAD + (uint32_t)len;
    return true;
}
#endif

/* The append's body stays in each of its two callers: a call per appended
 * record costs more than the copy (compact code has one caller). */

/* The body of vtor_cache_append_record (lock held) in the slot that holds
 * the block; with may_wait, as vtor_cache_append_tree_record. */
static VTOR_SPEED_INLINE_ vtor_rcache_status_t vtor_cache_append_to_slot_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index, bool may_wait)
{
    uint32_t new_index;
    uint32_t need;
    uint32_t reserve;
    uint32_t rec_end = 0U;
    bool is_tree = vtor_cache_is_tree_type_(type);
#if VTOR_PROGRAM_PAGE_SIZE > 0
    bool was_pending;
#endif
#if VTOR_PROGRAM_PAGE_SIZE > 0
    was_pending = slot->after_offset > slot->flushed_offset;
#endif
    new_index = slot->valid_records;
    need = VTOR_RECORD_HEADER_BYTES + (uint32_t)payload_len + VTOR_RECORD_CRC_BYTES;
    /* A tree record leaves room for its commit marker, a superblock delta for
     * the marker that voids it when its write is reported failed. */
    reserve = (is_tree || type == (uint8_t)VTOR_REC_SB_DELTA) ? (uint32_t)VTOR_RECORD_OVERHEAD : 0U;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    {
        uint32_t start = slot->after_offset;
        uint32_t end;
        if ((slot->after_offset / VTOR_PROGRAM_PAGE_SIZE) != ((slot->after_offset + need - 1U) / VTOR_PROGRAM_PAGE_SIZE) && (slot->after_offset & (VTOR_PROGRAM_PAGE_SIZE - 1U)) != 0U)
        {
            /* The record does not fit the rest of this page: it starts on the next one. */
            start = (slot->after_offset + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
        }
        end = (start + need + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
        if (reserve > 0U)
        {
            end += VTOR_PROGRAM_PAGE_SIZE;
        }
        if (end > VTOR_BLOCK_SIZE)
        {
            return VTOR_CACHE_ERR_FULL;
        }
        if (start != slot->after_offset)
        {
            memset(&slot->data[slot->after_offset], 0xFF, start - slot->after_offset);
            if (vtor_cache_flush_range_(cache, slot, start) != 0)
            {
                return VTOR_CACHE_ERR_IO;
            }
            slot->after_offset = start;
        }
    }
#else
    if (need + reserve + slot->after_offset > VTOR_BLOCK_SIZE)
    {
        return VTOR_CACHE_ERR_FULL;
    }
#endif
    if (new_index >= VTOR_MAX_RECORDS_PER_BLOCK)
    {
        VTOR_ASSERT(false);
        return VTOR_CACHE_ERR_FULL;
    }
#if VTOR_PROGRAM_PAGE_SIZE > 0
#else
    {
        /* A tree record after record 0 may wait in the image for its
         * trailer and its write, and so may record 0 (whole, trailer and
         * all) of a started block whose erase waits; any other append writes
         * the slot's waiting records first (and erases the block). */
        bool pending = VTOR_RCACHE_UNWRITTEN_(slot);
        bool wait = may_wait && is_tree && (new_index > 0U || VTOR_RCACHE_ERASE_DUE_(slot)) && (payload != NULL || payload_len == 0U) &&
                    !vtor_cache_defer_refused_(cache, slot->logical_block_id) &&
                    (pending || vtor_cache_deferred_add_(cache, slot));
        if (pending && !wait && vtor_cache_seal_slot_(cache, slot) != 0)
        {
            return VTOR_CACHE_ERR_IO;
        }
        if (wait && new_index > 0U)
        {
            if (!vtor_cache_place_(slot, type, payload, payload_len, commit_seq, &rec_end))
            {
                return VTOR_CACHE_ERR_FULL;
            }
            VTOR_RCACHE_OFF_PUT_(slot, new_index, slot->after_offset);
            slot->valid_records = new_index + 1U;
            slot->after_offset = rec_end;
            vtor_rcache_stamp_(cache, slot);
            if (out_record_index != NULL)
            {
                *out_record_index = new_index;
            }
            return VTOR_CACHE_OK;
        }
    }
#endif
    if (!vtor_cache_record_put_(cache, slot, new_index, type, payload, payload_len, commit_seq, &rec_end))
    {
        return VTOR_CACHE_ERR_FULL;
    }
    VTOR_RCACHE_OFF_PUT_(slot, new_index, slot->after_offset);
    slot->valid_records = new_index + 1U;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    {
        /* A commit marker the commit places in a leaf waits in its page for
         * the records the next commit appends to the leaf, so that both
         * reach flash in one program. It is written before any later
         * superblock record: every superblock write seals the pending pages
         * first, and after a power cut the newest commit's markers are
         * placed again from the trees. An internal node's marker seals its
         * page at once: the next commit seldom writes there, and a waiting
         * page would hold a slot the leaves need. */
        bool waits = may_wait && type == (uint8_t)VTOR_REC_COMMIT_MARKER && slot->record0_is_tree &&
                     slot->owner_id < VTOR_OWNER_SB && new_index > 0U &&
                     slot->data[VTOR_RCACHE_REC0_OFF_(slot)] != (uint8_t)VTOR_REC_INTERNAL_PIVOT;
        bool seals = (vtor_cache_is_seal_type_(type) && !waits) || need > VTOR_PROGRAM_PAGE_SIZE;
        uint32_t flush_end;
        if (seals)
        {
            flush_end = (rec_end + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            if (flush_end > rec_end)
            {
                memset(&slot->data[rec_end], 0xFF, flush_end - rec_end);
            }
        }
        else
        {
            /* Only whole pages are written; the partial page stays pending. */
            flush_end = rec_end & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
        }
        if (flush_end > slot->flushed_offset && vtor_cache_flush_range_(cache, slot, flush_end) != 0)
        {
            /* Nothing reached a replica: take the record back out of the image. */
            memset(&slot->data[slot->after_offset], 0xFF, rec_end - slot->after_offset);
            slot->valid_records = new_index;
            return VTOR_CACHE_ERR_IO;
        }
        slot->after_offset = seals ? flush_end : rec_end;
    }
#else
    /* A record 0 that waits with its block's erase is written with it. */
    if (!VTOR_RCACHE_ERASE_DUE_(slot) && rec_end > slot->flushed_offset && vtor_cache_flush_range_(cache, slot, rec_end) != 0)
    {
        /* The record reached no replica: take it back out of the image. */
        memset(&slot->data[slot->after_offset], 0xFF, rec_end - slot->after_offset);
        slot->valid_records = new_index;
        return VTOR_CACHE_ERR_IO;
    }
    slot->after_offset = rec_end;
#endif
    vtor_rcache_stamp_(cache, slot);
#if VTOR_PROGRAM_PAGE_SIZE > 0
    if (!was_pending && slot->after_offset > slot->flushed_offset)
    {
        vtor_cache_bound_pending_(cache, slot);
    }
#endif
    if (new_index == 0U)
    {
        vtor_cache_fresh_set_(cache, slot->logical_block_id, false);
        slot->record0_seq = commit_seq;
        slot->record0_is_tree = is_tree;
        if (type == (uint8_t)VTOR_REC_SB_INIT && (uint32_t)payload_len >= VTOR_SB_INIT_DATABASE_ID_OFFSET + 8U && payload != NULL)
        {
            /* Later records of a ring block are bound to the id its image carries. */
            slot->database_id = vtor_rf_get_u64_((const uint8_t *)payload + VTOR_SB_INIT_DATABASE_ID_OFFSET);
        }
    }
    if (type == (uint8_t)VTOR_REC_COMMIT_MARKER && !vtor_cache_marker_note_(slot, new_index, commit_seq))
    {
        VTOR_ASSERT(false);
        return VTOR_CACHE_ERR_FULL;
    }
    if (out_record_index != NULL)
    {
        *out_record_index = new_index;
    }
    return VTOR_CACHE_OK;
}

/* vtor_cache_append_to_slot_ in the block's slot, loaded when not cached. */
static vtor_rcache_status_t vtor_cache_append_record_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index, bool may_wait)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, true, &slot);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    return vtor_cache_append_to_slot_(cache, slot, type, payload, payload_len, commit_seq, out_record_index, may_wait);
}

#if !VTOR_COMPACT_CODE
#if VTOR_PROGRAM_PAGE_SIZE > 0
#else
static vtor_rcache_status_t vtor_cache_append_evicted_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index);
#endif
#endif

/* The appends' body, the cache lock held: see vtor_cache_append_one_. */
static vtor_rcache_status_t vtor_cache_append_held_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index, bool may_wait, bool evicted)
{
    vtor_rcache_status_t st;
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);
#endif
#if VTOR_PROGRAM_PAGE_SIZE > 0
    (void)evicted;
    st = vtor_cache_append_record_locked_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, may_wait);
#else
#if VTOR_COMPACT_CODE
    /* No blind appends in compact code (see vtor_cache_evicted_keep_). */
    (void)evicted;
    st = vtor_cache_append_record_locked_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, may_wait);
#else
    st = evicted ? vtor_cache_append_evicted_locked_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index)
                 : vtor_cache_append_record_locked_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, may_wait);
#endif
#endif
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);
#endif
    return st;
}

/* vtor_cache_append_record, vtor_cache_append_tree_record (may_wait) and
 * vtor_cache_append_evicted (evicted): the body under the cache lock. */
vtor_rcache_status_t vtor_cache_append_one_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index, bool may_wait, bool evicted)
{
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!vtor_cache_lock_for_(cache, owner_id))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_append_held_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, may_wait, evicted);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

#if !VTOR_COMPACT_CODE
vtor_rcache_status_t vtor_cache_append_tree_record_held(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index)
{
    return vtor_cache_append_held_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, true, false);
}

vtor_rcache_status_t vtor_cache_mark_slot_held(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint64_t commit_seq)
{
    vtor_rcache_status_t st;
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);
#endif
    st = vtor_cache_append_to_slot_(cache, slot, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, commit_seq, NULL, true);
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);
#endif
    return st;
}
#endif

vtor_rcache_status_t vtor_cache_append_record(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index)
{
    return vtor_cache_append_one_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, false, false);
}

vtor_rcache_status_t vtor_cache_append_tree_record(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index)
{
    return vtor_cache_append_one_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, true, false);
}

/* The body of vtor_cache_append_records (lock held). */
/* Whether the records after record 0 of a leaf a rewrite starts (a copy out
 * of from into an empty slot) wait in the image, their trailers unwritten,
 * until the commit or the slot's turn to be written (a speed path in byte
 * mode): the running transaction's next versions of the rows they hold then
 * take their place (vtor_betree_apply_at_) instead of filling the leaf, and
 * the leaf reaches flash once. The node is new, so no committed tree names
 * it before the commit writes it. */
static bool vtor_cache_rewrite_waits_(vtor_rcache_t *cache, const vtor_rcache_slot_t *slot, const vtor_rcache_slot_t *from,
                                      uint32_t first_index, uint32_t count)
{
    (void)cache;
    (void)slot;
    (void)from;
    (void)first_index;
    (void)count;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    return false;
#else
    /* A started block whose erase waits is listed already, and all its
     * records wait with the erase. */
    return first_index == 0U &&
           (VTOR_RCACHE_ERASE_DUE_(slot) ||
            (!VTOR_COMPACT_CODE && from != NULL && count > 1U && !vtor_cache_defer_refused_(cache, slot->logical_block_id) &&
             vtor_cache_deferred_add_(cache, slot)));
#endif
}

/* The body of vtor_cache_append_records and vtor_cache_append_records_from
 * (lock held): records from src, or from copy_src copying out of from. */
static vtor_rcache_status_t vtor_cache_append_records_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t count, vtor_rcache_record_src_fn_t src, vtor_rcache_copy_src_fn_t copy_src, const vtor_rcache_slot_t *from, const void *src_ctx, uint64_t commit_seq, uint32_t *out_appended)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t result = VTOR_CACHE_OK;
    uint32_t first_index;
    uint32_t first_offset;
    uint64_t first_record0_seq;
    bool first_record0_is_tree;
    uint32_t flush_end;
    uint32_t i;
    /* Records placed whose trailers are still to be written. */
    uint32_t unsealed_at[VTOR_RECORD_RUN_MAX];
    /* The records' sequence as their headers hold it (little-endian). */
    uint8_t seq_bytes[8];
    uint32_t unsealed = 0U;
    uint32_t unsealed_first = 0U;
    bool waits;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    bool was_pending;
    bool sealed = false;
#endif
    vtor_rcache_status_t st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, true, &slot);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
#if VTOR_PROGRAM_PAGE_SIZE > 0
    was_pending = slot->after_offset > slot->flushed_offset;
#else
    /* Waiting tree records go first: a failed write below takes back only
     * the records of this call. */
    if (slot->after_offset > slot->flushed_offset && vtor_cache_seal_slot_(cache, slot) != 0)
    {
        *out_appended = 0U;
        return VTOR_CACHE_ERR_IO;
    }
#endif
    for (i = 0U; i < 8U; i++)
    {
        seq_bytes[i] = (uint8_t)(commit_seq >> (8U * i));
    }
    first_index = slot->valid_records;
    first_offset = slot->after_offset;
    waits = vtor_cache_rewrite_waits_(cache, slot, from, first_index, count);
    first_record0_seq = slot->record0_seq;
    first_record0_is_tree = slot->record0_is_tree;
    /* Each record goes into the image where a single append would put it;
     * the writes wait for the end. The checksum trailers of the records
     * after record 0 are written a few records at a time, their checksums
     * taken together. */
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        const uint8_t *payload = NULL;
        uint16_t payload_len = 0U;
        uint32_t new_index = slot->valid_records;
        uint32_t need;
        uint32_t rec_end = 0U;
        uint32_t from_record = UINT32_MAX;
        const uint8_t *stored = NULL;
        if (!(copy_src != NULL ? copy_src(src_ctx, from, i, &type, &payload, &payload_len, &from_record)
                               : src(src_ctx, i, &type, &payload, &payload_len)) ||
            !vtor_cache_is_tree_type_(type))
        {
            result = VTOR_CACHE_ERR_PARAM;
            break;
        }
        need = VTOR_RECORD_HEADER_BYTES + (uint32_t)payload_len + VTOR_RECORD_CRC_BYTES;
#if VTOR_PROGRAM_PAGE_SIZE > 0
        {
            uint32_t start = slot->after_offset;
            uint32_t end;
            if ((slot->after_offset / VTOR_PROGRAM_PAGE_SIZE) != ((slot->after_offset + need - 1U) / VTOR_PROGRAM_PAGE_SIZE) && (slot->after_offset & (VTOR_PROGRAM_PAGE_SIZE - 1U)) != 0U)
            {
                start = (slot->after_offset + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            }
            /* A tree record keeps a whole page free for its commit marker. */
            end = ((start + need + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U)) + VTOR_PROGRAM_PAGE_SIZE;
            if (end > VTOR_BLOCK_SIZE)
            {
                result = VTOR_CACHE_ERR_FULL;
                break;
            }
            if (start != slot->after_offset)
            {
                memset(&slot->data[slot->after_offset], 0xFF, start - slot->after_offset);
                slot->after_offset = start;
            }
        }
#else
        if (need + (uint32_t)VTOR_RECORD_OVERHEAD + slot->after_offset > VTOR_BLOCK_SIZE)
        {
            result = VTOR_CACHE_ERR_FULL;
            break;
        }
#endif
        if (new_index >= VTOR_MAX_RECORDS_PER_BLOCK)
        {
            VTOR_ASSERT(false);
            result = VTOR_CACHE_ERR_FULL;
            break;
        }
        if (new_index == 0U || (payload == NULL && payload_len > 0U))
        {
            /* The runs hold consecutive records only. */
            if (unsealed > 0U)
            {
                vtor_record_seal_run_after_prefix(vtor_cache_scope_prefix_(cache, slot), slot->data, slot->chosen_physical_id, unsealed_first, unsealed_at, unsealed);
                unsealed = 0U;
            }
            if (!vtor_cache_record_put_(cache, slot, new_index, type, payload, payload_len, commit_seq, &rec_end))
            {
                result = VTOR_CACHE_ERR_FULL;
                break;
            }
        }
        else
        {
            if (from_record != UINT32_MAX && payload != NULL)
            {
                /* The source checked the stored record it copies (see
                 * vtor_rcache_copy_src_fn_t): its header is just before
                 * the payload. */
                stored = payload - VTOR_RECORD_HEADER_BYTES;
                VTOR_ASSERT(from != NULL && from_record < from->valid_records && stored == from->data + VTOR_RCACHE_REC_OFF_(from, from_record));
            }
            if (stored != NULL && slot->after_offset <= VTOR_BLOCK_SIZE &&
                VTOR_RECORD_OVERHEAD + (uint32_t)payload_len <= VTOR_BLOCK_SIZE - slot->after_offset)
            {
                /* A stored record: its header and payload as they stand, then
                 * its new sequence (the header's last eight bytes). */
                uint8_t *at = &slot->data[slot->after_offset];
                memcpy(at, stored, VTOR_RECORD_HEADER_BYTES + (uint32_t)payload_len);
                memcpy(at + 3, seq_bytes, sizeof(seq_bytes));
                rec_end = slot->after_offset + VTOR_RECORD_OVERHEAD + (uint32_t)payload_len;
            }
            else if (!vtor_record_place_after_prefix(slot->data, VTOR_BLOCK_SIZE, new_index, slot->after_offset, type, payload_len, commit_seq, payload, &rec_end))
            {
                result = VTOR_CACHE_ERR_FULL;
                break;
            }
            if (unsealed == 0U)
            {
                unsealed_first = new_index;
            }
            unsealed_at[unsealed] = slot->after_offset;
            /* A waiting record's trailer is written when it is sealed. */
            unsealed += waits ? 0U : 1U;
            if (unsealed == VTOR_RECORD_RUN_MAX)
            {
                vtor_record_seal_run_after_prefix(vtor_cache_scope_prefix_(cache, slot), slot->data, slot->chosen_physical_id, unsealed_first, unsealed_at, unsealed);
                unsealed = 0U;
            }
        }
        VTOR_RCACHE_OFF_PUT_(slot, new_index, slot->after_offset);
        slot->valid_records = new_index + 1U;
        slot->after_offset = rec_end;
#if VTOR_PROGRAM_PAGE_SIZE > 0
        sealed = need > VTOR_PROGRAM_PAGE_SIZE;
        if (sealed)
        {
            /* A record larger than a page seals its last page. */
            uint32_t seal_end = (rec_end + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            memset(&slot->data[rec_end], 0xFF, seal_end - rec_end);
            slot->after_offset = seal_end;
        }
#endif
        if (new_index == 0U)
        {
            /* Later records are bound to record 0's sequence. */
            slot->record0_seq = commit_seq;
            slot->record0_is_tree = true;
        }
    }
    if (unsealed > 0U)
    {
        vtor_record_seal_run_after_prefix(vtor_cache_scope_prefix_(cache, slot), slot->data, slot->chosen_physical_id, unsealed_first, unsealed_at, unsealed);
    }
    if (slot->valid_records == first_index)
    {
        *out_appended = 0U;
        return result;
    }
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* Whole pages only, unless the last record sealed its page. */
    flush_end = sealed ? slot->after_offset : (slot->after_offset & ~(VTOR_PROGRAM_PAGE_SIZE - 1U));
#else
    flush_end = VTOR_RCACHE_ERASE_DUE_(slot)                  ? slot->flushed_offset
                : waits && slot->valid_records > 1U ? VTOR_RCACHE_REC_OFF_(slot, 1U)
                                                    : slot->after_offset;
#endif
    if (flush_end > slot->flushed_offset && vtor_cache_flush_range_(cache, slot, flush_end) != 0)
    {
        /* Nothing reached a replica: every record of the call goes back out. */
        memset(&slot->data[first_offset], 0xFF, slot->after_offset - first_offset);
        slot->valid_records = first_index;
        slot->after_offset = first_offset;
        slot->record0_seq = first_record0_seq;
        slot->record0_is_tree = first_record0_is_tree;
        *out_appended = 0U;
        return VTOR_CACHE_ERR_IO;
    }
    vtor_rcache_stamp_(cache, slot);
#if VTOR_PROGRAM_PAGE_SIZE > 0
    if (!was_pending && slot->after_offset > slot->flushed_offset)
    {
        vtor_cache_bound_pending_(cache, slot);
    }
#endif
    if (first_index == 0U)
    {
        vtor_cache_fresh_set_(cache, slot->logical_block_id, false);
    }
    *out_appended = slot->valid_records - first_index;
    return result;
}

/* vtor_cache_append_records and vtor_cache_append_records_from with the
 * cache lock taken: the body under the guard, then the lock given back. */
static vtor_rcache_status_t vtor_cache_append_records_held_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t count, vtor_rcache_record_src_fn_t src, vtor_rcache_copy_src_fn_t copy_src, const vtor_rcache_slot_t *from, const void *src_ctx, uint64_t commit_seq, uint32_t *out_appended)
{
    vtor_rcache_status_t st;
    uint32_t appended = 0U;
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);
#endif
    st = vtor_cache_append_records_locked_(cache, block_ref, replica_count, owner_id, count, src, copy_src, from, src_ctx, commit_seq, &appended);
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);
#endif
    VTOR_RCACHE_LOCK_RELEASE(cache);
    if (out_appended != NULL)
    {
        *out_appended = appended;
    }
    return st;
}

vtor_rcache_status_t vtor_cache_append_records(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t count, vtor_rcache_record_src_fn_t src, const void *src_ctx, uint64_t commit_seq, uint32_t *out_appended)
{
    if (cache == NULL || block_ref == NULL || src == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    return vtor_cache_append_records_held_(cache, block_ref, replica_count, owner_id, count, src, NULL, NULL, src_ctx, commit_seq, out_appended);
}

vtor_rcache_status_t vtor_cache_append_records_from(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t from_block_id, uint32_t count, vtor_rcache_copy_src_fn_t src, const void *src_ctx, uint64_t commit_seq, uint32_t *out_appended)
{
    const vtor_rcache_slot_t *from;
    const vtor_rcache_slot_t *to;
    if (out_appended != NULL)
    {
        *out_appended = 0U;
    }
    if (cache == NULL || block_ref == NULL || src == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    /* With the block appended to cached, the append loads nothing, so no
     * slot is given up while the copies are read out of from's image. */
    from = vtor_rcache_find_(cache, from_block_id);
    to = vtor_rcache_find_(cache, block_ref->replicas[0]);
    if (from == NULL || to == NULL || from == to || from->owner_id != owner_id || to->owner_id != owner_id)
    {
        VTOR_RCACHE_LOCK_RELEASE(cache);
        return VTOR_CACHE_ERR_NOT_FOUND;
    }
    return vtor_cache_append_records_held_(cache, block_ref, replica_count, owner_id, count, NULL, src, from, src_ctx, commit_seq, out_appended);
}

/* Lets a started block's erase wait for its first program, when it may:
 * byte mode, a tree node (its records may wait too, and it is written by
 * the commit's seal step at the latest), and room among the slots whose
 * records wait, which bounds the slots a reader cannot take. */
static bool vtor_cache_erase_defer_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* Program pages keep a started node's pages, dropped or not: its erase
     * would only move. */
    (void)cache;
    (void)slot;
    return false;
#else
    slot->erase_due_ = slot->owner_id < VTOR_OWNER_SB && !vtor_cache_defer_refused_(cache, slot->logical_block_id) &&
                       vtor_cache_deferred_add_(cache, slot);
    return slot->erase_due_;
#endif
}

static vtor_rcache_status_t vtor_cache_init_block_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    uint64_t logical_id;
    vtor_rcache_slot_t *slot;
    if (replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!vtor_cache_ref_in_range_(block_ref, replica_count, owner_id))
    {
        return VTOR_CACHE_ERR_CORRUPT;
    }
    logical_id = block_ref->replicas[0];
    slot = vtor_cache_find_slot_(cache, logical_id);
    if (slot != NULL)
    {
        vtor_rcache_free_slot_(cache, slot);
    }
    slot = vtor_cache_evict_slot_(cache, true);
    if (slot == NULL)
    {
        return VTOR_CACHE_ERR_IO;
    }
    vtor_cache_slot_bind_(cache, slot, logical_id);
    slot->replica_count = replica_count;
    vtor_block_ref_resolve_physicals(block_ref, replica_count, slot->replica_ids);
    slot->valid_records = 0U;
    slot->after_offset = 0U;
    slot->flushed_offset = 0U;
    slot->flushed_record_index = 0U;
    vtor_rcache_stamp_(cache, slot);
    slot->valid = true;
    vtor_cache_slot_forget_tables_(slot);
    slot->database_id = cache->database_id;
    slot->owner_id = owner_id;
    slot->write_skip_mask_ = 0U;
    slot->erase_due_ = false;
    VTOR_COMPACT_OR_INLINE_(slot->record_marks_.count = 0U, memset(slot->record_offsets, 0, sizeof(slot->record_offsets)));
    memset(slot->data, 0xFF, VTOR_BLOCK_SIZE);
    /* Erased now, or listed to be erased before the block's first write;
     * with its erase due, the image is folded for the first replica not
     * listed bad (an erase that fails there later leaves it the fold only:
     * each write refolds the checksums for its replica). */
    if (vtor_cache_erase_replicas_(cache, slot, !vtor_cache_erase_defer_(cache, slot), true) == 0U)
    {
        vtor_rcache_free_slot_(cache, slot);
        return VTOR_CACHE_ERR_IO;
    }
    vtor_cache_fresh_set_(cache, logical_id, replica_count > 1U);
    return VTOR_CACHE_OK;
}

vtor_rcache_status_t vtor_cache_init_block(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL || replica_count == 0U)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_init_block_locked_(cache, block_ref, replica_count, owner_id);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

#if VTOR_WITH_TEST_ENTRY_POINTS
static vtor_rcache_status_t vtor_cache_erase_block_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count)
{
    uint64_t logical_id;
    uint64_t phys[VTOR_MAX_DATA_REPLICAS];
    uint32_t tried = 0U;
    uint32_t failed = 0U;
    uint8_t r;
    vtor_rcache_slot_t *slot;
    if (replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    /* Ring blocks are erased through vtor_cache_init_block only. */
    if (!vtor_cache_ref_in_range_(block_ref, replica_count, VTOR_OWNER_TABLE(0U)))
    {
        return VTOR_CACHE_ERR_CORRUPT;
    }
    logical_id = block_ref->replicas[0];
    vtor_block_ref_resolve_physicals(block_ref, replica_count, phys);
    slot = vtor_cache_find_slot_(cache, logical_id);
    if (slot != NULL)
    {
        vtor_rcache_free_slot_(cache, slot);
    }
    vtor_cache_evicted_forget_(cache, logical_id);
    for (r = 0U; r < replica_count; r++)
    {
        int rc;
        if (vtor_bad_block_bitmap_test(cache->bad_block_bitmap, phys[r]))
        {
            continue;
        }
        tried++;
        rc = cache->erase_fn(phys[r], cache->io_ctx);
        vtor_cache_report_io_(cache, phys[r], rc);
        if (rc != 0)
        {
            failed++;
            vtor_cache_report_replica_(cache, logical_id, r, VTOR_OWNER_UNKNOWN);
        }
    }
    vtor_cache_fresh_set_(cache, logical_id, false);
    if (tried == 0U || failed == tried)
    {
        return VTOR_CACHE_ERR_IO;
    }
    return VTOR_CACHE_OK;
}
#endif

#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_rcache_status_t vtor_cache_erase_block(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count)
{
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_erase_block_locked_(cache, block_ref, replica_count);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}
#endif

#if !VTOR_COMPACT_CODE
/* Blind appends to the nodes the cache remembers: compact code's cache
 * remembers none (vtor_cache_evicted_keep_), so it has none of them. */
/* The entry of an evicted node that a reference names, or NULL: the entry
 * must match the reference's owner, replicas and record-0 sequence, and the
 * node must not be cached (lock held). */
static vtor_rcache_evicted_t *vtor_cache_evicted_match_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_rcache_evicted_t *e;
    uint8_t r;
    if (replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS || owner_id >= VTOR_OWNER_SB ||
        !vtor_cache_ref_in_range_(block_ref, replica_count, owner_id))
    {
        return NULL;
    }
    /* The entry first: most nodes asked about are cached (their entry was
     * forgotten when they were loaded) or were never remembered, and the
     * slot index walk touches a slot per step. */
    e = vtor_cache_evicted_at_(cache, block_ref->replicas[0]);
    if (e == NULL || e->owner_id != owner_id || e->replica_count != replica_count ||
        (block_ref->tag != 0U && block_ref->tag != e->record0_seq) || e->chosen >= replica_count ||
        vtor_cache_find_slot_(cache, block_ref->replicas[0]) != NULL)
    {
        return NULL;
    }
    /* Replica 0's physical id is that of the matched logical id. */
    for (r = 1U; r < replica_count; r++)
    {
        if (vtor_logical_to_physical_block(block_ref->replicas[r]) != (uint64_t)e->replica_ids[r])
        {
            return NULL;
        }
    }
    return e;
}

/* Writes scratch_a[start, end), a record built there at the entry's end for
 * the image of its chosen replica (checksum trailer at crc_off), to every
 * replica of the entry that takes writes, the checksum folded for each as a
 * flush folds it. A replica whose write fails is reported and takes no
 * further write from the entry. Returns the number of replicas written. */
static uint32_t vtor_cache_evicted_write_(vtor_rcache_t *cache, vtor_rcache_evicted_t *e, uint32_t start, uint32_t crc_off, uint32_t end)
{
    uint32_t fold_chosen = vtor_record_crc_id_fold((uint64_t)e->replica_ids[e->chosen]);
    uint32_t crc = vtor_rf_get_u32_(&cache->scratch_a[crc_off]);
    uint32_t successes = 0U;
    uint8_t r;
    for (r = 0U; r < e->replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        uint64_t pid = (uint64_t)e->replica_ids[r];
        int rc;
        if ((e->write_skip_mask & (uint8_t)(1U << r)) != 0U || vtor_bad_block_bitmap_test(cache->bad_block_bitmap, pid))
        {
            continue;
        }
        vtor_rf_put_u32_(&cache->scratch_a[crc_off], crc ^ fold_chosen ^ vtor_record_crc_id_fold(pid));
        rc = cache->write_fn(pid, start, &cache->scratch_a[start], end - start, cache->io_ctx);
        vtor_cache_report_io_(cache, pid, rc);
        if (rc != 0)
        {
            e->write_skip_mask = (uint8_t)(e->write_skip_mask | (uint8_t)(1U << r));
            vtor_cache_report_replica_(cache, (uint64_t)e->logical_block_id, r, e->owner_id);
        }
        else
        {
            successes++;
        }
    }
    return successes;
}

/* The body of vtor_cache_mark_evicted (lock held). The marker is built in
 * scratch_a at its offset, padded as an append pads it, and written to every
 * usable replica with the checksum folded for that replica, as the flush of
 * an append writes it. */
static vtor_rcache_status_t vtor_cache_mark_evicted_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq, bool leaf_only, bool *out_done)
{
    vtor_rcache_evicted_t *e = vtor_cache_evicted_match_(cache, block_ref, replica_count, owner_id);
    uint64_t last_seq;
    uint32_t start;
    uint32_t end;
    uint32_t rec_end = 0U;
    bool marked;
    if (e == NULL)
    {
        return VTOR_CACHE_OK;
    }
    if (leaf_only && (e->flags & VTOR_RCACHE_EVICTED_LEAF) == 0U)
    {
        return VTOR_CACHE_OK;
    }
    last_seq = e->record0_seq + (uint64_t)e->last_seq_above;
    marked = (e->flags & VTOR_RCACHE_EVICTED_MARKED) != 0U;
    if (last_seq == commit_seq && marked)
    {
        /* Placed already. */
        *out_done = true;
        return VTOR_CACHE_OK;
    }
    if (last_seq != commit_seq || marked)
    {
        /* Records go into a node in sequence order: a node whose last record
         * is older holds none of commit_seq. */
        *out_done = leaf_only && last_seq < commit_seq;
        return VTOR_CACHE_OK;
    }
    if (e->valid_records >= VTOR_MAX_RECORDS_PER_BLOCK || e->markers_count >= VTOR_MAX_MARKERS_PER_BLOCK)
    {
        return VTOR_CACHE_OK;
    }
    start = e->after_offset;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    end = (start + VTOR_RECORD_OVERHEAD + VTOR_PROGRAM_PAGE_SIZE - 1U) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
#else
    end = start + VTOR_RECORD_OVERHEAD;
#endif
    if (end > VTOR_BLOCK_SIZE ||
        !vtor_record_append_after_prefix(vtor_record_scope_prefix_crc(cache->database_id, owner_id, e->record0_seq), cache->scratch_a, VTOR_BLOCK_SIZE, (uint64_t)e->replica_ids[e->chosen], e->valid_records, start, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, commit_seq, NULL, &rec_end))
    {
        return VTOR_CACHE_OK;
    }
    if (end > rec_end)
    {
        memset(&cache->scratch_a[rec_end], 0xFF, end - rec_end);
    }
    if (vtor_cache_evicted_write_(cache, e, start, start + VTOR_RECORD_HEADER_BYTES, end) == 0U)
    {
        /* The usual way loads the node and deals with what the failed write
         * left on it. */
        e->logical_block_id = 0U;
        return VTOR_CACHE_OK;
    }
    e->after_offset = (vtor_rcache_off_t)end;
    e->valid_records++;
    e->markers_count++;
    e->flags = (uint8_t)(e->flags | VTOR_RCACHE_EVICTED_MARKED);
    *out_done = true;
    return VTOR_CACHE_OK;
}

vtor_rcache_status_t vtor_cache_mark_evicted(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq, bool leaf_only, bool *out_done)
{
    vtor_rcache_status_t st;
    if (out_done != NULL)
    {
        *out_done = false;
    }
    if (cache == NULL || block_ref == NULL || out_done == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_mark_evicted_locked_(cache, block_ref, replica_count, owner_id, commit_seq, leaf_only, out_done);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

#if VTOR_PROGRAM_PAGE_SIZE > 0
/* Program-page builds append through a slot only: no blind appends. */
#else
/* The entry of an evicted leaf that a reference names, or NULL (lock held). */
static vtor_rcache_evicted_t *vtor_cache_evicted_leaf_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_rcache_evicted_t *e = vtor_cache_evicted_match_(cache, block_ref, replica_count, owner_id);
    return e != NULL && (e->flags & VTOR_RCACHE_EVICTED_LEAF) != 0U ? e : NULL;
}

/* The body of vtor_cache_append_evicted (lock held). The record is built in
 * scratch_a at the remembered end and written as mark_evicted writes a
 * marker; room for the commit marker that must follow it stays, as the
 * usual append of a tree record leaves it. */
static vtor_rcache_status_t vtor_cache_append_evicted_locked_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index)
{
    vtor_rcache_evicted_t *e = vtor_cache_evicted_leaf_(cache, block_ref, replica_count, owner_id);
    uint32_t start;
    uint32_t rec_end = 0U;
    uint32_t index;
    if (e == NULL || (type != (uint8_t)VTOR_REC_LEAF_INSERT && type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF && type != (uint8_t)VTOR_REC_LEAF_DELETE) ||
        (payload == NULL && payload_len > 0U) || commit_seq < e->record0_seq + (uint64_t)e->last_seq_above ||
        commit_seq - e->record0_seq > (uint64_t)UINT32_MAX || (uint32_t)e->valid_records + 2U > VTOR_MAX_RECORDS_PER_BLOCK ||
        e->markers_count >= VTOR_MAX_MARKERS_PER_BLOCK)
    {
        return VTOR_CACHE_ERR_NOT_FOUND;
    }
    start = e->after_offset;
    index = e->valid_records;
    if (start + 2U * VTOR_RECORD_OVERHEAD + (uint32_t)payload_len > VTOR_BLOCK_SIZE)
    {
        /* Full: the usual way loads the node and rewrites it. */
        return VTOR_CACHE_ERR_NOT_FOUND;
    }
    if (!vtor_record_append_after_prefix(vtor_record_scope_prefix_crc(cache->database_id, owner_id, e->record0_seq), cache->scratch_a, VTOR_BLOCK_SIZE, (uint64_t)e->replica_ids[e->chosen], index, start, type, payload_len, commit_seq, payload, &rec_end))
    {
        return VTOR_CACHE_ERR_NOT_FOUND;
    }
    if (vtor_cache_evicted_write_(cache, e, start, start + VTOR_RECORD_HEADER_BYTES + (uint32_t)payload_len, rec_end) == 0U)
    {
        /* The usual way loads the node and deals with what the failed write
         * left on it. */
        e->logical_block_id = 0U;
        return VTOR_CACHE_ERR_NOT_FOUND;
    }
    e->after_offset = (vtor_rcache_off_t)rec_end;
    e->valid_records = (vtor_rcache_pos_t)(index + 1U);
    e->last_seq_above = (uint32_t)(commit_seq - e->record0_seq);
    e->flags = (uint8_t)(e->flags & ~VTOR_RCACHE_EVICTED_MARKED);
    /* In use again: kept before the entries that were not. */
    e->kept_at = ++cache->evicted_clock_;
    if (out_record_index != NULL)
    {
        *out_record_index = index;
    }
    return VTOR_CACHE_OK;
}

#endif
bool vtor_cache_evicted_leaf(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t *out_record0_seq, uint32_t *out_count)
{
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* Records share program pages that are written once: a record of a
     * node that is not cached would have nowhere to wait for its page. */
    (void)cache;
    (void)block_ref;
    (void)replica_count;
    (void)owner_id;
    (void)out_record0_seq;
    (void)out_count;
    return false;
#else
    const vtor_rcache_evicted_t *e;
    if (cache == NULL || block_ref == NULL || out_record0_seq == NULL || out_count == NULL || !VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return false;
    }
    e = vtor_cache_evicted_leaf_(cache, block_ref, replica_count, owner_id);
    if (e != NULL)
    {
        *out_record0_seq = e->record0_seq;
        *out_count = e->valid_records;
    }
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return e != NULL;
#endif
}

vtor_rcache_status_t vtor_cache_append_evicted(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index)
{
#if VTOR_PROGRAM_PAGE_SIZE > 0
    (void)replica_count;
    (void)owner_id;
    (void)type;
    (void)payload;
    (void)payload_len;
    (void)commit_seq;
    (void)out_record_index;
    return cache == NULL || block_ref == NULL ? VTOR_CACHE_ERR_PARAM : VTOR_CACHE_ERR_NOT_FOUND;
#else
    return vtor_cache_append_one_(cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index, false, true);
#endif
}
#endif /* !VTOR_COMPACT_CODE */

vtor_rcache_status_t vtor_cache_record_count(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t *out_count)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL || out_count == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!vtor_cache_lock_for_(cache, owner_id))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, &slot);
    if (st == VTOR_CACHE_OK)
    {
        *out_count = slot->valid_records;
    }
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return st;
}

vtor_rcache_status_t vtor_cache_load_held(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_slot_t **out_slot)
{
    if (cache == NULL || block_ref == NULL || out_slot == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    return vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, out_slot);
}

#if VTOR_SHARED_READS
/* Reserves the slots of a load without the cache lock (lock held, beside
 * the readers that share the cache: no slot one of them pinned is taken):
 * the slot the image goes to and, for a block of several replicas, one whose
 * image holds the other copies while they are compared. False when the cache
 * cannot spare them: readers already hold their share, or the slots left
 * would not keep one free of the writer's pending pages. */
static bool vtor_cache_apart_reserve_(vtor_rcache_t *cache, uint8_t replica_count, vtor_rcache_slot_t **slot, vtor_rcache_slot_t **spare)
{
    uint32_t want = replica_count > 1U ? 2U : 1U;
    *slot = NULL;
    *spare = NULL;
    if (cache->loading_count_ + want > VTOR_RCACHE_LOADING_LIMIT_
#if VTOR_PROGRAM_PAGE_SIZE > 0
        || cache->pending_slots_ + cache->loading_count_ + want >= (uint32_t)VTOR_CACHE_BLOCKS
#endif
    )
    {
        return false;
    }
    *slot = vtor_cache_evict_slot_(cache, false);
    if (*slot == NULL)
    {
        return false;
    }
    VTOR_RCACHE_VALID_SET_(&(*slot)->valid, false);
    (*slot)->loading_ = 1U;
    if (want > 1U)
    {
        *spare = vtor_cache_evict_slot_(cache, false);
        if (*spare == NULL)
        {
            (*slot)->loading_ = 0U;
            *slot = NULL;
            return false;
        }
        VTOR_RCACHE_VALID_SET_(&(*spare)->valid, false);
        (*spare)->loading_ = 1U;
        vtor_cache_index_unlink_(cache, *spare);
    }
    /* Out of the index, no reader sharing the cache reaches them: the load's
     * last step frees or fills them beside such readers. */
    vtor_cache_index_unlink_(cache, *slot);
    cache->loading_count_ += want;
    return true;
}

/* Gives a reserved slot back (lock held): free, the first to be taken. */
static void vtor_cache_apart_release_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    if (slot != NULL)
    {
        slot->loading_ = 0U;
        cache->loading_count_--;
        vtor_rcache_free_slot_(cache, slot);
    }
}

/* Whether the device wrote or erased one of a block's replicas since the
 * log stood at since, or more happened than the log keeps (lock held). */
static bool vtor_cache_apart_written_(vtor_rcache_t *cache, const vtor_rcache_pick_t *pick, uint8_t replica_count, uint32_t since)
{
    bool written = false;
    uint32_t n;
    if (!vtor_rcache_io_enter_(cache))
    {
        return true;
    }
    if (cache->io_log_count_ - since > VTOR_RCACHE_IO_LOG)
    {
        written = true;
    }
    for (n = since; !written && n != cache->io_log_count_; n++)
    {
        uint8_t r;
        for (r = 0U; r < replica_count; r++)
        {
            written = written || (uint64_t)cache->io_log_[n % VTOR_RCACHE_IO_LOG] == pick->phys[r];
        }
    }
    vtor_rcache_io_leave_(cache);
    return written;
}

vtor_rcache_status_t vtor_cache_load_apart(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_prepare_fn_t prepare, vtor_rcache_slot_t **out_slot)
{
    vtor_rcache_pick_t pick;
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_slot_t *spare = NULL;
    vtor_rcache_status_t st;
    uint32_t since;
    bool apart;
    bool tables;
    if (cache == NULL || block_ref == NULL || out_slot == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!vtor_rcache_lock_beside_as_(cache, VTOR_RCACHE_LOAD_YIELDS))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    /* Step 1, under the lock beside the readers that share the cache: a
     * block the cache holds, a block only the lock's load handles (a ring
     * block, a bad reference, one cached under another owner: it holds the
     * cache alone to take a slot), or slots reserved and the log's place
     * noted. */
    apart = vtor_cache_find_slot_(cache, block_ref->replicas[0]) == NULL && owner_id < VTOR_OWNER_SB && replica_count > 0U && replica_count <= VTOR_MAX_DATA_REPLICAS
            && vtor_cache_ref_in_range_(block_ref, replica_count, owner_id)
            && vtor_cache_apart_reserve_(cache, replica_count, &slot, &spare);
    if (!apart)
    {
        st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, out_slot);
        if (st != VTOR_CACHE_OK)
        {
            VTOR_RCACHE_LOCK_RELEASE(cache);
        }
        return st;
    }
    vtor_cache_pick_start_(cache, block_ref, replica_count, &pick);
    since = vtor_rcache_io_since_(cache);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    /* Step 2, without the lock: the device reads and the checks of every
     * record, which take the most time of a load, then the slot's tables
     * and what the caller prepares in it, which only this thread sees. */
    vtor_cache_pick_read_(cache, block_ref, replica_count, owner_id, &pick, slot->data, VTOR_RCACHE_OFFS_(slot),
                          spare != NULL ? spare->data : NULL);
    tables = vtor_cache_slot_tables_(slot, replica_count, pick.best_count);
    if (tables && prepare != NULL)
    {
        prepare(slot);
    }
    /* Step 3, under the lock again: the image is taken in only when it is
     * still what the medium holds and no other thread took the block in
     * meanwhile; otherwise the lock's own load finds or reads it. A lock
     * that cannot be had again leaves the slots reserved for good. A writer
     * that waits for the lock goes first, as before step 1. */
    vtor_rcache_defer_to_waiters_(cache);
    if (!vtor_rcache_lock_beside_as_(cache, VTOR_RCACHE_LOAD_YIELDS))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    vtor_cache_apart_release_(cache, spare);
    slot->loading_ = 0U;
    cache->loading_count_--;
    if (vtor_cache_find_slot_(cache, block_ref->replicas[0]) != NULL || vtor_cache_apart_written_(cache, &pick, replica_count, since))
    {
        vtor_rcache_free_slot_(cache, slot);
        st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, out_slot);
    }
    else
    {
        st = vtor_cache_pick_install_(cache, block_ref, replica_count, owner_id, &pick, tables, slot, out_slot);
        if (st != VTOR_CACHE_OK)
        {
            vtor_rcache_free_slot_(cache, slot);
        }
    }
    if (st != VTOR_CACHE_OK)
    {
        VTOR_RCACHE_LOCK_RELEASE(cache);
    }
    return st;
}
#else
vtor_rcache_status_t vtor_cache_load_apart(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_prepare_fn_t prepare, vtor_rcache_slot_t **out_slot)
{
    vtor_rcache_status_t st;
    /* Loaded under the lock: the caller prepares the slot there. */
    (void)prepare;
    if (cache == NULL || block_ref == NULL || out_slot == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, out_slot);
    if (st != VTOR_CACHE_OK)
    {
        VTOR_RCACHE_LOCK_RELEASE(cache);
    }
    return st;
}
#endif

vtor_rcache_status_t vtor_cache_block_visibility(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t query_seq, uint64_t *out_block_baseline, bool *out_has_marker)
{
    vtor_rcache_slot_t *slot = NULL;
    vtor_rcache_status_t st;
    if (cache == NULL || block_ref == NULL || out_block_baseline == NULL || out_has_marker == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return VTOR_CACHE_ERR_BUSY;
    }
    st = vtor_cache_load_(cache, block_ref, replica_count, owner_id, false, &slot);
    if (st != VTOR_CACHE_OK)
    {
        VTOR_RCACHE_LOCK_RELEASE(cache);
        return st;
    }
    *out_block_baseline = slot->block_baseline;
    *out_has_marker = vtor_cache_marker_seen(slot, query_seq);
    VTOR_RCACHE_LOCK_RELEASE(cache);
    return VTOR_CACHE_OK;
}

