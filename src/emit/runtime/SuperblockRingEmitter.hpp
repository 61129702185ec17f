#pragma once
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

// The superblock ring of vtor_block.c (block/superblock_ring.{c,h}): format,
// finding the newest ring block, ring writes and rotation. The superblock's
// own image and delta codecs are transaction parts (txn/).
class SuperblockRingEmitter {
public:
    // Schema-independent texts, built once per process on first use.
    static const std::string& BuildHeader();
    static const std::string& BuildSource();
};

} // namespace vantorel
