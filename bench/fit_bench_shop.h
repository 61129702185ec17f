/* fit_bench.c's rows for examples/shop.vtor: the database is filled with
 * orders of one customer; the commits insert customers (2 replicas) and
 * change their e-mail address (a unique index). */
#define FIT_SCHEMA_NAME "examples/shop.vtor"
#define FIT_COMMIT_TABLE "rows in Orders; commits in Customers (2 replicas, unique index on Email)"
#define FIT_TABLE_ITER_T vtor_orders_iter_t
/* fit_ram.c takes only the names above: it measures types, and runs nothing. */
#ifndef FIT_NAMES_ONLY

static void fit_customer_row(uint32_t key, uint32_t version, vtor_customers_row_t *row)
{
    char email[40];
    memset(row, 0, sizeof *row);
    row->id = key;
    snprintf(email, sizeof email, "c%u.%u@example.com", (unsigned)key, (unsigned)version);
    memcpy(row->email, email, sizeof row->email < sizeof email ? sizeof row->email : sizeof email);
    memcpy(row->name, "Customer", 8U);
    row->credit_cents = (int64_t)key;
}

static vtor_status_t fit_setup(vtor_txn_t *txn, void *ctx)
{
    vtor_customers_row_t row;
    (void)ctx;
    fit_customer_row(1U, 0U, &row);
    return vtor_customers_insert(txn, &row);
}

static vtor_status_t fit_fill_row(vtor_txn_t *txn, uint32_t key)
{
    vtor_orders_row_t row;
    memset(&row, 0, sizeof row);
    row.id = key;
    row.customer_id = 1U;
    row.placed_at = (uint64_t)key * 60U;
    row.total_cents = (int64_t)key;
    vtor_orders_set_null_coupon_code(&row);
    return vtor_orders_insert(txn, &row);
}

static vtor_status_t fit_insert_one(vtor_txn_t *txn, uint32_t key)
{
    vtor_customers_row_t row;
    fit_customer_row(key, 0U, &row);
    return vtor_customers_insert(txn, &row);
}

static vtor_status_t fit_update_indexed(vtor_txn_t *txn, uint32_t key, uint32_t version)
{
    vtor_customers_row_t row;
    fit_customer_row(key, version, &row);
    return vtor_customers_update(txn, &row);
}
#endif
