#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

// The tree engine and the transaction and recovery sections have not been
// built yet; they add nothing to the runtime source.
void RuntimeEmitter::EmitBetreeImpl() {}
void RuntimeEmitter::EmitSuperblockImpl() {}
void RuntimeEmitter::EmitTransactionImpl() {}
void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {}
void RuntimeEmitter::EmitQuery() {}
void RuntimeEmitter::EmitInitAndRecovery() {}

} // namespace vantorel
