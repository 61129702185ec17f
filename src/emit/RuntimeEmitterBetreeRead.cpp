// The tree engine's read side: overflow chains, pivot routing and the point
// lookup, and the raw, prefix and range scans. Their C is fixed text under
// src/runtime/tree/.
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitBetreeLookup() {
    RuntimeTemplate::Write(Writer, "tree/lookup.c");
}

void RuntimeEmitter::EmitBetreeScan() {
    RuntimeTemplate::Write(Writer, "tree/scan.c");
}

} // namespace vantorel
