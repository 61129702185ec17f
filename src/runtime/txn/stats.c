/* txn/stats.c: space statistics, the superblock sanity assertions and, with
 * internal asserts, the debug functions of the runtime's tests (in
 * vtor_runtime.c, after vtor_transaction_read).
 * Holes: none. */
#include "read_txn.c"

/* Compiling alone: the bad-block helpers vtor_runtime.c defines earlier. */
#ifndef VTOR_TXN_AFTER_RUNTIME
bool vtor_bad_block_test_(const vtor_db_t *db, uint64_t physical_id);
uint32_t vtor_bb_count_chain_blocks_(vtor_db_t *db);
void vtor_block_io_outcome_(vtor_db_t *db, uint64_t physical_id, int rc);
uint32_t vtor_popcount32_(uint32_t v);
#endif
/* VTOR_TEMPLATE_BODY */
/* ---- Space statistics ---------------------------------------------------------- */
/* Figures are in physical blocks and bytes; the in-use bitmap counts logical
 * blocks. No lock is taken: during a write transaction a figure may be off by
 * the blocks it is allocating. */

uint64_t vtor_free_blocks(const vtor_db_t *db)
{
    uint64_t in_use = 0U;
    uint64_t data_blocks;
    uint64_t free_count;
    uint64_t free_logical;
    size_t w;
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0U;
    }
    for (w = 0U; w < VTOR_ARRAY_LEN(db->in_use_bitmap); w++)
    {
        in_use += (uint64_t)vtor_popcount32_(db->in_use_bitmap[w]);
    }
    data_blocks = (uint64_t)VTOR_BLOCK_COUNT - (uint64_t)VTOR_METADATA_BLOCKS;
    free_count = data_blocks > in_use ? data_blocks - in_use : 0U;
    free_logical = free_count > (uint64_t)VTOR_RESERVED_BLOCKS ? free_count - (uint64_t)VTOR_RESERVED_BLOCKS : 0U;
    return free_logical * (uint64_t)VTOR_BLOCKS_PER_LOGICAL;
}

uint64_t vtor_used_blocks(const vtor_db_t *db)
{
    uint64_t free_blocks;
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0U;
    }
    free_blocks = vtor_free_blocks(db);
    return (uint64_t)VTOR_PHYSICAL_BLOCK_COUNT > free_blocks ? (uint64_t)VTOR_PHYSICAL_BLOCK_COUNT - free_blocks : 0U;
}

uint64_t vtor_free_bytes(const vtor_db_t *db)
{
    return vtor_free_blocks(db) * (uint64_t)VTOR_PHYSICAL_BLOCK_SIZE;
}

uint64_t vtor_used_bytes(const vtor_db_t *db)
{
    return vtor_used_blocks(db) * (uint64_t)VTOR_PHYSICAL_BLOCK_SIZE;
}

/* ---- Sanity assertions ----------------------------------------------------------- */

#if VTOR_WITH_INTERNAL_ASSERTS
static void vtor_assert_superblock_sane_(const vtor_txn_t *txn)
{
    const vtor_db_t *db = txn->db;
    const vtor_superblock_t *sb = txn->sb;
    uint32_t s;
    VTOR_ASSERT(db != NULL);
    VTOR_ASSERT(sb != NULL);
    VTOR_ASSERT(vtor_superblock_valid_(sb));
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        VTOR_ASSERT(sb->table_roots[s].replicas[0] == 0U || (sb->table_roots[s].replicas[0] >= (uint64_t)VTOR_METADATA_BLOCKS && sb->table_roots[s].replicas[0] < VTOR_BLOCK_COUNT));
    }
    /* An index or foreign-key root may be damaged until its rebuild. */
    (void)db;
}

static void vtor_assert_db_sane_(vtor_txn_t *txn)
{
    vtor_db_t *db = txn->db;
    (void)db;
    vtor_assert_superblock_sane_(txn);
}
#else
static void vtor_assert_superblock_sane_(const vtor_txn_t *txn)
{
    (void)txn;
}

static void vtor_assert_db_sane_(vtor_txn_t *txn)
{
    (void)txn;
}
#endif

#if VTOR_WITH_INTERNAL_ASSERTS
/* ---- Debug functions (internal asserts only) ---------------------------------------- */

uint32_t vtor_debug_max_depth(vtor_db_t *db)
{
    (void)db;
    return 0U;
}

uint32_t vtor_debug_last_full_site(const vtor_db_t *db)
{
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0U;
    }
    return db->debug_last_full_site;
}

size_t vtor_debug_superblock_pack_size(const vtor_db_t *db)
{
    uint8_t buf[VTOR_SB_DISK_BYTES];
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0U;
    }
    return vtor_superblock_pack_(&db->superblock, buf);
}

uint32_t vtor_debug_subtree_growths(const vtor_db_t *db)
{
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0U;
    }
    return db->debug_subtree_growths;
}

/* Retires a block as if a writer had met an I/O error on it. Not for use
 * while a write transaction runs on another thread. */
void vtor_debug_force_io_outcome(vtor_db_t *db, uint64_t physical_id, int rc)
{
    bool was_writer;
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return;
    }
    was_writer = VTOR_FLAG_LOAD(&db->active_writer_);
    VTOR_FLAG_STORE(&db->active_writer_, true);
    db->writer_owner_ = VTOR_THREAD_ID();
    vtor_block_io_outcome_(db, physical_id, rc);
    VTOR_FLAG_STORE(&db->active_writer_, was_writer);
}

int vtor_debug_bad_block_test(const vtor_db_t *db, uint64_t physical_id)
{
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0;
    }
    return vtor_bad_block_test_(db, physical_id) ? 1 : 0;
}

uint32_t vtor_debug_bad_block_chain_block_count(vtor_db_t *db)
{
    if (db == NULL || db->init_magic != VTOR_INIT_MAGIC)
    {
        return 0U;
    }
    return vtor_bb_count_chain_blocks_(db);
}
#endif
