/*
 * Holds the scan step, which EmitSource runs last, after the get wrapper.
 */
#include "emit/TableEmitter.hpp"

namespace vantorel {

void TableEmitter::EmitScan(CodeWriter&, const TableDef&, const std::string&, const std::string&, const std::string&,
                            const std::string&, size_t) {}

} // namespace vantorel
