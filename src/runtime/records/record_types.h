/* records/record_types.h: the record type codes, byte 0 of every record on
 * the medium (in vtor_internal.h).
 * Holes: none. */
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>

/* Record types: byte 0 of every record. Any other value, erased flash (0xFF)
 * included, is not a record. */
typedef enum
{
    VTOR_REC_SB_INIT          = 0x01, /* full superblock image; record 0 of a ring block only */
    VTOR_REC_SB_DELTA         = 0x02, /* superblock delta after the image */
    VTOR_REC_BITMAP_CHUNK     = 0x03, /* one chunk of the persisted in-use bitmap */
    VTOR_REC_LEAF_INSERT      = 0x10, /* leaf entry: key and inline value */
    VTOR_REC_LEAF_INSERT_OVF  = 0x11, /* leaf entry: key and overflow-chain reference */
    VTOR_REC_LEAF_DELETE      = 0x12, /* leaf entry: deletion of a key */
    VTOR_REC_INTERNAL_PIVOT   = 0x20, /* internal-node entry: pivot key and child reference */
    VTOR_REC_OVF_CHUNK        = 0x30, /* overflow block: next reference and chunk bytes */
    VTOR_REC_COMMIT_MARKER    = 0x42, /* commit marker, empty payload */
    VTOR_REC_BB_CONT          = 0x50, /* bad-block chain link */
    VTOR_REC_BB_ENTRIES       = 0x51  /* bad-block chain entries */
} vtor_record_type_t;

