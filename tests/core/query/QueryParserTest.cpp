/*
 * Checks that QueryParser turns SQL text into the right tree or refuses it with the exact message.
 * Small helpers do the parsing: Select unwraps the statement, WhereText prints a condition,
 * ParseError returns the message of a failed parse. Trees are mostly compared through their
 * printed form, whose parentheses show how operators were grouped. The last tests feed very deep
 * and random input, where the parser must answer with its own exception and not crash.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/query/QueryParser.hpp"

using namespace vantorel;

namespace {

// std::get throws if the text parsed as another kind of statement, and a parse error passes
// straight through, so a wrong result fails the test at once and never reaches the caller as a
// null pointer.
std::shared_ptr<const ParsedSelectQuery> Select(const std::string& sql) {
    return std::get<std::shared_ptr<const ParsedSelectQuery>>(QueryParser::Parse("q", sql));
}

// Returns a marker when the parse succeeds, so a query that should have failed shows up as a plain
// text mismatch. Only QueryParseException is turned into text; other exceptions leave the helper.
// The query name is checked here for every failing case.
std::string ParseError(const std::string& sql) {
    try {
        QueryParser::Parse("q", sql);
    } catch (const QueryParseException& e) {
        EXPECT_EQ(e.QueryName, "q");
        return e.what();
    }
    return "<no error>";
}

// Places the condition in a fixed SELECT, so a case holds nothing but the expression it is about.
std::string WhereText(const std::string& condition) {
    return ExprText(Select("SELECT a FROM t WHERE " + condition)->Where);
}

} // namespace

TEST(QueryParser, ExpressionTextForms) {
    // Operator nodes print in their own parentheses, which makes precedence visible. In a + b * c
    // - d / e % f = 0 the product b * c and the run d / e % f are grouped first, the latter from
    // left to right, then the sum, and the comparison last. BETWEEN leaves no node of its own: x
    // BETWEEN 1 AND 5 becomes x >= 1 AND x <= 5. A parameter prints its type but not its array
    // length.
    struct Case {
        const char* condition;
        const char* text;
    } cases[] = {
        {"u.id = @id uint32 AND name IS NULL", "((u.id = @id UInt32) AND (name IS NULL null))"},
        {"x BETWEEN 1 AND 5", "((x >= 1) AND (x <= 5))"},
        {"NOT flag = true", "(NOT (flag = true))"},
        {"a IS NOT NULL", "(a IS NOT NULL null)"},
        {"s = \"ab\"", "(s = \"ab\")"},
        {"a <> 1 OR a != -2", "((a <> 1) OR (a != -2))"},
        {"a <= 1 and b >= 2.5", "((a <= 1) AND (b >= 2.5))"},
        {"a + b * c - d / e % f = 0", "(((a + (b * c)) - ((d / e) % f)) = 0)"},
        {"(a = 1 OR b = 2) AND c = 3", "(((a = 1) OR (b = 2)) AND (c = 3))"},
        {"name LIKE \"a%\" AND name NOT LIKE @p char[8]", "((name LIKE \"a%\") AND (name NOT LIKE @p Char))"},
        {"a IN @ids uint32[8]", "(a IN @ids UInt32)"},
        {"a NOT IN @ids uint32[8]", "(a NOT IN @ids UInt32)"},
        {"TRUE = False OR x = NuLL", "((true = false) OR (x = null))"},
        {"coalesce(a, 0) = 1", "(COALESCE(a, 0) = 1)"},
        // AND binds tighter than OR, as in SQL.
        {"a = 1 OR b = 2 AND c = 3", "((a = 1) OR ((b = 2) AND (c = 3)))"},
        // NOT applies to one comparison and the condition goes on.
        {"NOT a = 1 AND b = 2", "((NOT (a = 1)) AND (b = 2))"},
        {"NOT NOT a = 1", "(NOT (NOT (a = 1)))"},
        {"a NOT BETWEEN 1 AND 5 OR b = 1", "((NOT ((a >= 1) AND (a <= 5))) OR (b = 1))"},
    };
    for (const auto& c : cases) EXPECT_EQ(WhereText(c.condition), c.text) << c.condition;
}

TEST(QueryParser, SelectClauses) {
    // One lower-case statement carries nearly every clause, so it also shows that keywords ignore
    // case. The table name T keeps its case, while the function name lower is printed as LOWER.
    auto q = Select("select distinct top 5 lower(x), count(*) as n, * from T x join u on x.id = u.id "
                    "where a = 1 group by a, b having count(*) > 1 order by a desc, b asc, c");
    EXPECT_TRUE(q->IsDistinct);
    ASSERT_EQ(q->SelectList.size(), 3u);
    EXPECT_EQ(q->SelectList[0]->ToString(), "LOWER(x)");
    EXPECT_EQ(q->SelectList[1]->ToString(), "COUNT(*) AS n");
    EXPECT_TRUE(q->SelectList[2]->Is<StarExpr>());
    EXPECT_EQ(q->FromTable, "T");
    EXPECT_EQ(q->FromAlias, "x");
    ASSERT_EQ(q->Joins.size(), 1u);
    EXPECT_EQ(q->Joins[0].Type, JoinType::Inner);
    EXPECT_EQ(q->GroupBy.size(), 2u);
    EXPECT_EQ(ExprText(q->Having), "(COUNT(*) > 1)");
    ASSERT_EQ(q->OrderBy.size(), 3u);
    EXPECT_TRUE(q->OrderBy[0].Descending);
    EXPECT_FALSE(q->OrderBy[1].Descending);
    EXPECT_FALSE(q->OrderBy[2].Descending);
    // TOP has no field of its own: its count lands in Limit, the field that LIMIT fills too. A
    // query giving both is refused, as the Errors test shows.
    EXPECT_EQ(ExprText(q->Limit), "5");
    EXPECT_TRUE(q->Unions.empty());
    EXPECT_FALSE(q->UnionDeduplicates);

    // After AS the next word is taken as the alias even if it is a keyword. Without AS, the word
    // where opens the clause and the table has no alias.
    auto aliased = Select("SELECT a FROM t AS where");
    EXPECT_EQ(aliased->FromAlias, "where");
    EXPECT_FALSE(Select("SELECT a FROM t where a = 1")->FromAlias.has_value());
    EXPECT_EQ(ExprText(Select("SELECT TOP (5) a FROM t")->Limit), "5");
    // Words of the grammar are names where no step tests for them.
    EXPECT_EQ(Select("SELECT desc, count FROM order")->FromTable, "order");
}

TEST(QueryParser, JoinKinds) {
    auto q = Select("SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.x RIGHT JOIN c ON 1 = 1 FULL JOIN d ON d.y = a.y "
                    "INNER JOIN e ON e.z = a.z CROSS JOIN f g");
    ASSERT_EQ(q->Joins.size(), 5u);
    EXPECT_EQ(q->Joins[0].Type, JoinType::Left);
    EXPECT_EQ(q->Joins[1].Type, JoinType::Right);
    EXPECT_EQ(q->Joins[2].Type, JoinType::Full);
    EXPECT_EQ(q->Joins[3].Type, JoinType::Inner);
    EXPECT_EQ(q->Joins[4].Type, JoinType::Inner);
    // CROSS JOIN is stored as an inner join whose condition is the literal 1, so code that reads
    // the tree needs no separate join type for it.
    EXPECT_EQ(ExprText(q->Joins[4].Condition), "1");
    EXPECT_EQ(q->Joins[4].Alias, "g");
}

TEST(QueryParser, UnionChainTakesTrailingOrderByAndLimit) {
    // The chain mixes both forms, yet one flag on the head query covers it. That is enough because
    // the plain UNION comes last and removes duplicates from all that precedes it; the opposite
    // order is refused in the Errors test.
    auto q = Select("SELECT a FROM t UNION ALL SELECT a FROM u UNION SELECT a FROM v ORDER BY a LIMIT 3");
    ASSERT_EQ(q->Unions.size(), 2u);
    EXPECT_EQ(q->Unions[0]->FromTable, "u");
    EXPECT_EQ(q->Unions[1]->FromTable, "v");
    EXPECT_TRUE(q->UnionDeduplicates);
    ASSERT_EQ(q->OrderBy.size(), 1u);
    EXPECT_EQ(ExprText(q->OrderBy[0].Expr), "a");
    // The trailing LIMIT limits the whole compound, as in SQL.
    EXPECT_EQ(ExprText(q->Limit), "3");
    // ORDER BY and LIMIT are written right after the SELECT from v but belong to the head query.
    // Left on the branch, they would sort and cut v alone.
    EXPECT_TRUE(q->Unions[1]->OrderBy.empty());
    EXPECT_EQ(q->Unions[1]->Limit, nullptr);
    for (const auto& b : q->Unions) {
        // The chain is flat: the head lists the branches and no branch holds further ones. They
        // carry the same parameters as the head, so a name means one parameter throughout the
        // statement.
        EXPECT_TRUE(b->Unions.empty());
        EXPECT_FALSE(b->UnionDeduplicates);
        EXPECT_EQ(b->Params, q->Params);
    }
    EXPECT_FALSE(Select("SELECT a FROM t UNION ALL SELECT a FROM u")->UnionDeduplicates);
}

TEST(QueryParser, WriteStatements) {
    auto ins = std::get<std::shared_ptr<const ParsedInsertQuery>>(
        QueryParser::Parse("q", "INSERT INTO t (a, b) VALUES (@a uint8, \"x\")"));
    EXPECT_EQ(ins->Table, "t");
    EXPECT_EQ(ins->Columns, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(ins->Values.size(), 2u);
    EXPECT_EQ(ins->Values[1]->ToString(), "\"x\"");
    // Only @a counts as a parameter; the literal \"x\" stays a plain value.
    ASSERT_EQ(ins->ParamList().size(), 1u);

    // Unlike INSERT, UPSERT takes the table name directly, with no INTO.
    auto ups = std::get<std::shared_ptr<const ParsedUpsertQuery>>(QueryParser::Parse("q", "upsert t (a) values (1)"));
    EXPECT_EQ(ups->Columns.size(), 1u);

    // A computed value in SET needs its parentheses, while a parameter with its type may stand
    // bare.
    auto upd = std::get<std::shared_ptr<const ParsedUpdateQuery>>(
        QueryParser::Parse("q", "UPDATE t SET a = (a + 1), b = @b int32 WHERE NOT id = 1 AND c = 2"));
    ASSERT_EQ(upd->Assignments.size(), 2u);
    EXPECT_EQ(upd->Assignments[0].Value->ToString(), "(a + 1)");
    // The WHERE is never cut short.
    EXPECT_EQ(ExprText(upd->Where), "((NOT (id = 1)) AND (c = 2))");

    auto del = std::get<std::shared_ptr<const ParsedDeleteQuery>>(
        QueryParser::Parse("q", "DELETE FROM t WHERE a = 1 OR b = 2 AND c = 3"));
    EXPECT_EQ(ExprText(del->Where), "((a = 1) OR ((b = 2) AND (c = 3)))");
}

TEST(QueryParser, Parameters) {
    // @ID names the same parameter as @id, since names ignore case and the types agree. The five
    // uses thus give four entries, and the first spelling is kept.
    auto q = Select("SELECT a FROM t WHERE a = @id uint32 AND b = @ID uint32 AND c = @s char AND d = @arr uint8[16] "
                    "AND e = @blob varbinary(300)");
    const auto& params = q->ParamList();
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0].Name, "id");
    EXPECT_EQ(params[0].Type, TovelType::UInt32);
    // ArrayLength 0 marks a single value. A char without brackets is text of length 1, brackets
    // give the element count, and varbinary takes its size in parentheses.
    EXPECT_EQ(params[0].ArrayLength, 0);
    EXPECT_EQ(params[1].Name, "s");
    EXPECT_EQ(params[1].ArrayLength, 1);
    EXPECT_EQ(params[2].ArrayLength, 16);
    EXPECT_EQ(params[3].Type, TovelType::VarBinary);
    EXPECT_EQ(params[3].ArrayLength, 300);
}

TEST(QueryParser, Errors) {
    // Array lengths are tried at the edges: 0 is too small, 65536 is one past the limit, and
    // 99999999999 exceeds 32 bits and must get the same message instead of wrapping into range.
    // For parameters, the array length is part of the type, so uint8[2] and uint8[3] conflict, and
    // the message uses the spelling of the second use, @ID. Messages about an expected word quote
    // only the text found; those about an expected symbol also name the token's kind.
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"WITH x AS (SELECT a FROM t) SELECT a FROM x", "CTEs are not supported"},
        {"1 + 2", "Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got ''"},
        {"drop table t", "Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got 'DROP'"},
        {"SELECT a b FROM t", "Expected 'FROM' but got 'b'"},
        {"SELECT a FROM (SELECT a FROM t)", "Subqueries in FROM clauses are not supported"},
        {"SELECT a FROM t JOIN (SELECT a FROM u) ON 1 = 1", "Subqueries in JOIN clauses are not supported"},
        {"SELECT a FROM t WHERE x = (SELECT a FROM u)", "Subqueries are not supported"},
        {"SELECT TOP 5 a FROM t LIMIT 3", "SELECT cannot specify both TOP and LIMIT"},
        {"SELECT LAG(x) FROM t", "Window function 'LAG' is not supported"},
        {"SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", "OVER clauses (including PARTITION BY) are not supported"},
        {"SELECT a FROM t WHERE = 1", "Unexpected token Equals '=' in expression"},
        {"SELECT a FROM t WHERE a =", "Unexpected token Eof '' in expression"},
        {"SELECT a FROM t WHERE a = @p", "Parameter @p must be followed by a type (e.g. uint32), got ''"},
        {"SELECT a FROM t WHERE a = @p foo", "Parameter @p must be followed by a type (e.g. uint32), got 'foo'"},
        {"SELECT a FROM t WHERE a = @p varbinary(x)", "Expected integer for varbinary size"},
        {"SELECT a FROM t WHERE a = @p varbinary(0)", "Invalid varbinary size '0': must be a positive integer"},
        {"SELECT a FROM t WHERE a = @p varbinary[4]", "Expected LeftParen but got LeftBracket '['"},
        {"SELECT a FROM t WHERE a = @p uint8[x]", "Expected integer for array length"},
        {"SELECT a FROM t WHERE a = @p char[0]", "Invalid array length '0': must be between 1 and 65535"},
        {"SELECT a FROM t WHERE a = @p uint8[65536]", "Invalid array length '65536': must be between 1 and 65535"},
        {"SELECT a FROM t WHERE a = @p uint8[99999999999]",
         "Invalid array length '99999999999': must be between 1 and 65535"},
        {"SELECT a FROM t WHERE a = @id uint32 OR b = @id int32", "Parameter '@id' is declared with conflicting types."},
        {"SELECT a FROM t WHERE a = @id uint8[2] OR b = @ID uint8[3]",
         "Parameter '@ID' is declared with conflicting types."},
        {"SELECT a FROM t WHERE x BETWEEN 1 OR 5", "Expected 'AND' but got 'OR'"},
        {"SELECT a FROM t WHERE a IS b", "Expected 'NULL' but got 'b'"},
        {"SELECT a FROM t WHERE a IN (1, 2)", "IN lists are not supported; write the alternatives with OR"},
        {"SELECT COUNT(DISTINCT x) FROM t",
         "COUNT(DISTINCT ...) is not supported; DISTINCT inside a function call has no equivalent here"},
        {"SELECT a FROM t WHERE (a = 1", "Expected RightParen but got Eof ''"},
        {"SELECT t.* FROM t", "'t.*' is not supported; write * for every column or list the columns"},
        {"INSERT t (a) VALUES (1)", "Expected 'INTO' but got 't'"},
        // Nothing the user wrote is dropped.
        {"SELECT a FROM t LIMIT 10 OFFSET 5", "OFFSET is not supported"},
        {"SELECT a FROM t, u", "Comma joins are not supported; use JOIN ... ON"},
        {"SELECT a FROM t x, u", "Comma joins are not supported; use JOIN ... ON"},
        {"SELECT a FROM t CROSS JOIN u, v", "Comma joins are not supported; use JOIN ... ON"},
        {"INSERT INTO t (a) VALUES (1), (2)", "Multi-row VALUES is not supported"},
        {"UPSERT t (a) VALUES (1), (2)", "Multi-row VALUES is not supported"},
        {"UPDATE t SET a = a + 1", "Expressions in SET must be written in parentheses, e.g. SET a = (a + 1)"},
        {"UPDATE t SET a = 1 WHERE b = 1 c", "Unexpected token Identifier 'c' after the end of the query"},
        {"DELETE FROM t WHERE a = b = c", "Unexpected token Equals '=' after the end of the query"},
        {"SELECT a FROM t WHERE a NOT BETWEEN 1", "Expected 'AND' but got ''"},
        {"SELECT a FROM t WHERE a NOT 5", "Expected LIKE, IN or BETWEEN after NOT but got '5'"},
        {"SELECT a FROM t WHERE a = 1 ORDER BY a WHERE b = 1", "Unexpected token Identifier 'WHERE' after the end of the query"},
        {"SELECT a FROM t GROUP a", "Expected 'BY' but got 'a'"},
        // UNION keeps SQL's reading of ORDER BY and LIMIT.
        {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u", "ORDER BY and LIMIT of a UNION must follow its last SELECT"},
        {"SELECT a FROM t LIMIT 1 UNION SELECT a FROM u", "ORDER BY and LIMIT of a UNION must follow its last SELECT"},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY b UNION SELECT a FROM v",
         "ORDER BY and LIMIT of a UNION must follow its last SELECT"},
        {"SELECT TOP 2 a FROM t UNION SELECT a FROM u", "TOP cannot be used with UNION; write LIMIT after the last SELECT"},
        {"SELECT a FROM t UNION SELECT TOP 2 a FROM u", "TOP cannot be used with UNION; write LIMIT after the last SELECT"},
        {"SELECT a FROM t UNION SELECT a FROM u UNION ALL SELECT a FROM v",
         "UNION ALL cannot follow UNION in the same chain; the chain would drop duplicates that UNION ALL keeps"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseError(c.sql), std::string("Query 'q': ") + c.message) << c.sql;
}

// Text that cannot be split into tokens raises the lexer's exception type, so callers of Parse
// must be ready for SchemaParseException as well as QueryParseException.
TEST(QueryParser, LexerErrorsPassThrough) { EXPECT_THROW(QueryParser::Parse("q", "SELECT a FROM t WHERE a = #"), SchemaParseException); }

// Each level of nesting costs stack in a recursive parser or in code that walks the tree, so depth
// has to end in an error. The cases reach it by different routes: parentheses, NOT, a long AND
// chain and nested calls.
TEST(QueryParser, DeepNestingIsRefusedNotOverflowed) {
    std::string open(5000, '('), close(5000, ')');
    EXPECT_EQ(ParseError("SELECT a FROM t WHERE " + open + "a = 1" + close),
              "Query 'q': Expression is nested too deeply");
    std::string nots;
    for (int i = 0; i < 5000; ++i) nots += "NOT ";
    EXPECT_EQ(ParseError("SELECT a FROM t WHERE " + nots + "a = 1"), "Query 'q': Expression is nested too deeply");
    // This text has no parentheses, but every AND adds a binary node on top of the chain, so the
    // tree grows about as deep as the chain is long.
    std::string chain = "a = 1";
    for (int i = 0; i < 3000; ++i) chain += " AND a = 1";
    EXPECT_EQ(ParseError("DELETE FROM t WHERE " + chain), "Query 'q': Expression is nested too deeply");
    std::string calls = "x";
    for (int i = 0; i < 3000; ++i) calls = "COALESCE(" + calls + ", 0)";
    EXPECT_EQ(ParseError("SELECT " + calls + " FROM t"), "Query 'q': Expression is nested too deeply");
    // Starting from t0, the loop adds 64 joins, one more than allowed.
    std::string joins = "SELECT a FROM t0";
    for (int i = 1; i <= 64; ++i) joins += " CROSS JOIN t" + std::to_string(i);
    EXPECT_EQ(ParseError(joins), "Query 'q': A query may have at most 63 JOIN clauses");
    // Ordinary sizes pass.
    std::string ok = "a = 1";
    for (int i = 0; i < 500; ++i) ok += " OR a = 1";
    EXPECT_EQ(ParseError("DELETE FROM t WHERE (" + ok + ")"), "<no error>");
}

// Whatever the tokens, the parser answers with a tree or its own error.
TEST(QueryParser, ArbitraryTokenSequencesNeverCrash) {
    // The pieces include halves of tokens, such as a lone ! or @, besides keywords, names and
    // literals.
    const char* pieces[] = {"SELECT", "FROM", "t", "a", ",", "(", ")", "=", "<", ">", "!", "@", "p", "uint8", "[",
                            "]", "1", "-2", "\"s\"", "AND", "OR", "NOT", "JOIN", "ON", "UNION", "ALL", "ORDER", "BY",
                            "GROUP", "LIMIT", "TOP", "*", "+", "%", "/", ".", "IS", "NULL", "LIKE", "IN", "BETWEEN",
                            "WHERE", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "varbinary", "COUNT"};
    // The fixed seed repeats the same 3000 texts on every run, so a failure can be reproduced.
    // Unsigned arithmetic wraps by definition, and the shift drops the low bits, which repeat
    // quickly in this kind of generator.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        // Odd rounds start with SELECT to get past the choice of statement; even rounds start with
        // whatever is drawn, or are empty when n is 0.
        std::string sql = round % 2 ? "SELECT" : "";
        int n = static_cast<int>(next() % 24);
        for (int i = 0; i < n; ++i) sql += std::string(" ") + pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
        try {
            // Either outcome is fine and the tree is ignored. An exception of another type escapes
            // the loop and fails the test.
            QueryParser::Parse("q", sql);
        } catch (const QueryParseException&) {
        }
    }
}
