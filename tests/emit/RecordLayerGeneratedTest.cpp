// Generates complete runtimes through the driver and checks the record layer
// in them: vtor_records.c and the headers compile as C11 under gcc and clang
// (and, for the spin and no-lock strategies, for a Cortex-M4), an application
// that includes only vtor.h compiles, and the record-layer C tests pass
// against the real configuration, in byte and program-page mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/TestSupport.hpp"
#include "emit/CEmitter.hpp"
#include "emit/RecordLayerCompileSupport.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace recordtest;

struct RuntimeSetup {
    const char* Name;
    int64_t BlockCount;
    int32_t BlockSize;
    int32_t ProgramPageSize;
    LockStrategy Lock;
    bool InternalAsserts;
};

// Test listings show the setup's name, not the struct's bytes.
void PrintTo(const RuntimeSetup& s, std::ostream* os) { *os << s.Name; }

const RuntimeSetup kSetups[] = {
    {"byte_mtx", 256, 4096, 0, LockStrategy::Mtx, false},
    {"page512_spin_asserts", 256, 4096, 512, LockStrategy::Spin, true},
    {"small_blocks_none", 2048, 512, 0, LockStrategy::None, false},
    {"page2048_pthread_4byte_ids", 70000, 4096, 2048, LockStrategy::Pthread, false},
    {"page256_none_asserts_odd_count", 1000, 16384, 256, LockStrategy::None, true},
};

SchemaModel Model() {
    SchemaModel m;
    TableDef t = testing::Table("Readings");
    t.Columns.push_back(testing::Column("Value", TovelType::Int16));
    t.Columns.push_back(testing::Column("Label", TovelType::Char, false, 8));
    m.Tables = {t, testing::Table("Devices")};
    m.Version = 2;
    return m;
}

class RecordLayerGeneratedCompiledC : public ::testing::TestWithParam<RuntimeSetup> {
protected:
    fs::path Generate(const std::string& tag) {
        const RuntimeSetup& s = GetParam();
        GeneratorConfig c;
        c.BlockCount = s.BlockCount;
        c.BlockSize = s.BlockSize;
        c.ProgramPageSize = s.ProgramPageSize;
        c.LockStrategy = s.Lock;
        c.InternalAsserts = s.InternalAsserts;
        c.SchemaVersion = 2;
        c.SchemaChecksum = "0123456789abcdef";
        fs::path dir = FreshDir(std::string(s.Name) + "_" + tag);
        CEmitter::Emit(Model(), c, dir.string());
        WriteStandIns(dir);
        return dir;
    }

    // Types of the block cache and superblock ring, whose emitters may not
    // have landed yet, get stand-ins force-included ahead of every file.
    static void WriteStandIns(const fs::path& dir) {
        const std::string detail = testing::ReadFile((dir / "vtor_internal_types.h").string());
        std::string s = "#include <stdint.h>\n";
        if (detail.find("} vtor_rcache_t;") == std::string::npos)
            s += "typedef struct\n{\n    uint64_t stand_in_;\n} vtor_rcache_t;\n";
        if (detail.find("} vtor_sb_blocks_state_t;") == std::string::npos)
            s += "typedef struct\n{\n    uint64_t stand_in_;\n} vtor_sb_blocks_state_t;\n";
        WriteFile(dir / "stand_ins.h", s);
    }

    static std::string Includes(const fs::path& dir) {
        return " -include " + (dir / "stand_ins.h").string() + " -I" + dir.string();
    }
};

TEST_P(RecordLayerGeneratedCompiledC, RecordTestsPassAgainstTheGeneratedHeaders) {
    fs::path dir = Generate("host");
    fs::path rt = RuntimeTestDir();
    ASSERT_NE(testing::ReadFile((dir / "vtor_internal.h").string()).find("VTOR_KEY_ENC_I64"), std::string::npos);
    bool ok = true;
    for (const char* compiler : {"gcc", "clang"}) {
        if (!HaveTool(compiler)) continue;
        std::string common = std::string(compiler) + " " + HostFlags(compiler) + Includes(dir) + " -I" +
                             (rt / "testkit").string() + " ";
        std::string exe = (dir / (std::string("records_test_") + compiler)).string();
        std::string cmd = common + (dir / "vtor_records.c").string() + " " + (rt / "records/records_test.c").string() +
                          " " + (rt / "testkit/testkit.c").string() + " -o " + exe;
        RunResult built = RunCommand(cmd);
        ASSERT_EQ(built.Status, 0) << cmd << "\n" << built.Output;
        RunResult ran = RunCommand(exe);
        EXPECT_EQ(ran.Status, 0) << compiler << "\n" << ran.Output;
        ok = ok && ran.Status == 0;

        // The key codecs come with the runtime types.
        {
            std::string keyExe = (dir / (std::string("key_codecs_test_") + compiler)).string();
            cmd = common + (rt / "records/key_codecs_test.c").string() + " " + (rt / "testkit/testkit.c").string() +
                  " -o " + keyExe;
            built = RunCommand(cmd);
            ASSERT_EQ(built.Status, 0) << cmd << "\n" << built.Output;
            ran = RunCommand(keyExe);
            EXPECT_EQ(ran.Status, 0) << compiler << "\n" << ran.Output;
            ok = ok && ran.Status == 0;
        }

        // An application sees only the public header.
        WriteFile(dir / "app.c", "#include \"vtor.h\"\nint main(void)\n{\n    return 0;\n}\n");
        cmd = std::string(compiler) + " " + kCFlags + Includes(dir) + " -c " + (dir / "app.c").string() +
              " -o " + (dir / "app.o").string();
        built = RunCommand(cmd);
        EXPECT_EQ(built.Status, 0) << cmd << "\n" << built.Output;
        ok = ok && built.Status == 0;
    }
    if (ok) fs::remove_all(dir);
}

// Firmware builds use the lock strategies that need no operating system.
class RecordLayerM4CompiledC : public RecordLayerGeneratedCompiledC {};

const RuntimeSetup kM4Setups[] = {kSetups[1], kSetups[2], kSetups[4]};

TEST_P(RecordLayerM4CompiledC, RecordsCompileForCortexM4) {
    if (!HaveTool("arm-none-eabi-gcc")) GTEST_SKIP() << "arm-none-eabi-gcc not installed";
    fs::path dir = Generate("m4");
    std::string cmd = "arm-none-eabi-gcc " + std::string(kM4Flags) + Includes(dir) + " -c " +
                      (dir / "vtor_records.c").string() + " -o " + (dir / "vtor_records.o").string();
    RunResult built = RunCommand(cmd);
    EXPECT_EQ(built.Status, 0) << cmd << "\n" << built.Output;
    if (built.Status == 0) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Setups, RecordLayerGeneratedCompiledC, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<RuntimeSetup>& info) { return std::string(info.param.Name); });
INSTANTIATE_TEST_SUITE_P(Setups, RecordLayerM4CompiledC, ::testing::ValuesIn(kM4Setups),
                         [](const ::testing::TestParamInfo<RuntimeSetup>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace vantorel
