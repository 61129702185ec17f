/*
 * Builds lists of SQL queries with their parameter values over random rows from fixed seeds, and
 * turns the report of their run into test results. Each test makes a SchemaModel from its schema
 * text, draws rows from the model, fills a Tables object and passes text, rows and cases to
 * RunBatch. Model and batch must get the same schema text, since rows and column positions come
 * from the one and the queries run on the other. ExpectClean then fails the test on a set-up error
 * or a failed case, and just prints refused queries. Without VANTOREL_QUERY_DIFF a single skipped
 * test remains.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/emit/CNameHelper.hpp"
#include "query_diff/QueryDiff.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// Hand-written query tables, one per behaviour, run through the generated
// iterators and through SQLite on the same rows (see README.md). Every
// table's queries share one schema, so one generation and one compile serve
// them all.

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffTablesCompiledC, QueriesMatchSqlite) {
    // A skipped test keeps the suite's name in the test list, so a build without the macro shows
    // that nothing was compared.
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

// Every column type, nullable and not, with an index for each access path:
// unique lookup (k), prefix and range scans (i32; grp then n16), text (name),
// floating point (f64), unsigned 64-bit (u64).
const char* kSchema = R"(
CREATE TABLE items (
    id INT32 PRIMARY KEY,
    u8 UINT8, i8 INT8, u16 UINT16, i16 INT16, u32 UINT32, i32 INT32, u64 UINT64, i64 INT64,
    f32 FLOAT, f64 DOUBLE, flag BOOL, name CHAR[8], code CHAR[3] NOT NULL, data VARBINARY(6),
    k UINT32 NOT NULL, grp INT16 NOT NULL, n16 UINT16 NOT NULL
);
CREATE INDEX items_i32 ON items (i32);
CREATE UNIQUE INDEX items_k ON items (k);
CREATE INDEX items_name ON items (name);
CREATE INDEX items_grp_n16 ON items (grp, n16);
CREATE INDEX items_f64 ON items (f64);
CREATE INDEX items_u64 ON items (u64);
)";

// Collects the cases of one batch. The *Tables functions below append to it by reference, and the
// finished list goes to RunBatch in one piece.
struct Tables {
    std::vector<QueryCase> Cases;
    // An empty plan names no expected access path, and expectError marks a query that should end
    // in a run-time error. A call that sets either must also pass runs, if only as {}.
    void Add(const std::string& name, const std::string& sql, std::vector<ParamSet> runs = {},
             const std::string& plan = "", bool expectError = false) {
        QueryCase c;
        // The index is the number of cases added so far, which keeps names unique when many cases
        // share a prefix: the first two "null" cases of a fresh list become null_0 and null_1. The
        // memory test looks its sizes up by this name, so duplicates would mix up two queries.
        c.Name = name + "_" + std::to_string(Cases.size());
        c.Sql = sql;
        c.Runs = std::move(runs);
        c.Plan = plan;
        c.ExpectError = expectError;
        Cases.push_back(c);
    }
};

// Parameter runs: one run per value, each binding the parameter "v".
std::vector<ParamSet> Each(const std::string& param, const std::vector<Value>& values) {
    // The binding takes its name from param, so it must match the name after the @ in the query:
    // the LIMIT cases pass "n", most others "v".
    std::vector<ParamSet> runs;
    for (const auto& v : values) runs.push_back({{param, v}});
    return runs;
}

// The type of a parameter as the query language writes it.
std::string ParamType(const ColumnDef& c) {
    // The array length is part of the type for text and bytes: the name column gives char[8] and
    // the data column varbinary(6).
    switch (c.Type) {
    case TovelType::UInt8: return "uint8";
    case TovelType::Int8: return "int8";
    case TovelType::UInt16: return "uint16";
    case TovelType::Int16: return "int16";
    case TovelType::UInt32: return "uint32";
    case TovelType::Int32: return "int32";
    case TovelType::UInt64: return "uint64";
    case TovelType::Int64: return "int64";
    case TovelType::Float: return "float";
    case TovelType::Double: return "double";
    case TovelType::Bool: return "bool";
    case TovelType::Char: return "char[" + std::to_string(c.ArrayLength) + "]";
    case TovelType::VarBinary: return "varbinary(" + std::to_string(c.ArrayLength) + ")";
    }
    // Reached for a type that the switch does not list. The "?" would end up in the query text, so
    // a new column type needs its case here.
    return "?";
}

// Literals each column meets, as written in a query.
std::vector<std::string> Literals(const ColumnDef& c) {
    // The lists mix the ends of the type's range with values just outside it where the comparison
    // should still work: 300 and -1 for UINT8, 4294967296 for UINT32. An empty list means that the
    // column is compared with parameters and not with literals.
    switch (c.Type) {
    case TovelType::UInt8: return {"7", "0", "255", "300", "-1"};
    case TovelType::Int8: return {"-128", "-1", "7", "127", "0"};
    case TovelType::UInt16: return {"0", "7", "65535", "-1"};
    case TovelType::Int16: return {"-32768", "-1", "7", "32767"};
    case TovelType::UInt32: return {"0", "7", "4294967295", "4294967296"};
    case TovelType::Int32: return {"-2147483648", "-1", "7", "2147483647"};
    case TovelType::UInt64: return {"0", "9223372036854775807", "9223372036854775808", "18446744073709549568", "7"};
    case TovelType::Int64: return {"-9223372036854775808", "0", "9223372036854775807", "-7"};
    case TovelType::Float: return {"2.5", "0.1", "-1.0", "7"};
    case TovelType::Double: return {"2.5", "-2.5", "0.1", "7"};
    case TovelType::Bool: return {"true", "false", "1"};
    case TovelType::Char:
        // The longest literal fills its column exactly: eight z for CHAR[8] and three for CHAR[3],
        // which leaves no room for a terminating NUL in the column's bytes.
        return c.ArrayLength >= 8 ? std::vector<std::string>{"\"ab\"", "\"\"", "\"zzzzzzzz\"", "\"A\"", "\"a%b\""}
                                  : std::vector<std::string>{"\"ab\"", "\"zzz\"", "\"\"", "\"b\""};
    case TovelType::VarBinary: return {};
    }
    return {};
}

// Every edge value of the column's type plus a few small ones: the values a
// parameter takes in its runs.
std::vector<Value> ParamValues(const ColumnDef& c) {
    // A generator of its own with a fixed seed makes the values depend on the column alone. They
    // stay the same when cases are reordered or when the rows are drawn from another seed.
    Rng rng(7);
    std::vector<Value> values;
    for (int i = 0; i < 14; ++i) values.push_back(RandomValue(c, rng, false));
    return values;
}

// Both spellings of "not equal" are listed, so each is parsed and run. ComparisonTables also uses
// the position in this list to choose a literal, so reordering it changes which literal meets
// which operator.
const std::vector<std::string> kOps = {"=", "<>", "!=", "<", "<=", ">", ">="};

// Crosses each column with each operator, once against a literal and once against a parameter of
// the column's own type, and then adds pairs of differing types. A new column in the items schema
// is picked up here without further work, as long as ParamType and Literals know its type.
void ComparisonTables(Tables& t, const TableDef& items) {
    for (const auto& c : items.Columns) {
        const std::string col = CNameHelper::CName(c.Name);
        const auto lits = Literals(c);
        for (size_t o = 0; o < kOps.size(); ++o) {
            if (!lits.empty()) {
                // The literals rotate with the operator to avoid the full cross product. With the
                // four of UINT16, "=", "<>", "!=" and "<" meet 0, 7, 65535 and -1, and "<=" starts
                // again at 0.
                const std::string lit = lits[o % lits.size()];
                t.Add("cmp_lit_" + col, "SELECT * FROM items WHERE " + c.Name + " " + kOps[o] + " " + lit);
            }
            // Stands outside the check for literals so that the VARBINARY column, which has none,
            // is still compared with each operator.
            t.Add("cmp_par_" + col, "SELECT * FROM items WHERE " + c.Name + " " + kOps[o] + " @v " + ParamType(c),
                  Each("v", ParamValues(c)));
        }
        // Every literal once with "=": the extremes of each type meet each column.
        for (size_t l = 0; l < lits.size(); ++l) {
            t.Add("eq_lit_" + col, "SELECT id FROM items WHERE " + c.Name + " = " + lits[l]);
        }
    }
    // Parameters and columns of other types than the column's: numbers compare as numbers.
    const std::vector<Value> wide = {Value::Int(-1), Value::Int(0), Value::Int(7), Value::Int(INT64_MIN),
                                     Value::Int(INT64_MAX), Value::Int(255), Value::Int(-129)};
    // -129 lies one below the INT8 range and 255 above it. Cut to eight bits they would become 127
    // and -1 and give a different set of rows.
    t.Add("cross_i8_i64", "SELECT * FROM items WHERE i8 < @v int64", Each("v", wide));
    // -1 is below each unsigned value, so it keeps the rows whose u64 is not NULL. Converted to
    // unsigned it would be the largest value and keep none.
    t.Add("cross_u64_i64", "SELECT * FROM items WHERE u64 > @v int64", Each("v", wide));
    t.Add("cross_u8_i64", "SELECT * FROM items WHERE u8 = @v int64", Each("v", wide));
    // The fractions fall between integers: i32 >= 2.5 starts at 3 and i32 >= -0.5 starts at 0.
    // 1e300 and -1e300 do not fit any integer type, so the parameter cannot be converted to the
    // column's type first.
    t.Add("cross_i32_dbl", "SELECT * FROM items WHERE i32 >= @v double",
          Each("v", {Value::Real(2.5), Value::Real(-0.5), Value::Real(7.0), Value::Real(1e300), Value::Real(-1e300)}));
    t.Add("cross_f32_i32", "SELECT * FROM items WHERE f32 < @v int32",
          Each("v", {Value::Int(0), Value::Int(3), Value::Int(-2)}));
    // Column pairs that differ in sign, width or kind. A 64-bit integer next to a double is the
    // delicate one, as a double holds integers exactly only up to 53 bits; name and code are CHAR
    // columns of different lengths.
    for (const char* sql : {"i8 = i16", "i8 < u64", "u64 > i64", "u64 = i64", "f32 = f64", "i64 > f64", "u32 <= i32",
                            "name = code", "name < code", "u8 >= flag", "f64 < u64", "i64 < u64"}) {
        t.Add("cross_col", std::string("SELECT * FROM items WHERE ") + sql);
    }
}

void NullLogicTables(Tables& t) {
    // Three-valued logic: a comparison with NULL is unknown, NOT leaves it unknown, and WHERE
    // keeps a row only on true. So NOT (i8 = 7) drops the rows where i8 is NULL, and NOT (i8 = i8)
    // keeps nothing. FALSE AND unknown is false, though, and its negation is true: a row with i8 =
    // -1 and a NULL u8 passes NOT (i8 > 0 AND u8 < 100).
    for (const char* w : {"name IS NULL", "name IS NOT NULL", "i8 IS NULL", "NOT (i8 IS NULL)", "i8 IS NOT NULL",
                          "NOT (i8 = 7)", "NOT (i8 <> 7)", "NOT NOT (i8 = 7)", "i8 = 7 OR name IS NULL",
                          "i8 > 0 AND u8 < 100", "NOT (i8 > 0 AND u8 < 100)", "NOT (i8 > 0 OR u8 < 100)",
                          "i8 > 0 OR u8 < 100", "i8 = NULL", "i8 <> NULL", "NOT (i8 = NULL)", "NULL IS NULL",
                          "(i8 > 0 OR i8 IS NULL) AND NOT (u16 = 7)", "NOT (name = \"ab\")", "NOT (f64 < 0.1)",
                          "flag", "NOT flag", "flag = true", "NOT (flag AND i8 > 0)", "flag OR name IS NULL",
                          "f32 IS NULL AND f64 IS NULL", "NOT (u64 > 0) OR i64 IS NULL", "data IS NULL",
                          "NOT (data IS NOT NULL)", "code IS NULL", "code IS NOT NULL", "i8 = i8", "NOT (i8 = i8)",
                          "COALESCE(i8, 0) = 0", "COALESCE(name, \"x\") = \"x\"", "NOT (COALESCE(i8, u8) > 5)",
                          "true", "false", "NOT false", "1 = 1", "NULL = NULL", "NOT (NULL = NULL)",
                          // A condition and its negation side by side: the C must not read as a
                          // comparison that a compiler calls always true or always false.
                          "NOT flag AND flag", "flag OR NOT flag", "NOT grp AND grp", "grp OR NOT grp",
                          "NOT f64 AND f64", "(i32 / i64) IS NULL OR i64", "(i32 % i64) IS NULL AND i64",
                          "(i32 / grp) IS NULL OR grp", "(f64 / f32) IS NULL OR f32", "(f64 % i64) IS NULL OR i64"}) {
        t.Add("null", std::string("SELECT * FROM items WHERE ") + w);
    }
}

void BetweenTables(Tables& t) {
    // Both bounds are inclusive, and reversed bounds such as 5 AND -5 match nothing instead of
    // being swapped. A NULL operand makes BETWEEN and NOT BETWEEN alike unknown, so neither form
    // returns that row.
    for (const char* w : {"i32 BETWEEN -5 AND 5", "i32 NOT BETWEEN -5 AND 5", "i8 BETWEEN -1 AND 7",
                          "NOT (i8 BETWEEN -1 AND 7)", "f64 BETWEEN -2.5 AND 2.5", "name BETWEEN \"a\" AND \"b\"",
                          "u64 BETWEEN 9223372036854775807 AND 18446744073709549568", "i32 BETWEEN 5 AND -5",
                          "grp = 3 AND n16 BETWEEN 2 AND 9", "code NOT BETWEEN \"a\" AND \"b\""}) {
        t.Add("between", std::string("SELECT * FROM items WHERE ") + w);
    }
    std::vector<ParamSet> runs;
    // The pairs cover a normal range, a reversed one, the upper half of the unsigned range, the
    // whole of it, and the single value 2^63, the first that a signed 64-bit integer cannot hold.
    for (auto [lo, hi] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 7}, {7, 0}, {INT64_MAX, UINT64_MAX}, {0, UINT64_MAX}, {uint64_t{1} << 63, uint64_t{1} << 63}}) {
        runs.push_back({{"lo", Value::UInt(lo)}, {"hi", Value::UInt(hi)}});
    }
    t.Add("between_par", "SELECT * FROM items WHERE u64 BETWEEN @lo uint64 AND @hi uint64", runs);
    // Signed column, unsigned bounds: a negative i32 lies below each lower bound. If -1 were
    // converted to unsigned it would become UINT64_MAX and wrongly fall in the run from INT64_MAX
    // to UINT64_MAX.
    t.Add("between_par", "SELECT * FROM items WHERE i32 BETWEEN @lo uint64 AND @hi uint64", runs);
}

void LikeTables(Tables& t) {
    // The patterns put wildcards at the start, in the middle and at the end, alone and doubled,
    // and include the empty pattern, which matches just the empty text. The \xc3\xa9 bytes are one
    // character in UTF-8 but two bytes, which matters wherever characters are counted.
    const std::vector<std::string> patterns = {"a%", "%a", "%a%", "a_b", "_b", "a_", "%", "_", "__", "a%b", "%_",
                                               "_%", "", "ab", "A%", "%%", "z%", "zzzzzzzz", "%b_", "_a%",
                                               "\xc3\xa9%", "%\xc3\xa9", "_t_", "%z"};
    for (const auto& p : patterns) {
        t.Add("like_name", "SELECT * FROM items WHERE name LIKE \"" + p + "\"");
        // The size is in bytes and is held to the three of the code column. Of the present
        // patterns this leaves out the eight z alone.
        if (p.size() <= 3) t.Add("like_code", "SELECT * FROM items WHERE code LIKE \"" + p + "\"");
    }
    // The two negated forms should agree: NOT LIKE is tried on the nullable name, where a NULL
    // stays unknown and the row is dropped, and NOT (... LIKE ...) on code, which is never NULL.
    for (const char* p : {"a%", "%a%", "_", "", "ab%"}) {
        t.Add("notlike", std::string("SELECT * FROM items WHERE name NOT LIKE \"") + p + "\"");
        t.Add("notlike", std::string("SELECT * FROM items WHERE NOT (code LIKE \"") + p + "\")");
    }
    std::vector<Value> values;
    for (const auto& p : patterns) {
        // Keeps the texts within the char[8] parameters below. The last query binds the same list
        // to a char[3] parameter, for which the eight z and the four-byte text with the NUL are
        // longer than declared.
        if (p.size() <= 8) values.push_back(Value::Text(p));
    }
    // The length is passed because the std::string would otherwise end at the NUL and hold just
    // "a".
    values.push_back(Value::Text(std::string("a\0zz", 4))); // a pattern that ends at its NUL
    t.Add("like_par", "SELECT * FROM items WHERE name LIKE @v char[8]", Each("v", values));
    t.Add("like_par", "SELECT * FROM items WHERE code LIKE @v char[8]", Each("v", values));
    t.Add("like_par", "SELECT * FROM items WHERE name NOT LIKE @v char[3]", Each("v", values));
}

// Picks WHERE and ORDER BY shapes that suit each way of reaching the rows. Where a plan text is
// given, the case states the expected access path too, since a full scan would return the same
// rows and hide a lost index; the other cases compare the results alone.
void AccessPathTables(Tables& t) {
    t.Add("path_full", "SELECT * FROM items", {}, "full scan");
    // u8 has no index in this schema. Adding one would change the plan, and this expectation with
    // it.
    t.Add("path_full", "SELECT * FROM items WHERE u8 > 3", {}, "full scan");
    const std::vector<Value> ids = {Value::Int(0),         Value::Int(1),          Value::Int(INT32_MIN),
                                    Value::Int(INT32_MAX), Value::Int(123456),     Value::Int(-1),
                                    Value::Int(7)};
    t.Add("path_pk", "SELECT * FROM items WHERE id = @v int32", Each("v", ids), "primary-key lookup");
    t.Add("path_pk", "SELECT * FROM items WHERE id = 2147483647", {}, "primary-key lookup");
    t.Add("path_pk", "SELECT * FROM items WHERE id = 0 AND i8 IS NULL", {}, "primary-key lookup");
    // The parameter is wider than the key, so its values can lie outside the INT32 range.
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits, and so could find the row with id 0
    // by mistake.
    t.Add("path_pk", "SELECT * FROM items WHERE id = @v int64",
          Each("v", {Value::Int(INT64_MAX), Value::Int(INT32_MIN), Value::Int(0), Value::Int(4294967296)}));
    const std::vector<Value> ks = {Value::Int(0), Value::Int(7), Value::Int(UINT32_MAX), Value::Int(123)};
    t.Add("path_unique", "SELECT * FROM items WHERE k = @v uint32", Each("v", ks), "unique index lookup");
    t.Add("path_unique", "SELECT * FROM items WHERE k = 4294967295", {}, "unique index lookup");
    t.Add("path_unique", "SELECT * FROM items WHERE k = 7 AND name IS NOT NULL", {}, "unique index lookup");
    const std::vector<Value> grps = {Value::Int(0), Value::Int(3), Value::Int(-1), Value::Int(INT16_MIN),
                                     Value::Int(INT16_MAX)};
    // grp is the leading column of the index on (grp, n16), so an equality on it alone selects a
    // run of neighbouring entries.
    t.Add("path_prefix", "SELECT * FROM items WHERE grp = @v int16", Each("v", grps), "prefix scan");
    // Both index columns are fixed here, but the index is not unique, so several rows may match
    // and the plan stays a prefix scan instead of a lookup.
    t.Add("path_prefix", "SELECT * FROM items WHERE grp = 3 AND n16 = 7", {}, "prefix scan");
    t.Add("path_prefix", "SELECT * FROM items WHERE i32 = -1", {}, "prefix scan");
    t.Add("path_prefix", "SELECT * FROM items WHERE i32 = @v int32",
          Each("v", {Value::Int(INT32_MIN), Value::Int(0), Value::Int(7), Value::Int(INT32_MAX)}), "prefix scan");
    // The last value has a byte after its NUL, which meets an index whose keys may include the
    // plain "ab" of the first run.
    t.Add("path_prefix", "SELECT * FROM items WHERE name = @v char[8]",
          Each("v", {Value::Text("ab"), Value::Text(""), Value::Text("zzzzzzzz"), Value::Text(std::string("ab\0c", 4))}));
    t.Add("path_prefix", "SELECT * FROM items WHERE f64 = 2.5", {}, "prefix scan");
    t.Add("path_prefix", "SELECT * FROM items WHERE u64 = 18446744073709549568", {}, "prefix scan");
    // The text before the first wildcard, "ab" here and "a" in the next query, bounds the matching
    // names. In the next query the "_" must still be checked, as it needs one more character and
    // so rejects "a" itself.
    t.Add("path_prefix", "SELECT * FROM items WHERE name LIKE \"ab%\"");
    t.Add("path_prefix", "SELECT * FROM items WHERE name LIKE \"a_%\"");
    // Includes bounds at the ends of the type, where one step further would overflow: i32 >
    // 2147483647 matches nothing. With i32 > -3 AND i32 > 3 the tighter bound decides, and i32 > 5
    // AND i32 < 3 is empty. Conditions with just an upper bound, such as i32 < 0, must leave out
    // the NULL keys, which come first in ascending order.
    for (const char* w : {"i32 > 5", "i32 >= -10 AND i32 < 10", "i32 < 0", "i32 <= -2147483648", "i32 > 2147483647",
                          "f64 < 0", "f64 >= 0.1", "u64 > 9223372036854775807", "u64 <= 7", "grp = 1 AND n16 > 3",
                          "grp = 3 AND n16 < 65535", "name > \"ab\"", "name <= \"b\"", "i32 > 5 AND i32 < 3",
                          "i32 > -3 AND i32 > 3", "i32 BETWEEN 1 AND 7"}) {
        t.Add("path_range", std::string("SELECT * FROM items WHERE ") + w);
    }
    // The bounds are known only when the query runs, so the empty range of the last run, above 5
    // and up to -5, cannot be recognised while the code is generated.
    t.Add("path_range", "SELECT * FROM items WHERE i32 > @lo int32 AND i32 <= @hi int32",
          {{{"lo", Value::Int(-5)}, {"hi", Value::Int(5)}},
           {{"lo", Value::Int(INT32_MIN)}, {"hi", Value::Int(INT32_MAX)}},
           {{"lo", Value::Int(5)}, {"hi", Value::Int(-5)}}});
    // Each ORDER BY follows the primary key or an index of the schema, forwards or backwards. With
    // a LIMIT the filter comes first: WHERE u8 > 2 ... LIMIT 4 returns the first four rows that
    // pass, not those that pass among the first four.
    for (const char* q : {"SELECT * FROM items ORDER BY id", "SELECT * FROM items ORDER BY id DESC",
                          "SELECT * FROM items ORDER BY i32", "SELECT * FROM items ORDER BY i32 DESC",
                          "SELECT * FROM items WHERE i32 > 0 ORDER BY i32", "SELECT * FROM items ORDER BY name",
                          "SELECT * FROM items WHERE grp = 3 ORDER BY grp, n16",
                          "SELECT * FROM items ORDER BY f64 DESC LIMIT 5", "SELECT * FROM items ORDER BY u64",
                          "SELECT id, i32 FROM items WHERE i32 < 100 ORDER BY i32 LIMIT 7",
                          "SELECT * FROM items ORDER BY k", "SELECT * FROM items WHERE u8 > 2 ORDER BY id DESC LIMIT 4"}) {
        t.Add("path_ordered", q);
    }
}

void LimitTables(Tables& t) {
    // Covers zero, one, a limit past the 180 rows of the batch, and -1, which in SQLite means no
    // limit. LIMIT 0 is also combined with a primary-key lookup, where at most one row could come
    // back anyway.
    for (const char* q : {"SELECT * FROM items LIMIT 0", "SELECT * FROM items LIMIT 1", "SELECT * FROM items LIMIT 5",
                          "SELECT * FROM items LIMIT -1", "SELECT * FROM items WHERE i8 > 0 LIMIT 3",
                          "SELECT TOP 3 * FROM items", "SELECT TOP 0 * FROM items",
                          "SELECT * FROM items ORDER BY id LIMIT 3", "SELECT * FROM items WHERE grp = 3 LIMIT 2",
                          "SELECT * FROM items WHERE id = 7 LIMIT 0", "SELECT * FROM items LIMIT 100000"}) {
        t.Add("limit", q);
    }
    // 4294967296 would turn into 0 if the count were cut to 32 bits, and the query would return
    // nothing instead of the whole table. The negative values, down to INT64_MIN, stand for no
    // limit.
    const std::vector<Value> n64 = {Value::Int(0), Value::Int(1), Value::Int(3), Value::Int(-1), Value::Int(-100),
                                    Value::Int(1000), Value::Int(INT64_MAX), Value::Int(INT64_MIN),
                                    Value::Int(4294967296)};
    t.Add("limit_par", "SELECT * FROM items LIMIT @n int64", Each("n", n64));
    t.Add("limit_par", "SELECT * FROM items ORDER BY id DESC LIMIT @n int64", Each("n", n64));
    t.Add("limit_par", "SELECT * FROM items WHERE i32 > 0 LIMIT @n uint8",
          Each("n", {Value::Int(0), Value::Int(5), Value::Int(255)}));
    t.Add("limit_par", "SELECT * FROM items LIMIT @n int8", Each("n", {Value::Int(-1), Value::Int(2), Value::Int(-128)}));
    // UINT64_MAX and 2^63 are negative when read as signed 64-bit numbers. Read either way they
    // return the whole table, as a negative limit is no limit and the table is far smaller than
    // both numbers.
    t.Add("limit_par", "SELECT * FROM items LIMIT @n uint64",
          Each("n", {Value::UInt(0), Value::UInt(2), Value::UInt(UINT64_MAX), Value::UInt(uint64_t{1} << 63)}));
    t.Add("limit_par", "SELECT * FROM items LIMIT @n uint32",
          Each("n", {Value::Int(0), Value::Int(2), Value::Int(UINT32_MAX)}));
}

void ArithmeticTables(Tables& t) {
    // Integer division cuts towards zero and the remainder takes the sign of the dividend: -7 / 2
    // is -3 and -7 % 2 is -1. Division by zero gives NULL. Other items leave the column's own
    // type: u8 - 300 goes below zero, u16 + u16 reaches 131070, and i8 * i8 * i8 reaches -2097152.
    for (const char* w : {"i32 + 1 > 5", "i32 * 2 = -2", "i32 / 2 = 3", "i32 % 3 = 1", "i32 % -3 = -1",
                          "i32 / 0 IS NULL", "i32 % 0 IS NULL", "f64 / 0 IS NULL", "i8 + 0.5 > 1", "u8 - 300 < 0",
                          "i16 - i8 > 0", "(i8 + 1) * 2 = 4", "i32 - i32 = 0", "f32 * 2 > f64", "1 + 2 = 3",
                          "7 / 2 = 3", "-7 / 2 = -3", "-7 % 2 = -1", "i8 / u8 > 0", "u16 + u16 > 70000",
                          "i8 * i8 * i8 < 0"}) {
        t.Add("arith", std::string("SELECT * FROM items WHERE ") + w);
    }
    // Results that leave the 64-bit range end the query with an error.
    for (const char* w : {"i64 + 1 > 0", "i64 - 1 < 0", "i64 * 2 > 0", "0 - i64 > 0", "i64 / -1 > 0",
                          "u32 * u32 * 3 > 0"}) {
        // SQLite continues in floating point when +, - or * overflows, so comparing rows would not
        // do and expectError is set. The cases need rows with extreme values: 0 - i64 and i64 / -1
        // overflow for INT64_MIN alone, and u32 * u32 passes INT64_MAX from about 3.04 billion
        // upwards.
        t.Add("overflow", std::string("SELECT * FROM items WHERE ") + w, {}, "", true);
    }
    // Unsigned 64-bit values above INT64_MAX have no 64-bit signed result: refused.
    t.Add("arith_u64", "SELECT * FROM items WHERE u64 + 1 > 0");
    // Adding INT32_MAX or INT32_MIN leaves the 32-bit range for many rows but never the 64-bit
    // one, so no error is expected here.
    t.Add("arith_par", "SELECT * FROM items WHERE i32 + @v int32 > 0",
          Each("v", {Value::Int(0), Value::Int(INT32_MAX), Value::Int(INT32_MIN)}));
}

void SelectListTables(Tables& t) {
    // Result columns that are repeated, renamed or computed. A NULL operand carries through: i8 >
    // 0 AS b is NULL, not false, where i8 is NULL, and i32 / 0 AS q is NULL in each row, while
    // COALESCE(i8, -5) replaces the NULL.
    for (const char* q : {"SELECT id, name FROM items", "SELECT name, id, i8 FROM items WHERE i8 < 0",
                          "SELECT id, id FROM items", "SELECT id, i32 + 1 AS x FROM items WHERE i32 < 100",
                          "SELECT id, f64 * 2 AS y FROM items", "SELECT id, COALESCE(i8, -5) AS z FROM items",
                          "SELECT id, i8 > 0 AS b FROM items", "SELECT code, data, flag FROM items",
                          "SELECT id, u64, i64 FROM items WHERE u64 > 9223372036854775807",
                          "SELECT id, i32 / 0 AS q FROM items", "SELECT id, name AS n, code AS c FROM items"}) {
        t.Add("select", q);
    }
}

// Index scans that read only key columns and the primary key take each row
// from the index entry: NULL keys (first ascending, last descending), text
// keys, a unique index, a two-column key, 64-bit keys, aggregates over the
// entries, and a parameter that matches nothing.
void IndexOnlyTables(Tables& t) {
    // The last query has a condition that the index range cannot express, i32 % 2 = 0, yet it
    // needs no more than the key column, so it can be tested on the entry before the LIMIT counts
    // it.
    for (const char* q : {"SELECT i32, id FROM items ORDER BY i32", "SELECT i32, id FROM items ORDER BY i32 DESC",
                          "SELECT name, id FROM items ORDER BY name DESC", "SELECT k, id FROM items ORDER BY k DESC",
                          "SELECT grp, n16, id FROM items WHERE grp = 3 ORDER BY grp, n16",
                          "SELECT id, n16 FROM items WHERE grp = 1 AND n16 > 3",
                          "SELECT u64, id FROM items WHERE u64 > 9223372036854775807",
                          "SELECT id FROM items WHERE i32 > 0 AND i32 % 2 = 0 LIMIT 3"}) {
        t.Add("index_only", q);
    }
    // The range excludes NULL keys, so COUNT(i32) must equal COUNT(*) here. MIN(id) needs just the
    // primary key held in the entry.
    t.Add("index_only", "SELECT COUNT(*), COUNT(i32), MIN(id), MAX(i32) FROM items WHERE i32 >= -10 AND i32 < 10");
    t.Add("index_only", "SELECT grp, COUNT(*), SUM(n16), MAX(id) FROM items WHERE grp > 0 GROUP BY grp");
    // Groups often have equal counts; name as the second item settles their order, so that both
    // sides have one right answer.
    t.Add("index_only", "SELECT name, COUNT(*) FROM items WHERE name > \"a\" GROUP BY name ORDER BY COUNT(*) DESC, name");
    // An aggregate without GROUP BY returns one row even when nothing matches: COUNT(*) is 0 and
    // MAX(id) is NULL.
    t.Add("index_only", "SELECT COUNT(*), MAX(id) FROM items WHERE i32 = @v int32",
          Each("v", {Value::Int(-1), Value::Int(0), Value::Int(3), Value::Int(INT32_MAX), Value::Int(12345)}));
}

// A refused query does not fail the test, so the printed list is where a query that used to run
// and is now refused shows up.
void ExpectClean(const DiffReport& r) {
    std::printf("ran %d, passed %d, failed %d, refused %d; generate %.1f s, compile %.1f s, run %.1f s\n", r.Ran,
                r.Passed, r.Failed, r.Refused, r.GenerateSeconds, r.CompileSeconds, r.RunSeconds);
    if (!r.Directory.empty()) std::printf("files kept in %s\n", r.Directory.c_str());
    for (const auto& o : r.Outcomes) {
        if (o.Outcome == QueryOutcome::Result::Refused) {
            // Keeps the first line of the detail. Without a line break find returns npos, and
            // substr then takes the whole text.
            std::string why = o.Detail.substr(0, o.Detail.find('\n'));
            std::printf("  refused %s: %s\n    %s\n", o.Name.c_str(), o.Sql.c_str(), why.c_str());
        }
    }
    // Checked beside the failure count, because a batch that yields no outcomes has no failures
    // either.
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << r.Failures();
}

} // namespace

TEST(QueryDiffTablesCompiledC, EveryBehaviourMatchesSqlite) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    Rng rng(20261215);
    // Rows are drawn once and shared by the whole batch. Another seed or count changes which edge
    // values occur, and the overflow cases rely on them.
    const auto rows = RandomRows(model, rng, 180);
    // The numbers in the case names run on through the calls below, so a case added to an early
    // group renames those of the later groups.
    Tables t;
    ComparisonTables(t, model.Tables[0]);
    NullLogicTables(t);
    BetweenTables(t);
    LikeTables(t);
    AccessPathTables(t);
    LimitTables(t);
    ArithmeticTables(t);
    SelectListTables(t);
    IndexOnlyTables(t);
    ExpectClean(RunBatch(kSchema, rows, t.Cases));
}

// Full scans of a table of fixed-size rows without a lock, where the steps
// of a filtered SELECT and an aggregate's pass read a leaf's rows in place:
// enough rows for a few dozen leaves, filters that keep every row, none, a
// few or about half (ending a step on many rows of a leaf, on few, at its
// end), NULLs, LIMIT, aggregates and groups; in a cache of four blocks (the
// leaf evicted between steps) and one that holds them all.
TEST(QueryDiffTablesCompiledC, FullScansReadInPlaceMatchSqlite) {
    const char* schema = R"(
CREATE TABLE fixed (
    id INT32 PRIMARY KEY,
    u8 UINT8, i16 INT16, u32 UINT32 NOT NULL, i64 INT64, f64 DOUBLE, flag BOOL, code CHAR[3] NOT NULL,
    grp INT16 NOT NULL
);
CREATE INDEX fixed_grp ON fixed (grp);
)";
    const SchemaModel model = SchemaModel::Build(schema);
    Rng rng(20261217);
    const auto rows = RandomRows(model, rng, 1800);
    // Does the same as Each above: one run per value, with the parameter name given by the caller.
    auto each = [](const std::string& name, const std::vector<Value>& values) {
        std::vector<ParamSet> runs;
        for (const auto& v : values) runs.push_back({{name, v}});
        return runs;
    };
    Tables t;
    t.Add("all", "SELECT * FROM fixed", {}, "full scan");
    // From keeping nearly each non-NULL row to keeping none: above 250 just 251 to 255 remain, and
    // nothing is above 255.
    t.Add("u8_over", "SELECT id, u8, code FROM fixed WHERE u8 > @v uint8",
          each("v", {Value::UInt(0), Value::UInt(128), Value::UInt(250), Value::UInt(255)}), "full scan");
    // NOT (i64 >= v) also drops NULLs, as the comparison is unknown for them. INT64_MIN keeps
    // nothing, and INT64_MAX keeps the non-NULL values below it.
    t.Add("i64_under", "SELECT * FROM fixed WHERE NOT (i64 >= @v int64)",
          each("v", {Value::Int(INT64_MIN), Value::Int(0), Value::Int(INT64_MAX)}), "full scan");
    t.Add("null_i16", "SELECT id, i16 FROM fixed WHERE i16 IS NULL OR flag", {}, "full scan");
    t.Add("u32_limit", "SELECT id FROM fixed WHERE u32 % 3 = 1 LIMIT @n int64",
          each("n", {Value::Int(0), Value::Int(7), Value::Int(500), Value::Int(-1)}));
    // COUNT(*) counts rows and COUNT(i16) the non-NULL values, so a NULL misread in place shows up
    // in their difference.
    t.Add("sums", "SELECT COUNT(*), COUNT(i16), SUM(i16), MIN(i64), MAX(u8), AVG(f64) FROM fixed");
    // No value is below 0, so the first run aggregates nothing and must give a NULL sum beside a
    // count of 0.
    t.Add("sum_where", "SELECT SUM(u32), COUNT(*) FROM fixed WHERE u8 < @v uint8",
          each("v", {Value::UInt(0), Value::UInt(17), Value::UInt(255)}));
    // Up to 257 groups: the 256 values of a UINT8 and one for NULL.
    t.Add("groups", "SELECT u8, COUNT(*), SUM(i16) FROM fixed GROUP BY u8");
    // Many codes may share a count; ordering by code as well decides which five groups the LIMIT
    // lets through.
    t.Add("top_groups", "SELECT code, COUNT(*) FROM fixed GROUP BY code ORDER BY COUNT(*) DESC, code LIMIT 5");
    // The same cases run twice, so the block cache is the one thing that differs. At 4096 bytes a
    // block, 16k holds 4 blocks and 256k holds 64.
    for (const char* cache : {"16k", "256k"}) {
        DiffOptions options;
        options.Generator = {"--block-count", "2048", "--block-size", "4096", "--cache-size", cache, "--lock", "none"};
        std::printf("cache %s: ", cache);
        ExpectClean(RunBatch(schema, rows, t.Cases, options));
    }
}

// Filtered full scans of fixed-size rows read the columns their WHERE names
// from the stored row and decode the rest only for the rows it keeps: WHEREs
// over one column and several, over NULLs in the WHERE's columns and in the
// others, over CHAR text (bytes after a NUL, LIKE), floating values, and
// with expressions in the select list over columns the WHERE does not read.
TEST(QueryDiffTablesCompiledC, FilteredScansDecodeKeptRowsMatchSqlite) {
    const char* schema = R"(
CREATE TABLE wide (
    id INT32 PRIMARY KEY,
    u8 UINT8, i16 INT16, u32 UINT32 NOT NULL, u64 UINT64, i64 INT64, f32 FLOAT, f64 DOUBLE, flag BOOL,
    name CHAR[8], code CHAR[3] NOT NULL
);
)";
    const SchemaModel model = SchemaModel::Build(schema);
    Rng rng(20261218);
    const auto rows = RandomRows(model, rng, 400);
    Tables t;
    // INT16_MIN keeps the non-NULL values except the minimum itself, and INT16_MAX keeps none, so
    // the runs go from decoding most rows to decoding none.
    t.Add("one", "SELECT * FROM wide WHERE i16 > @v int16",
          Each("v", {Value::Int(INT16_MIN), Value::Int(-1), Value::Int(0), Value::Int(INT16_MAX)}), "full scan");
    t.Add("null_in_where", "SELECT id, u8, name FROM wide WHERE u8 IS NULL", {}, "full scan");
    // u32 is NOT NULL, so the WHERE meets no NULL here; the NULLs are in the columns decoded
    // afterwards.
    t.Add("null_elsewhere", "SELECT * FROM wide WHERE u32 % 5 = 2", {}, "full scan");
    // A NULL i64 still passes the first half when flag is true, but a NULL f64 drops the row. With
    // INT64_MIN nothing is below the parameter, so flag alone decides the first half.
    t.Add("several", "SELECT id, f32, code FROM wide WHERE (i64 < @v int64 OR flag) AND NOT (f64 >= 0.5)",
          Each("v", {Value::Int(INT64_MIN), Value::Int(0), Value::Int(INT64_MAX)}), "full scan");
    // Column 9 is name, counted from id at 0, and must follow if the schema changes. A stored name
    // is used so that a row can match; if the first row's is empty, "a" takes its place, as the
    // empty text already has a run.
    t.Add("text", "SELECT * FROM wide WHERE name = @v char[8] OR code = @v char[8]",
          Each("v", {Value::Text(""), rows[0].Rows[0][9].Bytes.empty() ? Value::Text("a")
                                                                         : Value::Text(rows[0].Rows[0][9].Bytes),
                     Value::Text(std::string("a\0b", 3))}),
          "full scan");
    t.Add("like", "SELECT id, u64, name FROM wide WHERE name LIKE \"%a_\" AND code <> \"\"", {}, "full scan");
    // i16, u8 and f64 appear in the select list but not in the WHERE. UINT64_MAX / 2 equals
    // INT64_MAX, so that run keeps exactly the values beyond the signed range, and UINT64_MAX
    // keeps none.
    t.Add("exprs", "SELECT u32 * 2 + i16, COALESCE(u8, 7), f64 / 2, name, flag FROM wide WHERE u64 > @v uint64",
          Each("v", {Value::UInt(0), Value::UInt(UINT64_MAX / 2), Value::UInt(UINT64_MAX)}), "full scan");
    // Names all eleven columns, which leaves nothing to decode after the filter. u32 >= 0 holds
    // for each row and is there to bring that column in; a column added to the schema belongs in
    // this WHERE as well.
    t.Add("every", "SELECT * FROM wide WHERE id % 3 = 0 AND u8 IS NOT NULL AND i16 IS NOT NULL AND u64 IS NOT NULL "
                   "AND i64 IS NOT NULL AND f32 IS NOT NULL AND f64 IS NOT NULL AND flag IS NOT NULL "
                   "AND name IS NOT NULL AND code <> \"zz\" AND u32 >= 0", {}, "full scan");
    t.Add("limit", "SELECT id, i64 FROM wide WHERE f32 > 0.0 LIMIT @n int64",
          {{{"n", Value::Int(0)}}, {{"n", Value::Int(3)}}, {{"n", Value::Int(-1)}}});
    ExpectClean(RunBatch(schema, rows, t.Cases));
}

// Lookups whose key equalities are the whole WHERE, which the step does not
// evaluate again: a unique CHAR key from parameters shorter than the column,
// as long and longer, and from literals; text that differs only after a NUL,
// the empty text, a nullable unique key (its NULL rows match nothing);
// integer keys from wider parameters and values no key holds. Each run also
// takes stored values, so most of them find a row.
TEST(QueryDiffTablesCompiledC, LookupsDecidedByTheirKeyMatchSqlite) {
    const char* schema = R"(
CREATE TABLE tags (
    id INT16 PRIMARY KEY,
    serial CHAR[6] NOT NULL,
    alt CHAR[4],
    n UINT8 NOT NULL
);
CREATE UNIQUE INDEX tags_serial ON tags (serial);
CREATE UNIQUE INDEX tags_alt ON tags (alt);
CREATE UNIQUE INDEX tags_n ON tags (n);
)";
    const SchemaModel model = SchemaModel::Build(schema);
    Rng rng(20261218);
    // n is a unique UINT8, so the table can never have more than 256 rows; keep the count below
    // that.
    const auto rows = RandomRows(model, rng, 150);
    // Stored values of a column (the first rows'), then the given ones.
    auto stored = [&](size_t column, std::vector<Value> more) {
        std::vector<Value> values;
        // Columns are given by their position in the schema: 0 id, 1 serial, 2 alt, 3 n. For alt a
        // stored value may be NULL, and an equality with NULL finds no row.
        for (size_t i = 0; i < 6 && i < rows[0].Rows.size(); ++i) values.push_back(rows[0].Rows[i][column]);
        values.insert(values.end(), more.begin(), more.end());
        return values;
    };
    // Texts around a stored one: cut, with bytes after a NUL, lengthened.
    std::vector<Value> near;
    for (size_t i = 0; i < 3 && i < rows[0].Rows.size(); ++i) {
        const std::string& text = rows[0].Rows[i][1].Bytes;
        // For a stored "abcd" the three texts are "ab", "abcd" followed by a NUL and x, and
        // "abcdq". The second equals the stored text up to its NUL. From a full six-byte serial
        // the third has seven bytes and cannot be in the column.
        near.push_back(Value::Text(text.substr(0, text.size() / 2)));
        near.push_back(Value::Text(text + std::string("\0x", 2)));
        near.push_back(Value::Text(text + "q"));
    }
    // The last text is empty up to its NUL although it has three bytes, so it pairs with the plain
    // empty text.
    const std::vector<Value> texts = {Value::Text(""), Value::Text("zzzzzz"), Value::Text(std::string("\0ab", 3))};
    // The lengthened texts reach eight bytes, so this longer list goes to the char[9] parameter,
    // while the char[6] and char[3] ones take the stored values and the fixed texts.
    std::vector<Value> serials = stored(1, texts);
    serials.insert(serials.end(), near.begin(), near.end());
    Tables t;
    t.Add("serial", "SELECT * FROM tags WHERE serial = @v char[6]", Each("v", stored(1, texts)),
          "unique index lookup");
    t.Add("serial_short", "SELECT id, serial FROM tags WHERE serial = @v char[3]", Each("v", stored(1, texts)),
          "unique index lookup");
    // The parameter stands on the left of the equality, and the unique index must be chosen all
    // the same.
    t.Add("serial_long", "SELECT * FROM tags WHERE @v char[9] = serial", Each("v", serials), "unique index lookup");
    // The first row's serial is pasted between the quotes as it is, so a new seed must give one
    // without a quote character or a NUL.
    for (const std::string& lit : {std::string(""), rows[0].Rows[0][1].Bytes, std::string("zzzzzz")})
        t.Add("serial_literal", "SELECT * FROM tags WHERE serial = \"" + lit + "\"", {}, "unique index lookup");
    t.Add("alt", "SELECT * FROM tags WHERE alt = @v char[4]", Each("v", stored(2, texts)), "unique index lookup");
    // Cut to eight bits, -1 would become 255 and 256 would become 0, both possible keys. 255 and 0
    // have runs of their own, so the true keys are looked up beside the values that must find
    // nothing.
    t.Add("n", "SELECT * FROM tags WHERE n = @v int64",
          Each("v", stored(3, {Value::Int(-1), Value::Int(256), Value::Int(0), Value::Int(255)})),
          "unique index lookup");
    // 40000 and -40000 lie outside INT16 and would become -25536 and 25536 if cut to 16 bits;
    // INT16_MIN and INT16_MAX are the last values that a key can have.
    t.Add("id", "SELECT * FROM tags WHERE id = @v int32",
          Each("v", stored(0, {Value::Int(INT16_MIN), Value::Int(INT16_MAX), Value::Int(40000), Value::Int(-40000)})),
          "primary-key lookup");
    // Beside another condition the WHERE is evaluated: it still matches.
    t.Add("serial_and", "SELECT * FROM tags WHERE serial = @v char[6] AND n > 100", Each("v", stored(1, texts)),
          "unique index lookup");
    ExpectClean(RunBatch(schema, rows, t.Cases));
}

// `vantorel --memory` reports each query's iterator; a figure below the real
// size would make users under-size their RAM.
TEST(QueryDiffTablesCompiledC, MemoryReportCoversEveryIterator) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    Rng rng(3);
    const auto rows = RandomRows(model, rng, 30);
    Tables t;
    // The queries vary what an iterator may have to keep: no parameter, integers, text, bytes,
    // several at once, a limit and an order. One run each is enough, since the size belongs to the
    // query and not to its values.
    t.Add("mem", "SELECT * FROM items");
    t.Add("mem", "SELECT id FROM items WHERE id = @v int32", {{{"v", Value::Int(1)}}});
    t.Add("mem", "SELECT * FROM items WHERE k = @v uint32", {{{"v", Value::Int(1)}}});
    t.Add("mem", "SELECT * FROM items WHERE name = @v char[8] AND code <> @w char[3]",
          {{{"v", Value::Text("ab")}, {"w", Value::Text("b")}}});
    t.Add("mem", "SELECT * FROM items WHERE data = @v varbinary(6)", {{{"v", Value::Blob("ab")}}});
    t.Add("mem", "SELECT * FROM items WHERE grp = @g int16 AND n16 > @n uint16 LIMIT @l int64",
          {{{"g", Value::Int(3)}, {"n", Value::Int(2)}, {"l", Value::Int(5)}}});
    t.Add("mem", "SELECT * FROM items WHERE i32 > @a int32 AND i32 < @b int32",
          {{{"a", Value::Int(-5)}, {"b", Value::Int(5)}}});
    t.Add("mem", "SELECT * FROM items ORDER BY i32 DESC LIMIT 3");
    t.Add("mem", "SELECT * FROM items WHERE name LIKE @p char[8] OR u64 > @q uint64 OR f64 < @r double",
          {{{"p", Value::Text("a%")}, {"q", Value::UInt(5)}, {"r", Value::Real(0.5)}}});
    const DiffReport r = RunBatch(kSchema, rows, t.Cases);
    ExpectClean(r);
    for (const auto& o : r.Outcomes) {
        // A refused query is left out, as it has no generated iterator to measure.
        if (o.Outcome == QueryOutcome::Result::Refused) continue;
        // ASSERT ends the test on a missing name, so the at() calls below cannot throw.
        ASSERT_TRUE(r.IterSizeof.count(o.Name)) << o.Name;
        ASSERT_TRUE(r.IterReported.count(o.Name)) << o.Name << " has no iterator line in --memory";
        // The report may be larger than the real size but never smaller, hence "at least" and not
        // "equal".
        EXPECT_GE(r.IterReported.at(o.Name), r.IterSizeof.at(o.Name)) << o.Name << ": " << o.Sql;
        std::printf("  %s: sizeof %lld, reported %lld\n", o.Name.c_str(),
                    static_cast<long long>(r.IterSizeof.at(o.Name)), static_cast<long long>(r.IterReported.at(o.Name)));
    }
}
#endif
