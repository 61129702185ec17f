/* Bring-up of a database handle for the transaction tests: format and
 * restart (superblock read, sequence high-water, in-use bitmap rebuilt from
 * the trees, every tree stamped with the markers of the stored sequence, a
 * new sequence written). */
#ifndef TXN_BRINGUP_H
#define TXN_BRINGUP_H

/* Both entry points attach the caller's block callbacks to the handle first and publish it last,
   so a step that fails returns before init_magic is set. Formatting builds a superblock at
   sequence 1 and writes it through the block cache. Opening finishes the markers of the stored
   sequence before it moves on to a higher one. Both rebuild the in-use bitmap from the trees the
   superblock names before the handle is published. */
typedef void (*txb_corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                                  uint8_t replica_idx, void *ctx);

static inline vtor_status_t txb_attach_(vtor_db_t *db, vtor_read_block_fn rd, vtor_erase_block_fn er,
                                        vtor_write_block_fn wr, void *io_ctx, txb_corruption_fn cfn)
{
    db->read_fn = rd;
    db->erase_fn = er;
    db->write_fn = wr;
    db->io_ctx = io_ctx;
    db->corruption_fn = cfn;
    VTOR_LOCK_INIT(&db->writer_lock);
    VTOR_LOCK_INIT(&db->io_lock);
    VTOR_COMMIT_DRAIN_INIT(db);
    return vtor_rcache_setup_(db);
}

static inline void txb_publish_(vtor_db_t *db)
{
    db->committed_sb[0] = db->superblock;
    db->commit_epoch = 0U;
    db->init_magic = VTOR_INIT_MAGIC;
}

static inline vtor_status_t txb_format(vtor_db_t *db, vtor_read_block_fn rd, vtor_erase_block_fn er,
                                       vtor_write_block_fn wr, void *io_ctx, txb_corruption_fn cfn, uint64_t id)
{
    uint8_t img[VTOR_SB_DISK_BYTES];
    size_t len;
    vtor_status_t st = txb_attach_(db, rd, er, wr, io_ctx, cfn);
    if (st != VTOR_OK)
    {
        return st;
    }
    db->rcache.database_id = id;
    db->superblock.database_id = id;
    db->superblock.commit_seq = 1U;
    /* A restart resumes from the larger of commit_seq and seq_floor: opened with these values, it
       starts at 1 + VTOR_SEQ_RESERVATION_BATCH and writes one more than that. */
    db->superblock.seq_floor = 1U + VTOR_SEQ_RESERVATION_BATCH;
    db->superblock.alloc_cursor = (vtor_disk_block_id_t)VTOR_METADATA_BLOCKS;
    db->superblock.schema_version = VTOR_SCHEMA_VERSION;
    db->superblock.schema_checksum = VTOR_SCHEMA_CHECKSUM;
    db->superblock.table_count = VTOR_TABLE_COUNT;
    db->superblock.crc = vtor_sb_crc_compute_(&db->superblock);
    db->seq_high_water = 1U;
    len = vtor_superblock_pack_(&db->superblock, img);
    /* A packed length of 0 counts as a failure and keeps an empty image from being written; both
       failures come back as VTOR_ERR_IO. */
    if (len == 0U || vtor_sb_blocks_format(&db->rcache, img, (uint16_t)len, 1U, &db->sb_blocks_state) != VTOR_CACHE_OK)
    {
        return VTOR_ERR_IO;
    }
    db->sb_baseline = db->superblock;
    st = vtor_in_use_bitmap_reconstruct_(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    txb_publish_(db);
    return VTOR_OK;
}

static inline vtor_status_t txb_stamp_all_(vtor_db_t *db)
{
    vtor_status_t st = VTOR_OK;
    uint32_t s;
    /* All bits are set just for this walk and cleared below even when a tree fails, so none stay
       behind for the first transaction. */
    memset(db->touched_ancestor_bitmap_txn, 0xFF, sizeof db->touched_ancestor_bitmap_txn);
    /* Walks every root slot up to the capacity, not just table_count of them, and stops at the
       first failure. */
    for (s = 0U; s < VTOR_SB_TABLE_CAPACITY && st == VTOR_OK; s++)
    {
        st = vtor_walk_tree_for_markers_(db, &db->superblock.table_roots[s],
                                         vtor_sb_table_replica_count_(db->superblock.schema_version, s),
                                         VTOR_OWNER_TABLE(s), db->superblock.commit_seq);
    }
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof db->touched_ancestor_bitmap_txn);
    return st;
}

static inline vtor_status_t txb_init(vtor_db_t *db, vtor_read_block_fn rd, vtor_erase_block_fn er,
                                     vtor_write_block_fn wr, void *io_ctx, txb_corruption_fn cfn)
{
    vtor_status_t st = txb_attach_(db, rd, er, wr, io_ctx, cfn);
    if (st != VTOR_OK)
    {
        return st;
    }
    st = vtor_superblock_read(db);
    if (st != VTOR_OK)
    {
        return st == VTOR_ERR_NOT_FOUND ? VTOR_NEEDS_FORMATTING : st;
    }
    db->rcache.database_id = db->superblock.database_id;
    /* The new sequence must exceed both values: commit_seq 7 with floor 20 gives 20 here and 21
       after the increment below; with floor 5 it gives 7, then 8. */
    db->seq_high_water =
        db->superblock.commit_seq > db->superblock.seq_floor ? db->superblock.commit_seq : db->superblock.seq_floor;
    st = vtor_in_use_bitmap_reconstruct_(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    /* Must run before commit_seq is raised, since the markers take their sequence from it. */
    st = txb_stamp_all_(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    db->superblock.marker_stacks_count = 0U;
    memset(db->superblock.marker_stacks, 0, sizeof db->superblock.marker_stacks);
    db->seq_high_water++;
    db->superblock.commit_seq = db->seq_high_water;
    st = vtor_superblock_write(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    /* Rebuilt again because the stamping and the superblock write came after the first rebuild. */
    st = vtor_in_use_bitmap_reconstruct_(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    memset(db->retire_bitmap_txn, 0, sizeof db->retire_bitmap_txn);
    memset(db->alloc_bitmap_txn, 0, sizeof db->alloc_bitmap_txn);
    txb_publish_(db);
    return VTOR_OK;
}

#endif /* TXN_BRINGUP_H */
