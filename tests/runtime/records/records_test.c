/* Tests of the record layer of vtor_records.c: CRC-32C, block addressing and
 * block references, the record format and the tree payload codecs. Every
 * check derives its expectations from the configuration macros, so the same
 * file runs against any generated configuration. */
#include <stdio.h>
#include <string.h>

#include "testkit.h"
#include "vtor_internal.h"

/* ---- CRC-32C --------------------------------------------------------------- */

static void test_crc_check_value(void)
{
    TK_CHECK_EQ_U(vtor_crc32c(0U, "123456789", 9U), 0xE3069283U);
}

/* The published iSCSI test vectors (RFC 3720, B.4). */
static void test_crc_rfc3720_vectors(void)
{
    uint8_t buf[32];
    unsigned i;
    memset(buf, 0x00, sizeof buf);
    TK_CHECK_EQ_U(vtor_crc32c(0U, buf, sizeof buf), 0x8A9136AAU);
    memset(buf, 0xFF, sizeof buf);
    TK_CHECK_EQ_U(vtor_crc32c(0U, buf, sizeof buf), 0x62A8AB43U);
    for (i = 0; i < 32U; ++i)
    {
        buf[i] = (uint8_t)i;
    }
    TK_CHECK_EQ_U(vtor_crc32c(0U, buf, sizeof buf), 0x46DD794EU);
    for (i = 0; i < 32U; ++i)
    {
        buf[i] = (uint8_t)(31U - i);
    }
    TK_CHECK_EQ_U(vtor_crc32c(0U, buf, sizeof buf), 0x113FDB5CU);
}

static void test_crc_chaining_at_every_split(void)
{
    uint8_t buf[97];
    size_t split;
    uint32_t whole;
    size_t i;
    for (i = 0; i < sizeof buf; ++i)
    {
        buf[i] = (uint8_t)(i * 37U + 11U);
    }
    whole = vtor_crc32c(0U, buf, sizeof buf);
    for (split = 0; split <= sizeof buf; ++split)
    {
        uint32_t first = vtor_crc32c(0U, buf, split);
        TK_CHECK_EQ_U(vtor_crc32c(first, buf + split, sizeof buf - split), whole);
    }
}

static void test_crc_empty_returns_prev(void)
{
    TK_CHECK_EQ_U(vtor_crc32c(0U, NULL, 0U), 0U);
    TK_CHECK_EQ_U(vtor_crc32c(0xDEADBEEFU, NULL, 0U), 0xDEADBEEFU);
}

/* ---- Block addressing ------------------------------------------------------ */

/* The largest logical block count whose permutation is checked exhaustively. */
#define BA_EXHAUSTIVE_LIMIT 200000U

static void test_permutation_is_a_bijection(void)
{
    static uint8_t seen[(BA_EXHAUSTIVE_LIMIT + 7U) / 8U];
    uint64_t id;
    if (VTOR_BLOCK_COUNT > BA_EXHAUSTIVE_LIMIT)
    {
        return; /* covered by the sampled reference check */
    }
    memset(seen, 0, sizeof seen);
    for (id = 0; id < VTOR_BLOCK_COUNT; ++id)
    {
        uint64_t p = vtor_logical_to_physical_block(id);
        TK_REQUIRE(p < VTOR_BLOCK_COUNT);
        TK_REQUIRE((seen[p >> 3] & (1U << (p & 7U))) == 0U);
        seen[p >> 3] |= (uint8_t)(1U << (p & 7U));
    }
}

/* An independent model of the map: bit reversal over VTOR_BLOCK_PERM_BITS
 * bits, or the affine map computed with a 128-bit product. */
static void test_permutation_matches_reference(void)
{
    uint64_t n = VTOR_BLOCK_COUNT;
    uint64_t step = n / 4096U + 1U;
    uint64_t id;
    for (id = 0; id < n; id += step)
    {
        uint64_t expect;
#if VTOR_BLOCK_PERM_BITS != 0
        uint32_t b;
        expect = 0U;
        for (b = 0; b < (uint32_t)VTOR_BLOCK_PERM_BITS; ++b)
        {
            if ((id >> b) & 1U)
            {
                expect |= (uint64_t)1U << ((uint32_t)VTOR_BLOCK_PERM_BITS - 1U - b);
            }
        }
#elif defined(__SIZEOF_INT128__)
        expect = (uint64_t)(((unsigned __int128)VTOR_BLOCK_PERM_OFFSET
                             + (unsigned __int128)VTOR_BLOCK_PERM_STRIDE * id) % n);
#else
        expect = vtor_logical_to_physical_block(id);
#endif
        TK_CHECK_EQ_U(vtor_logical_to_physical_block(id), expect);
    }
    /* the last id too, where a wrapping product would first go wrong */
    TK_CHECK(vtor_logical_to_physical_block(n - 1U) < n);
}

static void test_permutation_edges(void)
{
    static const uint64_t eight[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    static const uint64_t ten[10] = {0, 3, 6, 9, 2, 5, 8, 1, 4, 7};
    uint64_t i;
    TK_CHECK_EQ_U(vtor_logical_to_physical_block(0U), 0U);
    TK_CHECK_EQ_U(vtor_logical_to_physical_block(VTOR_BLOCK_COUNT), 0U);
    TK_CHECK_EQ_U(vtor_logical_to_physical_block(UINT64_MAX), 0U);
    if (VTOR_BLOCK_COUNT == 8U)
    {
        for (i = 0; i < 8U; ++i)
        {
            TK_CHECK_EQ_U(vtor_logical_to_physical_block(i), eight[i]);
        }
    }
    if (VTOR_BLOCK_COUNT == 10U && VTOR_BLOCK_PERM_STRIDE == 3U)
    {
        for (i = 0; i < 10U; ++i)
        {
            TK_CHECK_EQ_U(vtor_logical_to_physical_block(i), ten[i]);
        }
    }
}

static void test_bad_block_bitmap(void)
{
    uint32_t bm[4] = {0U, 0U, 0U, 0U};
    bm[1] = 1U << 1;
    if (VTOR_BLOCK_COUNT > 33U)
    {
        TK_CHECK(vtor_bad_block_bitmap_test(bm, 33U));
        TK_CHECK(!vtor_bad_block_bitmap_test(bm, 32U));
        TK_CHECK(!vtor_bad_block_bitmap_test(bm, 34U));
        TK_CHECK(!vtor_bad_block_bitmap_test(bm, 1U));
    }
    TK_CHECK(!vtor_bad_block_bitmap_test(NULL, 0U));
    bm[0] = 1U;
    TK_CHECK(vtor_bad_block_bitmap_test(bm, 0U));
    /* ids at or past the end test good and never index the bitmap */
    TK_CHECK(!vtor_bad_block_bitmap_test(bm, VTOR_BLOCK_COUNT));
    TK_CHECK(!vtor_bad_block_bitmap_test(bm, UINT64_MAX));
}

/* Largest id the packed width can carry that is still a valid block id. */
static uint64_t ba_max_valid_id(void)
{
    uint64_t width_max = (VTOR_DISK_BLOCK_ID_BYTES >= 8U)
        ? UINT64_MAX
        : (((uint64_t)1U << (8U * VTOR_DISK_BLOCK_ID_BYTES)) - 1U);
    uint64_t last = VTOR_BLOCK_COUNT - 1U;
    return last < width_max ? last : width_max;
}

static void test_block_ref_round_trip_every_count(void)
{
    uint8_t buf[VTOR_BLOCK_REF_BYTES_MAX + 4U];
    uint64_t top = ba_max_valid_id();
    uint8_t rc;
    for (rc = 1U; rc <= VTOR_MAX_DATA_REPLICAS; ++rc)
    {
        vtor_block_ref_t ref;
        vtor_block_ref_t back;
        uint8_t r;
        size_t n;
        memset(&ref, 0, sizeof ref);
        for (r = 0U; r < rc; ++r)
        {
            ref.replicas[r] = top >> r;
        }
        ref.tag = UINT64_C(0x8877665544332211);
        memset(buf, 0xAB, sizeof buf);
        n = vtor_block_ref_pack(&ref, rc, buf);
        TK_CHECK_EQ_U(n, VTOR_BLOCK_REF_BYTES(rc));
        TK_CHECK_EQ_U(buf[n], 0xABU); /* nothing written past the packed form */
        /* the first id, least significant byte first, at the packed width */
        TK_CHECK_EQ_U(buf[0], (uint8_t)top);
        TK_CHECK_EQ_U(buf[VTOR_DISK_BLOCK_ID_BYTES - 1U], (uint8_t)(top >> (8U * (VTOR_DISK_BLOCK_ID_BYTES - 1U))));
        TK_CHECK_EQ_U(buf[n - 8U], 0x11U);
        TK_CHECK_EQ_U(buf[n - 1U], 0x88U);
        memset(&back, 0x5A, sizeof back);
        vtor_block_ref_unpack(buf, rc, &back);
        TK_CHECK(vtor_block_ref_eq(&ref, &back, rc));
        TK_CHECK(memcmp(&ref, &back, sizeof ref) == 0); /* replicas past rc come back 0 */
        TK_CHECK(vtor_block_ref_is_null(&back, rc) == (top == 0U));
    }
}

static void test_block_ref_known_bytes(void)
{
    /* Two replicas {0x0123, 0x0456}, tag 7: ids at the packed width, then the tag. */
    vtor_block_ref_t ref;
    vtor_block_ref_t back;
    uint8_t buf[VTOR_BLOCK_REF_BYTES_MAX];
    uint8_t expect[VTOR_BLOCK_REF_BYTES_MAX];
    size_t pos = 0U;
    if (VTOR_BLOCK_COUNT <= 0x0456U)
    {
        return;
    }
    memset(&ref, 0, sizeof ref);
    ref.replicas[0] = 0x0123U;
    ref.replicas[1] = 0x0456U;
    ref.replicas[2] = 99U; /* past the replica count: neither packed nor compared */
    ref.tag = 7U;
    memset(expect, 0, sizeof expect);
    expect[0] = 0x23U;
    expect[1] = 0x01U;
    pos = VTOR_DISK_BLOCK_ID_BYTES;
    expect[pos] = 0x56U;
    expect[pos + 1U] = 0x04U;
    pos += VTOR_DISK_BLOCK_ID_BYTES;
    expect[pos] = 7U;
    TK_CHECK_EQ_U(vtor_block_ref_pack(&ref, 2U, buf), 2U * VTOR_DISK_BLOCK_ID_BYTES + 8U);
    TK_CHECK_MEM(buf, expect, 2U * VTOR_DISK_BLOCK_ID_BYTES + 8U);
    vtor_block_ref_unpack(buf, 2U, &back);
    TK_CHECK_EQ_U(back.replicas[0], 0x0123U);
    TK_CHECK_EQ_U(back.replicas[1], 0x0456U);
    TK_CHECK_EQ_U(back.replicas[2], 0U);
    TK_CHECK_EQ_U(back.replicas[3], 0U);
    TK_CHECK_EQ_U(back.tag, 7U);
    TK_CHECK(vtor_block_ref_eq(&ref, &back, 2U));
    TK_CHECK(!vtor_block_ref_eq(&ref, &back, 3U));
    back.tag = 8U;
    TK_CHECK(!vtor_block_ref_eq(&ref, &back, 2U));
}

static void test_block_ref_null_and_physicals(void)
{
    vtor_block_ref_t ref;
    uint64_t phys[VTOR_MAX_DATA_REPLICAS];
    unsigned r;
    memset(&ref, 0, sizeof ref);
    ref.tag = 5U;
    TK_CHECK(vtor_block_ref_is_null(&ref, 0U));
    TK_CHECK(vtor_block_ref_is_null(&ref, VTOR_MAX_DATA_REPLICAS)); /* the tag is ignored */
    ref.replicas[1] = 1U;
    TK_CHECK(vtor_block_ref_is_null(&ref, 1U));
    TK_CHECK(!vtor_block_ref_is_null(&ref, 2U));

    ref.replicas[0] = VTOR_BLOCK_COUNT - 1U;
    ref.replicas[1] = VTOR_BLOCK_COUNT / 2U;
    ref.replicas[2] = VTOR_BLOCK_COUNT; /* out of range */
    ref.replicas[3] = 1U;
    memset(phys, 0xEE, sizeof phys);
    vtor_block_ref_resolve_physicals(&ref, 3U, phys);
    TK_CHECK_EQ_U(phys[0], vtor_logical_to_physical_block(VTOR_BLOCK_COUNT - 1U));
    TK_CHECK_EQ_U(phys[1], vtor_logical_to_physical_block(VTOR_BLOCK_COUNT / 2U));
    TK_CHECK_EQ_U(phys[2], 0U);
    for (r = 3U; r < VTOR_MAX_DATA_REPLICAS; ++r)
    {
        TK_CHECK_EQ_U(phys[r], 0U); /* past the replica count */
    }
}

/* ---- Record format --------------------------------------------------------- */

#define RF_BLOCK 4096U
#define RF_DB UINT64_C(0x1122334455667788)
#define RF_OWNER ((uint16_t)0x4003U)
#define RF_PHYS UINT64_C(0x0000000700000005)

static uint8_t rf_image[RF_BLOCK];

/* Appends a leaf-insert record whose payload is len bytes of fill. */
static uint32_t rf_append(uint8_t *img, uint64_t phys, uint64_t rec0_seq, uint32_t index, uint32_t at,
                          uint16_t len, uint64_t seq, uint8_t fill)
{
    uint8_t payload[600];
    uint32_t end = 0U;
    memset(payload, fill, sizeof payload);
    if (!vtor_record_append(RF_DB, RF_OWNER, img, RF_BLOCK, phys, rec0_seq, index, at, VTOR_REC_LEAF_INSERT, len,
                            seq, payload, &end))
    {
        return 0U;
    }
    return end;
}

/* Three records: record 0 at sequence 40, then two at 41. */
static uint32_t rf_build_three(uint8_t *img, uint64_t phys)
{
    uint32_t end;
    memset(img, 0xFF, RF_BLOCK);
    end = rf_append(img, phys, 0U, 0U, 0U, 20U, 40U, 0xA0U);
    end = rf_append(img, phys, 40U, 1U, end, 0U, 41U, 0xA1U);
    end = rf_append(img, phys, 40U, 2U, end, 100U, 41U, 0xA2U);
    return end;
}

static void test_record_pack_and_walk(void)
{
    uint32_t end = rf_build_three(rf_image, RF_PHYS);
    uint32_t after = 1U;
    vtor_record_header_t h;
    const uint8_t *payload = NULL;
    TK_CHECK_EQ_U(end, 35U + 15U + 115U);
    /* header bytes on the medium: type, length LE, sequence LE */
    TK_CHECK_EQ_U(rf_image[0], VTOR_REC_LEAF_INSERT);
    TK_CHECK_EQ_U(rf_image[1], 20U);
    TK_CHECK_EQ_U(rf_image[2], 0U);
    TK_CHECK_EQ_U(rf_image[3], 40U);
    TK_CHECK_EQ_U(rf_image[10], 0U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, &after), 3U);
    TK_CHECK_EQ_U(after, end);
    TK_CHECK_EQ(vtor_record_read(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 2U, &h, &payload), VTOR_REC_READ_OK);
    TK_CHECK_EQ_U(h.type, VTOR_REC_LEAF_INSERT);
    TK_CHECK_EQ_U(h.length, 100U);
    TK_CHECK_EQ_U(h.commit_seq, 41U);
    TK_REQUIRE(payload != NULL);
    TK_CHECK(payload == rf_image + 50U + 11U);
    TK_CHECK_EQ_U(payload[99], 0xA2U);
    TK_CHECK_EQ(vtor_record_read(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 3U, NULL, NULL),
                VTOR_REC_READ_OUT_OF_RANGE);
    /* a zero-length record is 15 bytes and steps with its own checksum */
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 40U, 1U, 35U, NULL, NULL), 50U);
}

static void test_record_header_round_trip(void)
{
    vtor_record_header_t in = {VTOR_REC_OVF_CHUNK, 0xFEDCU, UINT64_C(0x0102030405060708)};
    vtor_record_header_t out = {0U, 0U, 0U};
    uint8_t buf[11];
    static const uint8_t expect[11] = {0x30, 0xDC, 0xFE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    vtor_record_header_pack(buf, &in);
    TK_CHECK_MEM(buf, expect, 11U);
    vtor_record_header_unpack(buf, &out);
    TK_CHECK_EQ_U(out.type, in.type);
    TK_CHECK_EQ_U(out.length, in.length);
    TK_CHECK_EQ_U(out.commit_seq, in.commit_seq);
}

/* The stored checksum is CRC-32C over the 33-byte scope and the payload,
 * XOR the folded physical id: recompute it independently. */
static void test_record_crc_scope_layout(void)
{
    uint8_t scope[33 + 20];
    uint32_t stored;
    uint32_t fold = (uint32_t)RF_PHYS ^ (uint32_t)(RF_PHYS >> 32);
    unsigned i;
    rf_build_three(rf_image, RF_PHYS);
    /* record 1: database id, owner, record-0 sequence 40, index 1, header */
    memset(scope, 0, sizeof scope);
    for (i = 0; i < 8U; ++i)
    {
        scope[i] = (uint8_t)(RF_DB >> (8U * i));
    }
    scope[8] = 0x03U;
    scope[9] = 0x40U;
    scope[10] = 40U;
    scope[18] = 1U;
    memcpy(scope + 22, rf_image + 35U, 11U);
    stored = (uint32_t)rf_image[46] | ((uint32_t)rf_image[47] << 8) | ((uint32_t)rf_image[48] << 16)
        | ((uint32_t)rf_image[49] << 24);
    TK_CHECK_EQ_U(stored, vtor_crc32c(0U, scope, 33U) ^ fold);
    /* record 0: record-0 sequence 0 in its own scope, then the payload */
    memset(scope + 10, 0, 8U);
    scope[18] = 0U;
    memcpy(scope + 22, rf_image, 11U + 20U);
    stored = (uint32_t)rf_image[31] | ((uint32_t)rf_image[32] << 8) | ((uint32_t)rf_image[33] << 16)
        | ((uint32_t)rf_image[34] << 24);
    TK_CHECK_EQ_U(stored, vtor_crc32c(0U, scope, 33U + 20U) ^ fold);
}

static void test_record_bound_to_its_place(void)
{
    rf_build_three(rf_image, RF_PHYS);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 40U, 1U, 35U, NULL, NULL), 50U);
    /* another physical copy, owner, database, index or block generation */
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS + 1U, 40U, 1U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS ^ (UINT64_C(1) << 40), 40U, 1U, 35U,
                                   NULL, NULL),
                  0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, (uint16_t)(RF_OWNER + 1U), rf_image, RF_BLOCK, RF_PHYS, 40U, 1U, 35U, NULL,
                                   NULL),
                  0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB + 1U, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 40U, 1U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 40U, 2U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 39U, 1U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS + 1U, 0U, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB + 1U, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, NULL), 0U);
}

/* Replicas hold the same records and differ only in each CRC field. */
static void test_record_replicas_differ_only_in_crc(void)
{
    static uint8_t other[RF_BLOCK];
    uint64_t a = vtor_logical_to_physical_block(VTOR_BLOCK_COUNT - 1U);
    uint64_t b = a ^ 1U;
    uint32_t end = rf_build_three(rf_image, a);
    uint32_t i;
    unsigned diff = 0U;
    TK_CHECK_EQ_U(rf_build_three(other, b), end);
    for (i = 0; i < RF_BLOCK; ++i)
    {
        if (rf_image[i] != other[i])
        {
            int in_crc = (i >= 31U && i < 35U) || (i >= 46U && i < 50U) || (i >= 161U && i < 165U);
            TK_CHECK(in_crc);
            ++diff;
        }
    }
    TK_CHECK(diff > 0U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, other, RF_BLOCK, b, 0U, NULL), 3U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, other, RF_BLOCK, a, 0U, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, b, 0U, NULL), 0U);
}

static void test_record_truncated_and_corrupt(void)
{
    uint32_t after = 0U;
    uint32_t i;
    rf_build_three(rf_image, RF_PHYS);
    /* an image cut inside record 2 or its trailer holds two records */
    for (i = 50U; i < 165U; ++i)
    {
        TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, i, RF_PHYS, 0U, &after), 2U);
        TK_CHECK_EQ_U(after, 50U);
    }
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, 165U, RF_PHYS, 0U, NULL), 3U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, 49U, RF_PHYS, 40U, 1U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, 40U, RF_PHYS, 40U, 1U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, 30U, RF_PHYS, 40U, 1U, 35U, NULL, NULL), 0U);
    TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 40U, 1U, RF_BLOCK + 1U, NULL, NULL),
                  0U);
    /* any flipped bit of record 1 (header, payload or trailer) invalidates it */
    for (i = 35U * 8U; i < 50U * 8U; ++i)
    {
        rf_image[i / 8U] ^= (uint8_t)(1U << (i % 8U));
        TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, NULL), 1U);
        rf_image[i / 8U] ^= (uint8_t)(1U << (i % 8U));
    }
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, NULL), 3U);
    /* a length that runs past the image */
    rf_image[36] = 0xFFU;
    rf_image[37] = 0xFFU;
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, &after), 1U);
    TK_CHECK_EQ_U(after, 35U);
}

static void test_record_unknown_types_and_erased(void)
{
    uint32_t after = 7U;
    unsigned t;
    memset(rf_image, 0xFF, RF_BLOCK);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, &after), 0U);
    TK_CHECK_EQ_U(after, 0U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 256U, &after), 0U);
    TK_CHECK_EQ_U(after, 0U);
    TK_CHECK_EQ(vtor_record_read(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, NULL, NULL),
                VTOR_REC_READ_OUT_OF_RANGE);
    /* a correctly checksummed record of an unknown type is still no record */
    for (t = 0U; t < 256U; ++t)
    {
        int known = t == 0x01U || t == 0x02U || t == 0x03U || t == 0x10U || t == 0x11U || t == 0x12U || t == 0x20U
            || t == 0x30U || t == 0x42U || t == 0x50U || t == 0x51U;
        memset(rf_image, 0xFF, RF_BLOCK);
        TK_REQUIRE(vtor_record_append(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, 0U, 0U, (uint8_t)t, 0U, 9U,
                                      NULL, NULL));
        TK_CHECK_EQ_U(vtor_record_step(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, 0U, 0U, NULL, NULL),
                      known ? 15U : 0U);
    }
}

static void test_record_superblock_image(void)
{
    uint8_t image[40];
    uint32_t end = 0U;
    uint32_t after = 0U;
    unsigned i;
    vtor_record_header_t h;
    memset(image, 0x3C, sizeof image);
    image[0] = 6U; /* format version, then the database id */
    for (i = 0; i < 8U; ++i)
    {
        image[1U + i] = (uint8_t)(RF_DB >> (8U * i));
    }
    memset(rf_image, 0xFF, RF_BLOCK);
    /* never anywhere but record 0 */
    TK_CHECK(!vtor_record_append(RF_DB, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 1U, 0U, VTOR_REC_SB_INIT,
                                 sizeof image, 70U, image, &end));
    TK_REQUIRE(vtor_record_append(12345U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 0U, 0U, VTOR_REC_SB_INIT,
                                  sizeof image, 70U, image, &end));
    TK_CHECK_EQ_U(end, 55U);
    /* a delta bound to the database id inside the image */
    TK_REQUIRE(vtor_record_append(RF_DB, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 70U, 1U, end, VTOR_REC_SB_DELTA, 4U,
                                  71U, image, &end));
    /* record 0 validates whatever database id the reader assumes */
    TK_CHECK_EQ_U(vtor_record_step(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 0U, 0U, &h, NULL), 55U);
    TK_CHECK_EQ_U(vtor_record_step(999U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 0U, 0U, &h, NULL), 55U);
    /* but as any other record index it is refused */
    TK_CHECK_EQ_U(vtor_record_step(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 1U, 0U, NULL, NULL), 0U);
    /* the walk and the read learn the id from the image */
    TK_CHECK_EQ_U(vtor_record_walk(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, &after), 2U);
    TK_CHECK_EQ_U(after, end);
    TK_CHECK_EQ(vtor_record_read(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 1U, &h, NULL), VTOR_REC_READ_OK);
    TK_CHECK_EQ_U(h.type, VTOR_REC_SB_DELTA);
    /* an image too short to carry an id teaches nothing */
    memset(rf_image, 0xFF, RF_BLOCK);
    TK_REQUIRE(vtor_record_append(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 0U, 0U, VTOR_REC_SB_INIT, 8U, 70U,
                                  image, &end));
    TK_REQUIRE(vtor_record_append(RF_DB, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 70U, 1U, end, VTOR_REC_SB_DELTA, 4U,
                                  71U, image, &end));
    TK_CHECK_EQ_U(vtor_record_walk(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, NULL), 1U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, NULL), 2U);
}

static void test_record_walk_skips_to_next_page(void)
{
    uint32_t end;
    uint32_t after = 0U;
    memset(rf_image, 0xFF, RF_BLOCK);
    end = rf_append(rf_image, RF_PHYS, 0U, 0U, 0U, 100U, 40U, 0x11U); /* 0 .. 115 */
    TK_REQUIRE(end == 115U);
    /* a torn record at 300 (only its header reached the medium) */
    TK_REQUIRE(rf_append(rf_image, RF_PHYS, 40U, 1U, 300U, 50U, 41U, 0x22U) != 0U);
    memset(rf_image + 311, 0xFF, 65U);
    /* record 1 at the next page start */
    end = rf_append(rf_image, RF_PHYS, 40U, 1U, 512U, 10U, 41U, 0x33U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 256U, &after), 2U);
    TK_CHECK_EQ_U(after, end);
    /* without a page size the first gap ends the walk */
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, &after), 1U);
    TK_CHECK_EQ_U(after, 115U);
    /* the read never skips */
    TK_CHECK_EQ(vtor_record_read(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 1U, NULL, NULL),
                VTOR_REC_READ_OUT_OF_RANGE);
    /* a page start at or past the image end ends the walk */
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, 512U, RF_PHYS, 256U, &after), 1U);
    TK_CHECK_EQ_U(after, 115U);
    /* a record after the gap is numbered on: as record index 2 it fails */
    end = rf_append(rf_image, RF_PHYS, 40U, 2U, 1024U, 10U, 41U, 0x44U);
    TK_CHECK_EQ_U(vtor_record_walk(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 256U, &after), 3U);
    TK_CHECK_EQ_U(after, end);
}

static void test_record_append_bounds(void)
{
    static uint8_t small[64];
    uint8_t payload[49];
    uint32_t end = 0U;
    memset(payload, 0x5A, sizeof payload);
    memset(small, 0xFF, sizeof small);
    /* exactly 15 + length bytes left: fits; one byte less: refused, untouched */
    TK_CHECK(vtor_record_append(RF_DB, RF_OWNER, small, 64U, RF_PHYS, 0U, 0U, 0U, VTOR_REC_LEAF_DELETE, 49U, 1U,
                                payload, &end));
    TK_CHECK_EQ_U(end, 64U);
    memset(small, 0xFF, sizeof small);
    end = 77U;
    TK_CHECK(!vtor_record_append(RF_DB, RF_OWNER, small, 64U, RF_PHYS, 0U, 0U, 1U, VTOR_REC_LEAF_DELETE, 49U, 1U,
                                 payload, &end));
    TK_CHECK_EQ_U(end, 77U);
    TK_CHECK_EQ_U(small[1], 0xFFU);
    TK_CHECK(!vtor_record_append(RF_DB, RF_OWNER, small, 64U, RF_PHYS, 0U, 0U, 65U, VTOR_REC_LEAF_DELETE, 0U, 1U,
                                 NULL, NULL));
    TK_CHECK(vtor_record_append(RF_DB, RF_OWNER, small, 64U, RF_PHYS, 0U, 0U, 49U, VTOR_REC_COMMIT_MARKER, 0U, 1U,
                                NULL, &end));
    TK_CHECK_EQ_U(end, 64U);
    TK_CHECK(!vtor_record_append(RF_DB, RF_OWNER, small, 64U, RF_PHYS, 0U, 0U, 50U, VTOR_REC_COMMIT_MARKER, 0U, 1U,
                                 NULL, &end));
    /* the largest payload the format carries */
    TK_CHECK(!vtor_record_append(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, 0U, 0U, VTOR_REC_OVF_CHUNK,
                                 (uint16_t)VTOR_RECORD_MAX_PAYLOAD, 1U, rf_image, &end));
}

/* ---- Records checked a few at a time -------------------------------------- */

/* Each lane's checksum equals vtor_crc32c's over the same piece, for every
 * lane count and for pieces of equal, unequal and zero length. */
static void test_crc_lanes_equal_single(void)
{
    static const uint32_t lens[][VTOR_CRC32C_LANES] = {
        {0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U},          {1U, 0U, 0U, 0U, 0U, 0U, 0U, 0U},
        {9U, 9U, 9U, 9U, 0U, 0U, 0U, 0U},          {4U, 40U, 0U, 17U, 0U, 0U, 0U, 0U},
        {300U, 1U, 2U, 3U, 0U, 0U, 0U, 0U},        {0U, 5U, 0U, 5U, 0U, 5U, 0U, 5U},
        {64U, 63U, 65U, 1000U, 0U, 0U, 0U, 0U},    {7U, 0U, 7U, 0U, 7U, 0U, 7U, 0U},
        {2000U, 1999U, 1U, 0U, 0U, 0U, 0U, 0U},    {38U, 38U, 38U, 38U, 38U, 38U, 38U, 38U},
        {38U, 38U, 38U, 38U, 11U, 38U, 38U, 38U},  {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U},
        {80U, 70U, 60U, 50U, 40U, 30U, 20U, 10U},  {0U, 0U, 0U, 0U, 0U, 0U, 0U, 9U},
        {5U, 0U, 0U, 0U, 0U, 0U, 0U, 900U},        {33U, 33U, 33U, 33U, 33U, 34U, 33U, 33U},
    };
    /* Every lane starts 1013 bytes after the last and reads up to 2000. */
    static uint8_t buf[1013U * VTOR_CRC32C_LANES + 2048U];
    uint32_t i;
    uint32_t t;
    uint32_t count;
    for (i = 0U; i < sizeof buf; ++i)
    {
        buf[i] = (uint8_t)(i * 151U + (i >> 7));
    }
    for (t = 0U; t < sizeof lens / sizeof lens[0]; ++t)
    {
        for (count = 0U; count <= VTOR_CRC32C_LANES; ++count)
        {
            const uint8_t *data[VTOR_CRC32C_LANES];
            uint32_t crc[VTOR_CRC32C_LANES];
            uint32_t k;
            for (k = 0U; k < VTOR_CRC32C_LANES; ++k)
            {
                data[k] = buf + 1013U * k;
                crc[k] = 0x1234567U * (k + 1U) + t;
            }
            vtor_crc32c_lanes(crc, data, lens[t], count);
            for (k = 0U; k < VTOR_CRC32C_LANES; ++k)
            {
                uint32_t seed = 0x1234567U * (k + 1U) + t;
                TK_CHECK_EQ_U(crc[k], k < count ? vtor_crc32c(seed, data[k], lens[t][k]) : seed);
            }
        }
    }
}

/* Every piece length from 0 to past several four-byte steps, each tail
 * length after them, pieces at odd addresses, all lanes the same length and
 * lanes ending one after another: each lane equals vtor_crc32c. */
static void test_crc_lanes_every_length(void)
{
    static uint8_t buf[4096];
    uint32_t i;
    uint32_t len;
    uint32_t count;
    for (i = 0U; i < sizeof buf; ++i)
    {
        buf[i] = (uint8_t)(i * 83U + (i >> 5) + 0x5AU);
    }
    for (len = 0U; len <= 70U; ++len)
    {
        for (count = 1U; count <= VTOR_CRC32C_LANES; ++count)
        {
            uint32_t spread;
            for (spread = 0U; spread < 2U; ++spread)
            {
                const uint8_t *data[VTOR_CRC32C_LANES];
                uint32_t lens[VTOR_CRC32C_LANES];
                uint32_t crc[VTOR_CRC32C_LANES];
                uint32_t k;
                for (k = 0U; k < VTOR_CRC32C_LANES; ++k)
                {
                    data[k] = buf + 401U * k + (len % 7U);
                    lens[k] = spread != 0U ? (len + 3U * k) % 71U : len;
                    crc[k] = 0x9E3779B9U * (k + 1U) ^ len;
                }
                vtor_crc32c_lanes(crc, data, lens, count);
                for (k = 0U; k < VTOR_CRC32C_LANES; ++k)
                {
                    uint32_t seed = 0x9E3779B9U * (k + 1U) ^ len;
                    uint32_t want = k < count ? vtor_crc32c(seed, data[k], lens[k]) : seed;
                    if (crc[k] != want)
                    {
                        TK_FAIL("length %u, %u lanes, spread %u: lane %u is %08x, want %08x", (unsigned)len,
                                (unsigned)count, (unsigned)spread, (unsigned)k, (unsigned)crc[k], (unsigned)want);
                        return;
                    }
                }
            }
        }
    }
}

/* The numbered lanes equal vtor_crc32c over each number's little-endian
 * bytes from the shared start, then over the lane's piece: for every lane
 * count, across byte carries and the wrap at 2^32, with empty pieces, tails
 * of every length and lanes that end one after another. Lanes past the
 * count are left alone. */
static void test_crc_lanes_numbered_equal_single(void)
{
    static const uint32_t firsts[] = {0U, 1U, 0xFEU, 0xFFFFU, 0x00FFFFFEU, 0x12345678U, 0xFFFFFFFEU};
    static const uint32_t lens[][VTOR_CRC32C_LANES] = {
        {0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U},       {41U, 41U, 41U, 41U, 41U, 41U, 41U, 41U},
        {11U, 12U, 13U, 14U, 15U, 16U, 17U, 18U}, {0U, 30U, 0U, 29U, 1U, 2U, 3U, 64U},
    };
    static uint8_t buf[97U * VTOR_CRC32C_LANES + 64U];
    uint32_t i;
    uint32_t t;
    uint32_t l;
    uint32_t count;
    for (i = 0U; i < sizeof buf; ++i)
    {
        buf[i] = (uint8_t)(i * 29U + (i >> 3) + 0x33U);
    }
    for (t = 0U; t < sizeof firsts / sizeof firsts[0]; ++t)
    {
        for (l = 0U; l < sizeof lens / sizeof lens[0]; ++l)
        {
            for (count = 0U; count <= VTOR_CRC32C_LANES; ++count)
            {
                const uint32_t start = 0xA5A5A5A5U ^ (l * 0x01010101U) ^ t;
                const uint8_t *data[VTOR_CRC32C_LANES];
                uint32_t crc[VTOR_CRC32C_LANES];
                uint32_t k;
                for (k = 0U; k < VTOR_CRC32C_LANES; ++k)
                {
                    data[k] = buf + 97U * k + t;
                    crc[k] = 0x5EED0000U + k;
                }
                vtor_crc32c_lanes_numbered(start, firsts[t], data, lens[l], count, crc);
                for (k = 0U; k < VTOR_CRC32C_LANES; ++k)
                {
                    uint32_t v = firsts[t] + k;
                    uint8_t le[4];
                    le[0] = (uint8_t)v;
                    le[1] = (uint8_t)(v >> 8);
                    le[2] = (uint8_t)(v >> 16);
                    le[3] = (uint8_t)(v >> 24);
                    TK_CHECK_EQ_U(crc[k], k < count ? vtor_crc32c(vtor_crc32c(start, le, 4U), data[k], lens[l][k])
                                                    : 0x5EED0000U + k);
                }
            }
        }
    }
}

/* The parallel form of one long piece gives vtor_crc32c's value, at lengths
 * around where it starts splitting, around multiples of the lane count, past
 * a block, from any start value and at an odd address. */
static void test_crc_long_equals_single(void)
{
    static uint8_t buf[9000];
    static const size_t lens[] = {0U, 1U, 7U, 63U, 511U, 512U, 513U, 519U, 520U, 521U, 1000U,
                                  4095U, 4096U, 4097U, 8191U, 8999U};
    static const uint32_t seeds[] = {0U, 1U, 0xFFFFFFFFU, 0x12345678U};
    size_t i;
    size_t t;
    size_t s;
    for (i = 0U; i < sizeof buf; ++i)
    {
        buf[i] = (uint8_t)((i * 2654435761U) >> 13);
    }
    for (t = 0U; t < sizeof lens / sizeof lens[0]; ++t)
    {
        for (s = 0U; s < sizeof seeds / sizeof seeds[0]; ++s)
        {
            TK_CHECK_EQ_U(vtor_crc32c_long(seeds[s], buf, lens[t]), vtor_crc32c(seeds[s], buf, lens[t]));
            TK_CHECK_EQ_U(vtor_crc32c_long(seeds[s], buf + 1, lens[t]), vtor_crc32c(seeds[s], buf + 1, lens[t]));
        }
    }
    memset(buf, 0, sizeof buf);
    TK_CHECK_EQ_U(vtor_crc32c_long(0U, buf, 4096U), vtor_crc32c(0U, buf, 4096U));
}

/* One change of a rebase case: bytes [at, at + len) of the piece flipped. */
typedef struct
{
    uint32_t at;
    uint32_t len;
} rb_change_t;

/* vtor_crc32c_rebase against the whole new piece, for a piece of len bytes
 * with the given changes; the memo is the caller's, kept across calls. */
static void rb_check(uint32_t len, const rb_change_t *changes, uint32_t n, uint32_t *memo, const char *what)
{
#if !VTOR_COMPACT_CODE
    static uint8_t old_buf[1100];
    static uint8_t new_buf[1100];
    uint32_t i;
    uint32_t k;
    TK_REQUIRE(len <= sizeof old_buf);
    for (i = 0U; i < len; ++i)
    {
        old_buf[i] = (uint8_t)((i * 2654435761U) >> 11);
    }
    memcpy(new_buf, old_buf, len);
    for (k = 0U; k < n; ++k)
    {
        for (i = changes[k].at; i < changes[k].at + changes[k].len && i < len; ++i)
        {
            new_buf[i] = (uint8_t)(new_buf[i] ^ (0x5AU + i));
        }
    }
    if (vtor_crc32c_rebase(vtor_crc32c(0U, old_buf, len), old_buf, new_buf, len, memo) != vtor_crc32c(0U, new_buf, len))
    {
        TK_FAIL("%s: length %u, %u changes", what, (unsigned)len, (unsigned)n);
    }
#else
    (void)len;
    (void)changes;
    (void)n;
    (void)memo;
    (void)what;
#endif
}

/* A checksum worked out from the bytes that changed equals the whole
 * piece's: no change, single bytes at either end, short and long pieces,
 * changes just inside and just past the gap that joins two into one run,
 * more runs than it takes apart (the whole piece again), everything
 * changed; then random changes, with one memo of shifts for all (its
 * entries replaced as distances come and go). */
static void test_crc_rebase_equals_whole(void)
{
    static const rb_change_t none[1] = {{0U, 0U}};
    static const rb_change_t first[1] = {{0U, 1U}};
    static const rb_change_t last[1] = {{435U, 1U}};
    static const rb_change_t head_and_tail[2] = {{0U, 16U}, {178U, 30U}};
    static const rb_change_t gap_31[2] = {{40U, 8U}, {79U, 1U}};
    static const rb_change_t gap_32[2] = {{40U, 8U}, {80U, 1U}};
    static const rb_change_t gap_33[2] = {{40U, 8U}, {81U, 1U}};
    static const rb_change_t four_runs[4] = {{0U, 1U}, {100U, 3U}, {200U, 9U}, {400U, 2U}};
    static const rb_change_t all[1] = {{0U, 1100U}};
    static const struct
    {
        uint32_t len;
        const rb_change_t *changes;
        uint32_t n;
    } cases[] = {
        {436U, none, 1U},          {436U, first, 1U},    {436U, last, 1U},   {436U, head_and_tail, 2U},
        {1U, first, 1U},           {7U, first, 1U},      {9U, all, 1U},      {436U, gap_31, 2U},
        {436U, gap_32, 2U},        {436U, gap_33, 2U},   {436U, four_runs, 4U}, {436U, all, 1U},
        {1100U, head_and_tail, 2U}, {1100U, four_runs, 4U}, {83U, gap_33, 2U},
    };
    uint32_t memo[2U * 2U] = {0U, 0U, 0U, 0U};
    uint32_t state = 12345U;
    uint32_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; ++c)
    {
        rb_check(cases[c].len, cases[c].changes, cases[c].n, memo, "case");
    }
    for (c = 0U; c < 300U; ++c)
    {
        rb_change_t random_changes[4];
        uint32_t len = 1U + (state % 1100U);
        uint32_t n = 1U + ((state >> 11) % 4U);
        uint32_t k;
        for (k = 0U; k < n; ++k)
        {
            state = state * 1103515245U + 12345U;
            random_changes[k].at = (state >> 8) % len;
            random_changes[k].len = 1U + ((state >> 20) % 40U);
        }
        rb_check(len, random_changes, n, memo, "random");
        state = state * 1103515245U + 12345U;
    }
}

/* One record of an image under test: its index, payload length and type,
 * and whether it starts at the next page start after a 0xFF gap. */
typedef struct
{
    uint32_t index;
    uint16_t len;
    uint8_t type;
    bool gap;
} rb_rec_t;

typedef enum
{
    RB_CLEAN = 0,
    RB_FLIP_PAYLOAD, /* one payload bit of the record */
    RB_FLIP_CRC,     /* one trailer bit */
    RB_FLIP_HEADER,  /* one bit of the commit sequence in the header */
    RB_TORN,         /* 0xFF from the middle of the record to the end */
    RB_ERASED_TYPE,  /* the type byte erased */
    RB_LONG,         /* a length past the image */
} rb_damage_t;

/* Room for a block full of the smallest records, and a run more (the
 * batched walk below stops a run short of the end). */
#define RB_MAX_RECS (RF_BLOCK / VTOR_RECORD_OVERHEAD + VTOR_RECORD_RUN_MAX + 1U)
#define RB_PAGE 64U

static uint32_t rb_starts[RB_MAX_RECS];

/* Builds the image with the records given, record 0 first; the records
 * after it are bound to record 0's sequence 40 and to db (record 0 of a
 * superblock image carries db in its payload); rb_starts gets their offsets. */
static void rb_build(uint8_t *img, uint64_t phys, uint64_t db, uint16_t owner, const rb_rec_t *recs, uint32_t n)
{
    static uint8_t payload[RF_BLOCK];
    uint32_t at = 0U;
    uint32_t i;
    memset(img, 0xFF, RF_BLOCK);
    for (i = 0U; i < n; ++i)
    {
        uint32_t end = 0U;
        uint32_t b;
        for (b = 0U; b < recs[i].len || b < 9U; ++b)
        {
            payload[b] = (uint8_t)(b * 29U + i * 7U + 1U);
        }
        if (recs[i].type == (uint8_t)VTOR_REC_SB_INIT)
        {
            payload[0] = 6U;
            for (b = 0U; b < 8U; ++b)
            {
                payload[1U + b] = (uint8_t)(db >> (8U * b));
            }
        }
        if (recs[i].gap)
        {
            at = (at + RB_PAGE) & ~(RB_PAGE - 1U);
        }
        rb_starts[i] = at;
        TK_REQUIRE(vtor_record_append(recs[0].type == (uint8_t)VTOR_REC_SB_INIT ? db : RF_DB, owner, img, RF_BLOCK,
                                      phys, i == 0U ? 0U : 40U, recs[i].index, at, recs[i].type, recs[i].len,
                                      i == 0U ? 40U : 41U + i, payload, &end));
        at = end;
    }
}

static void rb_damage(uint8_t *img, uint32_t at, rb_damage_t damage)
{
    vtor_record_header_t h;
    vtor_record_header_unpack(img + at, &h);
    switch (damage)
    {
    case RB_FLIP_PAYLOAD:
        if (h.length > 0U)
        {
            img[at + VTOR_RECORD_HEADER_BYTES + h.length - 1U] ^= 0x10U;
        }
        break;
    case RB_FLIP_CRC:
        img[at + VTOR_RECORD_HEADER_BYTES + h.length + 2U] ^= 0x01U;
        break;
    case RB_FLIP_HEADER:
        img[at + 5U] ^= 0x80U;
        break;
    case RB_TORN:
        memset(img + at + (VTOR_RECORD_OVERHEAD + h.length) / 2U, 0xFF,
               RF_BLOCK - at - (VTOR_RECORD_OVERHEAD + h.length) / 2U);
        break;
    case RB_ERASED_TYPE:
        img[at] = 0xFFU;
        break;
    case RB_LONG:
        img[at + 1U] = 0xF0U;
        img[at + 2U] = 0xFFU;
        break;
    default:
        break;
    }
}

/* Gives the record at `at` another type and seals it again for its place,
 * as a writer would have: its checksum holds for record `index`. */
static void rb_reseal(uint8_t *img, uint32_t at, uint32_t index, uint8_t type)
{
    vtor_record_header_t h;
    uint32_t crc;
    img[at] = type;
    vtor_record_header_unpack(img + at, &h);
    crc = vtor_record_crc_compute(RF_DB, RF_OWNER, 40U, index, &h, img + at + VTOR_RECORD_HEADER_BYTES) ^
          vtor_record_crc_id_fold(RF_PHYS);
    img[at + VTOR_RECORD_HEADER_BYTES + h.length] = (uint8_t)crc;
    img[at + VTOR_RECORD_HEADER_BYTES + h.length + 1U] = (uint8_t)(crc >> 8);
    img[at + VTOR_RECORD_HEADER_BYTES + h.length + 2U] = (uint8_t)(crc >> 16);
    img[at + VTOR_RECORD_HEADER_BYTES + h.length + 3U] = (uint8_t)(crc >> 24);
}

/* Record 0 as the cache's scan takes it (retrying at page starts); the
 * prefix state for the later records. Returns the offset past it, or 0. */
static uint32_t rb_record0(const uint8_t *img, uint64_t phys, uint64_t db, uint16_t owner, uint32_t page,
                           uint32_t *at0, uint32_t *prefix)
{
    vtor_record_header_t h;
    const uint8_t *payload = NULL;
    uint32_t walk = 0U;
    uint32_t next;
    for (;;)
    {
        next = vtor_record_step(db, owner, img, RF_BLOCK, phys, 0U, 0U, walk, &h, &payload);
        if (next != 0U || page == 0U || ((walk + page) & ~(page - 1U)) >= RF_BLOCK)
        {
            break;
        }
        walk = (walk + page) & ~(page - 1U);
    }
    if (next != 0U)
    {
        if (h.type == (uint8_t)VTOR_REC_SB_INIT && h.length >= 9U)
        {
            db = vtor_rf_get_u64_(payload + 1U);
        }
        *prefix = vtor_record_scope_prefix_crc(db, owner, h.commit_seq);
        *at0 = walk;
    }
    return next;
}

/* The records after record 0 one at a time, as the walk always took them. */
static uint32_t rb_walk_single(const uint8_t *img, uint64_t phys, uint64_t db, uint16_t owner, uint32_t page,
                               uint32_t *offsets, uint32_t *out_end)
{
    uint32_t prefix = 0U;
    uint32_t walk = rb_record0(img, phys, db, owner, page, &offsets[0], &prefix);
    uint32_t count = walk != 0U ? 1U : 0U;
    *out_end = walk;
    while (count > 0U && count < RB_MAX_RECS)
    {
        uint32_t at = walk;
        uint32_t next;
        for (;;)
        {
            next = vtor_record_step_after_prefix(prefix, img, RF_BLOCK, phys, count, at, NULL, NULL);
            if (next != 0U || page == 0U || ((at + page) & ~(page - 1U)) >= RF_BLOCK)
            {
                break;
            }
            at = (at + page) & ~(page - 1U);
        }
        if (next == 0U)
        {
            break;
        }
        offsets[count++] = at;
        walk = next;
        *out_end = next;
    }
    return count;
}

/* The same through vtor_record_step_run_after_prefix. */
static uint32_t rb_walk_runs(const uint8_t *img, uint64_t phys, uint64_t db, uint16_t owner, uint32_t page,
                             uint32_t *offsets, uint32_t *out_end)
{
    uint32_t prefix = 0U;
    uint32_t walk = rb_record0(img, phys, db, owner, page, &offsets[0], &prefix);
    uint32_t count = walk != 0U ? 1U : 0U;
    *out_end = walk;
    while (count > 0U && count + VTOR_RECORD_RUN_MAX <= RB_MAX_RECS)
    {
        uint32_t end = 0xDEADU;
        uint32_t n = vtor_record_step_run_after_prefix(prefix, img, RF_BLOCK, phys, count, walk, page,
                                                       &offsets[count], &end);
        TK_CHECK(n <= VTOR_RECORD_RUN_MAX);
        if (n == 0U)
        {
            TK_CHECK_EQ_U(end, 0xDEADU);
            break;
        }
        count += n;
        walk = end;
        *out_end = end;
    }
    return count;
}

/* The records of one image as the batched walk and the one-at-a-time walk
 * find them: the same count, end and record offsets, and the count and end
 * of vtor_record_walk (record by record through vtor_record_step). */
static void rb_check_same(const char *what, const uint8_t *img, uint64_t phys, uint64_t db, uint16_t owner,
                          uint32_t page, uint32_t expect_count)
{
    uint32_t single_at[RB_MAX_RECS];
    uint32_t runs_at[RB_MAX_RECS];
    uint32_t single_end = 0U;
    uint32_t runs_end = 0U;
    uint32_t walk_end = 0U;
    uint32_t single = rb_walk_single(img, phys, db, owner, page, single_at, &single_end);
    uint32_t runs = rb_walk_runs(img, phys, db, owner, page, runs_at, &runs_end);
    uint32_t walked = vtor_record_walk(db, owner, img, RF_BLOCK, phys, page, &walk_end);
    uint32_t i;
    if (single != runs || single_end != runs_end || single != walked || single_end != walk_end
        || single != expect_count)
    {
        TK_FAIL("%s, page %u: single %u records to %u, runs %u to %u, walk %u to %u, expected %u", what,
                (unsigned)page, (unsigned)single, (unsigned)single_end, (unsigned)runs, (unsigned)runs_end,
                (unsigned)walked, (unsigned)walk_end, (unsigned)expect_count);
        return;
    }
    for (i = 0U; i < single; ++i)
    {
        TK_CHECK_EQ_U(runs_at[i], single_at[i]);
    }
}

/* A table of images (clean, damaged in record k for several k, with page
 * gaps, a record repeated after a damaged one) where the batched walk must
 * find what the one-at-a-time walk finds. */
static void test_record_runs_match_single_steps(void)
{
    static const uint16_t lens[] = {20U, 0U, 1U, 7U, 30U, 13U, 2U, 90U, 41U, 5U, 0U, 64U, 3U, 17U,
                                    120U, 9U, 33U, 1U, 58U, 22U, 4U, 11U, 77U};
    static const rb_damage_t damages[] = {RB_FLIP_PAYLOAD, RB_FLIP_CRC, RB_FLIP_HEADER, RB_TORN, RB_ERASED_TYPE,
                                          RB_LONG};
    static const uint32_t damaged[] = {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 13U, 15U, 16U, 17U, 21U, 22U};
    const uint32_t n = (uint32_t)(sizeof lens / sizeof lens[0]);
    rb_rec_t recs[RB_MAX_RECS];
    uint32_t gaps;
    for (gaps = 0U; gaps < 2U; ++gaps)
    {
        uint32_t i;
        uint32_t d;
        uint32_t k;
        for (i = 0U; i < n; ++i)
        {
            recs[i].index = i;
            recs[i].len = lens[i];
            recs[i].type = (uint8_t)VTOR_REC_LEAF_INSERT;
            /* gaps before records 3, 7, 8 and 16 */
            recs[i].gap = gaps != 0U && (i == 3U || i == 7U || i == 8U || i == 16U);
        }
        rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, n);
        rb_check_same("clean", rf_image, RF_PHYS, RF_DB, RF_OWNER, gaps ? RB_PAGE : 0U, n);
        rb_check_same("clean, larger pages", rf_image, RF_PHYS, RF_DB, RF_OWNER, gaps ? RB_PAGE : 1024U, n);
        if (gaps != 0U)
        {
            /* without page skipping the first gap ends the records */
            rb_check_same("gaps, no skipping", rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, 3U);
        }
        /* another copy's checksums: nothing */
        rb_check_same("other copy", rf_image, RF_PHYS + 1U, RF_DB, RF_OWNER, gaps ? RB_PAGE : 0U, 0U);
        for (d = 0U; d < sizeof damages / sizeof damages[0]; ++d)
        {
            for (k = 0U; k < sizeof damaged / sizeof damaged[0]; ++k)
            {
                uint32_t r = damaged[k];
                uint32_t expect = r;
                char what[64];
                rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, n);
                rb_damage(rf_image, rb_starts[r], damages[d]);
                if (damages[d] == RB_FLIP_PAYLOAD && lens[r] == 0U)
                {
                    expect = n;
                }
                snprintf(what, sizeof what, "damage %u in record %u, gaps %u", (unsigned)damages[d], (unsigned)r,
                         (unsigned)gaps);
                rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, gaps ? RB_PAGE : 0U, expect);
            }
        }
    }
}

/* Records that a page-skipping walk finds again behind a damaged one: the
 * record index repeated at the next page start (where a writer goes on
 * after a torn page), the damage at each place of a run. */
static void test_record_runs_resume_after_damage(void)
{
    uint32_t bad;
    for (bad = 1U; bad <= 2U * VTOR_RECORD_RUN_MAX + 1U; ++bad)
    {
        rb_rec_t recs[RB_MAX_RECS];
        uint32_t n = 0U;
        uint32_t i;
        rb_damage_t d;
        for (i = 0U; i < 2U * VTOR_RECORD_RUN_MAX + 5U; ++i)
        {
            rb_rec_t r = {i, (uint16_t)(3U + 5U * i), (uint8_t)VTOR_REC_LEAF_INSERT, false};
            recs[n++] = r;
            if (i == bad)
            {
                /* the same index again at the next page start */
                r.gap = true;
                r.len = 9U;
                recs[n++] = r;
            }
        }
        for (d = RB_FLIP_PAYLOAD; d <= RB_LONG; d = (rb_damage_t)(d + 1))
        {
            char what[64];
            rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, n);
            rb_damage(rf_image, rb_starts[bad], d);
            snprintf(what, sizeof what, "record %u redone after damage %u", (unsigned)bad, (unsigned)d);
            rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, RB_PAGE, d == RB_TORN ? bad : n - 1U);
            rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, bad);
        }
    }
}

/* Records the step refuses whatever their checksum says: a superblock image
 * after record 0 and a type no writer knows, each checksummed for its place,
 * and a last record that would end one byte past the image. The batched walk
 * ends at them as the one-at-a-time walk does, at every place of a run. */
static void test_record_runs_refuse_what_the_step_refuses(void)
{
    static const uint8_t types[] = {(uint8_t)VTOR_REC_SB_INIT, 0x77U, 0x00U};
    rb_rec_t recs[RB_MAX_RECS];
    const uint32_t n = 2U * VTOR_RECORD_RUN_MAX + 3U;
    uint32_t k;
    uint32_t t;
    for (k = 0U; k < n; ++k)
    {
        recs[k].index = k;
        recs[k].len = (uint16_t)(4U + 7U * k);
        recs[k].type = (uint8_t)VTOR_REC_LEAF_INSERT;
        recs[k].gap = false;
    }
    for (k = 1U; k < n; ++k)
    {
        for (t = 0U; t < sizeof types; ++t)
        {
            char what[64];
            rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, n);
            rb_reseal(rf_image, rb_starts[k], k, types[t]);
            snprintf(what, sizeof what, "type %02x as record %u", (unsigned)types[t], (unsigned)k);
            rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, k);
            rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, RB_PAGE, k);
        }
    }
    /* a header at the last records' end whose record would need one byte
     * more than the image has */
    for (k = 1U; k < n; ++k)
    {
        uint32_t at;
        uint32_t len;
        char what[64];
        rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, k);
        at = rb_starts[k - 1U] + VTOR_RECORD_OVERHEAD + recs[k - 1U].len;
        len = RF_BLOCK + 1U - at - VTOR_RECORD_OVERHEAD;
        memset(rf_image + at, 0x5A, RF_BLOCK - at);
        rf_image[at] = (uint8_t)VTOR_REC_LEAF_INSERT;
        rf_image[at + 1U] = (uint8_t)len;
        rf_image[at + 2U] = (uint8_t)(len >> 8);
        snprintf(what, sizeof what, "record %u past the end", (unsigned)k);
        rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, k);
    }
}

/* One image of a layout: record 0 (20 bytes of payload), then count - 1
 * records of payload len, except that every record at marker_at + j *
 * marker_every (marker_every 0: at marker_at alone) is a commit marker,
 * without payload. */
typedef struct
{
    const char *what;
    uint32_t count;
    uint16_t len;
    uint32_t marker_at;
    uint32_t marker_every;
} rb_layout_t;

static uint32_t rb_layout_build(const rb_layout_t *layout, rb_rec_t *recs)
{
    uint32_t k;
    for (k = 0U; k < layout->count; ++k)
    {
        bool marker = k >= layout->marker_at && layout->marker_at != 0U &&
                      (layout->marker_every == 0U ? k == layout->marker_at
                                                  : (k - layout->marker_at) % layout->marker_every == 0U);
        recs[k].index = k;
        recs[k].len = k == 0U ? 20U : marker ? 0U : layout->len;
        recs[k].type = (uint8_t)(marker ? VTOR_REC_COMMIT_MARKER : VTOR_REC_LEAF_INSERT);
        recs[k].gap = false;
    }
    rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, layout->count);
    return layout->count;
}

/* The runs of a sound image are whole: each but the last holds
 * VTOR_RECORD_RUN_MAX records (without compact code, which takes every
 * record alone). A checksum the batched walk gets wrong costs no record, as
 * the record is then taken alone, but it ends the run there. */
static void rb_check_runs_whole(const char *what, const uint8_t *img, uint32_t n)
{
    uint32_t prefix = 0U;
    uint32_t offsets[RB_MAX_RECS];
    uint32_t walk = rb_record0(img, RF_PHYS, RF_DB, RF_OWNER, 0U, &offsets[0], &prefix);
    uint32_t count = walk != 0U ? 1U : 0U;
#if VTOR_COMPACT_CODE
    /* Compact code takes every record alone. */
    return;
#endif
    while (count > 0U && count < n)
    {
        uint32_t end = 0U;
        uint32_t got = vtor_record_step_run_after_prefix(prefix, img, RF_BLOCK, RF_PHYS, count, walk, 0U,
                                                         &offsets[count], &end);
        if (got == 0U || (count + got < n && got < VTOR_RECORD_RUN_MAX))
        {
            TK_FAIL("%s: the run from record %u ends after %u records", what, (unsigned)count, (unsigned)got);
            return;
        }
        count += got;
        walk = end;
    }
}

/* Layouts of commit markers (records without payload, which end their
 * lane early) among records with payload: a marker at every place of two
 * runs, markers every few records (a node's records of commits that each
 * touched it a few times), one record, a block full of markers or of
 * one-byte records and the largest records. Each clean (its runs whole),
 * torn at its last record, and with a bad trailer at each record (every
 * fifth one in the long layouts): the batched walk finds what the
 * one-at-a-time walk finds. */
static void test_record_runs_split_by_markers(void)
{
    /* The largest record after record 0 fills the block; two of them
     * around a marker fill it too. */
    const uint16_t largest = (uint16_t)(RF_BLOCK - 2U * VTOR_RECORD_OVERHEAD - 20U);
    const uint16_t half = (uint16_t)((RF_BLOCK - 4U * VTOR_RECORD_OVERHEAD - 20U) / 2U);
    rb_layout_t layouts[2U * VTOR_RECORD_RUN_MAX + 12U];
    rb_rec_t recs[RB_MAX_RECS];
    uint32_t nl = 0U;
    uint32_t l;
    for (l = 1U; l <= 2U * VTOR_RECORD_RUN_MAX + 1U; ++l)
    {
        layouts[nl++] = (rb_layout_t){"one marker", 2U * VTOR_RECORD_RUN_MAX + 4U, 30U, l, 0U};
    }
    layouts[nl++] = (rb_layout_t){"a marker every 2", 3U * VTOR_RECORD_RUN_MAX + 1U, 30U, 2U, 2U};
    layouts[nl++] = (rb_layout_t){"a marker every 3", 3U * VTOR_RECORD_RUN_MAX + 1U, 30U, 3U, 3U};
    layouts[nl++] = (rb_layout_t){"a marker every 9", 4U * VTOR_RECORD_RUN_MAX, 25U, 9U, 9U};
    layouts[nl++] = (rb_layout_t){"record 0 alone", 1U, 30U, 0U, 0U};
    layouts[nl++] = (rb_layout_t){"one record", 2U, 30U, 0U, 0U};
    layouts[nl++] = (rb_layout_t){"one marker alone", 2U, 30U, 1U, 0U};
    layouts[nl++] = (rb_layout_t){"full of markers", (RF_BLOCK - 35U) / VTOR_RECORD_OVERHEAD + 1U, 20U, 1U, 1U};
    layouts[nl++] = (rb_layout_t){"full of one-byte records", (RF_BLOCK - 35U) / (VTOR_RECORD_OVERHEAD + 1U) + 1U,
                                  1U, 0U, 0U};
    layouts[nl++] = (rb_layout_t){"the largest record", 2U, largest, 0U, 0U};
    layouts[nl++] = (rb_layout_t){"two largest around a marker", 4U, half, 2U, 0U};
    for (l = 0U; l < nl; ++l)
    {
        uint32_t n = rb_layout_build(&layouts[l], recs);
        uint32_t step = n > 2U * VTOR_RECORD_RUN_MAX + 4U ? 5U : 1U;
        uint32_t r;
        char what[96];
        snprintf(what, sizeof what, "%s at %u, clean", layouts[l].what, (unsigned)layouts[l].marker_at);
        rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, n);
        rb_check_runs_whole(what, rf_image, n);
        rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, RB_PAGE, n);
        rb_damage(rf_image, rb_starts[n - 1U], RB_TORN);
        snprintf(what, sizeof what, "%s at %u, last torn", layouts[l].what, (unsigned)layouts[l].marker_at);
        rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, n - 1U);
        for (r = 1U; r < n; r += step)
        {
            rb_build(rf_image, RF_PHYS, RF_DB, RF_OWNER, recs, n);
            rb_damage(rf_image, rb_starts[r], RB_FLIP_CRC);
            snprintf(what, sizeof what, "%s at %u, trailer of %u", layouts[l].what, (unsigned)layouts[l].marker_at,
                     (unsigned)r);
            rb_check_same(what, rf_image, RF_PHYS, RF_DB, RF_OWNER, 0U, r);
        }
    }
}

/* Record 0 checked with the later records' prefix taken alongside: the
 * same end and header as vtor_record_step, and the prefix state and
 * database id the walk learns, for tree and superblock records of several
 * lengths, at offset 0 and at a page start, sound and damaged. */
static void test_record0_with_prefix_equals_step(void)
{
    static const struct
    {
        uint8_t type;
        uint16_t len;
        uint32_t at;
    } cases[] = {
        {(uint8_t)VTOR_REC_LEAF_INSERT, 0U, 0U},   {(uint8_t)VTOR_REC_LEAF_INSERT, 1U, 0U},
        {(uint8_t)VTOR_REC_LEAF_INSERT, 23U, 0U},  {(uint8_t)VTOR_REC_INTERNAL_PIVOT, 200U, 0U},
        {(uint8_t)VTOR_REC_SB_INIT, 40U, 0U},      {(uint8_t)VTOR_REC_SB_INIT, 9U, 0U},
        {(uint8_t)VTOR_REC_SB_INIT, 8U, 0U},       {(uint8_t)VTOR_REC_SB_INIT, 0U, 0U},
        {(uint8_t)VTOR_REC_LEAF_DELETE, 5U, RB_PAGE}, {(uint8_t)VTOR_REC_SB_INIT, 30U, RB_PAGE},
    };
    uint8_t payload[256];
    uint32_t c;
    uint32_t v;
    for (c = 0U; c < sizeof payload; ++c)
    {
        payload[c] = (uint8_t)(c * 37U + 11U);
    }
    for (c = 0U; c < sizeof cases / sizeof cases[0]; ++c)
    {
        /* v: 0 sound, 1 payload or header bit, 2 trailer bit, 3 another copy's id, 4 another database */
        for (v = 0U; v < 5U; ++v)
        {
            vtor_record_header_t h1;
            vtor_record_header_t h2;
            uint64_t db = v == 4U ? RF_DB + 1U : RF_DB;
            uint64_t phys = v == 3U ? RF_PHYS + 2U : RF_PHYS;
            uint64_t learnt = 0xABCDU;
            uint64_t want_db = db;
            uint32_t prefix = 0x1234U;
            uint32_t end = 0U;
            uint32_t want;
            uint32_t got;
            memset(rf_image, 0xFF, RF_BLOCK);
            TK_REQUIRE(vtor_record_append(RF_DB, RF_OWNER, rf_image, RF_BLOCK, RF_PHYS, 0U, 0U, cases[c].at,
                                          cases[c].type, cases[c].len, 77U + c, payload, &end));
            if (v == 1U)
            {
                rf_image[cases[c].at + (cases[c].len > 0U ? VTOR_RECORD_HEADER_BYTES : 4U)] ^= 0x04U;
            }
            if (v == 2U)
            {
                rf_image[end - 1U] ^= 0x80U;
            }
            memset(&h1, 0, sizeof h1);
            memset(&h2, 0, sizeof h2);
            want = vtor_record_step(db, RF_OWNER, rf_image, RF_BLOCK, phys, 0U, 0U, cases[c].at, &h1, NULL);
            got = vtor_record_step0_with_prefix(db, RF_OWNER, rf_image, RF_BLOCK, phys, cases[c].at, &h2, NULL,
                                                &learnt, &prefix);
            TK_CHECK_EQ_U(got, want);
            TK_CHECK_EQ_U(got != 0U, v == 0U || (v == 4U && cases[c].type == (uint8_t)VTOR_REC_SB_INIT));
            if (want == 0U)
            {
                TK_CHECK_EQ_U(learnt, 0xABCDU);
                TK_CHECK_EQ_U(prefix, 0x1234U);
                continue;
            }
            TK_CHECK_EQ_U(h2.type, h1.type);
            TK_CHECK_EQ_U(h2.length, h1.length);
            TK_CHECK_EQ_U(h2.commit_seq, h1.commit_seq);
            if (cases[c].type == (uint8_t)VTOR_REC_SB_INIT && cases[c].len >= VTOR_SB_INIT_DATABASE_ID_OFFSET + 8U)
            {
                want_db = vtor_rf_get_u64_(rf_image + cases[c].at + VTOR_RECORD_HEADER_BYTES +
                                           VTOR_SB_INIT_DATABASE_ID_OFFSET);
            }
            TK_CHECK_EQ_U(learnt, want_db);
            TK_CHECK_EQ_U(prefix, vtor_record_scope_prefix_crc(want_db, RF_OWNER, 77U + c));
        }
    }
}

/* A superblock-ring block: the later records are bound to the database id
 * inside record 0; a superblock image anywhere else ends the records. */
static void test_record_runs_superblock_block(void)
{
    rb_rec_t recs[12];
    uint32_t i;
    for (i = 0U; i < 12U; ++i)
    {
        recs[i].index = i;
        recs[i].len = (uint16_t)(i == 0U ? 40U : 4U + i * 3U);
        recs[i].type = (uint8_t)(i == 0U ? VTOR_REC_SB_INIT : VTOR_REC_SB_DELTA);
        recs[i].gap = false;
    }
    rb_build(rf_image, 3U, RF_DB, VTOR_OWNER_SB, recs, 12U);
    rb_check_same("superblock block", rf_image, 3U, 0U, VTOR_OWNER_SB, 0U, 12U);
    rb_check_same("superblock block, other id assumed", rf_image, 3U, 999U, VTOR_OWNER_SB, RB_PAGE, 12U);
    for (i = 1U; i < 12U; i += 3U)
    {
        uint8_t image[64];
        memset(image, 0x5C, sizeof image);
        rb_build(rf_image, 3U, RF_DB, VTOR_OWNER_SB, recs, 12U);
        /* a superblock image, checksummed as record 0, in the place of record i */
        TK_REQUIRE(vtor_record_append(0U, VTOR_OWNER_SB, rf_image, RF_BLOCK, 3U, 0U, 0U, rb_starts[i],
                                      VTOR_REC_SB_INIT, recs[i].len, 70U, image, NULL));
        rb_check_same("superblock image past record 0", rf_image, 3U, 0U, VTOR_OWNER_SB, 0U, i);
        rb_check_same("superblock image past record 0", rf_image, 3U, 0U, VTOR_OWNER_SB, RB_PAGE, i);
    }
}

/* Records placed and then sealed a run at a time hold the bytes that
 * appending them one by one writes. */
static void test_record_sealed_runs_equal_appends(void)
{
    static uint8_t other[RF_BLOCK];
    static const uint16_t lens[] = {0U, 33U, 1U, 200U, 7U, 0U, 0U, 64U, 12U, 5U, 90U,
                                    20U, 20U, 0U, 20U, 20U, 20U, 0U, 20U, 20U, 20U, 20U, 20U};
    const uint32_t n = (uint32_t)(sizeof lens / sizeof lens[0]);
    uint32_t prefix = vtor_record_scope_prefix_crc(RF_DB, RF_OWNER, 40U);
    uint32_t run;
    uint8_t payload[200];
    uint32_t i;
    for (i = 0U; i < sizeof payload; ++i)
    {
        payload[i] = (uint8_t)(i * 13U + 5U);
    }
    for (run = 1U; run <= VTOR_RECORD_RUN_MAX; ++run)
    {
        uint32_t at_single = 0U;
        uint32_t at_runs = 0U;
        uint32_t pending[VTOR_RECORD_RUN_MAX];
        uint32_t pending_n = 0U;
        uint32_t pending_first = 0U;
        memset(rf_image, 0xFF, RF_BLOCK);
        memset(other, 0xFF, RF_BLOCK);
        for (i = 0U; i < n; ++i)
        {
            uint32_t end_single = 0U;
            uint32_t end_runs = 0U;
            uint8_t type = (uint8_t)(i % 3U == 0U ? VTOR_REC_LEAF_DELETE : VTOR_REC_LEAF_INSERT);
            TK_REQUIRE(vtor_record_append_after_prefix(prefix, rf_image, RF_BLOCK, RF_PHYS, 5U + i, at_single, type,
                                                       lens[i], 50U + i, payload, &end_single));
            TK_REQUIRE(vtor_record_place_after_prefix(other, RF_BLOCK, 5U + i, at_runs, type, lens[i], 50U + i,
                                                      payload, &end_runs));
            TK_CHECK_EQ_U(end_runs, end_single);
            if (pending_n == 0U)
            {
                pending_first = 5U + i;
            }
            pending[pending_n++] = at_runs;
            if (pending_n == run)
            {
                vtor_record_seal_run_after_prefix(prefix, other, RF_PHYS, pending_first, pending, pending_n);
                pending_n = 0U;
            }
            at_single = end_single;
            at_runs = end_runs;
        }
        if (pending_n > 0U)
        {
            vtor_record_seal_run_after_prefix(prefix, other, RF_PHYS, pending_first, pending, pending_n);
        }
        TK_CHECK_MEM(other, rf_image, RF_BLOCK);
    }
    /* placing refuses what the append refuses, and writes nothing then */
    memset(other, 0xFF, RF_BLOCK);
    TK_CHECK(!vtor_record_place_after_prefix(other, RF_BLOCK, 0U, 0U, VTOR_REC_LEAF_INSERT, 4U, 1U, payload, NULL));
    TK_CHECK(!vtor_record_place_after_prefix(other, RF_BLOCK, 1U, 0U, VTOR_REC_SB_INIT, 4U, 1U, payload, NULL));
    TK_CHECK(!vtor_record_place_after_prefix(other, RF_BLOCK, 1U, RF_BLOCK - 18U, VTOR_REC_LEAF_INSERT, 4U, 1U,
                                             payload, NULL));
    TK_CHECK_EQ_U(other[0], 0xFFU);
    TK_CHECK_EQ_U(other[RF_BLOCK - 18U], 0xFFU);
}

/* ---- Payload codecs -------------------------------------------------------- */

static void test_codec_leaf_insert(void)
{
    uint8_t buf[16];
    static const uint8_t expect[8] = {3, 2, 0, 'a', 'b', 'c', 'x', 'y'};
    uint8_t kl = 0U;
    uint16_t vl = 0U;
    const uint8_t *k = NULL;
    const uint8_t *v = NULL;
    memset(buf, 0xEE, sizeof buf);
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(buf, 7U, "abc", 3U, "xy", 2U), 0U);
    TK_CHECK_EQ_U(buf[0], 0xEEU); /* refused before writing */
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(buf, 8U, "abc", 3U, "xy", 2U), 8U);
    TK_CHECK_MEM(buf, expect, 8U);
    TK_CHECK_EQ_U(buf[8], 0xEEU);
    TK_CHECK(vtor_unpack_leaf_insert(buf, 8U, &kl, &k, &vl, &v));
    TK_CHECK_EQ_U(kl, 3U);
    TK_CHECK_EQ_U(vl, 2U);
    TK_CHECK(k == buf + 3);
    TK_CHECK(v == buf + 6);
    TK_CHECK(vtor_unpack_leaf_insert(buf, 8U, NULL, NULL, NULL, NULL));
    /* lengths that do not add up: longer, shorter, shorter than the fixed part */
    kl = 99U;
    k = NULL;
    TK_CHECK(!vtor_unpack_leaf_insert(buf, 9U, &kl, &k, &vl, &v));
    TK_CHECK(!vtor_unpack_leaf_insert(buf, 7U, &kl, &k, &vl, &v));
    TK_CHECK(!vtor_unpack_leaf_insert(buf, 2U, &kl, &k, &vl, &v));
    TK_CHECK(!vtor_unpack_leaf_insert(buf, 0U, &kl, &k, &vl, &v));
    TK_CHECK_EQ_U(kl, 99U); /* nothing set on refusal */
    TK_CHECK(k == NULL);
    /* empty key and value */
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(buf, sizeof buf, NULL, 0U, NULL, 0U), 3U);
    TK_CHECK_EQ_U(buf[0], 0U);
    TK_CHECK_EQ_U(buf[1], 0U);
    TK_CHECK_EQ_U(buf[2], 0U);
    TK_CHECK(vtor_unpack_leaf_insert(buf, 3U, &kl, &k, &vl, &v));
    TK_CHECK_EQ_U(kl, 0U);
    TK_CHECK_EQ_U(vl, 0U);
}

static void test_codec_leaf_insert_limits(void)
{
    static uint8_t big[70000];
    static uint8_t src[65535];
    static uint8_t key[255];
    uint8_t kl = 0U;
    uint16_t vl = 0U;
    const uint8_t *k = NULL;
    const uint8_t *v = NULL;
    memset(key, 0x4B, sizeof key);
    /* over the record payload limit even with room in the buffer */
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(big, sizeof big, key, 255U, big, 65535U - 257U), 0U);
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(big, sizeof big, key, 255U, src, 65535U - 258U), 65535U);
    /* A key longer than any tree key is refused on the way back, even when
     * the lengths add up. */
    TK_CHECK(!vtor_unpack_leaf_insert(big, 65535U, &kl, &k, &vl, &v));
    TK_CHECK_EQ_U(kl, 0U);
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(big, sizeof big, key, VTOR_BETREE_MAX_PIVOT_BYTES, src,
                                        65535U - 3U - VTOR_BETREE_MAX_PIVOT_BYTES),
                  65535U);
    TK_CHECK(vtor_unpack_leaf_insert(big, 65535U, &kl, &k, &vl, &v));
    TK_CHECK_EQ_U(kl, VTOR_BETREE_MAX_PIVOT_BYTES);
    TK_CHECK_EQ_U(vl, 65535U - 3U - VTOR_BETREE_MAX_PIVOT_BYTES);
    TK_CHECK(v == big + 3U + VTOR_BETREE_MAX_PIVOT_BYTES);
    TK_CHECK_EQ_U(vtor_pack_leaf_insert(big, sizeof big, key, 0U, src, 65535U), 0U);
}

static void test_codec_leaf_delete(void)
{
    uint8_t buf[8];
    uint8_t kl = 0U;
    const uint8_t *k = NULL;
    memset(buf, 0xEE, sizeof buf);
    TK_CHECK_EQ_U(vtor_pack_leaf_delete(buf, 3U, "abc", 3U), 0U);
    TK_CHECK_EQ_U(buf[0], 0xEEU);
    TK_CHECK_EQ_U(vtor_pack_leaf_delete(buf, 4U, "abc", 3U), 4U);
    TK_CHECK(vtor_unpack_leaf_delete(buf, 4U, &kl, &k));
    TK_CHECK_EQ_U(kl, 3U);
    TK_CHECK(k == buf + 1);
    TK_CHECK(memcmp(k, "abc", 3U) == 0);
    kl = 77U;
    TK_CHECK(!vtor_unpack_leaf_delete(buf, 5U, &kl, &k));
    TK_CHECK(!vtor_unpack_leaf_delete(buf, 3U, &kl, &k));
    TK_CHECK(!vtor_unpack_leaf_delete(buf, 0U, &kl, &k));
    TK_CHECK_EQ_U(kl, 77U);
    TK_CHECK_EQ_U(vtor_pack_leaf_delete(buf, 1U, NULL, 0U), 1U);
    TK_CHECK(vtor_unpack_leaf_delete(buf, 1U, &kl, &k));
    TK_CHECK_EQ_U(kl, 0U);
}

/* Leaf insert with an overflow reference and internal pivot share a shape:
 * key length, key, then a reference of a size fixed by the replica count. */
static void test_codec_key_ref_payloads(void)
{
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD + VTOR_LEAF_INSERT_OVF_MAX_PAYLOAD];
    uint8_t ref[VTOR_OVF_REF_BYTES_MAX];
    uint8_t rc;
    unsigned i;
    for (i = 0; i < sizeof ref; ++i)
    {
        ref[i] = (uint8_t)(0x80U + i);
    }
    for (rc = 1U; rc <= VTOR_MAX_DATA_REPLICAS; ++rc)
    {
        uint32_t fat = VTOR_FAT_PTR_BYTES(rc);
        uint32_t ovf = VTOR_OVF_REF_BYTES(rc);
        uint8_t kl = 0U;
        const uint8_t *k = NULL;
        const uint8_t *r = NULL;
        /* pivot: empty key allowed, child reference at 1 + k */
        TK_CHECK_EQ_U(vtor_pack_internal_pivot(buf, sizeof buf, NULL, 0U, ref, rc), 1U + fat);
        TK_CHECK_EQ_U(buf[0], 0U);
        TK_CHECK_MEM(buf + 1, ref, fat);
        TK_CHECK(vtor_unpack_internal_pivot(buf, (uint16_t)(1U + fat), rc, &kl, &k, &r));
        TK_CHECK_EQ_U(kl, 0U);
        TK_CHECK(r == buf + 1);
        TK_CHECK_EQ_U(vtor_pack_internal_pivot(buf, sizeof buf, "pivot", 5U, ref, rc), 6U + fat);
        TK_CHECK(vtor_unpack_internal_pivot(buf, (uint16_t)(6U + fat), rc, &kl, &k, &r));
        TK_CHECK_EQ_U(kl, 5U);
        TK_CHECK(k == buf + 1 && memcmp(k, "pivot", 5U) == 0);
        TK_CHECK(r == buf + 6 && memcmp(r, ref, fat) == 0);
        TK_CHECK(!vtor_unpack_internal_pivot(buf, (uint16_t)(7U + fat), rc, &kl, &k, &r));
        TK_CHECK(!vtor_unpack_internal_pivot(buf, (uint16_t)(5U + fat), rc, &kl, &k, &r));
        TK_CHECK(!vtor_unpack_internal_pivot(buf, (uint16_t)fat, rc, &kl, &k, &r));
        TK_CHECK_EQ_U(vtor_pack_internal_pivot(buf, 5U + fat, "pivot", 5U, ref, rc), 0U);
        TK_CHECK_EQ_U(vtor_pack_internal_pivot(buf, sizeof buf, "pivot", 5U, NULL, rc), 0U);

        /* leaf insert with an overflow reference */
        TK_CHECK_EQ_U(vtor_pack_leaf_insert_ovf(buf, sizeof buf, "key", 3U, ref, rc), 4U + ovf);
        TK_CHECK_EQ_U(buf[0], 3U);
        TK_CHECK(vtor_unpack_leaf_insert_ovf(buf, (uint16_t)(4U + ovf), rc, &kl, &k, &r));
        TK_CHECK_EQ_U(kl, 3U);
        TK_CHECK(k == buf + 1 && memcmp(k, "key", 3U) == 0);
        TK_CHECK(r == buf + 4 && memcmp(r, ref, ovf) == 0);
        kl = 42U;
        TK_CHECK(!vtor_unpack_leaf_insert_ovf(buf, (uint16_t)(5U + ovf), rc, &kl, &k, &r));
        TK_CHECK(!vtor_unpack_leaf_insert_ovf(buf, (uint16_t)(3U + ovf), rc, &kl, &k, &r));
        TK_CHECK(!vtor_unpack_leaf_insert_ovf(buf, (uint16_t)ovf, rc, &kl, &k, &r));
        TK_CHECK_EQ_U(kl, 42U);
        TK_CHECK_EQ_U(vtor_pack_leaf_insert_ovf(buf, 3U + ovf, "key", 3U, ref, rc), 0U);
        TK_CHECK_EQ_U(vtor_pack_leaf_insert_ovf(buf, sizeof buf, "key", 3U, NULL, rc), 0U);
        /* a reference sized for another replica count does not add up */
        if (rc > 1U)
        {
            TK_CHECK(!vtor_unpack_leaf_insert_ovf(buf, (uint16_t)(4U + ovf), (uint8_t)(rc - 1U), &kl, &k, &r));
        }
    }
    /* with two replicas of 2-byte ids the empty-key pivot is 13 bytes */
    if (VTOR_DISK_BLOCK_ID_BYTES == 2U)
    {
        TK_CHECK_EQ_U(vtor_pack_internal_pivot(buf, sizeof buf, NULL, 0U, ref, 2U), 13U);
    }
}

static void test_codec_ovf_chunk(void)
{
    static uint8_t buf[VTOR_OVF_CHUNK_MAX_PAYLOAD];
    static uint8_t chunk[VTOR_BLOCK_SIZE];
    vtor_block_ref_t next;
    vtor_block_ref_t back;
    uint8_t packed[VTOR_BLOCK_REF_BYTES_MAX];
    uint8_t rc;
    unsigned i;
    for (i = 0; i < sizeof chunk; ++i)
    {
        chunk[i] = (uint8_t)(i * 7U);
    }
    memset(&next, 0, sizeof next);
    for (rc = 1U; rc <= VTOR_MAX_DATA_REPLICAS; ++rc)
    {
        uint32_t refb = VTOR_BLOCK_REF_BYTES(rc);
        const uint8_t *r = NULL;
        const uint8_t *c = NULL;
        uint16_t cl = 7U;
        uint16_t chunk_len = (uint16_t)(VTOR_OVF_CHUNK_MAX_PAYLOAD - VTOR_BLOCK_REF_BYTES_MAX);
        next.replicas[rc - 1U] = VTOR_BLOCK_COUNT - 1U;
        next.tag = 1000U + rc;
        TK_REQUIRE(vtor_block_ref_pack(&next, rc, packed) == refb);
        TK_CHECK_EQ_U(vtor_pack_ovf_chunk(buf, sizeof buf, packed, rc, chunk, chunk_len), refb + chunk_len);
        TK_CHECK(vtor_unpack_ovf_chunk(buf, (uint16_t)(refb + chunk_len), rc, &r, &c, &cl));
        TK_CHECK(r == buf);
        TK_CHECK(c == buf + refb);
        TK_CHECK_EQ_U(cl, chunk_len);
        TK_CHECK_MEM(c, chunk, chunk_len);
        vtor_block_ref_unpack(r, rc, &back);
        TK_CHECK(vtor_block_ref_eq(&next, &back, rc));
        /* exactly the reference: an empty chunk */
        TK_CHECK(vtor_unpack_ovf_chunk(buf, (uint16_t)refb, rc, &r, &c, &cl));
        TK_CHECK_EQ_U(cl, 0U);
        cl = 5U;
        TK_CHECK(!vtor_unpack_ovf_chunk(buf, (uint16_t)(refb - 1U), rc, &r, &c, &cl));
        TK_CHECK_EQ_U(cl, 5U);
        TK_CHECK_EQ_U(vtor_pack_ovf_chunk(buf, refb + chunk_len - 1U, packed, rc, chunk, chunk_len), 0U);
        TK_CHECK_EQ_U(vtor_pack_ovf_chunk(buf, sizeof buf, NULL, rc, chunk, 1U), 0U);
        TK_CHECK_EQ_U(vtor_pack_ovf_chunk(buf, sizeof buf, packed, rc, NULL, 0U), refb);
    }
}

static void test_codec_caps(void)
{
    TK_CHECK_EQ_U(VTOR_RECORD_PAYLOAD_CAP_(5U), 5U);
    TK_CHECK_EQ_U(VTOR_RECORD_PAYLOAD_CAP_(0x10000U), 0xFFFFU);
    TK_CHECK_EQ_U(VTOR_LEAF_DELETE_MAX_PAYLOAD, 1U + VTOR_BETREE_MAX_PIVOT_BYTES);
    TK_CHECK_EQ_U(VTOR_INTERNAL_PIVOT_MAX_PAYLOAD, 1U + VTOR_BETREE_MAX_PIVOT_BYTES + VTOR_FAT_PTR_BYTES_MAX);
    TK_CHECK(VTOR_LEAF_INSERT_MAX_PAYLOAD <= VTOR_RECORD_MAX_PAYLOAD);
    TK_CHECK(VTOR_OVF_CHUNK_MAX_PAYLOAD <= VTOR_RECORD_MAX_PAYLOAD);
    TK_CHECK_EQ_U(VTOR_BLOCK_RETIRED_PAYLOAD(2U), VTOR_BLOCK_REF_BYTES(2U) + 8U);
    TK_CHECK_EQ_U(VTOR_BLOCK_RETIRED_PAYLOAD_MAX, VTOR_BLOCK_REF_BYTES_MAX + 8U);
}

TK_MAIN(TK_CASE(test_crc_check_value), TK_CASE(test_crc_rfc3720_vectors), TK_CASE(test_crc_chaining_at_every_split),
        TK_CASE(test_crc_empty_returns_prev), TK_CASE(test_permutation_is_a_bijection),
        TK_CASE(test_permutation_matches_reference), TK_CASE(test_permutation_edges),
        TK_CASE(test_bad_block_bitmap), TK_CASE(test_block_ref_round_trip_every_count),
        TK_CASE(test_block_ref_known_bytes), TK_CASE(test_block_ref_null_and_physicals),
        TK_CASE(test_record_pack_and_walk), TK_CASE(test_record_header_round_trip),
        TK_CASE(test_record_crc_scope_layout), TK_CASE(test_record_bound_to_its_place),
        TK_CASE(test_record_replicas_differ_only_in_crc), TK_CASE(test_record_truncated_and_corrupt),
        TK_CASE(test_record_unknown_types_and_erased), TK_CASE(test_record_superblock_image),
        TK_CASE(test_record_walk_skips_to_next_page), TK_CASE(test_record_append_bounds),
        TK_CASE(test_crc_lanes_equal_single), TK_CASE(test_crc_lanes_every_length),
        TK_CASE(test_crc_lanes_numbered_equal_single), TK_CASE(test_crc_long_equals_single), TK_CASE(test_crc_rebase_equals_whole),
        TK_CASE(test_record_runs_match_single_steps),
        TK_CASE(test_record_runs_resume_after_damage), TK_CASE(test_record_runs_refuse_what_the_step_refuses),
        TK_CASE(test_record_runs_split_by_markers),
        TK_CASE(test_record0_with_prefix_equals_step), TK_CASE(test_record_runs_superblock_block),
        TK_CASE(test_record_sealed_runs_equal_appends),
        TK_CASE(test_codec_leaf_insert), TK_CASE(test_codec_leaf_insert_limits), TK_CASE(test_codec_leaf_delete),
        TK_CASE(test_codec_key_ref_payloads), TK_CASE(test_codec_ovf_chunk), TK_CASE(test_codec_caps))
