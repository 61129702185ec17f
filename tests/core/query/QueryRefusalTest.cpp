#include <gtest/gtest.h>

#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// The columns serve the cases: d is a double for the exponent literals, city is text for the
// quoted word, and qty exists only in items.
const std::string kSchema = "CREATE TABLE orders (id uint32 PRIMARY KEY, total int32, city char[16], d double);\n"
                            "CREATE TABLE items (id uint32 PRIMARY KEY, order_id uint32, qty int32);\n";

} // namespace

// SQL users commonly write constructs this language does not have; each is
// named in SQL words, with the query and its line, instead of the message
// the grammar would give where it trips.
TEST(QueryRefusals, CommonSqlConstructsAreNamed) {
    // Refusal comes before column lookup: total > -qty reads from orders, which has no qty, yet
    // the expected message is about the minus. What follows IN decides its message: plain values
    // lead to the advice to use OR, a SELECT to the one about subqueries. Arithmetic is refused
    // differently by place, since SET accepts it in parentheses while VALUES wants a parameter.
    const struct {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELECT id FROM orders WHERE total IN (1, 2, 3)", "IN lists are not supported; write the alternatives with OR"},
        {"SELECT id FROM orders WHERE total NOT IN (1)", "IN lists are not supported; write the alternatives with OR"},
        {"SELECT id FROM orders WHERE id IN (SELECT order_id FROM items)", "Subqueries are not supported"},
        {"UPDATE orders SET total = total + 1 WHERE id = @id uint32",
         "Expressions in SET must be written in parentheses, e.g. SET total = (total + 1)"},
        {"UPDATE orders SET total = @t int32 * 2", "Expressions in SET must be written in parentheses, e.g. SET total = (total + 1)"},
        {"INSERT INTO orders (id, total) VALUES (@id uint32, @t int32 + 1)",
         "Expressions in VALUES are not supported; pass the computed value as a parameter"},
        {"UPSERT orders (id, total) VALUES (1, 2 * 3)",
         "Expressions in VALUES are not supported; pass the computed value as a parameter"},
        {"SELECT COUNT(DISTINCT city) FROM orders",
         "COUNT(DISTINCT ...) is not supported; DISTINCT inside a function call has no equivalent here"},
        {"SELECT o.* FROM orders o", "'o.*' is not supported; write * for every column or list the columns"},
        {"SELECT CASE WHEN total > 1 THEN 1 ELSE 0 END FROM orders", "CASE expressions are not supported"},
        {"SELECT id FROM orders WHERE CAST(total AS double) > 1.5",
         "CAST is not supported; compare values of the same type"},
        {"SELECT id FROM orders o WHERE EXISTS (SELECT id FROM items i WHERE i.order_id = o.id)",
         "EXISTS and subqueries are not supported"},
        {"SELECT id FROM orders ORDER BY city NULLS LAST", "NULLS FIRST and NULLS LAST are not supported"},
        {"SELECT o.id FROM orders o JOIN items i USING (id)",
         "JOIN ... USING is not supported; write JOIN ... ON with the columns compared, e.g. ON a.id = b.id"},
        {"SELECT id FROM orders WHERE total > -qty", "Unary minus is not supported; write 0 - x, or a negative number as -5"},
        {"SELECT id FROM orders WHERE d > 1e5", "Exponent notation such as 1e5 is not supported; write the number in full"},
        {"SELECT id FROM orders WHERE d < 2.5E10", "Exponent notation such as 1e5 is not supported; write the number in full"},
        {"SELECT id FROM orders WHERE total-1 > 3",
         "'total-1' reads as 'total' followed by the number -1; write a space after the minus: 'total - 1'"},
        {"SELECT total-1 AS t FROM orders",
         "'total-1' reads as 'total' followed by the number -1; write a space after the minus: 'total - 1'"},
    };
    for (const auto& c : cases) {
        // The non-zero line makes the check cover the line prefix as well as the wording.
        EXPECT_EQ(PlanError(kSchema, c.sql, 7), std::string("Line 7: Query 'q': ") + c.message) << c.sql;
    }
    // Malformed text still gets the grammar's own message; the SQL-shaped
    // forms that are supported stay accepted.
    EXPECT_EQ(PlanError(kSchema, "SELECT id FROM orders WHERE", 2),
              "Line 2: Query 'q': Unexpected token Eof '' in expression");
    // Small differences decide here. With spaces, total - 1 is a subtraction, while total-1 is
    // refused because -1 is read as a number. For the same reason > -5 passes, though > -qty does
    // not. The word case inside quotes is only text and must not be taken for a CASE expression.
    for (const char* ok : {"UPDATE orders SET total = (total + 1) WHERE id = @id uint32",
                           "SELECT id FROM orders WHERE total - 1 > 3", "SELECT id FROM orders WHERE total > -5",
                           "SELECT id FROM orders WHERE (total = 1 OR total = 2)",
                           "SELECT id FROM orders WHERE city = \"case\""}) {
        // No line is passed, as an accepted query has no message to carry it.
        EXPECT_EQ(PlanError(kSchema, ok), "<no error>") << ok;
    }
}
