/* block/cache.h: types and interface of the replicated block cache: status
 * codes, medium callbacks, logical-block I/O helpers, the cached-slot and
 * cache structures (detail part of the headers, internal part marked).
 * Holes: none. */
#include "detail_context.h"
/* The record header type its internal part reads records into. */
#include "records/record_format.h"
/* VTOR_TEMPLATE_BODY */
#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>

/* Results of the block cache; callers map them to vtor_status_t. */
typedef enum
{
    VTOR_CACHE_OK = 0,
    VTOR_CACHE_ERR_PARAM = -1,
    VTOR_CACHE_ERR_BUSY = -2,
    VTOR_CACHE_ERR_IO = -3,
    VTOR_CACHE_ERR_CORRUPT = -4,
    VTOR_CACHE_ERR_FULL = -5,
    VTOR_CACHE_ERR_NOT_FOUND = -6,
    /* The record was read into a smaller buffer: its payload was cut to the
     * buffer, the full length reported. */
    VTOR_CACHE_ERR_TRUNCATED = -7,
    /* A write was reported failed and what it left on the medium could not
     * be read back or voided: it may or may not count after a restart. */
    VTOR_CACHE_ERR_OUTCOME_UNKNOWN = -8
} vtor_rcache_status_t;

/* Medium callbacks of the cache; block ids are physical ids, 0 is success. */
typedef int (*vtor_rcache_read_fn_t)(uint64_t physical_block_id, uint32_t offset, void *buf, uint32_t len, void *io_ctx);
typedef int (*vtor_rcache_write_fn_t)(uint64_t physical_block_id, uint32_t offset, const void *buf, uint32_t len, void *io_ctx);
typedef int (*vtor_rcache_erase_fn_t)(uint64_t physical_block_id, void *io_ctx);
/* A replica of a block failed: unreadable, lagging, or a write or erase on it failed. */
typedef void (*vtor_rcache_corruption_fn_t)(uint64_t logical_block_id, uint8_t replica_idx, void *io_ctx);
/* A block of owner_id ends in a commit marker that was written whole and is
 * damaged past mending: the commit it marked is lost in that block. */
typedef void (*vtor_rcache_loss_fn_t)(uint64_t logical_block_id, uint16_t owner_id, void *io_ctx);
/* The result of every write and erase the cache issues. */
typedef void (*vtor_rcache_io_outcome_fn_t)(uint64_t physical_block_id, int rc, void *io_ctx);

/* Failed physical blocks the cache saw and the writer has not yet retired. */
#define VTOR_RCACHE_PENDING_BAD_CAP 16U

#ifdef VTOR_INTERNAL
/* Logical-block I/O: a logical block spans VTOR_BLOCKS_PER_LOGICAL device blocks. */
static inline vtor_status_t vtor_io_read_logical_(vtor_read_block_fn read_fn, uint64_t logical_block_id, uint32_t offset, void *buf, uint32_t len, void *io_ctx)
{
    uint64_t base;
    uint32_t cur;
    uint8_t *out = (uint8_t *)buf;
    if (VTOR_BLOCKS_PER_LOGICAL == 1U)
    {
        return read_fn(logical_block_id, offset, buf, len, io_ctx);
    }
    base = logical_block_id * (uint64_t)VTOR_BLOCKS_PER_LOGICAL;
    cur = offset;
    while (cur - offset < len)
    {
        uint32_t sub = cur / (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
        uint32_t local = cur - sub * (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
        uint32_t chunk = (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE - local;
        vtor_status_t st;
        if (chunk > len - (cur - offset))
        {
            chunk = len - (cur - offset);
        }
        st = read_fn(base + sub, local, out, chunk, io_ctx);
        if (st != VTOR_OK)
        {
            return st;
        }
        out += chunk;
        cur += chunk;
    }
    return VTOR_OK;
}

static inline vtor_status_t vtor_io_write_logical_(vtor_write_block_fn write_fn, uint64_t logical_block_id, uint32_t offset, const void *buf, uint32_t len, void *io_ctx)
{
    uint64_t base;
    uint32_t cur;
    const uint8_t *in = (const uint8_t *)buf;
    if (VTOR_BLOCKS_PER_LOGICAL == 1U)
    {
        return write_fn(logical_block_id, offset, buf, len, io_ctx);
    }
    base = logical_block_id * (uint64_t)VTOR_BLOCKS_PER_LOGICAL;
    cur = offset;
    while (cur - offset < len)
    {
        uint32_t sub = cur / (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
        uint32_t local = cur - sub * (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
        uint32_t chunk = (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE - local;
        vtor_status_t st;
        if (chunk > len - (cur - offset))
        {
            chunk = len - (cur - offset);
        }
        st = write_fn(base + sub, local, in, chunk, io_ctx);
        if (st != VTOR_OK)
        {
            return st;
        }
        in += chunk;
        cur += chunk;
    }
    return VTOR_OK;
}

static inline vtor_status_t vtor_io_erase_logical_(vtor_erase_block_fn erase_fn, uint64_t logical_block_id, void *io_ctx)
{
    uint64_t base;
    uint32_t i;
    if (VTOR_BLOCKS_PER_LOGICAL == 1U)
    {
        return erase_fn(logical_block_id, io_ctx);
    }
    base = logical_block_id * (uint64_t)VTOR_BLOCKS_PER_LOGICAL;
    for (i = 0U; i < (uint32_t)VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        vtor_status_t st = erase_fn(base + i, io_ctx);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}
#endif /* VTOR_INTERNAL */

/* A record number within one block; the top bit is free for a flag. */
#if VTOR_MAX_RECORDS_PER_BLOCK <= 32767U
typedef uint16_t vtor_rcache_pos_t;
#define VTOR_RCACHE_POS_FLAG 0x8000U
#else
typedef uint32_t vtor_rcache_pos_t;
#define VTOR_RCACHE_POS_FLAG 0x80000000U
#endif

/* An offset within a block, the block's end included. */
#if VTOR_BLOCK_SIZE <= 0xFFFFU
typedef uint16_t vtor_rcache_off_t;
#else
typedef uint32_t vtor_rcache_off_t;
#endif

/* Where a slot finds its records. A speed build keeps every record's
 * offset. Compact code keeps marks instead: record 0, at least every
 * VTOR_RCACHE_MARK_SPAN_ records, and every record that does not start where
 * the one before it ends. Records only start elsewhere at a program page
 * start (a sealed page's padding, or a record found past damage), and their
 * offsets ascend, so the marks are bounded. A record's offset is walked from
 * the last mark at or before it by the records' lengths. */
#if VTOR_COMPACT_CODE
#define VTOR_RCACHE_MARK_SPAN_ 16U
#if VTOR_PROGRAM_PAGE_SIZE > 0
#define VTOR_RCACHE_MARK_GAPS_ ((uint32_t)VTOR_BLOCK_SIZE / (uint32_t)VTOR_PROGRAM_PAGE_SIZE)
#else
#define VTOR_RCACHE_MARK_GAPS_ 0U
#endif
#define VTOR_RCACHE_MARKS_ \
    (1U + ((uint32_t)VTOR_MAX_RECORDS_PER_BLOCK - 1U) / VTOR_RCACHE_MARK_SPAN_ + VTOR_RCACHE_MARK_GAPS_)
typedef struct
{
    uint32_t count;
    /* The last record noted and where the record after it would start, so
     * that notes in index order need no walk. */
    vtor_rcache_pos_t last;
    vtor_rcache_off_t next;
    vtor_rcache_pos_t at[VTOR_RCACHE_MARKS_];
    vtor_rcache_off_t off[VTOR_RCACHE_MARKS_];
} vtor_rcache_offs_t;

/* Where the record at offset off of data ends. */
static inline uint32_t vtor_rcache_rec_end_(const uint8_t *data, uint32_t off)
{
    return off + VTOR_RECORD_OVERHEAD + ((uint32_t)data[off + 1U] | ((uint32_t)data[off + 2U] << 8));
}
#else
typedef vtor_rcache_off_t vtor_rcache_offs_t;
#endif

/* The offset of record i of the image data whose records t locates;
 * VTOR_BLOCK_SIZE when the walk leaves the block. */
static inline uint32_t vtor_rcache_offs_get_(const vtor_rcache_offs_t *t, const uint8_t *data, uint32_t i)
{
#if VTOR_COMPACT_CODE
    uint32_t m = t->count;
    uint32_t off;
    uint32_t r;
    while (m > 0U && t->at[m - 1U] > i)
    {
        m--;
    }
    if (m == 0U)
    {
        return VTOR_BLOCK_SIZE;
    }
    off = t->off[m - 1U];
    for (r = t->at[m - 1U]; r < i; r++)
    {
        if (off > VTOR_BLOCK_SIZE - VTOR_RECORD_OVERHEAD)
        {
            return VTOR_BLOCK_SIZE;
        }
        off = vtor_rcache_rec_end_(data, off);
    }
    return off;
#else
    (void)data;
    return t[i];
#endif
}

/* Entries a node's key order can need: every key record's payload starts
 * with its key's length byte, so it takes at least 16 bytes of the block. */
#define VTOR_RCACHE_ORDER_MAX_ ((uint32_t)VTOR_BLOCK_SIZE / 16U)

/* One cached logical block: the image of its chosen replica and its record
 * tables. The tree read side's own fields sit with the fields a node visit
 * reads, near the start, so that a visit touches few lines of a slot. */
typedef struct
{
    uint64_t logical_block_id;
    uint8_t replica_count;
    /* How far commit_mark_ below holds: the records and the markers_count
     * it was worked out over. */
    uint16_t commit_mark_markers_;
    uint32_t commit_mark_seen_;
    uint64_t replica_ids[VTOR_MAX_DATA_REPLICAS];
    uint64_t chosen_physical_id;
    uint32_t valid_records;
    uint32_t after_offset;
    uint32_t flushed_offset;
    uint32_t flushed_record_index;
    uint64_t lru_seq;
    bool valid;
    /* A reader that shared the cache used the slot since the slot was last
     * passed over for eviction (unused where readers do not share). */
    uint8_t used_;
    /* A reader reads a block into the slot without the cache lock
     * (vtor_cache_load_apart): until it takes the slot in or gives it back,
     * no other thread takes the slot or reads its image. */
    uint8_t loading_;
#if VTOR_LOCK_STRATEGY != VTOR_LOCK_NONE
    /* Readers sharing the cache that read the slot now (vtor_rcache_pin_):
     * a load beside them takes no pinned slot (vtor_rcache_claim_). It
     * fills a byte the fields around it leave free. */
    uint8_t pins_;
#endif
    /* The first of those records without a commit marker (as far as
     * commit_mark_seen_; commit_mark_seen_ itself when there is none). */
    uint32_t commit_mark_from_;
    uint64_t block_baseline;
    /* Every one of the first commit_mark_seen_ records whose sequence lies
     * above block_baseline and at or below this mark has a commit marker in
     * the image, so a visibility test of such a record needs no search of
     * its markers. The tree's read side works it out under the cache lock
     * as records and markers arrive; it restarts whenever the slot takes a
     * block image. */
    uint64_t commit_mark_;
    uint64_t record0_seq;
    bool record0_is_tree;
    uint16_t markers_count;
    /* Records 0 .. sorted_run_ - 1 of a tree node hold one sequence and keys
     * in strictly ascending order, as a compaction writes them: the writer's
     * probes of a node without a usable key order search them by bisection,
     * and grow the run (under the cache lock) over the records that arrived
     * since, just before; sorted_open_ tells whether the run may still grow.
     * Both restart whenever the slot takes a block image. */
    uint32_t sorted_run_;
    bool sorted_open_;
    /* The key records of a tree node in key order (key_order_win_ and
     * key_order_pos_ below), so that reads bisect a node instead of reading
     * it through. The tree's read side grows it under the cache lock as
     * records arrive: key_order_seen_ records have been looked at, and
     * key_order_kind_ tells what the node is (0 not known yet, 1 leaf, 2
     * internal, 3 no order: not a node, or a record no writer produces). The
     * first key_order_empty_ entries hold the empty key; every other key
     * starts with the key_common_len_ bytes of key_common_. All restart
     * whenever the slot takes a block image. */
    uint8_t key_order_kind_;
    uint8_t key_common_len_;
    /* Whether the slot is in the index chain of logical_block_id, and the
     * next slot of that chain (slot number + 1, 0: none). */
    bool indexed_;
    uint32_t index_next_;
    uint32_t key_order_count_;
    uint32_t key_order_seen_;
    uint32_t key_order_empty_;
    uint8_t key_common_[VTOR_BETREE_MAX_PIVOT_BYTES];
#if VTOR_COMPACT_CODE
    vtor_rcache_offs_t record_marks_;
    /* Bit i: record i of the image is a commit marker. */
    uint32_t marker_bits_[((uint32_t)VTOR_MAX_RECORDS_PER_BLOCK + 31U) / 32U];
#else
    vtor_rcache_off_t record_offsets[VTOR_MAX_RECORDS_PER_BLOCK];
#endif
    uint64_t database_id;
    uint16_t owner_id;
    uint8_t data[VTOR_BLOCK_SIZE];
    /* Replicas whose erase or write failed while this image was cached: no
     * further page is programmed on them until the block is loaded again. */
    uint8_t write_skip_mask_;
    /* Byte mode: the block was started and its replicas are not erased yet.
     * They are erased just before its first program (vtor_cache_flush_range_),
     * so that a node started and dropped by one transaction never reaches
     * the medium (see vtor_cache_init_block). */
    bool erase_due_;
    /* Entry j of the key order: the key's window, the four bytes of its key
     * after the node's common prefix (0 past the key's end), which decides
     * most comparisons of a bisection without touching the record; and the
     * record number (records of equal keys in record order, each after the
     * first flagged with VTOR_RCACHE_POS_FLAG). The windows lie apart from
     * the record numbers so that a bisection reads them packed.
     * key_order_pos_ also holds, from its far end, the record numbers of the
     * image's commit markers in record order (vtor_rcache_marker_rec_; their
     * sequences ascend with it, and a marker's sequence is read from its
     * header, vtor_rcache_marker_seq_). A record is a key or a marker, never
     * both, so the two ends fit one array; each end checks against the
     * other's count all the same (vtor_rcache_marker_room_). Compact code
     * builds no order and keeps neither; its markers are marker_bits_. */
#if !VTOR_COMPACT_CODE
    uint32_t key_order_win_[VTOR_RCACHE_ORDER_MAX_];
    vtor_rcache_pos_t key_order_pos_[VTOR_MAX_RECORDS_PER_BLOCK];
#endif
} vtor_rcache_slot_t;

/* Whether a slot's block still waits for its erase (see erase_due_), and
 * whether a valid slot holds anything to put on the medium before it is
 * given up: appended bytes not written yet, or that erase. Program-page
 * builds start no block with its erase waiting. */
#if VTOR_PROGRAM_PAGE_SIZE > 0
#define VTOR_RCACHE_ERASE_DUE_(slot) ((void)(slot), false)
#else
#define VTOR_RCACHE_ERASE_DUE_(slot) ((slot)->erase_due_)
#endif
#define VTOR_RCACHE_UNWRITTEN_(slot) ((slot)->after_offset > (slot)->flushed_offset || VTOR_RCACHE_ERASE_DUE_(slot))

/* A slot's record locations, and the offset of its record i (compact code
 * walks it in one external copy). */
#define VTOR_RCACHE_OFFS_(slot) VTOR_COMPACT_OR_INLINE_(&(slot)->record_marks_, (slot)->record_offsets)
uint32_t vtor_cache_rec_off(const vtor_rcache_slot_t *slot, uint32_t i);
#define VTOR_RCACHE_REC_OFF_(slot, i) VTOR_COMPACT_OR_INLINE_(vtor_cache_rec_off((slot), (i)), (slot)->record_offsets[i])
/* A record's header: compact code calls the one copy of the reader. */
#define VTOR_RCACHE_HDR_GET_(at, hdr) VTOR_COMPACT_OR_INLINE_(vtor_record_header_unpack((at), (hdr)), vtor_record_header_get_((at), (hdr)))
/* Notes the offset of record i of a slot's image (see vtor_rcache_offs_put_). */
#define VTOR_RCACHE_OFF_PUT_(slot, i, off)                                                 \
    VTOR_COMPACT_OR_INLINE_(vtor_rcache_offs_put_(&(slot)->record_marks_, (slot)->data, (i), (off)), \
                            (slot)->record_offsets[i] = (vtor_rcache_off_t)(off))
/* Record 0 always has the first mark. */
#define VTOR_RCACHE_REC0_OFF_(slot) VTOR_COMPACT_OR_INLINE_((slot)->record_marks_.off[0], (slot)->record_offsets[0])

/* How far a slot's key order goes, as its readers see it. Compact code
 * builds no order, so the fields stay 0: reading them as the constant lets
 * the compiler drop every path that searches an order. */
#define VTOR_RCACHE_ORDER_KIND_(slot)  VTOR_COMPACT_OR_INLINE_(((void)(slot), 0U), ((slot)->key_order_kind_))
#define VTOR_RCACHE_ORDER_SEEN_(slot)  VTOR_COMPACT_OR_INLINE_(((void)(slot), 0U), ((slot)->key_order_seen_))
#define VTOR_RCACHE_ORDER_COUNT_(slot) VTOR_COMPACT_OR_INLINE_(((void)(slot), 0U), ((slot)->key_order_count_))

/* Whether a slot's commit mark covers every record of its image. Compact
 * code keeps no mark (a speed path: the markers give the same answers). */
#define VTOR_RCACHE_MARK_HOLDS_(slot) \
    VTOR_COMPACT_OR_INLINE_(((void)(slot), false), ((slot)->commit_mark_seen_ == (slot)->valid_records))

#if !VTOR_COMPACT_CODE
/* Where the j-th commit marker's record number of a slot's image is kept. */
#define VTOR_RCACHE_MARKER_AT_(slot, j) ((slot)->key_order_pos_[(uint32_t)VTOR_MAX_RECORDS_PER_BLOCK - 1U - (uint32_t)(j)])

/* The record number of the j-th commit marker of a slot's image. */
static inline uint32_t vtor_rcache_marker_rec_(const vtor_rcache_slot_t *slot, uint32_t j)
{
    return (uint32_t)VTOR_RCACHE_MARKER_AT_(slot, j);
}

/* Makes room for one more marker's record number (cache lock held): a key
 * order that would reach it is dropped, to be worked out again by the next
 * read, and the sorted run with it, which then no longer grows. */
static inline void vtor_rcache_marker_room_(vtor_rcache_slot_t *slot)
{
    if (slot->key_order_count_ + (uint32_t)slot->markers_count >= (uint32_t)VTOR_MAX_RECORDS_PER_BLOCK)
    {
        slot->key_order_count_ = 0U;
        slot->key_order_seen_ = 0U;
        slot->key_order_kind_ = 0U;
        slot->sorted_run_ = 0U;
        slot->sorted_open_ = false;
    }
}

/* The commit sequence of the j-th commit marker of a slot's image (its
 * header's eight little-endian bytes after the type and length). */
static inline uint64_t vtor_rcache_marker_seq_(const vtor_rcache_slot_t *slot, uint32_t j)
{
    const uint8_t *p = &slot->data[slot->record_offsets[vtor_rcache_marker_rec_(slot, j)] + 3U];
    /* Two words spelled out byte by byte: compilers read each as one load,
     * where a loop of shifts stays eight loads and sixteen steps (this is
     * read at every step of a bisection of the markers). */
    uint32_t lo = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    uint32_t hi = (uint32_t)p[4] | ((uint32_t)p[5] << 8) | ((uint32_t)p[6] << 16) | ((uint32_t)p[7] << 24);
    return (uint64_t)lo | ((uint64_t)hi << 32);
}

/* Whether a slot's image holds a commit marker of seq: a bisection of its
 * markers, which arrive in ascending order. The cache and the tree ask
 * through it in a speed build; compact code, which keeps no marker list,
 * asks vtor_cache_marker_seen. */
static inline bool vtor_rcache_marker_seen_(const vtor_rcache_slot_t *slot, uint64_t seq)
{
    uint32_t lo = 0U;
    uint32_t hi = slot->markers_count;
    while (lo < hi)
    {
        uint32_t mid = lo + ((hi - lo) >> 1);
        uint64_t mseq = vtor_rcache_marker_seq_(slot, mid);
        if (mseq < seq)
        {
            lo = mid + 1U;
        }
        else if (mseq > seq)
        {
            hi = mid;
        }
        else
        {
            return true;
        }
    }
    return false;
}
#endif

/* Buckets of the cache's index of slots by logical block id. */
#define VTOR_RCACHE_INDEX_BUCKETS (2U * (uint32_t)VTOR_CACHE_BLOCKS)

/* The checksum scope prefix of one block's records after record 0: a
 * function of the database id, owner id and record-0 sequence alone. */
#define VTOR_RCACHE_SCOPE_MEMO 4U
typedef struct
{
    uint64_t database_id;
    uint64_t record0_seq;
    uint32_t prefix_crc;
    uint16_t owner_id;
    bool valid;
} vtor_rcache_scope_memo_t;

/* Slots whose last tree records wait for their checksum trailers and their
 * write (byte-mode builds; see vtor_cache_append_tree_record). */
#define VTOR_RCACHE_DEFERRED 64U
/* Slots that may hold waiting records at once: at most half the cache, so
 * that a read always finds a slot it can take without writing. */
#define VTOR_RCACHE_DEFER_LIMIT_ \
    ((uint32_t)VTOR_CACHE_BLOCKS / 2U < VTOR_RCACHE_DEFERRED ? (uint32_t)VTOR_CACHE_BLOCKS / 2U : VTOR_RCACHE_DEFERRED)

/* A block id of the device in the fewest bytes that hold every one. */
#if VTOR_BLOCK_COUNT <= 0xFFFFFFFFU
typedef uint32_t vtor_rcache_bid_t;
#else
typedef uint64_t vtor_rcache_bid_t;
#endif

/* What the cache remembers of a tree node it evicted whose image was all on
 * the medium: enough to append the node's commit marker, or a record and
 * later its marker, without loading the block again. Every write reaches the
 * medium through this cache, so the node's blocks hold what the evicted image
 * held; loading, starting or erasing the block forgets the entry. The
 * database id of the records' checksum scope is the cache's (a node with
 * another one is not remembered). */
typedef struct
{
    uint64_t record0_seq;
    vtor_rcache_bid_t logical_block_id; /* 0: unused */
    /* The last record's sequence, less record0_seq. */
    uint32_t last_seq_above;
    vtor_rcache_bid_t replica_ids[VTOR_MAX_DATA_REPLICAS]; /* physical ids */
    uint16_t owner_id;
    uint16_t markers_count;
    /* When the entry was made, for the choice of the one to replace. */
    uint16_t kept_at;
    vtor_rcache_pos_t valid_records;
    vtor_rcache_off_t after_offset;
    uint8_t replica_count;
    /* The replica whose checksum fold the remembered image had. */
    uint8_t chosen;
    uint8_t write_skip_mask;
    /* VTOR_RCACHE_EVICTED_LEAF, VTOR_RCACHE_EVICTED_MARKED. */
    uint8_t flags;
} vtor_rcache_evicted_t;

/* Record 0 is a leaf record (else an internal pivot). */
#define VTOR_RCACHE_EVICTED_LEAF 1U
/* The last record is a commit marker (else a tree record). */
#define VTOR_RCACHE_EVICTED_MARKED 2U
/* Entries are placed by logical block id in sets of this many; a set that
 * is full gives up its oldest entry that waits for no commit marker, else
 * its oldest. */
#define VTOR_RCACHE_EVICTED_WAYS 4U
/* Replica writes and erases remembered for the loads readers make without
 * the cache lock: a load that saw more of them than this is done again. */
#define VTOR_RCACHE_IO_LOG 16U
/* Slots that readers may hold at once for loads without the cache lock: a
 * quarter of the cache, so that the writer and the loads under the lock
 * always find slots. */
#define VTOR_RCACHE_LOADING_LIMIT_ ((uint32_t)VTOR_CACHE_BLOCKS / 4U)

/* Two entries per cache slot: the trees of a database mostly outgrow the
 * cache, and the nodes it gave up last are the ones written again soonest. */
#define VTOR_RCACHE_EVICTED_SETS \
    ((2U * (uint32_t)VTOR_CACHE_BLOCKS + VTOR_RCACHE_EVICTED_WAYS - 1U) / VTOR_RCACHE_EVICTED_WAYS)
#define VTOR_RCACHE_EVICTED (VTOR_RCACHE_EVICTED_SETS * VTOR_RCACHE_EVICTED_WAYS)

/* The replicated block cache inside the database handle. The small fields
 * come first, then the slots, then the arrays: most accesses reach a field
 * at a small displacement from the handle (shorter instructions on Thumb). */
typedef struct
{
    uint64_t lru_counter;
    vtor_rcache_read_fn_t read_fn;
    vtor_rcache_write_fn_t write_fn;
    vtor_rcache_erase_fn_t erase_fn;
    vtor_rcache_corruption_fn_t corruption_fn;
    vtor_rcache_io_outcome_fn_t io_outcome_fn;
    void *io_ctx;
    /* The owner of the block a replica report names, while corruption_fn
     * runs (VTOR_OWNER_UNKNOWN when the caller did not say). */
    uint16_t report_owner_;
    vtor_writer_lock_t lock;
    /* Readers inside that share the cache, and whether a thread holds it
     * alone (see vtor_rcache_lock_alone_; unused where readers do not share). */
    uint32_t sharers_;
    uint32_t alone_;
    /* Threads waiting to hold the cache alone. */
    uint32_t waiters_;
    /* Slots reserved by readers that load without the lock (guarded by the
     * cache lock). */
    uint32_t loading_count_;
#if VTOR_LOCK_STRATEGY != VTOR_LOCK_NONE
    /* The one lock of the device's calls: they run one at a time
     * under io_lock_, also while readers load without the cache lock (taken
     * after the cache lock, never before it). The replica ids written or
     * erased last (entry n % VTOR_RCACHE_IO_LOG of io_log_count_ so far,
     * guarded by io_lock_; io_log_ below the slots) tell a reader whether a
     * block it read without the cache lock changed on the medium before it
     * took the image in. Without a lock nothing runs beside anything else,
     * and none of it is kept. */
    vtor_writer_lock_t io_lock_;
    uint32_t io_log_count_;
#endif
#if VTOR_WITH_INTERNAL_ASSERTS
    volatile uint32_t mutation_guard_;
#endif
    uint64_t database_id;
    const uint32_t *bad_block_bitmap;
    /* Entries of pending_bad_ (written with VTOR_RCACHE_COUNT_SET_, see
     * there). */
    uint32_t pending_bad_count_;
    /* Entries of fresh_ids_. */
    uint32_t fresh_count_;
    /* At least the number of slots holding pending page bytes (program-page
     * builds): the writer keeps one slot free of them for readers. */
    uint32_t pending_slots_;
    /* Entries of deferred_. */
    uint32_t deferred_count_;
    /* The entry of scope_memo_ the next prefix takes. */
    uint32_t scope_memo_next_;
    /* Set while the application's corruption callback runs, with the thread
     * that runs it (written under the cache lock). */
    volatile uint32_t corruption_active_;
    vtor_thread_id_t corruption_owner_;
    /* The ends of the stamp order (see lru_links_). */
    uint32_t lru_head_;
    uint32_t lru_tail_;
    /* The count of entries of evicted_ made, whose low bits stamp each
     * entry. */
    uint16_t evicted_clock_;
    /* Set by the handle after vtor_cache_init (NULL: not reported), with
     * the newest commit sequence the device held when the handle was
     * opened: every append a power cut can have torn carries it or a
     * newer one. */
    vtor_rcache_loss_fn_t loss_fn;
    uint64_t torn_floor_seq;
    /* Blocks whose waiting records reached no replica: their appends are
     * written at once, so that a failure reaches the appender, which moves
     * the node to a fresh block (newest first, 0: unused). */
    uint64_t defer_refused_[4];
    /* Blocks whose only good image is one with a commit marker mended
     * (guarded by the cache lock, newest first, 0: unused): each is
     * reported once while the handle is open, not at every load. */
    uint64_t mended_reported_[4];
    vtor_rcache_slot_t slots[VTOR_CACHE_BLOCKS];
    /* Slots by logical block id: each bucket holds the first slot (number +
     * 1, 0: none) of a chain through index_next_. A slot joins the chain of
     * an id when it is given that id and stays in it, valid or not, until it
     * is given another, so a valid slot is always found from its id's bucket
     * without a walk over every slot. */
    uint32_t slot_index_[VTOR_RCACHE_INDEX_BUCKETS];
    /* The one block-sized scratch of the cache (lock held alone): a replica
     * image read beside the chosen one, a copy refolded for another replica,
     * a record built behind an evicted node. Each use is over before the
     * next begins: none of them runs inside another. */
    uint8_t scratch_a[VTOR_BLOCK_SIZE];
#if VTOR_LOCK_STRATEGY != VTOR_LOCK_NONE
    vtor_rcache_bid_t io_log_[VTOR_RCACHE_IO_LOG];
#endif
    /* Failed physical ids seen by any thread, retired later by the writer
     * (guarded by the cache lock; the writer also reads the count without
     * it, so it is written with VTOR_RCACHE_COUNT_SET_). */
    uint64_t pending_bad_[VTOR_RCACHE_PENDING_BAD_CAP];
    /* Blocks initialised and not yet appended to, remembered past eviction
     * (the first fresh_count_ entries, oldest first): such a block loads as
     * empty from its readable replicas when another cannot be read (guarded
     * by the cache lock). */
    uint64_t fresh_ids_[VTOR_CACHE_BLOCKS];
    /* Byte-mode builds: the slots holding tree records not written yet
     * (slot number + 1, oldest first), guarded by the cache lock. An entry
     * whose slot holds none any more (written, or freed with the
     * transaction) is passed over. */
    uint16_t deferred_[VTOR_RCACHE_DEFERRED];
    /* The scope prefixes of the blocks appended to last, so that an append
     * checksums only its record's index, header and payload (guarded by the
     * cache lock). */
    vtor_rcache_scope_memo_t scope_memo_[VTOR_RCACHE_SCOPE_MEMO];
    /* Every slot in stamp order, for eviction in constant time: slot i's
     * neighbours (slot number + 1, 0: none) are lru_links_[i][0], toward
     * lru_head_, the least recently stamped end, and lru_links_[i][1],
     * toward lru_tail_, the most recent. A stamp moves a slot to the tail; a
     * slot the cache frees moves to the head, so it is taken first. */
    uint32_t lru_links_[VTOR_CACHE_BLOCKS][2];
    /* Evicted tree nodes (guarded by the cache lock). */
    vtor_rcache_evicted_t evicted_[VTOR_RCACHE_EVICTED];
} vtor_rcache_t;

#ifdef VTOR_INTERNAL

/* Notes that record i of data starts at off; records are noted in index
 * order, and noting record i forgets what was noted of records i and later. */
static inline void vtor_rcache_offs_put_(vtor_rcache_offs_t *t, const uint8_t *data, uint32_t i, uint32_t off)
{
#if VTOR_COMPACT_CODE
    uint32_t m = t->count;
    while (m > 0U && t->at[m - 1U] >= i)
    {
        m--;
    }
    t->count = m;
    if (m == 0U || i - t->at[m - 1U] >= VTOR_RCACHE_MARK_SPAN_ ||
        (i == (uint32_t)t->last + 1U ? (uint32_t)t->next : vtor_rcache_offs_get_(t, data, i)) != off)
    {
        /* Always true by the bound above; kept so that no write can pass
         * the table's end. */
        if (m < VTOR_RCACHE_MARKS_)
        {
            t->at[m] = (vtor_rcache_pos_t)i;
            t->off[m] = (vtor_rcache_off_t)off;
            t->count = m + 1U;
        }
    }
    t->last = (vtor_rcache_pos_t)i;
    t->next = (vtor_rcache_off_t)vtor_rcache_rec_end_(data, off);
#else
    (void)data;
    t[i] = (vtor_rcache_off_t)off;
#endif
}

/* Header and payload of record i of a cached image. Every record of an
 * image was checked when its block was loaded or built by the append that
 * wrote it, so reads take the header as it stands (bounds still checked).
 * The cache and the tree read records through it: compact code calls the
 * one copy, vtor_cache_slot_record; a speed build keeps it inline. */
static inline bool vtor_cache_slot_record_in_(const vtor_rcache_slot_t *slot, uint32_t i, vtor_record_header_t *hdr,
                                              const uint8_t **payload)
{
    uint32_t off;
    if (i >= slot->valid_records || i >= VTOR_MAX_RECORDS_PER_BLOCK)
    {
        return false;
    }
    off = VTOR_RCACHE_REC_OFF_(slot, i);
    if (off > VTOR_BLOCK_SIZE || VTOR_BLOCK_SIZE - off < VTOR_RECORD_OVERHEAD)
    {
        return false;
    }
    VTOR_RCACHE_HDR_GET_(&slot->data[off], hdr);
    if ((uint32_t)hdr->length > VTOR_BLOCK_SIZE - off - VTOR_RECORD_OVERHEAD)
    {
        return false;
    }
    *payload = &slot->data[off + VTOR_RECORD_HEADER_BYTES];
    return true;
}

#ifndef VTOR_SHARED_READS
/* A lock layer of the application's own: readers take the cache alone. */
#define VTOR_SHARED_READS 0
#endif
#define VTOR_RCACHE_LOCK_ACQUIRE(c) vtor_rcache_lock_alone_(c)
#define VTOR_RCACHE_LOCK_RELEASE(c) vtor_rcache_unlock_alone_(c)

#if VTOR_SHARED_READS
/* Polls of a lock of the cache, and yields after them, before a thread
 * waits on the lock itself. */
#define VTOR_RCACHE_LOCK_POLLS 128U
#define VTOR_RCACHE_LOCK_YIELDS 8U
/* The yields of a reader that waits to take a block it loaded into the
 * cache: a thread asleep on the lock makes the writer's next release of it
 * a call into the system, and the writer takes the lock about ten times per
 * commit; readers would rather spend their own turns. */
#define VTOR_RCACHE_LOAD_YIELDS 256U
#ifndef VTOR_CPU_RELAX
/* A lock layer of the application's own that shares reads polls plainly. */
#define VTOR_CPU_RELAX() ((void)0)
#endif

/* Takes a lock of the cache (the cache lock or the device's): polled first,
 * then yielded for (yields turns), then waited for. Their holds are short,
 * and a thread asleep on a lock makes its every release a call into the
 * system to wake it: the writer, which takes the cache lock about ten times
 * per commit, would pay that at each release for a reader that waits. */
static inline bool vtor_rcache_lock_take_as_(vtor_writer_lock_t *lock, uint32_t yields)
{
    uint32_t polls = 0U;
    while (!VTOR_WRITE_TRY_ACQUIRE(lock))
    {
        if (++polls < VTOR_RCACHE_LOCK_POLLS)
        {
            VTOR_CPU_RELAX();
        }
        else if (polls < VTOR_RCACHE_LOCK_POLLS + yields)
        {
            VTOR_WAIT_YIELD();
        }
        else
        {
            return VTOR_WRITE_ACQUIRE(lock);
        }
    }
    return true;
}

static inline bool vtor_rcache_lock_take_(vtor_writer_lock_t *lock)
{
    return vtor_rcache_lock_take_as_(lock, VTOR_RCACHE_LOCK_YIELDS);
}

/* Holds the cache against the other threads that change it, but beside the
 * readers that share it: for a hold that changes nothing they look at (a
 * block only the writer reads, found cached), so it need not wait for them.
 * Whatever would change what they read widens the hold first
 * (vtor_rcache_widen_). True when held. Waits for the lock with yields as
 * vtor_rcache_lock_take_as_. */
static inline bool vtor_rcache_lock_beside_as_(vtor_rcache_t *cache, uint32_t yields)
{
    bool held;
    (void)VTOR_SC_FETCH_ADD(&cache->waiters_, 1U);
    held = vtor_rcache_lock_take_as_(&cache->lock, yields);
    VTOR_REL_FETCH_SUB(&cache->waiters_, 1U);
    return held;
}

/* Turns a hold of the lock into one alone: the flag turns back readers that
 * arrive, then the readers inside are waited for (their holds last one
 * descent). Only the holder of the lock writes the flag. */
static inline void vtor_rcache_widen_(vtor_rcache_t *cache)
{
    uint32_t spins = 0U;
    if (VTOR_RELAXED_LOAD(&cache->alone_) != 0U)
    {
        return;
    }
    VTOR_SC_STORE(&cache->alone_, 1U);
    while (VTOR_SC_LOAD(&cache->sharers_) != 0U)
    {
        if ((++spins & 63U) == 0U)
        {
            VTOR_WAIT_YIELD();
        }
    }
}

/* Holds the cache alone: the lock keeps out other threads that want it so,
 * then the hold is widened. True when held. */
static inline bool vtor_rcache_lock_alone_as_(vtor_rcache_t *cache, uint32_t yields)
{
    if (!vtor_rcache_lock_beside_as_(cache, yields))
    {
        return false;
    }
    vtor_rcache_widen_(cache);
    return true;
}

static inline bool vtor_rcache_lock_beside_(vtor_rcache_t *cache)
{
    return vtor_rcache_lock_beside_as_(cache, VTOR_RCACHE_LOCK_YIELDS);
}

static inline bool vtor_rcache_lock_alone_(vtor_rcache_t *cache)
{
    return vtor_rcache_lock_alone_as_(cache, VTOR_RCACHE_LOCK_YIELDS);
}

static inline void vtor_rcache_unlock_alone_(vtor_rcache_t *cache)
{
    VTOR_REL_STORE(&cache->alone_, 0U);
    VTOR_WRITE_RELEASE(&cache->lock);
}

/* Holds the cache with other readers, for reads that change nothing in it.
 * A reader that meets a thread holding it alone, or waiting to (mostly the
 * writer, which holds it alone about ten times per commit and each time
 * waits for the readers inside), steps back, so the one that holds it alone
 * waits for no newcomer, and waits until it is done: first
 * by looking at the flag, yielding now and then (the writer's holds are
 * short, and a reader queued on the lock would make the writer's next
 * acquire wait for it), then, when the hold lasts, on the lock itself.
 * True when held. */
static inline bool vtor_rcache_lock_shared_(vtor_rcache_t *cache)
{
    for (;;)
    {
        uint32_t spins = 0U;
        (void)VTOR_SC_FETCH_ADD(&cache->sharers_, 1U);
        if (VTOR_SC_LOAD(&cache->alone_) == 0U && VTOR_SC_LOAD(&cache->waiters_) == 0U)
        {
            return true;
        }
        VTOR_REL_FETCH_SUB(&cache->sharers_, 1U);
        while ((VTOR_RELAXED_LOAD(&cache->alone_) != 0U || VTOR_RELAXED_LOAD(&cache->waiters_) != 0U) && spins < 4096U)
        {
            if ((++spins & 63U) == 0U)
            {
                VTOR_WAIT_YIELD();
            }
        }
        if (spins >= 4096U)
        {
            if (!VTOR_WRITE_ACQUIRE(&cache->lock))
            {
                return false;
            }
            VTOR_WRITE_RELEASE(&cache->lock);
        }
    }
}

static inline void vtor_rcache_unlock_shared_(vtor_rcache_t *cache)
{
    VTOR_REL_FETCH_SUB(&cache->sharers_, 1U);
}

/* Turns a hold of the cache alone into a shared one: counted among the
 * readers before the lock goes, so a thread that takes it next waits for
 * this reader as for any other. A reader that loaded a node reads the rest
 * of its descent this way, and no longer keeps the writer and the other
 * readers out while it does. */
static inline void vtor_rcache_alone_to_shared_(vtor_rcache_t *cache)
{
    (void)VTOR_SC_FETCH_ADD(&cache->sharers_, 1U);
    vtor_rcache_unlock_alone_(cache);
}

/* A reader about to hold the cache alone to load a block lets a thread that
 * already waits for it go first (for a few yields): mostly that is the
 * writer, whose every step needs the cache alone, and without this it would
 * wait behind the loads of every reader in turn. A longer wait gains the
 * writer little more and starves the readers. */
static inline void vtor_rcache_defer_to_waiters_(vtor_rcache_t *cache)
{
    uint32_t spins = 0U;
    while (VTOR_RELAXED_LOAD(&cache->waiters_) != 0U && spins < 256U)
    {
        if ((++spins & 63U) == 0U)
        {
            VTOR_WAIT_YIELD();
        }
    }
}

/* A reader's use of a slot it holds shared, for the choice of the slot to
 * give up: set without the lock held alone, so written atomically. */
static inline void vtor_rcache_mark_used_(vtor_rcache_slot_t *slot)
{
    if (VTOR_RELAXED_LOAD(&slot->used_) == 0U)
    {
        VTOR_RELAXED_STORE(&slot->used_, 1U);
    }
}

/* The slots one reader pinned in one shared hold of the cache, which it
 * unpins when the hold ends: a descent's nodes from where the hold began. A
 * node past them is read with the cache held alone. */
#define VTOR_RCACHE_PINS_MAX 8U
typedef struct
{
    uint32_t count;
    vtor_rcache_slot_t *at[VTOR_RCACHE_PINS_MAX];
} vtor_rcache_pins_t;

/* Pins a slot for a reader that shares the cache, or for one about to
 * (holding the lock): no load takes the slot until the reader unpins it
 * (vtor_rcache_unpin_all_). False, nothing pinned, when the list or the
 * slot's count is full. Sequentially consistent: see vtor_rcache_claim_. */
static inline bool vtor_rcache_pin_(vtor_rcache_pins_t *pins, vtor_rcache_slot_t *slot)
{
    uint8_t c = VTOR_RELAXED_LOAD(&slot->pins_);
    if (pins->count >= VTOR_RCACHE_PINS_MAX)
    {
        return false;
    }
    do
    {
        if (c == UINT8_MAX)
        {
            return false;
        }
    } while (!VTOR_SC_CAS(&slot->pins_, &c, (uint8_t)(c + 1U)));
    pins->at[pins->count++] = slot;
    return true;
}

/* Takes back the newest pin of a list. */
static inline void vtor_rcache_unpin_last_(vtor_rcache_pins_t *pins)
{
    pins->count--;
    VTOR_REL_FETCH_SUB(&pins->at[pins->count]->pins_, 1U);
}

/* Takes back every pin of a list: the reader reads none of those slots
 * again before it pins them anew. */
static inline void vtor_rcache_unpin_all_(vtor_rcache_pins_t *pins)
{
    while (pins->count > 0U)
    {
        vtor_rcache_unpin_last_(pins);
    }
}
#else
/* No reader shares the cache: it pins nothing. */
typedef struct
{
    uint32_t count;
} vtor_rcache_pins_t;
/* Macros, not functions: the lock operations they name exist only where the
 * runtime's internal parts are compiled. */
#define vtor_rcache_defer_to_waiters_(cache) ((void)(cache))
#define vtor_rcache_lock_alone_(cache) VTOR_WRITE_ACQUIRE(&(cache)->lock)
#define vtor_rcache_lock_beside_(cache) VTOR_WRITE_ACQUIRE(&(cache)->lock)
#define vtor_rcache_widen_(cache) ((void)(cache))
#define vtor_rcache_unlock_alone_(cache) VTOR_WRITE_RELEASE(&(cache)->lock)
#endif

#if VTOR_SHARED_READS
/* The heads of the index's chains and a slot's valid flag: a load's last
 * step links a slot and fills it beside readers sharing the cache, which
 * take it only once it is valid, with all it holds. */
#define VTOR_RCACHE_INDEX_LOAD_(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define VTOR_RCACHE_INDEX_STORE_(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define VTOR_RCACHE_VALID_GET_(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define VTOR_RCACHE_VALID_SET_(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
/* A slot's link in its chain: a load beside the readers relinks slots they
 * may be walking past. What a reader then finds in a slot it checks after
 * pinning it (vtor_rcache_find_pinned_), so the links need no order. */
#define VTOR_RCACHE_NEXT_LOAD_(p) VTOR_RELAXED_LOAD(p)
#define VTOR_RCACHE_NEXT_STORE_(p, v) VTOR_RELAXED_STORE((p), (v))
#else
#define VTOR_RCACHE_NEXT_LOAD_(p) (*(p))
#define VTOR_RCACHE_NEXT_STORE_(p, v) ((void)(*(p) = (v)))
#define VTOR_RCACHE_INDEX_LOAD_(p) (*(p))
#define VTOR_RCACHE_INDEX_STORE_(p, v) ((void)(*(p) = (v)))
#define VTOR_RCACHE_VALID_GET_(p) (*(p))
#define VTOR_RCACHE_VALID_SET_(p, v) ((void)(*(p) = (v)))
#endif

#if VTOR_SHARED_READS
/* A count that the lock guards but that the writer also reads without it. */
#define VTOR_RCACHE_COUNT_SET_(p, v) VTOR_RELAXED_STORE((p), (v))
#define VTOR_RCACHE_COUNT_GET_(p) VTOR_RELAXED_LOAD(p)
#else
#define VTOR_RCACHE_COUNT_SET_(p, v) ((void)(*(p) = (v)))
#define VTOR_RCACHE_COUNT_GET_(p) (*(p))
#endif

#if VTOR_SHARED_READS
/* Starts one operation on the device: they run one at a time, as a reader
 * that loads without the cache lock runs beside the threads that hold it. */
static inline bool vtor_rcache_io_enter_(vtor_rcache_t *cache)
{
    return vtor_rcache_lock_take_(&cache->io_lock_);
}

static inline void vtor_rcache_io_leave_(vtor_rcache_t *cache)
{
    VTOR_IO_RELEASE(&cache->io_lock_);
}

/* Notes a replica the device wrote or erased (io_lock_ held). The count
 * is stored after the entry and after the operation, so a reader that reads
 * it without io_lock_ (vtor_rcache_io_since_) and the device later knows
 * that any write it did not count comes at that count or later. */
static inline void vtor_rcache_io_note_(vtor_rcache_t *cache, uint64_t physical_id)
{
    uint32_t n = cache->io_log_count_;
    cache->io_log_[n % VTOR_RCACHE_IO_LOG] = (vtor_rcache_bid_t)physical_id;
    VTOR_REL_STORE(&cache->io_log_count_, n + 1U);
}

/* The log's count where a load without the cache lock starts. */
static inline uint32_t vtor_rcache_io_since_(vtor_rcache_t *cache)
{
    return VTOR_SC_LOAD(&cache->io_log_count_);
}
#else
#define vtor_rcache_io_enter_(cache) ((void)(cache), true)
#define vtor_rcache_io_leave_(cache) ((void)(cache))
#define vtor_rcache_io_note_(cache, physical_id) ((void)(cache), (void)(physical_id))
#endif

static inline uint32_t vtor_rcache_bucket_(uint64_t logical_block_id)
{
    return (uint32_t)((logical_block_id * UINT64_C(0x9E3779B97F4A7C15)) >> 32) % VTOR_RCACHE_INDEX_BUCKETS;
}

/* Whether slot s, found valid in an index chain, holds a logical block.
 * With pins (a reader sharing the cache, vtor_rcache_find_pinned_) the slot
 * is pinned first and kept pinned when it does: a load beside the reader may
 * give any slot it has not pinned another block meanwhile, so its id is read
 * only once it is pinned and found still valid. Without (NULL: the cache
 * lock held) the id is read as it stands. */
static inline bool vtor_rcache_holds_(vtor_rcache_slot_t *s, uint64_t logical_block_id, vtor_rcache_pins_t *pins)
{
#if VTOR_SHARED_READS
    if (pins != NULL)
    {
        if (!vtor_rcache_pin_(pins, s))
        {
            return false;
        }
        if (VTOR_SC_LOAD(&s->valid) && s->logical_block_id == logical_block_id)
        {
            return true;
        }
        vtor_rcache_unpin_last_(pins);
        return false;
    }
#else
    (void)pins;
#endif
    return s->logical_block_id == logical_block_id;
}

/* The walk of a logical block's index chain (see vtor_rcache_holds_ for
 * pins); *out_n receives the slot's number + 1. */
static inline vtor_rcache_slot_t *vtor_rcache_walk_(vtor_rcache_t *cache, uint64_t logical_block_id, uint32_t *out_n,
                                                    vtor_rcache_pins_t *pins)
{
    uint32_t n = VTOR_RCACHE_INDEX_LOAD_(&cache->slot_index_[vtor_rcache_bucket_(logical_block_id)]);
    uint32_t steps = 0U;
    while (n != 0U && n <= (uint32_t)VTOR_CACHE_BLOCKS && steps++ < (uint32_t)VTOR_CACHE_BLOCKS)
    {
        vtor_rcache_slot_t *s = &cache->slots[n - 1U];
        if (VTOR_RCACHE_VALID_GET_(&s->valid) && vtor_rcache_holds_(s, logical_block_id, pins))
        {
            *out_n = n;
            return s;
        }
        n = VTOR_RCACHE_NEXT_LOAD_(&s->index_next_);
    }
    return NULL;
}

/* The valid slot that holds a logical block, or NULL (cache lock held);
 * *out_n receives its number + 1, which a stamp then need not work out
 * from the pointer. */
static inline vtor_rcache_slot_t *vtor_rcache_find_at_(vtor_rcache_t *cache, uint64_t logical_block_id,
                                                       uint32_t *out_n)
{
    return vtor_rcache_walk_(cache, logical_block_id, out_n, NULL);
}

/* The valid slot that holds a logical block, or NULL (cache lock held). */
static inline vtor_rcache_slot_t *vtor_rcache_find_(vtor_rcache_t *cache, uint64_t logical_block_id)
{
    uint32_t n = 0U;
    return vtor_rcache_find_at_(cache, logical_block_id, &n);
}

#if VTOR_SHARED_READS
/* The valid slot that holds a logical block, pinned, for a reader that
 * shares the cache; NULL when there is none or it cannot be pinned. */
static inline vtor_rcache_slot_t *vtor_rcache_find_pinned_(vtor_rcache_t *cache, uint64_t logical_block_id,
                                                           vtor_rcache_pins_t *pins)
{
    uint32_t n = 0U;
    return vtor_rcache_walk_(cache, logical_block_id, &n, pins);
}

/* Takes a valid slot from the readers that share the cache, for a load
 * beside them (lock held): the slot is made invalid, and stays so when no
 * reader has it pinned; otherwise it is left valid, and not to be taken. The
 * flag is cleared before the pins are read and a reader pins before it reads
 * the flag (both sequentially consistent): either the reader finds the slot
 * invalid, or this finds its pin. */
static inline bool vtor_rcache_claim_(vtor_rcache_slot_t *slot)
{
    VTOR_SC_STORE(&slot->valid, false);
    if (VTOR_SC_LOAD(&slot->pins_) == 0U)
    {
        return true;
    }
    VTOR_RCACHE_VALID_SET_(&slot->valid, true);
    return false;
}

/* The pin count of a slot the holder of the cache lock changes beside the
 * readers that share the cache: no reader pins it meanwhile. */
#define VTOR_RCACHE_CHANGING_ UINT8_MAX

/* Lets the holder of the cache lock change a valid slot it found, in place:
 * beside the readers that share the cache when none has the slot pinned (the
 * count, taken from 0 to VTOR_RCACHE_CHANGING_, makes their pins fail, and
 * they go their miss way, which waits for the lock), else with the hold
 * widened. True when the slot is held so, to be given back with
 * vtor_rcache_changed_ before the lock goes. The holder loads no block while
 * it holds one: a load may take any slot that no reader pins. A change that
 * reaches past the slot (another slot's records sealed, the cache's own
 * fields) is one a hold beside may make already. */
static inline bool vtor_rcache_change_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    uint8_t none = 0U;
    if (VTOR_RELAXED_LOAD(&cache->alone_) != 0U)
    {
        return false;
    }
    if (VTOR_SC_CAS(&slot->pins_, &none, (uint8_t)VTOR_RCACHE_CHANGING_))
    {
        return true;
    }
    vtor_rcache_widen_(cache);
    return false;
}

/* Ends a change vtor_rcache_change_ let beside the readers: a reader that
 * pins the slot next reads it as changed. */
static inline void vtor_rcache_changed_(vtor_rcache_slot_t *slot, bool beside)
{
    if (beside)
    {
        VTOR_REL_STORE(&slot->pins_, 0U);
    }
}
#else
/* Readers do not share the cache: its holder has it alone. */
#define vtor_rcache_change_(cache, slot) ((void)(cache), (void)(slot), false)
#define vtor_rcache_changed_(slot, beside) ((void)(slot), (void)(beside))
#endif

/* Takes slot number n (1-based) out of the stamp order (cache lock held). */
static inline void vtor_rcache_lru_unlink_(vtor_rcache_t *cache, uint32_t n)
{
    uint32_t prev = cache->lru_links_[n - 1U][0];
    uint32_t next = cache->lru_links_[n - 1U][1];
    if (prev != 0U)
    {
        cache->lru_links_[prev - 1U][1] = next;
    }
    else
    {
        cache->lru_head_ = next;
    }
    if (next != 0U)
    {
        cache->lru_links_[next - 1U][0] = prev;
    }
    else
    {
        cache->lru_tail_ = prev;
    }
}

/* Stamps slot number n - 1 as the most recently used (cache lock held). */
static inline void vtor_rcache_stamp_at_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint32_t n)
{
    uint32_t tail = cache->lru_tail_;
    slot->lru_seq = ++cache->lru_counter;
    if (tail == n)
    {
        return;
    }
    vtor_rcache_lru_unlink_(cache, n);
    tail = cache->lru_tail_;
    cache->lru_links_[n - 1U][0] = tail;
    cache->lru_links_[n - 1U][1] = 0U;
    if (tail != 0U)
    {
        cache->lru_links_[tail - 1U][1] = n;
    }
    else
    {
        cache->lru_head_ = n;
    }
    cache->lru_tail_ = n;
}

/* Stamps a slot as the most recently used (cache lock held). */
static inline void vtor_rcache_stamp_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    vtor_rcache_stamp_at_(cache, slot, (uint32_t)(slot - cache->slots) + 1U);
}

/* Makes a slot the next one taken, valid or not (cache lock held). */
static inline void vtor_rcache_lru_to_head_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    uint32_t n = (uint32_t)(slot - cache->slots) + 1U;
    uint32_t head = cache->lru_head_;
    if (head == n)
    {
        return;
    }
    vtor_rcache_lru_unlink_(cache, n);
    head = cache->lru_head_;
    cache->lru_links_[n - 1U][0] = 0U;
    cache->lru_links_[n - 1U][1] = head;
    if (head != 0U)
    {
        cache->lru_links_[head - 1U][0] = n;
    }
    else
    {
        cache->lru_tail_ = n;
    }
    cache->lru_head_ = n;
}

/* Frees a slot and makes it the next one taken (cache lock held). Nothing is
 * written: pending page bytes are the caller's concern. */
static inline void vtor_rcache_free_slot_(vtor_rcache_t *cache, vtor_rcache_slot_t *slot)
{
    VTOR_RCACHE_VALID_SET_(&slot->valid, false);
    vtor_rcache_lru_to_head_(cache, slot);
}

vtor_rcache_status_t vtor_cache_init(vtor_rcache_t *cache, vtor_rcache_read_fn_t read_fn, vtor_rcache_write_fn_t write_fn, vtor_rcache_erase_fn_t erase_fn, vtor_rcache_corruption_fn_t corruption_fn, vtor_rcache_io_outcome_fn_t io_outcome_fn, void *io_ctx, const uint32_t *bad_block_bitmap);
vtor_rcache_status_t vtor_cache_read_record(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, void *out_payload, uint32_t out_capacity, uint32_t *out_payload_len, uint64_t *out_commit_seq);
vtor_rcache_status_t vtor_cache_read_leaf_kv(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, uint64_t *out_commit_seq, uint8_t *key_buf, uint8_t *out_key_len, uint8_t *value_buf, uint32_t value_cap, uint16_t *out_value_len, uint8_t *ovf_ref_buf);
vtor_rcache_status_t vtor_cache_append_record(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index);
/* vtor_cache_append_record for the writer's tree records inside a write
 * transaction. In byte-mode builds a record after record 0 may wait in the
 * image, its checksum trailer and its write taken later together with the
 * block's other waiting records (the bytes written are the same): when the
 * block is next appended to in another way, when its slot is given up, when
 * more blocks wait than the cache keeps track of, and at the latest by
 * vtor_cache_seal_all_dirty_ at commit. A write failure then surfaces there.
 * In program-page builds the commit markers a commit places in tree nodes
 * come this way: such a marker does not seal its page but waits there for
 * the next commit's records to the node (or for eviction, or for the seal
 * that precedes every superblock write). */
vtor_rcache_status_t vtor_cache_append_tree_record(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index);
#if !VTOR_COMPACT_CODE
/* vtor_cache_append_tree_record for a caller that holds the cache lock:
 * what it read of the node before and does after the append stays in one
 * hold. */
vtor_rcache_status_t vtor_cache_append_tree_record_held(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index);
/* The commit marker of commit_seq appended, as vtor_cache_append_tree_record
 * does, to a node in the slot that holds it, for a caller that holds the
 * cache lock and found the slot itself. */
vtor_rcache_status_t vtor_cache_mark_slot_held(vtor_rcache_t *cache, vtor_rcache_slot_t *slot, uint64_t commit_seq);
#endif
/* The body of both appends (and of vtor_cache_append_evicted), external so
 * that a build for size keeps one copy of it, not one in each. */
vtor_rcache_status_t vtor_cache_append_one_(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index, bool may_wait, bool evicted);
/* Record i of a bulk append: its type, payload and payload length; false
 * when there is none. */
typedef bool (*vtor_rcache_record_src_fn_t)(const void *ctx, uint32_t i, uint8_t *out_type, const uint8_t **out_payload, uint16_t *out_len);
/* Appends count tree records (node records only) under one hold of the lock,
 * each placed as vtor_cache_append_record places it, and writes them with one
 * write per replica. *out_appended receives the number appended: a record
 * that does not fit ends the call with VTOR_CACHE_ERR_FULL and the records
 * before it written; a write that reaches no replica takes every record of
 * the call back out (VTOR_CACHE_ERR_IO, 0 appended). */
vtor_rcache_status_t vtor_cache_append_records(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t count, vtor_rcache_record_src_fn_t src, const void *src_ctx, uint64_t commit_seq, uint32_t *out_appended);
/* Record i of a bulk append that copies records of another cached block,
 * whose slot is given (lock held): as vtor_rcache_record_src_fn_t, and
 * *out_from_record the number of the record of that block it is a copy of
 * (UINT32_MAX for a record of the caller's own). For a copy the source has
 * checked that record: it lies whole inside the block with the type and
 * payload length given, and *out_payload is its payload in that block's
 * image. A copy is taken with the stored record's header, which lies just
 * before, its sequence set anew. */
typedef bool (*vtor_rcache_copy_src_fn_t)(const void *ctx, const vtor_rcache_slot_t *from, uint32_t i, uint8_t *out_type, const uint8_t **out_payload, uint16_t *out_len, uint32_t *out_from_record);
/* vtor_cache_append_records for records that are mostly copies of records of
 * the block from_block_id (a node being rewritten): the same bytes, the same
 * results, under one hold of the lock in which both blocks stay cached.
 * VTOR_CACHE_ERR_NOT_FOUND, with nothing appended, when either block is not
 * cached under owner_id (the caller then hands over the payloads itself). */
vtor_rcache_status_t vtor_cache_append_records_from(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t from_block_id, uint32_t count, vtor_rcache_copy_src_fn_t src, const void *src_ctx, uint64_t commit_seq, uint32_t *out_appended);
#if VTOR_WITH_TEST_ENTRY_POINTS
vtor_rcache_status_t vtor_cache_erase_block(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count);
#endif
#if !VTOR_COMPACT_CODE
/* Appends the commit marker of commit_seq to a tree node the cache evicted
 * (see vtor_rcache_evicted_t), from what it remembers of the node,
 * without loading it: the same bytes at the same offset as an append to the
 * loaded node. *out_done false, nothing written, when the node is cached, not
 * remembered, does not match the reference, or the marker would not fit: the
 * caller then goes the usual way. Otherwise *out_done is true and the node
 * holds the marker unless its last record is older than commit_seq (a node
 * that holds no record of it; with leaf_only only). With leaf_only an
 * internal node is left to the caller as well. */
vtor_rcache_status_t vtor_cache_mark_evicted(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq, bool leaf_only, bool *out_done);
/* Whether a tree leaf is not cached and the cache remembers it (see
 * vtor_rcache_evicted_t), with the sequence of its record 0 and its record
 * count. Always false in program-page builds. */
bool vtor_cache_evicted_leaf(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t *out_record0_seq, uint32_t *out_count);
/* Appends a leaf record to a leaf the cache evicted, from what it remembers
 * of the leaf, without loading it: the same bytes at the same offset as an
 * append to the loaded leaf, written to every replica at once. Room for the
 * commit marker that must follow stays. VTOR_CACHE_ERR_NOT_FOUND, nothing
 * written, when the leaf is cached, not remembered, does not match the
 * reference, the record and its marker would not fit, the build has program
 * pages, or the write reached no replica (the entry is then forgotten): the
 * caller then goes the usual way. A damaged replica of the leaf is repaired
 * when the leaf is next loaded. */
vtor_rcache_status_t vtor_cache_append_evicted(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index);
#endif
vtor_rcache_status_t vtor_cache_invalidate(vtor_rcache_t *cache, uint64_t logical_block_id);
/* Makes the slot of a block the writer no longer uses the next to be given
 * up (a hint). discard: the running transaction started the block and
 * nothing committed names it; its records still waiting (byte mode) are
 * dropped with its slot instead of being written. */
void vtor_cache_demote(vtor_rcache_t *cache, uint64_t logical_block_id, bool discard);
vtor_rcache_status_t vtor_cache_init_block(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id);
vtor_rcache_status_t vtor_cache_record_count(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t *out_count);
/* The slot of a block, loaded on a miss, for a caller that holds the cache
 * lock and keeps holding it while it reads the slot: between the load and
 * the read no other thread can take the slot for another block. */
vtor_rcache_status_t vtor_cache_load_held(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_slot_t **out_slot);
/* What a reader's load works out in a slot it reserved, without the cache
 * lock, before the slot is taken in (the slot's image and record tables are
 * in place; nothing else reads the slot meanwhile). */
typedef void (*vtor_rcache_prepare_fn_t)(vtor_rcache_slot_t *slot);
/* vtor_cache_load_held for a reader that does not hold the cache lock: on
 * VTOR_CACHE_OK the lock is held and the slot is the block's; else it is not
 * held. Where readers share the cache, the hold may be beside them: a caller
 * that changes anything in the cache widens it first (vtor_rcache_widen_). A block that is not cached is read and checked without the
 * lock into a slot reserved for it, prepared there (prepare, when not NULL),
 * and taken in under the lock unless the cache took the block meanwhile or
 * the medium's copies of it changed (then the cache's copy is used, or the
 * block loaded again under the lock, unprepared). */
vtor_rcache_status_t vtor_cache_load_apart(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, vtor_rcache_prepare_fn_t prepare, vtor_rcache_slot_t **out_slot);
vtor_rcache_status_t vtor_cache_block_visibility(vtor_rcache_t *cache, const vtor_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t query_seq, uint64_t *out_block_baseline, bool *out_has_marker);
/* Seals and writes every pending program page (byte mode: every waiting tree record); the commit must not go on when it fails. */
vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache);
#if VTOR_PROGRAM_PAGE_SIZE > 0
/* As vtor_cache_seal_all_dirty_ for a transaction that rolls back, whose
 * sequence is seq: its records that wait in pending pages are cut off the
 * images, what earlier commits left waiting there (their commit markers) is
 * written. The images stay cached; the rollback drops them next. */
vtor_rcache_status_t vtor_cache_seal_before_seq_(vtor_rcache_t *cache, uint64_t seq);
#endif
#if VTOR_WITH_TEST_ENTRY_POINTS
/* Drops every cached image under the cache lock. Waiting records are
 * discarded; in program-page builds pending pages are written first (they
 * may hold the last commit's markers), and a slot whose page reaches no
 * replica stays, with VTOR_CACHE_ERR_IO. */
vtor_rcache_status_t vtor_cache_invalidate_all(vtor_rcache_t *cache);
#endif
bool vtor_cache_slot_record(const vtor_rcache_slot_t *slot, uint32_t i, vtor_record_header_t *hdr, const uint8_t **payload);
bool vtor_cache_marker_seen(const vtor_rcache_slot_t *slot, uint64_t seq);
/* A physical block was retired as bad: a cached node left with no writable copy takes no more appends (lock held). */
void vtor_cache_block_retired_(vtor_rcache_t *cache, uint64_t physical_id);
/* Moves the failed physical ids the cache collected into out_ids (at most cap); returns their number. */
uint32_t vtor_cache_take_pending_bad(vtor_rcache_t *cache, uint64_t *out_ids, uint32_t cap);
#endif /* VTOR_INTERNAL */
