/*
 * Checks the C text of the generated types header by searching it for exact fragments. A test
 * renders either the whole header with EmitTypesHeader or a single table's row struct with
 * RowText, and the column helpers below supply the definitions for the row struct tests. The
 * expected strings use LF, so output that is matched across a line end passes through Lf first,
 * while fragments within one line can be searched in the raw output.
 */
#include <gtest/gtest.h>

#include "cli/TestSupport.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/runtime/HeaderEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// CodeWriter output uses CR LF; compare against LF text.
std::string Lf(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// Sets NotNull after the call, so the result does not depend on what Column chose for it. A len of
// 0 means a scalar field; a positive len gives an array, as in SensorName with 12, which becomes
// char sensor_name[12].
ColumnDef Nullable(const std::string& name, TovelType type, int32_t len = 0) {
    ColumnDef c = Column(name, type, false, len);
    c.NotNull = false;
    return c;
}

// Counterpart of Nullable. Columns built here must take no bit in _null_bits and get none of the
// null macros.
ColumnDef NotNull(const std::string& name, TovelType type, int32_t len = 0) {
    ColumnDef c = Column(name, type, false, len);
    c.NotNull = true;
    return c;
}

// Uses a fresh writer for one table, so the result holds the row struct and its null macros and
// nothing else. That lets a test compare the entire output with EXPECT_EQ.
std::string RowText(const TableDef& t) {
    CodeWriter w;
    HeaderEmitter::EmitTableRowType(w, t);
    return Lf(w.ToString());
}

} // namespace

// The padding is part of the match. The equals signs line up for VTOR_ERR_CONSTRAINT, the longest
// of the first eleven names, and the later names have a single space before the sign instead of
// widening the column.
TEST(HeaderEmitter, StatusCodesInOrderWithTheFirstElevenAligned) {
    const std::string text = Lf(HeaderEmitter::EmitTypesHeader({}));
    EXPECT_NE(text.find("typedef enum\n"
                        "{\n"
                        "    VTOR_OK             = 0,\n"
                        "    VTOR_DONE           = 1,\n"
                        "    VTOR_ERR_NOT_FOUND  = -1,\n"
                        "    VTOR_ERR_DUPLICATE  = -2,\n"
                        "    VTOR_ERR_IO         = -3,\n"
                        "    VTOR_ERR_CORRUPT    = -4,\n"
                        "    VTOR_ERR_FULL       = -5,\n"
                        "    VTOR_ERR_PARAM      = -6,\n"
                        "    VTOR_ERR_BUSY       = -7,\n"
                        "    VTOR_ERR_SCHEMA     = -8,\n"
                        "    VTOR_ERR_CONSTRAINT = -9,\n"
                        "    VTOR_ERR_CORRUPT_NEEDS_REPAIR = -10,\n"
                        "    VTOR_NEEDS_FORMATTING = -11,\n"
                        "    /* A commit's write was reported failed and what it left on the medium could not be read back or voided:\n"
                        "     * after a restart the transaction may be there or not. Open the database again to learn which. */\n"
                        "    VTOR_ERR_OUTCOME_UNKNOWN = -12,\n"
                        "} vtor_status_t;\n"),
              std::string::npos)
        << text;
}

TEST(HeaderEmitter, GroupsComeInOrderAndOnlyTheInitMagicIsInternal) {
    TableDef t = Table("Sensor");
    const std::string text = HeaderEmitter::EmitTypesHeader({t});
    const std::vector<std::string> order = {
        "#include <stdint.h>", "#include <stdbool.h>", "#include <stddef.h>", "} vtor_status_t;",
        "#define VTOR_INIT_MAGIC 0x56544F49U", "vtor_read_block_fn", "vtor_erase_block_fn", "vtor_write_block_fn",
        "VTOR_CORRUPTION_REPLICA_REPAIRED = 1", "VTOR_CORRUPTION_DERIVED_REBUILT = 2",
        "VTOR_CORRUPTION_DATA_LOSS = 3", "VTOR_CORRUPTION_PARTIAL_RESULT = 4", "} vtor_corruption_event_t;",
        "typedef uint16_t vtor_table_id_t;", "#define VTOR_TABLE_NONE ((vtor_table_id_t)0xFFFFu)",
        "} vtor_sensor_row_t;"};
    size_t pos = 0;
    for (const auto& item : order) {
        // The search starts behind the previous match, so an item that occurs only earlier in the
        // text gives npos and fails just like a missing one.
        size_t at = text.find(item, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << item;
        pos = at + item.size();
    }
    // Comparing Internal with EXPECT_EQ proves that the magic and its comment are all it holds; a
    // find would let another internal item slip in unnoticed.
    auto sections = EmittedFile::SplitSections(text);
    EXPECT_EQ(Lf(sections.Internal), "/* Value of vtor_db_t.init_magic while a handle is initialised. */\n"
                                     "#define VTOR_INIT_MAGIC 0x56544F49U\n\n");
    EXPECT_TRUE(sections.Detail.empty());
    EXPECT_EQ(sections.Public.find("VTOR_INIT_MAGIC"), std::string::npos);
}

TEST(HeaderEmitter, CallbackSignatures) {
    const std::string text = Lf(HeaderEmitter::EmitTypesHeader({}));
    EXPECT_NE(text.find("typedef vtor_status_t (*vtor_read_block_fn)(uint64_t block_id, uint32_t offset, void *buf, "
                        "uint32_t len, void *ctx);"),
              std::string::npos);
    EXPECT_NE(text.find("typedef vtor_status_t (*vtor_erase_block_fn)(uint64_t block_id, void *ctx);"),
              std::string::npos);
    // Matched only up to the comma after len, so the rest of this parameter list is not pinned
    // here.
    EXPECT_NE(text.find("typedef vtor_status_t (*vtor_write_block_fn)(uint64_t block_id, uint32_t offset, "
                        "const void *data, uint32_t len,"),
              std::string::npos);
}

TEST(HeaderEmitter, SchemaWithoutTablesHasEveryTypeButNoRowStruct) {
    const std::string text = HeaderEmitter::EmitTypesHeader({});
    EXPECT_NE(text.find("vtor_status_t;"), std::string::npos);
    EXPECT_NE(text.find("vtor_corruption_event_t;"), std::string::npos);
    EXPECT_NE(text.find("VTOR_TABLE_NONE"), std::string::npos);
    // Row struct names end in _row_t, as in vtor_sensor_row_t, so the missing suffix shows that no
    // row struct was written.
    EXPECT_EQ(text.find("_row_t"), std::string::npos);
}

TEST(HeaderEmitter, AllNotNullTableHasNoNullBitsAndNoMacros) {
    TableDef t = Table("Reading");
    t.Columns.push_back(NotNull("Value", TovelType::Int16));
    t.Columns.push_back(NotNull("Samples", TovelType::Float, 3));
    // Whole-text equality is what shows the absence of _null_bits and of the macros. The id field
    // is expected although the test adds no column for it.
    EXPECT_EQ(RowText(t), "/* Row of table Reading. */\n"
                          "typedef struct {\n"
                          "    uint32_t id;\n"
                          "    int16_t value;\n"
                          "    float samples[3];\n"
                          "} vtor_reading_row_t;\n"
                          "\n");
}

// With n counted from zero, a nullable column uses byte n / 8 and bit n % 8. C8 has n = 7 and
// lands in byte 0, bit 7; C9 has n = 8 and lands in byte 1, bit 0. Nine bits therefore need two
// bytes.
TEST(HeaderEmitter, NineNullableColumnsUseTwoBytesAndTheNinthIsByteOneBitZero) {
    TableDef t = Table("Wide");
    for (int i = 1; i <= 9; ++i) t.Columns.push_back(Nullable("C" + std::to_string(i), TovelType::UInt8));
    const std::string text = RowText(t);
    EXPECT_NE(text.find("typedef struct {\n    uint8_t _null_bits[2];\n    uint32_t id;\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("#define vtor_wide_is_null_c1(r) (((r)->_null_bits[0] >> 0) & 1U)\n"), std::string::npos);
    EXPECT_NE(text.find("#define vtor_wide_is_null_c8(r) (((r)->_null_bits[0] >> 7) & 1U)\n"), std::string::npos);
    EXPECT_NE(text.find("#define vtor_wide_is_null_c9(r) (((r)->_null_bits[1] >> 0) & 1U)\n"
                        "#define vtor_wide_set_null_c9(r) ((r)->_null_bits[1] |=  (1U << 0))\n"
                        "#define vtor_wide_clear_null_c9(r) ((r)->_null_bits[1] &= (uint8_t)~(1U << 0))\n"
                        "\n"),
              std::string::npos)
        << text;
}

// A takes bit 0, B is not nullable and takes none, so SensorName gets bit 1 although it is the
// third column. Two bits fit in one byte.
TEST(HeaderEmitter, NullBitsCountOnlyNullableColumnsInColumnOrder) {
    TableDef t = Table("Mixed");
    t.Columns.push_back(Nullable("A", TovelType::UInt8));
    t.Columns.push_back(NotNull("B", TovelType::UInt8));
    t.Columns.push_back(Nullable("SensorName", TovelType::Char, 12));
    const std::string text = RowText(t);
    EXPECT_NE(text.find("uint8_t _null_bits[1];"), std::string::npos);
    EXPECT_NE(text.find("char sensor_name[12];"), std::string::npos);
    EXPECT_NE(text.find("#define vtor_mixed_is_null_a(r) (((r)->_null_bits[0] >> 0) & 1U)"), std::string::npos);
    EXPECT_NE(text.find("#define vtor_mixed_set_null_sensor_name(r) ((r)->_null_bits[0] |=  (1U << 1))"),
              std::string::npos);
    // This fragment would catch any of the is_null, set_null and clear_null macros for B; the next
    // one catches is_null whatever its parameter is called.
    EXPECT_EQ(text.find("_null_b(r)"), std::string::npos);
    EXPECT_EQ(text.find("is_null_b("), std::string::npos);
}

TEST(HeaderEmitter, VarBinaryGivesLengthAndBytes) {
    TableDef t = Table("Blobs");
    t.Columns.push_back(NotNull("Blob", TovelType::VarBinary, 16));
    const std::string text = RowText(t);
    // A variable-length column becomes two fields, the length in use and a buffer of the declared
    // maximum, here 16 bytes. The length comes first.
    EXPECT_NE(text.find("    uint64_t blob_len;\n    uint8_t  blob[16];\n"), std::string::npos) << text;
}

TEST(HeaderEmitter, ColumnFieldDeclByKind) {
    // One column kind with the declaration it must give. Len 0 expects a plain field, any other
    // value an array of that size.
    struct Case {
        TovelType Type;
        int32_t Len;
        const char* Expected;
    };
    const Case cases[] = {
        {TovelType::UInt8, 0, "uint8_t col_x"},      {TovelType::Int8, 0, "int8_t col_x"},
        {TovelType::UInt16, 0, "uint16_t col_x"},    {TovelType::Int16, 0, "int16_t col_x"},
        {TovelType::UInt32, 0, "uint32_t col_x"},    {TovelType::Int32, 0, "int32_t col_x"},
        {TovelType::UInt64, 0, "uint64_t col_x"},    {TovelType::Int64, 0, "int64_t col_x"},
        {TovelType::Float, 0, "float col_x"},        {TovelType::Double, 0, "double col_x"},
        {TovelType::Bool, 0, "bool col_x"},          {TovelType::Char, 7, "char col_x[7]"},
        {TovelType::UInt16, 4, "uint16_t col_x[4]"}, {TovelType::Double, 2, "double col_x[2]"},
    };
    for (const auto& c : cases) {
        ColumnDef col = Column("ColX", c.Type, false, c.Len);
        // The declaration comes back without indentation or semicolon, and the column name ColX is
        // turned into col_x.
        EXPECT_EQ(HeaderEmitter::ColumnFieldDecl(col), c.Expected);
    }
}
