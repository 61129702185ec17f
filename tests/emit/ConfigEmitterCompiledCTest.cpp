// Compiles the configuration header and the slot tables with the C compilers
// the generated runtime targets, and checks the macro arithmetic in C against
// the generator's own calculators.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emit/EmitTestModel.hpp"
#include "emit/HeaderEmitterCompileSupport.hpp"
#include "cli/TestSupport.hpp"
#include "emit/CEmitter.hpp"
#include "emit/ConfigEmitter.hpp"
#include "emit/EmittedFile.hpp"
#include "emit/RuntimeLayoutCalculator.hpp"

using namespace vantorel;
using vantorel::testing::Col;
using vantorel::testing::ReadFile;
using vantorel::testing::TempDir;
using vantorel::testing::WriteFile;

namespace {

// Outcome of one shell command. Status is the raw value of std::system, a wait status and not an
// exit code: on Linux an exit code of 10 arrives as 2560. The tests therefore only compare it with
// zero.
struct Build {
    int Status = 0;
    std::string Log;
};

// Runs the command and reads its combined output back from logPath. The redirection binds to the
// last command of an && chain, so after "cd dir && gcc ..." the log holds the gcc output alone.
// Each call truncates the log, so a path can be reused once the earlier text is in its Build. The
// paths go in unquoted and must hold no spaces.
Build Shell(const std::string& command, const std::string& logPath) {
    Build b;
    b.Status = std::system((command + " >" + logPath + " 2>&1").c_str());
    b.Log = ReadFile(logPath);
    return b;
}



// Returns either a lone table with a primary key, or two tables that add a foreign key, an index
// and a 600-byte column. The pair makes the emitter size its tables both with and without foreign
// keys and indexes.
std::vector<TableDef> Schema(bool withIndexes) {
    TableDef a;
    a.Name = "Device";
    ColumnDef pk = Col("id", TovelType::UInt32);
    pk.IsPrimaryKey = true;
    a.Columns.push_back(pk);
    if (!withIndexes) return {a};
    TableDef b;
    b.Name = "Reading";
    b.Replicas = 3;
    b.ExpectedRows = 1000;
    b.Columns.push_back(pk);
    ColumnDef fk = Col("deviceId", TovelType::UInt32);
    // The foreign key and the index below refer to tables and columns by name, so renaming Device,
    // id, Reading or deviceId means changing these strings too.
    fk.ForeignKey = ForeignKeyDef{"Device", "id", OnDeleteAction::Cascade};
    b.Columns.push_back(fk);
    b.Columns.push_back(Col("payload", TovelType::VarBinary, false, 600));
    IndexDef idx;
    idx.Name = "byDevice";
    idx.TableName = "Reading";
    idx.Columns = {"deviceId"};
    b.Indexes.push_back(idx);
    return {a, b};
}

// One device and schema shape to generate for. A PageSize of 0 means no program page limit, and
// the expected payload capacity then follows from the whole block.
struct Variant {
    std::string Name;
    int32_t BlockSize;
    int64_t BlockCount;
    int32_t PageSize;
    bool Asserts;
    bool Indexes;
};

// Writes vtor_config.h (public part), an internal header and the slot tables,
// plus a check file whose static assertions hold the calculators' values.
void WriteSources(const TempDir& dir, const Variant& v) {
    GeneratorConfig cfg;
    cfg.BlockSize = v.BlockSize;
    cfg.BlockCount = v.BlockCount;
    cfg.ProgramPageSize = v.PageSize;
    cfg.InternalAsserts = v.Asserts;
    // Ten hex digits on purpose: the check file expects VTOR_SCHEMA_CHECKSUM to hold just the
    // first eight, 0xa1b2c3d4.
    cfg.SchemaChecksum = "a1b2c3d4e5";
    // Must stay equal to the number of history entries below. The check file expects three rows in
    // the per-version arrays and reads the last one as index 2.
    cfg.SchemaVersion = 3;
    cfg.ReadRepairAttempts = 2;
    auto tables = Schema(v.Indexes);
    // The public part goes to vtor_config.h and the rest to internal.h, which includes it. Keeping
    // them apart lets app.c show that the public header compiles without the internal one.
    auto parts = EmittedFile::SplitPublicAndInternal(ConfigEmitter::Emit(cfg, tables, {}));
    WriteFile(dir.File("vtor_config.h"),
              "#ifndef VTOR_CONFIG_H\n#define VTOR_CONFIG_H\n" + parts.Public + "\n#endif\n");
    // VTOR_RECORD_OVERHEAD belongs to the record format; 11 + 4 bytes.
    WriteFile(dir.File("internal.h"), "#ifndef INTERNAL_H\n#define INTERNAL_H\n#include \"vtor_config.h\"\n"
                                      "#define VTOR_RECORD_OVERHEAD 15U\n" +
                                          parts.Internal + "\n#endif\n");
    // The driver always passes the per-version sizes it builds.
    EmitHistory history;
    // Three identical versions, each with the current table count and with ones or zeros for the
    // single foreign key and index.
    history.Sizes = std::vector<PerVersionSize>(
        3, PerVersionSize{static_cast<int32_t>(tables.size()), v.Indexes ? 1 : 0, v.Indexes ? 1 : 0});
    WriteFile(dir.File("records.c"), "#include \"internal.h\"\n" + ConfigEmitter::EmitSource(tables, history));
    WriteFile(dir.File("app.c"), "#include \"vtor_config.h\"\n"
                                 "unsigned long long app_block_count(void) { return VTOR_BLOCK_COUNT; }\n");

    auto sb = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, tables);
    // The expected values use the logical block count and size, not the device's own, because the
    // macros under test are compared with the logical figures.
    int64_t n = cfg.LogicalBlockCount();
    int64_t l = cfg.LogicalBlockSize();
    int64_t chunks = RuntimeLayoutCalculator::ComputeBitmapChunkCount(n, static_cast<int32_t>(l));
    // Expected direct payload capacity for a 4-byte key and two replicas. With a 256-byte page it
    // is 256 / 2 - 15 = 113. Without a page, a 16384-byte logical block gives (16384 - 15) / 2 -
    // 15 = 8169, the division rounding down. A page as large as the block counts as no page.
    int64_t cap = (v.PageSize > 0 && v.PageSize < l) ? v.PageSize / 2 - 15 : (l - 15) / 2 - 15;
    auto S = [](int64_t x) { return std::to_string(x); };
    // Constant macros are checked by static assertions, so a wrong value fails the compile. The
    // capacity macro takes function arguments and the replica table is an array, so those are
    // checked at run time, with return codes 10 to 12 telling which one differed. Bitmap sizes
    // round to whole 32-bit words: 4096 blocks need (4096 + 31) / 32 * 4 = 512 bytes. The sums
    // here are 64-bit; in 32 bits, 4294967295 + 31 would wrap to 30 and give 0 bytes.
    std::string check = "#include \"internal.h\"\n#include <string.h>\n"
                        "#define CHECK(c) _Static_assert(c, #c)\n"
                        "CHECK(VTOR_BLOCK_SIZE == " + S(l) + "U);\n"
                        "CHECK(VTOR_BLOCK_COUNT == UINT64_C(" + S(n) + "));\n"
                        "CHECK(VTOR_BITMAP_CHUNK_COUNT == " + S(chunks) + "U);\n"
                        "CHECK(VTOR_BITMAP_CHUNK_BITS == " + S((l - 15) / 4 * 32) + "U);\n"
                        "CHECK(VTOR_BITMAP_TOTAL_BYTES == " + S((n + 31) / 32 * 4) + "U);\n"
                        "CHECK(VTOR_DISK_BLOCK_ID_BYTES == " + S(sb.IdLayout.Bytes) + "U);\n"
                        "CHECK(VTOR_BLOCK_REF_BYTES(2) == " + S(2 * sb.IdLayout.Bytes + 8) + "U);\n"
                        "CHECK(VTOR_OVF_REF_BYTES_MAX == " + S(4 + 4 * sb.IdLayout.Bytes + 8) + "U);\n"
                        "CHECK(VTOR_OWNER_INDEX(3U) == 0x4003U);\n"
                        "CHECK(VTOR_SCHEMA_CHECKSUM == 0xa1b2c3d4U);\n"
                        "CHECK(VTOR_READ_REPAIR_ATTEMPTS == 2U);\n"
                        "CHECK(VTOR_SB_MAX_SCHEMA_VERSION == 3U);\n"
                        "CHECK(sizeof(vtor_table_live_) == VTOR_SB_TABLE_CAPACITY);\n"
                        "CHECK(sizeof(vtor_fk_replicas_by_version_) == 3U * VTOR_SB_FK_CAPACITY);\n"
                        "static uint32_t direct_cap(uint32_t klen, uint32_t rc)\n"
                        "{\n    return VTOR_LEAF_DIRECT_PAYLOAD_CAP_(klen, rc);\n}\n"
                        "int check_main(int argc, char **argv);\n"
                        "int check_main(int argc, char **argv)\n{\n"
                        "    volatile uint32_t guard = 0U;\n"
                        "    int value = argc;\n"
                        "    uint8_t buf[VTOR_LEAF_COMPACT_ENTRY_BYTES];\n"
                        "    memset(buf, 0, sizeof(buf));\n"
                        "    if (direct_cap(4U, 2U) != " + S(cap) + "U) return 10;\n"
                        "    if (VTOR_ARRAY_LEN(buf) != 44U) return 11;\n"
                        "    if (vtor_table_replicas_by_version_[2][0] != 2U) return 12;\n"
                        "    (void)guard;\n"
                        "    (void)value;\n"
                        "    (void)argv;\n";
    if (v.Asserts) {
        // Without an argument the guard is entered and left once and the program returns 0. With
        // "guard" it is entered a second time while still held, which must abort. With "assert"
        // the guard is already released, and value is argc, 2, so the comparison with 7 fails.
        check += "    VTOR_CONCURRENT_GUARD_ENTER(&guard);\n"
                 "    if (argc > 1 && strcmp(argv[1], \"guard\") == 0) VTOR_CONCURRENT_GUARD_ENTER(&guard);\n"
                 "    VTOR_CONCURRENT_GUARD_EXIT(&guard);\n"
                 "    if (argc > 1 && strcmp(argv[1], \"assert\") == 0) VTOR_ASSERT(value == 7);\n";
    } else {
        // This runs unconditionally and value is never 7 in these tests, so a return of 0 proves
        // that the macro expands to nothing that aborts.
        check += "    VTOR_ASSERT(value == 7);\n";
    }
    check += "    return 0;\n}\n";
    WriteFile(dir.File("check.c"), check);
    WriteFile(dir.File("main.c"), "int check_main(int argc, char **argv);\n"
                                  "int main(int argc, char **argv) { return check_main(argc, argv); }\n");
}

// The order matters: the abort test takes the first two entries and relies on one having
// assertions off and the other on.
const std::vector<Variant> kVariants = {
    {"default", 16384, 4096, 0, false, false},
    {"small_blocks_pages_asserts", 512, 8000, 256, true, true},
    {"wide_ids", 4096, 70000, 0, true, true},
    // The largest device with 4-byte ids: the bitmap byte count must not wrap.
    {"largest_device", 65536, 4294967295LL, 1024, false, true},
};

// Compiler commands built here, not by vtor_add_generated_test: a variant is a 4294967295-block device the generator refuses.
const char* kFlags = " -std=c11 -Wall -Wextra -Werror -c";

} // namespace

// Compiles without linking or running, so even the largest device costs no memory here. A failed
// static assertion in check.c shows up as a nonzero status. GTEST_SKIP returns from the test, so a
// missing gcc also ends it before clang is tried.
TEST(ConfigEmitterCompiledC, HeaderAndSlotTablesCompileWithGccAndClang) {
    for (const std::string cc : {"gcc", "clang"}) {
        if (!vantorel::testing::HaveTool(cc)) GTEST_SKIP() << cc << " not installed";
        for (const auto& v : kVariants) {
            SCOPED_TRACE(cc + " " + v.Name);
            // A fresh directory for each variant keeps headers of an earlier configuration from
            // being included.
            TempDir dir;
            WriteSources(dir, v);
            for (const char* file : {"records.c", "check.c", "app.c"}) {
                auto b = Shell("cd " + dir.Path() + " && " + cc + kFlags + " " + file, dir.File("log"));
                EXPECT_EQ(b.Status, 0) << file << "\n" << b.Log << ReadFile(dir.File(file));
            }
        }
    }
}

// Repeats the compile for a 32-bit target, where size_t and unsigned long are 32 bits wide, so the
// static assertions are evaluated with that target's types. The run-time checks in check_main are
// compiled but not executed.
TEST(ConfigEmitterCompiledC, HeaderAndSlotTablesCompileForCortexM4) {
    const std::string cc = "arm-none-eabi-gcc";
    if (!vantorel::testing::HaveTool(cc)) GTEST_SKIP() << cc << " not installed";
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.Name);
        TempDir dir;
        WriteSources(dir, v);
        for (const char* file : {"records.c", "check.c", "app.c"}) {
            auto b = Shell("cd " + dir.Path() + " && " + cc + " -mcpu=cortex-m4 -mthumb -Os" + kFlags + " " + file,
                         dir.File("log"));
            EXPECT_EQ(b.Status, 0) << file << "\n" << b.Log;
        }
    }
}

TEST(ConfigEmitterCompiledC, AssertionsAndGuardsAbortWithTheirMessage) {
    if (!vantorel::testing::HaveTool("gcc")) GTEST_SKIP() << "gcc not installed";
    for (const auto& v : {kVariants[0], kVariants[1]}) {
        SCOPED_TRACE(v.Name);
        TempDir dir;
        WriteSources(dir, v);
        // Spelled out instead of using kFlags, which ends in -c and would stop before linking. The
        // records and main sources are needed here for the arrays and the entry point.
        auto build = Shell("cd " + dir.Path() + " && gcc -std=c11 -Wall -Wextra -Werror -o check check.c records.c main.c",
                         dir.File("log"));
        // Fatal, because the runs below need the binary.
        ASSERT_EQ(build.Status, 0) << build.Log;

        auto ok = Shell(dir.File("check"), dir.File("run.log"));
        EXPECT_EQ(ok.Status, 0) << ok.Log; // macro values checked at run time, guards balanced

        // The single argument picks which failure check_main provokes.
        auto failed = Shell(dir.File("check") + " assert", dir.File("run.log"));
        auto guarded = Shell(dir.File("check") + " guard", dir.File("run.log"));
        if (v.Asserts) {
            EXPECT_NE(failed.Status, 0);
            // The message must carry the condition as written and the file name. The text stops at
            // the colon, so the line number that follows may change with the check source.
            EXPECT_NE(failed.Log.find("VTOR_ASSERT: (value == 7) at check.c:"), std::string::npos) << failed.Log;
            EXPECT_NE(guarded.Status, 0);
            // The guard reports through the same assertion message, with its own condition on the
            // previous guard value.
            EXPECT_NE(guarded.Log.find("VTOR_ASSERT: (_gprev == 0U) at check.c:"), std::string::npos) << guarded.Log;
        } else {
            // Compiled out: the false assertion does nothing.
            EXPECT_EQ(failed.Status, 0) << failed.Log;
        }
    }
}

TEST(ConfigEmitterCompiledC, GeneratedImageBoundMatchesTheGeneratorsCheck) {
    // The generator refuses a schema whose compiled superblock bound would not
    // fit a record; that check must agree with the bound the headers compute.
    if (!vantorel::testing::HaveTool("gcc")) GTEST_SKIP() << "gcc not installed";
    // Small, page-sized and large blocks, with both schema shapes, so that the bound is compared
    // for different id counts and table sets.
    struct Case {
        int32_t blockSize;
        int64_t blockCount;
        bool indexes;
    } cases[] = {{4096, 1000, false}, {512, 8000, true}, {65536, 100000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + "/" + std::to_string(c.blockCount));
        GeneratorConfig cfg;
        cfg.BlockSize = c.blockSize;
        cfg.BlockCount = c.blockCount;
        cfg.SchemaChecksum = "abc";
        cfg.SchemaVersion = 1;
        SchemaModel model;
        model.Tables = Schema(c.indexes);
        model.Version = 1;
        TempDir dir;
        // Only the bound's definition is taken from the type header, so the
        // check does not wait for every type it declares.
        std::string bounds;
        // All generated files are written because bound.c includes vtor_config.h, while the scan
        // below looks at the type header alone.
        for (const auto& f : CEmitter::BuildFiles(model, cfg, false, {})) {
            WriteFile(dir.File(f.Name), f.Text);
            size_t at = f.Text.find("#define VTOR_SB_DISK_BYTES");
            if (f.Name != "vtor_internal_types.h" || at == std::string::npos) continue;
            // Copies the macro line by line, following backslash continuations. For a definition
            // spread over three lines, the first two end in a backslash and the third ends the
            // loop after it has been added.
            for (size_t end = f.Text.find('\n', at); end != std::string::npos; end = f.Text.find('\n', at)) {
                std::string line = f.Text.substr(at, end - at);
                bounds += line + "\n";
                at = end + 1;
                // The carriage return is dropped only for the continuation test; otherwise a CRLF
                // file would hide the backslash and cut the macro after its first line.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line.back() != '\\') break;
            }
        }
        // Stops with a clear message if the macro is renamed or moved, instead of a compile error
        // about an unknown name.
        ASSERT_FALSE(bounds.empty()) << "no VTOR_SB_DISK_BYTES in vtor_internal_types.h";
        auto layout = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, model.Tables);
        int64_t bound = RuntimeLayoutCalculator::ComputeSuperblockImageBound(cfg, layout);
        // The compiled bound must equal the generator's exactly, and must also be no smaller than
        // the superblock size computed for this schema.
        WriteFile(dir.File("bound.c"), "#include \"vtor_config.h\"\n" + bounds +
                                           "_Static_assert(VTOR_SB_DISK_BYTES == " +
                                           std::to_string(bound) + "U, \"bound\");\n"
                                           "_Static_assert(VTOR_SB_DISK_BYTES >= " +
                                           std::to_string(layout.SuperblockSizeBytes) + "U, \"image\");\n");
        auto b = Shell("cd " + dir.Path() + " && gcc" + kFlags + " bound.c", dir.File("log"));
        EXPECT_EQ(b.Status, 0) << b.Log;
    }
}
