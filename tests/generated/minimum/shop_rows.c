/* examples/shop.vtor at its smallest block count: one row in every table. */
#include <string.h>

#include "min_step.h"
#include "testkit.h"

static vtor_status_t insert_customer(vtor_txn_t *txn, void *ctx)
{
    vtor_customers_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 1U;
    /* Both text columns are filled to the last byte with no NUL, giving the row its largest size. */
    memset(r.email, 'e', sizeof(r.email));
    memset(r.name, 'n', sizeof(r.name));
    return vtor_customers_insert(txn, &r);
}

static vtor_status_t insert_coupon(vtor_txn_t *txn, void *ctx)
{
    vtor_coupons_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.code = 5U;
    r.customer_id = 1U;
    return vtor_coupons_insert(txn, &r);
}

static vtor_status_t insert_order(vtor_txn_t *txn, void *ctx)
{
    vtor_orders_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 2U;
    r.customer_id = 1U;
    r.placed_at = 1000U;
    /* The order points at coupon 5 as well as customer 1, so both rows have to exist before this
       insert. */
    r.coupon_code = 5U;
    return vtor_orders_insert(txn, &r);
}

static vtor_status_t insert_item(vtor_txn_t *txn, void *ctx)
{
    vtor_order_items_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 3U;
    r.order_id = 2U;
    r.sku = 77U;
    r.quantity = 1U;
    return vtor_order_items_insert(txn, &r);
}

/* Array order is insert order: a coupon names a customer, an order names both, and an item names
   order 2, so no entry can move ahead of the ones it refers to. */
static const min_step_t min_steps[] = {
    {"Customers", insert_customer}, {"Coupons", insert_coupon}, {"Orders", insert_order}, {"OrderItems", insert_item}};

/* Runs on the live handle after the separate transactions and again after each reopen; its keys
   repeat the literals of the insert functions and must change with them. */
static vtor_status_t min_check(vtor_txn_t *txn, void *ctx)
{
    vtor_customers_row_t c;
    vtor_coupons_row_t k;
    vtor_orders_row_t o;
    vtor_order_items_row_t i;
    (void)ctx;
    TK_CHECK_EQ(vtor_customers_get(txn, 1U, &c), VTOR_OK);
    TK_CHECK_EQ(vtor_coupons_get(txn, 5U, &k), VTOR_OK);
    TK_CHECK_EQ(vtor_orders_get(txn, 2U, &o), VTOR_OK);
    TK_CHECK_EQ(o.coupon_code, 5U);
    TK_CHECK_EQ(vtor_order_items_get(txn, 3U, &i), VTOR_OK);
    TK_CHECK_EQ(i.sku, 77U);
    return VTOR_OK;
}

#include "minimum_rows.h"
