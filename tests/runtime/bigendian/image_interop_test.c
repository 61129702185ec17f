/* A device image written on one host opens on another: "write PATH" builds a
 * small database image (superblock ring with a rotation and deltas, a
 * two-replica block of tree records with block references and commit
 * markers, a bad-block chain) and saves the medium; "check PATH" opens the
 * saved medium with a fresh handle and checks every value. Run the writer on
 * a little-endian host and the checker on a big-endian one (and the other way
 * round): nothing may depend on the byte order of either host. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)
#define DATA_BASE 40U
#define SB_LEN 48U
#define COMMITS 6U
#define LEAVES 9U
#define RETIRED_PHYS 77U

static const char *g_path;

/* Little-endian fields written and read byte by byte, as the medium holds them. */
static void put_le(uint8_t *out, uint64_t v, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        out[i] = (uint8_t)(v >> (8U * i));
    }
}

static uint64_t get_le(const uint8_t *in, uint32_t n)
{
    uint64_t v = 0U;
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        v |= (uint64_t)in[i] << (8U * i);
    }
    return v;
}

/* A superblock image: format byte, database id, then values of every width. */
static void sb_image(uint8_t *out, uint64_t seq)
{
    uint32_t i;
    memset(out, 0, SB_LEN);
    out[0] = 6U;
    put_le(out + VTOR_SB_INIT_DATABASE_ID_OFFSET, FX_DB_ID, 8U);
    put_le(out + 9U, seq, 8U);
    put_le(out + 17U, 0xA1B2C3D4U ^ (uint32_t)seq, 4U);
    put_le(out + 21U, 0x0102U + seq, 2U);
    for (i = 23U; i < SB_LEN; i++)
    {
        out[i] = (uint8_t)(i * 13U + seq);
    }
}

/* Tagged with the generation its record 0 is written under (sequence 100). */
static vtor_block_ref_t leaf_ref(void)
{
    return fx_ref(2U, DATA_BASE, 100U);
}

/* Key i: big-endian counter; value i: its own block reference packed, then bytes. */
static uint32_t leaf_kv(uint32_t i, uint8_t *key, uint8_t *val)
{
    vtor_block_ref_t child = fx_ref(2U, 100U + 2U * i, UINT64_C(0x1122334455667788) + i);
    uint32_t n;
    key[0] = (uint8_t)(i >> 8);
    key[1] = (uint8_t)i;
    key[2] = 0xC3U;
    n = (uint32_t)vtor_block_ref_pack(&child, 2U, val);
    val[n++] = (uint8_t)(0xF0U ^ i);
    return n;
}

static void do_write(void)
{
    uint8_t img[SB_LEN];
    uint8_t delta[24];
    uint8_t key[3];
    uint8_t val[64];
    uint8_t payload[128];
    vtor_block_ref_t ref = leaf_ref();
    uint32_t i;
    flashsim_medium_t media[2];
    fx_media(media);
    fx_open(media[0]);
    sb_image(img, 1U);
    TK_REQUIRE(vtor_sb_blocks_format(&fx_db.rcache, img, SB_LEN, 1U, &fx_db.sb_blocks_state) == VTOR_CACHE_OK);
    for (i = 0U; i < COMMITS; i++)
    {
        uint64_t seq = 2U + i;
        memset(delta, (int)(0x10U + i), sizeof delta);
        put_le(delta, seq * UINT64_C(0x0100000001), 8U);
        sb_image(img, seq);
        if (i == 3U)
        {
            TK_REQUIRE(vtor_sb_blocks_rotate_active(&fx_db.rcache, img, SB_LEN, seq, &fx_db.sb_blocks_state) ==
                       VTOR_CACHE_OK);
            continue;
        }
        TK_REQUIRE(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, sizeof delta, img, SB_LEN,
                                         seq, &fx_db.sb_blocks_state) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
    for (i = 0U; i < LEAVES; i++)
    {
        uint32_t vlen = leaf_kv(i, key, val);
        uint16_t n = vtor_pack_leaf_insert(payload, sizeof payload, key, 3U, val, (uint16_t)vlen);
        TK_REQUIRE(n > 0U);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, payload,
                                            n, 100U + i, NULL) == VTOR_CACHE_OK);
        if (i % 3U == 2U)
        {
            TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL,
                                                0U, 100U + i, NULL) == VTOR_CACHE_OK);
        }
    }
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    fx_db.active_writer_ = true;
    vtor_bad_block_retire_(&fx_db, RETIRED_PHYS);
    fx_db.active_writer_ = false;
    TK_REQUIRE(fx_db.superblock.bad_block_chain_head != 0U);
    /* The chain head travels in the superblock; here a ring delta carries it. */
    put_le(delta, fx_db.superblock.bad_block_chain_head, 8U);
    sb_image(img, 2U + COMMITS);
    TK_REQUIRE(vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, 8U, img, SB_LEN,
                                     2U + COMMITS, &fx_db.sb_blocks_state) == VTOR_CACHE_OK);
    TK_REQUIRE(flashsim_save(&fx_sim, g_path) == FLASHSIM_OK);
}

static void do_check(void)
{
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    uint8_t img[SB_LEN];
    uint8_t got[SB_LEN];
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint8_t delta[8];
    vtor_block_ref_t ref = leaf_ref();
    vtor_block_ref_t bref;
    uint32_t i;
    uint32_t n = 0U;
    uint64_t baseline = 0U;
    bool marker = false;
    flashsim_medium_t media[2];
    fx_media(media);
    fx_open(media[0]);
    TK_REQUIRE(flashsim_load(&fx_sim, g_path) == FLASHSIM_OK);
    fx_attach();

    TK_REQUIRE(vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, &oldest) == VTOR_CACHE_OK);
    TK_CHECK_EQ_U(seq, 2U + COMMITS);
    TK_CHECK_EQ_U(count, 4U); /* the rotation's image and three deltas after it */
    vtor_sb_block_ref_(best, &bref);
    TK_REQUIRE(vtor_cache_read_record(&fx_db.rcache, &bref, 1U, VTOR_OWNER_SB, 0U, &type, got, sizeof got, &len,
                                      NULL) == VTOR_CACHE_OK);
    sb_image(img, 5U);
    TK_CHECK_EQ(type, VTOR_REC_SB_INIT);
    TK_CHECK_EQ_U(len, SB_LEN);
    TK_CHECK_MEM(got, img, SB_LEN);
    TK_CHECK_EQ_U(get_le(got + 21U, 2U), 0x0102U + 5U);
    TK_REQUIRE(vtor_cache_read_record(&fx_db.rcache, &bref, 1U, VTOR_OWNER_SB, count - 1U, &type, delta, sizeof delta,
                                      &len, NULL) == VTOR_CACHE_OK);
    TK_CHECK_EQ(type, VTOR_REC_SB_DELTA);

    /* The bad-block chain named by the last delta. */
    fx_db.superblock.bad_block_chain_head = get_le(delta, 8U);
    vtor_bad_block_chain_walk_(&fx_db);
    TK_CHECK(vtor_bad_block_test_(&fx_db, RETIRED_PHYS));
    TK_CHECK_EQ_U(vtor_bb_count_set_bits_(fx_db.bad_block_bitmap, (uint32_t)VTOR_ARRAY_LEN(fx_db.bad_block_bitmap)), 1U);

    /* The tree records, through the cache, from either replica. */
    for (i = 0U; i < 2U; i++)
    {
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t want_key[3];
        uint8_t want_val[64];
        uint8_t val[64];
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        uint32_t r;
        uint32_t rec = 0U;
        if (i == 1U)
        {
            /* Only the second replica readable: its own CRC binding holds. */
            flashsim_fail_reads_always(&fx_sim, fx_device_block(DATA_BASE), true);
            vtor_cache_invalidate(&fx_db.rcache, DATA_BASE);
        }
        TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &n) == VTOR_CACHE_OK);
        TK_CHECK_EQ_U(n, LEAVES + LEAVES / 3U);
        for (r = 0U; r < LEAVES; r++)
        {
            uint32_t wlen = leaf_kv(r, want_key, want_val);
            uint64_t cseq = 0U;
            vtor_block_ref_t child;
            TK_REQUIRE(vtor_cache_read_leaf_kv(&fx_db.rcache, &ref, 2U, OWNER, rec, &type, &cseq, key, &klen, val,
                                               sizeof val, &vlen, NULL) == VTOR_CACHE_OK);
            TK_CHECK_EQ(type, VTOR_REC_LEAF_INSERT);
            TK_CHECK_EQ_U(cseq, 100U + r);
            TK_CHECK_EQ(klen, 3);
            TK_CHECK_MEM(key, want_key, 3U);
            TK_CHECK_EQ_U(vlen, wlen);
            TK_CHECK_MEM(val, want_val, wlen);
            vtor_block_ref_unpack(val, 2U, &child);
            TK_CHECK_EQ_U(child.replicas[1], 101U + 2U * r);
            TK_CHECK_EQ_U(child.tag, UINT64_C(0x1122334455667788) + r);
            rec += r % 3U == 2U ? 2U : 1U;
        }
        TK_REQUIRE(vtor_cache_block_visibility(&fx_db.rcache, &ref, 2U, OWNER, 105U, &baseline, &marker) ==
                   VTOR_CACHE_OK);
        TK_CHECK(marker);
        TK_CHECK_EQ_U(baseline, 0U);
    }
}

int main(int argc, char **argv)
{
    static const tk_case_t write_case[] = {TK_CASE(do_write)};
    static const tk_case_t check_case[] = {TK_CASE(do_check)};
    if (argc == 3 && strcmp(argv[1], "write") == 0)
    {
        g_path = argv[2];
        return tk_run(1, argv, write_case, 1U);
    }
    if (argc == 3 && strcmp(argv[1], "check") == 0)
    {
        g_path = argv[2];
        return tk_run(1, argv, check_case, 1U);
    }
    fprintf(stderr, "usage: %s write|check IMAGE\n", argv[0]);
    return 2;
}
