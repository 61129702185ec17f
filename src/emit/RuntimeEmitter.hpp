#pragma once
// The emitter of the generated runtime core: one class whose operations are
// spread over several source files (one per part), all appending to the same
// code writer in the fixed order set by the two driver operations.
//
// Parts: RuntimeEmitterHeader.cpp (types, handle, lock macros, public API,
// drivers); the fixed parts of vtor_runtime.c are the template files listed
// in kRuntimeSourceParts (src/runtime/). Helpers private to one part stay
// file-local there.
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class RuntimeEmitter {
public:
    RuntimeEmitter(std::vector<TableDef> tables, GeneratorConfig config, bool migrationsEnabled)
        : Tables(std::move(tables)), Config(std::move(config)), MigrationsEnabled(migrationsEnabled) {}

    CodeWriter Writer;
    std::vector<TableDef> Tables;
    GeneratorConfig Config;
    bool MigrationsEnabled = false;

    // --- drivers (RuntimeEmitterHeader.cpp) ---
    std::string EmitHeaderInternal();
    std::string EmitSourceInternal();

    // --- header part (RuntimeEmitterHeader.cpp) ---
    void EmitBlockTypes();
    void EmitWalTypes();
    void EmitDbTypes();
    void EmitPublicApi();
    static void EmitAtomicHelperMacros(CodeWriter& writer, LockStrategy strategy);
    static void EmitCommitDrainMacros(CodeWriter& writer, LockStrategy strategy);

    // The template files of vtor_runtime.c, in output order: each part calls
    // the ones above it by name (the forward declarations cover the other
    // direction). A new part is one more line here.
    static constexpr const char* kRuntimeSourceParts[] = {
        "runtime/prologue.c",
        "runtime/corruption.c",
        "runtime/block_ids.c",
        "block/bitmaps.c",
        "runtime/cache_shims.c",
    };

    // --- tree engine, read side (RuntimeEmitterBetreeRead.cpp) ---
    // Overflow chains, routing and the point lookup; then the scans.
    void EmitBetreeLookup();
    void EmitBetreeScan();

    // --- later parts (tree engine, transactions, recovery) ---
    void EmitBetreeImpl();
    void EmitSuperblockImpl();
    void EmitTransactionImpl();
    void EmitDerivedIndexRepairHelpers();
    void EmitQuery();
    void EmitInitAndRecovery();
};

} // namespace vantorel
