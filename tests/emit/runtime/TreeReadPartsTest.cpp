#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/emit/RuntimeTemplate.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"

using namespace vantorel;

namespace {

// The tree's read side as vtor_runtime.c holds it: its two parts, in the
// order of the runtime's part list.
std::string ReadSideText() {
    std::string out;
    for (const char* part : RuntimeEmitter::kRuntimeSourceParts) {
        const std::string name = part;
        if (name != "tree/lookup.c" && name != "tree/scan.c") continue;
        for (char c : RuntimeTemplate::Render(name))
            if (c != '\r') out += c;
    }
    return out;
}

} // namespace

// The read side comes after the write side in vtor_runtime.c.
TEST(TreeReadParts, FollowTheWriteSide) {
    const auto& parts = RuntimeEmitter::kRuntimeSourceParts;
    const auto at = [&](const std::string& name) {
        return std::find_if(std::begin(parts), std::end(parts), [&](const char* p) { return name == p; });
    };
    ASSERT_NE(at("tree/insert.c"), std::end(parts));
    EXPECT_LT(at("tree/insert.c"), at("tree/lookup.c"));
    EXPECT_LT(at("tree/lookup.c"), at("tree/scan.c"));
}

// The read side writes its functions in the order later code relies on:
// chains, routing, lookups, then the scans.
TEST(TreeReadParts, WriteTheFunctionsInOrder) {
    const std::string text = ReadSideText();
    const char* const order[] = {
        "static vtor_status_t vtor_read_row_overflow_(", "static vtor_status_t vtor_retire_ovf_chain_(",
        "vtor_status_t vtor_retire_ovf_ref_(",           "vtor_status_t vtor_emit_ovf_chain_(",
        "static VTOR_UNUSED vtor_status_t vtor_betree_route_pivot_(", "vtor_status_t vtor_betree_lookup(",
        "vtor_status_t vtor_betree_lookup_with_meta_(",  "vtor_status_t vtor_raw_scan_open_with_replicas(",
        "vtor_status_t vtor_raw_scan_open(",             "vtor_status_t vtor_raw_scan_open_desc(",
        "static vtor_status_t vtor_raw_scan_collect_block_(", "vtor_status_t vtor_raw_scan_next(",
        "vtor_status_t vtor_prefix_scan_open(",          "vtor_status_t vtor_prefix_scan_next(",
        "vtor_status_t vtor_range_scan_open(",           "vtor_status_t vtor_range_scan_next("};
    size_t pos = 0;
    for (const char* item : order) {
        const size_t at = text.find(item, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << item;
        pos = at;
    }
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
    EXPECT_EQ(text.find("#include"), std::string::npos);
}

// The snapshot-mismatch message is printed only in builds with internal
// assertions, which the configuration header decides (the parts have no holes,
// so their text is the same for every configuration).
TEST(TreeReadParts, SnapshotMessageUnderInternalAssertsOnly) {
    const std::string text = ReadSideText();
    const size_t message = text.find("vtor_raw_scan_next: iter advanced under a different txn snapshot");
    ASSERT_NE(message, std::string::npos);
    const size_t guard = text.rfind("#if VTOR_WITH_INTERNAL_ASSERTS", message);
    ASSERT_NE(guard, std::string::npos);
    EXPECT_EQ(text.find("#endif", guard), text.find("#endif", message));
}
