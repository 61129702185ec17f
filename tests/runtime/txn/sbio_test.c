/* The superblock write and read through the ring on the simulated device,
 * and the bitmap chunks written with every full image: delta or full image
 * as the ring's state asks, what a read rebuilds, records that must be
 * refused, and the state a failed write leaves. */
#include "txn_runtime.h"

#include "txn_fixture.h"

/* Changes a few fields a commit changes: a root, a next id, the cursor. */
static void tx_touch(vtor_superblock_t *sb, uint64_t salt)
{
    uint32_t slot = (uint32_t)(salt % VTOR_TABLE_COUNT);
    sb->table_roots[slot].replicas[0] = VTOR_METADATA_BLOCKS + 1U + salt % (VTOR_BLOCK_COUNT - VTOR_METADATA_BLOCKS - 1U);
    sb->table_roots[slot].tag = salt;
    sb->table_next_id[slot] = salt * 3U;
    sb->alloc_cursor = (vtor_disk_block_id_t)(VTOR_METADATA_BLOCKS + salt % (VTOR_BLOCK_COUNT - VTOR_METADATA_BLOCKS));
}

/* One commit's superblock write: the next sequence, a few changes. */
static vtor_status_t tx_commit(uint64_t salt)
{
    tx_db.seq_high_water++;
    tx_db.superblock.commit_seq = tx_db.seq_high_water;
    tx_touch(&tx_db.superblock, salt);
    return vtor_superblock_write(&tx_db);
}

/* A restart: a new handle reads the ring. */
static vtor_status_t tx_restart(void)
{
    tx_attach();
    return vtor_superblock_read(&tx_db);
}

static void test_format_then_delta_then_read(void)
{
    vtor_superblock_t written;
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint64_t seq = 0U;
    tx_format();
    TK_CHECK_EQ(tx_ring_records(0U), 1U);
    TK_CHECK_EQ(tx_ring_records(1U), 1U);
    /* The first write after formatting is a full image: every chunk is
     * dirty, but the ring holds a current block, so only the delta goes. */
    TK_REQUIRE(tx_commit(5U) == VTOR_OK);
    TK_CHECK_EQ(tx_ring_records(0U), 2U);
    TK_CHECK_EQ(tx_ring_records(1U), 2U);
    TK_REQUIRE(tx_ring_record(0U, 1U, &type, &len, &seq));
    TK_CHECK_EQ(type, VTOR_REC_SB_DELTA);
    TK_CHECK_EQ_U(seq, tx_db.superblock.commit_seq);
    TK_CHECK(tx_sb_equal(&tx_db.sb_baseline, &tx_db.superblock, "baseline after write"));
    written = tx_db.superblock;
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_CHECK(tx_sb_equal(&tx_db.superblock, &written, "read back"));
    TK_CHECK(tx_sb_equal(&tx_db.sb_baseline, &written, "baseline after read"));
    TK_CHECK_EQ(tx_db.sb_blocks_state.active_set[0], 0);
    TK_CHECK_EQ(tx_db.sb_blocks_state.active_set[1], VTOR_SB_SLOT_NONE);
}

/* After a read the next write rotates: the image goes into two fresh ring
 * blocks, searched from the oldest one on, never into the block just read.
 * That image carries the chunk refs of the last full image written. */
static void test_first_write_after_read_rotates(void)
{
    vtor_superblock_t written;
    vtor_disk_block_id_t refs[VTOR_BITMAP_CHUNK_COUNT];
    uint8_t read_block;
    uint8_t a;
    uint8_t b;
    tx_format();
    TK_REQUIRE(tx_commit(1U) == VTOR_OK);
    TK_REQUIRE(tx_restart() == VTOR_OK);
    read_block = tx_db.sb_blocks_state.active_set[0];
    memcpy(refs, tx_db.superblock.bitmap_chunk_refs, sizeof refs);
    tx_db.seq_high_water = tx_db.superblock.seq_floor;
    TK_REQUIRE(tx_commit(2U) == VTOR_OK);
    a = tx_db.sb_blocks_state.active_set[0];
    b = tx_db.sb_blocks_state.active_set[1];
    TK_CHECK(a != read_block && b != read_block && a != b && a != VTOR_SB_SLOT_NONE && b != VTOR_SB_SLOT_NONE);
    TK_CHECK_EQ(tx_ring_records(a), 1U);
    TK_CHECK_EQ(tx_ring_records(b), 1U);
    TK_CHECK_EQ(tx_ring_records(read_block), 2U);
    TK_CHECK_MEM(refs, tx_db.superblock.bitmap_chunk_refs, sizeof refs);
    written = tx_db.superblock;
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_CHECK(tx_sb_equal(&tx_db.superblock, &written, "after rotation"));
}

static void test_floor_only_and_empty_deltas(void)
{
    uint8_t type = 0U;
    uint32_t len = 0U;
    tx_format();
    tx_db.seq_high_water = tx_db.superblock.seq_floor;
    TK_REQUIRE(vtor_superblock_write(&tx_db) == VTOR_OK);
    TK_REQUIRE(tx_ring_record(0U, 1U, &type, &len, NULL));
    TK_CHECK_EQ(type, VTOR_REC_SB_DELTA);
    /* The commit log (nothing touched, taken or freed), then the floor. */
    TK_CHECK_EQ(len, VTOR_SB_LOG_HEAD_BYTES + 9U);
    TK_REQUIRE(vtor_superblock_write(&tx_db) == VTOR_OK);
    TK_REQUIRE(tx_ring_record(1U, 2U, &type, &len, NULL));
    TK_CHECK_EQ(type, VTOR_REC_SB_DELTA);
    TK_CHECK_EQ(len, VTOR_SB_LOG_HEAD_BYTES);
}

/* A schema identity other than the baseline's is written in full even when
 * the active block has room. */
static void test_schema_identity_change_forces_full_image(void)
{
    tx_format();
    tx_db.sb_baseline.schema_checksum ^= 1U;
    TK_REQUIRE(tx_commit(3U) == VTOR_OK);
    TK_CHECK_EQ(tx_ring_records(0U), 1U);
    TK_CHECK(tx_db.sb_blocks_state.active_set[0] != 0U);
    TK_CHECK_EQ(tx_ring_records(tx_db.sb_blocks_state.active_set[0]), 1U);
}

/* The read takes the sequence of the newest block's last record. */
static void test_read_takes_last_record_sequence(void)
{
    uint32_t i;
    tx_format();
    for (i = 0U; i < 4U; i++)
    {
        TK_REQUIRE(tx_commit(10U + i) == VTOR_OK);
    }
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_CHECK_EQ_U(tx_db.superblock.commit_seq, 5U);
    TK_CHECK_EQ_U(tx_db.sb_blocks_state.commit_seq, 5U);
}

/* Deltas keep their block until it is full; the ring then rotates and the
 * state goes on from fresh blocks. */
static void test_many_commits_rotate_and_read_back(void)
{
    vtor_superblock_t written;
    uint32_t i;
    uint32_t rotations = 0U;
    uint8_t last = 0U;
    tx_format();
    for (i = 0U; i < 600U; i++)
    {
        TK_REQUIRE(tx_commit(100U + i) == VTOR_OK);
        if (tx_db.sb_blocks_state.active_set[0] != last)
        {
            rotations++;
            last = tx_db.sb_blocks_state.active_set[0];
        }
        if (i % 97U == 0U)
        {
            written = tx_db.superblock;
            TK_REQUIRE(tx_restart() == VTOR_OK);
            TK_REQUIRE(tx_sb_equal(&tx_db.superblock, &written, "mid-run restart"));
            tx_db.seq_high_water = tx_db.superblock.commit_seq;
        }
    }
    TK_CHECK(rotations > 2U);
    written = tx_db.superblock;
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_CHECK(tx_sb_equal(&tx_db.superblock, &written, "end"));
}

/* An image that cannot be packed is refused before anything reaches flash,
 * with a data-loss report. */
static void test_unpackable_superblock_is_refused(void)
{
/* With internal asserts this aborts instead (narrowing is a macro there). */
#if !defined(vtor_disk_block_id_narrow_)
    uint64_t before;
    vtor_superblock_t base;
    tx_format();
    base = tx_db.sb_baseline;
    before = flashsim_mutations(&tx_sim);
    tx_db.superblock.schema_version = VTOR_SB_MAX_SCHEMA_VERSION + 1U;
    TK_CHECK_EQ(vtor_superblock_write(&tx_db), VTOR_ERR_CORRUPT);
    TK_CHECK_EQ(tx_data_loss_reports, 1U);
    TK_CHECK_EQ_U(flashsim_mutations(&tx_sim), before);
    TK_CHECK(tx_sb_equal(&tx_db.sb_baseline, &base, "baseline kept"));
#endif
}

/* Appends a raw record of any type and length to ring block i, sequence seq,
 * starting the block when fresh. */
static void tx_ring_put(uint8_t i, bool fresh, uint8_t type, const uint8_t *payload, uint32_t len, uint64_t seq)
{
    vtor_block_ref_t ref = tx_ring_ref(i);
    if (fresh)
    {
        TK_REQUIRE(vtor_cache_init_block(&tx_db.rcache, &ref, 1U, VTOR_OWNER_SB) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(vtor_cache_append_record(&tx_db.rcache, &ref, 1U, VTOR_OWNER_SB, type, payload, (uint16_t)len, seq, NULL) ==
               VTOR_CACHE_OK);
}

/* Records the read must refuse: a wrong type, and images or deltas whose
 * stored length is not what was read. The newest block decides, even with
 * an intact block beside it. */
static void test_read_refuses_bad_records(void)
{
    static uint8_t image[VTOR_SB_DISK_BYTES + 64U];
    static uint8_t big[VTOR_SB_DELTA_BUF_BYTES + 16U];
    vtor_superblock_t sb;
    size_t len;
    uint32_t i;
    struct
    {
        const char *what;
        uint8_t type0;
        int32_t image_delta; /* bytes added to (or cut from) the image */
        bool second;         /* a second record follows */
        uint8_t type1;
        uint32_t len1;
        vtor_status_t want;
    } cases[] = {
        {"record 0 not an image", VTOR_REC_SB_DELTA, 0, false, 0U, 0U, VTOR_ERR_CORRUPT},
        {"image one byte short", VTOR_REC_SB_INIT, -1, false, 0U, 0U, VTOR_ERR_CORRUPT},
        {"image one byte long", VTOR_REC_SB_INIT, 1, false, 0U, 0U, VTOR_ERR_CORRUPT},
        {"image longer than the buffer", VTOR_REC_SB_INIT, 64, false, 0U, 0U, VTOR_ERR_CORRUPT},
        {"record 1 not a delta", VTOR_REC_SB_INIT, 0, true, VTOR_REC_BITMAP_CHUNK, 4U, VTOR_ERR_CORRUPT},
        {"delta cut inside an entry", VTOR_REC_SB_INIT, 0, true, VTOR_REC_SB_DELTA, 5U, VTOR_ERR_CORRUPT},
        {"delta longer than the buffer", VTOR_REC_SB_INIT, 0, true, VTOR_REC_SB_DELTA, VTOR_SB_DELTA_BUF_BYTES + 9U,
         VTOR_ERR_CORRUPT},
        {"well-formed", VTOR_REC_SB_INIT, 0, true, VTOR_REC_SB_DELTA, 9U, VTOR_OK},
    };
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        vtor_status_t st;
        uint32_t ilen;
        tx_format();
        TK_REQUIRE(tx_commit(7U) == VTOR_OK);
        tx_fresh_superblock(&sb);
        memset(image, 0, sizeof image);
        len = vtor_superblock_pack_(&sb, image);
        ilen = (uint32_t)((int32_t)len + cases[i].image_delta);
        memset(big, 0, sizeof big);
        big[0] = VTOR_SB_DELTA_KIND_SEQ_FLOOR;
        tx_ring_put(9U, true, cases[i].type0, image, ilen, 50U);
        if (cases[i].second)
        {
            tx_ring_put(9U, false, cases[i].type1, big, cases[i].len1, 51U);
        }
        st = tx_restart();
        if (st != cases[i].want)
        {
            TK_FAIL("%s: status %d, expected %d", cases[i].what, (int)st, (int)cases[i].want);
        }
    }
}

static void test_blank_device_has_no_superblock(void)
{
    tx_new_device();
    TK_CHECK_EQ(tx_restart(), VTOR_ERR_NOT_FOUND);
}

/* ---- failed writes ----------------------------------------------------------- */

/* A ring write that fails leaves the baseline on what flash holds, and the
 * next write is a full image in fresh ring blocks. */
static void test_failed_ring_write_is_followed_by_full_image(void)
{
    vtor_superblock_t durable;
    uint8_t old_a;
    uint8_t old_b;
    uint8_t a;
    uint8_t b;
    tx_format();
    TK_REQUIRE(tx_commit(1U) == VTOR_OK);
    durable = tx_db.superblock;
    old_a = tx_db.sb_blocks_state.active_set[0];
    old_b = tx_db.sb_blocks_state.active_set[1];
    /* Nothing can be read back or voided without power: outcome unknown,
     * reported as a failure all the same. */
    flashsim_cut_power_after(&tx_sim, 1U, FLASHSIM_TEAR_NOTHING);
    TK_CHECK(tx_commit(2U) != VTOR_OK);
    flashsim_reboot(&tx_sim);
    TK_CHECK(tx_sb_equal(&tx_db.sb_baseline, &durable, "baseline after failure"));
    TK_REQUIRE(tx_commit(3U) == VTOR_OK);
    a = tx_db.sb_blocks_state.active_set[0];
    b = tx_db.sb_blocks_state.active_set[1];
    TK_CHECK(a != old_a && a != old_b && b != old_a && b != old_b);
    TK_CHECK_EQ(tx_ring_records(a), 1U);
    TK_CHECK_EQ(tx_ring_records(b), 1U);
    durable = tx_db.superblock;
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_CHECK(tx_sb_equal(&tx_db.superblock, &durable, "after the full image"));
}

/* ---- bitmap chunks -------------------------------------------------------------- */

static void test_chunk_sizes(void)
{
    uint32_t c;
    uint32_t total = 0U;
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        uint32_t n = vtor_bitmap_chunk_bytes_(c);
        TK_CHECK(n > 0U && n % 4U == 0U && n <= VTOR_BITMAP_CHUNK_PAYLOAD_BYTES);
        TK_CHECK(c + 1U == VTOR_BITMAP_CHUNK_COUNT || n == VTOR_BITMAP_CHUNK_PAYLOAD_BYTES);
        total += n;
    }
    TK_CHECK_EQ(total, VTOR_BITMAP_TOTAL_BYTES);
    TK_CHECK_EQ(vtor_bitmap_chunk_bytes_(VTOR_BITMAP_CHUNK_COUNT), 0U);
    TK_CHECK_EQ(vtor_bitmap_chunk_bytes_(0xFFFFFFFFU), 0U);
    TK_CHECK(VTOR_BITMAP_CHUNK_PAYLOAD_BYTES + VTOR_RECORD_OVERHEAD <= VTOR_BLOCK_SIZE);
#if VTOR_BLOCK_COUNT == 70
    TK_CHECK_EQ(VTOR_BITMAP_CHUNK_COUNT, 1U);
    TK_CHECK_EQ(vtor_bitmap_chunk_bytes_(0U), 12U);
    TK_CHECK_EQ(vtor_bitmap_chunk_bytes_(1U), 0U);
#endif
}

static void test_no_dirty_chunk_writes_nothing(void)
{
    uint64_t before;
    vtor_disk_block_id_t refs[VTOR_BITMAP_CHUNK_COUNT];
    tx_format();
    memset(tx_db.bitmap_chunk_dirty, 0, sizeof tx_db.bitmap_chunk_dirty);
    memcpy(refs, tx_db.superblock.bitmap_chunk_refs, sizeof refs);
    before = flashsim_mutations(&tx_sim);
    TK_CHECK_EQ(vtor_bitmap_persist_dirty_chunks_(&tx_db), VTOR_OK);
    TK_CHECK_EQ_U(flashsim_mutations(&tx_sim), before);
    TK_CHECK_MEM(refs, tx_db.superblock.bitmap_chunk_refs, sizeof refs);
}

/* Full images persist the chunks; the stored chunk hides every chunk block
 * while memory shows them in use; an old chunk block stays in use until the
 * image that stops naming it is durable, and is then free at once. */
static void test_chunks_persisted_reloaded_and_replaced(void)
{
    static uint8_t payload[VTOR_BLOCK_SIZE];
    uint64_t data_block = VTOR_METADATA_BLOCKS + 3U;
    uint64_t first;
    uint64_t second;
    vtor_block_ref_t ref;
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint64_t seq = 0U;
    uint32_t saved[sizeof tx_db.in_use_bitmap / sizeof tx_db.in_use_bitmap[0]];
    tx_format();
    vtor_in_use_bitmap_set_(&tx_db, data_block);
    tx_db.sb_blocks_state.active_set[0] = VTOR_SB_SLOT_NONE; /* as after a read */
    TK_REQUIRE(tx_commit(1U) == VTOR_OK);
    first = tx_db.superblock.bitmap_chunk_refs[0];
    TK_REQUIRE(first >= VTOR_METADATA_BLOCKS);
    TK_CHECK(vtor_in_use_bitmap_test_(&tx_db, first));
    memset(&ref, 0, sizeof ref);
    ref.replicas[0] = first;
    TK_REQUIRE(vtor_cache_read_record(&tx_db.rcache, &ref, 1U, VTOR_OWNER_BITMAP, 0U, &type, payload, sizeof payload,
                                      &len, &seq) == VTOR_CACHE_OK);
    TK_CHECK_EQ(type, VTOR_REC_BITMAP_CHUNK);
    TK_CHECK_EQ(len, vtor_bitmap_chunk_bytes_(0U));
    TK_CHECK_EQ_U(seq, tx_db.superblock.commit_seq);
    if (first < VTOR_BITMAP_CHUNK_BITS)
    {
        TK_CHECK((payload[first / 8U] & (1U << (first % 8U))) == 0U);
    }
    TK_CHECK((payload[data_block / 8U] & (1U << (data_block % 8U))) != 0U);
    memcpy(saved, tx_db.in_use_bitmap, sizeof saved);
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_REQUIRE(tx_load_chunks(&tx_db));
    TK_CHECK_MEM(saved, tx_db.in_use_bitmap, sizeof saved);

    /* The next full image replaces the chunk; the old block is free after it. */
    tx_db.seq_high_water = tx_db.superblock.commit_seq;
    vtor_in_use_bitmap_set_(&tx_db, data_block + 1U);
    tx_db.sb_blocks_state.active_set[0] = VTOR_SB_SLOT_NONE;
    TK_REQUIRE(tx_commit(2U) == VTOR_OK);
    second = tx_db.superblock.bitmap_chunk_refs[0];
    TK_CHECK(second != first && second != 0U);
    TK_CHECK(!vtor_in_use_bitmap_test_(&tx_db, first));
    TK_CHECK(!vtor_block_bit_test_(tx_db.retire_bitmap_aged, first));
    TK_CHECK(!vtor_block_bit_test_(tx_db.retire_bitmap_txn, first));
    TK_CHECK(vtor_in_use_bitmap_test_(&tx_db, second));
    /* Freeing the old chunk block dirties nothing: no chunk image marks it. */
    TK_CHECK_EQ(tx_db.bitmap_chunk_dirty[0], 0U);
    memcpy(saved, tx_db.in_use_bitmap, sizeof saved);
    TK_REQUIRE(tx_restart() == VTOR_OK);
    TK_REQUIRE(tx_load_chunks(&tx_db));
    TK_CHECK_MEM(saved, tx_db.in_use_bitmap, sizeof saved);
}

/* The chunk writer alone frees nothing: until the image is durable the
 * blocks the durable image names stay in use. */
static void test_persist_keeps_old_chunk_blocks(void)
{
    uint64_t first;
    tx_format();
    tx_db.sb_blocks_state.active_set[0] = VTOR_SB_SLOT_NONE;
    TK_REQUIRE(tx_commit(1U) == VTOR_OK);
    first = tx_db.superblock.bitmap_chunk_refs[0];
    vtor_in_use_bitmap_set_(&tx_db, VTOR_METADATA_BLOCKS + 5U);
    TK_REQUIRE(vtor_bitmap_persist_dirty_chunks_(&tx_db) == VTOR_OK);
    TK_CHECK(tx_db.superblock.bitmap_chunk_refs[0] != first);
    TK_CHECK(vtor_in_use_bitmap_test_(&tx_db, first));
}

/* A full image whose ring write fails gives its new chunk blocks back and
 * keeps the chunk refs and dirty set that flash still matches. */
static void test_failed_full_write_restores_chunks(void)
{
    vtor_disk_block_id_t refs[VTOR_BITMAP_CHUNK_COUNT];
    uint32_t dirty[sizeof tx_db.bitmap_chunk_dirty / sizeof tx_db.bitmap_chunk_dirty[0]];
    uint32_t used[sizeof tx_db.in_use_bitmap / sizeof tx_db.in_use_bitmap[0]];
    uint32_t k;
    tx_format();
    tx_db.sb_blocks_state.active_set[0] = VTOR_SB_SLOT_NONE;
    TK_REQUIRE(tx_commit(1U) == VTOR_OK);
    vtor_in_use_bitmap_set_(&tx_db, VTOR_METADATA_BLOCKS + 7U);
    tx_db.sb_blocks_state.active_set[0] = VTOR_SB_SLOT_NONE;
    memcpy(refs, tx_db.superblock.bitmap_chunk_refs, sizeof refs);
    memcpy(dirty, tx_db.bitmap_chunk_dirty, sizeof dirty);
    memcpy(used, tx_db.in_use_bitmap, sizeof used);
    /* Power goes once the chunk record is written, at the ring's erase. */
    for (k = 1U; k <= 4U; k++)
    {
        flashsim_cut_power_after(&tx_sim, k, FLASHSIM_TEAR_NOTHING);
        TK_CHECK(tx_commit(2U + k) != VTOR_OK);
        flashsim_reboot(&tx_sim);
        tx_db.seq_high_water--;
        TK_CHECK_MEM(refs, tx_db.superblock.bitmap_chunk_refs, sizeof refs);
        TK_CHECK_MEM(dirty, tx_db.bitmap_chunk_dirty, sizeof dirty);
        TK_CHECK_MEM(used, tx_db.in_use_bitmap, sizeof used);
    }
}

TK_MAIN(TK_CASE(test_format_then_delta_then_read), TK_CASE(test_first_write_after_read_rotates),
        TK_CASE(test_floor_only_and_empty_deltas), TK_CASE(test_schema_identity_change_forces_full_image),
        TK_CASE(test_read_takes_last_record_sequence), TK_CASE(test_many_commits_rotate_and_read_back),
        TK_CASE(test_unpackable_superblock_is_refused), TK_CASE(test_read_refuses_bad_records),
        TK_CASE(test_blank_device_has_no_superblock), TK_CASE(test_failed_ring_write_is_followed_by_full_image),
        TK_CASE(test_chunk_sizes), TK_CASE(test_no_dirty_chunk_writes_nothing),
        TK_CASE(test_chunks_persisted_reloaded_and_replaced), TK_CASE(test_persist_keeps_old_chunk_blocks),
        TK_CASE(test_failed_full_write_restores_chunks))
