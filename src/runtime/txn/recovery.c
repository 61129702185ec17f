/* txn/recovery.c: what initialisation does to a device after a crash:
 * commit markers for the newest commit in every tree, and the highest
 * commit sequence that may have been handed out (in vtor_runtime.c, after the
 * read transactions, before initialisation).
 * Holes: none. */
#include "superblock_io.c"

/* Compiling alone: what the tree engine and the block layer define earlier
 * in vtor_runtime.c. */
#ifndef VTOR_TXN_AFTER_RUNTIME
vtor_status_t vtor_walk_tree_for_markers_(vtor_db_t *db, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                          uint16_t owner_id, uint64_t commit_seq);
#endif
/* VTOR_TEMPLATE_BODY */
/* ---- Recovery: commit markers and the sequence high-water ------------------ */
/* Until its markers exist, the newest commit's records are visible only
 * because their sequence equals the superblock's commit_seq. Initialisation
 * moves commit_seq past every sequence handed out, so it first gives every
 * block that holds records of the stored commit_seq a marker of it. Which
 * blocks those are cannot be read from the stored marker stacks: a commit
 * written as a delta record leaves the stacks of an older full image on the
 * device, and stacks of several paths are merged to their common ancestor.
 * So every tree is walked whole. */

/* Walks every table, index and FK tree, entering every block, and marks
 * each block that holds records of stamp_seq. Stops at the first failure. */
static vtor_status_t vtor_recovery_stamp_all_roots_(vtor_db_t *db, uint64_t stamp_seq)
{
    uint32_t s;
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = VTOR_OWNER_UNKNOWN;
        const vtor_block_ref_t *root = vtor_sb_root_at_(&db->superblock, s, &rc, &owner);
        vtor_status_t st = vtor_walk_tree_for_markers_(db, root, rc, owner, stamp_seq);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* Stamps the newest commit (the stored commit_seq) in every tree. On
 * success the stored stacks are spent and cleared, so the superblock that
 * initialisation writes next carries none; on failure they stay. A node that
 * takes no more appends is copied by the walk to a fresh block (the in-use
 * bitmap must be loaded), and its parent or root slot re-pointed. */
static vtor_status_t vtor_recovery_stamp_marker_stacks_(vtor_db_t *db)
{
    vtor_status_t st;
    vtor_touched_ancestors_fill_(db);
    st = vtor_recovery_stamp_all_roots_(db, db->superblock.commit_seq);
    if (st == VTOR_OK)
    {
        memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
        db->superblock.marker_stacks_count = 0U;
    }
    vtor_touched_ancestors_clear_(db);
    return st;
}

/* ---- Opening from the commit log ------------------------------------------ */
/* Every superblock record carries its commit log: the blocks the newest
 * commit touched, and the blocks each record's commit took and freed since
 * the image before it. With them the open reads the ring, the bitmap
 * chunks the image names and the blocks the newest commit touched, and
 * walks the trees only when a log is missing, incomplete or damaged. */

/* Records of the newest ring block, the one the superblock came from; 0
 * when it cannot be read. */
static uint32_t vtor_boot_ring_count_(vtor_db_t *db)
{
    uint32_t n = 0U;
    uint64_t seq = 0U;
    uint8_t block = db->sb_blocks_state.active_set[0];
    if (block == (uint8_t)VTOR_SB_SLOT_NONE || (uint32_t)block >= (uint32_t)VTOR_SB_TOTAL ||
        !vtor_sb_ring_last_(db, block, &n, &seq))
    {
        return 0U;
    }
    return n;
}

/* Copies the commit log of record idx of the newest ring block into buf
 * (VTOR_SB_LOG_MAX_BYTES) and parses it there; false when the record does
 * not read or holds no whole log. */
static bool vtor_boot_read_log_(vtor_db_t *db, uint32_t idx, uint8_t *buf, vtor_sb_log_t *log)
{
    /* At open no tree work holds the record row. */
    uint8_t *rec = db->betree_work_buf_[VTOR_BETREE_ROW_RECORD];
    vtor_block_ref_t ref;
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint32_t at = 0U;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)db->sb_blocks_state.active_set[0];
    if (vtor_cache_read_record(&db->rcache, &ref, 1U, VTOR_OWNER_SB, idx, &type, rec,
                               (uint32_t)VTOR_BLOCK_SIZE, &len, NULL) != VTOR_CACHE_OK ||
        len > (uint32_t)VTOR_BLOCK_SIZE)
    {
        return false;
    }
    if (idx == 0U)
    {
        if (type != (uint8_t)VTOR_REC_SB_INIT)
        {
            return false;
        }
        at = vtor_sb_record_image_bytes_(rec, len);
    }
    else if (type != (uint8_t)VTOR_REC_SB_DELTA)
    {
        return false;
    }
    if (!vtor_sb_log_parse_(rec + at, len - at, log) || log->bytes > (uint32_t)VTOR_SB_LOG_MAX_BYTES)
    {
        return false;
    }
    memcpy(buf, rec + at, log->bytes);
    return vtor_sb_log_parse_(buf, log->bytes, log);
}

/* Sets the taken and clears the freed blocks of one log in the in-use
 * bitmap; false at an id that names no data block. */
static bool vtor_boot_apply_log_(vtor_db_t *db, const vtor_sb_log_t *log)
{
    uint32_t ids = (uint32_t)log->taken + (uint32_t)log->freed;
    const uint8_t *p = log->entries + (log->bytes - VTOR_SB_LOG_HEAD_BYTES - ids * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES);
    uint32_t i;
    for (i = 0U; i < ids; i++)
    {
        uint64_t id = vtor_disk_block_id_widen_(vtor_sb_get_blkid_(p + i * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES));
        if (id < (uint64_t)VTOR_METADATA_BLOCKS || id >= VTOR_BLOCK_COUNT)
        {
            return false;
        }
        if (i < (uint32_t)log->taken)
        {
            vtor_in_use_bitmap_set_(db, id);
        }
        else
        {
            vtor_in_use_bitmap_clear_(db, id);
        }
    }
    return true;
}

/* Loads the in-use bitmap from the chunks the image names and replays the
 * blocks every later record took and freed. False, with the bitmap in no
 * useful state, when that does not prove it: chunks older than the image,
 * blocks that changed hands without a record, a log or chunk that does
 * not read. */
static bool vtor_boot_bitmap_from_log_(vtor_db_t *db, uint32_t count)
{
    uint8_t buf[VTOR_SB_LOG_MAX_BYTES];
    vtor_sb_log_t log;
    uint32_t r;
    if (count == 0U || !vtor_boot_read_log_(db, 0U, buf, &log) ||
        (log.flags & (uint8_t)(VTOR_SB_LOG_CHUNKS_CURRENT | VTOR_SB_LOG_UNTRUSTED)) != (uint8_t)VTOR_SB_LOG_CHUNKS_CURRENT)
    {
        return false;
    }
    if (vtor_in_use_bitmap_load_from_disk_(db) != VTOR_OK)
    {
        return false;
    }
    for (r = 1U; r < count; r++)
    {
        if (!vtor_boot_read_log_(db, r, buf, &log) || (log.flags & (uint8_t)VTOR_SB_LOG_UNTRUSTED) != 0U ||
            !vtor_boot_apply_log_(db, &log))
        {
            return false;
        }
    }
    return true;
}

/* Gives every block the newest record lists as touched a commit marker of
 * the stored commit_seq where it has none. *out_walk is set when that list
 * is not there to follow (missing, incomplete, damaged) or a block takes no
 * more appends: the trees are then walked. */
static vtor_status_t vtor_recovery_stamp_from_log_(vtor_db_t *db, uint32_t count, bool *out_walk)
{
    uint8_t buf[VTOR_SB_LOG_MAX_BYTES];
    vtor_sb_log_t log;
    const uint8_t *p;
    uint16_t i;
    *out_walk = true;
    if (count == 0U || !vtor_boot_read_log_(db, count - 1U, buf, &log) ||
        (log.flags & (uint8_t)VTOR_SB_LOG_TOUCHED_UNKNOWN) != 0U)
    {
        return VTOR_OK;
    }
    p = log.entries;
    for (i = 0U; i < log.touched; i++)
    {
        vtor_block_ref_t ref;
        uint16_t owner = vtor_sb_get_u16_(p);
        uint8_t rc = p[2];
        uint8_t r;
        vtor_status_t st;
        memset(&ref, 0, sizeof(ref));
        ref.tag = vtor_rf_get_u64_(p + 3U);
        p += 3U + VTOR_SB_LOG_TAG_BYTES;
        for (r = 0U; r < rc; r++)
        {
            ref.replicas[r] = vtor_disk_block_id_widen_(vtor_sb_get_blkid_(p));
            p += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
            if (ref.replicas[r] < (uint64_t)VTOR_METADATA_BLOCKS || ref.replicas[r] >= VTOR_BLOCK_COUNT)
            {
                return VTOR_OK;
            }
        }
        st = vtor_walk_marker_append_(db, &ref, rc, owner, db->superblock.commit_seq);
        if (st == VTOR_ERR_FULL || st == VTOR_ERR_IO)
        {
            return VTOR_OK;
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    *out_walk = false;
    memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
    db->superblock.marker_stacks_count = 0U;
    return VTOR_OK;
}

/* Every sequence handed out before the crash is at most seq_floor: a
 * reservation past the floor first stores a superblock with a raised one. */
static void vtor_recover_seq_high_water_(vtor_db_t *db)
{
    db->seq_high_water =
        (db->superblock.commit_seq > db->superblock.seq_floor) ? db->superblock.commit_seq : db->superblock.seq_floor;
}

/* ---- Damaged root references ------------------------------------------------ */
/* A root reference is damaged when its ids disagree on naming a tree block
 * (some null or outside the data blocks, others not): bits flipped in the
 * superblock, which its checksum did not catch, or a write that went wrong.
 * The rest of the database does not depend on it, so it never stops the
 * open. */

static bool vtor_root_id_usable_(uint64_t id)
{
    return id >= (uint64_t)VTOR_METADATA_BLOCKS && id < VTOR_BLOCK_COUNT;
}

/* With some id usable, the node is read there: every other id takes that
 * one, reported as a replica repaired, and vtor_recovery_rehome_roots_ gives
 * the node whole replicas again. With none, the reference names nothing: the
 * rows of a table under it are lost, reported, and the table starts empty; a
 * derived tree keeps it (its lookups answer VTOR_ERR_CORRUPT_NEEDS_REPAIR)
 * and is queued for a rebuild from its table. */
static void vtor_mend_root_ref_(vtor_db_t *db, vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id,
                                size_t sb_offset)
{
    uint8_t good = 0xFFU;
    uint8_t bad = 0xFFU;
    uint8_t nulls = 0U;
    uint8_t r;
    for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (vtor_root_id_usable_(ref->replicas[r]))
        {
            good = good == 0xFFU ? r : good;
            continue;
        }
        bad = bad == 0xFFU ? r : bad;
        nulls = (uint8_t)(nulls + (ref->replicas[r] == 0U ? 1U : 0U));
    }
    if (bad == 0xFFU || nulls == replica_count)
    {
        return;
    }
    if (good != 0xFFU)
    {
        vtor_corruption_report_(db, VTOR_CORRUPTION_REPLICA_REPAIRED, vtor_owner_table_id_(owner_id),
                                ref->replicas[good], bad);
        for (r = 0U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
        {
            if (!vtor_root_id_usable_(ref->replicas[r]))
            {
                ref->replicas[r] = ref->replicas[good];
            }
        }
        return;
    }
    if ((owner_id & 0xC000U) == 0U)
    {
        vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, vtor_owner_table_id_(owner_id), ref->replicas[0], 0U);
        memset(ref, 0, sizeof(*ref));
        return;
    }
    vtor_enqueue_derived_rebuild_(db, (uint16_t)sb_offset);
}

static void vtor_recovery_mend_roots_(vtor_db_t *db)
{
    vtor_superblock_t *sb = &db->superblock;
    uint32_t s;
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = VTOR_OWNER_UNKNOWN;
        vtor_block_ref_t *root = (vtor_block_ref_t *)(uintptr_t)vtor_sb_root_at_(sb, s, &rc, &owner);
        vtor_mend_root_ref_(db, root, rc, owner, (size_t)((const uint8_t *)root - (const uint8_t *)sb));
    }
}

/* A mended root names one block more than once (fresh blocks are always
 * distinct): its node is copied to fresh replicas, which the superblock
 * written at the end of the open names. Until then nothing is appended to
 * it, since every copy of an append would go to the same block. */
static vtor_status_t vtor_rehome_root_(vtor_db_t *db, vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_walk_level_t lv;
    vtor_status_t st;
    uint8_t r;
    bool repeated = false;
    for (r = 1U; r < replica_count && r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        repeated = repeated || (ref->replicas[r] != 0U && ref->replicas[r] == ref->replicas[0]);
    }
    if (!repeated)
    {
        return VTOR_OK;
    }
    memset(&lv, 0, sizeof(lv));
    lv.ref = *ref;
    lv.wref = *ref;
    st = vtor_walk_relocate_(db, &lv, replica_count, owner_id);
    if (st == VTOR_OK)
    {
        *ref = lv.wref;
    }
    return st;
}

static vtor_status_t vtor_recovery_rehome_roots_(vtor_db_t *db)
{
    vtor_status_t st = VTOR_OK;
    uint32_t s;
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_ && st == VTOR_OK; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = VTOR_OWNER_UNKNOWN;
        vtor_block_ref_t *root = (vtor_block_ref_t *)(uintptr_t)vtor_sb_root_at_(&db->superblock, s, &rc, &owner);
        st = vtor_rehome_root_(db, root, rc, owner);
    }
    return st;
}
