/*
 * Pins how CEmitter replays a schema source into one version per statement and merges those
 * versions into a history of table, index and foreign key slots. The tests share one six-statement
 * schema, and the per-version expectations rely on the slot order A, B, c.
 */
#include <gtest/gtest.h>

#include "emit/driver/CEmitter.hpp"

using namespace vantorel;

namespace {

// Six versions: a table slot freed by DROP TABLE and a later table whose name
// differs only in case from a dropped one.
const char* const kSchema =
    "CREATE TABLE A (Id UINT32 PRIMARY KEY) REPLICAS 3;\n"
    "CREATE TABLE B (Id UINT32 PRIMARY KEY, AId UINT32 REFERENCES A(Id));\n"
    "CREATE INDEX BA ON B (AId);\n"
    "DROP TABLE B;\n"
    "CREATE TABLE c (Id UINT32 PRIMARY KEY, x UINT8) REPLICAS 4;\n"
    "CREATE TABLE b (Id UINT32 PRIMARY KEY, aid UINT32 REFERENCES A(Id)) REPLICAS 1;\n";

} // namespace

TEST(CEmitterHistory, ReplaysEveryVersion) {
    auto versions = CEmitter::ReplayVersions(kSchema);
    ASSERT_EQ(versions.size(), 6u);
    // Versions count from 1, so element 0 holds version 1.
    for (size_t v = 0; v < versions.size(); ++v) EXPECT_EQ(versions[v].Version, static_cast<int32_t>(v + 1));
    EXPECT_EQ(versions[2].Tables[1].Indexes.size(), 1u);
    EXPECT_EQ(versions[3].Tables.size(), 1u);
}

// The later table b falls into B's slot, and the slot keeps the first spelling and definition, so
// b's single replica does not replace the 2.
TEST(CEmitterHistory, SlotsInOrderOfFirstAppearanceIgnoringCase) {
    auto h = CEmitter::HistoryFromSchemaSource(kSchema);
    ASSERT_EQ(h.Tables.size(), 3u);
    EXPECT_EQ(h.Tables[0].Name, "A");
    EXPECT_EQ(h.Tables[1].Name, "B");
    EXPECT_EQ(h.Tables[1].Replicas, 2);  // the definition of its first version
    EXPECT_EQ(h.Tables[2].Name, "c");
    ASSERT_EQ(h.Indexes.size(), 1u);
    EXPECT_EQ(h.Indexes[0].first, "B");
    EXPECT_EQ(h.Indexes[0].second.Name, "BA");
    ASSERT_EQ(h.ForeignKeys.size(), 1u);
    EXPECT_EQ(h.ForeignKeys[0], (std::pair<std::string, std::string>{"B", "AId"}));
}

TEST(CEmitterHistory, PerVersionSizesAreCumulative) {
    auto sizes = CEmitter::PerVersionUnionSizes(kSchema);
    // Columns are tables, indexes and foreign keys. DROP TABLE in version 4 lowers nothing, and
    // version 6 adds nothing because b reuses B's slots.
    const int32_t expected[][3] = {{1, 0, 0}, {2, 0, 1}, {2, 1, 1}, {2, 1, 1}, {3, 1, 1}, {3, 1, 1}};
    ASSERT_EQ(sizes.size(), 6u);
    for (size_t v = 0; v < 6; ++v) {
        EXPECT_EQ(sizes[v].Tables, expected[v][0]) << v;
        EXPECT_EQ(sizes[v].Indexes, expected[v][1]) << v;
        EXPECT_EQ(sizes[v].ForeignKeys, expected[v][2]) << v;
    }
}

TEST(CEmitterHistory, PerVersionReplicaCountsFollowTheirTable) {
    auto counts = CEmitter::PerVersionReplicaCounts(kSchema);
    using V = std::vector<int32_t>;
    // A slot whose table does not exist in a version counts 1: B gives 1, 2, 2, 1, 1, then 1 again
    // from b's own REPLICAS 1.
    const V tables[] = {{3, 1, 1}, {3, 2, 1}, {3, 2, 1}, {3, 1, 1}, {3, 1, 4}, {3, 1, 4}};
    // The index takes B's 2 only in version 3, where it exists; the foreign key already does in
    // version 2.
    const V indexes[] = {{1}, {1}, {2}, {1}, {1}, {1}};
    const V fks[] = {{1}, {2}, {2}, {1}, {1}, {1}};
    ASSERT_EQ(counts.size(), 6u);
    for (size_t v = 0; v < 6; ++v) {
        EXPECT_EQ(counts[v].Tables, tables[v]) << v;
        EXPECT_EQ(counts[v].Indexes, indexes[v]) << v;
        EXPECT_EQ(counts[v].ForeignKeys, fks[v]) << v;
    }
}

TEST(CEmitterHistory, ReplayErrorsPassThrough) {
    // The first statement is valid, so the error comes from replaying the drop of an unknown
    // table.
    EXPECT_THROW(CEmitter::HistoryFromSchemaSource("CREATE TABLE A (Id UINT32 PRIMARY KEY);\nDROP TABLE Z;\n"),
                 std::exception);
    EXPECT_TRUE(CEmitter::PerVersionUnionSizes("").empty());
}
