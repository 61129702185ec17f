/*
 * Checks the C text of the runtime header and source by looking for exact fragments in it. The
 * rendering helpers build the text for a configuration and then resolve its #if blocks, so a test
 * sees the branches that this configuration selects. Header tests cut the result into Public,
 * Detail and Internal with EmittedFile::SplitSections and check where a declaration sits as well
 * as how it is worded. Sequences go through ExpectInOrder, and option tests render more than one
 * setting and compare the results.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli/TestSupport.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "core/model/Errors.hpp"
#include "emit/driver/CEmitter.hpp"
#include "emit/ConfigIfs.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// Lets multi-line fragments be written with plain \n. Tests that match across a line end or
// compare whole passages depend on it.
std::string Lf(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// The defaults describe 4096 device blocks of 4096 bytes each. The configuration is returned by
// value, so a test can change one option and render again without affecting others. Options not
// set here keep the defaults of GeneratorConfig, and the tests for output without assertions rely
// on InternalAsserts being off among them.
GeneratorConfig Config(int64_t blockCount = 4096, int32_t blockSize = 4096) {
    GeneratorConfig c;
    c.BlockCount = blockCount;
    c.BlockSize = blockSize;
    c.CacheSize = 4 * 4096;
    c.SchemaVersion = 1;
    c.SchemaChecksum = "0123456789abcdef";
    return c;
}

// The texts as the C compiler sees them for the configuration: the #if
// blocks on the option macros resolved.
test::ConfigChoice Choice(const GeneratorConfig& config) {
    // The values are positional: page programming, internal assertions, lock strategy. Page
    // programming counts as selected as soon as a page size above zero is configured. The literal
    // choices further down use the same order.
    return {config.ProgramPageSize > 0, config.InternalAsserts, config.LockStrategy};
}

// Renders the header with all three sections still in one string. Callers split it themselves,
// because the section markers are not among the conditionals on option macros that are resolved
// here.
std::string HeaderText(const GeneratorConfig& config, const std::vector<TableDef>& tables = {}) {
    RuntimeEmitter e(tables, config, false);
    return test::ResolveConfigIfs(e.EmitHeaderInternal(), Choice(config));
}

// Renders the runtime source without any tables, so the tests on it cover only text that does not
// depend on a schema.
std::string SourceText(const GeneratorConfig& config) {
    RuntimeEmitter e({}, config, false);
    return Lf(test::ResolveConfigIfs(e.EmitSourceInternal(), Choice(config)));
}

// EmitLockMacros is not told the strategy, so its text has to carry the variants for all of them;
// the choice passed to ResolveConfigIfs picks one. The other two options are held at false, which
// leaves the lock strategy as the only difference between two results.
std::string Macros(LockStrategy s) {
    CodeWriter w;
    RuntimeEmitter::EmitLockMacros(w);
    return test::ResolveConfigIfs(w.ToString(), {false, false, s});
}

// Positions of items must rise through the text.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& items) {
    size_t pos = 0;
    for (const auto& item : items) {
        size_t at = text.find(item, pos);
        // ASSERT_NE returns from this helper only, not from the test that called it. The first
        // missing item ends the list, since later positions would mean nothing without it, and the
        // test then goes on with its next statement.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << item;
        // Continuing behind the match means that two equal items need two occurrences, and that an
        // item cannot be found inside the one before it.
        pos = at + item.size();
    }
}

// The macro test loops over this list, so a new strategy has to be added here to be checked.
const LockStrategy kAllLocks[] = {LockStrategy::None, LockStrategy::Mtx, LockStrategy::Pthread, LockStrategy::Spin};

// Only labels failure messages. The switch has no default, so a compiler can warn about a strategy
// without a name; the return at the end covers values outside the enumeration.
std::string LockName(LockStrategy s) {
    switch (s) {
    case LockStrategy::None: return "none";
    case LockStrategy::Mtx: return "mtx";
    case LockStrategy::Pthread: return "pthread";
    case LockStrategy::Spin: return "spin";
    }
    return "?";
}

} // namespace

// --- block and superblock types ---------------------------------------------

TEST(RuntimeEmitterHeader, DiskBlockIdTypeFollowsTheLogicalBlockCount) {
    struct Case {
        int64_t Blocks;
        const char* Type;
    };
    // The two large counts lie on either side of the switch in width: 65535 blocks still use
    // uint16_t, and 65536 is the first count to need uint32_t. The third case is a small device
    // well inside the narrow range.
    for (const auto& c : {Case{65535, "uint16_t"}, Case{65536, "uint32_t"}, Case{100, "uint16_t"}}) {
        auto sections = EmittedFile::SplitSections(HeaderText(Config(c.Blocks)));
        EXPECT_NE(sections.Detail.find(std::string("typedef ") + c.Type + " vtor_disk_block_id_t;"), std::string::npos)
            << c.Blocks;
    }
    // 1024-byte device blocks: four per logical block.
    auto sections = EmittedFile::SplitSections(HeaderText(Config(4 * 65536, 1024)));
    // 4 * 65536 device blocks of 1024 bytes make 65536 logical blocks of 4096 bytes, the same
    // count as the wide case above. The number of logical blocks sets the type, not the raw device
    // count.
    EXPECT_NE(sections.Detail.find("typedef uint32_t vtor_disk_block_id_t;"), std::string::npos);
}

TEST(RuntimeEmitterHeader, EveryRuntimeTypeIsInTheDetailOrInternalSection) {
    // One rendering serves all checks of this test. A type found in Detail and a helper found in
    // Internal are looked up in their own section, so an item that moves to another section fails
    // even though the header as a whole still contains it.
    auto s = EmittedFile::SplitSections(HeaderText(Config()));
    for (const char* type :
         {"vtor_disk_block_id_t;", "} vtor_marker_stack_t;", "} vtor_superblock_t;", "} vtor_metadata_record_t;",
          "} vtor_raw_iter_t;", "} vtor_prefix_iter_t;", "} vtor_range_iter_t;", "} vtor_repair_pending_delete_t;",
          "} vtor_db_t;", "} vtor_txn_t;", "(*vtor_txn_fn)(vtor_txn_t *txn, void *user_ctx);", "} vtor_writer_ctx_t;",
          "#define VTOR_SB_DISK_BYTES", "vtor_static_assert_sb_disk_fits_record_", "#define VTOR_RAW_SCAN_BATCH_SIZE 16U"})
        EXPECT_NE(s.Detail.find(type), std::string::npos) << type;
    for (const char* item :
         {"#define VTOR_RECOVER_BLOCK_GROUPS_PER_CALL 8U", "#define VTOR_REPAIR_PHASE_DONE 5U", "} vtor_msg_type_t;",
          "VTOR_MSG_INSERT_OVF = 0x04", "#define VTOR_KEY_ENC_I64(v)",
          "#define VTOR_RECLAIM_LAG 1U", "#define VTOR_SB_DISK_FORMAT_VERSION 7U",
          "#define VTOR_SEQ_RESERVATION_BATCH 1024U", "#define VTOR_RAW_VAL_OVF 2U",
          "vtor_status_t vtor_repair_delete_row_(vtor_db_t *db, vtor_table_id_t table_id, const uint8_t *key, uint8_t "
          "klen);",
          "void vtor_enqueue_derived_rebuild_(vtor_db_t *db, uint16_t root_sb_offset);"})
        EXPECT_NE(s.Internal.find(item), std::string::npos) << item;
    // vtor.h gets only the includes and the public API.
    EXPECT_EQ(s.Public.find("typedef"), std::string::npos);
    // Together with the line before, this keeps every type definition and macro out of the public
    // section, whatever its name. A new public type or constant would have to go elsewhere or
    // change this rule.
    EXPECT_EQ(s.Public.find("#define"), std::string::npos);
    ExpectInOrder(s.Public, {"#include <stdint.h>", "#include <stdbool.h>", "#include <stddef.h>",
                             "vtor_status_t vtor_init(", "vtor_status_t vtor_format(",
                             "vtor_status_t vtor_transaction_write(", "vtor_status_t vtor_transaction_read(",
                             "uint64_t vtor_free_blocks(const vtor_db_t *db);",
                             "uint64_t vtor_used_blocks(const vtor_db_t *db);",
                             "uint64_t vtor_free_bytes(const vtor_db_t *db);",
                             "uint64_t vtor_used_bytes(const vtor_db_t *db);",
                             "vtor_status_t vtor_repair_full(vtor_db_t *db);",
                             "vtor_status_t vtor_repair_step(vtor_db_t *db);"});
}

// The encodings make keys sort correctly when compared byte by byte. Signed values first get their
// sign bit flipped: for an int8_t, -1 is 0xFF and becomes 0x7F, while 0 becomes 0x80, so -1 sorts
// before 0. Wider values are also put in big-endian order, so that the most significant byte is
// compared first. Decoding undoes the two steps in reverse, byte order first and then the sign
// bit. Unsigned values need the byte order only.
TEST(RuntimeEmitterHeader, KeyCodecsAreWrittenAsGiven) {
    // Works on LF text like the other tests that compare generated lines literally; the spacing
    // inside the macros is part of the match, as in the double space before ^ in VTOR_KEY_ENC_I8.
    auto s = Lf(EmittedFile::SplitSections(HeaderText(Config())).Internal);
    for (const char* line : {
             "#define VTOR_KEY_ENC_I8(v) ((int8_t)((uint8_t)(v)  ^ (uint8_t)0x80U))",
             "#define VTOR_KEY_DEC_I16(v) ((int16_t)(vtor_key_from_be16_((uint16_t)(v)) ^ (uint16_t)0x8000U))",
             "#define VTOR_KEY_ENC_I32(v) ((int32_t)vtor_key_be32_((uint32_t)((uint32_t)(v) ^ 0x80000000U)))",
             "#define VTOR_KEY_ENC_U64(v) (vtor_key_be64_((uint64_t)(v)))",
             "static inline uint16_t vtor_key_be16_(uint16_t v)",
             "static inline uint64_t vtor_key_from_be64_(uint64_t v)",
         })
        EXPECT_NE(s.find(line), std::string::npos) << line;
    // The codecs depend on no host byte order, so no byte swap is left.
    EXPECT_EQ(s.find("bswap"), std::string::npos);
    EXPECT_EQ(s.find("BSWAP"), std::string::npos);
}

TEST(RuntimeEmitterHeader, SuperblockFieldsInOrder) {
    auto s = EmittedFile::SplitSections(HeaderText(Config())).Detail;
    // Only the relative order is pinned, so a new field between two listed ones passes, while
    // moving a listed field fails. The array sizes are matched as macro names and not as numbers,
    // which keeps the list independent of the configuration.
    ExpectInOrder(s, {"uint64_t commit_seq;", "uint64_t seq_floor;", "vtor_disk_block_id_t alloc_cursor;",
                      "uint32_t table_count;", "vtor_block_ref_t table_roots[VTOR_SB_TABLE_CAPACITY];",
                      "uint64_t table_next_id[VTOR_SB_TABLE_CAPACITY];",
                      "vtor_block_ref_t index_roots[VTOR_SB_INDEX_CAPACITY];",
                      "vtor_block_ref_t fk_roots[VTOR_SB_FK_CAPACITY];", "uint32_t schema_version;",
                      "uint32_t schema_checksum;", "uint64_t bad_block_chain_head;", "uint64_t database_id;",
                      "vtor_disk_block_id_t bitmap_chunk_refs[VTOR_BITMAP_CHUNK_COUNT];",
                      "vtor_marker_stack_t marker_stacks[VTOR_MARKER_STACK_COUNT];", "uint8_t marker_stacks_count;",
                      "uint32_t crc;", "} vtor_superblock_t;"});
}

// --- database handle -----------------------------------------------------------

TEST(RuntimeEmitterHeader, InternalAssertsChangeTheHandleOnlyByTheTwoGuards) {
    // Renders the template of the handle directly, without RuntimeEmitter, so the assertion option
    // is the only thing that differs between the two texts.
    auto db = [](bool asserts) {
        return Lf(test::ResolveConfigIfs(RuntimeTemplate::Render("runtime/db_types.h"),
                                         {false, asserts, LockStrategy::None}));
    };
    std::string with = db(true), without = db(false);
    const std::string guards = "    /* Concurrency guards of the internal assertions. */\n"
                               "    volatile uint32_t writer_guard_;\n"
                               "    volatile uint32_t sb_publish_guard_;\n";
    size_t at = with.find(guards);
    // Must hold before the cut below: with npos as the position, the second substr would start at
    // a meaningless offset.
    ASSERT_NE(at, std::string::npos);
    // Cutting the guard fields out of one text must give the other, character for character. This
    // catches any further difference, such as a field that is moved or a comment that changes with
    // the option.
    EXPECT_EQ(with.substr(0, at) + with.substr(at + guards.size()), without);
    EXPECT_EQ(without.find("_guard_"), std::string::npos);
}

TEST(RuntimeEmitterHeader, HandleFieldsInOrder) {
    auto s = EmittedFile::SplitSections(HeaderText(Config())).Detail;
    // The search begins at the first field of the handle because the superblock type uses some of
    // the same field names; bad_block_chain_head, for one, occurs in both. Starting at the top of
    // the section could match the wrong struct and then report later fields as out of order.
    size_t start = s.find("vtor_read_block_fn read_fn;");
    ASSERT_NE(start, std::string::npos);
    // The small fields first, then the cache, the working buffers and the
    // large arrays.
    ExpectInOrder(s.substr(start),
                  {"read_fn;", "erase_fn;", "write_fn;", "void *io_ctx;", "vtor_superblock_t superblock;",
                   "vtor_superblock_t sb_baseline;", "vtor_sb_blocks_state_t sb_blocks_state;",
                   "vtor_writer_lock_t writer_lock;", "vtor_writer_lock_t io_lock;", "bool active_writer_;",
                   "vtor_thread_id_t writer_owner_;", "bool in_corruption_fn_;", "uint16_t touched_blocks_count;",
                   "bool touched_overflowed;", "uint8_t marker_stacks_pending_count;",
                   "volatile uint32_t query_count[2];", "volatile uint32_t commit_epoch;",
                   "    VTOR_COMMIT_DRAIN_FIELDS\n", "uint64_t repair_cursor;",
                   "uint8_t repair_phase; /* VTOR_REPAIR_PHASE_* -- see #defines above */",
                   "uint16_t repair_walk_root_sb_offset;", "uint16_t repair_walk_table_idx;",
                   "uint8_t repair_walk_depth;", "repair_walk_path[VTOR_BETREE_MAX_DEPTH];",
                   "repair_walk_next_pivot_idx[", "repair_walk_taken_pivot_idx[",
                   "volatile uint8_t derived_rebuild_pending_index[VTOR_SB_INDEX_CAPACITY];",
                   "volatile uint8_t derived_rebuild_pending_fk[VTOR_SB_FK_CAPACITY];",
                   "repair_rebuild_offsets[VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY];",
                   "repair_rebuild_count;", "repair_rebuild_idx;", "repair_drain_idx_cursor;",
                   "repair_drain_fk_cursor;", "repair_walk_leaf_record_idx;", "repair_walk_prev_pivot_klen_[",
                   "repair_verify_table_idx;", "repair_verify_last_key[", "repair_verify_last_kl;",
                   "uint64_t seq_high_water;",
                   "void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id,",
                   "bool using_reserve;", "uint32_t rng_state;", "uint64_t bad_block_chain_head;",
                   "uint32_t bad_block_chain_head_next;", "uint64_t last_drain_seq;",
                   "uint32_t debug_last_full_site;", "uint32_t debug_subtree_growths;", "uint32_t init_magic;", "uint32_t betree_keys_used_;",
                   "uint32_t betree_emptied_count_;", "uint32_t betree_memo_clock_;",
                   "uint32_t repair_pending_delete_count_;",
                   "const vtor_repair_pending_delete_t *repair_delete_finding_;", "uint32_t known_corrupt_count_;",
                   "bool retire_pending_remap_;", "vtor_rcache_t rcache;",
                   "VTOR_ALIGN_8 uint8_t betree_work_buf_[VTOR_BETREE_WORK_ROWS][VTOR_BLOCK_SIZE];",
                   "VTOR_ALIGN_8 uint8_t betree_compact_entries_buf_[VTOR_LEAF_COMPACT_ENTRIES_BYTES];",
                   "uint64_t betree_ovf_visited_[VTOR_MAX_OVF_CHAIN_LEN];",
                   "VTOR_ALIGN_8 uint8_t bb_pages_[VTOR_BB_PAGES_BYTES];", "vtor_raw_iter_t rebuild_scan_buf_;",
                   "vtor_prefix_iter_t cascade_iter_;",
                   "repair_walk_prev_pivot_key_[VTOR_BETREE_MAX_DEPTH][VTOR_BETREE_MAX_PIVOT_BYTES];",
                   "touched_blocks[VTOR_TOUCHED_BLOCKS_CAPACITY];",
                   "touched_blocks_replica_count[", "touched_blocks_owner_id[",
                   "marker_stacks_pending[VTOR_MARKER_STACK_COUNT];", "vtor_superblock_t committed_sb[2];",
                   "in_use_bitmap[(VTOR_BLOCK_COUNT + 31U) / 32U];",
                   "bitmap_chunk_dirty[(VTOR_BITMAP_CHUNK_COUNT + 31U) / 32U];", "retire_bitmap_txn[",
                   "retire_bitmap_aged[", "touched_ancestor_bitmap_txn[", "alloc_bitmap_txn[", "bad_block_bitmap[",
                   "repair_pending_delete_queue_[VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE];",
                   "known_corrupt_blocks_[VTOR_KNOWN_CORRUPT_RING_CAP];", "} vtor_db_t;", "vtor_db_t *db;",
                   "const vtor_superblock_t *sb;", "} vtor_txn_t;", "vtor_txn_t txn;",
                   "vtor_superblock_t snapshot;", "uint64_t seq_high_water_snapshot;", "bool any_reader_active;",
                   "} vtor_writer_ctx_t;"});
}

// --- public API and internal declarations -----------------------------------

TEST(RuntimeEmitterHeader, DebugDeclarationsOnlyWithInternalAsserts) {
    GeneratorConfig c = Config();
    std::string without = EmittedFile::SplitSections(HeaderText(c)).Internal;
    // The same configuration is rendered again with just this option changed, so a declaration
    // found in one text and not in the other can only come from the option.
    c.InternalAsserts = true;
    std::string with = EmittedFile::SplitSections(HeaderText(c)).Internal;
    for (const char* d : {"uint32_t vtor_debug_last_full_site(const vtor_db_t *db);",
                          "uint32_t vtor_debug_max_depth(vtor_db_t *db);",
                          "uint32_t vtor_debug_subtree_growths(const vtor_db_t *db);",
                          "size_t vtor_debug_superblock_pack_size(const vtor_db_t *db);",
                          "void vtor_debug_force_io_outcome(vtor_db_t *db, uint64_t physical_id, int rc);",
                          "int vtor_debug_bad_block_test(const vtor_db_t *db, uint64_t physical_id);",
                          "uint32_t vtor_debug_bad_block_chain_block_count(vtor_db_t *db);"}) {
        // Both directions are needed: the declaration must appear with the option and be absent
        // without it. Looking only at the first would also accept one that is always written.
        EXPECT_NE(with.find(d), std::string::npos) << d;
        EXPECT_EQ(without.find(d), std::string::npos) << d;
    }
    // Each name ends with its parenthesis where a longer name begins the same way, so
    // vtor_raw_scan_open( is not satisfied by vtor_raw_scan_open_desc( and vtor_alloc_block( is
    // not satisfied by vtor_alloc_block_ref(. The debug declarations sit between the row delete
    // helper and the block allocator.
    ExpectInOrder(with, {"vtor_repair_delete_row_", "vtor_debug_last_full_site", "vtor_alloc_block(",
                         "vtor_alloc_block_ref(", "vtor_free_block(", "vtor_betree_insert_msg(", "vtor_betree_lookup(",
                         "vtor_betree_lookup_with_meta_(", "vtor_retire_ovf_ref_(",
                         "vtor_derived_lookup_with_rebuild(", "vtor_derived_insert_msg_with_rebuild(",
                         "vtor_raw_scan_open(", "vtor_raw_scan_open_with_replicas(", "vtor_raw_scan_open_desc(",
                         "vtor_raw_scan_next(", "vtor_prefix_scan_open(", "vtor_prefix_scan_next(",
                         "vtor_range_scan_open(", "vtor_range_scan_next(", "vtor_corruption_report_(",
                         "vtor_enqueue_derived_rebuild_("});
}

TEST(RuntimeEmitterHeader, PublicDeclarationsCarryTheirDocumentation) {
    // The check below matches the end of a comment together with its line end and counts
    // characters from there, so CR must be gone first.
    auto pub = Lf(EmittedFile::SplitSections(HeaderText(Config())).Public);
    for (const char* fn :
         {"vtor_status_t vtor_init(", "vtor_status_t vtor_format(", "vtor_status_t vtor_transaction_write(",
          "vtor_status_t vtor_transaction_read(", "uint64_t vtor_free_blocks(", "uint64_t vtor_used_blocks(",
          "uint64_t vtor_free_bytes(", "uint64_t vtor_used_bytes(", "vtor_status_t vtor_repair_full(",
          "vtor_status_t vtor_repair_step("}) {
        size_t at = pub.find(fn);
        ASSERT_NE(at, std::string::npos) << fn;
        // Searches backwards from the declaration for the nearest end of a comment.
        size_t doc = pub.rfind(" */\n", at);
        ASSERT_NE(doc, std::string::npos) << fn;
        // The declaration starts right after its comment.
        EXPECT_EQ(doc + 4, at) << fn;
        EXPECT_NE(pub.rfind("@brief", at), std::string::npos);
    }
    // These sentences sample the parameter descriptions, so a change of wording in the
    // documentation has to be repeated here.
    EXPECT_NE(pub.find("Caller-allocated database handle to initialise."), std::string::npos);
    EXPECT_NE(pub.find("Reports replica repairs and irrecoverable-row events; may be NULL."), std::string::npos);
    EXPECT_NE(pub.find("User transaction function; return VTOR_OK to commit."), std::string::npos);
    EXPECT_NE(pub.find("Read-only callback; must not call any mutating functions."), std::string::npos);
    EXPECT_NE(pub.find("void (*corruption_fn)(vtor_corruption_event_t event, vtor_table_id_t table_id,"),
              std::string::npos);
}

// --- vtor_runtime.c head ---------------------------------------------------------

TEST(RuntimeEmitterHeader, SourceHeadWithoutInternalAsserts) {
    std::string src = SourceText(Config());
    // A search limited to position 0 makes this a prefix check: nothing, not even a comment, may
    // stand before the includes, and the blank line after the #endif is part of it.
    EXPECT_EQ(src.rfind("#include <stddef.h>\n#include <string.h>\n#ifdef _MSC_VER\n#pragma warning(disable: 4996)\n"
                        "#endif\n\n",
                        0),
              0u)
        << src.substr(0, 200);
    // The three headers serve the assertion macro only, so a build without internal assertions
    // must not pull them in.
    EXPECT_EQ(src.find("<assert.h>"), std::string::npos);
    EXPECT_EQ(src.find("<stdio.h>"), std::string::npos);
    EXPECT_EQ(src.find("<stdlib.h>"), std::string::npos);
    // The macro still evaluates its argument when assertions are off. Calls wrapped in it do real
    // work, and dropping the expression would drop that work too; the cast only discards the
    // status.
    EXPECT_NE(src.find("#define VTOR_ASSERT_OK(expr) ((void)(expr))\n"), std::string::npos);
}

TEST(RuntimeEmitterHeader, SourceHeadWithInternalAsserts) {
    GeneratorConfig c = Config();
    c.InternalAsserts = true;
    std::string src = SourceText(c);
    // Follows the macro from its includes to its end. The expression is stored in a local first,
    // so it runs once although its value is used more than once. The message is flushed before
    // abort, which need not write out buffered output, and the do-while form lets the macro stand
    // as a single statement, for instance in an if without braces.
    ExpectInOrder(src, {"#include <stddef.h>", "#include <string.h>", "#include <assert.h>", "#include <stdio.h>",
                        "#include <stdlib.h>", "#pragma warning(disable: 4996)", "#define VTOR_ASSERT_OK(expr)",
                        "vtor_status_t _vtor_assert_st_ = (expr);",
                        R"("VTOR_ASSERT_OK: (%s) returned %d at %s:%d\n", #expr, (int)_vtor_assert_st_,)",
                        "fflush(stderr);", "abort();", "} while (0)"});
}

TEST(RuntimeEmitterHeader, ForwardDeclarationsInOrder) {
    std::string src = SourceText(Config());
    // Most entries end in a semicolon, which makes the match a declaration and not the function
    // body with the same signature. C needs a static function declared before its first use, so
    // these have to come before the code that calls them. Signatures are matched with their
    // parameters, and a changed parameter therefore has to be changed here too.
    ExpectInOrder(src, {"static VTOR_UNUSED bool vtor_superblock_valid_(const vtor_superblock_t *sb);",
                        "static size_t vtor_superblock_pack_(const vtor_superblock_t *sb, uint8_t *buf);",
                        "static vtor_status_t vtor_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, "
                        "vtor_superblock_t *sb);",
                        "static vtor_status_t vtor_retire_ovf_chain_(", "vtor_status_t vtor_emit_ovf_chain_(",
                        "static void vtor_assert_superblock_sane_(const vtor_txn_t *txn);",
                        "static void vtor_assert_db_sane_(vtor_txn_t *txn);",
                        "static bool vtor_root_sb_offset_is_derived_(uint16_t root_sb_offset);",
                        "static vtor_status_t vtor_transaction_write_begin_(vtor_db_t *db, vtor_writer_ctx_t *wc);",
                        "static vtor_status_t vtor_transaction_write_commit_(vtor_db_t *db, vtor_writer_ctx_t *wc, "
                        "vtor_status_t user_st);",
                        "static vtor_status_t vtor_superblock_write(vtor_db_t *db);",
                        "vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache);",
                        "static uint32_t vtor_bitmap_chunk_bytes_(uint32_t chunk_idx);",
                        "static vtor_status_t vtor_rebuild_derived_root_locked_(vtor_txn_t *txn, uint16_t "
                        "root_sb_offset);",
                        "static void vtor_flag_tree_corrupt_for_repair_(vtor_db_t *db, uint16_t owner_id);"});
}

// --- lock macros -------------------------------------------------------------------

TEST(RuntimeEmitterHeader, LockMacrosAreGuardedAndSplitByStrategy) {
    // Macros that only the runtime itself may use. Each must be defined under every strategy, even
    // where it has little to do, because the runtime code calls them without asking which strategy
    // is in force.
    const char* internalMacros[] = {
        "VTOR_LOCK_INIT(p)",       "VTOR_WRITE_ACQUIRE(p)",        "VTOR_WRITE_TRY_ACQUIRE(p)",
        "VTOR_WRITE_RELEASE(p)",   "VTOR_QUERY_INC(p)",            "VTOR_QUERY_DEC(p)",
        "VTOR_QUERY_LOAD(p)",      "VTOR_SBSEQ_LOAD(p)",           "VTOR_SBSEQ_STORE(p, v)",
        "VTOR_U32_FETCH_ADD(p, v)", "VTOR_IO_ACQUIRE(p)",          "VTOR_IO_RELEASE(p)",
        "VTOR_UNUSED",             "VTOR_COMMITTED_SB(db)",        "VTOR_COMMIT_DRAIN_INIT(db)",
        "VTOR_SNAPSHOT_LOCK(db)",  "VTOR_SNAPSHOT_UNLOCK(db)",     "VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp)",
        "VTOR_QUERY_DEC_SIG(db, qcp)"};
    for (LockStrategy s : kAllLocks) {
        std::string text = Lf(Macros(s));
        // The guard has to be the very first thing in the text, so that a second inclusion skips
        // everything, including the lock type.
        EXPECT_EQ(text.rfind("#ifndef VTOR_WRITER_LOCK_T_DEFINED\n#define VTOR_WRITER_LOCK_T_DEFINED\n", 0), 0u);
        EXPECT_NE(text.find("#endif /* VTOR_WRITER_LOCK_T_DEFINED */\n"), std::string::npos);
        auto split = EmittedFile::SplitPublicAndInternal(text);
        const std::string& pub = split.Public;
        const std::string& in = split.Internal;
        // The public half carries what is needed to declare the handle: the handle has fields of
        // the lock and thread id types, contains VTOR_COMMIT_DRAIN_FIELDS, and aligns its buffers
        // with VTOR_ALIGN_8. The closing guard must come last here, so the internal blocks lie
        // inside it.
        ExpectInOrder(pub, {"vtor_writer_lock_t;", "vtor_thread_id_t;", "#define VTOR_THREAD_ID()",
                            "#define VTOR_THREAD_REENTRANT(db)", "#define VTOR_COMMIT_DRAIN_FIELDS",
                            "#  define VTOR_ALIGN_8 __attribute__((aligned(8)))",
                            "#  define VTOR_ALIGN_8 __pragma(warning(suppress:4324)) __declspec(align(8))",
                            "#endif /* VTOR_WRITER_LOCK_T_DEFINED */"});
        // The lock operations and the commit drain operations have a guard each, and the first is
        // closed before the second opens.
        ExpectInOrder(in, {"#ifndef VTOR_LOCK_OPS_DEFINED_", "#define VTOR_LOCK_OPS_DEFINED_",
                           "#endif /* VTOR_LOCK_OPS_DEFINED_ */", "#ifndef VTOR_COMMIT_DRAIN_OPS_DEFINED_",
                           "#define VTOR_COMMIT_DRAIN_OPS_DEFINED_", "#endif /* VTOR_COMMIT_DRAIN_OPS_DEFINED_ */"});
        for (const char* m : internalMacros) {
            // The fragment starts at the word define and not at the hash sign, so indented
            // directives such as "#  define" are found as well.
            EXPECT_NE(in.find(std::string("define ") + m), std::string::npos) << LockName(s) << " " << m;
            EXPECT_EQ(pub.find(std::string("define ") + m), std::string::npos) << LockName(s) << " " << m;
        }
        // The lowest bit of commit_epoch selects one of the two committed superblocks: epoch 6
        // gives slot 0 and epoch 7 gives slot 1, so adding one to the epoch switches readers to
        // the other copy.
        EXPECT_NE(in.find("#define VTOR_COMMITTED_SB(db) (&(db)->committed_sb[(db)->commit_epoch & 1U])"),
                  std::string::npos);
    }
    // From here on the strategies are checked one by one, for the parts in which they differ.
    std::string mtx = Lf(Macros(LockStrategy::Mtx));
    EXPECT_NE(mtx.find("#include <threads.h>\ntypedef mtx_t vtor_writer_lock_t;"), std::string::npos);
    EXPECT_NE(mtx.find("#define VTOR_COMMIT_DRAIN_FIELDS mtx_t commit_drain_mtx; cnd_t commit_drain_cv;"),
              std::string::npos);
    // mtx_lock returns a status code, so comparing it with thrd_success turns the macro into a
    // condition that is true when the lock was taken.
    EXPECT_NE(mtx.find("#define VTOR_WRITE_ACQUIRE(p) (mtx_lock((p)) == thrd_success)"), std::string::npos);
    std::string pth = Lf(Macros(LockStrategy::Pthread));
    EXPECT_NE(pth.find("#include <pthread.h>\ntypedef pthread_mutex_t vtor_writer_lock_t;"), std::string::npos);
    // No cast of a plain object to an _Atomic type, in any strategy: other
    // compilers than GCC, Clang and MSVC are refused instead.
    EXPECT_EQ(pth.find("(_Atomic"), std::string::npos);
    EXPECT_EQ(Lf(Macros(LockStrategy::Mtx)).find("(_Atomic"), std::string::npos);
    for (LockStrategy s : {LockStrategy::Spin, LockStrategy::None}) {
        std::string t = Lf(Macros(s));
        // Spin and None share their lock type. The first branch uses long because the interlocked
        // intrinsics listed below work on that type; the other branch uses int.
        EXPECT_NE(t.find("typedef volatile long vtor_writer_lock_t;\n#else\ntypedef volatile int vtor_writer_lock_t;"),
                  std::string::npos);
        // Under these two strategies the macro is the constant 0, so a writer that enters again on
        // the same thread is not recognised through it.
        EXPECT_NE(t.find("#define VTOR_THREAD_REENTRANT(db) 0\n"), std::string::npos);
        EXPECT_NE(t.find("#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, "
                         "_InterlockedExchangeAdd)"),
                  std::string::npos);
        EXPECT_EQ(t.find("(_Atomic"), std::string::npos);
        EXPECT_NE(t.find("#error \"vantorel: the generated lock and atomic macros need GCC, Clang or MSVC."),
                  std::string::npos);
    }
    // The acquire functions are what sets Spin apart from None, whose types are the same. They
    // must exist for the first and be missing from the second.
    EXPECT_NE(Macros(LockStrategy::Spin).find("static inline int vtor_spin_acquire_("), std::string::npos);
    EXPECT_NE(Macros(LockStrategy::Spin).find("static inline int vtor_snapshot_spin_acquire_("), std::string::npos);
    EXPECT_EQ(Macros(LockStrategy::None).find("vtor_spin_acquire_"), std::string::npos);
}
