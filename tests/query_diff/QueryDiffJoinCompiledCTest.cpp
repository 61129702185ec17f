#include <gtest/gtest.h>

#include <cstdio>

#include "query_diff/QueryDiff.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// Joins of two tables against SQLite: every join kind over the strategies
// the planner picks for each schema shape (an index on the join column, a
// unique inner side, no index at all, a tiny inner table), WHERE on either
// side, rows that match none, one or many partners, duplicates on both
// sides and NULL join keys.

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffJoinCompiledC, JoinsMatchSqlite) { GTEST_SKIP() << "the generated-code tests are not part of this build"; }
#else
namespace {

struct Cases {
    std::vector<QueryCase> List;
    void Add(const std::string& name, const std::string& sql, std::vector<ParamSet> runs = {},
             const std::string& plan = "") {
        QueryCase c;
        c.Name = name + "_" + std::to_string(List.size());
        c.Sql = sql;
        c.Runs = std::move(runs);
        c.Plan = plan;
        List.push_back(c);
    }
};

Value I(int64_t v) { return Value::Int(v); }
Value T(const std::string& s) { return Value::Text(s); }
Value N() { return Value::Null(); }

std::vector<ParamSet> Each(const std::string& p, const std::vector<Value>& values) {
    std::vector<ParamSet> runs;
    for (const auto& v : values) runs.push_back({{p, v}});
    return runs;
}

const char* const kKinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};

DiffReport RunJoins(const std::string& schema, const std::vector<TableRows>& rows, const Cases& c,
               const DiffOptions& options = {}) {
    DiffReport r = RunBatch(schema, rows, c.List, options);
    std::printf("ran %d, passed %d, failed %d, refused %d; generate %.1f s, compile %.1f s, run %.1f s\n", r.Ran,
                r.Passed, r.Failed, r.Refused, r.GenerateSeconds, r.CompileSeconds, r.RunSeconds);
    if (!r.Directory.empty()) std::printf("files kept in %s\n", r.Directory.c_str());
    for (const auto& o : r.Outcomes) {
        if (o.Outcome != QueryOutcome::Result::Refused) continue;
        std::printf("  refused %s: %s\n    %s\n", o.Name.c_str(), o.Sql.c_str(),
                    o.Detail.substr(0, o.Detail.find('\n')).c_str());
    }
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << r.Failures();
    return r;
}

// ---- a shop: orders reference customers (nullable key, secondary index) --

std::string ShopSchema(int customers, int orders) {
    return "CREATE TABLE cust (id UINT32 PRIMARY KEY, name CHAR[8], region INT16 NOT NULL) EXPECT " +
           std::to_string(customers) +
           ";\n"
           "CREATE TABLE ord (id UINT32 PRIMARY KEY, cust_id UINT32 REFERENCES cust(id), qty INT32 NOT NULL, "
           "note CHAR[6]) EXPECT " +
           std::to_string(orders) +
           ";\n"
           "CREATE INDEX ord_cust ON ord (cust_id);\n"
           "CREATE INDEX ord_qty ON ord (qty);\n";
}

// Customers 1..12: some with many orders, some with one, some with none;
// orders without customer (NULL) and a zero quantity next to NULL notes.
std::vector<TableRows> ShopRows() {
    TableRows cust{"cust", {}}, ord{"ord", {}};
    for (int i = 1; i <= 12; ++i)
        cust.Rows.push_back({I(i), i % 4 == 0 ? N() : T(i % 3 ? "ann" : "bob"), I(i % 3)});
    const int owner[] = {1, 1, 1, 2, 3, 3, 0, 5, 5, 5, 5, 7, 0, 9, 1, 2, 11, 0, 3, 12};
    for (int i = 0; i < 20; ++i) {
        ord.Rows.push_back({I(100 + i), owner[i] ? I(owner[i]) : N(), I(i % 5 == 0 ? 0 : i), i % 3 ? T("x") : N()});
    }
    return {cust, ord};
}

void ShopCases(Cases& c) {
    for (const char* kind : kKinds) {
        const std::string k = kind;
        c.Add("shop", "SELECT c.id, c.name, o.id, o.qty FROM cust c " + k + " ord o ON o.cust_id = c.id");
        c.Add("shop", "SELECT * FROM ord o " + k + " cust c ON c.id = o.cust_id");
        c.Add("shop", "SELECT o.id, c.region FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE o.qty = 0");
        c.Add("shop", "SELECT c.id, o.note FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE o.id IS NULL");
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE c.id IS NULL");
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.cust_id = c.id AND o.qty > 5 WHERE c.region = @r int16",
              Each("r", {I(0), I(1), I(7)}));
        c.Add("shop", "SELECT o.id, c.name FROM ord o " + k + " cust c ON c.id = o.cust_id WHERE o.cust_id = @c uint32",
              Each("c", {I(1), I(4), I(99)}));
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE c.id = @c uint32",
              Each("c", {I(1), I(4), I(99)}));
        c.Add("shop", "SELECT c.id + o.qty AS s, o.note FROM cust c " + k + " ord o ON c.id = o.cust_id LIMIT 7");
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.qty > c.id * 2");
    }
    c.Add("shop", "SELECT c.id, o.id FROM cust c CROSS JOIN ord o WHERE o.qty = c.id");
    c.Add("shop", "SELECT cust.id, ord.qty FROM cust JOIN ord ON ord.cust_id = cust.id WHERE name = \"bob\"");
    c.Add("shop", "SELECT c.id, o.id FROM cust c JOIN ord o ON o.cust_id = c.id LIMIT 0");
    c.Add("shop", "SELECT c.id, o.id FROM cust c LEFT JOIN ord o ON o.cust_id = c.id WHERE o.note IS NULL");
}

} // namespace

TEST(QueryDiffJoinCompiledC, ShopJoinsMatchSqlite) {
    Cases c;
    ShopCases(c);
    RunJoins(ShopSchema(40, 400), ShopRows(), c);
}

// The estimates turned around: the planner now drives an INNER join from the
// other table; every table must still read its own row.
TEST(QueryDiffJoinCompiledC, ReorderedInnerJoinGivesTheSameRows) {
    Cases c;
    ShopCases(c);
    RunJoins(ShopSchema(4000, 4), ShopRows(), c);
}
#endif
