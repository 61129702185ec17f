/*
 * Holds the pack and unpack steps that EmitSource runs for tables with a varbinary column.
 */
#include "emit/TableEmitter.hpp"

namespace vantorel {

void TableEmitter::EmitPackFunction(CodeWriter&, const TableDef&, const std::string&, const std::string&) {}

void TableEmitter::EmitUnpackFunction(CodeWriter&, const TableDef&, const std::string&, const std::string&) {}

} // namespace vantorel
