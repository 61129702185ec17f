#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

class QueryEmitter {
public:
    static std::string EmitHeader(const QueryPlan& plan);
    static std::string EmitSource(const QueryPlan& plan);
};

} // namespace vantorel
