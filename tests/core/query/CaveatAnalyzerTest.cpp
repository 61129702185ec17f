/*
 * Checks the advisory sentences that CaveatAnalyzer derives from a schema, its query plans and the
 * device limits. Most tests go through Caveats, which builds the model, plans the queries,
 * computes the sort buffers and then analyzes, in that order, since each step reads what the one
 * before left. The resulting strings are compared verbatim, by prefix or as a whole ordered list,
 * which pins wording, thresholds and order. Several tests place one value just inside a threshold
 * and one just outside it.
 */
#include <gtest/gtest.h>

#include "core/budget/BudgetCalculators.hpp"
#include "core/query/CaveatAnalyzer.hpp"
#include "core/query/QueryPlannerTestUtil.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// Device limits for one analysis. The tests fill it by position, as in Device{16384, 0, 65535,
// 65536}, so reordering the fields would silently swap limits. The defaults keep the cache and
// storage checks quiet.
struct Device {
    int32_t BlockSize = 16384;
    // Zero means that no cache sentence is produced; CacheSizing checks this.
    int32_t CacheSize = 0;
    int64_t BlockCount = INT64_MAX; // no storage check
    int32_t MaxStack = 65536;
};

// Returns the sentences in the order the analyzer emits them. Sort buffers are computed between
// planning and analysis because the buffer sentences quote the row counts kept in the plans.
std::vector<std::string> Caveats(const std::string& schema, const std::vector<std::string>& sqls = {},
                                 Device setup = {}) {
    SchemaModel model = SchemaModel::Build(schema);
    int n = 0;
    // Names follow the position in sqls, and the expected sentences refer to them. Inserting a
    // query in the middle of a list renames those behind it.
    for (const auto& sql : sqls) model.Queries.push_back(QueryDef{"q" + std::to_string(n++), sql, {}, {}, 0});
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    SortBufferCalculator::ComputeAllSortBuffers(plans, setup.MaxStack);
    return CaveatAnalyzer::Analyze(model, plans, setup.BlockSize, setup.CacheSize, setup.BlockCount, setup.MaxStack);
}

bool Has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// With an expected count of zero this proves absence whatever names or numbers the rest of the
// sentence would carry.
size_t CountStarting(const std::vector<std::string>& list, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

std::string Rows(int n) { return " EXPECT " + std::to_string(n); }

} // namespace

// The threshold is inclusive: 999 expected rows give no sentence, 1000 do. Zero stands for a table
// without an EXPECT clause. q1 finds its row by primary key and has to stay silent throughout.
TEST(CaveatAnalyzer, FullScansFromAThousandRows) {
    for (int rows : {0, 999, 1000}) {
        auto list = Caveats("CREATE TABLE t (id uint32 PRIMARY KEY, v uint32)" + (rows ? Rows(rows) : "") + ";",
                            {"SELECT id FROM t WHERE v = 1", "SELECT v FROM t WHERE id = 1"});
        const std::string text = "Query 'q0' performs a full scan on table 't' (" + std::to_string(rows) +
                                 " expected rows). Consider adding a WHERE clause or index.";
        EXPECT_EQ(Has(list, text), rows == 1000) << rows;
        EXPECT_EQ(CountStarting(list, "Query 'q1' performs a full scan"), 0u);
    }
}

// The limit applies to outer rows times inner rows, and 100 x 100 = 10000 reaches it. Planning is
// done here rather than in Caveats because the expected text needs the join description and the
// inner table from the plan.
TEST(CaveatAnalyzer, NestedLoopJoins) {
    // A non-equality ON condition leaves a plain nested loop.
    const std::string schema = "CREATE TABLE a (id uint32 PRIMARY KEY, x uint32)" + Rows(100) +
                               ";\nCREATE TABLE b (id uint32 PRIMARY KEY, y uint32)" + Rows(100) + ";\n" +
                               "CREATE TABLE c (id uint32 PRIMARY KEY, y uint32)" + Rows(101) + ";\n" +
                               "CREATE TABLE d (id uint32 PRIMARY KEY, x uint32)" + Rows(99) + ";\n";
    SchemaModel model = SchemaModel::Build(schema);
    model.Queries.push_back(QueryDef{"big", "SELECT a.id FROM a JOIN b ON a.x < b.y", {}, {}, 0});
    model.Queries.push_back(QueryDef{"small", "SELECT d.id FROM d JOIN c ON d.x < c.y", {}, {}, 0});
    auto plans = QueryPlanner::Plan(model);
    // If the planner chose another strategy for 'small', the absence check at the end would pass
    // for the wrong reason.
    for (const auto& p : plans) ASSERT_TRUE(p.JoinPlan && p.JoinPlan->Strategy == JoinStrategy::NestedLoop);
    // The planner decides which table is outer, so the indexes come from the join plan and not
    // from the order in the FROM clause.
    const TableAccess& outer = *plans[0].Accesses[static_cast<size_t>(plans[0].JoinPlan->OuterAccessIndex)];
    const TableAccess& inner = *plans[0].Accesses[static_cast<size_t>(plans[0].JoinPlan->InnerAccessIndex)];
    ASSERT_EQ(outer.EstimatedRows, 100);
    auto list = CaveatAnalyzer::Analyze(model, plans, 16384, 0, INT64_MAX, 65536);
    EXPECT_TRUE(Has(list, "Query 'big' uses a nested-loop join (" + plans[0].JoinPlan->Description + ")." +
                              " Without an index probe on '" + inner.Table->Name +
                              "', the generator may need to rescan up to 100 row(s) for each of 100 outer row(s)."));
    // 99 x 101 = 9999 stays below the threshold.
    const TableAccess& smallOuter = *plans[1].Accesses[static_cast<size_t>(plans[1].JoinPlan->OuterAccessIndex)];
    const TableAccess& smallInner = *plans[1].Accesses[static_cast<size_t>(plans[1].JoinPlan->InnerAccessIndex)];
    ASSERT_EQ(int64_t{smallOuter.EstimatedRows} * smallInner.Table->ExpectedRows, 9999);
    EXPECT_EQ(CountStarting(list, "Query 'small' uses a nested-loop join"), 0u);
}

// The whole list is compared, so an extra, missing or reordered sentence fails the test. The
// tables have no EXPECT hint, which keeps full-scan sentences out of it.
TEST(CaveatAnalyzer, MultiPassStrategies) {
    const std::string schema = "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32, v uint32);\n"
                               "CREATE TABLE u (id uint32 PRIMARY KEY, a uint32, t_id uint32);\n";
    auto list = Caveats(schema, {"SELECT id FROM t ORDER BY a", "SELECT a FROM t GROUP BY a",
                                 "SELECT a FROM t GROUP BY a ORDER BY a", "SELECT id FROM t UNION SELECT a FROM t",
                                 "SELECT id FROM t UNION SELECT a FROM t ORDER BY id",
                                 "SELECT id, RANK() FROM t ORDER BY a", "SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a",
                                 "SELECT a, COUNT(*) FROM t GROUP BY a",
                                 "SELECT t.a, COUNT(*) FROM t JOIN u ON u.t_id = t.id GROUP BY t.a",
                                 "SELECT id FROM t UNION ALL SELECT a FROM t ORDER BY id",
                                 "SELECT id, ROW_NUMBER() FROM t ORDER BY id"});
    SchemaModel model = SchemaModel::Build(schema);
    // Plans the query again on its own and returns its buffer row count, so the expected text does
    // not depend on fixed row sizes. The 65536 has to equal the MaxStack default used by Caveats,
    // or the counts would differ.
    auto rows = [&](const std::string& sql) {
        QueryPlan p = PlanQuery(schema, sql);
        int32_t n = 0;
        SortBufferCalculator::TryComputeSortBuffer(p, 65536, n);
        return std::to_string(n);
    };
    // Sentences follow the order of the queries. q7 has two, GROUP BY before grouped aggregate,
    // and both quote the same buffer; with ORDER BY added, as in q6, a single two-phase sentence
    // replaces them.
    const std::vector<std::string> expected = {
        "Query 'q0' uses multi-pass bounded sort (buffer " + rows("SELECT id FROM t ORDER BY a") +
            " rows). Consider adding an index whose leading columns match the requested order to avoid repeated full "
            "scans.",
        "Query 'q1' uses multi-pass bounded GROUP BY (buffer " + rows("SELECT a FROM t GROUP BY a") +
            " rows). Consider adding an index whose leading columns match the GROUP BY columns to avoid repeated full "
            "scans.",
        "Query 'q2' uses two-phase multi-pass GROUP BY with ORDER BY (buffer " +
            rows("SELECT a FROM t GROUP BY a ORDER BY a") +
            " rows per phase). Consider adding an index matching the GROUP BY columns to reduce inner-phase scan "
            "passes.",
        "Query 'q3' uses multi-pass bounded UNION dedup (buffer " + rows("SELECT id FROM t UNION SELECT a FROM t") +
            " rows). UNION scans all branches on every pass. Consider UNION ALL if deduplication is not required.",
        "Query 'q4' uses two-phase multi-pass UNION dedup with ORDER BY (buffer " +
            rows("SELECT id FROM t UNION SELECT a FROM t ORDER BY id") +
            " rows per phase). UNION scans all branches on every inner pass. Consider UNION ALL if deduplication is "
            "not required.",
        "Query 'q5' uses multi-pass bounded RANK/ROW_NUMBER (buffer " + rows("SELECT id, RANK() FROM t ORDER BY a") +
            " rows). Consider adding an index whose leading columns match the ORDER BY to enable streaming window "
            "function evaluation.",
        "Query 'q6' uses two-phase multi-pass sorted grouped aggregate (buffer " +
            rows("SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a") +
            " rows per phase). Consider adding an index matching the GROUP BY columns to reduce inner-phase scan "
            "passes.",
        "Query 'q7' uses multi-pass bounded GROUP BY (buffer " + rows("SELECT a, COUNT(*) FROM t GROUP BY a") +
            " rows). Consider adding an index whose leading columns match the GROUP BY columns to avoid repeated full "
            "scans.",
        "Query 'q7' uses multi-pass bounded grouped aggregate (buffer " + rows("SELECT a, COUNT(*) FROM t GROUP BY a") +
            " rows). Consider adding an index whose leading columns match the GROUP BY to avoid repeated full scans.",
        "Query 'q8' uses multi-pass bounded join grouped aggregate (buffer " +
            rows("SELECT t.a, COUNT(*) FROM t JOIN u ON u.t_id = t.id GROUP BY t.a") +
            " rows). Each inner scan re-runs for each outer row. Consider adding an index on the join key of the inner "
            "table.",
    };
    // UNION ALL with ORDER BY runs as a sorted UNION that keeps duplicates: no
    // sentence for q9. The window query over the primary key streams: none for
    // q10.
    EXPECT_EQ(list, expected);
}

// A delete on the parent has to find the child rows, so a cascading column without an index is
// reported once the child expects 1000 rows. The count that matters is that of 'c'; the parent 'p'
// has no hint at all.
TEST(CaveatAnalyzer, CascadeWithoutCoveringIndex) {
    const std::string base = "CREATE TABLE p (id uint32 PRIMARY KEY);\n"
                             "CREATE TABLE c (id uint32 PRIMARY KEY, p_id uint32 REFERENCES p(id) ON DELETE CASCADE, "
                             "x uint32)" +
                             Rows(1000) + ";\n";
    EXPECT_TRUE(Has(Caveats(base), "Table 'c' has a CASCADE foreign key on column 'p_id' with no covering index. "
                                   "Deletes on 'p' will require a full scan of 'c' (1000 expected rows)."));
    // Any index that lists the column, at any position, covers it.
    EXPECT_EQ(CountStarting(Caveats(base + "CREATE INDEX ix ON c (x, p_id);\n"), "Table 'c' has a CASCADE"), 0u);
    // Fewer than 1000 expected rows: not reported.
    std::string small = base;
    // 12 is the length of " EXPECT 1000", the text that Rows(1000) added. If that format changed,
    // find would return npos and replace would throw.
    small.replace(small.find(" EXPECT 1000"), 12, " EXPECT 999");
    EXPECT_EQ(CountStarting(Caveats(small), "Table 'c' has a CASCADE"), 0u);
}

// A chain needs at least three tables. From A the walk reports both the part up to C and the full
// path to D, while pairs such as C -> D are left out.
TEST(CaveatAnalyzer, CascadeChains) {
    const std::string chain = "CREATE TABLE A (id uint32 PRIMARY KEY);\n"
                              "CREATE TABLE B (id uint32 PRIMARY KEY, a uint32 REFERENCES A(id) ON DELETE CASCADE);\n"
                              "CREATE TABLE C (id uint32 PRIMARY KEY, b uint32 REFERENCES B(id) ON DELETE CASCADE);\n"
                              "CREATE TABLE D (id uint32 PRIMARY KEY, c uint32 REFERENCES C(id) ON DELETE CASCADE);\n";
    const std::string tail = ". Deleting from the root table will cascade across multiple levels.";
    auto list = Caveats(chain);
    EXPECT_EQ(list, (std::vector<std::string>{"Multi-level CASCADE chain detected: A -> B -> C" + tail,
                                              "Multi-level CASCADE chain detected: A -> B -> C -> D" + tail,
                                              "Multi-level CASCADE chain detected: B -> C -> D" + tail}));
    // A RESTRICT link breaks the chain.
    std::string broken = chain;
    // 34 is the length of the replaced clause. Once B to C no longer cascades, only the pairs A ->
    // B and C -> D remain, too short to report.
    broken.replace(broken.find("REFERENCES B(id) ON DELETE CASCADE"), 34, "REFERENCES B(id)");
    EXPECT_EQ(CountStarting(Caveats(broken), "Multi-level CASCADE"), 0u);
}

TEST(CaveatAnalyzer, CascadeCyclesEndAndAreReportedOnce) {
    // A ring A -> B -> C -> A plus a self-cascading table: the analysis ends,
    // every chain of distinct tables appears once, the ring once as a cycle
    // and the self-reference once.
    const std::string ring = "CREATE TABLE A (id uint32 PRIMARY KEY);\n"
                             "CREATE TABLE B (id uint32 PRIMARY KEY, a uint32 REFERENCES A(id) ON DELETE CASCADE);\n"
                             "CREATE TABLE C (id uint32 PRIMARY KEY, b uint32 REFERENCES B(id) ON DELETE CASCADE);\n"
                             "ALTER TABLE A ADD c uint32 REFERENCES C(id) ON DELETE CASCADE;\n"
                             "CREATE TABLE S (id uint32 PRIMARY KEY, s uint32 REFERENCES S(id) ON DELETE CASCADE);\n";
    auto list = Caveats(ring);
    EXPECT_EQ(CountStarting(list, "Circular foreign-key dependency detected: "), 1u);
    // The cycle text runs from the referencing table to the referenced one: A.c points to C, C.b
    // to B and B.a to A. Cascade chains run the other way, from a deleted parent to its children.
    EXPECT_TRUE(Has(list, "Circular foreign-key dependency detected: A -> C -> B -> A. Deleting rows from tables in "
                          "this cycle may fail with a constraint violation if no ordering exists that satisfies all "
                          "referential constraints. Consider using ON DELETE SET NULL or restructuring the schema."));
    EXPECT_EQ(CountStarting(list, "Column 's' in table 'S' is a self-referential foreign key"), 1u);
    // A chain stops before it would repeat a table, so the ring gives one chain per starting table
    // and S gives none. The starts come in the order in which the keys name them: A's key names C,
    // B's names A, C's names B.
    auto chains = CaveatAnalyzer::FindCascadeChains(SchemaModel::Build(ring).Tables);
    EXPECT_EQ(chains, (std::vector<std::string>{"C -> A -> B", "A -> B -> C", "B -> C -> A"}));

    // A dense cascade graph has more simple paths than any report could
    // show; the walk is capped at 100,000 steps, each adding at most one chain.
    std::vector<TableDef> dense;
    // Each of the 24 tables references the other 23 with CASCADE. Chains of four tables alone
    // number 24 x 23 x 22 x 21 = 255024, already more than the cap.
    for (int i = 0; i < 24; ++i) {
        TableDef t;
        t.Name = "T" + std::to_string(i);
        for (int j = 0; j < 24; ++j) {
            if (j == i) continue;
            ColumnDef c;
            c.Name = "r" + std::to_string(j);
            c.Type = TovelType::UInt32;
            c.ForeignKey = ForeignKeyDef{"T" + std::to_string(j), "id", OnDeleteAction::Cascade};
            t.Columns.push_back(c);
        }
        dense.push_back(t);
    }
    auto many = CaveatAnalyzer::FindCascadeChains(dense);
    EXPECT_FALSE(many.empty());
    EXPECT_LE(many.size(), 100000u);
}

TEST(CaveatAnalyzer, LargeRowsAgainstTheInlineLimit) {
    // 16384 - (40 + 48) = 16296 bytes inline.
    EXPECT_EQ(CaveatAnalyzer::ComputeSerializedBlockHeaderSize(65535), 40);
    // The header grows from 40 to 48 bytes once the block count no longer fits in 32 bits, that is
    // from 2^32 = 4294967296 on.
    EXPECT_EQ(CaveatAnalyzer::ComputeSerializedBlockHeaderSize(4294967295LL), 40);
    EXPECT_EQ(CaveatAnalyzer::ComputeSerializedBlockHeaderSize(4294967296LL), 48);
    // A row is 4 bytes of id plus the pad, so at(16292) gives 16296 bytes, exactly the limit, and
    // at(16293) one more. The device has 65535 blocks to get the 40-byte header; the INT64_MAX
    // default would mean 48 bytes and a limit of 16288.
    auto at = [](int pad) {
        return Caveats("CREATE TABLE big (id uint32 PRIMARY KEY, pad char[" + std::to_string(pad) + "] NOT NULL);",
                       {}, Device{16384, 0, 65535, 65536});
    };
    EXPECT_EQ(CountStarting(at(16292), "Table 'big' has large rows"), 0u);
    EXPECT_TRUE(Has(at(16293), "Table 'big' has large rows (16297 bytes each). Storing and updating them requires "
                               "extra I/O and storage space."));
}

// Every table and every index counts as one tree that needs two blocks: (2 + 1) x 2 x 16 KB = 96
// KB. Exactly that size is enough.
TEST(CaveatAnalyzer, CacheSizing) {
    const std::string schema = "CREATE TABLE a (id uint32 PRIMARY KEY, x uint32);\nCREATE INDEX ix ON a (x);\n"
                               "CREATE TABLE b (id uint32 PRIMARY KEY);\n";
    // 3 trees need 6 blocks of 16 KB.
    EXPECT_TRUE(Has(Caveats(schema, {}, Device{16384, 5 * 16384, INT64_MAX, 65536}),
                    "Cache (80 KB) may be too small for the schema (3 tables and indexes). Consider at least 96 KB to "
                    "avoid write failures."));
    EXPECT_EQ(CountStarting(Caveats(schema, {}, Device{16384, 6 * 16384, INT64_MAX, 65536}), "Cache ("), 0u);
    EXPECT_EQ(CountStarting(Caveats(schema, {}, Device{16384, 0, INT64_MAX, 65536}), "Cache ("), 0u);
}

// A key to its own table gets its own sentence whatever its delete action: SET NULL here, CASCADE
// in the ring test. Two tables that reference each other are already a cycle, even when neither
// key cascades.
TEST(CaveatAnalyzer, SelfReferenceIsNotACycle) {
    auto list = Caveats("CREATE TABLE n (id uint32 PRIMARY KEY, up uint32 REFERENCES n(id) ON DELETE SET NULL);");
    EXPECT_EQ(list, (std::vector<std::string>{
                        "Column 'up' in table 'n' is a self-referential foreign key (references 'n.id')."}));
    auto pair = Caveats("CREATE TABLE A (id uint32 PRIMARY KEY);\n"
                        "CREATE TABLE B (id uint32 PRIMARY KEY, a uint32 REFERENCES A(id));\n"
                        "ALTER TABLE A ADD b uint32 REFERENCES B(id);\n");
    EXPECT_EQ(pair, (std::vector<std::string>{
                        "Circular foreign-key dependency detected: A -> B -> A. Deleting rows from tables in this "
                        "cycle may fail with a constraint violation if no ordering exists that satisfies all "
                        "referential constraints. Consider using ON DELETE SET NULL or restructuring the schema."}));
}

// A row is 4 + 4 + 992 bytes, and the sort holds whole rows although only id is selected. 16 rows
// pass and 14 are reported, so the limit lies between them.
TEST(CaveatAnalyzer, SmallSortBuffers) {
    // 1000-byte rows: at 16384 the multi-pass sort holds 16 rows, at 15000 14.
    const std::string schema = "CREATE TABLE w (id uint32 PRIMARY KEY, v uint32 NOT NULL, pad char[992] NOT NULL);";
    EXPECT_EQ(CountStarting(Caveats(schema, {"SELECT id FROM w ORDER BY v"}, Device{16384, 0, INT64_MAX, 16384}),
                            "Query 'q0' has a small sort buffer"),
              0u);
    EXPECT_TRUE(Has(Caveats(schema, {"SELECT id FROM w ORDER BY v"}, Device{16384, 0, INT64_MAX, 15000}),
                    "Query 'q0' has a small sort buffer (14 rows) within the --max-stack 15000 budget. This may cause "
                    "significant performance degradation from excessive multi-pass rescans. Increase --max-stack or "
                    "reduce the table's row size."));
    // A top-K buffer that holds its whole literal limit is exact, however
    // few rows that is; a squeezed one still is reported.
    EXPECT_EQ(CountStarting(Caveats(schema, {"SELECT TOP 5 id FROM w ORDER BY v", "SELECT id FROM w ORDER BY v LIMIT 15"},
                                    Device{16384, 0, INT64_MAX, 65536}),
                            "Query 'q"),
              0u);
    // The value of @n is not known at planning time, and a uint8 can ask for up to 255 rows. A
    // buffer of 14 may fall short, unlike the literal limits above.
    EXPECT_TRUE(Has(Caveats(schema, {"SELECT id FROM w ORDER BY v LIMIT @n uint8"}, Device{16384, 0, INT64_MAX, 15000}),
                    "Query 'q0' has a small sort buffer (14 rows) within the --max-stack 15000 budget. This may cause "
                    "significant performance degradation from excessive multi-pass rescans. Increase --max-stack or "
                    "reduce the table's row size."));
}

TEST(CaveatAnalyzer, TotalStorageEstimate) {
    // 100000 rows of 12 + 8 bytes: 16256 / 20 = 812 per block, 124 leaves,
    // 130 blocks, x2 replicas = 260 blocks. Writes may use what the
    // superblock ring (16) and the reserve (52 here) leave: 252 of 320
    // blocks, 257 of 325, 260 of 328.
    const std::string schema = "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32 NOT NULL, b uint32 NOT NULL) "
                               "EXPECT 100000;";
    // 260 blocks of 16 KB are 4160 KB, shown as 4 MB; 252 blocks are 4032 KB, cut down to 3 MB.
    EXPECT_TRUE(Has(Caveats(schema, {}, Device{16384, 0, 320, 65536}),
                    "Estimated data size (~4 MB from EXPECT hints) may exceed device capacity (~3 MB usable). The "
                    "database could fill up before all expected rows are written. Consider increasing --block-count "
                    "or reducing EXPECT / REPLICAS."));
    // 257 usable blocks are 4112 KB, which would also show as 4 MB. The caveat still appears
    // because the exact amounts are compared; at 328 blocks need and room are equal and it goes
    // away.
    EXPECT_EQ(CountStarting(Caveats(schema, {}, Device{16384, 0, 325, 65536}), "Estimated data size"), 1u);
    EXPECT_EQ(CountStarting(Caveats(schema, {}, Device{16384, 0, 328, 65536}), "Estimated data size"), 0u);
    EXPECT_EQ(CountStarting(Caveats(schema, {}, Device{16384, 0, INT64_MAX, 65536}), "Estimated data size"), 0u);
}

// One setup triggers nine sentences from nine checks. C has no EXPECT hint and so adds no
// unindexed-cascade sentence, and its 'up' key does not cascade, so it gives only the
// self-reference.
TEST(CaveatAnalyzer, ChecksRunInTheirFixedOrder) {
    const std::string schema =
        "CREATE TABLE A (id uint32 PRIMARY KEY, v uint32, pad char[16300] NOT NULL) EXPECT 5000;\n"
        "CREATE TABLE B (id uint32 PRIMARY KEY, a uint32 REFERENCES A(id) ON DELETE CASCADE) EXPECT 5000;\n"
        "CREATE TABLE C (id uint32 PRIMARY KEY, b uint32 REFERENCES B(id) ON DELETE CASCADE, "
        "up uint32 REFERENCES C(id));\n";
    // The limits are too small for the schema. Rows of A exceed 16300 bytes, so a 65536-byte stack
    // holds at most four; three tables need 96 KB of cache and get 16; and 5000 such rows are over
    // 77 MB against 100 blocks, or 1600 KB.
    auto list = Caveats(schema, {"SELECT id FROM A ORDER BY v"}, Device{16384, 16384, 100, 65536});
    const std::vector<std::string> prefixes = {
        "Query 'q0' performs a full scan", "Query 'q0' uses multi-pass bounded sort", "Table 'B' has a CASCADE",
        "Multi-level CASCADE chain detected: A -> B -> C", "Table 'A' has large rows", "Cache (16 KB)",
        "Column 'up' in table 'C'", "Query 'q0' has a small sort buffer", "Estimated data size"};
    ASSERT_EQ(list.size(), prefixes.size());
    for (size_t i = 0; i < prefixes.size(); ++i) EXPECT_EQ(list[i].rfind(prefixes[i], 0), 0u) << list[i];
}

// Sizes are cut down to whole units, never rounded up: 1536 bytes are 1.5 KB and print as 1 KB,
// and 1048575 stays at 1023 KB.
TEST(CaveatAnalyzer, FormatBytes) {
    EXPECT_EQ(CaveatAnalyzer::FormatBytes(1023), "1023 bytes");
    EXPECT_EQ(CaveatAnalyzer::FormatBytes(1024), "1 KB");
    EXPECT_EQ(CaveatAnalyzer::FormatBytes(1536), "1 KB");
    EXPECT_EQ(CaveatAnalyzer::FormatBytes(1048575), "1023 KB");
    EXPECT_EQ(CaveatAnalyzer::FormatBytes(1048576), "1 MB");
    // 3 << 30 is 3221225472, too large for a 32-bit int, so the shift is done in int64_t.
    EXPECT_EQ(CaveatAnalyzer::FormatBytes(int64_t{3} << 30), "3 GB");
}
