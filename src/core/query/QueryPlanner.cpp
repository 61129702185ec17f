#include "core/query/QueryPlanner.hpp"

namespace vantorel {

// The query compiler has not been built yet: no plans.
std::vector<QueryPlan> QueryPlanner::Plan(const SchemaModel&) { return {}; }

} // namespace vantorel
