/* Include right after "vtor_runtime.c": defines the functions of that file
 * whose emitters have not landed yet (superblock code, allocator, transaction
 * statics) with the least behaviour the cache, ring and bad-block tests need,
 * and references every static function of the block-and-cache sections so the
 * file compiles with -Wall -Wextra -Werror on its own. */
#ifndef CACHE_STUBS_H
#define CACHE_STUBS_H

/* ---- superblock write: counted, can be made to fail ---- */
static unsigned stub_sb_writes;
static vtor_status_t stub_sb_write_result = VTOR_OK;

static vtor_status_t vtor_superblock_write(vtor_db_t *db)
{
    stub_sb_writes++;
    if (stub_sb_write_result != VTOR_OK)
    {
        return stub_sb_write_result;
    }
    if (db->seq_high_water + VTOR_SEQ_RESERVATION_BATCH > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = db->seq_high_water + VTOR_SEQ_RESERVATION_BATCH;
    }
    return VTOR_OK;
}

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

/* ---- replica counts of the transaction layer: one replica per tree ---- */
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

/* The overflow-chain writer and the pivot router of the tree. */

/* Every static of the sections under test, referenced once. */
typedef void (*stub_any_fn_t)(void);
extern const stub_any_fn_t stub_all_statics_[];
const stub_any_fn_t stub_all_statics_[] = {
    (stub_any_fn_t)vtor_superblock_valid_,
    (stub_any_fn_t)vtor_superblock_pack_,
    (stub_any_fn_t)vtor_superblock_unpack_,
    (stub_any_fn_t)vtor_retire_ovf_chain_,
    (stub_any_fn_t)vtor_assert_superblock_sane_,
    (stub_any_fn_t)vtor_assert_db_sane_,
    (stub_any_fn_t)vtor_root_sb_offset_is_derived_,
    (stub_any_fn_t)vtor_transaction_write_begin_,
    (stub_any_fn_t)vtor_transaction_write_commit_,
    (stub_any_fn_t)vtor_bitmap_chunk_bytes_,
    (stub_any_fn_t)vtor_rebuild_derived_root_locked_,
    (stub_any_fn_t)vtor_flag_tree_corrupt_for_repair_,
    (stub_any_fn_t)vtor_corruption_enter_,
    (stub_any_fn_t)vtor_corruption_leave_,
#ifndef vtor_disk_block_id_narrow_
    (stub_any_fn_t)vtor_disk_block_id_narrow_,
#else
    (stub_any_fn_t)vtor_disk_block_id_narrow_impl_,
#endif
    (stub_any_fn_t)vtor_disk_block_id_widen_,
    (stub_any_fn_t)vtor_load_disk_block_id_,
    (stub_any_fn_t)vtor_reserve_commit_seq_,
    (stub_any_fn_t)vtor_bitmap_chunk_dirty_set_,
    (stub_any_fn_t)vtor_in_use_bitmap_clear_,
    (stub_any_fn_t)vtor_retire_bitmap_test_,
    (stub_any_fn_t)vtor_bb_build_entries_page_,
    (stub_any_fn_t)vtor_bb_count_chain_blocks_,
    (stub_any_fn_t)vtor_bad_block_chain_walk_,
    (stub_any_fn_t)vtor_bad_block_retire_,
    (stub_any_fn_t)vtor_block_io_outcome_,
    (stub_any_fn_t)vtor_rcache_setup_,
    (stub_any_fn_t)vtor_publish_txn_retired_,
    (stub_any_fn_t)vtor_in_use_bitmap_load_from_disk_,
    (stub_any_fn_t)vtor_in_use_bitmap_reconstruct_,
    (stub_any_fn_t)vtor_write_commit_markers_,
};

#endif /* CACHE_STUBS_H */
