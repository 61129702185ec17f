/* The whole generated runtime of the schema, compiled into the test (so that
 * the static row codec is reachable), opened through the public API:
 * vtor_format on a fresh simulated device, vtor_init for a restart, and the
 * runtime's own write and read transactions. Include first. */
#ifndef ROWS_DB_H
#define ROWS_DB_H

#include <string.h>

#include "vtor_block.c"
#include "vtor_runtime.c"
#include "vtor_tables.c"

#include "flashsim.h"
#include "flashsim_vtor.h"

#define ROWS_DB_ID UINT64_C(0x50775D1FF0000012)

static vtor_db_t rows_db;
static flashsim_t rows_sim;
static bool rows_sim_live;

typedef void (*rows_corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                                   uint8_t replica_idx, void *ctx);

/* The device the database runs on. */
static inline flashsim_t *rows_dev(void)
{
    return &rows_sim;
}

/* A fresh device of the generated geometry, formatted. */
static inline vtor_status_t rows_format(rows_corruption_fn cfn, uint64_t seed)
{
    flashsim_config_t cfg = flashsim_vtor_config(seed);
    if (rows_sim_live)
    {
        flashsim_destroy(&rows_sim);
    }
    memset(&rows_sim, 0, sizeof(rows_sim));
    if (flashsim_init(&rows_sim, &cfg) != FLASHSIM_OK)
    {
        return VTOR_ERR_IO;
    }
    rows_sim_live = true;
    memset(&rows_db, 0, sizeof(rows_db));
    return vtor_format(&rows_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &rows_sim, cfn,
                       ROWS_DB_ID);
}

/* The handle opened again on the same device: a restart, an empty cache. */
static inline vtor_status_t rows_open(rows_corruption_fn cfn)
{
    memset(&rows_db, 0, sizeof(rows_db));
    return vtor_init(&rows_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &rows_sim, cfn);
}

#endif /* ROWS_DB_H */
