// Runtime emitter: the runtime's header text (types, handle, public API) and
// vtor_runtime.c, both made of template files; only the stored block-id type
// depends on the configuration. The lock, atomic and snapshot macros of
// vtor_config.h are the template config/locks.h.
#include <string>

#include "core/emit/RuntimeTemplate.hpp"
#include "core/model/Errors.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

namespace vantorel {

namespace {

// The unsigned type that holds a stored block id.
std::string DiskBlockIdType(const GeneratorConfig& config) {
    const DiskBlockIdLayout layout = RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(config);
    switch (layout.Bytes) {
    case 2: return "uint16_t";
    case 4: return "uint32_t";
    case 8: return "uint64_t";
    default: break;
    }
    throw InvalidOperationError("Unsupported VTOR_DISK_BLOCK_ID_BYTES value " + std::to_string(layout.Bytes) +
                                "; expected 2, 4, or 8.");
}

} // namespace

std::string RuntimeEmitter::EmitHeaderInternal() {
    EmitBlockTypes();
    RuntimeTemplate::Write(Writer, "runtime/wal_types.h");
    RuntimeTemplate::Write(Writer, "runtime/db_types.h");
    RuntimeTemplate::Write(Writer, "runtime/api.h");
    return Writer.ToString();
}

void RuntimeEmitter::EmitBlockTypes() {
    RuntimeTemplate::Write(Writer, "runtime/block_types.h", {{"DISK_BLOCK_ID_TYPE", DiskBlockIdType(Config)}});
}

std::string RuntimeEmitter::EmitSourceInternal() {
    // Each part calls the ones above it by name; the forward declarations of
    // the prologue cover the calls that go the other way.
    for (const char* part : kRuntimeSourceParts) RuntimeTemplate::Write(Writer, part);
    EmitTransactionImpl();
    EmitDerivedIndexRepairHelpers();
    EmitQuery();
    EmitInitAndRecovery();
    return Writer.ToString();
}

void RuntimeEmitter::EmitLockMacros(CodeWriter& writer) { RuntimeTemplate::Write(writer, "config/locks.h"); }

} // namespace vantorel
