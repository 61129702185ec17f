// Repair of the generated runtime: the queue of derived (index and
// foreign-key) trees to rebuild and the lookup and insert that fill it. Their
// C is fixed text under src/runtime/repair/.
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {
    RuntimeTemplate::Write(Writer, "repair/derived_queue.c");
}

} // namespace vantorel
