/* The RAM figures fit_bench.c prints, taken from the generated types by
 * fit_ram.c, which is compiled once for the speed build and once for the
 * compact build (VTOR_COMPACT_CODE 0 and 1): the handle's layout differs
 * between them. */
#ifndef FIT_RAM_H
#define FIT_RAM_H

#include <stddef.h>

typedef struct
{
    const char *name;
    size_t bytes;
    size_t offset;
} fit_member_t;

typedef struct
{
    size_t handle;      /* sizeof(vtor_db_t) */
    size_t slot;        /* one cache slot: one cached block */
    size_t cache;       /* sizeof(vtor_rcache_t) */
    size_t table_iter;  /* the schema's table iterator */
    size_t prefix_iter;
    size_t range_iter;
    size_t raw_iter;
    /* The handle's sizeable members (a member that shares its storage is
     * named once), the parts of one slot and of the cache beside its slots
     * (a member the build leaves out reads 0 bytes). */
    fit_member_t members[24];
    size_t member_count;
    fit_member_t slot_parts[6];
    fit_member_t cache_parts[3];
} fit_ram_t;

void fit_ram_speed(fit_ram_t *out);
void fit_ram_compact(fit_ram_t *out);

#endif
