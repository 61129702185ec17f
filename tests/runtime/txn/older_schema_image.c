/* Writes the database of an older version of the init test's schema: this
 * program is built from the older schema's generated code, formats a device
 * of the init test's geometry, commits a few rows and saves the medium to
 * older-schema.img beside the test directories. The init test opens that
 * image with the newer schema's code. */
#include "vtor_runtime.c"
#include "runtime_standins.h"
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

TK_MAIN(TK_CASE(test_write_the_older_database))
