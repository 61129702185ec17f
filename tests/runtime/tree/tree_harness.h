/* Test harness of the tree engine: a database handle over the simulated
 * device with a small transaction layer of its own (begin, commit, rollback,
 * a superblock kept in the ring, restart with marker stamping and in-use
 * rebuild), a reference reader that walks a tree and checks its key ranges.
 * The schema holds two tables per replica count (1 to 4): a test picks the
 * count with th_replicas and addresses its two trees as slots 0 and 1.
 *
 * Include after "vtor_block.c" and "vtor_runtime.c". The harness's commit is
 * the tests' own; the runtime's transactions are not used here. */
#ifndef TREE_HARNESS_H
#define TREE_HARNESS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define TH_DB_ID UINT64_C(0x7EE5EED000000015)

/* ---- Handle, device, replica counts ------------------------------------ */

static flashsim_t th_sim;
static flashsim_t *th_dev = &th_sim;
static uint64_t th_mounted_seq;
static bool th_markers_due;
static bool th_sim_live;
static vtor_db_t th_db;
static uint8_t th_replicas = 1U;
static unsigned th_corruption_events;
static unsigned th_data_loss_events;

static inline void th_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    th_corruption_events++;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        th_data_loss_events++;
    }
}

/* ---- Root slots ----------------------------------------------------------- */

/* The table slot of a test's tree 0 or 1 at the current replica count. */
static inline uint16_t th_root_owner(uint32_t i);

/* Over the tree tests' schema (two tables per replica count), slots 0 and 1
 * are the test's two trees at th_replicas; otherwise, and for any other
 * value, a root slot as th_root_slot counts them. */
static inline uint32_t th_slot(uint32_t slot)
{
#ifdef VTOR_TABLE_FOURB_REPLICAS
    return slot < 2U ? 2U * ((uint32_t)th_replicas - 1U) + slot : slot;
#else
    return slot;
#endif
}

static inline uint16_t th_owner(uint32_t slot)
{
    return th_root_owner(th_slot(slot));
}

/* Root slot i counts the table slots, then the index and FK slots. */
#define TH_ROOT_COUNT (VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY)

static inline vtor_block_ref_t *th_root_slot(vtor_superblock_t *sb, uint32_t i)
{
    if (i < VTOR_SB_TABLE_CAPACITY)
    {
        return &sb->table_roots[i];
    }
    i -= VTOR_SB_TABLE_CAPACITY;
    if (i < VTOR_SB_INDEX_CAPACITY)
    {
        return &sb->index_roots[i];
    }
    return &sb->fk_roots[i - VTOR_SB_INDEX_CAPACITY];
}

static inline uint16_t th_root_owner(uint32_t i)
{
    if (i < VTOR_SB_TABLE_CAPACITY)
    {
        return VTOR_OWNER_TABLE(i);
    }
    i -= VTOR_SB_TABLE_CAPACITY;
    if (i < VTOR_SB_INDEX_CAPACITY)
    {
        return VTOR_OWNER_INDEX(i);
    }
    return VTOR_OWNER_FK(i - VTOR_SB_INDEX_CAPACITY);
}

static inline uint8_t th_root_rc(const vtor_superblock_t *sb, uint32_t i)
{
    if (i < VTOR_SB_TABLE_CAPACITY)
    {
        return vtor_sb_table_replica_count_(sb->schema_version, i);
    }
    i -= VTOR_SB_TABLE_CAPACITY;
    if (i < VTOR_SB_INDEX_CAPACITY)
    {
        return vtor_sb_index_replica_count_(sb->schema_version, i);
    }
    return vtor_sb_fk_replica_count_(sb->schema_version, i - VTOR_SB_INDEX_CAPACITY);
}

/* ---- Device, format and restart ------------------------------------------ */

static inline void th_attach(void)
{
    memset(&th_db, 0, sizeof th_db);
    th_db.read_fn = flashsim_vtor_read;
    th_db.erase_fn = flashsim_vtor_erase;
    th_db.write_fn = flashsim_vtor_write;
    th_db.io_ctx = th_dev;
    th_db.corruption_fn = th_on_corruption;
    if (vtor_rcache_setup_(&th_db) != VTOR_OK)
    {
        fprintf(stderr, "cache set-up failed\n");
        abort();
    }
    th_db.rcache.database_id = TH_DB_ID;
}

static inline void th_publish(void)
{
    uint32_t next = (th_db.commit_epoch + 1U) & 1U;
    th_db.committed_sb[next] = th_db.superblock;
    th_db.commit_epoch++;
}

/* Formats the device th_dev points to: an empty database. */
static inline void th_format_dev(void)
{
    static uint8_t img[VTOR_SB_DISK_BYTES];
    size_t len;
    th_attach();
    th_db.superblock.database_id = TH_DB_ID;
    th_db.superblock.commit_seq = 1U;
    th_db.superblock.seq_floor = 1U + VTOR_SEQ_RESERVATION_BATCH;
    th_db.superblock.alloc_cursor = vtor_disk_block_id_narrow_(VTOR_METADATA_BLOCKS);
    th_db.superblock.schema_version = VTOR_SCHEMA_VERSION;
    th_db.superblock.schema_checksum = VTOR_SCHEMA_CHECKSUM;
    th_db.superblock.table_count = VTOR_TABLE_COUNT;
    th_db.superblock.crc = vtor_sb_crc_compute_(&th_db.superblock);
    th_db.seq_high_water = 1U;
    len = vtor_superblock_pack_(&th_db.superblock, img);
    if (len == 0U ||
        vtor_sb_blocks_format(&th_db.rcache, img, (uint16_t)len, 1U, &th_db.sb_blocks_state) != VTOR_CACHE_OK ||
        vtor_in_use_bitmap_reconstruct_(&th_db) != VTOR_OK)
    {
        fprintf(stderr, "format failed\n");
        abort();
    }
    th_db.sb_baseline = th_db.superblock;
    th_publish();
    th_db.init_magic = VTOR_INIT_MAGIC;
}

/* A fresh device of the generated geometry, formatted: an empty database. */
static inline void th_format(flashsim_medium_t medium, uint64_t seed)
{
    flashsim_vtor_fresh_device(&th_sim, &th_sim_live, flashsim_vtor_medium_config(medium, seed));
    th_dev = &th_sim;
    th_markers_due = false;
    th_format_dev();
}

/* Fills every free data block of the device with bytes a block's earlier
 * use might have left (no transaction open): a node started in such a block
 * holds what it should only if the block is erased before its first write. */
static inline void th_dirty_free_blocks(uint8_t salt)
{
    static uint8_t junk[VTOR_PHYSICAL_BLOCK_SIZE];
    uint64_t id;
    uint32_t i;
    for (id = (uint64_t)VTOR_METADATA_BLOCKS; id < (uint64_t)VTOR_BLOCK_COUNT; id++)
    {
        uint64_t first;
        uint32_t sub;
        if (vtor_in_use_bitmap_test_(&th_db, id))
        {
            continue;
        }
        first = vtor_logical_to_physical_block(id) * (uint64_t)VTOR_BLOCKS_PER_LOGICAL;
        for (i = 0U; i < VTOR_PHYSICAL_BLOCK_SIZE; i++)
        {
            junk[i] = (uint8_t)((i * 37U) ^ (uint32_t)id ^ salt);
        }
        for (sub = 0U; sub < (uint32_t)VTOR_BLOCKS_PER_LOGICAL; sub++)
        {
            flashsim_poke(th_dev, (uint32_t)(first + sub), 0U, junk, (uint32_t)sizeof junk);
        }
    }
}

/* The media a test runs on: NAND in program-page builds, else NOR and RAM. */
static inline unsigned th_media(flashsim_medium_t out[2])
{
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        out[0] = FLASHSIM_NAND;
        return 1U;
    }
    out[0] = FLASHSIM_NOR;
    out[1] = FLASHSIM_RAM;
    return 2U;
}

/* Stamps the records of the stored commit sequence in every tree, whatever
 * stacks reached the medium. */
static inline vtor_status_t th_stamp_all(void)
{
    vtor_status_t st = VTOR_OK;
    uint32_t i;
    memset(th_db.touched_ancestor_bitmap_txn, 0xFF, sizeof th_db.touched_ancestor_bitmap_txn);
    for (i = 0U; i < TH_ROOT_COUNT && st == VTOR_OK; i++)
    {
        st = vtor_walk_tree_for_markers_(&th_db, th_root_slot(&th_db.superblock, i), th_root_rc(&th_db.superblock, i),
                                         th_root_owner(i), th_db.superblock.commit_seq);
    }
    memset(th_db.touched_ancestor_bitmap_txn, 0, sizeof th_db.touched_ancestor_bitmap_txn);
    return st;
}

/* A restart over the device as it stands: the newest superblock of the ring,
 * the markers of its commit, the in-use bitmap rebuilt from the trees. */
static inline vtor_status_t th_mount(void)
{
    vtor_status_t st;
    th_markers_due = false;
    th_attach();
    st = vtor_superblock_read(&th_db);
    if (st != VTOR_OK)
    {
        return st;
    }
    th_db.rcache.database_id = th_db.superblock.database_id;
    th_db.seq_high_water = th_db.superblock.commit_seq > th_db.superblock.seq_floor ? th_db.superblock.commit_seq
                                                                                    : th_db.superblock.seq_floor;
    th_mounted_seq = th_db.superblock.commit_seq;
    /* Stamping may relocate a node that takes no more appends, so the
     * allocator needs the in-use bitmap first. */
    st = vtor_in_use_bitmap_reconstruct_(&th_db);
    if (st != VTOR_OK)
    {
        return st;
    }
    st = th_stamp_all();
    if (st != VTOR_OK)
    {
        return st;
    }
    th_db.superblock.marker_stacks_count = 0U;
    memset(th_db.superblock.marker_stacks, 0, sizeof th_db.superblock.marker_stacks);
    /* The handle moves to a sequence of its own; roots of relocated nodes
     * are stored with it. */
    th_db.seq_high_water++;
    th_db.superblock.commit_seq = th_db.seq_high_water;
    st = vtor_superblock_write(&th_db);
    if (st != VTOR_OK)
    {
        return st;
    }
    st = vtor_in_use_bitmap_reconstruct_(&th_db);
    if (st != VTOR_OK)
    {
        return st;
    }
    memset(th_db.retire_bitmap_txn, 0, sizeof th_db.retire_bitmap_txn);
    memset(th_db.alloc_bitmap_txn, 0, sizeof th_db.alloc_bitmap_txn);
    th_publish();
    th_db.init_magic = VTOR_INIT_MAGIC;
    return VTOR_OK;
}

/* ---- The harness's own write transactions -------------------------------- */

static vtor_superblock_t th_snapshot;
static vtor_txn_t th_txn;

static inline vtor_status_t th_begin(void)
{
    vtor_status_t st;
    uint64_t seq = 0U;
    th_db.active_writer_ = true;
    /* A commit whose markers were not all placed finishes them first. */
    if (th_markers_due)
    {
        st = vtor_write_commit_markers_(&th_db);
        if (st != VTOR_OK)
        {
            th_db.active_writer_ = false;
            return st;
        }
        th_markers_due = false;
    }
    vtor_reclaim_drain_(&th_db);
    th_snapshot = th_db.superblock;
    /* As the runtime's begin: nothing the last transaction noted (a rolled
     * back one's emptied leaves above all) carries over. */
    vtor_write_txn_state_reset_(&th_db);
    st = vtor_reserve_commit_seq_(&th_db, &seq);
    if (st != VTOR_OK)
    {
        th_db.active_writer_ = false;
        return st;
    }
    th_txn.db = &th_db;
    th_txn.sb = &th_db.superblock;
    return VTOR_OK;
}

static inline void th_rollback(void)
{
    uint64_t floor = th_db.superblock.seq_floor;
    uint32_t i;
#if VTOR_PROGRAM_PAGE_SIZE > 0
    /* As the runtime's rollback: a pending page may hold the last commit's
     * markers, so it is written (without this transaction's records) before
     * the slots are dropped. */
    (void)vtor_cache_seal_before_seq_(&th_db.rcache, th_db.superblock.commit_seq);
#endif
    th_db.superblock = th_snapshot;
    if (floor > th_db.superblock.seq_floor)
    {
        th_db.superblock.seq_floor = floor;
    }
    for (i = 0U; i < VTOR_CACHE_BLOCKS; i++)
    {
        th_db.rcache.slots[i].valid = false;
    }
    for (i = 0U; i < VTOR_ARRAY_LEN(th_db.alloc_bitmap_txn); i++)
    {
        uint32_t b;
        for (b = 0U; b < 32U; b++)
        {
            if ((th_db.alloc_bitmap_txn[i] & ((uint32_t)1U << b)) != 0U)
            {
                vtor_in_use_bitmap_clear_(&th_db, (uint64_t)i * 32U + b);
            }
        }
        th_db.alloc_bitmap_txn[i] = 0U;
    }
    memset(th_db.marker_stacks_pending, 0, sizeof th_db.marker_stacks_pending);
    th_db.marker_stacks_pending_count = 0U;
    th_db.active_writer_ = false;
}

/* The first half of a commit: seal and the superblock record. A failure
 * rolls back. */
static inline vtor_status_t th_commit_record(void)
{
    /* As the runtime's commit: the leaves the transaction emptied leave
     * their parents first. */
    vtor_status_t st = vtor_betree_emptied_flush_all_(&th_txn);
    if (st != VTOR_OK)
    {
        th_rollback();
        return st;
    }
    /* As the runtime's commit: no superblock names a node whose records
     * (or whose erase) did not reach the medium. */
    if (vtor_cache_seal_all_dirty_(&th_db.rcache) != VTOR_CACHE_OK)
    {
        th_rollback();
        return VTOR_ERR_IO;
    }
    memcpy(th_db.superblock.marker_stacks, th_db.marker_stacks_pending, sizeof th_db.superblock.marker_stacks);
    th_db.superblock.marker_stacks_count = th_db.marker_stacks_pending_count;
    st = vtor_superblock_write(&th_db);
    if (st != VTOR_OK)
    {
        th_rollback();
        return st;
    }
    return VTOR_OK;
}

/* The second half, after the durable record: markers, publish, reclaim. A
 * failure while placing markers leaves a committed transaction whose
 * markers the next begin finishes. */
static inline vtor_status_t th_commit_markers(void)
{
    vtor_status_t st;
#if !VTOR_COMPACT_CODE
    /* As the runtime's commit: cached leaves first when the list ran over. */
    vtor_markers_place_cached_leaves_(&th_db);
#endif
    st = vtor_write_commit_markers_(&th_db);
    if (st != VTOR_OK)
    {
        th_markers_due = true;
    }
    th_db.superblock.marker_stacks_count = 0U;
    memset(th_db.superblock.marker_stacks, 0, sizeof th_db.superblock.marker_stacks);
    th_publish();
    (void)vtor_publish_txn_retired_(&th_db);
    th_db.active_writer_ = false;
    return VTOR_OK;
}

/* Commits: seal, superblock, markers, publish, reclaim. */
static inline vtor_status_t th_commit(void)
{
    vtor_status_t st = th_commit_record();
    return st != VTOR_OK ? st : th_commit_markers();
}

/* Insert or delete through the test's tree 0 or 1. */
static inline vtor_status_t th_put(uint32_t slot, const void *key, uint32_t klen, const void *val, uint32_t vlen)
{
    vtor_block_ref_t *root = th_root_slot(&th_db.superblock, th_slot(slot));
    return vtor_betree_insert_msg(&th_txn, root, (uint8_t)VTOR_MSG_INSERT, key, klen, val, vlen, root,
                                  th_root_rc(&th_db.superblock, th_slot(slot)), th_owner(slot));
}

static inline vtor_status_t th_del(uint32_t slot, const void *key, uint32_t klen)
{
    vtor_block_ref_t *root = th_root_slot(&th_db.superblock, th_slot(slot));
    return vtor_betree_insert_msg(&th_txn, root, (uint8_t)VTOR_MSG_DELETE, key, klen, NULL, 0U, root,
                                  th_root_rc(&th_db.superblock, th_slot(slot)), th_owner(slot));
}

/* ---- Reference reader ----------------------------------------------------- */
/* Walks one tree as a reader of snapshot seq would see it and hands every
 * live key with its value to the visitor in key order, checking that every
 * key lies inside the range its pivots give it. The value of an overflow
 * record is read back from its chain. Returns 0, or -1 on any damage. */

typedef void (*th_visit_fn)(const uint8_t *key, uint8_t klen, const uint8_t *val, uint32_t vlen, void *ctx);

typedef struct
{
    uint64_t seq;
    uint16_t owner;
    uint8_t rc;
    th_visit_fn visit;
    void *ctx;
    uint64_t nodes;
    uint32_t depth_max;
    uint8_t prev[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t prev_len;
    bool have_prev;
    bool failed;
    uint32_t *reach; /* optional: every block of the tree, one bit per logical block */
    /* optional: called for every node the walk enters */
    void (*node)(const vtor_block_ref_t *ref, uint8_t rc, uint16_t owner, void *ctx);
    void *node_ctx;
} th_walk_t;

static inline void th_reach_mark(th_walk_t *w, const vtor_block_ref_t *ref)
{
    uint8_t r;
    if (w->reach == NULL)
    {
        return;
    }
    for (r = 0U; r < w->rc; r++)
    {
        vtor_block_bit_set_(w->reach, ref->replicas[r]);
    }
}

static inline bool th_committed_for(th_walk_t *w, const vtor_block_ref_t *ref, uint64_t seq)
{
    bool ok = false;
    if (seq > w->seq)
    {
        return false;
    }
    if (vtor_record_committed_(&th_db, ref, w->rc, w->owner, seq, &ok) != VTOR_OK)
    {
        w->failed = true;
        return false;
    }
    return ok;
}

static inline uint32_t th_read_ovf(th_walk_t *w, const uint8_t *ovf_ref, uint8_t *out, uint32_t cap)
{
    vtor_block_ref_t cur;
    uint32_t total = vtor_rf_get_u32_(ovf_ref);
    uint32_t got = 0U;
    uint32_t guard = 0U;
    static uint8_t buf[VTOR_BLOCK_SIZE];
    vtor_block_ref_unpack(ovf_ref + 4U, w->rc, &cur);
    while (cur.replicas[0] != 0U && guard++ < 64U)
    {
        th_reach_mark(w, &cur);
        uint8_t type = 0U;
        uint32_t len = 0U;
        const uint8_t *next = NULL;
        const uint8_t *chunk = NULL;
        uint16_t clen = 0U;
        if (vtor_cache_read_record(&th_db.rcache, &cur, w->rc, w->owner, 0U, &type, buf, sizeof buf, &len, NULL) !=
                VTOR_CACHE_OK ||
            type != (uint8_t)VTOR_REC_OVF_CHUNK || !vtor_unpack_ovf_chunk(buf, (uint16_t)len, w->rc, &next, &chunk, &clen))
        {
            w->failed = true;
            return 0U;
        }
        if (got + clen <= cap)
        {
            memcpy(out + got, chunk, clen);
        }
        got += clen;
        vtor_block_ref_unpack(next, w->rc, &cur);
    }
    if (got != total)
    {
        w->failed = true;
    }
    return got;
}

static inline int th_key_in(const uint8_t *k, uint8_t kl, const uint8_t *lo, uint8_t lol, bool has_lo, const uint8_t *hi,
                     uint8_t hil, bool has_hi)
{
    if (has_lo && vtor_betree_key_cmp_(k, kl, lo, lol) < 0)
    {
        return 0;
    }
    if (has_hi && vtor_betree_key_cmp_(k, kl, hi, hil) >= 0)
    {
        return 0;
    }
    return 1;
}

/* A live pivot as the reference reader keeps it: its key and child inline. */
typedef struct
{
    uint8_t klen;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
} th_pivot_t;

/* The place of key among n pivots in key order; true when one holds it. */
static inline bool th_pivot_find(const th_pivot_t *e, uint32_t n, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    uint32_t lo = 0U;
    uint32_t hi = n;
    while (lo < hi)
    {
        uint32_t mid = (lo + hi) / 2U;
        int c = vtor_betree_key_cmp_(e[mid].key, e[mid].klen, key, klen);
        if (c == 0)
        {
            *out_pos = mid;
            return true;
        }
        if (c < 0)
        {
            lo = mid + 1U;
        }
        else
        {
            hi = mid;
        }
    }
    *out_pos = lo;
    return false;
}

static inline void th_walk_node(th_walk_t *w, const vtor_block_ref_t *ref, uint32_t depth, const uint8_t *lo, uint8_t lol,
                         bool has_lo, const uint8_t *hi, uint8_t hil, bool has_hi)
{
    uint32_t count = 0U;
    uint32_t i;
    uint8_t type0 = 0U;
    w->nodes++;
    th_reach_mark(w, ref);
    if (w->node != NULL)
    {
        w->node(ref, w->rc, w->owner, w->node_ctx);
    }
    if (depth > w->depth_max)
    {
        w->depth_max = depth;
    }
    if (depth > VTOR_BETREE_MAX_DEPTH + 1U ||
        vtor_cache_record_count(&th_db.rcache, ref, w->rc, w->owner, &count) != VTOR_CACHE_OK || count == 0U ||
        vtor_cache_read_record(&th_db.rcache, ref, w->rc, w->owner, 0U, &type0, NULL, 0U, NULL, NULL) != VTOR_CACHE_OK)
    {
        w->failed = true;
        return;
    }
    if (type0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT)
    {
        /* Live pivots in key order: the latest visible one per key. */
        static th_pivot_t ents[VTOR_BETREE_MAX_DEPTH + 2U][512];
        th_pivot_t *e = ents[depth];
        uint32_t n = 0U;
        for (i = 0U; i < count; i++)
        {
            uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
            uint8_t type = 0U;
            uint32_t len = 0U;
            uint64_t seq = 0U;
            uint8_t kl = 0U;
            const uint8_t *k = NULL;
            const uint8_t *fat = NULL;
            uint32_t pos = 0U;
            if (vtor_cache_read_record(&th_db.rcache, ref, w->rc, w->owner, i, &type, buf, sizeof buf, &len, &seq) !=
                    VTOR_CACHE_OK ||
                type != (uint8_t)VTOR_REC_INTERNAL_PIVOT || !th_committed_for(w, ref, seq) ||
                !vtor_unpack_internal_pivot(buf, (uint16_t)len, w->rc, &kl, &k, &fat))
            {
                continue;
            }
            if (!th_pivot_find(e, n, k, kl, &pos))
            {
                if (n >= 512U)
                {
                    w->failed = true;
                    return;
                }
                memmove(&e[pos + 1U], &e[pos], (n - pos) * sizeof e[0]);
                n++;
                e[pos].klen = kl;
                if (kl > 0U)
                {
                    memcpy(e[pos].key, k, kl);
                }
            }
            memcpy(e[pos].fat, fat, VTOR_FAT_PTR_BYTES(w->rc));
        }
        if (n == 0U || e[0].klen != 0U)
        {
            /* Every internal node of the tree holds its own leftmost range:
             * a root starts at the empty key; a right node at its split key. */
            if (n == 0U || depth == 0U)
            {
                w->failed = true;
                return;
            }
        }
        for (i = 0U; i < n && !w->failed; i++)
        {
            vtor_block_ref_t child;
            bool c_has_lo = has_lo;
            const uint8_t *c_lo = lo;
            uint8_t c_lol = lol;
            if (e[i].klen > 0U || i > 0U)
            {
                c_has_lo = true;
                c_lo = e[i].key;
                c_lol = e[i].klen;
            }
            vtor_block_ref_unpack(e[i].fat, w->rc, &child);
            th_walk_node(w, &child, depth + 1U, c_lo, c_lol, c_has_lo, i + 1U < n ? e[i + 1U].key : hi,
                         i + 1U < n ? e[i + 1U].klen : hil, i + 1U < n ? true : has_hi);
        }
        return;
    }
    {
        /* Leaf: newest committed visible record per key. Keys are gathered
         * by a backward pass that remembers which keys it has decided. */
        static uint8_t seen[VTOR_MAX_RECORDS_PER_BLOCK][VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
        static uint8_t live_key[VTOR_MAX_RECORDS_PER_BLOCK][VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
        static uint32_t live_idx[VTOR_MAX_RECORDS_PER_BLOCK];
        uint32_t nseen = 0U;
        uint32_t nlive = 0U;
        uint32_t a;
        i = count;
        while (i > 0U && !w->failed)
        {
            uint8_t type = 0U;
            uint64_t seq = 0U;
            uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint8_t kl = 0U;
            uint16_t vl = 0U;
            uint32_t s;
            bool dup = false;
            i--;
            if (vtor_cache_read_leaf_kv(&th_db.rcache, ref, w->rc, w->owner, i, &type, &seq, k, &kl, NULL, 0U, &vl,
                                        NULL) != VTOR_CACHE_OK ||
                (type != (uint8_t)VTOR_REC_LEAF_INSERT && type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF &&
                 type != (uint8_t)VTOR_REC_LEAF_DELETE) ||
                !th_committed_for(w, ref, seq))
            {
                continue;
            }
            for (s = 0U; s < nseen && !dup; s++)
            {
                dup = seen[s][0] == kl && memcmp(&seen[s][1], k, kl) == 0;
            }
            if (dup)
            {
                continue;
            }
            seen[nseen][0] = kl;
            memcpy(&seen[nseen][1], k, kl);
            nseen++;
            if (!th_key_in(k, kl, lo, lol, has_lo, hi, hil, has_hi))
            {
                fprintf(stderr, "key outside its node's range\n");
                w->failed = true;
                return;
            }
            if (type != (uint8_t)VTOR_REC_LEAF_DELETE)
            {
                live_key[nlive][0] = kl;
                memcpy(&live_key[nlive][1], k, kl);
                live_idx[nlive] = i;
                nlive++;
            }
        }
        /* Hand them out in key order (selection; leaves are small). */
        for (a = 0U; a < nlive && !w->failed; a++)
        {
            uint32_t b;
            uint32_t m = a;
            uint8_t type = 0U;
            uint64_t seq = 0U;
            uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint8_t kl = 0U;
            uint16_t vl = 0U;
            uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
            static uint8_t val[65536];
            uint32_t vlen;
            for (b = a + 1U; b < nlive; b++)
            {
                if (vtor_betree_key_cmp_(&live_key[b][1], live_key[b][0], &live_key[m][1], live_key[m][0]) < 0)
                {
                    m = b;
                }
            }
            if (m != a)
            {
                uint8_t tk[VTOR_BETREE_MAX_PIVOT_BYTES + 1U];
                uint32_t ti = live_idx[a];
                memcpy(tk, live_key[a], sizeof tk);
                memcpy(live_key[a], live_key[m], sizeof tk);
                memcpy(live_key[m], tk, sizeof tk);
                live_idx[a] = live_idx[m];
                live_idx[m] = ti;
            }
            if (vtor_cache_read_leaf_kv(&th_db.rcache, ref, w->rc, w->owner, live_idx[a], &type, &seq, k, &kl, val,
                                        sizeof val, &vl, ovf) != VTOR_CACHE_OK)
            {
                w->failed = true;
                return;
            }
            vlen = vl;
            if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
            {
                vlen = th_read_ovf(w, ovf, val, sizeof val);
            }
            if (w->have_prev && vtor_betree_key_cmp_(w->prev, w->prev_len, k, kl) >= 0)
            {
                fprintf(stderr, "keys out of order\n");
                w->failed = true;
                return;
            }
            memcpy(w->prev, k, kl);
            w->prev_len = kl;
            w->have_prev = true;
            if (w->visit != NULL)
            {
                w->visit(k, kl, val, vlen, w->ctx);
            }
        }
    }
}

/* Walks the test's tree 0 or 1 as of the given commit sequence. */
static inline int th_walk_reach(uint32_t slot, uint64_t seq, th_visit_fn visit, void *ctx, th_walk_t *out, uint32_t *reach)
{
    th_walk_t w;
    vtor_block_ref_t root = *th_root_slot(&th_db.superblock, th_slot(slot));
    memset(&w, 0, sizeof w);
    w.seq = seq;
    w.owner = th_owner(slot);
    w.rc = th_root_rc(&th_db.superblock, th_slot(slot));
    w.visit = visit;
    w.ctx = ctx;
    w.reach = reach;
    if (root.replicas[0] != 0U)
    {
        th_walk_node(&w, &root, 0U, NULL, 0U, false, NULL, 0U, false);
    }
    if (out != NULL)
    {
        *out = w;
    }
    return w.failed ? -1 : 0;
}

static inline int th_walk(uint32_t slot, uint64_t seq, th_visit_fn visit, void *ctx, th_walk_t *out)
{
    return th_walk_reach(slot, seq, visit, ctx, out, NULL);
}

/* Calls node for every node of the test's tree 0 or 1 as of seq. */
static inline int th_walk_nodes(uint32_t slot, uint64_t seq,
                                void (*node)(const vtor_block_ref_t *ref, uint8_t rc, uint16_t owner, void *ctx),
                                void *ctx)
{
    th_walk_t w;
    vtor_block_ref_t root = *th_root_slot(&th_db.superblock, th_slot(slot));
    memset(&w, 0, sizeof w);
    w.seq = seq;
    w.owner = th_owner(slot);
    w.rc = th_root_rc(&th_db.superblock, th_slot(slot));
    w.node = node;
    w.node_ctx = ctx;
    if (root.replicas[0] != 0U)
    {
        th_walk_node(&w, &root, 0U, NULL, 0U, false, NULL, 0U, false);
    }
    return w.failed ? -1 : 0;
}

#endif /* TREE_HARNESS_H */
