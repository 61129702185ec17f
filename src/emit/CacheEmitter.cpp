/*
 * Both builders return their text by value and do not read the configuration.
 */
#include "emit/CacheEmitter.hpp"

namespace vantorel {

std::string CacheEmitter::BuildHeader(const GeneratorConfig&) { return ""; }
std::string CacheEmitter::BuildSource(const GeneratorConfig&) { return ""; }

} // namespace vantorel
