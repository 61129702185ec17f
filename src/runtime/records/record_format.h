/* records/record_format.h: the on-medium record: its layout macros go into
 * vtor_config.h, the header type and the functions that validate, walk and
 * append records (marked internal) into vtor_internal.h.
 * Holes: none. */
#include "vtor.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>

/* Record layout: type (1), payload length (2), commit sequence (8), payload,
 * CRC-32C (4); integers little-endian. */
#define VTOR_RECORD_HEADER_BYTES 11U
#define VTOR_RECORD_CRC_BYTES    4U
#define VTOR_RECORD_OVERHEAD     (VTOR_RECORD_HEADER_BYTES + VTOR_RECORD_CRC_BYTES)
#define VTOR_RECORD_MAX_PAYLOAD  0xFFFFU

#ifdef VTOR_INTERNAL
#include <string.h>

/* Offset of the database id inside a VTOR_REC_SB_INIT payload (after the
 * one-byte format version). */
#define VTOR_SB_INIT_DATABASE_ID_OFFSET 1U

/* An unpacked record header. */
typedef struct
{
    uint8_t type;
    uint16_t length;
    uint64_t commit_seq;
} vtor_record_header_t;

typedef enum
{
    VTOR_REC_READ_OK = 0,
    VTOR_REC_READ_OUT_OF_RANGE = 1
} vtor_record_read_status_t;

/* Record functions over an in-memory block image. The stored checksum covers
 * database id, owner id, record-0 commit sequence, record index, header and
 * payload, and is XORed with the folded physical id of the block copy, so a
 * record only validates in the place it was written for. */
void vtor_record_header_pack(uint8_t out[11], const vtor_record_header_t *header);
void vtor_record_header_unpack(const uint8_t in[11], vtor_record_header_t *out);
uint32_t vtor_record_crc_compute(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq,
                                 uint32_t record_index, const vtor_record_header_t *header, const void *payload);
uint32_t vtor_record_step(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size,
                          uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index,
                          uint32_t offset, vtor_record_header_t *out_header, const uint8_t **out_payload);
uint32_t vtor_record_scope_prefix_crc(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq);
uint32_t vtor_record_step0_with_prefix(uint64_t database_id, uint16_t owner_id, const uint8_t *block,
                                       uint32_t block_size, uint64_t physical_block_id, uint32_t offset,
                                       vtor_record_header_t *out_header, const uint8_t **out_payload,
                                       uint64_t *out_database_id, uint32_t *out_prefix_crc);
uint32_t vtor_record_step_after_prefix(uint32_t prefix_crc, const uint8_t *block, uint32_t block_size,
                                       uint64_t physical_block_id, uint32_t record_index, uint32_t offset,
                                       vtor_record_header_t *out_header, const uint8_t **out_payload);
#define VTOR_RECORD_RUN_MAX VTOR_CRC32C_LANES
uint32_t vtor_record_step_run_after_prefix(uint32_t prefix_crc, const uint8_t *block, uint32_t block_size,
                                           uint64_t physical_block_id, uint32_t record_index, uint32_t offset,
                                           uint32_t page_skip, uint32_t *out_offsets, uint32_t *out_end);
#if VTOR_WITH_TEST_ENTRY_POINTS
uint32_t vtor_record_walk(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size,
                          uint64_t physical_block_id, uint32_t page_skip, uint32_t *out_after_offset);
#endif
#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_record_read_status_t vtor_record_read(uint64_t database_id, uint16_t owner_id, const uint8_t *block,
                                           uint32_t block_size, uint64_t physical_block_id, uint32_t record_index,
                                           vtor_record_header_t *out_header, const uint8_t **out_payload);
#endif
bool vtor_record_append(uint64_t database_id, uint16_t owner_id, uint8_t *block, uint32_t block_size,
                        uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index,
                        uint32_t after_offset, uint8_t type, uint16_t length, uint64_t commit_seq,
                        const void *payload, uint32_t *out_after_offset);
bool vtor_record_append_after_prefix(uint32_t prefix_crc, uint8_t *block, uint32_t block_size,
                                     uint64_t physical_block_id, uint32_t record_index, uint32_t after_offset,
                                     uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload,
                                     uint32_t *out_after_offset);
bool vtor_record_place_after_prefix(uint8_t *block, uint32_t block_size, uint32_t record_index, uint32_t after_offset,
                                    uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload,
                                    uint32_t *out_after_offset);
void vtor_record_seal_run_after_prefix(uint32_t prefix_crc, uint8_t *block, uint64_t physical_block_id,
                                       uint32_t record_index, const uint32_t *offsets, uint32_t count);
#endif /* VTOR_INTERNAL */

#ifdef VTOR_INTERNAL
/* Little-endian byte access without alignment requirements. */
static inline uint32_t vtor_record_crc_id_fold(uint64_t value)
{
    return (uint32_t)value ^ (uint32_t)(value >> 32);
}

static inline uint32_t vtor_rf_get_u32_(const uint8_t *buf)
{
    return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) | ((uint32_t)buf[3] << 24);
}

static inline void vtor_rf_put_u32_(uint8_t *buf, uint32_t v)
{
    buf[0] = (uint8_t)v;
    buf[1] = (uint8_t)(v >> 8);
    buf[2] = (uint8_t)(v >> 16);
    buf[3] = (uint8_t)(v >> 24);
}

static inline uint64_t vtor_rf_get_u64_(const uint8_t *buf)
{
    return (uint64_t)vtor_rf_get_u32_(buf) | ((uint64_t)vtor_rf_get_u32_(buf + 4) << 32);
}

static inline void vtor_rf_put_u64_(uint8_t *buf, uint64_t v)
{
    vtor_rf_put_u32_(buf, (uint32_t)v);
    vtor_rf_put_u32_(buf + 4, (uint32_t)(v >> 32));
}

/* The payload length of the record whose header starts at in. */
static inline uint32_t vtor_record_length_get_(const uint8_t *in)
{
    return (uint32_t)in[1] | ((uint32_t)in[2] << 8);
}

/* The value length of a leaf entry whose payload (key length, value
 * length, key, value) starts at in: the same two bytes after one as a
 * record header's length. */
static inline uint32_t vtor_leaf_value_length_get_(const uint8_t *in)
{
    return vtor_record_length_get_(in);
}

/* vtor_record_header_unpack inlined, for the record walks of the hot paths. */
static inline void vtor_record_header_get_(const uint8_t *in, vtor_record_header_t *out)
{
    out->type = in[0];
    out->length = (uint16_t)vtor_record_length_get_(in);
    out->commit_seq = vtor_rf_get_u64_(in + 3);
}
#endif /* VTOR_INTERNAL */

