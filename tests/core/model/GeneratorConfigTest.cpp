/*
 * Checks the order in which Validate applies its rules, and its limits, by breaking several
 * settings at once and mending them one by one.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/model/GeneratorConfig.hpp"

using namespace vantorel;

namespace {
// Returns an empty string when the configuration passes, so tests compare against "" for success.
std::string ValidationMessage(const GeneratorConfig& c) {
    try {
        c.Validate();
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "";
}
} // namespace

TEST(GeneratorConfig, OnlyTheFirstBrokenRuleIsReported) {
    GeneratorConfig c;
    c.BlockSize = 0;
    c.MetadataReplicas = 0;
    c.MaxStack = 1;
    // Replicas and stack are invalid too and stay so throughout; block size is reported before
    // block count, and both before those two.
    EXPECT_EQ(ValidationMessage(c), "--block-size must be > 0, got 0.");
    c.BlockSize = 4096;
    c.BlockCount = -5;
    EXPECT_EQ(ValidationMessage(c), "--block-count must be > 0, got -5.");
}

TEST(GeneratorConfig, CapacityOverridesAndBoundaries) {
    GeneratorConfig c;
    c.BlockCount = 100;
    c.SuperblockTableCapacity = 0;
    c.SuperblockIndexCapacity = -1;
    EXPECT_EQ(ValidationMessage(c), "SuperblockTableCapacity must be > 0, got 0.");
    c.SuperblockTableCapacity = 4;
    EXPECT_EQ(ValidationMessage(c), "SuperblockIndexCapacity must be > 0, got -1.");
    c.SuperblockIndexCapacity = 4;
    EXPECT_EQ(ValidationMessage(c), "");

    // A cache of exactly one logical block passes; program page 8192 fits 16384.
    GeneratorConfig edge;
    edge.BlockCount = 100;
    edge.BlockSize = 512;
    edge.CacheSize = 4096;
    EXPECT_EQ(ValidationMessage(edge), "");
    // One byte below the 4096 that just passed.
    edge.CacheSize = 4095;
    EXPECT_EQ(ValidationMessage(edge), "--cache-size 4095 is too small. Raise --cache-size to at least 4 KiB.");

    // Twice the largest page size overflows 32 bits; the rule must still hold.
    GeneratorConfig big;
    big.BlockCount = 100;
    big.BlockSize = 65536;
    // Doubled, this is 2147483648, one more than a signed 32-bit integer holds; a wrapped negative
    // product would let block size 65536 pass.
    big.ProgramPageSize = 1 << 30;
    EXPECT_EQ(ValidationMessage(big), "--block-size 65536 must be at least 2 \u00d7 --program-page-size 1073741824.");
}
