/* runtime/db_types.h: iterators, the pending repair deletes and the
 * database handle with its transaction and writer context (detail part of
 * the headers, internal part marked; the concurrency guards only with
 * internal asserts).
 * Holes: none. */
#include "runtime/wal_types.h"
#include "block/superblock_ring.h"
/* VTOR_TEMPLATE_BODY */
#ifdef VTOR_INTERNAL
/* How a batch key's value is kept: looked up again when handed out,
 * held inline in the batch's value bytes, or as the overflow reference whose
 * chain is read when handed out. */
#define VTOR_RAW_VAL_REREAD 0U
#define VTOR_RAW_VAL_INLINE 1U
#define VTOR_RAW_VAL_OVF 2U

#endif /* VTOR_INTERNAL */
#ifdef VTOR_DETAIL
/* Keys gathered per step of a raw tree scan: a small batch keeps the
 * iterator small enough for a task's stack; a refill inside the leaf of the
 * last one resumes there (see _leaf_*), so a small batch costs no descent. */
#define VTOR_RAW_SCAN_BATCH_SIZE 16U
/* Value bytes a refill keeps beside its keys, taken in the same hold of the
 * cache lock as the keys: handing such a key out reads no node again. */
#define VTOR_RAW_SCAN_VALUE_BYTES 512U

/* The leaf a reader's last primary-key get answered from, in its snapshot:
 * a later get in the same snapshot of a key between that leaf's smallest and
 * greatest visible key reads the leaf again without the descent, while the
 * cache still holds the same leaf (checked on every use, under the cache
 * lock; nothing here pins it). Cleared with the scan that keeps it. */
typedef struct
{
    uint64_t _snap_seq;
    uint64_t _root;
    uint64_t _leaf;
    uint64_t _leaf_tag;
    uint16_t _owner_id;
    /* The entry of the leaf's key order just past the last key answered:
     * where the next key stands when the gets come in ascending key order
     * (only ever a guess, tested before it is used). */
    uint16_t _next;
    uint8_t _valid;
    uint8_t _pad[3];
} vtor_leaf_hint_t;

/* State of one raw tree scan. */
typedef struct
{
    uint64_t _root;
    uint8_t _last_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint16_t _last_kl;
    /* Where an ascending scan goes on in the remembered leaf once the batch
     * is spent, straight from its cached image (no refill): the entry of the
     * leaf's key order after the last key handed out (_leaf_at), the end of
     * the scan's keys there (_leaf_end), and the leaf's record count when
     * these were found (_leaf_records; 0: none kept). They hold only while
     * the cache holds the same image with the same records, all of them
     * visible to the scan. They sit in what was padding, so the iterator
     * keeps its size. */
    uint16_t _leaf_records;
    uint8_t _has_last;
    uint8_t _done;
    uint8_t _reverse;
    uint8_t _replica_count;
    uint16_t _root_sb_offset;
    uint16_t _owner_id;
    uint8_t _has_root_ref;
    /* Set by a refill that reached the scan's end (its stop, or the tree's
     * last key): no key is left after the batch. */
    uint8_t _last_batch;
    uint16_t _leaf_at;
    const vtor_superblock_t *_opened_sb;
    uint64_t _opened_commit_seq;
    vtor_block_ref_t _root_ref;
    /* The leaf the last refill walk reached, with its key range [lo, hi)
     * in this snapshot: a refill whose resume point lies in that range
     * starts there instead of at the root. */
    vtor_block_ref_t _leaf_ref;
    uint8_t _leaf_lo[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _leaf_hi[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _leaf_lo_kl;
    uint8_t _leaf_hi_kl;
    uint8_t _leaf_has_hi;
    uint8_t _has_leaf;
    uint8_t _batch_keys[VTOR_RAW_SCAN_BATCH_SIZE][VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _batch_kls[VTOR_RAW_SCAN_BATCH_SIZE];
    uint16_t _batch_count;
    uint16_t _batch_index;
    uint8_t _drop_threshold[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _threshold_kl;
    uint8_t _has_threshold;
    /* Per batch key: how its value is kept, its offset in _batch_vals and
     * its length; _batch_vals_used bytes of _batch_vals are taken. A key
     * whose value did not fit is looked up again when handed out. */
    uint8_t _batch_val_kind[VTOR_RAW_SCAN_BATCH_SIZE];
    uint16_t _batch_val_offs[VTOR_RAW_SCAN_BATCH_SIZE];
    uint16_t _batch_val_lens[VTOR_RAW_SCAN_BATCH_SIZE];
    uint16_t _batch_vals_used;
    /* Set while a descending refill grows the batch downwards from the top
     * of its arrays (entries at the last _batch_count positions). */
    uint8_t _batch_from_top;
    /* Set when the batch took the kept leaf's last key in the scan's range:
     * the next refill starts at the leaf's hi, without reading it again.
     * It sits in what was padding, so the iterator keeps its size. */
    uint8_t _leaf_spent;
    uint8_t _batch_vals[VTOR_RAW_SCAN_VALUE_BYTES];
    uint16_t _leaf_end;
    /* For a scan of an index whose rows are then read by primary key: the
     * table's leaf the last of those reads found. */
    vtor_leaf_hint_t _row_hint;
    /* The internal node above the leaf the last refill walk reached, as
     * read in this snapshot: its first replica's block, its tag and its
     * record count then (0: none kept). Once that leaf's keys are spent, the
     * refill takes the next sibling from the node's cached image when the
     * cache still holds it so, instead of descending from the root. */
    uint64_t _parent_tag;
    uint32_t _parent_block;
    uint16_t _parent_count;
    /* Set during a refill for a leaf run: it keeps the place of the first
     * key of the leaf it reaches instead of taking keys into the batch. It
     * sits in what was padding, so the iterator keeps its size. */
    uint8_t _place_only;
} vtor_raw_iter_t;

/* A raw scan limited to keys that start with a prefix. */
typedef struct
{
    vtor_raw_iter_t _raw;
    uint8_t _prefix[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _prefix_len;
    /* Set by a re-open that kept the leaf the scan reached last: the first
     * refill may start there. It sits in what was padding. */
    uint8_t _reopened;
    uint8_t _pad[2];
} vtor_prefix_iter_t;

/* A raw scan limited to a key range. */
typedef struct
{
    vtor_raw_iter_t _raw;
    uint8_t _lower[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _upper[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _lower_len;
    uint8_t _upper_len;
    uint8_t _lower_inclusive;
    uint8_t _upper_inclusive;
    uint8_t _has_lower;
    uint8_t _has_upper;
    uint8_t _pad[3];
} vtor_range_iter_t;

/* The writer's last descent of one tree: the internal nodes it passed with
 * their record counts, the leaf it reached and the key range for which that
 * route holds. Valid only within the transaction that made it. */
#define VTOR_BETREE_MEMO_COUNT 4U
/* The key range of the route is worked out (lo/hi). */
#define VTOR_BETREE_MEMO_BOUNDED 1U
/* The route's path is in the transaction's marker stacks. */
#define VTOR_BETREE_MEMO_STACKED 2U
/* Internal levels a memo keeps: a route through more is not kept (its
 * writes descend from the root). Eight levels hold every tree of a device
 * of 2^32 blocks at any block size of 512 bytes or more, and keep the four
 * memos small beside the depth the handle allows for. */
#define VTOR_BETREE_MEMO_DEPTH (VTOR_BETREE_MAX_DEPTH < 8U ? VTOR_BETREE_MAX_DEPTH : 8U)
typedef struct
{
    uint64_t seq;
    vtor_block_ref_t root;
    vtor_block_ref_t leaf;
    vtor_block_ref_t parents[VTOR_BETREE_MEMO_DEPTH];
    uint32_t parent_counts[VTOR_BETREE_MEMO_DEPTH];
    uint8_t sep_key[VTOR_BETREE_MEMO_DEPTH][VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_klen[VTOR_BETREE_MEMO_DEPTH];
    uint8_t lo_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t hi_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t lo_klen;
    uint8_t hi_klen;
    bool has_lo;
    bool has_hi;
    uint8_t state; /* VTOR_BETREE_MEMO_BOUNDED | VTOR_BETREE_MEMO_STACKED */
    uint8_t replica_count;
    uint16_t owner_id;
    uint32_t depth;
    uint32_t used;
} vtor_betree_memo_t;

/* The live entries a shrink check last counted in one leaf, and the
 * leaf's record count then: while only deletes of live keys (and commit
 * markers) follow, the count goes down one per delete and the next checks
 * need not decode the leaf. It outlives the commit, so that rows deleted
 * one per transaction do not decode their leaf at every delete; a rollback
 * clears it, and the sequence of the leaf's first record tells a block
 * that holds another node since. */
typedef struct
{
    uint64_t block; /* primary id; 0 for none */
    uint32_t records;
    uint32_t live;
    uint16_t owner_id;
    /* Not 0: the leaf is eaten from below (a check found it so, see
     * vtor_betree_shrink_, or the rewrite of such a leaf wrote it), and
     * this is one more than the record of its
     * lowest live entry (a leaf just written starts with it at record 0):
     * while each deletion takes that entry's key, no join is tried until
     * the leaf is empty. */
    uint16_t run_next;
    uint32_t seq0; /* low half of the sequence of the leaf's record 0 */
} vtor_betree_live_note_t;

/* What the last sparse check of a tree's leaf counted of its records (see
 * vtor_betree_leaf_sparse_hint_): records 0 .. records - 1 hold inserts
 * taking insert_bytes, and deletes. A leaf only ever takes records at its
 * end, so the next check counts only the records that arrived since.
 * Cleared when a write transaction starts. */
typedef struct
{
    uint64_t block; /* primary id; 0 for none */
    uint32_t records;
    uint32_t inserts;
    uint32_t deletes;
    uint32_t insert_bytes;
    uint16_t owner_id;
    /* Not 0: the count was taken as the rewrite of a leaf eaten from below
     * wrote this leaf beside the one its deletions reach first, and this
     * starts its run as the note's run_next does: the next look at it
     * gives it its note (in the padding: the size stays). */
    uint16_t run;
} vtor_betree_hint_count_t;

/* A sparse leaf's join that found no neighbour to fit: the leaf, its
 * parent and both neighbours (primary ids, 0 for none) with their record
 * counts then, and what each neighbour's live entries take: bytes, their
 * records' sizes summed, and end, where they end laid out from offset 0
 * (UINT32_MAX when they do not fit one node). While none of these nodes
 * took a record, the next try of the same leaf is known to fail where the
 * leaf's own entries only shrank: it needs neither the parent's pivots nor
 * the neighbours' entries. Cleared when a write transaction starts. */
typedef struct
{
    uint64_t leaf; /* 0 for none */
    uint64_t parent;
    uint64_t side[2]; /* right, left */
    uint32_t parent_records;
    uint32_t side_records[2];
    uint32_t side_bytes[2];
    uint32_t side_end[2];
    uint16_t owner_id;
} vtor_betree_join_miss_t;

/* A leaf a delete of this transaction emptied, left in its parent until the
 * commit (or a full list) takes every such leaf out of a parent in one
 * rewrite of that parent (vtor_betree_emptied_flush_): one rewrite per leaf
 * cost more than the deletes that emptied it. Until then the leaf holds no
 * live key and reads as empty; a committed tree may hold such a leaf anyway
 * (one the shrink checks never saw). key: the key whose delete emptied it,
 * which still routes to it while it stays in the tree; records: its record
 * count then (a record since tells that it may hold a key again). */
#define VTOR_BETREE_EMPTIED_COUNT 16U
typedef struct
{
    uint64_t leaf; /* primary id */
    uint32_t records;
    uint16_t owner_id;
    uint16_t root_slot; /* the tree's root slot in the working superblock */
    uint8_t replica_count;
    uint8_t klen;
    uint8_t state; /* VTOR_BETREE_EMPTIED_* */
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
} vtor_betree_emptied_t;

/* Block-sized scratch rows of the tree code: each use names a fixed row,
 * whatever the depth of the tree. The node row and one scratch row. A leaf
 * compaction's sort takes both as one run of bytes (its records, its merge
 * space and its run bounds); its packing, which comes after the sort, takes
 * the node row for the image and the scratch row for the message's own
 * payload. The scratch row is also the key row: the keys (and pivots' child
 * references) of a node rewrite's entries, laid out from its start while
 * the entries are worked out, and read no more once the rewrite packs its
 * first node. The record row (a record packed or read just before it goes
 * to the cache, or is looked at, and a node relocated by the tree walk) is
 * the node row: the node row is used only by a leaf compaction or a
 * shrink's join, which run only inside a tree insert; the insert packs its
 * message into the record row itself, so no caller's record lives across
 * one, and the insert reads its packed message again only where neither
 * ran (a split that starts the right leaf with the message). */
#define VTOR_BETREE_ROW_NODE 0U
#define VTOR_BETREE_ROW_RECORD VTOR_BETREE_ROW_NODE
#define VTOR_BETREE_ROW_SCRATCH_A 1U
#define VTOR_BETREE_ROW_KEYS VTOR_BETREE_ROW_SCRATCH_A
#define VTOR_BETREE_WORK_ROWS 2U

/* The bad-block chain is written a program page at a time (64 bytes where
 * the medium takes any byte); it holds at most two pages at once. */
#if VTOR_PROGRAM_PAGE_SIZE > 0
#define VTOR_BB_PAGES_BYTES (2U * (uint32_t)VTOR_PROGRAM_PAGE_SIZE < VTOR_BLOCK_SIZE ? 2U * (uint32_t)VTOR_PROGRAM_PAGE_SIZE : VTOR_BLOCK_SIZE)
#else
#define VTOR_BB_PAGES_BYTES (128U < VTOR_BLOCK_SIZE ? 128U : VTOR_BLOCK_SIZE)
#endif

/* A node in the list of those the open transaction wrote: the logical ids
 * of its replicas in the fewest bytes that hold every block id of the
 * device, and its reference's tag. */
#if VTOR_BLOCK_COUNT <= 0xFFFFU
typedef uint16_t vtor_touched_bid_t;
#elif VTOR_BLOCK_COUNT <= 0xFFFFFFFFU
typedef uint32_t vtor_touched_bid_t;
#else
typedef uint64_t vtor_touched_bid_t;
#endif
typedef struct
{
    uint64_t tag;
    vtor_touched_bid_t replicas[VTOR_MAX_DATA_REPLICAS];
} vtor_touched_ref_t;

/* A row the repair pass found unreachable and will delete by its stored
 * (encoded) primary key; block_id is the leaf it was found in, named when
 * its loss is reported. */
typedef struct {
    vtor_table_id_t table_id;
    uint8_t klen;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint64_t block_id;
} vtor_repair_pending_delete_t;
/* Compact code leaves out of the handle what only the speed paths keep, so
 * every file that includes this header must build with the runtime's
 * VTOR_COMPACT_CODE (compilers set it by their size optimisation). The calls
 * that open a handle or run a transaction on it carry the choice in their
 * link names: a program that mixes the two fails to link instead of passing
 * a handle of one size to code built for the other. */
#if VTOR_COMPACT_CODE
#define vtor_init vtor_init_compact_
#define vtor_format vtor_format_compact_
#define vtor_transaction_write vtor_transaction_write_compact_
#define vtor_transaction_read vtor_transaction_read_compact_
#endif
/* The database handle: all runtime state and every buffer. The application
 * allocates it (statically or otherwise); the runtime allocates nothing.
 * Fields ending in '_' are private to the runtime. */
typedef struct
{
    /* Small fields first, then the cache, the working buffers and the large
     * arrays: most accesses then reach a field at a short displacement from
     * the handle (shorter instructions on Thumb). */

    /* Medium callbacks and their context. */
    vtor_read_block_fn read_fn;
    vtor_erase_block_fn erase_fn;
    vtor_write_block_fn write_fn;
    void *io_ctx;

    /* Working superblock of the writer and the last one written in full. */
    vtor_superblock_t superblock;
    vtor_superblock_t sb_baseline;
    vtor_sb_blocks_state_t sb_blocks_state;

    /* Writer lock and writer state. io_lock is initialised with the handle
     * and taken by no code: the device's calls run under the cache's io_lock_.
     * active_writer_ is read by threads that do not hold the lock: it is
     * set and read with VTOR_FLAG_STORE and VTOR_FLAG_LOAD. */
    vtor_writer_lock_t writer_lock;
    vtor_writer_lock_t io_lock;
    bool active_writer_;
    vtor_thread_id_t writer_owner_;
    bool in_corruption_fn_;
#if VTOR_WITH_INTERNAL_ASSERTS
    /* Concurrency guards of the internal assertions. */
    volatile uint32_t writer_guard_;
    volatile uint32_t sb_publish_guard_;
#endif

    /* Entries of touched_blocks (below, with the large arrays). */
    uint16_t touched_blocks_count;
    bool touched_overflowed;
    /* Places in the list of the nodes recorded last, tried before the list is
     * searched (each is checked against the list, so a stale one is harmless). */
    uint16_t touched_recent_[4];
    uint8_t touched_recent_next_;
    /* VTOR_SB_LOG_* state of the commit logs the superblock records carry. */
    uint8_t sb_log_flags_;
    /* Entries of marker_stacks_pending. */
    uint8_t marker_stacks_pending_count;
#if !VTOR_COMPACT_CODE
    /* The memo of vtor_crc32c_rebase that refreshes superblock.crc: two
     * (distance, shift) pairs, zero until used. */
    uint32_t sb_crc_shifts_[4];
#endif

    /* The published snapshot (committed_sb, entry commit_epoch & 1, with the
     * large arrays) and the reader counters of the two reader phases: a
     * reader registers in the phase that low bit names and reads a copy of
     * the snapshot, so a commit publishes without waiting for any reader. The
     * epoch moves on to the other phase only once that phase's readers have
     * all left; retired blocks are freed by phase (see retire_bitmap_old). */
    volatile uint32_t query_count[2];
    volatile uint32_t commit_epoch;
    VTOR_COMMIT_DRAIN_FIELDS

    /* Repair phase machine. */
    uint64_t repair_cursor;
    uint8_t repair_phase; /* VTOR_REPAIR_PHASE_* -- see #defines above */
    uint16_t repair_walk_root_sb_offset;
    uint16_t repair_walk_table_idx; /* counts every table slot */
    uint8_t repair_walk_depth;
    vtor_block_ref_t repair_walk_path[VTOR_BETREE_MAX_DEPTH];
    uint32_t repair_walk_next_pivot_idx[VTOR_BETREE_MAX_DEPTH];
    uint32_t repair_walk_taken_pivot_idx[VTOR_BETREE_MAX_DEPTH];
    volatile uint8_t derived_rebuild_pending_index[VTOR_SB_INDEX_CAPACITY];
    volatile uint8_t derived_rebuild_pending_fk[VTOR_SB_FK_CAPACITY];
    /* A node of the tree a rebuild discarded that held nothing (0: none);
     * reported once the rebuild commits. */
    uint64_t derived_rebuild_damaged_block_;
    uint16_t repair_rebuild_offsets[VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY];
    uint16_t repair_rebuild_count;
    uint16_t repair_rebuild_idx;
    uint16_t repair_drain_idx_cursor;
    uint16_t repair_drain_fk_cursor;
    uint16_t repair_walk_leaf_record_idx;
    uint8_t repair_walk_prev_pivot_klen_[VTOR_BETREE_MAX_DEPTH];
    uint16_t repair_verify_table_idx;
    uint8_t repair_verify_last_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint32_t repair_verify_last_kl;

    /* Allocation state. */
    uint64_t seq_high_water;
    void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx);
    bool using_reserve;
    uint32_t rng_state;

    /* Bad blocks: the persisted chain (their bitmap is with the large arrays). */
    uint64_t bad_block_chain_head;
    uint32_t bad_block_chain_head_next;

    uint64_t last_drain_seq;
    uint32_t debug_last_full_site;
    uint32_t debug_subtree_growths;
    uint32_t init_magic;
    /* Bytes of the scratch row the keys of a node rewrite take. */
    uint32_t betree_keys_used_;

    /* Entries of betree_emptied_, and the clock of the writer's route memos
     * (see betree_memo_). */
    uint32_t betree_emptied_count_;
    uint32_t betree_memo_clock_;
    /* Entries of repair_pending_delete_queue_, and the queued row whose
     * delete runs now: it goes on only while the row still holds what the
     * walk found. NULL for a delete asked by key. */
    uint32_t repair_pending_delete_count_;
    const vtor_repair_pending_delete_t *repair_delete_finding_;
    /* Entries of known_corrupt_blocks_. */
    uint32_t known_corrupt_count_;
    /* A table tree was found damaged: the repair walks it again first. */
    bool retire_pending_remap_;

    vtor_rcache_t rcache;

    /* Tree working buffers. */
    VTOR_ALIGN_8 uint8_t betree_work_buf_[VTOR_BETREE_WORK_ROWS][VTOR_BLOCK_SIZE];
    /* The entries of a node rewrite; their keys lie in the key row. */
    VTOR_ALIGN_8 uint8_t betree_compact_entries_buf_[VTOR_LEAF_COMPACT_ENTRIES_BYTES];
#if !VTOR_COMPACT_CODE
    /* Routes of the writer's last descents (compact code keeps none). */
    vtor_betree_memo_t betree_memo_[VTOR_BETREE_MEMO_COUNT];
#endif
    /* Emptied leaves still in their parents (cleared when a write
     * transaction starts). */
    vtor_betree_emptied_t betree_emptied_[VTOR_BETREE_EMPTIED_COUNT];
    vtor_betree_live_note_t betree_live_[VTOR_BETREE_MEMO_COUNT];
    vtor_betree_join_miss_t betree_join_miss_[VTOR_BETREE_MEMO_COUNT];
    vtor_betree_hint_count_t betree_hint_[VTOR_BETREE_MEMO_COUNT];
    /* owner_id + 1 of the tree whose shrink memories entry i of the three
     * arrays above holds; 0 for none. */
    uint32_t betree_shrink_tree_[VTOR_BETREE_MEMO_COUNT];
    uint64_t betree_ovf_visited_[VTOR_MAX_OVF_CHAIN_LEN];
    /* Per level of a tree walk, one bit per record of its node: the pivots
     * found live when the walk entered it (writer and initialisation only). */
    uint64_t walk_live_[VTOR_BETREE_MAX_DEPTH + 1U][(VTOR_MAX_RECORDS_PER_BLOCK + 63U) / 64U];

    /* The bad-block chain's page and its next block's link page: a block
     * that fails may be retired in the middle of any write, so the chain
     * keeps a buffer of its own. */
    VTOR_ALIGN_8 uint8_t bb_pages_[VTOR_BB_PAGES_BYTES];
    /* Scan state of derived-tree rebuilds, and the prefix scan of ON DELETE
     * actions (writer only: index lookups scan in iterators of their own).
     * They share storage, as neither is ever open while the other runs: a
     * rebuild only scans its table and inserts into the new tree, and an
     * ON DELETE action opens its scan and is done with it within one batch
     * of child keys. The repair walk checks each node against the bounds
     * its parent gives it, so it keeps no previous pivot per level: that
     * member is declared for its name only, nothing reads or writes it,
     * and it costs no RAM here. */
    union
    {
        vtor_raw_iter_t rebuild_scan_buf_;
        vtor_prefix_iter_t cascade_iter_;
        uint8_t repair_walk_prev_pivot_key_[VTOR_BETREE_MAX_DEPTH][VTOR_BETREE_MAX_PIVOT_BYTES];
    };

    /* Tree nodes written by the open transaction, to be stamped with commit markers. */
    vtor_touched_ref_t touched_blocks[VTOR_TOUCHED_BLOCKS_CAPACITY];
    uint8_t touched_blocks_replica_count[VTOR_TOUCHED_BLOCKS_CAPACITY];
    uint16_t touched_blocks_owner_id[VTOR_TOUCHED_BLOCKS_CAPACITY];
    vtor_marker_stack_t marker_stacks_pending[VTOR_MARKER_STACK_COUNT];
    vtor_superblock_t committed_sb[2];

    /* Allocation state: one bit per logical block, one per bitmap chunk. */
    uint32_t in_use_bitmap[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t bitmap_chunk_dirty[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];
    uint32_t retire_bitmap_txn[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t retire_bitmap_aged[(VTOR_BLOCK_COUNT + 31U) / 32U];
    /* Retired before the last change of reader phase: only readers of the
     * phase before it may reach them, and they are free at the next change. */
    uint32_t retire_bitmap_old[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t touched_ancestor_bitmap_txn[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t alloc_bitmap_txn[(VTOR_BLOCK_COUNT + 31U) / 32U];
#if !VTOR_COMPACT_CODE
    /* One bit per group of VTOR_TXN_BIT_GROUP_WORDS words of the four
     * bitmaps above that a commit goes through (taken, retired, waiting):
     * set when a block of the group enters one of them, so the commit's
     * passes visit only marked groups. */
    uint32_t txn_bit_groups_[(VTOR_TXN_BIT_GROUPS + 31U) / 32U];
    /* The same for touched_ancestor_bitmap_txn: its groups that took a bit,
     * the only words the next begin clears. */
    uint32_t touched_ancestor_groups_[(VTOR_TXN_BIT_GROUPS + 31U) / 32U];
#endif

    /* Bad blocks: one bit per physical block. */
    uint32_t bad_block_bitmap[(VTOR_BLOCK_COUNT + 31U) / 32U];

    /* Repair queues: rows to delete and blocks found corrupt on read. */
    vtor_repair_pending_delete_t repair_pending_delete_queue_[VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE];
    uint64_t known_corrupt_blocks_[VTOR_KNOWN_CORRUPT_RING_CAP];
} vtor_db_t;

/* A transaction: the handle and the superblock it works on (the writer's
 * working copy, or the published snapshot a reader entered). */
typedef struct
{
    vtor_db_t *db;
    const vtor_superblock_t *sb;
} vtor_txn_t;

/* The application's transaction body for vtor_transaction_write / _read. */
typedef vtor_status_t (*vtor_txn_fn)(vtor_txn_t *txn, void *user_ctx);

/* One open write transaction: the superblock and sequence high-water mark at
 * begin (restored by rollback) and whether a reader was active then. */
typedef struct
{
    vtor_txn_t txn;
    vtor_superblock_t snapshot;
    uint64_t seq_high_water_snapshot;
    bool any_reader_active;
} vtor_writer_ctx_t;

#endif /* VTOR_DETAIL */
