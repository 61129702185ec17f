/*
 * Runs the built program through the shell and checks its exit code, its error output and the lock
 * file beside the schema. Each test writes inv.vtor, runs the program and reads back what it left.
 * The steps of the long test build on each other, because the lock file from one run is the input
 * of the next, so their order must be kept.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs the built program on a schema in a scratch directory and checks the
// lock-file behaviour a user sees: exit codes, messages and the lock file.
class LockFileEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vtor_e2e_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Result {
        // Stays -1 when the program did not end by itself, for example after a signal, which no
        // expected exit code equals.
        int exit = -1;
        std::string err;
    };

    // Paths are put in single quotes for the shell, while the options are passed unquoted so that
    // they split into words. Input comes from /dev/null, so the program cannot wait for an answer.
    // Each run overwrites err.txt, so the result holds the errors of that run only.
    Result Run(const std::string& options) {
        std::string cmd = std::string("'") + VANTOREL_BINARY + "' '" + (dir_ / "inv.vtor").string() + "' -o '" +
                          (dir_ / "out").string() + "' --quiet --yes " + options + " 2>'" +
                          (dir_ / "err.txt").string() + "' </dev/null";
        int status = std::system(cmd.c_str());
        Result r;
        // system returns a wait status, not the exit code, so it has to be unpacked first.
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = Read(dir_ / "err.txt");
        return r;
    }

    // A missing file reads as an empty string, so callers that care whether a file exists must
    // check that separately.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void WriteSchema(const std::string& text) {
        std::ofstream out(dir_ / "inv.vtor", std::ios::binary);
        out << text;
    }
    std::string Lock() { return Read(dir_ / "inv.vtor.lock"); }

    fs::path dir_;
};

const std::string kV1 =
    "CREATE TABLE items (\n"
    "  id uint32 PRIMARY KEY,\n"
    "  qty uint16\n"
    ");\n"
    "QUERY all_items SELECT * FROM items;\n";

} // namespace

TEST_F(LockFileEndToEnd, ChainIsCreatedExtendedEnforcedAndRebaselined) {
    WriteSchema(kV1);
    auto first = Run("--block-count 4096");
    ASSERT_EQ(first.exit, 0) << first.err;
    const std::string v1Lock = Lock();
    // The four lines of the CREATE TABLE statement are active and the QUERY line is not, so there
    // are 4 values of 66 bytes.
    ASSERT_EQ(v1Lock.size(), 4u * 66u);

    // Report mode neither needs nor writes the lock file.
    WriteSchema("CREATE TABLE items (\n  id uint32 PRIMARY KEY,\n  qty uint16\n);\nCREATE TABLE more (id uint8 PRIMARY "
                "KEY);\nQUERY all_items SELECT id FROM items;\n");
    ASSERT_EQ(Run("--stats").exit, 0);
    EXPECT_EQ(Lock(), v1Lock);
    // Appending passes and extends the chain.
    ASSERT_EQ(Run("--block-count 4096").exit, 0);
    // The old values must be an unchanged prefix of the new file; only the value for the added
    // table follows.
    EXPECT_EQ(Lock().substr(0, v1Lock.size()), v1Lock);
    EXPECT_EQ(Lock().size(), 5u * 66u);
    const std::string v2Lock = Lock();

    // Editing an active line exits 2 with the two lines and leaves the lock.
    WriteSchema("CREATE TABLE items (\n  id uint32 PRIMARY KEY,\n  qty uint32\n);\nCREATE TABLE more (id uint8 PRIMARY "
                "KEY);\n");
    auto edited = Run("--block-count 4096");
    EXPECT_EQ(edited.exit, 2);
    EXPECT_EQ(edited.err, "Error: " + (dir_ / "inv.vtor").string() + ":3: this line is not what 'inv.vtor.lock' recorded (a change of spacing inside "
                          "a line counts too). The schema is append-only: restore the line and append a statement "
                          "for the change.\n");
    EXPECT_EQ(Lock(), v2Lock);

    // Upper-case stored values verify; the bypass warns and rebaselines.
    std::string upper;
    for (char c : v2Lock) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::ofstream(dir_ / "inv.vtor.lock", std::ios::binary) << upper;
    // The schema on disk still has the edited qty line, so the run is refused whatever the case of
    // the stored digits.
    EXPECT_EQ(Run("--block-count 4096").exit, 2);
    auto skipped = Run("--block-count 4096 --skip-lock-check");
    EXPECT_EQ(skipped.exit, 0);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // warning comes first.
    EXPECT_EQ(skipped.err.rfind("WARNING: --skip-lock-check bypasses the append-only checksum chain.\n", 0), 0u)
        << skipped.err;
    EXPECT_NE(Lock(), v2Lock);
    // The bypass stored the chain of the edited schema, so the same schema now passes without the
    // option.
    EXPECT_EQ(Run("--block-count 4096").exit, 0);
}

TEST_F(LockFileEndToEnd, SchemaErrorsExitOneWithTheirLine) {
    WriteSchema("CREATE TABLE t (\n  id uint32 PRIMARY KEY\n  v uint8 :\n)\n");
    auto r = Run("--block-count 4096");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "Error: " + (dir_ / "inv.vtor").string() + ":3:11: Unexpected character ':'\n");
    WriteSchema("CREATE TABLE t (id uint32 PRIMARY KEY, v uint8 DEFAULT 300)\n");
    r = Run("--block-count 4096");
    EXPECT_EQ(r.exit, 1);
    // 300 is above 255, the largest uint8 value. This error names a line but no column.
    EXPECT_EQ(r.err, "Error: " + (dir_ / "inv.vtor").string() + ":1: Column 'v' in 't': DEFAULT '300' is not a valid UInt8 value.\n");
    // Neither failed run may leave a lock file, or a broken schema would become the baseline.
    EXPECT_FALSE(fs::exists(dir_ / "inv.vtor.lock"));
}
