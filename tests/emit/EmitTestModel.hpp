#pragma once
// Hand-built model pieces shared by the emitter and calculator tests.
#include <string>

#include "core/model/SchemaModel.hpp"

namespace vantorel::testing {

inline ColumnDef Col(const std::string& name, TovelType type, bool notNull = true, int32_t len = 0) {
    ColumnDef c;
    c.Name = name;
    c.Type = type;
    c.NotNull = notNull;
    c.ArrayLength = len;
    return c;
}

} // namespace vantorel::testing
