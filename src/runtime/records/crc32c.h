/* records/crc32c.h: prototype of the runtime's CRC-32C (goes into
 * vtor_internal.h).
 * Holes: none. */
#include "vtor_config.h"
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stddef.h>

/* CRC-32C (Castagnoli, reflected). Start with prev_crc 0; pass the result of
 * one call as prev_crc of the next to checksum data given in pieces. */
uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len);

/* vtor_crc32c over up to VTOR_CRC32C_LANES independent pieces at once: for
 * every k < count, crc[k] becomes vtor_crc32c(crc[k], data[k], len[k]). */
#define VTOR_CRC32C_LANES 8U
void vtor_crc32c_lanes(uint32_t *crc, const uint8_t *const *data, const uint32_t *len, uint32_t count);
/* vtor_crc32c_lanes of pieces that all start from one state and a number of
 * their own (consecutive records): for every k < count, crc[k] becomes
 * vtor_crc32c over the little-endian bytes of first + k from start, then
 * over data[k] (len[k] bytes). */
void vtor_crc32c_lanes_numbered(uint32_t start, uint32_t first, const uint8_t *const *data, const uint32_t *len,
                                uint32_t count, uint32_t *crc);
/* vtor_crc32c (the same value) of one long piece, taken as parallel chains. */
uint32_t vtor_crc32c_long(uint32_t prev_crc, const void *data, size_t len);
#if !VTOR_COMPACT_CODE
/* vtor_crc32c(0, new_data, len), given old_crc = vtor_crc32c(0, old_data,
 * len), at a cost that grows with the stretches of bytes that differ rather
 * than with len. memo keeps VTOR_CRC32C_SHIFT_MEMO pairs of numbers between
 * calls (zeroed at first). */
#define VTOR_CRC32C_SHIFT_MEMO 2U
uint32_t vtor_crc32c_rebase(uint32_t old_crc, const void *old_data, const void *new_data, uint32_t len, uint32_t *memo);
#endif

