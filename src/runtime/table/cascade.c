/* table/cascade.c: the chain of deletes in progress that ON DELETE actions
 * walk (in vtor_tables.c, ahead of the first table).
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
/* Deepest level of a chain of ON DELETE CASCADE deletes: the row the
 * application deletes is level 0. A delete that would go deeper fails with
 * VTOR_ERR_CONSTRAINT, so a cascade never outgrows the stack: each level costs
 * one frame of the child table's delete. Override with -DVTOR_CASCADE_MAX_DEPTH. */
#ifndef VTOR_CASCADE_MAX_DEPTH
#define VTOR_CASCADE_MAX_DEPTH 8U
#endif

/* One delete in progress: its table and primary-key value, and the delete
 * whose ON DELETE action started it. Lives on the deleting function's stack. */
struct vtor_del_frame_
{
    const struct vtor_del_frame_ *up;
    uint32_t depth;
    uint32_t table_id;
    uint32_t key_len;
    uint8_t key[8];
};

/* Enters a delete of key (key_len bytes, at most 8) of table_id below up;
 * false when that would pass the deepest level. */
static inline bool vtor_del_frame_enter_(struct vtor_del_frame_ *frame, const struct vtor_del_frame_ *up,
                                         uint32_t table_id, const void *key, uint32_t key_len)
{
    uint32_t depth = up == NULL ? 0U : up->depth + 1U;
    if (depth > (uint32_t)VTOR_CASCADE_MAX_DEPTH || key_len > (uint32_t)sizeof(frame->key))
    {
        return false;
    }
    memset(frame, 0, sizeof(*frame));
    frame->up = up;
    frame->depth = depth;
    frame->table_id = table_id;
    frame->key_len = key_len;
    memcpy(frame->key, key, key_len);
    return true;
}
