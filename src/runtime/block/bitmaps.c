/* block/bitmaps.c: the in-use and bad-block bitmaps and the persisted
 * bad-block chain (in vtor_runtime.c).
 * Holes: none. */
#include "runtime/block_ids.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Block bitmaps ---------------------------------------------------------- */
/* One bit per block: id at bit (id & 31) of word (id >> 5); ids at or above
 * VTOR_BLOCK_COUNT are never stored and test as not set. */

static void vtor_bitmap_chunk_dirty_set_(vtor_db_t *db, uint64_t logical_block_id)
{
    uint64_t chunk;
    if (logical_block_id >= VTOR_BLOCK_COUNT)
    {
        return;
    }
    chunk = logical_block_id / (uint64_t)VTOR_BITMAP_CHUNK_BITS;
    if (chunk >= (uint64_t)VTOR_BITMAP_CHUNK_COUNT)
    {
        return;
    }
    db->bitmap_chunk_dirty[chunk >> 5] |= (uint32_t)1U << (uint32_t)(chunk & 31U);
}

/* One bit per block of any of the handle's block bitmaps (retired,
 * allocated, touched, bad, in use), defined below. */
static void vtor_block_bit_set_(uint32_t *bm, uint64_t logical_block_id);
static void vtor_block_bit_clear_(uint32_t *bm, uint64_t logical_block_id);
static bool vtor_block_bit_test_(const uint32_t *bm, uint64_t logical_block_id);

/* The in-use bitmap is one of them, whose changed chunks are written. */
static void vtor_in_use_bitmap_set_(vtor_db_t *db, uint64_t logical_block_id)
{
    vtor_block_bit_set_(db->in_use_bitmap, logical_block_id);
    vtor_bitmap_chunk_dirty_set_(db, logical_block_id);
}

static void vtor_in_use_bitmap_clear_(vtor_db_t *db, uint64_t logical_block_id)
{
    vtor_block_bit_clear_(db->in_use_bitmap, logical_block_id);
    vtor_bitmap_chunk_dirty_set_(db, logical_block_id);
}

static bool vtor_in_use_bitmap_test_(const vtor_db_t *db, uint64_t logical_block_id)
{
    return vtor_block_bit_test_(db->in_use_bitmap, logical_block_id);
}

static void vtor_block_bit_set_(uint32_t *bm, uint64_t logical_block_id)
{
    if (logical_block_id >= VTOR_BLOCK_COUNT)
    {
        return;
    }
    bm[logical_block_id >> 5] |= (uint32_t)1U << (uint32_t)(logical_block_id & 31U);
}

static void vtor_block_bit_clear_(uint32_t *bm, uint64_t logical_block_id)
{
    if (logical_block_id >= VTOR_BLOCK_COUNT)
    {
        return;
    }
    bm[logical_block_id >> 5] &= ~((uint32_t)1U << (uint32_t)(logical_block_id & 31U));
}

#if !VTOR_COMPACT_CODE
/* The first set bit of a bitmap at or after bit from and before bit end (at
 * most VTOR_BLOCK_COUNT, a multiple of 32 below it); end when there is none.
 * The bitmaps a commit goes through (the blocks it took and retired) hold a
 * few bits among thousands: zero words are passed eight at a time. */
static uint64_t vtor_block_bit_next_below_(const uint32_t *bm, uint64_t from, uint64_t end)
{
    const uint64_t words = (end + 31U) / 32U;
    uint64_t w = from >> 5;
    uint32_t word;
    uint32_t b = 0U;
    if (from >= end)
    {
        return end;
    }
    word = bm[w] & (UINT32_MAX << (uint32_t)(from & 31U));
    while (word == 0U)
    {
        w++;
        while (w + 8U <= words && (bm[w] | bm[w + 1U] | bm[w + 2U] | bm[w + 3U] | bm[w + 4U] | bm[w + 5U] | bm[w + 6U] | bm[w + 7U]) == 0U)
        {
            w += 8U;
        }
        if (w >= words)
        {
            return end;
        }
        word = bm[w];
    }
    while ((word & 1U) == 0U)
    {
        word >>= 1;
        b++;
    }
    return w * 32U + b < end ? w * 32U + b : end;
}
#endif

/* The first set bit of a bitmap at or after bit from; VTOR_BLOCK_COUNT when
 * there is none. The speed build's commit passes its bitmaps by groups
 * instead, and may leave it uncalled. */
static VTOR_UNUSED uint64_t vtor_block_bit_next_(const uint32_t *bm, uint64_t from)
{
#if VTOR_COMPACT_CODE
    /* Bit by bit, a word without more bits at once: fewer bytes of code. */
    while (from < VTOR_BLOCK_COUNT && ((bm[from >> 5] >> (uint32_t)(from & 31U)) & 1U) == 0U)
    {
        from = (bm[from >> 5] >> (uint32_t)(from & 31U)) == 0U ? (from | 31U) + 1U : from + 1U;
    }
    return from < VTOR_BLOCK_COUNT ? from : VTOR_BLOCK_COUNT;
#else
    return vtor_block_bit_next_below_(bm, from, VTOR_BLOCK_COUNT);
#endif
}

/* ---- The commit's bitmaps ----------------------------------------------------
 * The blocks a transaction took (alloc_bitmap_txn) and retired
 * (retire_bitmap_txn), and the retired blocks that wait for readers
 * (retire_bitmap_aged, retire_bitmap_old), are passed over at every commit.
 * In the speed build a bit per group of their words (txn_bit_groups_) is
 * set whenever a block of the group enters the first two, which the others
 * take theirs from, and the passes visit only marked groups; a marked group
 * may have emptied, and the begin of a write transaction unmarks those.
 * Compact code visits every word. */

/* Sets a block's bit in the taken or retired bitmap of the transaction. */
static void vtor_txn_bit_set_(vtor_db_t *db, uint32_t *bm, uint64_t logical_block_id)
{
    vtor_block_bit_set_(bm, logical_block_id);
#if !VTOR_COMPACT_CODE
    if (logical_block_id < VTOR_BLOCK_COUNT)
    {
        uint64_t g = (logical_block_id >> 5) / VTOR_TXN_BIT_GROUP_WORDS;
        db->txn_bit_groups_[g >> 5] |= (uint32_t)1U << (uint32_t)(g & 31U);
    }
#else
    (void)db;
#endif
}

#if !VTOR_COMPACT_CODE
/* Steps to the next run of words [*w, *end) of a block bitmap whose groups
 * of words marked in groups may hold set bits, at or after word *w (the
 * start of a group, or the end of the last run); false when none is left. */
static bool vtor_group_words_(const uint32_t *groups, size_t *w, size_t *end)
{
    const size_t words = ((size_t)VTOR_BLOCK_COUNT + 31U) / 32U;
    /* The end of a last, shorter group steps past it. */
    size_t g = (*w + VTOR_TXN_BIT_GROUP_WORDS - 1U) / VTOR_TXN_BIT_GROUP_WORDS;
    while (g < (size_t)VTOR_TXN_BIT_GROUPS)
    {
        uint32_t marks = groups[g >> 5] >> (uint32_t)(g & 31U);
        if (marks == 0U)
        {
            g = (g | 31U) + 1U;
            continue;
        }
        while ((marks & 1U) == 0U)
        {
            marks >>= 1;
            g++;
        }
        *w = g * VTOR_TXN_BIT_GROUP_WORDS;
        *end = *w + VTOR_TXN_BIT_GROUP_WORDS < words ? *w + VTOR_TXN_BIT_GROUP_WORDS : words;
        return true;
    }
    *w = words;
    return false;
}
#endif

/* Steps to the next run of words [*w, *end) of the commit's bitmaps that may
 * hold set bits, at or after word *w (the start of a group, or the end of
 * the last run); false when none is left. */
static bool vtor_txn_bit_words_(const vtor_db_t *db, size_t *w, size_t *end)
{
#if VTOR_COMPACT_CODE
    const size_t words = ((size_t)VTOR_BLOCK_COUNT + 31U) / 32U;
    (void)db;
    if (*w >= words)
    {
        return false;
    }
    *end = words;
    return true;
#else
    return vtor_group_words_(db->txn_bit_groups_, w, end);
#endif
}

/* ---- The internal nodes a transaction passed through ---------------------
 * touched_ancestor_bitmap_txn holds the nodes a writer's descent passed
 * through and the nodes it listed as touched, for the commit's marker walk;
 * it starts empty at every begin. The speed build marks the groups of its
 * words that took a bit (touched_ancestor_groups_), so that the begin clears
 * only those instead of the whole bitmap; compact code clears every word. */

/* Sets a node's bit and marks its group. */
static void vtor_touched_ancestor_set_(vtor_db_t *db, uint64_t logical_block_id)
{
    vtor_block_bit_set_(db->touched_ancestor_bitmap_txn, logical_block_id);
#if !VTOR_COMPACT_CODE
    {
        /* An id past the last block (no bit) marks at most a group that is
         * cleared for nothing. */
        uint64_t g = (logical_block_id >> 5) / VTOR_TXN_BIT_GROUP_WORDS;
        db->touched_ancestor_groups_[(g >> 5) % VTOR_ARRAY_LEN(db->touched_ancestor_groups_)] |= (uint32_t)1U << (uint32_t)(g & 31U);
    }
#endif
}

/* Every node's bit, for the walk that places the markers a failure lost: it
 * enters every node. */
static void vtor_touched_ancestors_fill_(vtor_db_t *db)
{
    memset(db->touched_ancestor_bitmap_txn, 0xFF, sizeof(db->touched_ancestor_bitmap_txn));
#if !VTOR_COMPACT_CODE
    memset(db->touched_ancestor_groups_, 0xFF, sizeof(db->touched_ancestor_groups_));
#endif
}

#if !VTOR_COMPACT_CODE
/* Zeroes the words of a block bitmap in the groups marked in groups. */
static void vtor_group_words_zero_(uint32_t *bm, const uint32_t *groups)
{
    size_t w = 0U;
    size_t end = 0U;
    while (vtor_group_words_(groups, &w, &end))
    {
        for (; w < end; w++)
        {
            bm[w] = 0U;
        }
    }
}
#endif

/* No node's bit. */
static void vtor_touched_ancestors_clear_(vtor_db_t *db)
{
#if VTOR_COMPACT_CODE
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
#else
    vtor_group_words_zero_(db->touched_ancestor_bitmap_txn, db->touched_ancestor_groups_);
    memset(db->touched_ancestor_groups_, 0, sizeof(db->touched_ancestor_groups_));
#endif
}

/* The first set bit at or after bit from of one of the commit's bitmaps;
 * VTOR_BLOCK_COUNT when there is none. */
static uint64_t vtor_txn_bit_next_(const vtor_db_t *db, const uint32_t *bm, uint64_t from)
{
#if VTOR_COMPACT_CODE
    (void)db;
    return vtor_block_bit_next_(bm, from);
#else
    size_t w = (size_t)(from >> 5) / VTOR_TXN_BIT_GROUP_WORDS * VTOR_TXN_BIT_GROUP_WORDS;
    size_t end = w;
    while (from < VTOR_BLOCK_COUNT && vtor_txn_bit_words_(db, &w, &end))
    {
        uint64_t stop = (uint64_t)end * 32U < VTOR_BLOCK_COUNT ? (uint64_t)end * 32U : VTOR_BLOCK_COUNT;
        uint64_t id = vtor_block_bit_next_below_(bm, from > (uint64_t)w * 32U ? from : (uint64_t)w * 32U, stop);
        if (id < stop)
        {
            return id;
        }
        w = end;
    }
    return VTOR_BLOCK_COUNT;
#endif
}

/* Clears the blocks the transaction took and retired, at its begin, and
 * unmarks the groups no bitmap of the commit's has bits in any more. */
static void vtor_txn_bits_reset_(vtor_db_t *db)
{
#if VTOR_COMPACT_CODE
    memset(db->retire_bitmap_txn, 0, sizeof(db->retire_bitmap_txn));
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
#else
    size_t w = 0U;
    size_t end = 0U;
    while (vtor_txn_bit_words_(db, &w, &end))
    {
        size_t g = w / VTOR_TXN_BIT_GROUP_WORDS;
        uint32_t left = 0U;
        for (; w < end; w++)
        {
            db->retire_bitmap_txn[w] = 0U;
            db->alloc_bitmap_txn[w] = 0U;
            left |= db->retire_bitmap_aged[w] | db->retire_bitmap_old[w];
        }
        if (left == 0U)
        {
            db->txn_bit_groups_[g >> 5] &= ~((uint32_t)1U << (uint32_t)(g & 31U));
        }
    }
#endif
}

/* Clears the blocks the transaction took. */
static void vtor_txn_alloc_bits_clear_(vtor_db_t *db)
{
#if VTOR_COMPACT_CODE
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
#else
    vtor_group_words_zero_(db->alloc_bitmap_txn, db->txn_bit_groups_);
#endif
}

static bool vtor_block_bit_test_(const uint32_t *bm, uint64_t logical_block_id)
{
#if VTOR_COMPACT_CODE
    /* The bad-block bitmap's test, which is the same: one copy. */
    return vtor_bad_block_bitmap_test(bm, logical_block_id);
#else
    if (logical_block_id >= VTOR_BLOCK_COUNT)
    {
        return false;
    }
    return (bm[logical_block_id >> 5] & ((uint32_t)1U << (uint32_t)(logical_block_id & 31U))) != 0U;
#endif
}

static bool vtor_bad_block_test_(const vtor_db_t *db, uint64_t physical_id)
{
    return vtor_bad_block_bitmap_test(db->bad_block_bitmap, physical_id);
}

/* ---- Bad-block chain --------------------------------------------------------- */
/* A chain of one-copy blocks, newest first, written page by page straight to
 * the medium: page 0 links to the next older block, later pages list bad
 * physical ids. Its code works in the handle's own bb_pages_, a page at a
 * time, and never in the tree's scratch rows (a block may be retired in the
 * middle of a tree write). */

#if VTOR_PROGRAM_PAGE_SIZE > 0
#define VTOR_BB_QUANTUM ((uint32_t)VTOR_PROGRAM_PAGE_SIZE)
#else
#define VTOR_BB_QUANTUM 64U
#endif
/* A page and the link page of the next block (only the first where a page
 * is the whole block). */
typedef char vtor_static_assert_bb_pages_[(VTOR_BB_PAGES_BYTES >= VTOR_BB_QUANTUM &&
                                           (VTOR_BB_PAGES_BYTES >= 2U * VTOR_BB_QUANTUM ||
                                            VTOR_BB_QUANTUM >= VTOR_BLOCK_SIZE)) ? 1 : -1];

vtor_status_t vtor_alloc_block(vtor_db_t *db, uint64_t *out_block_id);
void vtor_free_block(vtor_db_t *db, uint64_t block_id);

#define VTOR_BB_RECORD_OVERHEAD (VTOR_RECORD_HEADER_BYTES + VTOR_RECORD_CRC_BYTES)
#define VTOR_BB_ENTRIES_PER_PAGE ((VTOR_BB_QUANTUM > VTOR_BB_RECORD_OVERHEAD) ? ((VTOR_BB_QUANTUM - VTOR_BB_RECORD_OVERHEAD) / 8U) : 1U)
#define VTOR_BB_PAGES_PER_BLOCK ((uint32_t)VTOR_BLOCK_SIZE / VTOR_BB_QUANTUM)
#define VTOR_BB_ENTRY_PAGES_PER_BLOCK ((VTOR_BB_PAGES_PER_BLOCK > 1U) ? (VTOR_BB_PAGES_PER_BLOCK - 1U) : 0U)
#define VTOR_BB_ENTRIES_PER_BLOCK_DENSE (VTOR_BB_ENTRY_PAGES_PER_BLOCK * VTOR_BB_ENTRIES_PER_PAGE)

/* Completes one page whose payload already stands at page + 11: header and
 * checksum, bound to the block's physical id; record-0 sequence 0. */
static bool vtor_bb_seal_page_(uint64_t database_id, uint8_t *page, uint64_t physical, uint32_t record_index, uint8_t type, uint32_t length)
{
    vtor_record_header_t hdr;
    uint32_t crc;
    if (length + VTOR_BB_RECORD_OVERHEAD > VTOR_BB_QUANTUM)
    {
        return false;
    }
    hdr.type = type;
    hdr.length = (uint16_t)length;
    hdr.commit_seq = 0U;
    vtor_record_header_pack(page, &hdr);
    crc = vtor_record_crc_compute(database_id, VTOR_OWNER_BB, 0U, record_index, &hdr, page + VTOR_RECORD_HEADER_BYTES);
    vtor_rf_put_u32_(page + VTOR_RECORD_HEADER_BYTES + length, crc ^ vtor_record_crc_id_fold(physical));
    return true;
}

static bool vtor_bb_build_page_(uint64_t database_id, uint8_t *page, uint64_t physical, uint32_t record_index, uint8_t type, uint64_t payload_u64)
{
    memset(page, 0xFF, VTOR_BB_QUANTUM);
    vtor_rf_put_u64_(page + VTOR_RECORD_HEADER_BYTES, payload_u64);
    return vtor_bb_seal_page_(database_id, page, physical, record_index, type, 8U);
}

static bool vtor_bb_build_entries_page_(uint64_t database_id, uint8_t *page, uint64_t physical, uint32_t record_index, const uint64_t *entries, uint32_t entry_count)
{
    uint32_t i;
    memset(page, 0xFF, VTOR_BB_QUANTUM);
    if (entry_count == 0U || entry_count > VTOR_BB_ENTRIES_PER_PAGE)
    {
        return false;
    }
    for (i = 0U; i < entry_count; i++)
    {
        vtor_rf_put_u64_(page + VTOR_RECORD_HEADER_BYTES + 8U * i, entries[i]);
    }
    return vtor_bb_seal_page_(database_id, page, physical, record_index, (uint8_t)VTOR_REC_BB_ENTRIES, 8U * entry_count);
}

static uint32_t vtor_bb_count_set_bits_(const uint32_t *bm, uint32_t word_count)
{
    uint32_t n = 0U;
    uint32_t i;
    for (i = 0U; i < word_count; i++)
    {
        uint32_t w = bm[i];
        while (w != 0U)
        {
            w &= w - 1U;
            n++;
        }
    }
    return n;
}

/* The logical id page 0 of a chain block links to, read from the medium;
 * false when the page cannot be read or holds no valid link. */
static bool vtor_bb_read_link_(vtor_db_t *db, uint64_t id, uint64_t *out_link)
{
    uint8_t *buf = db->bb_pages_;
    uint64_t phys = vtor_logical_to_physical_block(id);
    vtor_record_header_t hdr;
    const uint8_t *payload = NULL;
    if (db->rcache.read_fn(phys, 0U, buf, VTOR_BB_QUANTUM, db->rcache.io_ctx) != 0)
    {
        return false;
    }
    if (vtor_record_step(db->superblock.database_id, VTOR_OWNER_BB, buf, VTOR_BB_QUANTUM, phys, 0U, 0U, 0U, &hdr, &payload) == 0U)
    {
        return false;
    }
    if (hdr.type != (uint8_t)VTOR_REC_BB_CONT || hdr.length != 8U || payload == NULL)
    {
        return false;
    }
    *out_link = vtor_rf_get_u64_(payload);
    return true;
}

/* Whether a chain id read from the medium names a block of the data area;
 * anything else (a ring block, an id past the end) ends a walk. */
static bool vtor_bb_id_in_range_(uint64_t id)
{
    return id >= (uint64_t)VTOR_METADATA_BLOCKS && id < VTOR_BLOCK_COUNT;
}

static uint32_t vtor_bb_count_chain_blocks_(vtor_db_t *db)
{
    uint32_t count = 0U;
    uint64_t guard = 0U;
    uint64_t id = db->bad_block_chain_head;
    while (vtor_bb_id_in_range_(id) && guard < VTOR_BLOCK_COUNT)
    {
        uint64_t link = 0U;
        guard++;
        count++;
        if (!vtor_bb_read_link_(db, id, &link))
        {
            break;
        }
        id = link;
    }
    return count;
}

/* Hands the blocks of a replaced chain back. They are retired, not freed: they
 * become free only once the commit whose superblock stops naming them is
 * published, so a crash before that still finds the old chain intact. */
static void vtor_bb_free_chain_(vtor_db_t *db, uint64_t head_logical)
{
    uint64_t guard = 0U;
    uint64_t id = head_logical;
    while (vtor_bb_id_in_range_(id) && guard < VTOR_BLOCK_COUNT)
    {
        uint64_t link = 0U;
        bool ok;
        guard++;
        ok = vtor_bb_read_link_(db, id, &link);
        vtor_txn_bit_set_(db, db->retire_bitmap_txn, id);
        if (!ok)
        {
            break;
        }
        id = link;
    }
}

/* Sets a physical id in the bad-block bitmap; the cache reads the bitmap under its lock. */
static void vtor_bb_mark_bad_(vtor_db_t *db, uint64_t physical_id)
{
    bool locked;
    if (physical_id >= VTOR_BLOCK_COUNT)
    {
        return;
    }
    locked = VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache);
    vtor_block_bit_set_(db->bad_block_bitmap, physical_id);
    if (locked)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
}

/* New chain blocks tried for one retirement; the ids of those that failed go
 * on the same entries page as the retired id. */
#define VTOR_BB_START_TRIES ((VTOR_BB_ENTRIES_PER_PAGE > 4U) ? 4U : ((VTOR_BB_ENTRIES_PER_PAGE > 1U) ? (VTOR_BB_ENTRIES_PER_PAGE - 1U) : 1U))

/* Allocates, erases and links a new chain block; the link page is built in
 * link_page. The block is taken out of the running transaction's allocations:
 * a rollback must not hand out a block the chain may still name. A block that
 * cannot be erased or take its link page is bad itself: it is marked bad,
 * handed back (the allocator passes over bad blocks), its physical id added to
 * failed[] while *failed_count < cap, and the next block is tried, up to
 * tries blocks in all. */
static vtor_status_t vtor_bb_start_block_(vtor_db_t *db, uint64_t link, uint8_t *link_page, uint64_t *out_block, uint64_t *failed, uint32_t *failed_count, uint32_t cap, uint32_t tries)
{
    vtor_status_t st = VTOR_ERR_IO;
    uint32_t t;
    for (t = 0U; t < tries; t++)
    {
        uint64_t id = 0U;
        uint64_t phys;
        st = vtor_alloc_block(db, &id);
        if (st != VTOR_OK)
        {
            return st;
        }
        vtor_block_bit_clear_(db->alloc_bitmap_txn, id);
        phys = vtor_logical_to_physical_block(id);
        if (!vtor_bb_build_page_(db->superblock.database_id, link_page, phys, 0U, (uint8_t)VTOR_REC_BB_CONT, link))
        {
            vtor_free_block(db, id);
            return VTOR_ERR_CORRUPT;
        }
        st = (vtor_status_t)db->rcache.erase_fn(phys, db->rcache.io_ctx);
        if (st == VTOR_OK)
        {
            st = (vtor_status_t)db->rcache.write_fn(phys, 0U, link_page, VTOR_BB_QUANTUM, db->rcache.io_ctx);
            if (st == VTOR_OK)
            {
                *out_block = id;
                return VTOR_OK;
            }
        }
        vtor_bb_mark_bad_(db, phys);
        vtor_free_block(db, id);
        if (*failed_count < cap)
        {
            failed[*failed_count] = phys;
            (*failed_count)++;
        }
    }
    return st;
}

typedef struct
{
    uint64_t cur;
    uint64_t cur_phys;
    uint32_t record_index;
    uint32_t pages_used;
} vtor_bb_compact_state_t;

/* Writes the entries page standing in bb_pages_ (count ids). */
static bool vtor_bb_compact_write_(vtor_db_t *db, vtor_bb_compact_state_t *c, uint32_t count, uint64_t *failed, uint32_t *failed_count, uint32_t cap)
{
    uint8_t *page = db->bb_pages_;
    if (c->cur == 0U || c->pages_used >= VTOR_BB_PAGES_PER_BLOCK)
    {
        uint64_t id = 0U;
        if (vtor_bb_start_block_(db, c->cur, page + VTOR_BB_QUANTUM, &id, failed, failed_count, cap, 1U) != VTOR_OK)
        {
            return false;
        }
        c->cur = id;
        c->cur_phys = vtor_logical_to_physical_block(id);
        c->record_index = 1U;
        c->pages_used = 1U;
    }
    if (!vtor_bb_seal_page_(db->superblock.database_id, page, c->cur_phys, c->record_index, (uint8_t)VTOR_REC_BB_ENTRIES, 8U * count))
    {
        return false;
    }
    if (db->rcache.write_fn(c->cur_phys, c->pages_used * VTOR_BB_QUANTUM, page, VTOR_BB_QUANTUM, db->rcache.io_ctx) != 0)
    {
        return false;
    }
    c->record_index++;
    c->pages_used++;
    return true;
}

/* Rewrites the chain densely from the bitmap; false when it could not (the
 * old chain stays), with the ids of new blocks that failed in failed[]. */
static bool vtor_bad_block_chain_compact_(vtor_db_t *db, uint64_t *failed, uint32_t *failed_count, uint32_t cap)
{
    uint8_t *page = db->bb_pages_;
    uint64_t old_head = db->bad_block_chain_head;
    vtor_bb_compact_state_t c;
    uint32_t batch = 0U;
    uint64_t w;
    if (VTOR_BB_ENTRIES_PER_PAGE == 0U || VTOR_BB_ENTRY_PAGES_PER_BLOCK == 0U)
    {
        return false;
    }
    c.cur = 0U;
    c.cur_phys = 0U;
    c.record_index = 0U;
    c.pages_used = 0U;
    for (w = 0U; w < (uint64_t)VTOR_ARRAY_LEN(db->bad_block_bitmap); w++)
    {
        uint32_t word = db->bad_block_bitmap[w];
        uint32_t bit;
        for (bit = 0U; bit < 32U && word != 0U; bit++)
        {
            uint64_t id = w * 32U + bit;
            if (id >= VTOR_BLOCK_COUNT)
            {
                break;
            }
            if ((word & ((uint32_t)1U << bit)) == 0U)
            {
                continue;
            }
            if (batch == 0U)
            {
                memset(page, 0xFF, VTOR_BB_QUANTUM);
            }
            vtor_rf_put_u64_(page + VTOR_RECORD_HEADER_BYTES + 8U * batch, id);
            batch++;
            if (batch == VTOR_BB_ENTRIES_PER_PAGE)
            {
                if (!vtor_bb_compact_write_(db, &c, batch, failed, failed_count, cap))
                {
                    return false;
                }
                batch = 0U;
            }
        }
    }
    if (batch > 0U && !vtor_bb_compact_write_(db, &c, batch, failed, failed_count, cap))
    {
        return false;
    }
    db->bad_block_chain_head = c.cur;
    db->superblock.bad_block_chain_head = c.cur;
    db->bad_block_chain_head_next = c.cur != 0U ? c.pages_used * VTOR_BB_QUANTUM : 0U;
    vtor_bb_free_chain_(db, old_head);
    return true;
}

static void vtor_bad_block_chain_persist_(vtor_db_t *db, uint64_t retired_physical)
{
    uint8_t *page = db->bb_pages_;
    uint64_t ids[VTOR_BB_START_TRIES + 1U];
    uint32_t n = 1U;
    uint64_t phys;
    ids[0] = retired_physical;
    if (!vtor_bb_id_in_range_(db->bad_block_chain_head) || db->bad_block_chain_head_next + VTOR_BB_QUANTUM > VTOR_BLOCK_SIZE)
    {
        uint64_t old_head = vtor_bb_id_in_range_(db->bad_block_chain_head) ? db->bad_block_chain_head : 0U;
        uint64_t head = 0U;
        if (old_head != 0U && VTOR_BB_ENTRIES_PER_BLOCK_DENSE > 0U)
        {
            uint64_t live = vtor_bb_count_set_bits_(db->bad_block_bitmap, (uint32_t)VTOR_ARRAY_LEN(db->bad_block_bitmap));
            uint64_t dense = (live + (uint64_t)VTOR_BB_ENTRIES_PER_BLOCK_DENSE - 1U) / (uint64_t)VTOR_BB_ENTRIES_PER_BLOCK_DENSE;
            /* The new id is in the bitmap already, so the rewrite holds it;
             * when the rewrite fails a new head takes it below. */
            if (dense < (uint64_t)vtor_bb_count_chain_blocks_(db) && vtor_bad_block_chain_compact_(db, ids, &n, VTOR_BB_START_TRIES + 1U))
            {
                return;
            }
        }
        if (vtor_bb_start_block_(db, old_head, page, &head, ids, &n, VTOR_BB_START_TRIES + 1U, VTOR_BB_START_TRIES) != VTOR_OK)
        {
            return;
        }
        db->bad_block_chain_head = head;
        db->superblock.bad_block_chain_head = head;
        db->bad_block_chain_head_next = VTOR_BB_QUANTUM;
    }
    phys = vtor_logical_to_physical_block(db->bad_block_chain_head);
    if (!vtor_bb_build_entries_page_(db->superblock.database_id, page, phys, db->bad_block_chain_head_next / VTOR_BB_QUANTUM, ids, n))
    {
        return;
    }
    if (db->rcache.write_fn(phys, db->bad_block_chain_head_next, page, VTOR_BB_QUANTUM, db->rcache.io_ctx) != 0)
    {
        /* The page may be partly programmed: never write it again; the next
         * retirement starts a new head. */
        db->bad_block_chain_head_next = VTOR_BLOCK_SIZE;
        return;
    }
    db->bad_block_chain_head_next += VTOR_BB_QUANTUM;
}

/* Reads page off of a chain block into bb_pages_; false when it cannot. */
static bool vtor_bb_read_page_(vtor_db_t *db, uint64_t phys, uint32_t off)
{
    return db->rcache.read_fn(phys, off, db->bb_pages_, VTOR_BB_QUANTUM, db->rcache.io_ctx) == 0;
}

/* Marks the bad ids one page of a chain block lists; *link receives the
 * link its link page holds. False at the first page that holds no valid
 * record. */
static bool vtor_bb_walk_page_(vtor_db_t *db, uint64_t phys, uint32_t idx, uint64_t *link)
{
    vtor_record_header_t hdr;
    const uint8_t *payload = NULL;
    if (vtor_record_step(db->superblock.database_id, VTOR_OWNER_BB, db->bb_pages_, VTOR_BB_QUANTUM, phys, 0U, idx, 0U, &hdr, &payload) == 0U || payload == NULL)
    {
        return false;
    }
    if (hdr.type == (uint8_t)VTOR_REC_BB_CONT && hdr.length == 8U)
    {
        *link = vtor_rf_get_u64_(payload);
    }
    else if (hdr.type == (uint8_t)VTOR_REC_BB_ENTRIES && hdr.length >= 8U && (hdr.length % 8U) == 0U)
    {
        uint32_t e;
        for (e = 0U; e < (uint32_t)hdr.length / 8U; e++)
        {
            vtor_block_bit_set_(db->bad_block_bitmap, vtor_rf_get_u64_(payload + 8U * e));
        }
    }
    return true;
}

/* Whether the pages of a chain block from off on are all erased; false
 * also when one cannot be read. The page at off is in bb_pages_. */
static bool vtor_bb_rest_erased_(vtor_db_t *db, uint64_t phys, uint32_t off)
{
    while (off + VTOR_BB_QUANTUM <= VTOR_BLOCK_SIZE)
    {
        uint32_t k;
        for (k = 0U; k < VTOR_BB_QUANTUM; k++)
        {
            if (db->bb_pages_[k] != 0xFFU)
            {
                return false;
            }
        }
        off += VTOR_BB_QUANTUM;
        if (off + VTOR_BB_QUANTUM <= VTOR_BLOCK_SIZE && !vtor_bb_read_page_(db, phys, off))
        {
            return false;
        }
    }
    return true;
}

static void vtor_bad_block_chain_walk_(vtor_db_t *db)
{
    uint64_t guard = 0U;
    uint64_t id;
    bool is_head = true;
    db->bad_block_chain_head = db->superblock.bad_block_chain_head;
    db->bad_block_chain_head_next = 0U;
    id = db->bad_block_chain_head;
    while (vtor_bb_id_in_range_(id) && guard < VTOR_BLOCK_COUNT)
    {
        uint64_t phys = vtor_logical_to_physical_block(id);
        uint64_t link = 0U;
        uint32_t off = 0U;
        uint32_t idx = 0U;
        bool readable = true;
        guard++;
        vtor_in_use_bitmap_set_(db, id);
        /* Page by page: each page holds one record of its own. */
        while (off + VTOR_BB_QUANTUM <= VTOR_BLOCK_SIZE)
        {
            readable = vtor_bb_read_page_(db, phys, off);
            if (!readable || !vtor_bb_walk_page_(db, phys, idx, &link))
            {
                break;
            }
            off += VTOR_BB_QUANTUM;
            idx++;
        }
        if (!readable)
        {
            if (is_head)
            {
                /* Unknown which pages are programmed: append to a new head. */
                db->bad_block_chain_head_next = VTOR_BLOCK_SIZE;
            }
            break;
        }
        if (is_head)
        {
            /* A page behind the last valid one that was programmed (a torn
             * or failed write) is never programmed again. */
            db->bad_block_chain_head_next =
                (off >= VTOR_BLOCK_SIZE || vtor_bb_rest_erased_(db, phys, off)) ? off : VTOR_BLOCK_SIZE;
        }
        is_head = false;
        id = link;
    }
}

static void vtor_bad_block_retire_(vtor_db_t *db, uint64_t physical_id)
{
    bool locked;
    if (physical_id >= VTOR_BLOCK_COUNT || vtor_bad_block_test_(db, physical_id))
    {
        return;
    }
    /* The cache reads the bitmap under its lock. */
    locked = VTOR_RCACHE_LOCK_ACQUIRE(&db->rcache);
    vtor_block_bit_set_(db->bad_block_bitmap, physical_id);
    /* A node cached from the block before its failure was drained must not
     * take this transaction's records there: they could never be written. */
    vtor_cache_block_retired_(&db->rcache, physical_id);
    if (locked)
    {
        VTOR_RCACHE_LOCK_RELEASE(&db->rcache);
    }
    vtor_bad_block_chain_persist_(db, physical_id);
    VTOR_FLAG_STORE(&db->retire_pending_remap_, true);
}

/* The result of one cache write or erase, reported by any thread with the
 * cache lock held. A failure is only noted here; the writer retires it. */
static void vtor_block_io_outcome_(vtor_db_t *db, uint64_t physical_id, int rc)
{
    uint32_t i;
    if (rc == 0 || physical_id >= VTOR_BLOCK_COUNT)
    {
        return;
    }
    for (i = 0U; i < db->rcache.pending_bad_count_; i++)
    {
        if (db->rcache.pending_bad_[i] == physical_id)
        {
            return;
        }
    }
    if (db->rcache.pending_bad_count_ < VTOR_RCACHE_PENDING_BAD_CAP)
    {
        db->rcache.pending_bad_[db->rcache.pending_bad_count_] = physical_id;
        VTOR_RCACHE_COUNT_SET_(&db->rcache.pending_bad_count_, db->rcache.pending_bad_count_ + 1U);
    }
}

/* Retires, in the writer, every block the cache saw fail. A rolled-back
 * transaction restores the superblock's chain head, so it is taken again from
 * the chain as it stands. */
static void vtor_bad_block_drain_pending_(vtor_db_t *db)
{
    uint64_t ids[VTOR_RCACHE_PENDING_BAD_CAP];
    uint32_t n;
    uint32_t i;
    db->superblock.bad_block_chain_head = db->bad_block_chain_head;
    /* Mostly none: then readers that share the cache are not waited for.
     * One a reader's load adds after this look is taken at the next begin.
     * (Without readers inside, the hold costs nothing to speak of.) */
    if (VTOR_SHARED_READS && VTOR_RCACHE_COUNT_GET_(&db->rcache.pending_bad_count_) == 0U)
    {
        return;
    }
    n = vtor_cache_take_pending_bad(&db->rcache, ids, VTOR_RCACHE_PENDING_BAD_CAP);
    for (i = 0U; i < n; i++)
    {
        vtor_bad_block_retire_(db, ids[i]);
    }
}

