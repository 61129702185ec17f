/* Stand-ins for the static functions vtor_runtime.c declares near its top
 * and whose definitions the generator does not write yet, with the least
 * behaviour the cache, tree and superblock tests need; and one reference to
 * every static function of the file, so that a test that includes it compiles
 * with -Wall -Wextra -Werror whatever it calls.
 *
 * Include right after "vtor_runtime.c". When a definition arrives in the
 * generated file, delete its stand-in here. */
#ifndef RUNTIME_STANDINS_H
#define RUNTIME_STANDINS_H

/* Every static function of vtor_runtime.c, referenced once. */
typedef void (*rt_any_fn_t)(void);
extern const rt_any_fn_t rt_all_statics_[];
const rt_any_fn_t rt_all_statics_[] = {
    (rt_any_fn_t)vtor_assert_superblock_sane_,
    (rt_any_fn_t)vtor_assert_db_sane_,
    (rt_any_fn_t)vtor_root_sb_offset_is_derived_,
    (rt_any_fn_t)vtor_transaction_write_begin_,
    (rt_any_fn_t)vtor_transaction_write_commit_,
    (rt_any_fn_t)vtor_rebuild_derived_root_locked_,
    (rt_any_fn_t)vtor_flag_tree_corrupt_for_repair_,
    (rt_any_fn_t)vtor_corruption_enter_,
    (rt_any_fn_t)vtor_corruption_leave_,
#ifndef vtor_disk_block_id_narrow_
    (rt_any_fn_t)vtor_disk_block_id_narrow_,
#else
    (rt_any_fn_t)vtor_disk_block_id_narrow_impl_,
#endif
    (rt_any_fn_t)vtor_disk_block_id_widen_,
    (rt_any_fn_t)vtor_load_disk_block_id_,
    (rt_any_fn_t)vtor_reserve_commit_seq_,
    (rt_any_fn_t)vtor_bitmap_chunk_dirty_set_,
    (rt_any_fn_t)vtor_in_use_bitmap_clear_,
    (rt_any_fn_t)vtor_retire_bitmap_test_,
    (rt_any_fn_t)vtor_bb_build_entries_page_,
    (rt_any_fn_t)vtor_bb_count_chain_blocks_,
    (rt_any_fn_t)vtor_bad_block_chain_walk_,
    (rt_any_fn_t)vtor_bad_block_retire_,
    (rt_any_fn_t)vtor_block_io_outcome_,
    (rt_any_fn_t)vtor_rcache_setup_,
    (rt_any_fn_t)vtor_free_block_core_,
    (rt_any_fn_t)vtor_record_retired_ref_,
    (rt_any_fn_t)vtor_reclaim_drain_,
    (rt_any_fn_t)vtor_publish_txn_retired_,
    (rt_any_fn_t)vtor_marker_stacks_record_tree_,
    (rt_any_fn_t)vtor_betree_pivot_is_live_,
    (rt_any_fn_t)vtor_in_use_bitmap_load_from_disk_,
    (rt_any_fn_t)vtor_in_use_bitmap_reconstruct_,
    (rt_any_fn_t)vtor_write_commit_markers_,
    (rt_any_fn_t)vtor_betree_leaf_compact_,
    (rt_any_fn_t)vtor_betree_internal_compact_,
    (rt_any_fn_t)vtor_retire_ovf_chain_,
    (rt_any_fn_t)vtor_read_row_overflow_,
    (rt_any_fn_t)vtor_betree_route_pivot_,
    (rt_any_fn_t)vtor_raw_scan_collect_block_,
    (rt_any_fn_t)vtor_superblock_valid_,
    (rt_any_fn_t)vtor_superblock_pack_,
    (rt_any_fn_t)vtor_superblock_unpack_,
    (rt_any_fn_t)vtor_superblock_write,
    (rt_any_fn_t)vtor_superblock_read,
    (rt_any_fn_t)vtor_bitmap_chunk_bytes_,
};

#endif /* RUNTIME_STANDINS_H */
