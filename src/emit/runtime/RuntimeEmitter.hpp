#pragma once
// The emitter of the generated runtime core (RuntimeEmitter.cpp): the
// runtime's header text and vtor_runtime.c, both made of template files under
// src/runtime/ (runtime/block_types.h, wal_types.h, db_types.h and api.h; the
// parts listed in kRuntimeSourceParts, the tree engine's among them), and the
// lock macros of vtor_config.h.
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

    // --- drivers ---
    std::string EmitHeaderInternal();
    std::string EmitSourceInternal();

    // runtime/block_types.h with the stored block-id type of the configuration.
    void EmitBlockTypes();
    // The writer-lock, atomic and reader-snapshot macros of every lock
    // strategy (vtor_config.h; VTOR_LOCK_STRATEGY picks one).
    static void EmitLockMacros(CodeWriter& writer);

    // The template files of vtor_runtime.c without holes, in output order: each
    // part calls the ones above it by name (the forward declarations of the
    // prologue cover the other direction). A new part is one more line here;
    // parts with holes are written by the Emit* functions below, after these.
    static constexpr const char* kRuntimeSourceParts[] = {
        "runtime/prologue.c",
        "runtime/corruption.c",
        "runtime/block_ids.c",
        "block/bitmaps.c",
        "runtime/cache_shims.c",
        // The tree engine: allocation, nodes, the in-use bitmap, markers,
        // split and insert (the router the insert calls is declared ahead in
        // tree/node.c), then the read side: overflow chains, routing and the
        // point lookup, and the scans.
        "tree/alloc.c",
        "tree/node.c",
        "tree/inuse.c",
        "tree/markers.c",
        "tree/split.c",
        "tree/insert.c",
        "tree/shrink.c",
        "tree/lookup.c",
        "tree/scan.c",
        "tree/count.c",
        // Superblock persistence: the image and delta codecs, the per-version
        // replica-count accessors, the bitmap chunks and the superblock
        // write and read.
        "txn/superblock_codec.c",
        "txn/superblock_delta.c",
        "txn/superblock_check.c",
        "txn/bitmap_chunks.c",
        "txn/superblock_io.c",
    };

    // --- later parts (transactions, recovery) ---
    void EmitTransactionImpl();
    void EmitDerivedIndexRepairHelpers();
    // vtor_repair_index_verify_step_: one case per unique index of Tables.
    void EmitIndexVerifyStep();
    void EmitQuery();
    void EmitInitAndRecovery();
};

} // namespace vantorel
