/*
 * Runs the command line in process against a schema file in a fresh temporary directory, then
 * checks the exit code and the error stream. Both tests go through RunOnSchema, which creates the
 * directory, runs the tool once and removes the directory again, so no case sees the files of
 * another. One test expects bad queries to stop the run, the other expects a strict run to end
 * with an empty error stream.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/CliRunner.hpp"

using namespace vantorel;

namespace {

struct Result {
    int32_t Exit;
    std::string Err;
};

Result RunOnSchema(const std::string& text, const std::vector<std::string>& options) {
    std::string dirTemplate = (std::filesystem::temp_directory_path() / "vtor-query-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy; dir
    // points into buffer, which must outlive it.
    std::vector<char> buffer(dirTemplate.begin(), dirTemplate.end());
    buffer.push_back('\0');
    const char* dir = mkdtemp(buffer.data());
    EXPECT_NE(dir, nullptr);
    std::filesystem::path schema = std::filesystem::path(dir) / "s.vtor";
    // The unnamed stream dies at the end of the statement, which closes the file before Run is
    // called.
    std::ofstream(schema) << text;
    std::vector<std::string> args{schema.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--output");
    args.push_back((std::filesystem::path(dir) / "out").string());
    std::ostringstream out, err;
    std::istringstream in;
    CliRunner::Console console{out, err, in, true};
    // Braced initializers are evaluated left to right, so err.str() is read after Run has written
    // to it.
    Result r{CliRunner::Run(args, CliRunner::Options{}, console), err.str()};
    std::filesystem::remove_all(dir);
    return r;
}

} // namespace

// A query that cannot be planned stops the run with its name and the line of
// its QUERY statement, before anything is written.
TEST(QueryCliErrors, PlanningErrorsReachTheUser) {
    const std::string tables = "CREATE TABLE pets (id uint32 PRIMARY KEY, age uint8);\n"
                               "-- queries\n";
    struct Case {
        const char* query;
        const char* message;
    } cases[] = {
        {"QUERY by_owner SELECT id FROM pet;\n", "Error: Line 3: Query 'by_owner': Unknown table 'pet'\n"},
        {"QUERY olds SELECT id FROM pets WHERE age > 3 LIMIT 2 OFFSET 1;\n",
         "Error: Line 3: Query 'olds': OFFSET is not supported\n"},
        {"QUERY inq DELETE FROM pets WHERE id IN @ids uint32[2];\n",
         "Error: Line 3: Query 'inq': IN is not supported by Vantorel query code generation.\n"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& mode : {std::vector<std::string>{"--stats"}, std::vector<std::string>{"--yes", "--block-count", "1024"}}) {
            Result r = RunOnSchema(tables + c.query, mode);
            EXPECT_EQ(r.Exit, 1) << c.query;
            EXPECT_NE(r.Err.find(c.message), std::string::npos) << c.query << r.Err;
        }
    }
}

// A TOP n ... ORDER BY query whose buffer holds the whole limit raises no
// caveat, so a strict run goes on to generation.
TEST(QueryCliErrors, StrictRunAcceptsAnExactTopK) {
    const std::string schema = "CREATE TABLE w (id uint32 PRIMARY KEY, v uint32 NOT NULL, pad char[992] NOT NULL);\n"
                               "QUERY latest SELECT TOP 5 id FROM w ORDER BY v;\n"
                               "QUERY few SELECT id FROM w ORDER BY v DESC LIMIT 12;\n";
    Result r = RunOnSchema(schema, {"--strict", "--block-count", "1024"});
    EXPECT_EQ(r.Err.find("small sort buffer"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
}
