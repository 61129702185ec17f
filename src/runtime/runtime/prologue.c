/* runtime/prologue.c: the start of vtor_runtime.c: its includes, the status
 * check of internal asserts, and the declarations of the functions that are
 * used above their definitions.
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
#include <stddef.h>
#include <string.h>
#if VTOR_WITH_INTERNAL_ASSERTS
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#endif
#ifdef _MSC_VER
#pragma warning(disable: 4996)
#endif

#if VTOR_WITH_INTERNAL_ASSERTS
/* Checks a status that must be VTOR_OK: prints and aborts otherwise. */
#define VTOR_ASSERT_OK(expr) \
    do \
    { \
        vtor_status_t _vtor_assert_st_ = (expr); \
        if (_vtor_assert_st_ != VTOR_OK) \
        { \
            fprintf(stderr, "VTOR_ASSERT_OK: (%s) returned %d at %s:%d\n", #expr, (int)_vtor_assert_st_, \
                    __FILE__, __LINE__); \
            fflush(stderr); \
            abort(); \
        } \
    } while (0)
#else
/* Checks a status that must be VTOR_OK (evaluated, not checked, in this build). */
#define VTOR_ASSERT_OK(expr) ((void)(expr))
#endif

/* Functions used before their definitions further down. */
static VTOR_UNUSED bool vtor_superblock_valid_(const vtor_superblock_t *sb);
static size_t vtor_superblock_pack_(const vtor_superblock_t *sb, uint8_t *buf);
static vtor_status_t vtor_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, vtor_superblock_t *sb);
#if VTOR_WITH_OVERFLOW_CHAINS
static vtor_status_t vtor_retire_ovf_chain_(vtor_txn_t *txn, const vtor_block_ref_t *first_ovf_chain_ref,
                                            uint8_t replica_count, uint16_t owner_id, uint32_t max_chunks);
#endif
vtor_status_t vtor_emit_ovf_chain_(vtor_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count,
                                   uint16_t owner_id, uint8_t *out_ovf_ref);
static void vtor_assert_superblock_sane_(const vtor_txn_t *txn);
static void vtor_assert_db_sane_(vtor_txn_t *txn);
static bool vtor_root_sb_offset_is_derived_(uint16_t root_sb_offset);
static vtor_block_ref_t *vtor_live_root_slot_(vtor_db_t *db, uint16_t root_sb_offset);
static vtor_status_t vtor_transaction_write_begin_(vtor_db_t *db, vtor_writer_ctx_t *wc);
static vtor_status_t vtor_transaction_write_commit_(vtor_db_t *db, vtor_writer_ctx_t *wc, vtor_status_t user_st);
static vtor_status_t vtor_superblock_write(vtor_db_t *db);
vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache);
static uint32_t vtor_bitmap_chunk_bytes_(uint32_t chunk_idx);
static vtor_status_t vtor_rebuild_derived_root_locked_(vtor_txn_t *txn, uint16_t root_sb_offset);
static void vtor_flag_tree_corrupt_for_repair_(vtor_db_t *db, uint16_t owner_id);

