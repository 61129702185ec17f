/*
 * Checks how many rows a query's in-memory buffer gets from the stack budget, and the byte
 * estimates and stack bound that go with it. SQL text is planned against a small schema, the plan
 * is classified by buffer shape, and the sizing code turns budget, fixed bytes and bytes per row
 * into a row count. A refused query gets an error text and a count of 2. Estimates read the count
 * stored in the plan, so tests that compare the two store it first. Expected figures are worked
 * out by hand from the row widths in the schemas.
 */
#include <gtest/gtest.h>

#include "core/budget/BudgetCalculators.hpp"
#include "core/query/QueryPlannerTestUtil.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// t: 100-byte rows (4 + 4 + 92), v not indexed; w: 1000-byte rows.
const std::string kSchema =
    "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32 NOT NULL, pad char[92] NOT NULL) EXPECT 1000;\n"
    "CREATE TABLE w (id uint32 PRIMARY KEY, v uint32 NOT NULL, pad char[992] NOT NULL);\n"
    "CREATE TABLE u (id uint32 PRIMARY KEY, a uint32 NOT NULL, t_id uint32 NOT NULL) EXPECT 300;\n"
    "CREATE INDEX ix_u ON u (t_id);\n";

// Names the queries q0, q1 and so on in input order, so that an error text can be matched to its
// statement.
std::vector<QueryPlan> PlanAll(const std::string& schema, const std::vector<std::string>& sqls) {
    SchemaModel model = SchemaModel::Build(schema);
    int n = 0;
    for (const auto& sql : sqls) model.Queries.push_back(QueryDef{"q" + std::to_string(n++), sql, {}, {}, 0});
    return QueryPlanner::Plan(model);
}

// Holds both results of a sizing call, since the row count is set even when an error is returned.
struct Sized {
    int32_t Rows = 0;
    std::optional<std::string> Error;
};

// Plans one statement, which the error texts call 'q', and sizes it against the given budget in
// bytes.
Sized Size(const std::string& schema, const std::string& sql, int32_t budget) {
    QueryPlan plan = PlanQuery(schema, sql);
    Sized s;
    s.Error = SortBufferCalculator::TryComputeSortBuffer(plan, budget, s.Rows);
    return s;
}

} // namespace

TEST(SortBufferSizing, StreamingAndWriteQueriesKeep256Rows) {
    for (const char* sql : {"SELECT id FROM t WHERE v = 3", "SELECT id FROM t", "INSERT INTO t (id, v) VALUES (1, 2)",
                            "UPDATE t SET v = 1 WHERE id = 2", "DELETE FROM t", "UPSERT t (id, v) VALUES (1, 2)"}) {
        // The count stays at 256 for the tiny budget as well as the large one: these plans keep no
        // row buffer, so the budget has no say and no error can arise.
        for (int32_t budget : {256, 65536}) {
            Sized s = Size(kSchema, sql, budget);
            EXPECT_EQ(s.Rows, 256) << sql;
            EXPECT_FALSE(s.Error) << sql;
        }
    }
}

TEST(SortBufferSizing, TopKWithLiteralLimit) {
    // 10 x 100 + 72 = 1072 fits.
    Sized fits = Size(kSchema, "SELECT TOP 10 id FROM t ORDER BY v", 65536);
    EXPECT_EQ(fits.Rows, 10);
    EXPECT_FALSE(fits.Error);
    // The budget is inclusive: exactly 1072 bytes still hold the ten rows and the 72 bytes of
    // overhead.
    Sized edge = Size(kSchema, "SELECT TOP 10 id FROM t ORDER BY v", 1072);
    EXPECT_EQ(edge.Rows, 10);
    EXPECT_FALSE(edge.Error);
    Sized tooBig = Size(kSchema, "SELECT TOP 10 id FROM t ORDER BY v", 1071);
    // Nine rows would fit, as (1071 - 72) / 100 = 9, but a literal limit is not lowered to what
    // fits. The query is refused and the count drops to 2.
    EXPECT_EQ(tooBig.Rows, 2);
    ASSERT_TRUE(tooBig.Error);
    EXPECT_EQ(*tooBig.Error, "Query 'q': LIMIT 10 \u00D7 100 bytes/row exceeds --max-stack 1071 (overhead 72 bytes). "
                             "Reduce LIMIT or increase --max-stack.");
}

TEST(SortBufferSizing, ParameterLimitIsAMultiPassSort) {
    // A parameter LIMIT never gets a top-K plan: the multi-pass sort sizes it,
    // counting the parameter (4) and the limit field (4):
    // fixed = 4 + 48 + 8 + 81 + 4 = 145, rows = (65536 - 145) / 100.
    QueryPlan plan = PlanQuery(kSchema, "SELECT id FROM t ORDER BY v LIMIT @n uint32");
    // The shape is asserted first because the arithmetic below holds for the multi-pass sort
    // alone; a top-K plan would have other fixed bytes.
    ASSERT_EQ(ClassifyRowBuffer(plan), RowBufferShape::MultiPassSort);
    int32_t rows = 0;
    EXPECT_FALSE(SortBufferCalculator::TryComputeSortBuffer(plan, 65536, rows));
    EXPECT_EQ(rows, 653);
}

TEST(SortBufferSizing, MultiPassSortThatCannotHoldTwoRows) {
    // fixed = 48 + 8 + 81 = 137, rows = 1863 / 1000 = 1.
    Sized s = Size(kSchema, "SELECT id FROM w ORDER BY v", 2000);
    EXPECT_EQ(s.Rows, 2);
    ASSERT_TRUE(s.Error);
    // The suggested budget adds the missing rows to the current one: one row fits and two are
    // needed, so 2000 + (2 - 1) x 1000 = 3000. It is enough but not the smallest that works, which
    // is 2137.
    EXPECT_EQ(*s.Error, "Query 'q' cannot run within the current --max-stack of 2000 bytes: table 'w' has 1000-byte "
                        "rows, which is too wide. Either increase --max-stack to at least 3000, or reduce the row size "
                        "of 'w'.");
    // Exactly two rows fit at 2137.
    Sized two = Size(kSchema, "SELECT id FROM w ORDER BY v", 2137);
    EXPECT_EQ(two.Rows, 2);
    EXPECT_FALSE(two.Error);
    // The fixed part alone over the budget: rows is -1 (rounded down, not
    // towards 0), so the suggestion 100 + 3 x 1000 really holds two rows.
    Sized none = Size(kSchema, "SELECT id FROM w ORDER BY v", 100);
    ASSERT_TRUE(none.Error);
    EXPECT_NE(none.Error->find("at least 3100,"), std::string::npos) << *none.Error;
}

TEST(SortBufferSizing, CheckAndAssign) {
    int32_t rows = 0;
    // Arguments are the query name, the budget, the rows that fit, the bytes per buffered row, the
    // table name, the row width to show in the message, and the count to fill in.
    EXPECT_FALSE(SortBufferCalculator::CheckAndAssign("q", 1000, 7, 10, "t", 10, rows));
    EXPECT_EQ(rows, 7);
    // The two widths differ on purpose of the check: the suggestion uses the buffered 10 bytes,
    // 1000 + (2 + 3) x 10 = 1050, while the text shows the table's 9.
    auto error = SortBufferCalculator::CheckAndAssign("q", 1000, -3, 10, "t", 9, rows);
    EXPECT_EQ(rows, 2);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Query 'q' cannot run within the current --max-stack of 1000 bytes: table 't' has 9-byte rows, "
                      "which is too wide. Either increase --max-stack to at least 1050, or reduce the row size of "
                      "'t'.");
}

TEST(SortBufferSizing, EveryPlanIsSizedAndErrorsComeInPlanOrder) {
    std::vector<QueryPlan> plans = PlanAll(kSchema, {"SELECT id FROM w ORDER BY v", "SELECT id FROM t",
                                                     "SELECT TOP 3 id FROM t ORDER BY v", "SELECT DISTINCT v FROM w"});
    // Writes a row count into each plan and gathers the errors. A refused plan does not stop the
    // ones after it: q0 fails, yet q1 to q3 are still sized.
    auto errors = SortBufferCalculator::ComputeAllSortBuffers(plans, 2000);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Query 'q0' ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("Query 'q3' ", 0), 0u);
    EXPECT_EQ(plans[0].SortBufferRows, 2);
    EXPECT_EQ(plans[1].SortBufferRows, 256);
    // Three rows of 100 bytes plus 72 make 372, well within 2000, so the literal limit is kept as
    // the count.
    EXPECT_EQ(plans[2].SortBufferRows, 3);
    EXPECT_EQ(plans[3].SortBufferRows, 2);
}

// Every shape that keeps a row buffer is sized against the budget: with room
// it takes as many rows as fit, and its iterator estimate never exceeds the
// budget nor falls below the laid-out buffer; with too little it is an error.
TEST(SortBufferSizing, EveryBufferingShapeFitsTheBudget) {
    // Column a of t has no index while v has one, so ordering or grouping by a cannot read rows in
    // index order and has to buffer them. The join columns x and y have no index either, which
    // leads to the hash join.
    const std::string schema =
        "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32, v uint32, k uint32[4] NOT NULL) EXPECT 1000;\n"
        "CREATE INDEX ix_v ON t (v);\n"
        "CREATE TABLE u (id uint32 PRIMARY KEY, a uint32, t_id uint32) EXPECT 300;\n"
        "CREATE TABLE a (id uint32 PRIMARY KEY, x uint32 NOT NULL) EXPECT 100;\n"
        "CREATE TABLE b (id uint32 PRIMARY KEY, y uint32 NOT NULL) EXPECT 50;\n";
    struct Case {
        const char* sql;
        RowBufferShape shape;
    } cases[] = {
        {"SELECT id FROM t ORDER BY a LIMIT 10", RowBufferShape::TopK},
        {"SELECT a.id FROM a JOIN b ON a.x = b.y", RowBufferShape::HashJoin},
        {"SELECT id FROM t ORDER BY a", RowBufferShape::MultiPassSort},
        {"SELECT id, RANK() FROM t ORDER BY a", RowBufferShape::WindowMultiPass},
        {"SELECT id FROM t UNION SELECT a FROM t ORDER BY id", RowBufferShape::UnionOrdered},
        {"SELECT id FROM t UNION ALL SELECT a FROM t ORDER BY id", RowBufferShape::UnionOrdered},
        {"SELECT a FROM t GROUP BY a ORDER BY a", RowBufferShape::GroupByOrdered},
        {"SELECT id FROM t UNION SELECT a FROM t", RowBufferShape::UnionMultiPass},
        {"SELECT a FROM t GROUP BY a", RowBufferShape::GroupByMultiPass},
        {"SELECT t.a, COUNT(*) FROM t JOIN u ON u.t_id = t.id GROUP BY t.a", RowBufferShape::JoinGroupedAggregate},
        {"SELECT a, MAX(k), AVG(v) FROM t GROUP BY a ORDER BY a", RowBufferShape::SortedGroupedAggregate},
        {"SELECT a, COUNT(*) FROM t GROUP BY a", RowBufferShape::GroupedAggregate},
        // Aggregates read only by ORDER BY or HAVING are computed and kept.
        {"SELECT a FROM t GROUP BY a ORDER BY AVG(v)", RowBufferShape::SortedGroupedAggregate},
        {"SELECT a FROM t GROUP BY a HAVING MAX(v) > 1", RowBufferShape::GroupedAggregate},
        {"SELECT DISTINCT a FROM t", RowBufferShape::Materialized},
        {"SELECT u.id FROM t JOIN u ON u.t_id = t.id ORDER BY u.a", RowBufferShape::Materialized},
    };
    for (const auto& c : cases) {
        QueryPlan plan = PlanQuery(schema, c.sql);
        // Stops here if the planner picks another shape; otherwise the case would pass while
        // testing a shape that another row already covers.
        ASSERT_EQ(ClassifyRowBuffer(plan), c.shape) << c.sql;
        auto layout = SortBufferCalculator::DescribeLayout(plan);
        ASSERT_TRUE(layout) << c.sql;
        // The smallest budget must still hold two rows of each shape, and the larger ones show
        // that the count never outgrows the room.
        for (int32_t budget : {4096, 65536, 1 << 20}) {
            int32_t rows = 0;
            EXPECT_FALSE(SortBufferCalculator::TryComputeSortBuffer(plan, budget, rows)) << c.sql;
            EXPECT_GE(rows, 2) << c.sql;
            EXPECT_LE(layout->FixedBytes + layout->PerRowBytes * rows, budget) << c.sql;
            // The estimate is computed from the count stored in the plan, so it has to be set
            // before the call; the planner's own value would make the comparison meaningless.
            plan.SortBufferRows = rows;
            const int64_t estimate = QueryPlanReporting::EstimateIteratorBytes(plan);
            // The estimate covers the whole iterator, the layout just the buffer and its fixed
            // part. The estimate may therefore be larger than the layout, but never larger than
            // the budget.
            EXPECT_GE(estimate, layout->FixedBytes + layout->PerRowBytes * rows) << c.sql;
            EXPECT_LE(estimate, budget) << c.sql;
        }
        int32_t rows = 0;
        // At 100 bytes no shape fits, not even the top-K with its limit of 10, and the count falls
        // back to 2 in each case.
        EXPECT_TRUE(SortBufferCalculator::TryComputeSortBuffer(plan, 100, rows)) << c.sql;
        EXPECT_EQ(rows, 2);
    }
}

// The aggregate row holds the aggregates HAVING and ORDER BY read as well as
// those the select list shows.
TEST(SortBufferSizing, HiddenAggregatesTakeRowBytes) {
    const std::string schema = "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32, v uint64);\n";
    // Use this with buffering queries only: the layout is optional and is read here without a
    // check.
    auto fixed = [&](const char* sql) { return SortBufferCalculator::DescribeLayout(PlanQuery(schema, sql))->FixedBytes; };
    // The two statements differ just in whether the select list shows the aggregate. Equal fixed
    // bytes mean the hidden one is stored too, and that one used in both places is not counted
    // twice.
    EXPECT_EQ(fixed("SELECT a FROM t GROUP BY a ORDER BY AVG(v)"),
              fixed("SELECT a, AVG(v) FROM t GROUP BY a ORDER BY AVG(v)"));
    EXPECT_EQ(fixed("SELECT a FROM t GROUP BY a HAVING MAX(v) > 1"),
              fixed("SELECT a, MAX(v) FROM t GROUP BY a HAVING MAX(v) > 1"));
}

TEST(SortBufferSizing, HashJoinSizesTheInnerSide) {
    const std::string schema = "CREATE TABLE a (id uint32 PRIMARY KEY, x uint32 NOT NULL) EXPECT 100;\n"
                               "CREATE TABLE b (id uint32 PRIMARY KEY, y uint32 NOT NULL, pad char[40] NOT NULL) EXPECT 50;\n";
    QueryPlan plan = PlanQuery(schema, "SELECT a.id FROM a JOIN b ON a.x = b.y");
    ASSERT_TRUE(plan.JoinPlan);
    ASSERT_EQ(plan.JoinPlan->Strategy, JoinStrategy::HashJoin);
    // The side to be buffered is the planner's choice, so the test asks the plan which table is
    // inner rather than relying on the order in the SQL.
    const TableAccess& outer = *plan.Accesses[static_cast<size_t>(plan.JoinPlan->OuterAccessIndex)];
    const TableAccess& inner = *plan.Accesses[static_cast<size_t>(plan.JoinPlan->InnerAccessIndex)];
    auto layout = SortBufferCalculator::DescribeLayout(plan);
    ASSERT_TRUE(layout);
    // Each buffered entry is a full inner row plus 8 bytes. The outer side is read row by row, so
    // a single outer row appears in the fixed part below.
    EXPECT_EQ(layout->PerRowBytes, inner.Table->RowByteSize() + 8);
    EXPECT_EQ(layout->TableName, inner.Table->Name);
    EXPECT_EQ(layout->FixedBytes, budget::AccessStateBytes(outer) + budget::AccessStateBytes(inner) +
                                      outer.Table->RowByteSize() + 83 + budget::LookupPendingBytes(outer) +
                                      budget::LookupPendingBytes(inner));
}

// A group over a join keeps a row of each side in its slot: the buffer is
// sized by slots, not by the outer side's rows (which let a 64 KiB budget
// take thousands of slots and the iterator grow to hundreds of KB).
TEST(SortBufferSizing, JoinGroupsAreSizedBySlots) {
    const std::string schema = "CREATE TABLE o (id uint32 PRIMARY KEY, c uint32) EXPECT 1000;\n"
                               "CREATE TABLE i (id uint32 PRIMARY KEY, o_id uint32, q uint32, pad char[40]) EXPECT 10000;\n";
    QueryPlan plan = PlanQuery(schema, "SELECT o.c, COUNT(*), SUM(i.q) FROM o LEFT JOIN i ON i.o_id = o.id GROUP BY o.c");
    ASSERT_EQ(ClassifyRowBuffer(plan), RowBufferShape::JoinGroupedAggregate);
    auto layout = SortBufferCalculator::DescribeLayout(plan);
    ASSERT_TRUE(layout);
    // Adds up one row of each joined table. A slot must be larger than this sum because it holds
    // both rows and the aggregates as well.
    int64_t rows = 0;
    for (const auto& a : plan.Accesses) rows += a->Table->RowByteSize();
    EXPECT_GT(layout->PerRowBytes, rows);
    int32_t slots = 0;
    ASSERT_FALSE(SortBufferCalculator::TryComputeSortBuffer(plan, 65536, slots));
    // The slot count goes back into the plan so that the estimate describes the iterator at the
    // size just chosen.
    plan.SortBufferRows = slots;
    EXPECT_LE(QueryPlanReporting::EstimateIteratorBytes(plan), 65536);
}

TEST(SortBufferSizing, ValueByteRules) {
    // An array counts every element in the first function, 4 x 4 = 16, but one element in the
    // report variant. Char takes a byte per unit of length in both, and VarBinary adds 8 to its
    // length, 20 + 8 = 28.
    EXPECT_EQ(budget::ValueBytes(TovelType::UInt32, 4), 16);
    EXPECT_EQ(budget::ReportValueBytes(TovelType::UInt32, 4), 4);
    EXPECT_EQ(budget::ValueBytes(TovelType::Char, 16), 16);
    EXPECT_EQ(budget::ReportValueBytes(TovelType::Char, 16), 16);
    EXPECT_EQ(budget::ValueBytes(TovelType::VarBinary, 20), 28);
    EXPECT_EQ(budget::ReportValueBytes(TovelType::VarBinary, 20), 28);
    EXPECT_EQ(budget::ValueBytes(TovelType::Double, 0), 8);
    EXPECT_EQ(budget::ValueBytes(TovelType::Bool, 0), 1);
    // A type value outside the enumeration falls back to 8 bytes instead of failing.
    EXPECT_EQ(budget::ElementSize(static_cast<TovelType>(99)), 8);
}

TEST(IteratorEstimates, FixedFigures) {
    const std::string schema = "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32) EXPECT 1000;\n";
    // Plans that write have no iterator to hold, so their estimate is 0 even when a DELETE has to
    // search by a condition.
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "INSERT INTO t (id) VALUES (1)")), 0);
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "DELETE FROM t WHERE v = 1")), 0);
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "SELECT id FROM t")), 112);
    // The limit adds 8 bytes to the plain scan: 112 + 8 = 120.
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "SELECT id FROM t LIMIT 5")), 120);
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "SELECT v FROM t WHERE id = 3")), 65);
    // One group slot with its COUNT, beside the scan.
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "SELECT COUNT(*) FROM t")), 189);
    // A parameter adds its bytes to the base.
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(PlanQuery(schema, "SELECT v FROM t WHERE id = @id uint32")),
              69);
}

TEST(IteratorEstimates, DescribeBrief) {
    QueryPlan plan{"q", "full scan", "O(N)", 256, 256};
    EXPECT_EQ(QueryPlanReporting::DescribeBrief(plan), "full scan; est 256 row(s); worst case O(N)");
}

TEST(StackBudget, BoundAndCheck) {
    TableDef t;
    t.Name = "T";
    ColumnDef id;
    id.Name = "Id";
    id.Type = TovelType::UInt32;
    id.IsPrimaryKey = id.NotNull = true;
    t.Columns.push_back(id);
    const std::vector<TableDef> tables{t};
    // The depth is the base-2 logarithm of the block count, rounded up, plus 2, and at least 3. So
    // 65536 gives 16 + 2 = 18, one block more gives 19, and a single block gives 3.
    struct Case {
        int64_t blocks;
        int64_t depth;
    } cases[] = {{65536, 18}, {65537, 19}, {3, 4}, {2, 3}, {1, 3}};
    for (const auto& c : cases) {
        GeneratorConfig config;
        config.BlockSize = 4096;
        config.BlockCount = c.blocks;
        // Computed anew for each case, since the block count sets the width of block ids and with
        // it the superblock size.
        const int64_t superblock = RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables).SuperblockSizeBytes;
        const int64_t bound = StackUsageComputer::ComputeMaxPublicFunctionStack(config, tables);
        // Depth costs 512 bytes a level: for 18 levels that is 9216, plus 23552, plus two
        // superblock images.
        EXPECT_EQ(bound, c.depth * 512 + 2 * superblock + 23552) << c.blocks;

        // A budget equal to the bound passes and one byte less is refused.
        config.MaxStack = static_cast<int32_t>(bound);
        EXPECT_FALSE(StackUsageComputer::CheckBudget(config, tables)) << c.blocks;
        config.MaxStack = static_cast<int32_t>(bound - 1);
        auto error = StackUsageComputer::CheckBudget(config, tables);
        ASSERT_TRUE(error);
        // The need is rounded up to whole KiB, so 32768 bytes read as 32 and 32769 as 33; rounding
        // down would name a size that is too small.
        EXPECT_EQ(*error, "The generated engine's deepest public call chain needs at least " +
                              std::to_string((bound + 1023) / 1024) + " KiB of stack, but the --max-stack budget is "
                              "only " + std::to_string(bound - 1) +
                              " bytes. Increase --max-stack (the default is 64 KiB), or reduce --block-size or the "
                              "number of replicas to shrink the call chain.");
    }
}
