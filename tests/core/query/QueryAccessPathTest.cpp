/*
 * Checks how QueryPlanner reaches the rows of a table: by primary key, through an index or by a
 * full scan. Most tests plan one SELECT against a shared schema and inspect the first TableAccess
 * of the plan, covering its strategy, mode, bound columns, row estimate, order and description.
 * Others call the planner's static cost helpers or build a TableAccess by hand to pin the
 * defaults. The chosen access may only narrow the rows or deliver them in order; it must not lose
 * a matching one.
 */
#include <gtest/gtest.h>

#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// Shared by most tests here, so a new index or EXPECT hint can change the path chosen elsewhere. t
// has no hint and is planned with 256 rows, big with 1000. Column w has no index, which lets the
// index-only cases force a read of the row.
const std::string kSchema =
    "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32 NOT NULL, b int32, c char[16], v uint8, w double);\n"
    "CREATE INDEX ix_ab ON t (a, b);\n"
    "CREATE UNIQUE INDEX ux_c ON t (c);\n"
    "CREATE INDEX ix_v ON t (v);\n"
    "CREATE TABLE big (id uint32 PRIMARY KEY, x uint32, y uint32) EXPECT 1000;\n"
    "CREATE INDEX ix_x ON big (x);\n"
    "CREATE UNIQUE INDEX ux_id ON big (id);\n";

// The reference points into the plan, so the plan has to outlive it; the tests keep each plan in a
// local. at() throws on a bad index instead of reading past the end.
const TableAccess& Access(const QueryPlan& p, size_t i = 0) { return *p.Accesses.at(i); }

} // namespace

TEST(QueryAccessPath, KeyLookupsAndScans) {
    struct Case {
        const char* where;
        ScanStrategy strategy;
        IndexAccessMode mode;
        // Holds equalities and LIKE prefixes only. Range bounds are kept apart, so a = 1 AND b >
        // @b shows just a=1, and v < 9 shows nothing.
        const char* bindings;
        // Starting from 256 rows, an equality divides the estimate by 8 and a range by 4: a = 1
        // gives 32, a = 1 AND b > @b gives 8, v < 9 gives 64. Primary-key and unique lookups count
        // as 1.
        int32_t rows;
        const char* description;
    } cases[] = {
        {"id = @id uint32", ScanStrategy::PrimaryKeyLookup, IndexAccessMode::None, "id=@id UInt32", 1,
         "primary-key lookup on id"},
        {"@id uint32 = id", ScanStrategy::PrimaryKeyLookup, IndexAccessMode::None, "id=@id UInt32", 1,
         "primary-key lookup on id"},
        {"a = @a uint32", ScanStrategy::Index, IndexAccessMode::PrefixScan, "a=@a UInt32", 32,
         "index prefix scan via ix_ab"},
        {"a = 1 AND b > @b int32", ScanStrategy::Index, IndexAccessMode::RangeScan, "a=1", 8,
         "index range scan via ix_ab"},
        {"c = \"k\"", ScanStrategy::Index, IndexAccessMode::UniqueLookup, "c=\"k\"", 1, "unique index lookup via ux_c"},
        {"a = b", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"a = 1 OR id = 2", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"NOT id = 2", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        // The equality removes the bound, whichever comes first.
        {"v >= 5 AND v = 7", ScanStrategy::Index, IndexAccessMode::PrefixScan, "v=7", 32, "index prefix scan via ix_v"},
        {"v = 7 AND v >= 5", ScanStrategy::Index, IndexAccessMode::PrefixScan, "v=7", 32, "index prefix scan via ix_v"},
        {"v < 9", ScanStrategy::Index, IndexAccessMode::RangeScan, "", 64, "index range scan via ix_v"},
        {"9 > v", ScanStrategy::Index, IndexAccessMode::RangeScan, "", 64, "index range scan via ix_v"},
        // Bounds the column type could not hold exactly would skip matching rows.
        {"v < 300", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"v > -1", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"v < 2.5", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"v < @x uint32", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"v < @x int8", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"v < @x uint8", ScanStrategy::Index, IndexAccessMode::RangeScan, "", 64, "index range scan via ix_v"},
        // LIKE narrows a char-array key only by its fixed leading characters.
        {"c LIKE \"12%\"", ScanStrategy::Index, IndexAccessMode::PrefixScan, "c starts \"12\"", 32,
         "index prefix scan via ux_c"},
        {"c LIKE \"1_3\"", ScanStrategy::Index, IndexAccessMode::PrefixScan, "c starts \"1\"", 32,
         "index prefix scan via ux_c"},
        {"c LIKE \"ab%\"", ScanStrategy::Index, IndexAccessMode::PrefixScan, "c starts \"ab\"", 32,
         "index prefix scan via ux_c"},
        {"c LIKE \"%1\"", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"c LIKE @p char[16]", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"\"12%\" LIKE c", ScanStrategy::FullScan, IndexAccessMode::None, "", 256, "full scan"},
        {"c LIKE \"12%\" AND c = \"123\"", ScanStrategy::Index, IndexAccessMode::UniqueLookup, "c=\"123\"", 1,
         "unique index lookup via ux_c"},
    };
    for (const auto& c : cases) {
        QueryPlan p = PlanQuery(kSchema, std::string("SELECT id FROM t WHERE ") + c.where);
        const TableAccess& a = Access(p);
        EXPECT_EQ(a.Strategy, c.strategy) << c.where;
        EXPECT_EQ(a.Mode, c.mode) << c.where;
        EXPECT_EQ(Bindings(a), c.bindings) << c.where;
        EXPECT_EQ(a.EstimatedRows, c.rows) << c.where;
        EXPECT_EQ(a.Description, c.description) << c.where;
        // The access only narrows: the whole WHERE is still applied.
        EXPECT_EQ(Shape(p), "Projection>Filter>Access") << c.where;
        EXPECT_EQ(p.Summary, c.description) << c.where;
    }
}

// The equality on a fixes the first column of ix_ab, which lets both conditions on b become bounds
// of one scan. Strict > gives an exclusive bound and <= an inclusive one.
TEST(QueryAccessPath, RangeBounds) {
    QueryPlan p = PlanQuery(kSchema, "SELECT id FROM t WHERE a = 1 AND b > @lo int32 AND b <= 9");
    const TableAccess& a = Access(p);
    ASSERT_EQ(a.Mode, IndexAccessMode::RangeScan);
    ASSERT_TRUE(a.LowerBound && a.UpperBound);
    EXPECT_EQ(a.LowerBound->Column, "b");
    EXPECT_EQ(ExprText(a.LowerBound->Value), "@lo Int32");
    EXPECT_FALSE(a.LowerBound->Inclusive);
    EXPECT_EQ(ExprText(a.UpperBound->Value), "9");
    EXPECT_TRUE(a.UpperBound->Inclusive);
    EXPECT_EQ(a.Complexity, "O(log N + K)");
    // TableRows keeps the size before filtering, unlike EstimatedRows.
    EXPECT_EQ(a.TableRows, 256);
}

TEST(QueryAccessPath, OrderDelivery) {
    struct Case {
        const char* sql;
        ScanStrategy strategy;
        IndexAccessMode mode;
        bool descending;
        // True when the rows already arrive as ORDER BY asks. With a = 1 fixed, ix_ab yields them
        // by ascending b, so ORDER BY b is met. ORDER BY b DESC keeps the same ascending prefix
        // scan, and the flag is false.
        bool preserves;
        const char* description;
    } cases[] = {
        {"SELECT id FROM t ORDER BY id DESC", ScanStrategy::FullScan, IndexAccessMode::None, true, true,
         "full scan in descending primary-key order"},
        {"SELECT id FROM t ORDER BY t.id", ScanStrategy::FullScan, IndexAccessMode::None, false, true,
         "full scan in primary-key order"},
        {"SELECT id FROM big ORDER BY x LIMIT 10", ScanStrategy::Index, IndexAccessMode::OrderedScan, false, true,
         "index ix_x (ordered scan, preserves ORDER BY)"},
        {"SELECT id FROM big ORDER BY x DESC", ScanStrategy::Index, IndexAccessMode::OrderedScan, true, true,
         "index ix_x (ordered scan (descending), preserves ORDER BY)"},
        {"SELECT id FROM t WHERE a = 1 ORDER BY b", ScanStrategy::Index, IndexAccessMode::PrefixScan, false, true,
         "index prefix scan via ix_ab (preserves ORDER BY)"},
        {"SELECT id FROM t WHERE a = 1 ORDER BY b DESC", ScanStrategy::Index, IndexAccessMode::PrefixScan, false,
         false, "index prefix scan via ix_ab"},
        // Mixed directions match no key.
        {"SELECT id FROM t ORDER BY a, b DESC", ScanStrategy::FullScan, IndexAccessMode::None, false, false,
         "full scan"},
    };
    for (const auto& c : cases) {
        QueryPlan p = PlanQuery(kSchema, c.sql);
        const TableAccess& a = Access(p);
        EXPECT_EQ(a.Strategy, c.strategy) << c.sql;
        EXPECT_EQ(a.Mode, c.mode) << c.sql;
        EXPECT_EQ(a.Descending, c.descending) << c.sql;
        EXPECT_EQ(a.PreservesOrder, c.preserves) << c.sql;
        EXPECT_EQ(a.Description, c.description) << c.sql;
    }
}

// A LIKE prefix spans several names, and n is sorted only within one name. Entries ("41", 9) and
// ("42", 1) are in index order, yet their n values are not ascending.
TEST(QueryAccessPath, LikePrefixNeverClaimsOrder) {
    const std::string schema = "CREATE TABLE s (id uint32 PRIMARY KEY, name char[8], n uint32);\n"
                               "CREATE INDEX ix_nn ON s (name, n);\n";
    QueryPlan p = PlanQuery(schema, "SELECT id FROM s WHERE name LIKE \"4%\" ORDER BY n");
    const TableAccess& a = Access(p);
    EXPECT_EQ(a.Mode, IndexAccessMode::PrefixScan);
    EXPECT_EQ(Bindings(a), "name starts \"4\"");
    EXPECT_FALSE(a.PreservesOrder);
    // A LIKE prefix ends the bound columns: n is not bound behind it.
    QueryPlan q = PlanQuery(schema, "SELECT id FROM s WHERE name LIKE \"4%\" AND n = 3");
    EXPECT_EQ(Bindings(Access(q)), "name starts \"4\"");
    // The prefix is cut to the column's length.
    QueryPlan r = PlanQuery(schema, "SELECT id FROM s WHERE name LIKE \"1234567890%\"");
    EXPECT_EQ(Bindings(Access(r)), "name starts \"12345678\"");
}

TEST(QueryAccessPath, CostHelpers) {
    // Estimates never drop below one row: 256 / 8 = 32 and 32 / 4 = 8, but an empty table or 5
    // rows under three equalities and three ranges still give 1.
    EXPECT_EQ(QueryPlanner::EstimateFilteredRows(256, 1, 0), 32);
    EXPECT_EQ(QueryPlanner::EstimateFilteredRows(256, 1, 1), 8);
    EXPECT_EQ(QueryPlanner::EstimateFilteredRows(0, 0, 0), 1);
    EXPECT_EQ(QueryPlanner::EstimateFilteredRows(5, 3, 3), 1);
    auto lit = [](const char* t) { return std::make_shared<LiteralExpr>(t); };
    // Blanks around the number are ignored. Zero is refused, and so is 3000000000, which exceeds
    // the int32_t maximum of 2147483647.
    EXPECT_EQ(QueryPlanner::TryParseLimit(lit(" 10 ")), 10);
    EXPECT_EQ(QueryPlanner::TryParseLimit(lit("0")), std::nullopt);
    EXPECT_EQ(QueryPlanner::TryParseLimit(lit("3000000000")), std::nullopt);
    // Without a limit expression the input row count is used, raised here from 0 to 1. A literal
    // is taken as it is, while a parameter has no value yet and gives 12 for 100 rows, which is
    // 100 / 8 cut down.
    EXPECT_EQ(QueryPlanner::EstimateLimitRows(nullptr, 0), 1);
    EXPECT_EQ(QueryPlanner::EstimateLimitRows(lit("7"), 100), 7);
    auto param = std::make_shared<QueryParamExpr>("n", TovelType::UInt32, 0);
    EXPECT_EQ(QueryPlanner::EstimateLimitRows(param, 100), 12);
    // The prefix ends at the first % or _, or at the given length. A pattern without wildcards is
    // returned whole, and letter case is kept.
    EXPECT_EQ(QueryPlanner::LikeNarrowingPrefix("12_%", 16), "12");
    EXPECT_EQ(QueryPlanner::LikeNarrowingPrefix("-x", 16), "-x");
    EXPECT_EQ(QueryPlanner::LikeNarrowingPrefix("Ab%c", 16), "Ab");
    EXPECT_EQ(QueryPlanner::LikeNarrowingPrefix("abcdef%", 4), "abcd");
}

TEST(QueryAccessPath, TieBetweenFullScanAndIndexGoesToIndex) {
    // T = 5, a prefix scan with R = 1 costs 5 like the full scan.
    QueryPlan p = PlanQuery("CREATE TABLE t (id uint32 PRIMARY KEY, a uint32) EXPECT 5;\nCREATE INDEX ix ON t (a);\n",
                            "SELECT id FROM t WHERE a = 1");
    // 5 / 8 is less than one row, so the estimate for a = 1 is raised to R = 1.
    EXPECT_EQ(Access(p).Mode, IndexAccessMode::PrefixScan);
}

TEST(QueryAccessPath, AccessDefaults) {
    // A table with an expected row count of 0 falls back to 256 for both row figures.
    auto table = std::make_shared<const TableDef>(TableDef{"t", {}, {}, 0, 2});
    TableAccess full(table, std::nullopt, ScanStrategy::FullScan, nullptr, IndexAccessMode::None, {}, std::nullopt,
                     std::nullopt, true);
    EXPECT_EQ(full.EstimatedRows, 256);
    EXPECT_EQ(full.TableRows, 256);
    EXPECT_EQ(full.Description, "full scan");
    EXPECT_EQ(full.Complexity, "O(N)");
    IndexDef ix{"ix", "t", {"a"}, 1, false, std::nullopt};
    // Naming an index is not enough to count as a probe: with mode None the access is a plain scan
    // of ix. A unique lookup is both a lookup and a probe.
    TableAccess none(table, std::string("x"), ScanStrategy::Index, &ix, IndexAccessMode::None);
    EXPECT_EQ(none.Description, "index ix (scan)");
    EXPECT_EQ(none.Complexity, "O(log N + K)");
    EXPECT_EQ(none.ReferenceName(), "x");
    EXPECT_FALSE(none.UsesIndexProbe());
    TableAccess lookup(table, std::nullopt, ScanStrategy::Index, &ix, IndexAccessMode::UniqueLookup);
    EXPECT_TRUE(lookup.UsesIndexLookup());
    EXPECT_TRUE(lookup.UsesIndexProbe());
    EXPECT_EQ(lookup.Description, "index ix (unique lookup)");
}

// An index scan is read index-only exactly when the query reads nothing of
// the table but the index's key columns and the primary key.
TEST(QueryAccessPath, IndexOnlyWhenTheEntryHoldsEveryColumnRead) {
    struct Case {
        const char* sql;
        bool indexOnly;
    };
    // Every clause counts, not just the SELECT list. HAVING MIN(b) stays within ix_ab, while
    // HAVING MAX(v), ORDER BY v and a filter on w need the row itself. In the fourth case x is an
    // alias of v, so ix_v suffices. The UNION ALL case reads only id and a and is still not
    // index-only.
    const Case cases[] = {
        {"SELECT COUNT(*) FROM t WHERE a = 1", true},
        {"SELECT id, b FROM t WHERE a = 1 AND b > 0", true},
        {"SELECT a, COUNT(*), MAX(id) FROM t WHERE a > 2 GROUP BY a HAVING MIN(b) IS NULL", true},
        {"SELECT v AS x FROM t WHERE v > 3 ORDER BY x DESC LIMIT 2", true},
        {"SELECT c, id FROM t ORDER BY c", true},
        {"SELECT * FROM t WHERE a = 1", false},
        {"SELECT COUNT(w) FROM t WHERE a = 1", false},
        {"SELECT id FROM t WHERE a = 1 AND w > 0", false},
        {"SELECT a, COUNT(*) FROM t WHERE a > 2 GROUP BY a HAVING MAX(v) > 1", false},
        {"SELECT id FROM t WHERE a = 1 ORDER BY v", false},
        {"SELECT id FROM t WHERE a = 1 UNION ALL SELECT id FROM t WHERE a = 2", false},
        {"SELECT id FROM t WHERE c = \"x\"", false}, // a lookup fetches its one row anyway
        {"SELECT id FROM t", false},
    };
    for (const auto& c : cases) {
        QueryPlan p = PlanQuery(kSchema, c.sql);
        EXPECT_EQ(Access(p).IndexOnly, c.indexOnly) << c.sql << ": " << Access(p).Description;
    }
    // A floating key is never decoded from the entry (its key folds NaN into NULL).
    QueryPlan f = PlanQuery("CREATE TABLE f (id uint32 PRIMARY KEY, x double);\nCREATE INDEX ix_x ON f (x);\n",
                            "SELECT COUNT(*) FROM f WHERE x > 0");
    // Shows that the index is really scanned, so the false below comes from the key type and not
    // from a full scan.
    EXPECT_EQ(Access(f).Mode, IndexAccessMode::RangeScan);
    EXPECT_FALSE(Access(f).IndexOnly);
}
