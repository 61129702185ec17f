#include "cli/BudgetCalculators.hpp"

namespace vantorel {

// The planner produces no plans yet, so there is nothing to size or check;
// the closed-form stack bound arrives with the budget work.
std::vector<std::string> SortBufferCalculator::ComputeAllSortBuffers(std::vector<QueryPlan>&, int32_t) { return {}; }

std::optional<std::string> StackUsageComputer::CheckBudget(const GeneratorConfig&, const std::vector<TableDef>&) {
    return std::nullopt;
}

int32_t StackUsageComputer::ComputeMaxPublicFunctionStack(const GeneratorConfig&, const std::vector<TableDef>&) {
    return 0;
}

std::string QueryPlanReporting::DescribeBrief(const QueryPlan& plan) {
    return plan.Summary + "; est " + std::to_string(plan.EstimatedRows) + " row(s); worst case " + plan.Complexity;
}

int32_t QueryPlanReporting::EstimateIteratorBytes(const QueryPlan&) { return 0; }

} // namespace vantorel
