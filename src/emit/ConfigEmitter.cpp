/*
 * Both functions return their text by value without consulting the configuration, tables or
 * history passed in.
 */
#include "emit/ConfigEmitter.hpp"

namespace vantorel {

std::string ConfigEmitter::Emit(const GeneratorConfig&, const std::vector<TableDef>&, const EmitHistory&) { return ""; }
std::string ConfigEmitter::EmitSource(const std::vector<TableDef>&, const EmitHistory&) { return ""; }

} // namespace vantorel
