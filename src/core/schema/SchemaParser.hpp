#pragma once
#include <string_view>

#include "core/schema/SchemaStatements.hpp"

namespace vantorel {

// Syntax only: names, types and references are checked by the replay and
// the validator. Every error is a SchemaParseException "Line N: ...".
class SchemaParser {
public:
    static SchemaStatementList Parse(std::string_view text);
};

} // namespace vantorel
