/*
 * Declares two static builders that take the generator configuration and return text by value, so
 * no instance is needed.
 */
#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class CacheEmitter {
public:
    static std::string BuildHeader(const GeneratorConfig& config);
    static std::string BuildSource(const GeneratorConfig& config);
};

} // namespace vantorel
