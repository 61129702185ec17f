/*
 * Runs the command line inside the test process, with string streams as its console, and checks
 * the exit code, the exact text of both streams and the files left on disk. The fixture writes a
 * schema into a temporary directory, puts its path in front of the arguments and hands back a
 * Result; the tests then look at the output directory and the lock file beside the schema. Runs
 * within one test share that lock, so a later schema must extend the earlier one or the run exits
 * with 2. Other refusals exit with 1.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cli/CliRunner.hpp"
#include "cli/TestSupport.hpp"
#include "core/schema/AppendOnlyValidator.hpp"
#include "emit/driver/CEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = "Vantorel \u2014 Embedded database code generator (" + CliRunner::VersionText() + ")\n";
const std::string kSchema =
    "CREATE TABLE Readings (Id UINT32 PRIMARY KEY, Value INT16);\n"
    "CREATE INDEX ByValue ON Readings (Value);\n";
// The text quotes the size, so it matches only runs with --cache-size 33M.
const std::string kCacheCaveat =
    "Cache is large (33 MB): cache lookup scales linearly with cache size, which may be slow on embedded targets. "
    "Consider reducing --cache-size or increasing --block-size.";

struct Result {
    int32_t Exit = -1;
    std::string Out;
    std::string Err;
};

// A fresh fixture is built for each test, so the directory, schema and lock file carry over
// between runs of one test but not between tests.
class CliRun : public ::testing::Test {
protected:
    void SetUp() override { WriteFile(schema_, kSchema); }

    // Puts the schema path first and returns what the run printed. With redirected true, standard
    // input counts as no terminal and a caveat without --yes ends the run; with false, the prompt
    // is shown and input holds the user's answer.
    Result Run(std::vector<std::string> rest, const std::string& input = "", bool redirected = true,
               const CliRunner::Options& options = {}) {
        rest.insert(rest.begin(), schema_);
        std::ostringstream out, err;
        std::istringstream in(input);
        CliRunner::Console console{out, err, in, redirected};
        Result r;
        r.Exit = CliRunner::Run(rest, options, console);
        r.Out = out.str();
        r.Err = err.str();
        return r;
    }
    // 4096 blocks leave room for kSchema and raise no caveat, so a run with nothing added
    // generates without asking. Extra options go at the end.
    std::vector<std::string> Gen(std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"--block-count", "4096", "-o", out_};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // vtor.h stands in for the whole set of generated files. A test that has already generated
    // must remove out_ before this can tell anything about a later run.
    bool Generated() const { return fs::exists(fs::path(out_) / "vtor.h"); }
    std::string Lock() const { return ReadFile(schema_ + ".lock"); }

    TempDir dir_;
    // Built from dir_, which therefore has to be declared before both paths.
    std::string schema_ = dir_.File("app.vtor");
    std::string out_ = dir_.File("gen");
};

} // namespace

TEST_F(CliRun, GeneratesFilesWritesLockAndPrintsSummary) {
    auto r = Run(Gen());
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    const std::string checksum = AppendOnlyValidator::ComputeFinalChecksum(kSchema);
    // The summary shows the first 16 hex digits of the last checksum in the chain, followed by an
    // ellipsis.
    EXPECT_EQ(r.Out, kTitle + "Generated 10 files in '" + out_ + "'.\nSchema version 2, checksum " +
                         checksum.substr(0, 16) + "\u2026\n");
    for (const auto& name : CEmitter::GetOutputFileNames({})) EXPECT_TRUE(fs::exists(fs::path(out_) / name)) << name;
    std::string expectedLock;
    // Rebuilds the lock file independently: each checksum is computed from the one before and the
    // current line. Changing one line thus changes its own checksum and those after it, while an
    // appended line leaves the earlier ones as they were.
    AppendOnlyValidator::Digest h{};
    for (const auto& line : AppendOnlyValidator::ExtractActiveLines(kSchema)) {
        h = AppendOnlyValidator::ComputeNext(h, line);
        expectedLock += AppendOnlyValidator::ToHex(h) + "\r\n";
    }
    EXPECT_EQ(Lock(), expectedLock);

    // Appending is fine; --quiet prints nothing.
    WriteFile(schema_, kSchema + "ALTER TABLE Readings EXPECT 100;\n");
    // The first two checksums still match the lock, so the longer schema passes the check.
    auto q = Run(Gen({"--quiet"}));
    EXPECT_EQ(q.Exit, 0) << q.Err;
    EXPECT_EQ(q.Out + q.Err, "");
}

TEST_F(CliRun, EditedSchemaExitsTwoAndTouchesNothing) {
    ASSERT_EQ(Run(Gen()).Exit, 0);
    const std::string lock = Lock();
    // Without this the files of the first run would still be there, and the check that nothing was
    // generated could not hold.
    fs::remove_all(out_);
    const std::string edited =
        "CREATE TABLE Readings (Id UINT32 PRIMARY KEY, Value INT32);\nCREATE INDEX ByValue ON Readings (Value);\n";
    WriteFile(schema_, edited);
    auto r = Run(Gen());
    EXPECT_EQ(r.Exit, 2);
    EXPECT_EQ(r.Err, "Error: " + schema_ + ":1: this line is not what 'app.vtor.lock' recorded (a change of spacing inside a "
                     "line counts too). The schema is append-only: restore the line and append a statement for the "
                     "change.\n");
    EXPECT_FALSE(Generated());
    // The refused run must leave the old checksums in place; had it recorded the edited ones, the
    // next run would accept the edit.
    EXPECT_EQ(Lock(), lock);

    // --skip-lock-check warns (even when quiet), generates and rebaselines.
    auto s = Run(Gen({"--skip-lock-check", "--quiet"}));
    EXPECT_EQ(s.Exit, 0) << s.Err;
    EXPECT_EQ(s.Err,
              "WARNING: --skip-lock-check bypasses the append-only checksum chain.\n"
              "         All devices must be migrated to code generated from this schema.\n"
              "         Use this only as a last resort \u2014 prefer appending corrective statements.\n\n");
    EXPECT_EQ(s.Out, "");
    EXPECT_TRUE(Generated());
    // The first checksum has no predecessor, so it starts from an empty-initialised digest. The
    // statement is passed without its line break, which is not part of the checksum.
    const std::string actual = AppendOnlyValidator::ToHex(AppendOnlyValidator::ComputeNext(
        {}, "CREATE TABLE Readings (Id UINT32 PRIMARY KEY, Value INT32);"));
    EXPECT_TRUE(StartsWith(Lock(), actual + "\r\n"));
    // Each line is 64 hex digits plus CR and LF, 66 bytes, and the schema has two lines.
    EXPECT_EQ(Lock().size(), 2u * 66u);
    // The lock now records the edited schema, so a plain run passes without --skip-lock-check.
    EXPECT_EQ(Run(Gen()).Exit, 0);
}

TEST_F(CliRun, FrontEndAndConfigurationErrorsExitOne) {
    struct Case {
        std::string schema;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"CREATE TABLE T (Id UINT32 PRIMARY KEY, x widget);\n", Gen(), "Error: " + schema_ + ":1:42: Unknown type 'widget'. Valid types: uint8, int8, uint16, int16, uint32, int32, uint64, int64, "
         "float, double, bool, char[N], varbinary(N), and arrays such as uint8[16]\n"},
        {"CREATE TABLE T (x UINT8);\n", Gen(), "Error: " + schema_ + ":1: Table 'T' has no PRIMARY KEY column.\n"},
        {kSchema, Gen({"--block-size", "3000"}), "Error: --block-size must be a power of two, got 3000.\n"},
        {kSchema, Gen({"--metadata-replicas", "5"}), "Error: --metadata-replicas must be <= 4, got 5.\n"},
        {kSchema, Gen({"--max-stack", "255"}), "Error: --max-stack must be at least 256 bytes, got 255.\n"},
        {"CREATE TABLE Types (Id UINT32 PRIMARY KEY);\n", Gen(),
         "Error: Table name 'Types' is reserved: it would generate 'vtor_types.h' which conflicts with a "
         "system-generated file.\n"},
        // 16 logical blocks of 4096 bytes: the superblock ring alone. The
        // error comes before the caveats and names a count with room for a row.
        {kSchema, {"--block-count", "64", "--block-size", "1024", "--yes", "-o", dir_.File("gen")},
         "Error: --block-count=64 is too small. Raise --block-count to at least 108.\n"},
    };
    for (const auto& c : cases) {
        WriteFile(schema_, c.schema);
        // The schemas are unrelated to each other, so a lock left by one case would make the next
        // look edited and exit with 2 instead of 1.
        fs::remove(schema_ + ".lock");
        auto r = Run(c.args);
        EXPECT_EQ(r.Exit, 1) << c.err;
        EXPECT_EQ(r.Err, c.err);
        EXPECT_FALSE(Generated()) << c.err;
        EXPECT_FALSE(fs::exists(schema_ + ".lock")) << c.err;
    }
}

TEST_F(CliRun, RowTooLargeForTheDeviceIsRejected) {
    WriteFile(schema_,
              "CREATE TABLE Blob (Id UINT32 PRIMARY KEY, Data VARBINARY(60000), Tag VARBINARY(60000));\n");
    // The large-row caveat is accepted and kept off the error stream. The
    // row's overflow chain takes 30 chunks of 4069 bytes for each of its two
    // replicas, beside the leaves and the bitmap chunk.
    auto r = Run({"--block-count", "17", "--block-size", "4096", "-o", out_, "--yes", "--quiet"});
    // The 64 blocks in the message are 2 leaves, 2 x 30 overflow chunks and 2 bitmap chunks. Of 17
    // blocks the ring takes 16, which leaves 1.
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Err,
              "Error: --block-count=17 is too small to store a row in every table: that takes 64 free 4096-byte "
              "blocks (a leaf per replica of every table, index and foreign-key tree, the overflow chain of a row "
              "that does not fit a leaf, and the bitmap chunks), and 1 remain after the superblock ring (16) and "
              "the reserve (0). Raise --block-count to at least 124.\n");
    EXPECT_FALSE(Generated());
    // 123 fails and 124 passes, so the count the message recommends is the smallest that works.
    EXPECT_EQ(Run({"--block-count", "123", "--block-size", "4096", "-o", out_, "--yes", "--quiet"}).Exit, 1);
    EXPECT_FALSE(Generated());
    auto fits = Run({"--block-count", "124", "--block-size", "4096", "-o", out_, "--yes", "--quiet"});
    EXPECT_EQ(fits.Exit, 0) << fits.Err;
    EXPECT_TRUE(Generated());
}

TEST_F(CliRun, CaveatsStrictYesAndRedirectedInput) {
    const std::string list = "Performance caveats (1):\n  - " + kCacheCaveat + "\n";
    // --strict wins over --yes: the run lists the caveat and aborts although it was accepted.
    auto strict = Run(Gen({"--cache-size", "33M", "--strict", "--yes"}));
    EXPECT_EQ(strict.Exit, 1);
    EXPECT_EQ(strict.Err, list + "Error: caveats found and --strict is set. Aborting.\n");
    EXPECT_FALSE(Generated());

    // With no terminal to ask on, the run stops instead of reading an answer from the input.
    auto redirected = Run(Gen({"--cache-size", "33M"}));
    EXPECT_EQ(redirected.Exit, 1);
    EXPECT_EQ(redirected.Err, list + "Error: caveats found and stdin is not a terminal. Pass --yes to proceed or "
                                     "--strict to abort.\n");
    EXPECT_FALSE(Generated());

    auto quietStrict = Run(Gen({"--cache-size", "33M", "--strict", "--quiet"}));
    // --quiet drops the list of caveats but keeps the error that explains the exit.
    EXPECT_EQ(quietStrict.Err, "Error: caveats found and --strict is set. Aborting.\n");

    auto yes = Run(Gen({"--cache-size", "33M", "-y"}));
    EXPECT_EQ(yes.Exit, 0);
    // Accepting the caveats does not hide them: the list still goes to the error stream. The runs
    // before this one generated nothing, so the files checked next come from this run.
    EXPECT_EQ(yes.Err, list);
    EXPECT_TRUE(Generated());

    // 32 MiB is exactly 2048 logical blocks of 16 KiB: no caveat.
    auto exact = Run(Gen({"--cache-size", "32M"}));
    // 33M, the size used above, is 2112 such blocks.
    EXPECT_EQ(exact.Exit, 0);
    EXPECT_EQ(exact.Err, "");
}

TEST_F(CliRun, PromptAnswers) {
    // The prompt goes to the error stream and has no line break of its own, so "Aborted." follows
    // on the same line.
    const std::string prompt = "Continue with code generation? [y/N]: ";
    struct Case {
        std::string input;
        int32_t exit;
    } cases[] = {{"y\n", 0}, {"  Y \t\n", 0}, {"yes\n", 1}, {"\n", 1}, {"", 1}, {"n\n", 1}};
    for (const auto& c : cases) {
        // An accepted answer leaves files behind that would hide whether the next one declined.
        // The lock can stay because the schema does not change.
        fs::remove_all(out_);
        auto r = Run(Gen({"--cache-size", "33M"}), c.input, false);
        EXPECT_EQ(r.Exit, c.exit) << c.input;
        if (c.exit == 0) {
            EXPECT_EQ(r.Err, "Performance caveats (1):\n  - " + kCacheCaveat + "\n" + prompt);
            EXPECT_TRUE(Generated());
        } else {
            EXPECT_EQ(r.Err, "Performance caveats (1):\n  - " + kCacheCaveat + "\n" + prompt + "Aborted.\n");
            EXPECT_FALSE(Generated());
        }
    }
    // Quiet hides the list but not the prompt.
    auto q = Run(Gen({"--cache-size", "33M", "--quiet"}), "n\n", false);
    EXPECT_EQ(q.Err, prompt + "Aborted.\n");
}

TEST_F(CliRun, ReportModeWritesNothing) {
    // None of these gives a block count, which a report can do without. The third also names an
    // output directory, and still nothing is generated there.
    for (auto args : {std::vector<std::string>{"--stats"}, std::vector<std::string>{"--memory", "--caveats"},
                      std::vector<std::string>{"--caveats", "--block-size", "4k", "-o", dir_.File("gen")}}) {
        auto r = Run(args);
        EXPECT_EQ(r.Exit, 0) << r.Err;
        EXPECT_TRUE(StartsWith(r.Out, kTitle));
        EXPECT_FALSE(fs::exists(schema_ + ".lock"));
        EXPECT_FALSE(Generated());
    }
    // Quiet silences the reports themselves, yet the run succeeds.
    auto quiet = Run({"--stats", "--memory", "--caveats", "--quiet"});
    EXPECT_EQ(quiet.Exit, 0);
    EXPECT_EQ(quiet.Out + quiet.Err, "");
    // The lock check still runs in report mode.
    ASSERT_EQ(Run(Gen()).Exit, 0);
    // This replaces the first recorded line instead of appending to it, so the report is refused
    // with the same exit code as generation.
    WriteFile(schema_, "CREATE TABLE Other (Id UINT8 PRIMARY KEY);\n");
    EXPECT_EQ(Run({"--stats"}).Exit, 2);
}

TEST_F(CliRun, SchemaWithByteOrderMarkReadsAsWithout) {
    // These three bytes are the UTF-8 byte order mark.
    WriteFile(schema_, "\xEF\xBB\xBF" + kSchema);
    auto r = Run(Gen());
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // The expected checksum is computed from the text without the mark, so the mark must be gone
    // before the first line is hashed.
    EXPECT_NE(r.Out.find(AppendOnlyValidator::ComputeFinalChecksum(kSchema).substr(0, 16)), std::string::npos);
}

TEST_F(CliRun, FileSystemErrorsAreOneErrorLine) {
    // A regular file stands where a parent directory is needed, so creating the output directory
    // fails whatever rights the test runs with.
    WriteFile(dir_.File("blocker"), "x");
    auto r = Run({"--block-count", "4096", "-o", dir_.File("blocker/out")});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_TRUE(StartsWith(r.Err, "Error: cannot create output directory '")) << r.Err;
    // One line break in total means the failure is reported once, with no further lines after it.
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(schema_ + ".lock"));
}

TEST_F(CliRun, HooksAreCalledInOrder) {
    // Each of the three runs below has one hook set and adds one entry, so the final comparison
    // also shows that no hook was called twice.
    std::vector<std::string> calls;
    CliRunner::Options o;
    o.ConfigHook = [&](const GeneratorConfig& c, const std::string&) -> std::optional<GeneratorConfig> {
        calls.push_back("config");
        GeneratorConfig r = c;
        r.MaxStack = 100;  // the replaced configuration is the one validated
        return r;
    };
    auto bad = Run(Gen(), "", true, o);
    EXPECT_EQ(bad.Err, "Error: --max-stack must be at least 256 bytes, got 100.\n");

    // Left in place, this hook would give the next runs the same rejected stack limit.
    o.ConfigHook = nullptr;
    // Receives the schema text, the configuration and the parsed model. The caveats it returns are
    // listed after the built-in ones and included in the count, here 1 + 1 = 2.
    o.ExtraCaveatsHook = [&](const std::string& text, const GeneratorConfig& c, const SchemaModel& m) {
        calls.push_back("caveats");
        EXPECT_EQ(text, kSchema);
        EXPECT_EQ(c.BlockCount, 4096);
        EXPECT_EQ(m.Tables.size(), 1u);
        return std::vector<std::string>{"extra one"};
    };
    // --strict stops this run before it writes a lock file, which the migration hook below relies
    // on when it checks that none exists yet.
    auto strict = Run(Gen({"--cache-size", "33M", "--strict"}), "", true, o);
    EXPECT_EQ(strict.Err, "Performance caveats (2):\n  - " + kCacheCaveat +
                              "\n  - extra one\nError: caveats found and --strict is set. Aborting.\n");

    o.ExtraCaveatsHook = nullptr;
    o.MigrationHook = [&](const std::string& text, const std::string& dir) {
        calls.push_back("migration");
        EXPECT_EQ(text, kSchema);
        EXPECT_EQ(dir, out_);
        // Files are written before the hook runs, the lock file after it.
        EXPECT_TRUE(Generated());
        EXPECT_FALSE(fs::exists(schema_ + ".lock"));
    };
    auto m = Run(Gen(), "", true, o);
    EXPECT_EQ(m.Exit, 0) << m.Err;
    EXPECT_TRUE(fs::exists(schema_ + ".lock"));
    // In a run with a migration hook, vtor.h ends by including vtor_migration.h, still inside the
    // block that the closing brace ends for C++.
    EXPECT_TRUE(EndsWith(ReadFile((fs::path(out_) / "vtor.h").string()),
                         "\n#include \"vtor_migration.h\"\n\n#ifdef __cplusplus\n}\n#endif\n\n#endif /* VTOR_H */\n"));
    EXPECT_EQ(calls, (std::vector<std::string>{"config", "caveats", "migration"}));
}

TEST_F(CliRun, PlantedSymlinksBesideOutputsAreNeverFollowed) {
    // Links where a careless writer would put its temporaries: one at an
    // existing file outside the output, one dangling into a place that must
    // stay empty.
    const std::string victim = dir_.File("victim.txt"), absent = dir_.File("absent.txt");
    WriteFile(victim, "precious");
    // The directory has to exist before links can be placed in it, so these runs start with an
    // output directory already there.
    fs::create_directories(out_);
    fs::create_symlink(victim, fs::path(out_) / "vtor.h.tmp");
    fs::create_symlink(absent, fs::path(out_) / "vtor_config.h.tmp");
    fs::create_symlink(victim, schema_ + ".lock.tmp");
    // The first run creates the outputs, and the second finds them and the lock file in place. The
    // links must be left alone both times.
    for (int run = 0; run < 2; ++run) {
        auto r = Run(Gen());
        ASSERT_EQ(r.Exit, 0) << r.Err;
        EXPECT_EQ(ReadFile(victim), "precious");
        // symlink_status looks at the path itself, so this fails if writing through the dangling
        // link has created its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
        for (const auto& name : CEmitter::GetOutputFileNames({}))
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(out_) / name))) << name;
        // Checked without following links: the lock must be a file of its own, not a link to one.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(schema_ + ".lock")));
        EXPECT_EQ(Lock().size(), 2u * 66u);
    }
    // Nothing but the ten files and the planted links is left in the directory.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(out_)) entries += e.path().filename().string().empty() ? 0 : 1;
    // Ten generated files and two links; the third link lies beside the schema, outside this
    // directory.
    EXPECT_EQ(entries, 12u);
}

TEST_F(CliRun, RunThatFailsValidationCreatesNoOutputDirectory) {
    // Neither parent exists, so looking for the topmost one at the end shows whether any part of
    // the path was created.
    const std::string nested = dir_.File("a/b/gen");
    // Refused by the driver's own checks: a reserved table name, a device too
    // small for the superblock ring.
    WriteFile(schema_, "CREATE TABLE Types (Id UINT32 PRIMARY KEY);\n");
    auto reserved = Run({"--block-count", "4096", "-o", nested});
    EXPECT_EQ(reserved.Exit, 1);
    EXPECT_TRUE(StartsWith(reserved.Err, "Error: Table name 'Types' is reserved")) << reserved.Err;
    WriteFile(schema_, kSchema);
    auto small = Run({"--block-count", "16", "--yes", "-o", nested});
    EXPECT_EQ(small.Exit, 1);
    EXPECT_NE(small.Err.find("Error: --block-count=16 is too small."), std::string::npos) << small.Err;
    EXPECT_FALSE(fs::exists(dir_.File("a")));
    EXPECT_FALSE(fs::exists(schema_ + ".lock"));
}

TEST_F(CliRun, ReportModeRefusesTheSizesGenerationRefuses) {
    // Each entry holds an option with its value and the message expected after "Error: ". The
    // negative values show that a leading minus is read as part of a value, not as another option.
    const std::pair<std::vector<std::string>, std::string> kCases[] = {
        {{"--block-size", "0"}, "--block-size must be > 0, got 0."},
        {{"--block-size", "-4096"}, "--block-size must be > 0, got -4096."},
        {{"--block-size", "3000"}, "--block-size must be a power of two, got 3000."},
        {{"--cache-size", "-1"}, "--cache-size -1 is too small. Raise --cache-size to at least 16 KiB."},
        {{"--max-stack", "0"}, "--max-stack must be at least 256 bytes, got 0."},
    };
    // Every bad value is tried with each report, then with generation. A message that changes for
    // one of them has to change for both.
    for (const auto& [options, message] : kCases) {
        for (const char* report : {"--stats", "--memory", "--caveats"}) {
            std::vector<std::string> args = options;
            args.push_back(report);
            auto r = Run(args);
            EXPECT_EQ(r.Exit, 1) << report << " " << options[1];
            EXPECT_EQ(r.Err, "Error: " + message + "\n") << report;
            // Generation says the same.
            auto g = Run(Gen(options));
            EXPECT_EQ(g.Err, "Error: " + message + "\n");
        }
    }
}

// A block count given to a report is held to what generation needs: room for
// a row in every table (two replicas of the table and of its index, and the
// bitmap chunk twice). Without one the report describes the schema alone.
TEST_F(CliRun, ReportModeRefusesABlockCountWithoutRoomForARow) {
    // 20 blocks less 16 for the ring and 2 for the reserve leave 2, short of the 6 needed.
    const std::string message =
        "Error: --block-count=20 is too small to store a row in every table: that takes 6 free 16384-byte blocks (a "
        "leaf per replica of every table, index and foreign-key tree, the overflow chain of a row that does not fit "
        "a leaf, and the bitmap chunks), and 2 remain after the superblock ring (16) and the reserve (2). Raise "
        "--block-count to at least 27.\n";
    for (const char* report : {"--stats", "--memory", "--caveats"}) {
        auto r = Run({"--block-count", "20", report});
        EXPECT_EQ(r.Exit, 1) << report;
        EXPECT_EQ(r.Err, message) << report;
        // The count named in the message must itself be accepted.
        EXPECT_EQ(Run({"--block-count", "27", report}).Exit, 0) << report;
        EXPECT_EQ(Run({report}).Exit, 0) << report;
    }
    auto g = Run({"--block-count", "20", "-o", out_, "--yes"});
    EXPECT_EQ(g.Err, message);
    EXPECT_FALSE(Generated());
}

TEST_F(CliRun, SchemaThatIsNoRegularFileOrTooLargeIsRefusedUnread) {
    // Larger than the bound, sparse so that the test reads nothing itself.
    const std::string big = dir_.File("big.vtor");
    WriteFile(big, kSchema);
    // One byte over the bound. The file grows by zero bytes, which most file systems do not store.
    fs::resize_file(big, CliRunner::kMaxSchemaBytes + 1);
    const std::string fifo = dir_.File("pipe.vtor");
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero has no end. Both
    // must be turned away by file type; an attempt to read them would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> kCases[] = {
        {big, "Error: schema file '" + big + "' is larger than 64 MiB.\n"},
        {"/dev/zero", "Error: schema file '/dev/zero' is not a regular file.\n"},
        {fifo, "Error: schema file '" + fifo + "' is not a regular file.\n"},
    };
    for (const auto& [path, message] : kCases) {
        for (auto args : {Gen(), std::vector<std::string>{"--stats"}}) {
            // The fixture's Run would put its own schema path first, so these cases call
            // CliRunner::Run directly.
            args.insert(args.begin(), path);
            std::ostringstream out, err;
            std::istringstream in;
            CliRunner::Console console{out, err, in, true};
            EXPECT_EQ(CliRunner::Run(args, {}, console), 1) << path;
            EXPECT_EQ(err.str(), message);
        }
    }
    EXPECT_FALSE(fs::exists(big + ".lock"));
    // At the bound itself the file is read.
    fs::resize_file(big, CliRunner::kMaxSchemaBytes);
    // The bound is inclusive. The text is read directly because zero bytes after the schema are
    // not meant to be parsed, and the size shows that none of them are dropped.
    EXPECT_EQ(CliRunner::ReadSchemaText(big).size(), CliRunner::kMaxSchemaBytes);
}

TEST_F(CliRun, SchemaTextLeftOpenFailsInsteadOfVanishing) {
    const std::pair<std::string, std::string> kCases[] = {
        {kSchema + "/* note\nCREATE TABLE Later (Id UINT8 PRIMARY KEY);\n",
         "Error: " + schema_ + ":3:1: Block comment '/*' is never closed with '*/'\n"},
        {kSchema + "QUERY q SELECT * FROM Readings WHERE Value = \"5;\nQUERY r SELECT * FROM Readings;\n",
         "Error: " + schema_ + ":3:46: String literal is not closed before the end of its line\n"},
    };
    for (const auto& [text, message] : kCases) {
        WriteFile(schema_, text);
        auto r = Run(Gen());
        EXPECT_EQ(r.Exit, 1);
        EXPECT_EQ(r.Err, message);
        EXPECT_FALSE(fs::exists(out_));
        EXPECT_FALSE(fs::exists(schema_ + ".lock"));
    }
}

TEST_F(CliRun, ColumnNamedAfterAPredefinedMacroIsOneErrorLine) {
    // The column stands on the second line of its statement, and the error names that line instead
    // of the one where the statement begins.
    WriteFile(schema_, "CREATE TABLE Readings (Id UINT32 PRIMARY KEY,\n  linux INT16);\n");
    auto r = Run(Gen());
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Err, "Error: " + schema_ + ":2: Column name 'linux' cannot be used: 'linux' is a macro in common C environments\n");
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(CliRun, ErrorsQuoteInputEscapedAndCut) {
    // A value of a million digits is cut to its first 80 characters plus "...", so the error stays
    // short.
    const std::string huge(1000000, '9');
    auto number = Run({"--block-count", huge});
    EXPECT_EQ(number.Exit, 1);
    EXPECT_EQ(number.Err, "Error: invalid value '" + std::string(80, '9') +
                              "...' for --block-count: expected a whole number that fits in 64 bits.\n");
    // The length is given because the text contains a NUL, at which a plain literal would end: 3 +
    // 1 + 1 + 3 = 8 bytes. Control bytes come back as \x escapes, so the terminal sequence in it
    // has no effect.
    auto option = Run({std::string("--x\0\x1B[2J", 8)});
    EXPECT_EQ(option.Err, "Error: unknown option '--x\\x00\\x1B[2J'. See --help.\n");
    // The first two bytes are one UTF-8 letter. Bytes outside ASCII are escaped one by one, even
    // when they form valid text.
    auto size = Run({"--block-size", "\xC3\xA9k"});
    EXPECT_EQ(size.Err, "Error: invalid value for --block-size: '\\xC3\\xA9k' is not a size (a whole number, "
                        "optionally followed by k or M, within 32 bits).\n");

    // A damaged lock file is named as such (exit 1: the schema was not
    // edited), and none of its bytes reach the terminal.
    ASSERT_EQ(Run(Gen()).Exit, 0);
    // The explicit length again keeps the bytes after the NUL.
    WriteFile(schema_ + ".lock", std::string("\x1B]0;owned\x07\0zz\r\n", 13));
    auto lock = Run(Gen());
    EXPECT_EQ(lock.Exit, 1);
    EXPECT_EQ(lock.Err, "Error: the lock file 'app.vtor.lock' is damaged: its value 1 is not a checksum. Restore it "
                        "from version control.\n");
}

TEST_F(CliRun, ARunThatChangesNothingLeavesEveryFileUntouched) {
    ASSERT_EQ(Run(Gen({"--quiet"})).Exit, 0);
    // The lock file is included, since an unchanged schema must not cause it to be rewritten
    // either.
    std::vector<fs::path> files = {schema_ + ".lock"};
    for (const auto& name : CEmitter::GetOutputFileNames({})) files.push_back(fs::path(out_) / name);
    // Age every file, so a rewrite within the same clock tick still shows.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& f : files) fs::last_write_time(f, old);

    ASSERT_EQ(Run(Gen({"--quiet"})).Exit, 0);
    for (const auto& f : files) EXPECT_EQ(fs::last_write_time(f), old) << f;

    // An appended table is written out, and so is the lock file.
    WriteFile(schema_, kSchema + "CREATE TABLE Other (Id UINT32 PRIMARY KEY);\n");
    // The new table changes vtor.h and adds a checksum to the lock, so both must lose the old
    // time. This also shows that the comparison above can notice a write.
    ASSERT_EQ(Run(Gen({"--quiet"})).Exit, 0);
    EXPECT_NE(fs::last_write_time(schema_ + ".lock"), old);
    EXPECT_NE(fs::last_write_time(fs::path(out_) / "vtor.h"), old);
}
