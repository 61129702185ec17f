/* Crash sweep over a superblock ring workload: after a power cut at every
 * program or erase, the newest fully written ring record is the one found,
 * it is exactly the last commit the caller was told succeeded, and the ring
 * keeps working on the rebooted device. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"
#include "flashsim_sweep.h"

#define COMMITS 24U
#define IMAGE_LEN 40U

typedef struct
{
    uint64_t last_ok;
    uint64_t last_tried;
} ring_user_t;

static void image(uint8_t *out, uint64_t seq)
{
    uint32_t i;
    memset(out, 0, IMAGE_LEN);
    out[0] = 6U;
    for (i = 0U; i < 8U; i++)
    {
        out[VTOR_SB_INIT_DATABASE_ID_OFFSET + i] = (uint8_t)(FX_DB_ID >> (8U * i));
        out[9U + i] = (uint8_t)(seq >> (8U * i));
    }
}

static void attach_to(flashsim_t *sim)
{
    memset(&fx_db, 0, sizeof fx_db);
    fx_db.read_fn = flashsim_vtor_read;
    fx_db.erase_fn = flashsim_vtor_erase;
    fx_db.write_fn = flashsim_vtor_write;
    fx_db.io_ctx = sim;
    fx_db.corruption_fn = fx_on_corruption;
    (void)vtor_rcache_setup_(&fx_db);
}

/* What initialisation does with the ring: find the newest block, make it the
 * only active one, and continue the cursor at the oldest. */
static vtor_rcache_status_t open_ring(uint64_t *out_seq)
{
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint32_t i;
    vtor_rcache_status_t st = vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, out_seq, &oldest);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    fx_db.sb_blocks_state.active_set[0] = best;
    for (i = 1U; i < VTOR_SB_ACTIVE; i++)
    {
        fx_db.sb_blocks_state.active_set[i] = VTOR_SB_SLOT_NONE;
    }
    fx_db.sb_blocks_state.alloc_cursor = oldest;
    fx_db.sb_blocks_state.commit_seq = *out_seq;
    return VTOR_CACHE_OK;
}

static int ring_setup(flashsim_t *sim, void *user)
{
    uint8_t img[IMAGE_LEN];
    (void)user;
    attach_to(sim);
    image(img, 1U);
    return vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, &fx_db.sb_blocks_state) == VTOR_CACHE_OK ? 0 : 1;
}

static int ring_workload(flashsim_t *sim, void *user)
{
    ring_user_t *u = (ring_user_t *)user;
    uint8_t img[IMAGE_LEN];
    uint8_t delta[12];
    uint64_t seq = 0U;
    uint64_t s;
    u->last_ok = 1U;
    u->last_tried = 1U;
    attach_to(sim);
    if (open_ring(&seq) != VTOR_CACHE_OK)
    {
        return 1;
    }
    for (s = 2U; s < 2U + COMMITS; s++)
    {
        vtor_rcache_status_t st;
        image(img, s);
        memset(delta, (int)(s & 0xFFU), sizeof delta);
        u->last_tried = s;
        if (s == 2U || s % 7U == 0U)
        {
            st = vtor_sb_blocks_rotate_active(&fx_db.rcache, img, IMAGE_LEN, s, &fx_db.sb_blocks_state);
        }
        else
        {
            st = vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, (uint16_t)sizeof delta, img,
                                       IMAGE_LEN, s, &fx_db.sb_blocks_state);
        }
        if (st == VTOR_CACHE_OK)
        {
            u->last_ok = s;
        }
    }
    return flashsim_powered(sim) ? 0 : 0;
}

/* The highest sequence of any valid last record on the ring, read raw. */
static uint64_t newest_on_medium(flashsim_t *sim)
{
    static uint8_t img[VTOR_BLOCK_SIZE];
    uint64_t newest = 0U;
    uint32_t b;
    for (b = 0U; b < VTOR_SB_TOTAL; b++)
    {
        uint64_t phys = vtor_logical_to_physical_block(b);
        uint32_t i;
        uint32_t count;
        uint32_t after = 0U;
        vtor_record_header_t hdr;
        for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
        {
            memcpy(img + (size_t)i * VTOR_PHYSICAL_BLOCK_SIZE,
                   flashsim_block(sim, (uint32_t)(phys * VTOR_BLOCKS_PER_LOGICAL) + i), VTOR_PHYSICAL_BLOCK_SIZE);
        }
        /* Walk the block as the cache does: skip the padding of sealed pages,
         * learn the database id from record 0. */
        {
            uint64_t db_id = 0U;
            uint64_t rec0 = 0U;
            uint32_t off = 0U;
            uint32_t idx = 0U;
            (void)count;
            (void)after;
            for (;;)
            {
                const uint8_t *payload = NULL;
                uint32_t next = vtor_record_step(db_id, VTOR_OWNER_SB, img, VTOR_BLOCK_SIZE, phys, rec0, idx, off, &hdr, &payload);
                while (next == 0U && VTOR_PROGRAM_PAGE_SIZE > 0U)
                {
                    uint32_t np = (off + (uint32_t)VTOR_PROGRAM_PAGE_SIZE) & ~((uint32_t)VTOR_PROGRAM_PAGE_SIZE - 1U);
                    if (np <= off || np >= VTOR_BLOCK_SIZE)
                    {
                        break;
                    }
                    off = np;
                    next = vtor_record_step(db_id, VTOR_OWNER_SB, img, VTOR_BLOCK_SIZE, phys, rec0, idx, off, &hdr, &payload);
                }
                if (next == 0U)
                {
                    break;
                }
                if (idx == 0U)
                {
                    rec0 = hdr.commit_seq;
                    db_id = vtor_rf_get_u64_(payload + VTOR_SB_INIT_DATABASE_ID_OFFSET);
                }
                if (hdr.commit_seq > newest)
                {
                    newest = hdr.commit_seq;
                }
                off = next;
                idx++;
            }
        }
    }
    return newest;
}

static int ring_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    ring_user_t *u = (ring_user_t *)user;
    uint8_t img[IMAGE_LEN];
    uint8_t delta[4] = {1, 2, 3, 4};
    uint64_t seq = 0U;
    uint64_t raw;
    uint64_t acknowledged;
    attach_to(sim);
    if (open_ring(&seq) != VTOR_CACHE_OK)
    {
        fprintf(stderr, "no superblock found\n");
        return 1;
    }
    /* The last acknowledged commit, or the one the power cut interrupted
     * (its write may have landed whole before the cut); nothing newer. */
    if (seq != u->last_ok && !(point->k > 0U && seq == u->last_ok + 1U))
    {
        fprintf(stderr, "found sequence %llu, last acknowledged %llu (last tried %llu)\n", (unsigned long long)seq,
                (unsigned long long)u->last_ok, (unsigned long long)u->last_tried);
        return 1;
    }
    raw = newest_on_medium(sim);
    if (raw != seq)
    {
        fprintf(stderr, "newest record on the medium %llu, found %llu\n", (unsigned long long)raw,
                (unsigned long long)seq);
        return 1;
    }
    /* The ring goes on after the restart: a rotation, then a delta. */
    image(img, seq + 1U);
    if (vtor_sb_blocks_rotate_active(&fx_db.rcache, img, IMAGE_LEN, seq + 1U, &fx_db.sb_blocks_state) != VTOR_CACHE_OK ||
        vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, 4U, img, IMAGE_LEN, seq + 2U,
                              &fx_db.sb_blocks_state) != VTOR_CACHE_OK)
    {
        fprintf(stderr, "the ring does not continue after the restart\n");
        return 1;
    }
    acknowledged = seq + 2U;
    attach_to(sim);
    if (open_ring(&seq) != VTOR_CACHE_OK || seq != acknowledged)
    {
        fprintf(stderr, "the continued ring is not found\n");
        return 1;
    }
    return 0;
}

static void test_ring_crash_sweep(void)
{
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    for (m = 0U; m < nm; m++)
    {
        ring_user_t user;
        flashsim_sweep_result_t result;
        TK_CHECK_EQ(flashsim_sweep_every_point(flashsim_vtor_medium_config(media[m], 11U), 3U, &user, ring_setup,
                                               ring_workload, ring_check, &result),
                    0);
        TK_CHECK(result.points_run > 40U);
        TK_CHECK_EQ_U(result.failures, 0U);
    }
}

/* Without a sweep: the behaviours of the ring one at a time. */
static void test_ring_rotation_edges(void)
{
    uint8_t img[IMAGE_LEN];
    uint8_t best = 9U;
    uint8_t oldest = 9U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    uint32_t b;
    vtor_sb_blocks_state_t *state = &fx_db.sb_blocks_state;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    image(img, 1U);
    TK_REQUIRE(vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, state) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, &oldest), VTOR_CACHE_OK);
    TK_CHECK_EQ(best, 0U);
    TK_CHECK_EQ(oldest, 0U);
    TK_CHECK_EQ(count, 1U);
    TK_CHECK_EQ_U(seq, 1U);
    /* A commit with both active blocks usable leaves the cursor alone. */
    TK_CHECK_EQ(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, img, 4U, img, IMAGE_LEN, 2U, state),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(state->alloc_cursor, 2U);
    /* Ring block 1 bad: the commit rotates to 2 and 3 without writing the delta. */
    {
        uint64_t phys1 = vtor_logical_to_physical_block(1U);
        fx_db.bad_block_bitmap[phys1 >> 5] |= (uint32_t)1U << (phys1 & 31U);
    }
    TK_CHECK_EQ(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, img, 4U, img, IMAGE_LEN, 3U, state),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(state->active_set[0], 2U);
    TK_CHECK_EQ(state->active_set[1], 3U);
    TK_CHECK_EQ(state->alloc_cursor, 4U);
    TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, &oldest), VTOR_CACHE_OK);
    TK_CHECK_EQ(best, 2U);
    TK_CHECK_EQ(count, 1U);
    TK_CHECK_EQ_U(seq, 3U);
    /* Wrap-around: cursor 15 and active set 15, 0 pick 1 and 2 (1 is good again). */
    memset(fx_db.bad_block_bitmap, 0, sizeof fx_db.bad_block_bitmap);
    state->active_set[0] = 15U;
    state->active_set[1] = 0U;
    state->alloc_cursor = 15U;
    TK_CHECK_EQ(vtor_sb_blocks_rotate_active(&fx_db.rcache, img, IMAGE_LEN, 4U, state), VTOR_CACHE_OK);
    TK_CHECK_EQ(state->active_set[0], 1U);
    TK_CHECK_EQ(state->active_set[1], 2U);
    TK_CHECK_EQ(state->alloc_cursor, 3U);
    /* 14 blocks bad and the other two active: no rotation possible. */
    for (b = 2U; b < VTOR_SB_TOTAL; b++)
    {
        uint64_t phys = vtor_logical_to_physical_block(b);
        fx_db.bad_block_bitmap[phys >> 5] |= (uint32_t)1U << (phys & 31U);
    }
    state->active_set[0] = 0U;
    state->active_set[1] = 1U;
    TK_CHECK_EQ(vtor_sb_blocks_rotate_active(&fx_db.rcache, img, IMAGE_LEN, 5U, state), VTOR_CACHE_ERR_FULL);
    /* A full active block turns the commit into a rotation with the full image. */
    memset(fx_db.bad_block_bitmap, 0, sizeof fx_db.bad_block_bitmap);
    TK_REQUIRE(vtor_sb_blocks_rotate_active(&fx_db.rcache, img, IMAGE_LEN, 6U, state) == VTOR_CACHE_OK);
    {
        static uint8_t big[VTOR_BLOCK_SIZE / 2U];
        uint8_t first = state->active_set[0];
        uint64_t s = 7U;
        while (state->active_set[0] == first)
        {
            TK_REQUIRE(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, big, (uint16_t)(sizeof big / 3U),
                                             img, IMAGE_LEN, s, state) == VTOR_CACHE_OK);
            TK_REQUIRE(s < 20U);
            s++;
        }
        TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, &oldest), VTOR_CACHE_OK);
        TK_CHECK_EQ(count, 1U);
        TK_CHECK_EQ_U(seq, s - 1U);
    }
}

/* Formatting over an earlier database leaves none of its ring blocks live. A
 * block whose erase fails gets zeros over its record type where bytes can be
 * programmed again; on a program-page device, where its first page must not be
 * programmed twice, a closing record of sequence 0 on its next erased page. */
static void test_format_invalidates_stale_ring_blocks(void)
{
    uint8_t img[IMAGE_LEN];
    uint8_t best = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    vtor_sb_blocks_state_t *state = &fx_db.sb_blocks_state;
    uint64_t s;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    image(img, 1U);
    TK_REQUIRE(vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, state) == VTOR_CACHE_OK);
    for (s = 2U; s < 40U; s++)
    {
        TK_REQUIRE(vtor_sb_blocks_rotate_active(&fx_db.rcache, img, IMAGE_LEN, s, state) == VTOR_CACHE_OK);
    }
    /* Every ring block now holds an image with a sequence far above 1. One of
     * the stale blocks refuses to erase. */
    fx_set_bad(5U, FLASHSIM_BAD_ERASE);
    attach_to(&fx_sim);
    image(img, 1U);
    TK_REQUIRE(vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, state) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, NULL), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(seq, 1U);
    if (VTOR_PROGRAM_PAGE_SIZE == 0U)
    {
        TK_CHECK_EQ(flashsim_block(&fx_sim, fx_device_block(5U))[0], 0x00);
    }
    else
    {
        /* The stale block keeps its image and ends with the closing record. */
        vtor_block_ref_t ref = fx_ref(1U, 5U, 0U);
        uint8_t type = 0U;
        uint64_t last = 1U;
        TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &ref, 1U, VTOR_OWNER_SB, &count) == VTOR_CACHE_OK);
        TK_REQUIRE(count >= 2U);
        TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, VTOR_OWNER_SB, count - 1U, &type, NULL, 0U, NULL, &last),
                    VTOR_CACHE_OK);
        TK_CHECK_EQ(type, VTOR_REC_COMMIT_MARKER);
        TK_CHECK_EQ_U(last, 0U);
    }
}

/* A commit that reached one active block is durable and succeeds; the block
 * that failed leaves the active set, and the full image goes to fresh blocks
 * at once, so that the record is in as many blocks as the active set again.
 * A commit that reached none fails, and is not found. */
static void test_partial_and_total_ring_write_failures(void)
{
    uint8_t img[IMAGE_LEN];
    uint8_t delta[4] = {9, 9, 9, 9};
    uint8_t best = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    vtor_sb_blocks_state_t *state = &fx_db.sb_blocks_state;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    image(img, 1U);
    TK_REQUIRE(vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, state) == VTOR_CACHE_OK);
    fx_set_bad(1U, FLASHSIM_BAD_PROGRAM);
    TK_CHECK_EQ(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, 4U, img, IMAGE_LEN, 2U, state),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(state->active_set[0], 2U);
    TK_CHECK_EQ(state->active_set[1], 3U);
    TK_CHECK_EQ_U(state->commit_seq, 2U);
    TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, NULL), VTOR_CACHE_OK);
    TK_CHECK_EQ(best, 0U); /* ties keep the lower index */
    TK_CHECK_EQ_U(seq, 2U);
    fx_set_bad(1U, 0U);
    TK_CHECK_EQ(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, 4U, img, IMAGE_LEN, 3U, state),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(state->active_set[0], 2U);
    TK_CHECK_EQ(state->active_set[1], 3U);
    /* Both active blocks refuse: the commit fails and is not found. */
    fx_set_bad(2U, FLASHSIM_BAD_PROGRAM);
    fx_set_bad(3U, FLASHSIM_BAD_PROGRAM);
    TK_CHECK_EQ(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, 4U, img, IMAGE_LEN, 4U, state),
                VTOR_CACHE_ERR_IO);
    TK_CHECK_EQ_U(state->commit_seq, 3U);
    attach_to(&fx_sim);
    TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, NULL), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(seq, 3U);
}

/* An active ring block reloaded with torn bytes after its last record (the
 * delta write to it was cut) takes no append over them: the commit rotates to
 * fresh blocks when no erased space is left, and the new record is found. */
static void test_ring_rotates_past_torn_active_block(void)
{
    uint8_t img[IMAGE_LEN];
    uint8_t delta[12];
    uint8_t best = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    vtor_sb_blocks_state_t *state = &fx_db.sb_blocks_state;
    vtor_sb_blocks_state_t kept;
    flashsim_tear_t tears[2] = {FLASHSIM_TEAR_PREFIX, FLASHSIM_TEAR_RANDOM_BITS};
    unsigned t;
    for (t = 0U; t < 2U; t++)
    {
        fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
        image(img, 1U);
        memset(delta, 0x5A, sizeof delta);
        TK_REQUIRE(vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, state) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, sizeof delta, img, IMAGE_LEN,
                                         2U, state) == VTOR_CACHE_OK);
        kept = *state;
        /* The second active block's write of the next delta is torn. */
        flashsim_cut_power_after(&fx_sim, 2U, tears[t]);
        (void)vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, sizeof delta, img, IMAGE_LEN, 3U,
                                    state);
        TK_REQUIRE(fx_sim.last_cut.happened && fx_sim.last_cut.block == fx_device_block(1U));
        flashsim_reboot(&fx_sim);
        attach_to(&fx_sim);
        fx_db.rcache.database_id = FX_DB_ID;
        *state = kept;
        image(img, 4U);
        TK_CHECK_EQ(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, sizeof delta, img,
                                          IMAGE_LEN, 4U, state),
                    VTOR_CACHE_OK);
        attach_to(&fx_sim);
        TK_CHECK_EQ(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, NULL), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(seq, 4U);
    }
}

TK_MAIN(TK_CASE(test_ring_crash_sweep), TK_CASE(test_ring_rotates_past_torn_active_block), TK_CASE(test_ring_rotation_edges), TK_CASE(test_format_invalidates_stale_ring_blocks),
        TK_CASE(test_partial_and_total_ring_write_failures))
