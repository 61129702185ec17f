/* Where a cached image's records lie and which commit markers it holds,
 * checked against a model of what was appended: as appended, as loaded
 * again, appended to after a load and after an eviction, with one copy
 * damaged, and with torn bytes behind the last record, for every replica
 * count; and the offset table alone, noted out of order. Speed and compact
 * builds run the same cases against the same model, so both read the same
 * records. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(1U)
#define P ((uint32_t)VTOR_PROGRAM_PAGE_SIZE)
#define SEQ0 UINT64_C(100)
#define MAX_RECS 512U

/* What the model knows of record i: a commit marker or a data record, its
 * sequence and its payload length. */
typedef struct
{
    uint32_t n;
    uint8_t marker[MAX_RECS];
    uint64_t seq[MAX_RECS];
    uint16_t len[MAX_RECS];
    uint64_t first_seq;
    uint64_t next_seq;
} model_t;

static model_t model;

static flashsim_medium_t default_medium(void)
{
    return P > 0U ? FLASHSIM_NAND : FLASHSIM_NOR;
}

/* Appends the record kind k ('m' marker, 'd' data) as record model.n; a
 * marker marks the sequence of the records before it, later records take a
 * sequence two above (so that asks fall between markers too). */
static vtor_rcache_status_t put_record(const vtor_block_ref_t *ref, uint8_t copies, char k)
{
    uint8_t buf[256] = {0};
    uint32_t i = model.n;
    uint16_t len = k == 'm' ? 0U : (uint16_t)(1U + (i * 37U) % 90U);
    uint8_t type = k == 'm' ? (uint8_t)VTOR_REC_COMMIT_MARKER : (uint8_t)VTOR_REC_BB_ENTRIES;
    vtor_rcache_status_t st;
    if (i >= MAX_RECS)
    {
        return VTOR_CACHE_ERR_FULL;
    }
    fx_payload(buf, len, i, 3U);
    st = vtor_cache_append_record(&fx_db.rcache, ref, copies, OWNER, type, buf, len, model.next_seq, NULL);
    if (st == VTOR_CACHE_OK)
    {
        model.marker[i] = k == 'm';
        model.seq[i] = model.next_seq;
        model.len[i] = len;
        model.n = i + 1U;
        if (k == 'm')
        {
            model.next_seq += 2U;
        }
    }
    return st;
}

/* Appends the kinds of a string in turn, wrapping until count records are
 * in or the block is full; returns how many the block holds. */
static uint32_t put_records(const vtor_block_ref_t *ref, uint8_t copies, const char *kinds, uint32_t count)
{
    size_t k = strlen(kinds);
    uint32_t j = 0U;
    while (model.n < count && put_record(ref, copies, kinds[j % k]) == VTOR_CACHE_OK)
    {
        j++;
    }
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    return model.n;
}

/* The cached image of ref holds the model's first n records where the
 * offset table says, and its marker test answers as a search of them does,
 * for every sequence from below the first to above the last. */
static void check_image(const vtor_block_ref_t *ref, uint8_t copies, uint32_t n, const char *shape, const char *when)
{
    vtor_rcache_slot_t *slot = vtor_cache_find_slot_(&fx_db.rcache, ref->replicas[0]);
    uint64_t s;
    uint32_t i;
    TK_REQUIRE(slot != NULL);
    TK_CHECK_EQ_U(slot->valid_records, n);
    for (i = 0U; i < n && i < slot->valid_records; i++)
    {
        uint8_t want[256];
        uint32_t off = VTOR_RCACHE_REC_OFF_(slot, i);
        vtor_record_header_t hdr;
        TK_REQUIRE(off <= VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD - model.len[i]);
        vtor_record_header_get_(&slot->data[off], &hdr);
        fx_payload(want, model.len[i], i, 3U);
        if (hdr.type != (model.marker[i] ? (uint8_t)VTOR_REC_COMMIT_MARKER : (uint8_t)VTOR_REC_BB_ENTRIES) ||
            hdr.length != model.len[i] || hdr.commit_seq != model.seq[i] ||
            memcmp(&slot->data[off + VTOR_RECORD_HEADER_BYTES], want, model.len[i]) != 0)
        {
            TK_FAIL("%s, %s, %u copies: record %u is not at offset %u", shape, when, (unsigned)copies,
                    (unsigned)i, (unsigned)off);
            return;
        }
    }
    for (s = model.first_seq - 1U; s <= model.next_seq + 1U; s++)
    {
        bool want = false;
        for (i = 0U; i < n; i++)
        {
            want = want || (model.marker[i] && model.seq[i] == s);
        }
        if (vtor_cache_marker_seen(slot, s) != want)
        {
            TK_FAIL("%s, %s, %u copies: the marker test of sequence %llu says %d", shape, when, (unsigned)copies,
                    (unsigned long long)s, (int)!want);
        }
    }
}

/* The offset table alone, over a made-up image: records noted in index
 * order, then noted again from an earlier record with other lengths (what
 * a failed append or a cut leaves to be noted again), records starting on
 * a later page start where program pages allow it. Each step notes count
 * records from record from on, starting where record from - 1 ends, every
 * jump-th one (0: none) on the next page start. */
typedef struct
{
    uint32_t from;
    uint32_t count;
    uint32_t jump;
    uint32_t seed;
} note_step_t;

static const struct
{
    const char *name;
    note_step_t steps[4];
} note_cases[] = {
    {"in order", {{0U, 40U, 0U, 7U}}},
    {"in order past page starts", {{0U, 40U, 5U, 7U}}},
    {"again from the middle", {{0U, 40U, 0U, 7U}, {20U, 25U, 3U, 11U}}},
    {"again from a stretch's start", {{0U, 40U, 0U, 7U}, {16U, 10U, 0U, 13U}}},
    {"again from past a stretch's start", {{0U, 40U, 0U, 7U}, {17U, 10U, 4U, 13U}}},
    {"the last one again", {{0U, 12U, 0U, 7U}, {11U, 1U, 1U, 5U}, {12U, 20U, 0U, 3U}}},
    {"again from the first", {{0U, 40U, 2U, 7U}, {0U, 40U, 0U, 9U}}},
    {"back and on", {{0U, 33U, 0U, 7U}, {32U, 1U, 0U, 3U}, {31U, 5U, 1U, 3U}, {33U, 30U, 6U, 5U}}},
};

static uint8_t note_img[VTOR_BLOCK_SIZE];
static vtor_rcache_offs_t note_table[VTOR_COMPACT_CODE ? 1U : VTOR_MAX_RECORDS_PER_BLOCK];

/* The page start after off where program pages are kept and 64 bytes fit
 * after it; off itself where off starts a page or none are kept (the
 * division is compiled only where a page size is). */
static uint32_t next_page_start(uint32_t off)
{
#if VTOR_PROGRAM_PAGE_SIZE > 0
    if (off % P != 0U && (off / P + 1U) * P + 64U <= VTOR_BLOCK_SIZE)
    {
        return (off / P + 1U) * P;
    }
#endif
    return off;
}

/* Notes the records of one step; returns how many records the image holds
 * after it (want[i]: where record i starts). */
static uint32_t note_step(const note_step_t *st, uint32_t *want)
{
    uint32_t off = st->from == 0U ? 0U : want[st->from - 1U] + VTOR_RECORD_OVERHEAD +
                                             ((uint32_t)note_img[want[st->from - 1U] + 1U] |
                                              ((uint32_t)note_img[want[st->from - 1U] + 2U] << 8));
    uint32_t i;
    for (i = st->from; i < st->from + st->count && i < VTOR_MAX_RECORDS_PER_BLOCK; i++)
    {
        uint32_t len = 1U + (i * st->seed) % 20U;
        if (st->jump > 0U && (i - st->from) % st->jump == st->jump - 1U)
        {
            off = next_page_start(off);
        }
        if (off + VTOR_RECORD_OVERHEAD + len > VTOR_BLOCK_SIZE)
        {
            break;
        }
        memset(&note_img[off], 0, VTOR_RECORD_OVERHEAD + len);
        note_img[off] = (uint8_t)VTOR_REC_BB_ENTRIES;
        note_img[off + 1U] = (uint8_t)len;
        note_img[off + 2U] = (uint8_t)(len >> 8);
        vtor_rcache_offs_put_(note_table, note_img, i, off);
        want[i] = off;
        off += VTOR_RECORD_OVERHEAD + len;
    }
    return i;
}

static void test_offsets_noted_out_of_order(void)
{
    size_t c;
    for (c = 0U; c < sizeof note_cases / sizeof note_cases[0]; c++)
    {
        static uint32_t want[VTOR_MAX_RECORDS_PER_BLOCK];
        uint32_t n = 0U;
        uint32_t k;
        memset(note_img, 0xFF, sizeof note_img);
        memset(note_table, 0, sizeof note_table);
        for (k = 0U; k < 4U && note_cases[c].steps[k].count > 0U; k++)
        {
            uint32_t i;
            n = note_step(&note_cases[c].steps[k], want);
            for (i = 0U; i < n; i++)
            {
                uint32_t got = vtor_rcache_offs_get_(note_table, note_img, i);
                if (got != want[i])
                {
                    TK_FAIL("%s, step %u: record %u at %u, not %u", note_cases[c].name, (unsigned)k, (unsigned)i,
                            (unsigned)got, (unsigned)want[i]);
                    break;
                }
            }
        }
    }
}

/* Drops the cached image of ref and loads it again. */
static vtor_rcache_status_t reload_status(const vtor_block_ref_t *ref, uint8_t copies)
{
    uint32_t count = 0U;
    vtor_cache_invalidate(&fx_db.rcache, ref->replicas[0]);
    return vtor_cache_record_count(&fx_db.rcache, ref, copies, OWNER, &count);
}

static void reload(const vtor_block_ref_t *ref, uint8_t copies)
{
    TK_CHECK_EQ(reload_status(ref, copies), VTOR_CACHE_OK);
}

/* Loads enough other blocks that the cache gives up the image of ref. */
static void evict_by_others(const vtor_block_ref_t *ref)
{
    uint32_t j;
    for (j = 0U; j <= VTOR_CACHE_BLOCKS; j++)
    {
        vtor_block_ref_t other = fx_ref(1U, 100U + j, 0U);
        uint8_t b = 1U;
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &other, 1U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &other, 1U, OWNER, (uint8_t)VTOR_REC_BB_ENTRIES, &b, 1U,
                                            SEQ0, NULL) == VTOR_CACHE_OK);
    }
    TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
    TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, ref->replicas[0]) == NULL);
}

/* Where record i of the cached image of ref ends. */
static uint32_t record_end(const vtor_block_ref_t *ref, uint32_t i)
{
    vtor_rcache_slot_t *slot = vtor_cache_find_slot_(&fx_db.rcache, ref->replicas[0]);
    if (slot == NULL || i >= slot->valid_records)
    {
        TK_FAIL("record %u is not cached", (unsigned)i);
        return 0U;
    }
    return VTOR_RCACHE_REC_OFF_(slot, i) + VTOR_RECORD_OVERHEAD + model.len[i];
}

/* Writes len bytes of b at off of one copy as it stands on the device. */
static void poke_copy(uint64_t logical_id, uint32_t off, uint8_t b, uint32_t len)
{
    static uint8_t img[VTOR_BLOCK_SIZE];
    fx_read_replica(logical_id, img);
    memset(&img[off], b, len);
    fx_write_replica_raw(logical_id, img);
}

/* Shapes of record runs: kinds in turn, up to count records (a full block
 * at most). Markers first, in a row, alone after long runs, on every other
 * record (in program-page mode each seals its page, so most records start
 * past padding), and none. */
static const struct
{
    const char *name;
    const char *kinds;
    uint32_t count;
} shapes[] = {
    {"a marker first", "mddd", 9U},
    {"markers in a row", "dmmmdd", 14U},
    {"one marker after a long run", "ddddddddddddddddddddddddddddddddddddddm", 39U},
    {"every other record a marker", "dm", MAX_RECS},
    {"markers only", "m", 40U},
    {"no marker, a full block", "d", MAX_RECS},
};

/* A fresh device and model, and one block of the given copies holding a
 * shape's records from sequence seq0 on; returns the records put. */
static uint32_t fresh_block(const vtor_block_ref_t *ref, uint8_t copies, const char *kinds, uint32_t count,
                            uint64_t seq0)
{
    fx_open(default_medium());
    memset(&model, 0, sizeof model);
    model.first_seq = seq0;
    model.next_seq = seq0;
    if (vtor_cache_init_block(&fx_db.rcache, ref, copies, OWNER) != VTOR_CACHE_OK)
    {
        TK_CHECK(false); /* the block could not be made: no records */
        return 0U;
    }
    return put_records(ref, copies, kinds, count);
}

/* Every shape, every replica count: appended, loaded, appended to after a
 * load and after an eviction, and loaded again; from a small first sequence
 * and from one whose eight bytes all differ (a marker's sequence is read
 * from its header, where a byte read from the wrong place shows). */
static void test_records_and_markers_as_appended_and_loaded(void)
{
    static const uint64_t firsts[] = {SEQ0, UINT64_C(0x8877665544332200)};
    size_t f;
    size_t s;
    uint8_t copies;
    for (f = 0U; f < sizeof firsts / sizeof firsts[0]; f++)
    {
        for (s = 0U; s < sizeof shapes / sizeof shapes[0]; s++)
        {
            for (copies = 1U; copies <= VTOR_MAX_DATA_REPLICAS; copies++)
            {
                vtor_block_ref_t ref = fx_ref(copies, 40U, 0U);
                uint32_t n = fresh_block(&ref, copies, shapes[s].kinds, shapes[s].count, firsts[f]);
                TK_REQUIRE(n > 0U);
                check_image(&ref, copies, n, shapes[s].name, "appended");
                reload(&ref, copies);
                check_image(&ref, copies, n, shapes[s].name, "loaded");
                n = put_records(&ref, copies, "dmd", n + 3U);
                check_image(&ref, copies, n, shapes[s].name, "appended after a load");
                reload(&ref, copies);
                check_image(&ref, copies, n, shapes[s].name, "loaded again");
                evict_by_others(&ref);
                n = put_records(&ref, copies, "mdd", n + 3U);
                check_image(&ref, copies, n, shapes[s].name, "appended after an eviction");
                reload(&ref, copies);
                check_image(&ref, copies, n, shapes[s].name, "loaded after an eviction");
            }
        }
    }
}

/* Damaged bytes: torn bytes behind the last record of every copy (the
 * records stay), then a record of one copy (the others hold the block
 * whole; a lone copy is refused as corrupt, since records follow the
 * damage, or mended when the wrong bit is a marker's). */
static void test_records_and_markers_past_damage(void)
{
    size_t s;
    uint8_t copies;
    for (s = 0U; s < sizeof shapes / sizeof shapes[0]; s++)
    {
        for (copies = 1U; copies <= VTOR_MAX_DATA_REPLICAS; copies++)
        {
            vtor_block_ref_t ref = fx_ref(copies, 40U, 0U);
            uint32_t n;
            uint32_t k;
            uint32_t end;
            uint8_t r;
            n = fresh_block(&ref, copies, shapes[s].kinds, shapes[s].count, SEQ0);
            TK_REQUIRE(n > 2U);
            end = record_end(&ref, n - 1U);
            /* The torn bytes: a record header's first bytes. */
            if (end + 8U <= VTOR_BLOCK_SIZE)
            {
                for (r = 0U; r < copies; r++)
                {
                    poke_copy(ref.replicas[r], end, (uint8_t)VTOR_REC_BB_ENTRIES, 1U);
                    poke_copy(ref.replicas[r], end + 1U, 0x10U, 1U);
                    poke_copy(ref.replicas[r], end + 2U, 0x00U, 6U);
                }
                reload(&ref, copies);
                check_image(&ref, copies, n, shapes[s].name, "torn bytes behind the last record");
                /* In byte mode the block then takes no appends; with program
                 * pages the torn bytes lie in a sealed page's padding, and
                 * the appends go on from the next page (where one fits). */
                TK_CHECK(put_record(&ref, copies, 'd') != VTOR_CACHE_OK || P > 0U);
                TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
                n = model.n;
                check_image(&ref, copies, n, shapes[s].name, "appended past torn bytes");
            }
            /* A wrong byte in the payload or header of record k of copy 0. */
            k = n / 2U;
            poke_copy(ref.replicas[0], record_end(&ref, k) - VTOR_RECORD_CRC_BYTES - 1U, 0x00U, 1U);
            if (copies > 1U)
            {
                reload(&ref, copies);
                check_image(&ref, copies, n, shapes[s].name, "a damaged copy");
            }
            else if (reload_status(&ref, copies) != VTOR_CACHE_ERR_CORRUPT)
            {
                check_image(&ref, copies, n, shapes[s].name, "a mended copy");
            }
        }
    }
}

TK_MAIN(TK_CASE(test_offsets_noted_out_of_order), TK_CASE(test_records_and_markers_as_appended_and_loaded),
        TK_CASE(test_records_and_markers_past_damage))
