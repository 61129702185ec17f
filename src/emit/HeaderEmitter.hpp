#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class HeaderEmitter {
public:
    // Public types header text: status codes, callbacks, row structs.
    static std::string EmitTypesHeader(const std::vector<TableDef>& tables);
};

} // namespace vantorel
