/*
 * Generates the configuration header and its table source for small schemas and compares macros,
 * array initialisers and error messages with exact text. Header checks mostly resolve the #if
 * blocks for the tested configuration first, then drop carriage returns and look macros up by
 * name; source checks search for whole initialisers. The schemas come from two builders, one for a
 * plain table and one for a linked pair, which individual tests then extend with history,
 * capacities or replica counts. History is where slot numbers and per-version rows can part from
 * the current schema, so several tests set both and check which of them wins.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "emit/EmitTestModel.hpp"
#include "core/model/Errors.hpp"
#include "emit/runtime/ConfigEmitter.hpp"
#include "emit/ConfigIfs.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

using namespace vantorel;
using vantorel::testing::Col;

namespace {

// The config text as the C compiler sees it for the configuration: the #if
// blocks on the option macros resolved.
std::string EmitResolved(const GeneratorConfig& cfg, const std::vector<TableDef>& tables,
                         const EmitHistory& history) {
    // The three flags come from the same configuration that was emitted, in the order page size,
    // asserts, lock. Resolving is needed because the raw text holds both branches of a
    // conditional, and a macro lookup would return whichever definition stands first.
    return vantorel::test::ResolveConfigIfs(ConfigEmitter::Emit(cfg, tables, history),
                                  {cfg.ProgramPageSize > 0, cfg.InternalAsserts, cfg.LockStrategy});
}

// The defaults need no grouping of physical blocks, since 16384 is above the 4096-byte logical
// minimum. The cache size of 1 << 20 bytes then gives 1048576 / 16384 = 64 cache blocks, and 256
// when the logical block is 4096 bytes.
GeneratorConfig Config(int32_t blockSize = 16384, int64_t blockCount = 4096) {
    GeneratorConfig c;
    c.BlockSize = blockSize;
    c.BlockCount = blockCount;
    c.CacheSize = 1 << 20;
    c.SchemaChecksum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    c.SchemaVersion = 1;
    return c;
}


// The two columns give the smallest row used here: 1 null byte + 4 + 2 = 7 bytes. An expected
// count of 0 stands for no count, and the header then has no EXPECT macro for the table.
TableDef Plain(const std::string& name, int32_t replicas = 2, int32_t expect = 0) {
    TableDef t;
    t.Name = name;
    t.Replicas = replicas;
    t.ExpectedRows = expect;
    ColumnDef pk = Col("id", TovelType::UInt32);
    pk.IsPrimaryKey = true;
    t.Columns.push_back(pk);
    t.Columns.push_back(Col("temp", TovelType::Int16, false));
    return t;
}

// Device(id) and Reading(id, deviceId -> Device, payload varbinary(3000)) with
// one index on deviceId; Reading keeps three replicas.
std::vector<TableDef> SensorSchema() {
    TableDef device = Plain("Device", 2, 50);
    TableDef reading = Plain("Reading", 3);
    vantorel::testing::AddDeviceLink(reading, 3000);
    // The order of the list sets the slot numbers when there is no history: Device gets 0 and
    // Reading gets 1.
    return {device, reading};
}

// The expected texts are written with bare newlines. Without this step a value read up to the end
// of its line would also keep a trailing carriage return and match nothing.
std::string Lf(std::string text) {
    std::string out;
    for (char ch : text)
        if (ch != '\r') out += ch;
    return out;
}

// The replacement text of "#define NAME value", or "<absent>".
std::string Macro(const std::string& text, const std::string& name) {
    // The name goes into the pattern unescaped, so function-like macros must be passed with
    // escaped parentheses, as in "VTOR_ASSERT\\(expr\\)". At least one space has to follow the
    // name, which keeps VTOR_BLOCK_SIZE from matching a longer name that begins the same way.
    std::regex re("(^|\n)#define " + name + " +([^\n]*)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return "<absent>";
    // The value ends at the line end, so a macro continued on the next line yields just its
    // backslash. Such macros are checked by searching for their full text.
    return m[2];
}

bool Defined(const std::string& text, const std::string& name) { return Macro(text, name) != "<absent>"; }

// Only the exception type has to be named; the callable's type is deduced. An exception of another
// type is not caught and fails the test, and when nothing is thrown the placeholder text fails the
// comparison with a readable message.
template <typename E, typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace

TEST(ConfigEmitter, GeometryAndLimitsOfTheDefaultConfiguration) {
    auto text = Lf(EmitResolved(Config(), {Plain("Sensor")}, {}));
    // A reverse search that starts at position 0 can match only at position 0, so this checks that
    // the header begins with the include.
    EXPECT_EQ(text.rfind("#include <stdint.h>\n", 0), 0U);
    // Values are compared as source text and not evaluated: "(VTOR_BLOCK_SIZE / 15U)" has to
    // appear in that spelling, and a macro that expands to the same number by another route fails.
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"VTOR_MIN_LOGICAL_BLOCK_SIZE", "4096U"},
        {"VTOR_PHYSICAL_BLOCK_SIZE", "16384U"},
        {"VTOR_PHYSICAL_BLOCK_COUNT", "UINT64_C(4096)"},
        {"VTOR_BLOCKS_PER_LOGICAL", "1U"},
        {"VTOR_BLOCK_SIZE", "16384U"},
        {"VTOR_BLOCK_COUNT", "UINT64_C(4096)"},
        {"VTOR_PROGRAM_PAGE_SIZE", "0U"},
        {"VTOR_BLOCK_PERM_BITS", "12U"},
        {"VTOR_BLOCK_PERM_STRIDE", "UINT64_C(1)"},
        {"VTOR_BLOCK_PERM_OFFSET", "UINT64_C(0)"},
        {"VTOR_CACHE_SIZE", "1048576U"},
        {"VTOR_CACHE_BLOCKS", "64U"},
        {"VTOR_SB_TOTAL", "16U"},
        {"VTOR_SB_ACTIVE", "2U"},
        {"VTOR_TOUCHED_BLOCKS_CAPACITY", "256U"},
        {"VTOR_MARKER_STACK_COUNT", "8U"},
        {"VTOR_MAX_RECORDS_PER_BLOCK", "(VTOR_BLOCK_SIZE / 15U)"},
        {"VTOR_MAX_MARKERS_PER_BLOCK", "VTOR_MAX_RECORDS_PER_BLOCK"},
        {"VTOR_DISK_BLOCK_ID_BYTES", "2U"},
        {"VTOR_DISK_BLOCK_ID_BITS", "16U"},
        {"VTOR_DISK_BLOCK_ID_MAX", "UINT16_MAX"},
        {"VTOR_BLOCK_REF_TAG_BYTES", "8U"},
        {"VTOR_FAT_PTR_WORDS", "5U"},
        {"VTOR_FAT_PTR_SIZE", "10U"},
        {"VTOR_BETREE_MAX_FANOUT", "32U"},
        {"VTOR_BETREE_MAX_PIVOT_BYTES", "32U"},
        {"VTOR_BETREE_MAX_DEPTH", "14U"},
        {"VTOR_BETREE_WALKER_PENDING_CAPACITY", "(VTOR_BETREE_MAX_FANOUT * VTOR_BETREE_MAX_DEPTH)"},
        {"VTOR_MAX_OVF_CHAIN_LEN", "1U"},
        {"VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE", "4U"},
        {"VTOR_KNOWN_CORRUPT_RING_CAP", "8U"},
        {"VTOR_MAX_INLINE_ROW", "(VTOR_BLOCK_SIZE - VTOR_BETREE_MAX_PIVOT_BYTES - 16U)"},
        {"VTOR_LEAF_RECORD_PAYLOAD_MAX", "(VTOR_BLOCK_SIZE - 2U * VTOR_RECORD_OVERHEAD)"},
        {"VTOR_LEAF_COMPACT_ENTRY_BYTES", "10U"},
        {"VTOR_PIVOT_COMPACT_ENTRY_BYTES", "8U"},
        {"VTOR_PIVOT_COMPACT_MAX_ENTRIES", "(VTOR_MAX_RECORDS_PER_BLOCK + 1U)"},
        {"VTOR_METADATA_BLOCKS", "VTOR_SB_TOTAL"},
        {"VTOR_RESERVED_BLOCKS", "64U"},
        {"VTOR_SCHEMA_VERSION", "1U"},
        {"VTOR_SCHEMA_CHECKSUM", "UINT32_C(0x01234567)"},
        {"VTOR_ASSERT\\(expr\\)", "((void)0)"},
        {"VTOR_SB_TABLE_CAPACITY", "1U"},
        {"VTOR_SB_INDEX_CAPACITY", "1U"},
        {"VTOR_SB_FK_CAPACITY", "1U"},
        {"VTOR_TABLE_COUNT", "1U"},
        {"VTOR_MAX_DATA_REPLICAS", "4U"},
        {"VTOR_READ_REPAIR_ATTEMPTS", "1U"},
        {"VTOR_OWNER_SB", "((uint16_t)0xFF00U)"},
        {"VTOR_OWNER_FK\\(slot\\)", "((uint16_t)(0x8000U | (uint16_t)(slot)))"},
        {"VTOR_TABLE_SENSOR_ID", "0U"},
        {"VTOR_OWNER_TABLE_SENSOR", "VTOR_OWNER_TABLE(0U)"},
        {"VTOR_TABLE_SENSOR_ROW_SIZE", "7U"},
        {"VTOR_TABLE_SENSOR_REPLICAS", "2U"},
        {"VTOR_TABLE_SENSOR_LIVE", "1U"},
        {"VTOR_MAX_INDEXES", "1U"},
        {"VTOR_MAX_FK_INDEXES", "1U"},
        {"VTOR_SB_MAX_SCHEMA_VERSION", "1U"},
    };
    // A mismatch does not stop the loop, so one run reports every wrong macro by its name.
    for (const auto& c : cases) EXPECT_EQ(Macro(text, c.name), c.value) << c.name;
    // No EXPECT count and no VarBinary column: neither macro.
    EXPECT_FALSE(Defined(text, "VTOR_TABLE_SENSOR_EXPECT"));
    EXPECT_FALSE(Defined(text, "VTOR_TABLE_SENSOR_MIN_PACKED_SIZE"));
    // Without --internal-asserts there are no concurrency guards.
    EXPECT_EQ(text.find("VTOR_CONCURRENT_GUARD_ENTER"), std::string::npos);
    // The standard I/O header is needed only by the assertion that prints, so it has to be missing
    // when asserts are off.
    EXPECT_EQ(text.find("<stdio.h>"), std::string::npos);
    // Bitmap macros are head lines continued on an indented line.
    EXPECT_NE(text.find("#define VTOR_BITMAP_CHUNK_WORDS \\\n    (((uint32_t)VTOR_BLOCK_SIZE - "
                        "(uint32_t)VTOR_RECORD_OVERHEAD) / 4U)\n"),
              std::string::npos);
    // Adding the chunk size minus one before dividing rounds up, so a last chunk that is only
    // partly used is still counted.
    EXPECT_NE(text.find("#define VTOR_BITMAP_CHUNK_COUNT \\\n    ((uint32_t)((VTOR_BLOCK_COUNT + "
                        "(uint64_t)VTOR_BITMAP_CHUNK_BITS - 1U) / (uint64_t)VTOR_BITMAP_CHUNK_BITS))\n"),
              std::string::npos);
    // The header only declares this array; the definition, with one row per schema version, comes
    // from EmitSource.
    EXPECT_NE(text.find("extern const uint8_t vtor_fk_replicas_by_version_[VTOR_SB_MAX_SCHEMA_VERSION]"
                        "[VTOR_SB_FK_CAPACITY];"),
              std::string::npos);
    EXPECT_NE(text.find("uint8_t vtor_sb_index_replica_count_(uint32_t schema_version, uint32_t slot);"),
              std::string::npos);
}

TEST(ConfigEmitter, PublicAndInternalMacrosAreRoutedApart) {
    auto text = EmitResolved(Config(), SensorSchema(), {});
    // The split gets the emitted text with its line ends untouched; carriage returns are dropped
    // from the two halves afterwards.
    auto parts = EmittedFile::SplitPublicAndInternal(text);
    std::string pub = Lf(parts.Public), internal = Lf(parts.Internal);
    for (const char* name :
         {"VTOR_MIN_LOGICAL_BLOCK_SIZE", "VTOR_BLOCK_SIZE", "VTOR_BLOCK_COUNT", "VTOR_CACHE_BLOCKS", "VTOR_SB_ACTIVE",
          "VTOR_BITMAP_TOTAL_BYTES", "VTOR_TOUCHED_BLOCKS_CAPACITY", "VTOR_DISK_BLOCK_ID_BYTES",
          "VTOR_BLOCK_REF_TAG_BYTES", "VTOR_BETREE_MAX_DEPTH", "VTOR_LEAF_COMPACT_ENTRIES_BYTES",
          "VTOR_SB_TABLE_CAPACITY", "VTOR_MAX_DATA_REPLICAS"}) {
        // Both directions are checked for each name, because a macro written to both halves would
        // pass a test for its presence alone.
        EXPECT_TRUE(Defined(pub, name)) << name;
        EXPECT_FALSE(Defined(internal, name)) << name;
    }
    for (const char* name :
         {"VTOR_BLOCK_PERM_STRIDE", "VTOR_CACHE_SIZE", "VTOR_SB_TOTAL", "VTOR_ARRAY_LEN\\(a\\)",
          "VTOR_DISK_BLOCK_ID_MAX", "VTOR_BLOCK_REF_BYTES_MAX", "VTOR_OVF_REF_SIZE", "VTOR_FAT_PTR_WORDS",
          "VTOR_MAX_INLINE_ROW", "VTOR_RESERVED_BLOCKS", "VTOR_SCHEMA_CHECKSUM", "VTOR_ASSERT\\(expr\\)",
          "VTOR_TABLE_COUNT", "VTOR_READ_REPAIR_ATTEMPTS", "VTOR_OWNER_UNKNOWN", "VTOR_IDX_READING_BYDEVICE",
          "VTOR_FK_READING_DEVICEID", "VTOR_SB_MAX_SCHEMA_VERSION"}) {
        EXPECT_TRUE(Defined(internal, name)) << name;
        EXPECT_FALSE(Defined(pub, name)) << name;
    }
    // Nothing of the marker lines survives the split.
    EXPECT_EQ(pub.find("VTOR_INTERNAL"), std::string::npos);
    // The search is for a plain substring, so a marker name left behind in a comment would fail as
    // well.
    EXPECT_EQ(internal.find("VTOR_INTERNAL"), std::string::npos);
}

TEST(ConfigEmitter, SlotMacrosOfASchemaWithIndexesAndForeignKeys) {
    // Physical blocks of 512 bytes are below the logical minimum, so 4096 / 512 = 8 of them form
    // one logical block and 8000 physical blocks become 1000 logical ones. That count is not a
    // power of two, and the table below expects 0 permutation bits and a stride of 257, which
    // shares no factor with 1000.
    auto cfg = Config(512, 8000);
    // A page size above 0 also selects the page branches when the #if blocks are resolved.
    cfg.ProgramPageSize = 256;
    cfg.ReadRepairAttempts = 3;
    auto text = Lf(EmitResolved(cfg, SensorSchema(), {}));
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"VTOR_PHYSICAL_BLOCK_SIZE", "512U"},
        {"VTOR_BLOCK_SIZE", "4096U"},
        {"VTOR_BLOCKS_PER_LOGICAL", "8U"},
        {"VTOR_PHYSICAL_BLOCK_COUNT", "UINT64_C(8000)"},
        {"VTOR_BLOCK_COUNT", "UINT64_C(1000)"},
        {"VTOR_PROGRAM_PAGE_SIZE", "256U"},
        {"VTOR_BLOCK_PERM_BITS", "0U"},
        {"VTOR_BLOCK_PERM_STRIDE", "UINT64_C(257)"},
        {"VTOR_CACHE_BLOCKS", "256U"},
        {"VTOR_BETREE_MAX_FANOUT", "16U"},
        {"VTOR_BETREE_MAX_DEPTH", "12U"},
        {"VTOR_MAX_OVF_CHAIN_LEN", "6U"}, // ceil(3000 / 2048) + 4
        {"VTOR_RESERVED_BLOCKS", "56U"},
        {"VTOR_READ_REPAIR_ATTEMPTS", "3U"},
        {"VTOR_SB_TABLE_CAPACITY", "2U"},
        {"VTOR_SB_INDEX_CAPACITY", "1U"},
        {"VTOR_SB_FK_CAPACITY", "1U"},
        {"VTOR_TABLE_DEVICE_ID", "0U"},
        {"VTOR_TABLE_DEVICE_EXPECT", "50U"},
        {"VTOR_TABLE_READING_ID", "1U"},
        {"VTOR_OWNER_TABLE_READING", "VTOR_OWNER_TABLE(1U)"},
        {"VTOR_TABLE_READING_ROW_SIZE", "3019U"},      // 1 null byte + 4 + 2 + 4 + 3008
        {"VTOR_TABLE_READING_MIN_PACKED_SIZE", "19U"}, // 1 + 4 + 2 + 4 + 8
        {"VTOR_TABLE_READING_REPLICAS", "3U"},
        {"VTOR_TABLE_READING_LIVE", "1U"},
        {"VTOR_IDX_READING_BYDEVICE", "0U"},
        {"VTOR_OWNER_INDEX_READING_BYDEVICE", "VTOR_OWNER_INDEX(0U)"},
        {"VTOR_IDX_READING_BYDEVICE_LIVE", "1U"},
        {"VTOR_FK_READING_DEVICEID", "0U"},
        {"VTOR_OWNER_FK_READING_DEVICEID", "VTOR_OWNER_FK(0U)"},
        {"VTOR_FK_READING_DEVICEID_LIVE", "1U"},
        {"VTOR_MAX_INDEXES", "1U"},
        {"VTOR_MAX_FK_INDEXES", "1U"},
    };
    for (const auto& c : cases) EXPECT_EQ(Macro(text, c.name), c.value) << c.name;
    // Reading is built without an expected count, and Device has no variable-length column, so
    // each of the two lacks one of the optional macros that the other has.
    EXPECT_FALSE(Defined(text, "VTOR_TABLE_READING_EXPECT"));
    EXPECT_FALSE(Defined(text, "VTOR_TABLE_DEVICE_MIN_PACKED_SIZE"));
    EXPECT_NE(text.find("/* Table Device */\n"), std::string::npos);
}

// Short checksums keep their digits at the low end, so "abc" becomes 0x00000abc, while a 64-digit
// one is cut after its eighth digit. The digits are copied as they stand and not hashed again.
TEST(ConfigEmitter, ChecksumIsTheFirstEightHexDigitsLeftPadded) {
    struct Case {
        const char* checksum;
        const char* literal;
    } cases[] = {
        {"abc", "UINT32_C(0x00000abc)"},
        {"", "UINT32_C(0x00000000)"},
        {"deadbeef", "UINT32_C(0xdeadbeef)"},
        {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "UINT32_C(0x9f86d081)"},
    };
    for (const auto& c : cases) {
        auto cfg = Config();
        cfg.SchemaChecksum = c.checksum;
        EXPECT_EQ(Macro(Lf(EmitResolved(cfg, {Plain("A")}, {})), "VTOR_SCHEMA_CHECKSUM"), c.literal);
    }
}

TEST(ConfigEmitter, InternalAssertsBringTheRealAssertionAndTheGuards) {
    auto cfg = Config();
    cfg.InternalAsserts = true;
    auto text = Lf(EmitResolved(cfg, {Plain("A")}, {}));
    EXPECT_NE(text.find("#include <stdio.h>\n#include <stdlib.h>\n#define VTOR_ASSERT(expr) \\\n"), std::string::npos);
    EXPECT_NE(text.find("\"VTOR_ASSERT: (%s) at %s:%d\\n\""), std::string::npos);
    // This is the increment for GCC and Clang; the next check looks for the decrement in the MSVC
    // variant. The compiler choice is not one of the resolved options, so both variants are still
    // in the text.
    EXPECT_NE(text.find("__atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL)"), std::string::npos);
    EXPECT_NE(text.find("_InterlockedExchangeAdd((volatile long *)(p), -1L)"), std::string::npos);
    // No cast of a plain counter to an _Atomic type: other compilers are refused.
    EXPECT_EQ(text.find("(_Atomic"), std::string::npos);
    EXPECT_NE(text.find("#  error \"vantorel: the generated concurrency guards need GCC, Clang or MSVC.\""),
              std::string::npos);
    EXPECT_TRUE(Defined(text, "VTOR_CONCURRENT_GUARD_ENTER\\(p\\)"));
    EXPECT_TRUE(Defined(text, "VTOR_CONCURRENT_GUARD_EXIT\\(p\\)"));
    // Holds only because the #if blocks were resolved with asserts on; the raw text also carries
    // the branch in which the assertion expands to nothing.
    EXPECT_EQ(text.find("((void)0)"), std::string::npos);
    // Macro continuation lines must not pick up the writer's assertion anchor.
    EXPECT_EQ(text.find("/* emit:"), std::string::npos);
}

TEST(ConfigEmitter, SchemaWithoutIndexesOrForeignKeysStillGetsOneSlot) {
    std::vector<TableDef> tables = {Plain("A"), Plain("B", 1)};
    auto header = Lf(EmitResolved(Config(), tables, {}));
    // Capacities never drop below 1 because they size arrays, and standard C has no arrays of
    // length zero.
    EXPECT_EQ(Macro(header, "VTOR_SB_INDEX_CAPACITY"), "1U");
    EXPECT_EQ(Macro(header, "VTOR_SB_FK_CAPACITY"), "1U");
    EXPECT_EQ(Macro(header, "VTOR_MAX_INDEXES"), "1U");
    EXPECT_EQ(Macro(header, "VTOR_MAX_FK_INDEXES"), "1U");

    // EmitSource receives no configuration, so its output depends on the tables and the history
    // alone.
    auto source = Lf(ConfigEmitter::EmitSource(tables, {}));
    EXPECT_NE(source.find("const uint8_t vtor_table_live_[VTOR_SB_TABLE_CAPACITY] =\n{\n    1U, 1U\n};\n"),
              std::string::npos);
    // The filler slot is written as not live, yet it gets a replica count of 1 in the arrays
    // below, so a count of 0 appears in none of them.
    EXPECT_NE(source.find("const uint8_t vtor_index_live_[VTOR_SB_INDEX_CAPACITY] =\n{\n    0U\n};\n"),
              std::string::npos);
    EXPECT_NE(source.find("const uint8_t vtor_fk_live_[VTOR_SB_FK_CAPACITY] =\n{\n    0U\n};\n"), std::string::npos);
    EXPECT_NE(source.find("const uint8_t vtor_table_replicas_[VTOR_SB_TABLE_CAPACITY] =\n{\n    2U, 1U\n};\n"),
              std::string::npos);
    EXPECT_NE(source.find("const uint8_t vtor_index_replicas_[VTOR_SB_INDEX_CAPACITY] =\n{\n    1U\n};\n"),
              std::string::npos);
    EXPECT_NE(source.find("const uint8_t vtor_fk_replicas_by_version_[VTOR_SB_MAX_SCHEMA_VERSION]"
                          "[VTOR_SB_FK_CAPACITY] =\n{\n    /* v1 */ { 1U }\n};\n"),
              std::string::npos);
    // The sizes row keeps the real counts of tables, indexes and foreign keys: 2, 0 and 0 here,
    // although the index and foreign-key capacities were raised to 1.
    EXPECT_NE(source.find("const vtor_sb_sizes_t vtor_sb_sizes_by_version_[VTOR_SB_MAX_SCHEMA_VERSION] =\n{\n"
                          "    /* v1 */ { 2U, 0U, 0U }\n};\n"),
              std::string::npos);
}

TEST(ConfigEmitter, EveryVersionGetsItsRow) {
    auto cfg = Config();
    cfg.SchemaVersion = 5;
    auto tables = SensorSchema();
    // The driver passes the per-version sizes it builds; five identical rows.
    EmitHistory history;
    // The three numbers are the counts of tables, indexes and foreign keys, in that order.
    history.Sizes = std::vector<PerVersionSize>(5, PerVersionSize{2, 1, 1});
    EXPECT_EQ(Macro(Lf(EmitResolved(cfg, tables, history)), "VTOR_SB_MAX_SCHEMA_VERSION"), "5U");
    // Without them the header counts max(1, SchemaVersion) versions itself.
    EXPECT_EQ(Macro(Lf(EmitResolved(cfg, tables, {})), "VTOR_SB_MAX_SCHEMA_VERSION"), "5U");

    // With no schema version passed in, the five rows can come only from the sizes in the history.
    auto source = Lf(ConfigEmitter::EmitSource(tables, history));
    EXPECT_NE(source.find("const uint8_t vtor_table_replicas_by_version_[VTOR_SB_MAX_SCHEMA_VERSION]"
                          "[VTOR_SB_TABLE_CAPACITY] =\n{\n"
                          "    /* v1 */ { 2U, 3U },\n    /* v2 */ { 2U, 3U },\n    /* v3 */ { 2U, 3U },\n"
                          "    /* v4 */ { 2U, 3U },\n    /* v5 */ { 2U, 3U }\n};\n"),
              std::string::npos)
        << source;
    // Index and FK slots take their table's replica count, not IndexDef.Replicas.
    EXPECT_NE(source.find("[VTOR_SB_INDEX_CAPACITY] =\n{\n    /* v1 */ { 3U },"), std::string::npos);
    EXPECT_NE(source.find("[VTOR_SB_FK_CAPACITY] =\n{\n    /* v1 */ { 3U },"), std::string::npos);
    // The last row has no trailing comma and is followed by the closing brace, so this needle also
    // shows that no sixth row is written.
    EXPECT_NE(source.find("    /* v4 */ { 2U, 1U, 1U },\n    /* v5 */ { 2U, 1U, 1U }\n};"), std::string::npos);
}

TEST(ConfigEmitter, HistoricalSlotsKeepTheirPlace) {
    // Slot 0 was a table since dropped; the current tables match the others
    // without regard to case.
    auto tables = SensorSchema();
    EmitHistory history;
    // Three slots stand against two current tables. The replica counts tell the sources apart: Old
    // has 4 of its own, while "reading" carries the default of 2 here and 3 in the current schema.
    history.Tables = std::vector<TableDef>{Plain("Old", 4), Plain("DEVICE"), Plain("reading")};
    IndexDef oldIdx;
    oldIdx.Name = "byTemp";
    // Each index is paired with the name of its table. The second entry is a copy of the current
    // index, so slot 1 is live and slot 0 belongs to the dropped table.
    history.Indexes = std::vector<std::pair<std::string, IndexDef>>{{"Old", oldIdx}, {"READING", tables[1].Indexes[0]}};
    history.ForeignKeys = std::vector<std::pair<std::string, std::string>>{{"Reading", "DEVICEID"}};
    // One row per version: the first has one table and one index, the second has all three tables,
    // both indexes and the foreign key.
    history.Sizes = std::vector<PerVersionSize>{{1, 1, 0}, {3, 2, 1}};
    auto cfg = Config();
    // The overrides are needed because the default capacity follows the current schema. With two
    // current tables it would be 2, and the three slots of the history would be refused.
    cfg.SuperblockTableCapacity = 3;
    cfg.SuperblockIndexCapacity = 2;
    cfg.SchemaVersion = 2;

    auto header = Lf(EmitResolved(cfg, tables, history));
    EXPECT_NE(header.find("/* Table Old (historical only -- slot reserved for migration code) */\n"),
              std::string::npos);
    EXPECT_EQ(Macro(header, "VTOR_TABLE_OLD_ID"), "0U");
    EXPECT_EQ(Macro(header, "VTOR_TABLE_OLD_LIVE"), "0U");
    EXPECT_EQ(Macro(header, "VTOR_TABLE_OLD_REPLICAS"), "4U"); // the slot's own definition
    EXPECT_EQ(Macro(header, "VTOR_TABLE_DEVICE_ID"), "1U");
    EXPECT_EQ(Macro(header, "VTOR_TABLE_DEVICE_EXPECT"), "50U"); // from the current table
    // The current table wins over the history, so this is 3 and not the 2 of the historical
    // definition.
    EXPECT_EQ(Macro(header, "VTOR_TABLE_READING_REPLICAS"), "3U");
    EXPECT_EQ(Macro(header, "VTOR_IDX_OLD_BYTEMP_LIVE"), "0U");
    EXPECT_EQ(Macro(header, "VTOR_IDX_READING_BYDEVICE"), "1U");
    EXPECT_EQ(Macro(header, "VTOR_IDX_READING_BYDEVICE_LIVE"), "1U");
    EXPECT_EQ(Macro(header, "VTOR_FK_READING_DEVICEID_LIVE"), "1U");
    // The index limit covers historical slots as well, while the table count below leaves out the
    // dropped table and stays at 2 with three slots in use.
    EXPECT_EQ(Macro(header, "VTOR_MAX_INDEXES"), "2U");
    EXPECT_EQ(Macro(header, "VTOR_TABLE_COUNT"), "2U");

    auto source = Lf(ConfigEmitter::EmitSource(tables, history));
    EXPECT_NE(source.find("vtor_table_live_[VTOR_SB_TABLE_CAPACITY] =\n{\n    0U, 1U, 1U\n};"), std::string::npos);
    EXPECT_NE(source.find("vtor_index_live_[VTOR_SB_INDEX_CAPACITY] =\n{\n    0U, 1U\n};"), std::string::npos);
    // A slot without a current table counts one replica.
    EXPECT_NE(source.find("vtor_table_replicas_[VTOR_SB_TABLE_CAPACITY] =\n{\n    1U, 2U, 3U\n};"), std::string::npos);
    // The index of the dropped table falls back to one replica and the live one takes the 3 of
    // Reading. The header differs here: it still reports the old table's own count of 4.
    EXPECT_NE(source.find("vtor_index_replicas_[VTOR_SB_INDEX_CAPACITY] =\n{\n    1U, 3U\n};"), std::string::npos);
    EXPECT_NE(source.find("/* v1 */ { 1U, 1U, 0U },\n    /* v2 */ { 3U, 2U, 1U }\n};"), std::string::npos);
}

TEST(ConfigEmitter, GivenReplicaCountsAreWrittenAtLeastOne) {
    auto tables = SensorSchema();
    EmitHistory history;
    history.Sizes = std::vector<PerVersionSize>{{1, 0, 0}, {2, 1, 1}};
    PerVersionReplicaCounts v1{{4}, {}, {}};
    // The lists hold the counts for tables, indexes and foreign keys. The row is chosen to hit
    // every case: a 0, a normal value, and a third table entry where there are only two slots.
    PerVersionReplicaCounts v2{{0, 3, 2}, {2}, {}};
    history.ReplicaCounts = std::vector<PerVersionReplicaCounts>{v1, v2};
    auto source = Lf(ConfigEmitter::EmitSource(tables, history));
    // Two table slots: a short row is filled with 1, a stored 0 is written as 1,
    // entries past the slot count are not written.
    EXPECT_NE(source.find("/* v1 */ { 4U, 1U },\n    /* v2 */ { 1U, 3U }\n};"), std::string::npos) << source;
    // The first version gives no index count, so 1 is filled in. The second gives 2, which is used
    // as it stands although Reading itself has three replicas.
    EXPECT_NE(source.find("[VTOR_SB_INDEX_CAPACITY] =\n{\n    /* v1 */ { 1U },\n    /* v2 */ { 2U }\n};"),
              std::string::npos);
}

TEST(ConfigEmitter, MismatchedPerVersionListsAreRefusedByBoth) {
    EmitHistory history;
    history.Sizes = std::vector<PerVersionSize>(2, PerVersionSize{1, 0, 0});
    // Three rows of counts against two rows of sizes. The header and the source are emitted by
    // separate calls, so each has to refuse the mismatch itself, with the same message.
    history.ReplicaCounts = std::vector<PerVersionReplicaCounts>(3);
    const std::string expected =
        "perVersionReplicaCounts must contain one entry per schema version. (Parameter 'perVersionReplicaCounts')";
    EXPECT_EQ(MessageOf<ArgumentError>([&] { ConfigEmitter::Emit(Config(), {Plain("A")}, history); }), expected);
    EXPECT_EQ(MessageOf<ArgumentError>([&] { ConfigEmitter::EmitSource({Plain("A")}, history); }), expected);
}

TEST(ConfigEmitter, LayoutFailuresStopTheHeader) {
    // 200 four-replica tables in 4096-byte blocks: the superblock check's message.
    std::vector<TableDef> many;
    for (int i = 0; i < 200; ++i) many.push_back(Plain("T" + std::to_string(i), 4));
    // The message names one index and one foreign key although these tables have neither, because
    // the check works with the minimum of one slot each. The schema is refused since 5038 bytes
    // exceed the 4056 available.
    EXPECT_EQ(MessageOf<GenerationLayoutException>([&] { ConfigEmitter::Emit(Config(4096, 1000), many, {}); }),
              "Your schema (200 tables, 1 secondary index, 1 foreign-key index) is too large to fit in a 4096-byte "
              "block (needs 5038 bytes, only 4056 available per block). Increase --block-size, or reduce the number "
              "of tables, indexes, or foreign keys in the schema.");

    // A capacity override below the schema's count.
    auto cfg = Config();
    cfg.SuperblockFkCapacity = 1;
    auto tables = SensorSchema();
    // Copying the link column of Reading into Device brings the schema to two foreign keys, one
    // more than the override allows.
    tables[0].Columns.push_back(tables[1].Columns[2]); // a second foreign-key column
    EXPECT_EQ(MessageOf<ArgumentError>([&] { ConfigEmitter::Emit(cfg, tables, {}); }),
              "SuperblockFkCapacity (1) must be >= FK index count (2).");

    // Fewer physical blocks than one logical block.
    EXPECT_EQ(MessageOf<ArgumentError>([&] { ConfigEmitter::Emit(Config(512, 7), {Plain("A")}, {}); }),
              "--block-count 7 is too small for --block-size 512. Raise --block-count to at least 8. "
              "(Parameter 'config')");

    // History slots beyond the superblock capacity would not compile.
    EmitHistory history;
    // No capacity is set here, so it follows the single current table, and the second slot of the
    // history no longer fits.
    history.Tables = std::vector<TableDef>{Plain("Old"), Plain("A")};
    EXPECT_EQ(MessageOf<GenerationLayoutException>([&] { ConfigEmitter::Emit(Config(), {Plain("A")}, history); }),
              "The schema history has 2 table slots, more than the superblock's table capacity (1).");

    // More than 2^32 - 1 logical blocks need more bitmap chunk ids than any
    // block can hold.
    EXPECT_THROW(ConfigEmitter::Emit(Config(65536, 4294967296LL), {Plain("A")}, {}), GenerationLayoutException);
}
