/* query_keys/fits.c: whether a query's bound value is exactly a value of a
 * key column's type (at the top of vtor_queries.c). An equality binding whose
 * value is not (300 for a UINT8 column, 2.5 for an integer column, NaN) can
 * match no row; converting it anyway would wrap or round it into the key of
 * some other value. Each test takes the value in its evaluated C type, so no
 * conversion happens before the range is known. Every function is marked
 * unused: a query source pays only for the tests its keys call.
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
#include <float.h>

/* Integer columns up to 32 bits and the signed 64-bit one: [lo, hi]. */
static VTOR_UNUSED inline bool vtor_qk_i64_fits_int_(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}
static VTOR_UNUSED inline bool vtor_qk_u64_fits_int_(uint64_t v, int64_t hi)
{
    return v <= (uint64_t)hi;
}
static VTOR_UNUSED inline bool vtor_qk_f64_fits_int_(double v, int64_t lo, int64_t hi)
{
    int64_t i;
    /* The range test comes first: converting a double outside int64 is undefined. */
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    {
        return false;
    }
    i = (int64_t)v;
    return (double)i == v && i >= lo && i <= hi;
}

/* The unsigned 64-bit column. */
static VTOR_UNUSED inline bool vtor_qk_i64_fits_u64_(int64_t v)
{
    return v >= 0;
}
static VTOR_UNUSED inline bool vtor_qk_f64_fits_u64_(double v)
{
    if (!(v >= 0.0 && v < 18446744073709551616.0))
    {
        return false;
    }
    return (double)(uint64_t)v == v;
}

/* Floating-point columns: the value survives the round trip through the
 * column's type. Infinities are values of both types; NaN equals nothing. */
static VTOR_UNUSED inline bool vtor_qk_f64_fits_f64_(double v)
{
    return v == v;
}
static VTOR_UNUSED inline bool vtor_qk_f64_fits_f32_(double v)
{
    if (v != v)
    {
        return false;
    }
    if (v > (double)FLT_MAX || v < -(double)FLT_MAX)
    {
        return v > DBL_MAX || v < -DBL_MAX;
    }
    return (double)(float)v == v;
}
static VTOR_UNUSED inline bool vtor_qk_i64_fits_f64_(int64_t v)
{
    double d = (double)v;
    return d < 9223372036854775808.0 && (int64_t)d == v;
}
static VTOR_UNUSED inline bool vtor_qk_u64_fits_f64_(uint64_t v)
{
    double d = (double)v;
    return d < 18446744073709551616.0 && (uint64_t)d == v;
}
static VTOR_UNUSED inline bool vtor_qk_i64_fits_f32_(int64_t v)
{
    float f = (float)v;
    return f < 9223372036854775808.0f && (int64_t)f == v;
}
static VTOR_UNUSED inline bool vtor_qk_u64_fits_f32_(uint64_t v)
{
    float f = (float)v;
    return f < 18446744073709551616.0f && (uint64_t)f == v;
}

/* A text of len bytes as a CHAR(n) key column's n bytes: zero-padded, never
 * reading past len. */
static VTOR_UNUSED inline void vtor_qk_text_(char *dst, uint32_t n, const char *src, uint64_t len)
{
    (void)memset(dst, 0, n);
    (void)memcpy(dst, src, (size_t)(len < (uint64_t)n ? len : (uint64_t)n));
}
