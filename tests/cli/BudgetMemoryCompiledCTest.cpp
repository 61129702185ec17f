#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "cli/CliRunner.hpp"
#include "cli/TestSupport.hpp"

using namespace vantorel;
using namespace vantorel::testing;

// Each handle member the memory report names is compared with sizeof of that
// member in the generated structure on the host: a line must name a real
// member, and its figure must be that member's size (never below it: users
// size their RAM from it). The sizes come from the programs
// tests/runtime/budget builds from budget.vtor with the same options; the
// report's compact column is compared with those built as compact code.

#ifndef VANTOREL_BUDGET_SIZES_DIR
TEST(BudgetMemoryCompiledC, EachLineMatchesItsMember) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

struct Geometry {
    const char* name;
    std::vector<std::string> options;
    bool compact = false; // checks the compact column against a compact build
};

// A line of the handle block: its label and its two figures (-1 for "-").
struct HandleRow {
    std::string label;
    int64_t bytes = 0;
    int64_t compact = 0;
};

struct MemberSize {
    int64_t bytes = 0;
    int64_t offset = 0;
};

struct CompiledSizes {
    std::map<std::string, int64_t> types;      // "db", "rcache", "superblock"
    std::map<std::string, MemberSize> members; // handle members by name
};

CompiledSizes ParseSizes(const std::string& text) {
    CompiledSizes out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, name;
        MemberSize m;
        fields >> first;
        if (first == "member" && fields >> name >> m.bytes >> m.offset) out.members[name] = m;
        else if (fields >> m.bytes) out.types[first] = m.bytes;
    }
    return out;
}

// Runs one sizes program and returns what it printed (empty when it failed).
std::string RunSizes(const std::string& path) {
    std::string out;
    FILE* pipe = popen(("'" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return pclose(pipe) == 0 ? out : std::string();
}

// What `vantorel budget.vtor --memory <options>` prints.
std::string MemoryReport(const std::vector<std::string>& options) {
    std::vector<std::string> args{std::string(VANTOREL_SOURCE_DIR) + "/tests/runtime/budget/budget.vtor", "--memory"};
    args.insert(args.end(), options.begin(), options.end());
    std::ostringstream out, err;
    std::istringstream in;
    CliRunner::Console console{out, err, in, true};
    EXPECT_EQ(CliRunner::Run(args, {}, console), 0) << err.str();
    return out.str();
}

// The rows of the handle block: "Database handle (vtor_db_t)" and the
// indented rows under it, each label with its two figures.
std::vector<HandleRow> HandleRows(const std::string& report) {
    std::vector<HandleRow> rows;
    std::istringstream in(report);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("Database handle (vtor_db_t)", 0) == 0) inside = true;
        else if (!inside || line.rfind("  ", 0) != 0 || line.rfind("    ", 0) == 0) {
            if (inside) break;
            continue;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        const size_t cut = line.find_last_of(' ');
        const std::string compact = line.substr(cut + 1);
        line.erase(line.find_last_not_of(' ', cut) + 1);
        const size_t cut2 = line.find_last_of(' ');
        std::string label = line.substr(0, cut2);
        label.erase(label.find_last_not_of(' ') + 1);
        label.erase(0, label.find_first_not_of(' '));
        rows.push_back({label, std::stoll(line.substr(cut2 + 1)), compact == "-" ? -1 : std::stoll(compact)});
    }
    return rows;
}

} // namespace

TEST(BudgetMemoryCompiledC, EachLineMatchesItsMember) {
    const Geometry geometries[] = {
        {"default", {"--block-count", "4096"}},
        {"small_blocks", {"--block-count", "100000", "--block-size", "4096", "--cache-size", "64k"}},
        {"big_device", {"--block-count", "3000000", "--block-size", "8192", "--cache-size", "256k"}},
        {"pages", {"--block-count", "4096", "--program-page-size", "512"}},
        {"default-compact", {"--block-count", "4096"}, true},
        {"small_blocks-compact", {"--block-count", "100000", "--block-size", "4096", "--cache-size", "64k"}, true},
    };
    // Structures the generator lays out only as bounds: within 2% above.
    const std::set<std::string> bounded = {"rcache", "rebuild_scan_buf_", "cascade_iter_"};
    for (const auto& g : geometries) {
        const CompiledSizes sizes =
            ParseSizes(RunSizes(std::string(VANTOREL_BUDGET_SIZES_DIR) + "/budget_sizes-" + g.name));
        ASSERT_FALSE(sizes.members.empty()) << g.name;
        const auto rows = HandleRows(MemoryReport(g.options));
        ASSERT_GE(rows.size(), 3u) << g.name;

        std::set<std::string> named;
        int64_t other = -1;
        for (size_t i = 1; i < rows.size(); ++i) {
            const std::string& label = rows[i].label;
            const int64_t figure = g.compact ? rows[i].compact : rows[i].bytes;
            if (label == "other fields and padding") {
                other = figure;
                continue;
            }
            // Members that share storage are one line, "a | b": each must
            // be a member, all at one offset, and the line their largest.
            int64_t real = 0;
            int64_t offset = -1;
            bool isBounded = false;
            for (size_t from = 0, bar = 0; bar != std::string::npos; from = bar + 3) {
                bar = label.find(" | ", from);
                const std::string name = label.substr(from, bar == std::string::npos ? bar : bar - from);
                auto found = sizes.members.find(name);
                if (figure < 0) {
                    // "-": this build has no such member.
                    EXPECT_EQ(found, sizes.members.end()) << g.name << ": " << name << " is in the handle";
                    named.insert(name);
                    continue;
                }
                ASSERT_NE(found, sizes.members.end()) << g.name << ": the line '" << label << "' names no member";
                if (offset >= 0) {
                    EXPECT_EQ(found->second.offset, offset) << g.name << ": " << name << " shares no storage";
                }
                offset = found->second.offset;
                named.insert(name);
                real = std::max(real, found->second.bytes);
                isBounded = isBounded || bounded.count(name) > 0;
            }
            if (figure < 0) continue;
            if (isBounded) {
                EXPECT_GE(figure, real) << g.name << ": " << label;
                EXPECT_LE(figure, real + real / 50 + 64) << g.name << ": " << label;
            } else {
                EXPECT_EQ(figure, real) << g.name << ": " << label;
            }
        }
        for (const auto& [name, size] : sizes.members) EXPECT_TRUE(named.count(name)) << g.name << ": no line for " << name;

        // The handle's line is its rows' sum and covers the whole structure.
        int64_t sum = 0;
        for (size_t i = 1; i < rows.size(); ++i) sum += std::max<int64_t>(g.compact ? rows[i].compact : rows[i].bytes, 0);
        const int64_t handle = g.compact ? rows[0].compact : rows[0].bytes;
        EXPECT_EQ(handle, sum) << g.name;
        EXPECT_GE(other, 0) << g.name;
        const int64_t db = sizes.types.at("db");
        EXPECT_GE(handle, db) << g.name;
        EXPECT_LE(handle, db + db / 50 + 4096) << g.name;
    }
}
#endif
