/* Replica choice and read repair of the block cache, on every medium of the
 * build: 1 to 4 replicas, one of them damaged, missing, lagging, unreadable
 * or of an older generation. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)
#define BASE_ID 40U
#define N_RECORDS 5U

enum
{
    F_FLIP,
    F_ERASED,
    F_LAGGING,
    F_UNREADABLE,
    F_STALE,
    F_COUNT
};

static const char *fault_name(int f)
{
    static const char *names[] = {"flip", "erased", "lagging", "unreadable", "stale"};
    return names[f];
}

static uint32_t payload_len(uint32_t i)
{
    return 20U + 3U * i;
}

/* Appends records first .. first + count - 1 (sealing records, so that in
 * program-page builds every one reaches the medium at once). */
static bool append_records(const vtor_block_ref_t *ref, uint8_t n, uint32_t first, uint32_t count, uint64_t seq)
{
    uint8_t buf[64];
    uint32_t i;
    for (i = first; i < first + count; i++)
    {
        uint32_t idx = 0U;
        fx_payload(buf, payload_len(i), i, seq);
        if (vtor_cache_append_record(&fx_db.rcache, ref, n, OWNER, (uint8_t)VTOR_REC_OVF_CHUNK, buf,
                                     (uint16_t)payload_len(i), seq, &idx) != VTOR_CACHE_OK ||
            idx != i)
        {
            return false;
        }
    }
    return true;
}

static void check_records(const vtor_block_ref_t *ref, uint8_t n, uint32_t count, uint64_t seq)
{
    uint8_t want[64];
    uint8_t got[64];
    uint32_t i;
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint64_t s = 0U;
        TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, ref, n, OWNER, i, &type, got, sizeof got, &len, &s),
                    VTOR_CACHE_OK);
        fx_payload(want, payload_len(i), i, seq);
        TK_CHECK_EQ(type, VTOR_REC_OVF_CHUNK);
        TK_CHECK_EQ(len, payload_len(i));
        TK_CHECK_EQ_U(s, seq);
        TK_CHECK_MEM(got, want, payload_len(i));
    }
}

static uint32_t loaded_count(const vtor_block_ref_t *ref, uint8_t n, vtor_rcache_status_t *out_st)
{
    uint32_t count = 0xFFFFFFFFU;
    vtor_cache_invalidate(&fx_db.rcache, ref->replicas[0]);
    *out_st = vtor_cache_record_count(&fx_db.rcache, ref, n, OWNER, &count);
    return count;
}

static void set_unreadable(uint64_t logical_id, bool on)
{
    uint32_t i;
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        flashsim_fail_reads_always(&fx_sim, fx_device_block(logical_id) + i, on);
    }
}

static void run_case(flashsim_medium_t medium, uint8_t n, uint8_t k, int fault, uint64_t tag)
{
    static uint8_t snapshot[VTOR_BLOCK_SIZE];
    vtor_block_ref_t ref = fx_ref(n, BASE_ID, tag);
    uint64_t seq = 9U;
    uint64_t damaged = ref.replicas[k];
    uint32_t expect;
    vtor_rcache_status_t st;
    uint32_t count;
    bool repaired_expected;
    fx_open(medium);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, n, OWNER) == VTOR_CACHE_OK);
    if (fault == F_STALE)
    {
        /* Replica k keeps an older generation with more records. */
        TK_REQUIRE(append_records(&ref, n, 0U, N_RECORDS + 3U, 5U));
        fx_read_replica(damaged, snapshot);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, n, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(append_records(&ref, n, 0U, N_RECORDS, seq));
        fx_write_replica_raw(damaged, snapshot);
    }
    else
    {
        TK_REQUIRE(append_records(&ref, n, 0U, 3U, seq));
        fx_read_replica(damaged, snapshot);
        TK_REQUIRE(append_records(&ref, n, 3U, N_RECORDS - 3U, seq));
        if (fault == F_FLIP)
        {
            vtor_rcache_slot_t *slot = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]);
            uint32_t off;
            TK_REQUIRE(slot != NULL);
            off = VTOR_RCACHE_REC_OFF_(slot, 2) + VTOR_RECORD_HEADER_BYTES + 4U;
            flashsim_flip_bit(&fx_sim, fx_device_block(damaged) + off / VTOR_PHYSICAL_BLOCK_SIZE,
                              off % VTOR_PHYSICAL_BLOCK_SIZE, 3U);
        }
        else if (fault == F_ERASED)
        {
            memset(snapshot, 0xFF, sizeof snapshot);
            fx_write_replica_raw(damaged, snapshot);
        }
        else if (fault == F_LAGGING)
        {
            fx_write_replica_raw(damaged, snapshot);
        }
        else
        {
            set_unreadable(damaged, true);
        }
    }
    fx_event_count = 0U;
    fx_db.known_corrupt_count_ = 0U;
    flashsim_reset_counters(&fx_sim);
    count = loaded_count(&ref, n, &st);

    if (n == 1U)
    {
        /* Nothing to choose from and nothing to repair from. */
        TK_CHECK_EQ(fx_event_count, 0U);
        TK_CHECK_EQ_U(fx_sim.counters.erases, 0U);
        TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
        if (fault == F_UNREADABLE)
        {
            TK_CHECK_EQ(st, VTOR_CACHE_ERR_IO);
            return;
        }
        if (fault == F_FLIP)
        {
            /* Valid records follow the damaged one: not a torn tail. */
            TK_CHECK_EQ(st, VTOR_CACHE_ERR_CORRUPT);
            return;
        }
        TK_CHECK_EQ(st, VTOR_CACHE_OK);
        expect = fault == F_ERASED ? 0U : 3U;
        TK_CHECK_EQ(count, expect);
        return;
    }

    TK_CHECK_EQ(st, VTOR_CACHE_OK);
    TK_CHECK_EQ(count, N_RECORDS);
    check_records(&ref, n, N_RECORDS, seq);
    repaired_expected = VTOR_READ_REPAIR_ATTEMPTS > 0U;
    if (repaired_expected)
    {
        TK_CHECK_EQ(fx_event_count, 1U);
        TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, ref.replicas[0], k), 1U);
        TK_CHECK_EQ(fx_db.known_corrupt_count_, 1U);
        TK_CHECK_EQ_U(fx_db.known_corrupt_blocks_[0], ref.replicas[0]);
    }
    else
    {
        /* Read repair switched off: the damage is survived, nothing is written. */
        TK_CHECK_EQ(fx_event_count, 0U);
        TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
        TK_CHECK_EQ_U(fx_sim.counters.erases, 0U);
    }
    if (fault == F_UNREADABLE)
    {
        set_unreadable(damaged, false);
    }
    if (repaired_expected)
    {
        /* The rewritten replica holds every record, bound to its own id. */
        TK_CHECK_EQ(fx_replica_records(damaged, OWNER), N_RECORDS);
        /* The next load finds nothing to repair. */
        fx_event_count = 0U;
        count = loaded_count(&ref, n, &st);
        TK_CHECK_EQ(st, VTOR_CACHE_OK);
        TK_CHECK_EQ(count, N_RECORDS);
        TK_CHECK_EQ(fx_event_count, 0U);
    }
}

static void test_every_replica_count_fault_and_position(void)
{
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    for (m = 0U; m < nm; m++)
    {
        uint8_t n;
        for (n = 1U; n <= VTOR_MAX_DATA_REPLICAS; n++)
        {
            uint8_t k;
            for (k = 0U; k < n; k++)
            {
                int f;
                for (f = 0; f < F_COUNT; f++)
                {
                    unsigned before = tk_case_failures();
                    if (f == F_STALE && n == 1U)
                    {
                        continue;
                    }
                    run_case(media[m], n, k, f, 9U);
                    if (f == F_STALE)
                    {
                        /* Without a tag the newest record 0 decides. */
                        run_case(media[m], n, k, f, 0U);
                    }
                    if (tk_case_failures() != before)
                    {
                        fprintf(stderr, "  in case medium=%s replicas=%u damaged=%u fault=%s\n",
                                fx_medium_name(media[m]), n, k, fault_name(f));
                    }
                }
            }
        }
    }
}

/* No valid image and an unreadable replica: the I/O error, and nothing erased
 * or written (an empty replica must not become the image). */
static void test_no_valid_image_with_read_error_touches_nothing(void)
{
    vtor_block_ref_t ref = fx_ref(2U, BASE_ID, 0U);
    vtor_rcache_status_t st;
    uint32_t i;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(append_records(&ref, 2U, 0U, 2U, 9U));
    set_unreadable(ref.replicas[0], true);
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        flashsim_erase(fx_device_block(ref.replicas[1]) + i, &fx_sim);
    }
    flashsim_reset_counters(&fx_sim);
    fx_event_count = 0U;
    (void)loaded_count(&ref, 2U, &st);
    TK_CHECK_EQ(st, VTOR_CACHE_ERR_IO);
    TK_CHECK_EQ_U(fx_sim.counters.erases, 0U);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ(fx_event_count, 0U);
    TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]) == NULL);
}

/* A started block that holds no record yet loads as an empty block on its
 * erased replicas when another replica cannot be read, while a block that
 * took its first record does not: each block's first append forgets that
 * block alone, whichever block was started last. */
static void test_started_empty_block_survives_an_unreadable_replica(void)
{
    vtor_block_ref_t first = fx_ref(2U, BASE_ID, 0U);
    vtor_block_ref_t second = fx_ref(2U, BASE_ID + 10U, 0U);
    vtor_rcache_status_t st;
    uint32_t order;
    uint32_t i;
    for (order = 0U; order < 2U; order++)
    {
        const vtor_block_ref_t *written = order == 0U ? &first : &second;
        const vtor_block_ref_t *empty = order == 0U ? &second : &first;
        fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &first, 2U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &second, 2U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(append_records(written, 2U, 0U, 1U, 9U));
        TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
        set_unreadable(empty->replicas[0], true);
        TK_CHECK_EQ(loaded_count(empty, 2U, &st), 0U);
        TK_CHECK_EQ(st, VTOR_CACHE_OK);
        set_unreadable(empty->replicas[0], false);
        /* The written block: its readable copy is erased, the other unreadable. */
        set_unreadable(written->replicas[0], true);
        for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
        {
            flashsim_erase(fx_device_block(written->replicas[1]) + i, &fx_sim);
        }
        (void)loaded_count(written, 2U, &st);
        TK_CHECK_EQ(st, VTOR_CACHE_ERR_IO);
    }
}

/* Whether a block loads as an empty started block once its first replica
 * cannot be read and its second is erased: 1 for an empty block, 0 for the
 * I/O error. */
static int loads_as_started(const vtor_block_ref_t *ref)
{
    vtor_rcache_status_t st;
    uint32_t count;
    uint32_t i;
    set_unreadable(ref->replicas[0], true);
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        flashsim_erase(fx_device_block(ref->replicas[1]) + i, &fx_sim);
    }
    count = loaded_count(ref, 2U, &st);
    set_unreadable(ref->replicas[0], false);
    if (st == VTOR_CACHE_OK && count == 0U)
    {
        return 1;
    }
    TK_CHECK_EQ(st, VTOR_CACHE_ERR_IO);
    return 0;
}

/* The list of started blocks under starts, first appends, restarts and
 * erases in any order: each step changes the entry of its block alone, a
 * restarted block is listed once (its first append forgets it for good), and
 * a full list forgets the block started longest ago. Steps: S start, A
 * append one record, E erase; block letters a, b, c. */
static void test_started_block_list_follows_each_block(void)
{
    static const struct
    {
        const char *steps;
        int expect[3];
    } cases[] = {
        {"SaSbScAb", {1, 0, 1}},         /* the middle entry */
        {"SaSbScAa", {0, 1, 1}},         /* the oldest entry */
        {"SaSbScAc", {1, 1, 0}},         /* the newest entry */
        {"SaSaSbAa", {0, 1, 0}},         /* a restart before the first append */
        {"SaSbAbSbAa", {0, 1, 0}},       /* a restart after it */
        {"SaSbScEbAc", {1, 0, 0}},       /* an erase */
        {"SaSbScAaAbAcSbSa", {1, 1, 0}}, /* emptied, then filled again */
    };
    uint32_t c;
    uint32_t b;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); c++)
    {
        vtor_block_ref_t refs[3];
        const char *p;
        unsigned before = tk_case_failures();
        fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
        for (b = 0U; b < 3U; b++)
        {
            refs[b] = fx_ref(2U, BASE_ID + 10U * b, 0U);
        }
        for (p = cases[c].steps; p[0] != '\0' && p[1] != '\0'; p += 2)
        {
            const vtor_block_ref_t *ref = &refs[p[1] - 'a'];
            if (p[0] == 'S')
            {
                TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, ref, 2U, OWNER) == VTOR_CACHE_OK);
            }
            else if (p[0] == 'A')
            {
                TK_REQUIRE(append_records(ref, 2U, 0U, 1U, 9U));
            }
            else
            {
                TK_REQUIRE(vtor_cache_erase_block(&fx_db.rcache, ref, 2U) == VTOR_CACHE_OK);
            }
        }
        TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
        for (b = 0U; b < 3U; b++)
        {
            TK_CHECK_EQ(loads_as_started(&refs[b]), cases[c].expect[b]);
        }
        if (tk_case_failures() != before)
        {
            fprintf(stderr, "  in case %s\n", cases[c].steps);
        }
    }
    /* One more start than the list holds: the first block is forgotten. */
    {
        vtor_block_ref_t ref;
        fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
        for (b = 0U; b <= (uint32_t)VTOR_CACHE_BLOCKS; b++)
        {
            ref = fx_ref(2U, BASE_ID + 2U * b, 0U);
            TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        }
        TK_CHECK_EQ(loads_as_started(&ref), 1);
        ref = fx_ref(2U, BASE_ID + 2U, 0U);
        TK_CHECK_EQ(loads_as_started(&ref), 1);
        ref = fx_ref(2U, BASE_ID, 0U);
        TK_CHECK_EQ(loads_as_started(&ref), 0);
    }
}

/* A replica on a block listed bad is never the image nor a repair source,
 * and is not written. */
static void test_bad_listed_replica_is_never_chosen(void)
{
    static uint8_t before[VTOR_BLOCK_SIZE];
    static uint8_t after[VTOR_BLOCK_SIZE];
    vtor_block_ref_t ref = fx_ref(2U, BASE_ID, 9U);
    uint64_t phys0 = vtor_logical_to_physical_block(ref.replicas[0]);
    uint64_t phys1 = vtor_logical_to_physical_block(ref.replicas[1]);
    vtor_rcache_status_t st;
    uint32_t count;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(append_records(&ref, 2U, 0U, 3U, 9U));
    fx_read_replica(ref.replicas[1], before);
    TK_REQUIRE(append_records(&ref, 2U, 3U, 2U, 9U));
    fx_write_replica_raw(ref.replicas[1], before); /* replica 1 lags: 3 of 5 */
    fx_db.bad_block_bitmap[phys0 >> 5] |= (uint32_t)1U << (phys0 & 31U);
    fx_read_replica(ref.replicas[0], before);
    count = loaded_count(&ref, 2U, &st);
    TK_CHECK_EQ(st, VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 3U);
    fx_read_replica(ref.replicas[0], after);
    TK_CHECK_MEM(after, before, VTOR_BLOCK_SIZE);
    /* With every replica listed bad, the copy of the reference's generation
     * is still read (a node whose only copies failed keeps its records until
     * the writer moves them), and nothing is written. */
    fx_db.bad_block_bitmap[phys1 >> 5] |= (uint32_t)1U << (phys1 & 31U);
    flashsim_reset_counters(&fx_sim);
    count = loaded_count(&ref, 2U, &st);
    TK_CHECK_EQ(st, VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 5U);
    TK_CHECK_EQ_U(fx_sim.counters.program_ops, 0U);
    TK_CHECK_EQ_U(fx_sim.counters.erases, 0U);
    /* Not for a reference of another generation. */
    ref.tag = 10U;
    (void)loaded_count(&ref, 2U, &st);
    TK_CHECK(st != VTOR_CACHE_OK);
}

static void test_read_record_truncates_and_reports_full_length(void)
{
    vtor_block_ref_t ref = fx_ref(1U, BASE_ID, 0U);
    uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t out[10] = {0};
    uint32_t len = 0U;
    uint32_t count = 7U;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 1U, OWNER, (uint8_t)VTOR_REC_OVF_CHUNK, payload, 10U, 3U,
                                        NULL) == VTOR_CACHE_OK);
    /* A cut payload is reported as such, with the full length. */
    TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, OWNER, 0U, NULL, out, 4U, &len, NULL),
                VTOR_CACHE_ERR_TRUNCATED);
    TK_CHECK_EQ(len, 10U);
    TK_CHECK_MEM(out, payload, 4U);
    TK_CHECK_EQ(out[4], 0U);
    TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, OWNER, 1U, NULL, out, 4U, &len, NULL),
                VTOR_CACHE_ERR_NOT_FOUND);
    /* Another owner reloads from flash and finds no record of its own. */
    TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 1U, (uint16_t)(OWNER + 1U), &count), VTOR_CACHE_OK);
    TK_CHECK_EQ(count, 0U);
}

static void test_block_visibility_baseline_and_markers(void)
{
    vtor_block_ref_t ref = fx_ref(2U, BASE_ID, 40U);
    uint8_t leaf[5] = {1, 1, 0, 0x42, 0x43}; /* key length 1, value length 1, key, value */
    uint64_t baseline = 99U;
    bool has = false;
    uint8_t type = 0U;
    uint64_t s = 0U;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t kl = 0U;
    uint8_t val[4] = {0};
    uint16_t vl = 0U;
    fx_open(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR);
    /* Leaf 40 with a marker of 41 only: no baseline, marker 41 present. */
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, leaf, 5U, 40U,
                                        NULL) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U,
                                        41U, NULL) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_cache_block_visibility(&fx_db.rcache, &ref, 2U, OWNER, 41U, &baseline, &has), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(baseline, 0U);
    TK_CHECK(has);
    TK_CHECK_EQ(vtor_cache_block_visibility(&fx_db.rcache, &ref, 2U, OWNER, 40U, &baseline, &has), VTOR_CACHE_OK);
    TK_CHECK(!has);
    TK_CHECK_EQ(vtor_cache_read_leaf_kv(&fx_db.rcache, &ref, 2U, OWNER, 0U, &type, &s, key, &kl, val, sizeof val, &vl,
                                        NULL),
                VTOR_CACHE_OK);
    TK_CHECK_EQ(type, VTOR_REC_LEAF_INSERT);
    TK_CHECK_EQ_U(s, 40U);
    TK_CHECK_EQ(kl, 1U);
    TK_CHECK_EQ(vl, 1U);
    TK_CHECK_EQ(key[0], 0x42);
    TK_CHECK_EQ(val[0], 0x43);

    /* A second block: leaf 40, then markers 40 and 41. */
    ref = fx_ref(2U, BASE_ID + 4U, 40U);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, leaf, 5U, 40U,
                                        NULL) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U,
                                        40U, NULL) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U,
                                        41U, NULL) == VTOR_CACHE_OK);
    TK_CHECK_EQ(vtor_cache_block_visibility(&fx_db.rcache, &ref, 2U, OWNER, 40U, &baseline, &has), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(baseline, 40U);
    TK_CHECK(has);
    /* The same answers after a reload from flash. */
    vtor_cache_invalidate(&fx_db.rcache, ref.replicas[0]);
    TK_CHECK_EQ(vtor_cache_block_visibility(&fx_db.rcache, &ref, 2U, OWNER, 41U, &baseline, &has), VTOR_CACHE_OK);
    TK_CHECK_EQ_U(baseline, 40U);
    TK_CHECK(has);
    TK_CHECK_EQ(vtor_cache_block_visibility(&fx_db.rcache, &ref, 2U, OWNER, 42U, &baseline, &has), VTOR_CACHE_OK);
    TK_CHECK(!has);
}

static void test_corruption_callback_guard_and_known_list(void)
{
    fx_open(FLASHSIM_RAM);
    /* The same block reported for two replicas: listed once, two events. */
    vtor_rcache_corruption_shim_(77U, 0U, &fx_db);
    vtor_rcache_corruption_shim_(77U, 1U, &fx_db);
    TK_CHECK_EQ(fx_db.known_corrupt_count_, 1U);
    TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, 77U, 0U), 1U);
    TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, 77U, 1U), 1U);
    TK_CHECK(!fx_db.in_corruption_fn_);
    TK_CHECK(!vtor_in_own_corruption_fn_(&fx_db));
    /* Without an application callback only the list changes. */
    fx_db.corruption_fn = NULL;
    fx_event_count = 0U;
    vtor_rcache_corruption_shim_(78U, 0U, &fx_db);
    vtor_corruption_report_(&fx_db, VTOR_CORRUPTION_DATA_LOSS, VTOR_TABLE_NONE, 5U, 0U);
    TK_CHECK_EQ(fx_db.known_corrupt_count_, 2U);
    TK_CHECK_EQ(fx_event_count, 0U);
    TK_CHECK(!fx_db.in_corruption_fn_);
}

/* The end of an image's written bytes: just past the last byte that is not
 * 0xFF, whatever the alignment of that byte and whatever 0xFF bytes lie
 * before it (whole erased words included). */
static void test_used_end_of_an_image(void)
{
    static const uint32_t ends[] = {0U, 1U, 7U, 8U, 9U, 15U, 16U, 17U, 23U, 24U, 25U, 31U, 32U, 33U, 39U, 40U, 41U,
                                    63U, 64U, 65U, 100U, 2049U, VTOR_BLOCK_SIZE - 33U, VTOR_BLOCK_SIZE - 32U,
                                    VTOR_BLOCK_SIZE - 31U, VTOR_BLOCK_SIZE - 25U, VTOR_BLOCK_SIZE - 24U,
                                    VTOR_BLOCK_SIZE - 9U, VTOR_BLOCK_SIZE - 8U, VTOR_BLOCK_SIZE - 7U,
                                    VTOR_BLOCK_SIZE - 1U, VTOR_BLOCK_SIZE};
    static uint8_t img[VTOR_BLOCK_SIZE];
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof ends / sizeof ends[0]); c++)
    {
        uint32_t end = ends[c];
        uint32_t gap;
        /* The written bytes hold erased bytes too: one, then runs of up to
         * forty (past a 32-byte step), ending just before the last written
         * byte. */
        for (gap = 0U; gap <= 40U; gap++)
        {
            uint32_t i;
            memset(img, 0xFF, sizeof img);
            for (i = 0U; i < end; i++)
            {
                img[i] = (uint8_t)(0x5AU ^ i);
            }
            for (i = 0U; i < gap && i + 1U < end; i++)
            {
                img[end - 2U - i] = 0xFFU;
            }
            if (end > 0U)
            {
                img[end - 1U] = (uint8_t)(gap & 1U ? 0x00U : 0xFEU);
            }
            TK_CHECK_EQ_U(vtor_cache_used_end_(img), end);
        }
    }
}

/* A write torn alike on every replica leaves the same bytes past the
 * records on each. The records load, the block takes no more appends, and
 * every replica but the chosen first one is rewritten from the image, which
 * erases its torn bytes; the chosen one keeps them. */
static void test_torn_tail_on_every_replica(void)
{
    static const uint8_t torn[5] = {0x00U, 0x13U, 0x00U, 0x7AU, 0x5CU};
    static uint8_t img[VTOR_BLOCK_SIZE];
    flashsim_medium_t media[2];
    unsigned nm = fx_media(media);
    unsigned m;
    for (m = 0U; m < nm; m++)
    {
        uint8_t n;
        for (n = 1U; n <= VTOR_MAX_DATA_REPLICAS; n++)
        {
            vtor_block_ref_t ref = fx_ref(n, BASE_ID, 9U);
            vtor_rcache_slot_t *slot;
            vtor_rcache_status_t st;
            uint32_t tail;
            uint32_t count;
            uint8_t buf[8] = {0U};
            uint8_t r;
            fx_open(media[m]);
            TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, n, OWNER) == VTOR_CACHE_OK);
            TK_REQUIRE(append_records(&ref, n, 0U, N_RECORDS, 9U));
            slot = vtor_cache_find_slot_(&fx_db.rcache, ref.replicas[0]);
            TK_REQUIRE(slot != NULL);
            tail = slot->after_offset;
            TK_REQUIRE(tail + sizeof torn <= VTOR_BLOCK_SIZE);
            for (r = 0U; r < n; r++)
            {
                fx_read_replica(ref.replicas[r], img);
                memcpy(img + tail, torn, sizeof torn);
                fx_write_replica_raw(ref.replicas[r], img);
            }
            fx_event_count = 0U;
            fx_db.known_corrupt_count_ = 0U;
            count = loaded_count(&ref, n, &st);
            TK_CHECK_EQ(st, VTOR_CACHE_OK);
            TK_CHECK_EQ(count, N_RECORDS);
            check_records(&ref, n, N_RECORDS, 9U);
            TK_CHECK(vtor_cache_append_record(&fx_db.rcache, &ref, n, OWNER, (uint8_t)VTOR_REC_OVF_CHUNK, buf,
                                              (uint16_t)sizeof buf, 9U, NULL) != VTOR_CACHE_OK);
            fx_read_replica(ref.replicas[0], img);
            TK_CHECK_MEM(img + tail, torn, sizeof torn);
            if (VTOR_READ_REPAIR_ATTEMPTS == 0U)
            {
                TK_CHECK_EQ(fx_event_count, 0U);
                continue;
            }
            TK_CHECK_EQ(fx_event_count, (unsigned)(n - 1U));
            for (r = 1U; r < n; r++)
            {
                TK_CHECK_EQ(fx_events_of(VTOR_CORRUPTION_REPLICA_REPAIRED, ref.replicas[0], r), 1U);
                TK_CHECK_EQ(fx_replica_records(ref.replicas[r], OWNER), N_RECORDS);
                fx_read_replica(ref.replicas[r], img);
                TK_CHECK(vtor_cache_used_end_(img) <= tail);
            }
        }
    }
}

TK_MAIN(TK_CASE(test_every_replica_count_fault_and_position), TK_CASE(test_no_valid_image_with_read_error_touches_nothing),
        TK_CASE(test_started_empty_block_survives_an_unreadable_replica),
        TK_CASE(test_started_block_list_follows_each_block),
        TK_CASE(test_bad_listed_replica_is_never_chosen), TK_CASE(test_read_record_truncates_and_reports_full_length),
        TK_CASE(test_block_visibility_baseline_and_markers), TK_CASE(test_corruption_callback_guard_and_known_list),
        TK_CASE(test_used_end_of_an_image), TK_CASE(test_torn_tail_on_every_replica))
