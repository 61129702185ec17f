// Test-only generator: writes pieces of generated C that the vantorel
// command line never writes alone, or for configurations it refuses, so that
// vtor_add_generated_test (GENERATOR vtor_fragment_gen) compiles them like
// any other generated code.
//
//   vtor_fragment_gen <kind> [--option value | --flag]... -o <dir>
//
// Kinds and the files they write:
//   records      vtor_internal.h (stand-in configuration macros and the record
//                layer's header texts), vtor_records.c (the record layer's
//                sources). Options: --block-size, --block-count, --perm-bits,
//                --perm-stride, --id-bytes, --internal-asserts. Any geometry,
//                block counts past 2^32 included.
//   config       vtor_config.h, internal.h, records.c (the slot tables),
//                app.c, check.c (static assertions and run-time checks of the
//                macro arithmetic against the generator's calculators).
//                Options: --block-size, --block-count, --program-page-size,
//                --internal-asserts, --indexes.
//   image-bound  the ten generated files and bound.c, whose static assertion
//                holds the superblock bound the generator checks. Options:
//                --block-size, --block-count, --indexes.
//   types-header types.h: the public types header of a table with every
//                column kind.
//   lock-macros  atomics.h: the lock, counter and snapshot macros of --lock
//                none|mtx|pthread|spin.
//   key-codecs   codecs.h: the block types with the key codec macros.
//   sb-bound     wal.h and sb_bound.c: the superblock types over stand-in
//                configuration macros, with a table capacity that puts the
//                image at the record limit (--fits) or one slot past it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emit/RuntimeTemplate.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/runtime/BlockAddressingEmitter.hpp"
#include "emit/driver/CEmitter.hpp"
#include "emit/runtime/ConfigEmitter.hpp"
#include "emit/ConfigIfs.hpp"
#include "emit/runtime/Crc32cEmitter.hpp"
#include "emit/EmitTestModel.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/runtime/HeaderEmitter.hpp"
#include "emit/runtime/RecordEncodingEmitter.hpp"
#include "emit/runtime/RecordFormatEmitter.hpp"
#include "emit/runtime/RecordTypesEmitter.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"
#include "cli/TestSupport.hpp"

using namespace vantorel;
using vantorel::testing::Col;
using vantorel::testing::Table;

namespace {

namespace fs = std::filesystem;

// Options as given: "--name value" or a bare "--flag" (value "1").
struct Args {
    std::string Kind;
    std::string OutDir;
    std::map<std::string, std::string> Values;

    // Tests only that the option was given, so "--indexes 0" still counts as set.
    bool Flag(const std::string& name) const { return Values.count(name) != 0; }
    // An empty fallback marks the option as required, so an empty string cannot serve as a
    // default. The throw ends in main's catch and exit code 1.
    std::string Text(const std::string& name, const std::string& fallback = "") const {
        auto it = Values.find(name);
        if (it != Values.end()) return it->second;
        if (fallback.empty()) throw std::runtime_error("missing --" + name);
        return fallback;
    }
    // A value that is not a number or is out of range makes std::stoll throw, which main reports
    // like a bad option.
    int64_t Int(const std::string& name, int64_t fallback) const {
        auto it = Values.find(name);
        return it == Values.end() ? fallback : std::stoll(it->second);
    }
};

Args Parse(int argc, char** argv) {
    Args a;
    if (argc < 2) throw std::runtime_error("usage: vtor_fragment_gen <kind> [options] -o <dir>");
    a.Kind = argv[1];
    // Turns "--block-size 4096 --internal-asserts -o out" into block-size = "4096",
    // internal-asserts = "1" and OutDir = "out". Names are not checked against a list, and a
    // repeated option keeps its last value.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // A trailing "-o" with no directory after it fails this test and, having a single dash,
        // ends up as an unexpected argument.
        if (arg == "-o" && i + 1 < argc) {
            a.OutDir = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            std::string name = arg.substr(2);
            // The next word is taken as the value unless it starts with a dash. That is how
            // "--fits -o dir" leaves fits a bare flag, and it also means a negative number cannot
            // be passed as a value.
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("-", 0) != 0) {
                a.Values[name] = argv[++i];
            } else {
                a.Values[name] = "1";
            }
        } else {
            throw std::runtime_error("unexpected argument " + arg);
        }
    }
    if (a.OutDir.empty()) throw std::runtime_error("no output directory (-o)");
    return a;
}

void Write(const Args& a, const std::string& name, const std::string& text) {
    // Relies on main having created OutDir before the kind's function runs.
    testing::WriteFile((fs::path(a.OutDir) / name).string(), text);
}

// Gives plain decimal digits; the caller adds the U suffix or UINT64_C wrapper that the C text
// needs.
std::string S(int64_t x) { return std::to_string(x); }

// ---- records -------------------------------------------------------------------

void Records(const Args& a) {
    // The geometry goes into the C text as the strings given, never through Int, so no integer
    // type here limits a block count. These options have no fallback: a missing one throws before
    // either file is written.
    std::ostringstream s;
    s << "#ifndef VTOR_INTERNAL_H\n#define VTOR_INTERNAL_H\n"
      << "#define VTOR_INTERNAL 1\n"
      << "#include <stdint.h>\n#include <stdbool.h>\n#include <stddef.h>\n"
      << "#define VTOR_BLOCK_SIZE " << a.Text("block-size") << "U\n"
      << "#define VTOR_BLOCK_COUNT UINT64_C(" << a.Text("block-count") << ")\n"
      << "#define VTOR_BLOCK_PERM_BITS " << a.Text("perm-bits") << "U\n"
      << "#define VTOR_BLOCK_PERM_STRIDE UINT64_C(" << a.Text("perm-stride") << ")\n"
      << "#define VTOR_BLOCK_PERM_OFFSET UINT64_C(0)\n"
      << "#define VTOR_DISK_BLOCK_ID_BYTES " << a.Text("id-bytes") << "U\n"
      << R"(#define VTOR_MAX_DATA_REPLICAS 4U
#define VTOR_BLOCK_REF_TAG_BYTES 8U
#define VTOR_BLOCK_REF_BYTES(rc) (((uint32_t)(rc) * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES) + VTOR_BLOCK_REF_TAG_BYTES)
#define VTOR_BLOCK_REF_BYTES_MAX (((uint32_t)VTOR_MAX_DATA_REPLICAS * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES) + VTOR_BLOCK_REF_TAG_BYTES)
#define VTOR_FAT_PTR_BYTES(rc) VTOR_BLOCK_REF_BYTES(rc)
#define VTOR_FAT_PTR_BYTES_MAX VTOR_BLOCK_REF_BYTES_MAX
#define VTOR_OVF_REF_BYTES(rc) (4U + VTOR_BLOCK_REF_BYTES(rc))
#define VTOR_OVF_REF_BYTES_MAX (4U + VTOR_BLOCK_REF_BYTES_MAX)
#define VTOR_BETREE_MAX_PIVOT_BYTES 32U
#define VTOR_MAX_INLINE_ROW (VTOR_BLOCK_SIZE - VTOR_BETREE_MAX_PIVOT_BYTES - 16U)
#define VTOR_OWNER_SB ((uint16_t)0xFF00U)
)";
    // With the flag, a failed assertion prints its expression, flushes stderr and aborts. Without
    // it the expression is dropped unevaluated, so the record layer's code must compile and work
    // without any side effect inside VTOR_ASSERT.
    if (a.Flag("internal-asserts")) {
        s << "#include <stdio.h>\n#include <stdlib.h>\n"
          << "#define VTOR_ASSERT(expr) do { if (!(expr)) { fprintf(stderr, \"VTOR_ASSERT: (%s) at %s:%d\\n\", "
             "#expr, __FILE__, __LINE__); fflush(stderr); abort(); } } while (0)\n";
    } else {
        s << "#define VTOR_ASSERT(expr) ((void)0)\n";
    }
    // Header texts in the order the driver places them in the internal header.
    s << Crc32cEmitter::BuildHeader() << BlockAddressingEmitter::BuildHeader() << RecordFormatEmitter::BuildHeader()
      << RecordTypesEmitter::BuildHeader() << RecordEncodingEmitter::BuildHeader() << "#endif\n";
    Write(a, "vtor_internal.h", s.str());
    // The four sources are joined into one translation unit behind a single include.
    // RecordTypesEmitter adds only header text, so it has no part here.
    Write(a, "vtor_records.c",
          "#include \"vtor_internal.h\"\n" + Crc32cEmitter::BuildSource() + BlockAddressingEmitter::BuildSource() +
              RecordFormatEmitter::BuildSource() + RecordEncodingEmitter::BuildSource());
}

// ---- config and image-bound -------------------------------------------------------

std::vector<TableDef> ConfigSchema(bool withIndexes) {
    // Device, with its key column alone, is the smallest schema. Its Replicas stays at the
    // default, which check.c expects to be 2.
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
    // Config's history counts 1 in the second and third sizes when this table is present, so a
    // change to what the link adds must be matched there.
    testing::AddDeviceLink(b, 600);
    return {a, b};
}

void Config(const Args& a) {
    const bool asserts = a.Flag("internal-asserts");
    const bool indexes = a.Flag("indexes");
    // 0 stands for no program page and selects the whole-block formula for cap below.
    const int64_t pageSize = a.Int("program-page-size", 0);
    GeneratorConfig cfg;
    cfg.BlockSize = static_cast<int32_t>(a.Int("block-size", 16384));
    cfg.BlockCount = a.Int("block-count", 4096);
    cfg.ProgramPageSize = static_cast<int32_t>(pageSize);
    cfg.InternalAsserts = asserts;
    // Ten hex digits on purpose of the check below, which expects 0xa1b2c3d4: only the first eight
    // reach the macro.
    cfg.SchemaChecksum = "a1b2c3d4e5";
    // Tied to the three history entries, the 3U factors in check.c and its row index [2]; change
    // them together.
    cfg.SchemaVersion = 3;
    cfg.ReadRepairAttempts = 2;
    auto tables = ConfigSchema(indexes);
    auto parts = EmittedFile::SplitPublicAndInternal(ConfigEmitter::Emit(cfg, tables, {}));
    Write(a, "vtor_config.h", "#ifndef VTOR_CONFIG_H\n#define VTOR_CONFIG_H\n" + parts.Public + "\n#endif\n");
    // VTOR_RECORD_OVERHEAD belongs to the record format; 11 + 4 bytes.
    Write(a, "internal.h",
          "#ifndef INTERNAL_H\n#define INTERNAL_H\n#include \"vtor_config.h\"\n"
          "#define VTOR_RECORD_OVERHEAD 15U\n" +
              parts.Internal + "\n#endif\n");
    // The driver always passes the per-version sizes it builds.
    EmitHistory history;
    // One entry for each of the three schema versions, all with the same sizes, so the by-version
    // tables get three rows. The first size follows the table count: 1, or 2 with --indexes.
    history.Sizes = std::vector<PerVersionSize>(
        3, PerVersionSize{static_cast<int32_t>(tables.size()), indexes ? 1 : 0, indexes ? 1 : 0});
    Write(a, "records.c", "#include \"internal.h\"\n" + ConfigEmitter::EmitSource(tables, history));
    // Includes only the public header, so this unit fails to compile if vtor_config.h leans on
    // something from the internal half.
    Write(a, "app.c", "#include \"vtor_config.h\"\n"
                      "unsigned long long app_block_count(void);\n"
                      "unsigned long long app_block_count(void) { return VTOR_BLOCK_COUNT; }\n");

    auto sb = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, tables);
    int64_t n = cfg.LogicalBlockCount();
    int64_t l = cfg.LogicalBlockSize();
    int64_t chunks = RuntimeLayoutCalculator::ComputeBitmapChunkCount(n, static_cast<int32_t>(l));
    // Expected payload limit of a direct leaf entry; 15 is the record overhead defined above. With
    // l = 16384 and no program page it is 16369 / 2 - 15 = 8169; with a 2048-byte page it is 1024
    // - 15 = 1009. A page as large as the block or larger takes the whole-block branch.
    int64_t cap = (pageSize > 0 && pageSize < l) ? pageSize / 2 - 15 : (l - 15) / 2 - 15;
    // Numbers worked out here are pasted beside the macros, so a disagreement stops the compile,
    // or makes check_main return 10, 11 or 12 to tell which run-time check failed. The divisions
    // round on purpose: for l = 16384 a bitmap chunk holds 16369 / 4 = 4092 whole words, or 130944
    // bits, and n = 1000 blocks need (1000 + 31) / 32 = 32 words, or 128 bytes. With 4-byte ids, a
    // two-replica reference is 2 * 4 + 8 = 16 bytes.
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
                        "    if (VTOR_ARRAY_LEN(buf) != 10U) return 11;\n"
                        "    if (vtor_table_replicas_by_version_[2][0] != 2U) return 12;\n"
                        "    (void)guard;\n"
                        "    (void)value;\n"
                        "    (void)argv;\n";
    // A plain run enters and leaves the guard once and returns 0. The argument "guard" enters a
    // second time before the exit, which must abort. With "assert", argc is 2, so value == 7 is
    // false and the assertion fires.
    if (asserts) {
        check += "    VTOR_CONCURRENT_GUARD_ENTER(&guard);\n"
                 "    if (argc > 1 && strcmp(argv[1], \"guard\") == 0) VTOR_CONCURRENT_GUARD_ENTER(&guard);\n"
                 "    VTOR_CONCURRENT_GUARD_EXIT(&guard);\n"
                 "    if (argc > 1 && strcmp(argv[1], \"assert\") == 0) VTOR_ASSERT(value == 7);\n";
    } else {
        // Left unconditional here: a run without arguments has value 1, so it reaches return 0
        // only if the macro is compiled out.
        check += "    VTOR_ASSERT(value == 7);\n";
    }
    check += "    return 0;\n}\n";
    Write(a, "check.c", check);
}

void ImageBound(const Args& a) {
    // The defaults are smaller than those of Config, 4096-byte blocks and 1000 of them. Block
    // count, block size and schema must be the same for the emitted files and the calculator calls
    // below, so both use this cfg and model.
    GeneratorConfig cfg;
    cfg.BlockSize = static_cast<int32_t>(a.Int("block-size", 4096));
    cfg.BlockCount = a.Int("block-count", 1000);
    cfg.SchemaChecksum = "abc";
    cfg.SchemaVersion = 1;
    SchemaModel model;
    model.Tables = ConfigSchema(a.Flag("indexes"));
    model.Version = 1;
    // Only the bound's definition is taken from the type header, so the
    // check does not wait for every type it declares.
    std::string bounds;
    // Writes out each generated file, but takes the macro text from the internal types header
    // alone; a match in another file is passed over.
    for (const auto& f : CEmitter::BuildFiles(model, cfg, false, {})) {
        Write(a, f.Name, f.Text);
        size_t at = f.Text.find("#define VTOR_SB_DISK_BYTES");
        if (f.Name != "vtor_internal_types.h" || at == std::string::npos) continue;
        // Copies the #define together with its continuation lines. A line ending in a backslash
        // carries on to the next, and the first one that does not is copied and ends the loop, so
        // a macro spread over three lines gives three lines in bounds.
        for (size_t end = f.Text.find('\n', at); end != std::string::npos; end = f.Text.find('\n', at)) {
            std::string line = f.Text.substr(at, end - at);
            bounds += line + "\n";
            at = end + 1;
            // Strips a carriage return only for the backslash test; the copy in bounds keeps it.
            // Without this, a CRLF file would look as if the macro ended on its first line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line.back() != '\\') break;
        }
    }
    // Stops the generator if the macro is renamed or moved, instead of leaving bound.c to fail on
    // an undefined name.
    if (bounds.empty()) throw std::runtime_error("no VTOR_SB_DISK_BYTES in vtor_internal_types.h");
    auto layout = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, model.Tables);
    int64_t bound = RuntimeLayoutCalculator::ComputeSuperblockImageBound(cfg, layout);
    // Two separate claims: the C macro equals the generator's bound exactly, and that bound is no
    // smaller than the size the layout gives for this schema. The macro text must resolve with
    // vtor_config.h alone.
    Write(a, "bound.c", "#include \"vtor_config.h\"\n" + bounds + "_Static_assert(VTOR_SB_DISK_BYTES == " + S(bound) +
                            "U, \"bound\");\n_Static_assert(VTOR_SB_DISK_BYTES >= " + S(layout.SuperblockSizeBytes) +
                            "U, \"image\");\n");
}

// ---- header pieces ---------------------------------------------------------------

void TypesHeader(const Args& a) {
    auto nullable = [](const std::string& name, TovelType type, int32_t len = 0) {
        return Col(name, type, false, len);
    };
    TableDef t = Table("AllKinds");
    const TovelType scalars[] = {TovelType::UInt8,  TovelType::Int8,   TovelType::UInt16, TovelType::Int16,
                                 TovelType::UInt32, TovelType::Int32,  TovelType::UInt64, TovelType::Int64,
                                 TovelType::Float,  TovelType::Double, TovelType::Bool};
    // Numbers the columns in array order, from S0 for UInt8 to S10 for Bool, so inserting a type
    // in the middle renames those after it.
    int i = 0;
    for (TovelType s : scalars) t.Columns.push_back(nullable("S" + std::to_string(i++), s));
    t.Columns.push_back(nullable("Name", TovelType::Char, 8));
    t.Columns.push_back(nullable("Raw", TovelType::VarBinary, 20));
    t.Columns.push_back(Col("Arr", TovelType::Int32, true, 3));
    // Plain gets no columns added here, so the header is also emitted for a table as the helper
    // makes it. Only the public section is kept.
    Write(a, "types.h", EmittedFile::SplitSections(HeaderEmitter::EmitTypesHeader({t, Table("Plain")})).Public);
}

LockStrategy LockOf(const std::string& name) {
    // Names are matched exactly, in lower case; anything else throws rather than falling back to a
    // default strategy.
    if (name == "none") return LockStrategy::None;
    if (name == "mtx") return LockStrategy::Mtx;
    if (name == "pthread") return LockStrategy::Pthread;
    if (name == "spin") return LockStrategy::Spin;
    throw std::runtime_error("unknown lock strategy " + name);
}

void LockMacros(const Args& a) {
    // EmitLockMacros is not told the strategy; the choice enters when ResolveConfigIfs settles the
    // conditionals in its text. Both sections then go into one header, public first, unlike
    // Config, which writes them to separate files. --lock has no default.
    CodeWriter w;
    RuntimeEmitter::EmitLockMacros(w);
    auto split = EmittedFile::SplitPublicAndInternal(
        test::ResolveConfigIfs(w.ToString(), {false, false, LockOf(a.Text("lock"))}));
    Write(a, "atomics.h",
          "#ifndef ATOMICS_H\n#define ATOMICS_H\n" + split.Public + "\n" + split.Internal + "\n#endif\n");
}

void KeyCodecs(const Args& a) {
    // Takes no options beyond the output directory and passes an empty first argument, so the
    // result does not depend on a schema. The text collects in e.Writer, and only its internal
    // section is kept, with stdint.h put in front.
    RuntimeEmitter e({}, vantorel::testing::SmallRuntimeConfig(), false);
    e.EmitBlockTypes();
    Write(a, "codecs.h", "#include <stdint.h>\n" + EmittedFile::SplitSections(e.Writer.ToString()).Internal);
}

void SbBound(const Args& a) {
    Write(a, "wal.h", EmittedFile::SplitSections(RuntimeTemplate::Render("runtime/wal_types.h")).Detail);
    // Stand-ins for the configuration and block-reference definitions the
    // superblock types build on: 4-byte ids, three bitmap chunks, two index
    // and one foreign-key slot, eight marker stacks of depth 10.
    const int64_t fixed = 1 + 8 + 8 + 4 + 4 + 4 + 8 + 8 + 4 * 3 + 24 * 2 + 24 * 1 + 1 + 8 * 10 * 4;
    // The table capacity that puts the image at most at the record limit,
    // or one table slot (32 bytes) past it.
    const int64_t fits = (65535 - fixed) / 32;
    // The fixed part adds up to 450 bytes, so fits = (65535 - 450) / 32 = 2033. That gives an
    // image of 450 + 32 * 2033 = 65506 bytes; one more slot makes it 65538, past the limit.
    const int64_t capacity = a.Flag("fits") ? fits : fits + 1;
    // Checks that the two capacities really lie on either side of 65535, so an edit to the fixed
    // sum or slot size cannot quietly make both variants fit.
    if (fixed + 32 * fits > 65535 || fixed + 32 * (fits + 1) <= 65535) throw std::runtime_error("bad bound");
    Write(a, "sb_bound.c", R"(#include <stdint.h>
#include <stdio.h>
#define VTOR_DISK_BLOCK_ID_BYTES 4U
#define VTOR_BLOCK_REF_TAG_BYTES 8U
#define VTOR_MAX_DATA_REPLICAS 4U
#define VTOR_BITMAP_CHUNK_COUNT 3U
#define VTOR_SB_INDEX_CAPACITY 2U
#define VTOR_SB_FK_CAPACITY 1U
#define VTOR_MARKER_STACK_COUNT 8U
#define VTOR_BETREE_MAX_DEPTH 10U
#define VTOR_RECORD_MAX_PAYLOAD 0xFFFFU
typedef uint32_t vtor_disk_block_id_t;
typedef struct
{
    uint64_t replicas[VTOR_MAX_DATA_REPLICAS];
    uint64_t tag;
} vtor_block_ref_t;
#define VTOR_SB_TABLE_CAPACITY )" + S(capacity) + R"(U
#include "wal.h"
int main(void)
{
    printf("%u\n", (unsigned)VTOR_SB_DISK_BYTES);
    if (VTOR_SB_DISK_BYTES != )" + S(fixed + 32 * capacity) + R"(U) return 2;
    return sizeof(vtor_metadata_record_t) >= VTOR_SB_DISK_BYTES ? 0 : 1;
}
)");
}

} // namespace

int main(int argc, char** argv) {
    // Errors thrown while parsing, looking up the kind or generating become one line on stderr and
    // exit code 1, so the build step fails. Files written before the throw stay in place.
    try {
        Args a = Parse(argc, argv);
        // Runs before the kind is looked up, so an unknown kind still leaves the directory behind.
        // A directory that already exists is not an error.
        fs::create_directories(a.OutDir);
        // A new kind needs a function with this signature and an entry here; its options need no
        // registration, since Parse accepts any name.
        const std::map<std::string, void (*)(const Args&)> kinds = {
            {"records", Records},         {"config", Config},         {"image-bound", ImageBound},
            {"types-header", TypesHeader}, {"lock-macros", LockMacros}, {"key-codecs", KeyCodecs},
            {"sb-bound", SbBound}};
        auto kind = kinds.find(a.Kind);
        if (kind == kinds.end()) throw std::runtime_error("unknown kind " + a.Kind);
        kind->second(a);
    } catch (const std::exception& e) {
        std::cerr << "vtor_fragment_gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
