/* query/values.c: the value helpers of named queries (in vtor_queries.c):
 * text and byte lengths bounded by the declared size, comparisons of values
 * across signed, unsigned and floating types as the numbers they are,
 * 64-bit integer arithmetic that reports overflow instead of wrapping, and
 * the parameter copies into an iterator. Every function is static and marked
 * unused: a query source pays only for the helpers its expressions call.
 * An integer result outside int64_t sets the caller's status to
 * VTOR_ERR_CONSTRAINT (the value breaks the range of a query value) and
 * yields 0; the query's next returns that status.
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
#include <string.h>

/* ---- text and bytes ----------------------------------------------------- */

/* Length of a CHAR value: its bytes up to the first NUL or max, whichever
 * comes first. Reads byte by byte, so a shorter caller buffer that ends in
 * NUL is never read past its end. */
static VTOR_UNUSED inline size_t vtor_q_text_len(const char *s, size_t max)
{
    size_t n = 0U;
    while (n < max && s[n] != '\0')
    {
        n++;
    }
    return n;
}

/* Stored length of a VARBINARY value, never beyond its declared capacity. */
static VTOR_UNUSED inline size_t vtor_q_bytes_len(uint64_t len, size_t max)
{
    return len < (uint64_t)max ? (size_t)len : max;
}

/* Order of two byte strings: the bytes as unsigned, then the shorter first
 * (text and VARBINARY both compare this way). <0, 0 or >0. */
static VTOR_UNUSED inline int vtor_q_cmp_mem(const void *a, size_t an, const void *b, size_t bn)
{
    size_t n = an < bn ? an : bn;
    int c = n > 0U ? memcmp(a, b, n) : 0;
    if (c != 0)
    {
        return c;
    }
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

/* A CHAR parameter into the iterator: its bytes up to NUL or n, the rest of
 * dst zero. A null pointer is the empty text. */
static VTOR_UNUSED inline void vtor_q_copy_text(char *dst, const char *src, size_t n)
{
    /* Byte by byte up to the NUL: a copy of the measured length reads, to an
     * optimiser that inlines a short literal, as a copy of up to n bytes. */
    size_t len = 0U;
    if (src != NULL)
    {
        while (len < n && src[len] != '\0')
        {
            dst[len] = src[len];
            len++;
        }
    }
    if (len < n)
    {
        memset(dst + len, 0, n - len);
    }
}

/* A VARBINARY parameter into the iterator: at most n bytes (a longer value
 * is cut to the capacity); a null pointer is the empty value. */
static VTOR_UNUSED inline void vtor_q_copy_bytes(uint8_t *dst, uint64_t *dst_len, const uint8_t *src, uint64_t len,
                                                 size_t n)
{
    size_t k = src != NULL ? vtor_q_bytes_len(len, n) : 0U;
    if (k > 0U)
    {
        memcpy(dst, src, k);
    }
    *dst_len = (uint64_t)k;
}

/* ---- numbers -------------------------------------------------------------
 * A floating value that is NaN counts as NULL in queries (as in SQL engines
 * that have no NaN), so the comparisons below never see one. */

static VTOR_UNUSED inline int vtor_q_nan(double v)
{
    return v != v;
}

/* A column compared with a constant is read through these: compilers warn
 * when a narrow type can never reach the constant, and that is the query's
 * own business, not a fault in the C. */
static VTOR_UNUSED inline int64_t vtor_q_i64(int64_t v)
{
    return v;
}

static VTOR_UNUSED inline uint64_t vtor_q_u64(uint64_t v)
{
    return v;
}

/* Two unsigned 64-bit values: for a constant operand, where an unsigned
 * comparison such as >= 0 would be a warning. */
static VTOR_UNUSED inline int vtor_q_cmp_u64(uint64_t a, uint64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* A signed against an unsigned 64-bit value, as numbers. */
static VTOR_UNUSED inline int vtor_q_cmp_i64_u64(int64_t a, uint64_t b)
{
    if (a < 0)
    {
        return -1;
    }
    return (uint64_t)a < b ? -1 : ((uint64_t)a > b ? 1 : 0);
}

/* The fraction that b has beyond the integer part t (b - t is exact). */
static VTOR_UNUSED inline int vtor_q_sign_of_fraction(double b, double t)
{
    double frac = b - t;
    return frac > 0.0 ? -1 : (frac < 0.0 ? 1 : 0);
}

/* A signed 64-bit value against a double, exactly (no rounding of a to
 * double). b is not NaN. */
static VTOR_UNUSED inline int vtor_q_cmp_i64_f64(int64_t a, double b)
{
    int64_t t;
    if (b < -9223372036854775808.0)
    {
        return 1;
    }
    if (b >= 9223372036854775808.0)
    {
        return -1;
    }
    t = (int64_t)b; /* in range: toward zero, exact */
    if (a != t)
    {
        return a < t ? -1 : 1;
    }
    return vtor_q_sign_of_fraction(b, (double)t);
}

/* An unsigned 64-bit value against a double, exactly. b is not NaN. */
static VTOR_UNUSED inline int vtor_q_cmp_u64_f64(uint64_t a, double b)
{
    uint64_t t;
    if (b < 0.0)
    {
        return 1;
    }
    if (b >= 18446744073709551616.0)
    {
        return -1;
    }
    t = (uint64_t)b;
    if (a != t)
    {
        return a < t ? -1 : 1;
    }
    return vtor_q_sign_of_fraction(b, (double)t);
}

/* Arrays of floating elements are equal when every element pair is. */
static VTOR_UNUSED inline int vtor_q_eq_f32s(const float *a, const float *b, size_t n)
{
    size_t i;
    for (i = 0U; i < n; i++)
    {
        if (!(a[i] == b[i]))
        {
            return 0;
        }
    }
    return 1;
}

static VTOR_UNUSED inline int vtor_q_eq_f64s(const double *a, const double *b, size_t n)
{
    size_t i;
    for (i = 0U; i < n; i++)
    {
        if (!(a[i] == b[i]))
        {
            return 0;
        }
    }
    return 1;
}

/* ---- checked integer arithmetic ------------------------------------------
 * Operands are int64_t; a result outside its range sets *st and gives 0. */

static VTOR_UNUSED inline int64_t vtor_q_overflow(vtor_status_t *st)
{
    *st = VTOR_ERR_CONSTRAINT;
    return 0;
}

static VTOR_UNUSED inline int64_t vtor_q_add_i64(int64_t a, int64_t b, vtor_status_t *st)
{
    if ((b > 0 && a > INT64_MAX - b) || (b < 0 && a < INT64_MIN - b))
    {
        return vtor_q_overflow(st);
    }
    return a + b;
}

static VTOR_UNUSED inline int64_t vtor_q_sub_i64(int64_t a, int64_t b, vtor_status_t *st)
{
    if ((b < 0 && a > INT64_MAX + b) || (b > 0 && a < INT64_MIN + b))
    {
        return vtor_q_overflow(st);
    }
    return a - b;
}

static VTOR_UNUSED inline int64_t vtor_q_mul_i64(int64_t a, int64_t b, vtor_status_t *st)
{
    int over;
    if (a == 0 || b == 0)
    {
        return 0;
    }
    if (a > 0)
    {
        over = b > 0 ? a > INT64_MAX / b : b < INT64_MIN / a;
    }
    else
    {
        over = b > 0 ? a < INT64_MIN / b : a < INT64_MAX / b;
    }
    if (over)
    {
        return vtor_q_overflow(st);
    }
    return a * b;
}

/* Division toward zero; a zero divisor is the caller's NULL (gives 0 here). */
static VTOR_UNUSED inline int64_t vtor_q_div_i64(int64_t a, int64_t b, vtor_status_t *st)
{
    if (b == 0)
    {
        return 0;
    }
    if (b == -1)
    {
        return a == INT64_MIN ? vtor_q_overflow(st) : -a;
    }
    return a / b;
}

/* Remainder with the sign of a; by -1 it is 0 (also for INT64_MIN), a zero
 * divisor is the caller's NULL. */
static VTOR_UNUSED inline int64_t vtor_q_mod_i64(int64_t a, int64_t b)
{
    if (b == 0 || b == -1)
    {
        return 0;
    }
    return a % b;
}

/* ---- floating arithmetic ---------------------------------------------- */

/* A zero divisor is the caller's NULL (gives 0 here). */
static VTOR_UNUSED inline double vtor_q_div_f64(double a, double b)
{
    return b == 0.0 ? 0.0 : a / b;
}

/* A double as the integer the remainder works on: toward zero, saturated at
 * the ends of int64_t, NaN as 0. */
static VTOR_UNUSED inline int64_t vtor_q_f64_to_i64(double v)
{
    if (!(v == v))
    {
        return 0;
    }
    if (v <= -9223372036854775808.0)
    {
        return INT64_MIN;
    }
    if (v >= 9223372036854775808.0)
    {
        return INT64_MAX;
    }
    return (int64_t)v;
}

/* The remainder of floating operands: taken of their integer parts, as a
 * double; a divisor whose integer part is 0 is the caller's NULL. */
static VTOR_UNUSED inline double vtor_q_mod_f64(double a, double b)
{
    return (double)vtor_q_mod_i64(vtor_q_f64_to_i64(a), vtor_q_f64_to_i64(b));
}

/* ---- stored rows read in place -------------------------------------------
 * A full scan of fixed-size rows hands a filtering step the stored image of
 * a row (a view): the members its WHERE reads are copied out first, into a
 * row of their own that only fixed-size copies touch (a compiler keeps them
 * in registers), and the whole row only where the WHERE keeps it. Both give
 * exactly the bytes the whole row's copy gives: an image shorter than the
 * row (written before columns were added) leaves the rest 0. A view without
 * an image (p NULL) stands for a row the step has already decoded whole:
 * compact code, and an image the scan had to copy out of its place. */
typedef struct
{
    const uint8_t *p;
    uint32_t len;
} vtor_row_view_t;

/* The whole row of size bytes. */
static VTOR_UNUSED inline void vtor_row_view_decode_(const vtor_row_view_t *v, void *row, size_t size)
{
    if (v->p == NULL)
    {
        return;
    }
    if ((size_t)v->len == size)
    {
        (void)memcpy(row, v->p, size);
        return;
    }
    (void)memset(row, 0, size);
    (void)memcpy(row, v->p, v->len);
}

/* The member of size bytes at offset off into dst; a short image is decoded
 * whole into row (of row_size bytes) first. The image in place is the case
 * of nearly every row: the compiler keeps that path in line. */
#if (defined(__GNUC__) || defined(__clang__)) && !VTOR_COMPACT_CODE
#define VTOR_ROW_VIEW_IN_PLACE_(c) __builtin_expect(!!(c), 1)
#else
#define VTOR_ROW_VIEW_IN_PLACE_(c) (c)
#endif
static VTOR_UNUSED inline void vtor_row_view_field_(const vtor_row_view_t *v, void *dst, size_t off, size_t size,
                                                    void *row, size_t row_size)
{
    if (VTOR_ROW_VIEW_IN_PLACE_(v->p != NULL && (size_t)v->len >= off + size))
    {
        (void)memcpy(dst, v->p + off, size);
        return;
    }
    vtor_row_view_decode_(v, row, row_size);
    (void)memcpy(dst, (const uint8_t *)row + off, size);
}
