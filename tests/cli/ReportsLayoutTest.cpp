/*
 * Pins down the exact text of the CliRunner statistics, memory and caveat reports. The tests build
 * a one-table model and, where rows are needed, fill in query plans by hand, so the figures they
 * look for are known beforehand. A report goes into a string stream and is then compared whole, by
 * line or by its ending. The last argument of the print calls silences a report.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/budget/BudgetCalculators.hpp"
#include "cli/CliRunner.hpp"
#include "cli/TestSupport.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

SchemaModel Model(const std::string& tableName) {
    SchemaModel m = SchemaModel::Build("CREATE TABLE " + tableName + " (Id UINT32 PRIMARY KEY) EXPECT 10;\n");
    return m;
}

GeneratorConfig Config() {
    GeneratorConfig c;
    c.BlockCount = 4096;
    return c;
}

// getline drops the newline, so text that ends in one gives no empty last element; the line count
// checked below relies on that.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace

TEST(ReportsLayout, StatsColumnsAndSummaryCut) {
    const std::string name25 = "T" + std::string(24, 'x');
    SchemaModel model = Model(name25);
    // The summary width counts characters, not bytes: the accented letter takes two bytes in
    // UTF-8, so s36 has 37 bytes but 36 characters and is printed whole. With 37 characters, s37
    // keeps its first 35 and gets an ellipsis as the 36th.
    const std::string s36 = std::string(35, 'a') + "\u00e9";
    const std::string s37 = std::string(35, 'b') + "\u00e9\u00e9";
    std::vector<QueryPlan> plans{{"q36", s36, "O(N)", 7, 256}, {"q37", s37, "O(1)", 1, 256}};
    std::ostringstream out;
    CliRunner::PrintStats(out, model, plans, Config(), false);
    auto lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 15u) << out.str();
    // A 25-character name pushes the rest of its row 5 characters right.
    EXPECT_EQ(lines[7], name25 + "       10          4              2         2");
    EXPECT_EQ(lines[13], "q36                      " + s36 + "          7           O(N)");
    EXPECT_EQ(lines[14], "q37                      " + std::string(35, 'b') + "\u2026          1           O(1)");
    std::ostringstream quiet;
    CliRunner::PrintStats(quiet, model, plans, Config(), true);
    CliRunner::PrintMemory(quiet, model, plans, Config(), true);
    CliRunner::PrintCaveats(quiet, model, plans, Config(), true);
    EXPECT_EQ(quiet.str(), "");
}

TEST(ReportsLayout, MemoryWarningOnlyAboveTheBudget) {
    SchemaModel model = Model("T");
    GeneratorConfig config = Config();
    // The bound does not depend on MaxStack, so one value serves both halves: a budget equal to it
    // prints no warning, one byte less does.
    const int64_t bound = StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables);
    config.MaxStack = static_cast<int32_t>(bound);
    std::ostringstream at;
    CliRunner::PrintMemory(at, model, {}, config, false);
    EXPECT_EQ(at.str().find("WARNING"), std::string::npos);
    EXPECT_TRUE(EndsWith(at.str(), "    (closed-form upper bound over the public API; budget: " +
                                       std::to_string(bound) + " B)\n"));
    config.MaxStack = static_cast<int32_t>(bound - 1);
    std::ostringstream over;
    CliRunner::PrintMemory(over, model, {}, config, false);
    EXPECT_TRUE(EndsWith(over.str(), "    WARNING: computed bound exceeds --max-stack " + std::to_string(bound - 1) +
                                         " B by 1 B.\n"));
}

TEST(ReportsLayout, MemoryQueryRows) {
    SchemaModel model = Model("T");
    // A report-only plan has no SELECT: estimate 0; it shows its SORT_BUFFER
    // row only when the count is not 256. Long descriptions are cut.
    QueryPlan plain{"w", "full scan", "O(N)", 3, 256};
    QueryPlan sized{"s", std::string(10000, 'd'), "O(N)", 3, 12};
    std::ostringstream out;
    CliRunner::PrintMemory(out, model, {plain, sized}, Config(), false);
    const std::string text = out.str();
    // Builds a 48-character line: label padded to 36, a space, value right-aligned in 10, newline.
    // Longer labels or values would make the padding count wrap.
    auto row = [](const std::string& label, const std::string& value) {
        return label + std::string(36 - label.size(), ' ') + " " + std::string(10 - value.size(), ' ') + value + "\n";
    };
    const std::string plan = "    plan" + std::string(28, ' ') + " ";
    // Offset 47 is the newline of a row, so the unit lands just before it. The plan text is cut to
    // 10000 characters, the ellipsis included.
    EXPECT_NE(text.find("Queries (iterator structs, est.)    \n" + row("  w iter", "0") + plan +
                        "full scan; est 3 row(s); worst case O(N)\n" + row("  s iter", "0") +
                        row("    SORT_BUFFER", "12").insert(47, "  rows") + plan + std::string(9999, 'd') +
                        "\u2026\n"),
              std::string::npos)
        << text.substr(0, 3000);
}

TEST(ReportsLayout, CaveatsWithoutQueries) {
    std::ostringstream out;
    CliRunner::PrintCaveats(out, Model("T"), {}, Config(), false);
    EXPECT_EQ(out.str(), "Query plans:\n\nNo performance caveats.\n");
}
