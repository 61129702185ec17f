/*
 * Declares two static emitters that return text by value; both take the tables and the emit
 * history, and Emit takes the configuration too.
 */
#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/EmitHistory.hpp"

namespace vantorel {

class ConfigEmitter {
public:
    static std::string Emit(const GeneratorConfig& config, const std::vector<TableDef>& tables,
                            const EmitHistory& history);
    static std::string EmitSource(const std::vector<TableDef>& tables, const EmitHistory& history);
};

} // namespace vantorel
