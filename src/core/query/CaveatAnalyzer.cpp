#include "core/query/CaveatAnalyzer.hpp"

namespace vantorel {

// Caveat analysis has not been built yet: nothing to report.
std::vector<std::string> CaveatAnalyzer::Analyze(const SchemaModel&, const std::vector<QueryPlan>&, int32_t, int32_t,
                                                 int64_t, int32_t) {
    return {};
}

} // namespace vantorel
