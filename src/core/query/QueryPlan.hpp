#pragma once
// The plan of one named query. Only the fields the reports and the driver read
// exist so far; the planner fills in the rest.
#include <cstdint>
#include <string>

namespace vantorel {

struct QueryPlan {
    std::string QueryName;
    std::string Summary;
    std::string Complexity;
    int32_t EstimatedRows = 0;
    int32_t SortBufferRows = 256;
};

} // namespace vantorel
