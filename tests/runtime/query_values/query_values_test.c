/* The value helpers of named queries: comparisons across integer
 * signedness and floating point at the ends of every range, CHAR and
 * VARBINARY lengths bounded by the declared size, checked 64-bit arithmetic
 * against a 128-bit reference, and the LIKE matcher against a plain
 * recursive matcher. Buffers that fill their whole declared size are
 * allocated at exactly that size, so AddressSanitizer sees any read past
 * them. */
#include "query/like.c"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "testkit.h"

/* Calls the value helpers directly and compares them with tables of edge cases or with a second,
   simpler computation of the same answer. Arithmetic goes through check_op, which checks result
   and status together; check_against_wide feeds it expectations computed in 128 bits. The LIKE
   matcher is run on a table, on long inputs and against reference_like. The random cases start
   from fixed seeds, so a failure repeats on the next run, and they stop once ten failures are
   recorded. The cases keep no state between them and can run in any order. */
static const uint64_t kTwo63 = UINT64_C(9223372036854775808);

static void test_signed_against_unsigned(void)
{
    /* Converted to unsigned, -1 would become UINT64_MAX and compare above 2^63, so the sign has to
       decide before the magnitudes are compared. */
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(-1, kTwo63), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(-1, UINT64_MAX), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(INT64_MIN, 0U), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(INT64_MAX, (uint64_t)INT64_MAX), 0);
    /* Neighbours on either side of the signed limit: 2^63 is the first value that int64 cannot
       hold. */
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(INT64_MAX, kTwo63), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(0, 0U), 0);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64(5, 3U), 1);
    TK_CHECK_EQ(vtor_q_cmp_u64(0U, UINT64_MAX), -1);
    TK_CHECK_EQ(vtor_q_cmp_u64(UINT64_MAX, UINT64_MAX), 0);
    TK_CHECK_EQ(vtor_q_cmp_u64(kTwo63, (uint64_t)INT64_MAX), 1);
    TK_CHECK_EQ(vtor_q_i64(INT64_MIN), INT64_MIN);
    TK_CHECK_EQ_U(vtor_q_u64(UINT64_MAX), UINT64_MAX);
    /* The smaller types widen to these two without changing their value. */
    TK_CHECK_EQ(vtor_q_cmp_i64_u64((int64_t)INT8_MIN, (uint64_t)UINT8_MAX), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64((int64_t)INT32_MIN, (uint64_t)UINT32_MAX), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_u64((int64_t)UINT32_MAX, (uint64_t)UINT32_MAX), 0);
}

static void test_integer_against_double(void)
{
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(3, 3.0), 0);
    /* Cut to an integer, 2.5 equals 2, so the fraction has to decide. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(2, 2.5), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(3, 2.5), 1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(-1, -0.5), -1);
    /* The same for negatives: -1.5 cuts to -1, and the remaining -0.5 puts the double below the
       integer. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(-1, -1.5), 1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(0, -0.0), 0);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(0, 0.0), 0);
    /* 2^53 + 1 has no double: compared exactly, not after rounding. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_C(9007199254740993), 9007199254740992.0), 1);
    /* Rounded to a double, the integer would become -2^53 and look equal. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_C(-9007199254740993), -9007199254740992.0), -1);
    /* INT64_MAX rounds up to 2^63 as a double, so comparing as doubles would give 0. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_MAX, 9223372036854775808.0), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_MIN, -9223372036854775808.0), 0);
    /* The next double below -2^63, 2048 further down. It is outside int64, so the range must be
       checked before any conversion to an integer. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_MIN, -9223372036854777856.0), 1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_MAX, (double)INFINITY), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(INT64_MIN, -(double)INFINITY), 1);
    /* The smallest normal double cuts to 0 but is still greater than 0. */
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(0, DBL_MIN), -1);
    TK_CHECK_EQ(vtor_q_cmp_i64_f64(0, -DBL_MIN), 1);

    TK_CHECK_EQ(vtor_q_cmp_u64_f64(UINT64_MAX, 18446744073709551616.0), -1);
    /* 2^64 - 2048 is the largest double below 2^64. It fits in uint64, so this pair is decided by
       an exact integer comparison, unlike the one above. */
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(UINT64_MAX, 18446744073709549568.0), 1);
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(kTwo63, 9223372036854775808.0), 0);
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(kTwo63 + 1U, 9223372036854775808.0), 1);
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(0U, -0.0), 0);
    /* Cut to an integer, -0.5 would be 0 and look equal. */
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(0U, -0.5), 1);
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(2U, 2.5), -1);
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(UINT64_MAX, (double)INFINITY), -1);
    TK_CHECK_EQ(vtor_q_cmp_u64_f64(0U, -(double)INFINITY), 1);
}

static void test_nan_and_negative_zero(void)
{
    const double nan = (double)NAN;
    const double pair_a[2] = {-0.0, 1.5};
    const double pair_b[2] = {0.0, 1.5};
    const double with_nan[2] = {nan, 1.5};
    const float fa[3] = {-0.0f, 2.0f, 3.0f};
    const float fb[3] = {0.0f, 2.0f, 3.0f};
    const float fc[3] = {0.0f, 2.0f, 3.5f};
    TK_CHECK(vtor_q_nan(nan));
    TK_CHECK(!vtor_q_nan(0.0));
    TK_CHECK(!vtor_q_nan((double)INFINITY));
    /* The two zeros differ in their sign bit but are equal as numbers, so a comparison of the raw
       bytes would fail here. */
    TK_CHECK(vtor_q_eq_f64s(pair_a, pair_b, 2U));
    /* An array with a NaN is not even equal to itself, so the same pointer on both sides must not
       be taken as a match. The sort order differs: vtor_q_ord_f64 treats two NaNs as equal. */
    TK_CHECK(!vtor_q_eq_f64s(with_nan, with_nan, 2U));
    TK_CHECK(vtor_q_eq_f32s(fa, fb, 3U));
    TK_CHECK(!vtor_q_eq_f32s(fb, fc, 3U));
    /* The arrays differ only in their third element, which a count of 2 leaves out. */
    TK_CHECK(vtor_q_eq_f32s(fb, fc, 2U));
}

/* A buffer of exactly n bytes holding s (s may be shorter: NUL padded). */
static char *exact(const char *s, size_t n)
{
    /* malloc(0) may return NULL, so at least one byte is requested. The caller frees the buffer. */
    char *p = (char *)malloc(n > 0U ? n : 1U);
    size_t len = strlen(s);
    memset(p, 0, n > 0U ? n : 1U);
    /* A string of n bytes or more fills the buffer and gets no terminator; a shorter one keeps the
       zeros from the memset. */
    memcpy(p, s, len < n ? len : n);
    return p;
}

static void test_text_lengths_and_order(void)
{
    char *full = exact("abcdefgh", 8U);
    char *nul_inside = exact("ab", 8U);
    nul_inside[3] = 'x'; /* bytes after the NUL never count */
    TK_CHECK_EQ(vtor_q_text_len(full, 8U), 8);
    /* Without a NUL in the first three bytes the length is the given size, even though more text
       follows. */
    TK_CHECK_EQ(vtor_q_text_len(full, 3U), 3);
    TK_CHECK_EQ(vtor_q_text_len(nul_inside, 8U), 2);
    TK_CHECK_EQ(vtor_q_text_len("", 8U), 0);
    /* The measured length of 2 keeps the 'x' at index 3 out of the comparison. */
    TK_CHECK_EQ(vtor_q_cmp_mem(nul_inside, vtor_q_text_len(nul_inside, 8U), "ab", 2U), 0);
    /* When the common part is equal, the shorter value sorts first. Only the sign of the result is
       checked here. */
    TK_CHECK(vtor_q_cmp_mem("ab", 2U, "abc", 3U) < 0);
    TK_CHECK(vtor_q_cmp_mem("abc", 3U, "ab", 2U) > 0);
    TK_CHECK(vtor_q_cmp_mem("", 0U, "", 0U) == 0);
    TK_CHECK(vtor_q_cmp_mem("b", 1U, "abc", 3U) > 0);
    TK_CHECK(vtor_q_cmp_mem("\x80", 1U, "\x7f", 1U) > 0); /* bytes are unsigned */
    TK_CHECK(vtor_q_cmp_mem(full, 8U, "abcdefgh", 8U) == 0);
    /* A stored length larger than the column is cut to its capacity of 16. */
    TK_CHECK_EQ(vtor_q_bytes_len(UINT64_MAX, 16U), 16);
    TK_CHECK_EQ(vtor_q_bytes_len(3U, 16U), 3);
    free(full);
    free(nul_inside);
}

static void test_parameter_copies(void)
{
    char dst[8];
    uint8_t bytes[16];
    uint8_t src[20];
    /* Starts at a value no copy below should give, so a helper that does not set the length is
       noticed. */
    uint64_t len = 99U;
    char *full = exact("12345678", 8U);
    size_t i;
    /* Filled with 'z' so that padding the helper does not write shows up in the comparison. */
    memset(dst, 'z', sizeof(dst));
    vtor_q_copy_text(dst, "ab", 8U); /* a 3-byte source: read to its NUL only */
    TK_CHECK_MEM(dst, "ab\0\0\0\0\0\0", 8U);
    /* All eight bytes are text, so the copy has no terminator, and a read of a ninth byte would
       leave the allocation. */
    vtor_q_copy_text(dst, full, 8U);
    TK_CHECK_MEM(dst, "12345678", 8U);
    memset(dst, 'z', sizeof(dst));
    vtor_q_copy_text(dst, NULL, 8U);
    TK_CHECK_MEM(dst, "\0\0\0\0\0\0\0\0", 8U);
    for (i = 0U; i < sizeof(src); i++)
    {
        /* Distinct nonzero bytes, so a shifted or skipped byte changes the result. */
        src[i] = (uint8_t)(i + 1U);
    }
    /* Twenty bytes into a capacity of 16: the rest is dropped and the length reports what was
       kept. */
    vtor_q_copy_bytes(bytes, &len, src, 20U, 16U);
    TK_CHECK_EQ_U(len, 16U);
    TK_CHECK_MEM(bytes, src, 16U);
    vtor_q_copy_bytes(bytes, &len, src, 5U, 16U);
    TK_CHECK_EQ_U(len, 5U);
    /* A NULL source counts as empty, whatever length is passed with it. */
    vtor_q_copy_bytes(bytes, &len, NULL, 5U, 16U);
    TK_CHECK_EQ_U(len, 0U);
    free(full);
}

/* ---- arithmetic ------------------------------------------------------- */

typedef int64_t (*binop_fn)(int64_t, int64_t, vtor_status_t *);

/* Checks the contract of the checked operators: an overflow gives VTOR_ERR_CONSTRAINT and 0,
   anything else leaves the status at VTOR_OK and gives the exact result. expected is ignored when
   overflows is set. */
static void check_op(binop_fn fn, const char *name, int64_t a, int64_t b, bool overflows, int64_t expected)
{
    vtor_status_t st = VTOR_OK;
    int64_t got = fn(a, b, &st);
    /* The conditional binds more loosely than ||, so each branch is a whole "status or result is
       wrong" test. */
    if (overflows ? st != VTOR_ERR_CONSTRAINT || got != 0 : st != VTOR_OK || got != expected)
    {
        TK_FAIL("%s(%lld, %lld): got %lld status %d", name, (long long)a, (long long)b, (long long)got, (int)st);
    }
}

static void test_overflow_at_the_ends(void)
{
    check_op(vtor_q_add_i64, "add", INT64_MAX, 1, true, 0);
    check_op(vtor_q_add_i64, "add", INT64_MIN, -1, true, 0);
    check_op(vtor_q_add_i64, "add", INT64_MAX, INT64_MIN, false, -1);
    check_op(vtor_q_add_i64, "add", INT64_MAX, 0, false, INT64_MAX);
    check_op(vtor_q_sub_i64, "sub", INT64_MIN, 1, true, 0);
    /* 0 - INT64_MIN is 2^63, one too many; starting from -1, as in the next line, it just fits. */
    check_op(vtor_q_sub_i64, "sub", 0, INT64_MIN, true, 0);
    check_op(vtor_q_sub_i64, "sub", -1, INT64_MIN, false, INT64_MAX);
    check_op(vtor_q_sub_i64, "sub", -1, INT64_MAX, false, INT64_MIN);
    check_op(vtor_q_mul_i64, "mul", INT64_MIN, -1, true, 0);
    check_op(vtor_q_mul_i64, "mul", -1, INT64_MIN, true, 0);
    check_op(vtor_q_mul_i64, "mul", INT64_MIN, 1, false, INT64_MIN);
    check_op(vtor_q_mul_i64, "mul", INT64_MAX, -1, false, -INT64_MAX);
    /* 2^32 * 2^31 is 2^63 and overflows, while its negative in the next line is exactly INT64_MIN
       and must be accepted. */
    check_op(vtor_q_mul_i64, "mul", INT64_C(4294967296), INT64_C(2147483648), true, 0);
    check_op(vtor_q_mul_i64, "mul", INT64_C(-4294967296), INT64_C(2147483648), false, INT64_MIN);
    /* The largest integer whose square fits in int64; the next one, 3037000500, squares to
       9223372037000250000, which is past both ends. */
    check_op(vtor_q_mul_i64, "mul", INT64_C(3037000499), INT64_C(3037000499), false,
             INT64_C(9223372030926249001));
    check_op(vtor_q_mul_i64, "mul", INT64_C(3037000500), INT64_C(-3037000500), true, 0);
    check_op(vtor_q_mul_i64, "mul", 0, INT64_MIN, false, 0);
    /* The only quotient of two int64 values that does not fit: 2^63. */
    check_op(vtor_q_div_i64, "div", INT64_MIN, -1, true, 0);
    check_op(vtor_q_div_i64, "div", INT64_MIN, 1, false, INT64_MIN);
    /* Division cuts toward zero: -3.5 gives -3, not -4. */
    check_op(vtor_q_div_i64, "div", 7, -2, false, -3);
    check_op(vtor_q_div_i64, "div", -7, 2, false, -3);
    check_op(vtor_q_div_i64, "div", 7, 0, false, 0); /* NULL for the caller, no error */
    /* The remainder is 0, but in C the plain expression is undefined because its quotient
       overflows, so the helper has to treat -1 apart. */
    TK_CHECK_EQ(vtor_q_mod_i64(INT64_MIN, -1), 0);
    TK_CHECK_EQ(vtor_q_mod_i64(INT64_MAX, -1), 0);
    /* The remainder takes the sign of the dividend, as in C. */
    TK_CHECK_EQ(vtor_q_mod_i64(-7, 3), -1);
    TK_CHECK_EQ(vtor_q_mod_i64(7, -3), 1);
    TK_CHECK_EQ(vtor_q_mod_i64(7, 0), 0);
    TK_CHECK_EQ(vtor_q_mod_i64(INT64_MIN, INT64_MAX), -1);
}

#ifdef __SIZEOF_INT128__
/* Operands near zero, near the ends and around the square root of the
 * range, where overflow begins. */
static int64_t interesting(uint64_t *rng)
{
    static const int64_t kEdges[] = {0, 1, -1, 2, -2, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1,
                                     INT64_C(3037000499), INT64_C(3037000500), INT64_C(-3037000499),
                                     INT64_C(-3037000500), INT64_C(4294967296), INT64_C(-4294967296),
                                     INT64_C(2147483648), INT64_C(-2147483648)};
    /* Four equally weighted kinds of operand: an edge, a small number from -1000 to 1000, a value
       close to an edge, and a raw 64-bit pattern. */
    uint64_t pick = tk_xorshift64(rng) % 4U;
    uint64_t r = tk_xorshift64(rng);
    if (pick == 0U)
    {
        return kEdges[r % (sizeof(kEdges) / sizeof(kEdges[0]))];
    }
    if (pick == 1U)
    {
        return (int64_t)(r % 2001U) - 1000;
    }
    /* The top four bits of r give 0 to 15, so the offset runs from -8 to 7. The sum is unsigned
       because signed overflow is undefined: INT64_MAX plus 1 comes out as INT64_MIN. */
    if (pick == 2U)
    {
        /* near an edge, wrapping around the ends of the range */
        return (int64_t)((uint64_t)kEdges[r % (sizeof(kEdges) / sizeof(kEdges[0]))] + (r >> 60) - 8U);
    }
    return (int64_t)r;
}

static void check_against_wide(binop_fn fn, const char *name, int64_t a, int64_t b, __int128 exact)
{
    bool over = exact > (__int128)INT64_MAX || exact < (__int128)INT64_MIN;
    /* The exact value is narrowed only when it fits; on overflow a 0 is passed, which check_op
       does not look at. */
    check_op(fn, name, a, b, over, over ? 0 : (int64_t)exact);
}

static void test_arithmetic_against_wide_reference(void)
{
    uint64_t rng = UINT64_C(0x9E3779B97F4A7C15);
    int i;
    for (i = 0; i < 200000 && tk_case_failures() < 10U; i++)
    {
        int64_t a = interesting(&rng);
        int64_t b = interesting(&rng);
        /* The cast on a makes the whole operation 128 bits wide. Even the largest product, 2^126,
           fits. */
        check_against_wide(vtor_q_add_i64, "add", a, b, (__int128)a + b);
        check_against_wide(vtor_q_sub_i64, "sub", a, b, (__int128)a - b);
        check_against_wide(vtor_q_mul_i64, "mul", a, b, (__int128)a * b);
        /* A zero divisor would be undefined in the reference too; test_overflow_at_the_ends covers
           it for the helpers. */
        if (b != 0)
        {
            check_against_wide(vtor_q_div_i64, "div", a, b, (__int128)a / b);
            TK_CHECK_EQ(vtor_q_mod_i64(a, b), (int64_t)((__int128)a % b));
        }
    }
}
#else
/* Without a 128-bit type the case is empty but still defined, so the list in TK_MAIN stays the
   same. */
static void test_arithmetic_against_wide_reference(void) {}
#endif

static void test_floating_helpers(void)
{
    /* Division by either zero gives 0.0 instead of an infinity. */
    TK_CHECK(vtor_q_div_f64(1.0, 0.0) == 0.0);
    TK_CHECK(vtor_q_div_f64(1.0, -0.0) == 0.0);
    TK_CHECK(vtor_q_div_f64(5.0, 2.0) == 2.5);
    TK_CHECK_EQ(vtor_q_f64_to_i64((double)NAN), 0);
    TK_CHECK_EQ(vtor_q_f64_to_i64(1e300), INT64_MAX);
    TK_CHECK_EQ(vtor_q_f64_to_i64(-1e300), INT64_MIN);
    /* 2^63 is one above INT64_MAX and is clamped to it, while -2^63 in the next line is INT64_MIN
       itself. */
    TK_CHECK_EQ(vtor_q_f64_to_i64(9223372036854775808.0), INT64_MAX);
    TK_CHECK_EQ(vtor_q_f64_to_i64(-9223372036854775808.0), INT64_MIN);
    TK_CHECK_EQ(vtor_q_f64_to_i64(-2.7), -2);
    TK_CHECK_EQ(vtor_q_f64_to_i64(2.7), 2);
    TK_CHECK_EQ(vtor_q_f64_to_i64(-0.0), 0);
}

/* ---- LIKE ------------------------------------------------------------- */

static bool like(const char *pattern, const char *value)
{
    /* The matcher takes the pattern first, whereas like_case_t lists the value first, in the order
       SQL writes them. */
    return vtor_like_match(pattern, strlen(pattern), value, strlen(value));
}

typedef struct
{
    const char *value;
    const char *pattern;
    bool matches;
} like_case_t;

static void test_like_table(void)
{
    /* Patterns such as "%bc" on "abcabc" need a second try: the first "bc" matches but leaves
       "abc" over, so '%' has to take more. The literals with "\xc3\xa9" "c" are split because a
       hex escape would otherwise take the c as another digit. */
    static const like_case_t kCases[] = {
        {"abc", "abc", true},   {"abc", "a%", true},     {"abc", "%c", true},      {"abc", "%", true},
        {"abc", "a_c", true},   {"abc", "%b%", true},    {"abc", "a%%c", true},    {"abc", "A%", false},
        {"abc", "ab", false},   {"abc", "abcd", false},  {"abc", "a_", false},     {"", "", true},
        {"", "%", true},        {"", "%%%", true},       {"", "_", false},         {"a", "", false},
        {"abc", "_bc", true},   {"abc", "ab_", true},    {"abc", "___", true},     {"abc", "____", false},
        {"abc", "__", false},   {"abc", "%abc", true},   {"abc", "abc%", true},    {"abc", "%abc%", true},
        {"abc", "_%", true},    {"abc", "%_", true},     {"abc", "%_%", true},     {"abc", "_%_%_", true},
        {"abc", "_%_%_%_", false}, {"abcabc", "%bc", true}, {"abcab", "%bc", false}, {"aXbXc", "a%b%c", true},
        {"mississippi", "%iss%ppi", true}, {"mississippi", "m%is%is%", true}, {"mississippi", "%s_s%", true},
        {"a%c", "a%c", true},   {"a_c", "a_c", true},    {"ABC", "abc", false},    {"abc", "ABC", false},
        /* '_' is one character, also when its UTF-8 form takes several bytes */
        {"a\xc3\xa9" "c", "a_c", true}, {"a\xc3\xa9" "c", "a__c", false}, {"\xe2\x82\xac", "_", true},
        {"\xc3\xa9\xc3\xa9", "%\xc3\xa9", true}, {"\xc3\xa9", "\xc3\xa8", false},
    };
    size_t i;
    for (i = 0U; i < sizeof(kCases) / sizeof(kCases[0]); i++)
    {
        if (like(kCases[i].pattern, kCases[i].value) != kCases[i].matches)
        {
            TK_FAIL("'%s' LIKE '%s' should be %s", kCases[i].value, kCases[i].pattern,
                    kCases[i].matches ? "true" : "false");
        }
    }
}

/* The matcher stays within both lengths: buffers that fill their whole
 * declared size have no NUL, and bytes past a length never count. */
static void test_like_bounded_lengths(void)
{
    char *value = exact("abcdefgh", 8U);
    char *pattern = exact("abc%", 4U);
    char *under = exact("abc_", 4U);
    TK_CHECK(vtor_like_match(pattern, 4U, value, 8U));
    /* The value is cut to "abc", so '%' takes nothing. */
    TK_CHECK(vtor_like_match(pattern, 4U, value, 3U));
    TK_CHECK(!vtor_like_match(under, 4U, value, 8U));
    /* Cut to "abcd", the value leaves exactly one character for '_'; with eight bytes above, the
       rest is left over and the match fails. */
    TK_CHECK(vtor_like_match(under, 4U, value, 4U));
    TK_CHECK(!vtor_like_match(under, 4U, value, 3U));
    TK_CHECK(vtor_like_match(pattern, 3U, value, 3U)); /* "abc" against "abc" */
    /* a value whose last character is cut by its length: '_' takes what is left */
    TK_CHECK(vtor_like_match("a_", 2U, "a\xc3\xa9", 2U));
    free(value);
    free(pattern);
    free(under);
}

/* Many '%' in a row and long inputs finish quickly, without recursion. */
static void test_like_pathological_patterns(void)
{
    enum { N = 4000 };
    char *value = (char *)malloc(N);
    char *pattern = (char *)malloc(N);
    memset(value, 'b', N);
    memset(pattern, '%', N);
    pattern[N - 1] = 'a';
    /* The value holds no 'a', so the match must fail after every position was ruled out. Trying
       each split of 3999 '%' in turn would not finish in reasonable time. */
    TK_CHECK(!vtor_like_match(pattern, N, value, N));
    value[N - 1] = 'a';
    /* Now the only 'a' is the last byte, so the '%' run has to take the 3999 bytes before it. */
    TK_CHECK(vtor_like_match(pattern, N, value, N));
    memset(pattern, '%', N);
    TK_CHECK(vtor_like_match(pattern, N, value, N));
    free(value);
    free(pattern);
}

/* Plain recursive matcher: the definition the iterative one must agree with. */
static bool reference_like(const char *p, size_t pn, const char *v, size_t vn)
{
    if (pn == 0U)
    {
        return vn == 0U;
    }
    /* Tested before the empty value, because '%' also matches nothing. */
    if (p[0] == '%')
    {
        size_t k;
        /* k runs up to and including vn, so '%' may take anything from nothing to the whole rest. */
        for (k = 0U; k <= vn; k++)
        {
            if (reference_like(p + 1, pn - 1U, v + k, vn - k))
            {
                return true;
            }
        }
        return false;
    }
    if (vn == 0U)
    {
        return false;
    }
    /* Works byte by byte, so '_' takes one byte here. That agrees with the real matcher only for
       ASCII text, which is all the random test makes. */
    return (p[0] == '_' || p[0] == v[0]) && reference_like(p + 1, pn - 1U, v + 1, vn - 1U);
}

static void test_like_against_reference(void)
{
    static const char kPatternChars[] = "ab%_";
    uint64_t rng = UINT64_C(0x2545F4914F6CDD1D);
    char p[8];
    char v[10];
    int i;
    for (i = 0; i < 200000 && tk_case_failures() < 10U; i++)
    {
        /* Lengths run from 0 to the full buffer, 8 here and 10 for the value, so empty and
           unterminated inputs both occur. */
        size_t pn = (size_t)tk_xorshift64(&rng) % (sizeof(p) + 1U);
        size_t vn = (size_t)tk_xorshift64(&rng) % (sizeof(v) + 1U);
        size_t k;
        for (k = 0U; k < pn; k++)
        {
            p[k] = kPatternChars[tk_xorshift64(&rng) % 4U];
        }
        for (k = 0U; k < vn; k++)
        {
            /* Only two letters, so that matches, near misses and repeated tries are common. */
            v[k] = (char)('a' + (int)(tk_xorshift64(&rng) % 2U));
        }
        if (vtor_like_match(p, pn, v, vn) != reference_like(p, pn, v, vn))
        {
            /* Neither buffer has a terminator, so the lengths are passed to the format. */
            TK_FAIL("'%.*s' LIKE '%.*s' disagrees with the reference", (int)vn, v, (int)pn, p);
        }
    }
}

TK_MAIN(TK_CASE(test_signed_against_unsigned), TK_CASE(test_integer_against_double),
        TK_CASE(test_nan_and_negative_zero), TK_CASE(test_text_lengths_and_order),
        TK_CASE(test_parameter_copies), TK_CASE(test_overflow_at_the_ends),
        TK_CASE(test_arithmetic_against_wide_reference), TK_CASE(test_floating_helpers),
        TK_CASE(test_like_table), TK_CASE(test_like_bounded_lengths), TK_CASE(test_like_pathological_patterns),
        TK_CASE(test_like_against_reference))
