/*
 * Runs the whole command-line program in process on small schemas and checks its reports and its
 * refusal to generate. RunOn performs a run with captured streams, and DropTitle removes the first
 * line, so that the version in the title does not enter the comparisons. One test compares the
 * combined reports with stored text, or rewrites that text on request. The others check that the
 * combined output is the single reports joined together, and that sizing errors leave no output
 * directory or lock file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/budget/BudgetCalculators.hpp"
#include "cli/CliRunner.hpp"
#include "cli/TestSupport.hpp"
#include "core/model/SchemaModel.hpp"

using namespace vantorel;
using namespace vantorel::testing;
namespace fs = std::filesystem;

// The three reports printed for a few representative schemas, compared with
// golden files under tests/cli/golden/. Set VANTOREL_UPDATE_GOLDEN=1 to
// rewrite them after an intended change (and review the diff).

namespace {

// The name serves twice: as the file name of the temporary schema and as the name of the golden
// file. Renaming a case therefore means renaming its golden file.
struct GoldenCase {
    const char* name;
    const char* schema;
};

// EachReportAloneAndQuiet picks the top_k entry by its index 3, so add new cases at the end or
// adjust that index.
const GoldenCase kCases[] = {
    {"no_queries",
     "CREATE TABLE Customers (Id UINT32 PRIMARY KEY, Email CHAR[32] NOT NULL UNIQUE, Name CHAR[32]) EXPECT 5000;\n"
     "CREATE TABLE Orders (Id UINT32 PRIMARY KEY, CustomerId UINT32 NOT NULL REFERENCES Customers(Id), "
     "PlacedAt UINT64 NOT NULL) EXPECT 20000 REPLICAS 3;\n"
     "CREATE INDEX ByPlacedAt ON Orders (PlacedAt);\n"
     "CREATE TABLE Settings (Key UINT8 PRIMARY KEY, Value INT32);\n"},
    {"joins",
     "CREATE TABLE Customers (Id UINT32 PRIMARY KEY, Region UINT16 NOT NULL, Name CHAR[24]) EXPECT 2000;\n"
     "CREATE TABLE Orders (Id UINT32 PRIMARY KEY, CustomerId UINT32 NOT NULL REFERENCES Customers(Id), "
     "Region UINT16 NOT NULL, Total INT64) EXPECT 50000;\n"
     "CREATE INDEX ByCustomer ON Orders (CustomerId);\n"
     "QUERY OrdersOfCustomer SELECT o.Id, o.Total FROM Customers c JOIN Orders o ON o.CustomerId = c.Id "
     "WHERE c.Id = @id UINT32;\n"
     "QUERY SameRegion SELECT c.Name, o.Id FROM Customers c JOIN Orders o ON o.Region = c.Region;\n"
     "QUERY BiggerThan SELECT c.Id FROM Customers c JOIN Orders o ON o.Total > c.Id;\n"},
    {"grouping",
     "CREATE TABLE Readings (Id UINT32 PRIMARY KEY, Sensor UINT16 NOT NULL, Value INT32, Flags UINT8[4]) "
     "EXPECT 100000;\n"
     "QUERY PerSensor SELECT Sensor, COUNT(*), AVG(Value), MAX(Value) FROM Readings GROUP BY Sensor;\n"
     "QUERY PerSensorSorted SELECT Sensor, MIN(Value) FROM Readings GROUP BY Sensor ORDER BY Sensor;\n"
     "QUERY Sensors SELECT Sensor FROM Readings GROUP BY Sensor;\n"
     "QUERY Total SELECT COUNT(*) FROM Readings;\n"
     "QUERY Distinct SELECT DISTINCT Sensor FROM Readings;\n"},
    {"top_k",
     "CREATE TABLE Events (Id UINT32 PRIMARY KEY, At UINT64 NOT NULL, Level UINT8, Text CHAR[48]) EXPECT 30000;\n"
     "CREATE INDEX ByAt ON Events (At);\n"
     "QUERY Latest SELECT TOP 10 Id, Text FROM Events ORDER BY Level DESC;\n"
     "QUERY Paged SELECT Id FROM Events ORDER BY Level LIMIT @n UINT32;\n"
     "QUERY InOrder SELECT Id FROM Events ORDER BY At LIMIT 5;\n"
     "QUERY Ranked SELECT Id, RANK() AS R FROM Events ORDER BY Level;\n"
     "QUERY Purge DELETE FROM Events WHERE At < @t UINT64;\n"},
    {"cascade_chains",
     "CREATE TABLE Site (Id UINT16 PRIMARY KEY);\n"
     "CREATE TABLE Rack (Id UINT32 PRIMARY KEY, SiteId UINT16 REFERENCES Site(Id) ON DELETE CASCADE) EXPECT 2000;\n"
     "CREATE TABLE Host (Id UINT32 PRIMARY KEY, RackId UINT32 REFERENCES Rack(Id) ON DELETE CASCADE) EXPECT 8000;\n"
     "CREATE INDEX ByRack ON Host (RackId);\n"
     "CREATE TABLE Disk (Id UINT32 PRIMARY KEY, HostId UINT32 REFERENCES Host(Id) ON DELETE CASCADE, "
     "Spare UINT32 REFERENCES Disk(Id) ON DELETE SET NULL);\n"
     "CREATE TABLE Peer (Id UINT32 PRIMARY KEY, HostId UINT32 REFERENCES Host(Id) ON DELETE CASCADE);\n"
     "ALTER TABLE Host ADD PeerId UINT32 REFERENCES Peer(Id);\n"},
    {"large_row",
     "CREATE TABLE Image (Id UINT32 PRIMARY KEY, Taken UINT64 NOT NULL, Pixels UINT8[20000] NOT NULL) EXPECT 500;\n"
     "QUERY Newest SELECT Id FROM Image ORDER BY Taken;\n"
     "QUERY One SELECT Pixels FROM Image WHERE Id = @id UINT32;\n"},
};

// Exit starts at -1, so a run that succeeded can be told from one that never set it.
struct Result {
    int32_t Exit = -1;
    std::string Out;
    std::string Err;
};

// Takes the options by value and puts the schema path in front, as the program expects it first.
// The input stream is empty, so runs that write files pass --yes rather than depend on an answer.
Result RunOn(const std::string& schemaPath, std::vector<std::string> rest) {
    rest.insert(rest.begin(), schemaPath);
    std::ostringstream out, err;
    std::istringstream in;
    CliRunner::Console console{out, err, in, true};
    Result r;
    r.Exit = CliRunner::Run(rest, {}, console);
    r.Out = out.str();
    r.Err = err.str();
    return r;
}

// Output without a line end yields an empty string, so a run that printed only part of a title
// fails the comparison instead of passing it on as report text.
std::string DropTitle(const std::string& out) {
    const size_t eol = out.find('\n');
    return eol == std::string::npos ? "" : out.substr(eol + 1);
}

// Points into the source tree, not the build directory, so an update changes the files kept with
// the sources.
std::string GoldenPath(const std::string& name) {
    return std::string(VANTOREL_SOURCE_DIR) + "/tests/cli/golden/" + name + ".txt";
}

} // namespace

TEST(ReportsGolden, RepresentativeSchemas) {
    // Only the presence of the variable counts; setting it to 0 also rewrites the files.
    const bool update = std::getenv("VANTOREL_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : kCases) {
        // A new directory for each case, so that the file count at the end sees this case alone.
        TempDir dir;
        const std::string schema = dir.File(std::string(c.name) + ".vtor");
        WriteFile(schema, c.schema);
        // The reports come in their fixed order whatever the order of the options.
        Result r = RunOn(schema, {"--caveats", "--block-count", "4096", "--memory", "--stats"});
        // A failed run ends the test here, before update mode could store its output as the new
        // golden text.
        ASSERT_EQ(r.Exit, 0) << c.name << ": " << r.Err;
        EXPECT_EQ(r.Err, "") << c.name;
        const std::string text = DropTitle(r.Out);
        if (update) {
            WriteFile(GoldenPath(c.name), text);
            // Update mode skips the remaining checks too, so run again without the variable to
            // test the new files.
            continue;
        }
        ASSERT_TRUE(fs::exists(GoldenPath(c.name))) << GoldenPath(c.name);
        EXPECT_EQ(text, ReadFile(GoldenPath(c.name))) << c.name;
        // The same options in another order must give identical output, title included.
        Result ordered = RunOn(schema, {"--stats", "--memory", "--caveats", "--block-count", "4096"});
        EXPECT_EQ(ordered.Out, r.Out) << c.name;
        EXPECT_FALSE(fs::exists(schema + ".lock")) << c.name;
        EXPECT_EQ(fs::directory_iterator(dir.Path()) == fs::directory_iterator(), false);
        size_t files = 0;
        // The schema itself is the one file expected. Anything more was written by a run that
        // should only report.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++files;
        EXPECT_EQ(files, 1u) << c.name << ": report mode wrote a file";
    }
}

TEST(ReportsGolden, EachReportAloneAndQuiet) {
    TempDir dir;
    const std::string schema = dir.File("s.vtor");
    // The top_k schema; the text expected for the caveats below, such as "est 10 row(s)" for its
    // TOP 10 query, depends on it.
    WriteFile(schema, kCases[3].schema);
    const std::string all = DropTitle(RunOn(schema, {"--stats", "--memory", "--caveats"}).Out);
    const std::string stats = DropTitle(RunOn(schema, {"--stats"}).Out);
    const std::string memory = DropTitle(RunOn(schema, {"--memory"}).Out);
    const std::string caveats = DropTitle(RunOn(schema, {"--caveats"}).Out);
    // Plain joining is enough: the combined run adds no separator between reports and drops no
    // repeated line, so "Schema version" appears in both the first and the second.
    EXPECT_EQ(stats + memory + caveats, all);
    EXPECT_TRUE(StartsWith(stats, "Schema version : 2\nTables         : 1\n"));
    EXPECT_TRUE(StartsWith(memory, "Schema version : 2\nLock strategy  : Mtx\n"));
    EXPECT_TRUE(StartsWith(caveats, "Query plans:\n  - Latest: top-k ordered limit; est 10 row(s); worst case "
                                    "O(N * log K)\n"));
    // Quiet wins over the report options wherever it stands among them: the run succeeds and
    // prints nothing on either stream.
    Result quiet = RunOn(schema, {"--memory", "--quiet", "--stats", "--caveats"});
    EXPECT_EQ(quiet.Exit, 0);
    EXPECT_EQ(quiet.Out + quiet.Err, "");
}

// Sizing and stack-budget errors end generation before anything is written.
TEST(ReportsGolden, BudgetErrorsStopGenerationBeforeAnyFile) {
    TempDir dir;
    const std::string schema = dir.File("s.vtor");
    const std::string out = dir.File("gen");
    // The columns add up to 4 + 4 + 992 = 1000 bytes per row, which keeps the buffer sizes easy to
    // follow. Each query has its own line because the errors name it, and Plain needs no sort
    // buffer, so it must cause no error.
    WriteFile(schema, "CREATE TABLE W (Id UINT32 PRIMARY KEY, V UINT32 NOT NULL, Pad CHAR[992] NOT NULL);\n"
                      "QUERY Sorted SELECT Id FROM W ORDER BY V;\n"
                      "QUERY Top SELECT TOP 20 Id FROM W ORDER BY V;\n"
                      "QUERY Plain SELECT Id FROM W;\n");
    // At 2000 bytes neither buffer fits; both errors come, in query order, each
    // at its query's line.
    Result tight = RunOn(schema, {"--block-count", "4096", "-o", out, "--max-stack", "2000", "--yes"});
    EXPECT_EQ(tight.Exit, 1);
    // For Top, 20 x 1000 + 72 = 20072 bytes are needed against 2000. The call-chain error tested
    // below is absent although that limit is exceeded too, so the query errors end the run first.
    EXPECT_EQ(tight.Err,
              "Error: " + schema + ":2: Query 'Sorted' cannot run within the current --max-stack of 2000 bytes: table 'W' has "
              "1000-byte rows, which is too wide. Either increase --max-stack to at least 3000, or reduce the row "
              "size of 'W'.\n"
              "Error: " + schema + ":3: Query 'Top': LIMIT 20 \u00D7 1000 bytes/row exceeds --max-stack 2000 (overhead 72 bytes). "
              "Reduce LIMIT or increase --max-stack.\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(schema + ".lock"));

    // Must describe the same setup as the runs below: 4096 blocks given, the rest left at
    // defaults. Otherwise the computed bound would not match the one in the message.
    GeneratorConfig config;
    config.BlockCount = 4096;
    // Computed rather than written as a number, so a change in the engine's stack use does not
    // break the expected message.
    const int64_t bound = StackUsageComputer::ComputeMaxPublicFunctionStack(config, SchemaModel::Build(ReadFile(schema)).Tables);
    // At 30000 both buffers fit (29 sort rows; 20 x 1000 + 72 for the top-20),
    // but the engine's own call chain does not.
    ASSERT_GT(bound, 30000);
    Result stack = RunOn(schema, {"--block-count", "4096", "-o", out, "--max-stack", "30000", "--yes"});
    EXPECT_EQ(stack.Exit, 1);
    // The need is rounded up to whole KiB, so the advice is never too small: a bound of 30721
    // bytes, one over 30 KiB, gives (30721 + 1023) / 1024 = 31.
    EXPECT_EQ(stack.Err, "Error: The generated engine's deepest public call chain needs at least " +
                             std::to_string((bound + 1023) / 1024) +
                             " KiB of stack, but the --max-stack budget is only 30000 bytes. Increase --max-stack "
                             "(the default is 64 KiB), or reduce --block-size or the number of replicas to shrink the "
                             "call chain.\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(schema + ".lock"));

    // With the default budget the sizes pass and the files are written.
    Result ok = RunOn(schema, {"--block-count", "4096", "-o", out, "--yes"});
    EXPECT_EQ(ok.Exit, 0) << ok.Err;
    EXPECT_EQ(ok.Err.find("--max-stack"), std::string::npos) << ok.Err;
    EXPECT_TRUE(fs::exists(out + "/vtor_queries.c"));
}
