// The runner's console reports: storage estimate (--stats), static RAM
// breakdown (--memory), plans and caveats (--caveats) and the query summary
// after generation. They only print figures computed elsewhere.
#include <ostream>

#include "core/budget/BudgetCalculators.hpp"
#include "cli/CliRunner.hpp"
#include "core/emit/Utf8.hpp"
#include "core/query/CaveatAnalyzer.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

namespace vantorel {

namespace {

// Padding counts code points, so names in any script line up; a longer value
// is never cut and shifts the rest of the line.
std::string Left(const std::string& s, size_t width) {
    // The early return also guards the subtraction: both values are unsigned, so a text longer
    // than the column would otherwise wrap to a huge pad count.
    const size_t n = Utf8::Length(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string Right(const std::string& s, size_t width) {
    const size_t n = Utf8::Length(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string Right(int64_t v, size_t width) { return Right(std::to_string(v), width); }

// The first `keep` code points and an ellipsis when the text is longer than
// `limit` code points.
std::string Shorten(const std::string& s, size_t limit, size_t keep) {
    if (Utf8::Length(s) <= limit) return s;
    // Cuts by code points, never inside a UTF-8 sequence. With limit 36 and keep 35, a text of 37
    // code points becomes 35 plus the ellipsis, exactly 36, so callers pass keep one below limit
    // to stay within the column.
    return Utf8::Encode(Utf8::Decode(s).substr(0, keep)) + "\u2026";
}

std::string MemoryRow(const std::string& label, int64_t value) { return Left(label, 36) + " " + Right(value, 10); }
// A row with the figure of a compact build beside it ("-": no such member).
std::string MemoryRow(const std::string& label, int64_t value, int64_t compact) {
    // A negative compact figure marks a member that the compact handle lacks, while 0 is still
    // printed as a number. RuntimeMemoryFigures::Compute sets -1 for betree_memo_, for example.
    return MemoryRow(label, value) + " " + Right(compact >= 0 ? std::to_string(compact) : std::string("-"), 10);
}

const char* LockStrategyName(LockStrategy s) {
    switch (s) {
    case LockStrategy::None: return "None";
    case LockStrategy::Mtx: return "Mtx";
    case LockStrategy::Pthread: return "Pthread";
    case LockStrategy::Spin: return "Spin";
    }
    // Reached only by a value outside the enumerators; callers stream the result, so it must never
    // be null.
    return "Mtx";
}

} // namespace

void CliRunner::PrintStats(std::ostream& out, const SchemaModel& model, const std::vector<QueryPlan>& plans,
                           const GeneratorConfig& config, bool quiet) {
    if (quiet) return;
    // Fills the Rows and Row bytes columns that an index line leaves empty: 12 + 1 + 8 + 1 + 10 +
    // 1 = 33 spaces.
    const std::string blank = std::string(12, ' ') + " " + std::string(8, ' ') + " " + std::string(10, ' ') + " ";
    out << "Schema version : " << model.Version << "\n";
    out << "Tables         : " << model.Tables.size() << "\n";
    out << "Block size     : " << config.BlockSize << " bytes\n";
    out << "Metadata blocks: " << 16 << "\n";
    out << "\n";
    out << Left("Table", 20) << " " << Right("Rows", 8) << " " << Right("Row bytes", 10) << " "
        << Right("Blocks (est)", 14) << " " << Right("Replicas", 9) << "\n";
    // The rule spans the five columns and their gaps: 20 + 1 + 8 + 1 + 10 + 1 + 14 + 1 + 9 = 65.
    // Change it together with the widths.
    out << std::string(65, '-') << "\n";
    for (const auto& t : model.Tables) {
        out << Left(t.Name, 20) << " " << Right(t.ExpectedRows, 8) << " " << Right(t.RowByteSize(), 10) << " "
            << Right(StorageCalculator::EstimateTableBlocks(t, config), 14) << " " << Right(t.Replicas, 9) << "\n";
        for (const auto& ix : t.Indexes) {
            out << "  [" << ix.Name << "]" << blank << Right(StorageCalculator::EstimateIndexBlocks(t, ix, config), 14)
                << "\n";
        }
    }
    out << std::string(65, '-') << "\n";
    // The total comes from its own calculator call, not from adding up the rows printed above.
    out << Left("Total (estimated)", 20) << " " << std::string(8, ' ') << " " << std::string(10, ' ') << " "
        << Right(StorageCalculator::TotalEstimatedBlocks(model.Tables, config), 14) << "\n";
    out << "\n";
    out << Left("Query", 24) << " " << Left("Plan", 36) << " " << Right("Est rows", 10) << " "
        << Right("Worst case", 14) << "\n";
    out << std::string(92, '-') << "\n";
    for (const auto& p : plans) {
        out << Left(p.QueryName, 24) << " " << Left(Shorten(p.Summary, 36, 35), 36) << " "
            << Right(p.EstimatedRows, 10) << " " << Right(p.Complexity, 14) << "\n";
    }
}

void CliRunner::PrintMemory(std::ostream& out, const SchemaModel& model, const std::vector<QueryPlan>& plans,
                            const GeneratorConfig& config, bool quiet) {
    if (quiet) return;
    // 64-bit throughout: an unvalidated configuration must not wrap a figure.
    const RuntimeMemoryFigures m = RuntimeMemoryFigures::Compute(config, model.Tables);

    out << "Schema version : " << model.Version << "\n";
    out << "Lock strategy  : " << LockStrategyName(config.LockStrategy) << "\n";
    // Compute divides the cache size by the logical block size and keeps at least one slot:
    // 1048576 bytes over 16384-byte blocks give 64, and a cache smaller than one block still gives
    // 1.
    out << "Cache slots    : " << m.CacheSlots << " \u00D7 " << m.LogicalBlockSize << " bytes\n";
    out << "Max tree depth : " << m.MaxDepth << "\n";
    out << "\n";
    // The handle's layout depends on the build: Compact is its figure with
    // VTOR_COMPACT_CODE 1 (the default of a build for size).
    out << "Compact        : the handle built with VTOR_COMPACT_CODE 1 (the default at -Os, -Oz)\n";
    out << "\n";
    out << Left("Component", 36) << " " << Right("Bytes", 10) << " " << Right("Compact", 10) << "\n";
    out << std::string(59, '-') << "\n";
    // One row per member of the handle, named as in vtor_db_t, so that each
    // can be checked against the compiled structure.
    out << MemoryRow("Database handle (vtor_db_t)", m.HandleBytes, m.CompactHandleBytes) << "\n";
    for (const auto& member : m.Members) out << MemoryRow("  " + member.Name, member.Bytes, member.CompactBytes) << "\n";
    out << MemoryRow("  other fields and padding", m.OtherHandleBytes, m.OtherHandleBytes) << "\n";
    int64_t rowStructs = 0;
    for (const auto& t : model.Tables) {
        // Two spaces plus a 34-wide label make the 36 columns that MemoryRow uses, so the figures
        // line up.
        out << "  " << Left("  " + t.Name + " row struct", 34) << " " << Right(t.RowByteSize(), 10) << "\n";
        rowStructs += t.RowByteSize();
    }
    out << Left("Queries (iterator structs, est.)", 36) << "\n";
    int64_t iterators = 0;
    for (const auto& p : plans) {
        // Zero for a plan that is not a SELECT or reads no table. Otherwise it includes the row
        // buffer at SortBufferRows rows, so the buffer sizes must be assigned to the plans before
        // this report runs.
        const int64_t i = QueryPlanReporting::ReportIteratorBytes(p, config);
        iterators += i;
        out << MemoryRow("  " + p.QueryName + " iter", i) << "\n";
        // Repeats the iterator's size as stack use for a caller that keeps it in a local variable;
        // it is not added to the total a second time.
        if (i > 0) out << MemoryRow("    stack (typical caller)", i) << "\n";
        // The sizing leaves 256 when a plan needs no row buffer, so the row is dropped only when
        // that default meets an iterator of 0 bytes. The figure counts rows, not bytes.
        if (p.SortBufferRows != 256 || i > 0) out << MemoryRow("    SORT_BUFFER", p.SortBufferRows) << "  rows\n";
        out << Left("    plan", 36) << " " << Shorten(QueryPlanReporting::DescribeBrief(p), 10000, 9999) << "\n";
    }
    out << std::string(59, '-') << "\n";
    // Row structs and iterators count the same in both builds, so the two totals differ only by
    // the handle. One struct per table and one iterator per query are assumed.
    out << MemoryRow("Total static RAM (est.)", m.HandleBytes + rowStructs + iterators,
                     m.CompactHandleBytes + rowStructs + iterators)
        << "\n";
    out << "\n";
    // The bound is 512 bytes per tree level, two superblocks and a fixed 23552. Six levels and a
    // 16384-byte superblock would give 3072 + 32768 + 23552 = 59392, within a budget of 65536.
    const int64_t k = StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables);
    out << "Per-thread (additional, not in total above):\n";
    out << MemoryRow("  Worst-case call-chain stack (bound)", k) << "  per thread\n";
    out << "    (closed-form upper bound over the public API; budget: " << config.MaxStack << " B)\n";
    // A bound equal to the budget passes, as in StackUsageComputer::CheckBudget. Here an excess
    // only prints a warning and the report still completes.
    if (k > config.MaxStack) {
        out << "    WARNING: computed bound exceeds --max-stack " << config.MaxStack << " B by " << (k - config.MaxStack)
            << " B.\n";
    }
}

void CliRunner::PrintCaveats(std::ostream& out, const SchemaModel& model, const std::vector<QueryPlan>& plans,
                             const GeneratorConfig& config, bool quiet) {
    if (quiet) return;
    // Runs before the first line is written, so an exception from the analysis leaves no partial
    // report.
    const std::vector<std::string> caveats =
        CaveatAnalyzer::Analyze(model, plans, config.LogicalBlockSize(), config.CacheSize, config.LogicalBlockCount(),
                                config.MaxStack);
    out << "Query plans:\n";
    for (const auto& p : plans) out << "  - " << p.QueryName << ": " << QueryPlanReporting::DescribeBrief(p) << "\n";
    out << "\n";
    if (caveats.empty()) {
        out << "No performance caveats.\n";
        return;
    }
    out << "Performance caveats (" << caveats.size() << "):\n";
    for (const auto& c : caveats) out << "  - " << c << "\n";
}

void CliRunner::PrintGenerationQuerySummary(std::ostream& out, const std::vector<QueryPlan>& plans) {
    // Without plans even the heading is left out.
    if (plans.empty()) return;
    out << "Query plans:\n";
    // Only the summary is shortened, to at most 56 code points; the query name and the worst case
    // are printed whole.
    for (const auto& p : plans) out << "  - " << p.QueryName << ": " << Shorten(p.Summary, 56, 55) << " [" << p.Complexity << "]\n";
}

} // namespace vantorel
