#include <ostream>

#include "cli/CliRunner.hpp"
#include "core/emit/Utf8.hpp"

namespace vantorel {

// The storage, memory and caveat reports are not built yet; until they are,
// the report options print nothing.
void CliRunner::PrintStats(std::ostream&, const SchemaModel&, const std::vector<QueryPlan>&, const GeneratorConfig&,
                           bool) {}

void CliRunner::PrintMemory(std::ostream&, const SchemaModel&, const std::vector<QueryPlan>&, const GeneratorConfig&,
                            bool) {}

void CliRunner::PrintCaveats(std::ostream&, const SchemaModel&, const std::vector<QueryPlan>&, const GeneratorConfig&,
                             bool) {}

void CliRunner::PrintGenerationQuerySummary(std::ostream& out, const std::vector<QueryPlan>& plans) {
    if (plans.empty()) return;
    out << "Query plans:\n";
    for (const auto& p : plans) {
        // Summaries are cut by code points, never inside a UTF-8 sequence.
        std::u32string summary = Utf8::Decode(p.Summary);
        std::string shown = summary.size() <= 56 ? p.Summary : Utf8::Encode(summary.substr(0, 55)) + "\u2026";
        out << "  - " << p.QueryName << ": " << shown << " [" << p.Complexity << "]\n";
    }
}

} // namespace vantorel
