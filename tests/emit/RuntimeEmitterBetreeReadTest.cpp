/*
 * Checks the C text that RuntimeEmitter writes for Betree lookups and scans, without compiling or
 * running it. Both tests get the text from one helper and search it by position, so they depend on
 * the order and nesting of the emitted pieces.
 */
#include <gtest/gtest.h>

#include "emit/RuntimeEmitter.hpp"

using namespace vantorel;

namespace {

// Everything but InternalAsserts is fixed, so a difference between two texts can only come from
// that flag. The cache holds four blocks, 16384 bytes.
GeneratorConfig ReadConfig(bool internalAsserts) {
    GeneratorConfig c;
    c.BlockCount = 4096;
    c.BlockSize = 4096;
    c.CacheSize = 4 * 4096;
    c.SchemaVersion = 1;
    c.SchemaChecksum = "0123456789abcdef";
    c.InternalAsserts = internalAsserts;
    return c;
}

// Lookup must be emitted before scan, since the order test expects that sequence in the shared
// writer. Carriage returns are dropped so multi-platform line endings cannot affect a comparison.
std::string ReadSideText(bool internalAsserts) {
    RuntimeEmitter e({}, ReadConfig(internalAsserts), false);
    e.EmitBetreeLookup();
    e.EmitBetreeScan();
    std::string out;
    for (char c : e.Writer.ToString())
        if (c != '\r') out += c;
    return out;
}

} // namespace

// The read side writes its functions in the order later code relies on:
// chains, routing, lookups, then the scans.
TEST(RuntimeEmitterBetreeRead, WritesTheFunctionsInOrder) {
    const std::string text = ReadSideText(false);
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
        // Each search starts at the previous match: after a hit at 500, a function found only at
        // 300 yields npos and fails.
        const size_t at = text.find(item, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << item;
        pos = at;
    }
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
    EXPECT_EQ(text.find("#include"), std::string::npos);
}

// The snapshot-mismatch message is printed only in builds with internal
// assertions, which the configuration header decides: the text is the same
// for every configuration.
TEST(RuntimeEmitterBetreeRead, SnapshotMessageUnderInternalAssertsOnly) {
    const std::string text = ReadSideText(false);
    EXPECT_EQ(text, ReadSideText(true));
    const size_t message = text.find("vtor_raw_scan_next: iter advanced under a different txn snapshot");
    ASSERT_NE(message, std::string::npos);
    const size_t guard = text.rfind("#if VTOR_WITH_INTERNAL_ASSERTS", message);
    ASSERT_NE(guard, std::string::npos);
    // An equal first #endif from both positions means none lies between guard and message, so the
    // message is still inside the guarded block.
    EXPECT_EQ(text.find("#endif", guard), text.find("#endif", message));
}
