// Superblock persistence: the image and delta codecs, the per-version
// replica-count accessors, the bitmap chunks and the superblock write and
// read. Their C is fixed text under src/runtime/txn/.
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

namespace {

// In output order: each file calls only what the files before it define.
constexpr const char* kSuperblockParts[] = {
    "txn/superblock_codec.c", "txn/superblock_delta.c", "txn/superblock_check.c",
    "txn/bitmap_chunks.c",    "txn/superblock_io.c",
};

} // namespace

void RuntimeEmitter::EmitSuperblockImpl() {
    for (const char* part : kSuperblockParts) {
        RuntimeTemplate::Write(Writer, part);
    }
}

} // namespace vantorel
