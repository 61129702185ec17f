/* Filtered full scans read the members their WHERE needs from each stored
 * row, and the whole row only for the rows it keeps. Stored images of every
 * length from the primary key's end to the whole row (as rows written before
 * columns were added are stored), with NULL flags, CHAR text and bytes after
 * it, must give exactly what the table's own scan decodes: each query's rows
 * and an aggregate's sums are checked against that scan and the same
 * condition written in C. */
#include "vtor.h"
#include "vtor_internal.h"

#include <stdio.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

/* image() masks the pattern with 3 to get the NULL flags, so patterns 0 to 3 give each combination
   of the low two flag bits. */
#define PATTERNS 4U
/* Capacity of decoded_t. load() requires its row count to fit, because scan_all() stops storing
   rows at this limit. */
#define MAX_ROWS 256U

static vtor_db_t db;
static flashsim_t sim;

/* val is borrowed: the image it points to must live until the write transaction that runs
   put_raw() has returned. */
typedef struct
{
    uint32_t key;
    const void *val;
    uint32_t len;
} raw_put_t;

/* Writes a value of any length straight into the table's tree, which the typed insert cannot do
   because it takes a whole row struct. This is how a row that ends before its later columns gets
   stored. */
static vtor_status_t put_raw(vtor_txn_t *txn, void *user)
{
    const raw_put_t *p = (const raw_put_t *)user;
    uint32_t enc = VTOR_KEY_ENC_U32(p->key);
    vtor_db_t *d = txn->db;
    return vtor_betree_insert_msg(txn, &d->superblock.table_roots[VTOR_TABLE_T_ID], VTOR_MSG_INSERT, &enc,
                                  (uint32_t)sizeof(enc), p->val, p->len, &d->superblock.table_roots[VTOR_TABLE_T_ID],
                                  VTOR_TABLE_T_REPLICAS, VTOR_OWNER_TABLE_T);
}

/* A whole row's image: every byte set (padding too, as an old image may hold
 * anything there), the NULL flags and text varying with the pattern. */
static void image(uint32_t id, uint32_t pattern, uint8_t *out)
{
    vtor_t_row_t r;
    /* Id and pattern both enter the seed, so images differ between rows but repeat from run to
       run. The unsigned arithmetic may wrap. */
    uint32_t x = id * 2654435761U + pattern * 40503U;
    for (size_t i = 0; i < sizeof(r); i++)
    {
        x = x * 1103515245U + 12345U;
        /* Takes bits 16 to 23, since the lowest bits of such a generator repeat after a very short
           period. */
        out[i] = (uint8_t)(x >> 16);
    }
    /* The members are set in a real struct and copied back, because out may be a plain byte buffer
       without the row's alignment. */
    memcpy(&r, out, sizeof(r));
    r._null_bits[0] = (uint8_t)(pattern & 3U);
    r.id = id;
    /* The remainder is 0 to 2000, so w runs from -1000 to 1000 and falls on both sides of the
       bounds 0 and 256 used by the runs. The cast comes before the subtraction so that the result
       can be negative. */
    r.w = (int64_t)(x % 2001U) - 1000;
    /* Pattern 2 has text "ab" with the stray bytes "yz" after its NUL. A comparison that looked
       past the NUL would tell it apart from a plain "ab". */
    memcpy(r.code, pattern == 2U ? "ab\0yz" : "abcde", sizeof(r.code));
    memcpy(out, &r, sizeof(r));
}

static vtor_status_t insert_row(vtor_txn_t *txn, void *user)
{
    return vtor_t_insert(txn, (const vtor_t_row_t *)user);
}

/* Rows keyed 1.. with images of every length, then whole rows through insert;
 * their count in *rows. */
static void load(uint32_t *rows)
{
    /* The shortest image ends right after the primary key, so every member laid out behind id is
       absent from it. */
    const uint32_t first = (uint32_t)(offsetof(vtor_t_row_t, id) + sizeof(uint32_t));
    uint32_t id = 1U;
    flashsim_config_t cfg = flashsim_vtor_config(11);
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x1A7E00000000000F)) == VTOR_OK);
    /* The id runs on across patterns, so each pair of pattern and length has a key of its own. */
    for (uint32_t pattern = 0; pattern < PATTERNS; pattern++)
    {
        for (uint32_t len = first; len <= (uint32_t)sizeof(vtor_t_row_t); len++, id++)
        {
            uint8_t img[sizeof(vtor_t_row_t)];
            /* The whole image is built, but only its first len bytes are stored, cutting a member
               in the middle where len falls inside one. */
            raw_put_t put = {id, img, len};
            image(id, pattern, img);
            TK_REQUIRE(vtor_transaction_write(&db, put_raw, &put) == VTOR_OK);
        }
    }
    /* Sixteen rows take each pattern four times through the ordinary insert, so both ways of
       storing a row appear in one table. */
    for (uint32_t n = 0; n < 16U; n++, id++)
    {
        vtor_t_row_t r;
        image(id, n % PATTERNS, (uint8_t *)&r);
        TK_REQUIRE(vtor_transaction_write(&db, insert_row, &r) == VTOR_OK);
    }
    /* id is one past the last key used, and keys start at 1, so id - 1 is the row count. */
    TK_REQUIRE(id - 1U <= MAX_ROWS);
    *rows = id - 1U;
}

/* ---- the table's own decode, and each query beside it ---- */

typedef struct
{
    vtor_t_row_t rows[MAX_ROWS];
    uint32_t count;
} decoded_t;

/* Fills the reference that the queries are judged by. The count grows only when a row was
   delivered, so the slot offered to the final call is not counted. A full array ends the loop with
   VTOR_OK; the caller then compares the count with the number of rows loaded. */
static vtor_status_t scan_all(vtor_txn_t *txn, void *user)
{
    decoded_t *d = (decoded_t *)user;
    vtor_t_iter_t it;
    vtor_status_t st = vtor_t_scan_open(txn, &it);
    d->count = 0U;
    while (st == VTOR_OK && d->count < MAX_ROWS)
    {
        st = vtor_t_scan_next(txn, &it, &d->rows[d->count]);
        d->count += st == VTOR_OK ? 1U : 0U;
    }
    return st == VTOR_DONE ? VTOR_OK : st;
}

/* CHAR text: the bytes up to the first NUL or n. */
static size_t text_len(const char *s, size_t n)
{
    size_t l = 0U;
    while (l < n && s[l] != '\0')
    {
        l++;
    }
    return l;
}

static bool text_eq(const char *a, size_t na, const char *b, size_t nb)
{
    size_t la = text_len(a, na);
    /* Lengths are compared first, so memcmp covers only bytes that belong to both texts: "ab\0yz"
       and "ab" both have length 2 and are equal. */
    return la == text_len(b, nb) && memcmp(a, b, la) == 0;
}

/* The first four members are the input, the last two are tallied by RUN_QUERY. arg is the bound of
   queries 0 and 1; text is compared only by query 2 but must never be NULL, since run_fn() copies
   it for every run. */
typedef struct
{
    const decoded_t *d;
    int which; /* 0 Over, 1 NullOrLow, 2 CodeIs */
    int64_t arg;
    const char *text;
    unsigned rows;
    unsigned mismatches;
} run_t;

/* The next row the query must return at or after *at, projected as the query
 * projects it into *want (cleared first); false past the last. */
static bool expected(const run_t *r, uint32_t *at, void *want, size_t size)
{
    /* A match leaves the loop by break, before *at advances, so *at stays on the matching row and
       the caller must step past it. */
    for (; *at < r->d->count; (*at)++)
    {
        const vtor_t_row_t *t = &r->d->rows[*at];
        bool v_null = vtor_t_is_null_v(t) != 0U;
        /* The caller compares whole structs with memcmp, so padding has to hold known bytes as
           well. */
        memset(want, 0, size);
        /* A NULL v passes no comparison, so it is ruled out before its value is looked at. */
        if (r->which == 0 && !v_null && t->v > (int32_t)r->arg)
        {
            vtor_query_over_row_t *o = (vtor_query_over_row_t *)want;
            o->id = t->id;
            o->a_is_null = vtor_t_is_null_a(t) != 0U;
            /* A NULL column is expected as zero beside its flag; whatever bytes are stored under
               the flag must not show in the result. */
            o->a = o->a_is_null ? 0U : t->a;
            o->w = t->w;
            memcpy(o->code, t->code, sizeof(o->code));
            o->v = t->v;
            break;
        }
        /* A row with a NULL a passes whatever its w is. With a bound of INT64_MIN no w can be
           lower, which leaves only that half of the condition. */
        if (r->which == 1 && (vtor_t_is_null_a(t) != 0U || t->w < r->arg))
        {
            vtor_query_null_or_low_row_t *o = (vtor_query_null_or_low_row_t *)want;
            o->id = t->id;
            o->v_is_null = v_null;
            o->v = v_null ? 0 : t->v;
            memcpy(o->code, t->code, sizeof(o->code));
            break;
        }
        if (r->which == 2 && !v_null && text_eq(t->code, sizeof(t->code), r->text, strlen(r->text)))
        {
            vtor_query_code_is_row_t *o = (vtor_query_code_is_row_t *)want;
            memcpy(o->code, t->code, sizeof(o->code));
            o->w1 = t->w + 1;
            o->a_is_null = vtor_t_is_null_a(t) != 0U;
            o->a = o->a_is_null ? 0U : t->a;
            break;
        }
    }
    return *at < r->d->count;
}

/* Steps the query and expected() in lockstep, so order matters as well as content. When the query
   ends, a row still expected counts as a mismatch. One skipped row upsets those after it: with 1,
   2, 3, 4 expected and 1, 3, 4 returned, 3 meets 2, 4 meets 3 and 4 is left over, giving three
   mismatches. The macro uses r and txn of the enclosing function and returns from it on any end
   but VTOR_DONE. */
#define RUN_QUERY(q, open_args)                                                                                        \
    do                                                                                                                 \
    {                                                                                                                  \
        vtor_query_##q##_iter_t it;                                                                                    \
        vtor_query_##q##_row_t row, want;                                                                              \
        uint32_t at = 0U;                                                                                              \
        vtor_status_t st = vtor_query_##q##_open open_args;                                                            \
        while (st == VTOR_OK)                                                                                          \
        {                                                                                                              \
            st = vtor_query_##q##_next(txn, &it, &row);                                                                \
            bool more = expected(r, &at, &want, sizeof(want));                                                         \
            if (st == VTOR_OK)                                                                                         \
            {                                                                                                          \
                r->rows++;                                                                                             \
                r->mismatches += !more || memcmp(&row, &want, sizeof(row)) != 0 ? 1U : 0U;                             \
                at++;                                                                                                  \
            }                                                                                                          \
            else                                                                                                       \
            {                                                                                                          \
                r->mismatches += more ? 1U : 0U;                                                                       \
            }                                                                                                          \
        }                                                                                                              \
        if (st != VTOR_DONE)                                                                                           \
        {                                                                                                              \
            return st;                                                                                                 \
        }                                                                                                              \
    } while (0)

static vtor_status_t run_fn(vtor_txn_t *txn, void *user)
{
    run_t *r = (run_t *)user;
    /* Zero-filled, so "ab" is followed by three NULs, while "abcde" fills the array with no
       terminator. A text may have at most five bytes. */
    char c[5] = {0};
    memcpy(c, r->text, strlen(r->text));
    if (r->which == 0)
    {
        RUN_QUERY(over, (txn, (int32_t)r->arg, &it));
    }
    else if (r->which == 1)
    {
        RUN_QUERY(null_or_low, (txn, r->arg, &it));
    }
    else
    {
        RUN_QUERY(code_is, (txn, c, &it));
    }
    return VTOR_OK;
}

/* The aggregate over the same filter, against the sums of the table's rows. */
typedef struct
{
    int32_t min;
    vtor_query_sum_over_row_t got;
} sum_run_t;

/* Reads a single row, as the aggregate has no groups. VTOR_OK is expected even when no row passes
   the filter. */
static vtor_status_t sum_fn(vtor_txn_t *txn, void *user)
{
    sum_run_t *r = (sum_run_t *)user;
    vtor_query_sum_over_iter_t it;
    vtor_status_t st = vtor_query_sum_over_open(txn, r->min, &it);
    if (st == VTOR_OK)
    {
        st = vtor_query_sum_over_next(txn, &it, &r->got);
    }
    return st;
}

/* Recomputes count, sum and greatest text from the decoded rows, with the same condition as query
   0, and compares them with the aggregate's row. */
static void check_sum(const decoded_t *d, int32_t min)
{
    sum_run_t r;
    int64_t n = 0;
    int64_t total = 0;
    const char *top = NULL;
    memset(&r, 0, sizeof(r));
    r.min = min;
    for (uint32_t i = 0; i < d->count; i++)
    {
        const vtor_t_row_t *t = &d->rows[i];
        if (vtor_t_is_null_v(t) == 0U && t->v > min)
        {
            size_t tl = text_len(t->code, sizeof(t->code));
            n++;
            total += t->w;
            /* Orders texts by bytes, then by length. "ab" against a top of "abcde" ties on two
               bytes and is not longer, so top stays; "abcde" against "ab\0yz" wins at the third
               byte, where c meets the NUL. */
            if (top == NULL || memcmp(t->code, top, tl) > 0
                || (memcmp(t->code, top, tl) == 0 && tl > text_len(top, sizeof(t->code))))
            {
                top = t->code;
            }
        }
    }
    TK_CHECK_EQ(vtor_transaction_read(&db, sum_fn, &r), VTOR_OK);
    TK_CHECK_EQ(r.got.n, n);
    /* Over no rows the sum and the greatest text are NULL and only the count is a plain zero. */
    TK_CHECK_EQ(r.got.total_is_null, n == 0);
    TK_CHECK_EQ(r.got.total, n == 0 ? 0 : total);
    TK_CHECK_EQ(r.got.top_is_null, n == 0);
    /* top is still NULL when nothing matched, so n is tested first. */
    TK_CHECK(n == 0 || text_eq(r.got.top, sizeof(r.got.top), top, sizeof(r.got.top)));
}

static void test_filtered_scans_decode_stored_rows_as_the_table_does(void)
{
    /* Static keeps the array of 256 rows off the stack. */
    static decoded_t d;
    uint32_t rows = 0U;
    const run_t runs[] = {
        {&d, 0, INT32_MIN, "", 0U, 0U}, {&d, 0, -1, "", 0U, 0U},        {&d, 0, 0, "", 0U, 0U},
        {&d, 0, 1 << 24, "", 0U, 0U},   {&d, 1, INT64_MIN, "", 0U, 0U}, {&d, 1, 0, "", 0U, 0U},
        {&d, 1, 256, "", 0U, 0U},       {&d, 1, INT64_MAX, "", 0U, 0U}, {&d, 2, 0, "abcde", 0U, 0U},
        {&d, 2, 0, "ab", 0U, 0U},       {&d, 2, 0, "", 0U, 0U},
    };
    unsigned total = 0U;
    load(&rows);
    /* The reference must be filled before any run. Nothing is written after load(), so the later
       read transactions see the same rows. */
    TK_REQUIRE(vtor_transaction_read(&db, scan_all, &d) == VTOR_OK);
    TK_CHECK_EQ_U(d.count, rows);
    for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++)
    {
        /* A copy, because the table of runs is const and the tallies are written into the run. */
        run_t r = runs[i];
        TK_CHECK_EQ(vtor_transaction_read(&db, run_fn, &r), VTOR_OK);
        if (r.mismatches != 0U)
        {
            TK_FAIL("run %zu (query %d): %u of %u rows differ from the table's decode", i, r.which, r.mismatches,
                    r.rows);
        }
        total += r.rows;
    }
    check_sum(&d, INT32_MIN);
    check_sum(&d, 0);
    /* No v exceeds INT32_MAX, so this call checks the aggregate over an empty selection. */
    check_sum(&d, INT32_MAX);
    /* The cases select something: some rows of every query, not all of them. */
    TK_CHECK(total > 0U && total < (unsigned)rows * (unsigned)(sizeof(runs) / sizeof(runs[0])));
    flashsim_destroy(&sim);
}

TK_MAIN(TK_CASE(test_filtered_scans_decode_stored_rows_as_the_table_does))
