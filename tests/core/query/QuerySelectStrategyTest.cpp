/*
 * Plans SQL text against a small schema and compares the resulting plans with written-down
 * expectations; no query is executed. In the table-driven tests a text goes through PlanQuery, and
 * its node shape, summary, row estimate and complexity must match. Other tests read single plan
 * fields for writes, plan one model twice to see that the results agree, or compare the row buffer
 * that ClassifyRowBuffer derives from a finished plan. The expected values depend on the row
 * counts and indexes in kSchema, so a change to that text shifts many of them.
 */
#include <gtest/gtest.h>

#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// The row estimates in the cases build on the EXPECT counts, 1000 for t and 300 for u. Column v
// has an index and a has none, so ORDER BY v and ORDER BY a reach different sort strategies in
// otherwise equal queries.
const std::string kSchema = "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32, v uint32, k uint32 NOT NULL) EXPECT 1000;\n"
                            "CREATE INDEX ix_v ON t (v);\n"
                            "CREATE TABLE u (id uint32 PRIMARY KEY, a uint32, t_id uint32) EXPECT 300;\n"
                            "CREATE TABLE w (id uint32 PRIMARY KEY, a uint32);\n";

// The shape lists node kinds from the root down, parents before children. Siblings are not marked:
// Join>Access>Access is one join with two inputs, and an Append is followed by its branches one
// after another.
struct Case {
    const char* sql;
    const char* shape;
    const char* summary;
    int32_t rows;
    const char* complexity;
};

// Uses EXPECT so that one wrong field does not hide the other three, and adds the SQL to each
// message because all cases of a table fail at these same four lines.
void Check(const Case& c) {
    QueryPlan p = PlanQuery(kSchema, c.sql);
    EXPECT_EQ(Shape(p), c.shape) << c.sql;
    EXPECT_EQ(p.Summary, c.summary) << c.sql;
    EXPECT_EQ(p.EstimatedRows, c.rows) << c.sql;
    EXPECT_EQ(p.Complexity, c.complexity) << c.sql;
}

} // namespace

TEST(QuerySelectStrategy, OrderingAndLimit) {
    // The literal limits 10 and 256 plan as TopK; 300, 0 and a parameter do not, so they keep a
    // full sort with a Limit above it. The estimate follows a literal limit, except that LIMIT 0
    // counts as 1 row, and LIMIT @n keeps the 1000 rows of t. The filter a = 1 is estimated at an
    // eighth of the table: 1000 / 8 = 125.
    const Case cases[] = {
        {"SELECT id FROM t ORDER BY a LIMIT 10", "Projection>TopK>Access", "top-k ordered limit", 10, "O(N * log K)"},
        {"SELECT TOP 256 id FROM t ORDER BY a", "Projection>TopK>Access", "top-k ordered limit", 256, "O(N * log K)"},
        // Every LIMIT bounds the output, whatever carries the ordering.
        {"SELECT id FROM t ORDER BY a LIMIT 300", "Projection>Limit>MultiPassSort>Access", "LIMIT", 300,
         "O(N * ceil(N/B))"},
        {"SELECT id FROM t ORDER BY a LIMIT @n uint32", "Projection>Limit>MultiPassSort>Access", "LIMIT", 1000,
         "O(N * ceil(N/B))"},
        {"SELECT id FROM t ORDER BY a LIMIT 0", "Projection>Limit>MultiPassSort>Access", "LIMIT", 1,
         "O(N * ceil(N/B))"},
        {"SELECT id FROM t ORDER BY a", "Projection>MultiPassSort>Access", "multi-pass bounded sort", 1000,
         "O(N * ceil(N/B))"},
        // The index delivers the order: a plain sort stays, with a limit node.
        {"SELECT id FROM t ORDER BY v LIMIT 10", "Projection>Limit>Sort>Access", "LIMIT", 10, "O(N log N)"},
        {"SELECT id FROM t LIMIT 5", "Projection>Limit>Access", "LIMIT", 5, "O(N)"},
        {"SELECT id FROM t WHERE a = 1", "Projection>Filter>Access", "full scan", 125, "O(N)"},
        {"SELECT u.id FROM t JOIN u ON u.t_id = t.id ORDER BY u.a LIMIT 3",
         "Projection>Limit>Sort>Join>Access>Access", "LIMIT", 3, "O(N log N)"},
    };
    for (const auto& c : cases) Check(c);
}

TEST(QuerySelectStrategy, Aggregation) {
    // Grouping one table by the plain column a is hashed, while the expression a + 1, or a join
    // below, sorts first and aggregates the sorted rows. Without GROUP BY the estimate is 1 row.
    // GROUP BY does not lower the estimate of its input: 1000 over t, 300 over the join. HAVING is
    // a Filter above the aggregate because it reads the aggregate's results.
    const Case cases[] = {
        {"SELECT COUNT(*) FROM t", "Projection>Aggregate>Access", "streaming aggregate", 1, "O(N)"},
        {"SELECT COUNT(*) FROM t JOIN u ON u.t_id = t.id", "Projection>Aggregate>Join>Access>Access", "aggregate", 1,
         "O(300 * log N)"},
        {"SELECT a, COUNT(*) FROM t GROUP BY a", "Projection>HashAggregate>Access", "hash grouped aggregate", 1000,
         "O(N)"},
        {"SELECT a + 1, COUNT(*) FROM t GROUP BY a + 1", "Projection>Aggregate>Sort>Access", "GROUP BY aggregate", 1000,
         "O(N log N)"},
        {"SELECT a FROM t GROUP BY a", "Projection>HashAggregate>Access", "hash grouping", 1000, "O(N)"},
        {"SELECT t.a FROM t JOIN u ON u.t_id = t.id GROUP BY t.a", "Projection>Aggregate>Sort>Join>Access>Access",
         "GROUP BY aggregate", 300, "O(N log N)"},
        {"SELECT a, SUM(v) FROM t GROUP BY a HAVING SUM(v) > 3", "Projection>Filter>HashAggregate>Access",
         "hash grouped aggregate", 1000, "O(N)"},
        {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 3", "Projection>Filter>Aggregate>Access", "streaming aggregate", 1,
         "O(N)"},
        {"SELECT MAX(v) FROM t ORDER BY MAX(v)", "Projection>MultiPassSort>Aggregate>Access", "multi-pass bounded sort", 1,
         "O(N * ceil(N/B))"},
    };
    for (const auto& c : cases) Check(c);
    // Aggregation over a FULL join is not hashed.
    QueryPlan full = PlanQuery(kSchema, "SELECT t.a, COUNT(*) FROM t FULL JOIN u ON u.t_id = t.id GROUP BY t.a");
    // Only the kind of aggregate node matters here, so the tree is searched instead of pinning its
    // whole shape.
    EXPECT_FALSE(full.Root->Contains(QueryPlanNodeKind::HashAggregate));
    EXPECT_TRUE(full.Root->Contains(QueryPlanNodeKind::Aggregate));
}

TEST(QuerySelectStrategy, DistinctUnionAndWindows) {
    // Union estimates add up the branches with no allowance for duplicates: 125 + 1000 + 125 =
    // 1250, and 1000 + 1000 = 2000. UNION ALL streams through an Append while nothing orders the
    // combined rows; with ORDER BY it becomes a Union under a Sort. The first branch shows no
    // Projection of its own, since the one at the root stands for it.
    const Case cases[] = {
        {"SELECT DISTINCT a FROM t", "Projection>HashDistinct>Access", "hash distinct", 1000, "O(N)"},
        {"SELECT DISTINCT t.a FROM t JOIN u ON u.t_id = t.id", "Projection>Distinct>Join>Access>Access", "DISTINCT",
         300, "O(300 * log N)"},
        {"SELECT id FROM t WHERE a = 1 UNION ALL SELECT id FROM t UNION ALL SELECT id FROM t WHERE a = 2",
         "Projection>Append>Filter>Access>Projection>Access>Projection>Filter>Access", "streaming UNION ALL append",
         1250, "O(N)"},
        {"SELECT id FROM t UNION ALL SELECT a FROM t ORDER BY id", "Projection>Sort>Union>Access>Projection>Access",
         "ORDER BY", 2000, "O(N log N)"},
        {"SELECT id FROM t UNION SELECT a FROM t", "Projection>Union>Access>Projection>Access", "UNION", 2000,
         "O(N log N)"},
        {"SELECT id FROM t UNION SELECT a FROM t ORDER BY id LIMIT 4",
         "Projection>Limit>Sort>Union>Access>Projection>Access", "LIMIT", 4, "O(N log N)"},
        {"SELECT id, ROW_NUMBER() FROM t ORDER BY id", "Projection>Ranking>Sort>Access", "streaming ranking", 1000,
         "O(N log N)"},
        {"SELECT id, RANK() AS r FROM t ORDER BY a", "Projection>Ranking>Sort>Access", "ranking", 1000, "O(N log N)"},
        {"SELECT MAX(a) FROM t HAVING COUNT(*) > 1", "Projection>Filter>Aggregate>Access", "streaming aggregate", 1, "O(N)"},
    };
    for (const auto& c : cases) Check(c);
}

TEST(QuerySelectStrategy, WriteQueries) {
    // Only @id counts as a parameter, not the literal 2, hence a size of 1. The estimate stays at
    // the table's 1000 rows although the access is a primary-key lookup.
    QueryPlan ins = PlanQuery(kSchema, "INSERT INTO t (id, a) VALUES (@id uint32, 2)");
    EXPECT_EQ(ins.Kind, QueryKind::Insert);
    EXPECT_EQ(Shape(ins), "Write>Access");
    EXPECT_EQ(ins.Root->Description, "Insert");
    EXPECT_EQ(ins.Summary, "primary-key lookup");
    EXPECT_EQ(ins.Complexity, "O(log N)");
    EXPECT_EQ(ins.EstimatedRows, 1000);
    EXPECT_EQ(ins.Params.size(), 1u);
    // Of these three members only the one for the statement's kind may be set.
    EXPECT_TRUE(ins.InsertQuery && !ins.SelectQuery && !ins.UpsertQuery);

    QueryPlan ups = PlanQuery(kSchema, "UPSERT t (id) VALUES (1)");
    EXPECT_EQ(ups.Kind, QueryKind::Upsert);
    EXPECT_EQ(ups.Root->Description, "Upsert");
    EXPECT_TRUE(ups.UpsertQuery);

    // The Filter stays in the shape even though the key lookup already narrows the access to one
    // id.
    QueryPlan upd = PlanQuery(kSchema, "UPDATE t SET a = @a uint32 WHERE id = @id uint32");
    EXPECT_EQ(Shape(upd), "Write>Filter>Access");
    EXPECT_EQ(upd.Accesses[0]->Strategy, ScanStrategy::PrimaryKeyLookup);
    EXPECT_EQ(upd.Summary, "primary-key lookup on id");
    EXPECT_EQ(upd.Root->Description, "Update");

    QueryPlan del = PlanQuery(kSchema, "DELETE FROM t");
    EXPECT_EQ(Shape(del), "Write>Access");
    EXPECT_EQ(del.Root->Description, "Delete");
    EXPECT_EQ(del.Summary, "full scan");

    // An index whose key the update changes is not walked while updating.
    QueryPlan moving = PlanQuery(kSchema, "UPDATE t SET v = 1 WHERE v = 2");
    EXPECT_EQ(moving.Accesses[0]->Strategy, ScanStrategy::FullScan);
    // Same WHERE as above, but SET leaves the key of ix_v alone, so the index can be walked while
    // rows are written. Changing v from 2 to 1 would move entries within the very index being
    // scanned.
    QueryPlan still = PlanQuery(kSchema, "UPDATE t SET a = 1 WHERE v = 2");
    EXPECT_EQ(still.Accesses[0]->Mode, IndexAccessMode::PrefixScan);
}

TEST(QuerySelectStrategy, PlanningTwiceGivesEqualPlans) {
    // Both runs share one model, so state that planning left behind in it could alter the second
    // result. The queries take in a three-table join, a bounded ordered scan, a union and an
    // update.
    SchemaModel model = SchemaModel::Build(kSchema);
    const char* queries[] = {
        "SELECT t.a, COUNT(*) FROM t JOIN u ON u.t_id = t.id JOIN w ON w.a = u.a GROUP BY t.a",
        "SELECT id FROM t WHERE v > 3 ORDER BY v LIMIT 7",
        "SELECT id FROM t UNION SELECT a FROM t ORDER BY id",
        "UPDATE t SET a = 1 WHERE v = @v uint32",
    };
    int n = 0;
    for (const char* q : queries) model.Queries.push_back(QueryDef{"q" + std::to_string(n++), q, {}, {}, 0});
    auto first = QueryPlanner::Plan(model);
    auto second = QueryPlanner::Plan(model);
    // An ASSERT, because the loop below indexes second by the size of first.
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(Dump(first[i]), Dump(second[i]));
}

TEST(QuerySelectStrategy, RowBufferShapes) {
    // Cases that differ in one clause show what decides the buffer. ORDER BY v needs none because
    // ix_v delivers the order, ORDER BY a sorts in several passes, and LIMIT 10 turns that into
    // TopK. UNION ALL needs no buffer until an ORDER BY is added.
    struct ShapeCase {
        const char* sql;
        RowBufferShape shape;
    } cases[] = {
        {"SELECT id FROM t WHERE a = 1", RowBufferShape::None},
        {"SELECT id FROM t ORDER BY v", RowBufferShape::None},
        {"SELECT id FROM t ORDER BY a LIMIT 10", RowBufferShape::TopK},
        {"SELECT id FROM t ORDER BY a", RowBufferShape::MultiPassSort},
        {"SELECT id, RANK() FROM t ORDER BY a", RowBufferShape::WindowMultiPass},
        {"SELECT id FROM t UNION SELECT a FROM t ORDER BY id", RowBufferShape::UnionOrdered},
        {"SELECT id FROM t UNION ALL SELECT a FROM t ORDER BY id", RowBufferShape::UnionOrdered},
        {"SELECT id FROM t UNION SELECT a FROM t", RowBufferShape::UnionMultiPass},
        {"SELECT a FROM t GROUP BY a ORDER BY a", RowBufferShape::GroupByOrdered},
        {"SELECT a FROM t GROUP BY a", RowBufferShape::GroupByMultiPass},
        {"SELECT a, COUNT(*) FROM t GROUP BY a", RowBufferShape::GroupedAggregate},
        {"SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a", RowBufferShape::SortedGroupedAggregate},
        {"SELECT t.a, COUNT(*) FROM t JOIN u ON u.t_id = t.id GROUP BY t.a", RowBufferShape::JoinGroupedAggregate},
        {"SELECT DISTINCT a FROM t", RowBufferShape::Materialized},
        {"SELECT u.id FROM t JOIN u ON u.t_id = t.id ORDER BY u.a", RowBufferShape::Materialized},
        {"SELECT id FROM t UNION ALL SELECT id FROM t", RowBufferShape::None},
        {"INSERT INTO t (id) VALUES (1)", RowBufferShape::None},
    };
    for (const auto& c : cases) {
        // EXPECT_STREQ compares the characters of the names, not their addresses, and a mismatch
        // prints names instead of enum numbers.
        EXPECT_STREQ(RowBufferShapeName(ClassifyRowBuffer(PlanQuery(kSchema, c.sql))), RowBufferShapeName(c.shape))
            << c.sql;
    }
    // Needs its own tables: neither x nor y has an index, whereas the joins in the list above can
    // look up t by its primary key.
    QueryPlan hash = PlanQuery("CREATE TABLE a (id uint32 PRIMARY KEY, x uint32 NOT NULL) EXPECT 100;\n"
                               "CREATE TABLE b (id uint32 PRIMARY KEY, y uint32 NOT NULL) EXPECT 50;\n",
                               "SELECT a.id FROM a JOIN b ON a.x = b.y");
    EXPECT_EQ(ClassifyRowBuffer(hash), RowBufferShape::HashJoin);
}
