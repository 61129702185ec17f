// Text-level tests of the block cache, superblock ring and the runtime's
// block-and-cache parts: configuration #if blocks, order of the generated
// functions and the diagnostic anchors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/RuntimeTemplate.hpp"
#include "emit/runtime/CacheEmitter.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "emit/runtime/SuperblockRingEmitter.hpp"

namespace vantorel {
namespace {

// The caller picks the page size, the assertion switch and the lock strategy; the block count and
// block size are fixed here. Two configurations built with different arguments therefore differ in
// those three settings alone, which the comparison of whole runtime sources further down relies
// on.
GeneratorConfig Config(int32_t page, bool asserts, LockStrategy lock = LockStrategy::Mtx) {
    GeneratorConfig c;
    c.BlockCount = 256;
    c.BlockSize = 4096;
    c.ProgramPageSize = page;
    c.InternalAsserts = asserts;
    c.LockStrategy = lock;
    return c;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". The needles used in these tests cannot overlap themselves, so there each hit is a
// separate occurrence in the text.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Positions of the needles must rise in the given order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
    // Holds the end of the previous match, not its start. Needles may therefore share no
    // characters, and listing the same text twice demands two occurrences.
    size_t last = 0;
    for (const auto& n : needles) {
        // Taking the earliest hit is enough: if the needles occur in order at all, the earliest
        // place for each leaves the most text for the rest. A name that is first declared and
        // later defined needs a longer needle to reach its definition.
        const size_t pos = text.find(n, last);
        // A fatal assertion returns from the current function, so it ends this helper before npos
        // can be used as a position, while the calling test goes on to its next check. It also
        // requires the helper to return void.
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << n;
        last = pos + n.size();
    }
}

TEST(CacheEmitter, HeaderHasTypesInOrderAndGuardOnlyWithAsserts) {
    const std::string h = CacheEmitter::BuildHeader();
    // C needs a type declared before it is used, so the order of the declarations matters as much
    // as their presence. The status values are part of the needles, which means that renumbering a
    // status fails here too.
    ExpectInOrder(h, {"#include <stdint.h>", "#include <stddef.h>", "#include <stdbool.h>", "VTOR_CACHE_OK = 0",
                      "VTOR_CACHE_ERR_PARAM = -1", "VTOR_CACHE_ERR_BUSY = -2", "VTOR_CACHE_ERR_IO = -3",
                      "VTOR_CACHE_ERR_CORRUPT = -4", "VTOR_CACHE_ERR_FULL = -5", "VTOR_CACHE_ERR_NOT_FOUND = -6",
                      "} vtor_rcache_status_t;", "vtor_rcache_read_fn_t", "vtor_rcache_write_fn_t",
                      "vtor_rcache_erase_fn_t", "vtor_rcache_corruption_fn_t", "vtor_rcache_io_outcome_fn_t",
                      "#ifdef VTOR_INTERNAL", "vtor_io_read_logical_", "vtor_io_write_logical_",
                      "vtor_io_erase_logical_", "#endif"});
    // Slot members in their order.
    ExpectInOrder(h, {"uint64_t logical_block_id;", "uint8_t replica_count;", "replica_ids[VTOR_MAX_DATA_REPLICAS]",
                      "chosen_physical_id;", "valid_records;", "after_offset;", "flushed_offset;",
                      "flushed_record_index;", "lru_seq;", "bool valid;", "block_baseline;", "record0_seq;",
                      "record0_is_tree;", "markers_count;", "record_offsets[VTOR_MAX_RECORDS_PER_BLOCK]", "uint64_t database_id;", "uint16_t owner_id;",
                      "data[VTOR_BLOCK_SIZE]", "} vtor_rcache_slot_t;"});
    // Cache members, lock macros and prototypes in their order.
    // The small fields ahead of the slots, the arrays after them.
    ExpectInOrder(h, {"} vtor_rcache_slot_t;", "lru_counter;", "read_fn;", "write_fn;", "erase_fn;",
                      "corruption_fn;", "io_outcome_fn;", "void *io_ctx;", "vtor_writer_lock_t lock;",
                      "uint64_t database_id;", "const uint32_t *bad_block_bitmap;", "slots[VTOR_CACHE_BLOCKS]",
                      "scratch_a[VTOR_BLOCK_SIZE]", "} vtor_rcache_t;", "#ifdef VTOR_INTERNAL",
                      "#define VTOR_RCACHE_LOCK_ACQUIRE(c) vtor_rcache_lock_alone_(c)",
                      "#define VTOR_RCACHE_LOCK_RELEASE(c) vtor_rcache_unlock_alone_(c)", "vtor_cache_init(",
                      "vtor_cache_read_record(", "vtor_cache_read_leaf_kv(", "vtor_cache_append_record(",
                      "vtor_cache_erase_block(", "vtor_cache_invalidate(", "vtor_cache_init_block(",
                      "vtor_cache_record_count(", "vtor_cache_block_visibility(", "#endif"});
    // The count rules out a second, unconditional field, and the next check places the one
    // occurrence inside the assertion block. It takes both to show that the field is gone when
    // internal asserts are off.
    EXPECT_EQ(Count(h, "mutation_guard_"), 1u);
    // The #if line, the field and the #endif form one needle with their line ends, so nothing else
    // may stand in that block. The outer needles keep it between the lock and the database id.
    ExpectInOrder(h, {"vtor_writer_lock_t lock;",
                      "#if VTOR_WITH_INTERNAL_ASSERTS\r\n    volatile uint32_t mutation_guard_;\r\n#endif\r\n",
                      "uint64_t database_id;"});
    // ExpectInOrder does not notice extra text between its needles, so the number of internal
    // blocks is counted separately: one around the logical I/O prototypes, one around the lock
    // macros and the cache prototypes.
    EXPECT_EQ(Count(h, "#ifdef VTOR_INTERNAL"), 2u);
}

TEST(CacheEmitter, PageSizeInEveryPageFormulaInsidePageModeBlocks) {
    const std::string s = CacheEmitter::BuildSource();
    // Every page mask also contains the shorter text "& ~(", so equal counts mean that no mask in
    // the source is built from anything but the page size macro.
    EXPECT_EQ(Count(s, "& ~(VTOR_PROGRAM_PAGE_SIZE - 1U)"), Count(s, "& ~("));
    // The equality above would also hold at zero against zero; the lower bound makes sure that
    // there are masks to compare.
    EXPECT_GE(Count(s, "& ~(VTOR_PROGRAM_PAGE_SIZE - 1U)"), 7u);
    // The logical block size closes the page walks.
    EXPECT_GE(Count(s, ">= VTOR_BLOCK_SIZE)"), 2u);
    // Every page formula stands in a page-mode block: outside those blocks
    // (the #else parts and the common text) no page arithmetic remains.
    std::string byteMode;
    // Two flags follow the page-size conditional: page is set in its first branch, other in its
    // #else branch, and both are clear in the common text. No nesting depth is kept, so the scan
    // relies on the page branch holding no #if of its own, whose #endif would end the branch
    // early.
    bool page = false, other = false;
    size_t start = 0;
    while (start < s.size()) {
        // Lines are cut at the two-character line ending, which is left out of the line so that
        // the directives can be compared whole.
        size_t end = s.find("\r\n", start);
        const std::string line = s.substr(start, end - start);
        start = end + 2;
        if (line == "#if VTOR_PROGRAM_PAGE_SIZE > 0") {
            page = true;
        } else if (page && line == "#else") {
            // An #else counts here only while the page branch is open. The #else of another
            // conditional falls through to the last branch and is collected as ordinary text.
            page = false;
            other = true;
        } else if ((page || other) && line == "#endif") {
            // Clearing both flags also covers a page block without an #else, which goes straight
            // from its first branch to the #endif.
            page = other = false;
        } else if (!page) {
            // Collects the #else parts and the common text, that is, what remains when the page
            // size is 0. Lines are joined with a bare newline, so needles for this string are
            // written with "\n{", where those for the full source need "\r\n{".
            byteMode += line + "\n";
        }
    }
    // Zero is possible because the opening #if line, which names the macro itself, is consumed by
    // the scan and never collected.
    EXPECT_EQ(Count(byteMode, "VTOR_PROGRAM_PAGE_SIZE"), 0u);
    // The seal-type helper has to stay inside the page branches as well, both its definition and
    // its calls.
    EXPECT_EQ(Count(byteMode, "vtor_cache_is_seal_type_"), 0u);
    // Byte-mode sealing writes the tree records that wait, under the lock
    // (beside readers that share the cache), and reports a failed write.
    ExpectInOrder(byteMode, {"vtor_rcache_status_t vtor_cache_seal_all_dirty_(vtor_rcache_t *cache)\n{",
                             "vtor_rcache_lock_beside_(cache)", "vtor_cache_deferred_write_(cache) != 0",
                             "st = VTOR_CACHE_ERR_IO;", "VTOR_RCACHE_LOCK_RELEASE(cache);", "return st;"});
}

TEST(CacheEmitter, FunctionsInOrderAndGuardLinesOnlyWithAsserts) {
    const std::string s = CacheEmitter::BuildSource();
    // The leading static needles match forward declarations. Several of those functions are listed
    // again after vtor_cache_init with their parameters, some with the opening brace, and since
    // the search only moves forward the second needle has to find the definition.
    ExpectInOrder(s, {"static vtor_rcache_slot_t *vtor_cache_find_slot_(",
                      "static vtor_rcache_slot_t *vtor_cache_evict_slot_(",
                      "static uint32_t vtor_cache_scan_replica_prefix_(", "static vtor_rcache_status_t vtor_cache_load_(",
                      "static vtor_rcache_status_t vtor_cache_repair_replica_(", "static int vtor_cache_io_status_(",
                      "static int vtor_cache_flush_range_(", "vtor_rcache_status_t vtor_cache_init(",
                      "vtor_cache_find_slot_(vtor_rcache_t *cache, uint64_t logical_block_id)\r\n{",
                      "vtor_cache_evict_slot_(vtor_rcache_t *cache, bool may_seal)\r\n{", "vtor_rcache_status_t vtor_cache_invalidate(",
                      "vtor_cache_scan_replica_prefix_(uint64_t", "int vtor_cache_io_status_(int rc)\r\n{",
                      "vtor_cache_load_(vtor_rcache_t *cache", "vtor_cache_repair_replica_(vtor_rcache_t *cache",
                      "vtor_cache_read_record_locked_(", "vtor_rcache_status_t vtor_cache_read_record(",
                      "vtor_cache_read_leaf_kv_locked_(", "vtor_rcache_status_t vtor_cache_read_leaf_kv(",
                      "int vtor_cache_flush_range_(vtor_rcache_t *cache", "vtor_cache_seal_all_dirty_(vtor_rcache_t *cache)\r\n{",
                      "vtor_cache_append_record_locked_(", "vtor_cache_append_one_(",
                      "vtor_rcache_status_t vtor_cache_append_record(", "vtor_rcache_status_t vtor_cache_append_tree_record(",
                      "vtor_cache_append_records_locked_(", "vtor_rcache_status_t vtor_cache_append_records(",
                      "vtor_cache_init_block_locked_(", "vtor_rcache_status_t vtor_cache_init_block(",
                      "vtor_cache_erase_block_locked_(", "vtor_rcache_status_t vtor_cache_erase_block(",
                      "vtor_rcache_status_t vtor_cache_record_count(", "vtor_rcache_status_t vtor_cache_block_visibility("});
    // The single append (one body for the plain record, the tree record and
    // the append to an evicted leaf), the bulk append (one body for records
    // given and records copied from another block) and the commit marker
    // appended in a slot its caller found each bracket their body with the
    // guard.
    EXPECT_EQ(Count(s, "VTOR_CONCURRENT_GUARD"), 6u);
    // Each call of ExpectInOrder starts again at the top of the source, so the place of the marker
    // function relative to the two appends in the next check stays open. Of the six guard lines
    // counted above, this bracket accounts for two and the next check for four.
    ExpectInOrder(s, {"vtor_rcache_status_t vtor_cache_mark_slot_held(",
                      "#if VTOR_WITH_INTERNAL_ASSERTS\r\n    VTOR_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\r\n#endif",
                      "st = vtor_cache_append_to_slot_(",
                      "#if VTOR_WITH_INTERNAL_ASSERTS\r\n    VTOR_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);\r\n#endif"});
    // The enter and exit lines have to enclose the call of the locked body, each in its own
    // assertion block. The closing line of the single append must come before the opening line of
    // the bulk append, so the two brackets cannot be nested.
    ExpectInOrder(s, {"#if VTOR_WITH_INTERNAL_ASSERTS\r\n    VTOR_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\r\n#endif",
                      "st = vtor_cache_append_record_locked_(",
                      "#if VTOR_WITH_INTERNAL_ASSERTS\r\n    VTOR_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);\r\n#endif",
                      "#if VTOR_WITH_INTERNAL_ASSERTS\r\n    VTOR_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\r\n#endif",
                      "st = vtor_cache_append_records_locked_(",
                      "#if VTOR_WITH_INTERNAL_ASSERTS\r\n    VTOR_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);\r\n#endif"});
    // Every assertion line names the template file that holds it.
    const size_t asserts = Count(s, "VTOR_ASSERT(false);");
    // Without a lower bound, the comparison of the two counts would pass on a source that holds no
    // assertion at all.
    EXPECT_GE(asserts, 3u);
    // The longer needle begins with the shorter one, so equal counts mean that each such assertion
    // is followed directly by its anchor on the same line. The needle stops at the colon, so
    // whatever follows it in the anchor can change freely.
    EXPECT_EQ(Count(s, "VTOR_ASSERT(false); /* emit: block/cache.c:"), asserts);
    // The read-repair count is honoured (0 switches repair off).
    EXPECT_EQ(Count(s, "(uint32_t)VTOR_READ_REPAIR_ATTEMPTS"), 1u);
}

TEST(SuperblockRingEmitter, TextsAreBuiltOnceAndHoldTheRingInOrder) {
    // Compares addresses, not contents: a second call has to return the very same string object,
    // so a text that was rebuilt with equal contents would fail.
    EXPECT_EQ(&SuperblockRingEmitter::BuildHeader(), &SuperblockRingEmitter::BuildHeader());
    EXPECT_EQ(&SuperblockRingEmitter::BuildSource(), &SuperblockRingEmitter::BuildSource());
    const std::string& h = SuperblockRingEmitter::BuildHeader();
    ExpectInOrder(h, {"#include <stdint.h>", "#include <stdbool.h>", "uint8_t active_set[VTOR_SB_ACTIVE];",
                      "uint8_t alloc_cursor;", "uint64_t commit_seq;", "} vtor_sb_blocks_state_t;",
                      "#define VTOR_SB_SLOT_NONE 0xFFU", "#ifdef VTOR_INTERNAL", "vtor_sb_blocks_format(",
                      "vtor_sb_blocks_find_best(", "vtor_sb_blocks_commit(", "vtor_sb_blocks_rotate_active(", "#endif"});
    const std::string& s = SuperblockRingEmitter::BuildSource();
    // As in the cache source, helpers are first met as declarations and some are met again as
    // definitions. The allocation helper, for example, is listed once by its name and once with
    // its full parameter list and opening brace.
    ExpectInOrder(s, {"static vtor_rcache_status_t vtor_sb_block_seed_(",
                      "static vtor_rcache_status_t vtor_sb_block_append_(",
                      "static vtor_rcache_status_t vtor_sb_allocate_next_(", "static void vtor_sb_block_invalidate_(",
                      "static bool vtor_sb_is_active_(", "static bool vtor_sb_block_is_dead_(",
                      "vtor_sb_allocate_next_(vtor_rcache_t *cache, vtor_sb_blocks_state_t *state, uint8_t out_blocks[VTOR_SB_ACTIVE])\r\n{",
                      "vtor_rcache_status_t vtor_sb_blocks_format(", "static bool vtor_sb_byte0_is_live_(",
                      "static void vtor_sb_block_invalidate_(vtor_rcache_t *cache, uint8_t block_index)\r\n{",
                      "vtor_sb_block_seed_(vtor_rcache_t *cache, uint8_t block_index, const void *state",
                      "vtor_sb_block_append_(vtor_rcache_t *cache, uint8_t block_index, uint8_t record_type",
                      "static vtor_rcache_status_t vtor_sb_rotate_internal_(",
                      "vtor_rcache_status_t vtor_sb_blocks_find_best(", "vtor_rcache_status_t vtor_sb_blocks_commit(",
                      "vtor_rcache_status_t vtor_sb_blocks_rotate_active("});
    // Sources include nothing themselves: the internal header brings <string.h>.
    EXPECT_EQ(s.find("#include"), std::string::npos);
    // The cache source follows the same rule as the ring source, so an include added to either one
    // fails here.
    EXPECT_EQ(CacheEmitter::BuildSource().find("#include"), std::string::npos);
    // Stale ring blocks are invalidated with zeros, never with 0xFF.
    EXPECT_NE(s.find("memset(cache->scratch_a, 0x00, w);"), std::string::npos);
    // This needle stops before the length argument, so a 0xFF fill of the scratch buffer is caught
    // whatever its size, while the zero fill above is matched with its length.
    EXPECT_EQ(s.find("memset(cache->scratch_a, 0xFF"), std::string::npos);
}

// The block-and-cache parts of vtor_runtime.c (the parts after them belong
// to the tree engine and later layers).
std::string RuntimeSource() {
    std::string text;
    // The parts are joined in this order because the tests check one sequence across all of them;
    // a different order would fail even if each part were intact.
    for (const char* part : {"runtime/corruption.c", "runtime/block_ids.c", "block/bitmaps.c", "runtime/cache_shims.c"})
        text += RuntimeTemplate::Render(part);
    return text;
}

TEST(RuntimeBlockAndCache, SectionsInOrderWithTheirConfigurationBlocks) {
    // The runtime source is the same text for every configuration.
    const auto source = [](int32_t page, bool asserts, LockStrategy lock) {
        // The whole runtime source is emitted here, not just the four parts, so the comparison
        // below also covers the later layers.
        RuntimeEmitter e({}, Config(page, asserts, lock), false);
        return e.EmitSourceInternal();
    };
    // The two calls differ in page size, assertions and lock at once. Equal texts show that these
    // choices are left to the #if blocks and are not made while the text is generated.
    EXPECT_EQ(source(0, false, LockStrategy::None), source(512, true, LockStrategy::Spin));
    // From here on the checks read the template parts directly, without going through the emitter.
    const std::string t = RuntimeSource();
    {
        // The needles for vtor_alloc_block and vtor_free_block end in a semicolon, so they match
        // declarations that stand ahead of the bad-block chain code. The quantum block is one
        // needle with both branches: the program page size when there is one, otherwise 64 bytes.
        ExpectInOrder(t, {"void vtor_corruption_report_(vtor_db_t *db, vtor_corruption_event_t event, "
                          "vtor_table_id_t table_id, uint64_t block_id, uint8_t replica_idx)",
                          "static vtor_disk_block_id_t vtor_disk_block_id_narrow_(uint64_t block_id)",
                          "static uint64_t vtor_disk_block_id_widen_(", "static VTOR_UNUSED uint64_t vtor_load_disk_block_id_(",
                          "static vtor_status_t vtor_reserve_commit_seq_(vtor_db_t *db, uint64_t *out_seq)",
                          "static void vtor_bitmap_chunk_dirty_set_(", "static void vtor_in_use_bitmap_set_(",
                          "static void vtor_in_use_bitmap_clear_(", "static bool vtor_in_use_bitmap_test_(",
                          "static void vtor_block_bit_set_(", "static void vtor_block_bit_clear_(",
                          "static bool vtor_block_bit_test_(", "static bool vtor_bad_block_test_(",
                          "#if VTOR_PROGRAM_PAGE_SIZE > 0\r\n#define VTOR_BB_QUANTUM ((uint32_t)VTOR_PROGRAM_PAGE_SIZE)\r\n"
                          "#else\r\n#define VTOR_BB_QUANTUM 64U\r\n#endif",
                          "vtor_status_t vtor_alloc_block(vtor_db_t *db, uint64_t *out_block_id);",
                          "void vtor_free_block(vtor_db_t *db, uint64_t block_id);", "#define VTOR_BB_RECORD_OVERHEAD",
                          "#define VTOR_BB_ENTRIES_PER_PAGE", "#define VTOR_BB_PAGES_PER_BLOCK",
                          "#define VTOR_BB_ENTRY_PAGES_PER_BLOCK", "#define VTOR_BB_ENTRIES_PER_BLOCK_DENSE",
                          "static bool vtor_bb_build_page_(", "static bool vtor_bb_build_entries_page_(",
                          "static uint32_t vtor_bb_count_set_bits_(", "static uint32_t vtor_bb_count_chain_blocks_(",
                          "static void vtor_bb_free_chain_(", "static bool vtor_bad_block_chain_compact_(",
                          "static void vtor_bad_block_chain_persist_(", "static void vtor_bad_block_chain_walk_(",
                          "static void vtor_bad_block_retire_(", "static void vtor_block_io_outcome_(",
                          "static int vtor_rcache_read_shim_(", "static int vtor_rcache_write_shim_(",
                          "static int vtor_rcache_erase_shim_(", "static void vtor_rcache_corruption_shim_(",
                          "static void vtor_rcache_io_outcome_shim_(", "static vtor_status_t vtor_rcache_setup_("});
        // The thread test of the corruption callback, one branch per lock strategy.
        ExpectInOrder(t, {"#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX\r\n",
                          "    return thrd_equal(db->rcache.corruption_owner_, thrd_current()) != 0;\r\n",
                          "#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD\r\n",
                          "    return pthread_equal(db->rcache.corruption_owner_, pthread_self()) != 0;\r\n",
                          "#else\r\n    return true;\r\n#endif\r\n}"});
        // Four assertions of the reservation, each with its anchor.
        EXPECT_EQ(Count(t, "    VTOR_ASSERT("), 4u);
        // Four assertions and four anchors are counted separately. An anchor that names another
        // file, or one that is lost, breaks the match between the two numbers.
        EXPECT_EQ(Count(t, " /* emit: runtime/block_ids.c:"), 4u);
        // A replica report names the table of the block's owner.
        EXPECT_NE(t.find("VTOR_CORRUPTION_REPLICA_REPAIRED, vtor_owner_table_id_(db->rcache.report_owner_), "
                         "logical_block_id,"),
                  std::string::npos);
    }
}

TEST(RuntimeBlockAndCache, CheckedNarrowingOnlyWithAsserts) {
    const std::string t = RuntimeSource();
    // With asserts on, a function-like macro takes over the plain function's name and passes
    // __FILE__ and __LINE__, so a failure reports the place of the call. Callers are spelled the
    // same in both branches. The needle for the plain function cannot match the checked one, whose
    // name goes on with "impl_".
    ExpectInOrder(t, {"#if VTOR_WITH_INTERNAL_ASSERTS\r\n/* ---- Block-id narrowing",
                      "static vtor_disk_block_id_t vtor_disk_block_id_narrow_impl_(uint64_t block_id, const char *file, int line)",
                      "\"VTOR_ASSERT: narrow block_id=%llu > MAX=%llu at %s:%d\\n\"", "fflush(stderr);", "abort();",
                      "#define vtor_disk_block_id_narrow_(block_id) vtor_disk_block_id_narrow_impl_((block_id), __FILE__, __LINE__)",
                      "#else\r\n/* ---- Block-id narrowing",
                      "static vtor_disk_block_id_t vtor_disk_block_id_narrow_(uint64_t block_id)", "#endif"});
    // Chain code works in its own buffer, never in the tree's scratch rows.
    EXPECT_EQ(t.find("betree_work_buf_"), std::string::npos);
}

} // namespace
} // namespace vantorel
