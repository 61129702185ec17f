/*
 * Tests the command-line front end in process, with string streams in place of the terminal and
 * temporary files for schemas. The parsing tests send an argument list through Parse, which
 * returns the exit code, both output texts and the parsed arguments together, so a test can check
 * that a failure leaves no arguments and no title behind. The remaining tests call the helpers
 * behind a run directly: size parsing and formatting, building the generator configuration,
 * storage warnings and the query summary. Messages are compared as full text in most places, so
 * rewording one in the program means changing it here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/CliRunner.hpp"
#include "cli/TestSupport.hpp"
#include "core/model/Errors.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// What one parse left behind. Exit starts at -1, a value no test expects, so a check for 0 also
// shows that the parser set it. Args is empty both after an error and after help or version
// output; only Exit tells those two apart.
struct Captured {
    int32_t Exit = -1;
    std::string Out;
    std::string Err;
    std::optional<CliRunner::Arguments> Args;
};

// The version comes from CliRunner itself, so a new version number does not break the title
// checks.
const std::string kTitle = "Vantorel \u2014 Embedded database code generator (" + CliRunner::VersionText() + ")";

// Gives the parser fresh streams and an empty input, so nothing carries over from one call to the
// next and a prompt would find no answer to read. The texts are copied out after the call, before
// the streams go away.
Captured Parse(const std::vector<std::string>& args, const CliRunner::Options& options = {}) {
    std::ostringstream out, err;
    std::istringstream in;
    CliRunner::Console console{out, err, in, true};
    Captured c;
    c.Args = CliRunner::ParseArguments(args, options, console, c.Exit);
    c.Out = out.str();
    c.Err = err.str();
    return c;
}

// Supplies a schema file that really exists. The parser checks the path before the options, so
// without the file the option tests would stop at the "not found" error.
class CliParse : public ::testing::Test {
protected:
    void SetUp() override { WriteFile(schema_, "CREATE TABLE T (Id UINT32 PRIMARY KEY);\n"); }
    // Puts the schema path first, where the parser expects it. The list is taken by value, so the
    // caller's arguments, such as those in a case table, stay unchanged.
    std::vector<std::string> With(std::vector<std::string> rest) {
        rest.insert(rest.begin(), schema_);
        return rest;
    }
    // Must stay declared before schema_, whose initializer calls dir_.File; members are built in
    // declaration order.
    TempDir dir_;
    std::string schema_ = dir_.File("s.vtor");
};

} // namespace

TEST_F(CliParse, UsageAndVersion) {
    // No arguments at all counts as a request for help: same text, same exit code 0, nothing on
    // the error stream.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"}}) {
        auto c = Parse(args);
        EXPECT_FALSE(c.Args);
        EXPECT_EQ(c.Exit, 0);
        // The help text uses CRLF line ends after the title, while its last line ends in a bare
        // newline. The exact comparison holds both in place.
        EXPECT_TRUE(StartsWith(c.Out, kTitle + "\r\nUsage: vantorel <schema.vtor> [options]\r\n\r\nOptions:\r\n"))
            << c.Out;
        EXPECT_TRUE(EndsWith(c.Out, "\r\n  -v, --version                       Print version and exit\n"));
        EXPECT_NE(c.Out.find("\r\n                                        mtx      \u2014 use mtx_t from <threads.h> "
                             "(default)\r\n"),
                  std::string::npos);
        // The option is accepted by the parser, as EveryOptionSetsItsValue shows, but the help
        // does not list it.
        EXPECT_EQ(c.Out.find("internal-asserts"), std::string::npos);
        EXPECT_EQ(c.Err, "");
    }
    CliRunner::Options migration;
    // An empty function is enough: the title depends on the hook being set, not on what it does.
    migration.MigrationHook = [](const std::string&, const std::string&) {};
    EXPECT_TRUE(StartsWith(Parse({}, migration).Out,
                           "Vantorel \u2014 Embedded database code generator with migration support ("));
    for (const char* v : {"-v", "--version"}) {
        auto c = Parse({v});
        EXPECT_EQ(c.Exit, 0);
        EXPECT_EQ(c.Out, CliRunner::VersionText() + "\n");
    }
}

// The bad path is reported although an unknown option follows it, and a directory gets its own
// message rather than "not found".
TEST_F(CliParse, SchemaPathIsCheckedBeforeAnyOption) {
    auto c = Parse({dir_.File("missing.vtor"), "--bogus"});
    EXPECT_EQ(c.Exit, 1);
    EXPECT_EQ(c.Err, "Error: schema file '" + dir_.File("missing.vtor") + "' not found.\n");
    auto d = Parse({dir_.Path(), "--block-count", "10"});
    EXPECT_EQ(d.Err, "Error: schema file '" + dir_.Path() + "' is a directory; give the path of a .vtor file.\n");
    EXPECT_EQ(d.Exit, 1);
}

TEST_F(CliParse, UnknownOptions) {
    // The help and version switches work only in place of the schema path; after it they are
    // unknown like any other word. Names are case-sensitive and must match in full, so "--Quiet"
    // and "--block-counts" fail.
    for (const char* bad : {"--help", "-h", "-v", "--version", "other.vtor", "--block-counts=4096", "--Quiet", "-o"}) {
        std::vector<std::string> args = With({"--block-count", "100", bad});
        // "-o" is a valid option, so this entry only marks the case: the arguments are replaced by
        // the uppercase "-O", and that is what the message must show.
        if (std::string(bad) == "-o") args = With({"-O", "x"});
        auto c = Parse(args);
        EXPECT_EQ(c.Exit, 1) << bad;
        EXPECT_FALSE(c.Args);
        const std::string shown = std::string(bad) == "-o" ? "-O" : bad;
        EXPECT_EQ(c.Err, "Error: unknown option '" + shown + "'. See --help.\n") << bad;
        EXPECT_EQ(c.Out, "");
    }
}

TEST_F(CliParse, LongOptionsTakeTheirValueAfterAnEqualsSign) {
    auto c = Parse(With({"--block-count=4096", "--lock=spin", "--output=gen"}));
    ASSERT_TRUE(c.Args) << c.Err;
    EXPECT_EQ(c.Args->BlockCount, 4096);
    EXPECT_EQ(c.Args->OutputDirectory, "gen");
    // A switch without a value rejects the equals form instead of ignoring what follows the sign.
    auto flag = Parse(With({"--block-count=4096", "--quiet=1"}));
    EXPECT_FALSE(flag.Args);
    EXPECT_EQ(flag.Err, "Error: option '--quiet' takes no value.\n");
}

TEST_F(CliParse, EveryOptionSetsItsValue) {
    // Also covers the accepted spellings: k and m in either case, blanks around a number, a
    // leading plus and an uppercase lock name. For example "2m" gives 2 * 1048576 = 2097152.
    auto c = Parse(With({"-o", "out", "--block-size", "16k", "--program-page-size", "2k", "--cache-size", "2m",
                         "--block-count", " 4096 ", "--metadata-replicas", "+2", "--lock", "SPIN",
                         "--read-repair-attempts", "0", "--max-stack", "1M", "--quiet", "-y", "--strict", "--stats",
                         "--memory", "--caveats", "--skip-lock-check", "--internal-asserts"}));
    ASSERT_TRUE(c.Args) << c.Err;
    const auto& a = *c.Args;
    EXPECT_EQ(a.SchemaPath, schema_);
    EXPECT_EQ(a.OutputDirectory, "out");
    EXPECT_EQ(a.BlockSize, 16384);
    EXPECT_EQ(a.ProgramPageSize, 2048);
    EXPECT_EQ(a.CacheSize, 2097152);
    EXPECT_EQ(a.BlockCount, 4096);
    EXPECT_EQ(a.MetadataReplicas, 2);
    EXPECT_EQ(a.LockStrategy, LockStrategy::Spin);
    EXPECT_EQ(a.ReadRepairAttempts, 0);
    EXPECT_EQ(a.MaxStack, 1048576);
    EXPECT_TRUE(a.Quiet && a.Yes && a.Strict && a.Stats && a.Memory && a.Caveats && a.SkipLockCheck &&
                a.InternalAsserts);
    EXPECT_EQ(c.Out, "");  // quiet: no title

    auto d = Parse(With({"--block-count", "5", "--output", "--quiet", "--yes", "--block-count", "7", "--lock", "none"}));
    ASSERT_TRUE(d.Args);
    EXPECT_EQ(d.Args->OutputDirectory, "--quiet");  // a value option takes the next argument as it is
    EXPECT_FALSE(d.Args->Quiet);
    EXPECT_TRUE(d.Args->Yes);
    EXPECT_EQ(d.Args->BlockCount, 7);  // later value wins
    EXPECT_EQ(d.Args->LockStrategy, LockStrategy::None);
    EXPECT_EQ(d.Out, kTitle + "\n");

    // Pins the defaults. The block count is given because it has no usable default outside the
    // report options.
    auto defaults = Parse(With({"--block-count", "1"}));
    ASSERT_TRUE(defaults.Args);
    EXPECT_EQ(defaults.Args->OutputDirectory, ".");
    EXPECT_EQ(defaults.Args->BlockSize, 16384);
    EXPECT_EQ(defaults.Args->CacheSize, 1048576);
    EXPECT_EQ(defaults.Args->MetadataReplicas, 3);
    EXPECT_EQ(defaults.Args->LockStrategy, LockStrategy::Mtx);
    EXPECT_EQ(defaults.Args->ReadRepairAttempts, 1);
    EXPECT_EQ(defaults.Args->MaxStack, 65536);
}

TEST_F(CliParse, OptionErrors) {
    // Each case is the arguments after the schema path and the full error text. The first shows
    // that parsing stops at the first error, before "--bogus", and that the lock name is
    // lowercased before it is shown. The numeric cases sit one past a limit: 9223372036854775808
    // is the 64-bit maximum plus one, and 2048M is 2147483648, one more than 32 bits allow. Zero
    // and negative block counts are treated as missing.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--lock", "Mutex", "--bogus"}, "Error: unknown --lock strategy 'mutex'. Valid: mtx, pthread, spin, none.\n"},
        {{}, "Error: --block-count is required.\n"},
        {{"--block-count", "0"}, "Error: --block-count is required.\n"},
        {{"--block-count", "-3"}, "Error: --block-count is required.\n"},
        {{"--block-count", "12x"},
         "Error: invalid value '12x' for --block-count: expected a whole number that fits in 64 bits.\n"},
        {{"--block-count", "9223372036854775808"},
         "Error: invalid value '9223372036854775808' for --block-count: expected a whole number that fits in 64 "
         "bits.\n"},
        {{"--block-count", "10", "--block-size"}, "Error: option '--block-size' needs a value.\n"},
        {{"--block-count", "10", "--metadata-replicas", "2147483648"},
         "Error: invalid value '2147483648' for --metadata-replicas: expected a whole number between -2147483648 and "
         "2147483647.\n"},
        {{"--block-count", "10", "--cache-size", "2048M"},
         "Error: invalid value for --cache-size: '2048M' is too large (at most 2147483647 bytes).\n"},
        {{"--block-count", "10", "--block-size", "1.5k"},
         "Error: invalid value for --block-size: '1.5k' is not a size (a whole number, optionally followed by k or "
         "M, within 32 bits).\n"},
    };
    for (const auto& k : cases) {
        auto c = Parse(With(k.args));
        EXPECT_EQ(c.Exit, 1);
        EXPECT_FALSE(c.Args);
        EXPECT_EQ(c.Err, k.err);
        // The title must not appear when parsing fails, so it can be printed only once the
        // arguments have been accepted.
        EXPECT_EQ(c.Out, "");
    }
    // Report options make the block count optional.
    for (const char* report : {"--stats", "--memory", "--caveats"}) {
        auto c = Parse(With({report}));
        EXPECT_TRUE(c.Args) << report;
        EXPECT_EQ(c.Exit, 0);
    }
}

TEST(CliRunner, ParseByteSize) {
    struct Case {
        const char* text;
        // Valid sizes fit in 32 bits, so INT64_MIN can mark an error without clashing with a real
        // result. The table brackets the limits: 2047M passes, 2048M is one byte too many, while
        // -2048M is exactly INT32_MIN. A blank is allowed before the suffix and around the text,
        // but not between digits.
        int64_t value;  // INT64_MIN: error
    } cases[] = {
        {"16k", 16384},      {"16K", 16384},     {"2M", 2097152},   {"2m", 2097152},     {"2k", 2048},
        {"4096", 4096},      {" 42 ", 42},       {"16 k", 16384},   {"-1k", -1024},      {"+8", 8},
        {"2047M", 2146435072}, {"-2048M", INT32_MIN}, {"2147483647", INT32_MAX},
        {"2048M", INT64_MIN}, {"2097152k", INT64_MIN}, {"2147483648", INT64_MIN}, {"", INT64_MIN},
        {"k", INT64_MIN},    {"M", INT64_MIN},   {"1.5k", INT64_MIN}, {"0x10", INT64_MIN}, {"16kb", INT64_MIN},
        {"16 ", 16},         {"1 6", INT64_MIN}, {"--5", INT64_MIN},
    };
    for (const auto& c : cases) {
        if (c.value == INT64_MIN) {
            EXPECT_THROW(CliRunner::ParseByteSize(c.text), ArgumentError) << c.text;
        } else {
            EXPECT_EQ(CliRunner::ParseByteSize(c.text), c.value) << c.text;
        }
    }
}

// Units are whole and rounded down: 1048575 / 1024 is just under 1024 and shows as 1023 KB. One
// byte more moves to the next unit, and negative numbers stay in bytes.
TEST(CliRunner, FormatBytes) {
    struct Case {
        int64_t n;
        const char* text;
    } cases[] = {{0, "0 bytes"},           {1023, "1023 bytes"},   {1024, "1 KB"},         {1048575, "1023 KB"},
                 {1048576, "1 MB"},        {1073741823, "1023 MB"}, {1073741824, "1 GB"}, {5368709120, "5 GB"},
                 {-7, "-7 bytes"}};
    for (const auto& c : cases) EXPECT_EQ(CliRunner::FormatBytes(c.n), c.text);
}

TEST(CliRunner, MakeConfigTakesOptionsAndTheHook) {
    CliRunner::Arguments a;
    // The numbers differ from one another, so a value copied into the wrong field shows up below.
    a.BlockSize = 4096;
    a.ProgramPageSize = 512;
    a.CacheSize = 65536;
    a.MetadataReplicas = 2;
    a.LockStrategy = LockStrategy::Pthread;
    a.InternalAsserts = true;
    a.ReadRepairAttempts = 3;
    a.MaxStack = 8192;
    a.BlockCount = 999;  // the argument decides, not the parsed value
    SchemaModel m;
    m.Version = 7;
    CliRunner::Options o;
    GeneratorConfig c = CliRunner::MakeConfig(1234, a, "abc", m, "text", o);
    EXPECT_EQ(c.BlockCount, 1234);
    EXPECT_EQ(c.BlockSize, 4096);
    EXPECT_EQ(c.ProgramPageSize, 512);
    EXPECT_EQ(c.CacheSize, 65536);
    EXPECT_EQ(c.MetadataReplicas, 2);
    EXPECT_EQ(c.LockStrategy, LockStrategy::Pthread);
    EXPECT_TRUE(c.InternalAsserts);
    EXPECT_EQ(c.ReadRepairAttempts, 3);
    EXPECT_EQ(c.MaxStack, 8192);
    EXPECT_EQ(c.SchemaChecksum, "abc");
    EXPECT_EQ(c.SchemaVersion, 7);
    EXPECT_EQ(c.TouchedBlocksCapacity, 256);
    EXPECT_FALSE(c.SuperblockTableCapacity);

    std::string seenText;
    // The hook sees the finished configuration and the schema text, and may return a replacement.
    // Returning nullopt keeps the configuration as built, which the block count of 1 selects.
    o.ConfigHook = [&](const GeneratorConfig& built, const std::string& text) -> std::optional<GeneratorConfig> {
        seenText = text;
        if (built.BlockCount == 1) return std::nullopt;
        GeneratorConfig r = built;
        r.TouchedBlocksCapacity = 512;
        return r;
    };
    EXPECT_EQ(CliRunner::MakeConfig(5, a, "abc", m, "the schema", o).TouchedBlocksCapacity, 512);
    EXPECT_EQ(seenText, "the schema");
    // The hook declines here, so the capacity stays at the built value of 256 instead of 512.
    EXPECT_EQ(CliRunner::MakeConfig(1, a, "abc", m, "the schema", o).TouchedBlocksCapacity, 256);
}

TEST(CliRunner, StorageCaveats) {
    SchemaModel m;
    m.Tables = {Table("Log")};
    m.Tables[0].ExpectedRows = 100000;
    GeneratorConfig c;
    // With these sizes 16 blocks go to overhead before any data, which is why 16 blocks or fewer
    // give the critical warning and 17 do not.
    c.BlockSize = 4096;
    c.CacheSize = 4096 * 16;
    const std::string critical =
        "CRITICAL: device has no usable space \u2014 after metadata and crash-safety overhead, zero bytes remain for "
        "data. Increase --block-count.";
    // The reserve never takes more than half of what the ring leaves, so the
    // usable part (U) never falls below the reserve (R): U == R gives nothing.
    c.BlockCount = 16 + 2 * 40;
    ASSERT_EQ(StorageCalculator::ReservedBlocksFor(m.Tables, c), 40);
    EXPECT_TRUE(CliRunner::StorageCaveats(m, c).empty());
    c.BlockCount = 17;
    EXPECT_TRUE(CliRunner::StorageCaveats(m, c).empty());
    for (int64_t n : {16, 10, 1}) {
        c.BlockCount = n;
        EXPECT_EQ(CliRunner::StorageCaveats(m, c), std::vector<std::string>{critical}) << n;
    }
    // 512-byte blocks: 8 per logical block, so 135 blocks are 16 logical ones.
    c.BlockSize = 512;
    // 135 / 8 is 16 with 7 blocks left over, and a partial logical block does not count. That puts
    // the device back at the 16-block limit.
    c.BlockCount = 135;
    EXPECT_EQ(CliRunner::StorageCaveats(m, c), std::vector<std::string>{critical});

    c.BlockSize = 4096;
    // Plenty of blocks, so that only the cache can cause a warning from here on.
    c.BlockCount = 100000;
    c.CacheSize = 2048 * 4096;
    EXPECT_TRUE(CliRunner::StorageCaveats(m, c).empty());
    // One block over the largest cache that passes. It is 8392704 bytes, still shown as 8 MB
    // because sizes are rounded down.
    c.CacheSize = 2049 * 4096;
    EXPECT_EQ(CliRunner::StorageCaveats(m, c),
              std::vector<std::string>{"Cache is large (8 MB): cache lookup scales linearly with cache size, which may "
                                       "be slow on embedded targets. Consider reducing --cache-size or increasing "
                                       "--block-size."});
}

TEST(CliRunner, GenerationQuerySummaryCutsLongSummaries) {
    std::ostringstream none;
    // With no plans, not even the heading is printed.
    CliRunner::PrintGenerationQuerySummary(none, {});
    EXPECT_EQ(none.str(), "");
    QueryPlan exact{"q1", std::string(56, 'a'), "O(n)", 1, 256};
    // The limit is 56 characters, not bytes: "exact" has 56 and stays whole. This one has 54 + 2,
    // and the x added below makes 57, so 55 are kept and an ellipsis takes the last place. The
    // two-byte letters sit at the cut, where counting bytes would split one of them.
    QueryPlan longer{"q2", std::string(54, 'b') + "\u00e9\u00e9", "O(1)", 1, 256};
    longer.Summary += "x";
    std::ostringstream out;
    CliRunner::PrintGenerationQuerySummary(out, {exact, longer});
    EXPECT_EQ(out.str(), "Query plans:\n  - q1: " + std::string(56, 'a') + " [O(n)]\n  - q2: " + std::string(54, 'b') +
                             "\u00e9\u2026 [O(1)]\n");
}
