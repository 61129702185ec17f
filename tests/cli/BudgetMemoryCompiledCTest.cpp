#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/BudgetCalculators.hpp"
#include "cli/CliRunner.hpp"
#include "emit/HeaderEmitterCompileSupport.hpp"

using namespace vantorel;
using namespace vantorel::testing;

// The memory report's figures for the database handle and its block cache
// are compared with sizeof of the generated structures on the host: a figure
// below the real size would make users under-size their RAM.

namespace {

struct Geometry {
    const char* name;
    std::vector<std::string> options;
    int32_t blockSize;
    int64_t blockCount;
    int32_t cacheSize;
};

const char* kSchema = "CREATE TABLE Customers (Id UINT32 PRIMARY KEY, Email CHAR[64] NOT NULL UNIQUE, Name CHAR[32]) "
                      "EXPECT 5000;\n"
                      "CREATE TABLE Orders (Id UINT32 PRIMARY KEY, CustomerId UINT32 NOT NULL REFERENCES "
                      "Customers(Id) ON DELETE CASCADE, PlacedAt UINT64 NOT NULL) EXPECT 20000;\n"
                      "CREATE INDEX ByPlacedAt ON Orders (PlacedAt);\n";

std::map<std::string, int64_t> ParseSizes(const std::string& text) {
    std::map<std::string, int64_t> out;
    std::istringstream in(text);
    std::string name;
    int64_t value = 0;
    while (in >> name >> value) out[name] = value;
    return out;
}

} // namespace

TEST(BudgetMemoryCompiledC, FiguresCoverTheGeneratedStructures) {
    if (!HaveTool("gcc")) GTEST_SKIP() << "gcc not installed";
    const Geometry geometries[] = {
        {"default", {"--block-count", "4096"}, 16384, 4096, 1048576},
        {"small_blocks", {"--block-count", "100000", "--block-size", "4096", "--cache-size", "64k"}, 4096, 100000,
         65536},
        {"big_device", {"--block-count", "3000000", "--block-size", "8192", "--cache-size", "256k"}, 8192, 3000000,
         262144},
    };
    for (const auto& g : geometries) {
        TempDir dir;
        const std::string schema = dir.File("s.vtor");
        WriteFile(schema, kSchema);
        std::vector<std::string> args{schema, "-o", dir.File("gen"), "--yes", "--quiet"};
        args.insert(args.end(), g.options.begin(), g.options.end());
        std::ostringstream out, err;
        std::istringstream in;
        CliRunner::Console console{out, err, in, true};
        ASSERT_EQ(CliRunner::Run(args, {}, console), 0) << g.name << ": " << err.str();

        WriteFile(dir.File("gen/sizes.c"), "#include <stdio.h>\n#include \"vtor.h\"\n#include \"vtor_internal.h\"\n"
                                           "int main(void)\n{\n"
                                           "    printf(\"db %zu\\n\", sizeof(vtor_db_t));\n"
                                           "    printf(\"rcache %zu\\n\", sizeof(vtor_rcache_t));\n"
                                           "    printf(\"superblock %zu\\n\", sizeof(vtor_superblock_t));\n"
                                           "    return 0;\n}\n");
        auto built = RunIn(dir.File("gen"), "gcc " + HostFlags() + " -I. sizes.c -o sizes && ./sizes > sizes.txt");
        ASSERT_TRUE(built.Ok) << g.name << ": " << built.Log;
        auto sizes = ParseSizes(ReadFile(dir.File("gen/sizes.txt")));
        ASSERT_EQ(sizes.size(), 3u) << g.name;

        GeneratorConfig config;
        config.BlockSize = g.blockSize;
        config.BlockCount = g.blockCount;
        config.CacheSize = g.cacheSize;
        SchemaModel model = SchemaModel::Build(kSchema);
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
