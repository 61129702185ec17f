/*
 * Feeds SQL text to the query planner and checks which error it reports, or that it reports none.
 * The case tables of the first two tests go through PlanError, which adds one query named 'q' to a
 * small schema and hands back the message, so adding a case takes one row of SQL and expected
 * text. Tests that need several queries or real file lines build a SchemaModel themselves and
 * catch the exception. Messages are compared in full, except in the syntax error test, which
 * compares only how they start.
 */
#include <gtest/gtest.h>

#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

const std::string kSchema = "CREATE TABLE pets (id uint32 PRIMARY KEY, name char[16], owner uint32, age uint8);\n"
                            "CREATE TABLE owners (id uint32 PRIMARY KEY, name char[16]);\n";

} // namespace

TEST(QueryPlannerErrors, ResolutionAndValidation) {
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELECT id FROM pet", "Unknown table 'pet'"},
        {"SELECT p.id FROM pets p JOIN animals a ON a.id = p.id", "Unknown table 'animals'"},
        {"SELECT id FROM pets JOIN pets ON id = id", "Duplicate table reference or alias 'pets'"},
        {"SELECT id FROM pets x JOIN owners X ON x.id = X.id", "Duplicate table reference or alias 'X'"},
        {"SELECT x.id FROM pets x JOIN pets y ON x.id = y.owner WHERE age = 1", "Ambiguous column 'age' \xE2\x80\x94 qualify with table alias"},
        {"SELECT name FROM pets JOIN owners ON pets.owner = owners.id",
         "Ambiguous column 'name' \xE2\x80\x94 qualify with table alias"},
        {"SELECT pets.id FROM pets p", "Unknown table alias 'pets'"},
        {"SELECT p.colour FROM pets p", "Column 'colour' not found in table 'pets'"},
        {"SELECT colour FROM PETS", "Column 'colour' not found in any referenced table"},
        {"SELECT id FROM pets WHERE id IN @ids uint32[4]", "IN is not supported by Vantorel query code generation."},
        {"SELECT COUNT((id NOT IN @ids uint32[4])) FROM pets", "NOT IN is not supported by Vantorel query code generation."},
        {"SELECT id FROM pets GROUP BY id HAVING id IN @i uint32[2]", "IN is not supported by Vantorel query code generation."},
        {"UPDATE pets SET age = (age IN @a uint8[2])", "IN is not supported by Vantorel query code generation."},
        {"SELECT p.id FROM pets p JOIN owners o ON o.nope = p.owner", "Column 'nope' not found in table 'owners'"},
        {"INSERT INTO pet (id) VALUES (1)", "Unknown table 'pet'"},
        {"INSERT INTO pets (id, colour) VALUES (1)", "Column 'colour' not found in table 'pets'"},
        {"INSERT INTO pets (id, age) VALUES (1)", "INSERT column count (2) does not match value count (1)"},
        {"UPSERT pets (id) VALUES (1, 2)", "UPSERT column count (1) does not match value count (2)"},
        {"INSERT INTO pets (id, age, AGE) VALUES (1, 2, 3)", "Column 'AGE' is listed more than once"},
        {"UPDATE pets SET colour = 1", "Column 'colour' not found in table 'pets'"},
        {"UPDATE pet SET age = 1", "Unknown table 'pet'"},
        {"DELETE FROM pets WHERE colour = 1", "Column 'colour' not found in any referenced table"},
        {"DELETE FROM pet", "Unknown table 'pet'"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlanError(kSchema, c.sql), std::string("Query 'q': ") + c.message) << c.sql;
    // Names match whatever their case; messages quote the schema's table name.
    EXPECT_EQ(PlanError(kSchema, "SELECT ID, Name FROM PETS WHERE pets.AGE = 3"), "<no error>");
    // Joining a table to itself is accepted once the aliases differ, because duplicates are judged
    // by reference name and not by table.
    EXPECT_EQ(PlanError(kSchema, "SELECT COUNT(*) FROM pets x JOIN pets y ON x.id = y.owner"), "<no error>");
}

// Some rows sit right at the edge of a rule. 18446744073709551616 is 2 to the power of 64, one
// more than an unsigned 64-bit integer can hold, so it is refused as a LIMIT. SELECT * counts as
// its expanded columns: pets gives four and owners two, so their UNION fails. The ON condition of
// o cannot read q, because q is joined later. ORDER BY id + 1 is refused for a UNION even though
// the first SELECT computes that very expression as n.
TEST(QueryPlannerErrors, ShapesWhoseResultWouldDifferFromSql) {
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELECT LOWER(name) FROM pets", "Function 'LOWER' is not supported"},
        {"SELECT id FROM pets WHERE COALESCE(age) = 1", "Function 'COALESCE' takes at least two arguments"},
        {"SELECT id FROM pets WHERE COUNT(*) > 1", "Aggregate function 'COUNT' is not allowed in WHERE"},
        {"SELECT COUNT(*) FROM pets GROUP BY COUNT(*)", "Aggregate function 'COUNT' is not allowed in GROUP BY"},
        {"SELECT SUM(MAX(age)) FROM pets", "Aggregate functions cannot be nested"},
        {"SELECT MIN(age, id) FROM pets", "Aggregate function 'MIN' takes exactly one argument"},
        {"SELECT SUM(*) FROM pets", "'*' is only allowed as the argument of COUNT"},
        {"SELECT COUNT() FROM pets", "Aggregate function 'COUNT' takes exactly one argument"},
        {"SELECT id FROM pets ORDER BY MAX(age)", "Aggregate function 'MAX' is not allowed in ORDER BY of a query without aggregation"},
        {"SELECT id, RANK() + 1 FROM pets ORDER BY id", "Window function 'RANK' must be a whole select item"},
        {"SELECT id FROM pets WHERE ROW_NUMBER() = 1", "Window function 'ROW_NUMBER' must be a whole select item"},
        {"SELECT ROW_NUMBER(id) FROM pets", "Window function 'ROW_NUMBER' takes no arguments"},
        {"SELECT id FROM pets HAVING age > 1", "HAVING needs GROUP BY or an aggregate function"},
        {"SELECT age FROM pets GROUP BY 1", "GROUP BY by column position is not supported; name the column"},
        {"SELECT age FROM pets ORDER BY 1", "ORDER BY by column position is not supported; name the column"},
        {"SELECT id FROM pets LIMIT 18446744073709551616", "LIMIT must be an integer literal of at most 64 bits or an integer parameter"},
        {"SELECT id FROM pets LIMIT 2.5", "LIMIT must be an integer literal of at most 64 bits or an integer parameter"},
        {"SELECT id FROM pets LIMIT age", "LIMIT must be an integer literal of at most 64 bits or an integer parameter"},
        {"SELECT id FROM pets LIMIT @n double", "LIMIT must be an integer literal of at most 64 bits or an integer parameter"},
        {"SELECT p.id FROM pets p RIGHT JOIN owners o ON o.id = p.owner JOIN pets q ON q.id = p.id",
         "RIGHT and FULL joins are supported only as the single JOIN of a query"},
        {"SELECT p.id FROM pets p JOIN owners o ON o.id = p.owner FULL JOIN pets q ON q.id = p.id",
         "RIGHT and FULL joins are supported only as the single JOIN of a query"},
        {"SELECT p.id FROM pets p JOIN owners o ON o.id = q.owner JOIN pets q ON q.id = p.id",
         "The ON condition of 'o' reads 'q', which is joined after it"},
        {"SELECT COUNT(*) FROM pets UNION SELECT id FROM pets",
         "GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with ORDER BY, are not "
         "supported"},
        {"SELECT age FROM pets GROUP BY age UNION ALL SELECT id FROM pets ORDER BY age",
         "GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with ORDER BY, are not "
         "supported"},
        {"SELECT id FROM pets UNION ALL SELECT COUNT(*) FROM pets ORDER BY id",
         "GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with ORDER BY, are not "
         "supported"},
        {"SELECT DISTINCT age FROM pets UNION ALL SELECT id FROM pets",
         "SELECT DISTINCT is not supported in the first SELECT of a UNION ALL"},
        {"SELECT id, RANK() FROM pets UNION SELECT id, id FROM pets",
         "Window functions are not supported in a UNION"},
        {"SELECT id, age FROM pets UNION SELECT id FROM pets",
         "Every SELECT of a UNION must have the same number of result columns"},
        {"SELECT * FROM pets UNION SELECT * FROM owners",
         "Every SELECT of a UNION must have the same number of result columns"},
        {"SELECT id FROM pets UNION SELECT id FROM owner", "Unknown table 'owner'"},
        {"SELECT id FROM pets UNION SELECT id FROM pets ORDER BY age",
         "ORDER BY of a UNION must name a result column of the first SELECT"},
        {"SELECT id + 1 AS n FROM pets UNION SELECT id FROM pets ORDER BY id + 1",
         "ORDER BY of a UNION must name a result column of the first SELECT"},
        {"UPDATE pets SET id = 3 WHERE id = 4", "UPDATE cannot assign the primary-key column 'id'"},
        {"UPDATE pets SET age = 1, AGE = 2", "Column 'AGE' is assigned more than once"},
        {"UPDATE pets SET age = COUNT(*)", "Aggregate function 'COUNT' is not allowed in UPDATE SET"},
        {"DELETE FROM pets WHERE MAX(age) = 1", "Aggregate function 'MAX' is not allowed in WHERE"},
    };
    // SELECTs after the first one of a union are checked as well: one row has its COUNT(*) and
    // another its unknown table 'owner' only in the second SELECT.
    for (const auto& c : cases) EXPECT_EQ(PlanError(kSchema, c.sql), std::string("Query 'q': ") + c.message) << c.sql;
    // The same shapes written the SQL way are accepted.
    for (const char* ok : {"SELECT id FROM pets UNION SELECT owner FROM pets ORDER BY id LIMIT 2",
                           "SELECT * FROM pets UNION SELECT id, name, id, id FROM pets ORDER BY age",
                           "SELECT * FROM pets UNION ALL SELECT id, name, id, id FROM pets WHERE age > 3",
                           "SELECT COALESCE(age, 0) AS a, COUNT(*) FROM pets GROUP BY age ORDER BY COUNT(*)",
                           "SELECT id FROM pets LIMIT 0", "SELECT id FROM pets LIMIT @n int64",
                           "UPDATE pets SET age = (age + 1), owner = @o uint32 WHERE id = @id uint32",
                           // Every SET value reads the row as it was: a swap.
                           "UPDATE pets SET age = owner, owner = age",
                           "SELECT p.id FROM pets p RIGHT JOIN owners o ON o.id = p.owner",
                           "SELECT p.id FROM pets p LEFT JOIN owners o ON o.id = p.owner JOIN owners q ON q.id = p.id"}) {
        // These stay just inside the rules tested above: LIMIT 0 is a valid limit, a RIGHT JOIN is
        // fine as the only join, a LEFT JOIN may be followed by another join, and COUNT(*) may
        // stand in ORDER BY because that query groups. The list id, name, id, id matches the four
        // columns that * gives for pets.
        EXPECT_EQ(PlanError(kSchema, ok), "<no error>") << ok;
    }
}

// The last argument of PlanError is the line stored in the query definition, which ends up as a
// 'Line N: ' prefix ahead of the query name. The SQL texts here have no line breaks, so the line
// of the statement and that of a failing token are the same.
TEST(QueryPlannerErrors, LineOfTheQueryStatement) {
    EXPECT_EQ(PlanError(kSchema, "SELECT id FROM pet", 12), "Line 12: Query 'q': Unknown table 'pet'");
    EXPECT_EQ(PlanError(kSchema, "SELECT id FROM pets LIMIT 1 OFFSET 2", 7), "Line 7: Query 'q': OFFSET is not supported");
    EXPECT_EQ(PlanError(kSchema, "SELECT id FROM pet", 0), "Query 'q': Unknown table 'pet'");
    EXPECT_EQ(PlanError(kSchema, "SELECT id FROM pets WHERE a = 1 #", 3),
              "Line 3: Query 'q': Unexpected character '#'");
    // The prefix is removed only if the query name matches exactly, case included; for 'q', a
    // message about 'Q' comes back unchanged.
    EXPECT_EQ(QueryPlanner::StripQueryPrefix("q", "Query 'q': x"), "x");
    EXPECT_EQ(QueryPlanner::StripQueryPrefix("q", "Query 'Q': x"), "Query 'Q': x");

    // The first failing query stops planning, whatever follows.
    SchemaModel model = SchemaModel::Build(kSchema);
    // The last field is the line of the statement. Giving the three queries different lines lets
    // the error show which of them stopped the run.
    model.Queries.push_back(QueryDef{"good", "SELECT id FROM pets", {}, {}, 3});
    model.Queries.push_back(QueryDef{"bad", "SELECT id FROM nope", {}, {}, 4});
    // SELEC cannot be parsed, so this entry would fail with a different message. Getting the one
    // for 'bad' shows that later queries are not even parsed before an earlier one is planned.
    model.Queries.push_back(QueryDef{"worse", "SELEC", {}, {}, 5});
    try {
        QueryPlanner::Plan(model);
        // Reached only if Plan returns normally; FAIL records the failure and leaves the test.
        FAIL();
    } catch (const QueryPlanException& e) {
        EXPECT_STREQ(e.what(), "Line 4: Query 'bad': Unknown table 'nope'");
        // The exception carries the bare query name as well, so nobody has to cut it out of the
        // message.
        EXPECT_EQ(e.QueryName, "bad");
    }
}

// Here the queries come from QUERY statements read by SchemaModel::Build and are not pushed by
// hand, so their names and lines are derived from the text.
TEST(QueryPlannerErrors, SchemaQueriesPlanInFileOrder) {
    SchemaModel model = SchemaModel::Build(kSchema + "QUERY by_owner SELECT id FROM pets WHERE owner = @o uint32;\n"
                                                     "QUERY rm DELETE FROM pets WHERE id = @id uint32;\n");
    auto plans = QueryPlanner::Plan(model);
    // This has to be an ASSERT: with fewer than two plans, the indexing below would run past the
    // end of the vector.
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].QueryName, "by_owner");
    EXPECT_EQ(plans[1].Kind, QueryKind::Delete);
    // A schema without queries is no error and gives an empty list of plans.
    EXPECT_TRUE(QueryPlanner::Plan(SchemaModel::Build(kSchema)).empty());
    SchemaModel bad = SchemaModel::Build(kSchema + "\n\nQUERY by_owner SELECT id FROM pets x JOIN pets ON 1 = 1;\n");
    try {
        QueryPlanner::Plan(bad);
        FAIL();
    } catch (const QueryPlanException& e) {
        EXPECT_STREQ(e.what(), "Line 5: Query 'by_owner': Ambiguous column 'id' \xE2\x80\x94 qualify with table alias");
    }
}

// A syntax error names the schema file line of the token where parsing
// failed, not the line of its QUERY statement; the end of the text stands on
// the line of the query's last token.
TEST(QueryPlannerErrors, SyntaxErrorsNameTheLineOfTheFailingToken) {
    struct Case {
        const char* queries;
        const char* message;
    } cases[] = {
        {"QUERY q\n  SELECT id\n  FROM pets\n  WHERE age >\n  ORDER BY id;\n",
         "Line 7: Query 'q': Unexpected token Identifier 'BY'"},
        {"QUERY q SELECT id FROM pets\n  WHERE age = 1 LIMIT 2 3;\n", "Line 4: Query 'q': Unexpected token"},
        {"QUERY q SELECT id\n FROM pets WHERE\n\n", "Line 4: Query 'q': Unexpected token Eof '' in expression"},
        {"QUERY q SELECT id FROM pets;\nQUERY r SELECT id,\n\n  FROM pets;\n", "Line 6: Query 'r': "},
        // A planning error has no token: the QUERY statement's line.
        {"QUERY q SELECT id\n  FROM pet;\n", "Line 3: Query 'q': Unknown table 'pet'"},
    };
    for (const auto& c : cases) {
        try {
            QueryPlanner::Plan(SchemaModel::Build(kSchema + c.queries));
            // ADD_FAILURE lets the loop go on to the next row, whereas FAIL would end the test
            // here.
            ADD_FAILURE() << c.queries;
        } catch (const VantorelError& e) {
            // Searching backwards from position 0 can match only at the very start, so the result
            // is 0 exactly when the message begins with the expected text. That lets a row leave
            // out the tail of a message, as the one for 'r' does.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.queries << "\n" << e.what();
        }
    }
}
