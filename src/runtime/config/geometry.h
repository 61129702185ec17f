/* config/geometry.h: the start of vtor_config.h: device geometry, block
 * scatter, cache, bitmap chunks, transaction and record limits, stored block
 * ids, tree bounds and reserved blocks (internal parts marked).
 * Holes: one per value the configuration decides, named after its macro
 * (VTOR_HOLE_PHYSICAL_BLOCK_SIZE, VTOR_HOLE_BLOCK_SIZE, VTOR_HOLE_FANOUT ...). */
#include "hole_defaults.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>

/* Geometry: the device's physical blocks, the logical blocks the runtime
 * allocates and addresses (never smaller than 4096 bytes), and the program
 * page (0: the medium takes writes of any length). */
#define VTOR_MIN_LOGICAL_BLOCK_SIZE 4096U
#define VTOR_PHYSICAL_BLOCK_SIZE    VTOR_HOLE_PHYSICAL_BLOCK_SIZE
#define VTOR_PHYSICAL_BLOCK_COUNT   VTOR_HOLE_PHYSICAL_BLOCK_COUNT
#define VTOR_BLOCKS_PER_LOGICAL     VTOR_HOLE_BLOCKS_PER_LOGICAL
#define VTOR_BLOCK_SIZE             VTOR_HOLE_BLOCK_SIZE
#define VTOR_BLOCK_COUNT            VTOR_HOLE_BLOCK_COUNT
#define VTOR_PROGRAM_PAGE_SIZE      VTOR_HOLE_PROGRAM_PAGE_SIZE
#ifdef VTOR_INTERNAL
/* Scatter of logical block ids over the device. */
#define VTOR_BLOCK_PERM_BITS   VTOR_HOLE_PERM_BITS
#define VTOR_BLOCK_PERM_STRIDE VTOR_HOLE_PERM_STRIDE
#define VTOR_BLOCK_PERM_OFFSET VTOR_HOLE_PERM_OFFSET
#endif /* VTOR_INTERNAL */

/* Block cache and the superblock ring at the start of the device. */
#ifdef VTOR_INTERNAL
#define VTOR_CACHE_SIZE   VTOR_HOLE_CACHE_SIZE
#endif /* VTOR_INTERNAL */
#define VTOR_CACHE_BLOCKS VTOR_HOLE_CACHE_BLOCKS
#ifdef VTOR_INTERNAL
#define VTOR_SB_TOTAL     16U
#endif /* VTOR_INTERNAL */
#define VTOR_SB_ACTIVE    2U

/* In-use bitmap chunks: each chunk record fills one block with whole words.
 * Counts derive from the 64-bit block count, so no device size wraps them. */
#define VTOR_BITMAP_CHUNK_WORDS \
    (((uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD) / 4U)
#define VTOR_BITMAP_CHUNK_PAYLOAD_BYTES \
    (VTOR_BITMAP_CHUNK_WORDS * 4U)
#define VTOR_BITMAP_CHUNK_BITS \
    (VTOR_BITMAP_CHUNK_WORDS * 32U)
#define VTOR_BITMAP_CHUNK_COUNT \
    ((uint32_t)((VTOR_BLOCK_COUNT + (uint64_t)VTOR_BITMAP_CHUNK_BITS - 1U) / (uint64_t)VTOR_BITMAP_CHUNK_BITS))
#define VTOR_BITMAP_TOTAL_BYTES \
    ((uint32_t)(((VTOR_BLOCK_COUNT + 31U) / 32U) * 4U))
/* Words of a block bitmap per group the commit's passes mark (512 blocks). */
#define VTOR_TXN_BIT_GROUP_WORDS 16U
#define VTOR_TXN_BIT_GROUPS \
    ((uint32_t)((((VTOR_BLOCK_COUNT + 31U) / 32U) + VTOR_TXN_BIT_GROUP_WORDS - 1U) / VTOR_TXN_BIT_GROUP_WORDS))

#ifdef VTOR_INTERNAL
#define VTOR_ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))
#endif /* VTOR_INTERNAL */

/* Transaction and record limits. */
#define VTOR_TOUCHED_BLOCKS_CAPACITY VTOR_HOLE_TOUCHED
#define VTOR_MARKER_STACK_COUNT      8U
/* Every record takes at least its 15 bytes of header and checksum, and the
 * records of an image never overlap: no block holds more than this. */
#define VTOR_MAX_RECORDS_PER_BLOCK   (VTOR_BLOCK_SIZE / 15U)
#define VTOR_MAX_MARKERS_PER_BLOCK   VTOR_MAX_RECORDS_PER_BLOCK

/* Stored block ids and block references (replica ids, then an 8-byte tag). */
#define VTOR_DISK_BLOCK_ID_BYTES VTOR_HOLE_ID_BYTES
#ifdef VTOR_INTERNAL
#define VTOR_DISK_BLOCK_ID_BITS  VTOR_HOLE_ID_BITS
#define VTOR_DISK_BLOCK_ID_MAX   VTOR_HOLE_ID_MAX
#endif /* VTOR_INTERNAL */
#define VTOR_BLOCK_REF_TAG_BYTES 8U
#ifdef VTOR_INTERNAL
#define VTOR_BLOCK_REF_BYTES(rc) \
    (((uint32_t)(rc) * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES) + VTOR_BLOCK_REF_TAG_BYTES)
#define VTOR_BLOCK_REF_BYTES_MAX \
    (((uint32_t)VTOR_MAX_DATA_REPLICAS * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES) + VTOR_BLOCK_REF_TAG_BYTES)
#define VTOR_FAT_PTR_BYTES(rc)   VTOR_BLOCK_REF_BYTES(rc)
#define VTOR_FAT_PTR_BYTES_MAX   VTOR_BLOCK_REF_BYTES_MAX
#define VTOR_OVF_REF_BYTES(rc)   (4U + VTOR_BLOCK_REF_BYTES(rc))
#define VTOR_OVF_REF_BYTES_MAX   (4U + VTOR_BLOCK_REF_BYTES_MAX)
#define VTOR_OVF_REF_SIZE        (4U + VTOR_DISK_BLOCK_ID_BYTES + VTOR_BLOCK_REF_TAG_BYTES)
#endif /* VTOR_INTERNAL */

/* Tree bounds: fan-out, key length, depth and overflow chains. */
#ifdef VTOR_INTERNAL
#define VTOR_FAT_PTR_WORDS                    VTOR_HOLE_FAT_WORDS
#define VTOR_FAT_PTR_SIZE                     VTOR_HOLE_FAT_SIZE
#endif /* VTOR_INTERNAL */
#define VTOR_BETREE_MAX_FANOUT                VTOR_HOLE_FANOUT
#define VTOR_BETREE_MAX_PIVOT_BYTES           VTOR_HOLE_PIVOT
#define VTOR_BETREE_MAX_DEPTH                 VTOR_HOLE_DEPTH
#define VTOR_BETREE_WALKER_PENDING_CAPACITY   (VTOR_BETREE_MAX_FANOUT * VTOR_BETREE_MAX_DEPTH)
#define VTOR_MAX_OVF_CHAIN_LEN                VTOR_HOLE_OVF_CHAIN
#define VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE 4U
#define VTOR_KNOWN_CORRUPT_RING_CAP           8U

/* Leaf limits: inline rows, record payloads and the compaction table. */
#ifdef VTOR_INTERNAL
#define VTOR_MAX_INLINE_ROW (VTOR_BLOCK_SIZE - VTOR_BETREE_MAX_PIVOT_BYTES - 16U)

#define VTOR_LEAF_RECORD_PAYLOAD_MAX (VTOR_BLOCK_SIZE - 2U * VTOR_RECORD_OVERHEAD)
#define VTOR_LEAF_DIRECT_PAYLOAD_CAP_(klen, rc) \
    ((VTOR_PROGRAM_PAGE_SIZE > 0U && VTOR_PROGRAM_PAGE_SIZE < VTOR_BLOCK_SIZE) \
        ? (((uint32_t)VTOR_PROGRAM_PAGE_SIZE / 2U) - (uint32_t)VTOR_RECORD_OVERHEAD) \
        : ((void)(klen), (void)(rc), ((((uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD) / 2U) - (uint32_t)VTOR_RECORD_OVERHEAD)))
#endif /* VTOR_INTERNAL */
/* A rewrite's entries keep their keys in a scratch row, not inline: a leaf
 * entry takes 10 bytes, and an internal node's pivot (its pivots and the one
 * a rewrite adds) 8. */
#define VTOR_LEAF_COMPACT_ENTRY_BYTES   10U
#define VTOR_LEAF_COMPACT_MAX_ENTRIES   ((VTOR_BLOCK_SIZE / 16U) + 1U)
#define VTOR_PIVOT_COMPACT_ENTRY_BYTES  8U
#define VTOR_PIVOT_COMPACT_MAX_ENTRIES  (VTOR_MAX_RECORDS_PER_BLOCK + 1U)
#define VTOR_LEAF_COMPACT_ENTRIES_BYTES \
    (((VTOR_LEAF_COMPACT_MAX_ENTRIES * VTOR_LEAF_COMPACT_ENTRY_BYTES > VTOR_PIVOT_COMPACT_MAX_ENTRIES * VTOR_PIVOT_COMPACT_ENTRY_BYTES \
           ? VTOR_LEAF_COMPACT_MAX_ENTRIES * VTOR_LEAF_COMPACT_ENTRY_BYTES \
           : VTOR_PIVOT_COMPACT_MAX_ENTRIES * VTOR_PIVOT_COMPACT_ENTRY_BYTES) + 7U) / 8U * 8U)

#ifdef VTOR_INTERNAL
/* Data blocks start after the superblock ring; the last ones are kept for
 * deletes, which must succeed on a full device. */
#define VTOR_METADATA_BLOCKS VTOR_SB_TOTAL
#define VTOR_RESERVED_BLOCKS VTOR_HOLE_RESERVED
#endif /* VTOR_INTERNAL */

