/* Defaults for the holes of the runtime templates, so each template file
 * compiles on its own (tests/runtime/templates). The generator never reads
 * this file: it fills every hole itself. One entry per hole, grouped by the
 * template that has it; a default only needs to make the file compile. */
#ifndef VTOR_HOLE_DEFAULTS_H
#define VTOR_HOLE_DEFAULTS_H

/* records/crc32c.c */
#define VTOR_HOLE_CRC32C_TABLE 0U

/* config/options.h */
#define VTOR_HOLE_INTERNAL_ASSERTS 0
#define VTOR_HOLE_LOCK_STRATEGY VTOR_LOCK_NONE
/* runtime/block_types.h */
#define VTOR_HOLE_DISK_BLOCK_ID_TYPE uint32_t

/* tree/scan.c */
#define VTOR_HOLE_SCAN_SNAPSHOT_MESSAGE

#endif /* VTOR_HOLE_DEFAULTS_H */
