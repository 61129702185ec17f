#pragma once
// Writes the top of the public header vtor.h: status codes, flash callbacks,
// corruption events, the table id type and one row structure (with null-bit
// macros) per table. The init magic goes into an internal marker block.
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class HeaderEmitter {
public:
    // Public types header text, tables in model order.
    static std::string EmitTypesHeader(const std::vector<TableDef>& tables);
    // Row structure and null-bit macros of one table.
    static void EmitTableRowType(CodeWriter& writer, const TableDef& table);
    // Declaration of one non-VarBinary column field, without the ";".
    static std::string ColumnFieldDecl(const ColumnDef& column);
};

} // namespace vantorel
