/* Appends, program-page sealing, eviction and flush of the block cache. The
 * device aborts the test on any medium violation (a page programmed twice on
 * NAND, a 0 bit set on NOR). */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(1U)
#define P ((uint32_t)VTOR_PROGRAM_PAGE_SIZE)

static flashsim_medium_t default_medium(void)
{
    return P > 0U ? FLASHSIM_NAND : FLASHSIM_NOR;
}

static vtor_rcache_status_t append(const vtor_block_ref_t *ref, uint8_t n, uint8_t type, uint32_t len, uint32_t salt,
                                   uint64_t seq)
{
    uint8_t buf[VTOR_BLOCK_SIZE];
    fx_payload(buf, len, salt, seq);
    return vtor_cache_append_record(&fx_db.rcache, ref, n, OWNER, type, buf, (uint16_t)len, seq, NULL);
}

/* Byte mode: every append reaches each replica in exactly one write of the
 * record's own bytes. */
static void test_byte_mode_writes_each_record_once(void)
{
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    if (P > 0U)
    {
        return;
    }
    for (m = 0U; m < nm; m++)
    {
        vtor_block_ref_t ref = fx_ref(3U, 30U, 4U);
        uint32_t i;
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 3U, OWNER) == VTOR_CACHE_OK);
        for (i = 0U; i < 20U; i++)
        {
            uint8_t type = (i % 3U) == 2U ? (uint8_t)VTOR_REC_COMMIT_MARKER : (uint8_t)VTOR_REC_LEAF_DELETE;
            uint32_t len = type == (uint8_t)VTOR_REC_COMMIT_MARKER ? 0U : 1U + (i % 7U);
            flashsim_reset_counters(&fx_sim);
            TK_REQUIRE(append(&ref, 3U, type, len, i, 4U + i / 3U) == VTOR_CACHE_OK);
            TK_CHECK_EQ_U(fx_sim.counters.program_ops, 3U);
            TK_CHECK_EQ_U(fx_sim.counters.bytes_programmed, 3U * (VTOR_RECORD_OVERHEAD + len));
            TK_CHECK_EQ_U(fx_sim.counters.read_ops, 0U);
        }
        /* Every replica holds all 20 records under its own CRC binding. */
        for (i = 0U; i < 3U; i++)
        {
            TK_CHECK_EQ(fx_replica_records(ref.replicas[i], OWNER), 20U);
        }
    }
}

/* Byte mode fit: a tree record keeps room for one commit marker. */
static void test_byte_mode_fit_keeps_room_for_a_marker(void)
{
    vtor_block_ref_t ref = fx_ref(1U, 30U, 0U);
    if (P > 0U || VTOR_BLOCK_SIZE != 4096U)
    {
        return;
    }
    fx_open(FLASHSIM_NOR);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, OWNER) == VTOR_CACHE_OK);
    /* after_offset 4070 */
    TK_REQUIRE(append(&ref, 1U, (uint8_t)VTOR_REC_BB_ENTRIES, 4070U - VTOR_RECORD_OVERHEAD, 0U, 1U) == VTOR_CACHE_OK);
    TK_CHECK_EQ(append(&ref, 1U, (uint8_t)VTOR_REC_LEAF_DELETE, 1U, 1U, 1U), VTOR_CACHE_ERR_FULL);
    TK_CHECK_EQ(append(&ref, 1U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 2U, 1U), VTOR_CACHE_OK);
}

/* A block of nothing but the smallest records (15 bytes each) takes as many
 * as its bytes hold, and every one of them is read back by a load from the
 * medium. */
static void test_a_block_of_the_smallest_records_is_read_whole(void)
{
    const uint32_t most = (uint32_t)VTOR_BLOCK_SIZE / (uint32_t)VTOR_RECORD_OVERHEAD;
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    if (P > 0U)
    {
        return;
    }
    for (m = 0U; m < nm; m++)
    {
        vtor_block_ref_t ref = fx_ref(2U, 30U, 5U);
        uint32_t appended = 0U;
        uint32_t count = 0U;
        const vtor_rcache_slot_t *slot;
        vtor_rcache_status_t st = VTOR_CACHE_OK;
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        while (st == VTOR_CACHE_OK && appended <= most)
        {
            st = append(&ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, appended, 5U + appended);
            appended += st == VTOR_CACHE_OK ? 1U : 0U;
        }
        TK_CHECK_EQ(st, VTOR_CACHE_ERR_FULL);
        TK_CHECK_EQ_U(appended, most);
        TK_CHECK_EQ(fx_replica_records(ref.replicas[0], OWNER), most);
        TK_CHECK_EQ(fx_replica_records(ref.replicas[1], OWNER), most);
        vtor_cache_invalidate(&fx_db.rcache, ref.replicas[0]);
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(count, most);
        slot = vtor_rcache_find_(&fx_db.rcache, ref.replicas[0]);
        TK_REQUIRE(slot != NULL);
        TK_CHECK_EQ_U(slot->valid_records, most);
        TK_CHECK_EQ_U(slot->markers_count, most);
    }
}

/* A failed write on every replica is reported and leaves the record out. */
static void test_failed_write_is_reported_and_not_kept(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 30U, 0U);
    uint32_t count = 0U;
    fx_open(default_medium());
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 0U, 1U) == VTOR_CACHE_OK);
    fx_set_bad(ref.replicas[0], FLASHSIM_BAD_PROGRAM);
    fx_set_bad(ref.replicas[1], FLASHSIM_BAD_PROGRAM);
    TK_CHECK_EQ(append(&ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 1U, 2U), VTOR_CACHE_ERR_IO);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 1U);
    TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, ref.replicas[0], 0U), 1U);
    TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, ref.replicas[0], 1U), 1U);
    /* Both failed blocks wait for the writer to retire them. */
    TK_CHECK_EQ(fx_db.rcache.pending_bad_count_, 2U);
    /* One replica failing is survived: the other holds the record. */
    fx_set_bad(ref.replicas[0], 0U);
    vtor_cache_invalidate(&fx_db.rcache, ref.replicas[0]);
    TK_CHECK_EQ(append(&ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 1U, 2U), VTOR_CACHE_OK);
    TK_CHECK_EQ(fx_replica_records(ref.replicas[0], OWNER), 2U);
}

/* Program-page mode: the edge cases of the page discipline. */
static void test_page_mode_padding_and_placement(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 30U, 0U);
    vtor_rcache_slot_t *slot;
    const uint8_t *dev;
    uint32_t k;
    if (P != 512U)
    {
        return;
    }
    fx_open(FLASHSIM_NAND);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    /* A commit marker alone seals page 0. */
    flashsim_reset_counters(&fx_sim);
    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 0U, 1U) == VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 2U);
    TK_CHECK_EQ_U(fx_sim.counters.bytes_programmed, 2U * 512U);
    slot = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]);
    TK_REQUIRE(slot != NULL);
    TK_CHECK_EQ(slot->after_offset, 512U);
    /* Fill page 1 to offset 500 with a record that does not seal: nothing written yet. */
    flashsim_reset_counters(&fx_sim);
    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_BB_ENTRIES, 473U, 1U,
                      1U) == VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ(slot->after_offset, 512U + 500U - 12U);
    /* A 40-byte leaf does not fit the rest of page 1: page 1 is padded and
     * written, the leaf goes to page 2 and stays pending. */
    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_LEAF_DELETE, 40U, 2U, 1U) == VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 2U);
    TK_CHECK_EQ(VTOR_RCACHE_REC_OFF_(slot, 2), 1024U);
    dev = flashsim_block(&fx_sim, fx_device_block(ref.replicas[0]) + 512U / VTOR_PHYSICAL_BLOCK_SIZE);
    for (k = (512U + 488U) % VTOR_PHYSICAL_BLOCK_SIZE; k < (1024U - 1U) % VTOR_PHYSICAL_BLOCK_SIZE + 1U; k++)
    {
        TK_CHECK_EQ(dev[k], 0xFF);
    }
    /* Seal at commit: page 2 reaches both replicas once; a second seal writes nothing. */
    flashsim_reset_counters(&fx_sim);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 2U);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 2U);
    TK_CHECK_EQ(fx_replica_records(ref.replicas[1], OWNER), 3U);
    /* A record larger than a page spans pages and seals the last. */
    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_LEAF_DELETE, 700U, 3U, 1U) == VTOR_CACHE_OK);
    TK_CHECK_EQ(slot->after_offset % 512U, 0U);
    TK_CHECK_EQ(slot->flushed_offset, slot->after_offset);
    /* A reload continues on a fresh page. */
    vtor_cache_invalidate(&fx_db.rcache, ref.replicas[0]);
    {
        uint32_t count = 0U;
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
        TK_CHECK_EQ(count, 4U);
    }
}

/* Lengths of the records the record-finding test appends, in turn (0: a
 * commit marker, which seals its page in program-page mode). */
static const uint16_t found_lens[] = {9U, 0U, 40U, 3U, 0U, 200U, 17U, 1U};

/* Every record of the cached image of ref, record i as the i-th append of
 * the record-finding test left it: type, length and payload. */
static void found_check(const vtor_block_ref_t *ref, uint32_t n, const char *when)
{
    vtor_rcache_slot_t *slot = vtor_cache_find_slot_(&fx_db.rcache, ref->replicas[0]);
    uint32_t i;
    TK_REQUIRE(slot != NULL);
    TK_CHECK_EQ_U(slot->valid_records, n);
    for (i = 0U; i < n && i < slot->valid_records; i++)
    {
        uint8_t want[256];
        uint32_t len = found_lens[i % (sizeof found_lens / sizeof found_lens[0])];
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        TK_REQUIRE(off <= VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD - len);
        fx_payload(want, len, i, 1U);
        if (slot->data[off] != (len == 0U ? (uint8_t)VTOR_REC_COMMIT_MARKER : (uint8_t)VTOR_REC_BB_ENTRIES) ||
            ((uint32_t)slot->data[off + 1U] | ((uint32_t)slot->data[off + 2U] << 8)) != len ||
            memcmp(&slot->data[off + VTOR_RECORD_HEADER_BYTES], want, len) != 0)
        {
            TK_FAIL("%s: record %u is not at offset %u", when, (unsigned)i, (unsigned)off);
        }
    }
}

/* Appends the next records of the record-finding test until count records
 * or a full block; returns how many the block holds. */
static uint32_t found_fill(const vtor_block_ref_t *ref, uint32_t n, uint32_t count)
{
    while (n < count)
    {
        uint32_t len = found_lens[n % (sizeof found_lens / sizeof found_lens[0])];
        uint8_t type = len == 0U ? (uint8_t)VTOR_REC_COMMIT_MARKER : (uint8_t)VTOR_REC_BB_ENTRIES;
        if (append(ref, 2U, type, len, n, 1U) != VTOR_CACHE_OK)
        {
            break;
        }
        n++;
    }
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    return n;
}

/* Drops the cached image of ref and loads it again. */
static void found_reload(const vtor_block_ref_t *ref)
{
    uint32_t count = 0U;
    vtor_cache_invalidate(&fx_db.rcache, ref->replicas[0]);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, ref, 2U, OWNER, &count), VTOR_CACHE_OK);
}

/* Every record of an image is found where it lies, as appended and as
 * loaded: more records than one stretch between the offsets compact code
 * keeps, records of many lengths, pages sealed early, and in program-page
 * mode records that go on past damaged bytes on the next page (what a
 * power cut in a page program leaves). */
static void test_every_record_is_found_where_it_lies(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 30U, 0U);
    uint32_t n;
    fx_open(default_medium());
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    n = found_fill(&ref, 0U, 20U);
    TK_REQUIRE(n > 16U);
    found_check(&ref, n, "appended");
    found_reload(&ref);
    found_check(&ref, n, "loaded");
    if (P > 0U)
    {
        /* Bytes written after the last record of its page: the walk steps
         * over them to the next page, where the appends go on. */
        static uint8_t img[VTOR_BLOCK_SIZE];
        vtor_rcache_slot_t *slot = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]);
        /* Never 0 here; the guard keeps byte mode's dead branch free of a
         * division by a constant zero, which gcc refuses. */
        const uint32_t page = P > 0U ? P : 1U;
        uint32_t end;
        uint8_t r;
        TK_REQUIRE(slot != NULL);
        end = VTOR_RCACHE_REC_OFF_(slot, n - 1U) + VTOR_RECORD_OVERHEAD +
              found_lens[(n - 1U) % (sizeof found_lens / sizeof found_lens[0])];
        TK_REQUIRE(end % page != 0U && end % page <= page - 8U && slot->after_offset == end + page - end % page);
        for (r = 0U; r < 2U; r++)
        {
            fx_read_replica(ref.replicas[r], img);
            memset(&img[end], 0x5A, 8U);
            fx_write_replica_raw(ref.replicas[r], img);
        }
        found_reload(&ref);
        found_check(&ref, n, "loaded before damage");
    }
    n = found_fill(&ref, n, n + 20U);
    found_check(&ref, n, "appended after a load");
    found_reload(&ref);
    found_check(&ref, n, "loaded again");
}

/* Program-page mode, tree records keep one spare page. */
static void test_page_mode_tree_record_needs_a_spare_page(void)
{
    vtor_block_ref_t ref = fx_ref(1U, 30U, 0U);
    uint32_t pages = VTOR_BLOCK_SIZE / (P > 0U ? P : 1U);
    uint32_t i;
    if (P == 0U)
    {
        return;
    }
    fx_open(FLASHSIM_NAND);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, OWNER) == VTOR_CACHE_OK);
    for (i = 0U; i + 1U < pages; i++)
    {
        TK_REQUIRE(append(&ref, 1U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, i, 1U) == VTOR_CACHE_OK);
    }
    TK_CHECK_EQ(append(&ref, 1U, (uint8_t)VTOR_REC_LEAF_DELETE, 2U, 0U, 1U), VTOR_CACHE_ERR_FULL);
    TK_CHECK_EQ(append(&ref, 1U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 0U, 1U), VTOR_CACHE_OK);
}

/* Many blocks through a small cache: eviction seals pending pages, and after
 * the commit's seal every appended record is on every replica. */
static void test_eviction_and_flush_keep_every_record(void)
{
    enum
    {
        BLOCKS = 7,
        ROUNDS = 12
    };
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    for (m = 0U; m < nm; m++)
    {
        vtor_block_ref_t refs[BLOCKS];
        uint32_t counts[BLOCKS];
        uint32_t b;
        uint32_t r;
        fx_open(media[m]);
        for (b = 0U; b < BLOCKS; b++)
        {
            refs[b] = fx_ref(2U, 30U + 2U * b, 0U);
            counts[b] = 0U;
            TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &refs[b], 2U, OWNER) == VTOR_CACHE_OK);
        }
        for (r = 0U; r < ROUNDS; r++)
        {
            for (b = 0U; b < BLOCKS; b++)
            {
                uint8_t type = (r % 4U) == 3U ? (uint8_t)VTOR_REC_COMMIT_MARKER : (uint8_t)VTOR_REC_LEAF_DELETE;
                uint32_t len = type == (uint8_t)VTOR_REC_COMMIT_MARKER ? 0U : 5U + (r * 13U + b) % 60U;
                vtor_rcache_status_t st = append(&refs[b], 2U, type, len, r, 1U + r / 4U);
                if (st == VTOR_CACHE_ERR_FULL)
                {
                    continue;
                }
                TK_REQUIRE(st == VTOR_CACHE_OK);
                counts[b]++;
            }
        }
        TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
        for (b = 0U; b < BLOCKS; b++)
        {
            uint32_t count = 0U;
            TK_CHECK_EQ(fx_replica_records(refs[b].replicas[0], OWNER), counts[b]);
            TK_CHECK_EQ(fx_replica_records(refs[b].replicas[1], OWNER), counts[b]);
            vtor_cache_invalidate(&fx_db.rcache, refs[b].replicas[0]);
            TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &refs[b], 2U, OWNER, &count), VTOR_CACHE_OK);
            TK_CHECK_EQ(count, counts[b]);
        }
        TK_CHECK_EQ(fx_event_count, 0U);
    }
}

/* A pending page that cannot be written is not dropped: the commit's seal
 * reports the failure. */
static void test_failed_seal_is_reported(void)
{
    vtor_block_ref_t ref = fx_ref(1U, 30U, 0U);
    if (P == 0U)
    {
        TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
        return;
    }
    fx_open(FLASHSIM_NAND);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(append(&ref, 1U, (uint8_t)VTOR_REC_LEAF_DELETE, 10U, 0U, 1U) == VTOR_CACHE_OK);
    fx_set_bad(ref.replicas[0], FLASHSIM_BAD_PROGRAM);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_ERR_IO);
    /* Not retried on the same replica: the page may be half programmed. */
    fx_set_bad(ref.replicas[0], 0U);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_ERR_IO);
}

/* Blocks of one sealed record each (a commit marker), on logical ids base,
 * base + 1, ... of one replica: what readers load. */
static void make_sealed_blocks(vtor_block_ref_t *refs, uint32_t n, uint64_t base)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        refs[i] = fx_ref(1U, base + i, 0U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &refs[i], 1U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(append(&refs[i], 1U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, i, 1U) == VTOR_CACHE_OK);
    }
}

static uint32_t pending_slots(void)
{
    uint32_t n = 0U;
    uint32_t i;
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        const vtor_rcache_slot_t *s = &fx_db.rcache.slots[i];
        n += (s->valid && s->after_offset > s->flushed_offset) ? 1U : 0U;
    }
    return n;
}

/* Whether a block is cached (any owner). */
static bool cached(const vtor_block_ref_t *ref)
{
    return vtor_cache_find_slot_(&fx_db.rcache, ref->replicas[0]) != NULL;
}

/* Loads a block for a read (a hit stamps it as the most recently used). */
static void touch(const vtor_block_ref_t *ref)
{
    uint32_t count = 0U;
    TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, ref, 1U, OWNER, &count) == VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 1U);
}

/* A full cache gives up its least recently used block; a slot the cache
 * freed is taken before any block still held. */
static void test_eviction_takes_the_least_recently_used(void)
{
    enum
    {
        N = VTOR_CACHE_BLOCKS
    };
    vtor_block_ref_t refs[N + 2];
    uint32_t i;
    fx_open(default_medium());
    make_sealed_blocks(refs, N + 2U, 30U);
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_invalidate_all(&fx_db.rcache) == VTOR_CACHE_OK);
    for (i = 0U; i < N; i++)
    {
        touch(&refs[i]);
    }
    /* Block 0 is used again: block 1 is now the least recently used. */
    touch(&refs[0]);
    touch(&refs[N]);
    TK_CHECK(!cached(&refs[1]));
    for (i = 0U; i <= N; i++)
    {
        if (i != 1U)
        {
            TK_CHECK(cached(&refs[i]));
        }
    }
    /* Then block 2 (N > 2) or block 0 is the oldest; a freed slot goes first. */
    if (N > 2)
    {
        vtor_cache_invalidate(&fx_db.rcache, refs[N - 1U].replicas[0]);
        touch(&refs[N + 1U]);
        TK_CHECK(cached(&refs[2]));
        TK_CHECK(cached(&refs[N + 1U]));
        TK_CHECK(!cached(&refs[N - 1U]));
        touch(&refs[1]);
        TK_CHECK(!cached(&refs[2]));
        TK_CHECK(cached(&refs[0]));
        TK_CHECK(cached(&refs[1]));
    }
    TK_CHECK_EQ(fx_event_count, 0U);
}

/* Program-page mode: loads for reads cycle through the whole cache while the
 * writer's pages are pending, and never program anything: the writer's
 * pending pages are written by the writer alone (at its commit), and the
 * cache keeps a slot without pending bytes for readers. */
static void test_reads_never_write_pending_pages(void)
{
    enum
    {
        READ_BLOCKS = VTOR_CACHE_BLOCKS + 3
    };
    vtor_block_ref_t readable[READ_BLOCKS];
    vtor_block_ref_t writer[VTOR_CACHE_BLOCKS];
    uint32_t pending_writes;
    uint32_t round;
    uint32_t i;
    if (P == 0U)
    {
        return;
    }
    /* Round 0: one block with a pending page; round 1: as many as the cache has slots. */
    for (round = 0U; round < 2U; round++)
    {
        uint32_t nw = round == 0U ? 1U : (uint32_t)VTOR_CACHE_BLOCKS;
        fx_open(FLASHSIM_NAND);
        make_sealed_blocks(readable, READ_BLOCKS, 30U);
        flashsim_reset_counters(&fx_sim);
        for (i = 0U; i < nw; i++)
        {
            writer[i] = fx_ref(1U, 30U + READ_BLOCKS + i, 0U);
            TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &writer[i], 1U, OWNER) == VTOR_CACHE_OK);
            TK_REQUIRE(append(&writer[i], 1U, (uint8_t)VTOR_REC_LEAF_DELETE, 10U, i, 2U) == VTOR_CACHE_OK);
        }
        TK_CHECK(pending_slots() >= 1U);
        TK_CHECK(pending_slots() < (uint32_t)VTOR_CACHE_BLOCKS);
        pending_writes = (uint32_t)fx_sim.counters.program_ops;
        for (i = 0U; i < 2U * READ_BLOCKS; i++)
        {
            uint32_t count = 0U;
            TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &readable[i % READ_BLOCKS], 1U, OWNER, &count),
                        VTOR_CACHE_OK);
            TK_CHECK_EQ(count, 1U);
        }
        TK_CHECK_EQ_U(fx_sim.counters.program_ops, pending_writes);
        /* The commit's seal writes every pending page, each record once. */
        TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
        TK_CHECK_EQ(pending_slots(), 0U);
        for (i = 0U; i < nw; i++)
        {
            TK_CHECK_EQ(fx_replica_records(writer[i].replicas[0], OWNER), 1U);
        }
        TK_CHECK_EQ(fx_event_count, 0U);
    }
}

/* Program-page mode: when the writer could not write its pages, so that every
 * slot holds pending bytes, a read is refused as busy and writes nothing. */
static void test_read_without_a_clean_slot_is_busy(void)
{
    vtor_block_ref_t readable[1];
    vtor_block_ref_t writer[VTOR_CACHE_BLOCKS];
    uint32_t count = 0U;
    uint32_t i;
    if (P == 0U || VTOR_CACHE_BLOCKS < 2U)
    {
        return;
    }
    fx_open(FLASHSIM_NAND);
    make_sealed_blocks(readable, 1U, 30U);
    for (i = 0U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        writer[i] = fx_ref(1U, 31U + i, 0U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &writer[i], 1U, OWNER) == VTOR_CACHE_OK);
        if (i == 0U)
        {
            /* The page the writer will try to seal to keep a slot free. */
            fx_set_bad(writer[0].replicas[0], FLASHSIM_BAD_PROGRAM);
        }
        TK_REQUIRE(append(&writer[i], 1U, (uint8_t)VTOR_REC_LEAF_DELETE, 10U, i, 2U) == VTOR_CACHE_OK);
    }
    TK_CHECK_EQ(pending_slots(), (uint32_t)VTOR_CACHE_BLOCKS);
    flashsim_reset_counters(&fx_sim);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &readable[0], 1U, OWNER, &count), VTOR_CACHE_ERR_BUSY);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ(pending_slots(), (uint32_t)VTOR_CACHE_BLOCKS);
    /* The commit's seal reports the page that reached no replica. */
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_ERR_IO);
    for (i = 1U; i < (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        TK_CHECK_EQ(fx_replica_records(writer[i].replicas[0], OWNER), 1U);
    }
}

/* ---- Bulk appends ------------------------------------------------------------ */

typedef struct
{
    uint32_t n;
    uint8_t type[24];
    uint16_t len[24];
    uint32_t off[24];
    uint8_t buf[24U * 700U];
} bulk_t;

static bool bulk_record(const void *ctx, uint32_t i, uint8_t *out_type, const uint8_t **out_payload, uint16_t *out_len)
{
    const bulk_t *b = (const bulk_t *)ctx;
    if (i >= b->n)
    {
        return false;
    }
    *out_type = b->type[i];
    *out_payload = b->buf + b->off[i];
    *out_len = b->len[i];
    return true;
}

/* n records of 5 to span + 4 payload bytes (record big_at: 700, more than a
 * page in program-page builds), node records of two types. */
static void bulk_fill(bulk_t *b, uint32_t n, uint32_t salt, uint32_t big_at, uint32_t span)
{
    uint32_t off = 0U;
    uint32_t i;
    b->n = n;
    for (i = 0U; i < n; i++)
    {
        uint32_t len = i == big_at ? 700U : 5U + (i * 37U + salt) % span;
        b->type[i] = (i % 2U) == 0U ? (uint8_t)VTOR_REC_LEAF_INSERT : (uint8_t)VTOR_REC_LEAF_DELETE;
        b->len[i] = (uint16_t)len;
        b->off[i] = off;
        fx_payload(b->buf + off, len, i, salt);
        off += len;
    }
}

static bulk_t bulk_src;
static uint8_t bulk_img[3][2][VTOR_BLOCK_SIZE];

/* Record i of a bulk append out of another block: for i below copies, that
 * block's record first + i (which holds record i of b), else b's own. */
typedef struct
{
    const bulk_t *b;
    uint32_t copies;
    uint32_t first;
} copy_src_t;

static bool copy_record(const void *ctx, const vtor_rcache_slot_t *from, uint32_t i, uint8_t *out_type,
                        const uint8_t **out_payload, uint16_t *out_len, uint32_t *out_from_record)
{
    const copy_src_t *c = (const copy_src_t *)ctx;
    if (i >= c->b->n)
    {
        return false;
    }
    *out_type = c->b->type[i];
    *out_len = c->b->len[i];
    *out_from_record = i < c->copies ? c->first + i : UINT32_MAX;
    *out_payload = i < c->copies ? from->data + VTOR_RCACHE_REC_OFF_(from, c->first + i) + VTOR_RECORD_HEADER_BYTES
                                 : c->b->buf + c->b->off[i];
    return true;
}

/* A bulk append leaves the device, after the commit's seal, exactly as the
 * same records appended one at a time leave it, with one write per replica
 * in byte mode; a record that does not fit ends it with the records before
 * it written, as single appends would stop there. The same holds for a bulk
 * append that copies the records out of another block which holds them
 * under another sequence (those that block took; the rest its own). */
static void test_bulk_append_matches_single_appends(void)
{
    static const struct
    {
        const char *what;
        uint32_t n;
        uint32_t big_at;
        uint32_t span;
        uint32_t before; /* single records appended first */
    } cases[] = {
        {"from an empty block", 14U, 6U, 150U, 0U},
        {"after a record", 10U, 99U, 150U, 1U},
        {"past the end of the block", 24U, 3U, 300U, 2U},
    };
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    uint32_t c;
    for (m = 0U; m < nm; m++)
    {
        for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
        {
            vtor_block_ref_t ref = fx_ref(2U, 30U, 0U);
            uint32_t single_n = 0U;
            uint32_t single_valid = 0U;
            uint32_t single_after = 0U;
            uint32_t way;
            bulk_fill(&bulk_src, cases[c].n, c, cases[c].big_at, cases[c].span);
            for (way = 0U; way < 3U; way++)
            {
                vtor_rcache_slot_t *slot;
                vtor_rcache_status_t st = VTOR_CACHE_OK;
                uint32_t appended = 0U;
                uint32_t i;
                copy_src_t copies = {&bulk_src, 0U, 1U};
                fx_open(media[m]);
                if (way == 2U)
                {
                    /* The other block: one record of its own, then as many of
                     * the records as it takes, under a sequence that differs
                     * from 3 in every byte. */
                    const uint64_t other_seq = UINT64_C(0xA1B2C3D4E5F60702);
                    vtor_block_ref_t other = fx_ref(2U, 40U, 0U);
                    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &other, 2U, OWNER) == VTOR_CACHE_OK);
                    TK_REQUIRE(append(&other, 2U, (uint8_t)VTOR_REC_LEAF_DELETE, 7U, 77U, other_seq) == VTOR_CACHE_OK);
                    (void)vtor_cache_append_records(&fx_db.rcache, &other, 2U, OWNER, bulk_src.n, bulk_record, &bulk_src,
                                                    other_seq, &copies.copies);
                    /* The later half of the records are the caller's own. */
                    copies.copies = (copies.copies + 1U) / 2U;
                    TK_REQUIRE(copies.copies > 0U && copies.copies < bulk_src.n);
                }
                TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
                for (i = 0U; i < cases[c].before; i++)
                {
                    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_LEAF_DELETE, 9U + i, 50U + i, 3U) == VTOR_CACHE_OK);
                }
                flashsim_reset_counters(&fx_sim);
                if (way == 0U)
                {
                    for (i = 0U; i < bulk_src.n; i++)
                    {
                        st = vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, bulk_src.type[i],
                                                      bulk_src.buf + bulk_src.off[i], bulk_src.len[i], 3U, NULL);
                        if (st != VTOR_CACHE_OK)
                        {
                            break;
                        }
                    }
                    single_n = i;
                }
                else if (way == 2U)
                {
                    st = vtor_cache_append_records_from(&fx_db.rcache, &ref, 2U, OWNER, 40U, bulk_src.n, copy_record,
                                                        &copies, 3U, &appended);
                    TK_CHECK_EQ_U(appended, single_n);
                }
                else
                {
                    uint32_t from = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0])->flushed_offset;
                    /* A block started and not written yet: its records wait
                     * with its erase for the seal below. */
                    const bool erase_due = VTOR_RCACHE_ERASE_DUE_(vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]));
                    st = vtor_cache_append_records(&fx_db.rcache, &ref, 2U, OWNER, bulk_src.n, bulk_record, &bulk_src,
                                                   3U, &appended);
                    TK_CHECK_EQ_U(appended, single_n);
                    if (erase_due)
                    {
                        TK_CHECK_EQ_U(fx_sim.counters.program_ops + fx_sim.counters.erases, 0U);
                    }
                    else if (P == 0U && appended > 0U)
                    {
                        /* One write per replica (split only where it crosses
                         * device blocks). */
                        uint32_t to = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0])->flushed_offset;
                        uint32_t spanned = (to - 1U) / VTOR_PHYSICAL_BLOCK_SIZE - from / VTOR_PHYSICAL_BLOCK_SIZE + 1U;
                        TK_CHECK_EQ_U(fx_sim.counters.program_ops, 2U * spanned);
                    }
                }
                TK_CHECK_EQ(st, single_n < bulk_src.n ? VTOR_CACHE_ERR_FULL : VTOR_CACHE_OK);
                slot = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]);
                TK_REQUIRE(slot != NULL);
                if (way == 0U)
                {
                    single_valid = slot->valid_records;
                    single_after = slot->after_offset;
                }
                else
                {
                    TK_CHECK_EQ_U(slot->valid_records, single_valid);
                    TK_CHECK_EQ_U(slot->after_offset, single_after);
                }
                TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
                fx_read_replica(ref.replicas[0], bulk_img[way][0]);
                fx_read_replica(ref.replicas[1], bulk_img[way][1]);
                TK_CHECK_EQ(fx_replica_records(ref.replicas[1], OWNER), cases[c].before + single_n);
            }
            TK_CHECK(single_n > 0U);
            if (memcmp(bulk_img[0], bulk_img[1], sizeof bulk_img[0]) != 0)
            {
                TK_FAIL("%s, %s: the device differs from single appends", fx_medium_name(media[m]), cases[c].what);
            }
            if (memcmp(bulk_img[0], bulk_img[2], sizeof bulk_img[0]) != 0)
            {
                TK_FAIL("%s, %s: copied records differ from single appends", fx_medium_name(media[m]), cases[c].what);
            }
        }
    }
}

/* A bulk append whose write reaches no replica takes all its records back
 * out of the image; one that names a record type other than a node record's
 * appends nothing from there on. */
static void test_bulk_append_failures(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 30U, 0U);
    uint32_t appended = 99U;
    uint32_t count = 0U;
    fx_open(default_medium());
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(append(&ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, 0U, 1U) == VTOR_CACHE_OK);
    /* Enough bytes to complete a page in program-page mode. */
    bulk_fill(&bulk_src, 8U, 1U, 2U, 150U);
    fx_set_bad(ref.replicas[0], FLASHSIM_BAD_PROGRAM);
    fx_set_bad(ref.replicas[1], FLASHSIM_BAD_PROGRAM);
    TK_CHECK_EQ(vtor_cache_append_records(&fx_db.rcache, &ref, 2U, OWNER, bulk_src.n, bulk_record, &bulk_src, 2U, &appended),
                VTOR_CACHE_ERR_IO);
    TK_CHECK_EQ_U(appended, 0U);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 1U);
    /* The block goes on with the replica that works again. */
    fx_set_bad(ref.replicas[0], 0U);
    vtor_cache_invalidate(&fx_db.rcache, ref.replicas[0]);
    TK_CHECK_EQ(vtor_cache_append_records(&fx_db.rcache, &ref, 2U, OWNER, bulk_src.n, bulk_record, &bulk_src, 2U, &appended),
                VTOR_CACHE_OK);
    TK_CHECK_EQ_U(appended, bulk_src.n);
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    TK_CHECK_EQ(fx_replica_records(ref.replicas[0], OWNER), 1U + bulk_src.n);
    /* A commit marker is no node record. */
    bulk_src.type[1] = (uint8_t)VTOR_REC_COMMIT_MARKER;
    bulk_src.len[1] = 0U;
    TK_CHECK_EQ(vtor_cache_append_records(&fx_db.rcache, &ref, 2U, OWNER, 2U, bulk_record, &bulk_src, 2U, &appended),
                VTOR_CACHE_ERR_PARAM);
    TK_CHECK_EQ_U(appended, 1U);
    /* Copies out of a block the cache does not hold (or holds under another
     * owner, or of the block itself): nothing appended. */
    {
        vtor_block_ref_t other = fx_ref(2U, 40U, 0U);
        copy_src_t copies = {&bulk_src, 1U, 0U};
        uint32_t before = 0U;
        TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &before) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &other, 2U, VTOR_OWNER_TABLE(2U)) == VTOR_CACHE_OK);
        appended = 99U;
        TK_CHECK_EQ(vtor_cache_append_records_from(&fx_db.rcache, &ref, 2U, OWNER, 40U, 1U, copy_record, &copies, 2U,
                                                   &appended),
                    VTOR_CACHE_ERR_NOT_FOUND);
        TK_CHECK_EQ_U(appended, 0U);
        TK_CHECK_EQ(vtor_cache_append_records_from(&fx_db.rcache, &ref, 2U, OWNER, ref.replicas[0], 1U, copy_record,
                                                   &copies, 2U, &appended),
                    VTOR_CACHE_ERR_NOT_FOUND);
        vtor_cache_invalidate(&fx_db.rcache, 40U);
        TK_CHECK_EQ(vtor_cache_append_records_from(&fx_db.rcache, &ref, 2U, OWNER, 40U, 1U, copy_record, &copies, 2U,
                                                   &appended),
                    VTOR_CACHE_ERR_NOT_FOUND);
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(count, before);
    }
}

/* Appends that go from block to block, more blocks than the cache keeps
 * checksum prefixes for, under two owners and three record-0 sequences:
 * every record on every replica checks out against its own block. */
static void test_checksums_follow_each_block(void)
{
    enum
    {
        BLOCKS = 6,
        ROUNDS = 4
    };
    vtor_block_ref_t refs[BLOCKS];
    uint32_t b;
    uint32_t r;
    fx_open(default_medium());
    for (b = 0U; b < BLOCKS; b++)
    {
        uint16_t owner = (b % 2U) == 0U ? OWNER : (uint16_t)VTOR_OWNER_INDEX(1U);
        uint8_t buf[16];
        refs[b] = fx_ref(2U, 30U + 2U * b, 0U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &refs[b], 2U, owner) == VTOR_CACHE_OK);
        fx_payload(buf, sizeof buf, b, 0U);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &refs[b], 2U, owner, (uint8_t)VTOR_REC_LEAF_DELETE, buf,
                                            sizeof buf, 5U + b / 2U, NULL) == VTOR_CACHE_OK);
    }
    for (r = 0U; r < ROUNDS; r++)
    {
        for (b = 0U; b < BLOCKS; b++)
        {
            uint16_t owner = (b % 2U) == 0U ? OWNER : (uint16_t)VTOR_OWNER_INDEX(1U);
            uint8_t buf[40];
            fx_payload(buf, 10U + r + b, r, b);
            TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &refs[b], 2U, owner, (uint8_t)VTOR_REC_LEAF_DELETE, buf,
                                                (uint16_t)(10U + r + b), 8U, NULL) == VTOR_CACHE_OK);
        }
    }
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    for (b = 0U; b < BLOCKS; b++)
    {
        uint16_t owner = (b % 2U) == 0U ? OWNER : (uint16_t)VTOR_OWNER_INDEX(1U);
        TK_CHECK_EQ(fx_replica_records(refs[b].replicas[0], owner), 1U + ROUNDS);
        TK_CHECK_EQ(fx_replica_records(refs[b].replicas[1], owner), 1U + ROUNDS);
    }
}

/* A demoted block's slot is the next one given up, ahead of older ones, and
 * keeps its image until then; demoting a block that is not cached changes
 * nothing. */
static void test_a_demoted_slot_is_given_up_first(void)
{
    enum
    {
        N = VTOR_CACHE_BLOCKS
    };
    vtor_block_ref_t refs[N];
    vtor_block_ref_t fresh[2];
    uint32_t count = 0U;
    uint32_t i;
    fx_open(default_medium());
    make_sealed_blocks(refs, N, 40U);
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    vtor_cache_demote(&fx_db.rcache, 90U, false); /* not cached */
    vtor_cache_demote(&fx_db.rcache, refs[N - 1U].replicas[0], false);
    TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, refs[N - 1U].replicas[0]) != NULL);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &refs[N - 1U], 1U, OWNER, &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 1U);
    /* The read above used the slot again: demote it once more. */
    vtor_cache_demote(&fx_db.rcache, refs[N - 1U].replicas[0], false);
    fresh[0] = fx_ref(1U, 80U, 0U);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &fresh[0], 1U, OWNER) == VTOR_CACHE_OK);
    TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, refs[N - 1U].replicas[0]) == NULL);
    for (i = 0U; i + 1U < N; i++)
    {
        TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, refs[i].replicas[0]) != NULL);
    }
    /* Without a demoted slot the oldest goes, as before. */
    fresh[1] = fx_ref(1U, 81U, 0U);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &fresh[1], 1U, OWNER) == VTOR_CACHE_OK);
    TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, refs[0].replicas[0]) == NULL);
    TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, fresh[0].replicas[0]) != NULL);
    /* The demoted block's records are all still on the device. */
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &refs[N - 1U], 1U, OWNER, &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 1U);
    TK_CHECK_EQ(fx_event_count, 0U);
}

/* ---- Tree records that wait for their write (byte mode) -------------------- */

enum
{
    WAIT_BLOCKS = 6,
    WAIT_STEPS = 24
};

/* One step of a writer: a tree record through vtor_cache_append_tree_record
 * ('t'), a commit marker ('m') or two bulk records ('b') through the other
 * appends, a read of a block ('r'), every cached image dropped ('x'); '.'
 * ends the steps. */
typedef struct
{
    const char *what;
    const char *ops;
    const char *blocks; /* the block of each step, '0' + index */
} wait_case_t;

static uint8_t wait_img[2][WAIT_BLOCKS][2][VTOR_BLOCK_SIZE];

static vtor_rcache_status_t tree_append(const vtor_block_ref_t *ref, uint32_t len, uint32_t salt, uint64_t seq)
{
    uint8_t buf[VTOR_BLOCK_SIZE];
    fx_payload(buf, len, salt, seq);
    return vtor_cache_append_tree_record(&fx_db.rcache, ref, 2U, OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, buf, (uint16_t)len, seq,
                                         NULL);
}

/* Runs a case's steps on fresh blocks of two replicas, each started with one
 * record, with tree records waiting (waits) or written at once; then the
 * commit's seal. Every block's replicas go to wait_img[waits]. */
static void wait_run(const wait_case_t *c, bool waits, vtor_block_ref_t *refs)
{
    uint32_t b;
    uint32_t i;
    fx_open(FLASHSIM_NOR);
    for (b = 0U; b < WAIT_BLOCKS; b++)
    {
        refs[b] = fx_ref(2U, 40U + 2U * b, 0U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &refs[b], 2U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(append(&refs[b], 2U, (uint8_t)VTOR_REC_LEAF_INSERT, 9U, b, 3U) == VTOR_CACHE_OK);
    }
    for (i = 0U; c->ops[i] != '.' && i < WAIT_STEPS; i++)
    {
        const vtor_block_ref_t *ref = &refs[c->blocks[i] - '0'];
        /* Every fourth record longer than 255 bytes; a sequence with no
         * zero byte. */
        uint32_t len = i % 4U == 3U ? 290U + i : 5U + (i * 29U) % 70U;
        const uint64_t seq = UINT64_C(0x8172635445362703);
        uint32_t count = 0U;
        uint32_t appended = 0U;
        switch (c->ops[i])
        {
        case 't':
            TK_REQUIRE((waits ? tree_append(ref, len, i, seq) : append(ref, 2U, (uint8_t)VTOR_REC_LEAF_INSERT, len, i, seq)) ==
                       VTOR_CACHE_OK);
            break;
        case 'm':
            TK_REQUIRE(append(ref, 2U, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, i, 3U) == VTOR_CACHE_OK);
            break;
        case 'b':
            bulk_fill(&bulk_src, 2U, i, 99U, 40U);
            TK_REQUIRE(vtor_cache_append_records(&fx_db.rcache, ref, 2U, OWNER, 2U, bulk_record, &bulk_src, 3U, &appended) ==
                       VTOR_CACHE_OK);
            TK_CHECK_EQ(appended, 2U);
            break;
        case 'r':
            TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, ref, 2U, OWNER, &count) == VTOR_CACHE_OK);
            break;
        default:
            TK_REQUIRE(vtor_cache_invalidate(&fx_db.rcache, ref->replicas[0]) == VTOR_CACHE_OK);
            break;
        }
    }
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    for (b = 0U; b < WAIT_BLOCKS; b++)
    {
        fx_read_replica(refs[b].replicas[0], wait_img[waits ? 1 : 0][b][0]);
        fx_read_replica(refs[b].replicas[1], wait_img[waits ? 1 : 0][b][1]);
    }
    TK_CHECK_EQ(fx_event_count, 0U);
}

/* Waiting tree records reach the device, by the commit's seal at the latest,
 * exactly as records written one at a time do (trailers bound to each
 * replica), whatever comes between: other appends to the block, more blocks
 * waiting than the cache keeps track of, eviction, a block invalidated. */
static void test_waiting_records_are_written_as_single_appends(void)
{
    static const wait_case_t cases[] = {
        {"records of one block, several trailer runs", "ttttttttt.", "000000000"},
        {"a marker writes the waiting records first", "tttmtt.", "000000"},
        {"a bulk append writes them first", "ttbtt.", "00000"},
        {"blocks in turn, more than may wait", "tttttttttttt.", "012301230123"},
        {"more blocks than slots: eviction writes them", "tttttttttttt.", "012345012345"},
        {"reads between the appends", "ttrtrrtt.", "00102300"},
        {"a block invalidated writes them", "tttxtt.", "010011"},
    };
    vtor_block_ref_t refs[WAIT_BLOCKS];
    size_t k;
    if (P > 0U)
    {
        return;
    }
    for (k = 0U; k < sizeof cases / sizeof cases[0]; k++)
    {
        uint32_t b;
        wait_run(&cases[k], false, refs);
        wait_run(&cases[k], true, refs);
        for (b = 0U; b < WAIT_BLOCKS; b++)
        {
            if (memcmp(wait_img[0][b], wait_img[1][b], sizeof wait_img[0][b]) != 0)
            {
                TK_FAIL("%s: block %u differs from the one written record by record", cases[k].what, (unsigned)b);
            }
        }
    }
}

/* A waiting record costs no write until its block is written; the commit's
 * seal writes each waiting block once per replica; dropping every image (a
 * rollback) writes nothing; a read never writes a waiting block. */
static void test_waiting_records_write_late_and_once(void)
{
    vtor_block_ref_t refs[2];
    vtor_block_ref_t readable[VTOR_CACHE_BLOCKS + 1];
    uint32_t i;
    if (P > 0U || VTOR_RCACHE_DEFER_LIMIT_ < 2U)
    {
        return;
    }
    fx_open(FLASHSIM_NOR);
    make_sealed_blocks(readable, VTOR_CACHE_BLOCKS + 1U, 70U);
    for (i = 0U; i < 2U; i++)
    {
        refs[i] = fx_ref(2U, 40U + 2U * i, 0U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &refs[i], 2U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(tree_append(&refs[i], 9U, i, 3U) == VTOR_CACHE_OK); /* record 0 */
    }
    /* Record 0 of a started block waits with its erase: written here. */
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    flashsim_reset_counters(&fx_sim);
    for (i = 0U; i < 6U; i++)
    {
        TK_REQUIRE(tree_append(&refs[i % 2U], 10U + i, i, 3U) == VTOR_CACHE_OK);
    }
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ(fx_replica_records(refs[0].replicas[0], OWNER), 1U);
    /* Reads cycle through the whole cache and leave both blocks waiting. */
    for (i = 0U; i <= (uint32_t)VTOR_CACHE_BLOCKS; i++)
    {
        touch(&readable[i]);
    }
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ(pending_slots(), 2U);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 4U);
    for (i = 0U; i < 2U; i++)
    {
        TK_CHECK_EQ(fx_replica_records(refs[i].replicas[0], OWNER), 4U);
        TK_CHECK_EQ(fx_replica_records(refs[i].replicas[1], OWNER), 4U);
    }
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 4U);
    /* Dropped with the transaction: nothing written. */
    TK_REQUIRE(tree_append(&refs[0], 12U, 9U, 4U) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_invalidate_all(&fx_db.rcache) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 4U);
    TK_CHECK_EQ(fx_replica_records(refs[0].replicas[0], OWNER), 4U);
    /* A block replaced in the transaction (demoted) keeps what waits in it
     * for the seal, written as ever. */
    TK_REQUIRE(tree_append(&refs[0], 12U, 10U, 4U) == VTOR_CACHE_OK);
    vtor_cache_demote(&fx_db.rcache, refs[0].replicas[0], false);
    TK_CHECK(cached(&refs[0]));
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 6U);
    TK_CHECK_EQ(fx_replica_records(refs[0].replicas[1], OWNER), 5U);
    TK_CHECK_EQ(fx_event_count, 0U);
}

/* Waiting records that reach no replica fail the commit's seal, keep
 * waiting, and from then on the block's appends are written at once, so
 * that the appender sees the failure (and moves the node). */
static void test_waiting_records_that_fail(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 40U, 0U);
    uint32_t count = 0U;
    if (P > 0U || VTOR_RCACHE_DEFER_LIMIT_ == 0U)
    {
        return;
    }
    fx_open(FLASHSIM_NOR);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(tree_append(&ref, 9U, 0U, 3U) == VTOR_CACHE_OK);
    /* Record 0 of a started block waits with its erase: written here. */
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    fx_set_bad(ref.replicas[0], FLASHSIM_BAD_PROGRAM);
    fx_set_bad(ref.replicas[1], FLASHSIM_BAD_PROGRAM);
    TK_CHECK_EQ(tree_append(&ref, 10U, 1U, 3U), VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_ERR_IO);
    TK_CHECK_EQ(pending_slots(), 1U);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_ERR_IO);
    /* The next append is written at once, the waiting record first, and
     * reports the failure itself: its record is not kept. */
    TK_CHECK_EQ(tree_append(&ref, 11U, 2U, 3U), VTOR_CACHE_ERR_IO);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 2U);
    /* The appender moves the node to a fresh block and retires this one:
     * the record that could not be written goes with the slot, and the
     * commit goes on. */
    vtor_cache_demote(&fx_db.rcache, ref.replicas[0], false);
    TK_CHECK_EQ(pending_slots(), 0U);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 1U);
    TK_CHECK_EQ(fx_replica_records(ref.replicas[0], OWNER), 1U);
}

/* A node started and dropped again (discarded) never reaches the device,
 * and the slot it gave up, which the next start takes, does not bring that
 * node's write forward: as many nodes as the list of waiting slots holds are
 * started after it and none is erased or written before the commit's seal. */
static void test_a_dropped_start_leaves_no_trace(void)
{
    vtor_block_ref_t dropped = fx_ref(2U, 40U, 0U);
    vtor_block_ref_t next;
    uint32_t i;
    if (P > 0U || VTOR_RCACHE_DEFER_LIMIT_ < 2U)
    {
        return;
    }
    fx_open(FLASHSIM_NOR);
    flashsim_reset_counters(&fx_sim);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &dropped, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(tree_append(&dropped, 9U, 0U, 3U) == VTOR_CACHE_OK);
    TK_REQUIRE(tree_append(&dropped, 10U, 1U, 3U) == VTOR_CACHE_OK);
    vtor_cache_demote(&fx_db.rcache, dropped.replicas[0], true);
    TK_CHECK(!cached(&dropped));
    for (i = 0U; i < VTOR_RCACHE_DEFER_LIMIT_; i++)
    {
        next = fx_ref(2U, 44U + 2U * i, 0U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &next, 2U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(tree_append(&next, 9U, i, 3U) == VTOR_CACHE_OK);
    }
    TK_CHECK_EQ_U(fx_sim.counters.erases + fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    /* Each started node: both replicas erased and record 0 written. */
    TK_CHECK_EQ_U(fx_sim.counters.erases, 2U * VTOR_RCACHE_DEFER_LIMIT_ * VTOR_BLOCKS_PER_LOGICAL);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 2U * VTOR_RCACHE_DEFER_LIMIT_);
    TK_CHECK_EQ(fx_replica_records(next.replicas[1], OWNER), 1U);
    TK_CHECK_EQ(fx_replica_records(dropped.replicas[0], OWNER), 0U);
    TK_CHECK_EQ(fx_event_count, 0U);
}

/* ---- Appends to a leaf the cache gave up ------------------------------------ */

/* Compact code keeps no given-up nodes: it has no such appends. */
#if !VTOR_COMPACT_CODE
#define EV_OWNER ((uint16_t)VTOR_OWNER_INDEX(2U))
#define EV_TAG 5U
#define EV_SEQ 9U

typedef enum
{
    EV_ROOM,          /* room: appended without a load */
    EV_EXACT_FIT,     /* record and its marker end at the block's end */
    EV_MARKER_SHORT,  /* the record fits, its marker would not */
    EV_ONE_FAILS,     /* the write fails on one replica */
    EV_ALL_FAIL,      /* the write fails on every replica */
    EV_CACHED,        /* the leaf was loaded again */
    EV_INVALIDATED,   /* the leaf's slot was dropped */
    EV_OTHER_TAG,     /* the reference names another record-0 sequence */
    EV_OTHER_OWNER,   /* another tree */
    EV_OTHER_COPY,    /* the reference names another second replica */
    EV_INTERNAL,      /* record 0 is a pivot: not a leaf */
    EV_NOT_EVICTED    /* nothing remembered: never cached */
} ev_case_t;

typedef struct
{
    const char *what;
    ev_case_t c;
    vtor_rcache_status_t want; /* byte mode */
} ev_row_t;

/* Builds the leaf at logical 40/41: record 0, a few records, a commit
 * marker, and when free_bytes is not 0 one more record and marker that leave
 * exactly free_bytes behind them. */
static void ev_build(const vtor_block_ref_t *ref, uint8_t type0, uint32_t free_bytes)
{
    uint8_t buf[VTOR_BLOCK_SIZE];
    uint32_t end;
    uint32_t i;
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, ref, 2U, EV_OWNER) == VTOR_CACHE_OK);
    fx_payload(buf, 24U, 0U, EV_TAG);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, 2U, EV_OWNER, type0, buf, 24U, EV_TAG, NULL) == VTOR_CACHE_OK);
    end = VTOR_RECORD_OVERHEAD + 24U;
    for (i = 1U; i < 4U; i++)
    {
        fx_payload(buf, 10U + i, i, EV_TAG);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, 2U, EV_OWNER, type0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT ? type0 : (uint8_t)VTOR_REC_LEAF_DELETE, buf, (uint16_t)(10U + i), 7U, NULL) == VTOR_CACHE_OK);
        end += VTOR_RECORD_OVERHEAD + 10U + i;
    }
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, 2U, EV_OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 7U, NULL) == VTOR_CACHE_OK);
    end += VTOR_RECORD_OVERHEAD;
    if (free_bytes > 0U)
    {
        /* One record and its marker that leave exactly free_bytes. */
        uint32_t len = VTOR_BLOCK_SIZE - free_bytes - end - 2U * VTOR_RECORD_OVERHEAD;
        TK_REQUIRE(len <= VTOR_RECORD_MAX_PAYLOAD);
        fx_payload(buf, len, 9U, 8U);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, 2U, EV_OWNER, (uint8_t)VTOR_REC_LEAF_DELETE, buf, (uint16_t)len, 8U, NULL) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, 2U, EV_OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 8U, NULL) == VTOR_CACHE_OK);
    }
}

/* Gives up the leaf's slot the way the cache does when it needs one. */
static void ev_evict(const vtor_block_ref_t *ref)
{
    vtor_block_ref_t other = fx_ref(1U, 90U, 3U);
    vtor_cache_demote(&fx_db.rcache, ref->replicas[0], false);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &other, 1U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_rcache_find_(&fx_db.rcache, ref->replicas[0]) == NULL);
}

/* One case; with usual the record (and then the marker) takes the usual
 * append instead. Leaves the two replicas' images in img[0], img[1], the
 * record count a load then sees, and the append's status. */
static void ev_run(const ev_row_t *row, bool usual, uint8_t img[2][VTOR_BLOCK_SIZE], uint32_t *out_count,
                   vtor_rcache_status_t *out_st)
{
    vtor_block_ref_t ref = fx_ref(2U, 40U, EV_TAG);
    uint8_t payload[20];
    uint32_t free_bytes = 0U;
    uint32_t len = 20U;
    uint32_t index = 0xFFFFFFFFU;
    vtor_rcache_status_t st;
    bool done = false;
    fx_open(FLASHSIM_NOR);
    if (row->c == EV_EXACT_FIT)
    {
        free_bytes = 2U * VTOR_RECORD_OVERHEAD + len;
    }
    else if (row->c == EV_MARKER_SHORT)
    {
        free_bytes = 2U * VTOR_RECORD_OVERHEAD + len - 1U;
    }
    ev_build(&ref, row->c == EV_INTERNAL ? (uint8_t)VTOR_REC_INTERNAL_PIVOT : (uint8_t)VTOR_REC_LEAF_INSERT, free_bytes);
    if (row->c != EV_NOT_EVICTED)
    {
        ev_evict(&ref);
    }
    else
    {
        TK_REQUIRE(vtor_cache_invalidate_all(&fx_db.rcache) == VTOR_CACHE_OK);
    }
    if (row->c == EV_CACHED)
    {
        uint32_t n = 0U;
        TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, EV_OWNER, &n) == VTOR_CACHE_OK);
    }
    if (row->c == EV_INVALIDATED)
    {
        TK_REQUIRE(vtor_cache_invalidate(&fx_db.rcache, ref.replicas[0]) == VTOR_CACHE_OK);
    }
    if (row->c == EV_ONE_FAILS || row->c == EV_ALL_FAIL)
    {
        fx_set_bad(ref.replicas[1], FLASHSIM_BAD_PROGRAM);
    }
    if (row->c == EV_ALL_FAIL)
    {
        fx_set_bad(ref.replicas[0], FLASHSIM_BAD_PROGRAM);
    }
    if (row->c == EV_OTHER_TAG)
    {
        ref.tag = EV_TAG + 1U;
    }
    if (row->c == EV_OTHER_COPY)
    {
        ref.replicas[1] = 60U;
    }
    fx_payload(payload, len, 77U, EV_SEQ);
    flashsim_reset_counters(&fx_sim);
    fx_event_count = 0U;
    if (usual)
    {
        st = vtor_cache_append_record(&fx_db.rcache, &ref, 2U, EV_OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, payload, (uint16_t)len, EV_SEQ, &index);
    }
    else
    {
        uint64_t seq0 = 0U;
        uint32_t count = 0U;
        bool remembered = vtor_cache_evicted_leaf(&fx_db.rcache, &ref, 2U, row->c == EV_OTHER_OWNER ? OWNER : EV_OWNER, &seq0, &count);
        st = vtor_cache_append_evicted(&fx_db.rcache, &ref, 2U, row->c == EV_OTHER_OWNER ? OWNER : EV_OWNER,
                                       (uint8_t)VTOR_REC_LEAF_INSERT, payload, (uint16_t)len, EV_SEQ, &index);
        /* The question and the append agree (they are asked apart only
         * where a write fails or does not fit). */
        TK_CHECK(remembered == (st == VTOR_CACHE_OK || row->c == EV_ALL_FAIL || row->c == EV_MARKER_SHORT));
        if (remembered)
        {
            TK_CHECK_EQ_U(seq0, EV_TAG);
            TK_CHECK_EQ_U(count, free_bytes > 0U ? 7U : 5U);
        }
        if (st == VTOR_CACHE_OK)
        {
            /* One write per replica that takes it, no read. */
            TK_CHECK_EQ_U(fx_sim.counters.read_ops, 0U);
            TK_CHECK_EQ_U(fx_sim.counters.bytes_programmed, (row->c == EV_ONE_FAILS ? 1U : 2U) * (VTOR_RECORD_OVERHEAD + len));
            TK_CHECK_EQ_U(index, free_bytes > 0U ? 7U : 5U);
        }
        else
        {
            TK_CHECK_EQ_U(fx_sim.counters.bytes_programmed, 0U);
        }
    }
    if (st == VTOR_CACHE_OK)
    {
        if (usual)
        {
            st = vtor_cache_append_record(&fx_db.rcache, &ref, 2U, EV_OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, EV_SEQ, NULL);
            done = st == VTOR_CACHE_OK;
        }
        else
        {
            TK_CHECK_EQ(vtor_cache_mark_evicted(&fx_db.rcache, &ref, 2U, EV_OWNER, EV_SEQ, true, &done), VTOR_CACHE_OK);
        }
        TK_CHECK(done);
    }
    else if (!usual && row->c != EV_CACHED)
    {
        /* Nothing written and nothing left to mark: the usual way loads. */
        TK_CHECK_EQ(vtor_cache_mark_evicted(&fx_db.rcache, &ref, 2U, EV_OWNER, EV_SEQ, false, &done), VTOR_CACHE_OK);
        TK_CHECK(!done || row->c == EV_MARKER_SHORT);
    }
    *out_st = st;
    fx_set_bad(ref.replicas[0], 0U);
    fx_set_bad(ref.replicas[1], 0U);
    fx_read_replica(ref.replicas[0], img[0]);
    fx_read_replica(ref.replicas[1], img[1]);
    /* A load sees what was written (and mends a replica a write missed). */
    TK_REQUIRE(vtor_cache_invalidate_all(&fx_db.rcache) == VTOR_CACHE_OK);
    ref.tag = EV_TAG;
    ref.replicas[1] = 41U;
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, EV_OWNER, out_count), VTOR_CACHE_OK);
}

/* A leaf record for a leaf the cache gave up is appended from what the cache
 * remembers, without a load, leaving the same bytes on every replica as the
 * usual append and its marker; every case it cannot serve writes nothing and
 * is left to the usual way. */
static void test_append_to_an_evicted_leaf(void)
{
    static const ev_row_t rows[] = {
        {"room", EV_ROOM, VTOR_CACHE_OK},
        {"record and marker fit exactly", EV_EXACT_FIT, VTOR_CACHE_OK},
        {"the marker would not fit", EV_MARKER_SHORT, VTOR_CACHE_ERR_NOT_FOUND},
        {"one replica fails", EV_ONE_FAILS, VTOR_CACHE_OK},
        {"every replica fails", EV_ALL_FAIL, VTOR_CACHE_ERR_NOT_FOUND},
        {"loaded again", EV_CACHED, VTOR_CACHE_ERR_NOT_FOUND},
        {"invalidated", EV_INVALIDATED, VTOR_CACHE_ERR_NOT_FOUND},
        {"another record-0 sequence", EV_OTHER_TAG, VTOR_CACHE_ERR_NOT_FOUND},
        {"another owner", EV_OTHER_OWNER, VTOR_CACHE_ERR_NOT_FOUND},
        {"another second replica", EV_OTHER_COPY, VTOR_CACHE_ERR_NOT_FOUND},
        {"an internal node", EV_INTERNAL, VTOR_CACHE_ERR_NOT_FOUND},
        {"never cached", EV_NOT_EVICTED, VTOR_CACHE_ERR_NOT_FOUND},
    };
    static uint8_t got[2][VTOR_BLOCK_SIZE];
    static uint8_t want[2][VTOR_BLOCK_SIZE];
    size_t i;
    if (P > 0U || VTOR_CACHE_BLOCKS < 2U)
    {
        return;
    }
    for (i = 0U; i < sizeof rows / sizeof rows[0]; i++)
    {
        uint32_t count = 0U;
        uint32_t usual_count = 0U;
        vtor_rcache_status_t st = VTOR_CACHE_ERR_PARAM;
        vtor_rcache_status_t usual_st = VTOR_CACHE_ERR_PARAM;
        ev_run(&rows[i], false, got, &count, &st);
        if (st != rows[i].want)
        {
            TK_FAIL("%s: %d, expected %d", rows[i].what, (int)st, (int)rows[i].want);
            continue;
        }
        if (st != VTOR_CACHE_OK)
        {
            continue;
        }
        ev_run(&rows[i], true, want, &usual_count, &usual_st);
        TK_REQUIRE(usual_st == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(count, usual_count);
        if (memcmp(got[0], want[0], VTOR_BLOCK_SIZE) != 0 ||
            (rows[i].c != EV_ONE_FAILS && memcmp(got[1], want[1], VTOR_BLOCK_SIZE) != 0))
        {
            TK_FAIL("%s: the replicas differ from the usual append's", rows[i].what);
        }
        if (rows[i].c == EV_ONE_FAILS)
        {
            /* Reported when the write failed; the load mended the replica. */
            TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, 40U, 1U), 2U);
            TK_CHECK_EQ(fx_replica_records(41U, EV_OWNER), count);
        }
    }
}

/* Program-page builds never append to a leaf they do not hold. */
static void test_no_append_to_an_evicted_leaf_with_program_pages(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 40U, EV_TAG);
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t seq0 = 0U;
    uint32_t count = 0U;
    if (P == 0U || VTOR_CACHE_BLOCKS < 2U)
    {
        return;
    }
    fx_open(FLASHSIM_NAND);
    ev_build(&ref, (uint8_t)VTOR_REC_LEAF_INSERT, 0U);
    ev_evict(&ref);
    flashsim_reset_counters(&fx_sim);
    TK_CHECK(!vtor_cache_evicted_leaf(&fx_db.rcache, &ref, 2U, EV_OWNER, &seq0, &count));
    TK_CHECK_EQ(vtor_cache_append_evicted(&fx_db.rcache, &ref, 2U, EV_OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, payload, 8U, EV_SEQ, NULL),
                VTOR_CACHE_ERR_NOT_FOUND);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
}
#define EV_CASES TK_CASE(test_append_to_an_evicted_leaf), TK_CASE(test_no_append_to_an_evicted_leaf_with_program_pages),
#else
#define EV_CASES
#endif /* !VTOR_COMPACT_CODE */

TK_MAIN(TK_CASE(test_byte_mode_writes_each_record_once), TK_CASE(test_byte_mode_fit_keeps_room_for_a_marker),
        TK_CASE(test_a_block_of_the_smallest_records_is_read_whole),
        TK_CASE(test_failed_write_is_reported_and_not_kept), TK_CASE(test_page_mode_padding_and_placement),
        TK_CASE(test_every_record_is_found_where_it_lies),
        TK_CASE(test_page_mode_tree_record_needs_a_spare_page), TK_CASE(test_eviction_and_flush_keep_every_record),
        TK_CASE(test_eviction_takes_the_least_recently_used),
        TK_CASE(test_failed_seal_is_reported), TK_CASE(test_reads_never_write_pending_pages),
        TK_CASE(test_read_without_a_clean_slot_is_busy), TK_CASE(test_bulk_append_matches_single_appends),
        TK_CASE(test_bulk_append_failures), TK_CASE(test_checksums_follow_each_block),
        TK_CASE(test_a_demoted_slot_is_given_up_first), TK_CASE(test_waiting_records_are_written_as_single_appends),
        TK_CASE(test_waiting_records_write_late_and_once),
        TK_CASE(test_a_dropped_start_leaves_no_trace), EV_CASES TK_CASE(test_waiting_records_that_fail))
