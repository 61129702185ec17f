#pragma once
// The slot history the configuration emitters consume: every table, index and
// foreign-key slot the schema ever had, and per-version sizes and replica
// counts. Absent lists mean "derive from the current model".
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/SchemaModel.hpp"

namespace vantorel {

struct PerVersionSize {
    int32_t Tables = 0;
    int32_t Indexes = 0;
    int32_t ForeignKeys = 0;
};

struct PerVersionReplicaCounts {
    std::vector<int32_t> Tables;
    std::vector<int32_t> Indexes;
    std::vector<int32_t> ForeignKeys;
};

struct EmitHistory {
    std::optional<std::vector<TableDef>> Tables;
    // (table name, index)
    std::optional<std::vector<std::pair<std::string, IndexDef>>> Indexes;
    // (table name, column name)
    std::optional<std::vector<std::pair<std::string, std::string>>> ForeignKeys;
    std::optional<std::vector<PerVersionSize>> Sizes;
    std::optional<std::vector<PerVersionReplicaCounts>> ReplicaCounts;
};

} // namespace vantorel
