#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "query_diff/QueryDiff.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// UNION and UNION ALL over one table, run through the generated iterators
// and through SQLite on the same rows (see README.md): overlapping branches,
// every branch read through its own access, LIMIT over the whole result,
// ORDER BY at several sort-buffer sizes.

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffUnionCompiledC, UnionsMatchSqlite) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

// Indexes for each access a branch may take: unique lookup (k), prefix and
// range scans (grp, n; i32), text (name).
const char* kSchema = R"(
CREATE TABLE items (
    id INT32 PRIMARY KEY,
    i32 INT32, u64 UINT64, f64 DOUBLE, name CHAR[6], data VARBINARY(4),
    k UINT32 NOT NULL, grp INT16 NOT NULL, n UINT16 NOT NULL, alt INT32 NOT NULL
);
CREATE INDEX items_i32 ON items (i32);
CREATE UNIQUE INDEX items_k ON items (k);
CREATE INDEX items_name ON items (name);
CREATE INDEX items_grp_n ON items (grp, n);
)";

struct Tables {
    std::vector<QueryCase> Cases;
    std::vector<std::string> Refusals; // names of cases that must be refused
    void Add(const std::string& name, const std::string& sql, std::vector<ParamSet> runs = {}) {
        QueryCase c;
        c.Name = name + "_" + std::to_string(Cases.size());
        c.Sql = sql;
        c.Runs = std::move(runs);
        Cases.push_back(c);
    }
    void Refused(const std::string& name, const std::string& sql) {
        Add(name, sql);
        Refusals.push_back(Cases.back().Name);
    }
};

// UNION ALL keeps every copy: rows two branches both select come twice,
// each branch through the access its WHERE chooses.
void AppendTables(Tables& t) {
    t.Add("all", "SELECT * FROM items WHERE grp = 1 UNION ALL SELECT * FROM items WHERE grp <= 2");
    t.Add("all", "SELECT id, name FROM items UNION ALL SELECT id, name FROM items WHERE name LIKE \"a%\"");
    t.Add("all", "SELECT id, i32 FROM items WHERE k = 7 UNION ALL SELECT id, i32 FROM items WHERE i32 > 3 "
                 "UNION ALL SELECT id, i32 FROM items WHERE id = 2");
    t.Add("all", "SELECT id, f64, data FROM items WHERE grp = 2 AND n > 3 UNION ALL SELECT id, f64, data FROM items "
                 "WHERE f64 < 0 UNION ALL SELECT id, f64, data FROM items WHERE data IS NULL UNION ALL "
                 "SELECT id, f64, data FROM items WHERE grp = 2");
    // Different columns of one type in the same place, and an expression.
    t.Add("all", "SELECT id, k AS v FROM items WHERE grp = 1 UNION ALL SELECT alt, k FROM items WHERE grp = 3");
    t.Add("all", "SELECT grp, alt + 1 AS x FROM items WHERE n < 4 UNION ALL SELECT grp, alt * 2 FROM items "
                 "WHERE n >= 4");
    // Branches that select nothing, first, between and last.
    t.Add("all", "SELECT id FROM items WHERE k = 4000000000 UNION ALL SELECT id FROM items WHERE grp = 1 "
                 "UNION ALL SELECT id FROM items WHERE 1 = 0");
    // Parameters in several branches, and one used by two.
    t.Add("all", "SELECT id, grp FROM items WHERE grp = @g int16 UNION ALL SELECT id, grp FROM items "
                 "WHERE n > @m uint16 AND grp <> @g int16",
          {{{"g", Value::Int(1)}, {"m", Value::Int(5)}}, {{"g", Value::Int(9)}, {"m", Value::Int(0)}}});
}

// A LIMIT after the last SELECT limits the whole result: it may end inside
// any branch, at a branch's end, or never.
void LimitTables(Tables& t) {
    for (const char* limit : {"0", "1", "3", "7", "1000"}) {
        t.Add("lim", std::string("SELECT id, grp FROM items WHERE grp = 1 UNION ALL SELECT id, grp FROM items "
                                 "WHERE grp = 2 UNION ALL SELECT id, grp FROM items LIMIT ") + limit);
        t.Add("lim", std::string("SELECT id, name FROM items WHERE grp = 1 UNION SELECT id, name FROM items "
                                 "WHERE grp <= 2 LIMIT ") + limit);
    }
    t.Add("lim", "SELECT id FROM items WHERE grp = 1 UNION ALL SELECT id FROM items WHERE grp = 3 LIMIT @l int64",
          {{{"l", Value::Int(-1)}}, {{"l", Value::Int(2)}}, {{"l", Value::Int(5)}}, {{"l", Value::Int(0)}}});
}

// UNION returns each row once however many branches select it.
void DedupTables(Tables& t) {
    t.Add("uni", "SELECT * FROM items WHERE grp = 1 UNION SELECT * FROM items WHERE grp <= 2");
    t.Add("uni", "SELECT id, name FROM items WHERE name LIKE \"a%\" UNION SELECT id, name FROM items WHERE k < 9 "
                 "UNION SELECT id, name FROM items WHERE name IS NULL UNION SELECT id, name FROM items WHERE id = 3");
    t.Add("uni", "SELECT name, id FROM items WHERE i32 > 0 UNION SELECT name, id FROM items");
    t.Add("uni", "SELECT id, u64 FROM items WHERE u64 > @v uint64 UNION SELECT id, u64 FROM items WHERE i32 < @w int32",
          {{{"v", Value::UInt(5)}, {"w", Value::Int(0)}}, {{"v", Value::UInt(0)}, {"w", Value::Int(-100000)}}});
    // Every SELECT a full scan: one scan; a SELECT without WHERE before
    // others leaves them nothing.
    t.Add("uni", "SELECT id, f64 FROM items WHERE f64 > 0 UNION SELECT id, f64 FROM items WHERE alt < 0");
    t.Add("uni", "SELECT id FROM items WHERE grp = 1 UNION SELECT id FROM items UNION SELECT id FROM items WHERE k = 3");
    t.Add("uni", "SELECT id, alt FROM items WHERE k < 20 UNION SELECT id, alt FROM items WHERE alt % 3 = 0 "
                 "UNION SELECT id, alt FROM items WHERE grp = 2 AND n < 4");
    // WHERE that is NULL for some rows keeps them out of that branch only.
    t.Add("uni", "SELECT id, i32 FROM items WHERE i32 > 0 UNION SELECT id, i32 FROM items WHERE NOT (i32 > 0)");
}

// ORDER BY over the combined rows: ties on the keys, NULLs, both
// directions, copies of one row from several SELECTs (UNION ALL keeps each),
// LIMIT cutting anywhere. Each query runs at the default buffer and at 1, 2
// and 3 rows (see the test below).
void SortedTables(Tables& t) {
    t.Add("ord", "SELECT id, grp, i32 FROM items WHERE grp = 1 UNION ALL SELECT id, grp, i32 FROM items "
                 "WHERE grp <= 2 ORDER BY grp DESC, i32");
    t.Add("ord", "SELECT id, grp, i32 FROM items WHERE grp = 1 UNION SELECT id, grp, i32 FROM items "
                 "WHERE grp <= 2 ORDER BY grp DESC, i32");
    t.Add("ord", "SELECT id, name, f64 FROM items WHERE k < 30 UNION ALL SELECT id, name, f64 FROM items WHERE f64 < 0 "
                 "UNION ALL SELECT id, name, f64 FROM items WHERE name IS NULL UNION ALL SELECT id, name, f64 FROM items "
                 "WHERE k < 10 ORDER BY name DESC");
    t.Add("ord", "SELECT * FROM items WHERE alt > 0 UNION SELECT * FROM items WHERE u64 > 100 UNION SELECT * FROM items "
                 "WHERE data IS NOT NULL ORDER BY data, u64 DESC");
    t.Add("ord", "SELECT id AS key, alt AS a FROM items WHERE n < 3 UNION ALL SELECT id, alt FROM items WHERE n < 6 "
                 "ORDER BY a");
    for (const char* limit : {"0", "1", "2", "3", "4", "1000"}) {
        t.Add("ordlim", std::string("SELECT id, grp FROM items WHERE grp = 1 UNION ALL SELECT id, grp FROM items "
                                    "WHERE grp < 3 ORDER BY grp LIMIT ") + limit);
        t.Add("ordlim", std::string("SELECT id, n FROM items WHERE n < 5 UNION SELECT id, n FROM items "
                                    "WHERE grp = 2 ORDER BY n DESC LIMIT ") + limit);
    }
    t.Add("ordlim", "SELECT id, i32 FROM items WHERE i32 > @v int32 UNION ALL SELECT id, i32 FROM items "
                    "WHERE i32 < @w int32 ORDER BY i32 LIMIT @l int64",
          {{{"v", Value::Int(0)}, {"w", Value::Int(5)}, {"l", Value::Int(-1)}},
           {{"v", Value::Int(-7)}, {"w", Value::Int(100)}, {"l", Value::Int(9)}}});
}

// UNION by the selected values where no primary key names a result row:
// duplicates within one SELECT and across SELECTs, different columns of one
// type in one place, NULLs, text equal up to a NUL, expressions, 2 to 4
// SELECTs; UNION ALL of such SELECTs under ORDER BY keeps every copy.
// Each query also runs at buffers of 1, 2 and 3 rows (see the test below).
void ValueTables(Tables& t) {
    t.Add("val", "SELECT grp FROM items WHERE n < 3 UNION SELECT grp FROM items WHERE n > 5");
    t.Add("val", "SELECT grp FROM items UNION SELECT grp FROM items WHERE 1 = 0");
    t.Add("val", "SELECT grp, n FROM items WHERE i32 > 0 UNION SELECT grp, n FROM items WHERE k < 50 "
                 "UNION SELECT grp, n FROM items WHERE i32 IS NULL UNION SELECT grp, n FROM items WHERE grp = 2");
    t.Add("val", "SELECT i32, alt FROM items WHERE grp = 1 UNION SELECT id, alt FROM items WHERE grp <= 2");
    t.Add("val", "SELECT name FROM items UNION SELECT name FROM items WHERE grp = 2");
    t.Add("val", "SELECT f64, u64 FROM items WHERE grp = 1 UNION SELECT f64, u64 FROM items WHERE n < 4");
    t.Add("val", "SELECT data, grp FROM items WHERE n > 2 UNION SELECT data, grp FROM items WHERE k < 40");
    t.Add("val", "SELECT alt % 4 AS r, grp FROM items WHERE n < 5 UNION SELECT alt % 3, grp FROM items");
    t.Add("val", "SELECT COALESCE(name, \"none\") AS t FROM items WHERE grp = 1 UNION SELECT COALESCE(name, \"zz\") "
                 "FROM items WHERE n > 3");
    t.Add("val", "SELECT grp FROM items WHERE n > @m uint16 UNION SELECT grp FROM items WHERE alt < @a int32",
          {{{"m", Value::Int(3)}, {"a", Value::Int(0)}}, {{"m", Value::Int(1000)}, {"a", Value::Int(-2147483647)}}});
    for (const char* limit : {"0", "1", "2", "1000"})
        t.Add("vallim", std::string("SELECT grp, n FROM items WHERE n < 4 UNION SELECT grp, n FROM items "
                                    "WHERE grp = 1 LIMIT ") + limit);
    // Sorted: ORDER BY a result column in both directions, by an expression's
    // alias, ties, NULLs first ascending and last descending.
    t.Add("valord", "SELECT grp, n FROM items WHERE n < 3 UNION SELECT grp, n FROM items ORDER BY grp");
    t.Add("valord", "SELECT name, grp FROM items WHERE n < 5 UNION SELECT name, grp FROM items WHERE grp = 1 "
                    "ORDER BY name DESC");
    t.Add("valord", "SELECT i32 FROM items WHERE grp = 1 UNION SELECT i32 FROM items WHERE n > 3 "
                    "UNION SELECT i32 FROM items WHERE k < 9 ORDER BY i32");
    t.Add("valord", "SELECT id, alt + 1 AS x FROM items UNION ALL SELECT id, alt + 1 FROM items ORDER BY x");
    t.Add("valord", "SELECT id, alt % 5 AS x FROM items WHERE n < 4 UNION SELECT alt, alt % 5 FROM items "
                    "WHERE grp = 1 ORDER BY x DESC");
    t.Add("valord", "SELECT grp, n FROM items WHERE n < 4 UNION ALL SELECT grp, n FROM items WHERE grp = 1 "
                    "UNION ALL SELECT grp, n FROM items WHERE i32 > 0 ORDER BY n DESC");
    t.Add("valord", "SELECT i32 AS v, grp FROM items WHERE grp < 3 UNION ALL SELECT id, grp FROM items WHERE n < 5 "
                    "ORDER BY v");
    t.Add("valord", "SELECT name, f64 FROM items WHERE grp = 2 UNION ALL SELECT name, f64 FROM items WHERE k < 30 "
                    "UNION ALL SELECT name, f64 FROM items ORDER BY name, f64 DESC");
    for (const char* limit : {"0", "1", "3", "1000"}) {
        t.Add("valordlim", std::string("SELECT grp FROM items WHERE n < 4 UNION ALL SELECT grp FROM items "
                                       "WHERE grp = 1 ORDER BY grp DESC LIMIT ") + limit);
        t.Add("valordlim", std::string("SELECT n, grp FROM items UNION SELECT n, grp FROM items WHERE k < 5 "
                                       "ORDER BY grp LIMIT ") + limit);
    }
}

// What no strategy here runs correctly yet is refused, never run wrong.
void RefusedTables(Tables& t) {
    t.Refused("no", "SELECT id, grp FROM items UNION SELECT id, alt FROM items");
    t.Refused("no", "SELECT id, grp FROM items UNION ALL SELECT id, alt FROM items ORDER BY grp");
    t.Refused("no", "SELECT id, i32 FROM items UNION ALL SELECT id, grp FROM items");
    t.Refused("no", "SELECT id, alt FROM items UNION ALL SELECT id, i32 FROM items");
    // A result column NULL in a later SELECT only: the first SELECT's member has no NULL flag.
    t.Refused("no", "SELECT alt FROM items UNION SELECT i32 FROM items ORDER BY alt");
}

void ExpectClean(const DiffReport& r, const Tables& t) {
    std::printf("ran %d, passed %d, failed %d, refused %d; generate %.1f s, compile %.1f s, run %.1f s\n", r.Ran,
                r.Passed, r.Failed, r.Refused, r.GenerateSeconds, r.CompileSeconds, r.RunSeconds);
    if (!r.Directory.empty()) std::printf("files kept in %s\n", r.Directory.c_str());
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << r.Failures();
    for (const auto& o : r.Outcomes) {
        const bool expected = std::find(t.Refusals.begin(), t.Refusals.end(), o.Name) != t.Refusals.end();
        const bool refused = o.Outcome == QueryOutcome::Result::Refused;
        if (refused) std::printf("  refused %s: %s\n    %s\n", o.Name.c_str(), o.Sql.c_str(), o.Detail.c_str());
        EXPECT_EQ(refused, expected) << o.Name << ": " << o.Sql << "\n" << o.Detail;
    }
}

} // namespace

TEST(QueryDiffUnionCompiledC, UnionsMatchSqlite) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    Rng rng(20261216);
    auto rows = RandomRows(model, rng, 150);
    Tables t;
    AppendTables(t);
    LimitTables(t);
    DedupTables(t);
    RefusedTables(t);
    SortedTables(t);
    ValueTables(t);
    const DiffReport r = RunBatch(kSchema, rows, t.Cases);
    ExpectClean(r, t);
    for (const auto& o : r.Outcomes) {
        if (o.Outcome == QueryOutcome::Result::Refused || !r.IterReported.count(o.Name)) continue;
        EXPECT_GE(r.IterReported.at(o.Name), r.IterSizeof.at(o.Name)) << o.Name << ": " << o.Sql;
    }
}

// The sorted UNIONs and the UNIONs by value with a buffer of 1, 2 and 3
// rows: many passes, every pass boundary between copies of one row, and
// between rows with equal keys.
TEST(QueryDiffUnionCompiledC, SortedUnionsMatchSqliteAtEveryBufferSize) {
    const SchemaModel model = SchemaModel::Build(kSchema);
    Rng rng(20261217);
    auto rows = RandomRows(model, rng, 60);
    Tables t;
    SortedTables(t);
    ValueTables(t);
    for (int buffer = 1; buffer <= 3; ++buffer) {
        DiffOptions options;
        for (const auto& c : t.Cases) {
            std::string macro;
            for (char ch : c.Name) macro += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            options.ExtraCFlags.push_back("-DVTOR_QUERY_" + macro + "_SORT_BUFFER=" + std::to_string(buffer));
        }
        std::printf("sort buffer %d:\n", buffer);
        ExpectClean(RunBatch(kSchema, rows, t.Cases, options), t);
    }
}
#endif
