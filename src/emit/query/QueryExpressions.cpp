#include "emit/query/QueryExpressions.hpp"

#include "core/model/Errors.hpp"

namespace vantorel {

std::string QueryExpressions::EmitTruth(const QueryExpr& e, const ExprContext& ctx) {
    throw QueryPlanException(ctx.QueryName, "expression '" + e.ToString() + "' is not supported yet");
}

ExprValue QueryExpressions::EmitValue(const QueryExpr& e, const ExprContext& ctx) {
    throw QueryPlanException(ctx.QueryName, "expression '" + e.ToString() + "' is not supported yet");
}

std::string QueryExpressions::BuildParamList(const std::vector<QueryParam>&) { return ""; }

void QueryExpressions::EmitParamMembers(CodeWriter&, const std::vector<QueryParam>&) {}

void QueryExpressions::EmitCopyParamsToIter(CodeWriter&, const std::vector<QueryParam>&, const std::string&) {}

bool QueryExpressions::NeedsLike(const QueryPlan&) { return false; }

void QueryExpressions::EmitRuntimeHelpers(CodeWriter&, bool) {}

} // namespace vantorel
