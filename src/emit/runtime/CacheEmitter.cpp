/*
 * Renders the block cache's header and source templates afresh on every call, returning each by
 * value.
 */
#include "emit/runtime/CacheEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

std::string CacheEmitter::BuildHeader() { return RuntimeTemplate::Render("block/cache.h"); }

std::string CacheEmitter::BuildSource() { return RuntimeTemplate::Render("block/cache.c"); }

} // namespace vantorel
