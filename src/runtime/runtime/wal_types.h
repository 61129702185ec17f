/* runtime/wal_types.h: marker stacks, the superblock and the metadata
 * record (detail part of the headers, internal part marked).
 * Holes: none. */
#include "runtime/block_types.h"
/* VTOR_TEMPLATE_BODY */
#ifdef VTOR_INTERNAL
/* The reclaim drain runs only once the commit sequence has moved at least
 * this far past vtor_db_t.last_drain_seq. */
#define VTOR_RECLAIM_LAG 1U
/* Format-version byte leading every packed superblock image. From version 7
 * the writer follows every image, and opens every delta, with its commit
 * log. */
#define VTOR_SB_DISK_FORMAT_VERSION 7U
/* Room for the commit log in a superblock record; a log that does not fit
 * makes the record a full image, whose log lists no taken or freed blocks. */
#define VTOR_SB_LOG_MAX_BYTES 256U
/* Commit-log flags on flash: the bitmap chunks named by the image hold every
 * block in use as of it; the touched blocks are not listed (finding them
 * takes a walk of the trees); blocks changed hands without a record (the
 * stored bitmap is not to be trusted until the next image with current
 * chunks). */
#define VTOR_SB_LOG_CHUNKS_CURRENT  0x01U
#define VTOR_SB_LOG_TOUCHED_UNKNOWN 0x02U
#define VTOR_SB_LOG_UNTRUSTED       0x04U
/* The writer's own flags beside them in vtor_db_t.sb_log_flags_: the next
 * superblock write is a full image; the last log written listed no touched
 * blocks, so one more record follows once the markers are in; the blocks
 * the open transaction took and freed are on flash already. */
#define VTOR_SB_LOG_FORCE_FULL      0x10U
#define VTOR_SB_LOG_UNSETTLED       0x20U
#define VTOR_SB_LOG_LISTED          0x40U
/* Commit sequences reserved by one superblock write. */
#define VTOR_SEQ_RESERVATION_BATCH 1024U

#endif /* VTOR_INTERNAL */
#ifdef VTOR_DETAIL
/* One tree path whose commit markers are still to be written: primary
 * logical block ids, the root at the last index and each lower node one
 * index below its parent; 0 for an empty level. Ids are kept in the width
 * the superblock stores them in: five copies of these stacks live in the
 * handle. */
typedef struct
{
    vtor_disk_block_id_t levels[VTOR_BETREE_MAX_DEPTH];
} vtor_marker_stack_t;

/* The in-memory metadata root. The byte offset of an element of table_roots,
 * index_roots or fk_roots within this structure identifies that tree (its
 * root superblock offset). table_count and crc are not part of the packed
 * image; crc covers the bytes before it. */
typedef struct
{
    uint64_t commit_seq;
    uint64_t seq_floor;
    vtor_disk_block_id_t alloc_cursor;
    uint32_t table_count;
    vtor_block_ref_t table_roots[VTOR_SB_TABLE_CAPACITY];
    uint64_t table_next_id[VTOR_SB_TABLE_CAPACITY];
    vtor_block_ref_t index_roots[VTOR_SB_INDEX_CAPACITY];
    vtor_block_ref_t fk_roots[VTOR_SB_FK_CAPACITY];
    uint32_t schema_version;
    uint32_t schema_checksum;
    uint64_t bad_block_chain_head;
    uint64_t database_id;
    vtor_disk_block_id_t bitmap_chunk_refs[VTOR_BITMAP_CHUNK_COUNT];
    vtor_marker_stack_t marker_stacks[VTOR_MARKER_STACK_COUNT];
    uint8_t marker_stacks_count;
    uint32_t crc;
} vtor_superblock_t;

/* Largest packed superblock image: four replicas for every slot and the full
 * capacities. Buffers that hold a packed image have this size. */
#define VTOR_SB_DISK_BYTES \
    (1U /* format version */ \
     + 8U /* commit_seq */ \
     + 8U /* seq_floor */ \
     + VTOR_DISK_BLOCK_ID_BYTES /* alloc_cursor */ \
     + 4U /* schema_version */ \
     + 4U /* schema_checksum */ \
     + 8U /* bad_block_chain_head */ \
     + 8U /* database_id */ \
     + VTOR_DISK_BLOCK_ID_BYTES * VTOR_BITMAP_CHUNK_COUNT /* bitmap_chunk_refs */ \
     + (VTOR_DISK_BLOCK_ID_BYTES * VTOR_MAX_DATA_REPLICAS + VTOR_BLOCK_REF_TAG_BYTES + 8U) \
           * VTOR_SB_TABLE_CAPACITY /* table_roots and table_next_id */ \
     + (VTOR_DISK_BLOCK_ID_BYTES * VTOR_MAX_DATA_REPLICAS + VTOR_BLOCK_REF_TAG_BYTES) \
           * VTOR_SB_INDEX_CAPACITY /* index_roots */ \
     + (VTOR_DISK_BLOCK_ID_BYTES * VTOR_MAX_DATA_REPLICAS + VTOR_BLOCK_REF_TAG_BYTES) \
           * VTOR_SB_FK_CAPACITY /* fk_roots */ \
     + 1U /* marker_stacks_count */ \
     + VTOR_MARKER_STACK_COUNT * VTOR_BETREE_MAX_DEPTH * VTOR_DISK_BLOCK_ID_BYTES /* marker_stacks */)

/* A packed image must fit one record: an oversized configuration stops here. */
typedef char vtor_static_assert_sb_disk_fits_record_[(VTOR_SB_DISK_BYTES <= VTOR_RECORD_MAX_PAYLOAD) ? 1 : -1];

/* Layout of a metadata record, for the application (the runtime does not use it). */
typedef struct
{
    uint8_t reserved0[4];
    uint8_t superblock_bytes[VTOR_SB_DISK_BYTES];
    uint32_t record_crc;
} vtor_metadata_record_t;

#endif /* VTOR_DETAIL */
