/* records/crc32c.c: the runtime's CRC-32C, table driven (in vtor_records.c).
 * Holes: VTOR_HOLE_CRC32C_TABLE, the 256 table entries, computed by the
 * generator from the polynomial, eight per line. */
#include "vtor_internal.h"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* ---- CRC-32C ----------------------------------------------------------
 * Byte-at-a-time table lookup: 1 KiB of read-only data, no state, so any
 * thread may call it. */
static const uint32_t vtor_crc32c_table[256] =
{
VTOR_HOLE_CRC32C_TABLE
};

uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t crc = ~prev_crc;
    size_t i;
    for (i = 0U; i < len; ++i)
    {
        crc = vtor_crc32c_table[(crc ^ (uint32_t)p[i]) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}

