/* query/write.c: the value checks of write queries (in vtor_queries.c, when
 * the schema has an INSERT, UPSERT, UPDATE or DELETE query). A value that
 * does not fit its column's C type is refused, never wrapped, truncated or
 * converted with undefined behaviour; each test takes the value in its
 * evaluated C type, so nothing is converted before the range is known.
 * Every function is marked unused: a query pays only for the tests it calls.
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */

/* Primary keys an UPDATE or DELETE over a scan collects before it writes:
 * the rows are found in passes of at most this many keys (on the stack of
 * the query function), so that no write ever runs under an open scan. */
#ifndef VTOR_QUERY_WRITE_BATCH
#define VTOR_QUERY_WRITE_BATCH 64U
#endif

/* A signed 64-bit value within [lo, hi]. */
static VTOR_UNUSED inline int vtor_qw_i64_in(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}

/* An unsigned 64-bit value at most hi. */
static VTOR_UNUSED inline int vtor_qw_u64_le(uint64_t v, uint64_t hi)
{
    return v <= hi;
}

/* A double that a float holds without overflow (rounding is allowed). */
static VTOR_UNUSED inline int vtor_qw_f64_fits_float(double v)
{
    return v >= -3.40282346638528859812e+38 && v <= 3.40282346638528859812e+38;
}

/* A range scan opened again after a pass of an UPDATE or DELETE: it starts
 * past the index entry (key of len bytes, at most the bound's size) where the
 * last pass stopped, keeping its upper bound. */
static VTOR_UNUSED inline void vtor_qw_range_resume_after(vtor_range_iter_t *iter, const uint8_t *key, uint8_t len)
{
    (void)memcpy(iter->_lower, key, len);
    iter->_lower_len = len;
    iter->_lower_inclusive = 0U;
    iter->_has_lower = 1U;
}
