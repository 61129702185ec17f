/* The scan of one group of reopen.vtor's index on grp through the
 * runtime's own calls (opened, or opened again on the same iterator), and
 * its check against a model of the reader's snapshot: the tests of re-opened
 * prefix scans include it. */
#ifndef GROUP_SCAN_H
#define GROUP_SCAN_H

#include "hint_model.h"

static inline vtor_status_t open_group(vtor_txn_t *txn, vtor_prefix_iter_t *it, uint16_t g, bool again)
{
    const vtor_block_ref_t *root = &txn->sb->index_roots[VTOR_IDX_ITEM_ITEM_GRP];
    uint8_t rc = vtor_sb_index_replica_count_(txn->sb->schema_version, VTOR_IDX_ITEM_ITEM_GRP);
    uint16_t off = (uint16_t)(offsetof(vtor_superblock_t, index_roots)
                              + VTOR_IDX_ITEM_ITEM_GRP * sizeof(txn->sb->index_roots[0]));
    uint8_t key[2];
    vtor_ikey_put_u16_(key, g);
    if (again)
    {
        return vtor_prefix_scan_reopen_(txn, root, rc, off, VTOR_OWNER_INDEX_ITEM_ITEM_GRP, key, 2U, it);
    }
    return vtor_prefix_scan_open(txn, root, rc, off, VTOR_OWNER_INDEX_ITEM_ITEM_GRP, key, 2U, it);
}

/* The ids of group g in model m from id `from` on, in order: each entry the
 * scan gives must be the next. */
static inline uint32_t next_of_group(const model_t *m, uint16_t g, uint32_t from)
{
    while (from <= MAX_ID && !(m->has[from] && grp_of(from) == g))
    {
        from++;
    }
    return from;
}

static inline void drain_group(vtor_txn_t *txn, vtor_prefix_iter_t *it, const model_t *m, uint16_t g)
{
    uint8_t k[8];
    uint32_t kl = 0U;
    uint32_t vl = 0U;
    uint32_t want = next_of_group(m, g, 0U);
    vtor_status_t st;
    while ((st = vtor_prefix_scan_next(txn, it, k, (uint32_t)sizeof(k), &kl, NULL, 0U, &vl)) == VTOR_OK)
    {
        TK_CHECK_EQ_U(kl, 6U);
        TK_CHECK_EQ_U(vtor_ikey_get_u16_(k), g);
        TK_CHECK_EQ_U(vtor_ikey_get_u32_(k + 2), want);
        want = next_of_group(m, g, vtor_ikey_get_u32_(k + 2) + 1U);
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    TK_CHECK_EQ_U(want, MAX_ID + 1U);
}

#endif
