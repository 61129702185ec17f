/* records/crc32c.h: prototype of the runtime's CRC-32C (goes into
 * vtor_internal.h).
 * Holes: none. */
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stddef.h>

/* CRC-32C (Castagnoli, reflected). Start with prev_crc 0; pass the result of
 * one call as prev_crc of the next to checksum data given in pieces. */
uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len);

