/* tree/standalone.h: what the tree engine's template files use of the parts
 * of vtor_runtime.c before them, as stand-ins, so that each file compiles on
 * its own. Included only by their preludes; never part of any output. A file
 * that defines vtor_betree_route_pivot_ itself defines
 * VTOR_TREE_STANDALONE_HAS_ROUTE before including it. No emitter writes
 * this file. */
/* VTOR_TEMPLATE_BODY */
#ifndef VTOR_TREE_STANDALONE_H
#define VTOR_TREE_STANDALONE_H

#include "vtor_internal.h"

#include <string.h>

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic ignored "-Wunused-function"
#endif

vtor_status_t vtor_emit_ovf_chain_(vtor_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count,
                                   uint16_t owner_id, uint8_t *out_ovf_ref);

/* Defined by later parts of vtor_runtime.c, whose preludes include the tree
 * engine's: declared only, so those parts compile on top of it. */
void vtor_flag_tree_corrupt_for_repair_(vtor_db_t *db, uint16_t owner_id);
vtor_block_ref_t *vtor_live_root_slot_(vtor_db_t *db, uint16_t root_sb_offset);
/* Defined before the tree engine, by the corruption reporting. */
void vtor_report_tree_damage_(vtor_db_t *db, uint16_t owner_id, uint64_t block_id);
vtor_table_id_t vtor_owner_table_id_(uint16_t owner_id);
uint32_t vtor_bitmap_chunk_bytes_(uint32_t chunk_idx);
vtor_status_t vtor_superblock_write(vtor_db_t *db);

static inline vtor_disk_block_id_t vtor_disk_block_id_narrow_(uint64_t block_id)
{
    return (vtor_disk_block_id_t)block_id;
}

static inline uint64_t vtor_disk_block_id_widen_(vtor_disk_block_id_t block_id)
{
    return (uint64_t)block_id;
}

static inline void vtor_in_use_bitmap_set_(vtor_db_t *db, uint64_t logical_block_id)
{
    (void)db;
    (void)logical_block_id;
}

static inline void vtor_in_use_bitmap_clear_(vtor_db_t *db, uint64_t logical_block_id)
{
    (void)db;
    (void)logical_block_id;
}

static inline bool vtor_in_use_bitmap_test_(const vtor_db_t *db, uint64_t logical_block_id)
{
    (void)db;
    (void)logical_block_id;
    return false;
}

static inline void vtor_block_bit_set_(uint32_t *bm, uint64_t logical_block_id)
{
    (void)bm;
    (void)logical_block_id;
}

static inline void vtor_block_bit_clear_(uint32_t *bm, uint64_t logical_block_id)
{
    (void)bm;
    (void)logical_block_id;
}

static inline uint64_t vtor_block_bit_next_(const uint32_t *bm, uint64_t from)
{
    (void)bm;
    (void)from;
    return VTOR_BLOCK_COUNT;
}

static inline void vtor_txn_bit_set_(vtor_db_t *db, uint32_t *bm, uint64_t logical_block_id)
{
    (void)db;
    (void)bm;
    (void)logical_block_id;
}

static inline void vtor_touched_ancestor_set_(vtor_db_t *db, uint64_t logical_block_id)
{
    (void)db;
    (void)logical_block_id;
}

static inline void vtor_touched_ancestors_fill_(vtor_db_t *db)
{
    (void)db;
}

static inline void vtor_touched_ancestors_clear_(vtor_db_t *db)
{
    (void)db;
}

static inline uint64_t vtor_txn_bit_next_(const vtor_db_t *db, const uint32_t *bm, uint64_t from)
{
    (void)db;
    (void)bm;
    (void)from;
    return VTOR_BLOCK_COUNT;
}

static inline bool vtor_txn_bit_words_(const vtor_db_t *db, size_t *w, size_t *end)
{
    (void)db;
    (void)w;
    (void)end;
    return false;
}

static inline bool vtor_block_bit_test_(const uint32_t *bm, uint64_t logical_block_id)
{
    (void)bm;
    (void)logical_block_id;
    return false;
}

static inline bool vtor_bad_block_test_(const vtor_db_t *db, uint64_t physical_id)
{
    (void)db;
    (void)physical_id;
    return false;
}

#ifndef VTOR_TREE_STANDALONE_HAS_ROUTE
static inline vtor_status_t vtor_betree_route_pivot_(vtor_txn_t *txn, const vtor_block_ref_t *node_ref,
                                                     uint8_t replica_count, uint16_t owner_id, const void *key,
                                                     uint32_t key_len, uint32_t count, vtor_block_ref_t *out_child_ref,
                                                     uint8_t *out_sep_key, uint8_t *out_sep_klen, bool *out_have)
{
    (void)txn;
    (void)node_ref;
    (void)replica_count;
    (void)owner_id;
    (void)key;
    (void)key_len;
    (void)count;
    (void)out_child_ref;
    (void)out_sep_key;
    (void)out_sep_klen;
    *out_have = false;
    return VTOR_OK;
}
#endif

#endif /* VTOR_TREE_STANDALONE_H */
