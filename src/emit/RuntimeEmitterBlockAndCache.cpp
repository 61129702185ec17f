/*
 * Three member functions with no statements, so calling them leaves Writer unchanged.
 */
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitCorruptionReport() {}
void RuntimeEmitter::EmitBlockIdNarrowingAndSeqReservation() {}
void RuntimeEmitter::EmitInUseBitmapHelpers() {}

} // namespace vantorel
