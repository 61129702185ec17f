/*
 * Exercises an append-only rule for schema text, enforced by a chain of SHA-256 values kept in a
 * lock file. The schema is cut to its active lines: trimmed, without blank lines or lines that
 * start with two dashes, and ending at the first QUERY statement. Each active line is hashed
 * together with the value before it, so a change in one line alters that value and those after it.
 * UpdateLockFile writes the chain, one value per line, and Validate recomputes it and throws at
 * the first line that differs or is missing. The fixture tests share a scratch directory and
 * usually write the lock first, then validate a changed schema against it.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model/Errors.hpp"
#include "core/schema/AppendOnlyValidator.hpp"

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty directory of its own. The process id and the test name are both in the
// directory name, so test processes that run at the same time do not delete each other's files.
class AppendOnlyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vtor_lock_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind, because the
        // first-run test needs the lock file to be absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Only the path is set here; no file is created. The expected messages quote this file
        // name, so a new name must be changed there too.
        lock_ = dir_ / "inventory.vtor.lock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Reads in binary mode so that CR and LF bytes are counted as stored, which the size checks in
    // multiples of 66 rely on. A missing file also gives an empty string, so an empty result alone
    // does not prove that the file exists.
    std::string ReadLock() const {
        std::ifstream in(lock_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void WriteLock(const std::string& text) const {
        // Opening for output truncates, so the text replaces the old lock file completely instead
        // of being added to it.
        std::ofstream out(lock_, std::ios::binary);
        out << text;
    }
    // The violation raised by Validate, or nullopt.
    std::optional<AppendOnlyViolationException> Violation(const std::string& schema) const {
        // Only the append-only violation is turned into a result. Any other exception, such as one
        // for a damaged lock file, leaves this helper and fails the test that called it.
        try {
            AppendOnlyValidator::Validate(schema, lock_);
        } catch (const AppendOnlyViolationException& e) {
            // Returns a copy, so the caller can still read the fields after the handler has ended.
            return e;
        }
        return std::nullopt;
    }

    fs::path dir_;
    fs::path lock_;
};

// Computes one step of the chain directly with OpenSSL, so the expected hash does not come from
// the validator's own hashing. Only the conversion to hex text is shared with it.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    AppendOnlyValidator::Digest digest;
    // The 32 matches SHA256_DIGEST_LENGTH, the size of the buffer filled above.
    std::copy(d, d + 32, digest.begin());
    return AppendOnlyValidator::ToHex(digest);
}

// Seven lines, of which four are active: the leading comment, the blank line and the QUERY line
// drop out. The lock file for this text therefore holds 4 values. The comment after qty is part of
// its line and is hashed with it.
const std::string kSchema =
    "-- inventory\n"
    "CREATE TABLE items (\n"
    "    id uint32 PRIMARY KEY,\n"
    "    qty uint16   -- count\n"
    ");\n"
    "\n"
    "QUERY all_items SELECT * FROM items;\n";

} // namespace

TEST(AppendOnlyValidator, ActiveLinesStopAtTheFirstQueryStatement) {
    // Indentation is trimmed, but the three spaces and the comment inside the qty line stay, since
    // only the ends of a line are normalised.
    EXPECT_EQ(AppendOnlyValidator::ExtractActiveLines(kSchema),
              (std::vector<std::string>{"CREATE TABLE items (", "id uint32 PRIMARY KEY,", "qty uint16   -- count",
                                        ");"}));
    // A column named query on its own line, and a comment line starting with
    // the word, do not end the chain; the QUERY statement's line does, unless
    // an earlier statement ends on it: that line stays in the chain.
    std::string tricky =
        "CREATE TABLE t (id uint32 PRIMARY KEY,\n"
        "query uint8\n"
        ")\n"
        "// query notes\n"
        "ALTER TABLE t ADD x uint8; QUERY q SELECT 1\n"
        "QUERY r SELECT 2\n";
    // The ALTER statement ends on the line where q begins, so that whole line is kept, q's text
    // included. The cut comes right after it, and the line of r is gone.
    EXPECT_EQ(AppendOnlyValidator::ExtractActiveLines(tricky),
              (std::vector<std::string>{"CREATE TABLE t (id uint32 PRIMARY KEY,", "query uint8", ")",
                                        "// query notes", "ALTER TABLE t ADD x uint8; QUERY q SELECT 1"}));
    // Here the CREATE TABLE statement closes on its second line, just before q starts, so the line
    // is kept even though it begins with the word query, which is a column name.
    EXPECT_EQ(AppendOnlyValidator::ExtractActiveLines("CREATE TABLE t (id uint32 PRIMARY KEY,\n"
                                                      "query uint8); QUERY q SELECT 1\nQUERY r SELECT 2\n"),
              (std::vector<std::string>{"CREATE TABLE t (id uint32 PRIMARY KEY,", "query uint8); QUERY q SELECT 1"}));
    // A comment in front of QUERY does not hold the line in the chain, because no earlier
    // statement ends there.
    EXPECT_EQ(AppendOnlyValidator::ExtractActiveLines("DROP TABLE t;\n/* c */ QUERY q SELECT 1\n"),
              (std::vector<std::string>{"DROP TABLE t;"}));
    // A text that does not parse is not cut.
    EXPECT_EQ(AppendOnlyValidator::ExtractActiveLines("a\n  QUERY q #\n").size(), 2u);
    // Block comment lines and tabbed QUERY words count as text like any other.
    EXPECT_EQ(AppendOnlyValidator::ExtractActiveLines("/* a\n   b */\r\n\t\r\n"),
              (std::vector<std::string>{"/* a", "b */"}));
}

TEST_F(AppendOnlyFixture, FirstRunAcceptsAndWritesOneValuePerActiveLine) {
    EXPECT_FALSE(fs::exists(lock_));
    // With no lock file there is nothing to compare with, so any first schema passes validation.
    EXPECT_FALSE(Violation(kSchema));
    AppendOnlyValidator::UpdateLockFile(kSchema, lock_);
    std::string lock = ReadLock();
    // One value takes 64 hex digits plus CR and LF, 66 bytes, so four active lines give 264 bytes.
    // The assert stops the test here, as the substr calls below need that length.
    ASSERT_EQ(lock.size(), 4u * 66u);
    EXPECT_EQ(lock.substr(64, 2), "\r\n");
    // The last 66 bytes are the final value and its line end; their first 64 characters must equal
    // the checksum of the whole chain.
    EXPECT_EQ(lock.substr(lock.size() - 66, 64), AppendOnlyValidator::ComputeFinalChecksum(kSchema));
    // The temporary name must not remain after an update. The path is copied first because +=
    // would change lock_ itself.
    EXPECT_FALSE(fs::exists(fs::path(lock_) += ".tmp"));
    EXPECT_FALSE(Violation(kSchema));
}

TEST_F(AppendOnlyFixture, ChainValuesAreSha256OfPreviousValueAndLine) {
    // A text without active lines leaves the chain at its starting value, 32 zero bytes, shown as
    // 64 zeros.
    EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum("-- nothing\n\n"), std::string(64, '0'));
    // The first line is hashed after the 32 zero bytes of the starting value. The spaces around it
    // and the CR are trimmed first, so they do not affect the hash.
    EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum("  DROP TABLE x \r\n"),
              Sha256Hex(std::string(32, '\0') + "DROP TABLE x"));
    // Non-ASCII text is hashed as its UTF-8 bytes.
    EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum("DROP TABLE caf\xC3\xA9"),
              Sha256Hex(std::string(32, '\0') + "DROP TABLE caf\xC3\xA9"));
    AppendOnlyValidator::Digest zero{};
    auto h1 = AppendOnlyValidator::ComputeNext(zero, "a");
    auto h2 = AppendOnlyValidator::ComputeNext(h1, "b");
    // The next step takes the 32 raw bytes of the previous digest, not its 64 hex characters.
    // Hashing the hex text would give other values and no longer match existing lock files.
    std::string raw(h1.begin(), h1.end());
    EXPECT_EQ(AppendOnlyValidator::ToHex(h2), Sha256Hex(raw + "b"));
    // The checksum of a two-line text must equal the two steps done by hand, which ties
    // ComputeFinalChecksum to ComputeNext.
    EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum("a\nb\n"), AppendOnlyValidator::ToHex(h2));
}

TEST_F(AppendOnlyFixture, LayoutChangesOutsideTheChainAreAccepted) {
    AppendOnlyValidator::UpdateLockFile(kSchema, lock_);
    // The same four active lines with other indentation, line ends, blank lines and comments, then
    // one new table. The query is edited and another one is added, which is allowed because both
    // lie behind the cut.
    std::string relaid =
        "\r\n-- a new comment\r\n"
        "CREATE TABLE items (\r\n"
        "\t\tid uint32 PRIMARY KEY,   \r\n"
        "\n"
        "qty uint16   -- count\r\n"
        ");\r\n"
        "CREATE TABLE more (id uint8 PRIMARY KEY);\n"
        "QUERY all_items SELECT id FROM items;\n"
        "QUERY new_one SELECT * FROM more\n";
    EXPECT_FALSE(Violation(relaid));
    AppendOnlyValidator::UpdateLockFile(relaid, lock_);
    // The added table is one more active line, so the chain grows from four values to five.
    EXPECT_EQ(ReadLock().size(), 5u * 66u);
}

TEST_F(AppendOnlyFixture, EditsInsertionsDeletionsAndReorderingsAreReported) {
    AppendOnlyValidator::UpdateLockFile(kSchema, lock_);
    const std::string stored = ReadLock();
    auto storedValue = [&](int line) { return stored.substr(static_cast<size_t>(line - 1) * 66, 64); };
    struct Case {
        std::string schema;
        int32_t line;
        // True where the schema has fewer active lines than the lock file has values, so there is
        // no computed hash to show for the reported line.
        bool emptyActual;
    } cases[] = {
        {"CREATE TABLE items (\nid uint32 PRIMARY KEY,\nqty uint32\n);\n", 3, false},
        {"CREATE TABLE items (\nid uint32 PRIMARY KEY,\n", 3, true},
        {"CREATE TABLE items (\nid uint32 PRIMARY KEY,\nqty uint16   -- count\n", 4, true},
        {"CREATE TABLE items (\nx uint8,\nid uint32 PRIMARY KEY,\nqty uint16   -- count\n);\n", 2, false},
        {"CREATE TABLE items (\nqty uint16   -- count\nid uint32 PRIMARY KEY,\n);\n", 2, false},
        // The chain no longer stops at a line that merely begins with QUERY.
        {"CREATE TABLE items (\nid uint32 PRIMARY KEY,\nquery uint8,\nqty uint16   -- count\n);\n", 3, false},
        // A statement that ends on the first QUERY statement's line is still
        // in the chain.
        {"CREATE TABLE items (\nid uint32 PRIMARY KEY,\nqty uint16   -- count\n); QUERY q SELECT 1\n", 4, false},
        // Lost lines are reported first, at the first missing line.
        {"CREATE TABLE items (id uint32 PRIMARY KEY);\nQUERY q SELECT 1\n", 2, true},
    };
    for (const auto& c : cases) {
        auto v = Violation(c.schema);
        // Stops before the optional is read when no violation was raised; the later checks
        // dereference it.
        ASSERT_TRUE(v) << c.schema;
        EXPECT_EQ(v->Line, c.line) << c.schema;
        // Expected is the value stored for that line, also when the schema has already ended
        // before it.
        EXPECT_EQ(v->Expected, storedValue(c.line)) << c.schema;
        // In these schemas the n-th active line is the file's line n.
        EXPECT_EQ(v->FileLine, c.line) << c.schema;
        const std::string at = "Line " + std::to_string(c.line) + ": ";
        if (c.emptyActual) {
            EXPECT_EQ(v->Actual, "");
            EXPECT_EQ(std::string(v->what()), at + "the schema ends before the 4 lines that 'inventory.vtor.lock' "
                                                   "recorded. The schema is append-only: restore the removed lines "
                                                   "and append changes as new statements.");
        } else {
            // For an edited line, Actual holds the newly computed value as 64 hex digits.
            EXPECT_EQ(v->Actual.size(), 64u);
            EXPECT_EQ(std::string(v->what()), at + "this line is not what 'inventory.vtor.lock' recorded (a change "
                                                   "of spacing inside a line counts too). The schema is append-only: "
                                                   "restore the line and append a statement for the change.");
        }
    }
    EXPECT_EQ(ReadLock(), stored) << "a violation leaves the lock file untouched";
}

TEST_F(AppendOnlyFixture, StatementEndingOnTheFirstQueryLineIsLocked) {
    // Both lines are active: the second stays because ALTER ends on it, even though q starts there
    // too.
    const std::string locked = "CREATE TABLE t (id uint32 PRIMARY KEY);\nALTER TABLE t ADD x uint8; QUERY q SELECT 1\n";
    AppendOnlyValidator::UpdateLockFile(locked, lock_);
    auto v = Violation("CREATE TABLE t (id uint32 PRIMARY KEY);\nALTER TABLE t ADD x uint16; QUERY q SELECT 1\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Line, 2);
    // A query added on a line of its own leaves the two locked lines as they were, so the chain is
    // unchanged.
    EXPECT_FALSE(Violation(locked + "QUERY r SELECT 2\n"));
}

TEST_F(AppendOnlyFixture, StoredValuesAreReadLeniently) {
    AppendOnlyValidator::UpdateLockFile(kSchema, lock_);
    std::string stored = ReadLock();
    std::string upper;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Line ends pass through unchanged, so the offsets of 66 still hold.
    for (char c : stored) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case digits, LF or CR line ends, blank lines and padding all verify.
    std::string relaid = "\xEF\xBB\xBF";
    // Copies the 64 digits of each value without their CRLF, then ends values 0 and 2 with two LFs
    // and values 1 and 3 with a lone CR. The text starts with a UTF-8 byte order mark, which the
    // reader must skip.
    for (size_t i = 0; i < 4; ++i) relaid += "  " + upper.substr(i * 66, 64) + (i % 2 ? "\r" : "\n\n");
    WriteLock(relaid);
    EXPECT_FALSE(Violation(kSchema));
    EXPECT_EQ(AppendOnlyValidator::ReadLockFile(lock_).size(), 4u);
    // A value that is no checksum is damage to the lock file, not an edit.
    for (const std::string& bad : {std::string("xyz"), stored.substr(0, 63), stored.substr(0, 63) + "g"}) {
        // The first value stays correct with its line end, so the bad one is always the second, as
        // the expected message says.
        WriteLock(stored.substr(0, 66) + bad + "\r\n");
        // The order of the handlers matters: a violation is caught first and counts as a failure,
        // so only a different VantorelError reaches the message check.
        try {
            AppendOnlyValidator::Validate(kSchema, lock_);
            ADD_FAILURE() << bad;
        } catch (const AppendOnlyViolationException&) {
            ADD_FAILURE() << bad;
        } catch (const VantorelError& e) {
            EXPECT_EQ(std::string(e.what()), "the lock file 'inventory.vtor.lock' is damaged: its value 2 is not a "
                                             "checksum. Restore it from version control.");
        }
    }
    // An empty lock file records no lines and accepts any schema.
    WriteLock("");
    EXPECT_FALSE(Violation(kSchema));
}

TEST_F(AppendOnlyFixture, UpdateReplacesTheFileAndEmptySchemasGiveAnEmptyFile) {
    // None of these lines is a checksum and there are more of them than the new chain needs, so
    // any leftover text would show in the next check.
    WriteLock("stale\r\nstale\r\nstale\r\nstale\r\nstale\r\nstale\r\n");
    AppendOnlyValidator::UpdateLockFile("-- only a comment\n", lock_);
    // No active lines means no values, so the file is emptied rather than given the zero starting
    // value.
    EXPECT_EQ(ReadLock(), "");
    // The parent directory does not exist and is not created by the update, so the write must fail
    // with an exception.
    EXPECT_THROW(AppendOnlyValidator::UpdateLockFile("DROP TABLE x", dir_ / "missing" / "x.lock"),
                 std::filesystem::filesystem_error);
    // A lock path that cannot be read is an error, not an empty chain.
    fs::create_directories(dir_ / "dir.lock");
    // The path exists but is a directory. Treating it like a missing lock file would let every
    // schema pass.
    EXPECT_THROW(AppendOnlyValidator::Validate("DROP TABLE x", dir_ / "dir.lock"), std::filesystem::filesystem_error);
}
