/* repair/machine.c: the repair phase machine: vtor_repair_step does one
 * bounded unit of a repair pass and vtor_repair_full runs one whole pass (in
 * vtor_runtime.c, after the index verification).
 * Holes: none. */
#include "repair/index_verify.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Repair: phase machine ----------------------------------------------------------- */

/* Damage a unit found and dealt with (and reported where that is due) is no
 * failure of the repair call. */
static vtor_status_t vtor_repair_fold_status_(vtor_status_t st)
{
    return st == VTOR_ERR_CORRUPT ? VTOR_OK : st;
}

/* Deletes the rows the tree walk condemned, each in a write transaction of
 * its own (so never with the writer lock held), which deletes the row only
 * while it still holds what the walk found; the loss is reported once the
 * delete committed. A row a writer replaced or deleted since
 * (VTOR_ERR_NOT_FOUND) leaves the queue: a later pass judges it again. A
 * delete that fails stays queued for the next step, and its status is
 * returned: a repair that returns VTOR_OK leaves no condemned row behind. */
static vtor_status_t vtor_repair_drain_pending_deletes_(vtor_db_t *db)
{
    uint32_t n = db->repair_pending_delete_count_;
    uint32_t kept = 0U;
    uint32_t i;
    vtor_status_t result = VTOR_OK;
    if (n > VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE)
    {
        n = VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE;
    }
    for (i = 0U; i < n; i++)
    {
        const vtor_repair_pending_delete_t *e = &db->repair_pending_delete_queue_[i];
        uint8_t klen = e->klen <= VTOR_BETREE_MAX_PIVOT_BYTES ? e->klen : (uint8_t)VTOR_BETREE_MAX_PIVOT_BYTES;
        vtor_status_t st;
        db->repair_delete_finding_ = e;
        st = vtor_repair_delete_row_(db, e->table_id, e->key, klen);
        db->repair_delete_finding_ = NULL;
        if (st == VTOR_OK)
        {
            vtor_repair_walk_report_(db, e->table_id, e->block_id);
        }
        else if (st != VTOR_ERR_NOT_FOUND)
        {
            if (kept != i)
            {
                db->repair_pending_delete_queue_[kept] = *e;
            }
            kept++;
            if (result == VTOR_OK)
            {
                result = st;
            }
        }
    }
    db->repair_pending_delete_count_ = kept;
    return result;
}

/* Scrubs the blocks the cache found damaged since the last call. The list
 * is copied out under the cache lock and scrubbed after it is released; a
 * busy cache leaves it for a later call. */
static void vtor_repair_drain_known_corrupt_(vtor_db_t *db)
{
    uint64_t ids[VTOR_KNOWN_CORRUPT_RING_CAP];
    uint32_t n;
    uint32_t i;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return;
    }
    n = db->known_corrupt_count_;
    if (n > VTOR_KNOWN_CORRUPT_RING_CAP)
    {
        n = VTOR_KNOWN_CORRUPT_RING_CAP;
    }
    for (i = 0U; i < n; i++)
    {
        ids[i] = db->known_corrupt_blocks_[i];
    }
    db->known_corrupt_count_ = 0U;
    VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    for (i = 0U; i < n; i++)
    {
        uint64_t next = 0U;
        if (ids[i] >= VTOR_METADATA_BLOCKS && ids[i] < VTOR_BLOCK_COUNT)
        {
            (void)vtor_repair_step_block_group(db, ids[i], &next);
        }
    }
}

/* Which active blocks of the superblock ring lag: the active blocks take
 * every ring record in lockstep, so a copy that cannot be read, or that ends
 * on an older record or a shorter run than another, was damaged. Runs with
 * the writer lock held (no commit writes the ring meanwhile); each block is
 * read from the device. False when the cache is busy (nothing is known). */
static bool vtor_repair_ring_lagging_(vtor_db_t *db, bool lag[VTOR_SB_ACTIVE], bool *out_any)
{
    uint32_t counts[VTOR_SB_ACTIVE];
    uint64_t seqs[VTOR_SB_ACTIVE];
    bool read[VTOR_SB_ACTIVE];
    uint32_t best_count = 0U;
    uint64_t best_seq = 0U;
    uint32_t i;
    *out_any = false;
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        uint8_t b = db->sb_blocks_state.active_set[i];
        counts[i] = 0U;
        seqs[i] = 0U;
        read[i] = false;
        lag[i] = false;
        if (b == (uint8_t)VTOR_SB_SLOT_NONE || (uint32_t)b >= (uint32_t)VTOR_SB_TOTAL)
        {
            continue;
        }
        if (vtor_cache_invalidate(&db->rcache, (uint64_t)b) != VTOR_CACHE_OK)
        {
            return false;
        }
        read[i] = vtor_sb_ring_last_(db, b, &counts[i], &seqs[i]);
        if (read[i] && (seqs[i] > best_seq || (seqs[i] == best_seq && counts[i] > best_count)))
        {
            best_seq = seqs[i];
            best_count = counts[i];
        }
    }
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        uint8_t b = db->sb_blocks_state.active_set[i];
        if (b == (uint8_t)VTOR_SB_SLOT_NONE || (uint32_t)b >= (uint32_t)VTOR_SB_TOTAL)
        {
            continue;
        }
        lag[i] = !read[i] || seqs[i] != best_seq || counts[i] != best_count;
        *out_any = *out_any || lag[i];
    }
    return true;
}

/* The scrub of the superblock ring. A lagging active block is left out of
 * the active set inside a write transaction of its own, so its commit
 * writes the full image into fresh ring blocks: every copy is whole again.
 * The repair is reported once it is committed. */
static vtor_status_t vtor_repair_scrub_ring_(vtor_db_t *db)
{
    vtor_writer_ctx_t wc;
    bool lag[VTOR_SB_ACTIVE];
    uint64_t lagging_ids[VTOR_SB_ACTIVE];
    bool any = false;
    bool known;
    uint32_t i;
    vtor_status_t st;
    if (!vtor_scrub_lock_(db))
    {
        return VTOR_ERR_BUSY;
    }
    known = vtor_repair_ring_lagging_(db, lag, &any);
    vtor_scrub_unlock_(db);
    if (!known)
    {
        return VTOR_ERR_BUSY;
    }
    if (!any)
    {
        return VTOR_OK;
    }
    st = vtor_transaction_write_begin_(db, &wc);
    if (st != VTOR_OK)
    {
        return st;
    }
    /* Another commit may have rotated the ring since: look again. */
    known = vtor_repair_ring_lagging_(db, lag, &any);
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        lagging_ids[i] = 0U;
        if (known && lag[i])
        {
            lagging_ids[i] = (uint64_t)db->sb_blocks_state.active_set[i];
            db->sb_blocks_state.active_set[i] = (uint8_t)VTOR_SB_SLOT_NONE;
        }
    }
    st = vtor_transaction_write_commit_(db, &wc, known ? VTOR_OK : VTOR_ERR_BUSY);
    if (st == VTOR_OK)
    {
        for (i = 0U; i < VTOR_SB_ACTIVE; i++)
        {
            if (known && lag[i])
            {
                vtor_corruption_report_(db, VTOR_CORRUPTION_REPLICA_REPAIRED, VTOR_TABLE_NONE, lagging_ids[i],
                                        (uint8_t)i);
            }
        }
    }
    return st;
}

/* Whether the caller's own thread has a transaction open on db: repair
 * would then wait for itself. Without thread identity the writer mark is
 * all there is. */
static bool vtor_repair_own_txn_open_(vtor_db_t *db)
{
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    return VTOR_THREAD_IN_TXN_(db);
#else
    return VTOR_FLAG_LOAD(&db->active_writer_);
#endif
}

/* Takes the writer lock for the walk. Transactions of the caller's own
 * thread were refused before, so under the strategies with thread identity
 * the lock is waited for; otherwise it is only tried while a reader is
 * registered (its writer may be waiting for that very reader). */
static bool vtor_repair_lock_(vtor_db_t *db)
{
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    return VTOR_WRITE_ACQUIRE(&db->writer_lock);
#else
    if (VTOR_QUERY_LOAD(&db->query_count[0]) != 0U || VTOR_QUERY_LOAD(&db->query_count[1]) != 0U)
    {
        return VTOR_WRITE_TRY_ACQUIRE(&db->writer_lock);
    }
    return VTOR_WRITE_ACQUIRE(&db->writer_lock);
#endif
}

/* Up to VTOR_RECOVER_BLOCK_GROUPS_PER_CALL walk steps, entered with the
 * writer lock held and the writer mark set. *out_lock_held tells whether
 * that is still so on return: a dead node's drop gives the lock up for its
 * own transaction and may fail to take it back. When the walk has finished
 * every table, the pass moves on to the rebuilds. */
static vtor_status_t vtor_repair_step_locked_(vtor_db_t *db, bool *out_lock_held)
{
    vtor_txn_t txn;
    uint32_t i;
    *out_lock_held = true;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_) || db->init_magic != VTOR_INIT_MAGIC);
    for (i = 0U; i < VTOR_RECOVER_BLOCK_GROUPS_PER_CALL; i++)
    {
        vtor_status_t st;
        if (db->repair_phase != (uint8_t)VTOR_REPAIR_PHASE_WALK)
        {
            break;
        }
        st = vtor_repair_walk_step_(db, out_lock_held);
        if (db->repair_phase == (uint8_t)VTOR_REPAIR_PHASE_DONE)
        {
            db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_REBUILD_PRESENT;
            db->repair_rebuild_idx = 0U;
            db->repair_rebuild_count = 0U;
        }
        if (st != VTOR_OK || !*out_lock_held)
        {
            return st;
        }
    }
    txn.db = db;
    txn.sb = &db->superblock;
    vtor_assert_db_sane_(&txn);
    return VTOR_OK;
}

/* The walk restarts from the first table. */
static void vtor_repair_restart_walk_(vtor_db_t *db)
{
    db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_WALK;
    db->repair_cursor = (uint64_t)VTOR_METADATA_BLOCKS;
    db->repair_walk_table_idx = 0U;
    db->repair_walk_depth = 0U;
    db->repair_walk_leaf_record_idx = 0U;
}

/* What both entry points check first: a bad handle and a call from the
 * corruption callback are refused; inside a transaction of the caller's own
 * thread the repair would wait for itself, so in_own_txn is the answer.
 * VTOR_DONE: the call goes on. */
static vtor_status_t vtor_repair_entry_(vtor_db_t *db, vtor_status_t in_own_txn)
{
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC || vtor_in_own_corruption_fn_(db))
    {
        return VTOR_ERR_PARAM;
    }
    return vtor_repair_own_txn_open_(db) ? in_own_txn : VTOR_DONE;
}

vtor_status_t vtor_repair_step(vtor_db_t *db)
{
    vtor_status_t st = vtor_repair_entry_(db, VTOR_OK);
    if (st != VTOR_DONE)
    {
        return st;
    }
    st = VTOR_OK;
    vtor_repair_drain_known_corrupt_(db);
    /* A table tree was found damaged (or a bad block retired): its
     * structure is walked again before anything else. */
    if (VTOR_FLAG_LOAD(&db->retire_pending_remap_))
    {
        VTOR_FLAG_STORE(&db->retire_pending_remap_, false);
        vtor_repair_restart_walk_(db);
    }
    if (db->repair_phase == (uint8_t)VTOR_REPAIR_PHASE_DONE)
    {
        db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS;
    }
    switch (db->repair_phase)
    {
    case VTOR_REPAIR_PHASE_DRAIN_REBUILDS:
        st = vtor_repair_drain_rebuilds_step_(db);
        break;
    case VTOR_REPAIR_PHASE_SCRUB:
    {
        uint32_t i;
        if (db->repair_cursor < (uint64_t)VTOR_METADATA_BLOCKS)
        {
            db->repair_cursor = (uint64_t)VTOR_METADATA_BLOCKS;
        }
        for (i = 0U; i < VTOR_RECOVER_BLOCK_GROUPS_PER_CALL; i++)
        {
            uint64_t next = db->repair_cursor + 1U;
            if (db->repair_cursor >= (uint64_t)VTOR_BLOCK_COUNT)
            {
                /* The data blocks are done; the ring's copies last. */
                st = vtor_repair_scrub_ring_(db);
                vtor_repair_restart_walk_(db);
                break;
            }
            st = vtor_repair_step_block_group(db, db->repair_cursor, &next);
            /* The cursor moves on whatever the outcome, and never back. */
            db->repair_cursor = next > db->repair_cursor ? next : db->repair_cursor + 1U;
            if (st != VTOR_OK)
            {
                break;
            }
        }
        break;
    }
    case VTOR_REPAIR_PHASE_REBUILD_PRESENT:
        st = vtor_repair_rebuild_present_step_(db);
        break;
    case VTOR_REPAIR_PHASE_INDEX_VERIFY:
        st = vtor_repair_index_verify_step_(db);
        break;
    default:
    {
        bool held = true;
        /* Any other value is the walk. */
        db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_WALK;
        if (!vtor_repair_lock_(db))
        {
            return VTOR_ERR_BUSY;
        }
        VTOR_FLAG_STORE(&db->active_writer_, true);
        db->writer_owner_ = VTOR_THREAD_ID();
        st = vtor_repair_step_locked_(db, &held);
        /* A lock a drop could not take back is not released again. */
        if (held)
        {
            VTOR_FLAG_STORE(&db->active_writer_, false);
            VTOR_WRITE_RELEASE(&db->writer_lock);
        }
        break;
    }
    }
    /* Outside the writer lock: each delete is a write transaction. A
     * delete that failed is no damage dealt with: it is not folded. */
    {
        vtor_status_t dst = vtor_repair_drain_pending_deletes_(db);
        st = vtor_repair_fold_status_(st);
        return st != VTOR_OK ? st : dst;
    }
}

/* Where a pass stands, to tell a step that moved it from one that did not. */
typedef struct
{
    uint64_t cursor;
    uint32_t walk_table;
    uint32_t walk_depth;
    uint32_t walk_leaf;
    uint32_t walk_pivot;
    uint32_t rebuild_idx;
    uint32_t drain_idx;
    uint32_t drain_fk;
    uint32_t verify_idx;
    uint32_t verify_kl;
    uint8_t verify_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t phase;
} vtor_repair_progress_t;

static void vtor_repair_progress_take_(const vtor_db_t *db, vtor_repair_progress_t *p)
{
    memset(p, 0, sizeof(*p));
    p->phase = db->repair_phase;
    p->cursor = db->repair_cursor;
    p->walk_table = (uint32_t)db->repair_walk_table_idx;
    p->walk_depth = (uint32_t)db->repair_walk_depth;
    p->walk_leaf = (uint32_t)db->repair_walk_leaf_record_idx;
    if (db->repair_walk_depth > 0U && db->repair_walk_depth <= VTOR_BETREE_MAX_DEPTH)
    {
        p->walk_pivot = db->repair_walk_next_pivot_idx[db->repair_walk_depth - 1U];
    }
    p->rebuild_idx = db->repair_rebuild_idx;
    p->drain_idx = db->repair_drain_idx_cursor;
    p->drain_fk = db->repair_drain_fk_cursor;
    p->verify_idx = db->repair_verify_table_idx;
    /* The saved key of a long index verification moves it on too. */
    p->verify_kl = db->repair_verify_last_kl;
    if (p->verify_kl <= VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        memcpy(p->verify_key, db->repair_verify_last_key, p->verify_kl);
    }
}

vtor_status_t vtor_repair_full(vtor_db_t *db)
{
    vtor_status_t worst = VTOR_OK;
    vtor_repair_progress_t seen;
    vtor_repair_progress_t now;
    uint64_t steps = 0U;
    uint64_t verify_steps = 0U;
    uint64_t stalled = 0U;
    /* A healthy pass fits in these: the scrub takes a call per 8 blocks and
     * the walk 8 steps per call; the index verification, 8 entries per
     * call, is bounded by the entries the device can hold (each takes more
     * than 8 bytes) and counted apart. */
    const uint64_t step_cap = (uint64_t)VTOR_BLOCK_COUNT * 16U;
    const uint64_t verify_cap = (uint64_t)VTOR_BLOCK_COUNT * ((uint64_t)VTOR_BLOCK_SIZE / 64U + 1U);
    const uint64_t stall_limit = (uint64_t)VTOR_BLOCK_COUNT * 2U;
    vtor_status_t entry = vtor_repair_entry_(db, VTOR_ERR_BUSY);
    if (entry != VTOR_DONE)
    {
        return entry;
    }
    db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS;
    db->repair_cursor = (uint64_t)VTOR_METADATA_BLOCKS;
    db->repair_walk_table_idx = 0U;
    db->repair_walk_depth = 0U;
    db->repair_walk_leaf_record_idx = 0U;
    db->repair_rebuild_idx = 0U;
    db->repair_rebuild_count = 0U;
    db->repair_drain_idx_cursor = 0U;
    db->repair_drain_fk_cursor = 0U;
    db->repair_verify_table_idx = 0U;
    db->repair_verify_last_kl = 0U;
    vtor_repair_progress_take_(db, &seen);
    while (db->repair_phase != (uint8_t)VTOR_REPAIR_PHASE_DONE)
    {
        /* Without thread identity a step leaves the work to any open write
         * transaction: that is a busy step, not one without progress. */
        vtor_status_t st = vtor_repair_own_txn_open_(db) ? VTOR_ERR_BUSY : vtor_repair_step(db);
        bool moved;
        bool verified_on;
        if (st != VTOR_OK && worst == VTOR_OK)
        {
            worst = st;
        }
        vtor_repair_progress_take_(db, &now);
        moved = memcmp(&now, &seen, sizeof(now)) != 0;
        verified_on = moved && now.phase == (uint8_t)VTOR_REPAIR_PHASE_INDEX_VERIFY
                      && seen.phase == (uint8_t)VTOR_REPAIR_PHASE_INDEX_VERIFY && now.verify_idx == seen.verify_idx;
        if (!moved)
        {
            stalled++;
        }
        else
        {
            stalled = 0U;
            memcpy(&seen, &now, sizeof(seen));
        }
        if (verified_on)
        {
            verify_steps++;
        }
        else
        {
            steps++;
        }
        if (stalled > stall_limit || steps > step_cap || verify_steps > verify_cap)
        {
            if (worst == VTOR_OK)
            {
                worst = VTOR_ERR_CORRUPT;
            }
            db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DONE;
            break;
        }
    }
    if (worst == VTOR_OK && vtor_repair_lock_(db))
    {
        vtor_txn_t txn;
        VTOR_FLAG_STORE(&db->active_writer_, true);
        db->writer_owner_ = VTOR_THREAD_ID();
        txn.db = db;
        txn.sb = &db->superblock;
        vtor_assert_db_sane_(&txn);
        VTOR_FLAG_STORE(&db->active_writer_, false);
        VTOR_WRITE_RELEASE(&db->writer_lock);
    }
    return worst;
}
