/* fit_bench.c's rows for bench.vtor: table tagged (two indexes), stored
 * twice as the configuration below the figures says. */
#define FIT_SCHEMA_NAME "bench/bench.vtor + ALTER TABLE tagged REPLICAS 2"
#define FIT_COMMIT_TABLE "rows and commits in tagged (2 replicas, indexes on reading and label)"
#define FIT_TABLE_ITER_T vtor_tagged_iter_t
/* fit_ram.c takes only the names above: it measures types, and runs nothing. */
#ifndef FIT_NAMES_ONLY

static void fit_tagged_row(uint32_t key, uint32_t version, vtor_tagged_row_t *row)
{
    char label[9];
    memset(row, 0, sizeof *row);
    row->id = key;
    row->reading = (int32_t)((key * 7U + version * 1000003U) % 100000U);
    snprintf(label, sizeof label, "%08x", (unsigned)key);
    memcpy(row->label, label, sizeof row->label);
}

static vtor_status_t fit_setup(vtor_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return VTOR_OK;
}

static vtor_status_t fit_fill_row(vtor_txn_t *txn, uint32_t key)
{
    vtor_tagged_row_t row;
    fit_tagged_row(key, 0U, &row);
    return vtor_tagged_insert(txn, &row);
}

static vtor_status_t fit_insert_one(vtor_txn_t *txn, uint32_t key)
{
    return fit_fill_row(txn, key);
}

/* A new reading: the row moves in the index on reading. */
static vtor_status_t fit_update_indexed(vtor_txn_t *txn, uint32_t key, uint32_t version)
{
    vtor_tagged_row_t row;
    fit_tagged_row(key, version, &row);
    return vtor_tagged_update(txn, &row);
}
#endif
