// Compiles the record-layer texts as C11 (gcc, clang, and for the Cortex-M4)
// against a small hand-written stand-in for the configuration macros they
// use, and runs the C tests in tests/runtime/records against several block
// geometries: every id width, both permutation forms, and block counts past
// 2^32 where the affine map needs its modular product.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "emit/BlockAddressingEmitter.hpp"
#include "emit/Crc32cEmitter.hpp"
#include "emit/RecordEncodingEmitter.hpp"
#include "emit/RecordFormatEmitter.hpp"
#include "emit/RecordTypesEmitter.hpp"
#include "emit/RecordLayerCompileSupport.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace recordtest;

struct Geometry {
    const char* Name;
    const char* BlockCount;
    unsigned PermBits;
    const char* Stride;
    unsigned IdBytes;
    unsigned BlockSize;
};

// Test listings show the geometry's name, not the struct's bytes.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.Name; }

// Stride values follow the generator's rule (the coprime nearest to a quarter
// of the next power of two); the C tests only need them to be coprime.
const Geometry kGeometries[] = {
    {"n8_bits3", "8", 3, "1", 2, 4096},
    {"n10_stride3", "10", 0, "3", 2, 4096},
    {"n1", "1", 0, "1", 2, 4096},
    {"n1000_stride257", "1000", 0, "257", 2, 4096},
    {"n65535", "65535", 0, "16384", 2, 65536},
    {"n65536_bits16", "65536", 16, "1", 4, 4096},
    {"n100003", "100003", 0, "32768", 4, 4096},
    {"n2pow32plus15", "4294967311", 0, "2147483648", 8, 4096},
    {"n2pow40_bits40", "1099511627776", 40, "1", 8, 4096},
    {"n2pow63minus1", "9223372036854775807", 0, "2305843009213693951", 8, 16384},
};

std::string Prelude(const Geometry& g, bool asserts) {
    std::ostringstream s;
    s << "#ifndef VTOR_INTERNAL_H\n#define VTOR_INTERNAL_H\n"
      << "#define VTOR_INTERNAL 1\n"
      << "#include <stdint.h>\n#include <stdbool.h>\n#include <stddef.h>\n"
      << "#define VTOR_BLOCK_SIZE " << g.BlockSize << "U\n"
      << "#define VTOR_BLOCK_COUNT UINT64_C(" << g.BlockCount << ")\n"
      << "#define VTOR_BLOCK_PERM_BITS " << g.PermBits << "U\n"
      << "#define VTOR_BLOCK_PERM_STRIDE UINT64_C(" << g.Stride << ")\n"
      << "#define VTOR_BLOCK_PERM_OFFSET UINT64_C(0)\n"
      << "#define VTOR_DISK_BLOCK_ID_BYTES " << g.IdBytes << "U\n"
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
    if (asserts) {
        s << "#include <stdio.h>\n#include <stdlib.h>\n"
          << "#define VTOR_ASSERT(expr) do { if (!(expr)) { fprintf(stderr, \"VTOR_ASSERT: (%s) at %s:%d\\n\", "
             "#expr, __FILE__, __LINE__); fflush(stderr); abort(); } } while (0)\n";
    } else {
        s << "#define VTOR_ASSERT(expr) ((void)0)\n";
    }
    // Header texts in the order the driver places them in the internal header.
    s << Crc32cEmitter::BuildHeader() << BlockAddressingEmitter::BuildHeader() << RecordFormatEmitter::BuildHeader()
      << RecordTypesEmitter::BuildHeader() << RecordEncodingEmitter::BuildHeader() << "#endif\n";
    return s.str();
}

std::string Source() {
    return "#include \"vtor_internal.h\"\n" + Crc32cEmitter::BuildSource() + BlockAddressingEmitter::BuildSource() +
           RecordFormatEmitter::BuildSource() + RecordEncodingEmitter::BuildSource();
}

// Compiler commands built here, not by vtor_add_generated_test: these geometries (ids past 2^32) are ones the generator refuses.
class RecordLayerCompiledC : public ::testing::TestWithParam<Geometry> {};

TEST_P(RecordLayerCompiledC, BehaviourUnderGccAndClang) {
    const Geometry& g = GetParam();
    fs::path runtimeTests = RuntimeTestDir();
    fs::path testSource = runtimeTests / "records/records_test.c";
    for (const char* compiler : {"gcc", "clang"}) {
        if (!HaveTool(compiler)) continue;
        for (bool asserts : {false, true}) {
            // Assertions on once (gcc, sanitised) is enough to check they hold.
            if (asserts && std::string(compiler) != "gcc") continue;
            fs::path dir = FreshDir(std::string(g.Name) + "_" + compiler + (asserts ? "_a" : ""));
            WriteFile(dir / "vtor_internal.h", Prelude(g, asserts));
            WriteFile(dir / "vtor_records.c", Source());
            std::string cmd = std::string(compiler) + " " + HostFlags(compiler) + " -I" + dir.string() + " -I" +
                              (runtimeTests / "testkit").string() + " " + (dir / "vtor_records.c").string() + " " +
                              testSource.string() + " " + (runtimeTests / "testkit/testkit.c").string() + " -o " +
                              (dir / "records_test").string();
            RunResult built = RunCommand(cmd);
            ASSERT_EQ(built.Status, 0) << cmd << "\n" << built.Output;
            RunResult ran = RunCommand((dir / "records_test").string());
            EXPECT_EQ(ran.Status, 0) << g.Name << " " << compiler << "\n" << ran.Output;
            if (ran.Status == 0) fs::remove_all(dir);
        }
    }
}

TEST_P(RecordLayerCompiledC, CompilesForCortexM4) {
    const Geometry& g = GetParam();
    if (!HaveTool("arm-none-eabi-gcc")) GTEST_SKIP() << "arm-none-eabi-gcc not installed";
    for (bool asserts : {false, true}) {
        fs::path dir = FreshDir(std::string(g.Name) + "_m4" + (asserts ? "_a" : ""));
        WriteFile(dir / "vtor_internal.h", Prelude(g, asserts));
        WriteFile(dir / "vtor_records.c", Source());
        std::string cmd = "arm-none-eabi-gcc " + std::string(kM4Flags) + " -I" +
                          dir.string() + " -c " + (dir / "vtor_records.c").string() + " -o " +
                          (dir / "vtor_records.o").string();
        RunResult built = RunCommand(cmd);
        EXPECT_EQ(built.Status, 0) << cmd << "\n" << built.Output;
        if (built.Status == 0) fs::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RecordLayerCompiledC, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace vantorel
