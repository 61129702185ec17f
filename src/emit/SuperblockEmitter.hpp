#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class SuperblockEmitter {
public:
    // Schema-independent texts, built once per process on first use.
    static const std::string& BuildHeader();
    static const std::string& BuildSource();
};

} // namespace vantorel
