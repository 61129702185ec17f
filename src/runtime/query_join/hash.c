/* query_join/hash.c: the key hashes of hash joins (in vtor_queries.c). Two
 * keys the join finds equal always hash equally: integers by value, floating
 * values by value (-0 as 0), CHAR as text (its bytes up to the first NUL or
 * its length), VARBINARY by its stored bytes.
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
#include <string.h>

static VTOR_UNUSED inline uint32_t vtor_qj_hash_u64(uint64_t v)
{
    /* Fibonacci hashing: the high bits of the product mix every input bit. */
    return (uint32_t)((v * UINT64_C(0x9E3779B97F4A7C15)) >> 32);
}

static VTOR_UNUSED inline uint32_t vtor_qj_hash_bytes(const void *data, size_t n)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t h = 2166136261U;
    size_t i;
    for (i = 0U; i < n; i++)
    {
        h = (h ^ p[i]) * 16777619U;
    }
    return h;
}

static VTOR_UNUSED inline uint32_t vtor_qj_hash_text(const char *s, size_t max)
{
    size_t n = 0U;
    while (n < max && s[n] != '\0')
    {
        n++;
    }
    return vtor_qj_hash_bytes(s, n);
}

static VTOR_UNUSED inline uint32_t vtor_qj_hash_double(double d)
{
    uint64_t bits;
    if (d == 0.0)
    {
        d = 0.0;
    }
    (void)memcpy(&bits, &d, sizeof(bits));
    return vtor_qj_hash_u64(bits);
}
