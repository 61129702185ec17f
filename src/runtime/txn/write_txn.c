/* txn/write_txn.c: write transactions: rollback, begin, commit and
 * vtor_transaction_write (in vtor_runtime.c, after the superblock parts).
 * Holes: none. */
#include "superblock_io.c"

/* Compiling alone: what vtor_runtime.c defines before this part (prologue,
 * corruption reports, sequence reservation, tree engine). */
#ifndef VTOR_TXN_AFTER_RUNTIME
void vtor_assert_superblock_sane_(const vtor_txn_t *txn);
void vtor_assert_db_sane_(vtor_txn_t *txn);
bool vtor_in_own_corruption_fn_(vtor_db_t *db);
vtor_status_t vtor_reserve_commit_seq_(vtor_db_t *db, uint64_t *out_seq);
vtor_status_t vtor_write_commit_markers_(vtor_db_t *db);
void vtor_markers_place_cached_leaves_(vtor_db_t *db);
void vtor_reclaim_drain_(vtor_db_t *db);
vtor_status_t vtor_publish_txn_retired_(vtor_db_t *db);
void vtor_reclaim_after_publish_(vtor_db_t *db, bool flipped);
bool vtor_reclaim_space_tight_(const vtor_db_t *db);
vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache);
vtor_status_t vtor_betree_emptied_flush_all_(vtor_txn_t *txn);
void vtor_txn_bits_reset_(vtor_db_t *db);
void vtor_txn_alloc_bits_clear_(vtor_db_t *db);
#endif
/* VTOR_TEMPLATE_BODY */
/* ---- Write transactions ------------------------------------------------------ */
/* One writer at a time works on db->superblock. Its commit seals the cache,
 * writes one superblock record, stamps the commit markers and publishes the
 * new superblock. Readers work on copies of the published snapshot, so the
 * publication never waits for a reader. Blocks the transaction retired are
 * freed later, once no reader can still reach them: nothing ever waits for a
 * reader to free a block. */

#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* The transactions the calling thread has open, newest first: a frame on the
 * stack of each open read and write transaction. A thread that holds a read
 * transaction must not start a write on the same handle (its commit could
 * wait for that very reader), nor a write inside its own write. */
typedef struct vtor_thread_txn_frame_
{
    const vtor_db_t *db;
    struct vtor_thread_txn_frame_ *prev;
} vtor_thread_txn_frame_t;

#ifdef _MSC_VER
static __declspec(thread) vtor_thread_txn_frame_t *vtor_thread_txns_;
#else
static _Thread_local vtor_thread_txn_frame_t *vtor_thread_txns_;
#endif

static void vtor_thread_txn_push_(vtor_thread_txn_frame_t *frame, const vtor_db_t *db)
{
    frame->db = db;
    frame->prev = vtor_thread_txns_;
    vtor_thread_txns_ = frame;
}

static void vtor_thread_txn_pop_(vtor_thread_txn_frame_t *frame)
{
    vtor_thread_txns_ = frame->prev;
}

static bool vtor_thread_in_txn_(const vtor_db_t *db)
{
    const vtor_thread_txn_frame_t *f;
    for (f = vtor_thread_txns_; f != NULL; f = f->prev)
    {
        if (f->db == db)
        {
            return true;
        }
    }
    return false;
}
#define VTOR_THREAD_TXN_FRAME_(name) vtor_thread_txn_frame_t name
#define VTOR_THREAD_TXN_PUSH_(frame, db) vtor_thread_txn_push_(&(frame), (db))
#define VTOR_THREAD_TXN_POP_(frame) vtor_thread_txn_pop_(&(frame))
#define VTOR_THREAD_IN_TXN_(db) vtor_thread_in_txn_((db))
#else
/* No thread identity under this strategy: a nested write finds the writer
 * lock taken (it is only tried), and a commit never overwrites a snapshot
 * slot that still has readers (begin refuses instead). */
#define VTOR_THREAD_TXN_FRAME_(name) uint8_t name
#define VTOR_THREAD_TXN_PUSH_(frame, db) ((void)(frame), (void)(db))
#define VTOR_THREAD_TXN_POP_(frame) ((void)(frame))
#define VTOR_THREAD_IN_TXN_(db) ((void)(db), false)
#endif

/* Whether the superblock the writer works on is the one readers see: after
 * a publication that could not take the snapshot lock it is newer, and the
 * retired blocks of that commit are still reachable from the published one. */
static bool vtor_txn_published_current_(vtor_db_t *db)
{
    uint32_t cur = VTOR_SBSEQ_LOAD(&db->commit_epoch) & 1U;
    return db->committed_sb[cur].commit_seq == db->superblock.commit_seq;
}

static void vtor_txn_release_(vtor_db_t *db)
{
    VTOR_FLAG_STORE(&db->active_writer_, false);
    VTOR_WRITE_RELEASE(&db->writer_lock);
}

/* The rollback proper. With keep_allocated the blocks the transaction took
 * stay out of use: its superblock record may have reached flash, and a
 * restart may bring back the trees that name them. They join the retired
 * blocks and no drain runs before a commit of a later sequence, whose
 * superblock then supersedes that record. */
static void vtor_txn_rollback_keep_(vtor_db_t *db, const vtor_superblock_t *snapshot, uint64_t seq_high_water_snapshot,
                                    bool keep_allocated)
{
    uint64_t floor = db->superblock.seq_floor;
    uint64_t failed_seq = db->superblock.commit_seq;
    size_t w;
    uint32_t i;
    bool locked;
    bool markers_lost = false;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* A cached page may hold the last commit's markers ahead of this
     * transaction's records. It is written without those records (they
     * never reach flash from a pending page, as before the markers waited);
     * when that fails, the markers are placed again by a walk before the
     * next transaction. After a failed program or erase (a commit whose own
     * sealing failed has given its pages up already) no page is programmed
     * again: one may be torn. */
    if (VTOR_RCACHE_COUNT_GET_(&db->rcache.pending_bad_count_) != 0U)
    {
        markers_lost = db->rcache.pending_slots_ != 0U;
    }
    else
    {
        markers_lost = vtor_markers_seal_(db, failed_seq) != VTOR_OK;
    }
#endif
    memcpy(&db->superblock, snapshot, sizeof(db->superblock));
    if (floor > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = floor;
    }
    if (seq_high_water_snapshot > db->seq_high_water)
    {
        db->seq_high_water = seq_high_water_snapshot;
    }
    /* Cached blocks may hold the transaction's appends, pending page bytes
     * included: everything is read again from flash. Readers use the cache
     * meanwhile, so the slots change under its lock. */
    locked = VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache);
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        db->rcache.slots[i].valid = false;
    }
    memset(db->rcache.evicted_, 0, sizeof(db->rcache.evicted_));
    if (locked)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
    for (w = 0U; w < VTOR_ARRAY_LEN(db->alloc_bitmap_txn); w++)
    {
        uint32_t word = db->alloc_bitmap_txn[w];
        if (word == 0U)
        {
            continue;
        }
        if (keep_allocated)
        {
            db->retire_bitmap_aged[w] |= word;
        }
        else
        {
            uint32_t bit;
            for (bit = 0U; bit < 32U; bit++)
            {
                uint64_t id = (uint64_t)w * 32U + bit;
                if ((word & ((uint32_t)1U << bit)) != 0U && id < VTOR_BLOCK_COUNT)
                {
                    vtor_in_use_bitmap_clear_(db, id);
                }
            }
        }
        db->alloc_bitmap_txn[w] = 0U;
    }
    if (keep_allocated && failed_seq > db->last_drain_seq)
    {
        db->last_drain_seq = failed_seq;
    }
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 0U;
    /* Nothing of the transaction gets a commit marker. */
    db->touched_blocks_count = 0U;
    db->touched_overflowed = false;
    /* Live counts the transaction noted may count its own records, which
     * the leaves no longer hold. */
    memset(db->betree_live_, 0, sizeof(db->betree_live_));
    if (markers_lost)
    {
        vtor_touched_ancestors_fill_(db);
        db->touched_overflowed = true;
    }
}

static void vtor_txn_rollback_(vtor_db_t *db, const vtor_superblock_t *snapshot, uint64_t seq_high_water_snapshot)
{
    vtor_txn_rollback_keep_(db, snapshot, seq_high_water_snapshot, false);
}

/* Takes the writer lock as a write transaction begins: it is waited for,
 * but only tried while a reader is registered (its writer may be waiting
 * for that very reader). Without thread identity it is only tried: a nested
 * write on the writer's own thread cannot be told from another thread's.
 * *out_any_reader_active (when given) tells whether a reader was there. */
static bool vtor_writer_lock_take_(vtor_db_t *db, bool *out_any_reader_active)
{
    bool readers = VTOR_QUERY_LOAD(&db->query_count[0]) != 0U || VTOR_QUERY_LOAD(&db->query_count[1]) != 0U;
    if (out_any_reader_active != NULL)
    {
        *out_any_reader_active = readers;
    }
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    if (readers)
    {
        return VTOR_WRITE_TRY_ACQUIRE(&db->writer_lock);
    }
    return VTOR_WRITE_ACQUIRE(&db->writer_lock);
#else
    return VTOR_WRITE_TRY_ACQUIRE(&db->writer_lock);
#endif
}

/* The markers of the last commit are all in. True when a superblock record
 * must now say so: the last one listed no touched blocks (an open would walk
 * every tree), or the markers' walk moved nodes, after which only a full
 * image with current chunks makes the stored bitmap trusted again. */
static bool vtor_sb_log_markers_settled_(vtor_db_t *db)
{
    bool again = (db->sb_log_flags_ & (uint8_t)VTOR_SB_LOG_UNSETTLED) != 0U;
    if ((db->sb_log_flags_ & (uint8_t)VTOR_SB_LOG_UNTRUSTED) != 0U)
    {
        db->sb_log_flags_ =
            (uint8_t)((db->sb_log_flags_ & ~(uint32_t)VTOR_SB_LOG_UNTRUSTED) | (uint32_t)VTOR_SB_LOG_FORCE_FULL);
        again = true;
    }
    return again;
}

/* What a write transaction keeps of its own starts empty: its bitmaps and
 * lists of touched nodes, and the tree's memories of the last one. */
static void vtor_write_txn_state_reset_(vtor_db_t *db)
{
    vtor_txn_bits_reset_(db);
    vtor_touched_ancestors_clear_(db);
    db->sb_log_flags_ = (uint8_t)(db->sb_log_flags_ & ~(uint32_t)VTOR_SB_LOG_LISTED);
    db->debug_last_full_site = 0U;
    db->debug_subtree_growths = 0U;
    db->touched_blocks_count = 0U;
    db->touched_overflowed = false;
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 0U;
    /* Routes, sparse checks and failed joins the writer remembered hold
     * only within their transaction; a leaf's live count (checked against
     * the leaf when used) outlives the commit. */
    {
        uint32_t m;
        for (m = 0U; m < VTOR_BETREE_MEMO_COUNT; m++)
        {
#if !VTOR_COMPACT_CODE
            db->betree_memo_[m].seq = 0U;
#endif
            db->betree_join_miss_[m].leaf = 0U;
            db->betree_hint_[m].block = 0U;
        }
        db->betree_emptied_count_ = 0U;
    }
}

static vtor_status_t vtor_transaction_write_begin_(vtor_db_t *db, vtor_writer_ctx_t *wc)
{
    uint64_t prev_seq;
    uint64_t seq = 0U;
    vtor_status_t st;
    if (!vtor_writer_lock_take_(db, &wc->any_reader_active))
    {
        return VTOR_ERR_BUSY;
    }
    VTOR_FLAG_STORE(&db->active_writer_, true);
    db->writer_owner_ = VTOR_THREAD_ID();
    wc->txn.db = db;
    wc->txn.sb = &db->superblock;
    vtor_assert_superblock_sane_(&wc->txn);
#if VTOR_LOCK_STRATEGY != VTOR_LOCK_MTX && VTOR_LOCK_STRATEGY != VTOR_LOCK_PTHREAD
    /* The commit publishes into the slot readers are not using. Its readers
     * may belong to this very thread, so it is refused, not waited for. */
    if (VTOR_QUERY_LOAD(&db->query_count[(VTOR_SBSEQ_LOAD(&db->commit_epoch) + 1U) & 1U]) != 0U)
    {
        vtor_txn_release_(db);
        return VTOR_ERR_BUSY;
    }
#endif
    /* Markers the last commit could not place are placed before a new
     * sequence exists; until they are, no transaction starts. */
    if (db->touched_blocks_count != 0U || db->touched_overflowed)
    {
        size_t w;
        /* A rolled-back transaction's retirements are dropped: those nodes
         * are still in the trees. What the markers' walk moves is retired
         * for good, and waits for a later record (see the relocation). */
        memset(db->retire_bitmap_txn, 0, sizeof(db->retire_bitmap_txn));
        db->sb_log_flags_ = (uint8_t)(db->sb_log_flags_ & ~(uint32_t)VTOR_SB_LOG_LISTED);
        st = vtor_write_commit_markers_(db);
#if VTOR_PROGRAM_PAGE_SIZE > 0
        /* These markers are late already: they go out now, before blocks
         * that failed are retired below. */
        if (st == VTOR_OK)
        {
            st = vtor_markers_seal_(db, UINT64_MAX);
        }
#endif
        for (w = 0U; w < VTOR_ARRAY_LEN(db->retire_bitmap_aged); w++)
        {
            db->retire_bitmap_aged[w] |= db->retire_bitmap_txn[w];
        }
        if (st != VTOR_OK)
        {
            vtor_txn_release_(db);
            return st;
        }
        db->touched_blocks_count = 0U;
        db->touched_overflowed = false;
        if (vtor_sb_log_markers_settled_(db))
        {
            (void)vtor_superblock_write(db);
        }
    }
    if (vtor_txn_published_current_(db))
    {
        vtor_reclaim_drain_(db);
    }
    vtor_write_txn_state_reset_(db);
    /* A new range of sequences is made durable by a record of its own: an
     * empty commit of the first fresh sequence. Written with the previous
     * sequence instead, it could end a ring block on the same sequence as an
     * older block with the lower floor, and a restart that picked that one
     * would hand out sequences again that failed transactions left on flash. */
    if (db->seq_high_water >= db->superblock.seq_floor && db->seq_high_water < UINT64_MAX)
    {
        uint64_t before = db->superblock.commit_seq;
        db->seq_high_water++;
        db->superblock.commit_seq = db->seq_high_water;
        st = vtor_superblock_write(db);
        if (st != VTOR_OK)
        {
            db->superblock.commit_seq = before;
            memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
            vtor_txn_release_(db);
            return st == VTOR_ERR_OUTCOME_UNKNOWN ? VTOR_ERR_IO : st;
        }
    }
    prev_seq = db->superblock.commit_seq;
    st = vtor_reserve_commit_seq_(db, &seq);
    if (st != VTOR_OK)
    {
        memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
        vtor_txn_release_(db);
        /* A reservation record changes no data: whether it arrived does not matter. */
        return st == VTOR_ERR_OUTCOME_UNKNOWN ? VTOR_ERR_IO : st;
    }
    /* The snapshot is taken after the reservation: its superblock write may
     * have moved the bitmap chunks to new blocks (and freed the old ones),
     * and a rollback must keep naming the chunks flash holds. Blocks it took
     * belong to that durable record, not to the transaction. */
    vtor_txn_alloc_bits_clear_(db);
    memcpy(&wc->snapshot, &db->superblock, sizeof(wc->snapshot));
    wc->snapshot.commit_seq = prev_seq;
    wc->seq_high_water_snapshot = db->seq_high_water;
    db->superblock.commit_seq = seq;
    wc->txn.sb = &db->superblock;
    return VTOR_OK;
}

static vtor_status_t vtor_transaction_write_commit_(vtor_db_t *db, vtor_writer_ctx_t *wc, vtor_status_t user_st)
{
    vtor_txn_t txn = wc->txn;
    vtor_rcache_status_t cst;
    vtor_status_t st;
    bool wildcard = false;
    bool again = false;
    bool flip;
    uint32_t cur;
    uint32_t next;
    uint32_t s;
    if (user_st == VTOR_OK)
    {
        /* Leaves the transaction emptied leave their parents now. */
        user_st = vtor_betree_emptied_flush_all_(&txn);
    }
    if (user_st != VTOR_OK)
    {
        db->betree_emptied_count_ = 0U;
        vtor_txn_rollback_(db, &wc->snapshot, wc->seq_high_water_snapshot);
        if (user_st == VTOR_ERR_FULL && db->debug_last_full_site == 0U)
        {
            db->debug_last_full_site = 61U;
        }
        vtor_txn_release_(db);
        return user_st;
    }
    /* Program-page mode: bytes still held in the cache go to flash first; a
     * superblock must never name a node whose records are not there. */
    cst = vtor_cache_seal_all_dirty_(&db->rcache);
    if (cst != VTOR_CACHE_OK)
    {
#if VTOR_PROGRAM_PAGE_SIZE > 0
        /* Pages whose program failed are not programmed again: given up
         * before the rollback, whose reset keeps the walk asked for. */
        bool gave_up = cst != VTOR_CACHE_ERR_BUSY;
        if (gave_up)
        {
            vtor_markers_give_up_(db);
        }
        vtor_txn_rollback_(db, &wc->snapshot, wc->seq_high_water_snapshot);
        if (gave_up)
        {
            vtor_touched_ancestors_fill_(db);
            db->touched_overflowed = true;
        }
#else
        vtor_txn_rollback_(db, &wc->snapshot, wc->seq_high_water_snapshot);
#endif
        vtor_txn_release_(db);
        return cst == VTOR_CACHE_ERR_BUSY ? VTOR_ERR_BUSY : VTOR_ERR_IO;
    }
    memcpy(db->superblock.marker_stacks, db->marker_stacks_pending, sizeof(db->superblock.marker_stacks));
    db->superblock.marker_stacks_count = db->marker_stacks_pending_count;
    st = vtor_superblock_write(db);
    if (st != VTOR_OK)
    {
        vtor_txn_rollback_keep_(db, &wc->snapshot, wc->seq_high_water_snapshot, st == VTOR_ERR_OUTCOME_UNKNOWN);
        vtor_txn_release_(db);
        return st;
    }
    /* Later records of this transaction need not list its blocks again. */
    db->sb_log_flags_ |= (uint8_t)VTOR_SB_LOG_LISTED;
    /* The record is durable: the transaction is committed. Markers that
     * cannot be written now are finished by the next begin, and a restart
     * stamps them from the trees. */
#if !VTOR_COMPACT_CODE
    vtor_markers_place_cached_leaves_(db);
#endif
    if (vtor_write_commit_markers_(db) == VTOR_OK)
    {
        db->touched_blocks_count = 0U;
        db->touched_overflowed = false;
        again = vtor_sb_log_markers_settled_(db);
    }
    for (s = 0U; s < (uint32_t)db->superblock.marker_stacks_count && s < (uint32_t)VTOR_MARKER_STACK_COUNT; s++)
    {
        uint32_t d;
        bool all_zero = true;
        for (d = 0U; d < (uint32_t)VTOR_BETREE_MAX_DEPTH; d++)
        {
            if (db->superblock.marker_stacks[s].levels[d] != 0U)
            {
                all_zero = false;
                break;
            }
        }
        if (all_zero)
        {
            wildcard = true;
        }
    }
    memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
    db->superblock.marker_stacks_count = 0U;
    if (wildcard || again)
    {
        (void)vtor_superblock_write(db);
    }

    cur = VTOR_SBSEQ_LOAD(&db->commit_epoch);
    next = (cur + 1U) & 1U;
    if (!VTOR_SNAPSHOT_LOCK(db))
    {
        /* Committed but not published: readers keep the older snapshot,
         * which still names the blocks this transaction retired. They wait,
         * retired, and no drain runs until a later publication. */
        size_t w;
        for (w = 0U; w < VTOR_ARRAY_LEN(db->retire_bitmap_aged); w++)
        {
            db->retire_bitmap_aged[w] |= db->retire_bitmap_txn[w];
            db->retire_bitmap_txn[w] = 0U;
            db->alloc_bitmap_txn[w] = 0U;
        }
        vtor_txn_release_(db);
        return VTOR_OK;
    }
    /* Readers copy the snapshot under this lock, so it is replaced in place
     * whoever reads it. Readers move to the other phase only when its last
     * readers have left: the phases then tell which retired blocks a reader
     * may still reach. Only when those blocks take the space the writer
     * needs does the commit wait for that phase to empty. */
    if (vtor_reclaim_space_tight_(db))
    {
        VTOR_SNAPSHOT_WAIT_DRAIN(db, &db->query_count[next]);
    }
    flip = VTOR_QUERY_LOAD(&db->query_count[next]) == 0U;
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_ENTER(&db->sb_publish_guard_);
#endif
    memcpy(&db->committed_sb[flip ? next : cur & 1U], &db->superblock, sizeof(db->committed_sb[0]));
    if (flip)
    {
        VTOR_SBSEQ_STORE(&db->commit_epoch, cur + 1U);
    }
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_EXIT(&db->sb_publish_guard_);
#endif
    VTOR_SNAPSHOT_UNLOCK(db);
    /* Readers registered before the publication may still walk the retired
     * blocks: they are freed once no reader can reach them, at this or a
     * later begin or publication. */
    vtor_reclaim_after_publish_(db, flip);
    vtor_assert_db_sane_(&txn);
    vtor_txn_release_(db);
    return VTOR_OK;
}

vtor_status_t vtor_transaction_write(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx)
{
    vtor_writer_ctx_t wc;
    VTOR_THREAD_TXN_FRAME_(frame);
    vtor_status_t st;
    if (db == NULL || fn == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return VTOR_ERR_PARAM;
    }
    if (vtor_in_own_corruption_fn_(db) || VTOR_THREAD_IN_TXN_(db))
    {
        return VTOR_ERR_PARAM;
    }
    st = vtor_transaction_write_begin_(db, &wc);
    if (st != VTOR_OK)
    {
        return st;
    }
    VTOR_THREAD_TXN_PUSH_(frame, db);
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_ENTER(&db->writer_guard_);
#endif
    st = fn(&wc.txn, user_ctx);
#if VTOR_WITH_INTERNAL_ASSERTS
    VTOR_CONCURRENT_GUARD_EXIT(&db->writer_guard_);
#endif
    VTOR_THREAD_TXN_POP_(frame);
    return vtor_transaction_write_commit_(db, &wc, st);
}
