/* Dropping or invalidating a cache slot never discards records appended and
 * not yet written, and an invalidation that cannot take the cache lock says
 * that it did nothing. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"

#define OWNER VTOR_OWNER_TABLE(0U)
#define BASE 40U

/* A tree record that stays pending in program-page builds. */
static void append_leaf(const vtor_block_ref_t *ref, uint32_t i)
{
    uint8_t key[2] = {(uint8_t)i, 0x11U};
    uint8_t val[12];
    uint8_t payload[32];
    uint16_t len;
    fx_payload(val, sizeof val, i, 5U);
    len = vtor_pack_leaf_insert(payload, sizeof payload, key, 2U, val, sizeof val);
    TK_REQUIRE(len > 0U);
    TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, ref, 2U, OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, payload, len, 4U,
                                        NULL) == VTOR_CACHE_OK);
}

static void test_invalidate_writes_pending_records_first(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint32_t count = 0U;
        vtor_block_ref_t ref = fx_ref(2U, BASE, 4U);
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        append_leaf(&ref, 0U);
        append_leaf(&ref, 1U);
        TK_CHECK_EQ(vtor_cache_invalidate(&fx_db.rcache, BASE), VTOR_CACHE_OK);
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(count, 2U);
        TK_CHECK_EQ_U(fx_replica_records(BASE, OWNER), 2U);
        TK_CHECK_EQ_U(fx_replica_records(BASE + 1U, OWNER), 2U);
        /* Appends go on after the reload. */
        append_leaf(&ref, 2U);
        TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(fx_replica_records(BASE + 1U, OWNER), 3U);
    }
}

/* A slot found under another owner is dropped for a fresh load; its pending
 * records reach the medium first. A read does not write them (only the writer
 * programs its pages): it is refused as busy, and goes through once the
 * writer's seal wrote them. */
static void test_owner_change_writes_pending_records_first(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint32_t count = 0U;
        vtor_block_ref_t ref = fx_ref(2U, BASE, 4U);
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        append_leaf(&ref, 0U);
        if (VTOR_PROGRAM_PAGE_SIZE > 0U)
        {
            TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, VTOR_OWNER_INDEX(0U), &count),
                        VTOR_CACHE_ERR_BUSY);
            TK_CHECK_EQ_U(fx_replica_records(BASE, OWNER), 0U);
            TK_CHECK_EQ(vtor_cache_seal_all_dirty_(&fx_db.rcache), VTOR_CACHE_OK);
        }
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, VTOR_OWNER_INDEX(0U), &count), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(count, 0U);
        TK_CHECK_EQ_U(fx_replica_records(BASE, OWNER), 1U);
    }
}

static void test_invalidate_reports_a_busy_lock(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint32_t count = 0U;
        vtor_block_ref_t ref = fx_ref(2U, BASE, 4U);
        fx_open(media[m]);
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK);
        append_leaf(&ref, 0U);
#ifdef VTOR_TEST_LOCK_NONE
        TK_REQUIRE(VTOR_RCACHE_LOCK_ACQUIRE(&fx_db.rcache));
        TK_CHECK_EQ(vtor_cache_invalidate(&fx_db.rcache, BASE), VTOR_CACHE_ERR_BUSY);
        VTOR_RCACHE_LOCK_RELEASE(&fx_db.rcache);
        TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, BASE) != NULL); /* still cached */
#endif
        TK_CHECK_EQ(vtor_cache_invalidate(&fx_db.rcache, BASE), VTOR_CACHE_OK);
        TK_CHECK(vtor_cache_find_slot_(&fx_db.rcache, BASE) == NULL);
        TK_CHECK_EQ(vtor_cache_invalidate(&fx_db.rcache, BASE + 7U), VTOR_CACHE_OK); /* nothing cached: nothing to do */
        TK_CHECK_EQ(vtor_cache_invalidate(NULL, BASE), VTOR_CACHE_ERR_PARAM);
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count), VTOR_CACHE_OK);
        TK_CHECK_EQ_U(count, 1U);
    }
}

TK_MAIN(TK_CASE(test_invalidate_writes_pending_records_first), TK_CASE(test_owner_change_writes_pending_records_first),
        TK_CASE(test_invalidate_reports_a_busy_lock))
