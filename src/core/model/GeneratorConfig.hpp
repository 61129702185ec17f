#pragma once
// Every generator setting that shapes the emitted runtime. Built once per run
// by the runner, validated in generation mode, then only read.
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

enum class LockStrategy : int32_t { None = 0, Mtx = 1, Pthread = 2, Spin = 3 };

struct GeneratorConfig {
    std::string SchemaChecksum;
    int64_t BlockCount = 0;
    int32_t BlockSize = 16384;
    int32_t ProgramPageSize = 0;
    int32_t CacheSize = 1048576;
    int32_t MetadataReplicas = 3;
    int32_t SchemaVersion = 0;
    vantorel::LockStrategy LockStrategy = vantorel::LockStrategy::Mtx;
    int32_t TouchedBlocksCapacity = 256;
    int32_t ReadRepairAttempts = 1;
    int32_t MaxStack = 65536;
    bool InternalAsserts = false;
    std::optional<int32_t> SuperblockTableCapacity;
    std::optional<int32_t> SuperblockIndexCapacity;
    std::optional<int32_t> SuperblockFkCapacity;

    // max(BlockSize, 4096): the unit the runtime allocates and addresses.
    int32_t LogicalBlockSize() const;
    // Physical blocks per logical block (1 for blocks of 4096 bytes and more).
    int32_t BlocksPerLogical() const;
    int64_t LogicalBlockCount() const;

    // Throws ConfigError with the first broken rule's message.
    void Validate() const;
};

} // namespace vantorel
