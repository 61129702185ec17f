/*
 * Compares whole printed plans with the expected text, and refused queries with their exact
 * message. Both tests run their cases against the one schema below: PlanQuery and PrintPlan give
 * the plan, PlanError gives the refusal or a no-error marker. A change to a table or index in that
 * schema can therefore alter many expected plans at once. The second test ends with near relatives
 * of the refused queries that must still be accepted, which keeps the refusals from growing too
 * wide.
 */
#include <gtest/gtest.h>

#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

// Plans of ordinary queries, printed whole: what each executor will be told
// to do must be what the SQL means.

namespace {

const std::string kSchema = "CREATE TABLE t (id uint32 PRIMARY KEY, x int32, y int32, s char[16], d double);\n"
                            "CREATE INDEX t_x ON t (x);\n"
                            "CREATE INDEX t_d ON t (d);\n"
                            "CREATE TABLE u (id uint32 PRIMARY KEY, x int32, y int32);\n"
                            "CREATE TABLE p (id uint32 PRIMARY KEY, a uint32 NOT NULL, b uint32 NOT NULL);\n"
                            "CREATE TABLE customers (id uint32 PRIMARY KEY, city char[24]);\n";

struct PrintCase {
    // Names resolve to references in scope. In p AS a JOIN p, the name p means only the second
    // reference, so p.a = p.b compares two columns of one side and gives no join key; a.a = p.b
    // does give one. With t u JOIN u t the names are swapped: u.x is column x of table t, and so
    // the index t_x can serve it.
    const char* sql;
    // The root comes first and each child is indented by two more spaces, so rows flow from the
    // bottom up. The outer and inner numbers are access slots, not print positions: the right join
    // has outer=1 inner=0 and prints u, its driving side, first. In keys b=a the outer column
    // stands before the inner one.
    const char* plan;
};

} // namespace

// ORDER BY takes a bare name as the select list's AS name before any table
// column; GROUP BY and HAVING read AS names too. LIMIT is never dropped. An
// aggregate read only by HAVING or ORDER BY is computed. Join sides are the
// references in scope, not the tables behind them; the join tree runs its
// driving side first and every step names its real inner access. A bound
// from an integer literal on a floating-point column is exact or not used.
// The ORDER BY of a UNION names a result column.
TEST(QueryPlanPrint, PlansOfOrdinaryQueries) {
    // The two bounds on d sit around 2^53. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so it stays a filter over a full scan; 9007199254740992 is exact and bounds a range
    // scan on t_d. A condition used for an access is still printed as a filter above it. In the
    // UNION, ORDER BY y means the second result column, x AS y, hence #2 and not the table's
    // column y.
    const PrintCase cases[] = {
        {"SELECT id, y AS x FROM t ORDER BY x",
         "Projection id, y AS x\n"
         "  multi-pass bounded sort: y\n"
         "    Access t as t: full scan\n"},
        {"SELECT city, COUNT(*) AS n FROM customers GROUP BY city ORDER BY n DESC",
         "Projection city, COUNT(*) AS n\n"
         "  ORDER BY: COUNT(*) DESC\n"
         "    hash grouped aggregate by [city] computes [COUNT(*)]\n"
         "      Access customers as customers: full scan\n"},
        {"SELECT x AS n, COUNT(*) AS c FROM t GROUP BY n HAVING c > 1 ORDER BY c",
         "Projection x AS n, COUNT(*) AS c\n"
         "  ORDER BY: COUNT(*)\n"
         "    HAVING filter (COUNT(*) > 1)\n"
         "      hash grouped aggregate by [x] computes [COUNT(*)]\n"
         "        Access t as t: full scan\n"},
        {"SELECT id FROM t WHERE x = @p int32 ORDER BY y DESC LIMIT @n uint8",
         "Projection id\n"
         "  LIMIT @n UInt8\n"
         "    multi-pass bounded sort: y DESC\n"
         "      WHERE filter (x = @p Int32)\n"
         "        Access t as t: index prefix scan via t_x [x=@p Int32]\n"},
        {"SELECT id FROM t ORDER BY y LIMIT 0",
         "Projection id\n"
         "  LIMIT 0\n"
         "    multi-pass bounded sort: y\n"
         "      Access t as t: full scan\n"},
        {"SELECT id FROM t ORDER BY y LIMIT 300",
         "Projection id\n"
         "  LIMIT 300\n"
         "    multi-pass bounded sort: y\n"
         "      Access t as t: full scan\n"},
        {"SELECT id FROM t ORDER BY x LIMIT @n uint16",
         "Projection id\n"
         "  LIMIT @n UInt16\n"
         "    ORDER BY: x\n"
         "      Access t as t: index t_x (ordered scan, preserves ORDER BY)\n"},
        {"SELECT a.id, p.id FROM p AS a JOIN p ON p.a = p.b",
         "Projection a.id, p.id\n"
         "  Join Inner on (p.a = p.b): inner join via nested loop outer=0 inner=1\n"
         "    Access p as a: full scan\n"
         "    Access p as p: full scan\n"},
        {"SELECT a.id, p.id FROM p AS a JOIN p ON a.a = p.b",
         "Projection a.id, p.id\n"
         "  Join Inner on (a.a = p.b): inner join via hash join outer=1 inner=0 keys b=a\n"
         "    Access p as p: full scan\n"
         "    Access p as a: full scan\n"},
        {"SELECT t.id, u.id FROM t u JOIN u t ON u.x = t.y",
         "Projection t.id, u.id\n"
         "  Join Inner on (u.x = t.y): inner join via index nested loop outer=0 inner=1\n"
         "    Access u as t: full scan\n"
         "    Access t as u: index prefix scan via t_x [x=t.y]\n"},
        {"SELECT id FROM t WHERE d < 9007199254740993",
         "Projection id\n"
         "  WHERE filter (d < 9007199254740993)\n"
         "    Access t as t: full scan\n"},
        {"SELECT id FROM t WHERE d <= 9007199254740992",
         "Projection id\n"
         "  WHERE filter (d <= 9007199254740992)\n"
         "    Access t as t: index range scan via t_d to 9007199254740992 incl\n"},
        {"SELECT x FROM t GROUP BY x ORDER BY SUM(y)",
         "Projection x\n"
         "  ORDER BY: SUM(y)\n"
         "    hash grouped aggregate by [x] computes [SUM(y)]\n"
         "      Access t as t: full scan\n"},
        {"SELECT x FROM t GROUP BY x HAVING SUM(y) > 3",
         "Projection x\n"
         "  HAVING filter (SUM(y) > 3)\n"
         "    hash grouped aggregate by [x] computes [SUM(y)]\n"
         "      Access t as t: full scan\n"},
        {"SELECT id, x AS y FROM t UNION SELECT y, x FROM t ORDER BY y DESC LIMIT 3",
         "Projection id, x AS y\n"
         "  LIMIT 3\n"
         "    ORDER BY: #2 y DESC\n"
         "      UNION\n"
         "        Access t as t: full scan\n"
         "        Projection y, x\n"
         "          Access t as t: full scan\n"},
        {"SELECT t.id FROM t JOIN u ON u.id = t.x LEFT JOIN p ON p.id = u.y",
         "Projection t.id\n"
         "  Join Left on (p.id = u.y): left join via nested loop outer=0 inner=2\n"
         "    Join Inner on (u.id = t.x): inner join via index nested loop outer=0 inner=1\n"
         "      Access t as t: full scan\n"
         "      Access u as u: primary-key lookup on id [id=t.x]\n"
         "    Access p as p: full scan\n"},
        {"SELECT t.id FROM t RIGHT JOIN u ON t.id = u.x",
         "Projection t.id\n"
         "  Join Right on (t.id = u.x): right join via index nested loop outer=1 inner=0\n"
         "    Access u as u: full scan\n"
         "    Access t as t: primary-key lookup on id [id=u.x]\n"},
        {"SELECT t.id FROM t JOIN u ON t.id = u.x WHERE u.y = 3",
         "Projection t.id\n"
         "  WHERE filter (u.y = 3)\n"
         "    Join Inner on (t.id = u.x): inner join via index nested loop outer=0 inner=1\n"
         "      Access u as u: full scan\n"
         "      Access t as t: primary-key lookup on id [id=u.x]\n"},
    };
    for (const auto& c : cases) {
        // Planning is tried for an error first, so a refused query fails with its message, and the
        // ASSERT ends the test before PlanQuery is given SQL that does not plan.
        ASSERT_EQ(PlanError(kSchema, c.sql), "<no error>") << c.sql;
        // The texts must match to the last space, so a change to the wording or indentation of the
        // printer has to be carried into these cases.
        EXPECT_EQ(PrintPlan(PlanQuery(kSchema, c.sql)), c.plan) << c.sql;
    }
}

// What the design cannot run as SQL means it is refused with the construct
// named.
TEST(QueryPlanPrint, ShapesThatAreRefused) {
    // The mixed comparisons appear in WHERE, ON, HAVING and DELETE and with the literal on either
    // side, because the rule holds in each place. An alias that hides a column is treated by
    // clause: SELECT y AS x ... GROUP BY x is refused, since grouping by y and by t.x give
    // different groups, while ORDER BY x simply takes the alias. Result names of a UNION come from
    // its first SELECT, so ORDER BY y fails when only the second one has a y.
    const struct {
        const char* sql;
        const char* message;
    } cases[] = {
        // Bare columns in aggregate queries.
        {"SELECT s, MAX(x) FROM t", "Column 's' in the SELECT list must be listed in GROUP BY or used inside an "
                                    "aggregate function"},
        {"SELECT x, y FROM t GROUP BY x",
         "Column 'y' in the SELECT list must be listed in GROUP BY or used inside an aggregate function"},
        {"SELECT x FROM t GROUP BY x HAVING y > 1",
         "Column 'y' in HAVING must be listed in GROUP BY or used inside an aggregate function"},
        {"SELECT x FROM t GROUP BY x ORDER BY y",
         "Column 'y' in ORDER BY must be listed in GROUP BY or used inside an aggregate function"},
        {"SELECT *, COUNT(*) FROM t GROUP BY id",
         "SELECT * cannot be combined with GROUP BY or aggregate functions; list the grouped columns"},
        // Text against numbers, single values against arrays.
        {"SELECT id FROM t WHERE x = @p char[4]",
         "Comparison (x = @p Char) mixes text and a number; compare text with text and numbers with numbers"},
        {"SELECT id FROM t WHERE s > 5",
         "Comparison (s > 5) mixes text and a number; compare text with text and numbers with numbers"},
        {"SELECT id FROM t WHERE 5 <= s",
         "Comparison (5 <= s) mixes text and a number; compare text with text and numbers with numbers"},
        {"SELECT t.id FROM t JOIN u ON u.x = t.s",
         "Comparison (u.x = t.s) mixes text and a number; compare text with text and numbers with numbers"},
        {"SELECT x FROM t GROUP BY x HAVING MAX(s) = 1",
         "Comparison (MAX(s) = 1) mixes text and a number; compare text with text and numbers with numbers"},
        {"DELETE FROM t WHERE s = @n uint32",
         "Comparison (s = @n UInt32) mixes text and a number; compare text with text and numbers with numbers"},
        {"SELECT id FROM t WHERE id = @ids uint32[3]",
         "Comparison (id = @ids UInt32) compares a single value with the array parameter @ids; IN lists and array "
         "membership are not supported, write the alternatives with OR"},
        {"SELECT id FROM t WHERE x LIKE \"1%\"", "LIKE needs text on both sides: (x LIKE \"1%\")"},
        // Names with two meanings.
        {"SELECT y AS x FROM t GROUP BY x",
         "'x' in GROUP BY names both a result column (AS x) and a table column; rename the alias or qualify the "
         "column"},
        {"SELECT x AS k, y AS k FROM t ORDER BY k",
         "'k' in ORDER BY is ambiguous: several result columns are named 'k'"},
        {"SELECT id AS k, x AS k FROM t UNION SELECT id, y FROM t ORDER BY k",
         "ORDER BY 'k' of a UNION is ambiguous: several result columns of the first SELECT match it"},
        {"SELECT id, x FROM t UNION SELECT id, y FROM t ORDER BY y",
         "ORDER BY of a UNION must name a result column of the first SELECT"},
        // UNIONs the bounded-memory strategies cannot run.
        {"SELECT id FROM t UNION ALL SELECT id FROM u",
         "UNION is supported only between SELECTs of the same table; 'u' is not 't'"},
        {"SELECT id FROM t UNION SELECT id FROM u ORDER BY id",
         "UNION is supported only between SELECTs of the same table; 'u' is not 't'"},
        {"SELECT t.id FROM t JOIN u ON u.id = t.x UNION ALL SELECT id FROM t",
         "JOIN cannot be used in a SELECT of a UNION"},
        {"SELECT id FROM t UNION ALL SELECT DISTINCT x FROM t",
         "SELECT DISTINCT cannot be used in a UNION; UNION without ALL removes duplicate rows itself"},
        {"SELECT id FROM t UNION SELECT x FROM t GROUP BY x",
         "GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with ORDER BY, are not "
         "supported"},
    };
    // Each case stores the message without the query name; the prefix is added here once for all.
    for (const auto& c : cases) EXPECT_EQ(PlanError(kSchema, c.sql), std::string("Query 'q': ") + c.message) << c.sql;
    // Qualified, the column is meant; as the whole ORDER BY item, the AS name.
    for (const char* ok : {"SELECT x + 1 AS x FROM t GROUP BY t.x", "SELECT x AS x FROM t GROUP BY x ORDER BY x",
                           "SELECT id FROM t WHERE s = @n char", "SELECT id FROM t WHERE x = true",
                           "SELECT id FROM t UNION ALL SELECT x FROM t WHERE y > 2",
                           "SELECT id FROM t UNION ALL SELECT x FROM t GROUP BY x"}) {
        // Each accepted query sits close to a refused one. GROUP BY t.x is qualified, and in x AS
        // x both meanings are the same column. A bare char parameter is text and may meet s, and
        // true may be compared with the number x. GROUP BY inside a UNION ALL passes as long as
        // the chain has no ORDER BY.
        EXPECT_EQ(PlanError(kSchema, ok), "<no error>") << ok;
    }
}
