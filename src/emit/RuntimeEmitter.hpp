#pragma once
// The emitter of the generated runtime core: one class whose operations are
// spread over several source files (one per part), all appending to the same
// code writer in the fixed order set by the two driver operations.
//
// Parts: RuntimeEmitterHeader.cpp (types, handle, lock macros, public API,
// drivers), RuntimeEmitterBlockAndCache.cpp (corruption report, id narrowing,
// sequence reservation, bitmaps, bad-block chain), RuntimeEmitterRcache.cpp
// (cache shims and setup); the tree engine and the transaction and recovery
// parts arrive later. Helpers private to one part stay file-local there.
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

    // --- block-and-cache part (RuntimeEmitterBlockAndCache.cpp) ---
    // Corruption report (the name is historical).
    void EmitBlockLayoutHelpers();
    // Block-id narrowing and commit-sequence reservation (the name is historical).
    void EmitCrcHelpers();
    // Block bitmaps and the bad-block chain.
    void EmitInUseBitmapHelpers();

    // --- rcache part (RuntimeEmitterRcache.cpp) ---
    void EmitRcacheShims();

    // --- later parts (tree engine, transactions, recovery) ---
    void EmitBetreeImpl();
    void EmitSuperblockImpl();
    void EmitTransactionImpl();
    void EmitDerivedIndexRepairHelpers();
    void EmitQuery();
    void EmitInitAndRecovery();
};

} // namespace vantorel
