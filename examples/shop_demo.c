/* Formats a database on RAM, stores a customer and two orders in one write
 * transaction, sets the customer's credit with a named write query, reads
 * the customer back, and runs two of the schema's named SELECT queries: the
 * customer by e-mail and the customer's first orders.
 *   vantorel examples/shop.vtor --block-count 256 --yes -o gen
 *   cc -std=c11 -I gen examples/shop_demo.c gen/vtor_*.c -o shop_demo */
#include <stdio.h>
#include <string.h>
#include "vtor.h"

static uint8_t ram[VTOR_PHYSICAL_BLOCK_COUNT][VTOR_PHYSICAL_BLOCK_SIZE]; /* the "flash" */

static vtor_status_t ram_read(uint64_t b, uint32_t off, void *buf, uint32_t len, void *ctx)
{
    (void)ctx;
    if (b >= VTOR_PHYSICAL_BLOCK_COUNT || off > sizeof ram[0] || len > sizeof ram[0] - off) return VTOR_ERR_IO;
    memcpy(buf, &ram[b][off], len);
    return VTOR_OK;
}
static vtor_status_t ram_write(uint64_t b, uint32_t off, const void *data, uint32_t len, void *ctx)
{
    (void)ctx;
    if (b >= VTOR_PHYSICAL_BLOCK_COUNT || off > sizeof ram[0] || len > sizeof ram[0] - off) return VTOR_ERR_IO;
    memcpy(&ram[b][off], data, len);
    return VTOR_OK;
}
static vtor_status_t ram_erase(uint64_t b, void *ctx)
{
    (void)ctx;
    if (b >= VTOR_PHYSICAL_BLOCK_COUNT) return VTOR_ERR_IO;
    memset(ram[b], 0xFF, sizeof ram[b]); /* erased flash reads 0xFF */
    return VTOR_OK;
}

static vtor_status_t place_orders(vtor_txn_t *txn, void *ctx) /* commits all or nothing */
{
    vtor_customers_row_t c = {.id = 1, .email = "ada@example.com", .name = "Ada", .credit_cents = 2500};
    vtor_status_t st = vtor_customers_insert(txn, &c);
    (void)ctx;
    for (int i = 0; i < 2 && st == VTOR_OK; i++)
    {
        vtor_orders_row_t o = {.id = 0 /* next automatic key */, .customer_id = 1, .placed_at = 20 - 10 * i,
                               .total_cents = 1299 + 100 * i};
        vtor_orders_set_null_coupon_code(&o);
        st = vtor_orders_insert(txn, &o);
    }
    if (st == VTOR_OK) st = vtor_query_set_credit(txn, 4200, 1); /* UPDATE ... WHERE Id = 1 */
    return st; /* anything but VTOR_OK rolls the transaction back */
}

static vtor_status_t run_queries(vtor_txn_t *txn, void *ctx) /* iterators live on the stack */
{
    vtor_query_customer_by_email_iter_t who;
    vtor_query_customer_by_email_row_t c;
    vtor_query_first_orders_iter_t first;
    vtor_query_first_orders_row_t o;
    vtor_status_t st = vtor_query_customer_by_email_open(txn, "ada@example.com", &who);
    if (st == VTOR_OK && (st = vtor_query_customer_by_email_next(txn, &who, &c)) == VTOR_OK)
        printf("ada@example.com is customer %u, %.*s\n", (unsigned)c.id, (int)sizeof c.name,
               c.name_is_null ? "(no name)" : c.name);
    if (st == VTOR_OK) st = vtor_query_first_orders_open(txn, 1, &first);
    while (st == VTOR_OK && (st = vtor_query_first_orders_next(txn, &first, &o)) == VTOR_OK)
    {
        printf("order %u placed at %llu: %lld cents\n", (unsigned)o.id, (unsigned long long)o.placed_at,
               (long long)o.total_cents); /* o.total_cents_is_null tells a NULL total */
        ++*(int *)ctx;
    }
    return st == VTOR_DONE ? VTOR_OK : st; /* VTOR_DONE: no more rows */
}

int main(void)
{
    static vtor_db_t db; /* every buffer the runtime uses; it allocates nothing */
    vtor_customers_row_t c;
    int orders = 0;
    if (vtor_format(&db, ram_read, ram_erase, ram_write, NULL, NULL, 0x5A0D) != VTOR_OK ||
        vtor_transaction_write(&db, place_orders, NULL) != VTOR_OK ||
        vtor_customers_get_auto(&db, 1, &c) != VTOR_OK)
        return 1;
    printf("customer %u: %s <%s>, %lld cents\n", (unsigned)c.id, c.name, c.email, (long long)c.credit_cents);
    return vtor_transaction_read(&db, run_queries, &orders) == VTOR_OK && orders == 2 ? 0 : 1;
}
