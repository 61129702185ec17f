/*
 * Checks the rules applied to a schema once its script has been replayed: keys, ranges, replicas,
 * foreign keys, index sizes, defaults, row size, and names that clash in generated C code. Tables
 * of cases pair a script with its full expected message, and ValidationError runs the script and
 * returns the message or a marker for success. Because the comparison is exact, the cases also fix
 * the reported line, the spelling of quoted names and which rule speaks first. Scripts sitting
 * just inside a limit are checked for acceptance next to those that cross it.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/schema/SchemaValidator.hpp"

using namespace vantorel;

namespace {

// Here parse errors carry the prefix and validation errors are returned bare, so an expected
// message without "parse: " also shows that the script got through parsing and replay.
std::string ValidationError(const std::string& text) {
    try {
        SchemaModel::Build(text);
    } catch (const SchemaValidationException& e) {
        return e.what();
    } catch (const SchemaParseException& e) {
        return std::string("parse: ") + e.what();
    }
    // Stands for a normal return from Build; tests compare against it to assert acceptance.
    return "<no error>";
}

const std::string kParent = "CREATE TABLE p (id uint32 PRIMARY KEY, code uint16, arr uint32[2]);\n";

} // namespace

// Rules see the final state of the schema, not the steps that led there. DROP TABLE p succeeds
// during replay even though t refers to p; the failure comes afterwards and names the line of the
// referring column, 2, not the line of the DROP.
TEST(SchemaValidator, PartRulesInOrder) {
    // Names are compared without regard to case, so Id and ID are duplicates and the later one is
    // quoted. A type mismatch through P(ID) quotes the table as the reference spells it but the
    // column as the parent declares it. The automatic index IX_t_v made for a UNIQUE column must
    // pass the same checks as a written one, and a primary key counts as NOT NULL for ON DELETE
    // SET NULL.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"CREATE TABLE t (a uint8)", "Line 1: Table 't' has no PRIMARY KEY column."},
        {"CREATE TABLE t (a uint8 PRIMARY KEY, b uint8 PRIMARY KEY, c uint8 PRIMARY KEY)",
         "Line 1: Table 't' has 3 PRIMARY KEY columns; exactly one is required."},
        {"CREATE TABLE t (k float PRIMARY KEY)", "Line 1: PRIMARY KEY column 'k' in table 't' must be an integral type."},
        {"CREATE TABLE t (k char[4] PRIMARY KEY)", "Line 1: PRIMARY KEY column 'k' in table 't' must be an integral type."},
        {"CREATE TABLE t (k varbinary(4) PRIMARY KEY)",
         "Line 1: PRIMARY KEY column 'k' in table 't' must be an integral type."},
        {"CREATE TABLE t (k uint32[2] PRIMARY KEY)", "Line 1: PRIMARY KEY column 'k' in table 't' must not be an array."},
        {"CREATE TABLE t (Id uint8 PRIMARY KEY, ID uint8)", "Line 1: Table 't' has duplicate column name 'ID'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, v uint8 RANGE (5, 5))",
         "Line 1: Column 'v' in 't': RANGE min must be less than max."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, v uint8 RANGE (6, 5))",
         "Line 1: Column 'v' in 't': RANGE min must be less than max."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, v bool RANGE (0, 1))",
         "Line 1: Column 'v' in 't': RANGE is only supported on numeric (integer and floating-point) types."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, v char[3] RANGE (0, 1))",
         "Line 1: Column 'v' in 't': RANGE is only supported on numeric (integer and floating-point) types."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY) REPLICAS 0", "Line 1: Table 't' REPLICAS must be between 1 and 4, got 0."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY) REPLICAS 5", "Line 1: Table 't' REPLICAS must be between 1 and 4, got 5."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); ALTER TABLE t REPLICAS -1",
         "Line 1: Table 't' REPLICAS must be between 1 and 4, got -1."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, v varbinary(4) REFERENCES p(id))",
         "Line 2: Column 'v' in 't': REFERENCES (foreign key) is not supported on varbinary columns."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint32 REFERENCES nope(id))",
         "Line 2: Column 'r' in 't' references unknown table 'nope'."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint32 REFERENCES P(nope))",
         "Line 2: Column 'r' in 't' references unknown column 'nope' in 'P'."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint16 REFERENCES p(code))",
         "Line 2: Column 'r' in 't' must reference the PRIMARY KEY of 'p'."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint16 REFERENCES P(ID))",
         "Line 2: Column 'r' (UInt16) in 't' type must match referenced column 'id' (UInt32) in 'P'."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint32[3] REFERENCES p(id))",
         "Line 2: Column 'r' in 't' array length (3) must match referenced column 'id' in 'p' (0)."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint32 NOT NULL REFERENCES p(id) ON DELETE SET NULL)",
         "Line 2: Column 'r' in 't' is NOT NULL but uses ON DELETE SET NULL."},
        {"CREATE TABLE t (id uint32 PRIMARY KEY REFERENCES t(id) ON DELETE SET NULL)",
         "Line 1: Column 'id' in 't' is NOT NULL but uses ON DELETE SET NULL."},
        {kParent + "CREATE TABLE t (id uint8 PRIMARY KEY, r uint32 REFERENCES p(id));\nDROP TABLE p",
         "Line 2: Column 'r' in 't' references unknown table 'p'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); CREATE INDEX ix ON t (Nope)",
         "Line 1: Index 'ix' references unknown column 'Nope' in table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, v varbinary(4)); CREATE INDEX ix ON t (id, V)",
         "Line 1: Index 'ix' cannot index varbinary column 'V' in table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, v varbinary(4) UNIQUE)",
         "Line 1: Index 'IX_t_v' cannot index varbinary column 'v' in table 't'."},
        // Tree keys are at most 32 bytes: a unique index's key, a non-unique
        // index's key plus the primary key.
        {"CREATE TABLE t (id uint8 PRIMARY KEY, c char[32], d char[31]); CREATE UNIQUE INDEX ux ON t (c)",
         "Line 1: Index 'ux' of table 't' needs a key of 33 bytes; tree keys are at most 32 bytes."},
        {"CREATE TABLE t (id uint64 PRIMARY KEY, c char[25] NOT NULL); CREATE INDEX ix ON t (c)",
         "Line 1: Index 'ix' of table 't' needs a key of 33 bytes (25 for its columns and 8 for the primary key); tree keys "
         "are at most 32 bytes."},
        {"CREATE TABLE t (id uint16 PRIMARY KEY, a uint64[3], b double); CREATE INDEX Wide ON t (a, B)",
         "Line 1: Index 'Wide' of table 't' needs a key of 36 bytes (34 for its columns and 2 for the primary key); tree keys "
         "are at most 32 bytes."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); QUERY q1 SELECT 1; QUERY Q1 SELECT 2", "Line 1: Duplicate query name 'Q1'."},
        // A later table's own rules come before an earlier table's foreign keys.
        {"CREATE TABLE a (id uint8 PRIMARY KEY, r uint8 REFERENCES zz(id)); CREATE TABLE b (x uint8)",
         "Line 1: Table 'b' has no PRIMARY KEY column."},
    };
    // In the key sizes a nullable column costs one byte more than its data. A nullable char[32]
    // needs 33 bytes. A NOT NULL char[25] needs 25, and the uint64 primary key of a non-unique
    // index adds 8, again 33. For Wide, uint64[3] takes 24 + 1 and double 8 + 1, which makes 34,
    // and the uint16 key brings it to 36.
    for (const auto& c : cases) {
        EXPECT_EQ(ValidationError(c.text), c.message) << c.text;
    }
}

TEST(SchemaValidator, AcceptsBoundaryValues) {
    // The 32-byte keys add up as 31 + 1 for the nullable char[31]; 24 + 8 for the NOT NULL
    // char[24] with its uint64 key; and 17 + 9 + 4 + 2 for the three-column index w with its
    // uint16 key. REPLICAS 9 passes on an index although a table stops at 4. A table may refer to
    // itself, and SET NULL is accepted there because parent is nullable.
    const char* good[] = {
        "CREATE TABLE t (id int64 PRIMARY KEY, v float RANGE (-1.5, 2)) REPLICAS 1",
        "CREATE TABLE t (id uint8 PRIMARY KEY) REPLICAS 4; CREATE INDEX ix ON t (id) REPLICAS 9",
        "CREATE TABLE t (id uint32 PRIMARY KEY, parent uint32 REFERENCES T(ID) ON DELETE SET NULL)",
        "CREATE TABLE t (id uint8 PRIMARY KEY, a uint8[65535], c char[65535], v varbinary(65535))",
        // Index keys of exactly 32 bytes.
        "CREATE TABLE t (id uint8 PRIMARY KEY, c char[31]); CREATE UNIQUE INDEX ux ON t (c)",
        "CREATE TABLE t (id uint64 PRIMARY KEY, c char[24] NOT NULL); CREATE INDEX ix ON t (c)",
        "CREATE TABLE t (id uint16 PRIMARY KEY, a uint64[2], b double, c int32 NOT NULL); CREATE INDEX w ON t (a, b, c)",
        // A too long index that was dropped again is no longer a key.
        "CREATE TABLE t (id uint8 PRIMARY KEY, c char[40]); CREATE INDEX ix ON t (c); DROP INDEX ix",
    };
    for (const char* text : good) {
        EXPECT_EQ(ValidationError(text), "<no error>") << text;
    }
}

TEST(SchemaValidator, SizesAndDefaults) {
    // Left open on purpose: the loop appends one column definition and the closing bracket.
    const std::string t = "CREATE TABLE t (id uint8 PRIMARY KEY, ";
    struct Case {
        std::string column;
        // Empty when the column must be accepted.
        std::string message;
    } cases[] = {
        {"a uint8[65536]", "Line 1: Column 'a' in 't': array length 65536 exceeds the maximum of 65535."},
        {"c char[70000]", "Line 1: Column 'c' in 't': array length 70000 exceeds the maximum of 65535."},
        {"v varbinary(65536)", "Line 1: Column 'v' in 't': array length 65536 exceeds the maximum of 65535."},
        {"a uint8 DEFAULT 255", ""},
        {"a uint8 DEFAULT 256", "Line 1: Column 'a' in 't': DEFAULT '256' is not a valid UInt8 value."},
        {"a uint8 DEFAULT -1", "Line 1: Column 'a' in 't': DEFAULT '-1' is not a valid UInt8 value."},
        {"a int8 DEFAULT -128", ""},
        {"a int8 DEFAULT -129", "Line 1: Column 'a' in 't': DEFAULT '-129' is not a valid Int8 value."},
        {"a uint16 DEFAULT 65535", ""},
        {"a int32 DEFAULT 2147483648", "Line 1: Column 'a' in 't': DEFAULT '2147483648' is not a valid Int32 value."},
        {"a uint64 DEFAULT 18446744073709551615", ""},
        {"a uint64 DEFAULT 18446744073709551616",
         "Line 1: Column 'a' in 't': DEFAULT '18446744073709551616' is not a valid UInt64 value."},
        {"a int64 DEFAULT -9223372036854775808", ""},
        {"a int64 DEFAULT 9223372036854775808",
         "Line 1: Column 'a' in 't': DEFAULT '9223372036854775808' is not a valid Int64 value."},
        {"a uint32 DEFAULT 1.5", "Line 1: Column 'a' in 't': DEFAULT '1.5' is not a valid UInt32 value."},
        {"a uint32 DEFAULT abc", "Line 1: Column 'a' in 't': DEFAULT 'abc' is not a valid UInt32 value."},
        {"a uint32 DEFAULT \"1); evil(\"", "Line 1: Column 'a' in 't': DEFAULT '1); evil(' is not a valid UInt32 value."},
        {"a uint32 DEFAULT 5 RANGE (0, 4)", "Line 1: Column 'a' in 't': DEFAULT '5' is outside the column's RANGE."},
        {"a uint32 DEFAULT 4 RANGE (0, 4)", ""},
        {"a float DEFAULT -2.5", ""},
        {"a float DEFAULT 1" + std::string(40, '0'),
         "Line 1: Column 'a' in 't': DEFAULT '1" + std::string(40, '0') + "' is not a valid Float value."},
        {"a double DEFAULT 1" + std::string(40, '0'), ""},
        {"a double DEFAULT x", "Line 1: Column 'a' in 't': DEFAULT 'x' is not a valid Double value."},
        {"a bool DEFAULT TRUE", ""},
        {"a bool DEFAULT 0", ""},
        {"a bool DEFAULT 2", "Line 1: Column 'a' in 't': DEFAULT '2' is not a valid Bool value."},
        {"a bool DEFAULT yes", "Line 1: Column 'a' in 't': DEFAULT 'yes' is not a valid Bool value."},
        {"a uint8 DEFAULT NULL", ""},
        {"a uint8 NOT NULL DEFAULT null", "Line 1: Column 'a' in 't': DEFAULT NULL is not allowed on a NOT NULL column."},
        {"s char[4] DEFAULT \"abcd\"", ""},
        {"s char[4] DEFAULT \"a\\\"", ""},
        {"s char[4] DEFAULT \"abcde\"", "Line 1: Column 's' in 't': DEFAULT 'abcde' is longer than the column's 4 bytes."},
        // The length is in bytes of UTF-8, not in characters: three e-acute are six bytes.
        {"s char[4] DEFAULT \"\xC3\xA9\xC3\xA9\xC3\xA9\"",
         "Line 1: Column 's' in 't': DEFAULT '\\xC3\\xA9\\xC3\\xA9\\xC3\\xA9' is longer than the column's 4 bytes."},
        {"s char[4] DEFAULT \"\xC3\xA9\xC3\xA9\"", ""},
        {"s char[5] DEFAULT \"a\xE2\x82\xAC\"", ""},
        {"s char[3] DEFAULT \"a\xE2\x82\xAC\"",
         "Line 1: Column 's' in 't': DEFAULT 'a\\xE2\\x82\\xAC' is longer than the column's 3 bytes."},
        {"a uint8[4] DEFAULT 300", "Line 1: Column 'a' in 't': DEFAULT '300' is not a valid UInt8 value."},
    };
    // Integer defaults are tested at both sides of a type's limits, and RANGE includes its upper
    // end: 4 passes in (0, 4) while 5 does not. An array default is checked against the element
    // type, so 300 fails for uint8[4]. A 1 followed by 40 zeros is beyond float but fits double. A
    // backslash does not escape the closing quote, so "a\" is a complete two-byte default. The
    // euro sign takes three bytes, which makes the text with a four bytes long: too much for
    // char[3], but fine for char[5].
    for (const auto& c : cases) {
        std::string expected = c.message.empty() ? "<no error>" : c.message;
        EXPECT_EQ(ValidationError(t + c.column + ")"), expected) << c.column;
    }
    // Every column at the largest length still gives a row size that fits;
    // sizes are summed in 64 bits, so enough of them is refused, not wrapped.
    std::string wide = "CREATE TABLE w (id uint8 PRIMARY KEY";
    // One column takes 65535 * 8 = 524280 bytes, so 4200 of them take 2201976000. The other 526
    // bytes in the message match one byte for id plus 525 bytes holding a null bit for each of the
    // 4200 nullable columns. A signed 32-bit sum would wrap to a negative number and slip under
    // the limit.
    for (int i = 0; i < 4200; ++i) wide += ", c" + std::to_string(i) + " uint64[65535]";
    EXPECT_EQ(ValidationError(wide + ")"),
              "Line 1: Table 'w': row size of 2201976526 bytes is too large (at most 2147483647 bytes).");
}

// Two separate name spaces are checked. C names are put in lower case with an underscore before an
// inner capital, so OrderItems becomes order_items. Macro names are the schema names in upper case
// behind a VTOR_ prefix. A pair can differ in one space and clash in the other, and macro clashes
// are reported without a line number.
TEST(SchemaValidator, NamesThatCollideInGeneratedC) {
    // Joining table and index names with an underscore loses the boundary: a_b with c and a with
    // b_c both give a_b_c. Index names must also differ across tables on their own, as byId on t
    // and by_id on u show. Some clashes come from names the schema does not spell out: the length
    // field blob_len of a varbinary column, the _LIVE macro of an index and the _SORT_BUFFER macro
    // of a query.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"CREATE TABLE OrderItems (id uint8 PRIMARY KEY); CREATE TABLE order_items (id uint8 PRIMARY KEY)",
         "Line 1: C name 'order_items' is used by both table 'OrderItems' and table 'order_items'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, userId uint8, user_id uint8)",
         "Line 1: C name 'user_id' is used by both column 'userId' of table 't' and column 'user_id' of table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, a uint8); CREATE INDEX byA ON t (a); CREATE INDEX by_a ON t (id)",
         "Line 1: C name 'by_a' is used by both index 'byA' of table 't' and index 'by_a' of table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); CREATE TABLE u (id uint8 PRIMARY KEY);\n"
         "CREATE INDEX byId ON t (id); CREATE INDEX by_id ON u (id)",
         "Line 2: C name 'by_id' is used by both index 'byId' of table 't' and index 'by_id' of table 'u'."},
        {"CREATE TABLE a_b (id uint8 PRIMARY KEY); CREATE TABLE a (id uint8 PRIMARY KEY);\n"
         "CREATE INDEX c ON a_b (id); CREATE INDEX b_c ON a (id)",
         "Line 2: C name 'a_b_c' is used by both index 'c' of table 'a_b' and index 'b_c' of table 'a'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); QUERY getItems SELECT 1; QUERY get_items SELECT 2",
         "Line 1: C name 'get_items' is used by both query 'getItems' and query 'get_items'."},
        {"CREATE TABLE A (id uint8 PRIMARY KEY, x uint8 REFERENCES A(id)); CREATE TABLE A_B (id uint8 PRIMARY KEY);\n"
         "CREATE INDEX B_X ON A (x); CREATE INDEX X ON A_B (id)",
         "Generated macro name 'VTOR_IDX_A_B_X' is used by both index 'B_X' of table 'A' and index 'X' of table "
         "'A_B'."},
        {"CREATE TABLE A (id uint8 PRIMARY KEY, B_C uint8 REFERENCES A_B(id));\n"
         "CREATE TABLE A_B (id uint8 PRIMARY KEY, C uint8 REFERENCES A(id))",
         "Generated macro name 'VTOR_FK_A_B_C' is used by both foreign key column 'B_C' of table 'A' and foreign key "
         "column 'C' of table 'A_B'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); CREATE INDEX x ON t (id); CREATE INDEX x_LIVE ON t (id)",
         "Generated macro name 'VTOR_IDX_T_X_LIVE' is used by both index 'x' of table 't' and index 'x_LIVE' of "
         "table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); QUERY a SELECT 1; QUERY a_sort_buffer SELECT 2",
         "Generated macro name 'VTOR_QUERY_A_SORT_BUFFER' is used by both query 'a' and query 'a_sort_buffer'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, blob varbinary(8), blob_len uint8)",
         "Line 1: C name 'blob_len' is used by both the length field of column 'blob' of table 't' and column 'blob_len' of "
         "table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, _null_bits uint8)",
         "Line 1: C name '_null_bits' is used by both the null bits of table 't' and column '_null_bits' of table 't'."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, Int uint8)", "Line 1: Column 'Int' in 't' cannot be used: its C name 'int' is "
                                                              "a C keyword."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, typeof uint8)", "Line 1: Column 'typeof' in 't' cannot be used: its C name "
                                                                 "'typeof' is a C keyword."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, _Bool uint8)",
         "Line 1: Column '_Bool' in 't' cannot be used: its C name '__bool' is a reserved C identifier."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY, __x uint8)",
         "Line 1: Column '__x' in 't' cannot be used: its C name '__x' is a reserved C identifier."},
        {"CREATE TABLE Switch (id uint8 PRIMARY KEY)", "Line 1: Table 'Switch' cannot be used: its C name 'switch' is a C "
                                                       "keyword."},
        {"CREATE TABLE t (id uint8 PRIMARY KEY); QUERY static SELECT 1",
         "Line 1: Query 'static' cannot be used: its C name 'static' is a C keyword."},
    };
    // _Bool is refused as reserved and not as a keyword, because the capital gains an underscore
    // and the C name becomes __bool. Int, by contrast, turns into the keyword int.
    for (const auto& c : cases) {
        EXPECT_EQ(ValidationError(c.text), c.message) << c.text;
    }
    // A single leading underscore before a lower-case letter is allowed; the refused names begin
    // with two underscores in their C form.
    EXPECT_EQ(ValidationError("CREATE TABLE t (id uint8 PRIMARY KEY, _x uint8, order_id uint8 REFERENCES t(id))"),
              "<no error>");
    // With id as primary key and the other column NOT NULL, no column is nullable. The row then
    // has no null bits, and the name _null_bits is free to use. The same column without NOT NULL
    // is refused in the cases above.
    EXPECT_EQ(ValidationError("CREATE TABLE t (id uint8 PRIMARY KEY, _null_bits uint8 NOT NULL)"), "<no error>");
}

TEST(SchemaValidator, ErrorsNameTheLineOfWhatIsWrong) {
    // Spread over several lines so that the column's line differs from the line where the
    // statement starts.
    const std::string schema = "CREATE TABLE t (\n"
                               "  id uint32 PRIMARY KEY,\n"
                               "  v uint8 DEFAULT 300\n"
                               ");\n";
    EXPECT_EQ(ValidationError(schema), "Line 3: Column 'v' in 't': DEFAULT '300' is not a valid UInt8 value.");
    EXPECT_EQ(ValidationError("CREATE TABLE t (id uint32 PRIMARY KEY);\n\nCREATE INDEX I ON t (Y);\n"),
              "Line 3: Index 'I' references unknown column 'Y' in table 't'.");
    EXPECT_EQ(ValidationError("CREATE TABLE t (id uint32 PRIMARY KEY);\nALTER TABLE t REPLICAS 9;\n"),
              "Line 2: Table 't' REPLICAS must be between 1 and 4, got 9.");
    // A column added later carries the line of its ALTER statement, even though foreign keys are
    // checked after the whole script has been replayed.
    EXPECT_EQ(ValidationError("CREATE TABLE t (id uint32 PRIMARY KEY);\nALTER TABLE t ADD r uint32 REFERENCES nope(id);\n"),
              "Line 2: Column 'r' in 't' references unknown table 'nope'.");
}
