/* Stand-ins for the functions the generated runtime declares and the tree's
 * write side and later parts define, with the least behaviour the read side
 * needs (allocation, retirement, the visibility rule), followed by the read
 * side's template text. Shared by the read-side tests and the benchmark.
 * Include after "vtor_block.c" and "vtor_runtime.c". */
#ifndef RD_STANDINS_H
#define RD_STANDINS_H

#include <string.h>

/* ---- Functions the runtime declares and later parts define --------------- */

static bool vtor_superblock_valid_(const vtor_superblock_t *sb)
{
    return sb != NULL;
}
static size_t vtor_superblock_pack_(const vtor_superblock_t *sb, uint8_t *buf)
{
    (void)sb;
    (void)buf;
    return 0U;
}
static vtor_status_t vtor_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, vtor_superblock_t *sb)
{
    (void)buf;
    (void)buf_size;
    (void)sb;
    return VTOR_ERR_CORRUPT;
}
static void vtor_assert_superblock_sane_(const vtor_txn_t *txn)
{
    (void)txn;
}
static void vtor_assert_db_sane_(vtor_txn_t *txn)
{
    (void)txn;
}
static bool vtor_root_sb_offset_is_derived_(uint16_t root_sb_offset)
{
    return root_sb_offset != 0U;
}
static vtor_status_t vtor_transaction_write_begin_(vtor_db_t *db, vtor_writer_ctx_t *wc)
{
    (void)db;
    (void)wc;
    return VTOR_OK;
}
static vtor_status_t vtor_transaction_write_commit_(vtor_db_t *db, vtor_writer_ctx_t *wc, vtor_status_t user_st)
{
    (void)db;
    (void)wc;
    return user_st;
}
static vtor_status_t vtor_superblock_write(vtor_db_t *db)
{
    if (db->seq_high_water + VTOR_SEQ_RESERVATION_BATCH > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = db->seq_high_water + VTOR_SEQ_RESERVATION_BATCH;
    }
    return VTOR_OK;
}
static uint32_t vtor_bitmap_chunk_bytes_(uint32_t chunk_idx)
{
    return chunk_idx;
}
static vtor_status_t vtor_rebuild_derived_root_locked_(vtor_txn_t *txn, uint16_t root_sb_offset)
{
    (void)txn;
    (void)root_sb_offset;
    return VTOR_OK;
}
static void vtor_flag_tree_corrupt_for_repair_(vtor_db_t *db, uint16_t owner_id)
{
    (void)db;
    (void)owner_id;
}

/* Allocation: the next free good block; retirement only marks the block. */
vtor_status_t vtor_alloc_block(vtor_db_t *db, uint64_t *out_block_id)
{
    uint64_t id;
    for (id = VTOR_METADATA_BLOCKS; id < VTOR_BLOCK_COUNT; id++)
    {
        if (vtor_in_use_bitmap_test_(db, id) || vtor_bad_block_test_(db, vtor_logical_to_physical_block(id)))
        {
            continue;
        }
        vtor_in_use_bitmap_set_(db, id);
        vtor_retire_bitmap_set_(db->alloc_bitmap_txn, id);
        *out_block_id = id;
        return VTOR_OK;
    }
    return VTOR_ERR_FULL;
}
vtor_status_t vtor_alloc_block_ref(vtor_db_t *db, uint8_t n, vtor_block_ref_t *out_ref)
{
    uint8_t r;
    if (n == 0U || n > VTOR_MAX_DATA_REPLICAS)
    {
        return VTOR_ERR_PARAM;
    }
    memset(out_ref, 0, sizeof(*out_ref));
    for (r = 0U; r < n; r++)
    {
        vtor_status_t st = vtor_alloc_block(db, &out_ref->replicas[r]);
        if (st != VTOR_OK)
        {
            return st;
        }
        vtor_cache_invalidate(&db->rcache, out_ref->replicas[r]);
    }
    return VTOR_OK;
}
void vtor_free_block(vtor_db_t *db, uint64_t block_id)
{
    vtor_in_use_bitmap_clear_(db, block_id);
}
static unsigned rd_retired_count;
static vtor_status_t vtor_record_retired_ref_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count)
{
    uint8_t r;
    for (r = 0U; r < replica_count; r++)
    {
        if (ref->replicas[r] >= VTOR_METADATA_BLOCKS && ref->replicas[r] < VTOR_BLOCK_COUNT)
        {
            vtor_retire_bitmap_set_(db->retire_bitmap_txn, ref->replicas[r]);
        }
    }
    rd_retired_count++;
    return VTOR_OK;
}
/* The visibility rule of tree records. */
static vtor_status_t vtor_record_committed_(vtor_db_t *db, const vtor_block_ref_t *block_ref, uint8_t replica_count,
                                            uint16_t owner_id, uint64_t rec_seq, bool *out_committed)
{
    uint64_t baseline = 0U;
    bool has_marker = false;
    vtor_rcache_status_t cst;
    *out_committed = false;
    cst = vtor_cache_block_visibility(&db->rcache, block_ref, replica_count, owner_id, rec_seq, &baseline, &has_marker);
    if (cst == VTOR_CACHE_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (cst != VTOR_CACHE_OK)
    {
        return VTOR_OK;
    }
    *out_committed = rec_seq <= baseline || has_marker || rec_seq == db->superblock.commit_seq;
    return VTOR_OK;
}

/* ---- The read side's text ------------------------------------------------- */
/* scan.c includes lookup.c. */
#include "tree/scan.c"

/* Every static of the file, referenced once. */
typedef void (*rd_any_fn_t)(void);
extern const rd_any_fn_t rd_all_statics_[];
const rd_any_fn_t rd_all_statics_[] = {
    (rd_any_fn_t)vtor_superblock_valid_,
    (rd_any_fn_t)vtor_superblock_pack_,
    (rd_any_fn_t)vtor_superblock_unpack_,
    (rd_any_fn_t)vtor_assert_superblock_sane_,
    (rd_any_fn_t)vtor_assert_db_sane_,
    (rd_any_fn_t)vtor_root_sb_offset_is_derived_,
    (rd_any_fn_t)vtor_transaction_write_begin_,
    (rd_any_fn_t)vtor_transaction_write_commit_,
    (rd_any_fn_t)vtor_bitmap_chunk_bytes_,
    (rd_any_fn_t)vtor_rebuild_derived_root_locked_,
    (rd_any_fn_t)vtor_flag_tree_corrupt_for_repair_,
    (rd_any_fn_t)vtor_corruption_enter_,
    (rd_any_fn_t)vtor_corruption_leave_,
    (rd_any_fn_t)vtor_disk_block_id_narrow_,
    (rd_any_fn_t)vtor_disk_block_id_widen_,
    (rd_any_fn_t)vtor_load_disk_block_id_,
    (rd_any_fn_t)vtor_reserve_commit_seq_,
    (rd_any_fn_t)vtor_bitmap_chunk_dirty_set_,
    (rd_any_fn_t)vtor_in_use_bitmap_clear_,
    (rd_any_fn_t)vtor_retire_bitmap_test_,
    (rd_any_fn_t)vtor_bb_build_entries_page_,
    (rd_any_fn_t)vtor_bb_count_chain_blocks_,
    (rd_any_fn_t)vtor_bad_block_chain_walk_,
    (rd_any_fn_t)vtor_bad_block_retire_,
    (rd_any_fn_t)vtor_block_io_outcome_,
    (rd_any_fn_t)vtor_rcache_setup_,
    (rd_any_fn_t)vtor_retire_ovf_chain_,
    (rd_any_fn_t)vtor_record_committed_,
    (rd_any_fn_t)vtor_read_row_overflow_,
    (rd_any_fn_t)vtor_betree_route_pivot_,
    (rd_any_fn_t)vtor_raw_scan_collect_block_,
};

#endif /* RD_STANDINS_H */
