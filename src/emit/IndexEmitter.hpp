/*
 * Gives callers two stateless entry points, each taking a table and an index and returning text by
 * value.
 */
#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class IndexEmitter {
public:
    static std::string EmitHeader(const TableDef& table, const IndexDef& index);
    static std::string EmitSource(const TableDef& table, const IndexDef& index);
};

} // namespace vantorel
