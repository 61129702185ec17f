/* query/order.c: the one order of sorted query results (in vtor_queries.c,
 * after query/values.c, when a query sorts, ranks or resumes a pass past a
 * boundary). Every comparison that decides where a row goes (the sorted
 * buffer, the boundary between passes, rank ties) is built from these, so a
 * row is never placed one way in a buffer and another at a boundary:
 * numbers by value, CHAR as text up to its NUL or N bytes, VARBINARY by
 * bytes then length, arrays element by element. NULL, and a NaN (which is
 * NULL in queries), sorts before every value; a NULL before a NaN.
 * Each function returns -1, 0 or 1; a descending key negates the result.
 * Holes: none. */
#include "query/values.c"
/* VTOR_TEMPLATE_BODY */

static VTOR_UNUSED inline int vtor_q_ord_i64(int64_t a, int64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

static VTOR_UNUSED inline int vtor_q_ord_u64(uint64_t a, uint64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* NaN first, equal to another NaN; -0 equals 0. */
static VTOR_UNUSED inline int vtor_q_ord_f64(double a, double b)
{
    int an = vtor_q_nan(a);
    int bn = vtor_q_nan(b);
    if (an || bn)
    {
        return an && bn ? 0 : (an ? -1 : 1);
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* A value that may be NULL: NULL first, two NULLs equal; c is the order of
 * the two values when neither is NULL. */
static VTOR_UNUSED inline int vtor_q_ord_null(bool a_null, bool b_null, int c)
{
    if (a_null || b_null)
    {
        return a_null && b_null ? 0 : (a_null ? -1 : 1);
    }
    return c;
}

static VTOR_UNUSED inline int vtor_q_ord_sign(int c)
{
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

static VTOR_UNUSED inline int vtor_q_ord_text(const char *a, const char *b, size_t n)
{
    return vtor_q_ord_sign(vtor_q_cmp_mem(a, vtor_q_text_len(a, n), b, vtor_q_text_len(b, n)));
}

static VTOR_UNUSED inline int vtor_q_ord_bytes(const uint8_t *a, uint64_t an, const uint8_t *b, uint64_t bn,
                                               size_t n)
{
    return vtor_q_ord_sign(vtor_q_cmp_mem(a, vtor_q_bytes_len(an, n), b, vtor_q_bytes_len(bn, n)));
}

/* Arrays of numbers: the first element that differs decides. */
#define VTOR_Q_ORD_ARRAY(name, type, ord, wide)                                                                 \
    static VTOR_UNUSED inline int name(const type *a, const type *b, size_t n)                                  \
    {                                                                                                           \
        size_t i;                                                                                               \
        for (i = 0U; i < n; i++)                                                                                \
        {                                                                                                       \
            int c = ord((wide)a[i], (wide)b[i]);                                                                \
            if (c != 0)                                                                                         \
            {                                                                                                   \
                return c;                                                                                       \
            }                                                                                                   \
        }                                                                                                       \
        return 0;                                                                                               \
    }
VTOR_Q_ORD_ARRAY(vtor_q_ord_i8s, int8_t, vtor_q_ord_i64, int64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_i16s, int16_t, vtor_q_ord_i64, int64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_i32s, int32_t, vtor_q_ord_i64, int64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_i64s, int64_t, vtor_q_ord_i64, int64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_u8s, uint8_t, vtor_q_ord_u64, uint64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_u16s, uint16_t, vtor_q_ord_u64, uint64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_u32s, uint32_t, vtor_q_ord_u64, uint64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_u64s, uint64_t, vtor_q_ord_u64, uint64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_bools, bool, vtor_q_ord_u64, uint64_t)
VTOR_Q_ORD_ARRAY(vtor_q_ord_f32s, float, vtor_q_ord_f64, double)
VTOR_Q_ORD_ARRAY(vtor_q_ord_f64s, double, vtor_q_ord_f64, double)
#undef VTOR_Q_ORD_ARRAY

/* The bounded sorted insert: rows[0..*count) stay in ascending order of cmp
 * (which must be a total order: every query order ends in the primary key),
 * holding at most cap rows of size bytes. A candidate past the last row of
 * a full buffer is dropped; otherwise the last row of a full buffer falls
 * out. Binary search for the place, one move for the rows behind it. */
static VTOR_UNUSED void vtor_q_sorted_insert(void *rows, int32_t *count, int32_t cap, size_t size, const void *cand,
                                             int (*cmp)(const void *, const void *))
{
    uint8_t *base = (uint8_t *)rows;
    int32_t n = *count;
    int32_t lo = 0;
    int32_t hi = n;
    if (n == cap && (n == 0 || cmp(cand, base + (size_t)(n - 1) * size) >= 0))
    {
        return;
    }
    while (lo < hi)
    {
        int32_t mid = lo + (hi - lo) / 2;
        if (cmp(cand, base + (size_t)mid * size) < 0)
        {
            hi = mid;
        }
        else
        {
            lo = mid + 1;
        }
    }
    if (n == cap)
    {
        n--;
    }
    if (n > lo)
    {
        (void)memmove(base + (size_t)(lo + 1) * size, base + (size_t)lo * size, (size_t)(n - lo) * size);
    }
    (void)memcpy(base + (size_t)lo * size, cand, size);
    *count = n + 1;
}
