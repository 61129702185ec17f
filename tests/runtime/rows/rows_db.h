/* The whole generated runtime of the schema, compiled into the test (so that
 * the static row codec is reachable), on the tree tests' harness: its format,
 * restart, commit and rollback stand in for the runtime's own. Every table of
 * a schema used here has the harness's replica count, 2. Include first. */
#ifndef ROWS_DB_H
#define ROWS_DB_H

#include <string.h>

#include "vtor_block.c"
#include "vtor_runtime.c"

/* The tables (and the tests) open transactions through the harness. */
#include "../tree/harness_txn.h"

#include "vtor_tables.c"

#define rows_db th_db

typedef void (*rows_corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                                   uint8_t replica_idx, void *ctx);

/* The device the database runs on. */
static inline flashsim_t *rows_dev(void)
{
    return th_dev;
}

/* A fresh device, formatted. */
static inline vtor_status_t rows_format(rows_corruption_fn cfn, uint64_t seed)
{
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, seed);
    th_db.corruption_fn = cfn;
    return VTOR_OK;
}

/* The handle opened again on the same device: a restart, an empty cache. */
static inline vtor_status_t rows_open(rows_corruption_fn cfn)
{
    vtor_status_t st = th_mount();
    th_db.corruption_fn = cfn;
    return st;
}

#endif /* ROWS_DB_H */
