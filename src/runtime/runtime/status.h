/* runtime/status.h: the start of vtor.h: status codes (their order and
 * values are part of the application's ABI), the flash callbacks, the
 * corruption events and table ids; the handle's init magic is marked
 * internal.
 * Holes: none. */
#include "vtor_config.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>

/* Result of every generated function: 0 and 1 are success, negative values are errors. */
typedef enum
{
    VTOR_OK             = 0,
    VTOR_DONE           = 1,
    VTOR_ERR_NOT_FOUND  = -1,
    VTOR_ERR_DUPLICATE  = -2,
    VTOR_ERR_IO         = -3,
    VTOR_ERR_CORRUPT    = -4,
    VTOR_ERR_FULL       = -5,
    VTOR_ERR_PARAM      = -6,
    VTOR_ERR_BUSY       = -7,
    VTOR_ERR_SCHEMA     = -8,
    VTOR_ERR_CONSTRAINT = -9,
    VTOR_ERR_CORRUPT_NEEDS_REPAIR = -10,
    VTOR_NEEDS_FORMATTING = -11,
    /* A commit's write was reported failed and what it left on the medium could not be read back or voided:
     * after a restart the transaction may be there or not. Open the database again to learn which. */
    VTOR_ERR_OUTCOME_UNKNOWN = -12,
} vtor_status_t;

#ifdef VTOR_INTERNAL
/* Value of vtor_db_t.init_magic while a handle is initialised. */
#define VTOR_INIT_MAGIC 0x56544F49U

#endif /* VTOR_INTERNAL */
/* Flash callbacks: the application's medium. block_id numbers the device's own
 * blocks (a logical block spanning several device blocks is translated by the
 * runtime); ctx is the I/O context given to vtor_init / vtor_format. Any
 * result other than VTOR_OK counts as a failed operation. */
/* Copy len bytes of the block, starting at offset, into buf. */
typedef vtor_status_t (*vtor_read_block_fn)(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx);
/* Erase one block. */
typedef vtor_status_t (*vtor_erase_block_fn)(uint64_t block_id, void *ctx);
/* Write len bytes from data into the block at offset. */
typedef vtor_status_t (*vtor_write_block_fn)(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                             void *ctx);

/* Corruption events, reported through the corruption_fn callback given to
 * vtor_init / vtor_format with the event, the table id, the block id and the
 * replica index. */
typedef enum
{
    VTOR_CORRUPTION_REPLICA_REPAIRED = 1, /**< One replica of a block failed (unreadable or lagging and rewritten from a surviving sibling, or a write or erase of it failed). No data loss. */
    VTOR_CORRUPTION_DERIVED_REBUILT = 2, /**< Damaged secondary index or FK tree was rebuilt from the primary tree. No data loss. */
    VTOR_CORRUPTION_DATA_LOSS = 3, /**< Every replica of a primary-tree block is unreadable; the affected rows are gone. */
    VTOR_CORRUPTION_PARTIAL_RESULT = 4 /**< A scan ended early because of a damaged derived-index entry; the result set is incomplete.
                                        *   The rebuild is queued and runs in the next vtor_repair_step or vtor_repair_full call;
                                        *   retry the scan after that call to get the full set. */
} vtor_corruption_event_t;

/* Table ids are the table slots; VTOR_TABLE_NONE names no table. */
typedef uint16_t vtor_table_id_t;
#define VTOR_TABLE_NONE ((vtor_table_id_t)0xFFFFu)

