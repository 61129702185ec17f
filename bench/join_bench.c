/* Join benchmark on a RAM device: 10,000 orders of 10 customers, 100,000
 * items (10 per order) and 100 item kinds, then five joins of
 * join_bench.vtor, side by side in one run with SQLite on a RAM file (WAL,
 * synchronous NORMAL, the same rows and indexes, a prepared statement of the
 * same SQL):
 * - CustomerItems / CustomerItemsLeft: the 1,000 orders of one customer, each
 *   with its 10 items (INNER as the planner orders it; LEFT keeps the orders
 *   outer: an index nested loop of 1,000 outer rows x 10 inner rows);
 * - CustomerTotals: the LEFT join grouped by order, COUNT(*) and SUM (every
 *   order has items: the INNER join's groups, with the orders outer);
 * - ItemWeights: every item with its kind, on a column no index holds (a
 *   hash join);
 * - OrderItems: every order with its items (a merge join).
 * A program, not a test: it prints each figure, the ratio of this runtime's
 * rate to SQLite's, and the size of each query's iterator.
 * JOIN_BENCH_ONLY=<n> (0-based) runs only the n-th figure, for a profiler
 * (valgrind --tool=callgrind --toggle-collect=<its vt_ function>). */
#include "vtor.h"

#include "bench_common.h"
#include "bench_sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ORDERS 10000U
#define ITEMS 100000U
#define KINDS 100U
#define CUSTOMERS 10U

static void make_order(uint32_t i, vtor_orders_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->customer = i % CUSTOMERS;
    r->total = (int32_t)(bench_mix(i) % 100000U);
}

static void make_item(uint32_t i, vtor_item_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->order_id = (i - 1U) / 10U + 1U;
    r->kind = bench_mix(i ^ 0x51ED27U) % KINDS;
    r->qty = (int32_t)(bench_mix(i + 3U) % 1000U);
}

static void make_kind(uint32_t i, vtor_kind_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = i;
    r->code = i - 1U;
    r->weight = (int32_t)(bench_mix(i * 7U) % 500U);
}

/* ---- This runtime on a RAM device ------------------------------------------------ */

static vtor_db_t db;

static vtor_status_t vt_load_fn(vtor_txn_t *txn, void *ctx)
{
    uint32_t first = *(const uint32_t *)ctx;
    for (uint32_t i = first; i < first + BENCH_LOAD_BATCH && i <= ITEMS; i++)
    {
        vtor_status_t st = VTOR_OK;
        if (i <= KINDS)
        {
            vtor_kind_row_t k;
            make_kind(i, &k);
            st = vtor_kind_insert(txn, &k);
        }
        if (st == VTOR_OK && i <= ORDERS)
        {
            vtor_orders_row_t o;
            make_order(i, &o);
            st = vtor_orders_insert(txn, &o);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    for (uint32_t i = first; i < first + BENCH_LOAD_BATCH && i <= ITEMS; i++)
    {
        vtor_item_row_t it;
        make_item(i, &it);
        vtor_status_t st = vtor_item_insert(txn, &it);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* Runs a query once per run (n), opened with the argument list args, and
 * adds what value reads of each row to the tally. */
#define VT_QUERY_RUNS(query, args, value)                                                                     \
    static vtor_status_t vt_##query(vtor_txn_t *txn, void *ctx)                                               \
    {                                                                                                         \
        bench_tally_t *t = (bench_tally_t *)ctx;                                                              \
        vtor_query_##query##_iter_t it;                                                                       \
        for (uint32_t n = 0; n < t->runs; n++)                                                                \
        {                                                                                                     \
            vtor_status_t st = vtor_query_##query##_open args;                                                \
            BENCH_DRAIN(query, txn, it, st, row, {                                                            \
                t->rows++;                                                                                    \
                t->sum += (value);                                                                            \
            });                                                                                               \
        }                                                                                                     \
        return VTOR_OK;                                                                                       \
    }

VT_QUERY_RUNS(customer_items, (txn, n % CUSTOMERS, &it), (int64_t)row.id + row.qty)
VT_QUERY_RUNS(customer_items_left, (txn, n % CUSTOMERS, &it), (int64_t)row.id + row.qty)
VT_QUERY_RUNS(customer_totals, (txn, n % CUSTOMERS, &it), (int64_t)row.id + row.n + row.qty)
VT_QUERY_RUNS(item_weights, (txn, &it), (int64_t)row.id + row.qty + row.weight)
VT_QUERY_RUNS(order_items, (txn, &it), (int64_t)row.id + row.total + row.qty)

/* ---- SQLite on a RAM file ------------------------------------------------------------ */

static void sq_load(void)
{
    sq_open();
    sq_exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER NOT NULL, total INTEGER NOT NULL)");
    sq_exec("CREATE INDEX orders_by_customer ON orders (customer)");
    sq_exec("CREATE TABLE item (id INTEGER PRIMARY KEY, order_id INTEGER NOT NULL REFERENCES orders(id), "
            "kind INTEGER NOT NULL, qty INTEGER NOT NULL)");
    sq_exec("CREATE INDEX item_by_order ON item (order_id)");
    sq_exec("CREATE TABLE kind (id INTEGER PRIMARY KEY, code INTEGER NOT NULL, weight INTEGER NOT NULL)");
    sqlite3_stmt *io = sq_prep("INSERT INTO orders VALUES (?, ?, ?)");
    sqlite3_stmt *ii = sq_prep("INSERT INTO item VALUES (?, ?, ?, ?)");
    sqlite3_stmt *ik = sq_prep("INSERT INTO kind VALUES (?, ?, ?)");
    sq_exec("BEGIN");
    for (uint32_t i = 1U; i <= ITEMS; i++)
    {
        if (i <= KINDS)
        {
            vtor_kind_row_t k;
            make_kind(i, &k);
            sqlite3_bind_int64(ik, 1, k.id);
            sqlite3_bind_int64(ik, 2, k.code);
            sqlite3_bind_int64(ik, 3, k.weight);
            sq_step_done(ik, "sqlite insert kind", 0);
        }
        if (i <= ORDERS)
        {
            vtor_orders_row_t o;
            make_order(i, &o);
            sqlite3_bind_int64(io, 1, o.id);
            sqlite3_bind_int64(io, 2, o.customer);
            sqlite3_bind_int64(io, 3, o.total);
            sq_step_done(io, "sqlite insert order", 0);
        }
        vtor_item_row_t it;
        make_item(i, &it);
        sqlite3_bind_int64(ii, 1, it.id);
        sqlite3_bind_int64(ii, 2, it.order_id);
        sqlite3_bind_int64(ii, 3, it.kind);
        sqlite3_bind_int64(ii, 4, it.qty);
        sq_step_done(ii, "sqlite insert item", 0);
    }
    sq_exec("COMMIT");
    sq_exec("ANALYZE");
    sqlite3_finalize(io);
    sqlite3_finalize(ii);
    sqlite3_finalize(ik);
}

/* The customer n % CUSTOMERS, of the queries that have a parameter. */
static void sq_bind_customer(sqlite3_stmt *q, uint32_t n)
{
    sqlite3_bind_int64(q, 1, n % CUSTOMERS);
}

/* Every column of every row read; the columns' sum is the tally. */
SQ_RATE(sq_rate, (void)0, SQ_TALLY_COLUMNS(q, t, columns))

/* ---- the figures ------------------------------------------------------------------- */

int main(void)
{
    const char *dir = sq_place("join_bench");
    const bench_query_t cases[] = {
        {"1,000 orders x 10 items (INNER)", vt_customer_items,
         "SELECT o.id, i.qty FROM orders o JOIN item i ON i.order_id = o.id WHERE o.customer = ?", sq_bind_customer,
         100U, sizeof(vtor_query_customer_items_iter_t)},
        {"1,000 orders x 10 items (LEFT)", vt_customer_items_left,
         "SELECT o.id, i.qty FROM orders o LEFT JOIN item i ON i.order_id = o.id WHERE o.customer = ?",
         sq_bind_customer, 100U, sizeof(vtor_query_customer_items_left_iter_t)},
        {"GROUP BY order over the LEFT join", vt_customer_totals,
         "SELECT o.id, COUNT(*) AS n, SUM(i.qty) AS qty FROM orders o LEFT JOIN item i ON i.order_id = o.id "
         "WHERE o.customer = ? GROUP BY o.id",
         sq_bind_customer, 100U, sizeof(vtor_query_customer_totals_iter_t)},
        {"items x kinds (hash join)", vt_item_weights,
         "SELECT i.id, i.qty, k.weight FROM item i JOIN kind k ON k.code = i.kind", NULL, 10U,
         sizeof(vtor_query_item_weights_iter_t)},
        {"orders x items (merge join)", vt_order_items,
         "SELECT o.id, o.total, i.qty FROM orders o JOIN item i ON i.order_id = o.id", NULL, 10U,
         sizeof(vtor_query_order_items_iter_t)},
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);
    bench_figure_t fig[8];

    const char *only_env = getenv("JOIN_BENCH_ONLY");
    size_t only = only_env != NULL ? (size_t)strtoul(only_env, NULL, 10) : ncases;

    bench_load(&db, vt_load_fn, ITEMS);
    sq_load();
    for (size_t c = 0; c < ncases; c++)
    {
        if (only < ncases && c != only)
        {
            continue;
        }
        fig[c] = bench_figure(&db, sq_rate, &cases[c], NULL, 1U);
    }
    sq_close();

    printf("Joins, %u orders, %u items, %u kinds, RAM device with an 8 MiB cache vs SQLite %s on a file in %s\n"
           "(WAL, synchronous=NORMAL, ANALYZE, prepared statement of the same SQL, one read transaction)\n"
           "rates in query executions per second (each drained to its end); ratio = this runtime / SQLite\n\n",
           ORDERS, ITEMS, KINDS, sqlite3_libversion(), dir);
    printf("%-34s %9s %10s %10s %8s %10s\n", "", "rows/run", "vantorel", "SQLite", "ratio", "iter bytes");
    for (size_t c = 0; c < ncases; c++)
    {
        if (only < ncases && c != only)
        {
            continue;
        }
        printf("%-34s %9.0f %10.1f %10.1f %7.2fx %10zu\n", cases[c].what,
               (double)fig[c].here_tally.rows / cases[c].runs, fig[c].here, fig[c].sq, fig[c].here / fig[c].sq,
               cases[c].iter_size);
    }
    return 0;
}
