/*
 * Builds lists of aggregate, GROUP BY and UNION ALL queries and hands them, with one schema and
 * one set of rows, to RunBatch, which compares the generated code with SQLite. Three functions
 * build the lists, one per test, and RunAtBufferSizes runs a list four times, changing only the
 * compile flags that set a query's buffer. The rows are built once and reused, so runs of one list
 * that differ do so because of the buffer and not the data. A refused query fails the test just as
 * a wrong result does. Without VANTOREL_QUERY_DIFF one skipped test remains.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/emit/CNameHelper.hpp"
#include "query_diff/QueryDiff.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// Aggregates and GROUP BY against SQLite: COUNT, SUM, AVG, MIN and MAX over
// every numeric column type, empty input, all-NULL columns, NULL keys beside
// 0, HAVING, LIMIT, indexed WHERE, and SUM overflow; each table runs with
// the group buffer at its default size and at 1, 2 and 3 groups, so that
// one pass and many passes both give SQLite's groups.

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffAggregateCompiledC, QueriesMatchSqlite) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

// The order matters: Rows reaches these columns by position. Positions 1 to 10 are the numbers
// from u8 to f64 that Tame is applied to, and 15 is nul. A column inserted before nul shifts those
// positions, and Rows must change with it.
const char* kColumns = "id INT32 PRIMARY KEY, u8 UINT8, i8 INT8, u16 UINT16, i16 INT16, u32 UINT32, i32 INT32, "
                       "u64 UINT64, i64 INT64, f32 FLOAT, f64 DOUBLE, flag BOOL, name CHAR[6], g INT16, "
                       "h UINT8 NOT NULL, nul INT32";

// m: random rows with every type's extremes; s: the same with sums that no
// order of addition can round differently (SQLite adds a group's rows in
// its own order); e: no rows; big: sums past INT64's range.
std::string Schema() {
    std::string s;
    // The three tables share one column list, which lets Rows fill s with altered copies of the
    // rows of m.
    for (const char* t : {"m", "s", "e"}) s += "CREATE TABLE " + std::string(t) + " (" + kColumns + ");\n";
    s += "CREATE INDEX m_g ON m (g);\nCREATE INDEX m_i32 ON m (i32);\nCREATE INDEX s_g ON s (g);\n";
    s += "CREATE TABLE big (id INT32 PRIMARY KEY, k INT8, v INT64);\n";
    return s;
}

// These names are pasted into the SQL text of the per-column queries. BOOL counts as a number
// here, and both builders leave SUM out for u64 while they keep its AVG, MIN and MAX.
const std::vector<std::string> kNumeric = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "flag"};

// A value whose sums stay exact in a double and in int64_t.
Value Tame(const Value& v) {
    // The remainder keeps the sign and never grows the magnitude, so the result still fits the
    // column: -250007 becomes -50007, and a UINT8 of 255 stays 255. NULL and text pass through
    // unchanged.
    if (v.K == Value::Kind::Int) return Value::Int(v.I % 100000);
    if (v.K == Value::Kind::UInt) return Value::UInt(v.U % 100000);
    // Works in quarters, which binary floating point holds exactly: 100000.3 times 4 rounds to
    // 400001, the remainder by 400000 is 1, and the value becomes 0.25. A remainder below 100000
    // in steps of 0.25 also fits a FLOAT without rounding.
    if (v.K == Value::Kind::Real) return Value::Real(std::fmod(std::round(v.D * 4.0), 400000.0) / 4.0);
    return v;
}

std::vector<TableRows> Rows() {
    const SchemaModel model = SchemaModel::Build(Schema());
    // A fixed seed gives the same rows on each run, so a failure can be repeated.
    Rng rng(36);
    std::vector<TableRows> all = RandomRows(model, rng, 240);
    std::vector<TableRows> rows;
    for (auto& t : all) {
        // Ascending primary keys: SQLite's rowid order is then the scan order.
        std::sort(t.Rows.begin(), t.Rows.end(), [](const Row& a, const Row& b) { return a[0].I < b[0].I; });
        if (t.Table == "m") {
            // This must come before the copy below, so that nul is NULL throughout s as well. The
            // queries that test COALESCE(MAX(nul), -1) on s depend on it.
            for (auto& r : t.Rows) r[15] = Value::Null(); // nul: NULL in every row
            TableRows s{"s", t.Rows};
            // Only columns 1 to 10 change. The id, g and h stay as drawn, so s falls into the same
            // groups by g as m. The random rows made for s, e and big are dropped, since only
            // those of m are used.
            for (auto& r : s.Rows)
                for (size_t c = 1; c <= 10; ++c) r[c] = Tame(r[c]);
            rows.push_back(t);
            rows.push_back(s);
        }
    }
    auto big = [](int32_t id, std::optional<int64_t> k, int64_t v) {
        return Row{Value::Int(id), k ? Value::Int(*k) : Value::Null(), Value::Int(v)};
    };
    // Key 1 overflows when 1 is added to INT64_MAX. Key 2 sums to -2, key 3 to INT64_MIN + 1, the
    // NULL key to 3 and key 0 to 4. The exact sum of the whole table is only 6, but a running sum
    // in id order already overflows at the second row.
    rows.push_back({"big", {big(1, 1, INT64_MAX), big(2, 1, 1), big(3, 2, 5), big(4, 2, -7), big(5, 3, INT64_MIN),
                            big(6, 3, 1), big(7, std::nullopt, 3), big(8, 0, 4)}});
    return rows;
}

struct Tables {
    std::vector<QueryCase> Cases;
    void Add(const std::string& name, const std::string& sql, bool expectError = false, const std::string& plan = "") {
        QueryCase c;
        // The position in the list makes the name unique, as a batch requires: the query added as
        // Text after the 33 per-column ones becomes Text_33. RunAtBufferSizes derives the macro
        // name from this same string.
        c.Name = name + "_" + std::to_string(Cases.size());
        c.Sql = sql;
        c.ExpectError = expectError;
        c.Plan = plan;
        Cases.push_back(c);
    }
};

std::vector<QueryCase> PlainAggregates() {
    Tables t;
    for (const auto& c : kNumeric) {
        // Reads m, where extreme values are welcome because nothing is added up. The SUM and AVG
        // queries below read s instead, where the order of addition cannot change the result.
        t.Add("Every_" + c, "SELECT COUNT(*), COUNT(" + c + "), MIN(" + c + "), MAX(" + c + ") FROM m");
        const std::string sum = c == "u64" ? "" : "SUM(" + c + "), ";
        t.Add("Sums_" + c, "SELECT " + sum + "AVG(" + c + ") AS mean, COUNT(" + c + ") FROM s");
        // Over no rows an aggregate without GROUP BY still gives one row, with 0 for the counts
        // and NULL for the rest.
        t.Add("Empty_" + c, "SELECT COUNT(*), " + sum + "AVG(" + c + "), MIN(" + c + "), MAX(" + c + ") FROM e");
    }
    t.Add("Text", "SELECT MIN(name), MAX(name), COUNT(name) FROM m");
    t.Add("AllNull", "SELECT COUNT(nul), SUM(nul), AVG(nul), MIN(nul), MAX(nul), COUNT(*) FROM m");
    t.Add("Computed", "SELECT COUNT(*) * 2 + 1 AS n, SUM(i32) - MIN(i32) AS spread, COALESCE(MAX(nul), -1) FROM s");
    t.Add("CountExpr", "SELECT COUNT(i32 + 1), COUNT(u8 * 2) FROM m");
    t.Add("IndexedEq", "SELECT COUNT(*), SUM(i32), MAX(f64) FROM s WHERE g = 3");
    t.Add("IndexedRange", "SELECT COUNT(*), MIN(name) FROM m WHERE i32 > 0");
    t.Add("NoMatch", "SELECT COUNT(*), SUM(u8), MIN(name) FROM m WHERE g = 12345");
    // Read from the index entries alone (key and primary key).
    t.Add("IndexOnlyEq", "SELECT COUNT(*), COUNT(g), SUM(g), MIN(id), MAX(id) FROM s WHERE g = 3");
    // AVG and SUM may read m here because INT32 values stay exact: 240 of them, at most 2^31 in
    // magnitude, reach about 5.2e11, far below the 2^53 up to which a double holds every integer.
    t.Add("IndexOnlyRange", "SELECT COUNT(*), MIN(i32), MAX(i32), AVG(i32), SUM(id) FROM m WHERE i32 > 0");
    // COUNT(*) alone over an index prefix or range, counted in the index's
    // leaves (NULL keys, which sort first, never counted).
    t.Add("CountEq", "SELECT COUNT(*) FROM m WHERE g = 3");
    // HAVING keeps the single row exactly when nothing matched, so a miss must still deliver a
    // count of 0. The constant stands on the left to cover that form of the comparison too.
    t.Add("CountEqMiss", "SELECT COUNT(*) AS n FROM s WHERE 12345 = g HAVING COUNT(*) = 0");
    t.Add("CountAbove", "SELECT COUNT(*) FROM m WHERE i32 > -5");
    t.Add("CountBetween", "SELECT COUNT(*) * 2 FROM m WHERE i32 BETWEEN -2000000000 AND 100000");
    t.Add("CountBelow", "SELECT COUNT(*) FROM m WHERE i32 < 100000");
    // The second condition is not a bound of a range, so counting the entries from 0 upwards is
    // not enough: a row holding 7 must be left out.
    t.Add("CountNotOnlyBounds", "SELECT COUNT(*) FROM m WHERE i32 >= 0 AND i32 <> 7");
    t.Add("HavingPlain", "SELECT COUNT(*) FROM m HAVING COUNT(*) > 1000000");
    t.Add("Limit0", "SELECT COUNT(*) FROM m LIMIT 0");
    t.Add("Overflow", "SELECT SUM(v) FROM big", true);
    // The same values that make SUM fail above must give an average here, since AVG adds in
    // floating point.
    t.Add("AvgNoOverflow", "SELECT AVG(v), COUNT(v), MIN(v), MAX(v) FROM big");
    return t.Cases;
}

std::vector<QueryCase> GroupedAggregates() {
    Tables t;
    for (const auto& c : kNumeric) {
        t.Add("ByG_" + c, "SELECT g, COUNT(*), COUNT(" + c + "), MIN(" + c + "), MAX(" + c + ") FROM m GROUP BY g");
        t.Add("Key_" + c, "SELECT " + c + ", COUNT(*) AS n FROM m GROUP BY " + c);
        const std::string sum = c == "u64" ? "" : ", SUM(" + c + ")";
        t.Add("SumByG_" + c, "SELECT g, AVG(" + c + ")" + sum + " FROM s GROUP BY g");
    }
    t.Add("ByText", "SELECT name, COUNT(*), MAX(i32) FROM m GROUP BY name");
    t.Add("TwoKeys", "SELECT g, flag, COUNT(*), SUM(u16) FROM s GROUP BY g, flag");
    t.Add("ThreeKeysOrdered", "SELECT h, g, name, COUNT(*) FROM m GROUP BY h, g, name ORDER BY h, g");
    t.Add("KeysOnly", "SELECT g FROM m GROUP BY g");
    t.Add("Ordered", "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY g");
    t.Add("OrderedLimit", "SELECT g, SUM(u8) AS total FROM s GROUP BY g ORDER BY g LIMIT 3");
    // Leaving out id 1 removes the INT64_MAX row, so key 1 sums to 1 and no group overflows. The
    // NULL key (3) and key 0 (4) must stay two groups.
    t.Add("NullGroup", "SELECT k, COUNT(*), SUM(v) FROM big WHERE id > 1 GROUP BY k");
    t.Add("AllNullGroup", "SELECT g, COUNT(nul), SUM(nul), AVG(nul), MIN(nul) FROM m GROUP BY g");
    t.Add("HavingCount", "SELECT g, COUNT(*) AS n FROM m GROUP BY g HAVING COUNT(*) > 2");
    t.Add("HavingHidden", "SELECT g FROM s GROUP BY g HAVING SUM(i32) > 0 AND MAX(u8) >= 10");
    t.Add("HavingNull", "SELECT g, MAX(nul) FROM m GROUP BY g HAVING MAX(nul) IS NULL");
    // Both comparisons with NULL give NULL, NOT leaves it NULL, and so does OR. HAVING keeps a
    // group only when its condition is true, so no group comes out, whereas HavingNull above keeps
    // them all.
    t.Add("HavingNullCompare", "SELECT g FROM m GROUP BY g HAVING MIN(nul) = 0 OR NOT (MIN(nul) <> 0)");
    t.Add("HavingCoalesce", "SELECT g, COUNT(*) FROM m GROUP BY g HAVING COALESCE(MAX(nul), 0) = 0");
    // A group of one row divides by COUNT(*) - 1 = 0, which SQLite turns into NULL, so the group
    // is dropped instead of raising an error.
    t.Add("HavingDivision", "SELECT g, SUM(u8) / COUNT(u8) AS q FROM s GROUP BY g HAVING SUM(u8) / (COUNT(*) - 1) > 3");
    t.Add("HavingKey", "SELECT g, COUNT(*) FROM m GROUP BY g HAVING g IS NULL OR g = 0 OR g > 2");
    t.Add("IndexedWhere", "SELECT g, COUNT(*), SUM(i32) FROM s WHERE g = 3 GROUP BY g");
    t.Add("RangeWhere", "SELECT g, COUNT(*) FROM m WHERE i32 > 5 GROUP BY g");
    t.Add("IndexOnlyGroups", "SELECT g, COUNT(*), MIN(id), MAX(id) FROM m WHERE g > -3 GROUP BY g ORDER BY COUNT(*) DESC, g");
    t.Add("Empty", "SELECT g, COUNT(*), SUM(u8) FROM e GROUP BY g");
    t.Add("Limit", "SELECT g, COUNT(*) FROM m GROUP BY g LIMIT 2");
    t.Add("GroupOverflow", "SELECT k, SUM(v) FROM big GROUP BY k", true);
    t.Add("ByCountDesc", "SELECT g, COUNT(*), SUM(u8) FROM s GROUP BY g ORDER BY COUNT(*) DESC LIMIT 10");
    t.Add("ByAlias", "SELECT g, SUM(i16) AS total FROM s GROUP BY g ORDER BY total, g DESC");
    t.Add("ByHiddenAggregate", "SELECT name FROM m GROUP BY name ORDER BY MAX(i32) DESC, name");
    // mx is NULL in every group, so the order is decided by MIN(u8) and then by g.
    t.Add("ByNullAggregate", "SELECT g, MAX(nul) AS mx, MIN(u8) FROM m GROUP BY g ORDER BY mx, MIN(u8) DESC, g");
    t.Add("ByKeyDesc", "SELECT g, flag, COUNT(*) FROM m GROUP BY g, flag ORDER BY g DESC, flag");
    t.Add("ByAvgText", "SELECT h, AVG(u16), MIN(name) FROM s GROUP BY h ORDER BY MIN(name) DESC, AVG(u16) LIMIT 7");
    t.Add("SortedHaving", "SELECT g, COUNT(*) AS n FROM m GROUP BY g HAVING COUNT(*) > 1 ORDER BY n DESC, g");
    // The sort key is the count, yet the overflow in the sum of key 1 must still surface as an
    // error.
    t.Add("SortedOverflow", "SELECT k, SUM(v) FROM big GROUP BY k ORDER BY COUNT(*)", true);
    return t.Cases;
}

// UNION ALL of SELECTs that group, aggregate or neither, each through its
// own access: the rows of each SELECT in turn, one LIMIT over them all.
std::vector<QueryCase> UnionAllOfGroups() {
    Tables t;
    t.Add("GroupsThenTotal", "SELECT g, COUNT(*) FROM m GROUP BY g UNION ALL SELECT 0, COUNT(*) FROM m WHERE g = 3",
          false, "UNION ALL");
    t.Add("TotalThenGroups", "SELECT COUNT(*), SUM(i32) FROM s UNION ALL SELECT COUNT(*), SUM(u8) FROM s GROUP BY g");
    t.Add("ThreeWithHaving", "SELECT g, MAX(i32) FROM m GROUP BY g HAVING COUNT(*) > 1 UNION ALL SELECT g, i32 FROM m "
                             "WHERE i32 > 5 UNION ALL SELECT g, MIN(i32) FROM m WHERE g IS NULL GROUP BY g");
    t.Add("KeysOfTwoColumns", "SELECT g, flag, COUNT(*) FROM s GROUP BY g, flag UNION ALL SELECT h, NULL, COUNT(u8) "
                              "FROM s GROUP BY h HAVING COUNT(*) > 2");
    // The grouped half gives no rows for an empty table, but the half without GROUP BY gives one:
    // 7, 0, NULL.
    t.Add("EmptyTable", "SELECT g, COUNT(*), SUM(u8) FROM e GROUP BY g UNION ALL SELECT 7, COUNT(*), SUM(u8) FROM e");
    // The first half gives five groups (NULL, 0, 1, 2, 3) and the second keeps NULL, 2 and 3, so
    // eight rows come out and equal keys of the two halves are not merged.
    t.Add("NullKeys", "SELECT k, COUNT(*), SUM(v) FROM big WHERE id > 1 GROUP BY k UNION ALL SELECT k, COUNT(*), "
                      "MIN(v) FROM big WHERE id > 1 GROUP BY k HAVING k IS NULL OR k > 1");
    t.Add("TextExtremes", "SELECT MIN(name), COUNT(*) FROM m UNION ALL SELECT name, COUNT(*) FROM m GROUP BY name");
    t.Add("RealKeys", "SELECT AVG(f64), COUNT(*) FROM s UNION ALL SELECT f32, COUNT(*) FROM s GROUP BY f32");
    // The first SELECT uses one row of the limit, which leaves two for the groups by flag.
    t.Add("LimitInsideSecond",
          "SELECT COUNT(*), MAX(g) FROM m UNION ALL SELECT COUNT(*), MAX(g) FROM m GROUP BY flag LIMIT 3");
    // No group passes the first HAVING, so that SELECT must use up nothing of the limit.
    t.Add("LimitPastEmptyFirst", "SELECT g, COUNT(*) FROM m GROUP BY g HAVING COUNT(*) > 1000000 UNION ALL SELECT g, "
                                 "COUNT(*) FROM m WHERE g = 3 GROUP BY g LIMIT 1");
    t.Add("Limit0", "SELECT g, COUNT(*) FROM m GROUP BY g UNION ALL SELECT g, COUNT(*) FROM m GROUP BY g LIMIT 0");
    // The condition id > 2 removes both rows of key 1, so the first SELECT ends without error and
    // only the second overflows.
    t.Add("OverflowInSecond", "SELECT k, SUM(v) FROM big WHERE id > 2 GROUP BY k UNION ALL SELECT k, SUM(v) FROM big "
                              "GROUP BY k", true);
    // Built by hand because Add takes no parameter runs. @k appears twice but is one value, and a
    // limit of -1 means no limit.
    QueryCase params;
    params.Name = "Params_" + std::to_string(t.Cases.size());
    params.Sql = "SELECT g, COUNT(*) FROM m WHERE i32 > @lo int32 GROUP BY g UNION ALL SELECT g, COUNT(*) FROM m "
                 "WHERE g = @k int16 GROUP BY g UNION ALL SELECT g, id FROM m WHERE g = @k int16 LIMIT @n int64";
    params.Runs = {{{"lo", Value::Int(0)}, {"k", Value::Int(3)}, {"n", Value::Int(-1)}},
                   {{"lo", Value::Int(INT32_MIN)}, {"k", Value::Int(-1)}, {"n", Value::Int(9)}}};
    t.Cases.push_back(params);
    return t.Cases;
}

void RunAtBufferSizes(const std::vector<QueryCase>& cases) {
    // Static, so the tests of one process share the rows instead of building them again.
    static const std::vector<TableRows> rows = Rows();
    for (const char* rowsPerBuffer : {"", "1", "2", "3"}) {
        DiffOptions options;
        std::string label = "default buffer";
        if (*rowsPerBuffer != '\0') {
            label = std::string(rowsPerBuffer) + "-group buffer";
            for (const auto& c : cases) {
                std::string q = CNameHelper::CName(c.Name);
                std::transform(q.begin(), q.end(), q.begin(), [](unsigned char ch) { return std::toupper(ch); });
                // The flag carries the query's own name in capitals, so one is needed for each
                // query of the list. The empty string in the loop adds none and leaves the default
                // size.
                options.ExtraCFlags.push_back("-DVTOR_QUERY_" + q + "_SORT_BUFFER=" + rowsPerBuffer);
            }
        }
        DiffReport r = RunBatch(Schema(), rows, cases, options);
        // A failed ASSERT leaves this function, so the remaining buffer sizes are not tried.
        ASSERT_TRUE(r.SetupError.empty()) << label << ": " << r.SetupError;
        EXPECT_EQ(r.Failed, 0) << label << ":\n" << r.Failures();
        EXPECT_EQ(r.Refused, 0) << label << ":\n" << r.Failures();
        // --memory never states less than the iterator takes.
        for (const auto& [name, bytes] : r.IterSizeof) {
            ASSERT_TRUE(r.IterReported.count(name)) << name << " has no iterator line in --memory";
            EXPECT_GE(r.IterReported.at(name), bytes) << label << ": " << name;
        }
        for (const auto& o : r.Outcomes)
            if (o.Outcome == QueryOutcome::Result::Refused) std::printf("refused %s: %s\n", o.Name.c_str(), o.Detail.c_str());
        std::printf("%s: ran %d, passed %d, refused %d\n", label.c_str(), r.Ran, r.Passed, r.Refused);
    }
}

} // namespace

TEST(QueryDiffAggregateCompiledC, PlainAggregatesMatchSqlite) { RunAtBufferSizes(PlainAggregates()); }

TEST(QueryDiffAggregateCompiledC, GroupedAggregatesMatchSqlite) { RunAtBufferSizes(GroupedAggregates()); }

TEST(QueryDiffAggregateCompiledC, UnionAllOfGroupedSelectsMatchesSqlite) { RunAtBufferSizes(UnionAllOfGroups()); }
#endif
