/* records/record_encoding.h: payload codecs of the tree records (leaf
 * insert, leaf delete, leaf insert with an overflow reference, internal
 * pivot, overflow chunk) and their caps (in vtor_internal.h).
 * Holes: none. */
#include "vtor.h"
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stdbool.h>
#include <string.h>

/* Largest payload of each tree record kind, never above what a record can
 * carry; pivot and key buffers are sized with these. */
#define VTOR_RECORD_PAYLOAD_CAP_(x) (((x) < VTOR_RECORD_MAX_PAYLOAD) ? (x) : VTOR_RECORD_MAX_PAYLOAD)
#define VTOR_LEAF_INSERT_MAX_PAYLOAD \
    VTOR_RECORD_PAYLOAD_CAP_(3U + VTOR_BETREE_MAX_PIVOT_BYTES + VTOR_MAX_INLINE_ROW)
#define VTOR_LEAF_DELETE_MAX_PAYLOAD \
    VTOR_RECORD_PAYLOAD_CAP_(1U + VTOR_BETREE_MAX_PIVOT_BYTES)
#define VTOR_LEAF_INSERT_OVF_MAX_PAYLOAD \
    VTOR_RECORD_PAYLOAD_CAP_(1U + VTOR_BETREE_MAX_PIVOT_BYTES + VTOR_OVF_REF_BYTES_MAX)
#define VTOR_INTERNAL_PIVOT_MAX_PAYLOAD \
    VTOR_RECORD_PAYLOAD_CAP_(1U + VTOR_BETREE_MAX_PIVOT_BYTES + VTOR_FAT_PTR_BYTES_MAX)
#define VTOR_INTERNAL_MSG_MAX_PAYLOAD \
    VTOR_RECORD_PAYLOAD_CAP_(4U + VTOR_BETREE_MAX_PIVOT_BYTES + VTOR_MAX_INLINE_ROW)
#define VTOR_OVF_CHUNK_MAX_PAYLOAD \
    VTOR_RECORD_PAYLOAD_CAP_(VTOR_BLOCK_REF_BYTES_MAX + VTOR_BLOCK_SIZE)
#define VTOR_BLOCK_RETIRED_PAYLOAD_MAX (VTOR_BLOCK_REF_BYTES_MAX + 8U)
#define VTOR_BLOCK_RETIRED_PAYLOAD(rc) (VTOR_BLOCK_REF_BYTES(rc) + 8U)

/* Tree payload codecs. Pack functions return the payload length, or 0 when
 * they refuse (buffer too small, payload over VTOR_RECORD_MAX_PAYLOAD, missing
 * reference) without writing anything. Unpack functions return false, setting
 * nothing, unless the lengths add up exactly; their pointer results point
 * into the payload. References are copied as given (already packed). */
uint16_t vtor_pack_leaf_insert(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len,
                               const void *value, uint16_t value_len);
#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_unpack_leaf_insert(const void *payload, uint16_t payload_len, uint8_t *out_key_len,
                             const uint8_t **out_key, uint16_t *out_value_len, const uint8_t **out_value);
#endif
uint16_t vtor_pack_leaf_delete(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len);
#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_unpack_leaf_delete(const void *payload, uint16_t payload_len, uint8_t *out_key_len,
                             const uint8_t **out_key);
#endif
uint16_t vtor_pack_leaf_insert_ovf(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len,
                                   const void *ovf_ref, uint8_t replica_count);
#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_unpack_leaf_insert_ovf(const void *payload, uint16_t payload_len, uint8_t replica_count,
                                 uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_ovf_ref);
#endif
uint16_t vtor_pack_internal_pivot(uint8_t *out_buf, uint32_t out_capacity, const void *pivot_key,
                                  uint8_t pivot_key_len, const void *child_fat_ptr, uint8_t replica_count);
bool vtor_unpack_internal_pivot(const void *payload, uint16_t payload_len, uint8_t replica_count,
                                uint8_t *out_pivot_key_len, const uint8_t **out_pivot_key,
                                const uint8_t **out_child_fat_ptr);
/* Chunks of overflow chains, where the schema has them (or tests ask). */
#if VTOR_WITH_OVERFLOW_CHAINS || VTOR_WITH_TEST_ENTRY_POINTS
uint16_t vtor_pack_ovf_chunk(uint8_t *out_buf, uint32_t out_capacity, const void *next_block_ref,
                             uint8_t replica_count, const void *chunk, uint16_t chunk_len);
bool vtor_unpack_ovf_chunk(const void *payload, uint16_t payload_len, uint8_t replica_count,
                           const uint8_t **out_next_block_ref, const uint8_t **out_chunk, uint16_t *out_chunk_len);
#endif

