// Initialisation, formatting and crash recovery. Their C is fixed text under
// src/runtime/txn/; the migration switch only decides the linkage of
// vtor_init_common and which public entry wraps it.
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitInitAndRecovery() {
    RuntimeTemplate::Write(Writer, "txn/recovery.c");
    // With migrations on, the public vtor_init comes from the migration
    // code, which calls vtor_init_common itself.
    RuntimeTemplate::Write(Writer, "txn/init.c",
                           {
                               {"INIT_COMMON_HEAD", MigrationsEnabled ? "vtor_status_t vtor_init_common"
                                                                      : "static vtor_status_t vtor_init_common"},
                               {"INIT_ENTRY", MigrationsEnabled ? "vtor_init_unchecked" : "vtor_init"},
                               {"INIT_VALIDATES", MigrationsEnabled ? "false" : "true"},
                           });
}

} // namespace vantorel
