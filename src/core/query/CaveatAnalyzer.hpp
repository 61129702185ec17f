#pragma once
// Performance caveats: plain sentences about full scans, costly joins,
// multi-pass strategies, CASCADE deletes, large rows, a small cache, cyclic
// foreign keys, squeezed sort buffers and the data volume. Nothing here fails
// or changes a plan; the runner shows the list and asks before generating.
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
    // Bytes of a serialized block header for a device of that many blocks.
    static int32_t ComputeSerializedBlockHeaderSize(int64_t logicalBlockCount);
    // "1 KB", "3 MB", "1023 bytes": truncated, for the sentences.
    static std::string FormatBytes(int64_t bytes);

    static bool ContainsAggregateFunction(const QueryExprPtr& expr);
    static bool HasGroupedAggregates(const ParsedSelectQuery& select);
    static bool ContainsWindowFunction(const QueryExprPtr& expr);
    static bool HasWindowFunctions(const ParsedSelectQuery& select);
    static bool CanStreamWindowFunctions(const ParsedSelectQuery& select, const TableAccess& firstAccess, bool multi);

    // The multi-level CASCADE chains (three tables or more), each once, in
    // discovery order. A chain never runs through a table twice, so cycles end.
    static std::vector<std::string> FindCascadeChains(const std::vector<TableDef>& tables);
};

} // namespace vantorel
