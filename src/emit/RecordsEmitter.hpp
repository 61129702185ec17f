#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class RecordsEmitter {
public:
    // Record types header text (schema-independent, built once).
    static const std::string& BuildHeader();
};

} // namespace vantorel
