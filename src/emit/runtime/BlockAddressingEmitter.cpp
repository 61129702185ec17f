/*
 * Renders two block-addressing templates into function-local statics, whose first initialization
 * C++ guards between threads; callers then share references to those strings.
 */
#include "emit/runtime/BlockAddressingEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

const std::string& BlockAddressingEmitter::BuildHeader() {
    static const std::string text = RuntimeTemplate::Render("block/block_addressing.h");
    return text;
}

const std::string& BlockAddressingEmitter::BuildSource() {
    static const std::string text = RuntimeTemplate::Render("block/block_addressing.c");
    return text;
}

} // namespace vantorel
