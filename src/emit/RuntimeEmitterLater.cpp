#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

// The transaction and recovery sections have not been built yet; they add
// nothing to the runtime source.
void RuntimeEmitter::EmitTransactionImpl() {}
void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {}
void RuntimeEmitter::EmitQuery() {}

} // namespace vantorel
