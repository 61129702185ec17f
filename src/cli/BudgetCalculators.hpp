#pragma once
// Sort-buffer sizing, stack budget and iterator estimates of the query
// compiler, called by the runner, the driver and the reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

class SortBufferCalculator {
public:
    // Sets SortBufferRows of every plan; returns the error texts (empty when
    // every iterator fits the stack budget).
    static std::vector<std::string> ComputeAllSortBuffers(std::vector<QueryPlan>& plans, int32_t maxStack);
};

class StackUsageComputer {
public:
    // Null when MaxStack covers the closed-form bound, else the error text.
    static std::optional<std::string> CheckBudget(const GeneratorConfig& config, const std::vector<TableDef>& tables);
    static int32_t ComputeMaxPublicFunctionStack(const GeneratorConfig& config, const std::vector<TableDef>& tables);
};

class QueryPlanReporting {
public:
    static std::string DescribeBrief(const QueryPlan& plan);
    static int32_t EstimateIteratorBytes(const QueryPlan& plan);
};

} // namespace vantorel
