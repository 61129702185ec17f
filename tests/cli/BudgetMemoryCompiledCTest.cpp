#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "core/budget/BudgetCalculators.hpp"
#include "cli/TestSupport.hpp"
#include "core/model/SchemaModel.hpp"

using namespace vantorel;
using namespace vantorel::testing;

// The memory report's figures for the database handle and its block cache
// are compared with sizeof of the generated structures on the host: a figure
// below the real size would make users under-size their RAM. The sizes come
// from the programs tests/runtime/budget builds from budget.vtor.

#ifndef VANTOREL_BUDGET_SIZES_DIR
TEST(BudgetMemoryCompiledC, FiguresCoverTheGeneratedStructures) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

struct Geometry {
    const char* name;
    int32_t blockSize;
    int64_t blockCount;
    int32_t cacheSize;
};

std::map<std::string, int64_t> ParseSizes(const std::string& text) {
    std::map<std::string, int64_t> out;
    std::istringstream in(text);
    std::string name;
    int64_t value = 0;
    while (in >> name >> value) out[name] = value;
    return out;
}

// Runs one sizes program and returns what it printed (empty when it failed).
std::string RunSizes(const std::string& path) {
    std::string out;
    FILE* pipe = popen(("'" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return pclose(pipe) == 0 ? out : std::string();
}

} // namespace

TEST(BudgetMemoryCompiledC, FiguresCoverTheGeneratedStructures) {
    const Geometry geometries[] = {
        {"default", 16384, 4096, 1048576},
        {"small_blocks", 4096, 100000, 65536},
        {"big_device", 8192, 3000000, 262144},
    };
    const std::string schema = ReadFile(std::string(VANTOREL_SOURCE_DIR) + "/tests/runtime/budget/budget.vtor");
    ASSERT_FALSE(schema.empty());
    for (const auto& g : geometries) {
        auto sizes = ParseSizes(RunSizes(std::string(VANTOREL_BUDGET_SIZES_DIR) + "/budget_sizes-" + g.name));
        ASSERT_EQ(sizes.size(), 3u) << g.name;

        GeneratorConfig config;
        config.BlockSize = g.blockSize;
        config.BlockCount = g.blockCount;
        config.CacheSize = g.cacheSize;
        SchemaModel model = SchemaModel::Build(schema);
        const RuntimeMemoryFigures m = RuntimeMemoryFigures::Compute(config, model.Tables);

        EXPECT_GE(m.SuperblockStruct, sizes["superblock"]) << g.name;
        EXPECT_GE(m.CommittedBytes, 2 * sizes["superblock"]) << g.name;
        EXPECT_GE(m.CacheStruct, sizes["rcache"]) << g.name;
        // The handle: everything the report totals except row structs and iterators.
        const int64_t handle = m.RuntimeBytes + m.RetiredBytes + m.WorkBufferBytes;
        EXPECT_GE(handle, sizes["db"]) << g.name;
        // Bounds, not guesses: within a reasonable margin of the real size.
        EXPECT_LE(m.CacheStruct, sizes["rcache"] + sizes["rcache"] / 4 + 4096) << g.name;
        EXPECT_LE(handle, sizes["db"] + sizes["db"] / 2 + 65536) << g.name;
    }
}
#endif
