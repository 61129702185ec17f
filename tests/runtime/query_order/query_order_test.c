/* The one order of sorted query results: each column kind compared as its
 * values (not its bytes), NULL and NaN first, and the bounded sorted insert
 * checked against a full sort of the same candidates at every buffer size. */
#include "query/order.c"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "testkit.h"

static void test_numbers_and_nan(void)
{
    TK_CHECK_EQ(vtor_q_ord_i64(INT64_MIN, INT64_MAX), -1);
    TK_CHECK_EQ(vtor_q_ord_i64(-1, -1), 0);
    TK_CHECK_EQ(vtor_q_ord_u64(UINT64_MAX, 0U), 1);
    TK_CHECK_EQ(vtor_q_ord_f64(-0.0, 0.0), 0);
    TK_CHECK_EQ(vtor_q_ord_f64(NAN, -INFINITY), -1);
    TK_CHECK_EQ(vtor_q_ord_f64(-INFINITY, NAN), 1);
    TK_CHECK_EQ(vtor_q_ord_f64(NAN, NAN), 0);
    TK_CHECK_EQ(vtor_q_ord_f64(1.5, 2.0), -1);
    /* NULL before every value, NaN included; two NULLs equal. */
    TK_CHECK_EQ(vtor_q_ord_null(true, false, vtor_q_ord_f64(0.0, NAN)), -1);
    TK_CHECK_EQ(vtor_q_ord_null(false, true, -1), 1);
    TK_CHECK_EQ(vtor_q_ord_null(true, true, 1), 0);
    TK_CHECK_EQ(vtor_q_ord_null(false, false, -1), -1);
}

static void test_text_and_bytes(void)
{
    char a[4] = {'a', 0, 'x', 'y'};
    char b[4] = {'a', 0, 'z', 'z'};
    char c[4] = {'a', 'b', 'c', 'd'}; /* full: no terminator */
    char d[4] = {'a', 'b', 0, 0};
    TK_CHECK_EQ(vtor_q_ord_text(a, b, 4U), 0); /* bytes after a NUL never count */
    TK_CHECK_EQ(vtor_q_ord_text(d, c, 4U), -1); /* a prefix first */
    TK_CHECK_EQ(vtor_q_ord_text(c, a, 4U), 1);
    const uint8_t x[4] = {1, 2, 3, 0xFF};
    const uint8_t y[4] = {1, 2, 0, 0};
    TK_CHECK_EQ(vtor_q_ord_bytes(x, 2U, x, 3U, 4U), -1); /* a prefix first */
    TK_CHECK_EQ(vtor_q_ord_bytes(x, 3U, y, 3U, 4U), 1);
    TK_CHECK_EQ(vtor_q_ord_bytes(x, 0U, y, 0U, 4U), 0);
    TK_CHECK_EQ(vtor_q_ord_bytes(x, 4U, x, 99U, 4U), 0); /* a length past the capacity reads no further */
}

static void test_arrays_by_element(void)
{
    const int8_t neg[2] = {-1, 0};
    const int8_t pos[2] = {1, 0};
    TK_CHECK_EQ(vtor_q_ord_i8s(neg, pos, 2U), -1); /* by bytes, -1 (0xFF) would come after 1 */
    const int16_t s1[3] = {5, -300, 7};
    const int16_t s2[3] = {5, 2, -9};
    TK_CHECK_EQ(vtor_q_ord_i16s(s1, s2, 3U), -1);
    TK_CHECK_EQ(vtor_q_ord_i16s(s1, s1, 3U), 0);
    const uint32_t u1[2] = {0x100U, 1U};
    const uint32_t u2[2] = {0xFFU, 9U};
    TK_CHECK_EQ(vtor_q_ord_u32s(u1, u2, 2U), 1); /* little-endian bytes would say otherwise */
    const double f1[2] = {NAN, 1.0};
    const double f2[2] = {-1e300, 0.0};
    TK_CHECK_EQ(vtor_q_ord_f64s(f1, f2, 2U), -1);
    const bool b1[2] = {false, true};
    const bool b2[2] = {true, false};
    TK_CHECK_EQ(vtor_q_ord_bools(b1, b2, 2U), -1);
}

typedef struct
{
    int32_t key;
    int32_t pk;
} pair_t;

static int cmp_total(const void *a_, const void *b_)
{
    const pair_t *a = (const pair_t *)a_;
    const pair_t *b = (const pair_t *)b_;
    int c = vtor_q_ord_i64(a->key, b->key);
    return c != 0 ? c : vtor_q_ord_i64(a->pk, b->pk);
}

static int cmp_key(const void *a_, const void *b_)
{
    return vtor_q_ord_i64(((const pair_t *)a_)->key, ((const pair_t *)b_)->key);
}

/* The buffer after every candidate holds the first cap of a full sort; with
 * unique, the first cap distinct keys, each the first candidate offered. */
static void test_sorted_insert_against_full_sort(void)
{
    enum
    {
        N = 64
    };
    uint64_t rng = 0x9E3779B97F4A7C15ULL;
    for (int round = 0; round < 200; round++)
    {
        pair_t all[N];
        for (int i = 0; i < N; i++)
        {
            all[i].key = (int32_t)(tk_xorshift64(&rng) % 9U) - 4;
            all[i].pk = (int32_t)(tk_xorshift64(&rng) % 1000U) * 100 + i; /* unique */
        }
        for (int32_t cap = 1; cap <= 9; cap++)
        {
            pair_t buf[9];
            pair_t ubuf[9];
            int32_t count = 0;
            int32_t ucount = 0;
            for (int i = 0; i < N; i++)
            {
                vtor_q_sorted_insert(buf, &count, cap, sizeof(pair_t), &all[i], cmp_total);
                vtor_q_sorted_insert_unique(ubuf, &ucount, cap, sizeof(pair_t), &all[i], cmp_key);
            }
            pair_t sorted[N];
            memcpy(sorted, all, sizeof(sorted));
            qsort(sorted, N, sizeof(pair_t), cmp_total);
            TK_REQUIRE(count == cap);
            for (int32_t k = 0; k < count; k++)
            {
                TK_CHECK_EQ(buf[k].pk, sorted[k].pk);
            }
            /* The distinct keys in order, each with the first row offered. */
            int32_t expect = 0;
            for (int i = 0; i < N && expect < cap; i++)
            {
                if (i > 0 && sorted[i].key == sorted[i - 1].key)
                {
                    continue;
                }
                TK_REQUIRE(expect < ucount);
                TK_CHECK_EQ(ubuf[expect].key, sorted[i].key);
                int first = 0;
                while (all[first].key != sorted[i].key)
                {
                    first++;
                }
                TK_CHECK_EQ(ubuf[expect].pk, all[first].pk);
                expect++;
            }
            TK_CHECK_EQ(ucount, expect);
        }
    }
}

TK_MAIN(TK_CASE(test_numbers_and_nan), TK_CASE(test_text_and_bytes), TK_CASE(test_arrays_by_element),
        TK_CASE(test_sorted_insert_against_full_sort))
