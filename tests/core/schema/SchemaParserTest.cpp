/*
 * Checks that the schema parser turns text into a list of typed statements and reports bad input
 * with a line number. Valid texts are parsed once, and each statement is cast to its concrete type
 * to read its fields. Invalid texts go through a helper that returns the message, which is
 * compared in full, so a change of wording in the parser has to be made here too. The cases also
 * cover where a statement ends when no semicolon follows, and which names and shapes are refused
 * while parsing.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/schema/SchemaParser.hpp"

using namespace vantorel;

namespace {

// Returns a reference into the statement that the list owns, so the list must outlive it. A wrong
// type throws, which fails the test instead of reading fields of another class.
template <class T>
const T& As(const std::shared_ptr<const SchemaStatement>& s) {
    // Casting a pointer gives null for a wrong type, whereas casting a reference would throw
    // std::bad_cast without the clearer text used below.
    auto p = dynamic_cast<const T*>(s.get());
    if (!p) throw std::runtime_error("unexpected statement type");
    return *p;
}

// Returns the error message, or a fixed text when parsing succeeds. Only SchemaParseException is
// caught, so any other exception fails the calling test.
std::string ParseError(const std::string& text) {
    try {
        SchemaParser::Parse(text);
    } catch (const SchemaParseException& e) {
        return e.what();
    }
    // Matches no expected message, so input that is accepted by mistake shows up as a mismatch.
    return "<no error>";
}

} // namespace

TEST(SchemaParser, EmptyAndSeparatorOnlySchemasHaveNoStatements) {
    EXPECT_TRUE(SchemaParser::Parse("").empty());
    // Semicolons without a statement between them are skipped, as are comments, so neither adds an
    // entry to the list.
    EXPECT_TRUE(SchemaParser::Parse(" ;; -- c\n /* x */ ;").empty());
}

TEST(SchemaParser, CreateTableWithEveryColumnOption) {
    auto list = SchemaParser::Parse(
        "\n"
        "create table T (\n"
        "  Id UINT32 primary key,\n"
        "  name char[16] NOT NULL DEFAULT \"abc\",\n"
        "  tag char,\n"
        "  v int16 RANGE (-1.5, 20) DEFAULT -5,\n"
        "  p uint32 REFERENCES parent(id) ON DELETE SET null UNIQUE on conflict remove_all_duplicates,\n"
        "  blob varbinary(32),\n"
        "  arr uint8[4] default abc,\n"
        ") EXPECT 100 REPLICAS 3 EXPECT 7;\n");
    ASSERT_EQ(list.size(), 1u);
    const auto& t = As<CreateTableStatement>(list[0]);
    EXPECT_EQ(t.Line, 2);
    EXPECT_EQ(t.Name, "T");
    // EXPECT is given twice, first 100 and then 7, and the last one counts. The clauses after the
    // table may come in any order.
    EXPECT_EQ(t.ExpectedRows, 7);
    EXPECT_EQ(t.Replicas, 3);
    ASSERT_EQ(t.Columns.size(), 7u);
    const auto& id = t.Columns[0];
    EXPECT_EQ(id.Name, "Id");
    EXPECT_EQ(id.Type, TovelType::UInt32);
    EXPECT_TRUE(id.IsPrimaryKey);
    // The parser records only what is written: PRIMARY KEY alone does not set NotNull on the
    // column.
    EXPECT_FALSE(id.NotNull);
    const auto& name = t.Columns[1];
    EXPECT_EQ(name.Type, TovelType::Char);
    EXPECT_EQ(name.ArrayLength, 16);
    EXPECT_TRUE(name.NotNull);
    EXPECT_EQ(name.Default, "abc");
    // A char column without a length counts as one character.
    EXPECT_EQ(t.Columns[2].ArrayLength, 1);
    const auto& v = t.Columns[3];
    // Bounds are stored as numbers and may have a fraction even on an integer column, while the
    // default below stays text, with its sign.
    EXPECT_EQ(v.Min, -1.5);
    EXPECT_EQ(v.Max, 20.0);
    EXPECT_EQ(v.Default, "-5");
    const auto& p = t.Columns[4];
    EXPECT_EQ(p.RefTable, "parent");
    EXPECT_EQ(p.RefColumn, "id");
    // SET null is accepted in mixed case, and the options that follow it, UNIQUE and its conflict
    // policy, still belong to the same column.
    EXPECT_EQ(p.OnDelete, OnDeleteAction::SetNull);
    EXPECT_TRUE(p.IsUnique);
    EXPECT_EQ(p.ConflictPolicy, MigrationConflictPolicy::RemoveAllDuplicates);
    EXPECT_EQ(t.Columns[5].Type, TovelType::VarBinary);
    // The size in varbinary(32) is kept in the same field as an array length, so code that reads
    // ArrayLength has to look at the type too.
    EXPECT_EQ(t.Columns[5].ArrayLength, 32);
    EXPECT_EQ(t.Columns[6].ArrayLength, 4);
    // A bare word is accepted as a default and stored just like the quoted text of the name
    // column.
    EXPECT_EQ(t.Columns[6].Default, "abc");
    // The policy is optional and stays empty when it is not written, so later code can tell a
    // missing choice from a made one.
    EXPECT_FALSE(t.Columns[6].ConflictPolicy.has_value());
}

TEST(SchemaParser, TableDefaultsAndTrailingComma) {
    // No semicolon stands between the two tables: the closing parenthesis and the word CREATE are
    // enough to separate them.
    auto list = SchemaParser::Parse("CREATE TABLE t (a uint8, b uint16) CREATE TABLE u (a uint8,)");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(As<CreateTableStatement>(list[0]).Columns.size(), 2u);
    // A table that says nothing gets 2 replicas and an expected row count of 0.
    EXPECT_EQ(As<CreateTableStatement>(list[0]).Replicas, 2);
    EXPECT_EQ(As<CreateTableStatement>(list[0]).ExpectedRows, 0);
    EXPECT_EQ(As<CreateTableStatement>(list[1]).Columns.size(), 1u);
}

TEST(SchemaParser, MissingCommaBetweenColumnsIsAnErrorOnItsLine) {
    EXPECT_EQ(ParseError("CREATE TABLE t (a uint8\n b uint16)"),
              "Line 2: Expected ',' or ')' after column 'a' but got Identifier 'b'");
    EXPECT_EQ(ParseError("CREATE TABLE t (a uint8 NOT NULL b uint16)"),
              "Line 1: Expected ',' or ')' after column 'a' but got Identifier 'b'");
}

TEST(SchemaParser, IndexAlterDropStatements) {
    // Some statements end with a semicolon and others do not, which shows that it is optional for
    // these kinds.
    auto list = SchemaParser::Parse(
        "CREATE INDEX ix ON t (a, b) REPLICAS 3;\n"
        "CREATE UNIQUE INDEX ux ON t (c) ON CONFLICT REMOVE_DUPLICATES REPLICAS 2\n"
        "ALTER TABLE t ADD d uint8 UNIQUE ON CONFLICT REMOVE_DUPLICATES;\n"
        "ALTER TABLE t ALTER v uint16 ON NARROW clamp\n"
        "ALTER TABLE t ALTER w int8[3];\n"
        "ALTER TABLE t DROP COLUMN d\n"
        "ALTER TABLE t EXPECT 50\n"
        "ALTER TABLE t REPLICAS 4;\n"
        "DROP INDEX ix DROP TABLE t\n");
    // Nine lines give ten statements, because the last line holds two DROP statements.
    ASSERT_EQ(list.size(), 10u);
    const auto& ix = As<CreateIndexStatement>(list[0]);
    EXPECT_EQ(ix.Name, "ix");
    EXPECT_EQ(ix.Table, "t");
    EXPECT_EQ(ix.Columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ix.Replicas, 3);
    EXPECT_FALSE(ix.IsUnique);
    const auto& ux = As<CreateIndexStatement>(list[1]);
    EXPECT_TRUE(ux.IsUnique);
    EXPECT_EQ(ux.Replicas, 2);
    // The conflict policy comes before REPLICAS here, and both must be read.
    EXPECT_EQ(ux.ConflictPolicy, MigrationConflictPolicy::RemoveDuplicates);
    EXPECT_EQ(ux.Line, 2);
    const auto& add = As<AlterTableAddColumnStatement>(list[2]);
    EXPECT_EQ(add.Column.Name, "d");
    // The policy is stored on the column, as it is for a column in CREATE TABLE, and not on the
    // ALTER statement.
    EXPECT_EQ(add.Column.ConflictPolicy, MigrationConflictPolicy::RemoveDuplicates);
    const auto& alt = As<AlterTableAlterColumnStatement>(list[3]);
    EXPECT_EQ(alt.NewType, TovelType::UInt16);
    EXPECT_EQ(alt.NarrowPolicy, NarrowingPolicy::Clamp);
    const auto& alt2 = As<AlterTableAlterColumnStatement>(list[4]);
    EXPECT_EQ(alt2.ArrayLength, 3);
    // Without ON NARROW the policy stays empty rather than falling back to one of the three
    // choices.
    EXPECT_FALSE(alt2.NarrowPolicy.has_value());
    EXPECT_EQ(As<DropColumnStatement>(list[5]).Column, "d");
    EXPECT_EQ(As<AlterTableExpectStatement>(list[6]).Value, 50);
    EXPECT_EQ(As<AlterTableReplicasStatement>(list[7]).Value, 4);
    EXPECT_EQ(As<DropIndexStatement>(list[8]).Name, "ix");
    EXPECT_EQ(As<DropTableStatement>(list[9]).Name, "t");
    EXPECT_EQ(list[9]->Line, 9);
}


TEST(SchemaParser, QueryBodiesEndAtNextStatementWordOrSemicolon) {
    // Bodies are rebuilt from their tokens with one space between them, so comments and line
    // breaks vanish. A data statement ends at its semicolon; a query body may also end where the
    // next statement word begins.
    auto list = SchemaParser::Parse(
        "INSERT INTO t VALUES (1) ON MISSING SKIP;\n"
        "update t set a = \"x y\" where b>=2 on missing null;\n"
        "DELETE FROM t;\n"
        "QUERY q1 SELECT o.id -- first\n"
        "  FROM orders o /* c */ WHERE o.id = @id\n"
        "query q2 insert into t values (1); QUERY q3 upsert x;;");
    // The doubled semicolon at the end adds no seventh statement.
    ASSERT_EQ(list.size(), 6u);
    const auto& ins = As<MigrationDataStatement>(list[0]);
    EXPECT_EQ(ins.Kind, QueryKind::Insert);
    // The ON MISSING clause is taken off the body and stored as a policy, so it does not appear in
    // the SQL text.
    EXPECT_EQ(ins.Sql, "INSERT INTO t VALUES ( 1 )");
    EXPECT_EQ(ins.MissingPolicy, ForeignKeyMissingPolicy::Skip);
    const auto& upd = As<MigrationDataStatement>(list[1]);
    EXPECT_EQ(upd.Kind, QueryKind::Update);
    // String quotes are put back around x y, and keywords keep the case they were written in. The
    // lexer has no token for >=, so it comes out as two signs with a space between them.
    EXPECT_EQ(upd.Sql, "update t set a = \"x y\" where b > = 2");
    EXPECT_EQ(upd.MissingPolicy, ForeignKeyMissingPolicy::Null);
    const auto& del = As<MigrationDataStatement>(list[2]);
    EXPECT_EQ(del.Kind, QueryKind::Delete);
    EXPECT_FALSE(del.MissingPolicy.has_value());
    const auto& q1 = As<QueryDefStatement>(list[3]);
    EXPECT_EQ(q1.Name, "q1");
    EXPECT_EQ(q1.Line, 4);
    // The body runs over two lines and has no semicolon; the word query on the next line ends it.
    // The dots and the @ are tokens of their own and so get spaces around them.
    EXPECT_EQ(q1.Sql, "SELECT o . id FROM orders o WHERE o . id = @ id");
    // The word insert inside a query body does not start a data statement, so it stays part of the
    // query.
    EXPECT_EQ(As<QueryDefStatement>(list[4]).Sql, "insert into t values ( 1 )");
    EXPECT_EQ(As<QueryDefStatement>(list[5]).Sql, "upsert x");
    EXPECT_EQ(list[5]->Line, 6);

    // A body that uses one of the four words as a name is cut there.
    EXPECT_EQ(ParseError("QUERY q SELECT drop FROM t"), "Line 1: Unknown DROP target 'FROM'; expected TABLE or INDEX");
}

TEST(SchemaParser, ErrorMessagesCarryTheirLine) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"5", "Line 1: Expected identifier but got IntLiteral '5'"},
        {"\n\nfoo", "Line 3: Unknown statement keyword 'FOO'"},
        {"CREATE VIEW v", "Line 1: Expected TABLE or INDEX after CREATE, got 'VIEW'"},
        {"CREATE TABLE t a uint8)", "Line 1: Expected LeftParen but got Identifier 'a'"},
        {"CREATE TABLE t (a uint8", "Line 1: Expected RightParen but got Eof ''"},
        {"CREATE TABLE t (\n a text)", "Line 2: Unknown type 'text'. Valid types: uint8, int8, uint16, int16, uint32, int32, uint64, int64, float, double, bool, char[N], varbinary(N), and arrays such as uint8[16]"},
        {"CREATE TABLE t (a UINT128)", "Line 1: Unknown type 'uint128'. Valid types: uint8, int8, uint16, int16, uint32, int32, uint64, int64, float, double, bool, char[N], varbinary(N), and arrays such as uint8[16]"},
        {"CREATE TABLE t (a UNIT8)", "Line 1: Unknown type 'unit8'. Valid types: uint8, int8, uint16, int16, uint32, int32, uint64, int64, float, double, bool, char[N], varbinary(N), and arrays such as uint8[16]"},
        {"CREATE TABLE t (\n b varbinary(0))", "Line 2: varbinary size must be positive, got 0"},
        {"CREATE TABLE t (b varbinary(-4))", "Line 1: varbinary size must be positive, got -4"},
        {"CREATE TABLE t (b varbinary)", "Line 1: Expected LeftParen but got RightParen ')'"},
        {"CREATE TABLE t (\n b uint8[-1])", "Line 2: array length must be positive, got -1"},
        {"CREATE TABLE t (b uint8[99999999999])", "Line 1: Invalid integer '99999999999'"},
        {"CREATE TABLE t (b uint8[2.5])", "Line 1: Expected integer literal but got FloatLiteral '2.5'"},
        {"CREATE TABLE t (id uint8 PRIMARY id)", "Line 1: Expected 'KEY' but got 'id'"},
        {"CREATE TABLE t (id uint8 NOT nil)", "Line 1: Expected 'NULL' but got 'nil'"},
        {"CREATE TABLE t (id uint8 DEFAULT (1))", "Line 1: Expected a default value"},
        {"CREATE TABLE t (id uint8 RANGE (a, 2))", "Line 1: Expected number literal but got Identifier 'a'"},
        {"CREATE TABLE t (id uint8 RANGE (1 2))", "Line 1: Expected Comma but got IntLiteral '2'"},
        {"CREATE TABLE t (x uint8 ON CONFLICT REMOVE_DUPLICATES)",
         "Line 1: Expected ',' or ')' after column 'x' but got Identifier 'ON'"},
        {"CREATE TABLE t (x uint8 REFERENCES p(id) ON CONFLICT x)", "Line 1: Expected 'DELETE' but got 'CONFLICT'"},
        {"CREATE TABLE t (x uint8 REFERENCES p(id) ON DELETE\n NOTHING)",
         "Line 2: Expected RESTRICT, CASCADE or SET NULL after ON DELETE, got 'NOTHING'"},
        {"CREATE TABLE t (x uint8 REFERENCES p(id) ON DELETE\n SET\n zero)", "Line 2: Expected NULL after SET, got 'ZERO'"},
        {"CREATE TABLE t (x uint8 UNIQUE ON CONFLICT\n FAIL)",
         "Line 2: ON CONFLICT FAIL is not supported because migrations must be non-failing; use REMOVE_DUPLICATES or "
         "REMOVE_ALL_DUPLICATES"},
        {"CREATE TABLE t (x uint8 UNIQUE ON CONFLICT keep)",
         "Line 1: Unknown conflict policy 'KEEP'; expected REMOVE_DUPLICATES or REMOVE_ALL_DUPLICATES"},
        {"ALTER TABLE t ADD x uint8 ON CONFLICT REMOVE_DUPLICATES", "Line 1: Unknown statement keyword 'ON'"},
        {"CREATE UNIQUE INDEX u ON t (a)\n ON CONFLICT\n FAIL",
         "Line 1: ON CONFLICT FAIL is not supported because migrations must be non-failing; use REMOVE_DUPLICATES or "
         "REMOVE_ALL_DUPLICATES"},
        {"CREATE INDEX i ON t (a) ON CONFLICT REMOVE_DUPLICATES", "Line 1: Unknown statement keyword 'ON'"},
        {"CREATE UNIQUE TABLE t", "Line 1: Expected 'INDEX' but got 'TABLE'"},
        {"CREATE INDEX i FOR t (a)", "Line 1: Expected 'ON' but got 'FOR'"},
        {"CREATE INDEX i ON t (a,)", "Line 1: Expected identifier but got RightParen ')'"},
        {"ALTER t ADD x uint8", "Line 1: Expected 'TABLE' but got 't'"},
        {"ALTER TABLE t DROP c", "Line 1: Expected COLUMN after ALTER TABLE t DROP, got 'C'"},
        {"ALTER TABLE t RENAME x", "Line 1: Unknown ALTER TABLE clause 'RENAME'"},
        {"ALTER TABLE t\n ALTER v uint8 ON NARROW\n FAIL",
         "Line 1: ON NARROW FAIL is not supported because migrations must be non-failing; use CLAMP, WRAP, or NULL"},
        {"ALTER TABLE t ALTER v uint8 ON NARROW round",
         "Line 1: Unknown narrowing policy 'ROUND'; expected CLAMP, WRAP, or NULL"},
        {"ALTER TABLE t EXPECT many", "Line 1: Expected integer literal but got Identifier 'many'"},
        {"DROP VIEW v", "Line 1: Unknown DROP target 'VIEW'; expected TABLE or INDEX"},
        {"QUERY 5", "Line 1: Expected identifier but got IntLiteral '5'"},
        {"INSERT INTO t VALUES (1)\n ON MISSING ignore;", "Line 1: Unknown FK missing policy 'IGNORE'; expected FAIL, "
                                                        "SKIP, or NULL"},
        {"\nINSERT INTO t VALUES (1)\nCREATE TABLE u (id uint8 PRIMARY KEY);",
         "Line 2: INSERT statement has no terminating ';' before the CREATE statement on line 3"},
        {"DELETE FROM t WHERE a = 1\nQUERY q SELECT * FROM t",
         "Line 1: DELETE statement has no terminating ';' before the QUERY statement on line 2"},
        {"UPDATE t SET a = 1\n\n  drop table t;", "Line 1: UPDATE statement has no terminating ';' before the DROP "
                                                  "statement on line 3"},
        {"INSERT INTO t VALUES (1)\nalter table t add x uint8",
         "Line 1: INSERT statement has no terminating ';' before the ALTER statement on line 2"},
    };
    // Each message is compared whole, and the input is printed on a mismatch because many of the
    // texts look alike.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseError(c.text), c.message) << "input: " << c.text;
    }
}

TEST(SchemaParser, DataStatementsMayMentionStatementWordsAsNames) {
    // A column named query or create inside a data statement is not a
    // swallowed statement.
    auto list = SchemaParser::Parse(
        "UPDATE t SET query = 1, create = 2\n"
        "INSERT INTO t (query, drop) VALUES (1, 2)");
    // Without a semicolon after the UPDATE, the INSERT on the next line does not start a statement
    // of its own. Both lines form one body, so the list has a single entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(As<MigrationDataStatement>(list[0]).Sql,
              "UPDATE t SET query = 1 , create = 2 INSERT INTO t ( query , drop ) VALUES ( 1 , 2 )");
}

// Shapes that generated code cannot hold are refused where they are written.
TEST(SchemaParser, RefusesNegativeExpectEmptyArraysRepeatedIndexColumnsAndKeyDefaults) {
    // Index columns are compared without regard to case, so a and A clash, and the message shows
    // the later spelling. EXPECT is refused even when an earlier one was valid. The value
    // -2147483648 is the smallest int32, so it is read as a number and refused for its sign, not
    // as an invalid integer. A default on a key column is refused whichever of the two is written
    // first.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"CREATE TABLE t (id uint8 PRIMARY KEY)\n EXPECT -1", "Line 2: EXPECT must not be negative, got -1"},
        {"CREATE TABLE t (id uint8 PRIMARY KEY) EXPECT 5 EXPECT -5", "Line 1: EXPECT must not be negative, got -5"},
        {"ALTER TABLE t EXPECT -2147483648", "Line 1: EXPECT must not be negative, got -2147483648"},
        {"CREATE TABLE t (\n b uint8[0])", "Line 2: array length must be positive, got 0"},
        {"CREATE TABLE t (b char[0])", "Line 1: array length must be positive, got 0"},
        {"ALTER TABLE t ADD b int32[0]", "Line 1: array length must be positive, got 0"},
        {"ALTER TABLE t ALTER b uint16[0]", "Line 1: array length must be positive, got 0"},
        {"\nCREATE INDEX ix ON t (a, b, A)", "Line 2: Index 'ix' lists column 'A' twice"},
        {"CREATE UNIQUE INDEX ix ON t (a, a)", "Line 1: Index 'ix' lists column 'a' twice"},
        {"CREATE TABLE t (\n id uint8 PRIMARY KEY DEFAULT 1)",
         "Line 2: Column 'id': DEFAULT is not allowed on a PRIMARY KEY column"},
        {"CREATE TABLE t (id uint8 DEFAULT 1 NOT NULL PRIMARY KEY)",
         "Line 1: Column 'id': DEFAULT is not allowed on a PRIMARY KEY column"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.message) << c.text;
    // Zero rows expected, and a char column without a length, stay valid.
    EXPECT_NO_THROW(SchemaParser::Parse("CREATE TABLE t (id uint8 PRIMARY KEY, s char) EXPECT 0"));
}

// Names that C environments define as macros would be rewritten by the
// preprocessor in generated code (a column named linux under -std=gnu17).
TEST(SchemaParser, RefusesNamesThatAreCommonCMacros) {
    // The names are in lower case because the expected message shows each one twice, first as
    // written and then as the macro, and the two agree only when case conversion changes nothing.
    const char* const kNames[] = {"linux", "unix", "i386", "errno", "complex", "imaginary", "assert", "stdin",
                                  "stdout", "stderr", "offsetof", "alignas", "static_assert", "bool", "true", "false"};
    for (const char* name : kNames) {
        const std::string n = name;
        // Puts the name in each place where a schema defines one: table, column in CREATE and in
        // ALTER, index and query. The second item is the word that starts the message. With 16
        // names this gives 80 inputs.
        const std::pair<std::string, std::string> kCases[] = {
            {"CREATE TABLE " + n + " (id uint8 PRIMARY KEY)", "Table"},
            {"CREATE TABLE t (id uint8 PRIMARY KEY,\n " + n + " uint8)", "Column"},
            {"ALTER TABLE t ADD " + n + " uint8", "Column"},
            {"CREATE INDEX " + n + " ON t (a)", "Index"},
            {"QUERY " + n + " SELECT * FROM t", "Query"},
        };
        for (const auto& [text, kind] : kCases) {
            const std::string line = text.find('\n') == std::string::npos ? "Line 1: " : "Line 2: ";
            EXPECT_EQ(ParseError(text),
                      line + kind + " name '" + n + "' cannot be used: '" + n + "' is a macro in common C environments")
                << text;
        }
    }
    // Any case, and through the C name: Linux and LINUX become linux.
    EXPECT_EQ(ParseError("CREATE TABLE t (id uint8 PRIMARY KEY, LINUX uint8)"),
              "Line 1: Column name 'LINUX' cannot be used: 'linux' is a macro in common C environments");
    // The message keeps the spelling of the schema for the name and shows the lower-case form as
    // the macro it would meet.
    EXPECT_EQ(ParseError("QUERY StdErr SELECT * FROM t"),
              "Line 1: Query name 'StdErr' cannot be used: 'stderr' is a macro in common C environments");
    // Names that only contain such a word are fine.
    EXPECT_NO_THROW(SchemaParser::Parse("CREATE TABLE linux_log (id uint8 PRIMARY KEY, errno_value int32, Unix2 uint8)"));
}
