/* A record read into a smaller buffer tells the caller it was cut, and key
 * lengths read from the medium are checked wherever they are unpacked. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)
#define BASE 40U

static void test_short_buffer_is_reported(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint8_t payload[10];
        uint8_t out[16];
        uint32_t len = 0U;
        uint8_t type = 0U;
        uint64_t seq = 0U;
        vtor_block_ref_t ref = fx_ref(1U, BASE, 3U);
        fx_open(media[m]);
        fx_payload(payload, sizeof payload, 0U, 9U);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, OWNER) == VTOR_CACHE_OK);
        TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 1U, OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, payload,
                                            sizeof payload, 3U, NULL) == VTOR_CACHE_OK);
        memset(out, 0xAA, sizeof out);
        TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, OWNER, 0U, &type, out, 4U, &len, &seq),
                    VTOR_CACHE_ERR_TRUNCATED);
        TK_CHECK_EQ_U(len, 10U);
        TK_CHECK_EQ(type, VTOR_REC_COMMIT_MARKER);
        TK_CHECK_EQ_U(seq, 3U);
        TK_CHECK_MEM(out, payload, 4U);
        TK_CHECK_EQ(out[4], 0xAA);
        /* Without a length output the cut is still reported. */
        TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, OWNER, 0U, NULL, out, 9U, NULL, NULL),
                    VTOR_CACHE_ERR_TRUNCATED);
        /* A buffer that fits, or no payload wanted at all, is a plain read. */
        TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, OWNER, 0U, NULL, out, 10U, &len, NULL),
                    VTOR_CACHE_OK);
        TK_CHECK_MEM(out, payload, 10U);
        TK_CHECK_EQ(vtor_cache_read_record(&fx_db.rcache, &ref, 1U, OWNER, 0U, &type, NULL, 0U, &len, &seq),
                    VTOR_CACHE_OK);
    }
}

/* Payloads whose lengths add up but whose key is longer than a tree key can
 * be are refused by every unpack function. */
static void test_overlong_keys_are_refused(void)
{
    uint8_t p[128];
    uint8_t klen = 0U;
    uint16_t vlen = 0U;
    const uint8_t *key = NULL;
    const uint8_t *val = NULL;
    const uint8_t *ref = NULL;
    const uint32_t k = VTOR_BETREE_MAX_PIVOT_BYTES + 1U;
    const uint32_t refb = VTOR_OVF_REF_BYTES(2U);
    const uint32_t fat = VTOR_FAT_PTR_BYTES(2U);
    memset(p, 0x41, sizeof p);
    p[0] = (uint8_t)k;
    p[1] = 2U;
    p[2] = 0U;
    TK_CHECK(!vtor_unpack_leaf_insert(p, (uint16_t)(3U + k + 2U), &klen, &key, &vlen, &val));
    TK_CHECK(!vtor_unpack_leaf_delete(p, (uint16_t)(1U + k), &klen, &key));
    TK_CHECK(!vtor_unpack_leaf_insert_ovf(p, (uint16_t)(1U + k + refb), 2U, &klen, &key, &ref));
    TK_CHECK(!vtor_unpack_internal_pivot(p, (uint16_t)(1U + k + fat), 2U, &klen, &key, &ref));
    /* The longest key a tree holds still unpacks. */
    p[0] = (uint8_t)(k - 1U);
    TK_CHECK(vtor_unpack_leaf_insert(p, (uint16_t)(3U + k - 1U + 2U), &klen, &key, &vlen, &val));
    TK_CHECK(vtor_unpack_leaf_delete(p, (uint16_t)k, &klen, &key));
    TK_CHECK(vtor_unpack_leaf_insert_ovf(p, (uint16_t)(k + refb), 2U, &klen, &key, &ref));
    TK_CHECK(vtor_unpack_internal_pivot(p, (uint16_t)(k + fat), 2U, &klen, &key, &ref));
}

TK_MAIN(TK_CASE(test_short_buffer_is_reported), TK_CASE(test_overlong_keys_are_refused))
