/*
 * Checks the sizes and conversion rules of the schema model, and the derived values and validation
 * messages of the generator configuration. The rules are mostly run from tables of cases, each row
 * holding an input and the exact result expected. Every validation case starts from a fresh
 * configuration, so no change carries over to the next.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

using namespace vantorel;
using T = TovelType;

TEST(SchemaModel, RowByteSizeCountsPresenceBitsAndColumns) {
    TableDef t;
    ColumnDef pk;
    pk.Name = "id";
    pk.Type = T::UInt32;
    pk.IsPrimaryKey = pk.NotNull = true;
    t.Columns.push_back(pk);
    for (int i = 0; i < 9; ++i) {
        ColumnDef c;
        c.Name = "c" + std::to_string(i);
        t.Columns.push_back(c);
    }
    // 4 bytes for the UInt32 key, 1 for each of the nine default columns, and 2 for presence bits,
    // which no longer fit in one byte: 4 + 9 + 2 = 15.
    EXPECT_EQ(t.RowByteSize(), 15);
    EXPECT_EQ(t.PrimaryKey()->Name, "id");
    ColumnDef vb;
    vb.Type = T::VarBinary;
    vb.ArrayLength = 32;
    // The column takes 8 bytes on top of its 32 of data, while the type alone, checked next,
    // counts as 1.
    EXPECT_EQ(vb.ByteSize(), 40);
    EXPECT_EQ(TovelTypeExtensions::ByteSize(T::VarBinary), 1);
    EXPECT_THROW(TovelTypeExtensions::ByteSize(static_cast<T>(13)), ArgumentError);
}

TEST(SchemaModel, NarrowingRules) {
    // A conversion narrows when the target can't hold the source's values exactly. Float has 24
    // significant bits, enough for Int16 but not Int32; Double has 53, enough for UInt32 but not
    // Int64.
    struct Case {
        T from, to;
        // Array lengths of source and target. Going from 8 to 4 narrows, but 4 to 0 does not, so 0
        // is not treated as a shorter length.
        int32_t fl, tl;
        bool narrowing;
    } cases[] = {
        {T::Int32, T::Float, 0, 0, true},    {T::Int16, T::Float, 0, 0, false},
        {T::Int64, T::Double, 0, 0, true},   {T::UInt32, T::Double, 0, 0, false},
        {T::UInt16, T::Int16, 0, 0, true},   {T::Int8, T::UInt16, 0, 0, false},
        {T::UInt64, T::UInt32, 0, 0, true},  {T::Char, T::Char, 16, 8, true},
        {T::UInt8, T::UInt8, 8, 4, true},    {T::UInt8, T::UInt8, 4, 0, false},
        {T::Double, T::Float, 0, 0, true},   {T::Float, T::Double, 0, 0, false},
        {T::Double, T::Int64, 0, 0, true},   {T::Bool, T::UInt8, 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TovelTypeExtensions::IsNarrowingTo(c.from, c.to, c.fl, c.tl), c.narrowing)
            << static_cast<int>(c.from) << "->" << static_cast<int>(c.to);
    }
}

TEST(GeneratorConfig, DerivedValues) {
    GeneratorConfig c;
    c.BlockSize = 512;
    c.BlockCount = 1000;
    // A logical block is at least 4096 bytes, so 512-byte blocks are grouped by 8, and 1000 / 8
    // gives 125.
    EXPECT_EQ(c.LogicalBlockSize(), 4096);
    EXPECT_EQ(c.BlocksPerLogical(), 8);
    EXPECT_EQ(c.LogicalBlockCount(), 125);
    c.BlockSize = 65536;
    // A block already above 4096 is its own logical block, hence one block per logical block.
    EXPECT_EQ(c.LogicalBlockSize(), 65536);
    EXPECT_EQ(c.BlocksPerLogical(), 1);
}

TEST(GeneratorConfig, ValidateReportsFirstBrokenRule) {
    struct Case {
        // Lambdas without captures convert to this plain function pointer.
        void (*set)(GeneratorConfig&);
        const char* message;
    } cases[] = {
        {[](GeneratorConfig& c) { c.BlockSize = 0; c.CacheSize = 0; }, "--block-size must be > 0, got 0."},
        {[](GeneratorConfig& c) { c.BlockSize = 3000; }, "--block-size must be a power of two, got 3000."},
        {[](GeneratorConfig& c) { c.BlockSize = 131072; c.CacheSize = 1 << 20; },
         "--block-size must be <= 65536, got 131072 (record and chunk lengths on flash are 16-bit)."},
        {[](GeneratorConfig& c) { c.ProgramPageSize = -1; }, "--program-page-size must be >= 0, got -1."},
        {[](GeneratorConfig& c) { c.ProgramPageSize = 128; },
         "--program-page-size must be >= 256 when enabled, got 128."},
        {[](GeneratorConfig& c) { c.ProgramPageSize = 768; },
         "--program-page-size must be a power of two, got 768."},
        {[](GeneratorConfig& c) { c.ProgramPageSize = 16384; },
         "--block-size 16384 must be at least 2 \u00d7 --program-page-size 16384."},
        {[](GeneratorConfig& c) { c.BlockSize = 4096; c.CacheSize = 4095; },
         "--cache-size 4095 is too small. Raise --cache-size to at least 4 KiB."},
        {[](GeneratorConfig& c) { c.BlockCount = 0; }, "--block-count must be > 0, got 0."},
        {[](GeneratorConfig& c) { c.MetadataReplicas = 0; }, "--metadata-replicas must be >= 1, got 0."},
        {[](GeneratorConfig& c) { c.MetadataReplicas = 5; }, "--metadata-replicas must be <= 4, got 5."},
        {[](GeneratorConfig& c) { c.SuperblockFkCapacity = 0; }, "SuperblockFkCapacity must be > 0, got 0."},
        {[](GeneratorConfig& c) { c.ReadRepairAttempts = -1; }, "--read-repair-attempts must be >= 0, got -1."},
        {[](GeneratorConfig& c) { c.MaxStack = 255; }, "--max-stack must be at least 256 bytes, got 255."},
    };
    for (const auto& k : cases) {
        GeneratorConfig c;
        // Set before the case's own change, so that the case with a block count of 0 can override
        // it.
        c.BlockCount = 1024;
        k.set(c);
        try {
            c.Validate();
            // Reached only if Validate accepts the setting; it records the failure and the loop
            // goes on to the remaining cases.
            ADD_FAILURE() << "no error for " << k.message;
        } catch (const ConfigError& e) {
            // The std::string makes this compare the text; two char pointers would be compared by
            // address.
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // Values sitting right on their limits must pass: 2 × 8192 equals the default block size of
    // 16384, 4 replicas is the maximum and 256 bytes the smallest stack.
    GeneratorConfig ok;
    ok.BlockCount = 1;
    ok.ProgramPageSize = 8192;
    ok.MetadataReplicas = 4;
    ok.ReadRepairAttempts = 0;
    ok.MaxStack = 256;
    EXPECT_NO_THROW(ok.Validate());
}
