/* The code of an older version of the init test's schema, against the
 * databases of both versions. Built from the older schema's generated code,
 * it formats a device of the init test's geometry, commits a few rows and
 * saves the medium to older-schema.img beside the test directories; the init
 * test opens that image with the newer schema's code and refuses it. The
 * other way round, it opens newer-schema.img, which the init test saves, and
 * must refuse it as a database of another schema, not as a damaged one: the
 * newer image is longer than any this code writes. */
#include "vtor_runtime.c"
#include "vtor_tables.c"

#include <stdio.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define OLDER_DB_ID UINT64_C(0x01DE5C4E4A000016)

static flashsim_t older_sim;
static vtor_db_t older_db;

static vtor_status_t put_rows(vtor_txn_t *txn, void *user)
{
    uint16_t d;
    (void)user;
    for (d = 1U; d <= 3U; d++)
    {
        vtor_device_row_t dev = {d, 1000U + d};
        vtor_event_row_t ev = {d, d, 77U * d};
        vtor_status_t st = vtor_device_insert(txn, &dev);
        if (st == VTOR_OK)
        {
            st = vtor_event_insert(txn, &ev);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void test_write_the_older_database(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(16U);
    vtor_device_row_t got;
    TK_REQUIRE(flashsim_init(&older_sim, &cfg) == FLASHSIM_OK);
    TK_REQUIRE(vtor_format(&older_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &older_sim, NULL,
                           OLDER_DB_ID) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&older_db, put_rows, NULL) == VTOR_OK);
    /* This code opens what it wrote. */
    memset(&older_db, 0, sizeof older_db);
    TK_REQUIRE(vtor_init(&older_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &older_sim, NULL) ==
               VTOR_OK);
    TK_CHECK_EQ(vtor_device_get_auto(&older_db, 2U, &got), VTOR_OK);
    TK_CHECK_EQ(got.serial, 1002U);
    TK_CHECK_EQ(flashsim_save(&older_sim, "../older-schema.img"), FLASHSIM_OK);
    flashsim_destroy(&older_sim);
}

static void test_newer_schema_database_is_refused(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(16U);
    vtor_block_ref_t ref;
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint64_t before;
    TK_REQUIRE(flashsim_init(&older_sim, &cfg) == FLASHSIM_OK);
    TK_REQUIRE(flashsim_load(&older_sim, "../newer-schema.img") == FLASHSIM_OK);
    before = flashsim_mutations(&older_sim);
    memset(&older_db, 0, sizeof older_db);
    TK_CHECK_EQ(vtor_init(&older_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &older_sim, NULL),
                VTOR_ERR_SCHEMA);
    TK_CHECK(older_db.init_magic != VTOR_INIT_MAGIC);
    /* The image is longer than this code's read buffer: the refusal comes
     * from its header, not from decoding it. */
    memset(&ref, 0, sizeof ref);
    for (ref.replicas[0] = 0U; ref.replicas[0] < (uint64_t)VTOR_SB_TOTAL; ref.replicas[0]++)
    {
        if (vtor_cache_read_record(&older_db.rcache, &ref, 1U, VTOR_OWNER_SB, 0U, &type, NULL, 0U, &len, NULL) ==
                VTOR_CACHE_OK &&
            type == (uint8_t)VTOR_REC_SB_INIT)
        {
            break;
        }
    }
    TK_CHECK(len > (uint32_t)VTOR_SB_DISK_BYTES);
    /* Refused again, and nothing was written. */
    memset(&older_db, 0, sizeof older_db);
    TK_CHECK_EQ(vtor_init(&older_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &older_sim, NULL),
                VTOR_ERR_SCHEMA);
    TK_CHECK_EQ_U(flashsim_mutations(&older_sim), before);
    flashsim_destroy(&older_sim);
}

TK_MAIN(TK_CASE(test_write_the_older_database), TK_CASE(test_newer_schema_database_is_refused))
