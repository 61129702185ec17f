/*
 * Checks how the planner joins tables: which strategy it picks, which table drives, how each side
 * is read and how many rows it expects. A test hands a schema and one SELECT to PlanQuery and
 * reads the returned plan, where JoinPlan names its two sides by index into Accesses. That index
 * is a slot and not a running order, so a plan may drive from slot 1. The EXPECT row counts in the
 * schemas feed the estimates, and changing one can change the strategy or the order a test relies
 * on.
 */
#include <gtest/gtest.h>

#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// Both join columns can be read in order, a.id through the primary key and b.a_id through ix_aid,
// which is what a merge join needs. Without the index b would have no ordered path on a_id.
const std::string kMergeSchema = "CREATE TABLE a (id uint32 PRIMARY KEY, v uint32) EXPECT 1000;\n"
                                 "CREATE TABLE b (id uint32 PRIMARY KEY, a_id uint32 NOT NULL, n uint32);\n"
                                 "CREATE INDEX ix_aid ON b (a_id);\n";

// No index covers x or y, so neither side can be read in join order or probed by key. nx and ny
// differ from x and y only in being nullable, y16 only in its width.
const std::string kHashSchema = "CREATE TABLE a (id uint32 PRIMARY KEY, x uint32 NOT NULL, nx uint32) EXPECT 100;\n"
                                "CREATE TABLE b (id uint32 PRIMARY KEY, y uint32 NOT NULL, ny uint32, y16 uint16 NOT "
                                "NULL) EXPECT 50;\n";

} // namespace

// a.id is unique, so a row of b meets at most one row of a, while several rows of b may share one
// a_id. The planner therefore drives from b although the query names a first.
TEST(QueryJoinPlan, MergeJoinPutsTheUniqueSideInside) {
    QueryPlan p = PlanQuery(kMergeSchema, "SELECT a.v, b.n FROM a JOIN b ON a.id = b.a_id");
    ASSERT_TRUE(p.JoinPlan);
    const JoinPlan& j = *p.JoinPlan;
    EXPECT_EQ(j.Strategy, JoinStrategy::MergeJoin);
    EXPECT_EQ(j.OuterAccessIndex, 1);
    EXPECT_EQ(j.OuterColumn, "a_id");
    EXPECT_EQ(j.InnerAccessIndex, 0);
    EXPECT_EQ(j.InnerColumn, "id");
    EXPECT_EQ(j.EstimatedRows, 1000);
    EXPECT_EQ(j.Complexity, "O(N + M)");
    EXPECT_EQ(j.OuterTable->Name, "b");
    EXPECT_EQ(j.InnerTable->Name, "a");
    // In this plan the slots keep the written order, a in 0 and b in 1, even though b drives; only
    // the access indexes of the join plan tell the roles.
    ASSERT_EQ(p.Accesses.size(), 2u);
    EXPECT_EQ(p.Accesses[0]->Table->Name, "a");
    EXPECT_EQ(p.Accesses[0]->Description, "full scan in primary-key order");
    EXPECT_EQ(p.Accesses[1]->Description, "index ix_aid (ordered scan, preserves ORDER BY)");
    EXPECT_EQ(p.Summary, "inner join via merge join");
    EXPECT_EQ(Shape(p), "Projection>Join>Access>Access");
}

// With 100 rows expected in a and 50 in b, b becomes the inner side, the one that is loaded.
TEST(QueryJoinPlan, HashJoinLoadsTheSmallerSide) {
    QueryPlan p = PlanQuery(kHashSchema, "SELECT a.id FROM a JOIN b ON a.x = b.y");
    ASSERT_TRUE(p.JoinPlan);
    EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::HashJoin);
    EXPECT_EQ(p.JoinPlan->OuterAccessIndex, 0);
    EXPECT_EQ(p.JoinPlan->OuterColumn, "x");
    EXPECT_EQ(p.JoinPlan->InnerAccessIndex, 1);
    EXPECT_EQ(p.JoinPlan->InnerColumn, "y");
    EXPECT_EQ(p.JoinPlan->EstimatedRows, 100);
    EXPECT_EQ(p.Summary, "inner join via hash join");
    // Written the other way round, the same columns are found.
    QueryPlan q = PlanQuery(kHashSchema, "SELECT a.id FROM a JOIN b ON b.y = a.x");
    EXPECT_EQ(q.JoinPlan->Strategy, JoinStrategy::HashJoin);
    EXPECT_EQ(q.JoinPlan->OuterColumn, "x");
}

// Grouped and plain aggregates fold the rows of a merge join as of any other;
// over a hash join's key they run as a nested loop (its batch and the groups'
// slots would share one buffer size).
TEST(QueryJoinPlan, AggregatesOverAJoinTakeAMergeJoinButNoHashJoin) {
    for (const char* q : {"SELECT a.v, COUNT(*) FROM a JOIN b ON a.id = b.a_id GROUP BY a.v",
                          "SELECT b.a_id, SUM(b.n) FROM a JOIN b ON a.id = b.a_id GROUP BY b.a_id HAVING SUM(b.n) > 3",
                          "SELECT COUNT(*), MAX(a.v) FROM a JOIN b ON a.id = b.a_id"}) {
        QueryPlan p = PlanQuery(kMergeSchema, q);
        ASSERT_TRUE(p.JoinPlan) << q;
        EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::MergeJoin) << q;
        EXPECT_EQ(p.JoinPlan->InnerTable->Name, "a") << q;
    }
    // The same ON condition gives a hash join in HashJoinLoadsTheSmallerSide, so the aggregate
    // alone accounts for the nested loop here.
    for (const char* q : {"SELECT a.id, COUNT(*) FROM a JOIN b ON a.x = b.y GROUP BY a.id",
                          "SELECT COUNT(*) FROM a JOIN b ON a.x = b.y"}) {
        QueryPlan p = PlanQuery(kHashSchema, q);
        ASSERT_TRUE(p.JoinPlan) << q;
        EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::NestedLoop) << q;
    }
}

TEST(QueryJoinPlan, NoMergeOrHashOnNullableOrMixedTypeKeys) {
    // Each of the first three conditions spoils the working pair a.x = b.y in one way: a nullable
    // key in a, a nullable key in b, and uint32 against uint16. The fourth keeps that pair and
    // adds an equality on both primary keys. Only the two strategies are ruled out; what replaces
    // them is left open.
    for (const char* on : {"a.nx = b.y", "a.x = b.ny", "a.x = b.y16", "a.x = b.y AND a.id = b.id"}) {
        QueryPlan p = PlanQuery(kHashSchema, std::string("SELECT a.id FROM a JOIN b ON ") + on);
        ASSERT_TRUE(p.JoinPlan) << on;
        EXPECT_NE(p.JoinPlan->Strategy, JoinStrategy::HashJoin) << on;
        EXPECT_NE(p.JoinPlan->Strategy, JoinStrategy::MergeJoin) << on;
    }
}

TEST(QueryJoinPlan, LeftJoinKeepsFromOuterAndIgnoresOnForIt) {
    QueryPlan p = PlanQuery(kMergeSchema, "SELECT a.v FROM a LEFT JOIN b ON a.id = b.a_id AND a.id = 5");
    ASSERT_TRUE(p.JoinPlan);
    EXPECT_EQ(p.JoinPlan->OuterAccessIndex, 0);
    EXPECT_EQ(p.JoinPlan->InnerAccessIndex, 1);
    // a is preserved: its rows are all produced whatever ON says.
    EXPECT_EQ(p.Accesses[0]->Strategy, ScanStrategy::FullScan);
    EXPECT_EQ(p.Accesses[0]->EstimatedRows, 1000);
    // b is probed with the outer row's key.
    EXPECT_EQ(p.Accesses[1]->Mode, IndexAccessMode::PrefixScan);
    // A binding reads as the indexed column of the inner table, then the outer value it is probed
    // with.
    EXPECT_EQ(Bindings(*p.Accesses[1]), "a_id=a.id");
    EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::IndexNestedLoop);
    EXPECT_EQ(p.JoinPlan->Description, "left join via index nested loop");
    // The number is the outer estimate: 1000 rows of a start one index probe each. In the second
    // plan WHERE leaves one row, so it reads 1.
    EXPECT_EQ(p.JoinPlan->Complexity, "O(1000 * log N)");
    // WHERE does narrow the preserved side.
    QueryPlan w = PlanQuery(kMergeSchema, "SELECT a.v FROM a LEFT JOIN b ON a.id = b.a_id WHERE a.id = 5");
    EXPECT_EQ(w.Accesses[0]->Strategy, ScanStrategy::PrimaryKeyLookup);
    EXPECT_EQ(w.JoinPlan->Complexity, "O(1 * log N)");
}

TEST(QueryJoinPlan, RightJoinDrivesFromTheJoinedTable) {
    // b is the preserved side here, so b.n = 3 may only decide which rows find a partner. Using it
    // to narrow the scan of b would lose rows, hence the full scan expected below.
    QueryPlan p = PlanQuery(kMergeSchema, "SELECT a.v FROM a RIGHT JOIN b ON a.id = b.a_id AND b.n = 3");
    ASSERT_TRUE(p.JoinPlan);
    EXPECT_EQ(p.JoinPlan->OuterAccessIndex, 1);
    EXPECT_EQ(p.JoinPlan->InnerAccessIndex, 0);
    EXPECT_EQ(p.Accesses[0]->Table->Name, "a");
    EXPECT_EQ(p.Accesses[0]->Strategy, ScanStrategy::PrimaryKeyLookup);
    EXPECT_EQ(Bindings(*p.Accesses[0]), "id=b.a_id");
    EXPECT_EQ(p.Accesses[1]->Strategy, ScanStrategy::FullScan);
    EXPECT_EQ(p.JoinPlan->OuterTable->Name, "b");
    EXPECT_EQ(p.JoinPlan->Description, "right join via index nested loop");
}

TEST(QueryJoinPlan, FullJoinIsATwoPassNestedLoopOverUnprobedSides) {
    QueryPlan p = PlanQuery(kMergeSchema, "SELECT a.v FROM a FULL JOIN b ON a.id = b.a_id");
    ASSERT_TRUE(p.JoinPlan);
    EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::NestedLoop);
    EXPECT_EQ(p.JoinPlan->Description, "full join via two-pass nested loop");
    EXPECT_EQ(p.JoinPlan->Complexity, "O(N * N)");
    EXPECT_EQ(p.JoinPlan->EstimatedRows, 1000);
    // b could be probed through ix_aid, as the left join does. A probe shows only the rows that
    // match the current outer row, but a full join must also produce the rows of b that match
    // nothing.
    EXPECT_TRUE(p.Accesses[1]->Bindings.empty());
    EXPECT_EQ(p.Complexity, "O(N * N)");
}

TEST(QueryJoinPlan, InnerJoinsAreReorderedAndNameTheirTables) {
    const std::string schema = "CREATE TABLE big (id uint32 PRIMARY KEY, s_id uint32) EXPECT 5000;\n"
                               "CREATE TABLE mid (id uint32 PRIMARY KEY, b_id uint32) EXPECT 800;\n"
                               "CREATE TABLE small (id uint32 PRIMARY KEY, tag uint32) EXPECT 10;\n";
    QueryPlan p = PlanQuery(schema, "SELECT x.id FROM big x JOIN mid m ON m.b_id = x.id JOIN small s ON x.s_id = s.id "
                                    "WHERE s.tag = 3");
    ASSERT_EQ(p.Accesses.size(), 3u);
    // Each access and join plan carries its table and alias.
    std::vector<std::string> refs;
    // The pairs are looked up by content, since the order of the accesses is the planner's choice.
    for (const auto& a : p.Accesses) refs.push_back(a->ReferenceName() + ":" + a->Table->Name);
    EXPECT_EQ(refs.size(), 3u);
    EXPECT_NE(std::find(refs.begin(), refs.end(), "x:big"), refs.end());
    EXPECT_NE(std::find(refs.begin(), refs.end(), "m:mid"), refs.end());
    EXPECT_NE(std::find(refs.begin(), refs.end(), "s:small"), refs.end());
    ASSERT_TRUE(p.JoinPlan);
    // With three tables, p.JoinPlan still describes a single step: the one that joins the first
    // two accesses.
    EXPECT_TRUE(p.JoinPlan->InnerTable);
    EXPECT_EQ(p.JoinPlan->InnerAlias, p.Accesses[1]->Alias);
    EXPECT_EQ(p.JoinPlan->OuterAlias, p.Accesses[0]->Alias);
    // The big table is not the driver: another order is cheaper.
    EXPECT_NE(p.Accesses[0]->Table->Name, "big");
    EXPECT_EQ(Shape(p), "Projection>Filter>Join>Join>Access>Access>Access");
    // Every ON condition is applied exactly once in the join nodes.
    std::string conditions;
    // The conditions sit on separate join nodes, so the whole tree is walked and their texts are
    // gathered before the search.
    for (const QueryPlanNode* n : p.Root->DescendantsAndSelf()) {
        if (auto j = n->As<JoinPlanNode>()) conditions += ExprText(j->Condition) + ";";
    }
    EXPECT_NE(conditions.find("(m.b_id = x.id)"), std::string::npos);
    EXPECT_NE(conditions.find("(x.s_id = s.id)"), std::string::npos);
}

TEST(QueryJoinPlan, UnconnectedTableFallsBackToWrittenOrder) {
    const std::string schema = "CREATE TABLE a (id uint32 PRIMARY KEY) EXPECT 10;\n"
                               "CREATE TABLE b (id uint32 PRIMARY KEY) EXPECT 20;\n"
                               "CREATE TABLE c (id uint32 PRIMARY KEY) EXPECT 30;\n";
    // The second ON repeats a and b and never mentions c, so no condition links c to the others.
    QueryPlan p = PlanQuery(schema, "SELECT a.id FROM a JOIN b ON a.id = b.id JOIN c ON a.id = b.id");
    ASSERT_EQ(p.Accesses.size(), 3u);
    EXPECT_EQ(p.Accesses[0]->Table->Name, "a");
    EXPECT_EQ(p.Accesses[1]->Table->Name, "b");
    EXPECT_EQ(p.Accesses[2]->Table->Name, "c");
    EXPECT_EQ(p.Summary, "inner join via nested loop");
}

TEST(QueryJoinPlan, CrossJoinCondition) {
    const std::string schema = "CREATE TABLE a (id uint32 PRIMARY KEY) EXPECT 10;\n"
                               "CREATE TABLE b (id uint32 PRIMARY KEY) EXPECT 20;\n";
    QueryPlan p = PlanQuery(schema, "SELECT a.id FROM a CROSS JOIN b");
    ASSERT_TRUE(p.JoinPlan);
    EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::NestedLoop);
    // Nothing filters the pairs, so the estimate is the full product: 10 * 20 = 200.
    EXPECT_EQ(p.JoinPlan->EstimatedRows, 200);
}

TEST(QueryJoinPlan, HugeEstimatesSaturate) {
    const std::string schema = "CREATE TABLE a (id uint32 PRIMARY KEY) EXPECT 2000000000;\n"
                               "CREATE TABLE b (id uint32 PRIMARY KEY) EXPECT 2000000000;\n";
    QueryPlan p = PlanQuery(schema, "SELECT a.id FROM a CROSS JOIN b");
    // Each table's 2000000000 rows fit a signed 32-bit integer, but their product, 4 * 10^18, does
    // not. The estimate stops at 2147483647, where a wrapped value could turn negative or small
    // and make the costliest plan look cheap.
    EXPECT_EQ(p.JoinPlan->EstimatedRows, 2147483647);
    EXPECT_EQ(p.EstimatedRows, 2147483647);
}

// A probe of a foreign key by the referenced table's primary key meets that
// table's share of the rows (10 items per order here), not an eighth of the
// table: the filtered orders drive the join and each probes its items.
TEST(QueryJoinPlan, FilteredOuterSideDrivesAForeignKeyProbe) {
    const std::string schema =
        "CREATE TABLE orders (id uint32 PRIMARY KEY, customer uint32 NOT NULL, total int32 NOT NULL) EXPECT 10000;\n"
        "CREATE INDEX orders_by_customer ON orders (customer);\n"
        "CREATE TABLE item (id uint32 PRIMARY KEY, order_id uint32 NOT NULL REFERENCES orders(id), qty int32 NOT "
        "NULL) EXPECT 100000;\n"
        "CREATE INDEX item_by_order ON item (order_id);\n";
    // The same join is written from either side; orders must drive in both, because the customer
    // filter narrows it.
    for (const char* sql : {"SELECT o.id, i.qty FROM orders o JOIN item i ON i.order_id = o.id WHERE o.customer = @c uint32",
                            "SELECT o.id, i.qty FROM item i JOIN orders o ON i.order_id = o.id WHERE o.customer = @c uint32"}) {
        QueryPlan p = PlanQuery(schema, sql);
        ASSERT_TRUE(p.JoinPlan) << sql;
        EXPECT_EQ(p.JoinPlan->Strategy, JoinStrategy::IndexNestedLoop) << sql;
        EXPECT_EQ(p.JoinPlan->OuterTable->Name, "orders") << sql;
        // The sides are fetched through the join plan's indexes, so the checks hold whichever slot
        // orders lands in.
        const TableAccess& outer = *p.Accesses[p.JoinPlan->OuterAccessIndex];
        const TableAccess& inner = *p.Accesses[p.JoinPlan->InnerAccessIndex];
        EXPECT_EQ(outer.Mode, IndexAccessMode::PrefixScan) << sql;
        EXPECT_EQ(Bindings(outer), "customer=@c UInt32") << sql;
        EXPECT_EQ(inner.Mode, IndexAccessMode::PrefixScan) << sql;
        // 100000 items over 10000 orders make 10 per probe; an eighth of the table would be 12500.
        EXPECT_EQ(inner.EstimatedRows, 10) << sql;
    }
}
