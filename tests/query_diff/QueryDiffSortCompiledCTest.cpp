#include <gtest/gtest.h>

#include <cstdio>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "query_diff/QueryDiff.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// Sorted results (top-K, multi-pass sort, ROW_NUMBER and RANK over a sort)
// against SQLite, each table run with the default sort buffer and with the
// buffer forced to 1, 2 and 3 rows, so that a multi-pass query runs a pass
// per row or two: a row compared one way in the buffer and another at the
// boundary between passes would go missing or repeat.

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffSortCompiledC, QueriesMatchSqlite) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

// Unindexed columns of every type (a sort is the only way to their order);
// grp is indexed, so a prefix scan can feed a sort.
const char* kSchema = R"(
CREATE TABLE s (
    id INT32 PRIMARY KEY,
    u8 UINT8, i8 INT8, u16 UINT16 NOT NULL, i16 INT16, u32 UINT32, i32 INT32, u64 UINT64, i64 INT64,
    f32 FLOAT, f64 DOUBLE, flag BOOL, name CHAR[6], code CHAR[2] NOT NULL, data VARBINARY(4),
    grp INT8 NOT NULL
);
CREATE INDEX s_grp ON s (grp);
)";

struct Tables {
    std::vector<QueryCase> Cases;
    void Add(const std::string& name, const std::string& sql, std::vector<ParamSet> runs = {}) {
        QueryCase c;
        c.Name = name + "_" + std::to_string(Cases.size());
        c.Sql = sql;
        c.Runs = std::move(runs);
        Cases.push_back(c);
    }
};

std::vector<ParamSet> Each(const std::string& param, const std::vector<Value>& values) {
    std::vector<ParamSet> runs;
    for (const auto& v : values) runs.push_back({{param, v}});
    return runs;
}

// Random rows (edge values of every type, repeats, NULLs), then rows whose
// text differs only after a NUL and whose bytes are prefixes of each other.
std::vector<TableRows> SortRows(const SchemaModel& model, int count, uint64_t seed) {
    Rng rng(seed);
    auto rows = RandomRows(model, rng, count);
    const TableDef& t = model.Tables[0];
    int32_t id = 1000000;
    const std::vector<std::pair<std::string, Value>> odd = {
        {"ab", Value::Blob("ab")},   {std::string("a\0x", 3), Value::Blob("abc")},
        {std::string("a\0y", 3), Value::Blob("a")}, {"a", Value::Blob("")},
        {"", Value::Null()},         {"ab", Value::Blob(std::string("ab\0", 3))},
    };
    for (const auto& [text, bytes] : odd) {
        Row r = rows[0].Rows[static_cast<size_t>(id % 7)];
        for (size_t i = 0; i < t.Columns.size(); ++i) {
            const std::string& n = t.Columns[i].Name;
            if (n == "id") r[i] = Value::Int(id);
            if (n == "name") r[i] = Value::Text(text);
            if (n == "data") r[i] = bytes;
        }
        rows[0].Rows.push_back(r);
        ++id;
    }
    return rows;
}

// ORDER BY every column in both directions, shown and not shown.
void EveryColumnTables(Tables& t, const TableDef& table) {
    for (const auto& c : table.Columns) {
        if (c.Name == "id") continue;
        t.Add("col", "SELECT id, " + c.Name + " FROM s ORDER BY " + c.Name);
        t.Add("col", "SELECT " + c.Name + ", id FROM s ORDER BY " + c.Name + " DESC");
    }
    t.Add("hidden", "SELECT id FROM s ORDER BY name DESC");
    t.Add("hidden", "SELECT id, u8 FROM s ORDER BY data, f32 DESC");
    t.Add("alias", "SELECT i16 AS x, id FROM s ORDER BY x DESC");
    t.Add("star", "SELECT * FROM s ORDER BY f64 DESC, i8");
}

void SeveralItemTables(Tables& t) {
    t.Add("multi", "SELECT grp, name, id FROM s ORDER BY grp, name DESC");
    t.Add("multi", "SELECT flag, i8, u64, id FROM s ORDER BY flag DESC, i8, u64 DESC");
    t.Add("multi", "SELECT code, data, id FROM s ORDER BY code DESC, data");
    t.Add("multi", "SELECT grp, id FROM s ORDER BY grp DESC, id DESC");
    t.Add("multi", "SELECT name, id FROM s ORDER BY name, name DESC");
}

// TOP and LIMIT: 0, 1, the forced buffers and one past them, past the rows.
void LimitTables(Tables& t) {
    for (int n : {0, 1, 2, 3, 4, 10, 256, 257, 5000}) {
        t.Add("lim", "SELECT id, i16 FROM s ORDER BY i16 DESC LIMIT " + std::to_string(n));
        t.Add("lim", "SELECT name, id FROM s ORDER BY name LIMIT " + std::to_string(n));
    }
    t.Add("top", "SELECT TOP 3 id, u32 FROM s ORDER BY u32");
    t.Add("top", "SELECT TOP 5 id, code FROM s WHERE i32 > 0 ORDER BY code DESC");
    t.Add("limparam", "SELECT id, f64 FROM s ORDER BY f64 LIMIT @l int64",
          Each("l", {Value::Int(0), Value::Int(1), Value::Int(2), Value::Int(3), Value::Int(4), Value::Int(-1),
                     Value::Int(100000)}));
}

// WHERE before the sort, through a full scan and through an index scan.
void FilterTables(Tables& t) {
    t.Add("where", "SELECT id, u32 FROM s WHERE i32 > @v int32 ORDER BY u32 DESC",
          Each("v", {Value::Int(-1), Value::Int(0), Value::Int(2147483647)}));
    t.Add("where", "SELECT id, name FROM s WHERE grp = @g int8 ORDER BY name DESC",
          Each("g", {Value::Int(0), Value::Int(1), Value::Int(-128)}));
    t.Add("where", "SELECT id, i64 FROM s WHERE name IS NULL OR u8 < 3 ORDER BY i64 LIMIT 7");
    t.Add("where", "SELECT id, data FROM s WHERE grp > 0 ORDER BY data DESC");
}

// ROW_NUMBER counts rows; RANK repeats over ties and skips after them.
// ROW_NUMBER is given a unique order: SQLite numbers tied rows in any order.
void WindowTables(Tables& t) {
    t.Add("rank", "SELECT id, grp, RANK() AS r FROM s ORDER BY grp");
    t.Add("rank", "SELECT id, name, RANK() AS r FROM s ORDER BY name DESC");
    t.Add("rank", "SELECT id, u8, i16, RANK() AS r FROM s ORDER BY u8, i16 DESC");
    t.Add("rank", "SELECT id, flag, RANK() AS r FROM s ORDER BY flag LIMIT 9");
    t.Add("rank", "SELECT id, data, RANK() AS r FROM s WHERE grp < 5 ORDER BY data");
    t.Add("rownum", "SELECT id, grp, ROW_NUMBER() AS n FROM s ORDER BY grp DESC, id");
    t.Add("rownum", "SELECT ROW_NUMBER() AS n, RANK() AS r, f32, id FROM s ORDER BY f32, id DESC");
}

// GROUP BY without aggregates, with ORDER BY: one row per group (NULL is a
// group of its own; CHAR values equal up to a NUL are one group), in order.
void GroupTables(Tables& t) {
    t.Add("group", "SELECT grp FROM s GROUP BY grp ORDER BY grp DESC");
    t.Add("group", "SELECT name, flag FROM s GROUP BY flag, name ORDER BY name");
    t.Add("group", "SELECT data, u8 FROM s GROUP BY data, u8 ORDER BY u8 DESC LIMIT 5");
    t.Add("group", "SELECT i16 FROM s WHERE grp > @g int8 GROUP BY i16 ORDER BY i16", Each("g", {Value::Int(-1), Value::Int(2)}));
    t.Add("group", "SELECT code AS c FROM s GROUP BY code ORDER BY c DESC LIMIT @l int64",
          Each("l", {Value::Int(0), Value::Int(2), Value::Int(-1)}));
    t.Add("group", "SELECT f64, i8 FROM s GROUP BY i8, f64 ORDER BY i8, f64 DESC");
}

std::string BufferMacro(const std::string& query) {
    return "VTOR_QUERY_" + Utf8::ToUpper(CNameHelper::CName(query)) + "_SORT_BUFFER";
}

void ExpectClean(const DiffReport& r, const std::string& what) {
    std::printf("%s: ran %d, passed %d, failed %d, refused %d; generate %.1f s, compile %.1f s, run %.1f s\n",
                what.c_str(), r.Ran, r.Passed, r.Failed, r.Refused, r.GenerateSeconds, r.CompileSeconds,
                r.RunSeconds);
    if (!r.Directory.empty()) std::printf("files kept in %s\n", r.Directory.c_str());
    for (const auto& o : r.Outcomes) {
        if (o.Outcome == QueryOutcome::Result::Refused) {
            std::string why = o.Detail.substr(0, o.Detail.find('\n'));
            std::printf("  refused %s: %s\n    %s\n", o.Name.c_str(), o.Sql.c_str(), why.c_str());
        }
    }
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << r.Failures();
}

// The same queries at the default buffer and at 1, 2 and 3 rows.
void RunAtEveryBuffer(const std::vector<QueryCase>& cases, const std::vector<TableRows>& rows) {
    for (int buffer : {0, 1, 2, 3}) {
        DiffOptions options;
        if (buffer > 0)
            for (const auto& c : cases)
                options.ExtraCFlags.push_back("-D" + BufferMacro(c.Name) + "=" + std::to_string(buffer));
        ExpectClean(RunBatch(kSchema, rows, cases, options),
                    buffer == 0 ? "default buffer" : "buffer " + std::to_string(buffer));
    }
}

} // namespace

TEST(QueryDiffSortCompiledC, OrdersMatchSqliteAtEveryBuffer) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    const auto rows = SortRows(model, 60, 20261216);
    Tables t;
    EveryColumnTables(t, model.Tables[0]);
    SeveralItemTables(t);
    FilterTables(t);
    RunAtEveryBuffer(t.Cases, rows);
}

TEST(QueryDiffSortCompiledC, LimitsAndRanksMatchSqliteAtEveryBuffer) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    const auto rows = SortRows(model, 60, 7);
    Tables t;
    LimitTables(t);
    WindowTables(t);
    GroupTables(t);
    RunAtEveryBuffer(t.Cases, rows);
}

// An ORDER BY item is a column, or the query is refused: never ignored.
TEST(QueryDiffSortCompiledC, ExpressionOrderIsRefused) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    const auto rows = SortRows(model, 10, 1);
    Tables t;
    t.Add("expr", "SELECT id FROM s ORDER BY i16 + 1");
    t.Add("expr", "SELECT i16 + 1 AS x, id FROM s ORDER BY x");
    const DiffReport r = RunBatch(kSchema, rows, t.Cases);
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Refused, 2) << r.Failures();
    for (const auto& o : r.Outcomes) EXPECT_NE(o.Detail.find("expression"), std::string::npos) << o.Detail;
}

// A GROUP BY query shows and orders by group columns only: SQL would take any
// row's value for another column.
TEST(QueryDiffSortCompiledC, GroupByOfOtherColumnsIsRefused) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    const auto rows = SortRows(model, 10, 1);
    Tables t;
    t.Add("other", "SELECT grp, name FROM s GROUP BY grp ORDER BY grp");
    t.Add("other", "SELECT grp FROM s GROUP BY grp ORDER BY name");
    t.Add("other", "SELECT * FROM s GROUP BY grp ORDER BY grp");
    const DiffReport r = RunBatch(kSchema, rows, t.Cases);
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Refused, 3) << r.Failures();
    for (const auto& o : r.Outcomes) EXPECT_NE(o.Detail.find("GROUP BY"), std::string::npos) << o.Detail;
}

// `vantorel --memory` counts the sort buffer of every sorting iterator.
TEST(QueryDiffSortCompiledC, MemoryReportCoversSortIterators) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    const auto rows = SortRows(model, 10, 2);
    Tables t;
    t.Add("mem", "SELECT id, i16 FROM s ORDER BY i16 DESC LIMIT 10");
    t.Add("mem", "SELECT * FROM s ORDER BY name, data DESC");
    t.Add("mem", "SELECT id, RANK() AS r FROM s WHERE grp = @g int8 ORDER BY f32 LIMIT @l int64",
          {{{"g", Value::Int(1)}, {"l", Value::Int(3)}}});
    const DiffReport r = RunBatch(kSchema, rows, t.Cases);
    ExpectClean(r, "memory");
    for (const auto& o : r.Outcomes) {
        ASSERT_TRUE(r.IterSizeof.count(o.Name)) << o.Name;
        ASSERT_TRUE(r.IterReported.count(o.Name)) << o.Name;
        EXPECT_GE(r.IterReported.at(o.Name), r.IterSizeof.at(o.Name)) << o.Name << ": " << o.Sql;
    }
}
#endif
