/* config/slots.h: superblock slot capacities, replica limits, owner ids, the
 * slot macros of the schema and the declarations of the slot tables (in
 * vtor_config.h, internal parts marked).
 * Holes: VTOR_HOLE_TABLE_CAP, VTOR_HOLE_INDEX_CAP, VTOR_HOLE_FK_CAP (slot
 * capacities), VTOR_HOLE_TABLE_COUNT, VTOR_HOLE_READ_REPAIR (repair writes
 * per stale replica), VTOR_HOLE_SLOT_MACROS (the slot macros of every table,
 * index and foreign key, one per line), VTOR_HOLE_VERSIONS (schema versions). */
#include <stdint.h>
#include "hole_defaults.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */

/* Superblock slot capacities and replica limits. */
#define VTOR_SB_TABLE_CAPACITY VTOR_HOLE_TABLE_CAP
#define VTOR_SB_INDEX_CAPACITY VTOR_HOLE_INDEX_CAP
#define VTOR_SB_FK_CAPACITY    VTOR_HOLE_FK_CAP
#ifdef VTOR_INTERNAL
#define VTOR_TABLE_COUNT       VTOR_HOLE_TABLE_COUNT
#endif /* VTOR_INTERNAL */
#define VTOR_MAX_DATA_REPLICAS 4U
#ifdef VTOR_INTERNAL
/* Repair writes per damaged replica when a read finds it stale (0: none). */
#define VTOR_READ_REPAIR_ATTEMPTS VTOR_HOLE_READ_REPAIR
#endif /* VTOR_INTERNAL */

#ifdef VTOR_INTERNAL
/* Owner ids carried by every tree and metadata block. */
#define VTOR_OWNER_TABLE(slot) ((uint16_t)(0x0000U | (uint16_t)(slot)))
#define VTOR_OWNER_INDEX(slot) ((uint16_t)(0x4000U | (uint16_t)(slot)))
#define VTOR_OWNER_FK(slot)    ((uint16_t)(0x8000U | (uint16_t)(slot)))
#define VTOR_OWNER_SB          ((uint16_t)0xFF00U)
#define VTOR_OWNER_BITMAP      ((uint16_t)0xFF01U)
#define VTOR_OWNER_BB          ((uint16_t)0xFF02U)
#define VTOR_OWNER_UNKNOWN     ((uint16_t)0xFFFFU)

VTOR_HOLE_SLOT_MACROS
#endif /* VTOR_INTERNAL */

#ifdef VTOR_INTERNAL
/* Slot tables of vtor_records.c: which slots are live, their replica counts,
 * and the slot counts and replica counts of every schema version. */
extern const uint8_t vtor_table_live_[VTOR_SB_TABLE_CAPACITY];
extern const uint8_t vtor_index_live_[VTOR_SB_INDEX_CAPACITY];
extern const uint8_t vtor_fk_live_[VTOR_SB_FK_CAPACITY];
extern const uint8_t vtor_table_replicas_[VTOR_SB_TABLE_CAPACITY];
extern const uint8_t vtor_index_replicas_[VTOR_SB_INDEX_CAPACITY];
extern const uint8_t vtor_fk_replicas_[VTOR_SB_FK_CAPACITY];

typedef struct
{
    uint32_t table_count;
    uint32_t index_count;
    uint32_t fk_count;
} vtor_sb_sizes_t;

#define VTOR_SB_MAX_SCHEMA_VERSION VTOR_HOLE_VERSIONS
extern const vtor_sb_sizes_t vtor_sb_sizes_by_version_[VTOR_SB_MAX_SCHEMA_VERSION];
extern const uint8_t vtor_table_replicas_by_version_[VTOR_SB_MAX_SCHEMA_VERSION][VTOR_SB_TABLE_CAPACITY];
extern const uint8_t vtor_index_replicas_by_version_[VTOR_SB_MAX_SCHEMA_VERSION][VTOR_SB_INDEX_CAPACITY];
extern const uint8_t vtor_fk_replicas_by_version_[VTOR_SB_MAX_SCHEMA_VERSION][VTOR_SB_FK_CAPACITY];

/* Replica count of a slot under a schema version (a stored 0 reads as 1). */
uint8_t vtor_sb_table_replica_count_(uint32_t schema_version, uint32_t slot);
uint8_t vtor_sb_index_replica_count_(uint32_t schema_version, uint32_t slot);
uint8_t vtor_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot);
#endif /* VTOR_INTERNAL */
