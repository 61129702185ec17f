#include "emit/runtime/SuperblockRingEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

const std::string& SuperblockRingEmitter::BuildHeader() {
    // Built once, on first use; function-local statics initialise thread-safely.
    static const std::string text = RuntimeTemplate::Render("block/superblock_ring.h");
    return text;
}

const std::string& SuperblockRingEmitter::BuildSource() {
    static const std::string text = RuntimeTemplate::Render("block/superblock_ring.c");
    return text;
}

} // namespace vantorel
