#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

class CaveatAnalyzer {
public:
    // Performance caveats as one-line texts, in a fixed order of checks.
    static std::vector<std::string> Analyze(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                                            int32_t logicalBlockSize, int32_t cacheSize, int64_t logicalBlockCount,
                                            int32_t maxStack);
};

} // namespace vantorel
