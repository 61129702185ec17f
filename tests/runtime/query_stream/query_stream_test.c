/* Streaming named queries on the simulated device, one per access path (full
 * scan both ways, primary-key and unique lookups, prefix, range and ordered
 * index scans), against the rows computed by hand with SQL's rules: NULL
 * flags in result rows, three-valued WHERE, LIMIT from a parameter (0 and
 * negative), streamed ROW_NUMBER and RANK, key values that no key column can
 * hold (they must match nothing, never wrap into another key), and sticky
 * errors. */
#include <stdio.h>
#include <string.h>

#include "vtor.h"
#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

/* Loads a fixed table of eight rows into a database on simulated flash, runs named queries over it
   inside transactions, and compares what comes back with the same table. kRows is both the source
   of the inserts and, through model(), the expected answer. Each query is driven through an
   iterator the caller owns: open binds the parameters, then next is called until it returns
   something other than VTOR_OK. test_queries fixes the order: format, load, the read callbacks,
   then the write transactions. Those must leave the eight rows as they were, because the last
   index scan expects the same ids again. */
typedef struct
{
    uint32_t id;
    const char *code;
    const char *name; /* NULL: SQL NULL */
    /* An int rather than a uint8_t, so that -1 can stand for NULL while 0 and 255 stay usable as
       real groups (rows 7 and 6). */
    int grp;          /* -1: NULL */
    int32_t price;
    double weight;
    bool weight_null;
} model_row_t;

/* The id lists in the callbacks are worked out by hand from these rows, so a change here means
   going through them all. Rows 3 and 5 tie at price 20, rows 6 and 7 hold the two ends of int32,
   row 7 has an empty name where row 2 has a NULL one, and the code of row 8 fills all eight bytes. */
static const model_row_t kRows[] = {
    {1U, "A1", "abc", 1, 10, 1.5, false},
    {2U, "B2", NULL, 2, -5, 0.0, true},
    {3U, "C3", "abd", -1, 20, 2.0, false},
    {4U, "D4", "xyz", 1, 30, 0.0, false},
    {5U, "E5", "ab", 2, 20, 3.25, false},
    {6U, "F6", "Abc", 255, INT32_MAX, -1.0, false},
    {7U, "G7", "", 0, INT32_MIN, 0.0, true},
    {8U, "H8xxxxxx", "abcdefghijkl", 2, 5, 7.0, false},
};
#define NROWS (sizeof(kRows) / sizeof(kRows[0]))

/* TK_REQUIRE inside a transaction's callback. */
#define TX_REQUIRE(cond)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            TK_CHECK(cond);                                                                                            \
            return VTOR_OK;                                                                                            \
        }                                                                                                              \
    } while (0)

/* Handed to vtor_format as the context of the flash callbacks, so it has to be initialised before
   db is formatted and destroyed only after the last transaction. */
static flashsim_t sim;
static vtor_db_t db;

/* Inserts the whole table in one transaction. The first failing status is returned as it is, which
   makes the TK_REQUIRE in test_queries stop before any query runs. */
static vtor_status_t load_rows(vtor_txn_t *txn, void *ctx)
{
    size_t i;
    (void)ctx;
    for (i = 0U; i < NROWS; i++)
    {
        vtor_items_row_t r;
        vtor_status_t st;
        /* The text copies below take strlen bytes and no terminator, so the padding comes from
           this memset: "A1" writes two bytes and the rest of the field stays zero. */
        memset(&r, 0, sizeof(r));
        r.id = kRows[i].id;
        memcpy(r.code, kRows[i].code, strlen(kRows[i].code));
        if (kRows[i].name == NULL)
            vtor_items_set_null_name(&r);
        else
            memcpy(r.name, kRows[i].name, strlen(kRows[i].name));
        /* The sign is tested before the cast: (uint8_t)-1 is 255, which is the real group of row
           6. */
        if (kRows[i].grp < 0)
            vtor_items_set_null_grp(&r);
        else
            r.grp = (uint8_t)kRows[i].grp;
        r.price = kRows[i].price;
        r.weight = kRows[i].weight;
        if (kRows[i].weight_null) vtor_items_set_null_weight(&r);
        st = vtor_items_insert(txn, &r);
        if (st != VTOR_OK) return st;
    }
    return VTOR_OK;
}

/* Linear search by id, NULL when the table has no such row. all_items checks for that before it
   uses the result. */
static const model_row_t *model(uint32_t id)
{
    size_t i;
    for (i = 0U; i < NROWS; i++)
        if (kRows[i].id == id) return &kRows[i];
    return NULL;
}

/* Compares the whole field, padding included: "ab" in an 8-byte field passes only when the other
   six bytes are zero. Both cap and the length of want must be at most 64, the size of the scratch
   buffer. */
static bool text_is(const char *field, size_t cap, const char *want)
{
    size_t n = strlen(want);
    char buf[64];
    memset(buf, 0, sizeof(buf));
    memcpy(buf, want, n);
    return n <= cap && memcmp(field, buf, cap) == 0;
}

/* Ids in the order the query gave them; the end status in *end. */
#define COLLECT_IDS(q, txn, ids, n, end, ...)                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        vtor_query_##q##_iter_t it_;                                                                                   \
        vtor_query_##q##_row_t row_;                                                                                   \
        (n) = 0U;                                                                                                      \
        (end) = vtor_query_##q##_open(txn, __VA_ARGS__ &it_);                                                          \
        while ((end) == VTOR_OK && ((end) = vtor_query_##q##_next(txn, &it_, &row_)) == VTOR_OK && (n) < 16U)        \
            (ids)[(n)++] = row_.id;                                                                                    \
    } while (0)

static void check_ids(const uint32_t *got, size_t n, const uint32_t *want, size_t wn)
{
    size_t i;
    TK_CHECK_EQ(n, wn);
    /* Stops at the shorter list, so a wrong count is reported by the check above without reading
       past either array. */
    for (i = 0U; i < n && i < wn; i++) TK_CHECK_EQ(got[i], want[i]);
}

/* As a set: both sorted. */
static void sort_ids(uint32_t *ids, size_t n)
{
    size_t i, j;
    /* Insertion sort; with no ids or one the loop body does not run. j > 0U is tested first
       because j - 1U would wrap at zero. */
    for (i = 1U; i < n; i++)
        for (j = i; j > 0U && ids[j - 1U] > ids[j]; j--)
        {
            uint32_t t = ids[j];
            ids[j] = ids[j - 1U];
            ids[j - 1U] = t;
        }
}

static vtor_status_t all_items(vtor_txn_t *txn, void *ctx)
{
    vtor_query_all_items_iter_t it;
    vtor_query_all_items_row_t r;
    vtor_status_t st;
    size_t n = 0U;
    (void)ctx;
    /* A failed TX_REQUIRE records the failure and leaves the callback with VTOR_OK, so the
       transaction itself still ends normally. */
    TX_REQUIRE(vtor_query_all_items_open(txn, &it) == VTOR_OK);
    while ((st = vtor_query_all_items_next(txn, &it, &r)) == VTOR_OK)
    {
        const model_row_t *m = model(r.id);
        TX_REQUIRE(m != NULL);
        n++;
        TK_CHECK(text_is(r.code, sizeof(r.code), m->code));
        TK_CHECK_EQ(r.name_is_null, m->name == NULL);
        /* The value is compared only when the column is not NULL; for a NULL the flag alone is
           checked. */
        if (m->name != NULL) TK_CHECK(text_is(r.name, sizeof(r.name), m->name));
        TK_CHECK_EQ(r.grp_is_null, m->grp < 0);
        if (m->grp >= 0) TK_CHECK_EQ(r.grp, m->grp);
        TK_CHECK_EQ(r.price, m->price);
        TK_CHECK_EQ(r.weight_is_null, m->weight_null);
        /* Exact comparison is fine here: the weights, such as 1.5 and 3.25, have exact binary
           forms and no arithmetic is done on them. */
        if (!m->weight_null) TK_CHECK(r.weight == m->weight);
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    TK_CHECK_EQ(n, NROWS);
    /* Exhausted stays exhausted. */
    TK_CHECK_EQ(vtor_query_all_items_next(txn, &it, &r), VTOR_DONE);
    return VTOR_OK;
}

static vtor_status_t lookups(vtor_txn_t *txn, void *ctx)
{
    static const struct
    {
        /* Wider than the uint32_t ids of the table, so that values outside the key's range can be
           passed. Cut to 32 bits, 4294967296 + 3 would become 3 and wrongly find row 3. */
        int64_t id;
        uint32_t want; /* 0: no row */
    } kById[] = {
        {3, 3U}, {99, 0U}, {-1, 0U}, {INT64_C(4294967296) + 3, 0U}, {INT64_MIN, 0U}, {8, 8U},
    };
    static const struct
    {
        /* "H8" is a proper prefix of the stored "H8xxxxxx"; the lookup compares the whole value,
           so it must find nothing. */
        const char *code;
        uint32_t want;
    } kByCode[] = {{"D4", 4U}, {"H8xxxxxx", 8U}, {"H8", 0U}, {"zz", 0U}, {"", 0U}};
    size_t i;
    (void)ctx;
    for (i = 0U; i < sizeof(kById) / sizeof(kById[0]); i++)
    {
        vtor_query_item_by_id_iter_t it;
        vtor_query_item_by_id_row_t r;
        TX_REQUIRE(vtor_query_item_by_id_open(txn, kById[i].id, &it) == VTOR_OK);
        /* A key with a match gives one row and then VTOR_DONE; a key without one goes straight to
           VTOR_DONE. The second call below checks that the end is repeated. */
        if (kById[i].want != 0U)
        {
            TX_REQUIRE(vtor_query_item_by_id_next(txn, &it, &r) == VTOR_OK);
            TK_CHECK_EQ(r.id, kById[i].want);
            TK_CHECK_EQ(r.price, model(r.id)->price);
        }
        TK_CHECK_EQ(vtor_query_item_by_id_next(txn, &it, &r), VTOR_DONE);
        TK_CHECK_EQ(vtor_query_item_by_id_next(txn, &it, &r), VTOR_DONE);
    }
    for (i = 0U; i < sizeof(kByCode) / sizeof(kByCode[0]); i++)
    {
        vtor_query_item_by_code_iter_t it;
        vtor_query_item_by_code_row_t r;
        char code[8];
        /* A full-length CHAR parameter has no NUL. */
        memset(code, 0, sizeof(code));
        /* "H8xxxxxx" fills the buffer to its last byte, while "D4" keeps six zero bytes from the
           memset. */
        memcpy(code, kByCode[i].code, strlen(kByCode[i].code));
        TX_REQUIRE(vtor_query_item_by_code_open(txn, code, &it) == VTOR_OK);
        if (kByCode[i].want != 0U)
        {
            TX_REQUIRE(vtor_query_item_by_code_next(txn, &it, &r) == VTOR_OK);
            TK_CHECK_EQ(r.id, kByCode[i].want);
            TK_CHECK(text_is(r.c, sizeof(r.c), kByCode[i].code));
        }
        TK_CHECK_EQ(vtor_query_item_by_code_next(txn, &it, &r), VTOR_DONE);
    }
    return VTOR_OK;
}

/* Runs three times: in a read transaction, in a write transaction, and after own_writes was rolled
   back. It must not change the table, and its lists hold only for the original eight rows. */
static vtor_status_t index_scans(vtor_txn_t *txn, void *ctx)
{
    /* Sixteen is also the bound inside COLLECT_IDS. A query that gives more rows than that leaves
       end at VTOR_OK, so the VTOR_DONE checks catch a scan that does not stop. */
    uint32_t ids[16];
    size_t n;
    vtor_status_t end;
    (void)ctx;
    {
        /* Prices -5, 5 and 20, so the order differs from the id order and a scan by primary key
           would fail here. */
        static const uint32_t want[] = {2U, 8U, 5U}; /* group 2 by price */
        /* The trailing comma belongs to the macro call: the arguments are pasted in front of &it_,
           and the comma separates the two. The limit of -1 means no limit. */
        COLLECT_IDS(in_group, txn, ids, n, end, 2, INT64_C(-1), );
        TK_CHECK_EQ(end, VTOR_DONE);
        check_ids(ids, n, want, 3U);
        /* A limit of 2 must give the first two ids of the same order, so the list is reused with a
           shorter count. */
        COLLECT_IDS(in_group, txn, ids, n, end, 2, INT64_C(2), );
        check_ids(ids, n, want, 2U);
        COLLECT_IDS(in_group, txn, ids, n, end, 2, INT64_C(0), );
        TK_CHECK_EQ(end, VTOR_DONE);
        TK_CHECK_EQ(n, 0U);
    }
    {
        static const uint32_t six[] = {6U};
        COLLECT_IDS(in_group, txn, ids, n, end, 255, INT64_C(-7), );
        check_ids(ids, n, six, 1U);
        /* 300 and 256 + 255 are no UINT8 values: they match nothing. */
        COLLECT_IDS(in_group, txn, ids, n, end, 300, INT64_C(-1), );
        TK_CHECK_EQ(n, 0U);
        COLLECT_IDS(in_group, txn, ids, n, end, 511, INT64_C(-1), );
        TK_CHECK_EQ(n, 0U);
        /* Wrapped to eight bits, both 511 above and this -1 would become 255 and find row 6. */
        COLLECT_IDS(in_group, txn, ids, n, end, -1, INT64_C(-1), );
        TK_CHECK_EQ(n, 0U);
        TK_CHECK_EQ(end, VTOR_DONE);
    }
    {
        static const uint32_t want[] = {1U, 3U, 5U, 8U};
        /* Row 7 at INT32_MIN is in and row 6 at INT32_MAX is out: the lower bound is inclusive,
           the upper one exclusive. */
        static const uint32_t most[] = {1U, 2U, 3U, 4U, 5U, 7U, 8U};
        COLLECT_IDS(price_between, txn, ids, n, end, 0, 21, );
        /* The order of a range scan is not part of the expectation, so the ids are compared as a
           set. */
        sort_ids(ids, n);
        check_ids(ids, n, want, 4U);
        COLLECT_IDS(price_between, txn, ids, n, end, INT32_MIN, INT32_MAX, );
        sort_ids(ids, n);
        check_ids(ids, n, most, 7U);
        COLLECT_IDS(price_between, txn, ids, n, end, 21, 21, );
        TK_CHECK_EQ(n, 0U);
    }
    {
        COLLECT_IDS(top_prices, txn, ids, n, end, );
        TK_CHECK_EQ(end, VTOR_DONE);
        /* Required rather than checked, since the lines below read ids[0] to ids[2]. */
        TX_REQUIRE(n == 3U);
        TK_CHECK_EQ(ids[0], 6U);
        TK_CHECK_EQ(ids[1], 4U);
        TK_CHECK(ids[2] == 3U || ids[2] == 5U); /* tied at 20 */
    }
    {
        static const uint32_t desc[] = {8U, 7U, 6U, 5U, 4U, 3U, 2U, 1U};
        COLLECT_IDS(backwards, txn, ids, n, end, 3, );
        check_ids(ids, n, desc, 3U);
        /* Any negative limit means no limit, not just -1: all eight rows come back, highest id
           first. */
        COLLECT_IDS(backwards, txn, ids, n, end, -5, );
        check_ids(ids, n, desc, 8U);
    }
    return VTOR_OK;
}

static vtor_status_t filters(vtor_txn_t *txn, void *ctx)
{
    uint32_t ids[16];
    size_t n;
    vtor_status_t end;
    (void)ctx;
    {
        /* Case-sensitive: "Abc" does not match "ab%". */
        static const uint32_t want[] = {1U, 3U, 5U, 8U};
        /* Rows 1, 3, 5 and 8 have names starting with "ab". Row 2 has a NULL name and row 7 an
           empty one, and neither matches. */
        COLLECT_IDS(named_like, txn, ids, n, end, );
        sort_ids(ids, n);
        check_ids(ids, n, want, 4U);
    }
    {
        /* Literals no key column holds match nothing; a literal LIKE prefix
         * narrows the unique index case-sensitively. */
        static const uint32_t eight[] = {8U};
        COLLECT_IDS(group300, txn, ids, n, end, );
        TK_CHECK_EQ(n, 0U);
        TK_CHECK_EQ(end, VTOR_DONE);
        COLLECT_IDS(fraction, txn, ids, n, end, );
        TK_CHECK_EQ(n, 0U);
        COLLECT_IDS(code_like, txn, ids, n, end, );
        check_ids(ids, n, eight, 1U);
        COLLECT_IDS(code_like_lower, txn, ids, n, end, );
        TK_CHECK_EQ(n, 0U);
    }
    {
        /* NOT (Grp = 1) is unknown where Grp is NULL: row 3 stays out. */
        vtor_query_computed_iter_t it;
        vtor_query_computed_row_t r;
        static const uint32_t want[] = {2U, 5U, 6U, 7U, 8U};
        n = 0U;
        TX_REQUIRE(vtor_query_computed_open(txn, &it) == VTOR_OK);
        while ((end = vtor_query_computed_next(txn, &it, &r)) == VTOR_OK && n < 16U)
        {
            const model_row_t *m = model(r.id);
            ids[n++] = r.id;
            /* Widened before doubling, since rows 6 and 7 are both in the result and INT32_MAX * 2
               is 4294967294, outside int32. */
            TK_CHECK_EQ(r.dbl, (int64_t)m->price * 2);
            TK_CHECK_EQ(r.weight_is_null, m->weight_null);
        }
        TK_CHECK_EQ(end, VTOR_DONE);
        sort_ids(ids, n);
        check_ids(ids, n, want, 5U);
    }
    {
        vtor_query_numbered_iter_t it;
        vtor_query_numbered_row_t r;
        /* Row 2 is missing because its name is NULL. The ids are checked unsorted, so the order
           counts. */
        static const uint32_t want[] = {1U, 3U, 4U, 5U, 6U, 7U, 8U};
        n = 0U;
        TX_REQUIRE(vtor_query_numbered_open(txn, &it) == VTOR_OK);
        while ((end = vtor_query_numbered_next(txn, &it, &r)) == VTOR_OK && n < 16U)
        {
            ids[n++] = r.id;
            /* n was just incremented, so numbering starts at 1 and counts result rows, not table
               rows: id 3 gets 2. Without ties RANK equals ROW_NUMBER, hence the same value for
               both. */
            TK_CHECK_EQ(r.rn, (int64_t)n);
            TK_CHECK_EQ(r.rk, (int64_t)n);
            TK_CHECK(!r.name_is_null);
            TK_CHECK(text_is(r.name, sizeof(r.name), model(r.id)->name));
        }
        TK_CHECK_EQ(end, VTOR_DONE);
        check_ids(ids, n, want, 7U);
    }
    return VTOR_OK;
}

static vtor_status_t errors(vtor_txn_t *txn, void *ctx)
{
    vtor_query_overflowing_iter_t it;
    vtor_query_overflowing_row_t r;
    vtor_query_all_items_iter_t all;
    vtor_query_all_items_row_t ar;
    vtor_status_t st;
    size_t n = 0U;
    (void)ctx;
    /* Price * 2^40 leaves int64 at the first price of 2^31 or more in size:
     * the rows before it, then the error, again and again. */
    TX_REQUIRE(vtor_query_overflowing_open(txn, INT64_C(1) << 40, &it) == VTOR_OK);
    while ((st = vtor_query_overflowing_next(txn, &it, &r)) == VTOR_OK)
    {
        TK_CHECK_EQ(r.p, (int64_t)model(r.id)->price * (INT64_C(1) << 40));
        n++;
    }
    /* Only the sign is checked here, not a particular code; the two calls further down must return
       this same status. */
    TK_CHECK(st < 0);
    /* Rows 1 to 5 have prices of at most 30 in size, and their products fit easily. Row 6
       multiplies INT32_MAX by 2^40, about 2^71, which no int64 holds. */
    TK_CHECK_EQ(n, 5U);
    TK_CHECK_EQ(vtor_query_overflowing_next(txn, &it, &r), st);
    TK_CHECK_EQ(vtor_query_overflowing_next(txn, &it, &r), st);

    /* NULL arguments; an error on an iterator sticks. */
    TK_CHECK_EQ(vtor_query_all_items_open(txn, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_query_all_items_next(txn, NULL, &ar), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_query_all_items_open(NULL, &all), VTOR_ERR_PARAM);
    /* The failed open must have left its error in the iterator: all has no earlier value, and this
       call passes valid arguments otherwise. */
    TK_CHECK_EQ(vtor_query_all_items_next(txn, &all, &ar), VTOR_ERR_PARAM);
    TX_REQUIRE(vtor_query_all_items_open(txn, &all) == VTOR_OK);
    TK_CHECK_EQ(vtor_query_all_items_next(txn, &all, &ar), VTOR_OK);
    TK_CHECK_EQ(vtor_query_all_items_next(txn, &all, NULL), VTOR_ERR_PARAM);
    /* All arguments are valid again, yet the error from the NULL row pointer stays until the
       iterator is opened anew. */
    TK_CHECK_EQ(vtor_query_all_items_next(txn, &all, &ar), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_query_all_items_next(NULL, &all, &ar), VTOR_ERR_PARAM);
    /* Opening again starts over. */
    TX_REQUIRE(vtor_query_all_items_open(txn, &all) == VTOR_OK);
    TK_CHECK_EQ(vtor_query_all_items_next(txn, &all, &ar), VTOR_OK);
    TK_CHECK_EQ(ar.id, 1U);
    return VTOR_OK;
}

/* A writer's queries see its own rows before the commit: the key lookup, the
 * index prefix and the full scan alike. */
static vtor_status_t own_writes(vtor_txn_t *txn, void *ctx)
{
    vtor_items_row_t r;
    uint32_t ids[16];
    size_t n;
    vtor_status_t end;
    static const uint32_t nine[] = {9U};
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 9U;
    memcpy(r.code, "I9", 2U);
    vtor_items_set_null_name(&r);
    /* No row of kRows is in group 9, so the prefix scan can find only the new row. */
    r.grp = 9U;
    r.price = 1;
    vtor_items_set_null_weight(&r);
    TX_REQUIRE(vtor_items_insert(txn, &r) == VTOR_OK);
    COLLECT_IDS(in_group, txn, ids, n, end, 9, INT64_C(-1), );
    check_ids(ids, n, nine, 1U);
    COLLECT_IDS(item_by_id, txn, ids, n, end, 9, );
    check_ids(ids, n, nine, 1U);
    /* The new id is the highest, so a backwards scan limited to one row must give it first. */
    COLLECT_IDS(backwards, txn, ids, n, end, 1, );
    check_ids(ids, n, nine, 1U);
    return VTOR_ERR_PARAM; /* rolls the row back */
}

static void run_read(vtor_txn_fn fn)
{
    /* Covers only the status of the transaction; mismatches inside a callback are recorded by the
       checks there. */
    TK_CHECK_EQ(vtor_transaction_read(&db, fn, NULL), VTOR_OK);
}

static void test_queries(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(7U);
    TK_REQUIRE(flashsim_init(&sim, &cfg) == 0);
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5157)) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&db, load_rows, NULL) == VTOR_OK);
    run_read(all_items);
    run_read(lookups);
    run_read(index_scans);
    run_read(filters);
    run_read(errors);
    /* A write transaction reads its own snapshot the same way. */
    TK_CHECK_EQ(vtor_transaction_write(&db, index_scans, NULL), VTOR_OK);
    /* The callback's own error comes back as the result of the transaction. If row 9 survived, the
       backwards scan in the next index_scans would start with 9 instead of 8. */
    TK_CHECK_EQ(vtor_transaction_write(&db, own_writes, NULL), VTOR_ERR_PARAM);
    run_read(index_scans);
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_queries))
