/* repair/index_verify_none.c: the index verification of a schema without
 * unique indexes: the phase has nothing to check (in vtor_runtime.c, after
 * the scrub, in place of repair/index_verify.c).
 * Holes: none. */
#include "repair/scrub.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Repair: index verification ------------------------------------------------------ */

/* No unique index: the phase ends at once. */
static vtor_status_t vtor_repair_index_verify_step_(vtor_db_t *db)
{
    db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DONE;
    return VTOR_OK;
}
