/* Defaults for the holes of the runtime templates, so each template file
 * compiles on its own (tests/runtime/templates). The generator never reads
 * this file: it fills every hole itself. One entry per hole, grouped by the
 * template that has it; a default only needs to make the file compile. */
#ifndef VTOR_HOLE_DEFAULTS_H
#define VTOR_HOLE_DEFAULTS_H

/* records/crc32c.c */
#define VTOR_HOLE_CRC32C_TABLE 0U
#define VTOR_HOLE_CRC32C_SLICES {0U}

/* config/geometry.h */
#define VTOR_HOLE_PHYSICAL_BLOCK_SIZE 4096U
#define VTOR_HOLE_PHYSICAL_BLOCK_COUNT UINT64_C(1024)
#define VTOR_HOLE_BLOCKS_PER_LOGICAL 1U
#define VTOR_HOLE_BLOCK_SIZE 4096U
#define VTOR_HOLE_BLOCK_COUNT UINT64_C(1024)
#define VTOR_HOLE_PROGRAM_PAGE_SIZE 0U
#define VTOR_HOLE_PERM_BITS 10U
#define VTOR_HOLE_PERM_STRIDE UINT64_C(1)
#define VTOR_HOLE_PERM_OFFSET UINT64_C(0)
#define VTOR_HOLE_CACHE_SIZE 65536U
#define VTOR_HOLE_CACHE_BLOCKS 16U
#define VTOR_HOLE_TOUCHED 256U
#define VTOR_HOLE_ID_BYTES 2U
#define VTOR_HOLE_ID_BITS 16U
#define VTOR_HOLE_ID_MAX UINT16_MAX
#define VTOR_HOLE_FAT_WORDS 4U
#define VTOR_HOLE_FAT_SIZE 40U
#define VTOR_HOLE_FANOUT 16U
#define VTOR_HOLE_PIVOT 32U
#define VTOR_HOLE_DEPTH 15U
#define VTOR_HOLE_OVF_CHAIN 1U
#define VTOR_HOLE_RESERVED 8U

/* config/identity.h */
#define VTOR_HOLE_VERSION 1U
#define VTOR_HOLE_CHECKSUM UINT32_C(0x00000000)

/* config/slots.h */
#define VTOR_HOLE_TABLE_CAP 1U
#define VTOR_HOLE_INDEX_CAP 1U
#define VTOR_HOLE_FK_CAP 1U
#define VTOR_HOLE_TABLE_COUNT 1U
#define VTOR_HOLE_READ_REPAIR 1U
#define VTOR_HOLE_SLOT_MACROS
#define VTOR_HOLE_VERSIONS 1U

/* config/options.h */
#define VTOR_HOLE_INTERNAL_ASSERTS 0
#define VTOR_HOLE_LOCK_STRATEGY VTOR_LOCK_NONE
#define VTOR_HOLE_RANGE_SCAN 1
#define VTOR_HOLE_INDEX_COUNT 1
#define VTOR_HOLE_OVERFLOW_CHAINS 1
/* runtime/block_types.h */
#define VTOR_HOLE_DISK_BLOCK_ID_TYPE uint32_t

/* txn/init.c */
#define VTOR_HOLE_INIT_COMMON_HEAD static vtor_status_t vtor_init_common
#define VTOR_HOLE_INIT_ENTRY vtor_init
#define VTOR_HOLE_INIT_VALIDATES true

/* repair/derived_rebuild.c */
#define VTOR_HOLE_REBUILD_PROTOTYPES
#define VTOR_HOLE_REBUILD_DISPATCH st = VTOR_ERR_CORRUPT;

/* repair/index_verify.c */
#define VTOR_HOLE_VERIFY_PAIRS 1U
#define VTOR_HOLE_VERIFY_CASES case 0U: L_pair_done = L_txn.sb == NULL; break;

#endif /* VTOR_HOLE_DEFAULTS_H */
