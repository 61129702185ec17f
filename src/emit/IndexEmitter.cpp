/*
 * Both functions ignore their arguments and return a fixed string by value.
 */
#include "emit/IndexEmitter.hpp"

namespace vantorel {

std::string IndexEmitter::EmitHeader(const TableDef&, const IndexDef&) { return ""; }
std::string IndexEmitter::EmitSource(const TableDef&, const IndexDef&) { return ""; }

} // namespace vantorel
