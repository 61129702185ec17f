/*
 * Replays schema scripts into a SchemaModel and checks the state they leave: table, index and
 * column order, version counts, query kinds and exact error texts. Most tests pass a script to
 * SchemaModel::Build and inspect the model, or flatten it to a comma-separated name list so that
 * one string shows content and order together. Scripts meant to fail go through BuildError, which
 * turns the two schema exceptions into text. The prefix test instead parses once and replays
 * growing parts of the statement list, and the lookup test fills a registry by hand.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/schema/SchemaParser.hpp"
#include "core/schema/SchemaReplay.hpp"

using namespace vantorel;

namespace {

// Names are joined in vector order, so comparing the result also pins the slot each table
// occupies. The comma is added once s has content, which avoids a leading separator.
std::string TableNames(const SchemaModel& m) {
    std::string s;
    for (const auto& t : m.Tables) s += (s.empty() ? "" : ",") + t.Name;
    return s;
}

std::string IndexNames(const TableDef& t) {
    std::string s;
    for (const auto& ix : t.Indexes) s += (s.empty() ? "" : ",") + ix.Name;
    return s;
}

// Parse and replay errors come back unchanged, while validation errors get a prefix, so an
// expected text also states which stage refused the script. Other exception types escape and fail
// the calling test.
std::string BuildError(const std::string& text) {
    try {
        SchemaModel::Build(text);
    } catch (const SchemaParseException& e) {
        return e.what();
    } catch (const SchemaValidationException& e) {
        return std::string("validation: ") + e.what();
    }
    return "<no error>";
}

std::string Table(const std::string& name) { return "CREATE TABLE " + name + " (id uint32 PRIMARY KEY);\n"; }

} // namespace

TEST(SchemaReplay, DroppedSlotsAreReusedLastFreedFirst) {
    // a, b and c take slots 0, 1 and 2. Dropping b frees slot 1, which d then fills.
    EXPECT_EQ(TableNames(SchemaModel::Build(Table("a") + Table("b") + Table("c") + "DROP TABLE b;" + Table("d"))),
              "a,d,c");
    // Slot 0 is freed first and slot 2 second. d takes the most recently freed slot, 2, and e gets
    // 0.
    EXPECT_EQ(TableNames(SchemaModel::Build(Table("a") + Table("b") + Table("c") + "DROP TABLE a; DROP TABLE c;" +
                                            Table("d") + Table("e"))),
              "e,b,d");
    // The drop also releases the name: A would otherwise clash with a, since names match without
    // regard to case.
    EXPECT_EQ(TableNames(SchemaModel::Build(Table("a") + "DROP TABLE a;" + Table("A") + Table("b"))), "A,b");
}

TEST(SchemaReplay, NamesMatchWithoutRegardToCase) {
    // Three spellings address one table. The model keeps the spelling from CREATE TABLE, and the
    // later statements do not rename it.
    auto m = SchemaModel::Build(Table("Orders") + "ALTER TABLE orders ADD Qty uint16;\nALTER TABLE ORDERS EXPECT 9;");
    ASSERT_EQ(m.Tables.size(), 1u);
    EXPECT_EQ(m.Tables[0].Name, "Orders");
    EXPECT_EQ(m.Tables[0].Columns.back().Name, "Qty");
    EXPECT_EQ(m.Tables[0].ExpectedRows, 9);
    // The message quotes the name as the failing statement spells it, not as the existing table
    // does.
    EXPECT_EQ(BuildError(Table("Orders") + Table("ORDERS")), "Line 2: Table 'ORDERS' already exists");
    // Simple case mapping beyond ASCII: the name differs only in case.
    EXPECT_EQ(BuildError(Table("\xC3\xA9t\xC3\xA9") + Table("\xC3\x89T\xC3\x89")),
              "Line 2: Table '\\xC3\\x89T\\xC3\\x89' already exists");
}


TEST(SchemaReplay, IndexesAndAutomaticUniqueIndexes) {
    // The index on nosuch is left out without an error. The indexes on (a, d) and (a, b) do not
    // count as cover for a, because their column lists are not exactly (a), so a still gets an
    // automatic index.
    auto m = SchemaModel::Build(
        "CREATE TABLE t (id uint32 PRIMARY KEY UNIQUE, a uint8 UNIQUE ON CONFLICT REMOVE_DUPLICATES, b uint8 UNIQUE,\n"
        "  c uint8 UNIQUE, d uint8 UNIQUE) REPLICAS 3;\n"
        "CREATE INDEX ix_b ON T (B) REPLICAS 2;\n"
        "CREATE INDEX ix_T_C ON t (a, d);\n"
        "CREATE INDEX gone ON nosuch (a);\n"
        "CREATE UNIQUE INDEX ab ON t (a, b) ON CONFLICT REMOVE_ALL_DUPLICATES;\n");
    ASSERT_EQ(m.Tables.size(), 1u);
    const TableDef& t = m.Tables[0];
    // Explicit indexes in registry order, then automatic ones: b is covered by
    // ix_b on exactly (B); c by the name ix_T_C; id is the primary key.
    EXPECT_EQ(IndexNames(t), "ix_b,ix_T_C,ab,IX_t_a,IX_t_d");
    // The index keeps the spelling of its own ON clause, although the table was created as t.
    EXPECT_EQ(t.Indexes[0].TableName, "T");
    EXPECT_EQ(t.Indexes[0].Replicas, 2);
    EXPECT_FALSE(t.Indexes[0].IsUnique);
    EXPECT_EQ(t.Indexes[2].ConflictPolicy, MigrationConflictPolicy::RemoveAllDuplicates);
    const IndexDef& auto_a = t.Indexes[3];
    EXPECT_TRUE(auto_a.IsUnique);
    EXPECT_EQ(auto_a.Columns, std::vector<std::string>{"a"});
    // An automatic index does not take over the table's REPLICAS 3.
    EXPECT_EQ(auto_a.Replicas, 1);
    // The policy comes from the column's ON CONFLICT clause. Column d has no such clause, so its
    // index leaves the policy unset.
    EXPECT_EQ(auto_a.ConflictPolicy, MigrationConflictPolicy::RemoveDuplicates);
    EXPECT_FALSE(t.Indexes[4].ConflictPolicy.has_value());
    EXPECT_EQ(t.Replicas, 3);
    // id is not declared NOT NULL in the script; PRIMARY KEY implies it.
    EXPECT_TRUE(t.Columns[0].NotNull);
}

TEST(SchemaReplay, DropTableRemovesItsIndexesAndFreesTheirNames) {
    // i1, j and i2 take index slots 0, 1 and 2. Dropping t must also remove i2, whose ON clause
    // spells the table T, or creating i2 again would fail as a duplicate.
    auto m = SchemaModel::Build(Table("t") + Table("u") +
                                "CREATE INDEX i1 ON t (id); CREATE INDEX j ON u (id); CREATE INDEX i2 ON T (id);\n"
                                "DROP TABLE t;\n" +
                                Table("t") + "CREATE INDEX i1 ON t (id); CREATE INDEX i2 ON t (id);\n");
    // The new t reuses table slot 0, so it comes before u again.
    ASSERT_EQ(m.Tables.size(), 2u);
    // Freed in increasing order (0 then 2), so i1 reuses 2 and i2 reuses 0.
    EXPECT_EQ(IndexNames(m.Tables[0]), "i2,i1");
    EXPECT_EQ(IndexNames(m.Tables[1]), "j");
}

TEST(SchemaReplay, AlterationsKeepPropertiesAndPosition) {
    // Shrinking v and s needs an ON NARROW policy, while widening w from int16 to int32 must go
    // without one.
    auto m = SchemaModel::Build(
        "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32 DEFAULT 7 RANGE (0, 100), w int16, s char[8]);\n"
        "ALTER TABLE t ALTER v uint16 ON NARROW CLAMP;\n"
        "ALTER TABLE t ALTER w int32;\n"
        "ALTER TABLE t ALTER s char[4] ON NARROW WRAP;\n"
        "ALTER TABLE t DROP COLUMN W;\n"
        "ALTER TABLE t ADD z uint8 NOT NULL;\n"
        "ALTER TABLE t REPLICAS 4;\n");
    const TableDef& t = m.Tables[0];
    // Four columns, minus w, plus z. Dropping w moves s from position 3 to 2, and z is appended
    // after it.
    ASSERT_EQ(t.Columns.size(), 4u);
    EXPECT_EQ(t.Columns[1].Name, "v");
    EXPECT_EQ(t.Columns[1].Type, TovelType::UInt16);
    // The ALTER names just a type and a policy, so the default and range given at creation must
    // survive the change.
    EXPECT_EQ(t.Columns[1].DefaultValue, "7");
    EXPECT_EQ(t.Columns[1].Max, 100.0);
    EXPECT_EQ(t.Columns[2].Name, "s");
    EXPECT_EQ(t.Columns[2].ArrayLength, 4);
    EXPECT_EQ(t.Columns[3].Name, "z");
    EXPECT_TRUE(t.Columns[3].NotNull);
    EXPECT_EQ(t.Replicas, 4);
    // One CREATE and six ALTER statements: each replayed statement raises the version by one.
    EXPECT_EQ(m.Version, 7);
}

TEST(SchemaReplay, VersionQueriesAndKinds) {
    // A query body ends at a semicolon or at the next QUERY keyword, so q3 to q6 can share a line
    // without separators.
    auto m = SchemaModel::Build(Table("a") + Table("b") + Table("c") + "INSERT INTO a VALUES (1);\n" +
                                "QUERY q1 SELECT * FROM a;\nQUERY q2\n  insert into b values (@x);\n"
                                "QUERY q3 Upsert INTO c VALUES (1) QUERY q4 update a set id = 1 QUERY q5 DELETE FROM a"
                                " QUERY q6 updates");
    // Three tables and one INSERT make 4; the six queries do not raise the version.
    EXPECT_EQ(m.Version, 4);
    ASSERT_EQ(m.Queries.size(), 6u);
    EXPECT_EQ(m.Queries[0].Kind, QueryKind::Select);
    EXPECT_EQ(m.Queries[0].LineNumber, 5);
    EXPECT_EQ(m.Queries[0].Sql, "SELECT * FROM a");
    EXPECT_EQ(m.Queries[1].Kind, QueryKind::Insert);
    EXPECT_EQ(m.Queries[1].LineNumber, 6);
    EXPECT_EQ(m.Queries[2].Kind, QueryKind::Upsert);
    EXPECT_EQ(m.Queries[3].Kind, QueryKind::Update);
    EXPECT_EQ(m.Queries[4].Kind, QueryKind::Delete);
    // The verb is compared as a whole word: "updates" is not UPDATE, so the query is classed as
    // Select.
    EXPECT_EQ(m.Queries[5].Kind, QueryKind::Select);
    EXPECT_TRUE(m.Queries[0].Params.empty());
}

TEST(SchemaReplay, PrefixReplayGivesEveryEarlierVersion) {
    auto statements = SchemaParser::Parse(Table("a") + Table("b") + "DROP TABLE a;\n" + Table("c") +
                                          "ALTER TABLE b ADD x uint8;\n");
    // Entry n is the table list after the first n statements, hence six entries for five
    // statements. At n = 4, c takes the slot a left, giving "c,b"; the last statement adds a
    // column and leaves the names alone.
    const char* expected[] = {"", "a", "a,b", "b", "c,b", "c,b"};
    for (size_t n = 0; n <= statements.size(); ++n) {
        auto m = SchemaModel::BuildFromStatements(statements, n);
        EXPECT_EQ(TableNames(m), expected[n]) << n;
        EXPECT_EQ(m.Version, static_cast<int32_t>(n));
    }
    // A count past the end replays the whole list instead of failing.
    EXPECT_EQ(SchemaModel::BuildFromStatements(statements, 99).Version, 5);
    // Tables[1] is b, whose second column arrives with the fifth statement.
    EXPECT_EQ(SchemaModel::BuildFromStatements(statements, 4).Tables[1].Columns.size(), 1u);
    EXPECT_EQ(SchemaModel::BuildFromStatements(statements, 5).Tables[1].Columns.size(), 2u);
}

TEST(SchemaReplay, GetTableFindsOrFails) {
    SchemaModel::TableRegistry registry;
    SchemaModel::MutableTableState state;
    state.Name = "Orders";
    registry.Add(state.Name, state);
    // The last argument is the line to report if the lookup fails; it plays no part in finding the
    // table.
    EXPECT_EQ(SchemaModel::GetTable(registry, "ORDERS", 3).Name, "Orders");
    try {
        SchemaModel::GetTable(registry, "items", 7);
        // Reached only if the lookup did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE();
    } catch (const SchemaParseException& e) {
        EXPECT_EQ(std::string(e.what()), "Line 7: Table 'items' does not exist");
        EXPECT_EQ(e.Line, 7);
    }
}

TEST(SchemaReplay, ErrorMessagesNameTheStatementLine) {
    const std::string base = "CREATE TABLE Tab (id uint32 PRIMARY KEY, v uint32 NOT NULL, w int16, b bool, "
                             "vb varbinary(8), c char[4]);\n";  // line 1
    // Column errors quote the column as the failing statement spells it, but the table as it was
    // created. An index on the unknown column zz is accepted during replay, so dropping ZZ reports
    // the index first and not the missing column. Shortening char[4] to char[2] counts as
    // narrowing, like uint32 to uint16.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {base + "QUERY q SELECT 1\nCREATE TABLE x (id uint8 PRIMARY KEY)",
         "Line 3: QUERY definitions must appear at the end of the schema file."},
        {base + "QUERY q SELECT 1;\nINSERT INTO x VALUES (1);",
         "Line 3: QUERY definitions must appear at the end of the schema file."},
        {base + "ALTER TABLE nope ADD x uint8", "Line 2: Table 'nope' does not exist"},
        {base + "ALTER TABLE tab ADD V uint8", "Line 2: Column 'V' already exists in table 'Tab'"},
        {base + "ALTER TABLE nope EXPECT 3", "Line 2: Table 'nope' does not exist"},
        {base + "ALTER TABLE nope REPLICAS 3", "Line 2: Table 'nope' does not exist"},
        {base + "DROP TABLE nope", "Line 2: Table 'nope' does not exist"},
        {base + "CREATE INDEX ix ON tab (w, C);\nALTER TABLE TAB DROP COLUMN c",
         "Line 3: Cannot drop column 'c' \u2014 it is used in an index"},
        {base + "CREATE INDEX ix ON tab (zz);\nALTER TABLE TAB DROP COLUMN ZZ",
         "Line 3: Cannot drop column 'ZZ' \u2014 it is used in an index"},
        {base + "ALTER TABLE nope DROP COLUMN a", "Line 2: Table 'nope' does not exist"},
        {base + "ALTER TABLE tab DROP COLUMN zz", "Line 2: Column 'zz' does not exist in table 'Tab'"},
        {base + "ALTER TABLE tab DROP COLUMN ID", "Line 2: Cannot drop PRIMARY KEY column 'ID'"},
        {base + "ALTER TABLE tab ALTER zz uint8", "Line 2: Column 'zz' does not exist in table 'Tab'"},
        {base + "ALTER TABLE tab ALTER Id uint64", "Line 2: Cannot change type of PRIMARY KEY column 'Id'"},
        {base + "ALTER TABLE tab ALTER vb uint8[8]",
         "Line 2: Cannot change between varbinary and other column types for column 'vb'"},
        {base + "ALTER TABLE tab ALTER w varbinary(8)",
         "Line 2: Cannot change between varbinary and other column types for column 'w'"},
        {base + "ALTER TABLE tab ALTER b uint8", "Line 2: Bool column type changes are not supported for column 'b'"},
        {base + "ALTER TABLE tab ALTER w bool", "Line 2: Bool column type changes are not supported for column 'w'"},
        {base + "ALTER TABLE tab ALTER v uint16",
         "Line 2: Type change for column 'v' is a narrowing conversion \u2014 ON NARROW policy is required"},
        {base + "ALTER TABLE tab ALTER w int32 ON NARROW WRAP",
         "Line 2: Type change for column 'w' is not a narrowing conversion \u2014 ON NARROW is not needed here"},
        {base + "ALTER TABLE tab ALTER v uint16 ON NARROW NULL",
         "Line 2: ON NARROW NULL requires column 'v' to be nullable, but it is declared NOT NULL"},
        {base + "ALTER TABLE tab ALTER c char[2]",
         "Line 2: Type change for column 'c' is a narrowing conversion \u2014 ON NARROW policy is required"},
        {base + "CREATE INDEX ix ON tab (w);\nCREATE INDEX IX ON tab (v)", "Line 3: Index 'IX' already exists"},
        {base + "DROP INDEX ix", "Line 2: Index 'ix' does not exist"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildError(c.text), c.message) << c.text;
    }
}

TEST(SchemaReplay, IndexOnMissingTableLeavesNoTrace) {
    // The index names a table that does not exist by the end of the script, so it reaches neither
    // the model nor an error.
    auto m = SchemaModel::Build(Table("t") + "CREATE INDEX ix ON nosuch (a);");
    ASSERT_EQ(m.Tables.size(), 1u);
    EXPECT_TRUE(m.Tables[0].Indexes.empty());
    // Creating the table later adopts the waiting index, whose column is then checked.
    EXPECT_EQ(BuildError("CREATE INDEX ix ON later (a);\n" + Table("later")),
              "validation: Line 1: Index 'ix' references unknown column 'a' in table 'later'.");
}
