#include "emit/SuperblockEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

const std::string& SuperblockEmitter::BuildHeader() {
    // Built once, on first use; function-local statics initialise thread-safely.
    static const std::string text = RuntimeTemplate::Render("block/superblock.h");
    return text;
}

const std::string& SuperblockEmitter::BuildSource() {
    static const std::string text = RuntimeTemplate::Render("block/superblock.c");
    return text;
}

} // namespace vantorel
