#include "emit/TableEmitter.hpp"

namespace vantorel {

std::string TableEmitter::EmitHeader(const TableDef&) { return ""; }
std::string TableEmitter::EmitSource(const TableDef&, const std::vector<TableDef>&) { return ""; }

} // namespace vantorel
