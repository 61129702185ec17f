// Builds the generated block cache, superblock ring and the block-and-cache
// sections of vtor_runtime.c, compiles them under every writer-lock strategy,
// both write modes and both assertion modes (gcc, clang, and the Cortex-M4
// cross-compiler for the lock strategies it supports), and runs the C tests of
// tests/runtime/cache on the simulated device under AddressSanitizer and
// UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/TestSupport.hpp"
#include "emit/CEmitter.hpp"
#include "emit/HeaderEmitterCompileSupport.hpp"

namespace vantorel {
namespace {

using namespace vantorel::testing;

struct Build {
    const char* Name;
    LockStrategy Lock;
    int32_t Page;
    bool Asserts;
    int32_t BlockSize;
    int32_t RepairAttempts;
};

// Names the build in test listings instead of dumping its bytes.
void PrintTo(const Build& b, std::ostream* os) { *os << b.Name; }

SchemaModel Model() {
    SchemaModel m;
    TableDef t = Table("Sensors");
    t.Columns.push_back(Column("Value", TovelType::Int32));
    t.Replicas = 2;
    m.Tables = {t};
    m.Version = 1;
    return m;
}

GeneratorConfig ConfigOf(const Build& b) {
    GeneratorConfig c;
    c.BlockSize = b.BlockSize;
    // 256 logical blocks whatever the device block size.
    c.BlockCount = 256LL * (b.BlockSize < 4096 ? 4096 / b.BlockSize : 1);
    c.ProgramPageSize = b.Page;
    c.CacheSize = 16384; // four slots: the tests run eviction
    c.SchemaVersion = 1;
    c.SchemaChecksum = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
    c.LockStrategy = b.Lock;
    c.InternalAsserts = b.Asserts;
    c.ReadRepairAttempts = b.RepairAttempts;
    return c;
}

const std::string kRuntimeDir = std::string(VANTOREL_SOURCE_DIR) + "/tests/runtime";

// The generated files of one build, written to dir.
void Generate(const Build& b, const TempDir& dir) {
    for (const auto& f : CEmitter::BuildFiles(Model(), ConfigOf(b), false, {})) WriteFile(dir.File(f.Name), f.Text);
    WriteFile(dir.File("runtime_tu.c"), "#include \"vtor_block.c\"\n#include \"vtor_runtime.c\"\n#include \"cache_stubs.h\"\n");
}

std::string Includes() {
    return " -I. -I'" + kRuntimeDir + "/cache' -I'" + kRuntimeDir + "/flashsim' -I'" + kRuntimeDir + "/testkit'";
}

// Compiles and runs one C test of tests/runtime/cache against the build.
void RunCTest(const Build& b, const std::string& test) {
    if (!HaveTool("gcc")) GTEST_SKIP() << "no gcc";
    TempDir dir;
    Generate(b, dir);
    const std::string cmd = "gcc " + HostFlags() + " -g -fsanitize=address,undefined -fno-sanitize-recover=all" +
                            Includes() + " '" + kRuntimeDir + "/cache/" + test + ".c' vtor_records.c '" + kRuntimeDir +
                            "/flashsim/flashsim.c' '" + kRuntimeDir + "/flashsim/flashsim_sweep.c' '" + kRuntimeDir +
                            "/testkit/testkit.c' -lpthread -o t && ./t";
    auto r = RunIn(dir.Path(), cmd);
    EXPECT_TRUE(r.Ok) << b.Name << " " << test << "\n" << r.Log;
}

const Build kRuns[] = {
    {"mtx_byte", LockStrategy::Mtx, 0, false, 4096, 1},
    {"mtx_page", LockStrategy::Mtx, 512, false, 4096, 1},
    {"none_byte_asserts", LockStrategy::None, 0, true, 4096, 1},
    {"pthread_page_asserts_two_device_blocks", LockStrategy::Pthread, 512, true, 2048, 1},
    {"spin_byte_four_device_blocks_two_repairs", LockStrategy::Spin, 0, false, 1024, 2},
};

class CacheRuntimeCompiledC : public ::testing::TestWithParam<Build> {};

TEST_P(CacheRuntimeCompiledC, ReplicaChoiceAndReadRepair) { RunCTest(GetParam(), "cache_replica_test"); }
TEST_P(CacheRuntimeCompiledC, AppendsSealingEvictionAndFlush) { RunCTest(GetParam(), "cache_append_test"); }
TEST_P(CacheRuntimeCompiledC, BadBlocksRetiredPersistedAndReloaded) { RunCTest(GetParam(), "badblock_test"); }

INSTANTIATE_TEST_SUITE_P(Builds, CacheRuntimeCompiledC, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CacheRepairOffCompiledC, DamageIsSurvivedWithoutWrites) {
    RunCTest({"mtx_byte_repair_off", LockStrategy::Mtx, 0, false, 4096, 0}, "cache_replica_test");
}

class CachePowercutCompiledC : public ::testing::TestWithParam<Build> {};

TEST_P(CachePowercutCompiledC, SuperblockRingCrashSweep) { RunCTest(GetParam(), "ring_powercut_test"); }
TEST_P(CachePowercutCompiledC, AppendsContinueAfterPowerCut) { RunCTest(GetParam(), "append_powercut_test"); }

INSTANTIATE_TEST_SUITE_P(Builds, CachePowercutCompiledC,
                         ::testing::Values(Build{"byte", LockStrategy::Mtx, 0, false, 4096, 1},
                                           Build{"page", LockStrategy::Spin, 512, true, 4096, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// vtor_block.c and the block-and-cache sections of vtor_runtime.c compile
// under every lock strategy, both write modes, with and without assertions.
TEST(CacheCompileMatrixCompiledC, EveryLockPageAndAssertMode) {
    const bool gcc = HaveTool("gcc"), clang = HaveTool("clang"), arm = HaveTool("arm-none-eabi-gcc");
    if (!gcc && !clang && !arm) GTEST_SKIP() << "no C compiler";
    const std::pair<LockStrategy, const char*> locks[] = {{LockStrategy::None, "none"},
                                                          {LockStrategy::Mtx, "mtx"},
                                                          {LockStrategy::Pthread, "pthread"},
                                                          {LockStrategy::Spin, "spin"}};
    for (const auto& [lock, lockName] : locks) {
        for (int32_t page : {0, 512}) {
            for (bool asserts : {false, true}) {
                const Build b{lockName, lock, page, asserts, 4096, 1};
                const std::string label = std::string("--lock ") + lockName + " --program-page-size " +
                                          std::to_string(page) + (asserts ? " --internal-asserts" : "");
                TempDir dir;
                Generate(b, dir);
                const std::string tus = Includes() + " -c vtor_block.c runtime_tu.c";
                if (gcc) {
                    auto r = RunIn(dir.Path(), "gcc " + HostFlags() + tus);
                    EXPECT_TRUE(r.Ok) << label << "\n" << r.Log;
                }
                if (clang) {
                    auto r = RunIn(dir.Path(), "clang " + HostFlags() + tus);
                    EXPECT_TRUE(r.Ok) << label << "\n" << r.Log;
                }
                // The bare-metal C library has neither C11 threads nor POSIX threads.
                if (arm && (lock == LockStrategy::None || lock == LockStrategy::Spin)) {
                    auto r = RunIn(dir.Path(), "arm-none-eabi-gcc " + ArmFlags() + tus);
                    EXPECT_TRUE(r.Ok) << label << " (arm)\n" << r.Log;
                }
            }
        }
    }
}

} // namespace
} // namespace vantorel
