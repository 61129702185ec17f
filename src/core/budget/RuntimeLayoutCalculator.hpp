#pragma once
// Generation-time arithmetic that sizes the generated runtime. Reads only the
// configuration and the tables; writes no text. All sizes are 64-bit inside.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

struct DiskBlockIdLayout {
    std::string CType;
    std::string MaxMacro;
    int32_t Bits = 0;
    int32_t Bytes = 0;
};

struct BlockPermutation {
    uint64_t Stride = 0;
    uint64_t Offset = 0;
    int32_t Bits = 0;
};

struct BetreeLayout {
    int32_t FatPtrWords = 0;
    int32_t FatPtrSize = 0;
    int32_t MaxFanout = 0;
    int32_t MaxPivotBytes = 0;
    int32_t MaxDepth = 0;
};

struct SuperblockLayout {
    int32_t TableCapacity = 0;
    int32_t IndexCapacity = 0;
    int32_t FkCapacity = 0;
    int32_t SuperblockSizeBytes = 0;
    int32_t BlockPayloadBytes = 0;
    DiskBlockIdLayout IdLayout;
};

class RuntimeLayoutCalculator {
public:
    static int32_t ComputeBlockHeaderSize(int32_t unused, int32_t idBytes);
    static DiskBlockIdLayout DescribeDiskBlockIdLayout(const GeneratorConfig& config);
    static BlockPermutation DescribeBlockPermutation(const GeneratorConfig& config);
    static uint64_t NearestCoprime(uint64_t start, uint64_t n);
    static BetreeLayout DescribeBetreeLayout(const GeneratorConfig& config, int32_t replicaCount);
    static BetreeLayout DescribeBetreeLayout(int32_t logicalBlockSize, int32_t replicaCount, int32_t idBytes,
                                             int64_t logicalBlockCount);
    static int32_t ComputeBitmapChunkCount(int64_t totalBlocks, int32_t blockSize);
    static SuperblockLayout DescribeSuperblockLayout(const GeneratorConfig& config,
                                                     const std::vector<TableDef>& tables);
    static void ValidateSuperblockLayout(const GeneratorConfig& config, const SuperblockLayout& layout);
    static void ValidateMetadataRecordLayout(const GeneratorConfig& config, const SuperblockLayout& layout);
    // Bytes the generated runtime reserves for a packed superblock image: four
    // replicas for every slot of every capacity (the compile-time bound).
    static int64_t ComputeSuperblockImageBound(const GeneratorConfig& config, const SuperblockLayout& layout);
    static int32_t ResolveCapacity(std::optional<int32_t> configured, int32_t actual, const std::string& configName,
                                   const std::string& countName);
    static int32_t ComputeSuperblockSizeBytes(const std::vector<TableDef>& tables, int32_t tableCapacity,
                                              int32_t indexCapacity, int32_t fkCapacity, int32_t idBytes,
                                              int32_t bitmapChunkCount, int32_t maxDepth);
    static int64_t ComputeMaxValueBytes(const GeneratorConfig& config, int32_t headerSize);
    // Blocks of the longest overflow chain a row can have (at least 1): the
    // largest varbinary in half-block chunks, and four more.
    static int64_t MaxOverflowChainLength(const std::vector<TableDef>& tables, int64_t logicalBlockSize);
    // Whether some tree entry can be too large for a leaf record, so that its
    // value goes to an overflow chain: a table row as any version of the
    // schema stored it (its row struct, beside its key), or an index or
    // reference entry (a key and a value of at most a pivot each).
    static bool EntriesMayOverflow(const SchemaModel& model, const GeneratorConfig& config);
};

// Block estimates for the statistics report and the blocks held in reserve.
// Estimates are 64-bit so that large EXPECT counts never wrap.
class StorageCalculator {
public:
    static int64_t EstimateTableBlocks(const TableDef& table, const GeneratorConfig& config);
    static int64_t EstimateIndexBlocks(const TableDef& table, const IndexDef& index, const GeneratorConfig& config);
    static int64_t EstimateInternalNodes(int64_t leafCount, const GeneratorConfig& config);
    static int32_t ReservedBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config);
    static int32_t ReservedBlocksFor(const std::vector<TableDef>& tables, const GeneratorConfig& config);
    static int64_t TotalEstimatedBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config);

    // Logical blocks that writes may allocate: what the superblock ring and
    // the reserve leave (0 when they take everything).
    static int64_t UsableBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config);
    // Logical blocks a freshly formatted database allocates to take one row
    // of the largest size into every table: a leaf per replica of every
    // table, index and foreign-key tree, the overflow chain of a row that
    // does not fit a leaf record, and the bitmap chunks of a full superblock
    // image together with the fresh copies the next one writes.
    static int64_t FirstRowBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config);
    // The smallest --block-count at or above config.BlockCount whose usable
    // blocks cover FirstRowBlocks (the usable count dips where the tree
    // depth, and with it the reserve, grows).
    static int64_t MinimumBlockCount(const std::vector<TableDef>& tables, const GeneratorConfig& config);
    // Refuses a configuration whose database could not store a row in every
    // table, naming the smallest --block-count that can.
    static void CheckRoomForFirstRows(const std::vector<TableDef>& tables, const GeneratorConfig& config);
};

} // namespace vantorel
