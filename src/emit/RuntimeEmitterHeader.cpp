#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

std::string RuntimeEmitter::EmitHeaderInternal() {
    EmitBlockTypes();
    EmitWalTypes();
    EmitDbTypes();
    EmitPublicApi();
    return Writer.ToString();
}

std::string RuntimeEmitter::EmitSourceInternal() {
    EmitCorruptionReport();
    EmitBlockIdNarrowingAndSeqReservation();
    EmitInUseBitmapHelpers();
    EmitRcacheShims();
    EmitBetreeImpl();
    EmitSuperblockImpl();
    EmitTransactionImpl();
    EmitDerivedIndexRepairHelpers();
    EmitQuery();
    EmitInitAndRecovery();
    return Writer.ToString();
}

void RuntimeEmitter::EmitBlockTypes() {}
void RuntimeEmitter::EmitWalTypes() {}
void RuntimeEmitter::EmitDbTypes() {}
void RuntimeEmitter::EmitPublicApi() {}
void RuntimeEmitter::EmitAtomicHelperMacros(CodeWriter&, LockStrategy) {}

} // namespace vantorel
