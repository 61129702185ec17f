/*
 * Declares the static calls through which the driver asks for one table's header and source text.
 */
#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class TableEmitter {
public:
    static std::string EmitHeader(const TableDef& table);
    static std::string EmitSource(const TableDef& table, const std::vector<TableDef>& tables);
};

} // namespace vantorel
