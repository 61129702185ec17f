/*
 * Derives the logical block geometry from the physical settings and checks that the settings fit
 * together. The geometry functions also work on a configuration that was never validated, so they
 * guard against a bad block size themselves. Validation stops at the first broken rule, and its
 * later rules build on the block size already being sound.
 */
#include "core/model/GeneratorConfig.hpp"

#include "core/model/Errors.hpp"

namespace vantorel {

namespace {
// Clearing the lowest set bit leaves zero only when there was just one. Zero would pass that test
// too, hence the check for a positive value.
bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }
std::string S(int64_t v) { return std::to_string(v); }
} // namespace

int32_t GeneratorConfig::LogicalBlockSize() const { return BlockSize > 4096 ? BlockSize : 4096; }

int32_t GeneratorConfig::BlocksPerLogical() const {
    // An invalid (non-positive) block size has no meaningful ratio; 1 keeps the
    // derived values defined for report mode, which does not validate.
    if (BlockSize <= 0) return 1;
    // 512-byte blocks give 4096 / 512 = 8, and 16384-byte blocks give 1. The division is exact
    // once the block size is known to be a power of two.
    return LogicalBlockSize() / BlockSize;
}

// Blocks that don't fill a whole logical block are dropped: 1001 blocks of 512 bytes make 125.
int64_t GeneratorConfig::LogicalBlockCount() const { return BlockCount / BlocksPerLogical(); }

void GeneratorConfig::Validate() const {
    if (BlockSize <= 0) throw ConfigError("--block-size must be > 0, got " + S(BlockSize) + ".");
    if (!IsPowerOfTwo(BlockSize))
        throw ConfigError("--block-size must be a power of two, got " + S(BlockSize) + ".");
    if (BlockSize > 65536)
        throw ConfigError("--block-size must be <= 65536, got " + S(BlockSize) +
                          " (record and chunk lengths on flash are 16-bit).");
    if (ProgramPageSize < 0)
        throw ConfigError("--program-page-size must be >= 0, got " + S(ProgramPageSize) + ".");
    if (ProgramPageSize != 0) {
        if (ProgramPageSize < 256)
            throw ConfigError("--program-page-size must be >= 256 when enabled, got " +
                              S(ProgramPageSize) + ".");
        if (!IsPowerOfTwo(ProgramPageSize))
            throw ConfigError("--program-page-size must be a power of two, got " +
                              S(ProgramPageSize) + ".");
        // Widened before doubling, since a page size of 2^30 passes the checks above and would
        // overflow 32 bits.
        if (2 * static_cast<int64_t>(ProgramPageSize) > BlockSize)
            throw ConfigError("--block-size " + S(BlockSize) + " must be at least 2 \u00d7 --program-page-size " +
                              S(ProgramPageSize) + ".");
    }
    // The cache must hold one logical block, so even 512-byte blocks need 4096 bytes here.
    if (CacheSize < LogicalBlockSize())
        throw ConfigError("--cache-size " + S(CacheSize) + " is too small. Raise --cache-size to at least " +
                          S(LogicalBlockSize() / 1024) + " KiB.");
    if (BlockCount <= 0) throw ConfigError("--block-count must be > 0, got " + S(BlockCount) + ".");
    if (MetadataReplicas <= 0)
        throw ConfigError("--metadata-replicas must be >= 1, got " + S(MetadataReplicas) + ".");
    if (MetadataReplicas > 4)
        throw ConfigError("--metadata-replicas must be <= " + S(4) + ", got " + S(MetadataReplicas) + ".");
    // The three superblock capacities are checked only when set; an unset one passes.
    if (SuperblockTableCapacity && *SuperblockTableCapacity <= 0)
        throw ConfigError("SuperblockTableCapacity must be > 0, got " + S(*SuperblockTableCapacity) + ".");
    if (SuperblockIndexCapacity && *SuperblockIndexCapacity <= 0)
        throw ConfigError("SuperblockIndexCapacity must be > 0, got " + S(*SuperblockIndexCapacity) + ".");
    if (SuperblockFkCapacity && *SuperblockFkCapacity <= 0)
        throw ConfigError("SuperblockFkCapacity must be > 0, got " + S(*SuperblockFkCapacity) + ".");
    if (ReadRepairAttempts < 0)
        throw ConfigError("--read-repair-attempts must be >= 0, got " + S(ReadRepairAttempts) + ".");
    if (MaxStack < 256)
        throw ConfigError("--max-stack must be at least 256 bytes, got " + S(MaxStack) + ".");
}

} // namespace vantorel
