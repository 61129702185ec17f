#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

std::string QueryEmitter::EmitHeader(const QueryPlan&) { return ""; }
std::string QueryEmitter::EmitSource(const QueryPlan&) { return ""; }

} // namespace vantorel
