/* Stand-ins for the functions the generated runtime declares and the tree's
 * write side and later parts define, with the least behaviour the read side
 * needs. Shared by the read-side tests and the benchmark.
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

/* Replica counts per superblock slot (the commit-marker walk asks them). */
uint8_t vtor_sb_table_replica_count_(uint32_t schema_version, uint32_t slot)
{
    (void)schema_version;
    (void)slot;
    return 1U;
}
uint8_t vtor_sb_index_replica_count_(uint32_t schema_version, uint32_t slot)
{
    (void)schema_version;
    (void)slot;
    return 1U;
}
uint8_t vtor_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot)
{
    (void)schema_version;
    (void)slot;
    return 1U;
}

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
    (rd_any_fn_t)vtor_write_commit_markers_,
    (rd_any_fn_t)vtor_in_use_bitmap_reconstruct_,
    (rd_any_fn_t)vtor_in_use_bitmap_load_from_disk_,
    (rd_any_fn_t)vtor_publish_txn_retired_,
    (rd_any_fn_t)vtor_read_row_overflow_,
    (rd_any_fn_t)vtor_betree_route_pivot_,
    (rd_any_fn_t)vtor_raw_scan_collect_block_,
};

#endif /* RD_STANDINS_H */
