/* An application that includes only vtor.h: the public types, row structs
 * and null-bit macros are usable, and the handle has a fixed size. */
#include "vtor.h"

int vtor_headers_runtime_probe(void);

static vtor_status_t count_rows(vtor_txn_t *txn, void *user_ctx)
{
    (void)txn;
    ++*(uint32_t *)user_ctx;
    return VTOR_OK;
}

int main(void)
{
    static vtor_db_t db;
    vtor_sensors_row_t s = {0};
    vtor_readings_row_t r = {0};
    uint32_t n = 0;
    vtor_txn_t txn = {&db, &db.superblock};
    vtor_txn_fn fn = count_rows;

    vtor_sensors_set_null_name(&s);
    vtor_readings_set_null_payload(&r);
    vtor_readings_clear_null_sensor_id(&r);
    if (!vtor_sensors_is_null_name(&s) || vtor_sensors_is_null_gain(&s))
    {
        return 1;
    }
    if (!vtor_readings_is_null_payload(&r) || sizeof r.payload != 40U || sizeof s.calibration != 8U)
    {
        return 2;
    }
    if (fn(&txn, &n) != VTOR_OK || n != 1U || VTOR_TABLE_NONE != 0xFFFFu)
    {
        return 3;
    }
    return vtor_headers_runtime_probe();
}
