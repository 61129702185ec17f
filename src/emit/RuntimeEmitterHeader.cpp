// Header part of the runtime emitter: the shared runtime types, the database
// handle, the writer-lock / atomic / snapshot macros, the public API
// declarations, and the two drivers that fix the order of the runtime header
// text and of vtor_runtime.c.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/emit/RuntimeTemplate.hpp"
#include "core/emit/TextTemplate.hpp"
#include "core/model/Errors.hpp"
#include "emit/RuntimeEmitter.hpp"
#include "emit/RuntimeLayoutCalculator.hpp"

namespace vantorel {

namespace {

// Adapter for the calls below, which pass literal keys in a braced list, to the vector of owned
// string pairs that TextTemplate::Fill takes. A key is the bare name: "id_type" stands for
// {id_type} in the template. Many templates given here are C code with ordinary braces of their
// own, so a new placeholder name must not collide with text that already stands between braces in
// that C.
std::string Fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::vector<std::pair<std::string, std::string>> v;
    // The elements of an initializer_list are const, so every value is copied rather than moved,
    // and each key view is turned into an owned string.
    for (const auto& [key, value] : values) v.emplace_back(std::string(key), value);
    return TextTemplate::Fill(tmpl, v);
}

// ---------------------------------------------------------------------------
// Block types
// ---------------------------------------------------------------------------

constexpr std::string_view kBlockTypesDetail = R"(#ifdef VTOR_DETAIL
/* Width in which block ids are stored in the superblock and in packed block
 * references (chosen from the logical block count). */
typedef {id_type} vtor_disk_block_id_t;

#endif /* VTOR_DETAIL */)";

// Written as it stands, without Fill. The key codecs work because of the order of their two steps.
// Take VTOR_KEY_ENC_I16: -1 is 0xFFFF, the sign flip gives 0x7FFF, the swap gives 0xFF7F, and a
// little-endian host stores the bytes 7F FF. For 0 the steps give 0x8000, then 0x0080, stored as
// 80 00. Bytewise 7F FF sorts before 80 00, as -1 sorts before 0. Swapping first would flip a bit
// in the wrong byte. Decoders undo the steps in reverse, so each pair must change together.
constexpr std::string_view kBlockTypesInternal = R"(#ifdef VTOR_INTERNAL
/* Block groups that one vtor_repair_step call scrubs. */
#define VTOR_RECOVER_BLOCK_GROUPS_PER_CALL 8U

/* Phases of the repair pass (vtor_db_t.repair_phase). */
#define VTOR_REPAIR_PHASE_SCRUB 0U
#define VTOR_REPAIR_PHASE_WALK 1U
#define VTOR_REPAIR_PHASE_DRAIN_REBUILDS 2U
#define VTOR_REPAIR_PHASE_REBUILD_PRESENT 3U
#define VTOR_REPAIR_PHASE_INDEX_VERIFY 4U
#define VTOR_REPAIR_PHASE_DONE 5U

/* Kinds of tree message; tree functions take them as uint8_t.
 * VTOR_MSG_INSERT_OVF is an insert whose value lives in an overflow chain. */
typedef enum
{
    VTOR_MSG_INSERT = 0x01,
    VTOR_MSG_DELETE = 0x02,
    VTOR_MSG_UPDATE = 0x03,
    VTOR_MSG_INSERT_OVF = 0x04
} vtor_msg_type_t;

/* Byte swaps used by the key codecs below. */
#if defined(__GNUC__) || defined(__clang__)
#define VTOR_BSWAP16(x) __builtin_bswap16((uint16_t)(x))
#define VTOR_BSWAP32(x) __builtin_bswap32((uint32_t)(x))
#define VTOR_BSWAP64(x) __builtin_bswap64((uint64_t)(x))
#else
static inline uint16_t vtor_bswap16_(uint16_t x)
{
    return (uint16_t)(((uint32_t)(x) >> 8) | ((uint32_t)(x) << 8));
}
static inline uint32_t vtor_bswap32_(uint32_t x)
{
    return ((x)>>24)|(((x)>>8)&0xFF00U)|(((x)<<8)&0xFF0000U)|((x)<<24);
}
static inline uint64_t vtor_bswap64_(uint64_t x)
{
    return ((x) >> 56) | (((x) >> 40) & 0xFF00ULL) | (((x) >> 24) & 0xFF0000ULL) |
           (((x) >> 8) & 0xFF000000ULL) | (((x) << 8) & 0xFF00000000ULL) |
           (((x) << 24) & 0xFF0000000000ULL) | (((x) << 40) & 0xFF000000000000ULL) | ((x) << 56);
}
#define VTOR_BSWAP16(x) vtor_bswap16_((uint16_t)(x))
#define VTOR_BSWAP32(x) vtor_bswap32_((uint32_t)(x))
#define VTOR_BSWAP64(x) vtor_bswap64_((uint64_t)(x))
#endif

/* Order-preserving key codecs for integer primary keys. Encoders flip the
 * sign bit of signed types and then swap to big-endian; decoders swap and
 * then flip. On the little-endian hosts the runtime targets, the encoded
 * value's bytes in memory compare (byte-wise) in numeric order, which is the
 * tree's key order. Each result has the key's own type. */
#define VTOR_KEY_ENC_U8(v) ((uint8_t)(v))
#define VTOR_KEY_DEC_U8(v) ((uint8_t)(v))
#define VTOR_KEY_ENC_I8(v) ((int8_t)((uint8_t)(v)  ^ (uint8_t)0x80U))
#define VTOR_KEY_DEC_I8(v) ((int8_t)((uint8_t)(v) ^ (uint8_t)0x80U))
#define VTOR_KEY_ENC_U16(v) (VTOR_BSWAP16((uint16_t)(v)))
#define VTOR_KEY_DEC_U16(v) (VTOR_BSWAP16((uint16_t)(v)))
#define VTOR_KEY_ENC_I16(v) ((int16_t)VTOR_BSWAP16((uint16_t)((uint16_t)(v) ^ (uint16_t)0x8000U)))
#define VTOR_KEY_DEC_I16(v) ((int16_t)(VTOR_BSWAP16((uint16_t)(v)) ^ (uint16_t)0x8000U))
#define VTOR_KEY_ENC_U32(v) (VTOR_BSWAP32((uint32_t)(v)))
#define VTOR_KEY_DEC_U32(v) (VTOR_BSWAP32((uint32_t)(v)))
#define VTOR_KEY_ENC_I32(v) ((int32_t)VTOR_BSWAP32((uint32_t)((uint32_t)(v) ^ 0x80000000U)))
#define VTOR_KEY_DEC_I32(v) ((int32_t)(VTOR_BSWAP32((uint32_t)(v)) ^ 0x80000000U))
#define VTOR_KEY_ENC_U64(v) (VTOR_BSWAP64((uint64_t)(v)))
#define VTOR_KEY_DEC_U64(v) (VTOR_BSWAP64((uint64_t)(v)))
#define VTOR_KEY_ENC_I64(v) ((int64_t)VTOR_BSWAP64((uint64_t)((uint64_t)(v) ^ 0x8000000000000000ULL)))
#define VTOR_KEY_DEC_I64(v) ((int64_t)(VTOR_BSWAP64((uint64_t)(v)) ^ 0x8000000000000000ULL))

#endif /* VTOR_INTERNAL */)";

// ---------------------------------------------------------------------------
// Superblock types
// ---------------------------------------------------------------------------

constexpr std::string_view kWalTypesInternal = R"(#ifdef VTOR_INTERNAL
/* The reclaim drain runs only once the commit sequence has moved at least
 * this far past vtor_db_t.last_drain_seq. */
#define VTOR_RECLAIM_LAG 1U
/* Format-version byte leading every packed superblock image. */
#define VTOR_SB_DISK_FORMAT_VERSION 6U
/* Commit sequences reserved by one superblock write. */
#define VTOR_SEQ_RESERVATION_BATCH 1024U

#endif /* VTOR_INTERNAL */)";

// VTOR_SB_DISK_BYTES restates the packed fields of vtor_superblock_t by hand, so a field added to
// the image needs a term in the sum as well. The terms that depend on no other macro come to 42
// bytes (1+8+8+4+4+8+8+1); with 4-byte block ids and four replicas a table slot adds 16 bytes of
// ids, the tag bytes and 8 for its next id. If the sum exceeds VTOR_RECORD_MAX_PAYLOAD, the
// assertion typedef gets an array size of -1 and the C compiler stops. Because crc covers the
// bytes before it, it has to stay the last member.
constexpr std::string_view kWalTypesDetail = R"(#ifdef VTOR_DETAIL
/* One tree path whose commit markers are still to be written: primary
 * logical block ids, the root at the last index and each lower node one
 * index below its parent; 0 for an empty level. */
typedef struct
{
    uint64_t levels[VTOR_BETREE_MAX_DEPTH];
} vtor_marker_stack_t;

/* The in-memory metadata root. The byte offset of an element of table_roots,
 * index_roots or fk_roots within this structure identifies that tree (its
 * root superblock offset). table_count and crc are not part of the packed
 * image; crc covers the bytes before it. */
typedef struct
{
    uint64_t commit_seq;
    uint64_t seq_floor;
    vtor_disk_block_id_t alloc_cursor;
    uint32_t table_count;
    vtor_block_ref_t table_roots[VTOR_SB_TABLE_CAPACITY];
    uint64_t table_next_id[VTOR_SB_TABLE_CAPACITY];
    vtor_block_ref_t index_roots[VTOR_SB_INDEX_CAPACITY];
    vtor_block_ref_t fk_roots[VTOR_SB_FK_CAPACITY];
    uint32_t schema_version;
    uint32_t schema_checksum;
    uint64_t bad_block_chain_head;
    uint64_t database_id;
    vtor_disk_block_id_t bitmap_chunk_refs[VTOR_BITMAP_CHUNK_COUNT];
    vtor_marker_stack_t marker_stacks[VTOR_MARKER_STACK_COUNT];
    uint8_t marker_stacks_count;
    uint32_t crc;
} vtor_superblock_t;

/* Largest packed superblock image: four replicas for every slot and the full
 * capacities. Buffers that hold a packed image have this size. */
#define VTOR_SB_DISK_BYTES \
    (1U /* format version */ \
     + 8U /* commit_seq */ \
     + 8U /* seq_floor */ \
     + VTOR_DISK_BLOCK_ID_BYTES /* alloc_cursor */ \
     + 4U /* schema_version */ \
     + 4U /* schema_checksum */ \
     + 8U /* bad_block_chain_head */ \
     + 8U /* database_id */ \
     + VTOR_DISK_BLOCK_ID_BYTES * VTOR_BITMAP_CHUNK_COUNT /* bitmap_chunk_refs */ \
     + (VTOR_DISK_BLOCK_ID_BYTES * VTOR_MAX_DATA_REPLICAS + VTOR_BLOCK_REF_TAG_BYTES + 8U) \
           * VTOR_SB_TABLE_CAPACITY /* table_roots and table_next_id */ \
     + (VTOR_DISK_BLOCK_ID_BYTES * VTOR_MAX_DATA_REPLICAS + VTOR_BLOCK_REF_TAG_BYTES) \
           * VTOR_SB_INDEX_CAPACITY /* index_roots */ \
     + (VTOR_DISK_BLOCK_ID_BYTES * VTOR_MAX_DATA_REPLICAS + VTOR_BLOCK_REF_TAG_BYTES) \
           * VTOR_SB_FK_CAPACITY /* fk_roots */ \
     + 1U /* marker_stacks_count */ \
     + VTOR_MARKER_STACK_COUNT * VTOR_BETREE_MAX_DEPTH * VTOR_DISK_BLOCK_ID_BYTES /* marker_stacks */)

/* A packed image must fit one record: an oversized configuration stops here. */
typedef char vtor_static_assert_sb_disk_fits_record_[(VTOR_SB_DISK_BYTES <= VTOR_RECORD_MAX_PAYLOAD) ? 1 : -1];

/* Layout of a metadata record, for the application (the runtime does not use it). */
typedef struct
{
    uint8_t reserved0[4];
    uint8_t superblock_bytes[VTOR_SB_DISK_BYTES];
    uint32_t record_crc;
} vtor_metadata_record_t;

#endif /* VTOR_DETAIL */)";

// ---------------------------------------------------------------------------
// Iterators, database handle and transactions
// ---------------------------------------------------------------------------

constexpr std::string_view kDbTypesInternal = R"(#ifdef VTOR_INTERNAL
/* Where a key of a raw-scan batch came from. */
#define VTOR_RAW_BATCH_UNRESOLVED 0U
#define VTOR_RAW_BATCH_MISSING 1U
#define VTOR_RAW_BATCH_INTERNAL 2U
#define VTOR_RAW_BATCH_LEAF 3U

#endif /* VTOR_INTERNAL */)";

// The VTOR_DETAIL block opened on the first line is still open when this text ends. The _batch_
// arrays are parallel: entry i of each one describes the key in _batch_keys[i]. The batch is
// stored inside the struct, so one raw iterator holds 256 times VTOR_BETREE_MAX_PIVOT_BYTES bytes
// of keys alone, and the prefix and range iterators each embed a whole raw iterator. Raising the
// batch size therefore also enlarges vtor_db_t, which embeds a raw and a prefix iterator.
constexpr std::string_view kIteratorTypes = R"(#ifdef VTOR_DETAIL
/* Keys gathered per step of a raw tree scan. */
#define VTOR_RAW_SCAN_BATCH_SIZE 256U

/* State of one raw tree scan. */
typedef struct
{
    uint64_t _root;
    uint8_t _last_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint32_t _last_kl;
    uint8_t _has_last;
    uint8_t _done;
    uint8_t _reverse;
    uint8_t _replica_count;
    uint16_t _root_sb_offset;
    uint16_t _owner_id;
    uint8_t _has_root_ref;
    const vtor_superblock_t *_opened_sb;
    uint64_t _opened_commit_seq;
    vtor_block_ref_t _root_ref;
    uint8_t _batch_keys[VTOR_RAW_SCAN_BATCH_SIZE][VTOR_BETREE_MAX_PIVOT_BYTES];
    uint16_t _batch_kls[VTOR_RAW_SCAN_BATCH_SIZE];
    uint16_t _batch_count;
    uint16_t _batch_index;
    uint8_t _batch_resolved;
    uint8_t _batch_source_kind[VTOR_RAW_SCAN_BATCH_SIZE];
    uint32_t _batch_source_offs[VTOR_RAW_SCAN_BATCH_SIZE];
    uint64_t _batch_source_nodes[VTOR_RAW_SCAN_BATCH_SIZE];
    uint64_t _batch_source_rids[VTOR_RAW_SCAN_BATCH_SIZE][VTOR_MAX_DATA_REPLICAS];
    uint8_t _drop_threshold[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _threshold_kl;
    uint8_t _has_threshold;
} vtor_raw_iter_t;

/* A raw scan limited to keys that start with a prefix. */
typedef struct
{
    vtor_raw_iter_t _raw;
    uint8_t _prefix[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t _prefix_len;
    uint8_t _pad[3];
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

/* A row the repair pass found unreachable and will delete by its stored
 * (encoded) primary key. */
typedef struct {
    vtor_table_id_t table_id;
    uint8_t klen;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
} vtor_repair_pending_delete_t;
)";

// First piece of the vtor_db_t definition; the struct is left open for kDbGuards and
// kDbHandleTail. The fields use vtor_writer_lock_t and vtor_thread_id_t, which LockTypeText and
// ThreadIdText define, so that text has to come earlier in the translation unit than this one.
// Both locks share one type, which lets the VTOR_IO_ macros reuse the writer-lock operations.
constexpr std::string_view kDbHandleHead = R"(/* The database handle: all runtime state and every buffer. The application
 * allocates it (statically or otherwise); the runtime allocates nothing.
 * Fields ending in '_' are private to the runtime. */
typedef struct
{
    /* Medium callbacks and their context. */
    vtor_read_block_fn read_fn;
    vtor_erase_block_fn erase_fn;
    vtor_write_block_fn write_fn;
    void *io_ctx;

    /* Working superblock of the writer and the last one written in full. */
    vtor_superblock_t superblock;
    vtor_superblock_t sb_baseline;
    vtor_rcache_t rcache;
    vtor_sb_blocks_state_t sb_blocks_state;

    /* Writer lock and writer state. io_lock is initialised with the handle. */
    vtor_writer_lock_t writer_lock;
    vtor_writer_lock_t io_lock;
    bool active_writer_;
    vtor_thread_id_t writer_owner_;
    bool in_corruption_fn_;)";

// Optional middle piece of vtor_db_t, holding only field declarations. It has to be written
// between the head and the tail, since it is valid C only inside the open struct.
constexpr std::string_view kDbGuards = R"(    /* Concurrency guards of the internal assertions. */
    volatile uint32_t writer_guard_;
    volatile uint32_t sb_publish_guard_;)";

// Last piece of vtor_db_t, followed by the transaction types; its final line closes the
// VTOR_DETAIL block that kIteratorTypes opened. VTOR_COMMIT_DRAIN_FIELDS has no semicolon here
// because the macro text brings its own. The bitmaps hold one bit per block in 32-bit words,
// rounded up: 32 blocks give (32+31)/32 = 1 word and 33 blocks give 64/32 = 2. VTOR_ALIGN_8 and
// the drain fields macro must both be defined before this text is compiled.
constexpr std::string_view kDbHandleTail = R"(
    /* Tree nodes written by the open transaction, to be stamped with commit markers. */
    vtor_block_ref_t touched_blocks[VTOR_TOUCHED_BLOCKS_CAPACITY];
    uint8_t touched_blocks_replica_count[VTOR_TOUCHED_BLOCKS_CAPACITY];
    uint16_t touched_blocks_owner_id[VTOR_TOUCHED_BLOCKS_CAPACITY];
    uint16_t touched_blocks_count;
    bool touched_overflowed;
    vtor_marker_stack_t marker_stacks_pending[VTOR_MARKER_STACK_COUNT];
    uint8_t marker_stacks_pending_count;

    /* The two published snapshots that readers use, their reader counters and
     * the publication counter whose low bit selects the current one. */
    vtor_superblock_t committed_sb[2];
    volatile uint32_t query_count[2];
    volatile uint32_t commit_epoch;
    VTOR_COMMIT_DRAIN_FIELDS

    /* Repair phase machine. */
    uint64_t repair_cursor;
    uint8_t repair_phase; /* VTOR_REPAIR_PHASE_* -- see #defines above */
    uint16_t repair_walk_root_sb_offset;
    uint8_t repair_walk_table_idx;
    uint8_t repair_walk_depth;
    vtor_block_ref_t repair_walk_path[VTOR_BETREE_MAX_DEPTH];
    uint32_t repair_walk_next_pivot_idx[VTOR_BETREE_MAX_DEPTH];
    uint32_t repair_walk_taken_pivot_idx[VTOR_BETREE_MAX_DEPTH];
    volatile uint8_t derived_rebuild_pending_index[VTOR_SB_INDEX_CAPACITY];
    volatile uint8_t derived_rebuild_pending_fk[VTOR_SB_FK_CAPACITY];
    uint16_t repair_rebuild_offsets[VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY];
    uint16_t repair_rebuild_count;
    uint16_t repair_rebuild_idx;
    uint16_t repair_drain_idx_cursor;
    uint16_t repair_drain_fk_cursor;
    uint16_t repair_walk_leaf_record_idx;
    uint8_t repair_walk_prev_pivot_klen_[VTOR_BETREE_MAX_DEPTH];
    uint8_t repair_walk_prev_pivot_key_[VTOR_BETREE_MAX_DEPTH][VTOR_BETREE_MAX_PIVOT_BYTES];
    uint16_t repair_verify_table_idx;
    uint8_t repair_verify_last_key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint32_t repair_verify_last_kl;

    /* Allocation state: one bit per logical block, one per bitmap chunk. */
    uint32_t in_use_bitmap[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t bitmap_chunk_dirty[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];
    uint64_t seq_high_water;
    void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx);
    bool using_reserve;
    uint32_t rng_state;
    uint32_t retire_bitmap_txn[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t retire_bitmap_aged[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t touched_ancestor_bitmap_txn[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t alloc_bitmap_txn[(VTOR_BLOCK_COUNT + 31U) / 32U];

    /* Bad blocks: one bit per physical block, and the persisted chain. */
    uint32_t bad_block_bitmap[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint64_t bad_block_chain_head;
    uint32_t bad_block_chain_head_next;

    uint64_t last_drain_seq;
    uint32_t debug_last_full_site;
    uint32_t debug_subtree_growths;
    uint32_t init_magic;

    /* Tree working buffers. */
    VTOR_ALIGN_8 uint8_t betree_work_buf_[VTOR_BETREE_MAX_DEPTH + 2U][VTOR_BLOCK_SIZE];
    VTOR_ALIGN_8 uint8_t betree_compact_entries_buf_[VTOR_LEAF_COMPACT_ENTRIES_BYTES];
    vtor_block_ref_t betree_walker_pending_[VTOR_BETREE_WALKER_PENDING_CAPACITY];
    uint64_t betree_ovf_visited_[VTOR_MAX_OVF_CHAIN_LEN];

    /* Repair queues: rows to delete and blocks found corrupt on read. */
    vtor_repair_pending_delete_t repair_pending_delete_queue_[VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE];
    uint32_t repair_pending_delete_count_;
    uint64_t known_corrupt_blocks_[VTOR_KNOWN_CORRUPT_RING_CAP];
    uint32_t known_corrupt_count_;
    bool retire_pending_remap_;

    VTOR_ALIGN_8 uint8_t write_scratch_a_[VTOR_BLOCK_SIZE];
    /* Scan state of derived-tree rebuilds, and the prefix scan of index
     * lookups and ON DELETE cascades inside a write. */
    vtor_raw_iter_t rebuild_scan_buf_;
    vtor_prefix_iter_t cascade_iter_;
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

#endif /* VTOR_DETAIL */)";

// ---------------------------------------------------------------------------
// Public API
// ---------------------------------------------------------------------------

constexpr std::string_view kPublicApi = R"(/**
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
 *         @c VTOR_ERR_IO if a flash callback failed while the superblock was read or rewritten;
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
 *         the write transaction (detected under the mtx and pthread lock strategies);
 *         @c VTOR_ERR_BUSY if the writer lock cannot be taken (while any reader is
 *         active the lock is only tried, never waited for; under the none strategy it
 *         is never waited for);
 *         @c VTOR_ERR_IO on a flash callback failure during commit.
 */
vtor_status_t vtor_transaction_write(vtor_db_t *db, vtor_txn_fn fn, void *user_ctx);

/**
 * @brief Execute @p fn as a read-only query against the published snapshot.
 *
 * Queries never take the writer lock; they hold the snapshot lock only while
 * entering a snapshot, and a committing writer waits until the readers of the
 * snapshot it replaces have left.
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
 * The blocks held in reserve (@c VTOR_RESERVED_BLOCKS logical blocks) do not count as free.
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
 *         @c VTOR_ERR_BUSY if a write transaction is open;
 *         @c VTOR_ERR_CORRUPT if the pass stops making progress (more than
 *         2 x @c VTOR_BLOCK_COUNT steps without progress, or more than
 *         16 x @c VTOR_BLOCK_COUNT steps in all);
 *         @c VTOR_ERR_IO on a flash callback failure.
 */
vtor_status_t vtor_repair_full(vtor_db_t *db);

/**
 * @brief Scrub and repair a bounded amount of work per call.
 *
 * Validates up to @c VTOR_RECOVER_BLOCK_GROUPS_PER_CALL data-block groups under
 * an internal cursor (repairing any replica that lags an intact copy) or
 * performs one step of the later phases, and advances the repair phase
 * machine; queued derived-tree rebuilds run only in these calls. Call it
 * periodically during idle time; use @c vtor_repair_full to sweep the whole
 * device in one call. A call from @c corruption_fn returns @c VTOR_ERR_PARAM;
 * a call while any write transaction is open does nothing and returns
 * @c VTOR_OK.
 *
 * @param db Database handle.
 * @return @c VTOR_OK on success, also when irrecoverable data was freed (reported
 *         through @c corruption_fn);
 *         @c VTOR_ERR_PARAM if @p db is invalid or the call comes from @c corruption_fn;
 *         @c VTOR_ERR_BUSY if a lock that the step needs cannot be taken;
 *         @c VTOR_ERR_IO on a flash callback failure.
 */
vtor_status_t vtor_repair_step(vtor_db_t *db);
)";

// Carries its own VTOR_INTERNAL guard, unlike kDebugDecls and kInternalDecls, which depend on the
// guard lines that EmitPublicApi writes around them.
constexpr std::string_view kRepairDeleteRowDecl = R"(#ifdef VTOR_INTERNAL
/* Repair: deletes the row of table table_id whose stored primary key is key. */
vtor_status_t vtor_repair_delete_row_(vtor_db_t *db, vtor_table_id_t table_id, const uint8_t *key, uint8_t klen);

#endif /* VTOR_INTERNAL */)";

// Has no guard of its own, so it must be written inside the VTOR_INTERNAL block of EmitPublicApi.
// It depends on Config.InternalAsserts, the same switch that adds kDbGuards to the handle.
constexpr std::string_view kDebugDecls = R"(/* Debug probes (internal assertions only). */
uint32_t vtor_debug_last_full_site(const vtor_db_t *db);
uint32_t vtor_debug_max_depth(vtor_db_t *db);
uint32_t vtor_debug_subtree_growths(const vtor_db_t *db);
size_t vtor_debug_superblock_pack_size(const vtor_db_t *db);
void vtor_debug_force_io_outcome(vtor_db_t *db, uint64_t physical_id, int rc);
int vtor_debug_bad_block_test(const vtor_db_t *db, uint64_t physical_id);
uint32_t vtor_debug_bad_block_chain_block_count(vtor_db_t *db);
)";

// Has no guard of its own and relies on the VTOR_INTERNAL lines around it. The prototypes name
// vtor_txn_t and the three iterator types, which EmitDbTypes writes under VTOR_DETAIL, so a unit
// compiling this part needs both macros in effect and the type sections ahead of it. The
// prototypes are plain text here: a change to a signature in the C templates must be repeated in
// this constant.
constexpr std::string_view kInternalDecls = R"(/* Block allocation. */
vtor_status_t vtor_alloc_block(vtor_db_t *db, uint64_t *out_block_id);
vtor_status_t vtor_alloc_block_ref(vtor_db_t *db, uint8_t n, vtor_block_ref_t *out_ref);
void vtor_free_block(vtor_db_t *db, uint64_t block_id);

/* Tree insert and point lookup. */
vtor_status_t vtor_betree_insert_msg(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t msg_type,
                                     const void *key, uint32_t key_len, const void *val, uint32_t val_len,
                                     vtor_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id);
vtor_status_t vtor_betree_lookup(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                 uint32_t *out_len, uint16_t owner_id);
vtor_status_t vtor_betree_lookup_with_meta_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                            uint8_t replica_count, const void *key, uint32_t key_len,
                                            void *out_val, uint32_t val_capacity, uint32_t *out_len,
                                            uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref,
                                            uint16_t owner_id);
vtor_status_t vtor_retire_ovf_ref_(vtor_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count,
                                   uint16_t owner_id);

/* Derived (index and foreign-key) trees, queued for rebuild when damaged. */
vtor_status_t vtor_derived_lookup_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id);
vtor_status_t vtor_derived_insert_msg_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t msg_type,
                                                   const void *key, uint32_t key_len, const void *val,
                                                   uint32_t val_len, uint8_t replica_count, uint16_t owner_id);

/* Tree scans. */
vtor_status_t vtor_raw_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter);
vtor_status_t vtor_raw_scan_open_with_replicas(vtor_txn_t *txn, const vtor_block_ref_t *root_ref,
                                               uint16_t root_sb_offset, uint8_t replica_count, uint16_t owner_id,
                                               vtor_raw_iter_t *iter);
vtor_status_t vtor_raw_scan_open_desc(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                      uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter);
vtor_status_t vtor_raw_scan_next(vtor_txn_t *txn, vtor_raw_iter_t *iter, void *out_key, uint32_t key_cap,
                                 uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len);
vtor_status_t vtor_prefix_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                    uint16_t root_sb_offset, uint16_t owner_id, const void *prefix,
                                    uint8_t prefix_len, vtor_prefix_iter_t *iter);
vtor_status_t vtor_prefix_scan_next(vtor_txn_t *txn, vtor_prefix_iter_t *iter, void *out_key, uint32_t key_cap,
                                    uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len);
vtor_status_t vtor_range_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                   uint16_t root_sb_offset, uint16_t owner_id, const void *lower,
                                   uint8_t lower_len, bool lower_inclusive, bool has_lower, const void *upper,
                                   uint8_t upper_len, bool upper_inclusive, bool has_upper,
                                   vtor_range_iter_t *iter);
vtor_status_t vtor_range_scan_next(vtor_txn_t *txn, vtor_range_iter_t *iter, void *out_key, uint32_t key_cap,
                                   uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len);

/* Corruption reporting and the derived-tree rebuild queue. */
void vtor_corruption_report_(vtor_db_t *db, vtor_corruption_event_t event, vtor_table_id_t table_id,
                             uint64_t block_id, uint8_t replica_idx);
void vtor_enqueue_derived_rebuild_(vtor_db_t *db, uint16_t root_sb_offset);
)";

// ---------------------------------------------------------------------------
// Writer-lock, atomic and reader-snapshot macros
// ---------------------------------------------------------------------------

std::string_view StrategyName(LockStrategy s) {
    // The switch has no default, so a compiler that checks enum switches can point out a newly
    // added strategy. The result ends up in the generated comment after "--lock".
    switch (s) {
    case LockStrategy::None: return "none";
    case LockStrategy::Mtx: return "mtx";
    case LockStrategy::Pthread: return "pthread";
    case LockStrategy::Spin: return "spin";
    }
    // Reached by a value other than the four above; a strategy cast from 9 gives "Unknown lock
    // strategy 9.". EmitAtomicHelperMacros calls LockTypeText first, which calls this function, so
    // a bad value throws before that method has written anything.
    throw ArgumentError("Unknown lock strategy " + std::to_string(static_cast<int32_t>(s)) + ".", "strategy");
}

// Group 1: the lock header and the lock type (public).
std::string LockTypeText(LockStrategy s) {
    // The #ifndef opened here stays open across everything EmitAtomicHelperMacros writes and is
    // closed by the last line of kAlign8. The text ends in a newline so that the body appended
    // below starts on a line of its own.
    constexpr std::string_view head = R"(#ifndef VTOR_WRITER_LOCK_T_DEFINED
#define VTOR_WRITER_LOCK_T_DEFINED
/* Writer lock and reader-snapshot support for --lock {name}. An application
 * that defines VTOR_WRITER_LOCK_T_DEFINED before including the headers gets
 * none of the macros below and must supply them itself. */
)";
    // An unknown strategy leaves this string as it is; no check is needed here because
    // StrategyName throws in the return statement.
    std::string body;
    // The system header is included next to the typedef, so the public headers pull in threads.h
    // or pthread.h only for the strategy that needs it.
    switch (s) {
    case LockStrategy::Mtx:
        body = "#include <threads.h>\ntypedef mtx_t vtor_writer_lock_t;";
        break;
    case LockStrategy::Pthread:
        body = "#include <pthread.h>\ntypedef pthread_mutex_t vtor_writer_lock_t;";
        break;
    case LockStrategy::Spin:
    case LockStrategy::None:
        // Spin and none share one flag type. It is long under MSVC because the _Interlocked
        // functions take a pointer to volatile long, and int elsewhere, which matches the int
        // pointers in the GCC and C11 versions of the spin functions. The values are 0 for free
        // and 1 for held.
        body = R"(#ifdef _MSC_VER
typedef volatile long vtor_writer_lock_t;
#else
typedef volatile int vtor_writer_lock_t;
#endif)";
        break;
    }
    // Only the head goes through Fill; the body is appended afterwards and is never searched for
    // placeholders.
    return Fill(head, {{"name", std::string(StrategyName(s))}}) + body;
}

// Group 2: thread identity, to refuse a writer re-entering its own transaction.
std::string ThreadIdText(LockStrategy s) {
    // Every strategy must define the type and both macros, because vtor_db_t has a writer_owner_
    // field whatever the strategy is.
    switch (s) {
    case LockStrategy::Mtx:
        // The active_writer_ test comes first because writer_owner_ means something only while a
        // write transaction is open. Without it, an id left over from a finished transaction could
        // match when the same thread starts its next one. The ids are compared with thrd_equal
        // because C11 does not promise that thrd_t works with ==.
        return R"(/* Thread identity of the writer, to detect a re-entered write transaction. */
typedef thrd_t vtor_thread_id_t;
#define VTOR_THREAD_ID() thrd_current()
#define VTOR_THREAD_REENTRANT(db) ((db)->active_writer_ && thrd_equal((db)->writer_owner_, thrd_current())))";
    case LockStrategy::Pthread:
        // Same check as for C11 threads. pthread_equal is needed because POSIX allows pthread_t to
        // be a structure, for which == does not compile.
        return R"(/* Thread identity of the writer, to detect a re-entered write transaction. */
typedef pthread_t vtor_thread_id_t;
#define VTOR_THREAD_ID() pthread_self()
#define VTOR_THREAD_REENTRANT(db) ((db)->active_writer_ && pthread_equal((db)->writer_owner_, pthread_self())))";
    case LockStrategy::Spin:
    case LockStrategy::None:
        break;
    }
    // Shared by spin and none. The int typedef keeps the writer_owner_ field valid, and the
    // constant 0 makes the re-entry test false at compile time. Callers must not nest write
    // transactions under these strategies: the flag records no owner, so a holder that acquires
    // again spins without end under spin and gets false under none.
    return R"(/* No thread identity with this strategy: re-entry is not detected. */
typedef int vtor_thread_id_t;
#define VTOR_THREAD_ID() 0
#define VTOR_THREAD_REENTRANT(db) 0)";
}

constexpr std::string_view kMsvcIntrinsics = R"(#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd))";

// Lock operations of the blocking strategies, and of spin / none (three-way
// compiler switch: MSVC intrinsics, GCC/Clang builtins, C11 atomics).
std::string LockOpsText(LockStrategy s) {
    // Contract of every case: define VTOR_LOCK_INIT, VTOR_WRITE_ACQUIRE, VTOR_WRITE_TRY_ACQUIRE
    // and VTOR_WRITE_RELEASE, each taking a pointer to the lock, with both acquire forms yielding
    // true exactly when the lock was obtained. The VTOR_IO_ macros in kEpochAtomics are built on
    // the same names.
    switch (s) {
    case LockStrategy::Mtx:
        // mtx_plain asks for a mutex that is neither recursive nor timed, so a thread must not
        // lock it twice; VTOR_THREAD_REENTRANT is the test that lets the runtime refuse such a
        // call beforehand.
        return R"(/* Writer lock operations: a C11 plain mutex; acquire yields true on success. */
#define VTOR_LOCK_INIT(p) ((void)mtx_init((p), mtx_plain))
#define VTOR_WRITE_ACQUIRE(p) (mtx_lock((p)) == thrd_success)
#define VTOR_WRITE_TRY_ACQUIRE(p) (mtx_trylock((p)) == thrd_success)
#define VTOR_WRITE_RELEASE(p) ((void)mtx_unlock(p)))";
    case LockStrategy::Pthread:
        // The POSIX calls return 0 on success and an error number otherwise, so the comparison
        // with 0 turns them into the true-on-success form of the contract. Trylock on a held mutex
        // returns EBUSY, which becomes false.
        return R"(/* Writer lock operations: a POSIX mutex; acquire yields true on success. */
#define VTOR_LOCK_INIT(p) pthread_mutex_init((p), NULL)
#define VTOR_WRITE_ACQUIRE(p) (pthread_mutex_lock(p) == 0)
#define VTOR_WRITE_TRY_ACQUIRE(p) (pthread_mutex_trylock(p) == 0)
#define VTOR_WRITE_RELEASE(p) ((void)pthread_mutex_unlock(p)))";
    case LockStrategy::Spin:
        // The exchange stores 1 and returns the old value. An old value of 0 means the lock was
        // free and now belongs to the caller; an old value of 1 means it was held, and storing 1
        // again changed nothing, so the loop can simply repeat. The acquire order on taking pairs
        // with the release order on freeing, which makes the previous holder's writes visible to
        // the next one. Each compiler arm must define the same four macros.
        return Fill(R"(/* Writer lock operations: a spin lock. Acquire spins until it gets the lock
 * (always true); try-acquire makes one attempt. */
#ifdef _MSC_VER
{msvc}
static inline int vtor_spin_acquire_(volatile long *p)
{
    while (_InterlockedCompareExchange(p, 1L, 0L) != 0L)
    {
    }
    return 1;
}
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0L))
#  define VTOR_WRITE_ACQUIRE(p) vtor_spin_acquire_(p)
#  define VTOR_WRITE_TRY_ACQUIRE(p) (_InterlockedCompareExchange((p), 1L, 0L) == 0L)
#  define VTOR_WRITE_RELEASE(p) ((void)_InterlockedExchange((p), 0L))
#elif defined(__GNUC__) || defined(__clang__)
static inline int vtor_spin_acquire_(volatile int *p)
{
    while (__atomic_exchange_n(p, 1, __ATOMIC_ACQUIRE) != 0)
    {
    }
    return 1;
}
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0))
#  define VTOR_WRITE_ACQUIRE(p) vtor_spin_acquire_(p)
#  define VTOR_WRITE_TRY_ACQUIRE(p) (__atomic_exchange_n((p), 1, __ATOMIC_ACQUIRE) == 0)
#  define VTOR_WRITE_RELEASE(p) __atomic_store_n((p), 0, __ATOMIC_RELEASE)
#else
#  include <stdatomic.h>
static inline int vtor_spin_acquire_(volatile int *p)
{
    while (atomic_exchange_explicit((_Atomic int *)p, 1, memory_order_acquire) != 0)
    {
    }
    return 1;
}
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0))
#  define VTOR_WRITE_ACQUIRE(p) vtor_spin_acquire_(p)
#  define VTOR_WRITE_TRY_ACQUIRE(p) (atomic_exchange_explicit((_Atomic int *)(p), 1, memory_order_acquire) == 0)
#  define VTOR_WRITE_RELEASE(p) atomic_store_explicit((_Atomic int *)(p), 0, memory_order_release)
#endif)",
                    {{"msvc", std::string(kMsvcIntrinsics)}});
    case LockStrategy::None:
        // Acquire uses the same exchange as the spin lock but makes a single attempt, so the
        // caller must handle false even for a plain acquire. VTOR_WRITE_TRY_ACQUIRE is defined
        // once after the #endif, as an alias that serves all three compiler arms.
        return Fill(R"(/* Writer lock operations without waiting: acquire is one test-and-set, true
 * when the lock was free. Readers and the writer are expected never to run
 * at the same time; a collision gives VTOR_ERR_BUSY. */
#ifdef _MSC_VER
{msvc}
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0L))
#  define VTOR_WRITE_ACQUIRE(p) (_InterlockedCompareExchange((p), 1L, 0L) == 0L)
#  define VTOR_WRITE_RELEASE(p) ((void)_InterlockedExchange((p), 0L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0))
#  define VTOR_WRITE_ACQUIRE(p) (__atomic_exchange_n((p), 1, __ATOMIC_ACQUIRE) == 0)
#  define VTOR_WRITE_RELEASE(p) __atomic_store_n((p), 0, __ATOMIC_RELEASE)
#else
#  include <stdatomic.h>
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0))
#  define VTOR_WRITE_ACQUIRE(p) (atomic_exchange_explicit((_Atomic int *)(p), 1, memory_order_acquire) == 0)
#  define VTOR_WRITE_RELEASE(p) atomic_store_explicit((_Atomic int *)(p), 0, memory_order_release)
#endif
#define VTOR_WRITE_TRY_ACQUIRE(p) VTOR_WRITE_ACQUIRE(p))",
                    {{"msvc", std::string(kMsvcIntrinsics)}});
    }
    // Reached only for a value outside the four cases, which EmitAtomicHelperMacros does not pass
    // on because LockTypeText has thrown by then. It also gives the function a return on every
    // path.
    return "";
}

// Ends on the #elif line, so it is half of a conditional and kQueryCountersGnuAndC11 must follow
// directly. The counters are uint32_t fields; the cast to volatile long fits because long has 32
// bits under MSVC. VTOR_QUERY_LOAD adds 0, which returns the current value through an interlocked
// operation and leaves the counter unchanged.
constexpr std::string_view kQueryCountersMsvc = R"(#ifdef _MSC_VER
{msvc}
#  define VTOR_QUERY_INC(p) ((void)_InterlockedExchangeAdd((volatile long *)(p), 1L))
#  define VTOR_QUERY_DEC(p) ((void)_InterlockedExchangeAdd((volatile long *)(p), -1L))
#  define VTOR_QUERY_LOAD(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))
#elif defined(__GNUC__) || defined(__clang__))";

// Begins inside a GCC/Clang arm and ends with the matching #endif, so a line that opens this arm
// must come first. The release half of the decrement together with the acquire load means that a
// writer which reads 0 also sees everything the departed readers did before leaving.
constexpr std::string_view kQueryCountersGnuAndC11 = R"(#  define VTOR_QUERY_INC(p) ((void)__atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL))
#  define VTOR_QUERY_DEC(p) ((void)__atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL))
#  define VTOR_QUERY_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#else
#  include <stdatomic.h>
#  define VTOR_QUERY_INC(p) ((void)atomic_fetch_add_explicit((_Atomic uint32_t *)(p), 1U, memory_order_acq_rel))
#  define VTOR_QUERY_DEC(p) ((void)atomic_fetch_sub_explicit((_Atomic uint32_t *)(p), 1U, memory_order_acq_rel))
#  define VTOR_QUERY_LOAD(p) atomic_load_explicit((_Atomic uint32_t *)(p), memory_order_acquire)
#endif)";

// Reader counters: every strategy but pthread (whose targets are never MSVC)
// writes all three compiler arms.
std::string QueryCountersText(LockStrategy s) {
    // Builds the text from an opening part that depends on the strategy and a common tail.
    std::string text = "/* Reader counters of the two snapshots: acquire-release add and subtract, acquire load. */\n";
    // Both branches stop right after a line that opens the GCC/Clang arm: pthread starts the
    // conditional there with #if, the others reach it through #elif after the MSVC arm. Only the
    // second text holds the {msvc} placeholder, so only that one is filled.
    if (s == LockStrategy::Pthread)
        text += "#if defined(__GNUC__) || defined(__clang__)\n";
    else
        text += Fill(kQueryCountersMsvc, {{"msvc", std::string(kMsvcIntrinsics)}}) + "\n";
    // The tail supplies the GCC/Clang bodies, the C11 arm and the #endif for whichever opening was
    // chosen. The string_view needs the explicit conversion because it cannot be added to a
    // std::string directly in C++17.
    return text + std::string(kQueryCountersGnuAndC11);
}

// The release store of the epoch pairs with the acquire load: whatever the writer stored before
// VTOR_SBSEQ_STORE is visible to a reader whose VTOR_SBSEQ_LOAD returns the new value. With a
// relaxed store a reader could see the new epoch but old snapshot contents. VTOR_U32_FETCH_ADD
// returns the value before the addition: on a counter of 5, adding 3 gives 5 and leaves 8.
// VTOR_IO_ACQUIRE takes over the strategy's acquire rule, so under none it yields false at once
// when the lock is held.
constexpr std::string_view kEpochAtomics = R"(/* Publication epoch and counter atomics: acquire load, release store and
 * acquire-release fetch-and-add (giving the previous value). */
#ifdef _MSC_VER
{msvc}
#  define VTOR_SBSEQ_LOAD(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))
#  define VTOR_SBSEQ_STORE(p, v) ((void)_InterlockedExchange((volatile long *)(p), (long)(v)))
#  define VTOR_U32_FETCH_ADD(p, v) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), (long)(v)))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_SBSEQ_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#  define VTOR_SBSEQ_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#  define VTOR_U32_FETCH_ADD(p, v) __atomic_fetch_add((p), (v), __ATOMIC_ACQ_REL)
#else
#  include <stdatomic.h>
#  define VTOR_SBSEQ_LOAD(p) atomic_load_explicit((_Atomic uint32_t *)(p), memory_order_acquire)
#  define VTOR_SBSEQ_STORE(p, v) atomic_store_explicit((_Atomic uint32_t *)(p), (v), memory_order_release)
#  define VTOR_U32_FETCH_ADD(p, v) atomic_fetch_add_explicit((_Atomic uint32_t *)(p), (v), memory_order_acq_rel)
#endif
#define VTOR_IO_ACQUIRE(p) VTOR_WRITE_ACQUIRE(p)
#define VTOR_IO_RELEASE(p) VTOR_WRITE_RELEASE(p)

/* Marks a deliberately unused function or variable. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_UNUSED __attribute__((unused))
#else
#  define VTOR_UNUSED
#endif)";

// Snapshot operations over a mutex and a condition variable; C11 threads and
// POSIX threads differ only in the names of the primitives.
struct CondvarNames {
    // A complete call expression rather than a function name, because the second argument differs:
    // mtx_plain for C11, NULL for POSIX. The (db) in it is the parameter of
    // VTOR_COMMIT_DRAIN_INIT, into whose body the text is pasted.
    const char* MutexInit;
    // Also a complete call, since cnd_init takes one argument and pthread_cond_init takes two.
    const char* CondInit;
    // Bare function name; the template adds the mutex argument. Used for the snapshot lock and
    // again by the last reader before it broadcasts.
    const char* Lock;
    // The value that Lock returns on success, compared with == in the generated macro.
    const char* LockOk;
    // Bare function name, called with the same mutex that Lock took.
    const char* Unlock;
    // Bare function name, called with the condition variable first and the mutex second, an order
    // that both libraries share.
    const char* Wait;
    // Bare function name, called with the condition variable while the mutex is held.
    const char* Broadcast;
};

// The initializers are positional and every member is a const char*, so a swapped pair still
// compiles and only shows up as wrong C in the output. The names commit_drain_mtx and
// commit_drain_cv must match the fields that CommitDrainFieldsText declares.
constexpr CondvarNames kMtxCondvar = {"mtx_init(&(db)->commit_drain_mtx, mtx_plain)",
                                      "cnd_init(&(db)->commit_drain_cv)",
                                      "mtx_lock", "thrd_success", "mtx_unlock", "cnd_wait", "cnd_broadcast"};
// Same positional order as above. LockOk is "0" because pthread_mutex_lock returns 0 on success.
constexpr CondvarNames kPthreadCondvar = {"pthread_mutex_init(&(db)->commit_drain_mtx, NULL)",
                                          "pthread_cond_init(&(db)->commit_drain_cv, NULL)",
                                          "pthread_mutex_lock", "0", "pthread_mutex_unlock",
                                          "pthread_cond_wait", "pthread_cond_broadcast"};

// Produces the five snapshot macros for either thread library. VTOR_QUERY_DEC_SIG uses
// VTOR_QUERY_FETCH_DEC_, which this text does not define; the callers in SnapshotOpsText put that
// definition in front.
std::string CondvarSnapshotOps(const CondvarNames& n) {
    // VTOR_SNAPSHOT_WAIT_DRAIN must be used with the snapshot lock held: the wait gives up the
    // mutex while asleep and holds it again on return. The while loop rechecks the count because a
    // condition variable may wake without a broadcast. With two readers, the first to leave gets 2
    // from the fetch-and-subtract and does nothing; the second gets 1, takes the mutex and
    // broadcasts. The writer holds the mutex from its check until it sleeps, so that broadcast
    // cannot fall between the two.
    return Fill(R"(#define VTOR_COMMIT_DRAIN_INIT(db) \
    do \
    { \
        (void){mutex_init}; \
        (void){cond_init}; \
    } while (0)
#define VTOR_SNAPSHOT_LOCK(db) ({lock}(&(db)->commit_drain_mtx) == {ok})
#define VTOR_SNAPSHOT_UNLOCK(db) ((void){unlock}(&(db)->commit_drain_mtx))
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        while (VTOR_QUERY_LOAD(qcp) != 0U) \
        { \
            (void){wait}(&(db)->commit_drain_cv, &(db)->commit_drain_mtx); \
        } \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) \
    do \
    { \
        if (VTOR_QUERY_FETCH_DEC_(qcp) == 1U && {lock}(&(db)->commit_drain_mtx) == {ok}) \
        { \
            (void){broadcast}(&(db)->commit_drain_cv); \
            (void){unlock}(&(db)->commit_drain_mtx); \
        } \
    } while (0))",
                {{"mutex_init", n.MutexInit},
                 {"cond_init", n.CondInit},
                 {"lock", n.Lock},
                 {"ok", n.LockOk},
                 {"unlock", n.Unlock},
                 {"wait", n.Wait},
                 {"broadcast", n.Broadcast}});
}

// The snapshot operations of each strategy (inside the commit-drain block).
std::string SnapshotOpsText(LockStrategy s) {
    // Contract of every case: define VTOR_COMMIT_DRAIN_INIT, VTOR_SNAPSHOT_LOCK,
    // VTOR_SNAPSHOT_UNLOCK, VTOR_SNAPSHOT_WAIT_DRAIN and VTOR_QUERY_DEC_SIG with the same
    // parameters, so that the C using them reads alike under each strategy. The handle fields they
    // touch come from the matching case of CommitDrainFieldsText.
    switch (s) {
    case LockStrategy::Mtx:
        // Two passes of Fill run over part of this text. CondvarSnapshotOps has already replaced
        // the thread-library names when the string is joined, and the outer call then replaces
        // {msvc} in the whole. A placeholder name added to one template must therefore not be
        // reused with another meaning in the other.
        return Fill(R"(/* Snapshot lock: a mutex; a writer waiting for a snapshot's readers to
 * leave sleeps on the condition variable. The reader that brings a count to
 * 0 (one atomic fetch-and-subtract, so exactly one of several leaving at
 * once) broadcasts under the mutex, so no wake-up is lost. */
#ifdef _MSC_VER
{msvc}
#  define VTOR_QUERY_FETCH_DEC_(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), -1L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_QUERY_FETCH_DEC_(p) __atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)
#else
#  include <stdatomic.h>
#  define VTOR_QUERY_FETCH_DEC_(p) atomic_fetch_sub_explicit((_Atomic uint32_t *)(p), 1U, memory_order_acq_rel)
#endif
)" + CondvarSnapshotOps(kMtxCondvar),
                    {{"msvc", std::string(kMsvcIntrinsics)}});
    case LockStrategy::Pthread:
        // Needs no outer Fill, since this text has no MSVC arm; the placeholders of the
        // condition-variable part are replaced inside CondvarSnapshotOps.
        return R"(/* Snapshot lock: a POSIX mutex; a writer waiting for a snapshot's readers
 * to leave sleeps on the condition variable. The reader that brings a count
 * to 0 (one atomic fetch-and-subtract) broadcasts under the mutex, so no
 * wake-up is lost. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_QUERY_FETCH_DEC_(p) __atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)
#else
#  include <stdatomic.h>
#  define VTOR_QUERY_FETCH_DEC_(p) atomic_fetch_sub_explicit((_Atomic uint32_t *)(p), 1U, memory_order_acq_rel)
#endif
)" + CondvarSnapshotOps(kPthreadCondvar);
    case LockStrategy::Spin:
        // The drain loop polls, so VTOR_QUERY_DEC_SIG is a plain decrement with nothing to signal.
        // Releasing the lock between checks gives threads that want to enter a snapshot a chance
        // to take it; holding it throughout would stall them until the drain ended. As in the
        // condition-variable version, the caller holds the lock before and after the wait. The
        // lock itself is the same exchange loop as the writer's spin lock, but on the separate
        // snapshot_spin field.
        return Fill(R"(/* Snapshot lock: a spin lock (always acquired). A writer waiting for a
 * snapshot's readers to leave releases and retakes the lock between checks. */
#ifdef _MSC_VER
{msvc}
static inline int vtor_snapshot_spin_acquire_(volatile long *p)
{
    while (_InterlockedCompareExchange(p, 1L, 0L) != 0L)
    {
    }
    return 1;
}
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0L))
#  define VTOR_SNAPSHOT_LOCK(db) vtor_snapshot_spin_acquire_(&(db)->snapshot_spin)
#  define VTOR_SNAPSHOT_UNLOCK(db) ((void)_InterlockedExchange(&(db)->snapshot_spin, 0L))
#elif defined(__GNUC__) || defined(__clang__)
static inline int vtor_snapshot_spin_acquire_(volatile int *p)
{
    while (__atomic_exchange_n(p, 1, __ATOMIC_ACQUIRE) != 0)
    {
    }
    return 1;
}
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0))
#  define VTOR_SNAPSHOT_LOCK(db) vtor_snapshot_spin_acquire_(&(db)->snapshot_spin)
#  define VTOR_SNAPSHOT_UNLOCK(db) __atomic_store_n(&(db)->snapshot_spin, 0, __ATOMIC_RELEASE)
#else
#  include <stdatomic.h>
static inline int vtor_snapshot_spin_acquire_(volatile int *p)
{
    while (atomic_exchange_explicit((_Atomic int *)p, 1, memory_order_acquire) != 0)
    {
    }
    return 1;
}
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0))
#  define VTOR_SNAPSHOT_LOCK(db) vtor_snapshot_spin_acquire_(&(db)->snapshot_spin)
#  define VTOR_SNAPSHOT_UNLOCK(db) atomic_store_explicit((_Atomic int *)&(db)->snapshot_spin, 0, memory_order_release)
#endif
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        while (VTOR_QUERY_LOAD(qcp) != 0U) \
        { \
            VTOR_SNAPSHOT_UNLOCK(db); \
            (void)VTOR_SNAPSHOT_LOCK(db); \
        } \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) VTOR_QUERY_DEC((qcp)))",
                    {{"msvc", std::string(kMsvcIntrinsics)}});
    case LockStrategy::None:
        // VTOR_SNAPSHOT_LOCK makes one attempt, so its result has to be checked.
        // VTOR_SNAPSHOT_WAIT_DRAIN returns at once whatever the count is; the casts to void only
        // mark its two arguments as used. It is correct only while the caller keeps readers and
        // the writer from overlapping, which is the condition for choosing this strategy.
        return Fill(R"(/* Snapshot lock without waiting: one test-and-set, false when it is held.
 * Readers and the writer are expected never to overlap, so nothing waits for
 * readers to drain. */
#ifdef _MSC_VER
{msvc}
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0L))
#  define VTOR_SNAPSHOT_LOCK(db) (_InterlockedCompareExchange(&(db)->snapshot_spin, 1L, 0L) == 0L)
#  define VTOR_SNAPSHOT_UNLOCK(db) ((void)_InterlockedExchange(&(db)->snapshot_spin, 0L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0))
#  define VTOR_SNAPSHOT_LOCK(db) (__atomic_exchange_n(&(db)->snapshot_spin, 1, __ATOMIC_ACQUIRE) == 0)
#  define VTOR_SNAPSHOT_UNLOCK(db) __atomic_store_n(&(db)->snapshot_spin, 0, __ATOMIC_RELEASE)
#else
#  include <stdatomic.h>
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0))
#  define VTOR_SNAPSHOT_LOCK(db) \
    (atomic_exchange_explicit((_Atomic int *)&(db)->snapshot_spin, 1, memory_order_acquire) == 0)
#  define VTOR_SNAPSHOT_UNLOCK(db) atomic_store_explicit((_Atomic int *)&(db)->snapshot_spin, 0, memory_order_release)
#endif
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        (void)(db); \
        (void)(qcp); \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) VTOR_QUERY_DEC((qcp)))",
                    {{"msvc", std::string(kMsvcIntrinsics)}});
    }
    // Reached only for a value outside the four cases; the switch returns for each of them.
    return "";
}

// Chooses the fields that vtor_db_t receives through VTOR_COMMIT_DRAIN_FIELDS. The choice must
// agree with SnapshotOpsText, whose macros access these fields by name.
std::string CommitDrainFieldsText(LockStrategy s) {
    switch (s) {
    case LockStrategy::Mtx:
        // Each declaration in the macro ends in its own semicolon, because the use in
        // kDbHandleTail has none. Both stand on one line so that the macro needs no continuation.
        return R"(/* Snapshot-lock fields that this strategy adds to vtor_db_t. */
#define VTOR_COMMIT_DRAIN_FIELDS mtx_t commit_drain_mtx; cnd_t commit_drain_cv;)";
    case LockStrategy::Pthread:
        // Same names as in the C11 case with POSIX types, which is what allows CondvarSnapshotOps
        // to serve both.
        return R"(/* Snapshot-lock fields that this strategy adds to vtor_db_t. */
#define VTOR_COMMIT_DRAIN_FIELDS pthread_mutex_t commit_drain_mtx; pthread_cond_t commit_drain_cv;)";
    case LockStrategy::Spin:
    case LockStrategy::None:
        break;
    }
    // Spin and none share this single flag. Its type follows the compiler as the writer lock's
    // does: long for the _Interlocked functions, int for the others.
    return R"(/* Snapshot-lock field that this strategy adds to vtor_db_t. */
#ifdef _MSC_VER
#define VTOR_COMMIT_DRAIN_FIELDS volatile long snapshot_spin;
#else
#define VTOR_COMMIT_DRAIN_FIELDS volatile int snapshot_spin;
#endif)";
}

// Must be the last text of EmitAtomicHelperMacros, because its final line closes the #ifndef that
// LockTypeText opened. An application that defines VTOR_WRITER_LOCK_T_DEFINED skips this part too
// and has to supply VTOR_ALIGN_8 itself, since the handle uses it. The MSVC form silences warning
// 4324, which reports padding caused by an alignment specifier. With another compiler the macro
// expands to nothing, and the buffers get only their natural alignment.
constexpr std::string_view kAlign8 = R"(/* 8-byte alignment of the handle's block buffers. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_ALIGN_8 __attribute__((aligned(8)))
#elif defined(_MSC_VER)
#  define VTOR_ALIGN_8 __pragma(warning(suppress:4324)) __declspec(align(8))
#else
#  define VTOR_ALIGN_8
#endif

#endif /* VTOR_WRITER_LOCK_T_DEFINED */)";

} // namespace

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

std::string RuntimeEmitter::EmitHeaderInternal() {
    // Comes first because the sections below use the fixed-width integers, bool and size_t.
    Writer.Lines("#include <stdint.h>\n#include <stdbool.h>\n#include <stddef.h>\n");
    Writer.Blank();
    // The four sections follow the order of their C dependencies. This one defines
    // vtor_disk_block_id_t, which the superblock struct in the next one uses.
    EmitBlockTypes();
    // Defines vtor_superblock_t and vtor_marker_stack_t ahead of the iterators and the handle,
    // which contain or point to them.
    EmitWalTypes();
    // The handle written here needs the lock type, the thread id type, the drain fields and
    // VTOR_ALIGN_8. EmitAtomicHelperMacros supplies them through the writer it is given and is not
    // called by this driver, so its text must precede this header text when the C is compiled.
    EmitDbTypes();
    // Last, since the prototypes take vtor_db_t, vtor_txn_t and vtor_txn_fn from the section
    // before.
    EmitPublicApi();
    // Neither driver resets Writer itself, and both append to it. Using a separate RuntimeEmitter
    // for the header and for the source keeps the two texts apart.
    return Writer.ToString();
}

std::string RuntimeEmitter::EmitSourceInternal() {
    // Each part calls the ones above it by name; the forward declarations of
    // the prologue cover the calls that go the other way.
    for (const char* part : kRuntimeSourceParts) RuntimeTemplate::Write(Writer, part);
    // Also writes the lookup and scan parts at its end, so EmitBetreeLookup and EmitBetreeScan
    // must not be called again here; a second call would define the same C functions twice.
    EmitBetreeImpl();
    // The order of these calls is the order of the text in vtor_runtime.c. Moving one can leave a
    // C function used before it is declared, unless a forward declaration covers it.
    EmitSuperblockImpl();
    EmitTransactionImpl();
    EmitDerivedIndexRepairHelpers();
    EmitQuery();
    EmitInitAndRecovery();
    // Returns the text gathered in Writer by the template loop and the calls above.
    return Writer.ToString();
}

// ---------------------------------------------------------------------------
// Section writers
// ---------------------------------------------------------------------------

void RuntimeEmitter::EmitBlockTypes() {
    // The width is computed from the configuration at generation time and becomes a fixed C type,
    // so generated code built for one width does not match a superblock packed with another.
    const DiskBlockIdLayout layout = RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(Config);
    std::string idType;
    // Maps the byte width to the C type of the same size: a layout of 4 bytes yields "typedef
    // uint32_t vtor_disk_block_id_t;". The unit is bytes, not bits.
    switch (layout.Bytes) {
    case 2: idType = "uint16_t"; break;
    case 4: idType = "uint32_t"; break;
    case 8: idType = "uint64_t"; break;
    default:
        // Thrown before this section writes anything. When called through EmitHeaderInternal, the
        // standard includes are already in Writer by then, so the emitter should be discarded
        // after the exception.
        throw InvalidOperationError("Unsupported VTOR_DISK_BLOCK_ID_BYTES value " + std::to_string(layout.Bytes) +
                                    "; expected 2, 4, or 8.");
    }
    // The only text in this section with a placeholder, hence the only one that goes through Fill.
    Writer.Lines(Fill(kBlockTypesDetail, {{"id_type", idType}}));
    // Written directly, so the braces of its C functions and enum are never looked at as
    // placeholders.
    Writer.Lines(kBlockTypesInternal);
}

// Writes the superblock constants and types. It has to run after EmitBlockTypes, because
// vtor_superblock_t has members of type vtor_disk_block_id_t. Neither text depends on Config here;
// sizes are left to C macros that the C compiler evaluates.
void RuntimeEmitter::EmitWalTypes() {
    // These constants sit under VTOR_INTERNAL and the structures below under VTOR_DETAIL, so a
    // unit can see the superblock layout without the runtime's own tuning constants.
    Writer.Lines(kWalTypesInternal);
    Writer.Lines(kWalTypesDetail);
}

// Assembles the iterator types and the handle from several constants. From kIteratorTypes onwards
// the pieces are not complete C by themselves: only the whole sequence balances the struct braces
// and the VTOR_DETAIL conditional.
void RuntimeEmitter::EmitDbTypes() {
    // Complete with its own guard, so it must be written before the VTOR_DETAIL block opens;
    // inside that block its constants would also depend on VTOR_DETAIL.
    Writer.Lines(kDbTypesInternal);
    // The detail block opened here is closed at the end of the handle text.
    Writer.Lines(kIteratorTypes);
    // Follows the iterators because the handle embeds vtor_raw_iter_t and vtor_prefix_iter_t by
    // value, which needs their full definitions.
    Writer.Lines(kDbHandleHead);
    // The two guards land between in_corruption_fn_ and touched_blocks and move the fields behind
    // them. Every C unit that shares a vtor_db_t must therefore be built from output generated
    // with the same InternalAsserts setting.
    if (Config.InternalAsserts) Writer.Lines(kDbGuards);
    // Closes the struct and the VTOR_DETAIL conditional. Nothing may be written between the head
    // and this text except field declarations.
    Writer.Lines(kDbHandleTail);
}

// Writes the documented prototypes without a guard and then two VTOR_INTERNAL blocks: the one that
// kRepairDeleteRowDecl carries itself, and one opened and closed by this method.
void RuntimeEmitter::EmitPublicApi() {
    Writer.Lines(kPublicApi);
    Writer.Blank();
    Writer.Lines(kRepairDeleteRowDecl);
    // Opens the block that the last line of this method closes; the two constants written in
    // between have no guard of their own.
    Writer.Line("#ifdef VTOR_INTERNAL");
    // Uses the same switch as the guard fields in EmitDbTypes, so the probes are declared only in
    // output whose handle has those fields.
    if (Config.InternalAsserts) {
        Writer.Lines(kDebugDecls);
        Writer.Blank();
    }
    Writer.Lines(kInternalDecls);
    Writer.Blank();
    // Pairs with the #ifdef written above. A declaration added after this line would be visible to
    // applications.
    Writer.Line("#endif /* VTOR_INTERNAL */");
}

// Static and given its writer, so it can be used without a RuntimeEmitter and does not touch the
// member Writer. The output is nested conditionals: an outer #ifndef VTOR_WRITER_LOCK_T_DEFINED
// around everything, and inside it separate VTOR_INTERNAL blocks for the operations. The calls
// must keep this order, because the outer conditional is opened by the first text and closed by
// the last.
void RuntimeEmitter::EmitAtomicHelperMacros(CodeWriter& writer, LockStrategy strategy) {
    // Opens the outer conditional, and is also where an unknown strategy is rejected through
    // StrategyName.
    writer.Lines(LockTypeText(strategy));
    writer.Blank();
    // Stays outside VTOR_INTERNAL because vtor_db_t, visible under VTOR_DETAIL, has a field of
    // type vtor_thread_id_t.
    writer.Lines(ThreadIdText(strategy));
    writer.Blank();
    // The lock operations are hidden from code that does not define VTOR_INTERNAL. The second
    // macro makes sure they are defined once per unit, which matters because the spin version
    // contains a function and not only macros.
    writer.Lines("#ifdef VTOR_INTERNAL\n#ifndef VTOR_LOCK_OPS_DEFINED_\n#define VTOR_LOCK_OPS_DEFINED_");
    writer.Lines(LockOpsText(strategy));
    writer.Blank();
    // Defines VTOR_QUERY_LOAD and VTOR_QUERY_DEC, which the snapshot macros written by
    // EmitCommitDrainMacros expand to.
    writer.Lines(QueryCountersText(strategy));
    writer.Blank();
    // Filled at the moment of writing, since the constant holds the {msvc} placeholder. Its
    // VTOR_IO_ macros refer to the writer-lock macros written just above.
    writer.Lines(Fill(kEpochAtomics, {{"msvc", std::string(kMsvcIntrinsics)}}));
    // Closes the two conditionals opened before the lock operations, innermost first. The outer
    // VTOR_WRITER_LOCK_T_DEFINED conditional remains open.
    writer.Lines("#endif /* VTOR_LOCK_OPS_DEFINED_ */\n\n#endif /* VTOR_INTERNAL */");
    // Runs after the VTOR_INTERNAL block is closed, because its first part, the drain fields, must
    // be visible wherever the handle is defined.
    EmitCommitDrainMacros(writer, strategy);
    writer.Lines(kAlign8);
}

// Writes the snapshot part in two layers: the handle fields for everyone who sees vtor_db_t, then
// the operations for the runtime only. Both come from the same strategy value, which keeps the
// field names and the macros that use them in step.
void RuntimeEmitter::EmitCommitDrainMacros(CodeWriter& writer, LockStrategy strategy) {
    // Written before the VTOR_INTERNAL guard opens. Behind that guard, a unit with only
    // VTOR_DETAIL would meet VTOR_COMMIT_DRAIN_FIELDS in the struct as an undefined name.
    writer.Lines(CommitDrainFieldsText(strategy));
    writer.Blank();
    // Has its own once-only macro, separate from the one around the lock operations, because the
    // spin version defines a function here as well.
    writer.Lines("#ifdef VTOR_INTERNAL\n#ifndef VTOR_COMMIT_DRAIN_OPS_DEFINED_\n#define VTOR_COMMIT_DRAIN_OPS_DEFINED_");
    // The epoch only needs to change parity to switch snapshots: 4 & 1 selects committed_sb[0],
    // and after adding one, 5 & 1 selects committed_sb[1]. The slot not selected is the one a
    // writer can fill next, once the readers counted for it have left.
    writer.Lines(R"(/* The snapshot that readers enter now: the low bit of the epoch selects it. */
#define VTOR_COMMITTED_SB(db) (&(db)->committed_sb[(db)->commit_epoch & 1U]))");
    // These macros take the query counter pointer as an argument, so the caller chooses which of
    // the two snapshots to wait for or leave.
    writer.Lines(SnapshotOpsText(strategy));
    writer.Lines("#endif /* VTOR_COMMIT_DRAIN_OPS_DEFINED_ */\n\n#endif /* VTOR_INTERNAL */");
}

} // namespace vantorel
