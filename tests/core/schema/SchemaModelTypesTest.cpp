/*
 * Checks the lookup functions for column types, then the derived sizes and the ToString texts of
 * tables, columns, indexes and queries, including a table without columns.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/model/SchemaModel.hpp"

using namespace vantorel;

TEST(SchemaModelTypes, CTypeNamesSizesAndClasses) {
    // Both arrays are indexed by the numeric value of the enum, so a type that is added or moved
    // there needs the same change here.
    const char* cnames[] = {"uint8_t", "int8_t",   "uint16_t", "int16_t", "uint32_t", "int32_t", "uint64_t",
                            "int64_t", "float",    "double",   "bool",    "char",     "uint8_t"};
    const int32_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 1, 1};
    for (int v = 0; v <= 12; ++v) {
        auto t = static_cast<TovelType>(v);
        EXPECT_EQ(TovelTypeExtensions::ToCTypeName(t), cnames[v]);
        EXPECT_EQ(TovelTypeExtensions::ByteSize(t), sizes[v]);
        EXPECT_EQ(TovelTypeExtensions::IsIntegral(t), v <= 7);
        // Among the integer types 0 to 7 the unsigned and signed ones alternate, so the odd values
        // are the signed ones.
        EXPECT_EQ(TovelTypeExtensions::IsSignedInteger(t), v <= 7 && v % 2 == 1);
    }
    EXPECT_THROW(TovelTypeExtensions::ToCTypeName(static_cast<TovelType>(-1)), ArgumentError);
}

TEST(SchemaModelTypes, DerivedSizesAndDiagnostics) {
    TableDef t;
    t.Name = "Orders";
    ColumnDef id{"id", TovelType::UInt32, 0, true, true, {}, {}, {}, {}};
    ColumnDef name{"name", TovelType::Char, 10, false, true, {}, {}, {}, {}};
    ColumnDef arr{"arr", TovelType::UInt32, 4, false, true, {}, {}, {}, {}};
    ColumnDef blob{"blob", TovelType::VarBinary, 100, false, true, {}, {}, {}, {}};
    // The key column is placed second, so PrimaryKey has to search for it rather than return the
    // first column.
    t.Columns = {name, id, arr, blob};
    // name takes 10 bytes, id 4, arr 4 * 4 = 16, and blob its 100 bytes plus 8 more, in total 138.
    EXPECT_EQ(t.RowByteSize(), 10 + 4 + 16 + 108);
    EXPECT_TRUE(t.HasVarBinary());
    EXPECT_EQ(t.PrimaryKey()->Name, "id");
    EXPECT_EQ(t.ToString(), "TABLE Orders (4 cols, PK=id)");
    EXPECT_EQ(id.ToString(), "id UInt32 PK NN");
    EXPECT_EQ(arr.ToString(), "arr UInt32[4] NN");
    IndexDef ix{"ix", "Orders", {"a", "b"}, 2, true, {}};
    EXPECT_EQ(ix.ToString(), "UNIQUE INDEX ix ON Orders (a, b) REPLICAS 2");
    QueryDef q;
    q.Name = "q";
    q.Kind = QueryKind::Upsert;
    EXPECT_EQ(q.ToString(), "QUERY q (Upsert)");
    TableDef none;
    none.Name = "x";
    EXPECT_EQ(none.ToString(), "TABLE x (0 cols, PK=none)");
    // Without a key column the result is a null pointer, which callers must test before use.
    EXPECT_EQ(none.PrimaryKey(), nullptr);
}
