#include "emit/HeaderEmitter.hpp"

namespace vantorel {

std::string HeaderEmitter::EmitTypesHeader(const std::vector<TableDef>&) { return ""; }

} // namespace vantorel
