/* repair/index_verify.c: one unit of the index verification: the next
 * entries of a unique index, each checked against the row it names (in
 * vtor_runtime.c, after the scrub; a schema without unique indexes gets
 * repair/index_verify_none.c instead).
 * Holes: VTOR_HOLE_VERIFY_PAIRS (the number of unique indexes, an unsigned
 * literal above 0), VTOR_HOLE_VERIFY_CASES (one case per unique index, in
 * schema order: it sets L_root_off, opens the index scan on L_txn, resumes
 * after L_prev_key and checks up to VTOR_RECOVER_BLOCK_GROUPS_PER_CALL
 * entries, setting L_pair_done at the end of the index and L_problem at an
 * entry that names no row, names a row that holds other values, or does not
 * come after the one before it). */
#include "repair/scrub.c"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* ---- Repair: index verification ------------------------------------------------------ */

/* Whether the scan's last key comes after prev (any key when prev_kl is 0):
 * index keys are unique and handed out in ascending order, so anything else
 * means the scan stopped advancing. */
static bool vtor_verify_key_after_(const vtor_raw_iter_t *it, const uint8_t *prev, uint32_t prev_kl)
{
    uint32_t kl = it->_last_kl;
    uint32_t common = kl < prev_kl ? kl : prev_kl;
    int c;
    if (kl > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    c = common == 0U ? 0 : memcmp(it->_last_key, prev, common);
    return c > 0 || (c == 0 && kl > prev_kl);
}

/* Verifies up to VTOR_RECOVER_BLOCK_GROUPS_PER_CALL entries of the current
 * unique index on a pinned snapshot, resuming after the last verified key.
 * An entry that names no row, a row that holds other key values (where the
 * key columns compare plainly), or a scan that does not advance condemns the
 * index: it is rebuilt from its table in a write transaction of its own
 * (after the snapshot is unpinned) and verification moves to the next one.
 * A failed scan ends the index without a rebuild. Returns VTOR_OK,
 * VTOR_ERR_BUSY (snapshot lock refused), the failure of the rebuild's begin
 * (nothing moves: the next call finds the same entry again), or the status
 * of the rebuild's commit. */
static vtor_status_t vtor_repair_index_verify_step_(vtor_db_t *db)
{
    vtor_txn_t L_txn;
    vtor_superblock_t L_sb;
    uint32_t L_slot;
    bool L_problem = false;
    bool L_pair_done = false;
    uint16_t L_root_off = 0U;
    uint8_t L_prev_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint32_t L_prev_kl;
    vtor_status_t L_st;
    if (db->repair_verify_table_idx >= VTOR_HOLE_VERIFY_PAIRS)
    {
        db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DONE;
        return VTOR_OK;
    }
    if (!vtor_snapshot_pin_(db, &L_slot, &L_sb))
    {
        return VTOR_ERR_BUSY;
    }
    L_txn.db = db;
    L_txn.sb = &L_sb;
    L_prev_kl = db->repair_verify_last_kl;
    if (L_prev_kl > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        L_prev_kl = 0U;
    }
    if (L_prev_kl > 0U)
    {
        memcpy(L_prev_key, db->repair_verify_last_key, L_prev_kl);
    }
    switch (db->repair_verify_table_idx)
    {
    VTOR_HOLE_VERIFY_CASES
    default:
        L_pair_done = true;
        break;
    }
    vtor_snapshot_unpin_(db, L_slot);
    if (L_problem)
    {
        vtor_writer_ctx_t L_wc;
        vtor_status_t L_rb;
        L_st = vtor_transaction_write_begin_(db, &L_wc);
        if (L_st != VTOR_OK)
        {
            return L_st;
        }
        L_rb = vtor_rebuild_derived_root_locked_(&L_wc.txn, L_root_off);
        /* The index counts as handled even when its rebuild rolls back: the
         * next pass rebuilds every present index anyway. */
        db->repair_verify_table_idx++;
        db->repair_verify_last_kl = 0U;
        return vtor_transaction_write_commit_(db, &L_wc, L_rb);
    }
    if (L_pair_done)
    {
        db->repair_verify_table_idx++;
        db->repair_verify_last_kl = 0U;
        return VTOR_OK;
    }
    db->repair_verify_last_kl = L_prev_kl;
    if (L_prev_kl > 0U)
    {
        memcpy(db->repair_verify_last_key, L_prev_key, L_prev_kl);
    }
    return VTOR_OK;
}
