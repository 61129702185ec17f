/*
 * Checks the sizes and limits that are derived from a schema and a device: block id width, header
 * size, block order, tree shape, superblock image, reserve and the smallest usable block count.
 * Most figures build on one step, turning physical blocks into logical blocks of at least 4096
 * bytes; the id width follows from that count, and the header, pointer and superblock sizes follow
 * from the id width. Describe functions return layouts, which the Validate functions then accept
 * or refuse with an exact message. The storage tests at the end turn rows and replicas into block
 * counts. Expected values are worked out by hand, many of them on both sides of a limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "emit/EmitTestModel.hpp"
#include "core/model/Errors.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

using namespace vantorel;
using vantorel::testing::Col;

namespace {

// The block size and count are physical. With 512-byte blocks eight of them form one logical
// block, with 1024-byte blocks four.
GeneratorConfig Config(int32_t blockSize, int64_t blockCount) {
    GeneratorConfig c;
    c.BlockSize = blockSize;
    c.BlockCount = blockCount;
    c.CacheSize = 1 << 20;
    c.SchemaChecksum = "abc";
    c.SchemaVersion = 1;
    return c;
}


// Makes a 12-byte row, a 4-byte id and an 8-byte value; each foreign key adds a 4-byte column.
// Indexes all cover the value column, and zero expected rows stands for a table without EXPECT.
TableDef Table(const std::string& name, int32_t replicas, int32_t indexes = 0, int32_t fks = 0,
               int32_t expectedRows = 0) {
    TableDef t;
    t.Name = name;
    t.Replicas = replicas;
    t.ExpectedRows = expectedRows;
    ColumnDef pk = Col("id", TovelType::UInt32);
    pk.IsPrimaryKey = true;
    t.Columns.push_back(pk);
    t.Columns.push_back(Col("value", TovelType::UInt64));
    for (int32_t i = 0; i < fks; ++i) {
        ColumnDef c = Col("ref" + std::to_string(i), TovelType::UInt32);
        c.ForeignKey = ForeignKeyDef{"Other", "id", OnDeleteAction::Restrict};
        t.Columns.push_back(c);
    }
    for (int32_t i = 0; i < indexes; ++i) {
        IndexDef idx;
        idx.Name = "ix" + std::to_string(i);
        idx.TableName = name;
        idx.Columns = {"value"};
        t.Indexes.push_back(idx);
    }
    return t;
}

// Runs f and returns the text of the E it throws. If nothing is thrown, the marker text makes the
// comparison fail visibly; an exception of another type passes through to the test runner.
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

TEST(RuntimeLayoutCalculator, DiskBlockIdWidthFollowsTheLogicalBlockCount) {
    // A count equal to the largest value of a type still uses that type, and one more moves to the
    // next width. In the 512-byte rows, 65535 x 8 + 7 blocks divide down to 65535 logical ones,
    // the last seven being dropped, so 16 bits are enough.
    struct Case {
        int32_t blockSize;
        int64_t blockCount;
        std::string ctype, max;
        int32_t bits, bytes;
    } cases[] = {
        {4096, 1, "uint16_t", "UINT16_MAX", 16, 2},
        {4096, 65535, "uint16_t", "UINT16_MAX", 16, 2},
        {4096, 65536, "uint32_t", "UINT32_MAX", 32, 4},
        {4096, 4294967295LL, "uint32_t", "UINT32_MAX", 32, 4},
        {4096, 4294967296LL, "uint64_t", "UINT64_MAX", 64, 8},
        // 512-byte blocks: eight make one logical block, so the width follows N, not the count.
        {512, 65535LL * 8 + 7, "uint16_t", "UINT16_MAX", 16, 2},
        {512, 65536LL * 8, "uint32_t", "UINT32_MAX", 32, 4},
    };
    for (const auto& c : cases) {
        auto l = RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(Config(c.blockSize, c.blockCount));
        SCOPED_TRACE(std::to_string(c.blockCount));
        EXPECT_EQ(l.CType, c.ctype);
        EXPECT_EQ(l.MaxMacro, c.max);
        EXPECT_EQ(l.Bits, c.bits);
        EXPECT_EQ(l.Bytes, c.bytes);
    }
}

TEST(RuntimeLayoutCalculator, BlockHeaderSizeUsesNaturalAlignment) {
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBlockHeaderSize(4, 2), 40);
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBlockHeaderSize(4, 4), 40);
    // An 8-byte id must start on an 8-byte boundary, which pushes the header from 40 to 48 bytes.
    // Widths 2 and 4 both end within the same 40.
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBlockHeaderSize(4, 8), 48);
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBlockHeaderSize(0, 8), 48); // first argument is not consulted
    EXPECT_THROW(RuntimeLayoutCalculator::ComputeBlockHeaderSize(4, 0), ArgumentError);
    EXPECT_THROW(RuntimeLayoutCalculator::ComputeBlockHeaderSize(4, std::numeric_limits<int32_t>::max()),
                 VantorelError);
}

TEST(RuntimeLayoutCalculator, BlockPermutationTable) {
    // For a power of two the stride is 1 and Bits holds its logarithm, 1024 giving 10. Otherwise
    // Bits is 0 and the stride is the number coprime to n nearest to a quarter of the next power
    // of two: 1000 gives P = 1024, c = 256, then 257. Being coprime matters because only then do
    // steps of that size modulo n reach every block exactly once.
    struct Case {
        int64_t n;
        uint64_t stride;
        int32_t bits;
    } cases[] = {
        {1, 1, 0},      {2, 1, 1},      {1024, 1, 10},   {65536, 1, 16}, {1000, 257, 0},
        {3, 1, 0},      // P = 4, c = 1: 1 is coprime to everything
        {12, 5, 0},     // P = 16, c = 4: gcd(4, 12) = 4, then 5 upward
        {4097, 2048, 0} // P = 8192, c = 2048, already coprime to the odd 4097
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n));
        auto p = RuntimeLayoutCalculator::DescribeBlockPermutation(Config(4096, c.n));
        EXPECT_EQ(p.Stride, c.stride);
        EXPECT_EQ(p.Offset, 0U);
        EXPECT_EQ(p.Bits, c.bits);
    }
}

TEST(RuntimeLayoutCalculator, BlockPermutationRefusesAnEmptyDevice) {
    // Seven 512-byte blocks do not fill one logical block, so there are zero blocks to order.
    auto msg = MessageOf<ArgumentError>(
        [] { RuntimeLayoutCalculator::DescribeBlockPermutation(Config(512, 7)); });
    EXPECT_EQ(msg,
              "--block-count 7 is too small for --block-size 512. Raise --block-count to at least 8. "
              "(Parameter 'config')");
}

TEST(RuntimeLayoutCalculator, NearestCoprimePrefersUpwardOnTies) {
    // The search looks at growing distances from start and tries the higher number first, but the
    // upward side stays below n. That is why 4 with n = 4 gives 3 and not 5. In the last row start
    // and n are neighbours, hence already coprime.
    struct Case {
        uint64_t start, n, expected;
    } cases[] = {
        {256, 1000, 257}, // 256 shares 8 with 1000
        {15, 210, 17},    // 15, 16 and 14 share factors; at distance 2 both 17 and 13 work, 17 wins
        {1, 3, 1},
        {10, 4, 9},       // start beyond n: only the downward walk applies
        {0, 0, 1},        // nothing to try
        {4, 4, 3},
        {std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint64_t>::max() - 1}, // no wrap near the top of the range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.n));
        EXPECT_EQ(RuntimeLayoutCalculator::NearestCoprime(c.start, c.n), c.expected);
    }
}

TEST(RuntimeLayoutCalculator, BetreeLayoutFanoutAndDepth) {
    // The fan-out is the square root of l / 16, rounded up and kept within 4 to 64: 8192 gives
    // 22.6, so 23, while 16 and 0 are raised to 4 and 1 << 30 is lowered to 64. The depth is the
    // base-2 logarithm of n, rounded up, plus 2, and at least 3: 1000 gives 10 + 2 = 12.
    struct Case {
        int32_t l;
        int64_t n;
        int32_t fanout, depth;
    } cases[] = {
        {4096, 1000, 16, 12},  {8192, 1024, 23, 12},  {16384, 1025, 32, 13}, {32768, 65536, 46, 18},
        {65536, 2, 64, 3},     {4096, 1, 16, 3},      {4096, 0, 16, 3},      {16, 4, 4, 4},
        {0, 3, 4, 4},          {1 << 30, 5, 64, 5},
        {4096, std::numeric_limits<int64_t>::max(), 16, 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.l) + "/" + std::to_string(c.n));
        auto b = RuntimeLayoutCalculator::DescribeBetreeLayout(c.l, 4, 2, c.n);
        EXPECT_EQ(b.MaxFanout, c.fanout);
        EXPECT_EQ(b.MaxDepth, c.depth);
        EXPECT_EQ(b.FatPtrWords, 5);
        // The pointer has one word more than the 4 passed in, each as wide as a block id: 5 x 2 =
        // 10. It depends on neither the block size nor the block count given here.
        EXPECT_EQ(b.FatPtrSize, 10);
        EXPECT_EQ(b.MaxPivotBytes, 32);
    }
    // This overload takes the id width from the configuration: 70000 blocks need 4-byte ids, so a
    // pointer is 5 x 4 = 20 bytes, and the depth is 17 + 2.
    auto fromConfig = RuntimeLayoutCalculator::DescribeBetreeLayout(Config(4096, 70000), 4);
    EXPECT_EQ(fromConfig.FatPtrSize, 20); // 4-byte ids
    EXPECT_EQ(fromConfig.MaxDepth, 19);
    EXPECT_THROW(RuntimeLayoutCalculator::DescribeBetreeLayout(4096, std::numeric_limits<int32_t>::max(), 2, 10),
                 VantorelError);
}

TEST(RuntimeLayoutCalculator, BitmapChunkCount) {
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBitmapChunkCount(32, 19), 1); // 32 bits per chunk
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBitmapChunkCount(33, 19), 2);
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBitmapChunkCount(0, 4096), 0);
    // A 4096-byte block holds 32640 bits, that is 4080 bytes; one bit more opens a second chunk.
    // Zero bits need no chunk at all.
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBitmapChunkCount(32640, 4096), 1);
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeBitmapChunkCount(32641, 4096), 2);
    const std::string tooSmall =
        "--block-size 18 is too small for the storage engine to manage any device (minimum required: 19 bytes, "
        "recommended: 4096 or larger). Increase --block-size. (Parameter 'blockSize')";
    EXPECT_EQ(MessageOf<ArgumentError>([] { RuntimeLayoutCalculator::ComputeBitmapChunkCount(100, 18); }), tooSmall);
    // A negative size is refused in the same way as one that is merely too small.
    EXPECT_THROW(RuntimeLayoutCalculator::ComputeBitmapChunkCount(100, -100), ArgumentError);
    // Too many chunks for an int: refused, not wrapped.
    EXPECT_THROW(RuntimeLayoutCalculator::ComputeBitmapChunkCount(std::numeric_limits<int64_t>::max(), 19),
                 VantorelError);
}

TEST(RuntimeLayoutCalculator, ResolveCapacity) {
    // Without an override the capacity is the count itself, but never less than 1, so even a
    // schema with no such items keeps one slot.
    EXPECT_EQ(RuntimeLayoutCalculator::ResolveCapacity(std::nullopt, 0, "X", "x count"), 1);
    EXPECT_EQ(RuntimeLayoutCalculator::ResolveCapacity(std::nullopt, 3, "X", "x count"), 3);
    EXPECT_EQ(RuntimeLayoutCalculator::ResolveCapacity(5, 3, "X", "x count"), 5);
    EXPECT_EQ(RuntimeLayoutCalculator::ResolveCapacity(3, 3, "X", "x count"), 3);
    // An override may equal or exceed the count. One below it is refused, since the schema's items
    // would not have slots.
    EXPECT_EQ(MessageOf<ArgumentError>([] {
                  RuntimeLayoutCalculator::ResolveCapacity(2, 3, "SuperblockIndexCapacity", "index count");
              }),
              "SuperblockIndexCapacity (2) must be >= index count (3).");
}

TEST(RuntimeLayoutCalculator, SuperblockLayoutOfSmallSchemas) {
    // One table, two replicas, nothing else: 41 + 2 + 2 + (4 + 16) + 8 * 12 * 2 + 1.
    auto one = RuntimeLayoutCalculator::DescribeSuperblockLayout(Config(4096, 1000), {Table("A", 2)});
    // A table entry is 16 bytes plus one id per replica, here 16 + 2 x 2 = 20. The total is 258.
    EXPECT_EQ(one.SuperblockSizeBytes, 258);
    EXPECT_EQ(one.TableCapacity, 1);
    EXPECT_EQ(one.IndexCapacity, 1);
    EXPECT_EQ(one.FkCapacity, 1);
    // The payload is the logical block less its header, 40 bytes while ids take 2.
    EXPECT_EQ(one.BlockPayloadBytes, 4096 - 40);
    EXPECT_EQ(one.IdLayout.Bytes, 2);

    // Index and FK trees count with their table's replicas (3): 43 + 2 + 22 + 2 * 14 + 14 + 192 + 1.
    auto mixed =
        RuntimeLayoutCalculator::DescribeSuperblockLayout(Config(4096, 1000), {Table("A", 3, 2, 1), Table("B", 1)});
    // An index or foreign-key entry is 8 bytes plus one id per replica, so 8 + 3 x 2 = 14. Table B
    // has a single replica and adds 16 + 2 = 18.
    EXPECT_EQ(mixed.SuperblockSizeBytes, 302 + 18);
    EXPECT_EQ(mixed.TableCapacity, 2);
    EXPECT_EQ(mixed.IndexCapacity, 2);
    EXPECT_EQ(mixed.FkCapacity, 1);

    // 8-byte ids and a larger header on a huge device.
    auto wide = RuntimeLayoutCalculator::DescribeSuperblockLayout(Config(65536, 5000000000LL), {Table("A", 2)});
    // Five billion blocks exceed what 32 bits can number, so ids grow to 8 bytes and the header to
    // 48.
    EXPECT_EQ(wide.IdLayout.Bytes, 8);
    EXPECT_EQ(wide.BlockPayloadBytes, 65536 - 48);

    // Overrides above the counts are kept; they do not change the image size.
    auto cfg = Config(4096, 1000);
    cfg.SuperblockTableCapacity = 4;
    cfg.SuperblockIndexCapacity = 3;
    cfg.SuperblockFkCapacity = 2;
    auto over = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, {Table("A", 2)});
    EXPECT_EQ(over.TableCapacity, 4);
    EXPECT_EQ(over.IndexCapacity, 3);
    EXPECT_EQ(over.FkCapacity, 2);
    // The size counts the entries in use, not the spare slots, so it equals the figure without
    // overrides.
    EXPECT_EQ(over.SuperblockSizeBytes, 258);
}

TEST(RuntimeLayoutCalculator, CapacityOverridesBelowTheSchemaAreRefusedInOrder) {
    std::vector<TableDef> tables = {Table("A", 2, 3, 2), Table("B", 2)};
    // The order of checks is tables, indexes, foreign keys, and the first failure is the one
    // reported. The second row breaks all three limits and names the table one; the last breaks
    // two and names the index one.
    struct Case {
        std::optional<int32_t> t, i, f;
        std::string message;
    } cases[] = {
        {std::nullopt, 2, std::nullopt, "SuperblockIndexCapacity (2) must be >= index count (3)."},
        {1, 2, 1, "SuperblockTableCapacity (1) must be >= table count (2)."},
        {std::nullopt, std::nullopt, 1, "SuperblockFkCapacity (1) must be >= FK index count (2)."},
        {2, 2, 1, "SuperblockIndexCapacity (2) must be >= index count (3)."},
    };
    for (const auto& c : cases) {
        auto cfg = Config(4096, 1000);
        cfg.SuperblockTableCapacity = c.t;
        cfg.SuperblockIndexCapacity = c.i;
        cfg.SuperblockFkCapacity = c.f;
        EXPECT_EQ(MessageOf<ArgumentError>([&] { RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, tables); }),
                  c.message);
    }
}

TEST(RuntimeLayoutCalculator, OversizedSchemaRefusals) {
    // 200 four-replica tables do not fit a 4096-byte logical block; the message
    // names the physical block size (512), not the logical one.
    std::vector<TableDef> many;
    // Table names must differ, but the indexes and foreign keys stay at zero; the message still
    // speaks of one each because it prints capacities, which never drop below 1.
    for (int i = 0; i < 200; ++i) many.push_back(Table("T" + std::to_string(i), 4));
    // The 8000 physical blocks make 1000 logical ones, so ids stay at 2 bytes and an entry with
    // four replicas takes 16 + 8 = 24.
    auto cfg = Config(512, 8000);
    auto layout = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, many);
    EXPECT_EQ(layout.SuperblockSizeBytes, 43 + 2 + 200 * 24 + 192 + 1);
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { RuntimeLayoutCalculator::ValidateSuperblockLayout(cfg, layout); }),
              "Your schema (200 tables, 1 secondary index, 1 foreign-key index) is too large to fit in a 512-byte "
              "block (needs 5038 bytes, only 4056 available per block). Increase --block-size, or reduce the number "
              "of tables, indexes, or foreign keys in the schema.");

    struct Case {
        int32_t tables, indexes, fks;
        std::string counts;
    } plural[] = {
        {1, 1, 2, "(1 table, 1 secondary index, 2 foreign-key indexes)"},
        {2, 3, 1, "(2 tables, 3 secondary indexes, 1 foreign-key index)"},
    };
    for (const auto& c : plural) {
        SuperblockLayout l;
        l.TableCapacity = c.tables;
        l.IndexCapacity = c.indexes;
        l.FkCapacity = c.fks;
        // Any size above the payload will do, since these rows look only at how singular and
        // plural are chosen for each count.
        l.SuperblockSizeBytes = 5000;
        l.BlockPayloadBytes = 4056;
        auto msg = MessageOf<GenerationLayoutException>(
            [&] { RuntimeLayoutCalculator::ValidateSuperblockLayout(Config(4096, 1000), l); });
        EXPECT_NE(msg.find(c.counts), std::string::npos) << msg;
    }
    // Fits exactly: no error.
    SuperblockLayout exact;
    exact.TableCapacity = exact.IndexCapacity = exact.FkCapacity = 1;
    // The comparison is inclusive: an image as large as the payload is accepted.
    exact.SuperblockSizeBytes = exact.BlockPayloadBytes = 4056;
    EXPECT_NO_THROW(RuntimeLayoutCalculator::ValidateSuperblockLayout(Config(4096, 1000), exact));
}

TEST(RuntimeLayoutCalculator, MetadataRecordRefusals) {
    auto cfg = Config(4096, 1000);
    SuperblockLayout l;
    l.TableCapacity = 3;
    l.IndexCapacity = 1;
    l.FkCapacity = 1;
    // The id width has to be filled in by hand as well, because the check also computes an image
    // bound that depends on it.
    l.IdLayout = RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(cfg);
    l.BlockPayloadBytes = 4056;

    l.SuperblockSizeBytes = 4048; // 4048 + 8 fits exactly
    EXPECT_NO_THROW(RuntimeLayoutCalculator::ValidateMetadataRecordLayout(cfg, l));

    // The record adds 8 bytes around the image, so 4049 needs 4057 and misses the 4056 available
    // by one.
    l.SuperblockSizeBytes = 4049;
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { RuntimeLayoutCalculator::ValidateMetadataRecordLayout(cfg, l); }),
              "Your schema (3 tables, 1 indexes, 1 foreign keys) does not fit in a 4096-byte block (needs 4057 bytes "
              "of internal bookkeeping per block, only 4056 available). Increase --block-size, or reduce the number "
              "of tables, indexes, or foreign keys in the schema.");

    // This image breaks the block limit too, yet the 65535-byte record limit is reported, so that
    // check comes first. A larger block could not help here, and the message does not suggest one.
    l.SuperblockSizeBytes = 65536;
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { RuntimeLayoutCalculator::ValidateMetadataRecordLayout(cfg, l); }),
              "Your schema (3 tables, 1 indexes, 1 foreign keys) is too large for the storage engine to manage: it "
              "requires 65536 bytes of internal bookkeeping per device, but the per-block limit is 65535 bytes. "
              "Reduce the number of tables, indexes, foreign keys, or per-table replica counts in the schema.");
}

TEST(RuntimeLayoutCalculator, ImageThatFitsButWhoseCompiledBoundDoesNotIsRefused) {
    // 3000 one-replica tables fit a 64 KiB block (18 bytes each), but the
    // runtime's image buffers count four replicas per slot (24 bytes each),
    // which would exceed the largest record and not compile.
    std::vector<TableDef> tables;
    // Each table has one replica, so its entry takes 16 + 2 = 18 bytes in the image but 16 + 4 x 2
    // = 24 in the bound.
    for (int i = 0; i < 3000; ++i) tables.push_back(Table("T" + std::to_string(i), 1));
    auto cfg = Config(65536, 1000);
    auto layout = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, tables);
    EXPECT_EQ(layout.SuperblockSizeBytes, 43 + 2 + 3000 * 18 + 192 + 1);
    // The image is 54238 bytes, below the 65496 a 64 KiB block offers. Only the bound of 72270
    // fails, and that is checked with the metadata record.
    EXPECT_NO_THROW(RuntimeLayoutCalculator::ValidateSuperblockLayout(cfg, layout));
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeSuperblockImageBound(cfg, layout), 43 + 2 + 3000 * 24 + 16 + 16 + 1 + 192);
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { RuntimeLayoutCalculator::ValidateMetadataRecordLayout(cfg, layout); }),
              "Your schema (3000 tables, 1 indexes, 1 foreign keys) is too large for the storage engine to manage: "
              "the generated runtime reserves 72270 bytes for a superblock image (four replicas for every slot), but "
              "the per-block limit is 65535 bytes. Reduce the number of tables, indexes, or foreign keys in the "
              "schema.");

    // 2000 tables stay within both bounds.
    tables.resize(2000);
    auto fits = RuntimeLayoutCalculator::DescribeSuperblockLayout(cfg, tables);
    EXPECT_NO_THROW(RuntimeLayoutCalculator::ValidateMetadataRecordLayout(cfg, fits));
}

TEST(RuntimeLayoutCalculator, MaxValueBytes) {
    auto cfg = Config(4096, 1000);
    // Every logical block can carry one payload of 4056 bytes, and the last term is a payload less
    // the 40-byte row and 8 more.
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeMaxValueBytes(cfg, 40), 1000LL * 4056 + 4056 - 48);
    auto small = Config(512, 8 * 20); // 20 logical blocks of 4096
    EXPECT_EQ(RuntimeLayoutCalculator::ComputeMaxValueBytes(small, 40), 20LL * 4056 + 4008);
    // The product of block count and payload would not fit in 64 bits, so it is refused rather
    // than wrapped.
    auto huge = Config(65536, std::numeric_limits<int64_t>::max());
    EXPECT_THROW(RuntimeLayoutCalculator::ComputeMaxValueBytes(huge, 40), GenerationLayoutException);
}

TEST(StorageCalculator, InternalNodeEstimates) {
    auto cfg = Config(4096, 1000); // fan-out (4096 - 64) / 12 = 336
    // Each level divides by 336 and rounds up until one node is left, and the nodes are added up.
    // So 337 leaves need 2 + 1 = 3, and 336 x 336 + 1 need 337 + 2 + 1 = 340. A lone leaf is its
    // own root and needs none.
    struct Case {
        int64_t leaves, nodes;
    } cases[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {336, 1}, {337, 3}, {1000, 4}, {336LL * 336 + 1, 340}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.leaves));
        EXPECT_EQ(StorageCalculator::EstimateInternalNodes(c.leaves, cfg), c.nodes);
    }
}

TEST(StorageCalculator, TableAndIndexEstimates) {
    auto cfg = Config(4096, 1000);
    TableDef t = Table("A", 2, 1, 0, 10000); // row 12 bytes: (4096-64)/20 = 201 rows per leaf
    // 10000 rows at 201 per leaf round up to 50 leaves, with one internal node above them, and the
    // whole tree is stored once per replica.
    EXPECT_EQ(StorageCalculator::EstimateTableBlocks(t, cfg), (50 + 1) * 2);
    EXPECT_EQ(StorageCalculator::EstimateIndexBlocks(t, t.Indexes[0], cfg), 51); // key 8: 201 per leaf, no replicas

    IndexDef odd = t.Indexes[0];
    odd.Columns = {"VALUE", "missing"}; // names match exactly only: key size 0
    // A key of size 0 leaves 12 bytes per entry, so 336 fit in a leaf: 10000 / 336 rounds up to
    // 30.
    EXPECT_EQ(StorageCalculator::EstimateIndexBlocks(t, odd, cfg), 30 + 1);

    TableDef none = Table("B", 3, 1);
    // With no expected rows there is nothing to estimate, and the replica count does not matter.
    EXPECT_EQ(StorageCalculator::EstimateTableBlocks(none, cfg), 0);
    EXPECT_EQ(StorageCalculator::EstimateIndexBlocks(none, none.Indexes[0], cfg), 0);

    // Totals: reserve + ring + tables + indexes; a table without EXPECT adds nothing.
    EXPECT_EQ(StorageCalculator::TotalEstimatedBlocks({t, none}, cfg), 56 + 16 + 102 + 51);

    // Large EXPECT counts with wide rows do not wrap a 32-bit figure.
    TableDef wide = Table("W", 4, 0, 0, std::numeric_limits<int32_t>::max());
    wide.Columns.push_back(Col("blob", TovelType::UInt8, true, 5000));
    int64_t blocks = StorageCalculator::EstimateTableBlocks(wide, cfg);
    EXPECT_GT(blocks, int64_t{std::numeric_limits<int32_t>::max()});
    // Whole trees are multiplied by the four replicas, so the result stays a multiple of 4 even at
    // this size.
    EXPECT_EQ(blocks % 4, 0);
}

TEST(StorageCalculator, ReservedBlocks) {
    // The reserve is 4 blocks per tree level plus 8: 1000 blocks have depth 12, so 48 + 8 = 56.
    // The second figure is capped at half of what the 16-block ring leaves, so that small devices
    // keep room for data.
    struct Case {
        int64_t n;
        int32_t reserved, reservedFor;
    } cases[] = {
        {1000, 56, 56},
        {100, 44, 42},        // depth 9: 44, but only (100 - 16) / 2 = 42 spare
        {17, 36, 0},          // max(0, 1) / 2
        {16, 32, 0},
        {2, 20, 0},
        {65536, 80, 80},
        // Halving the spare count in 64 bits: a 32-bit value would wrap to 1 here.
        {4294967296LL + 18, 148, 148},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n));
        auto cfg = Config(4096, c.n);
        EXPECT_EQ(StorageCalculator::ReservedBlocks({}, cfg), c.reserved);
        EXPECT_EQ(StorageCalculator::ReservedBlocksFor({}, cfg), c.reservedFor);
    }
}

// What a freshly formatted database allocates to take one row into every
// table, and the block counts that leave room for it.
TEST(StorageCalculator, FirstRowBlocksAndUsableBlocks) {
    // Leaves: 1 x (1 + 1 index) + 3 x (1 + 1 index + 1 foreign key) + 4 x 1 = 15,
    // and one bitmap chunk that a full image rewrites into a fresh block: 17.
    const std::vector<TableDef> tables = {Table("A", 1, 1), Table("B", 3, 1, 1), Table("C", 4)};
    EXPECT_EQ(StorageCalculator::FirstRowBlocks(tables, Config(4096, 100)), 17);
    // An empty schema has no leaves, but the bitmap chunk and its rewritten copy remain.
    EXPECT_EQ(StorageCalculator::FirstRowBlocks({}, Config(4096, 100)), 2);
    // 1 KiB physical blocks: four make one 4096-byte logical block.
    EXPECT_EQ(StorageCalculator::FirstRowBlocks(tables, Config(1024, 400)), 17);
    // The usable part is what the ring (16) and the reserve leave.
    EXPECT_EQ(StorageCalculator::UsableBlocks(tables, Config(4096, 100)), 100 - 16 - 42);
    // One block is left after the ring, and half of it rounds down to 0, so the reserve takes
    // nothing and that block stays usable.
    EXPECT_EQ(StorageCalculator::UsableBlocks(tables, Config(4096, 17)), 1);
    EXPECT_EQ(StorageCalculator::UsableBlocks(tables, Config(4096, 16)), 0);
    // 65 physical blocks of 1 KiB make 16 logical ones, all taken by the ring.
    EXPECT_EQ(StorageCalculator::UsableBlocks(tables, Config(1024, 65)), 0);
    // ceil((N - 16) / 2) >= 17 first holds at N = 49.
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(4096, 1)), 49);
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(4096, 48)), 49);
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(4096, 49)), 49);
    // A count that already works is returned unchanged; the function never suggests a smaller one.
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(4096, 500)), 500);
    // The answer is in physical blocks, the unit of --block-count, hence the factor 4.
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(1024, 17)), 4 * 49);
    EXPECT_NO_THROW(StorageCalculator::CheckRoomForFirstRows(tables, Config(4096, 49)));
    // Up to three leftover physical blocks do not form a logical one and do no harm: 199 / 4 is
    // still 49.
    EXPECT_NO_THROW(StorageCalculator::CheckRoomForFirstRows(tables, Config(1024, 4 * 49 + 3)));
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { StorageCalculator::CheckRoomForFirstRows(tables, Config(4096, 48)); }),
              "--block-count=48 is too small to store a row in every table: that takes 17 free 4096-byte blocks (a "
              "leaf per replica of every table, index and foreign-key tree, the overflow chain of a row that does "
              "not fit a leaf, and the bitmap chunks), and 16 remain after the superblock ring (16) and the "
              "reserve (16). Raise --block-count to at least 49.");
    // 195 physical blocks give 48 logical ones, one short, so the remaining and reserved figures
    // match the case above and only the counts on the command line differ.
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { StorageCalculator::CheckRoomForFirstRows(tables, Config(1024, 4 * 49 - 1)); }),
              "--block-count=195 is too small to store a row in every table: that takes 17 free 4096-byte blocks (a "
              "leaf per replica of every table, index and foreign-key tree, the overflow chain of a row that does "
              "not fit a leaf, and the bitmap chunks), and 16 remain after the superblock ring (16) and the "
              "reserve (16). Raise --block-count to at least 196.");
    // When the ring alone uses up the device, the short message is given without the block
    // breakdown.
    EXPECT_EQ(MessageOf<GenerationLayoutException>(
                  [&] { StorageCalculator::CheckRoomForFirstRows(tables, Config(1024, 64)); }),
              "--block-count=64 is too small. Raise --block-count to at least 196.");
}

// Past a power of two the tree may grow a level and the reserve with it, so
// the usable part dips: the count named is the smallest that works at or
// above the one given.
TEST(StorageCalculator, MinimumBlockCountAcrossTheReserveStep) {
    // 16 tables of 4 replicas: 64 leaves and 2 chunk blocks.
    std::vector<TableDef> tables;
    for (int i = 0; i < 16; ++i) tables.push_back(Table("T" + std::to_string(i), 4));
    ASSERT_EQ(StorageCalculator::FirstRowBlocks(tables, Config(4096, 128)), 66);
    // 126 - 16 = 110 spare blocks less the reserve of 44 leave exactly the 66 required, and at 125
    // one would be missing.
    EXPECT_EQ(StorageCalculator::UsableBlocks(tables, Config(4096, 126)), 66);  // reserve 44
    EXPECT_EQ(StorageCalculator::UsableBlocks(tables, Config(4096, 129)), 65);  // reserve 48
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(4096, 17)), 126);
    EXPECT_NO_THROW(StorageCalculator::CheckRoomForFirstRows(tables, Config(4096, 128)));
    // The search starts at the given count and goes up. It does not fall back to 126, although
    // that is smaller and would work; at 130 the room is 114 - 48 = 66.
    EXPECT_EQ(StorageCalculator::MinimumBlockCount(tables, Config(4096, 129)), 130);
    EXPECT_THROW(StorageCalculator::CheckRoomForFirstRows(tables, Config(4096, 129)), GenerationLayoutException);
}

// A row too long for a leaf record is written to an overflow chain: one
// block per replica for each chunk of it.
TEST(StorageCalculator, FirstRowBlocksCountTheOverflowChainOfALongRow) {
    TableDef blob = Table("Blob", 2);
    ColumnDef data = Col("data", TovelType::VarBinary);
    data.ArrayLength = 6000;
    blob.Columns.push_back(data);
    // 4096-byte blocks: some 6020 bytes in chunks of 4096 - 15 - (2 x 2 + 8): two
    // chunks, so 2 x (1 leaf + 2 chunks) + 2 for the bitmap chunk.
    EXPECT_EQ(StorageCalculator::FirstRowBlocks({blob}, Config(4096, 1000)), 8);
    // 16 KiB blocks: the row fits half a block.
    EXPECT_EQ(StorageCalculator::FirstRowBlocks({blob}, Config(16384, 1000)), 4);
    // Program pages of 2048 bytes: a record may take at most half a page.
    auto paged = Config(16384, 1000);
    // Half a page is 1024 bytes, so the same row now leaves the leaf even though the block is
    // large. A 16 KiB block takes it in one chunk, which gives one leaf and one chunk per replica.
    paged.ProgramPageSize = 2048;
    EXPECT_EQ(StorageCalculator::FirstRowBlocks({blob}, paged), 2 * (1 + 1) + 2);
}
