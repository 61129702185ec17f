/*
 * Runs joins, with and without aggregates, through RunBatch over three small schemas whose rows
 * are written by hand: a shop, a store and a staff list. For each schema one function writes the
 * tables, one gives the rows, and others append queries to a Cases list. The row estimates in the
 * EXPECT clauses are arguments of the schema functions, so the same queries and rows run again
 * under estimates that steer the planner elsewhere. RunJoins does the comparison and SmallBatches
 * supplies compile flags that shrink the buffers. A refused query is printed but does not fail a
 * test here.
 */
#include <gtest/gtest.h>

#include <cctype>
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
        // Most queries of a list share one base name, so the position is what tells them apart:
        // shop_0, shop_1 and so on. SmallBatches builds its macro names from the result.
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

// Makes one run per value, so Each("r", {I(0), I(1), I(7)}) runs the query three times, with @r as
// 0, 1 and 7.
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
        // Only the first line of the message is printed; when it has no line break, find returns
        // npos and substr takes it whole.
        std::printf("  refused %s: %s\n    %s\n", o.Name.c_str(), o.Sql.c_str(),
                    o.Detail.substr(0, o.Detail.find('\n')).c_str());
    }
    EXPECT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << r.Failures();
    // The memory report must cover each join's iterator (its batch included).
    for (const auto& o : r.Outcomes) {
        // A query without a measured size is passed over, because there is nothing to compare the
        // report with.
        if (o.Outcome == QueryOutcome::Result::Refused || !r.IterSizeof.count(o.Name)) continue;
        EXPECT_TRUE(r.IterReported.count(o.Name)) << o.Name << " has no iterator line in --memory";
        if (r.IterReported.count(o.Name)) {
            EXPECT_GE(r.IterReported.at(o.Name), r.IterSizeof.at(o.Name)) << o.Sql;
        }
    }
    return r;
}

// ---- a shop: orders reference customers (nullable key, secondary index) --

std::string ShopSchema(int customers, int orders) {
    // The counts after EXPECT are estimates only: ShopRows always gives 12 customers and 20
    // orders, whatever is passed here.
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
    // The owner of orders 100 to 119, where 0 stands for NULL. Customers 1 and 5 have four orders,
    // 3 has three, 2 has two, and 7, 9, 11 and 12 have one. Customers 4, 6, 8 and 10 have none,
    // and orders 106, 112 and 117 have no customer. The outer joins need both kinds of lone row.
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
        // WHERE runs after the join, so a customer without orders, whose o.qty is NULL, is dropped
        // even by a LEFT JOIN.
        c.Add("shop", "SELECT o.id, c.region FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE o.qty = 0");
        // o.id is a primary key, so it is NULL only where the order is missing: LEFT and FULL give
        // customers 4, 6, 8 and 10, the other two kinds nothing.
        c.Add("shop", "SELECT c.id, o.note FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE o.id IS NULL");
        // The mirror case: RIGHT and FULL give orders 106, 112 and 117.
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE c.id IS NULL");
        // A condition in ON decides only what counts as a partner. In a LEFT JOIN a customer whose
        // orders all have qty 5 or less still appears, with a NULL order. No customer has region
        // 7.
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.cust_id = c.id AND o.qty > 5 WHERE c.region = @r int16",
              Each("r", {I(0), I(1), I(7)}));
        c.Add("shop", "SELECT o.id, c.name FROM ord o " + k + " cust c ON c.id = o.cust_id WHERE o.cust_id = @c uint32",
              Each("c", {I(1), I(4), I(99)}));
        // Customer 4 exists but has no orders, so LEFT and FULL give one row with a NULL order,
        // while the query above, which filters on o.cust_id, gives none. No customer has the id
        // 99.
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.cust_id = c.id WHERE c.id = @c uint32",
              Each("c", {I(1), I(4), I(99)}));
        c.Add("shop", "SELECT c.id + o.qty AS s, o.note FROM cust c " + k + " ord o ON c.id = o.cust_id LIMIT 7");
        // Without an equality there is no key to look a partner up by, so pairs must be tested
        // against the condition itself.
        c.Add("shop", "SELECT c.id, o.id FROM cust c " + k + " ord o ON o.qty > c.id * 2");
    }
    c.Add("shop", "SELECT c.id, o.id FROM cust c CROSS JOIN ord o WHERE o.qty = c.id");
    c.Add("shop", "SELECT cust.id, ord.qty FROM cust JOIN ord ON ord.cust_id = cust.id WHERE name = \"bob\"");
    c.Add("shop", "SELECT c.id, o.id FROM cust c JOIN ord o ON o.cust_id = c.id LIMIT 0");
    // Passes two kinds of row: orders stored with a NULL note, and customers without orders.
    c.Add("shop", "SELECT c.id, o.id FROM cust c LEFT JOIN ord o ON o.cust_id = c.id WHERE o.note IS NULL");
}

// ---- parts in bins: join columns without any index (hash joins), CHAR keys,
// a nullable key with an index on one side only, a tiny table ------------

std::string StoreSchema(int parts, int bins) {
    return "CREATE TABLE part (id INT32 PRIMARY KEY, code INT32 NOT NULL, name CHAR[6] NOT NULL, grade INT16) "
           "EXPECT " + std::to_string(parts) + ";\n"
           "CREATE TABLE bin (id INT32 PRIMARY KEY, code INT32 NOT NULL, label CHAR[6] NOT NULL, qty INT16, "
           "part_id INT32 REFERENCES part(id)) EXPECT " + std::to_string(bins) + ";\n"
           "CREATE INDEX bin_qty ON bin (qty);\n";
}

// Codes repeat on both sides (many partners), some match nothing; names and
// labels equal as text but not in their bytes after a NUL.
std::vector<TableRows> StoreRows() {
    TableRows part{"part", {}}, bin{"bin", {}};
    const char* names[] = {"ab", "abc", "", "zz"};
    for (int i = 1; i <= 30; ++i) {
        // The names ab, abc and the empty one also occur among the labels; zz has no partner
        // there, nor has the label q.
        std::string name = names[i % 4];
        // The length is given because a string built from the literal alone would end at the NUL.
        // Part 5 holds abc, NUL, x and bin 3 holds abc, NUL, y, and the two must join as equal.
        if (i % 5 == 0) name += std::string("\0x", 2);
        // Codes are 0 to 5, or negative for multiples of 7, while bins use 0 to 8. So parts 7, 14,
        // 21 and 28 and the bins with codes 6 to 8 find no partner.
        part.Rows.push_back({I(i), I(i % 7 == 0 ? -i : i % 6), T(name), i % 3 ? I(i % 4) : N()});
    }
    const char* labels[] = {"ab", "q", "", "abc"};
    for (int i = 1; i <= 25; ++i) {
        std::string label = labels[i % 4];
        if (i % 3 == 0) label += std::string("\0y", 2);
        // part_id reaches at most 28, within the 30 parts, so the foreign key holds.
        bin.Rows.push_back({I(i), I(i % 9), T(label), i % 4 ? I(i % 5) : N(), i % 6 ? I(i + 3) : N()});
    }
    return {part, bin};
}

void StoreCases(Cases& c) {
    for (const char* kind : kKinds) {
        const std::string k = kind;
        c.Add("store", "SELECT p.id, b.id, p.code FROM part p " + k + " bin b ON b.code = p.code");
        c.Add("store", "SELECT p.id, b.id FROM part p " + k + " bin b ON p.name = b.label");
        // Both columns hold NULLs, and NULL equals nothing, not even NULL: such rows may appear
        // only unmatched, in the outer joins.
        c.Add("store", "SELECT p.id, b.id, b.qty FROM part p " + k + " bin b ON b.qty = p.grade");
        c.Add("store", "SELECT * FROM bin b " + k + " part p ON p.id = b.part_id WHERE b.qty > @q int16",
              Each("q", {I(-1), I(2)}));
        c.Add("store", "SELECT p.id, b.id FROM part p " + k + " bin b ON b.code = p.code WHERE p.grade IS NULL");
        c.Add("store", "SELECT p.id, b.id FROM part p " + k + " bin b ON b.code = p.code WHERE b.qty = @q int16 LIMIT @l int64",
              {{{"q", I(1)}, {"l", I(3)}}, {{"q", I(0)}, {"l", I(-1)}}});
    }
    // Equal codes alone do not make a match; the comparison of grade and qty must hold as well,
    // and a NULL on either side rejects the pair.
    c.Add("store", "SELECT b.id, p.id FROM bin b JOIN part p ON p.code = b.code AND p.grade < b.qty");
    c.Add("store", "SELECT b.id, p.id FROM bin b CROSS JOIN part p WHERE b.part_id = p.id AND p.name = \"ab\"");
}

// The batch of every query's hash join lowered, so that the inner side
// takes several batches.
DiffOptions SmallBatches(const Cases& c, int rows) {
    // At 3 rows a batch, an inner side of all 25 bins takes nine batches. An outer row may find
    // partners in several of them, and is unmatched only if none held one. In the aggregate tests
    // the same macro limits the number of groups held at once.
    DiffOptions o;
    for (const auto& q : c.List) {
        std::string macro;
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char ch : q.Name) macro += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        o.ExtraCFlags.push_back("-DVTOR_QUERY_" + macro + "_SORT_BUFFER=" + std::to_string(rows));
    }
    return o;
}

// ---- departments and employees: a unique inner side (merge joins) -------

std::string StaffSchema(int depts, int emps) {
    return "CREATE TABLE dept (id UINT16 PRIMARY KEY, name CHAR[8] NOT NULL, budget INT32) EXPECT " +
           std::to_string(depts) + ";\n"
           "CREATE UNIQUE INDEX dept_name ON dept (name);\n"
           "CREATE TABLE emp (id UINT32 PRIMARY KEY, dept_id UINT16 NOT NULL REFERENCES dept(id), "
           "salary INT32 NOT NULL, boss UINT32) EXPECT " + std::to_string(emps) + ";\n"
           "CREATE INDEX emp_dept ON emp (dept_id);\n";
}

std::vector<TableRows> StaffRows() {
    TableRows dept{"dept", {}}, emp{"emp", {}};
    for (int i = 1; i <= 9; ++i) dept.Rows.push_back({I(i * 2), T("d" + std::to_string(i)), i % 3 ? I(i * 100) : N()});
    // Departments have the even ids 2 to 18. Department 2 has four employees, 18 three, 6 two, and
    // 4, 10 and 14 one; 8, 12 and 16 have none.
    const int in[] = {2, 2, 2, 4, 6, 6, 10, 18, 18, 18, 2, 14};
    // Employee i + 1 has boss i, or none when i is a multiple of 3. So 1, 4, 7 and 10 have no
    // boss, and 3, 6, 9 and 12 are nobody's boss.
    for (int i = 0; i < 12; ++i)
        emp.Rows.push_back({I(i + 1), I(in[i]), I(1000 + (i % 4) * 10), i % 3 ? I(i) : N()});
    return {dept, emp};
}

void StaffCases(Cases& c) {
    for (const char* kind : kKinds) {
        const std::string k = kind;
        c.Add("staff", "SELECT e.id, d.name FROM emp e " + k + " dept d ON d.id = e.dept_id");
        c.Add("staff", "SELECT d.id, e.id, e.salary FROM dept d " + k + " emp e ON e.dept_id = d.id");
        c.Add("staff", "SELECT d.id, e.id FROM dept d " + k + " emp e ON e.dept_id = d.id WHERE d.budget IS NULL");
        // Salaries run from 1000 to 1030 in steps of 10, so 0 keeps all twelve employees and 1015
        // keeps six. Departments without employees are dropped in both runs.
        c.Add("staff", "SELECT d.id, e.id FROM dept d " + k + " emp e ON e.dept_id = d.id WHERE e.salary > @s int32",
              Each("s", {I(0), I(1015)}));
        // A self-join: both sides read emp, so the two aliases must keep separate positions and
        // rows.
        c.Add("staff", "SELECT e.id, b.id FROM emp e " + k + " emp b ON b.id = e.boss");
    }
    c.Add("staff", "SELECT e.id, d.budget FROM emp e JOIN dept d ON e.dept_id = d.id WHERE d.name = @n char[8]",
          Each("n", {T("d1"), T("d5"), T("none")}));
}

// ---- aggregates over a join: groups keyed on either side, the missing side
// NULL in keys and aggregates, WHERE before grouping, HAVING, ORDER BY over
// groups with LIMIT ---------------------------------------------------------

void ShopAggregateCases(Cases& c) {
    for (const char* kind : kKinds) {
        const std::string k = kind;
        const std::string from = " FROM cust c " + k + " ord o ON o.cust_id = c.id";
        // In a LEFT JOIN customer 4 forms a group with COUNT(*) 1, COUNT(o.id) 0 and a NULL sum.
        // RIGHT and FULL add a group with a NULL key for the three orders without customer.
        c.Add("agg", "SELECT c.id, COUNT(*), COUNT(o.id), SUM(o.qty), MAX(o.note)" + from + " GROUP BY c.id");
        // In a FULL JOIN the NULL group mixes two origins: three orders stored with a NULL cust_id
        // and four customers without orders, so its COUNT(*) is 7.
        c.Add("agg", "SELECT o.cust_id, COUNT(*), MIN(c.name), MAX(c.region), AVG(o.qty)" + from + " GROUP BY o.cust_id");
        c.Add("agg", "SELECT c.region, o.note, COUNT(*), COUNT(c.name)" + from + " GROUP BY c.region, o.note");
        c.Add("agg", "SELECT c.id, SUM(o.qty) AS s" + from + " GROUP BY c.id HAVING COUNT(o.id) >= 2");
        c.Add("agg", "SELECT c.region, COUNT(*), COUNT(o.qty)" + from + " WHERE o.id IS NULL GROUP BY c.region");
        c.Add("agg", "SELECT c.name, COUNT(*), SUM(o.qty)" + from + " WHERE o.qty > @q int32 OR c.region = 2 GROUP BY c.name",
              Each("q", {I(0), I(12), I(1000)}));
        c.Add("agg", "SELECT COUNT(*), COUNT(c.name), SUM(o.qty), MIN(o.note), MAX(c.id), AVG(c.region)" + from);
        // No row passes, yet one row comes out: 0, NULL, NULL.
        c.Add("agg", "SELECT COUNT(*), SUM(o.qty), MIN(c.id)" + from + " WHERE c.id = 99");
        // Customers 1 and 5 tie at four orders, so c.id is needed to fix their order. The inner
        // join gives 1, 5, 3, 2.
        c.Add("agg", "SELECT c.id, COUNT(o.id) AS n" + from + " GROUP BY c.id ORDER BY n DESC, c.id LIMIT 4");
        c.Add("agg", "SELECT o.note" + from + " GROUP BY o.note");
        // With @m = 3 the inner join keeps customers 7, 9, 11 and 12, whose smallest quantities
        // are 11, 13, 16 and 19. A customer without orders has a NULL minimum and fails HAVING in
        // each run. The limits cover 5, none (-1) and 0.
        c.Add("agg", "SELECT c.id, MIN(o.qty) AS lo" + from + " GROUP BY c.id HAVING lo > @m int32 ORDER BY lo, c.id LIMIT @l int64",
              {{{"m", I(-1)}, {"l", I(5)}}, {{"m", I(3)}, {"l", I(-1)}}, {{"m", I(0)}, {"l", I(0)}}});
    }
    c.Add("agg", "SELECT c.region, COUNT(*), SUM(o.qty) FROM cust c CROSS JOIN ord o WHERE o.qty > c.id GROUP BY c.region");
    c.Add("agg", "SELECT COUNT(*) FROM cust c CROSS JOIN ord o");
}

void StoreAggregateCases(Cases& c) {
    for (const char* kind : kKinds) {
        const std::string k = kind;
        c.Add("sagg", "SELECT p.code, COUNT(*), SUM(b.qty), MAX(b.label) FROM part p " + k +
                          " bin b ON b.code = p.code GROUP BY p.code");
        c.Add("sagg", "SELECT b.qty, COUNT(p.id), MIN(p.grade) FROM part p " + k +
                          " bin b ON b.code = p.code GROUP BY b.qty ORDER BY COUNT(p.id) DESC, b.qty LIMIT 4");
        // Grouping must compare names as text too: abc with and without bytes after its NUL is one
        // group.
        c.Add("sagg", "SELECT p.name, COUNT(*), COUNT(b.id) FROM part p " + k + " bin b ON p.name = b.label GROUP BY p.name");
        c.Add("sagg", "SELECT COUNT(*), AVG(b.qty), SUM(p.grade) FROM part p " + k +
                          " bin b ON b.code = p.code WHERE p.grade IS NULL");
    }
}

// Without GROUP BY the planner may choose a merge join (a unique inner side).
void StaffAggregateCases(Cases& c) {
    for (const char* kind : kKinds) {
        const std::string k = kind;
        c.Add("tagg", "SELECT d.id, COUNT(e.id), SUM(e.salary), MIN(e.salary) FROM dept d " + k +
                          " emp e ON e.dept_id = d.id GROUP BY d.id");
        c.Add("tagg", "SELECT e.id, COUNT(b.id), MAX(b.salary) FROM emp e " + k + " emp b ON b.boss = e.id GROUP BY e.id");
        // The NULL group of a FULL JOIN holds eight rows: the four employees without a boss, and
        // the four who are nobody's boss.
        c.Add("tagg", "SELECT b.boss, COUNT(*) FROM emp e " + k + " emp b ON b.boss = e.id GROUP BY b.boss");
        c.Add("tagg", "SELECT COUNT(*), SUM(e.salary), MAX(d.budget), COUNT(d.budget) FROM dept d " + k +
                          " emp e ON e.dept_id = d.id");
        // Departments 6 and 18 have a NULL budget and are dropped. In RIGHT and FULL the
        // departments without employees share a NULL key, and that group stays because department
        // 16 has a budget of 800.
        c.Add("tagg", "SELECT e.dept_id, MAX(d.budget) FROM emp e " + k +
                          " dept d ON d.id = e.dept_id GROUP BY e.dept_id HAVING MAX(d.budget) IS NOT NULL");
    }
}

} // namespace

TEST(QueryDiffJoinCompiledC, HashJoinBatchesMatchSqlite) {
    Cases c;
    StoreCases(c);
    // The flags are made from c, so the list must be complete before SmallBatches is called.
    RunJoins(StoreSchema(300, 20), StoreRows(), c, SmallBatches(c, 3));
}

TEST(QueryDiffJoinCompiledC, TinyInnerTableJoinsMatchSqlite) {
    Cases c;
    StoreCases(c);
    RunJoins(StoreSchema(3, 5000), StoreRows(), c);
}

TEST(QueryDiffJoinCompiledC, UniqueInnerSideJoinsMatchSqlite) {
    Cases c;
    StaffCases(c);
    RunJoins(StaffSchema(30, 300), StaffRows(), c);
    // The second estimate reverses which table looks large while the rows stay the same, so both
    // plans must give the same answers.
    RunJoins(StaffSchema(3000, 3), StaffRows(), c);
}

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
// At buffers of 1 and 2 groups a query takes several passes, each
// running the join again.
TEST(QueryDiffJoinCompiledC, AggregatesOverJoinsMatchSqlite) {
    Cases c;
    ShopAggregateCases(c);
    RunJoins(ShopSchema(40, 400), ShopRows(), c);
    // The list already ran with the default buffer above, so a failure only in this loop points to
    // the repeated passes.
    for (int rows : {1, 2}) RunJoins(ShopSchema(40, 400), ShopRows(), c, SmallBatches(c, rows));
}

TEST(QueryDiffJoinCompiledC, AggregatesOverHashAndMergeJoinsMatchSqlite) {
    Cases store, staff;
    StoreAggregateCases(store);
    StaffAggregateCases(staff);
    RunJoins(StoreSchema(300, 20), StoreRows(), store);
    RunJoins(StoreSchema(300, 20), StoreRows(), store, SmallBatches(store, 2));
    RunJoins(StoreSchema(3, 5000), StoreRows(), store, SmallBatches(store, 3));
    RunJoins(StaffSchema(30, 300), StaffRows(), staff);
    // Joins the reversed estimates with room for a single group, so that a query with several
    // groups cannot finish in one pass.
    RunJoins(StaffSchema(3000, 3), StaffRows(), staff, SmallBatches(staff, 1));
}
#endif
