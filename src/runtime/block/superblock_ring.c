/* block/superblock_ring.c: the superblock ring (in vtor_block.c): format, finding
 * the newest state, commits, rotation of the active set.
 * Holes: none. */
#include "block/cache.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Superblock ring ------------------------------------------------------ */
/* Ring blocks are logical blocks 0 .. VTOR_SB_TOTAL - 1, one replica each, owner
 * VTOR_OWNER_SB. Record 0 of a ring block is a full image, later records are
 * whatever the superblock code commits; the newest block is the one whose last
 * record carries the highest commit sequence. */

static vtor_rcache_status_t vtor_sb_block_seed_(vtor_rcache_t *cache, uint8_t block_index, const void *state, uint16_t state_len, uint64_t commit_seq);
static vtor_rcache_status_t vtor_sb_block_append_(vtor_rcache_t *cache, uint8_t block_index, uint8_t record_type, const void *payload, uint16_t payload_len, uint64_t commit_seq);
static vtor_rcache_status_t vtor_sb_allocate_next_(vtor_rcache_t *cache, vtor_sb_blocks_state_t *state, uint8_t out_blocks[VTOR_SB_ACTIVE]);
static void vtor_sb_block_invalidate_(vtor_rcache_t *cache, uint8_t block_index);
static vtor_rcache_status_t vtor_sb_block_void_(vtor_rcache_t *cache, uint8_t block_index, uint64_t commit_seq);

static void vtor_sb_block_ref_(uint8_t block_index, vtor_block_ref_t *ref)
{
    memset(ref, 0, sizeof(*ref));
    ref->replicas[0] = (uint64_t)block_index;
}

static bool vtor_sb_is_active_(const vtor_sb_blocks_state_t *state, uint8_t block_index)
{
    uint32_t i;
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        if (state->active_set[i] != VTOR_SB_SLOT_NONE && state->active_set[i] == block_index)
        {
            return true;
        }
    }
    return false;
}

static bool vtor_sb_block_is_dead_(const vtor_rcache_t *cache, uint8_t block_index)
{
    return vtor_bad_block_bitmap_test(cache->bad_block_bitmap, vtor_logical_to_physical_block((uint64_t)block_index));
}

static vtor_rcache_status_t vtor_sb_allocate_next_(vtor_rcache_t *cache, vtor_sb_blocks_state_t *state, uint8_t out_blocks[VTOR_SB_ACTIVE])
{
    uint32_t picked = 0U;
    uint32_t tries;
    uint8_t cursor = state->alloc_cursor;
    for (tries = 0U; tries < VTOR_SB_TOTAL && picked < VTOR_SB_ACTIVE; tries++)
    {
        uint8_t candidate = cursor;
        cursor = (uint8_t)(((uint32_t)cursor + 1U) % VTOR_SB_TOTAL);
        if (vtor_sb_is_active_(state, candidate) || vtor_sb_block_is_dead_(cache, candidate))
        {
            continue;
        }
        out_blocks[picked] = candidate;
        picked++;
    }
    if (picked < VTOR_SB_ACTIVE)
    {
        return VTOR_CACHE_ERR_FULL;
    }
    state->alloc_cursor = cursor;
    return VTOR_CACHE_OK;
}

/* The highest sequence a ring block's last record carries: what the
 * newest-block search would open. 0 on a blank ring; an error when a ring
 * block that may hold a record cannot be read. */
/* The sequence of a ring block's last record; 0 for a retired or empty
 * block. A block that cannot be read is an I/O error (busy stays busy). */
static vtor_rcache_status_t vtor_sb_block_last_seq_(vtor_rcache_t *cache, uint8_t block_index, uint64_t *out_seq)
{
    uint32_t count = 0U;
    uint64_t last = 0U;
    vtor_rcache_status_t st = VTOR_CACHE_OK;
    if (!vtor_sb_block_is_dead_(cache, block_index))
    {
        st = vtor_sb_block_last_(cache, block_index, &count, &last);
    }
    *out_seq = count > 0U ? last : 0U;
    return (st == VTOR_CACHE_OK || st == VTOR_CACHE_ERR_BUSY) ? st : VTOR_CACHE_ERR_IO;
}

vtor_rcache_status_t vtor_sb_blocks_newest_seq(vtor_rcache_t *cache, uint64_t *out_seq)
{
    uint32_t i;
    if (cache == NULL || out_seq == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    *out_seq = 0U;
    for (i = 0U; i < VTOR_SB_TOTAL; i++)
    {
        uint64_t last = 0U;
        vtor_rcache_status_t st = vtor_sb_block_last_seq_(cache, (uint8_t)i, &last);
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        if (last > *out_seq)
        {
            *out_seq = last;
        }
    }
    return VTOR_CACHE_OK;
}

/* Writes a new ring. With commit_seq above every sequence on the ring, a
 * power cut at any point leaves either the database the ring held, as it
 * was, or the new one: the blocks holding the old newest record stay until a
 * new image is in place, and every other block goes first, so no older state
 * of the old database can come back. With a lower commit_seq every old block
 * goes before the new images are written. */
vtor_rcache_status_t vtor_sb_blocks_format(vtor_rcache_t *cache, const void *state, uint16_t state_len, uint64_t commit_seq, vtor_sb_blocks_state_t *out_state)
{
    bool keep[VTOR_SB_TOTAL];
    uint64_t newest = 0U;
    uint32_t picked = 0U;
    uint32_t cursor = 0U;
    uint32_t i;
    vtor_rcache_status_t st;
    if (cache == NULL || out_state == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    st = vtor_sb_blocks_newest_seq(cache, &newest);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    for (i = 0U; i < VTOR_SB_TOTAL; i++)
    {
        uint64_t last = 0U;
        keep[i] = false;
        if (newest == 0U || newest >= commit_seq)
        {
            continue;
        }
        st = vtor_sb_block_last_seq_(cache, (uint8_t)i, &last);
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        keep[i] = last == newest;
    }
    /* No image of an earlier database may win the newest-block search. */
    for (i = 0U; i < VTOR_SB_TOTAL; i++)
    {
        if (!keep[i])
        {
            vtor_sb_block_invalidate_(cache, (uint8_t)i);
        }
    }
    /* A block that could be neither erased nor closed must hold nothing newer
     * than the new ring (ties go to the lower index, the new ring's); one
     * that cannot even be read might, so the format fails rather than let an
     * older database come back. */
    for (i = 0U; i < VTOR_SB_TOTAL; i++)
    {
        uint64_t last = 0U;
        if (keep[i])
        {
            continue;
        }
        st = vtor_sb_block_last_seq_(cache, (uint8_t)i, &last);
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        if (last > commit_seq)
        {
            return VTOR_CACHE_ERR_IO;
        }
    }
    for (i = 0U; i < VTOR_SB_TOTAL && picked < VTOR_SB_ACTIVE; i++)
    {
        if (keep[i] || vtor_sb_block_is_dead_(cache, (uint8_t)i))
        {
            continue;
        }
        st = vtor_sb_block_seed_(cache, (uint8_t)i, state, state_len, commit_seq);
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        out_state->active_set[picked] = (uint8_t)i;
        picked++;
        cursor = (i + 1U) % VTOR_SB_TOTAL;
    }
    if (picked < VTOR_SB_ACTIVE)
    {
        return VTOR_CACHE_ERR_FULL;
    }
    /* The new ring stands: the old newest state goes now. */
    for (i = 0U; i < VTOR_SB_TOTAL; i++)
    {
        if (keep[i])
        {
            vtor_sb_block_invalidate_(cache, (uint8_t)i);
        }
    }
    out_state->alloc_cursor = (uint8_t)cursor;
    out_state->commit_seq = commit_seq;
    return VTOR_CACHE_OK;
}

/* The record type codes a ring block may begin with. */
static bool vtor_sb_byte0_is_live_(uint8_t b)
{
    return b == (uint8_t)VTOR_REC_SB_INIT || b == (uint8_t)VTOR_REC_SB_DELTA || b == (uint8_t)VTOR_REC_BITMAP_CHUNK ||
           b == (uint8_t)VTOR_REC_LEAF_INSERT || b == (uint8_t)VTOR_REC_LEAF_INSERT_OVF || b == (uint8_t)VTOR_REC_LEAF_DELETE ||
           b == (uint8_t)VTOR_REC_INTERNAL_PIVOT || b == (uint8_t)VTOR_REC_OVF_CHUNK || b == (uint8_t)VTOR_REC_COMMIT_MARKER ||
           b == (uint8_t)VTOR_REC_BB_CONT || b == (uint8_t)VTOR_REC_BB_ENTRIES;
}

/* Makes a stale ring block hold no record: erase it, and when that does not
 * leave it clean, program zeros over its first record type (programming 0xFF
 * could not change bits that are already programmed). Works under the cache
 * lock because it drops the block's slot and borrows scratch_a. */
static void vtor_sb_block_invalidate_(vtor_rcache_t *cache, uint8_t block_index)
{
    uint64_t p = vtor_logical_to_physical_block((uint64_t)block_index);
    vtor_rcache_slot_t *slot;
    uint8_t probe;
    uint32_t w;
    if (!VTOR_RCACHE_LOCK_ACQUIRE(cache))
    {
        return;
    }
    slot = vtor_cache_find_slot_(cache, (uint64_t)block_index);
    if (slot != NULL)
    {
        vtor_rcache_free_slot_(cache, slot);
    }
    probe = 0U;
    if (cache->read_fn(p, 0U, &probe, 1U, cache->io_ctx) == 0 && !vtor_sb_byte0_is_live_(probe))
    {
        VTOR_RCACHE_LOCK_RELEASE(cache);
        return;
    }
    (void)cache->erase_fn(p, cache->io_ctx);
    probe = 0U;
    if (cache->read_fn(p, 0U, &probe, 1U, cache->io_ctx) == 0 && !vtor_sb_byte0_is_live_(probe))
    {
        VTOR_RCACHE_LOCK_RELEASE(cache);
        return;
    }
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* Page 0 is programmed already and must not be programmed again. Close
     * the block instead with a record of sequence 0 on its next erased page:
     * its last record is then older than any ring write, so the block never
     * wins the newest-block search, and its type is no superblock record. */
    (void)w;
    VTOR_RCACHE_LOCK_RELEASE(cache);
    {
        vtor_block_ref_t ref;
        vtor_sb_block_ref_(block_index, &ref);
        (void)vtor_cache_append_record(cache, &ref, 1U, VTOR_OWNER_SB, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 0U, NULL);
        vtor_cache_invalidate(cache, (uint64_t)block_index);
    }
#else
    w = 16U;
    memset(cache->scratch_a, 0x00, w);
    (void)cache->write_fn(p, 0U, cache->scratch_a, w, cache->io_ctx);
    VTOR_RCACHE_LOCK_RELEASE(cache);
#endif
}

static vtor_rcache_status_t vtor_sb_block_seed_(vtor_rcache_t *cache, uint8_t block_index, const void *state, uint16_t state_len, uint64_t commit_seq)
{
    vtor_block_ref_t ref;
    vtor_rcache_status_t st;
    vtor_sb_block_ref_(block_index, &ref);
    st = vtor_cache_init_block(cache, &ref, 1U, VTOR_OWNER_SB);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    return vtor_cache_append_record(cache, &ref, 1U, VTOR_OWNER_SB, (uint8_t)VTOR_REC_SB_INIT, state, state_len, commit_seq, NULL);
}

static vtor_rcache_status_t vtor_sb_block_append_(vtor_rcache_t *cache, uint8_t block_index, uint8_t record_type, const void *payload, uint16_t payload_len, uint64_t commit_seq)
{
    vtor_block_ref_t ref;
    vtor_sb_block_ref_(block_index, &ref);
    return vtor_cache_append_record(cache, &ref, 1U, VTOR_OWNER_SB, record_type, payload, payload_len, commit_seq, NULL);
}

/* The record count of a ring block and the sequence of its last record, read
 * from the medium, as the newest-block search sees them: a record followed by
 * a commit marker of the same sequence was voided by a failed write's commit,
 * so both are left out. A block with no record gives count 0. */
vtor_rcache_status_t vtor_sb_block_last_(vtor_rcache_t *cache, uint8_t block_index, uint32_t *out_count, uint64_t *out_seq)
{
    vtor_block_ref_t ref;
    uint32_t count = 0U;
    uint8_t type = 0U;
    uint64_t seq = 0U;
    vtor_rcache_status_t st;
    vtor_sb_block_ref_(block_index, &ref);
    *out_count = 0U;
    *out_seq = 0U;
    st = vtor_cache_record_count(cache, &ref, 1U, VTOR_OWNER_SB, &count);
    if (st != VTOR_CACHE_OK || count == 0U)
    {
        return st;
    }
    st = vtor_cache_read_record(cache, &ref, 1U, VTOR_OWNER_SB, count - 1U, &type, NULL, 0U, NULL, &seq);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    if (type == (uint8_t)VTOR_REC_COMMIT_MARKER && count >= 2U)
    {
        uint64_t before = 0U;
        st = vtor_cache_read_record(cache, &ref, 1U, VTOR_OWNER_SB, count - 2U, NULL, NULL, 0U, NULL, &before);
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        if (before == seq)
        {
            count -= 2U;
            seq = 0U;
            if (count > 0U)
            {
                st = vtor_cache_read_record(cache, &ref, 1U, VTOR_OWNER_SB, count - 1U, NULL, NULL, 0U, NULL, &seq);
                if (st != VTOR_CACHE_OK)
                {
                    return st;
                }
            }
        }
    }
    *out_count = count;
    *out_seq = seq;
    return VTOR_CACHE_OK;
}

/* Makes sure a ring record of commit_seq whose write was reported failed can
 * never be taken after a restart: the block is read back from the medium, and
 * when the record is there it is voided by a commit marker of the same
 * sequence. VTOR_CACHE_ERR_OUTCOME_UNKNOWN when the block cannot be read or
 * the marker does not hold. */
static vtor_rcache_status_t vtor_sb_block_void_(vtor_rcache_t *cache, uint8_t block_index, uint64_t commit_seq)
{
    vtor_block_ref_t ref;
    uint32_t attempt;
    vtor_sb_block_ref_(block_index, &ref);
    for (attempt = 0U;; attempt++)
    {
        uint32_t count = 0U;
        uint64_t last = 0U;
        if (vtor_cache_invalidate(cache, (uint64_t)block_index) != VTOR_CACHE_OK ||
            vtor_sb_block_last_(cache, block_index, &count, &last) != VTOR_CACHE_OK)
        {
            return VTOR_CACHE_ERR_OUTCOME_UNKNOWN;
        }
        if (count == 0U || last != commit_seq)
        {
            return VTOR_CACHE_OK;
        }
        if (attempt == 2U)
        {
            return VTOR_CACHE_ERR_OUTCOME_UNKNOWN;
        }
        (void)vtor_cache_append_record(cache, &ref, 1U, VTOR_OWNER_SB, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, commit_seq, NULL);
    }
}

/* Voids the record of commit_seq on every listed block whose write failed;
 * the failure st becomes VTOR_CACHE_ERR_OUTCOME_UNKNOWN when one cannot be. */
static vtor_rcache_status_t vtor_sb_void_failed_(vtor_rcache_t *cache, const uint8_t *blocks, const bool *failed, uint32_t n, uint64_t commit_seq, vtor_rcache_status_t st)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        if (failed[i] && blocks[i] != (uint8_t)VTOR_SB_SLOT_NONE && vtor_sb_block_void_(cache, blocks[i], commit_seq) != VTOR_CACHE_OK)
        {
            st = VTOR_CACHE_ERR_OUTCOME_UNKNOWN;
        }
    }
    return st;
}

/* Seeds fresh blocks with the full image. Once one of them holds it the image
 * is durable (the newest-block search would find it), so the rotation counts
 * as done; blocks that failed leave their slot empty and the next commit
 * rotates again. */
static vtor_rcache_status_t vtor_sb_rotate_internal_(vtor_rcache_t *cache, vtor_sb_blocks_state_t *state, const void *state_payload, uint16_t state_len, uint64_t commit_seq)
{
    uint8_t fresh[VTOR_SB_ACTIVE];
    uint8_t next_set[VTOR_SB_ACTIVE];
    bool failed_io[VTOR_SB_ACTIVE];
    uint32_t seeded = 0U;
    uint32_t i;
    vtor_rcache_status_t first_fail = VTOR_CACHE_OK;
    vtor_rcache_status_t st = vtor_sb_allocate_next_(cache, state, fresh);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        st = vtor_sb_block_seed_(cache, fresh[i], state_payload, state_len, commit_seq);
        failed_io[i] = st == VTOR_CACHE_ERR_IO;
        if (st == VTOR_CACHE_OK)
        {
            next_set[i] = fresh[i];
            seeded++;
        }
        else
        {
            next_set[i] = (uint8_t)VTOR_SB_SLOT_NONE;
            if (first_fail == VTOR_CACHE_OK)
            {
                first_fail = st;
            }
        }
    }
    if (seeded == 0U)
    {
        /* An image reported failed may have landed: it must not be found. */
        return vtor_sb_void_failed_(cache, fresh, failed_io, VTOR_SB_ACTIVE, commit_seq, first_fail);
    }
    memcpy(state->active_set, next_set, sizeof(next_set));
    state->commit_seq = commit_seq;
    return VTOR_CACHE_OK;
}

/* Reads of a ring block tried before it counts as unreadable: a transient
 * failure must not settle the search on an older superblock. */
#define VTOR_SB_READ_TRIES 3U

static vtor_rcache_status_t vtor_sb_block_last_retried_(vtor_rcache_t *cache, uint8_t block_index, uint32_t *out_count, uint64_t *out_seq)
{
    vtor_rcache_status_t st = VTOR_CACHE_ERR_IO;
    uint32_t t;
    for (t = 0U; t < VTOR_SB_READ_TRIES && st == VTOR_CACHE_ERR_IO; t++)
    {
        st = vtor_sb_block_last_(cache, block_index, out_count, out_seq);
    }
    return st;
}

/* Every record reaches each of the VTOR_SB_ACTIVE blocks of the active set,
 * so fewer unreadable blocks than that cannot hold a record that no readable
 * block holds: they are passed over. As many or more may together hold the
 * newest record, and then no readable block tells which record that is. */
vtor_rcache_status_t vtor_sb_blocks_find_best(vtor_rcache_t *cache, uint8_t *out_best_block, uint32_t *out_record_count, uint64_t *out_commit_seq, uint8_t *out_oldest_block)
{
    bool found = false;
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t best_count = 0U;
    uint32_t unreadable = 0U;
    uint64_t best_seq = 0U;
    uint64_t oldest_seq = 0U;
    uint32_t b;
    if (cache == NULL || out_best_block == NULL || out_record_count == NULL || out_commit_seq == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    for (b = 0U; b < VTOR_SB_TOTAL; b++)
    {
        uint32_t count = 0U;
        uint64_t seq = 0U;
        vtor_rcache_status_t st;
        if (vtor_sb_block_is_dead_(cache, (uint8_t)b))
        {
            continue; /* retired: no commit writes it */
        }
        st = vtor_sb_block_last_retried_(cache, (uint8_t)b, &count, &seq);
        if (st == VTOR_CACHE_ERR_IO)
        {
            unreadable++;
            continue;
        }
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        if (count == 0U)
        {
            continue;
        }
        if (!found)
        {
            found = true;
            best = (uint8_t)b;
            oldest = (uint8_t)b;
            best_count = count;
            best_seq = seq;
            oldest_seq = seq;
            continue;
        }
        if (seq > best_seq)
        {
            best = (uint8_t)b;
            best_count = count;
            best_seq = seq;
        }
        if (seq < oldest_seq)
        {
            oldest = (uint8_t)b;
            oldest_seq = seq;
        }
    }
    if (unreadable >= VTOR_SB_ACTIVE || (unreadable > 0U && !found))
    {
        return VTOR_CACHE_ERR_IO;
    }
    if (!found)
    {
        return VTOR_CACHE_ERR_CORRUPT;
    }
    *out_best_block = best;
    *out_record_count = best_count;
    *out_commit_seq = best_seq;
    if (out_oldest_block != NULL)
    {
        *out_oldest_block = oldest;
    }
    return VTOR_CACHE_OK;
}

/* Appends one record to every active block. A record that reached at least one
 * active block is durable and the commit succeeds; an active block that did not
 * take it lags behind and leaves the active set, so the next commit rotates.
 * When no block took it, a record whose write was reported failed may still
 * have landed: it is voided before the failure is returned. Without a full
 * state the ring never rotates here: active blocks that cannot take the
 * record give VTOR_CACHE_ERR_FULL with nothing written, and a record that
 * reached only some of them leaves the others out of the active set, for
 * the caller to rotate. */
vtor_rcache_status_t vtor_sb_blocks_commit(vtor_rcache_t *cache, uint8_t record_type, const void *record_payload, uint16_t record_len, const void *full_state_payload, uint16_t full_state_len, uint64_t commit_seq, vtor_sb_blocks_state_t *state)
{
    bool took[VTOR_SB_ACTIVE];
    bool failed_io[VTOR_SB_ACTIVE];
    uint8_t blocks[VTOR_SB_ACTIVE];
    uint32_t written = 0U;
    uint32_t i;
    vtor_rcache_status_t first_fail = VTOR_CACHE_OK;
    if (cache == NULL || state == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        if (state->active_set[i] == VTOR_SB_SLOT_NONE || vtor_sb_block_is_dead_(cache, state->active_set[i]))
        {
            if (full_state_payload == NULL)
            {
                return VTOR_CACHE_ERR_FULL;
            }
            return vtor_sb_rotate_internal_(cache, state, full_state_payload, full_state_len, commit_seq);
        }
    }
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        took[i] = false;
        failed_io[i] = false;
        blocks[i] = state->active_set[i];
    }
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        vtor_rcache_status_t st = vtor_sb_block_append_(cache, blocks[i], record_type, record_payload, record_len, commit_seq);
        if (st == VTOR_CACHE_OK)
        {
            took[i] = true;
            written++;
            continue;
        }
        if (st == VTOR_CACHE_ERR_FULL && full_state_payload == NULL)
        {
            if (written == 0U)
            {
                /* Nothing holds the record (handled below, the blocks after
                 * this one untried): the answer is that it is full. */
                first_fail = VTOR_CACHE_ERR_FULL;
            }
            break;
        }
        if (st == VTOR_CACHE_ERR_FULL)
        {
            st = vtor_sb_rotate_internal_(cache, state, full_state_payload, full_state_len, commit_seq);
            if (st == VTOR_CACHE_OK)
            {
                return st;
            }
            if (written == 0U)
            {
                return vtor_sb_void_failed_(cache, blocks, failed_io, VTOR_SB_ACTIVE, commit_seq, st);
            }
            break;
        }
        failed_io[i] = st == VTOR_CACHE_ERR_IO;
        if (first_fail == VTOR_CACHE_OK)
        {
            first_fail = st;
        }
    }
    if (written == 0U)
    {
        /* Nothing holds the record: the active blocks that failed are left
         * out, so the next commit starts fresh blocks with a full image and
         * never appends behind a record reported as failed. */
        for (i = 0U; i < VTOR_SB_ACTIVE; i++)
        {
            if (failed_io[i])
            {
                state->active_set[i] = (uint8_t)VTOR_SB_SLOT_NONE;
            }
        }
        return vtor_sb_void_failed_(cache, blocks, failed_io, VTOR_SB_ACTIVE, commit_seq, first_fail);
    }
    for (i = 0U; i < VTOR_SB_ACTIVE; i++)
    {
        if (!took[i])
        {
            state->active_set[i] = (uint8_t)VTOR_SB_SLOT_NONE;
        }
    }
    state->commit_seq = commit_seq;
    if (written < VTOR_SB_ACTIVE && full_state_payload != NULL)
    {
        /* The record is durable, but in fewer blocks than the active set: a
         * dead block there could take it along, and the open would pass
         * over that block. The full image goes to fresh blocks at once;
         * when that fails the record stays where it is, as before. */
        (void)vtor_sb_rotate_internal_(cache, state, full_state_payload, full_state_len, commit_seq);
    }
    return VTOR_CACHE_OK;
}

vtor_rcache_status_t vtor_sb_blocks_rotate_active(vtor_rcache_t *cache, const void *state_payload, uint16_t state_len, uint64_t commit_seq, vtor_sb_blocks_state_t *state)
{
    if (cache == NULL || state == NULL)
    {
        return VTOR_CACHE_ERR_PARAM;
    }
    return vtor_sb_rotate_internal_(cache, state, state_payload, state_len, commit_seq);
}
