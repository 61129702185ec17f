/* runtime/block_types.h: stored block ids (detail part of the headers), the
 * message types, the key codecs and the runtime's limits (marked
 * internal).
 * Holes: VTOR_HOLE_DISK_BLOCK_ID_TYPE, the unsigned type of a stored block
 * id (uint16_t, uint32_t or uint64_t). */
#include "detail_context.h"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef VTOR_DETAIL
/* Width in which block ids are stored in the superblock and in packed block
 * references (chosen from the logical block count). */
typedef VTOR_HOLE_DISK_BLOCK_ID_TYPE vtor_disk_block_id_t;

#endif /* VTOR_DETAIL */
#ifdef VTOR_INTERNAL
/* Block groups that one vtor_repair_step call scrubs. */
#define VTOR_RECOVER_BLOCK_GROUPS_PER_CALL 8U

/* Phases of the repair pass (vtor_db_t.repair_phase). */
#define VTOR_REPAIR_PHASE_SCRUB 0U
#define VTOR_REPAIR_PHASE_WALK 1U
#define VTOR_REPAIR_PHASE_DRAIN_REBUILDS 2U
#define VTOR_REPAIR_PHASE_REBUILD_PRESENT 3U
#define VTOR_REPAIR_PHASE_INDEX_VERIFY 4U
#define VTOR_REPAIR_PHASE_DONE 5U

/* Kinds of tree message; tree functions take them as uint8_t.
 * VTOR_MSG_INSERT_OVF is an insert whose value lives in an overflow chain. */
typedef enum
{
    VTOR_MSG_INSERT = 0x01,
    VTOR_MSG_DELETE = 0x02,
    VTOR_MSG_UPDATE = 0x03,
    VTOR_MSG_INSERT_OVF = 0x04
} vtor_msg_type_t;

/* The value whose bytes in memory are v's, most significant first, and back:
 * the same on hosts of either byte order (one byte swap where the host is
 * little-endian, nothing where it is big-endian). */
static inline uint16_t vtor_key_be16_(uint16_t v)
{
    union
    {
        uint16_t u;
        uint8_t b[2];
    } r;
    r.b[0] = (uint8_t)(v >> 8);
    r.b[1] = (uint8_t)v;
    return r.u;
}
static inline uint16_t vtor_key_from_be16_(uint16_t v)
{
    union
    {
        uint16_t u;
        uint8_t b[2];
    } r;
    r.u = v;
    return (uint16_t)(((uint32_t)r.b[0] << 8) | (uint32_t)r.b[1]);
}
static inline uint32_t vtor_key_be32_(uint32_t v)
{
    union
    {
        uint32_t u;
        uint8_t b[4];
    } r;
    /* Spelled out byte by byte: compilers turn this into one byte swap (or
     * nothing on a big-endian host); the loop form they keep as a loop. */
    r.b[0] = (uint8_t)(v >> 24);
    r.b[1] = (uint8_t)(v >> 16);
    r.b[2] = (uint8_t)(v >> 8);
    r.b[3] = (uint8_t)v;
    return r.u;
}
static inline uint32_t vtor_key_from_be32_(uint32_t v)
{
    union
    {
        uint32_t u;
        uint8_t b[4];
    } r;
    r.u = v;
    return ((uint32_t)r.b[0] << 24) | ((uint32_t)r.b[1] << 16) | ((uint32_t)r.b[2] << 8) | (uint32_t)r.b[3];
}
static inline uint64_t vtor_key_be64_(uint64_t v)
{
    union
    {
        uint64_t u;
        uint8_t b[8];
    } r;
    r.b[0] = (uint8_t)(v >> 56);
    r.b[1] = (uint8_t)(v >> 48);
    r.b[2] = (uint8_t)(v >> 40);
    r.b[3] = (uint8_t)(v >> 32);
    r.b[4] = (uint8_t)(v >> 24);
    r.b[5] = (uint8_t)(v >> 16);
    r.b[6] = (uint8_t)(v >> 8);
    r.b[7] = (uint8_t)v;
    return r.u;
}
static inline uint64_t vtor_key_from_be64_(uint64_t v)
{
    union
    {
        uint64_t u;
        uint8_t b[8];
    } r;
    r.u = v;
    return ((uint64_t)r.b[0] << 56) | ((uint64_t)r.b[1] << 48) | ((uint64_t)r.b[2] << 40) | ((uint64_t)r.b[3] << 32)
           | ((uint64_t)r.b[4] << 24) | ((uint64_t)r.b[5] << 16) | ((uint64_t)r.b[6] << 8) | (uint64_t)r.b[7];
}

/* Order-preserving key codecs for integer primary keys. Encoders flip the
 * sign bit of signed types and then store the value most significant byte
 * first; decoders read it back and then flip. On any host the encoded value's
 * bytes in memory compare (byte-wise) in numeric order, which is the tree's
 * key order. Each result has the key's own type. */
#define VTOR_KEY_ENC_U8(v) ((uint8_t)(v))
#define VTOR_KEY_DEC_U8(v) ((uint8_t)(v))
#define VTOR_KEY_ENC_I8(v) ((int8_t)((uint8_t)(v)  ^ (uint8_t)0x80U))
#define VTOR_KEY_DEC_I8(v) ((int8_t)((uint8_t)(v) ^ (uint8_t)0x80U))
#define VTOR_KEY_ENC_U16(v) (vtor_key_be16_((uint16_t)(v)))
#define VTOR_KEY_DEC_U16(v) (vtor_key_from_be16_((uint16_t)(v)))
#define VTOR_KEY_ENC_I16(v) ((int16_t)vtor_key_be16_((uint16_t)((uint16_t)(v) ^ (uint16_t)0x8000U)))
#define VTOR_KEY_DEC_I16(v) ((int16_t)(vtor_key_from_be16_((uint16_t)(v)) ^ (uint16_t)0x8000U))
#define VTOR_KEY_ENC_U32(v) (vtor_key_be32_((uint32_t)(v)))
#define VTOR_KEY_DEC_U32(v) (vtor_key_from_be32_((uint32_t)(v)))
#define VTOR_KEY_ENC_I32(v) ((int32_t)vtor_key_be32_((uint32_t)((uint32_t)(v) ^ 0x80000000U)))
#define VTOR_KEY_DEC_I32(v) ((int32_t)(vtor_key_from_be32_((uint32_t)(v)) ^ 0x80000000U))
#define VTOR_KEY_ENC_U64(v) (vtor_key_be64_((uint64_t)(v)))
#define VTOR_KEY_DEC_U64(v) (vtor_key_from_be64_((uint64_t)(v)))
#define VTOR_KEY_ENC_I64(v) ((int64_t)vtor_key_be64_((uint64_t)((uint64_t)(v) ^ 0x8000000000000000ULL)))
#define VTOR_KEY_DEC_I64(v) ((int64_t)(vtor_key_from_be64_((uint64_t)(v)) ^ 0x8000000000000000ULL))

#endif /* VTOR_INTERNAL */
