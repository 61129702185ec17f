/* runtime/api.h: the public API of the runtime (in vtor.h) and the
 * internal declarations shared by the sources (marked internal; the debug
 * probes only with internal asserts).
 * Holes: none. */
#include "vtor_internal.h"
/* VTOR_TEMPLATE_BODY */
/**
 * @brief Initialise the database from the medium.
 *
 * A medium that holds no valid superblock ring gives @c VTOR_NEEDS_FORMATTING;
 * call @c vtor_format then. The schema identity stored on the medium (table
 * count, schema version, schema checksum) must equal this build's; the
 * function performs no migration. Initialisation recovers the commit
 * sequence, re-stamps pending commit markers and reloads (or rebuilds) the
 * block bitmap; it runs no scrub or repair pass (@c vtor_repair_step,
 * @c vtor_repair_full). Existing data is never erased.
 *
 * A handle is initialised once. To open the medium again through the same
 * handle (after the application stopped using it, or to simulate a restart),
 * clear it with memset(db, 0, sizeof *db) while no transaction runs, then call
 * this function again.
 *
 * @param db            Caller-allocated database handle to initialise.
 * @param read_fn       Flash read callback (required).
 * @param erase_fn      Flash erase callback (required).
 * @param write_fn      Flash write callback (required).
 * @param io_ctx        Caller context passed to I/O callbacks.
 * @param corruption_fn Reports replica repairs and irrecoverable-row events; may be NULL.
 * @return @c VTOR_OK on success;
 *         @c VTOR_ERR_PARAM if @p db, @p read_fn, @p erase_fn or @p write_fn is NULL,
 *         or @p db is already initialised (@c init_magic still set);
 *         @c VTOR_NEEDS_FORMATTING if the medium holds no valid superblock ring;
 *         @c VTOR_ERR_IO if a flash callback failed while the superblock was read or rewritten,
 *         or if ring blocks that stay unreadable may hold the newest superblock (one unreadable
 *         ring block is passed over); the device is left as it was, so a later call opens it
 *         once it reads again;
 *         @c VTOR_ERR_SCHEMA if the stored schema identity differs from this build's;
 *         @c VTOR_ERR_CORRUPT if the superblock cannot be packed.
 */
vtor_status_t vtor_init(vtor_db_t *db, vtor_read_block_fn read_fn, vtor_erase_block_fn erase_fn,
                        vtor_write_block_fn write_fn, void *io_ctx,
                        void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id,
                                              uint64_t block_id, uint8_t replica_idx, void *ctx));

/**
 * @brief Format @p db with a fresh superblock carrying @p database_id.
 *
 * Call this only after @c vtor_init returned @c VTOR_NEEDS_FORMATTING, i.e.
 * the device has no valid superblock ring. @p database_id is a caller-chosen
 * 64-bit value embedded in the new superblock and mixed into every record's
 * CRC scope; data from a previous format under a different id becomes
 * invisible without an erase pass. Pick it from a time-seeded pseudo-random
 * generator, for example:
 * @code
 *   srand((unsigned)time(NULL));
 *   uint64_t id = ((uint64_t)(uint32_t)rand() << 32) | (uint64_t)(uint32_t)rand();
 *   vtor_format(&db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn, id);
 * @endcode
 * 0 is reserved for the superblock CRC bootstrap: pick a non-zero value
 * (@c vtor_format itself does not reject 0).
 *
 * @param db            Caller-allocated database handle to format and initialise.
 * @param read_fn       Flash read callback (required).
 * @param erase_fn      Flash erase callback (required).
 * @param write_fn      Flash write callback (required).
 * @param io_ctx        Caller context passed to I/O callbacks.
 * @param corruption_fn Reports replica repairs and irrecoverable-row events; may be NULL.
 * @param database_id   Non-zero id of this database.
 * @return @c VTOR_OK on success;
 *         @c VTOR_ERR_PARAM if @p db or a callback is NULL, or @p db is already initialised;
 *         @c VTOR_ERR_IO, @c VTOR_ERR_FULL or @c VTOR_ERR_CORRUPT if the cache or
 *         superblock-ring setup failed.
 */
vtor_status_t vtor_format(vtor_db_t *db, vtor_read_block_fn read_fn, vtor_erase_block_fn erase_fn,
                          vtor_write_block_fn write_fn, void *io_ctx,
                          void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id,
                                                uint64_t block_id, uint8_t replica_idx, void *ctx),
                          uint64_t database_id);

/**
 * @brief Execute @p fn inside a read-write transaction; it either commits or rolls back.
 *
 * Exclusive with other writers; readers continue on the last published snapshot.
 *
 * @param db       Database handle.
 * @param fn       User transaction function; return VTOR_OK to commit.
 * @param user_ctx Opaque context pointer forwarded to @p fn.
 * @return @c VTOR_OK on commit; otherwise the non-OK status @p fn returned (the
 *         transaction is rolled back and the status forwarded; inner calls give,
 *         for example, @c VTOR_ERR_FULL when free blocks ran out,
 *         @c VTOR_ERR_DUPLICATE when an @c _insert hit an existing primary key,
 *         @c VTOR_ERR_NOT_FOUND when an @c _update or @c _delete missed,
 *         @c VTOR_ERR_PARAM when an ON DELETE RESTRICT check found referencing rows,
 *         @c VTOR_ERR_CONSTRAINT from a write query's row checks,
 *         @c VTOR_ERR_CORRUPT when a runtime invariant failed);
 *         @c VTOR_ERR_PARAM if @p db or @p fn is NULL, @p db is not initialised, the
 *         call comes from inside @c corruption_fn, or the calling thread already holds
 *         a write or a read transaction on @p db (mtx and pthread lock strategies);
 *         @c VTOR_ERR_BUSY if the writer lock cannot be taken (while any reader is
 *         active the lock is only tried, never waited for; under the spin and none
 *         strategies it is never waited for, so a write started inside a write
 *         callback gets @c VTOR_ERR_BUSY there), or, under the spin and none
 *         strategies, while readers still use the older of the two published
 *         snapshots, which the commit would replace (a write started inside a read
 *         callback gets it at the latest on its second commit): retry later;
 *         @c VTOR_ERR_IO on a flash callback failure during commit;
 *         @c VTOR_ERR_OUTCOME_UNKNOWN when the commit's superblock record may or may
 *         not have reached the flash: the transaction is rolled back in memory, and
 *         after a restart it is either wholly there or wholly absent.
 *         A commit whose superblock record is durable returns @c VTOR_OK even when
 *         some of its commit markers could not be written; the next write
 *         transaction places them first and returns their failure until it can.
 */
vtor_status_t vtor_transaction_write(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx);

/**
 * @brief Execute @p fn as a read-only query against the published snapshot.
 *
 * Queries never take the writer lock; they hold the snapshot lock only while
 * entering, to take a copy of the published snapshot (on the caller's stack).
 * A commit publishes without waiting for readers; only when the blocks that
 * readers may still reach come to half the free blocks does it wait for the
 * readers of the older reader phase to leave.
 *
 * @param db       Database handle.
 * @param fn       Read-only callback; must not call any mutating functions.
 * @param user_ctx Opaque context pointer forwarded to @p fn.
 * @return The status @p fn returned;
 *         @c VTOR_ERR_PARAM if @p db or @p fn is NULL, @p db is not initialised, or
 *         the call comes from inside @c corruption_fn;
 *         @c VTOR_ERR_BUSY if the snapshot lock cannot be taken;
 *         @c VTOR_ERR_NOT_FOUND or @c VTOR_ERR_CORRUPT_NEEDS_REPAIR may be forwarded
 *         from inner @c _get or scan calls.
 */
vtor_status_t vtor_transaction_read(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx);

/**
 * @brief Free physical blocks of the data region.
 *
 * The few logical blocks held in reserve, so that deletes and repair can run on a
 * full device, do not count as free.
 *
 * @param db Database handle.
 * @return The number of free physical blocks; 0 for NULL or an uninitialised handle.
 */
uint64_t vtor_free_blocks(const vtor_db_t *db);

/**
 * @brief Used physical blocks: the physical block count minus the free ones.
 *
 * Metadata and the reserve count as used.
 *
 * @param db Database handle.
 * @return The number of used physical blocks; 0 for NULL or an uninitialised handle.
 */
uint64_t vtor_used_blocks(const vtor_db_t *db);

/**
 * @brief Free bytes: @c vtor_free_blocks times the physical block size.
 *
 * @param db Database handle.
 * @return The free bytes; 0 for NULL or an uninitialised handle.
 */
uint64_t vtor_free_bytes(const vtor_db_t *db);

/**
 * @brief Used bytes: @c vtor_used_blocks times the physical block size.
 *
 * @param db Database handle.
 * @return The used bytes; 0 for NULL or an uninitialised handle.
 */
uint64_t vtor_used_bytes(const vtor_db_t *db);

/**
 * @brief Run a full scan and repair pass: loops @c vtor_repair_step until the
 *        repair phase machine is done.
 *
 * Validates CRC integrity and tree structure, repairs lagging replicas, frees
 * irrecoverable blocks, runs queued derived-tree rebuilds. Do not call from
 * inside a callback.
 *
 * @param db Database handle.
 * @return @c VTOR_OK once the database is consistent, also when irrecoverable
 *         blocks had to be freed (each loss is reported through @c corruption_fn as
 *         @c VTOR_CORRUPTION_DATA_LOSS, not by the return code); otherwise the first
 *         non-OK status of a step;
 *         @c VTOR_ERR_PARAM if @p db is invalid or the call comes from @c corruption_fn;
 *         @c VTOR_ERR_BUSY if the calling thread has a transaction open (without
 *         thread identity, @c --lock none or spin: if a write transaction is open);
 *         @c VTOR_ERR_CORRUPT if the pass stops making progress (more than
 *         2 x @c VTOR_BLOCK_COUNT steps without progress, or more than
 *         16 x @c VTOR_BLOCK_COUNT steps in all);
 *         @c VTOR_ERR_IO on a flash callback failure.
 */
vtor_status_t vtor_repair_full(vtor_db_t *db);

/**
 * @brief Scrub and repair a bounded amount of work per call.
 *
 * Validates a small, fixed number of data-block groups (8) under
 * an internal cursor (repairing any replica that lags an intact copy) or
 * performs one step of the later phases, and advances the repair phase
 * machine; queued derived-tree rebuilds run only in these calls. Call it
 * periodically during idle time; use @c vtor_repair_full to sweep the whole
 * device in one call. A call from @c corruption_fn returns @c VTOR_ERR_PARAM;
 * a call from inside a transaction of the calling thread (without thread
 * identity, @c --lock none or spin: while any write transaction is open) does
 * nothing and returns @c VTOR_OK; a writer of another thread does not make it
 * skip its work.
 *
 * @param db Database handle.
 * @return @c VTOR_OK on success, also when irrecoverable data was freed (reported
 *         through @c corruption_fn);
 *         @c VTOR_ERR_PARAM if @p db is invalid or the call comes from @c corruption_fn;
 *         @c VTOR_ERR_BUSY if a lock that the step needs cannot be taken;
 *         @c VTOR_ERR_IO on a flash callback failure.
 */
vtor_status_t vtor_repair_step(vtor_db_t *db);

#ifdef VTOR_INTERNAL
/* Repair: deletes the row of table table_id whose stored primary key is key. */
vtor_status_t vtor_repair_delete_row_(vtor_db_t *db, vtor_table_id_t table_id, const uint8_t *key, uint8_t klen);
/* Repair: asked inside that delete's transaction whether the row may go. */
vtor_status_t vtor_repair_delete_still_due_(vtor_txn_t *txn, vtor_table_id_t table_id, const uint8_t *key,
                                            uint8_t klen);

#endif /* VTOR_INTERNAL */
#ifdef VTOR_INTERNAL
#if VTOR_WITH_INTERNAL_ASSERTS
/* Debug probes (internal assertions only). */
uint32_t vtor_debug_last_full_site(const vtor_db_t *db);
uint32_t vtor_debug_max_depth(vtor_db_t *db);
uint32_t vtor_debug_subtree_growths(const vtor_db_t *db);
size_t vtor_debug_superblock_pack_size(const vtor_db_t *db);
void vtor_debug_force_io_outcome(vtor_db_t *db, uint64_t physical_id, int rc);
int vtor_debug_bad_block_test(const vtor_db_t *db, uint64_t physical_id);
uint32_t vtor_debug_bad_block_chain_block_count(vtor_db_t *db);

#endif
/* Block allocation. */
vtor_status_t vtor_alloc_block(vtor_db_t *db, uint64_t *out_block_id);
vtor_status_t vtor_alloc_block_ref(vtor_db_t *db, uint8_t n, vtor_block_ref_t *out_ref);
void vtor_free_block(vtor_db_t *db, uint64_t block_id);

/* Tree insert and point lookup. */
vtor_status_t vtor_betree_insert_msg(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t msg_type,
                                     const void *key, uint32_t key_len, const void *val, uint32_t val_len,
                                     vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id);
/* An insert that refuses a key the writer already sees with
 * VTOR_ERR_DUPLICATE and then writes nothing: one descent instead of a
 * lookup followed by the insert. */
vtor_status_t vtor_betree_insert_if_absent_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, const void *key,
                                            uint32_t key_len, const void *val, uint32_t val_len,
                                            vtor_block_ref_t *new_root_ref, uint8_t replica_count,
                                            uint16_t owner_id);
vtor_status_t vtor_betree_lookup(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                 uint32_t *out_len, uint16_t owner_id);
/* vtor_betree_lookup that first tries the leaf a hint names (a reader's
 * earlier get in the same snapshot), and keeps the leaf it answers from. */
vtor_status_t vtor_betree_lookup_hinted_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                         const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                         uint32_t *out_len, uint16_t owner_id, vtor_leaf_hint_t *hint);
/* A get that may have a hint: one without (a table's own, and every get of
 * compact code, which keeps none) calls the plain lookup from its own frame,
 * not through the hinted one's. */
static inline vtor_status_t vtor_betree_lookup_near_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                                     uint8_t replica_count, const void *key, uint32_t key_len,
                                                     void *out_val, uint32_t val_capacity, uint32_t *out_len,
                                                     uint16_t owner_id, vtor_leaf_hint_t *hint)
{
    if (VTOR_COMPACT_CODE || hint == NULL)
    {
        return vtor_betree_lookup(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len,
                                  owner_id);
    }
    return vtor_betree_lookup_hinted_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len,
                                      owner_id, hint);
}
/* Where a key lies in a tree as the running write transaction found it:
 * vtor_betree_locate_ (a lookup by the writer) fills it, and
 * vtor_betree_apply_at_ writes the key's next record through it without a
 * second descent while the tree has not changed there since; otherwise it
 * makes an ordinary insert or delete message. */
typedef struct
{
    vtor_block_ref_t root;
    vtor_block_ref_t leaf;
    uint64_t path_ids[VTOR_BETREE_MAX_DEPTH];
    uint32_t depth;
    uint32_t leaf_count;
    uint8_t replica_count;
    uint8_t prev_type;
    uint8_t prev_ovf_ref[VTOR_OVF_REF_BYTES_MAX];
    bool valid;
#if !VTOR_COMPACT_CODE
    /* Where the key's next record goes in the leaf's cached key order
     * (UINT32_MAX: not known). */
    uint32_t order_at;
#endif
} vtor_betree_cursor_t;
vtor_status_t vtor_betree_locate_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                  const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                  uint32_t *out_len, vtor_betree_cursor_t *cursor, uint16_t owner_id);
/* vtor_betree_locate_ whose cursor comes in holding an earlier locate of
 * the running transaction in the same tree (or one not valid): a key with a
 * record in that leaf is found there without a descent. A cursor not valid
 * (a read with no earlier one, as a write by key makes) goes to the locate
 * at once, without a call between. Compact code keeps no cursor: it is the
 * locate. */
#if VTOR_COMPACT_CODE
#define vtor_betree_relocate_ vtor_betree_locate_
#else
vtor_status_t vtor_betree_relocate_from_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                         const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                         uint32_t *out_len, vtor_betree_cursor_t *cursor, uint16_t owner_id);
static inline vtor_status_t vtor_betree_relocate_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                                  const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                                  uint32_t *out_len, vtor_betree_cursor_t *cursor, uint16_t owner_id)
{
    return cursor != NULL && cursor->valid
               ? vtor_betree_relocate_from_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, cursor, owner_id)
               : vtor_betree_locate_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, cursor, owner_id);
}
#endif
vtor_status_t vtor_betree_apply_at_(vtor_txn_t *txn, const vtor_betree_cursor_t *cursor,
                                    const vtor_block_ref_t *root_ref, uint8_t msg_type, const void *key,
                                    uint32_t key_len, const void *val, uint32_t val_len,
                                    vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id);
#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_status_t vtor_betree_lookup_with_meta_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                            uint8_t replica_count, const void *key, uint32_t key_len,
                                            void *out_val, uint32_t val_capacity, uint32_t *out_len,
                                            uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref,
                                            uint16_t owner_id);
#endif
vtor_status_t vtor_retire_ovf_ref_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count,
                                   uint16_t owner_id);

/* Derived (index and foreign-key) trees, queued for rebuild when damaged. */
vtor_status_t vtor_derived_lookup_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id);
vtor_status_t vtor_derived_insert_msg_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t msg_type,
                                                   const void *key, uint32_t key_len, const void *val,
                                                   uint32_t val_len, uint8_t replica_count, uint16_t owner_id);
vtor_status_t vtor_derived_locate_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, vtor_betree_cursor_t *cursor,
                                               uint16_t owner_id);
vtor_status_t vtor_derived_apply_at_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset,
                                                 const vtor_betree_cursor_t *cursor, uint8_t msg_type, const void *key,
                                                 uint32_t key_len, const void *val, uint32_t val_len,
                                                 uint8_t replica_count, uint16_t owner_id);

/* Tree scans. */
vtor_status_t vtor_raw_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter);
#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_status_t vtor_raw_scan_open_with_replicas(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                               uint16_t root_sb_offset, uint8_t replica_count, uint16_t owner_id,
                                               vtor_raw_iter_t *iter);
#endif
vtor_status_t vtor_raw_scan_open_desc(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                      uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter);
vtor_status_t vtor_raw_scan_next(vtor_txn_t *txn, vtor_raw_iter_t *iter, void *out_key, uint32_t key_cap,
                                 uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len);
/* The step of a table or index scan: the key and value by pointer, valid
 * until the next call on the iterator. A key whose value the refill kept in
 * the batch is handed out from there, inline in the caller, without a copy
 * and without the cache lock. Once the batch is spent, a scan that kept
 * its place in the leaf the refill stopped in reads the next key there,
 * its value copied into buf under the cache lock
 * (vtor_raw_scan_next_view_leaf_), and refills only where the leaf's keys
 * end. Any other key goes through the full step
 * (vtor_raw_scan_next_view_full_), its value read into buf (buf_cap bytes).
 * The key pointer is the iterator's last key; the value pointer is buf or
 * the batch, whose bytes hold the whole *out_val_len, where buf holds at most
 * buf_cap of them. The output pointers are the generated caller's locals. */
vtor_status_t vtor_raw_scan_next_view_full_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t **out_key,
                                            uint32_t *out_key_len, const uint8_t **out_val, void *buf,
                                            uint32_t buf_cap, uint32_t *out_val_len);
vtor_status_t vtor_raw_scan_next_view_leaf_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t **out_key,
                                            uint32_t *out_key_len, const uint8_t **out_val, void *buf,
                                            uint32_t buf_cap, uint32_t *out_val_len);
/* The resume point takes the handed-out key: a short key (most are) as one
 * copy of a fixed 16 bytes of the key's room, which both arrays have. */
static inline void vtor_raw_last_key_set_(uint8_t *last_key, const uint8_t *batch_key, uint32_t kl)
{
#if VTOR_BETREE_MAX_PIVOT_BYTES >= 16
    if (kl <= 16U)
    {
        memcpy(last_key, batch_key, 16U);
        return;
    }
#endif
    memcpy(last_key, batch_key, kl);
}

/* vtor_raw_scan_next_view_ for a caller that has checked txn, iter, the
 * handle and its init mark. Per key it asks only whether the scan may step
 * in this snapshot and whether the key's value is inline: the refill that
 * marked it inline put it within the value bytes and its key within the
 * key's room, and never counts more keys than the batch holds. */
static inline vtor_status_t vtor_raw_scan_next_view_in_(vtor_txn_t *txn, vtor_raw_iter_t *iter,
                                                        const uint8_t **out_key, uint32_t *out_key_len,
                                                        const uint8_t **out_val, void *buf, uint32_t buf_cap,
                                                        uint32_t *out_val_len)
{
    const vtor_superblock_t *sb = txn->sb;
    uint32_t pos = iter->_batch_index;
    if (sb != NULL && sb == iter->_opened_sb && sb->commit_seq == iter->_opened_commit_seq && iter->_done == 0U
        && pos >= iter->_batch_count && iter->_leaf_records != 0U)
    {
        /* Spent, with a place kept in the leaf the refill stopped in. */
        return vtor_raw_scan_next_view_leaf_(txn, iter, out_key, out_key_len, out_val, buf, buf_cap, out_val_len);
    }
    if (sb != NULL && sb == iter->_opened_sb && sb->commit_seq == iter->_opened_commit_seq && iter->_done == 0U
        && pos < iter->_batch_count)
    {
        if (iter->_reverse != 0U)
        {
            pos = (uint32_t)iter->_batch_count - 1U - pos;
        }
        if (iter->_batch_val_kind[pos] == (uint8_t)VTOR_RAW_VAL_INLINE)
        {
            uint32_t kl = iter->_batch_kls[pos];
            vtor_raw_last_key_set_(iter->_last_key, iter->_batch_keys[pos], kl);
            iter->_last_kl = (uint16_t)kl;
            iter->_has_last = 1U;
            iter->_batch_index++;
            *out_key = iter->_last_key;
            *out_key_len = kl;
            *out_val = &iter->_batch_vals[iter->_batch_val_offs[pos]];
            *out_val_len = iter->_batch_val_lens[pos];
            return VTOR_OK;
        }
    }
    return vtor_raw_scan_next_view_full_(txn, iter, out_key, out_key_len, out_val, buf, buf_cap, out_val_len);
}

/* A run of a scan's keys read in place from the cached image of the leaf
 * where the scan kept its place, once its batch is spent: for a query's
 * step, which takes and filters many rows in one call, so that no row is
 * copied into the batch first. The run holds the cache lock from its begin
 * (vtor_raw_leaf_run_begin_) to its end (vtor_raw_leaf_run_done_), which
 * the step's caller makes before it returns. slot NULL: no run (always in
 * compact code, and with a lock that waits: see VTOR_RD_LEAF_STEPS_). */
typedef struct
{
    const vtor_rcache_slot_t *slot;
    const uint8_t *last; /* the record of the last key taken; NULL: none yet */
    uint32_t at;         /* the next entry of the leaf's key order */
    uint32_t end;        /* the end of the scan's keys there */
    uint32_t count;      /* entries of the order */
    uint8_t stopped;     /* at a key the run does not read: a refill reads it */
} vtor_raw_leaf_run_t;

#if !VTOR_COMPACT_CODE
/* A refill of the spent batch that keeps the place of the next key in the
 * leaf that holds it rather than taking keys (true: a run can begin there);
 * a failed refill's status in *out_st. */
bool vtor_raw_leaf_run_refill_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_status_t *out_st);
bool vtor_raw_leaf_run_begin_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run);
void vtor_raw_leaf_run_end_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run);
#endif

static inline void vtor_raw_leaf_run_done_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run)
{
#if !VTOR_COMPACT_CODE
    if (run->slot != NULL)
    {
        vtor_raw_leaf_run_end_(txn, iter, run);
    }
#else
    (void)txn;
    (void)iter;
    (void)run;
#endif
}

/* The record that decides the key of entry *j of a cached leaf's key order
 * (of count entries) in a scan that sees all of the leaf's records: the
 * newest of them, the last of the entries that hold that key; *j moves to
 * the entry after those. Compact code keeps no order: a stand-in that never
 * runs. */
static inline const uint8_t *vtor_raw_leaf_entry_(const vtor_rcache_slot_t *slot, uint32_t *j, uint32_t count)
{
#if !VTOR_COMPACT_CODE
    uint32_t next = *j + 1U;
    while (next < count && ((uint32_t)slot->key_order_pos_[next] & (uint32_t)VTOR_RCACHE_POS_FLAG) != 0U)
    {
        next++;
    }
    *j = next;
    return slot->data
           + slot->record_offsets[(uint32_t)slot->key_order_pos_[next - 1U] & ~(uint32_t)VTOR_RCACHE_POS_FLAG];
#else
    (void)count;
    *j += 1U;
    return slot->data;
#endif
}

/* The key length of a leaf entry's record as a step reads it in place (0:
 * not an insert with an inline value, or a key longer than a pivot's), and
 * its value's length in *out_vl. */
static inline uint32_t vtor_raw_leaf_rec_kv_(const uint8_t *rec, uint32_t *out_vl)
{
    uint32_t kl = rec[VTOR_RECORD_HEADER_BYTES];
    *out_vl = vtor_leaf_value_length_get_(rec + VTOR_RECORD_HEADER_BYTES);
    /* kl - 1 wraps for 0: one test for both ends, and a branch each, taken
     * only where a step stops (not flags joined for every row). */
    if (rec[0] != (uint8_t)VTOR_REC_LEAF_INSERT || kl - 1U >= (uint32_t)VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return 0U;
    }
    return kl;
}

#if !VTOR_COMPACT_CODE

/* The run's next live key and its value, in place. False at the end of the
 * scan's keys in the leaf, and at a key whose value is not inline or is
 * larger than a batch holds (the run stops there). */
static inline bool vtor_raw_leaf_run_next_(vtor_raw_leaf_run_t *run, const uint8_t **out_key, uint32_t *out_key_len,
                                           const uint8_t **out_val, uint32_t *out_val_len)
{
    while (run->at < run->end)
    {
        uint32_t j = run->at;
        const uint8_t *rec = vtor_raw_leaf_entry_(run->slot, &j, run->count);
        uint32_t kl;
        uint32_t vl;
        if (rec[0] == (uint8_t)VTOR_REC_LEAF_DELETE)
        {
            run->at = j;
            continue;
        }
        kl = vtor_raw_leaf_rec_kv_(rec, &vl);
        if (kl == 0U || vl > VTOR_RAW_SCAN_VALUE_BYTES)
        {
            run->stopped = 1U;
            return false;
        }
        run->at = j;
        run->last = rec;
        *out_key = rec + VTOR_RECORD_HEADER_BYTES + 3U;
        *out_key_len = kl;
        *out_val = *out_key + kl;
        *out_val_len = vl;
        return true;
    }
    return false;
}
#endif

/* vtor_raw_scan_next_view_in_ for a step that keeps a run (run may be NULL:
 * none): where the batch is spent and the scan kept its place in a leaf,
 * the keys come from a run there, ended where the leaf's keys end or the
 * run stops; any other key comes as vtor_raw_scan_next_view_in_ gives it.
 * Kept in the step's loop (a compiler would weigh its size alone), where
 * the checks of the step's own arguments then fold with its. */
#if !VTOR_COMPACT_CODE && (defined(__GNUC__) || defined(__clang__))
__attribute__((always_inline))
#endif
static inline vtor_status_t vtor_raw_scan_run_view_(vtor_txn_t *txn, vtor_raw_iter_t *iter, vtor_raw_leaf_run_t *run,
                                                    const uint8_t **out_key, uint32_t *out_key_len,
                                                    const uint8_t **out_val, void *buf, uint32_t buf_cap,
                                                    uint32_t *out_val_len)
{
#if !VTOR_COMPACT_CODE
    while (run != NULL)
    {
        if (run->slot != NULL)
        {
            if (vtor_raw_leaf_run_next_(run, out_key, out_key_len, out_val, out_val_len))
            {
                return VTOR_OK;
            }
            vtor_raw_leaf_run_end_(txn, iter, run);
        }
        else if (iter->_batch_index < iter->_batch_count)
        {
            break;
        }
        else if (iter->_leaf_records == 0U)
        {
            vtor_status_t st;
            if (!vtor_raw_leaf_run_refill_(txn, iter, &st))
            {
                if (st != VTOR_OK)
                {
                    return st;
                }
                break;
            }
        }
        else if (!vtor_raw_leaf_run_begin_(txn, iter, run))
        {
            break;
        }
    }
    {
        /* The view lands in places of its own: the caller's stay out of
         * memory on the run's path, which is taken once per row. */
        const uint8_t *k = NULL;
        const uint8_t *v = NULL;
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        vtor_status_t st = vtor_raw_scan_next_view_in_(txn, iter, &k, &kl, &v, buf, buf_cap, &vl);
        *out_key = k;
        *out_key_len = kl;
        *out_val = v;
        *out_val_len = vl;
        return st;
    }
#else
    (void)run;
    return vtor_raw_scan_next_view_in_(txn, iter, out_key, out_key_len, out_val, buf, buf_cap, out_val_len);
#endif
}

static inline vtor_status_t vtor_raw_scan_next_view_(vtor_txn_t *txn, vtor_raw_iter_t *iter, const uint8_t **out_key,
                                                     uint32_t *out_key_len, const uint8_t **out_val, void *buf,
                                                     uint32_t buf_cap, uint32_t *out_val_len)
{
    if (txn != NULL && iter != NULL && txn->db != NULL && txn->db->init_magic == VTOR_INIT_MAGIC)
    {
        return vtor_raw_scan_next_view_in_(txn, iter, out_key, out_key_len, out_val, buf, buf_cap, out_val_len);
    }
    return vtor_raw_scan_next_view_full_(txn, iter, out_key, out_key_len, out_val, buf, buf_cap, out_val_len);
}
vtor_status_t vtor_prefix_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                    uint16_t root_sb_offset, uint16_t owner_id, const void *prefix,
                                    uint8_t prefix_len, vtor_prefix_iter_t *iter);
vtor_status_t vtor_prefix_scan_next(vtor_txn_t *txn, vtor_prefix_iter_t *iter, void *out_key, uint32_t key_cap,
                                    uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len);
/* vtor_prefix_scan_open of an iterator opened before on the same tree (the
 * inner side of a nested-loop join, opened again per outer row): within one
 * reader's snapshot the new scan may start in the leaf the last one reached
 * instead of descending from the root. Compact code opens afresh. */
#if VTOR_COMPACT_CODE
#define vtor_prefix_scan_reopen_ vtor_prefix_scan_open
#else
vtor_status_t vtor_prefix_scan_reopen_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                       uint16_t root_sb_offset, uint16_t owner_id, const void *prefix,
                                       uint8_t prefix_len, vtor_prefix_iter_t *iter);
#endif
/* The first key with a prefix, as a prefix scan's first step gives it; the
 * unchecked form for generated lookups, which pass right arguments. */
#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_status_t vtor_prefix_first_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t owner_id, const void *prefix, uint8_t prefix_len, void *out_key,
                                 uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                 uint32_t *out_val_len);
#endif
vtor_status_t vtor_prefix_first_unchecked_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                           uint16_t owner_id, const void *prefix, uint8_t prefix_len, void *out_key,
                                           uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                           uint32_t *out_val_len);
#if VTOR_WITH_RANGE_SCAN
vtor_status_t vtor_range_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                   uint16_t root_sb_offset, uint16_t owner_id, const void *lower,
                                   uint8_t lower_len, bool lower_inclusive, bool has_lower, const void *upper,
                                   uint8_t upper_len, bool upper_inclusive, bool has_upper,
                                   vtor_range_iter_t *iter);
vtor_status_t vtor_range_scan_next(vtor_txn_t *txn, vtor_range_iter_t *iter, void *out_key, uint32_t key_cap,
                                   uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len);
#endif
#if VTOR_WITH_INDEX_COUNT
/* The entries a range scan with these bounds would hand out, each of key_len
 * key bytes and val_len value bytes, counted in the leaves: false leaves the
 * count to the scan. */
bool vtor_index_count_(const vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                       uint16_t owner_id, const void *lower, uint8_t lower_len, bool lower_inclusive,
                       bool has_lower, const void *upper, uint8_t upper_len, bool upper_inclusive, bool has_upper,
                       uint8_t key_len, uint8_t val_len, uint64_t *out_count);
#endif

/* Corruption reporting and the derived-tree rebuild queue. */
void vtor_corruption_report_(vtor_db_t *db, vtor_corruption_event_t event, vtor_table_id_t table_id,
                             uint64_t block_id, uint8_t replica_idx);
void vtor_enqueue_derived_rebuild_(vtor_db_t *db, uint16_t root_sb_offset);
/* A derived tree that cannot be read: its rebuild queued and VTOR_ERR_CORRUPT_NEEDS_REPAIR. */
vtor_status_t vtor_derived_outcome_(vtor_db_t *db, uint16_t root_sb_offset, uint64_t root_id, vtor_status_t st);

#endif /* VTOR_INTERNAL */
