#include "core/emit/RuntimeTemplate.hpp"
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

namespace {

// The tree engine's fixed C, in the order vtor_runtime.c holds it: each file
// calls only what the files before it define (the router, which the insert
// calls, is declared ahead in tree/node.c).
constexpr const char* kBetreeParts[] = {
    "tree/alloc.c", "tree/node.c", "tree/inuse.c", "tree/markers.c", "tree/split.c", "tree/insert.c",
};

} // namespace

void RuntimeEmitter::EmitBetreeImpl() {
    Writer.Blank();
    Writer.Line("uint8_t vtor_sb_table_replica_count_(uint32_t schema_version, uint32_t slot);");
    Writer.Line("uint8_t vtor_sb_index_replica_count_(uint32_t schema_version, uint32_t slot);");
    Writer.Line("uint8_t vtor_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot);");
    Writer.Blank();
    for (const char* part : kBetreeParts) {
        RuntimeTemplate::Write(Writer, part);
    }
    EmitBetreeLookup();
    EmitBetreeScan();
}

} // namespace vantorel
