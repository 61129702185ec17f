/*
 * Defines the rcache shim step as a no-op that emits no text.
 */
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitRcacheShims() {}

} // namespace vantorel
