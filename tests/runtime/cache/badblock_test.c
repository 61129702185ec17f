/* Bad blocks: a failed erase or program retires the block, the chain on the
 * medium persists it, and the next start reloads it. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)

static flashsim_medium_t medium(void)
{
    return VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR;
}

static bool is_bad(uint64_t physical_id)
{
    return vtor_bad_block_test_(&fx_db, physical_id);
}

/* The writer's side of a transaction start: sequence reservation, which first
 * retires what the cache saw fail. */
static void begin_write(void)
{
    uint64_t seq = 0U;
    fx_db.active_writer_ = true;
    TK_CHECK_EQ(vtor_reserve_commit_seq_(&fx_db, &seq), VTOR_OK);
}

/* A restart: a new handle that knows only the stored chain head. */
static void restart(uint64_t stored_head)
{
    fx_attach();
    fx_db.superblock.bad_block_chain_head = stored_head;
    vtor_bad_block_chain_walk_(&fx_db);
}

static void test_program_failure_is_retired_persisted_and_reloaded(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 40U, 3U);
    uint64_t phys0 = vtor_logical_to_physical_block(ref.replicas[0]);
    uint64_t head;
    fx_open(medium());
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    fx_set_bad(ref.replicas[0], FLASHSIM_BAD_PROGRAM);
    /* The write reaches replica 1; replica 0 fails and is reported. */
    TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 3U,
                                         NULL),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, ref.replicas[0], 0U), 1U);
    /* Only noted until the writer takes it. */
    TK_CHECK(!is_bad(phys0));
    TK_CHECK_EQ(fx_db.rcache.pending_bad_count_, 1U);
    begin_write();
    TK_CHECK(is_bad(phys0));
    TK_CHECK(fx_db.retire_pending_remap_);
    TK_CHECK_EQ(fx_db.rcache.pending_bad_count_, 0U);
    head = fx_db.superblock.bad_block_chain_head;
    TK_REQUIRE(head != 0U);
    TK_CHECK_EQ_U(fx_db.bad_block_chain_head, head);
    TK_CHECK_EQ(fx_db.bad_block_chain_head_next, 2U * VTOR_BB_QUANTUM);
    /* The chain block survives a rollback of the transaction. */
    TK_CHECK(!vtor_block_bit_test_(fx_db.alloc_bitmap_txn, head));
    /* The cache now skips the bad replica. */
    flashsim_reset_counters(&fx_sim);
    TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 4U,
                                         NULL),
                VTOR_CACHE_OK);
    TK_CHECK_EQ_U(fx_sim.counters.failed_ops, 0U);

    restart(head);
    TK_CHECK(is_bad(phys0));
    TK_CHECK(vtor_in_use_bitmap_test_(&fx_db, head));
    TK_CHECK_EQ(fx_db.bad_block_chain_head_next, 2U * VTOR_BB_QUANTUM);
    TK_CHECK_EQ(vtor_bb_count_chain_blocks_(&fx_db), 1U);
}

static void test_erase_failure_is_retired(void)
{
    vtor_block_ref_t ref = fx_ref(2U, 44U, 3U);
    uint64_t phys1 = vtor_logical_to_physical_block(ref.replicas[1]);
    fx_open(medium());
    fx_set_bad(ref.replicas[1], FLASHSIM_BAD_ERASE);
    TK_CHECK_EQ(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER), VTOR_CACHE_OK);
    /* Its old pages are never programmed. A byte-mode node is erased just
     * before its first write, which reports the failure. */
    TK_CHECK_EQ(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 3U,
                                         NULL),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, ref.replicas[0], 1U), 1U);
    begin_write();
    TK_CHECK(is_bad(phys1));
    restart(fx_db.superblock.bad_block_chain_head);
    TK_CHECK(is_bad(phys1));
}

/* Failures seen while no writer runs (a reader's load) change nothing until
 * a write transaction starts. */
static void test_reader_side_failure_waits_for_the_writer(void)
{
    fx_open(medium());
    vtor_block_io_outcome_(&fx_db, 2U, -3);
    vtor_block_io_outcome_(&fx_db, 2U, -3);
    vtor_block_io_outcome_(&fx_db, 3U, 0);
    TK_CHECK_EQ(fx_db.rcache.pending_bad_count_, 1U);
    TK_CHECK(!is_bad(2U));
    TK_CHECK_EQ_U(fx_db.superblock.bad_block_chain_head, 0U);
    begin_write();
    /* Bit 2 of word 0, whatever the blocks per logical block. */
    TK_CHECK_EQ_U(fx_db.bad_block_bitmap[0], 4U);
    /* Marking it again writes nothing. */
    flashsim_reset_counters(&fx_sim);
    vtor_bad_block_retire_(&fx_db, 2U);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ_U(fx_sim.counters.erases, 0U);
}

/* Many retirements: new heads link to old ones; once a dense rewrite needs
 * fewer blocks the chain is compacted. Every id comes back after a restart,
 * and a rolled-back superblock head is taken from the chain again. */
static void test_chain_growth_compaction_and_reload(void)
{
    uint32_t per_block = VTOR_BB_PAGES_PER_BLOCK - 1U;
    uint32_t total = 2U * per_block + 1U;
    uint32_t i;
    uint64_t head;
    uint32_t first_bad = 100U;
    fx_open(medium());
    fx_db.active_writer_ = true;
    TK_REQUIRE(first_bad + total < VTOR_BLOCK_COUNT);
    for (i = 0U; i < 2U * per_block; i++)
    {
        vtor_bad_block_retire_(&fx_db, first_bad + i);
    }
    TK_CHECK_EQ(vtor_bb_count_chain_blocks_(&fx_db), 2U);
    head = fx_db.bad_block_chain_head;
    /* A rollback restores the superblock's head; the next start of a write
     * takes the chain's head again. */
    fx_db.superblock.bad_block_chain_head = 0U;
    begin_write();
    TK_CHECK_EQ_U(fx_db.superblock.bad_block_chain_head, head);
    /* The next retirement finds the head full and a dense chain shorter. */
    vtor_bad_block_retire_(&fx_db, first_bad + 2U * per_block);
    if (VTOR_BB_ENTRIES_PER_BLOCK_DENSE >= total)
    {
        TK_CHECK_EQ(vtor_bb_count_chain_blocks_(&fx_db), 1U);
        /* The replaced chain waits for the commit to be published. */
        TK_CHECK(vtor_block_bit_test_(fx_db.retire_bitmap_txn, head));
    }
    head = fx_db.superblock.bad_block_chain_head;
    restart(head);
    for (i = 0U; i < total; i++)
    {
        TK_CHECK(is_bad(first_bad + i));
    }
    TK_CHECK_EQ(vtor_bb_count_set_bits_(fx_db.bad_block_bitmap, (uint32_t)VTOR_ARRAY_LEN(fx_db.bad_block_bitmap)),
                total);
}

/* A head page behind the last valid one that was programmed (a torn write)
 * is never programmed again: the next id goes to a new head. */
static void test_torn_head_page_is_not_reprogrammed(void)
{
    uint64_t head;
    uint64_t phys;
    uint8_t junk[4] = {0x12, 0x34, 0x56, 0x78};
    fx_open(medium());
    fx_db.active_writer_ = true;
    vtor_bad_block_retire_(&fx_db, 200U);
    head = fx_db.bad_block_chain_head;
    TK_REQUIRE(head != 0U);
    phys = vtor_logical_to_physical_block(head);
    /* Page 2 half written, then the power went. */
    flashsim_poke(&fx_sim, (uint32_t)(phys * VTOR_BLOCKS_PER_LOGICAL), 2U * VTOR_BB_QUANTUM + 3U, junk, sizeof junk);
    restart(head);
    TK_CHECK(is_bad(200U));
    fx_db.active_writer_ = true;
    vtor_bad_block_retire_(&fx_db, 201U);
    TK_CHECK(fx_db.bad_block_chain_head != head);
    restart(fx_db.superblock.bad_block_chain_head);
    TK_CHECK(is_bad(200U));
    TK_CHECK(is_bad(201U));
}

/* The open reads the head block of the chain page by page: it appends after
 * the last valid page only when every byte behind it is erased, wherever a
 * stray byte lies (the first page behind, a later one, the block's last
 * byte). */
static void test_head_appends_only_before_erased_pages(void)
{
    static const uint32_t stray_at[] = {0U, 2U * VTOR_BB_QUANTUM + 3U, 3U * VTOR_BB_QUANTUM,
                                        VTOR_BLOCK_SIZE - 1U};
    uint32_t c;
    for (c = 0U; c < sizeof stray_at / sizeof stray_at[0]; c++)
    {
        uint64_t head;
        uint8_t junk = 0x5AU;
        fx_open(medium());
        fx_db.active_writer_ = true;
        vtor_bad_block_retire_(&fx_db, 200U);
        head = fx_db.bad_block_chain_head;
        TK_REQUIRE(head != 0U);
        if (stray_at[c] != 0U)
        {
            uint32_t device_block = (uint32_t)(vtor_logical_to_physical_block(head) * VTOR_BLOCKS_PER_LOGICAL) +
                                    stray_at[c] / (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
            flashsim_poke(&fx_sim, device_block, stray_at[c] % (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE, &junk, 1U);
        }
        restart(head);
        TK_CHECK(is_bad(200U));
        TK_CHECK_EQ(fx_db.bad_block_chain_head_next, stray_at[c] == 0U ? 2U * VTOR_BB_QUANTUM : VTOR_BLOCK_SIZE);
    }
}

/* A handle whose superblock is a freshly formatted one in the ring, so that
 * the real superblock write has something to build on. */
static void open_formatted(void)
{
    uint8_t img[VTOR_SB_DISK_BYTES];
    size_t len;
    fx_open(FLASHSIM_RAM);
    fx_db.superblock.commit_seq = 1U;
    fx_db.superblock.seq_floor = 1U + VTOR_SEQ_RESERVATION_BATCH;
    fx_db.superblock.alloc_cursor = vtor_disk_block_id_narrow_(VTOR_METADATA_BLOCKS);
    fx_db.superblock.table_count = VTOR_TABLE_COUNT;
    fx_db.superblock.schema_version = VTOR_SCHEMA_VERSION;
    fx_db.superblock.schema_checksum = VTOR_SCHEMA_CHECKSUM;
    fx_db.superblock.crc = vtor_sb_crc_compute_(&fx_db.superblock);
    len = vtor_superblock_pack_(&fx_db.superblock, img);
    TK_CHECK(len > 0U);
    TK_CHECK_EQ(vtor_sb_blocks_format(&fx_db.rcache, img, (uint16_t)len, 1U, &fx_db.sb_blocks_state), VTOR_CACHE_OK);
    fx_db.sb_baseline = fx_db.superblock;
    fx_db.seq_high_water = 1U;
}

static void test_reservation_writes_the_superblock_once_per_batch(void)
{
    uint64_t seq = 0U;
    uint64_t before;
    open_formatted();
    fx_db.active_writer_ = true;
    fx_db.seq_high_water = 10U;
    before = flashsim_mutations(&fx_sim);
    TK_CHECK_EQ(vtor_reserve_commit_seq_(&fx_db, &seq), VTOR_OK);
    TK_CHECK_EQ_U(seq, 11U);
    TK_CHECK_EQ_U(flashsim_mutations(&fx_sim), before);
    fx_db.seq_high_water = 1025U;
    TK_CHECK_EQ(vtor_reserve_commit_seq_(&fx_db, &seq), VTOR_OK);
    TK_CHECK_EQ_U(seq, 1026U);
    TK_CHECK(flashsim_mutations(&fx_sim) > before);
    TK_CHECK_EQ_U(fx_db.superblock.seq_floor, 1026U + VTOR_SEQ_RESERVATION_BATCH);
    /* A reservation whose superblock write fails hands out nothing. */
    fx_db.seq_high_water = fx_db.superblock.seq_floor;
    fx_db.superblock.commit_seq = 5U;
    flashsim_cut_power_after(&fx_sim, 1U, FLASHSIM_TEAR_NOTHING);
    TK_CHECK(vtor_reserve_commit_seq_(&fx_db, &seq) != VTOR_OK);
    flashsim_reboot(&fx_sim);
    TK_CHECK_EQ_U(fx_db.seq_high_water, fx_db.superblock.seq_floor);
    TK_CHECK_EQ_U(fx_db.superblock.commit_seq, 5U);
    /* Narrowing keeps the low bits; widening gives them back. */
    TK_CHECK_EQ_U(vtor_disk_block_id_widen_(vtor_disk_block_id_narrow_(VTOR_BLOCK_COUNT - 1U)), VTOR_BLOCK_COUNT - 1U);
    {
        vtor_disk_block_id_t v = (vtor_disk_block_id_t)77U;
        uint8_t raw[sizeof v + 1U];
        memcpy(raw + 1, &v, sizeof v);
        TK_CHECK_EQ_U(vtor_load_disk_block_id_(raw + 1), 77U);
    }
}

TK_MAIN(TK_CASE(test_program_failure_is_retired_persisted_and_reloaded), TK_CASE(test_erase_failure_is_retired),
        TK_CASE(test_reader_side_failure_waits_for_the_writer), TK_CASE(test_chain_growth_compaction_and_reload),
        TK_CASE(test_torn_head_page_is_not_reprogrammed), TK_CASE(test_head_appends_only_before_erased_pages),
        TK_CASE(test_reservation_writes_the_superblock_once_per_batch))
