#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

// The repair helpers have not been built yet; they add nothing to the
// runtime source.
void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {}

} // namespace vantorel
