#pragma once
#include <vector>

#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

class QueryPlanner {
public:
    // One plan per named query, in the model's query order.
    static std::vector<QueryPlan> Plan(const SchemaModel& model);
};

} // namespace vantorel
