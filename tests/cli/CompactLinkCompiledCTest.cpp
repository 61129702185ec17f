#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/CliRunner.hpp"
#include "cli/TestSupport.hpp"

using namespace vantorel;
using namespace vantorel::testing;

// The handle is smaller in compact code (VTOR_COMPACT_CODE 1) than in a speed
// build, so a file built one way must not hand a handle to a runtime built
// the other way: such a program must fail to link, and one built one way
// throughout must link.

#ifndef VANTOREL_QUERY_DIFF
TEST(CompactLinkCompiledC, MixedBuildsFailToLink) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command, its output to log; true when it exits with 0.
bool Shell(const std::string& command, const std::string& log) {
    return std::system((command + " >" + Quote(log) + " 2>&1").c_str()) == 0;
}

// An application file that opens a handle and runs both kinds of
// transaction on it.
const char* const kApp = R"(#include "vtor.h"
static vtor_db_t db;
static vtor_status_t body(vtor_txn_t *txn, void *ctx) { (void)txn; (void)ctx; return VTOR_OK; }
int main(void)
{
    if (vtor_init(&db, 0, 0, 0, 0, 0) == VTOR_NEEDS_FORMATTING)
        (void)vtor_format(&db, 0, 0, 0, 0, 0, 1U);
    (void)vtor_transaction_write(&db, body, 0);
    (void)vtor_transaction_read(&db, body, 0);
    return 0;
}
)";

} // namespace

TEST(CompactLinkCompiledC, MixedBuildsFailToLink) {
    TempDir dir;
    const std::string out = dir.File("out");
    std::ostringstream sout, serr;
    std::istringstream in;
    CliRunner::Console console{sout, serr, in, true};
    // A copy of the schema: generating writes a lock file beside it.
    const std::string schema = dir.File("budget.vtor");
    WriteFile(schema, ReadFile(std::string(VANTOREL_SOURCE_DIR) + "/tests/runtime/budget/budget.vtor"));
    ASSERT_EQ(CliRunner::Run({schema, "--block-count", "4096", "--lock", "none", "--yes", "--quiet", "-o", out},
                             {}, console),
              0)
        << serr.str();
    WriteFile(dir.File("app.c"), kApp);
    const std::string cc = std::string(VANTOREL_C_COMPILER) + " -std=c11 -O0 -I" + Quote(out);
    // The runtime as a speed build.
    std::string objects;
    for (const char* f : {"vtor_records.c", "vtor_block.c", "vtor_runtime.c", "vtor_tables.c", "vtor_indexes.c",
                          "vtor_queries.c"}) {
        const std::string obj = dir.File(std::string(f) + ".o");
        ASSERT_TRUE(Shell(cc + " -DVTOR_COMPACT_CODE=0 -c " + Quote(out + "/" + f) + " -o " + Quote(obj), dir.File("log")))
            << ReadFile(dir.File("log"));
        objects += " " + Quote(obj);
    }
    const struct {
        int compact;
        bool links;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        const std::string app = dir.File("app" + std::to_string(c.compact));
        const bool linked = Shell(cc + " -DVTOR_COMPACT_CODE=" + std::to_string(c.compact) + " " +
                                    Quote(dir.File("app.c")) + objects + " -o " + Quote(app),
                                dir.File("log"));
        const std::string log = ReadFile(dir.File("log"));
        EXPECT_EQ(linked, c.links) << "application built with VTOR_COMPACT_CODE " << c.compact << ":\n" << log;
        if (!c.links) {
            EXPECT_NE(log.find("vtor_init_compact_"), std::string::npos) << log;
        }
    }
}
#endif
